// The WeCom bridge against the fake smart-robot long connection on 127.0.0.1, with a scripted agent and
// once with the application's agent on the fake model server: answers go back as the reply to each
// message (into the group for a group message), else as a text frame, else nowhere; the connection keeps
// answering pings while the agent works; the sender-to-session file survives a restart; the allow-list
// refuses strangers; the process-wide bridge is made once.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/tovalin_r/core/protocol/events.h"
#include "foundation/storage/storage_fixture.h"
#include "im/wecom_bridge.h"
#include "middleware/config/config_manager.h"
#include "shared/chat/chat_manager.h"
#include "support/fake_llm_servers.h"
#include "support/im/wecom_fake.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/poll_until.h"
#include "support/run_async.h"
#include "utils/file_io.h"
#include "utils/text.h"

namespace tovalin::im {
namespace wecom_bridge_itest {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::AGUIEventType;
using test::WecomRobotServer;

// Answers "echo: {content}" ("silence" gets no answer). While `hold` is set a run waits, without
// blocking its loop, until the test clears it.
class ScriptedAgent : public BridgeAgent {
public:
    // The content is recorded and started is raised before the wait, so a held run already shows
    // in both. The lock ends before the first co_await, because a mutex must not stay locked while
    // the coroutine is suspended.
    asio::awaitable<void> reply_stream(std::string, std::string content, agent::RunEventSink sink) override {
        {
            std::lock_guard lock(mutex);
            seen.push_back(content);
        }
        ++started;
        // The timer runs on the coroutine's own executor, so each 1 ms wait gives the loop back to
        // other work. A blocking sleep would keep the connection from being read, and the ping
        // test could not pass.
        asio::steady_timer tick(co_await asio::this_coro::executor);
        while (hold.load()) {
            tick.expires_after(1ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        Json finished = Json::object();
        // The whole answer travels in the outputText of RUN_FINISHED, with no text events before
        // it. For "silence" it is empty, and the bridge then sends no reply.
        finished["outputText"] = content == "silence" ? std::string() : "echo: " + content;
        co_await sink(agent::build_event(AGUIEventType::RUN_STARTED, "run", "t"));
        co_await sink(agent::build_event(AGUIEventType::RUN_FINISHED, "run", "t", finished));
    }
    std::vector<std::string> contents() {
        std::lock_guard lock(mutex);
        return seen;
    }

    std::atomic<bool> hold{false};
    std::atomic<int> started{0};

private:
    std::mutex mutex;
    std::vector<std::string> seen;
};

Json text_body(const std::string& msgid, const std::string& text, const std::string& from,
               const std::string& chatid = {}) {
    Json body{{"msgid", msgid}, {"msgtype", "text"}, {"text", {{"content", text}}}, {"from", {{"userid", from}}}};
    // An empty chatid makes a private message that has no chatid field; another value makes a
    // group message.
    if (chatid.empty()) {
        body["chattype"] = "single";
    } else {
        body["chattype"] = "group";
        body["chatid"] = chatid;
    }
    return body;
}

// A test starts a bridge, waits for the robot's subscribe frame and pushes messages; the scripted
// agent records what reached it and the robot what was sent back. The robot counts frames and
// connections over its whole life, so a test with a second bridge waits for the second subscribe
// frame. The session file in workspace links one bridge to the next.
class WecomBridgeTest : public test::StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        for (const char* name : {"WECOM_CORP_ID", "WECOM_SECRET", "WECOM_BOT_ID", "WECOM_WS_URL"}) set_env(name, std::nullopt);
        // An empty allow-list lets senders such as alice and bob through, while a list with "boss"
        // in it shuts out the others.
        write_config({});
        // Just a path: the bridge makes the directory when it saves, and tests that put a session
        // file there beforehand create it themselves.
        workspace = home() / "ws";
    }
    void write_config(std::vector<std::string> allowed, bool with_robot = true) {
        auto user = config::ConfigManager::minimal_user_config();
        user["im"]["wecom"] = Json{{"ws_url", robot.url()}, {"allowed_senders", allowed}};
        // Without the credentials the address is still written, so an attempt to connect would
        // show in robot.connections().
        if (with_robot) {
            user["im"]["wecom"]["bot_id"] = "bot-1";
            user["im"]["wecom"]["secret"] = "s3cret";
        }
        test::write_file(config::g_config.user_config_path(), utils::json_dumps(user));
        // The new file takes effect with this load(), so a test that changes the settings calls
        // write_config() before it constructs the bridge.
        config::g_config.load();
    }
    WecomBridgeOptions options() {
        WecomBridgeOptions o;
        // The factory hands out the same agent object at each call, so the test can hold, release
        // and question the very agent that the bridge runs.
        o.base.agent_factory = [a = agent] { return a; };
        o.base.db = manager();
        o.workspace_dir = workspace;
        return o;
    }
    // The reply frames so far, in the order the server read them.
    std::vector<Json> replies() {
        std::vector<Json> out;
        for (const auto& f : robot.frames("aibot_respond_msg")) out.push_back(f.frame);
        return out;
    }

    WecomRobotServer robot;
    std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>();
    fs::path workspace;
};

TEST_F(WecomBridgeTest, BackgroundBridgeRepliesToEachMessageAndIgnoresLateOnes) {
    WecomBridge bridge(options());
    bridge.start_in_background();
    ASSERT_TRUE(robot.wait_frame("aibot_subscribe"));
    ASSERT_TRUE(test::poll_until([&] { return bridge.is_running(); }));

    // Five messages give three answers: the blank m2 does not reach the agent, and m4 reaches it
    // but gets an empty answer. m5 comes after m4, so its reply as the third frame proves that m4
    // was passed over and was not just slow.
    const auto first = robot.push_message(text_body("m1", "hello", "alice"));
    robot.push_message(text_body("m2", "   ", "alice"));  // blank: never delivered
    const auto group = robot.push_message(text_body("m3", "in the group", "bob", "grp-1"));
    robot.push_message(text_body("m4", "silence", "alice"));
    const auto last = robot.push_message(text_body("m5", "bye", "carol"));
    ASSERT_TRUE(robot.wait_frame("aibot_respond_msg", 3));
    ASSERT_TRUE(test::poll_until([&] { return agent->contents().size() == 4; }));

    const auto sent = replies();
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(sent[0]["headers"]["req_id"], first);
    EXPECT_EQ(sent[0]["body"]["stream"]["content"], "echo: hello");
    EXPECT_EQ(sent[0]["body"]["stream"]["finish"], true);
    EXPECT_FALSE(sent[0]["body"].contains("chatid"));
    EXPECT_EQ(sent[1]["headers"]["req_id"], group);
    EXPECT_EQ(sent[1]["body"]["stream"]["content"], "echo: in the group");
    EXPECT_EQ(sent[1]["body"]["chatid"], "grp-1");
    EXPECT_EQ(sent[2]["headers"]["req_id"], last);
    EXPECT_EQ(agent->contents(), (std::vector<std::string>{"hello", "in the group", "silence", "bye"}));
    EXPECT_TRUE(robot.frames("aibot_send_msg").empty());

    bridge.stop_now();
    EXPECT_FALSE(bridge.is_running());
    platform::IMIncomingMessage late;
    late.fields = {{"sender_id", "alice"}, {"content", "late"}, {"chat_id", "alice"}, {"id", "m6"}};
    bool replied = false;
    late.reply = [&](std::string, bool) -> asio::awaitable<void> {
        replied = true;
        co_return;
    };
    // The message is handed in past the connection, like one that was read just before the stop.
    // It must not be queued, run or answered.
    test::run_async(bridge._on_raw_message_async(late));
    EXPECT_EQ(agent->contents().size(), 4U);
    EXPECT_EQ(bridge.queued(), 0U);
    EXPECT_FALSE(replied);
}

// The ways an answer leaves, tried in order: the message's reply function, else a text frame over the
// live connection, else none (a warning).
TEST_F(WecomBridgeTest, AnswersGoThroughTheReplyFunctionElseSendTextElseNowhere) {
    // start() serves on this loop while the test calls on_message() directly on the same loop,
    // past the queue. The future of start() is kept to check at the end that stop_now() lets it
    // return.
    test::LoopThread loop;
    WecomBridge bridge(options());
    auto started = asio::co_spawn(loop.executor(), bridge.start(), asio::use_future);
    ASSERT_TRUE(robot.wait_frame("aibot_subscribe"));
    ASSERT_TRUE(test::poll_until([&] { return bridge.is_running(); }));

    struct Case {
        const char* name;
        std::string content;
        bool with_reply_func;
        bool reply_func_fails;
        std::string chat_id;
        int reply_calls;           // calls of the reply function
        std::size_t text_frames;   // aibot_send_msg frames so far
        bool agent_runs;
        const char* log_fragment;  // "" for none
    };
    // A reply function that fails is not followed by a text frame: the second case has one call
    // and no frame. text_frames counts from the start of the test, so the 1 of the third case also
    // stands for the fourth, where blank text does not run the agent.
    const std::vector<Case> cases = {
        {"reply function", "one", true, false, "alice", 1, 0, true, "Reply sent to alice via reply_func"},
        {"failing reply function, no fall-back", "two", true, true, "alice", 1, 0, true, "Failed to send reply"},
        {"send_text without a reply function", "three", false, false, "grp-9", 0, 1, true,
         "Reply sent to alice via send_text"},
        {"blank content", " \n\t ", true, false, "alice", 0, 1, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        const auto runs_before = agent->contents().size();
        int calls = 0;
        std::string replied;
        WecomBridge::ReplyFunction reply;
        if (c.with_reply_func) {
            // calls and replied are captured by reference, which holds because loop.run() returns
            // after on_message() and the reply inside it have finished, within the same round of
            // the loop.
            reply = [&calls, &replied, fail = c.reply_func_fails](std::string text, bool finish) -> asio::awaitable<void> {
                ++calls;
                replied = text;
                EXPECT_TRUE(finish);
                if (fail) throw std::runtime_error("connection gone");
                co_return;
            };
        }
        loop.run(bridge.on_message("alice", c.content, Json{{"chat_id", c.chat_id}, {"message_id", "x"}}, reply));
        EXPECT_EQ(calls, c.reply_calls);
        if (c.reply_calls > 0) {
            EXPECT_EQ(replied, "echo: " + c.content);
        }
        // A frame counts once the server has read it, which can be after on_message() has
        // returned, so the number is polled.
        ASSERT_TRUE(test::poll_until([&] { return robot.frames("aibot_send_msg").size() == c.text_frames; }));
        EXPECT_EQ(agent->contents().size(), runs_before + (c.agent_runs ? 1 : 0));
        if (*c.log_fragment) {
            EXPECT_TRUE(logs.contains(c.log_fragment));
        }
    }
    const auto text = robot.frames("aibot_send_msg").at(0).frame;
    EXPECT_EQ(text["body"]["chatid"], "grp-9");
    EXPECT_EQ(text["body"]["text"]["content"], "echo: three");
    EXPECT_EQ(text["body"]["aibotid"], "bot-1");

    bridge.stop_now();
    // The limit turns a start() that does not return into a failed check instead of a test that
    // hangs; get() then rethrows an exception that start() ended with.
    ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
    started.get();

    // Stopped, the bridge has forgotten its receiver: with no reply function nothing is sent.
    test::LogCapture logs;
    // on_message() still runs the agent after the stop, whereas _on_raw_message_async() in the
    // test above drops the message; here just the way out is gone.
    loop.run(bridge.on_message("alice", "four", Json{{"chat_id", "alice"}}, nullptr));
    EXPECT_EQ(agent->contents().back(), "four");
    EXPECT_TRUE(logs.contains("[wecom] No method available to send reply", spdlog::level::warn));
    EXPECT_EQ(robot.frames("aibot_send_msg").size(), 1U);
}

// The connection is read while the agent works: the server's ping is answered and the next message is
// taken into the queue before the first run ends; the answers still leave in arrival order.
TEST_F(WecomBridgeTest, PingsAreAnsweredWhileTheAgentWorks) {
    WecomBridge bridge(options());
    bridge.start_in_background();
    ASSERT_TRUE(robot.wait_frame("aibot_subscribe"));
    ASSERT_TRUE(test::poll_until([&] { return bridge.is_running(); }));

    // Set before the push, so the first run cannot finish before the ping is sent.
    agent->hold = true;
    const auto first = robot.push_message(text_body("p1", "long task", "alice"));
    ASSERT_TRUE(test::poll_until([&] { return agent->started.load() == 1; }));
    ASSERT_TRUE(robot.send_ping("are-you-there"));
    EXPECT_TRUE(robot.wait_pong("are-you-there")) << "the read loop waited for the agent run";
    const auto second = robot.push_message(text_body("p2", "next", "bob"));
    // queued() leaves out the message being worked on: p1 is with the agent, so p2 makes it 1.
    // started stays at 1 because runs go one after another.
    EXPECT_TRUE(test::poll_until([&] { return bridge.queued() == 1; }));
    EXPECT_EQ(agent->started.load(), 1);
    EXPECT_TRUE(replies().empty());

    agent->hold = false;
    ASSERT_TRUE(robot.wait_frame("aibot_respond_msg", 2));
    const auto sent = replies();
    EXPECT_EQ(sent[0]["headers"]["req_id"], first);
    EXPECT_EQ(sent[0]["body"]["stream"]["content"], "echo: long task");
    EXPECT_EQ(sent[1]["headers"]["req_id"], second);
    bridge.stop_now();
}

// A stop during a run that does not end: the waiting message is dropped, the thread is joined after the
// grace period, and nothing else runs.
TEST_F(WecomBridgeTest, StopDuringAStuckRunJoinsTheThreadAndDropsTheQueue) {
    auto o = options();
    // The agent is held until after the stop, so stop_now() has to wait out this period; 100 ms
    // keeps the test short.
    o.stop_grace = 100ms;
    WecomBridge bridge(o);
    bridge.start_in_background();
    ASSERT_TRUE(robot.wait_frame("aibot_subscribe"));
    ASSERT_TRUE(test::poll_until([&] { return bridge.is_running(); }));
    agent->hold = true;
    robot.push_message(text_body("s1", "forever", "alice"));
    robot.push_message(text_body("s2", "waiting", "alice"));
    // The run has begun (the agent holds "forever") and the second message waits behind it.
    ASSERT_TRUE(test::poll_until([&] { return agent->started.load() == 1 && bridge.queued() == 1; }, 60s));

    test::LogCapture logs;
    bridge.stop_now();
    EXPECT_FALSE(bridge.is_running());
    // "forever" had already left the queue, so the count of 1 is the second message. It still
    // appears in contents() because the agent records a message before it waits.
    EXPECT_TRUE(logs.contains("1 waiting messages not handled"));
    EXPECT_EQ(agent->contents(), std::vector<std::string>{"forever"});
    EXPECT_TRUE(robot.wait_open_connections(0));
    agent->hold = false;
}

TEST_F(WecomBridgeTest, SessionFileRoundTripKeepsOtherPlatformsAndSurvivesARestart) {
    fs::create_directories(workspace);
    // In the file WeCom senders have bare keys and other platforms a prefix. In memory the bare
    // key gains one, so "carol" is listed as "wecom:carol"; saving takes it off again, while
    // "dingtalk:staff1" goes through unchanged.
    test::write_file(workspace / WecomBridge::kSessionsFile, R"({"carol": "sess-carol", "dingtalk:staff1": "sess-ding"})");
    {
        WecomBridge bridge(options());
        bridge.start_in_background();
        ASSERT_TRUE(robot.wait_frame("aibot_subscribe"));
        EXPECT_EQ(bridge.get_session_id("carol"), "sess-carol");
        EXPECT_EQ(bridge.dump_session_mapping().count("wecom:carol"), 1U);
        EXPECT_EQ(bridge.dump_session_mapping().count("dingtalk:staff1"), 1U);
        robot.push_message(text_body("r1", "你好", "张三"));
        ASSERT_TRUE(robot.wait_frame("aibot_respond_msg"));
        bridge.stop_now();
    }
    const std::string text = *utils::read_regular_file(workspace / WecomBridge::kSessionsFile);
    const Json saved = Json::parse(text);
    EXPECT_EQ(saved["carol"], "sess-carol");
    EXPECT_EQ(saved["dingtalk:staff1"], "sess-ding");
    ASSERT_TRUE(saved.contains("张三"));
    EXPECT_NE(text.find("\"张三\""), std::string::npos) << "non-ASCII kept: " << text;
    EXPECT_NE(text.find("\n  \""), std::string::npos) << "indented by two: " << text;
    EXPECT_EQ(text.find("wecom:"), std::string::npos) << text;

    // A second bridge reuses the sender's session from the file.
    WecomBridge again(options());
    again.start_in_background();
    ASSERT_TRUE(robot.wait_frame("aibot_subscribe", 2));
    EXPECT_EQ(again.get_session_id("张三"), saved["张三"].get<std::string>());
    again.stop_now();
}

TEST_F(WecomBridgeTest, BrokenSessionFileIsLeftInPlaceAndTheBridgeRuns) {
    fs::create_directories(workspace);
    test::write_file(workspace / WecomBridge::kSessionsFile, "[[[[not json");
    test::LogCapture logs;
    WecomBridge bridge(options());
    bridge.start_in_background();
    ASSERT_TRUE(robot.wait_frame("aibot_subscribe"));
    robot.push_message(text_body("b1", "still here", "alice"));
    ASSERT_TRUE(robot.wait_frame("aibot_respond_msg"));
    EXPECT_TRUE(logs.contains("[wecom] Failed to load session mapping", spdlog::level::warn));
    // A message has been answered and the file still holds the broken text: the new session stays
    // in memory until the stop saves it. A file that cannot be parsed costs the old mapping, not
    // the service.
    EXPECT_EQ(*utils::read_regular_file(workspace / WecomBridge::kSessionsFile), "[[[[not json");
    // Stopping writes the cache over it: the file is replaced whole, never half written.
    bridge.stop_now();
    const auto saved = utils::json_parse(*utils::read_regular_file(workspace / WecomBridge::kSessionsFile));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->contains("alice"));
}

TEST_F(WecomBridgeTest, SendersOutsideTheAllowListAreRefusedWithoutAnAgentRun) {
    write_config({"boss"});
    WecomBridge bridge(options());
    bridge.start_in_background();
    ASSERT_TRUE(robot.wait_frame("aibot_subscribe"));
    robot.push_message(text_body("a1", "let me in", "stranger"));
    robot.push_message(text_body("a2", "status", "boss"));
    ASSERT_TRUE(robot.wait_frame("aibot_respond_msg", 2));
    const auto sent = replies();
    // The stranger does get an answer, the fixed refusal, sent as the reply to the message. The
    // agent's record holds just the text from "boss".
    EXPECT_EQ(sent[0]["body"]["stream"]["content"], WecomBridge::kNoPermissionReply);
    EXPECT_EQ(sent[1]["body"]["stream"]["content"], "echo: status");
    EXPECT_EQ(agent->contents(), std::vector<std::string>{"status"});
    bridge.stop_now();
}

TEST_F(WecomBridgeTest, BlockingStartServesOnTheCallingThreadAndReturnsWhenTheRobotIsRefused) {
    robot.set_subscribe(WecomRobotServer::Subscribe::refuse);
    WecomBridge bridge(options());
    // Refused: the receiver ends by itself and so does the blocking start, without a stop.
    test::run_async(bridge.start());
    // A single connection shows that a refused subscription is not tried again, which is what lets
    // start() return.
    EXPECT_EQ(robot.connections(), 1);

    robot.set_subscribe(WecomRobotServer::Subscribe::accept);
    WecomBridge served(options());
    // start() returns when the bridge is stopped, so it needs a thread of its own, and stop_now()
    // has to come before join(), or the join would wait for ever. The refused attempt sent the
    // first subscribe frame, so this bridge's is the second.
    std::thread runner([&] { test::run_async(served.start()); });
    ASSERT_TRUE(robot.wait_frame("aibot_subscribe", 2));
    robot.push_message(text_body("c1", "blocking", "alice"));
    ASSERT_TRUE(robot.wait_frame("aibot_respond_msg"));
    EXPECT_EQ(replies()[0]["body"]["stream"]["content"], "echo: blocking");
    served.stop_now();
    runner.join();
    EXPECT_FALSE(served.is_running());
}

TEST_F(WecomBridgeTest, BackgroundStartWithoutRobotCredentialsNeverRuns) {
    write_config({}, /*with_robot=*/false);
    WecomBridge bridge(options());
    bridge.start_in_background();
    // Starting without credentials does not throw. Once the thread is joined nothing can connect
    // any more, so the zero connections below are final.
    bridge.stop_now();  // joins the thread, which ended before the receiver was made
    EXPECT_FALSE(bridge.is_running());
    EXPECT_EQ(robot.connections(), 0);
}

TEST_F(WecomBridgeTest, ProcessWideBridgeIsMadeOnceUntilStopped) {
    // The second call returns the bridge that exists, and its own options go unused. Message "g1"
    // gives alice a session, which the stop writes to the file and the third bridge reads back.
    // first can still be asked after the stop because the test holds a share of it.
    auto first = start_wecom_bridge_background(options());
    auto second = start_wecom_bridge_background(options());
    EXPECT_EQ(first, second);
    EXPECT_EQ(get_wecom_bridge(), first);
    ASSERT_TRUE(robot.wait_frame("aibot_subscribe"));
    robot.push_message(text_body("g1", "once", "alice"));
    ASSERT_TRUE(robot.wait_frame("aibot_respond_msg"));
    EXPECT_EQ(robot.connections(), 1);

    stop_wecom_bridge_now();
    EXPECT_EQ(get_wecom_bridge(), nullptr);
    EXPECT_FALSE(first->is_running());
    auto third = start_wecom_bridge_background(options());
    EXPECT_NE(third, first);
    ASSERT_TRUE(robot.wait_frame("aibot_subscribe", 2));
    EXPECT_TRUE(third->get_session_id("alice").has_value()) << "the new bridge read the file the stop wrote";
    test::run_async(stop_wecom_bridge());
    EXPECT_EQ(get_wecom_bridge(), nullptr);
}

// ---- the application's agent --------------------------------------------------------------------------

TEST_F(WecomBridgeTest, TheApplicationsAgentAnswersFromTheModelServer) {
    using F = test::FakeOpenAIServer;
    F model;
    // Written here in full because write_config() adds no model settings.
    auto user = config::ConfigManager::minimal_user_config();
    user["llm"] = {{"active_profile", "test"},
                   {"profiles", {{"test", {{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", model.base_url()}, {"timeout", 5}}}}}};
    user["im"]["wecom"] = {{"bot_id", "bot-1"}, {"secret", "s3cret"}, {"ws_url", robot.url()}};
    test::write_file(config::g_config.user_config_path(), user.dump(2));
    config::g_config.load();
    // The application's agent stores its conversations through the chat manager, so that gets the
    // test's database, where scalar() can count the rows.
    chat::ChatManager::initialize(manager());

    auto o = options();
    o.base.agent_factory = {};  // the application's agent
    // Two model answers are queued in the order they are used: a plain JSON reply that picks the
    // direct mode, then the streamed answer, whose pieces "你好，" and "Alice!" must reach the chat
    // joined into one text.
    model.reply_text(R"({"mode": "direct", "task": "greet"})");
    model.reply_stream({F::text_chunk("你好，"), F::text_chunk("Alice!"), F::finish_chunk("stop", F::usage(7, 3))});

    WecomBridge bridge(o);
    bridge.start_in_background();
    ASSERT_TRUE(robot.wait_frame("aibot_subscribe"));
    const auto req = robot.push_message(text_body("e1", "hello agent", "alice", "grp-2"));
    const auto reply = robot.wait_frame("aibot_respond_msg", 1, 30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->frame["headers"]["req_id"], req);
    EXPECT_EQ(reply->frame["body"]["stream"]["content"], "你好，Alice!");
    EXPECT_EQ(reply->frame["body"]["chatid"], "grp-2");
    EXPECT_NE(model.bodies().back().dump().find("hello agent"), std::string::npos);

    // The exchange is stored in the sender's session, with where it came from.
    const auto session = bridge.get_session_id("alice");
    ASSERT_TRUE(session);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations WHERE session_id = '" + *session + "'"), 2);
    bridge.stop_now();
}

}  // namespace wecom_bridge_itest
}  // namespace tovalin::im
