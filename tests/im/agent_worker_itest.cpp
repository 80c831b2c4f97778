// The gateway agent worker against the real gateway (with fake channel adapters) and against a
// scripted gateway on 127.0.0.1 for the connect exchange, pings during a run and the gateway's close.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/tovalin_r/core/protocol/events.h"
#include "im/gateway/agent_worker.h"
#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/websocket_stream.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/conversation_manager.h"
#include "shared/chat/session_manager.h"
#include "support/temp_home.h"
#include "im/gateway_fixture.h"

namespace asio = boost::asio;
using tovalin::agent::AGUIEventType;
using tovalin::agent::Event;

namespace tovalin::im {
namespace {

// Event payloads are made outside coroutines (braced JSON with text literals trips the compiler there).
agent::Json error_payload() { return agent::Json{{"message", "model down"}}; }
agent::Json output_payload(const std::string& text) { return agent::Json{{"outputText", text}}; }

// Answers "answer: {content}" after an optional pause, recording run starts and ends.
class EchoAgent : public BridgeAgent {
public:
    std::chrono::milliseconds pause{0};
    std::atomic<bool> gate_open{false};
    std::vector<std::string> log;
    std::mutex mutex;

    bool started(const std::string& content) {
        std::lock_guard lock(mutex);
        return std::find(log.begin(), log.end(), "start " + content) != log.end();
    }

    asio::awaitable<void> reply_stream(std::string session_id, std::string content, agent::RunEventSink sink) override {
        {
            std::lock_guard lock(mutex);
            log.push_back("start " + content);
        }
        if (pause.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, pause);
            co_await timer.async_wait(asio::use_awaitable);
        }
        // "hold" runs until the test opens the gate, "stall" until it is cancelled.
        while ((content == "hold" && !gate_open) || content == "stall") {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
        const std::string run = agent::new_run_id();
        co_await sink(agent::build_event(AGUIEventType::RUN_STARTED, run, session_id));
        if (content == "fail") {
            co_await sink(agent::build_event(AGUIEventType::RUN_ERROR, run, session_id, error_payload()));
            co_await sink(agent::build_event(AGUIEventType::RUN_FINISHED, run, session_id, output_payload("Error: model down")));
        } else if (content != "silent") {
            co_await sink(agent::build_event(AGUIEventType::RUN_FINISHED, run, session_id, output_payload("answer: " + content)));
        }
        std::lock_guard lock(mutex);
        log.push_back("end " + content);
    }
};

// The database and configuration a worker's tests use, in a folder of their own.
struct WorkerEnv {
    test::ScopedHome home;
    std::shared_ptr<storage::DatabaseManager> db = std::make_shared<storage::DatabaseManager>();
    std::unique_ptr<config::ConfigManager> config;
    std::shared_ptr<EchoAgent> agent = std::make_shared<EchoAgent>();

    WorkerEnv() {
        std::filesystem::create_directories(home.path() / "db");
        db->init(storage::db_url_from_path(home.path() / "db" / "tovalin_r.db"));
        storage::create_tables(db->engine());
        write_config(ordered_json::object());
    }

    // The minimal configuration with every platform enabled and `im` and `gateway` values laid over
    // it. Written whole and renamed into place: the worker may be reading it meanwhile.
    void write_config(const ordered_json& overlay) {
        auto user = config::ConfigManager::minimal_user_config();
        for (const char* platform : {"feishu", "dingtalk", "wecom", "wechat"}) user["im"][platform]["enabled"] = true;
        for (const auto& [key, value] : overlay.items()) {
            if (value.is_object() && user.contains(key)) {
                for (const auto& [k, v] : value.items()) user[key][k] = v;
            } else {
                user[key] = value;
            }
        }
        const auto path = home.path() / "cfg" / "config.json";
        test::write_file(path.string() + ".new", user.dump(2));
        std::filesystem::rename(path.string() + ".new", path);
        if (!config) config = std::make_unique<config::ConfigManager>(home.path() / "cfg" / "config.json");
        config->load();
    }

    GatewayAgentWorkerOptions options(std::string token) {
        GatewayAgentWorkerOptions o;
        o.bridge.agent_factory = [a = agent] { return a; };
        o.bridge.db = db;
        o.auth_token = std::move(token);
        o.config = config.get();
        o.ack_timeout = std::chrono::milliseconds(2000);
        return o;
    }
};

// ---- against the real gateway ---------------------------------------------------------------------

class WorkerGateway : public GatewayFixture {
protected:
    WorkerEnv env;
    std::shared_ptr<GatewayAgentWorker> worker;

    void TearDown() override {
        if (worker) loop_.run(worker->stop());
        worker.reset();
        GatewayFixture::TearDown();
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

    void start_worker(std::string token) {
        worker = std::make_shared<GatewayAgentWorker>(url(), "agent_main", env.options(std::move(token)));
        loop_.run(worker->start());
    }
};

TEST_F(WorkerGateway, RefusedWithoutTheTokenNamingTheReason) {
    worker = std::make_shared<GatewayAgentWorker>(url(), "agent_main", env.options("wrong"));
    try {
        loop_.run(worker->start());
        FAIL() << "start succeeded without the token";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("unauthorized"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(worker->is_running());
    worker.reset();
}

TEST_F(WorkerGateway, AnswersChannelMessagesThroughTheRouter) {
    start_worker(token_);
    EXPECT_TRUE(worker->is_running());
    start_account("wechat_main", ChannelType::WECHAT);
    start_account("feishu_main", ChannelType::FEISHU);
    auto wechat = adapter("wechat_main");
    auto feishu = adapter("feishu_main");
    wechat->emit("chat-1", "hello", "u1");
    ASSERT_TRUE(wechat->wait_for_sent(1));
    EXPECT_EQ(wechat->sent()[0].chat_id, "chat-1");
    EXPECT_EQ(wechat->sent()[0].content, "answer: hello");

    // The same sender id on another platform gets a session of its own.
    feishu->emit("chat-2", "hi", "u1");
    ASSERT_TRUE(feishu->wait_for_sent(1));
    const auto mapping = loop_.call([&] { return worker->dump_session_mapping(); });
    ASSERT_EQ(mapping.count("gateway:wechat:u1"), 1u);
    ASSERT_EQ(mapping.count("gateway:feishu:u1"), 1u);
    EXPECT_NE(mapping.at("gateway:wechat:u1"), mapping.at("gateway:feishu:u1"));
    const auto turns = chat::ConversationManager(env.db).list_by_session(mapping.at("gateway:wechat:u1"));
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[1].content, "answer: hello");
    EXPECT_EQ(chat::SessionManager(env.db).get(mapping.at("gateway:wechat:u1"))->metadata["channel"], "wechat");

    // A failed run answers the error text and stores no answer.
    wechat->emit("chat-1", "fail", "u1");
    ASSERT_TRUE(wechat->wait_for_sent(2));
    EXPECT_EQ(wechat->sent()[1].content, "处理出错：model down");
    EXPECT_EQ(chat::ConversationManager(env.db).list_by_session(mapping.at("gateway:wechat:u1")).size(), 3u);
}

// The gateway goes away and comes back on the same port with a new token: the worker reconnects by
// itself, presenting the token the gateway has written anew, and answers again.
TEST_F(WorkerGateway, ReconnectsAfterTheGatewayRestarts) {
    auto o = env.options("");
    const auto token_file = loop_.call([&] { return gateway_->token_file(); });
    o.token_source = [token_file] { return test::read_file(token_file); };
    o.reconnect_first = std::chrono::milliseconds(10);
    o.reconnect_longest = std::chrono::milliseconds(40);
    worker = std::make_shared<GatewayAgentWorker>(url(), "agent_main", o);
    loop_.run(worker->start());
    const auto old_token = token_;

    auto restarted = options();
    restarted.websocket_port = port_;
    restarted.token_file = token_file;
    stop_gateway();
    start_gateway(restarted);
    ASSERT_NE(token_, old_token);
    ASSERT_TRUE(eventually([&] { return gateway_->connection_manager().pool().get("ws:agent_main") != nullptr; }));
    EXPECT_TRUE(worker->is_running());
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    wechat->emit("chat-1", "hello", "u1");
    ASSERT_TRUE(wechat->wait_for_sent(1));
    EXPECT_EQ(wechat->sent()[0].content, "answer: hello");
}

TEST_F(WorkerGateway, ChannelCheckTable) {
    start_worker(token_);
    struct Case {
        const char* name;
        ordered_json config;
        const char* channel;
        bool enabled;
    };
    const std::vector<Case> cases{
        {"gateway off", {{"gateway", {{"enabled", false}}}}, "wechat", false},
        {"feishu off", {{"im", {{"feishu", {{"enabled", false}}}}}}, "feishu", false},
        {"lark is feishu", {{"im", {{"feishu", {{"enabled", false}}}}}}, "lark", false},
        {"wechat on", {{"im", {{"wechat", {{"enabled", true}}}}}}, "wechat", true},
        {"dingding is dingtalk", {{"im", {{"dingtalk", {{"enabled", false}}}}}}, "DingDing", false},
        {"wechatwork is wecom", {{"im", {{"wecom", {{"enabled", false}}}}}}, "wechatwork", false},
        {"企业微信 is wecom", {{"im", {{"wecom", {{"enabled", true}}}}}}, "企业微信", true},
        {"no section", ordered_json::object(), "telegram", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.write_config(c.config);
        EXPECT_EQ(worker->_is_channel_enabled(c.channel), c.enabled);
    }
}

TEST_F(WorkerGateway, SkippedAndRefusedMessages) {
    start_worker(token_);
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    env.write_config({{"im", {{"wechat", {{"enabled", true}, {"allowed_senders", {"boss"}}}}}}});

    // Every message taken gets a reply: its answer, or a notice of why there is none. A stranger hears
    // only the refusal, whatever it sent.
    struct Case {
        const char* sender;
        const char* content;
        std::string reply;
    };
    const std::vector<Case> cases{
        {"boss", "hello", "answer: hello"},
        {"stranger", "hello", kNoPermissionReply},
        {"stranger", "", kNoPermissionReply},
        {"boss", "silent", kEmptyAnswerReply},
        {"boss", "", kUnsupportedMessageReply},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + "/" + c.content);
        wechat->emit("chat", c.content, c.sender);
        wechat->emit("chat", "marker", "boss");
        expected += 2;
        ASSERT_TRUE(wechat->wait_for_sent(expected));
        const auto sent = wechat->sent();
        EXPECT_EQ(sent[expected - 2].content, c.reply);
        EXPECT_EQ(sent[expected - 1].content, "answer: marker");
    }
    EXPECT_TRUE(eventually([&] { return gateway_->router().in_hand() == 0; }));
    // The refused sender got no run and no stored turn.
    for (const auto& line : env.agent->log) EXPECT_EQ(line.find("stranger"), std::string::npos);
    EXPECT_FALSE(loop_.call([&] { return worker->dump_session_mapping().count("gateway:wechat:stranger") > 0; }));

    // Switching the channel off stops its runs, and its senders are told; another channel still answers.
    start_account("feishu_main", ChannelType::FEISHU);
    auto feishu = adapter("feishu_main");
    env.write_config({{"im", {{"wechat", {{"enabled", false}}}}}});
    wechat->emit("chat", "ignored", "boss");
    feishu->emit("chat", "marker", "boss");
    ASSERT_TRUE(feishu->wait_for_sent(1));
    ASSERT_TRUE(wechat->wait_for_sent(++expected));
    EXPECT_EQ(wechat->sent().back().content, kChannelDisabledReply);
    for (const auto& line : env.agent->log) EXPECT_EQ(line.find("ignored"), std::string::npos);

    // An empty list lets everyone in.
    env.write_config({{"im", {{"wechat", {{"enabled", true}, {"allowed_senders", ordered_json::array()}}}}}});
    wechat->emit("chat", "after", "stranger");
    ASSERT_TRUE(wechat->wait_for_sent(expected + 1));
    EXPECT_EQ(wechat->sent().back().content, "answer: after");
}

// More empty messages than the gateway holds at once, then a real one: each empty one is told it is not
// supported (or, past the cap while the worker catches up, to send again), none stays in hand, and the
// real one is answered.
TEST_F(WorkerGateway, EmptyMessagesPastTheCapLeaveNothingInHand) {
    start_worker(token_);
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    // The cap's own size is not what this case is about: a small one shows the same with a few messages.
    constexpr std::size_t kCap = 64;
    loop_.call([&] { gateway_->router().set_max_in_hand(kCap); });
    const std::size_t count = kCap + 4;
    for (std::size_t i = 0; i < count; ++i) wechat->emit("c" + std::to_string(i), "", "u" + std::to_string(i));
    ASSERT_TRUE(wechat->wait_for_sent(count, std::chrono::seconds(240)));
    std::set<std::string> chats;
    for (const auto& sent : wechat->sent()) {
        chats.insert(sent.chat_id);
        EXPECT_TRUE(sent.content == kUnsupportedMessageReply || sent.content == kAssistantUnavailableReply) << sent.content;
    }
    EXPECT_EQ(chats.size(), count);
    EXPECT_TRUE(eventually([&] { return gateway_->router().in_hand() == 0; }));
    wechat->emit("real", "hello", "boss");
    ASSERT_TRUE(wechat->wait_for_sent(count + 1));
    EXPECT_EQ(wechat->sent().back().content, "answer: hello");
    EXPECT_EQ(wechat->sent().back().chat_id, "real");
}

class ShortAnswerLimit : public WorkerGateway {
protected:
    // Read at each hand-over: short for the messages meant to pass it, long for the rest.
    std::shared_ptr<std::atomic<int>> limit_ms = std::make_shared<std::atomic<int>>(300);

    GatewayOptions options() override {
        auto o = WorkerGateway::options();
        o.answer_limit = [limit = limit_ms] { return std::chrono::milliseconds(limit->load()); };
        return o;
    }
};

// A message past its answer limit is told and given back to the worker: one still waiting is stored
// unanswered and never run, and a run under way is cancelled so that those behind it are served.
TEST_F(ShortAnswerLimit, MessagesPastTheLimitAreToldAndGivenBack) {
    start_worker(token_);
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    limit_ms->store(600'000);
    wechat->emit("c1", "hold", "u1");
    ASSERT_TRUE(eventually([&] { return env.agent->started("hold"); }));
    limit_ms->store(300);
    wechat->emit("c2", "behind", "u2");
    ASSERT_TRUE(wechat->wait_for_sent(1));
    EXPECT_EQ(wechat->sent()[0].chat_id, "c2");
    EXPECT_EQ(wechat->sent()[0].content, kAnswerTimedOutReply);
    const auto stored_unanswered = [&] {
        const auto mapping = worker->dump_session_mapping();  // on the loop, inside eventually
        const auto it = mapping.find("gateway:wechat:u2");
        if (it == mapping.end()) return false;
        const auto turns = chat::ConversationManager(env.db).list_by_session(it->second);
        return turns.size() == 1 && turns[0].content == "behind" && turns[0].meta_info.value("unanswered", false);
    };
    ASSERT_TRUE(eventually(stored_unanswered));
    env.agent->gate_open = true;
    ASSERT_TRUE(wechat->wait_for_sent(2));
    EXPECT_EQ(wechat->sent()[1].content, "answer: hold");

    // A run that would never end: its sender is told, the run is cancelled, the next message is answered.
    wechat->emit("c3", "stall", "u3");
    ASSERT_TRUE(wechat->wait_for_sent(3));
    EXPECT_EQ(wechat->sent()[2].chat_id, "c3");
    EXPECT_EQ(wechat->sent()[2].content, kAnswerTimedOutReply);
    limit_ms->store(600'000);
    wechat->emit("c4", "after", "u4");
    ASSERT_TRUE(wechat->wait_for_sent(4));
    EXPECT_EQ(wechat->sent()[3].content, "answer: after");
    EXPECT_FALSE(env.agent->started("behind"));
    EXPECT_EQ(wechat->sent().size(), 4u);
    EXPECT_EQ(loop_.call([&] { return gateway_->router().in_hand(); }), 0u);
}

// At quit the worker stores what it has not run, in one go, before the gateway tells the senders.
TEST_F(WorkerGateway, WaitingMessagesAreStoredBeforeTheirSendersAreTold) {
    start_worker(token_);
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    wechat->emit("c0", "hold", "u0");
    ASSERT_TRUE(eventually([&] { return env.agent->started("hold"); }));
    const int waiting = 300;
    for (int i = 1; i <= waiting; ++i) wechat->emit("c" + std::to_string(i % 30), "m" + std::to_string(i), "u" + std::to_string(i % 30));
    ASSERT_TRUE(eventually([&] { return gateway_->router().in_hand() == static_cast<std::size_t>(waiting + 1); }));
    ASSERT_TRUE(eventually([&] { return worker->waiting() == static_cast<std::size_t>(waiting); }));
    const auto stored = loop_.run(worker->store_waiting());
    EXPECT_EQ(stored, static_cast<std::size_t>(waiting));
    std::size_t rows = 0;
    for (const auto& session : chat::SessionManager(env.db).list_recent(100))
        for (const auto& turn : chat::ConversationManager(env.db).list_by_session(session.id))
            if (turn.meta_info.value("unanswered", false)) ++rows;
    EXPECT_EQ(rows, static_cast<std::size_t>(waiting));
    // Nothing is told yet: the gateway tells everyone in hand, oldest first.
    EXPECT_TRUE(wechat->sent().empty());
    loop_.run(gateway_->router().tell_unanswered(kAssistantQuittingReply, std::chrono::seconds(30)));
    ASSERT_TRUE(wechat->wait_for_sent(waiting + 1));
    EXPECT_EQ(wechat->sent()[0].chat_id, "c0");
    env.agent->gate_open = true;
}

// Runs SQL on the worker's database through a connection of its own (a trigger that makes a store fail
// stands for a full disk or a read-only database).
void run_sql(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// One sender's flood does not hold the others: the next run is the oldest message of the next
// conversation in turn, and past its cap the flooder's messages are refused at once with a notice.
TEST_F(WorkerGateway, EveryConversationTakesItsTurnAndAFloodIsCapped) {
    start_worker(token_);
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    wechat->emit("c0", "hold", "u0");
    ASSERT_TRUE(eventually([&] { return env.agent->started("hold"); }));
    const std::size_t flood = kMaxWaitingPerSender + 5;
    for (std::size_t i = 0; i < flood; ++i) wechat->emit("flood", "f" + std::to_string(i), "flooder");
    // The five past the cap are told at once, while the flooder's first hundred wait.
    ASSERT_TRUE(wechat->wait_for_sent(5));
    for (const auto& sent : wechat->sent()) {
        EXPECT_EQ(sent.chat_id, "flood");
        EXPECT_EQ(sent.content, kTooManyWaitingReply);
    }
    ASSERT_TRUE(eventually([&] { return worker->waiting() == kMaxWaitingPerSender; }));
    wechat->emit("c1", "m1", "u1");
    wechat->emit("c2", "m2", "u2");
    wechat->emit("c1", "m1b", "u1");
    ASSERT_TRUE(eventually([&] { return worker->waiting() == kMaxWaitingPerSender + 3; }));

    env.agent->gate_open = true;
    ASSERT_TRUE(wechat->wait_for_sent(flood + 4, std::chrono::seconds(60)));
    std::vector<std::string> starts;
    {
        std::lock_guard lock(env.agent->mutex);
        for (const auto& line : env.agent->log)
            if (line.rfind("start ", 0) == 0) starts.push_back(line.substr(6));
    }
    // Round robin over flood, c1, c2 (in the order their first message came): each conversation's own
    // messages in the order written.
    const std::vector<std::string> head{"hold", "f0", "m1", "m2", "f1", "m1b", "f2", "f3"};
    ASSERT_GE(starts.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(starts.begin(), starts.begin() + head.size()), head);
    EXPECT_EQ(starts.size(), kMaxWaitingPerSender + 4);
    EXPECT_EQ(starts.back(), "f" + std::to_string(kMaxWaitingPerSender - 1));
    EXPECT_TRUE(eventually([&] { return gateway_->router().in_hand() == 0; }));
    // The cap counts what is in hand: once the flood is answered the flooder is served again.
    wechat->emit("flood", "again", "flooder");
    ASSERT_TRUE(wechat->wait_for_sent(flood + 5));
    EXPECT_EQ(wechat->sent().back().content, "answer: again");
}

// A store that fails loses nothing: the messages whose store failed stay in the worker's books and are
// stored by a later try; a sender whose session cannot be made leaves out its own messages only.
TEST_F(WorkerGateway, AFailedStoreKeepsTheMessagesAndOneFailedSessionStoresTheRest) {
    start_worker(token_);
    start_account("wechat_main", ChannelType::WECHAT);
    auto wechat = adapter("wechat_main");
    wechat->emit("c0", "hold", "u0");
    ASSERT_TRUE(eventually([&] { return env.agent->started("hold"); }));
    wechat->emit("c1", "one", "u1");
    wechat->emit("cb", "lost?", "badsender");
    wechat->emit("c2", "two", "u2");
    ASSERT_TRUE(eventually([&] { return worker->waiting() == 3u; }));
    const auto db_file = env.home.path() / "db" / "tovalin_r.db";
    const auto unanswered_rows = [&] {
        std::vector<std::string> rows;
        for (const auto& session : chat::SessionManager(env.db).list_recent(100))
            for (const auto& turn : chat::ConversationManager(env.db).list_by_session(session.id))
                if (turn.meta_info.value("unanswered", false)) rows.push_back(turn.content.value_or(""));
        std::sort(rows.begin(), rows.end());
        return rows;
    };

    // Every row refused (a full disk), and one sender's session cannot be made: nothing stored, nothing
    // forgotten.
    run_sql(db_file,
            "CREATE TRIGGER refuse_all BEFORE INSERT ON conversations BEGIN SELECT RAISE(ABORT, 'disk full'); END; "
            "CREATE TRIGGER refuse_one BEFORE INSERT ON sessions WHEN NEW.meta_info LIKE '%badsender%' BEGIN "
            "SELECT RAISE(ABORT, 'no room'); END;");
    EXPECT_EQ(loop_.run(worker->store_waiting()), 0u);
    EXPECT_EQ(loop_.call([&] { return worker->unstored(); }), 3u);
    EXPECT_EQ(loop_.call([&] { return worker->waiting(); }), 0u);
    EXPECT_TRUE(unanswered_rows().empty());

    // Rows go in again, the one session still cannot be made: the others are stored, in one go.
    run_sql(db_file, "DROP TRIGGER refuse_all;");
    EXPECT_EQ(loop_.run(worker->store_waiting()), 2u);
    EXPECT_EQ(unanswered_rows(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(loop_.call([&] { return worker->unstored(); }), 1u);

    // Once it can be stored, the last one is; none of them was ever run.
    run_sql(db_file, "DROP TRIGGER refuse_one;");
    EXPECT_EQ(loop_.run(worker->store_waiting()), 1u);
    EXPECT_EQ(unanswered_rows(), (std::vector<std::string>{"lost?", "one", "two"}));
    EXPECT_EQ(loop_.call([&] { return worker->unstored(); }), 0u);
    for (const char* content : {"one", "lost?", "two"}) EXPECT_FALSE(env.agent->started(content));
    env.agent->gate_open = true;
}

// ---- against a scripted gateway -------------------------------------------------------------------

ordered_json channel_metadata() {
    return ordered_json{{"sender_id", "u9"}, {"original_connection_id", "channel:wechat_main"}, {"chat_type", "group"}};
}

// A WeChat user's message in chat-9, as the gateway hands it to the worker.
GatewayMessage channel_message(std::string text) {
    GatewayMessage m;
    m.type = MessageType::CHANNEL_MESSAGE;
    m.source = "channel:wechat_main";
    m.channel_type = ChannelType::WECHAT;
    m.channel_account = "default";
    m.chat_id = "chat-9";
    m.content = std::move(text);
    m.metadata = channel_metadata();
    return m;
}

class ScriptedGateway : public ::testing::Test {
protected:
    using Script = std::function<asio::awaitable<void>(std::shared_ptr<WebSocketStream>)>;

    WorkerEnv env;
    test::LoopThread loop_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;

    void TearDown() override { loop_.stop(); }

    void serve(Script script) {
        loop_.call([&] {
            acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(
                loop_.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            port_ = acceptor_->local_endpoint().port();
            asio::co_spawn(loop_.executor(), [this, script]() -> asio::awaitable<void> {
                auto socket = co_await acceptor_->async_accept(asio::use_awaitable);
                auto stream = co_await WebSocketStream::accept(std::move(socket), {});
                if (stream) co_await script(stream);
            }, asio::detached);
        });
    }

    std::shared_ptr<GatewayAgentWorker> make_worker(std::chrono::milliseconds ack_timeout = std::chrono::milliseconds(2000)) {
        auto o = env.options("secret-token");
        o.ack_timeout = ack_timeout;
        return std::make_shared<GatewayAgentWorker>("ws://127.0.0.1:" + std::to_string(port_), "agent_main", o);
    }

    static asio::awaitable<GatewayMessage> read_message(std::shared_ptr<WebSocketStream> stream) {
        auto read = co_await stream->read();
        if (read.closed) throw std::runtime_error("closed");
        co_return GatewayMessage::from_json(read.text);
    }
};

TEST_F(ScriptedGateway, ConnectFailures) {
    struct Case {
        const char* name;
        std::optional<MessageType> answer;  // none: say nothing
        std::string error;
        std::chrono::milliseconds ack_timeout;  // short only where the time-out is what is tested
    };
    for (const auto& c : {Case{"ping", MessageType::PING, "Gateway did not acknowledge connection: ping", std::chrono::seconds(60)},
                          Case{"silence", std::nullopt, "Timed out", std::chrono::milliseconds(150)}}) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<WebSocketStream> held;
        serve([&, answer = c.answer](std::shared_ptr<WebSocketStream> stream) -> asio::awaitable<void> {
            held = stream;
            auto hello = co_await read_message(stream);
            EXPECT_EQ(hello.metadata["auth_token"], "secret-token");
            if (answer) {
                GatewayMessage m;
                m.type = *answer;
                co_await stream->write_text(m.to_json());
            }
        });
        // The limit is the acknowledgement's alone: the connection and the handshake have their own.
        auto worker = make_worker(c.ack_timeout);
        try {
            loop_.run(worker->start());
            FAIL() << "start succeeded";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_FALSE(worker->is_running());
        loop_.call([&] { held.reset(); });
    }
}

TEST_F(ScriptedGateway, RunsInOrderAnswersPingsMeanwhileAndEndsWhenClosed) {
    env.agent->pause = std::chrono::milliseconds(60);
    std::vector<GatewayMessage> received;
    std::promise<void> done;
    serve([&](std::shared_ptr<WebSocketStream> stream) -> asio::awaitable<void> {
        co_await read_message(stream);
        GatewayMessage ack;
        ack.type = MessageType::CONNECT_ACK;
        co_await stream->write_text(ack.to_json());
        for (const char* text : {"first", "second"}) {
            const GatewayMessage m = channel_message(text);
            co_await stream->write_text(m.to_json());
            received.push_back(m);  // the sent ones first, answers after
        }
        GatewayMessage ping;
        ping.type = MessageType::PING;
        ping.id = "ping-1";
        co_await stream->write_text(ping.to_json());
        for (int i = 0; i < 3; ++i) received.push_back(co_await read_message(stream));
        co_await stream->close(1000, "bye");
        done.set_value();
    });
    auto worker = make_worker();
    loop_.run(worker->start());
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[2].type, MessageType::PONG);  // answered while the first run was going on
    EXPECT_EQ(received[2].correlation_id, "ping-1");
    for (int i : {0, 1}) {
        const auto& sent = received[i];
        const auto& answer = received[3 + i];
        EXPECT_EQ(answer.type, MessageType::AGENT_RESPONSE);
        EXPECT_EQ(answer.content.str(), "answer: " + sent.content.str());
        EXPECT_EQ(answer.correlation_id, sent.id);
        EXPECT_EQ(answer.target, "channel:wechat_main");
        EXPECT_EQ(answer.chat_id, "chat-9");
        EXPECT_EQ(answer.source, "agent_main");
        EXPECT_EQ(answer.metadata["original_connection_id"], "channel:wechat_main");
        EXPECT_EQ(answer.metadata["sender_id"], "u9");
        EXPECT_EQ(answer.metadata["chat_type"], "group");
        EXPECT_EQ(answer.metadata["channel"], "wechat");
        EXPECT_FALSE(answer.session_id.empty());
    }
    EXPECT_EQ(env.agent->log, (std::vector<std::string>{"start first", "end first", "start second", "end second"}));

    // The gateway closed: the worker keeps running and waits to reconnect until it is stopped.
    EXPECT_TRUE(worker->is_running());
    loop_.run(worker->stop());
    EXPECT_FALSE(worker->is_running());
}

// The acknowledgement and the end of its time limit become ready in one turn of the loop (the gateway's
// script holds the loop past the limit after writing the ACK). Whichever is handled first, a worker
// that reports itself connected keeps its connection: a late timer does not close the socket that the
// ACK just registered.
TEST_F(ScriptedGateway, AcknowledgementAndItsLimitInOneTurnLeaveAConnectedWorkerConnected) {
    constexpr auto kLimit = std::chrono::milliseconds(30);
    std::promise<std::string> outcome;
    serve([&](std::shared_ptr<WebSocketStream> stream) -> asio::awaitable<void> {
        co_await read_message(stream);
        // The worker's limit started before its CONNECT reached us.
        const auto past_limit = std::chrono::steady_clock::now() + kLimit + std::chrono::milliseconds(5);
        GatewayMessage ack;
        ack.type = MessageType::CONNECT_ACK;
        co_await stream->write_text(ack.to_json());
        // Holds the one loop thread until the limit has passed: the ACK is already in the worker's
        // socket, so the read and the timer are both ready when the loop next looks.
        while (std::chrono::steady_clock::now() < past_limit) {
        }
        const GatewayMessage m = channel_message("still there?");
        co_await stream->write_text(m.to_json());
        auto read = co_await stream->read();
        outcome.set_value(read.closed ? std::string("closed") : GatewayMessage::from_json(read.text).content.str());
    });
    auto worker = make_worker(kLimit);
    bool connected = true;
    try {
        loop_.run(worker->start());
    } catch (const std::exception& e) {
        // The timer was handled first: a plain time-out, nothing registered. On a busy machine the
        // limit may already end the WebSocket handshake, before the CONNECT.
        const std::string what = e.what();
        EXPECT_TRUE(what.find("Timed out") != std::string::npos || what.find("timeout") != std::string::npos) << what;
        connected = false;
    }
    auto answer = outcome.get_future();
    if (connected) {
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(answer.get(), "answer: still there?");
        loop_.run(worker->stop());
    }
    SUCCEED() << (connected ? "acknowledgement handled first" : "time limit handled first");
}

TEST_F(ScriptedGateway, ProcessWideWorker) {
    serve([&](std::shared_ptr<WebSocketStream> stream) -> asio::awaitable<void> {
        co_await read_message(stream);
        GatewayMessage ack;
        ack.type = MessageType::CONNECT_ACK;
        co_await stream->write_text(ack.to_json());
        co_await stream->read();  // until the worker closes
    });
    EXPECT_EQ(get_gateway_worker(), nullptr);
    const std::string url = "ws://127.0.0.1:" + std::to_string(port_);
    auto first = loop_.run(start_gateway_worker(url, "agent_main", env.options("secret-token")));
    EXPECT_TRUE(first->is_running());
    EXPECT_EQ(loop_.run(start_gateway_worker(url, "other", env.options("x"))), first);
    EXPECT_EQ(get_gateway_worker(), first);
    loop_.run(stop_gateway_worker());
    EXPECT_EQ(get_gateway_worker(), nullptr);
    EXPECT_FALSE(first->is_running());
}

}  // namespace
}  // namespace tovalin::im
