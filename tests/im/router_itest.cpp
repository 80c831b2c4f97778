// The message router inside a started gateway: real worker connections, fake channel adapters.

#include <gtest/gtest.h>

#include "gateway_fixture.h"
#include "support/log_capture.h"

namespace tovalin::im {
namespace {

using namespace std::chrono_literals;

// Builds an agent's reply that names its way back only in metadata: connection_id, sender_id and
// session_id stay unset, so a test can set one and see what changes. The extra keys are written
// last and therefore replace "original_connection_id" or "sender_id" if they repeat them.
GatewayMessage answer(std::string original_connection_id, std::string chat_id, ordered_json extra = ordered_json::object()) {
    GatewayMessage m;
    m.type = MessageType::AGENT_RESPONSE;
    m.source = "agent_main";
    m.chat_id = std::move(chat_id);
    m.content = "the answer";
    m.metadata = {{"original_connection_id", std::move(original_connection_id)}, {"sender_id", "meta_sender"}};
    for (const auto& [k, v] : extra.items()) m.metadata[k] = v;
    return m;
}

// The router works on the gateway's loop, so the tests hand it coroutines through loop_.run and
// touch its plain state inside loop_.call, not straight from the test thread.
class RouterTest : public GatewayFixture {
protected:
    // Blocks the test thread until the routing has ended; the result tells whether a target took
    // the message. The message comes by value, so a test can route the same one again.
    bool route(GatewayMessage m) { return loop_.run(gateway_->router().route(std::move(m))); }
    MessageRouter& router() { return gateway_->router(); }
};

TEST_F(RouterTest, ChannelMessagesAndAnswers) {
    test::LogCapture logs;
    start_account("wecom_main", ChannelType::WECOM);
    auto wecom = adapter("wecom_main");

    // No worker is connected yet. The type keeps its default, which the router handles as a
    // message from a channel in need of an agent.
    GatewayMessage incoming;
    incoming.channel_type = ChannelType::FEISHU;
    incoming.chat_id = "c1";
    incoming.connection_id = "channel:f1";
    EXPECT_FALSE(route(incoming));
    EXPECT_TRUE(logs.contains("No agent available for routing"));

    // An answer through "original_connection_id": chat, msg_type "text", the metadata's sender and chat type.
    EXPECT_TRUE(route(answer("channel:wecom_main", "u1", {{"chat_type", "group"}})));
    ASSERT_EQ(wecom->sent().size(), 1u);
    EXPECT_EQ(wecom->sent()[0].chat_id, "u1");
    EXPECT_EQ(wecom->sent()[0].msg_type, "text");
    EXPECT_EQ(wecom->sent()[0].options, (ordered_json{{"sender_id", "meta_sender"}, {"chat_type", "group"}}));
    // The message's own sender wins over the metadata's.
    auto with_sender = answer("channel:wecom_main", "u2");
    with_sender.sender_id = "own_sender";
    // An empty msg_type reaches the adapter as "text". The metadata has no chat type this time,
    // and the option is still passed, as an empty string.
    with_sender.msg_type = "";
    EXPECT_TRUE(route(with_sender));
    EXPECT_EQ(wecom->sent()[1].options, (ordered_json{{"sender_id", "own_sender"}, {"chat_type", ""}}));
    EXPECT_EQ(wecom->sent()[1].msg_type, "text");

    EXPECT_FALSE(route(answer("channel:wecom_main", "")));
    EXPECT_TRUE(logs.contains("[Router] No chat_id in message"));

    // The answer that was delivered above now finds no adapter, and without a connection_id there
    // is no second way to try, hence both log lines.
    loop_.run(gateway_->stopAccount("wecom_main"));
    EXPECT_FALSE(route(answer("channel:wecom_main", "u1")));
    EXPECT_TRUE(logs.contains("[Router] Account not found: wecom_main"));
    EXPECT_TRUE(logs.contains("Cannot route to channel: no connection found"));

    for (auto type : {MessageType::PING, MessageType::ERROR, MessageType::EVENT}) {
        GatewayMessage m;
        m.type = type;
        EXPECT_FALSE(route(m));
    }
    // Only "u1" and "u2" were delivered; none of the refused messages since then reached the
    // adapter.
    EXPECT_EQ(wecom->sent().size(), 2u);

    loop_.call([&] {
        // An unknown name ends in "hash". The strategy is changed to another one only afterwards,
        // so this does not tell keeping the current one from falling back.
        router().set_strategy("fastest");
        EXPECT_EQ(router().strategy(), "hash");
        router().set_strategy("round_robin");
        EXPECT_EQ(router().strategy(), "round_robin");
    });
}

// The message carries two ways out: the adapter named in its metadata, whose send throws, and the
// worker in connection_id. The error is logged and the second way still makes the route succeed.
TEST_F(RouterTest, FailingAdapterSendFallsThroughToTheDirectConnection) {
    test::LogCapture logs;
    start_account("w_bad", ChannelType::WECOM, ConnectionMode::WEBSOCKET, {{"fail_at", "send"}});
    auto worker = peer("agent_x");
    auto m = answer("channel:w_bad", "u1");
    m.connection_id = "ws:agent_x";
    EXPECT_TRUE(route(m));
    EXPECT_TRUE(logs.contains("[Router] Error sending to channel adapter: fake send failure"));
    EXPECT_EQ((*worker->read_type("agent_response"))["content"], "the answer");
}

TEST_F(RouterTest, StickyAgentPerConversation) {
    auto a = peer("agent_a");
    auto b = peer("agent_b");
    GatewayMessage m;
    m.channel_type = ChannelType::FEISHU;
    m.chat_id = "c1";
    m.connection_id = "channel:f1";
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(route(m));
    // The messages have no session_id, so the router forms the key from channel type and chat:
    // FEISHU and "c1" give "feishu:c1".
    const auto agent = loop_.call([&] { return router().get_session_target("feishu:c1"); });
    ASSERT_TRUE(agent);
    // Either agent may have been picked, so the test asks the router which one and then expects
    // all five frames there.
    auto& holder = *agent == "agent_a" ? a : b;
    for (int i = 0; i < 5; ++i) {
        auto frame = holder->read_type("channel_message");
        ASSERT_TRUE(frame);
        EXPECT_EQ((*frame)["session_id"], "feishu:c1");
        EXPECT_EQ((*frame)["target"], *agent);
        EXPECT_EQ((*frame)["target_type"], "agent");
    }
    EXPECT_EQ(loop_.call([&] { return router().get_routing_stats(); }),
              (ordered_json{{"agents", 2}, {"tools", 0}, {"sessions", 1}, {"pending_calls", 0}}));
}

TEST_F(RouterTest, ToolCallsAndResults) {
    test::LogCapture logs;
    // No worker at all: call_tool answers at once.
    EXPECT_FALSE(loop_.run(router().call_tool("search", {{"q", "x"}}, "s1", 30000)));
    EXPECT_TRUE(logs.contains("No tool worker available for: search"));

    // Only tool_a announces "search", so that call has one right target; tool_b makes the choice
    // open for a tool that nobody announced.
    auto a = peer("tool_a", "tool", {{"tools", {"search"}}});
    auto b = peer("tool_b", "tool");
    auto caller = peer("agent_main");

    auto call = [](std::string tool) {
        GatewayMessage m;
        m.type = MessageType::TOOL_CALL;
        m.source = "agent_main";
        m.session_id = "s1";
        m.metadata = {{"tool_name", tool}};
        return m;
    };
    EXPECT_TRUE(route(call("search")));
    auto forwarded = a->read_type("tool_call");
    ASSERT_TRUE(forwarded);
    EXPECT_EQ((*forwarded)["target"], "tool_a");
    // The router notes the caller's name in the forwarded call, and a result that carries it back
    // finds the caller, as the next part shows.
    EXPECT_EQ((*forwarded)["metadata"]["original_source"], "agent_main");
    EXPECT_TRUE(route(call("translate")));  // nobody announced it: any tool worker, by the hash strategy
    EXPECT_FALSE(route(call("")));
    EXPECT_TRUE(logs.contains("Tool call without tool_name"));

    // Results: back to "original_source", else to the session's agent, else nowhere.
    GatewayMessage result;
    result.type = MessageType::TOOL_RESULT;
    result.content = "found";
    result.metadata = {{"original_source", "agent_main"}};
    EXPECT_TRUE(route(result));
    EXPECT_EQ((*caller->read_type("tool_result"))["content"], "found");
    // With the metadata emptied and session_id never set, both ways to a target are gone.
    result.metadata = ordered_json::object();
    EXPECT_FALSE(route(result));
    EXPECT_TRUE(logs.contains("Cannot route tool result: no target found"));
    GatewayMessage channel_message;
    channel_message.session_id = "s9";
    channel_message.chat_id = "c";
    EXPECT_TRUE(route(channel_message));  // "s9" now has agent_main
    result.session_id = "s9";
    EXPECT_TRUE(route(result));
    // Both results have the content "found"; the session id shows that this frame is the second
    // one.
    EXPECT_EQ((*caller->read_type("tool_result"))["session_id"], "s9");
}

// call_tool waits for its result while loop_.run blocks the test thread, so the worker's answer
// has to come from a thread of its own.
TEST_F(RouterTest, InProcessToolCalls) {
    test::LogCapture logs;
    auto worker = peer("tool_a", "tool", {{"tools", {"search"}}});
    // A silent worker: none after the (short) time-out, and nothing left pending.
    EXPECT_FALSE(loop_.run(router().call_tool("search", {{"q", "x"}}, "s1", 30)));
    EXPECT_TRUE(logs.contains("Tool call timeout: search"));
    EXPECT_EQ(loop_.call([&] { return router().get_routing_stats()["pending_calls"].get<int>(); }), 0);
    // Taking this frame off the connection also matters for the next part: left there, the
    // answerer would read it first and reply with the correlation id of the call that timed out.
    ASSERT_TRUE(worker->read_type("tool_call"));  // it did receive the call

    // An answering worker: its result, matched by correlation id.
    std::thread answerer([&] {
        auto frame = worker->read_type("tool_call");
        if (!frame) return;
        worker->send_json({{"type", "tool_result"}, {"correlation_id", (*frame)["correlation_id"]}, {"content", "42"}});
    });
    auto result = loop_.run(router().call_tool("search", {{"q", "y"}}, "s1", 10000));
    // Joined before the ASSERT, which returns from the test on failure: destroying a thread that
    // is still joinable would end the whole process.
    answerer.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->type, MessageType::TOOL_RESULT);
    EXPECT_EQ(result->content, "42");
    EXPECT_EQ(loop_.call([&] { return router().get_routing_stats()["pending_calls"].get<int>(); }), 0);
}

TEST(RoutingStrategies, PickAsDescribed) {
    const std::vector<std::string> targets = {"a", "b", "c"};
    GatewayMessage m;
    m.session_id = "s";
    HashStrategy hash;
    // Which target the hash gives is left open; only that the same message and list give it again.
    const auto first = hash.select(targets, m);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(hash.select(targets, m), first);
    EXPECT_FALSE(hash.select({}, m));
    RoundRobinStrategy rr;
    EXPECT_EQ(rr.select(targets, m), "a");
    EXPECT_EQ(rr.select(targets, m), "b");
    EXPECT_EQ(rr.select(targets, m), "c");
    EXPECT_EQ(rr.select(targets, m), "a");
    LeastConnectionsStrategy least;
    // With all counts equal the first in the list wins. One increment makes a=1 and b=0, so "b" is
    // next.
    EXPECT_EQ(least.select(targets, m), "a");
    least.increment("a");
    EXPECT_EQ(least.select(targets, m), "b");
    least.decrement("a");
    // One decrement more than there were increments: a count that wrapped round to a huge number
    // would send the pick to "b".
    least.decrement("a");
    EXPECT_EQ(least.select(targets, m), "a");

    RoutingTable table;
    table.register_target("t1", "tool", {"x"});
    // Registering a name again replaces its capabilities, "x" by "y", and does not list the target
    // twice.
    table.register_target("t1", "tool", {"y"});
    EXPECT_EQ(table.get_targets("tool"), (std::vector<std::string>{"t1"}));
    EXPECT_EQ(table.get_capabilities("t1"), (std::vector<std::string>{"y"}));
    table.add_rule({.priority = 1, .name = "low"});
    // Added last but with the higher priority, so it comes first: rules are ordered by priority,
    // not by arrival.
    table.add_rule({.priority = 5, .name = "high"});
    EXPECT_EQ(table.rules()[0].name, "high");
    table.remove_rule("high");
    EXPECT_EQ(table.rules().size(), 1u);
}

}  // namespace
}  // namespace tovalin::im
