// Every message the gateway takes ends in an answer or a short notice to its sender: agents that leave
// with messages in hand, reconnect storms, quitting, answers from peers that were not given the
// conversation, and answers larger than the worker link carries. Real loopback connections to a started
// gateway, fake channel adapters, and the real agent worker where the worker's side is at stake.

#include <chrono>
#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/tovalin_r/core/protocol/events.h"
#include "im/gateway/agent_worker.h"
#include "middleware/config/config_manager.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "support/im/stub_worker.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "utils/text.h"
#include "utils/net/http_client.h"
#include "utils/net/http_status_error.h"
#include "utils/net/transport_outcome.h"
#include "weixin_sdk/exceptions.h"
#include "middleware/im/im_platform/types.h"
#include "im/gateway_fixture.h"

namespace asio = boost::asio;

namespace tovalin::im {
namespace {

using namespace std::chrono_literals;

// A peer registered as an agent that takes channel messages and answers only when told to.
struct ManualAgent {
    std::unique_ptr<test::WsTestClient> client;
    std::string source;

    std::vector<nlohmann::json> take(std::size_t count) {
        std::vector<nlohmann::json> out;
        while (out.size() < count) {
            auto frame = client->read_type("channel_message");
            if (!frame) break;
            out.push_back(*frame);
        }
        return out;
    }

    void answer(const nlohmann::json& message, std::string content, nlohmann::json overrides = nlohmann::json::object()) {
        nlohmann::json frame = {{"type", "agent_response"},
                                {"source", source},
                                {"chat_id", message["chat_id"]},
                                {"content", std::move(content)},
                                {"correlation_id", message["id"]},
                                {"metadata",
                                 {{"original_connection_id", message["metadata"]["original_connection_id"]},
                                  {"sender_id", message["sender_id"]}}}};
        for (const auto& [k, v] : overrides.items()) frame[k] = v;
        client->send_json(frame);
    }
};

class AnswerDelivery : public GatewayFixture {
protected:
    GatewayOptions options() override {
        auto o = GatewayFixture::options();
        o.agent_hold_limit = hold_limit();
        o.max_connections_per_type = 8;
        return o;
    }
    virtual std::chrono::milliseconds hold_limit() { return 20s; }

    ManualAgent manual(std::string source, std::string type = "agent") {
        return ManualAgent{peer(source, type), source};
    }

    static std::map<std::string, std::vector<std::string>> sent_by_chat(const std::shared_ptr<test::FakeChannelAdapter>& channel) {
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& s : channel->sent()) out[s.chat_id].push_back(s.content);
        return out;
    }

    std::size_t in_hand() {
        return loop_.call([&] { return gateway_->router().in_hand(); });
    }
};

TEST_F(AnswerDelivery, MessagesOfAnAgentThatLeavesGoToTheAgentLeftInTheirOrder) {
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    auto leaving = manual("agent_leaving");
    for (const char* text : {"one", "two", "three"}) wechat->emit("alice", text, "alice");
    wechat->emit("bob", "hello", "bob");
    ASSERT_EQ(leaving.take(4).size(), 4u);
    // The second agent comes while the first holds the conversations: they stay with the first.
    test::StubWorker staying(port_, token_, {.source = "agent_staying"});
    ASSERT_TRUE(staying.connected());
    leaving.client->close();
    ASSERT_TRUE(wechat->wait_for_sent(4));
    const auto sent = sent_by_chat(wechat);
    EXPECT_EQ(sent.at("alice"), (std::vector<std::string>{"echo: one", "echo: two", "echo: three"}));
    EXPECT_EQ(sent.at("bob"), (std::vector<std::string>{"echo: hello"}));
    EXPECT_TRUE(eventually([&] { return gateway_->router().in_hand() == 0; }));
    EXPECT_EQ(loop_.call([&] { return gateway_->router().get_session_target("wechat:alice"); }), "agent_staying");
}

TEST_F(AnswerDelivery, AMessageHeldForTheOnlyAgentGoesBackToItWhenItReconnects) {
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    auto first = manual("agent_main");
    wechat->emit("alice", "one", "alice");
    ASSERT_EQ(first.take(1).size(), 1u);
    first.client->close();
    ASSERT_TRUE(eventually([&] { return gateway_->router().routing_table().get_targets("agent").empty(); }));
    // Taken while no agent is connected: held with the other.
    wechat->emit("alice", "two", "alice");
    auto again = manual("agent_main");
    const auto handed_back = again.take(2);
    ASSERT_EQ(handed_back.size(), 2u);
    EXPECT_EQ(handed_back[0]["content"], "one");
    EXPECT_EQ(handed_back[1]["content"], "two");
    for (const auto& m : handed_back) again.answer(m, "answer: " + m["content"].get<std::string>());
    ASSERT_TRUE(wechat->wait_for_sent(2));
    EXPECT_EQ(sent_by_chat(wechat).at("alice"), (std::vector<std::string>{"answer: one", "answer: two"}));
}

class ShortHold : public AnswerDelivery {
protected:
    std::chrono::milliseconds hold_limit() override { return 300ms; }
};

TEST_F(ShortHold, SenderIsToldWhenNoAgentComesWithinTheLimit) {
    test::LogCapture logs;
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    auto leaving = manual("agent_main");
    wechat->emit("alice", "one", "alice", {{"chat_type", "direct"}});
    ASSERT_EQ(leaving.take(1).size(), 1u);
    leaving.client->close();
    wechat->emit("carol", "never taken", "carol");
    ASSERT_TRUE(wechat->wait_for_sent(2));
    const auto sent = sent_by_chat(wechat);
    EXPECT_EQ(sent.at("alice"), (std::vector<std::string>{kAssistantUnavailableReply}));
    EXPECT_EQ(sent.at("carol"), (std::vector<std::string>{kAssistantUnavailableReply}));
    EXPECT_EQ(wechat->sent()[0].options["sender_id"], "alice");
    EXPECT_EQ(in_hand(), 0u);
    EXPECT_TRUE(logs.contains("its sender is told", spdlog::level::warn));
    // An agent that comes afterwards gets nothing of them: their senders were told already.
    auto late = manual("agent_late");
    EXPECT_FALSE(late.client->read_type("channel_message", 300ms));
}

TEST_F(AnswerDelivery, ReconnectStormWhileSendersWriteAnswersEverySenderOnce) {
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    constexpr int kSenders = 20;
    // Agents that connect, take whatever comes and leave at once, while the senders write.
    for (int i = 0; i < kSenders; ++i) {
        auto storm = manual("agent_storm" + std::to_string(i % 3));
        const std::string chat = "u" + std::to_string(i);
        wechat->emit(chat, "hi " + chat, chat);
        if (i % 2 == 0) storm.client->read_type("channel_message", 50ms);
        if (i % 4 == 0) storm.client->abort();
        else storm.client->close();
        ASSERT_TRUE(eventually([&] { return gateway_->router().routing_table().get_targets("agent").empty(); }));
    }
    test::StubWorker worker(port_, token_);
    ASSERT_TRUE(worker.connected());
    ASSERT_TRUE(wechat->wait_for_sent(kSenders));
    ASSERT_TRUE(eventually([&] { return gateway_->router().in_hand() == 0; }));
    const auto sent = sent_by_chat(wechat);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(kSenders));
    for (const auto& [chat, answers] : sent) EXPECT_EQ(answers, (std::vector<std::string>{"echo: hi " + chat})) << chat;
}

TEST_F(AnswerDelivery, OnlyTheAgentGivenAConversationAnswersIt) {
    test::LogCapture logs;
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    auto holder = manual("agent_holder");
    wechat->emit("alice", "question", "alice");
    const auto taken = holder.take(1);
    ASSERT_EQ(taken.size(), 1u);

    // A tool peer answering anything at all is cut off.
    auto tool = manual("tool_x", "tool");
    tool.answer(taken[0], "from the tool", {{"chat_id", "stranger"}});
    EXPECT_EQ(tool.client->wait_closed(), 1008);
    // Another agent answering a message it was not given, or naming a chat of its own, is dropped.
    auto other = manual("agent_other");
    other.answer(taken[0], "from another agent");
    other.answer(nlohmann::json{{"id", "deadbeef"}, {"chat_id", "stranger"}, {"sender_id", "stranger"},
                                {"metadata", {{"original_connection_id", "channel:wechat_main"}}}},
                 "unsolicited");
    ASSERT_TRUE(eventually([&] { return logs.count("is not in its hand") >= 2; }));
    // The holder's answer goes to the message's own chat, whatever chat the frame names.
    holder.answer(taken[0], "the answer", {{"chat_id", "stranger"}});
    ASSERT_TRUE(wechat->wait_for_sent(1));
    // A second answer to the same message is one too many.
    holder.answer(taken[0], "again");
    ASSERT_TRUE(eventually([&] { return logs.count("is not in its hand") >= 3; }));
    const auto sent = wechat->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].chat_id, "alice");
    EXPECT_EQ(sent[0].content, "the answer");
    EXPECT_TRUE(other.client->is_open());
}

TEST_F(AnswerDelivery, QuittingTakesNothingMoreAndTellsTheUnanswered) {
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    auto agent = manual("agent_main");
    wechat->emit("alice", "answered in time", "alice");
    wechat->emit("bob", "not answered", "bob");
    const auto taken = agent.take(2);
    ASSERT_EQ(taken.size(), 2u);
    loop_.call([&] { gateway_->stop_receiving(); });
    wechat->emit("carol", "after the exit began", "carol");
    ASSERT_TRUE(wechat->wait_for_sent(1));
    EXPECT_EQ(sent_by_chat(wechat).at("carol"), (std::vector<std::string>{kAssistantQuittingReply}));
    EXPECT_FALSE(agent.client->read_type("channel_message", 200ms));
    // What was taken before is still answered.
    agent.answer(taken[0], "in time");
    ASSERT_TRUE(wechat->wait_for_sent(2));
    loop_.run(gateway_->shutdown());
    const auto sent = sent_by_chat(wechat);
    EXPECT_EQ(sent.at("alice"), (std::vector<std::string>{"in time"}));
    EXPECT_EQ(sent.at("bob"), (std::vector<std::string>{kAssistantQuittingReply}));
    EXPECT_FALSE(std::filesystem::exists(gateway_->token_file()));
}

TEST_F(AnswerDelivery, AuthenticatedConnectionsAreCappedPerType) {
    test::LogCapture logs;
    std::vector<std::unique_ptr<test::WsTestClient>> agents;
    for (int i = 0; i < 8; ++i) agents.push_back(peer("agent_" + std::to_string(i)));
    auto tool = peer("tool_0", "tool");  // another type has a cap of its own
    test::WsTestClient refused;
    ASSERT_TRUE(refused.connect(port_));
    refused.send_json({{"type", "connect"}, {"source", "agent_8"}, {"source_type", "agent"}, {"metadata", {{"auth_token", token_}}}});
    EXPECT_EQ(refused.wait_closed(), 1008);
    EXPECT_EQ(refused.close_reason(), "too many connections");
    agents.pop_back();
    ASSERT_TRUE(eventually([&] { return gateway_->connection_manager().pool().count(ConnectionType::AGENT) == 7; }));
    agents.push_back(peer("agent_again"));
    // One line at info (or above) for each connection, however it came and went.
    agents.clear();
    ASSERT_TRUE(eventually([&] { return gateway_->connection_manager().pool().count() == 1; }));
    for (const char* who : {"ws:agent_again", "ws:agent_7"}) {
        std::size_t lines = 0;
        for (const auto& line : logs.lines())
            if (line.level >= spdlog::level::info && line.text.find(who) != std::string::npos) ++lines;
        EXPECT_EQ(lines, 1u) << who;
    }
}

// ---- an answer taken is an answer owed ----------------------------------------------------------------

// Sends tried again after 1 ms; what is given up is recorded as the unsent store would keep it.
class OwedAnswers : public AnswerDelivery {
protected:
    GatewayOptions options() override {
        auto o = AnswerDelivery::options();
        o.route_timeout = send_limit();
        o.send_backoff = [this](int) { return backoff(); };
        o.answer_limit = [this] { return answer_limit(); };
        return o;
    }
    virtual std::chrono::milliseconds backoff() { return 1ms; }
    virtual std::chrono::milliseconds send_limit() { return 10s; }
    virtual std::chrono::milliseconds answer_limit() { return 60s; }

    void SetUp() override {
        AnswerDelivery::SetUp();
        loop_.call([&] {
            gateway_->router().set_unsent_store([this](std::vector<MessageRouter::Unsent> unsent) -> asio::awaitable<void> {
                for (auto& u : unsent) unsent_.push_back({u.message.content.str(), u.reason});
                co_return;
            });
        });
    }

    // (content, reason) of every message given up, read on the gateway loop.
    std::vector<std::pair<std::string, std::string>> unsent() {
        return loop_.call([&] { return unsent_; });
    }

    std::vector<std::pair<std::string, std::string>> unsent_;
};

TEST_F(OwedAnswers, PassingSendFailuresAreTriedAgainAndAnswersKeepTheirOrder) {
    test::LogCapture logs;
    auto agent = manual("agent_main");
    for (int failures : {1, 3, 8}) {
        SCOPED_TRACE(failures);
        const std::string account = "wechat_" + std::to_string(failures);
        start_account(account, ChannelType::WECHAT, ConnectionMode::WEBSOCKET, {{"fail_sends", failures}});
        auto wechat = adapter(account);
        for (const char* text : {"one", "two", "three"}) wechat->emit("alice", text, "alice");
        for (const auto& m : agent.take(3)) agent.answer(m, "answer: " + m["content"].get<std::string>());
        ASSERT_TRUE(wechat->wait_for_sent(3));
        EXPECT_EQ(sent_by_chat(wechat).at("alice"), (std::vector<std::string>{"answer: one", "answer: two", "answer: three"}));
        ASSERT_TRUE(eventually([&] { return gateway_->router().in_hand() == 0 && gateway_->router().sends_waiting() == 0; }));
    }
    EXPECT_TRUE(unsent().empty());
    EXPECT_TRUE(logs.contains("trying again in 1 ms", spdlog::level::warn));
}

TEST_F(OwedAnswers, AFinalRefusalTellsTheSenderAndKeepsTheMessageWithItsReason) {
    start_account("wechat_main", ChannelType::WECHAT, ConnectionMode::WEBSOCKET, {{"fail_sends", 1}, {"fail_status", 400}});
    auto wechat = adapter("wechat_main");
    auto agent = manual("agent_main");
    wechat->emit("alice", "refused", "alice");
    wechat->emit("alice", "next", "alice");
    const auto taken = agent.take(2);
    ASSERT_EQ(taken.size(), 2u);
    agent.answer(taken[0], "answer one");
    agent.answer(taken[1], "answer two");
    ASSERT_TRUE(wechat->wait_for_sent(2));
    // The refusal is not tried again: its sender hears of it before the next answer.
    EXPECT_EQ(sent_by_chat(wechat).at("alice"), (std::vector<std::string>{kAnswerNotSentReply, "answer two"}));
    ASSERT_TRUE(eventually([&] { return unsent_.size() == 1; }));
    EXPECT_EQ(unsent()[0].first, "refused");
    EXPECT_NE(unsent()[0].second.find("refused: HTTP status 400"), std::string::npos) << unsent()[0].second;
    EXPECT_TRUE(eventually([&] { return gateway_->router().in_hand() == 0; }));
}

weixin::WeixinAPIError transport_error(const std::string& text, weixin::TransportFailure failure) {
    weixin::WeixinAPIError error(text);
    error.set_transport(failure);
    return error;
}

TEST(SendErrors, OnlyARequestNeverWrittenOrAnsweredIsKnownNotToHaveArrived) {
    const auto timeout = [](weixin::TransportFailure failure) {
        weixin::WeixinTimeoutError error("Request timeout after 15000ms");
        error.set_transport(failure);
        return std::make_exception_ptr(error);
    };
    const std::vector<std::pair<const char*, std::exception_ptr>> arrived = {
        {"time-out after connecting", timeout(weixin::TransportFailure::may_have_arrived)},
        {"reply lost", std::make_exception_ptr(transport_error("Request failed: Server returned nothing", weixin::TransportFailure::may_have_arrived))},
        {"reset", std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_reset))},
        {"curl receive error", std::make_exception_ptr(net::HttpError(net::HttpError::Kind::connection, "Failure when receiving data from the peer",
                                                                      net::TransportPhase::receive))},
        {"curl time-out after writing", std::make_exception_ptr(net::HttpError(net::HttpError::Kind::timeout, "Timeout was reached",
                                                                               net::TransportPhase::receive))},
    };
    const std::vector<std::pair<const char*, std::exception_ptr>> not_arrived = {
        {"connect time-out", timeout(weixin::TransportFailure::not_written)},
        {"refused", std::make_exception_ptr(transport_error("Request failed: Couldn't connect to server", weixin::TransportFailure::not_written))},
        {"TLS", std::make_exception_ptr(transport_error("Request failed: SSL connect error", weixin::TransportFailure::final))},
        {"HTTP 503", std::make_exception_ptr(net::HttpStatusError(503, "http://x", ""))},
        {"bot 500", std::make_exception_ptr(weixin::WeixinAPIError("HTTP 500", 500))},
        {"connection refused", std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_refused))},
        {"curl connect", std::make_exception_ptr(net::HttpError(net::HttpError::Kind::connection, "Couldn't connect to server",
                                                                 net::TransportPhase::connect))},
        // curl's general text first, whatever it says after: the phase decides.
        {"curl connect time-out", std::make_exception_ptr(net::HttpError(net::HttpError::Kind::timeout,
                                                                          "Timeout was reached: Failed to connect to 10.0.0.1 port 443 after 701 ms",
                                                                          net::TransportPhase::connect))},
        {"curl cut while writing", std::make_exception_ptr(net::HttpError(net::HttpError::Kind::connection, "Failure when receiving data from the peer",
                                                                           net::TransportPhase::send))},
        {"token request cut", std::make_exception_ptr(net::as_not_sent(
                                  net::HttpError(net::HttpError::Kind::connection, "Server returned nothing", net::TransportPhase::receive),
                                  "dingtalk access token request"))},
    };
    for (const bool expected : {true, false})
        for (const auto& [name, error] : expected ? arrived : not_arrived) {
            SCOPED_TRACE(name);
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                EXPECT_EQ(may_have_arrived(e), expected);
            }
        }
}

// A send cut after its request was written may be on the platform: tried again only under the same
// identity, never blindly; without one it is kept as delivery unknown and its sender is not told.
TEST_F(OwedAnswers, ASendThatMayHaveArrivedIsTriedAgainOnlyUnderItsOwnIdentity) {
    auto agent = manual("agent_main");
    for (bool identity : {true, false}) {
        SCOPED_TRACE(identity);
        const std::string account = identity ? "wechat_identity" : "wechat_plain";
        start_account(account, ChannelType::WECHAT, ConnectionMode::WEBSOCKET,
                      {{"fail_sends", 2}, {"fail_reset", true}, {"identity", identity}});
        auto wechat = adapter(account);
        wechat->emit("alice", "question", "alice");
        wechat->emit("alice", "next", "alice");
        const auto taken = agent.take(2);
        ASSERT_EQ(taken.size(), 2u);
        agent.answer(taken[0], "answer one");
        agent.answer(taken[1], "answer two");
        ASSERT_TRUE(eventually([&] { return gateway_->router().in_hand() == 0 && gateway_->router().sends_waiting() == 0; }));
        const auto tries = wechat->tries();
        if (identity) {
            // Three tries of the first answer, one identity; the second answer has its own.
            ASSERT_EQ(tries.size(), 4u);
            EXPECT_FALSE(tries[0].second.empty());
            EXPECT_EQ(tries[1].second, tries[0].second);
            EXPECT_EQ(tries[2].second, tries[0].second);
            EXPECT_NE(tries[3].second, tries[0].second);
            EXPECT_EQ(sent_by_chat(wechat).at("alice"), (std::vector<std::string>{"answer one", "answer two"}));
        } else {
            // One try each of the two answers that met a reset; no notice.
            ASSERT_EQ(tries.size(), 2u);
            EXPECT_EQ(wechat->sent().size(), 0u);
        }
    }
    const auto kept = unsent();
    ASSERT_EQ(kept.size(), 2u);
    for (const auto& [content, reason] : kept) EXPECT_EQ(reason.rfind("delivery unknown: ", 0), 0u) << content << ": " << reason;
}

// Sends paused between tries, or left unanswered by the platform, hold no sending slot: with 40
// conversations in that state another conversation's answer goes out while they still wait.
class SlotsFreedByWaits : public OwedAnswers {
protected:
    GatewayOptions options() override {
        auto o = OwedAnswers::options();
        o.send_backoff = [](int) { return 60s; };
        return o;
    }
    std::chrono::milliseconds send_limit() override { return 120s; }

    // Forty conversations whose sends wait as `values` make them, then another conversation's answer.
    void forty_waiting_then_another(ordered_json values) {
        auto agent = manual("agent_main");
        start_account("wechat_main", ChannelType::WECHAT, ConnectionMode::WEBSOCKET, std::move(values));
        auto wechat = adapter("wechat_main");
        for (int i = 0; i < 40; ++i) wechat->emit("waiting_" + std::to_string(i), "question", "waiting_" + std::to_string(i));
        for (const auto& m : agent.take(40)) agent.answer(m, "answer");
        ASSERT_TRUE(eventually([&] { return wechat->tries().size() == 40; }, 60s)) << wechat->tries().size() << " tries";
        wechat->emit("other", "hello", "other");
        for (const auto& m : agent.take(1)) agent.answer(m, "quick");
        ASSERT_TRUE(wechat->wait_for_sent(1, 60s));
        EXPECT_EQ(wechat->sent()[0].chat_id, "other");
        // The forty are still waiting: none was given up to make room.
        EXPECT_TRUE(unsent().empty());
        // The other's send leaves the router's books a moment after the platform took it.
        std::size_t waiting = 0;
        EXPECT_TRUE(eventually([&] { return (waiting = gateway_->router().sends_waiting()) == 40u; }, 60s))
            << waiting << " sends waiting";
    }
};

TEST_F(SlotsFreedByWaits, FortyConversationsPausedBetweenTriesDoNotHoldBackAnother) {
    forty_waiting_then_another({{"fail_sends", 40}});
}

TEST_F(SlotsFreedByWaits, FortyConversationsLeftUnansweredDoNotHoldBackAnother) {
    forty_waiting_then_another({{"hang_prefix", "waiting_"}});
}

TEST_F(OwedAnswers, FinalAndPassingErrorsAreToldApart) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool passing;
    };
    const auto as_ptr = [](auto error) { return std::make_exception_ptr(error); };
    const Case cases[] = {
        {"HTTP 500", as_ptr(net::HttpStatusError(500, "http://x", "")), true},
        {"HTTP 429", as_ptr(net::HttpStatusError(429, "http://x", "")), true},
        {"HTTP 400", as_ptr(net::HttpStatusError(400, "http://x", "")), false},
        {"HTTP 404", as_ptr(net::HttpStatusError(404, "http://x", "")), false},
        {"bot 502", as_ptr(weixin::WeixinAPIError("HTTP 502", 502)), true},
        {"bot 403", as_ptr(weixin::WeixinAPIError("HTTP 403", 403)), false},
        {"bot connection refused", as_ptr(weixin::WeixinAPIError("Request failed: Couldn't connect")), true},
        {"bot TLS failure", as_ptr(transport_error("Request failed: SSL connect error", weixin::TransportFailure::final)), false},
        {"bot bad address", as_ptr(transport_error("Request failed: URL using bad/illegal format", weixin::TransportFailure::final)), false},
        {"bot time-out", as_ptr(weixin::WeixinTimeoutError("Request timeout after 15000ms")), true},
        {"bot login expired", as_ptr(weixin::WeixinSessionExpiredError("session timeout", -14)), false},
        {"platform rate limit", as_ptr(platform::IMRateLimitError("too many", 99991400, "feishu")), true},
        {"platform refusal", as_ptr(platform::IMError("bad receiver", 230001, "feishu")), false},
        {"connection reset", as_ptr(boost::system::system_error(boost::asio::error::connection_reset)), true},
        {"unknown", as_ptr(std::runtime_error("Not initialized")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(is_passing_send_error(e), c.passing);
        }
    }
}

// Each frame of an answer sent in parts has its own outcome; the answer's is its worst frame's. A frame
// whose retry was taken is delivered, whatever its first try left open; a part dropped behind a failed
// one surely never reached the chat, so its sender is told.
TEST_F(OwedAnswers, EachPartHasItsOwnOutcomeAndTheAnswerTakesTheWorst) {
    struct Case {
        const char* name;
        bool identity;
        ordered_json script;
        std::vector<std::string> chat_gets;
        const char* kept_as;  // how the reason begins
    };
    const Case cases[] = {
        {"a part's retry is taken, a later part is refused", true, {{"part one", {"reset"}}, {"part two", {403}}},
         {"part one", kAnswerNotSentReply}, "answer not sent: refused"},
        {"a middle part may have arrived, the last is dropped", false, {{"part two", {"reset"}}},
         {"part one", kAnswerNotSentReply}, "answer not sent whole: "},
        {"only the last part may have arrived", false, {{"part three", {"reset"}}}, {"part one", "part two"},
         "delivery unknown: "},
        {"a part never sent is tried again", false, {{"part two", {"refused"}}}, {"part one", "part two", "part three"}, nullptr},
    };
    auto agent = manual("agent_main");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string account = "wechat_parts_" + std::to_string(n++);
        start_account(account, ChannelType::WECHAT, ConnectionMode::WEBSOCKET, {{"identity", c.identity}, {"script", c.script}});
        auto wechat = adapter(account);
        wechat->emit("alice", "question", "alice");
        const auto taken = agent.take(1);
        ASSERT_EQ(taken.size(), 1u);
        int part = 0;
        for (const char* text : {"part one", "part two", "part three"}) {
            ++part;
            agent.answer(taken[0], text, {{"metadata",
                                           {{"original_connection_id", taken[0]["metadata"]["original_connection_id"]},
                                            {"sender_id", "alice"}, {"part", part}, {"parts", 3}}}});
        }
        ASSERT_TRUE(eventually([&] { return gateway_->router().in_hand() == 0 && gateway_->router().sends_waiting() == 0; }));
        EXPECT_EQ(sent_by_chat(wechat)["alice"], c.chat_gets);
        const auto kept = loop_.call([&] { return std::exchange(unsent_, {}); });
        if (!c.kept_as) {
            EXPECT_TRUE(kept.empty());
            continue;
        }
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].second.rfind(c.kept_as, 0), 0u) << kept[0].second;
    }
}

// Sends paused a long while between tries.
class OwedAnswersLongBackoff : public OwedAnswers {
protected:
    std::chrono::milliseconds backoff() override { return 60s; }
    std::chrono::milliseconds send_limit() override { return 120s; }
};

// A quit while an answer waits out a back-off keeps it as not sent, and its sender is owed the notice
// (kept for the next start); an answer under way is delivery unknown and owes none.
TEST_F(OwedAnswersLongBackoff, AQuitOwesTheNoticeToEverySenderWhoseAnswerWasNotSent) {
    start_account("wechat_main", ChannelType::WECHAT, ConnectionMode::WEBSOCKET,
                  {{"script", {{"waiting", {503}}}}, {"hang_chat", "slow"}});
    auto wechat = adapter("wechat_main");
    auto agent = manual("agent_main");
    wechat->emit("alice", "first", "alice");
    wechat->emit("slow", "second", "slow");
    const auto taken = agent.take(2);
    ASSERT_EQ(taken.size(), 2u);
    agent.answer(taken[0], "waiting");
    agent.answer(taken[1], "hanging");
    ASSERT_TRUE(eventually([&] { return wechat->tries().size() == 2 && wechat->hanging(); }));
    const auto kept = loop_.run(gateway_->router().finish_sends(kAssistantQuittingReply, std::chrono::steady_clock::now() + 100ms));
    EXPECT_EQ(kept, 2u);
    auto reasons = unsent();
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(reasons, (std::vector<std::pair<std::string, std::string>>{
                           {"first", "the program quit before its answer was sent"},
                           {"second", "delivery unknown: the program quit while its answer was being sent"}}));
    const auto owed = loop_.call([&] { return gateway_->router().owed_notices(); });
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_EQ(owed[0]["frame"]["chat_id"], "alice");
    EXPECT_EQ(owed[0]["frame"]["content"], kAnswerNotSentReply);
    EXPECT_FALSE(owed[0].value("send_id", std::string()).empty());
}

// A notice that its answer was not sent keeps one identity however often, and in however many rounds,
// it is tried: a platform that took a try it answered with a 5xx drops the repeat.
class OwedNoticeRounds : public OwedAnswers {
protected:
    std::chrono::milliseconds backoff() override { return 100ms; }
    std::chrono::milliseconds send_limit() override { return 300ms; }
};

TEST_F(OwedNoticeRounds, TheNoticeKeepsOneIdentityAcrossItsRounds) {
    ordered_json failures = ordered_json::array();
    for (int i = 0; i < 8; ++i) failures.push_back(503);
    start_account("wechat_main", ChannelType::WECHAT, ConnectionMode::WEBSOCKET,
                  {{"identity", true}, {"script", {{"refused answer", {403}}, {kAnswerNotSentReply, failures}}}});
    loop_.call([&] { gateway_->router().set_owed_retry(50ms); });
    auto wechat = adapter("wechat_main");
    auto agent = manual("agent_main");
    wechat->emit("alice", "question", "alice");
    const auto taken = agent.take(1);
    ASSERT_EQ(taken.size(), 1u);
    agent.answer(taken[0], "refused answer");
    ASSERT_TRUE(wechat->wait_for_sent(1, 60s));
    EXPECT_EQ(sent_by_chat(wechat).at("alice"), (std::vector<std::string>{kAnswerNotSentReply}));
    std::set<std::string> ids;
    std::size_t notice_tries = 0;
    for (const auto& [chat, id] : wechat->tries()) {
        if (chat != "alice") continue;
        ++notice_tries;
        ids.insert(id);
    }
    // The refused answer's one try, then the notice's nine (over more than one round), under one id.
    EXPECT_EQ(notice_tries, 10u);
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_TRUE(eventually([&] { return gateway_->router().owed_notices().empty(); }));
}

class OwedAnswersShortSendLimit : public OwedAnswers {
protected:
    std::chrono::milliseconds send_limit() override { return 300ms; }
};

TEST_F(OwedAnswersShortSendLimit, ASendThatNeverEndsIsGivenUpWithoutHoldingOtherConversations) {
    start_account("wechat_main", ChannelType::WECHAT, ConnectionMode::WEBSOCKET, {{"hang_chat", "slow"}});
    auto wechat = adapter("wechat_main");
    auto agent = manual("agent_main");
    wechat->emit("slow", "stuck", "slow");
    wechat->emit("fast", "hello", "fast");
    const auto taken = agent.take(2);
    ASSERT_EQ(taken.size(), 2u);
    agent.answer(taken[0], "never arrives");
    ASSERT_TRUE(eventually([&] { return wechat->hanging(); }));
    agent.answer(taken[1], "quick");
    ASSERT_TRUE(wechat->wait_for_sent(1, 60s));
    EXPECT_EQ(wechat->sent()[0].content, "quick");
    // Past the send limit the hanging send is given up. The platform may hold it: its sender is not
    // told it was not sent, and the message is kept as delivery unknown.
    ASSERT_TRUE(eventually([&] { return unsent_.size() == 1; }));
    EXPECT_EQ(unsent()[0].first, "stuck");
    EXPECT_NE(unsent()[0].second.find("delivery unknown: no answer from the platform"), std::string::npos) << unsent()[0].second;
    EXPECT_TRUE(eventually([&] { return gateway_->router().in_hand() == 0 && gateway_->router().sends_waiting() == 0; }));
    EXPECT_EQ(sent_by_chat(wechat).count("slow"), 0u);
}

TEST_F(OwedAnswersShortSendLimit, AQuitSendsWhatItCanAndKeepsEveryAnswerItCouldNotSend) {
    start_account("wechat_main", ChannelType::WECHAT, ConnectionMode::WEBSOCKET, {{"hang_chat", "slow"}});
    auto wechat = adapter("wechat_main");
    auto agent = manual("agent_main");
    wechat->emit("slow", "first", "slow");
    wechat->emit("slow", "second", "slow");
    wechat->emit("other", "not answered", "other");
    const auto taken = agent.take(3);
    ASSERT_EQ(taken.size(), 3u);
    agent.answer(taken[0], "answer one");
    agent.answer(taken[1], "answer two");
    ASSERT_TRUE(eventually([&] { return wechat->hanging() && gateway_->router().sends_waiting() == 2; }));
    // The quit's deadline comes before the send limit: what is not sent by then is kept, in one go.
    const auto kept = loop_.run(gateway_->router().finish_sends(kAssistantQuittingReply, std::chrono::steady_clock::now() + 100ms));
    EXPECT_EQ(kept, 2u);
    // The send under way may have reached the platform; the one behind it was never tried.
    EXPECT_EQ(unsent(), (std::vector<std::pair<std::string, std::string>>{
                            {"first", "delivery unknown: the program quit while its answer was being sent"},
                            {"second", "the program quit before its answer was sent"}}));
    EXPECT_EQ(sent_by_chat(wechat).at("other"), (std::vector<std::string>{kAssistantQuittingReply}));
    EXPECT_EQ(sent_by_chat(wechat).count("slow"), 0u);
    EXPECT_EQ(in_hand(), 0u);
}

class OwedAnswersShortAnswerLimit : public OwedAnswers {
protected:
    // Far above what the first part takes to come, even on a loaded machine: the limit passes between
    // the parts, as the case needs.
    std::chrono::milliseconds answer_limit() override { return 3s; }
};

TEST_F(OwedAnswersShortAnswerLimit, AnAnswerWhosePartStartedBeforeTheLimitIsFinished) {
    test::LogCapture logs;
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    auto agent = manual("agent_main");
    wechat->emit("alice", "long question", "alice");
    const auto taken = agent.take(1);
    ASSERT_EQ(taken.size(), 1u);
    agent.answer(taken[0], "part one", {{"metadata",
                                         {{"original_connection_id", taken[0]["metadata"]["original_connection_id"]},
                                          {"sender_id", "alice"}, {"part", 1}, {"parts", 2}}}});
    ASSERT_TRUE(wechat->wait_for_sent(1));
    ASSERT_TRUE(logs.wait_for("is being answered in parts", 60s));
    agent.answer(taken[0], "part two", {{"metadata",
                                         {{"original_connection_id", taken[0]["metadata"]["original_connection_id"]},
                                          {"sender_id", "alice"}, {"part", 2}, {"parts", 2}}}});
    ASSERT_TRUE(wechat->wait_for_sent(2));
    EXPECT_EQ(sent_by_chat(wechat).at("alice"), (std::vector<std::string>{"part one", "part two"}));
    EXPECT_TRUE(eventually([&] { return gateway_->router().in_hand() == 0; }));
    EXPECT_FALSE(agent.client->read_type("event", 100ms)) << "the agent was told to let the message go";
}

// ---- what a message may carry ---------------------------------------------------------------------------

TEST_F(AnswerDelivery, AMessageCarryingTooMuchBesideItsTextIsToldAtOnce) {
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    auto agent = manual("agent_main");
    struct Case {
        const char* name;
        ordered_json metadata;
    };
    const Case cases[] = {
        {"a second text item of 3 MB",
         {{"raw_message", utils::json_dumps(ordered_json{{"item_list", {{{"text_item", {{"text", "hello"}}}},
                                                                        {{"text_item", {{"text", std::string(3'000'000, 'x')}}}}}}})}}},
        {"a file name of 4.5 MB", {{"raw_message", "{}"}, {"file_name", std::string(4'500'000, 'f')}}},
        {"items just over the frame", {{"items", std::string(kMaxInboundFrameBytes, 'i')}}},
    };
    std::size_t told = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wechat->emit("alice", "hello", "alice", c.metadata);
        ASSERT_TRUE(wechat->wait_for_sent(++told));
        EXPECT_EQ(wechat->sent().back().content, kMessageTooLongReply);
    }
    // None of them reached the agent; the next message does, with what it may carry.
    wechat->emit("alice", "small", "alice", {{"raw_message", std::string(60 * 1024, 'r')}});
    const auto taken = agent.take(1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0]["content"], "small");
}

TEST_F(AnswerDelivery, AFrameTooLargeForTheAgentIsTheMessagesFailureNotTheConnections) {
    test::LogCapture logs;
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    auto agent = manual("agent_main");
    // Past the channel's check (a peer's message, or a channel that lets it through): the router's own.
    GatewayMessage huge;
    huge.channel_type = ChannelType::WECHAT;
    huge.chat_id = "alice";
    huge.sender_id = "alice";
    huge.content = "hello";
    huge.connection_id = "channel:wechat_main";
    huge.metadata = {{"raw_message", std::string(ConnectionManager::kMaxFrameBytes + 1, 'r')}};
    loop_.run(gateway_->router().route(huge));
    ASSERT_TRUE(wechat->wait_for_sent(1));
    EXPECT_EQ(wechat->sent()[0].content, kMessageTooLongReply);
    EXPECT_FALSE(logs.contains("whose connection failed"));
    // The connection goes on: the next message reaches the agent and is answered.
    wechat->emit("alice", "next", "alice");
    const auto taken = agent.take(1);
    ASSERT_EQ(taken.size(), 1u);
    agent.answer(taken[0], "answered");
    ASSERT_TRUE(wechat->wait_for_sent(2));
    EXPECT_EQ(wechat->sent()[1].content, "answered");
    EXPECT_TRUE(eventually([&] { return gateway_->router().in_hand() == 0; }));
}

// ---- the real worker ---------------------------------------------------------------------------------

agent::Json finished_with(const std::string& text) { return agent::Json{{"outputText", text}}; }

// Answers "answer: {content}", or an answer of 1.5 MB for "big".
class LongAnswerAgent : public BridgeAgent {
public:
    asio::awaitable<void> reply_stream(std::string session_id, std::string content, agent::RunEventSink sink) override {
        const std::string run = agent::new_run_id();
        std::string text = content == "big" ? std::string(1'500'000, 'x') : "answer: " + content;
        auto started = agent::build_event(agent::AGUIEventType::RUN_STARTED, run, session_id);
        co_await sink(std::move(started));
        auto finished = agent::build_event(agent::AGUIEventType::RUN_FINISHED, run, session_id, finished_with(text));
        co_await sink(std::move(finished));
    }
};

class WorkerDelivery : public GatewayFixture {
protected:
    test::ScopedHome home;
    std::shared_ptr<storage::DatabaseManager> db = std::make_shared<storage::DatabaseManager>();
    std::unique_ptr<config::ConfigManager> config;
    std::shared_ptr<GatewayAgentWorker> worker;

    void SetUp() override {
        GatewayFixture::SetUp();
        std::filesystem::create_directories(home.path() / "db");
        db->init(storage::db_url_from_path(home.path() / "db" / "tovalin_r.db"));
        storage::create_tables(db->engine());
        auto user = config::ConfigManager::minimal_user_config();
        user["im"]["wechat"]["enabled"] = true;
        test::write_file(home.path() / "cfg" / "config.json", user.dump(2));
        config = std::make_unique<config::ConfigManager>(home.path() / "cfg" / "config.json");
        config->load();
        GatewayAgentWorkerOptions o;
        o.bridge.agent_factory = [] { return std::make_shared<LongAnswerAgent>(); };
        o.bridge.db = db;
        o.auth_token = token_;
        o.config = config.get();
        o.reconnect_first = 20ms;
        worker = std::make_shared<GatewayAgentWorker>("ws://127.0.0.1:" + std::to_string(port_), "agent_main", o);
        loop_.run(worker->start());
    }

    void TearDown() override {
        if (worker) loop_.run(worker->stop());
        worker.reset();
        GatewayFixture::TearDown();
    }
};

TEST_F(WorkerDelivery, AnAnswerOverTheFrameLimitArrivesInPartsAndTheWorkerStaysConnected) {
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    wechat->emit("alice", "big", "alice");
    ASSERT_TRUE(wechat->wait_for_sent(kMaxAnswerParts));
    const auto parts = wechat->sent();
    ASSERT_EQ(parts.size(), kMaxAnswerParts);
    for (const auto& part : parts) EXPECT_LE(utils::cp_length(part.content), channel_text_limit("wechat").amount);
    EXPECT_NE(parts.back().content.find("回答过长"), std::string::npos);
    // The same connection takes the next message.
    wechat->emit("alice", "next", "alice");
    ASSERT_TRUE(wechat->wait_for_sent(kMaxAnswerParts + 1));
    EXPECT_EQ(wechat->sent().back().content, "answer: next");
    EXPECT_TRUE(eventually([&] { return gateway_->router().in_hand() == 0; }));
    EXPECT_TRUE(loop_.call([&] { return gateway_->connection_manager().pool().get("ws:agent_main") != nullptr; }));
}

TEST(AnswerParts, FitTheChannelsLimit) {
    struct Case {
        const char* channel;
        std::size_t length;
        std::size_t parts;
    };
    const Case cases[] = {
        {"wechat", 4000, 1},  {"wechat", 4001, 2},     {"wecom", 2048, 1},   {"wecom", 2049, 2},
        {"feishu", 25000, 3}, {"telegram", 8000, 2}, {"dingtalk", 20000 * 10 + 1, kMaxAnswerParts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " " + std::to_string(c.length));
        const auto parts = answer_parts(c.channel, std::string(c.length, 'a'));
        EXPECT_EQ(parts.size(), c.parts);
        const auto limit = channel_text_limit(c.channel);
        std::size_t total = 0;
        for (const auto& p : parts) {
            EXPECT_LE(utils::text_length(p, limit.unit), limit.amount);
            total += utils::cp_length(p);
        }
        if (c.length <= limit.amount * kMaxAnswerParts) EXPECT_EQ(total, c.length);
        else EXPECT_NE(parts.back().find("回答过长"), std::string::npos);
    }
}

// What each platform counts: WeCom and DingTalk the UTF-8 bytes, WeChat and Feishu characters. Every
// part is within its limit, no part splits a character or what a reader sees as one, and the parts
// joined give the answer back.
TEST(AnswerParts, CountWhatThePlatformCountsAndNeverSplitACharacter) {
    const auto repeat = [](std::string_view unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    struct Case {
        const char* name;
        const char* channel;
        std::string answer;
        std::size_t parts;
    };
    const Case cases[] = {
        // 600 emoji were one WeCom part of 2,400 bytes; the platform takes 2,048.
        {"emoji on WeCom", "wecom", repeat("😀", 600), 2},
        {"Chinese on WeCom", "wecom", repeat("答", 700), 2},  // 2,100 bytes
        {"Chinese within WeCom's bytes", "wecom", repeat("答", 682), 1},
        // A cut by code points would fall inside a flag, a family, a letter and its accent.
        {"flags on WeChat", "wechat", "x" + repeat("🇨🇳", 2000), 2},
        {"families on DingTalk", "dingtalk", repeat("👨‍👩‍👧‍👦", 801), 2},  // 25 bytes each
        {"accents on Feishu", "feishu", "x" + repeat("e\u0301", 5000), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto limit = channel_text_limit(c.channel);
        const auto parts = answer_parts(c.channel, c.answer);
        ASSERT_EQ(parts.size(), c.parts);
        std::string joined;
        for (const auto& p : parts) {
            EXPECT_LE(utils::text_length(p, limit.unit), limit.amount);
            EXPECT_TRUE(utils::is_valid_utf8(p));
            EXPECT_TRUE(utils::is_grapheme_boundary(c.answer, joined.size() + p.size()));
            joined += p;
        }
        EXPECT_EQ(joined, c.answer);
    }
    // Past the parts' room the last part says so, within the limit and without half a character.
    const auto cut = answer_parts("wecom", repeat("🇨🇳", 3000));
    ASSERT_EQ(cut.size(), kMaxAnswerParts);
    EXPECT_LE(cut.back().size(), 2048u);
    EXPECT_NE(cut.back().find("回答过长"), std::string::npos);
    const std::string body = cut.back().substr(0, cut.back().find("\n……"));
    EXPECT_EQ(body.size() % 8, 0u) << "a flag was split";
}

}  // namespace
}  // namespace tovalin::im
