// The whole path of a personal WeChat message with real parts: the fake bot HTTP interface delivers it
// to the real channel, the gateway manager's gateway routes it to its agent worker, the real agent
// answers through the fake OpenAI-compatible server, the answer reaches the bot interface's
// sendmessage, and both turns are stored in the SQLite history under the sender's WeChat session.
// Quitting while answers run: the exit's steps as the window takes them, with an agent run that holds
// its thread.

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/gateway.h"
#include "middleware/im/gateway/router.h"
#include "middleware/im/gateway_starter.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "core/tovalin_r/core/protocol/events.h"
#include "shared/chat/chat_manager.h"
#include "support/fake_llm_servers.h"
#include "support/fake_weixin_server.h"
#include "support/im/gateway_home.h"
#include "support/log_capture.h"
#include "support/poll_until.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "utils/paths.h"

namespace tovalin::im {
namespace {

using F = test::FakeOpenAIServer;
using ordered_json = nlohmann::ordered_json;
using test::FakeWeixinServer;
using namespace std::chrono_literals;

class WechatGatewayEndToEnd : public test::TempHome {
protected:
    // Before the bot, which answers from it until it stops.
    test::WeixinInbox inbox;
    FakeWeixinServer bot;
    F model;
    std::shared_ptr<storage::DatabaseManager> db = std::make_shared<storage::DatabaseManager>();
    std::shared_ptr<GatewayManager> manager;
    int model_timeout = 10;  // the profile's silence limit, in seconds

    void SetUp() override { write_config(); }

    void write_config() {
        test::write_user_config(test::gateway_user_config(
            model.base_url(), model_timeout, {{"wechat", {{"enabled", true}, {"token", "bot-token"}, {"base_url", bot.base_url()}}}}));
        if (db->is_initialized()) return;
        test::open_history(home(), db);
    }

    void TearDown() override {
        if (manager) manager->shutdown();
        manager.reset();
        chat::ChatManager::initialize();
        TempHome::TearDown();
    }

    void start_manager(GatewayManagerOptions options) {
        options.websocket_port = 0;
        options.webhook_port = 0;
        options.token_file = home() / "gw" / "gateway.token";
        options.worker.bridge.db = db;
        manager = std::make_shared<GatewayManager>(options);
        manager->start_in_background();
        ASSERT_TRUE(test::poll_until([&] { return manager->is_running() || manager->get_startup_error(); }, 60s));
        ASSERT_TRUE(manager->is_running()) << manager->get_startup_error().value_or("");
    }

    // Each WeChat user's texts as the bot interface was asked to send them, in order.
    std::map<std::string, std::vector<std::string>> sent_by_user() const {
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& request : bot.requests(FakeWeixinServer::kSendMessage)) {
            const auto body = request.json();
            out[body["msg"]["to_user_id"].get<std::string>()].push_back(body["msg"]["item_list"][0]["text_item"]["text"]);
        }
        return out;
    }
};

TEST_F(WechatGatewayEndToEnd, MessageIsAnsweredAndBothTurnsAreStoredUnderTheSendersChannelSession) {
    model.reply_text(nlohmann::ordered_json{{"mode", "direct"}, {"task", "greet"}}.dump());
    model.reply_stream({F::text_chunk("你好，"), F::text_chunk("我在。"), F::finish_chunk("stop")});
    bot.reply_updates({FakeWeixinServer::text_message("wx-user", "你好", 101, "ctx-1")}, "cursor-2");

    GatewayManagerOptions options;
    options.websocket_port = 0;
    options.webhook_port = 0;
    options.token_file = home() / "gw" / "gateway.token";
    options.worker.bridge.db = db;
    manager = std::make_shared<GatewayManager>(options);  // the built-in WeChat channel kind
    manager->start_in_background();
    ASSERT_TRUE(test::poll_until([&] { return manager->is_running() || manager->get_startup_error(); },
                                 std::chrono::seconds(60)));
    ASSERT_TRUE(manager->is_running()) << manager->get_startup_error().value_or("");

    ASSERT_TRUE(test::poll_until([&] { return bot.request_count(FakeWeixinServer::kSendMessage) > 0; },
                                 std::chrono::seconds(60)));
    const auto sent = bot.requests(FakeWeixinServer::kSendMessage)[0].json();
    EXPECT_EQ(sent["msg"]["to_user_id"], "wx-user");
    EXPECT_EQ(sent["msg"]["item_list"][0]["text_item"]["text"], "你好，我在。");
    // The typing indicator was shown while the agent worked.
    EXPECT_GE(bot.request_count(FakeWeixinServer::kSendTyping), 1u);

    std::optional<chat::SessionInfo> session;
    for (const auto& s : chat::ChatManager::list_sessions(100)) {
        if (s.metadata.value("platform", "") == "gateway" && s.metadata.value("channel", "") == "wechat" &&
            s.metadata.value("sender_id", "") == "wx-user")
            session = s;
    }
    ASSERT_TRUE(session) << "no session for gateway:wechat:wx-user";
    const auto turns = chat::ChatManager::list_conversations(session->id);
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].role, "user");
    EXPECT_EQ(turns[0].content.value_or(""), "你好");
    EXPECT_EQ(turns[1].role, "assistant");
    EXPECT_EQ(turns[1].content.value_or(""), "你好，我在。");
}


// An agent whose run holds its thread until the gate opens, as a tool call that waits does; it counts
// the runs that started.
class GateAgent : public BridgeAgent {
public:
    explicit GateAgent(std::shared_future<void> gate) : gate_(std::move(gate)) {}
    boost::asio::awaitable<void> reply_stream(std::string session_id, std::string content, agent::RunEventSink sink) override {
        ++started;
        gate_.wait();
        const std::string run = agent::new_run_id();
        auto finished = agent::build_event(agent::AGUIEventType::RUN_FINISHED, run, session_id,
                                           agent::Json{{"outputText", "answer: " + content}});
        co_await sink(std::move(finished));
    }
    std::atomic<int> started{0};

private:
    std::shared_future<void> gate_;
};

// The user turns stored for a WeChat sender through the gateway, oldest first.
std::vector<chat::ConversationInfo> stored_turns(const std::string& sender) {
    for (const auto& s : chat::ChatManager::list_sessions(100)) {
        if (s.metadata.value("channel", "") == "wechat" && s.metadata.value("sender_id", "") == sender)
            return chat::ChatManager::list_conversations(s.id);
    }
    return {};
}

TEST_F(WechatGatewayEndToEnd, QuittingWhileFiveAnswersRunTellsEverySenderAndStoresWhatWasNotRun) {
    // The bot interface keeps a message as the platform does, until a poll's cursor is past it.
    inbox.serve(bot);
    const auto queue = [&](ordered_json message) { inbox.queue(std::move(message)); };
    std::promise<void> gate;
    struct Opener {
        std::promise<void>& gate;
        bool opened = false;
        void open() {
            if (!std::exchange(opened, true)) gate.set_value();
        }
        ~Opener() { open(); }
    } opener{gate};
    auto agent = std::make_shared<GateAgent>(gate.get_future().share());
    std::weak_ptr<GateAgent> agent_alive = agent;

    test::LogCapture logs;
    GatewayManagerOptions options;
    options.websocket_port = 0;
    options.webhook_port = 0;
    options.token_file = home() / "gw" / "gateway.token";
    options.worker.bridge.db = db;
    options.worker.bridge.agent_factory = [&agent] { return std::exchange(agent, nullptr); };
    options.worker.agent_stop_limit = 100ms;
    options.release_step_limit = 10s;  // each step of the quit; generous for a loaded machine
    manager = std::make_shared<GatewayManager>(options);
    manager->start_in_background();
    ASSERT_TRUE(test::poll_until([&] { return manager->is_running() || manager->get_startup_error(); }, 60s));
    ASSERT_TRUE(manager->is_running()) << manager->get_startup_error().value_or("");

    for (int i = 1; i <= 5; ++i) queue(FakeWeixinServer::text_message("u" + std::to_string(i), "question " + std::to_string(i), 200 + i));
    // Every message reached the worker; the first one's run holds its thread.
    ASSERT_TRUE(test::poll_until([&] { return logs.count("[GatewayWorker] Received message from wechat/u") == 5; }, 60s));
    ASSERT_TRUE(test::poll_until([&] { return agent_alive.lock() && agent_alive.lock()->started == 1; }, 60s));

    // The exit's first step: nothing more is taken; a message sent now stays with the platform.
    manager->stop_receiving();
    ASSERT_TRUE(logs.wait_for("Polling stops", 10s));
    queue(FakeWeixinServer::text_message("u6", "after the exit began", 206));
    // Its last step, bounded: every sender of a message taken is told, while the run still holds its thread.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        manager->shutdown();
        stopped = true;
    });
    const bool in_time = test::poll_until([&] { return stopped.load(); }, 120s);
    if (!in_time) opener.open();  // lets a gateway loop held by the run go on, so the test can end
    stopper.join();
    ASSERT_TRUE(in_time) << "the gateway did not stop within 120 s while an agent run held its thread";
    EXPECT_FALSE(logs.contains("Release took too long"));
    EXPECT_FALSE(std::filesystem::exists(home() / "gw" / "gateway.token"));

    std::map<std::string, std::vector<std::string>> told;
    for (const auto& request : bot.requests(FakeWeixinServer::kSendMessage)) {
        const auto body = request.json();
        told[body["msg"]["to_user_id"].get<std::string>()].push_back(body["msg"]["item_list"][0]["text_item"]["text"]);
    }
    for (int i = 1; i <= 5; ++i) {
        const std::string sender = "u" + std::to_string(i);
        SCOPED_TRACE(sender);
        EXPECT_EQ(told[sender], (std::vector<std::string>{kAssistantQuittingReply}));
        // Every message taken is in its sender's history: the one whose run began as it is, the others
        // marked unanswered.
        const auto turns = stored_turns(sender);
        ASSERT_EQ(turns.size(), 1u);
        EXPECT_EQ(turns[0].role, "user");
        EXPECT_EQ(turns[0].content.value_or(""), "question " + std::to_string(i));
        EXPECT_EQ(turns[0].meta_info.value("unanswered", false), i > 1);
    }
    EXPECT_EQ(told.count("u6"), 0u);
    // Nothing of it reached the program.
    EXPECT_EQ(logs.count("[GatewayWorker] Received message from wechat/u"), 5);
    EXPECT_TRUE(stored_turns("u6").empty());
    EXPECT_EQ(inbox.untaken(), std::vector<int>{6}) << "the message sent after the exit began was taken";
    EXPECT_EQ(agent_alive.lock() ? agent_alive.lock()->started.load() : 1, 1);

    // The held run ends once its thread is free, and takes nothing with it.
    opener.open();
    EXPECT_TRUE(test::poll_until([&] { return agent_alive.expired(); }, 30s));
}


// Messages the agent cannot take (an empty text, a text item without text, an item of a kind the
// channel does not know) each get a short notice; a real one after them is answered.
TEST_F(WechatGatewayEndToEnd, MessagesWithoutTextAreToldTheyAreNotSupported) {
    model.reply_text(ordered_json{{"mode", "direct"}, {"task", "greet"}}.dump());
    model.reply_stream({F::text_chunk("在。"), F::finish_chunk("stop")});
    auto empty_text = FakeWeixinServer::text_message("e1", "", 501);
    auto no_text = FakeWeixinServer::text_message("e2", "x", 502);
    no_text["item_list"][0]["text_item"] = ordered_json::object();
    auto unknown = FakeWeixinServer::text_message("e3", "x", 503);
    unknown["item_list"] = ordered_json::array({ordered_json{{"type", 6}}});
    bot.reply_updates({empty_text, no_text, unknown, FakeWeixinServer::text_message("e4", "在吗", 504)}, "cursor-2");
    start_manager({});
    ASSERT_TRUE(test::poll_until([&] { return bot.request_count(FakeWeixinServer::kSendMessage) >= 4; }, 60s));
    const auto told = sent_by_user();
    for (const char* sender : {"e1", "e2", "e3"}) {
        SCOPED_TRACE(sender);
        ASSERT_EQ(told.count(sender), 1u);
        EXPECT_EQ(told.at(sender), (std::vector<std::string>{kUnsupportedMessageReply}));
    }
    ASSERT_EQ(told.count("e4"), 1u);
    EXPECT_EQ(told.at("e4"), (std::vector<std::string>{"在。"}));
}

// A model whose streamed reply trickles in without end: the call ends at its total limit (five times the
// profile's silence limit), its sender is told the run failed, and the senders queued behind it are
// told before long instead of waiting turn after turn; once the model answers again, so does the agent.
TEST_F(WechatGatewayEndToEnd, ModelThatNeverEndsLeavesNoSenderWaiting) {
    model_timeout = 1;
    write_config();
    std::atomic<bool> trickle{true};
    model.http().route(F::kPath, [&](const test::RecordedRequest& request) {
        const auto body = request.json();
        if (!body.value("stream", false))
            return test::ScriptedReply::json(F::completion(ordered_json{{"mode", "direct"}, {"task", "t"}}.dump()));
        if (!trickle) {
            return test::sse_reply({{"", F::text_chunk("fine").dump()}, {"", F::finish_chunk("stop").dump()}},
                                   test::SseOptions{});
        }
        auto reply = test::sse_reply({{"", F::text_chunk("a").dump()}}, test::SseOptions{.done = false});
        reply.end = test::ScriptedReply::End::trickle;
        reply.trickle_piece = "data: " + F::text_chunk("b").dump() + "\n\n";
        reply.trickle_every = 200ms;
        return reply;
    });
    std::vector<ordered_json> six;
    for (int i = 1; i <= 6; ++i) six.push_back(FakeWeixinServer::text_message("s" + std::to_string(i), "q" + std::to_string(i), 300 + i));
    bot.reply_updates(six, "cursor-2");
    start_manager({});
    ASSERT_TRUE(test::poll_until([&] { return bot.request_count(FakeWeixinServer::kSendMessage) >= 6; }, 120s));
    const auto told = sent_by_user();
    for (int i = 1; i <= 6; ++i) {
        const std::string sender = "s" + std::to_string(i);
        SCOPED_TRACE(sender);
        ASSERT_EQ(told.count(sender), 1u);
        ASSERT_EQ(told.at(sender).size(), 1u);
        const std::string& text = told.at(sender)[0];
        EXPECT_TRUE(text.rfind("处理出错", 0) == 0 || text == kAnswerTimedOutReply) << text;
    }
    trickle = false;
    bot.reply_updates({FakeWeixinServer::text_message("s7", "again", 400)}, "cursor-3");
    ASSERT_TRUE(test::poll_until([&] { return sent_by_user().count("s7") > 0; }, 120s));
    EXPECT_EQ(sent_by_user().at("s7"), (std::vector<std::string>{"fine"}));
}

// Quitting with a backlog far past what can be told in the bound: everything not run is stored first,
// and the exit keeps its bound.
TEST_F(WechatGatewayEndToEnd, QuittingWithABacklogStoresEveryMessageNotRun) {
    std::promise<void> gate;
    struct Opener {
        std::promise<void>& gate;
        bool opened = false;
        void open() {
            if (!std::exchange(opened, true)) gate.set_value();
        }
        ~Opener() { open(); }
    } opener{gate};
    auto agent = std::make_shared<GateAgent>(gate.get_future().share());
    std::weak_ptr<GateAgent> agent_alive = agent;
    test::LogCapture logs;
    GatewayManagerOptions options;
    options.worker.bridge.agent_factory = [&agent] { return std::exchange(agent, nullptr); };
    options.worker.agent_stop_limit = 100ms;
    // The quit's steps are not what this case is about: it checks what the quit stored, whatever the
    // machine's load.
    options.release_step_limit = 60s;
    // Past what the quit's two seconds can tell on a sanitized build, and few enough to be taken in
    // well under the wait below on a loaded one (some 10 a second at a load of 34 on 8 cores).
    constexpr int kMessages = 300;
    constexpr int kSenders = 100;
    std::vector<ordered_json> backlog;
    for (int i = 0; i < kMessages; ++i)
        backlog.push_back(FakeWeixinServer::text_message("b" + std::to_string(i % kSenders), "m" + std::to_string(i), 1000 + i));
    bot.reply_updates(backlog, "cursor-2");
    start_manager(options);
    ASSERT_TRUE(test::poll_until([&] { return logs.count("[GatewayWorker] Received message from wechat/b") == kMessages; }, 300s));
    ASSERT_TRUE(test::poll_until([&] { return agent_alive.lock() && agent_alive.lock()->started == 1; }, 60s));

    manager->stop_receiving();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        manager->shutdown();
        stopped = true;
    });
    const bool in_time = test::poll_until([&] { return stopped.load(); }, 300s);
    if (!in_time) opener.open();
    stopper.join();
    ASSERT_TRUE(in_time) << "the quit did not end within 300 s";
    EXPECT_FALSE(logs.contains("Release took too long"));

    int unanswered = 0;
    int stored = 0;
    for (int i = 0; i < kSenders; ++i) {
        for (const auto& turn : stored_turns("b" + std::to_string(i))) {
            ++stored;
            if (turn.meta_info.value("unanswered", false)) ++unanswered;
        }
    }
    EXPECT_EQ(stored, kMessages) << "messages stored of " << kMessages << " taken (" << unanswered << " marked unanswered)";
    EXPECT_EQ(unanswered, kMessages - 1) << "of " << stored << " stored";
    // Those told were told oldest first.
    const auto sends = bot.requests(FakeWeixinServer::kSendMessage);
    ASSERT_FALSE(sends.empty());
    EXPECT_EQ(sends[0].json()["msg"]["to_user_id"], "b0");
    opener.open();
    EXPECT_TRUE(test::poll_until([&] { return agent_alive.expired(); }, 30s));
}

// Answers "answer: " and the first word of the message (its text up to the first blank).
class FirstWordAgent : public BridgeAgent {
public:
    boost::asio::awaitable<void> reply_stream(std::string session_id, std::string content, agent::RunEventSink sink) override {
        const std::string run = agent::new_run_id();
        auto finished = agent::build_event(agent::AGUIEventType::RUN_FINISHED, run, session_id,
                                           agent::Json{{"outputText", "answer: " + content.substr(0, content.find(' '))}});
        co_await sink(std::move(finished));
    }
};

// 150 messages near the platform's limit in one poll, with a second agent connected: none is lost,
// neither agent is cut off, and each conversation is answered in the order it was written.
TEST_F(WechatGatewayEndToEnd, BurstOfLongMessagesIsAnsweredInOrder) {
    test::LogCapture logs;
    GatewayManagerOptions options;
    options.worker.bridge.agent_factory = [] { return std::make_shared<FirstWordAgent>(); };
    start_manager(options);
    // A second worker, on a loop of its own, shares the conversations.
    test::LoopThread second_loop;
    GatewayAgentWorkerOptions second_options;
    second_options.bridge.db = db;
    second_options.bridge.agent_factory = [] { return std::make_shared<FirstWordAgent>(); };
    second_options.auth_token = test::read_file(home() / "gw" / "gateway.token");
    auto second = std::make_shared<GatewayAgentWorker>(
        "ws://127.0.0.1:" + std::to_string(manager->gateway()->websocket_port()), "agent_b", second_options);
    second_loop.run(second->start());
    struct StopSecond {
        test::LoopThread& loop;
        std::shared_ptr<GatewayAgentWorker>& worker;
        ~StopSecond() {
            loop.run(worker->stop());
            loop.call([&] { worker.reset(); });
        }
    } stop_second{second_loop, second};
    constexpr int kMessages = 150;
    constexpr int kChats = 6;
    std::vector<ordered_json> burst;
    for (int i = 0; i < kMessages; ++i) {
        const std::string word = "w" + std::to_string(i);
        burst.push_back(FakeWeixinServer::text_message("c" + std::to_string(i % kChats), word + " " + std::string(60'000 - word.size() - 1, 'x'),
                                                       2000 + i));
    }
    bot.reply_updates(burst, "cursor-2");
    // Each answer names its message by number; anything else (a notice) is kept as -1.
    const auto first_words = [&] {
        std::map<std::string, std::vector<int>> out;
        for (const auto& [user, texts] : sent_by_user())
            for (const auto& text : texts) out[user].push_back(text.rfind("answer: w", 0) == 0 ? std::stoi(text.substr(9)) : -1);
        return out;
    };
    ASSERT_TRUE(test::poll_until([&] {
        std::size_t n = 0;
        for (const auto& [user, words] : first_words()) n += words.size();
        return n >= static_cast<std::size_t>(kMessages);
    }, 240s));
    const auto answered = first_words();
    for (int c = 0; c < kChats; ++c) {
        const std::string user = "c" + std::to_string(c);
        SCOPED_TRACE(user);
        std::vector<int> expected;
        for (int i = c; i < kMessages; i += kChats) expected.push_back(i);
        ASSERT_EQ(answered.count(user), 1u);
        EXPECT_EQ(answered.at(user), expected);
    }
    EXPECT_FALSE(logs.contains("connection marked as failed"));
}

}  // namespace
}  // namespace tovalin::im
