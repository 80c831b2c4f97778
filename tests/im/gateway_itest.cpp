// The gateway over real sockets: the worker endpoint's CONNECT exchange and its authentication, the
// start and stop of channel accounts, and a message's whole way from a channel to a worker and back.

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "gateway_fixture.h"
#include "middleware/utils/process_runner.h"
#include "support/im/stub_worker.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "utils/net/http_client.h"
#include "utils/event_bus.h"

namespace tovalin::im {
namespace {

using namespace std::chrono_literals;
using test::WsTestClient;

// The first frame read back has to be the acknowledgement, since read_json takes whatever arrives
// first. Its fields follow from the request: source "agent_main" returns as the target, and the
// connection id is "ws:" plus that source.
TEST_F(GatewayFixture, ConnectExchangeAnswersWithConnectAckFirst) {
    WsTestClient client;
    ASSERT_TRUE(client.connect(port_));
    ASSERT_TRUE(client.send_json({{"type", "connect"}, {"source", "agent_main"}, {"source_type", "agent"},
                                  {"metadata", {{"capabilities", {"chat"}}, {"auth_token", token_}}}}));
    auto ack = client.read_json();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["type"], "connect_ack");
    EXPECT_EQ((*ack)["target"], "agent_main");
    EXPECT_EQ((*ack)["target_type"], "agent");
    EXPECT_EQ((*ack)["connection_id"], "ws:agent_main");
    // The extra parentheses are needed: the preprocessor would split the braced list at its comma
    // and hand the macro too many arguments.
    EXPECT_EQ((*ack)["metadata"], (nlohmann::json{{"status", "connected"}}));
    // Gateway state is fetched through loop_.call instead of being read from the test thread,
    // which does not own it. Later tests follow the same pattern.
    auto stats = loop_.call([&] { return gateway_->getStats(); });
    EXPECT_EQ(stats["running"], true);
    EXPECT_EQ(stats["connections"]["by_type"]["agent"], 1);
    EXPECT_EQ(stats["routing"]["agents"], 1);
    // This compares JSON arrays, so the order of the channel names counts as well as their
    // presence.
    EXPECT_EQ(stats["channels"], (ordered_json{"feishu", "dingtalk", "wecom", "wechat"}));
}

// One loop drives a table of connections through three outcomes: the upgrade is refused, the
// CONNECT is acknowledged, or the upgrade succeeds and the socket is then closed without a reply.
// A new rule for the endpoint usually needs just another row.
TEST_F(GatewayFixture, WorkerEndpointAuthentication) {
    struct Case {
        const char* name;
        WsTestClient::Headers headers;
        nlohmann::json metadata;
        std::string source;
        std::size_t payload;   // bytes of padding in the CONNECT frame
        int handshake_status;  // 101 when the upgrade is accepted
        bool acked;
        int close_code;        // when not acked; 0: any (an oversized frame may end in a reset)
    };
    // This connection has to stay in scope until the end of the test. The "duplicate source" row
    // needs a live holder to collide with, and the last check reads from it.
    auto keep = peer("agent_taken");  // holds the source "agent_taken"
    const std::string t = token_;
    // The wrong token is built with the real one's length, and the short one is its first 10
    // characters, so the rows cover both a mismatch in content and one in length. The header row
    // sends empty metadata, so the Authorization header has to suffice by itself. The origin,
    // duplicate and oversized rows carry the right token, so the token cannot be the cause of
    // their refusal.
    const Case cases[] = {
        {"no token", {}, nlohmann::json::object(), "w1", 0, 101, false, 1008},
        {"wrong token", {}, {{"auth_token", std::string(t.size(), '0')}}, "w2", 0, 101, false, 1008},
        {"short token", {}, {{"auth_token", t.substr(0, 10)}}, "w3", 0, 101, false, 1008},
        {"token in metadata", {}, {{"auth_token", t}}, "w4", 0, 101, true, 0},
        {"token in header", {{"Authorization", "Bearer " + t}}, nlohmann::json::object(), "w5", 0, 101, true, 0},
        {"browser origin", {{"Origin", "http://evil.example"}}, {{"auth_token", t}}, "w6", 0, 403, false, 0},
        {"duplicate source", {}, {{"auth_token", t}}, "agent_taken", 0, 101, false, 1008},
        {"2 MiB frame", {}, {{"auth_token", t}}, "w7", 2 * 1024 * 1024, 101, false, 0},
    };
    // The capture opens before the first row, so the two log checks after the loop cover the
    // refusals and the accepted connections alike.
    test::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsTestClient client;
        const bool upgraded = client.connect(port_, c.headers);
        // The status is checked before the early continue, so a refused upgrade is still verified;
        // for the 403 row this is the whole test.
        EXPECT_EQ(client.handshake_status(), c.handshake_status);
        if (!upgraded) continue;
        nlohmann::json frame = {{"type", "connect"}, {"source", c.source}, {"source_type", "agent"}, {"metadata", c.metadata}};
        // The padding goes into a normal field, so the frame stays valid JSON and differs from an
        // accepted CONNECT by its size: 2 * 1024 * 1024 is 2097152 bytes before the other fields
        // are added.
        if (c.payload) frame["content"] = std::string(c.payload, 'x');
        // The result of the send is left unchecked, because the endpoint may drop the connection
        // while an oversized frame is still being written.
        client.send_json(frame);
        auto reply = client.read_json(2s);
        if (c.acked) {
            // A fatal assertion leaves the whole test function, so the rows after a missing
            // acknowledgement are not run.
            ASSERT_TRUE(reply);
            EXPECT_EQ((*reply)["type"], "connect_ack");
            continue;
        }
        // The streamed text is evaluated only when the expectation fails, which is when reply
        // holds a value, so the dereference is valid there.
        EXPECT_FALSE(reply.has_value()) << reply->dump();  // no CONNECT_ACK, nothing at all
        auto code = client.wait_closed();
        ASSERT_TRUE(code.has_value());
        // Zero skips the comparison but not the close itself: the assertion above still demands
        // that the connection ended.
        if (c.close_code) {
            EXPECT_EQ(*code, c.close_code);
        }
        // Close code 1008 is shared with the token rows, so the reason text is what shows that
        // this row was refused for its source.
        if (c.source == "agent_taken") {
            EXPECT_EQ(client.close_reason(), "duplicate source");
        }
    }
    EXPECT_TRUE(logs.contains("Unauthorized worker connection refused"));
    EXPECT_FALSE(logs.contains(t));  // the token never reaches a log line
    // The first holder of the source keeps its connection.
    ASSERT_TRUE(loop_.call([&] {
        GatewayMessage m;
        m.content = "still yours";
        return gateway_->send_to_connection("ws:agent_taken", m);
    }));
    // Reading from the original client shows that the id still leads to the first socket. A lookup
    // of "ws:agent_taken" would also succeed if the newcomer had taken it over.
    EXPECT_EQ((*keep->read_type("channel_message"))["content"], "still yours");
}

TEST_F(GatewayFixture, TokenFileIsOwnerOnlyAndGoneAfterShutdown) {
    // The lambda returns the path by value before shutdown, so the last check needs nothing from
    // the stopped gateway.
    const auto file = loop_.call([&] { return gateway_->token_file(); });
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries: a regular file reads as
    // 0100600, and 0100600 & 0777 leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The match is exact, so the file may hold no trailing newline: a worker can use its content
    // as the token unchanged.
    EXPECT_EQ(text, token_);
    EXPECT_EQ(token_.size(), 64u);
    loop_.run(gateway_->shutdown());
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Two bad openings end in a close but leave different log lines: valid JSON of the wrong type, and
// text that does not parse. One capture serves both blocks because the two messages cannot be
// mistaken for each other. The peers after them show how odd but accepted CONNECT values are
// stored.
TEST_F(GatewayFixture, FirstFrameRules) {
    test::LogCapture logs;
    {
        WsTestClient client;
        ASSERT_TRUE(client.connect(port_));
        client.send_json({{"type", "ping"}});
        EXPECT_TRUE(client.wait_closed());
        EXPECT_TRUE(logs.contains("First message must be CONNECT"));
    }
    {
        WsTestClient client;
        ASSERT_TRUE(client.connect(port_));
        client.send_text("not json");
        EXPECT_TRUE(client.wait_closed());
        EXPECT_TRUE(logs.contains("WebSocket handler error"));
    }
    // "Tool" gets the kind TOOL but is not registered as a tool worker (the comparison is exact).
    auto tool = peer("w1", "Tool", {{"tools", {"search"}}});
    loop_.call([&] {
        auto info = gateway_->connection_manager().pool().get("ws:w1");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->connection_type, ConnectionType::TOOL);
        EXPECT_EQ(gateway_->router().get_routing_stats()["tools"], 0);
    });
    // An empty source is accepted and gives the bare id "ws:", and an empty source_type is
    // recorded as "unknown". Two nameless workers would therefore want the same id.
    auto nameless = peer("", "");
    loop_.call([&] {
        auto info = gateway_->connection_manager().pool().get("ws:");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->config.metadata["source_type"], "unknown");
    });
    nameless->close();
    // The removal is polled because the gateway learns of the client's close over the socket, some
    // time after close() was called here.
    EXPECT_TRUE(eventually([&] { return gateway_->connection_manager().pool().get("ws:") == nullptr; }));
}

// Starts from the base fixture's options and changes just the CONNECT limit, so the timeout is
// reached in 50 ms and the other settings stay the same.
class SilentPeerGateway : public GatewayFixture {
protected:
    GatewayOptions options() override {
        auto o = GatewayFixture::options();
        o.connect_timeout = std::chrono::milliseconds(50);
        return o;
    }
};

// The client completes the upgrade and then sends nothing, so the connect limit is what ends the
// connection; the log line separates this from another kind of close.
TEST_F(SilentPeerGateway, SilentPeerIsClosedAtTheLimit) {
    test::LogCapture logs;
    WsTestClient client;
    ASSERT_TRUE(client.connect(port_));
    EXPECT_TRUE(client.wait_closed());
    EXPECT_TRUE(logs.contains("Connection timeout: no CONNECT message"));
}

// A 20 ms heartbeat makes the first ping arrive soon after the acknowledgement, far inside the 10
// seconds the Python peer allows for a frame.
class HeartbeatGateway : public GatewayFixture {
protected:
    GatewayOptions options() override {
        auto o = GatewayFixture::options();
        o.heartbeat_interval_ms = 20;
        return o;
    }
};

// An independent WebSocket peer (Python's websockets library) speaks the endpoint's protocol: its first
// frame back is the CONNECT_ACK, the heartbeat's ping follows, and its pong is recorded.
TEST_F(HeartbeatGateway, IndependentPythonPeer) {
    // The order of the two conditions matters: the interpreter's path is tested first, so no
    // process is launched where it is missing. A failed import gives a nonzero exit code and also
    // skips the test.
    if (!std::filesystem::exists("/usr/bin/python3") ||
        skill::run_process_sync({.argv = {"/usr/bin/python3", "-c", "import websockets"}}).exit_code != 0)
        GTEST_SKIP() << "Debian's python3-websockets is not installed";
    // With "-c", Python puts the following arguments at sys.argv[1] onwards, here the port and the
    // token. The script prints two lines, the acknowledgement as received and the ping re-encoded,
    // then answers with the ping's id as correlation_id. A timed-out receive raises, which shows
    // up as a nonzero exit code.
    const std::string script = R"(
import asyncio, json, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:%s/" % sys.argv[1]) as ws:
        await ws.send(json.dumps({"type": "connect", "source": "py_agent", "source_type": "agent",
                                  "metadata": {"auth_token": sys.argv[2], "capabilities": ["chat"]}}))
        print(await asyncio.wait_for(ws.recv(), 10), flush=True)
        while True:
            frame = json.loads(await asyncio.wait_for(ws.recv(), 10))
            if frame["type"] == "ping":
                print(json.dumps(frame, ensure_ascii=False), flush=True)
                await ws.send(json.dumps({"type": "pong", "source": "py_agent", "correlation_id": frame["id"]}))
                await asyncio.sleep(0.05)
                return
asyncio.run(main())
)";
    // The 60 second limit bounds the whole process. The script's own 10 seconds restart with every
    // receive, so frames other than pings could otherwise keep it running.
    auto result = skill::run_process_sync(
        {.argv = {"/usr/bin/python3", "-c", script, std::to_string(port_), token_}, .timeout = std::chrono::seconds(60)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::istringstream lines(result.out);
    std::string ack_line, ping_line;
    // The acknowledgement was printed raw, so reading it as one line works only while the gateway
    // writes its frames without line breaks.
    std::getline(lines, ack_line);
    std::getline(lines, ping_line);
    const auto ack = GatewayMessage::from_json(ack_line);
    EXPECT_EQ(ack.type, MessageType::CONNECT_ACK);
    EXPECT_EQ(ack.connection_id, "ws:py_agent");
    const auto ping = GatewayMessage::from_json(ping_line);
    EXPECT_EQ(ping.type, MessageType::PING);
    EXPECT_EQ(ping.connection_id, "ws:py_agent");
    // The peer has gone: its connection and agent registration with it.
    EXPECT_TRUE(eventually([&] { return gateway_->connection_manager().pool().get("ws:py_agent") == nullptr; }));
    // The count is read once, without polling: when the connection has left the pool, the agent's
    // registration must already be gone too.
    EXPECT_EQ(loop_.call([&] { return gateway_->router().get_routing_stats()["agents"].get<int>(); }), 0);
}

TEST(GatewayStart, TakenPortFailsTheStartAndLeavesTheOtherPortFree) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    test::LoopThread loop;
    asio::io_context io;
    // Port 0 lets the system pick a port, and the open acceptor keeps it occupied for the rest of
    // the test.
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t free_port;
    {
        // The probe finds a second port and releases it at the end of the block. The first
        // acceptor is still open, so the two numbers differ.
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        free_port = probe.local_endpoint().port();
    }
    ChannelRegistry registry;
    GatewayOptions o;
    o.websocket_port = taken.local_endpoint().port();
    o.webhook_port = free_port;
    o.registry = &registry;
    // A fresh id in the directory name keeps parallel or repeated runs from meeting the same token
    // file.
    o.token_file = std::filesystem::temp_directory_path() / ("gw_" + new_message_id()) / "gateway.token";
    auto gateway = std::make_shared<Gateway>(loop.executor(), o);
    EXPECT_THROW(loop.run(gateway->start()), std::exception);
    EXPECT_FALSE(loop.call([&] { return gateway->is_running(); }));
    EXPECT_FALSE(loop.call([&] { return gateway->webhook_server().is_running(); }));
    tcp::acceptor again(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), free_port));  // would throw if still bound
    EXPECT_FALSE(std::filesystem::exists(o.token_file));
    // The reference is dropped on the loop while that is still running; the loop itself goes away
    // when the test returns.
    loop.call([&] { gateway.reset(); });
}

TEST_F(GatewayFixture, AccountStarts) {
    // Starting an id that is already running has to be harmless: the second call returns the same
    // account, and the adapter's counters stay at one.
    auto first = start_account("wecom_main", ChannelType::WECOM);
    auto second = start_account("wecom_main", ChannelType::WECOM);
    EXPECT_EQ(first, second);
    EXPECT_EQ(adapter("wecom_main")->initialize_calls, 1);
    EXPECT_EQ(adapter("wecom_main")->start_calls, 1);
    EXPECT_EQ(first->state, "running");

    // A try block is used instead of EXPECT_THROW because the message itself is checked;
    // ADD_FAILURE reports the case where nothing was thrown.
    try {
        start_account("tg", ChannelType::TELEGRAM);
        ADD_FAILURE() << "telegram has no adapter";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Failed to create adapter for channel: telegram");
    }

    // Webhook mode initializes the adapter without starting its receiver, while hybrid mode starts
    // it and registers a handler as well.
    auto hook = start_account("d1", ChannelType::DINGTALK, ConnectionMode::WEBHOOK);
    EXPECT_EQ(adapter("d1")->initialize_calls, 1);
    EXPECT_EQ(adapter("d1")->start_calls, 0);
    EXPECT_TRUE(hook->webhook_handler);
    auto hybrid = start_account("f1", ChannelType::FEISHU, ConnectionMode::HYBRID);
    EXPECT_EQ(adapter("f1")->start_calls, 1);
    loop_.call([&] {
        EXPECT_TRUE(gateway_->webhook_server().get_handler("dingtalk", "d1"));
        EXPECT_TRUE(gateway_->webhook_server().get_handler("feishu", "f1"));
        EXPECT_EQ(gateway_->getWebhookUrl(ChannelType::DINGTALK, "d1"),
                  "http://127.0.0.1:" + std::to_string(gateway_->webhook_port()) + "/webhook/dingtalk/d1");
    });

    // The fake adapter fails at one step per turn, under the ids "bad_initialize" and "bad_start".
    // Hybrid mode involves both the adapter and a webhook handler, so a failed start must leave
    // neither behind, and no account either.
    for (const char* step : {"initialize", "start"}) {
        SCOPED_TRACE(step);
        const std::string id = std::string("bad_") + step;
        EXPECT_THROW(start_account(id, ChannelType::DINGTALK, ConnectionMode::HYBRID, {{"fail_at", step}}), std::runtime_error);
        EXPECT_EQ(registry_.get_adapter(id), nullptr);
        loop_.call([&] {
            EXPECT_EQ(gateway_->account_manager().getAccount(id), nullptr);
            EXPECT_EQ(gateway_->webhook_server().get_handler("dingtalk", id), nullptr);
        });
    }

    loop_.run(gateway_->stopAccount("d1"));
    loop_.call([&] {
        EXPECT_EQ(gateway_->webhook_server().get_handler("dingtalk", "d1"), nullptr);
        // Two accounts remain, "wecom_main" and "f1": "d1" has just been stopped, and "tg" and the
        // two "bad_" ids left no account behind.
        EXPECT_EQ(gateway_->listAccounts().size(), 2u);
    });
    EXPECT_EQ(registry_.get_adapter("d1"), nullptr);
    // The adapter is held here before shutdown, so its counter can be read even when the registry
    // no longer knows it, as happened to "d1" above.
    auto wecom = adapter("wecom_main");
    loop_.run(gateway_->shutdown());
    EXPECT_EQ(wecom->stop_calls, 1);
}

TEST_F(GatewayFixture, SessionExpiryIsPublished) {
    std::vector<nlohmann::json> published;
    // The handler refers to the local vector, so it has to be unsubscribed before the test
    // returns. Nothing waits between the emits and the count, so the test relies on delivery being
    // finished when _emit_event returns.
    auto sub = utils::subscribe(utils::EventType::IM_SERVICE_START_FAILED, [&](const utils::Event& e) { published.push_back(e.data); });
    start_account("wechat", ChannelType::WECHAT);
    adapter("wechat")->_emit_event({{"type", "session_expired"}});
    adapter("wechat")->_emit_event({{"type", "session_expired"}, {"account_id", "default"}});
    adapter("wechat")->_emit_event({{"type", "other"}});
    utils::unsubscribe(utils::EventType::IM_SERVICE_START_FAILED, sub);
    // Three events go in and two come out: the type "other" is not published. The first has no
    // account_id and is reported as "unknown", the second passes its "default" through.
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0], (nlohmann::json{{"platform", "微信"}, {"platform_id", "unknown"}, {"error", "微信会话已过期，请重新登录"},
                                            {"event_type", "session_expired"}, {"requires_relogin", true}}));
    EXPECT_EQ(published[1]["platform_id"], "default");
}

TEST_F(GatewayFixture, ChannelMessageGoesToTheWorkerAndTheAnswerBackToTheChat) {
    test::StubWorker worker(port_, token_);
    ASSERT_TRUE(worker.connected());
    start_account("wecom_main", ChannelType::WECOM);
    auto wecom = adapter("wecom_main");
    // The receiver's own thread emits; the routing runs on the gateway loop.
    std::thread receiver([&] { wecom->emit("u1", "你好", "alice", {{"chat_type", "group"}}); });
    // Joining first means emit has returned, but the answer still has to travel through the
    // worker, hence the separate wait below.
    receiver.join();
    ASSERT_TRUE(wecom->wait_for_sent(1));
    const auto sent = wecom->sent()[0];
    EXPECT_EQ(sent.chat_id, "u1");
    EXPECT_EQ(sent.content, "echo: 你好");
    EXPECT_EQ(sent.msg_type, "text");
    // Beside the sender and the chat's kind, the frame's one identity for every try.
    ASSERT_TRUE(sent.options.contains("send_id")) << sent.options.dump();
    EXPECT_EQ(sent.options["send_id"].get<std::string>().size(), 36u) << sent.options.dump();
    // The send_id differs from run to run, so it is removed from a copy; the exact comparison then
    // also catches an unexpected extra option.
    auto options = sent.options;
    options.erase("send_id");
    EXPECT_EQ(options, (ordered_json{{"sender_id", "alice"}, {"chat_type", "group"}}));
    // The message was emitted on the receiver's thread, yet the answer must be sent from the
    // gateway's loop thread.
    EXPECT_EQ(sent.thread, loop_.thread_id());
    // The session key joins the channel's name and the chat id, here "wecom" and "u1".
    EXPECT_EQ(loop_.call([&] { return gateway_->router().get_session_target("wecom:u1"); }), "agent_main");
}

TEST_F(GatewayFixture, WebhookDeliveryIsRoutedLikeTheAdaptersOwnMessages) {
    test::StubWorker worker(port_, token_);
    ASSERT_TRUE(worker.connected());
    start_account("d_hook", ChannelType::DINGTALK, ConnectionMode::WEBHOOK, {{"webhook_secret", "s3cret"}});
    const auto url = loop_.call([&] { return gateway_->getWebhookUrl(ChannelType::DINGTALK, "d_hook"); });
    net::HttpRequest forged{.method = "POST", .url = url, .body = R"({"chat_id": "g1", "content": "hi"})"};
    forged.headers = {{"X-Signature", "wrong"}};
    EXPECT_EQ(test::run_async(net::request(forged)).status, 401);
    // The second request is a copy with another signature, so the header alone decides between 401
    // and 200.
    net::HttpRequest genuine = forged;
    genuine.headers = {{"X-Signature", "s3cret"}};
    EXPECT_EQ(test::run_async(net::request(genuine)).status, 200);
    auto hook = adapter("d_hook");
    // The 200 answers the delivery itself; the echo comes later, by way of the worker, and has to
    // be waited for.
    ASSERT_TRUE(hook->wait_for_sent(1));
    EXPECT_EQ(hook->sent()[0].chat_id, "g1");
    EXPECT_EQ(hook->sent()[0].content, "echo: hi");
    EXPECT_EQ(hook->sent().size(), 1u);  // the forged delivery reached nobody
}

TEST_F(GatewayFixture, StickinessEndsWhenTheAgentLeaves) {
    auto a = peer("agent_a");
    auto b = peer("agent_b");
    start_account("f1", ChannelType::FEISHU);
    adapter("f1")->emit("c1", "one");
    // The session's target is set some time after the emit, so it is polled until present; the
    // dereference on the next line depends on it.
    ASSERT_TRUE(eventually([&] { return gateway_->router().get_session_target("feishu:c1").has_value(); }));
    const std::string first = *loop_.call([&] { return gateway_->router().get_session_target("feishu:c1"); });
    // The test does not assume which agent is chosen first, it names the two by the outcome.
    auto& holder = first == "agent_a" ? a : b;
    auto& other = first == "agent_a" ? b : a;
    adapter("f1")->emit("c1", "two");
    EXPECT_EQ((*holder->read_type("channel_message"))["content"], "one");
    EXPECT_EQ((*holder->read_type("channel_message"))["content"], "two");
    // The holder has received both messages but answered neither, so they are still open when it
    // leaves.
    holder->close();
    // The conversation moves with the messages the holder left unanswered, which keep their order.
    ASSERT_TRUE(eventually([&] {
        const auto target = gateway_->router().get_session_target("feishu:c1");
        return target && *target != first;
    }));
    // The third message is emitted after the session has moved, so the new agent must see the two
    // inherited ones before it.
    adapter("f1")->emit("c1", "three");
    for (const char* expected : {"one", "two", "three"}) {
        auto moved = other->read_type("channel_message");
        ASSERT_TRUE(moved);
        EXPECT_EQ((*moved)["content"], expected);
        EXPECT_EQ((*moved)["metadata"]["original_connection_id"], "channel:f1");
    }
}

}  // namespace
}  // namespace tovalin::im
