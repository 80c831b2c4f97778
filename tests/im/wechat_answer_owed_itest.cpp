// An answer taken is an answer owed, through the desktop's own gateway manager: the real personal
// WeChat channel polls the fake bot HTTP interface, the real agent worker answers and stores the turns
// in SQLite, and the bot's sendmessage refuses, hangs or is slow. Every answer reaches its sender, or
// the sender is told and the message is stored unanswered with its reason; a quit sends what it can in
// its bound and stores the rest.

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/tovalin_r/core/protocol/events.h"
#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/gateway.h"
#include "middleware/im/gateway/router.h"
#include "middleware/im/gateway_starter.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "support/fake_weixin_server.h"
#include "support/im/gateway_home.h"
#include "support/log_capture.h"
#include "support/poll_until.h"
#include "support/temp_home.h"
#include "utils/paths.h"

namespace tovalin::im {
namespace {

using ordered_json = nlohmann::ordered_json;
using test::FakeWeixinServer;
using namespace std::chrono_literals;

// Answers "answer: {content}" at once.
class OwedEchoAgent : public BridgeAgent {
public:
    boost::asio::awaitable<void> reply_stream(std::string session_id, std::string content, agent::RunEventSink sink) override {
        auto finished = agent::build_event(agent::AGUIEventType::RUN_FINISHED, agent::new_run_id(), session_id,
                                           agent::Json{{"outputText", "answer: " + content}});
        co_await sink(std::move(finished));
    }
};

class WechatAnswerOwed : public test::TempHome {
protected:
    // Before the bot, which answers from it until it stops.
    test::WeixinInbox inbox;
    FakeWeixinServer bot;
    std::shared_ptr<storage::DatabaseManager> db = std::make_shared<storage::DatabaseManager>();
    std::shared_ptr<GatewayManager> manager;

    int queued = 0;

    void SetUp() override {
        // The agent is the test's own: the model profile is never called.
        test::write_user_config(test::gateway_user_config(
            "http://127.0.0.1:9/v1", 10, {{"wechat", {{"enabled", true}, {"token", "bot-token"}, {"base_url", bot.base_url()}}}}));
        test::open_history(home(), db);
        inbox.serve(bot);
    }

    void TearDown() override {
        if (manager) manager->shutdown();
        manager.reset();
        chat::ChatManager::initialize();
        TempHome::TearDown();
    }

    void send(const std::string& from, const std::string& text) {
        ++queued;
        inbox.queue(FakeWeixinServer::text_message(from, text, 1000 + queued));
    }

    void start_manager(GatewayManagerOptions options = {}) {
        options.websocket_port = 0;
        options.webhook_port = 0;
        options.token_file = home() / "gw" / "gateway.token";
        options.worker.bridge.db = db;
        options.worker.bridge.agent_factory = [] { return std::make_shared<OwedEchoAgent>(); };
        if (!options.send_backoff) options.send_backoff = [](int) { return 5ms; };
        manager = std::make_shared<GatewayManager>(options);
        manager->start_in_background();
        ASSERT_TRUE(test::poll_until([&] { return manager->is_running() || manager->get_startup_error(); }, 60s));
        ASSERT_TRUE(manager->is_running()) << manager->get_startup_error().value_or("");
    }

    // The texts sendmessage was asked to send to `user`, in order (refused tries included).
    std::vector<std::string> asked_to_send(const std::string& user) const {
        std::vector<std::string> out;
        for (const auto& request : bot.requests(FakeWeixinServer::kSendMessage)) {
            const auto body = request.json();
            if (body["msg"]["to_user_id"] == user) out.push_back(body["msg"]["item_list"][0]["text_item"]["text"]);
        }
        return out;
    }

    // The sender's stored turns, oldest first.
    static std::vector<chat::ConversationInfo> stored_turns(const std::string& sender) {
        for (const auto& s : chat::ChatManager::list_sessions(100)) {
            if (s.metadata.value("channel", "") == "wechat" && s.metadata.value("sender_id", "") == sender)
                return chat::ChatManager::list_conversations(s.id);
        }
        return {};
    }

    // The client ids of the sendmessage requests to `user`, in order.
    std::vector<std::string> client_ids(const std::string& user) const {
        std::vector<std::string> out;
        for (const auto& request : bot.requests(FakeWeixinServer::kSendMessage)) {
            const auto body = request.json();
            if (body["msg"]["to_user_id"] == user) out.push_back(body["msg"].value("client_id", ""));
        }
        return out;
    }

    // The stored rows of `sender` with content `text` (user) or answering it (assistant), as
    // "role:content[:mark]" where the mark is what the row says of its delivery.
    static std::vector<std::string> rows_about(const std::string& sender, const std::string& text) {
        std::vector<std::string> out;
        for (const auto& turn : stored_turns(sender)) {
            const std::string content = turn.content.value_or("");
            if (content != text && content != "answer: " + text) continue;
            std::string mark;
            if (turn.meta_info.value("unanswered", false)) mark = ":unanswered";
            if (turn.meta_info.contains("answer_delivery")) mark += ":answer " + turn.meta_info.value("answer_delivery", "");
            if (turn.meta_info.contains("delivery")) mark += ":" + turn.meta_info.value("delivery", "");
            out.push_back(turn.role + ":" + content + mark);
        }
        return out;
    }

    // The reason the message `text` of `sender` is stored unanswered with, or empty.
    static std::string unanswered_reason(const std::string& sender, const std::string& text) {
        for (const auto& turn : stored_turns(sender)) {
            if (turn.role == "user" && turn.content.value_or("") == text && turn.meta_info.value("unanswered", false))
                return turn.meta_info.value("unanswered_reason", std::string("(no reason)"));
        }
        return {};
    }
};

TEST_F(WechatAnswerOwed, RefusedSendsAreTriedAgainUntilTheAnswerArrives) {
    start_manager();
    for (int refusals : {1, 3, 8}) {
        SCOPED_TRACE(refusals);
        const std::string user = "r" + std::to_string(refusals);
        for (int i = 0; i < refusals; ++i) bot.enqueue(FakeWeixinServer::kSendMessage, test::WeixinReply::text("busy", 500));
        send(user, "question");
        ASSERT_TRUE(test::poll_until([&] { return asked_to_send(user).size() == static_cast<std::size_t>(refusals) + 1; }, 30s));
        EXPECT_EQ(asked_to_send(user), std::vector<std::string>(refusals + 1, "answer: question"));
        EXPECT_EQ(unanswered_reason(user, "question"), "");
    }
}

TEST_F(WechatAnswerOwed, ARefusalIsToldAndStoredWithItsReason) {
    start_manager();
    bot.enqueue(FakeWeixinServer::kSendMessage, test::WeixinReply::text("bad request", 400));
    send("alice", "question");
    ASSERT_TRUE(test::poll_until([&] { return asked_to_send("alice").size() == 2; }, 60s));
    EXPECT_EQ(asked_to_send("alice"), (std::vector<std::string>{"answer: question", kAnswerNotSentReply}));
    ASSERT_TRUE(test::poll_until([&] { return !unanswered_reason("alice", "question").empty(); }, 60s));
    EXPECT_NE(unanswered_reason("alice", "question").find("HTTP 400"), std::string::npos) << unanswered_reason("alice", "question");
    // The history says what the sender got: its one user row marked, the answer kept but marked as
    // not delivered, no copy of the question.
    EXPECT_EQ(rows_about("alice", "question"),
              (std::vector<std::string>{"user:question:unanswered", "assistant:answer: question:not_delivered"}));
    // The model's next read of the conversation is told the answer never arrived.
    send("alice", "again");
    ASSERT_TRUE(test::poll_until([&] { return asked_to_send("alice").size() == 3; }, 60s));
    std::string session;
    for (const auto& s : chat::ChatManager::list_sessions(100))
        if (s.metadata.value("sender_id", "") == "alice") session = s.id;
    std::vector<std::string> history;
    for (const auto& m : chat::ChatManager::get_conversation_history(session, 10)) history.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[0], "user:question");
    EXPECT_EQ(history[1], "assistant:[This answer was not delivered to the user.]\nanswer: question");
}

// A sendmessage whose response is lost: the platform has it, the client does not know. Tried again
// under the same client id, so the platform can drop the repeat; the sender is not told "not sent".
TEST_F(WechatAnswerOwed, ALostResponseIsTriedAgainUnderTheSameClientId) {
    std::atomic<int> lost{0};
    bot.route(FakeWeixinServer::kSendMessage, [&](const test::WeixinRequest& request) {
        if (request.json()["msg"]["to_user_id"] == "lost" && lost.fetch_add(1) < 2) return test::WeixinReply::dropped();
        return test::WeixinReply::json(ordered_json::object());
    });
    start_manager();
    send("lost", "question");
    ASSERT_TRUE(test::poll_until([&] { return asked_to_send("lost").size() == 3; }, 60s));
    const auto ids = client_ids("lost");
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_FALSE(ids[0].empty());
    EXPECT_EQ(ids[1], ids[0]);
    EXPECT_EQ(ids[2], ids[0]);
    // A later answer is a new message with its own id.
    send("lost", "next");
    ASSERT_TRUE(test::poll_until([&] { return asked_to_send("lost").size() == 4; }, 60s));
    EXPECT_NE(client_ids("lost")[3], ids[0]);
    EXPECT_EQ(asked_to_send("lost"), (std::vector<std::string>{"answer: question", "answer: question", "answer: question", "answer: next"}));
    EXPECT_EQ(rows_about("lost", "question"), (std::vector<std::string>{"user:question", "assistant:answer: question"}));
}

// Every response lost until the send limit: the platform may hold the answer, so the sender is not
// told it was not sent, and the history records that its delivery is not known.
TEST_F(WechatAnswerOwed, ResponsesLostUntilTheLimitLeaveTheDeliveryUnknown) {
    bot.route(FakeWeixinServer::kSendMessage, [&](const test::WeixinRequest& request) {
        if (request.json()["msg"]["to_user_id"] == "lost") return test::WeixinReply::dropped();
        return test::WeixinReply::json(ordered_json::object());
    });
    GatewayManagerOptions options;
    options.send_limit = 1500ms;
    options.send_backoff = [](int) { return 200ms; };
    start_manager(options);
    send("lost", "question");
    ASSERT_TRUE(test::poll_until([&] { return rows_about("lost", "question").size() == 2 && rows_about("lost", "question")[0] != "user:question"; }, 60s));
    EXPECT_EQ(rows_about("lost", "question"),
              (std::vector<std::string>{"user:question:answer unknown", "assistant:answer: question:unknown"}));
    const auto asked = asked_to_send("lost");
    EXPECT_GE(asked.size(), 2u);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string(kAnswerNotSentReply)), 0);
    const auto ids = client_ids("lost");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ids.front()), static_cast<std::ptrdiff_t>(ids.size())) << "every try carries one id";
}

// The platform down past the send limit: the sender's notice cannot go either. It is kept, one per
// sender, and sent when the platform answers again, after a restart too.
TEST_F(WechatAnswerOwed, ANoticeOwedIsSentWhenThePlatformAnswersAgainEvenAfterARestart) {
    std::atomic<bool> down{true};
    bot.route(FakeWeixinServer::kSendMessage, [&](const test::WeixinRequest&) {
        if (down.load()) return test::WeixinReply::text("unavailable", 503);
        return test::WeixinReply::json(ordered_json::object());
    });
    // One try a send, refused at once: a pause past the limit ends it as not sent. (A try still under
    // way when the limit passes may have arrived, which a loaded machine would make of a short limit.)
    GatewayManagerOptions options;
    options.send_limit = 5s;
    options.send_backoff = [](int) { return 10s; };
    test::LogCapture logs;
    start_manager(options);
    send("alice", "one");
    send("alice", "two");
    const auto owed_file = home() / "gw" / kOwedNoticesFile;
    // Both answers fail; one notice is owed to alice, kept in its file.
    ASSERT_TRUE(test::poll_until([&] { return !unanswered_reason("alice", "one").empty() && !unanswered_reason("alice", "two").empty(); }, 60s));
    ASSERT_TRUE(test::poll_until([&] { return logs.count("could not go") >= 2; }, 60s)) << logs.count("could not go");
    ASSERT_TRUE(std::filesystem::exists(owed_file));
    manager->shutdown();
    manager.reset();
    {
        std::ifstream in(owed_file);
        const auto kept = ordered_json::parse(in);
        ASSERT_EQ(kept.size(), 1u) << kept.dump();
    }
    const auto before = asked_to_send("alice").size();
    down = false;
    start_manager(options);
    ASSERT_TRUE(test::poll_until([&] { return asked_to_send("alice").size() == before + 1; }, 60s));
    EXPECT_EQ(asked_to_send("alice").back(), kAnswerNotSentReply);
    // Told once: it is no longer owed.
    ASSERT_TRUE(test::poll_until([&] {
        std::ifstream in(owed_file);
        return ordered_json::parse(in, nullptr, false) == ordered_json::array();
    }, 60s));
    send("bob", "hello");
    ASSERT_TRUE(test::poll_until([&] { return asked_to_send("bob").size() == 1; }, 60s));
    EXPECT_EQ(asked_to_send("alice").size(), before + 1);
}

// A folder where the notices owed are kept: the gateway runs, and says so in its log and to the
// Messaging page, which reads owed_notices_problem(); notices owed meanwhile live in memory.
TEST_F(WechatAnswerOwed, AFolderWhereTheNoticesAreKeptIsSaidNotSilentlyIgnored) {
    bot.route(FakeWeixinServer::kSendMessage, [](const test::WeixinRequest&) { return test::WeixinReply::text("unavailable", 503); });
    const auto owed_file = home() / "gw" / kOwedNoticesFile;
    std::filesystem::create_directories(owed_file / "inside");
    GatewayManagerOptions options;
    options.send_limit = 2s;
    options.send_backoff = [](int) { return 10s; };
    test::LogCapture logs;
    start_manager(options);
    const auto problem = manager->owed_notices_problem();
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find(owed_file.string()), std::string::npos) << *problem;
    EXPECT_TRUE(logs.contains("The notices owed from before are not known", spdlog::level::err));
    // A notice that becomes owed cannot be written there either: said again, and the folder is left alone.
    send("alice", "one");
    ASSERT_TRUE(test::poll_until([&] { return logs.contains("The notices owed could not be kept"); }, 60s));
    EXPECT_TRUE(manager->owed_notices_problem().has_value());
    EXPECT_TRUE(std::filesystem::is_directory(owed_file / "inside"));
}

TEST_F(WechatAnswerOwed, ASendmessageThatNeverAnswersHoldsOnlyItsOwnConversation) {
    std::atomic<bool> held{false};
    bot.route(FakeWeixinServer::kSendMessage, [&](const test::WeixinRequest& request) {
        if (request.json()["msg"]["to_user_id"] == "slow" && !held.exchange(true)) return test::WeixinReply::held();
        return test::WeixinReply::json(ordered_json::object());
    });
    GatewayManagerOptions options;
    options.send_limit = 1500ms;
    start_manager(options);
    send("slow", "stuck");
    ASSERT_TRUE(test::poll_until([&] { return held.load(); }, 60s));
    send("fast", "hello");
    ASSERT_TRUE(test::poll_until([&] { return asked_to_send("fast").size() == 1; }, 60s));
    EXPECT_EQ(asked_to_send("fast"), (std::vector<std::string>{"answer: hello"}));
    // Past the send limit the held send is given up. The platform may have it: the sender is not
    // told "not sent", and the history says its delivery is not known.
    ASSERT_TRUE(test::poll_until([&] { return rows_about("slow", "stuck").size() == 2 && rows_about("slow", "stuck")[0] != "user:stuck"; }, 60s));
    EXPECT_EQ(rows_about("slow", "stuck"), (std::vector<std::string>{"user:stuck:answer unknown", "assistant:answer: stuck:unknown"}));
    // The stored answer names the agent's run, which the agent's own record of the answer names too:
    // that is how the mark reaches what the model reads next.
    for (const auto& turn : stored_turns("slow")) {
        if (turn.role == "assistant") {
            EXPECT_FALSE(turn.meta_info.value("run_id", "").empty());
        }
    }
    EXPECT_EQ(asked_to_send("slow"), (std::vector<std::string>{"answer: stuck"}));
    EXPECT_EQ(unanswered_reason("fast", "hello"), "");
}

// One sender's answers wait for a slow sendmessage when the window quits: within the quit's bound the
// oldest go out; every other one is stored unanswered. None is only in the history.
TEST_F(WechatAnswerOwed, AQuitSendsWhatItCanAndStoresEveryAnswerNotSent) {
    bot.route(FakeWeixinServer::kSendMessage,
              [](const test::WeixinRequest&) { return test::WeixinReply::json(ordered_json::object(), 200, 300ms); });
    test::LogCapture logs;
    start_manager();
    constexpr int kMessages = 15;
    for (int i = 0; i < kMessages; ++i) send("q", "m" + std::to_string(i));
    ASSERT_TRUE(test::poll_until([&] { return logs.count("[GatewayWorker] Sent response to q") == kMessages; }, 60s));

    manager->stop_receiving();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        manager->shutdown(1500ms);
        stopped = true;
    });
    ASSERT_TRUE(test::poll_until([&] { return stopped.load(); }, 30s));
    stopper.join();

    const auto asked = asked_to_send("q");
    int sent = 0;
    int stored = 0;
    for (int i = 0; i < kMessages; ++i) {
        const std::string text = "m" + std::to_string(i);
        SCOPED_TRACE(text);
        const bool was_sent = std::find(asked.begin(), asked.end(), "answer: " + text) != asked.end();
        const std::string reason = unanswered_reason("q", text);
        EXPECT_TRUE(was_sent || !reason.empty()) << "answered only in the history";
        if (was_sent) ++sent;
        if (!reason.empty()) ++stored;
        // Oldest first: what went out is a run from the first.
        if (i < static_cast<int>(asked.size())) {
            EXPECT_EQ(asked[i], "answer: " + text);
        }
    }
    EXPECT_GE(sent, 1);
    EXPECT_GE(stored, 1) << "the quit's bound did not cut the sends";
    EXPECT_TRUE(logs.contains("whose answer was not sent: stored as unanswered"));
}

}  // namespace
}  // namespace tovalin::im
