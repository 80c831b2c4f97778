// The Feishu bridge against the fake Feishu platform and long connection, with a scripted agent: answers
// go privately to the sender, blank and late messages are dropped, the sender-to-session file survives a
// restart, the allow-list refuses strangers, and the process-wide bridge is made once. The application's
// own agent answers through the fake model server and its exchange lands in the chat store.

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/tovalin_r/core/protocol/events.h"
#include "foundation/storage/storage_fixture.h"
#include "im/feishu_bridge.h"
#include "middleware/config/config_manager.h"
#include "support/im/feishu_fake.h"
#include "shared/chat/chat_manager.h"
#include "support/fake_llm_servers.h"
#include "support/im/feishu_ws_fake.h"
#include "support/log_capture.h"
#include "support/poll_until.h"
#include "support/run_async.h"
#include "utils/file_io.h"
#include "utils/text.h"

namespace tovalin::im {
namespace feishu_bridge_itest {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent::AGUIEventType;
using test::FeishuFake;
using test::FeishuWsFake;

// Answers "echo: {content}" ("silence" gets no answer). While `hold` is set a run waits, without
// blocking its loop, until the test clears it.
class EchoAgent : public BridgeAgent {
public:
    // Runs on the bridge's loop as a coroutine: it notes the text, counts the run, waits out
    // `hold`, then passes a start and a finish event to `sink`. The finish event carries the whole
    // answer in `outputText`, so "hello" comes back as "echo: hello".
    asio::awaitable<void> reply_stream(std::string, std::string content, agent::RunEventSink sink) override {
        {
            // The lock's scope closes before the first `co_await`. Held across a suspension, the
            // mutex would stay locked while the coroutine sleeps and block a test thread calling
            // `contents()`.
            std::lock_guard lock(mutex);
            seen.push_back(content);
        }
        // Raised only after the text is stored, so a test that sees the count go up already finds
        // the message in `contents()`.
        ++started;
        asio::steady_timer tick(co_await asio::this_coro::executor);
        // A timer wait suspends the coroutine instead of the thread, so the loop can serve other
        // work during a held run. It is also the point at which a cancelled run can end.
        while (hold.load()) {
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(asio::use_awaitable);
        }
        Json finished = Json::object();
        // "silence" still finishes as a normal run, only with an empty output, which tests that an
        // empty answer is not sent as a blank message.
        finished["outputText"] = content == "silence" ? std::string() : "echo: " + content;
        auto started_event = agent::build_event(AGUIEventType::RUN_STARTED, "run", "t");
        auto finished_event = agent::build_event(AGUIEventType::RUN_FINISHED, "run", "t", finished);
        co_await sink(started_event);
        co_await sink(finished_event);
    }
    // Returns a copy made under the lock, so the caller can compare it while a run on another
    // thread appends.
    std::vector<std::string> contents() {
        std::lock_guard lock(mutex);
        return seen;
    }

    // Atomic because the test thread sets it while a run on the bridge's thread reads it.
    std::atomic<bool> hold{false};
    std::atomic<int> started{0};

private:
    std::mutex mutex;
    std::vector<std::string> seen;
};

// Every test gets a new fixture, so the run counter, the connection count and the list of sent
// messages start from zero. The tests compare against absolute numbers and depend on that.
class FeishuBridgeTest : public test::StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        // Cleared so that Feishu settings from the machine running the tests cannot mix with the
        // config file written below.
        for (const char* name : {"FEISHU_APP_ID", "FEISHU_APP_SECRET", "FEISHU_WEBHOOK_URL", "FEISHU_BASE_URL", "IM_PLATFORM"})
            set_env(name, std::nullopt);
        // The long connection's look-up route is put on the REST fake's own server, so the single
        // `base_url` in the options serves both the look-up and the sending. It has to be there
        // before a bridge starts.
        ws.install_discovery(fake.server());
        write_config({});
        // Only the path is set here. Tests that seed a session file create the directory
        // themselves first.
        workspace = home() / "ws";
    }
    // Writes the whole user config anew and reloads the global one, so a second call replaces what
    // `SetUp` wrote. Call it before constructing the bridge under test. An empty `allowed` list
    // admits everyone: alice and bob are answered under it.
    void write_config(std::vector<std::string> allowed, std::optional<std::string> model_url = std::nullopt) {
        auto user = config::ConfigManager::minimal_user_config();
        if (model_url) {
            user["llm"] = Json{{"active_profile", "test"},
                               {"profiles", {{"test", {{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", *model_url}, {"timeout", 5}}}}}};
        }
        user["im"]["feishu"] = Json{{"app_id", FeishuFake::kAppId},
                                    {"app_secret", FeishuFake::kAppSecret},
                                    {"base_url", fake.base_url()},
                                    {"allowed_senders", allowed}};
        test::write_file(config::g_config.user_config_path(), utils::json_dumps(user));
        config::g_config.load();
    }
    // Bridges built from these options in one test share the agent, the database and the
    // workspace. That sharing is what lets a second bridge pick up the session file of the first.
    FeishuBridgeOptions options() {
        FeishuBridgeOptions o;
        // The shared pointer is captured by value, so the factory keeps the agent alive by itself
        // and hands the same instance to each bridge, where the test can inspect it.
        o.base.agent_factory = [a = agent] { return a; };
        o.base.db = manager();
        o.receiver.base_url = fake.base_url();
        o.receiver.reconnect_interval = std::chrono::milliseconds(50);
        o.receiver.reconnect_nonce = std::chrono::milliseconds(1);
        o.workspace_dir = workspace;
        return o;
    }
    // The grace is how long a stop waits for a run in progress before cancelling it.
    FeishuBridgeOptions options_with_grace(std::chrono::milliseconds grace) {
        auto o = options();
        o.receiver.callback_grace = grace;
        return o;
    }
    // Once the bridge is connected: a message whose run holds until the test lets it go, and its run begun.
    void hold_a_run(const std::string& text) {
        // A failed ASSERT leaves only this helper, not the test, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(ws.wait_for_connections(1));
        // Set before the push; otherwise the run could finish before the test sees it. The check
        // for exactly 1 below also means no other run may have begun earlier in the test.
        agent->hold = true;
        push(text);
        ASSERT_TRUE(test::poll_until([&] { return agent->started.load() == 1; }));
    }
    // The `content` field is itself JSON text inside a string, so it is parsed a second time:
    // "{\"text\":\"echo: hello\"}" yields "echo: hello".
    static std::string text_of(const Json& sent) { return Json::parse(sent["content"].get<std::string>())["text"]; }
    std::string push(const std::string& text, const std::string& from = "ou_alice", const std::string& chat_type = "p2p") {
        return ws.push_message({{"content", utils::json_dumps(Json{{"text", text}})},
                                {"chat_id", chat_type == "group" ? "oc_group" : "oc_p2p"},
                                {"chat_type", chat_type}},
                               1, from);
    }

    FeishuFake fake;
    FeishuWsFake ws;
    std::shared_ptr<EchoAgent> agent = std::make_shared<EchoAgent>();
    fs::path workspace;
};

TEST_F(FeishuBridgeTest, BackgroundBridgeAnswersPrivatelyAndDropsBlankAndLateMessages) {
    FeishuBridge bridge(options());
    bridge.start_in_background();
    ASSERT_TRUE(ws.wait_for_connections(1));

    // The messages that should get no answer are pushed ahead of "hello". Waiting for the answer
    // to "hello" therefore gives a wrong run or reply time to show up in the exact lists checked
    // below.
    push("   ");
    push("\u3000\t\u3000");  // ideographic spaces count as blank too
    push("from the group", "ou_alice", "group");
    push("silence");
    push("hello", "ou_bob");
    // Five pushes give two answers: the two blank ones never reach the agent, and "silence"
    // reaches it but sends nothing.
    ASSERT_TRUE(fake.wait_for_sent(2));
    EXPECT_TRUE(bridge.is_running());
    const auto sent = fake.sent();
    ASSERT_EQ(sent.size(), 2U);
    // The message came from chat `oc_group`, yet the answer is addressed to the sender's open id.
    EXPECT_EQ(sent[0]["receive_id"], "ou_alice");
    EXPECT_EQ(sent[0]["receive_id_type"], "open_id");
    EXPECT_EQ(text_of(sent[0]), "echo: from the group");
    EXPECT_EQ(sent[1]["receive_id"], "ou_bob");
    EXPECT_EQ(agent->contents(), (std::vector<std::string>{"from the group", "silence", "hello"}));

    bridge.stop_now();
    EXPECT_FALSE(bridge.is_running());
    // The connection is gone after the stop, so the late message is handed straight to the
    // bridge's handler. The counts must stay at three runs and two answers.
    platform::IMIncomingMessage late;
    late.fields = {{"sender_id", "ou_alice"}, {"content", "late"}, {"chat_id", "oc_p2p"}, {"id", "om_late"}};
    test::run_async(bridge._on_raw_message(late));
    EXPECT_EQ(agent->contents().size(), 3U);
    EXPECT_EQ(fake.sent().size(), 2U);
}

TEST_F(FeishuBridgeTest, SessionFileRoundTripKeepsOtherPlatformsAndSurvivesARestart) {
    // The file is seeded before the bridge starts. Feishu senders are keyed by their bare id,
    // while the "dingtalk:" key stands for an entry this bridge does not use but has to write
    // back.
    fs::create_directories(workspace);
    test::write_file(workspace / FeishuBridge::kSessionsFile,
                     R"({"ou_carol": "sess-carol", "dingtalk:staff1": "sess-ding"})");
    {
        // The inner scope destroys the first bridge before the file is read and the second bridge
        // is made.
        FeishuBridge bridge(options());
        bridge.start_in_background();
        ASSERT_TRUE(ws.wait_for_connections(1));
        EXPECT_EQ(bridge.get_session_id("ou_carol"), "sess-carol");
        EXPECT_EQ(bridge.dump_session_mapping().count("dingtalk:staff1"), 1U);
        // Alice is not in the seeded file, so her message makes the bridge create a session, which
        // has to appear in the file beside the two old entries.
        push("你好");
        ASSERT_TRUE(fake.wait_for_sent(1));
        bridge.stop_now();
    }
    const std::string text = *utils::read_regular_file(workspace / FeishuBridge::kSessionsFile);
    const Json saved = Json::parse(text);
    EXPECT_EQ(saved["ou_carol"], "sess-carol");
    EXPECT_EQ(saved["dingtalk:staff1"], "sess-ding");
    ASSERT_TRUE(saved.contains("ou_alice"));
    EXPECT_NE(text.find("\n  \""), std::string::npos) << "indented by two: " << text;

    // A second bridge reuses alice's session from the file.
    FeishuBridge again(options());
    again.start_in_background();
    // The fake counts connections over the whole test, so the second bridge's connection is number
    // 2 although the first has closed.
    ASSERT_TRUE(ws.wait_for_connections(2));
    EXPECT_EQ(again.get_session_id("ou_alice"), saved["ou_alice"].get<std::string>());
    again.stop_now();
}

TEST_F(FeishuBridgeTest, BrokenSessionFileIsLeftInPlaceAndTheBridgeRuns) {
    fs::create_directories(workspace);
    test::write_file(workspace / FeishuBridge::kSessionsFile, "{not json");
    FeishuBridge bridge(options());
    bridge.start_in_background();
    ASSERT_TRUE(ws.wait_for_connections(1));
    // Checked before the push, while no new session exists that could give the bridge a reason to
    // write the file.
    EXPECT_EQ(*utils::read_regular_file(workspace / FeishuBridge::kSessionsFile), "{not json");
    push("still here");
    ASSERT_TRUE(fake.wait_for_sent(1));
    bridge.stop_now();
}

TEST_F(FeishuBridgeTest, SendersOutsideTheAllowListAreRefusedWithoutAnAgentRun) {
    // Replaces the open list from `SetUp`, and has to come before the bridge is built.
    write_config({"ou_boss"});
    FeishuBridge bridge(options());
    bridge.start_in_background();
    ASSERT_TRUE(ws.wait_for_connections(1));
    push("let me in", "ou_stranger");
    push("status", "ou_boss");
    ASSERT_TRUE(fake.wait_for_sent(2));
    // Two sends but one run: the stranger gets the fixed refusal, and only the boss's text appears
    // in the agent's contents.
    const auto sent = fake.sent();
    EXPECT_EQ(sent[0]["receive_id"], "ou_stranger");
    EXPECT_EQ(text_of(sent[0]), FeishuBridge::kNoPermissionReply);
    EXPECT_EQ(text_of(sent[1]), "echo: status");
    EXPECT_EQ(agent->contents(), std::vector<std::string>{"status"});
    bridge.stop_now();
}

TEST_F(FeishuBridgeTest, BlockingStartServesOnTheCallingThreadUntilStopped) {
    FeishuBridge bridge(options());
    // `start()` finishes only when the bridge stops, so `loop.run()` occupies this thread until
    // then. `done.get()` rethrows an exception from the start instead of losing it.
    std::thread runner([&] {
        asio::io_context loop;
        auto done = asio::co_spawn(loop, bridge.start(), asio::use_future);
        loop.run();
        done.get();
    });
    ASSERT_TRUE(ws.wait_for_connections(1));
    push("blocking");
    ASSERT_TRUE(fake.wait_for_sent(1));
    EXPECT_EQ(text_of(fake.sent()[0]), "echo: blocking");
    // Has to come before the join, which would otherwise wait on a loop that is still serving.
    bridge.stop_now();
    runner.join();
    EXPECT_FALSE(bridge.is_running());
}

// A stop while an answer is being written lets that answer reach its sender; the message waiting behind
// it is dropped, and nothing new is taken.
TEST_F(FeishuBridgeTest, StopLetsTheAnswerBeingWrittenReachItsSender) {
    // Ten minutes is far longer than the test takes, so the grace cannot run out and cancel the
    // held run.
    FeishuBridge bridge(options_with_grace(std::chrono::minutes(10)));
    bridge.start_in_background();
    test::LogCapture logs;
    ASSERT_NO_FATAL_FAILURE(hold_a_run("long task"));
    push("waiting", "ou_bob");
    // The log line proves that bob's message has arrived and is waiting behind alice's held run.
    // Stopping earlier could mean it was never received, and the drop would not be tested.
    ASSERT_TRUE(test::poll_until([&] { return logs.contains("[feishu] Message from ou_bob: waiting"); }));

    // `stop_now()` blocks until the held run ends, and this thread has to end that run, so the
    // stop gets its own thread.
    std::jthread stopper([&] { bridge.stop_now(); });
    // The stop has begun once the connection is gone; only then does the run end.
    ASSERT_TRUE(ws.wait_for_client_closes(1));
    agent->hold = false;
    ASSERT_TRUE(fake.wait_for_sent(1));
    stopper.join();
    const auto sent = fake.sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]["receive_id"], "ou_alice");
    EXPECT_EQ(text_of(sent[0]), "echo: long task");
    // Bob's text is absent, so his message was dropped before any run and not merely left
    // unanswered.
    EXPECT_EQ(agent->contents(), std::vector<std::string>{"long task"});
    EXPECT_TRUE(logs.contains("[feishu] Bridge stopped; dropping the message from ou_bob"));
    EXPECT_FALSE(bridge.is_running());
}

// A run that never ends is given its grace and then cancelled: the stop returns, nothing is sent.
TEST_F(FeishuBridgeTest, StopCancelsARunThatOutlastsItsGrace) {
    FeishuBridge bridge(options_with_grace(std::chrono::milliseconds(50)));
    bridge.start_in_background();
    ASSERT_NO_FATAL_FAILURE(hold_a_run("forever"));
    test::LogCapture logs;
    // `hold` is still set here, so this call can return only by giving up on the run after 50 ms.
    bridge.stop_now();
    EXPECT_TRUE(logs.contains("did not end within 50 ms of the stop", spdlog::level::warn));
    EXPECT_TRUE(fake.sent().empty());
    agent->hold = false;
}

// The awaitable stop of the process-wide bridge (the window's /feishu stop, on the agent's loop) waits
// for the answer's grace without holding the caller's loop: a handler queued on that loop behind the
// stop runs while the stop is still waiting (here it is what ends the run).
TEST_F(FeishuBridgeTest, AwaitedStopLeavesTheCallersLoopFree) {
    auto bridge = start_feishu_bridge_background(options_with_grace(std::chrono::seconds(30)));
    ASSERT_NO_FATAL_FAILURE(hold_a_run("long task"));

    asio::io_context caller;
    bool stopped = false;
    bool served_during_stop = false;
    // Nothing runs until `caller.run()`, so the stop is queued first and the posted handler
    // second, both on this one thread. The plain bools therefore need no synchronisation.
    asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<void> {
            co_await stop_feishu_bridge();
            stopped = true;
        },
        asio::detached);
    // If the stop blocked the thread, this handler would run only afterwards, find `stopped` true
    // and record false. With a suspended stop it finds `stopped` false, records true and releases
    // the run the stop is waiting for.
    asio::post(caller, [&] {
        served_during_stop = !stopped;
        agent->hold = false;
    });
    caller.run();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(served_during_stop) << "the stop held the caller's loop";
    EXPECT_EQ(get_feishu_bridge(), nullptr);
    EXPECT_FALSE(bridge->is_running());
    ASSERT_EQ(fake.sent().size(), 1U);
    EXPECT_EQ(text_of(fake.sent()[0]), "echo: long task");
}

// A stop (Ctrl+C) that comes while the blocking start is still making its agent ends that start before
// it connects, and leaves no claim on the app's long connection behind.
TEST_F(FeishuBridgeTest, StopBeforeTheStartReachesItsReceiverEndsTheStart) {
    // `entered` tells the test that the start is inside the factory; `release` lets the factory
    // return. The future is shared because the factory lambda must be copyable, which a plain
    // future is not.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto o = options();
    o.base.agent_factory = [a = agent, &entered, released]() -> std::shared_ptr<BridgeAgent> {
        // A promise can be set only once, so a second call of the factory would throw here.
        entered.set_value();
        released.wait();
        return a;
    };
    FeishuBridge bridge(o);
    // Lets the test wait for the end of the start with a time limit, which joining a thread does
    // not offer.
    std::promise<void> start_returned;
    auto returned = start_returned.get_future();
    std::thread runner([&] {
        asio::io_context loop;
        auto done = asio::co_spawn(loop, bridge.start(), asio::use_future);
        loop.run();
        done.get();
        start_returned.set_value();
    });
    entered.get_future().wait();
    // The factory is still blocked and is released only by the next line, so this stop must return
    // without waiting for the start.
    bridge.stop_now();
    release.set_value();
    const bool ended = returned.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) bridge.stop_now();  // a start that missed the stop runs until stopped again
    runner.join();
    EXPECT_TRUE(ended) << "the start missed the stop and connected";
    EXPECT_EQ(ws.connections(), 0);
    EXPECT_FALSE(bridge.is_running());
    // A claim on the same app under another name finds no other owner, which shows that the
    // abandoned start holds none.
    platform::FeishuConnectionClaim other(FeishuFake::kAppId, "another");
    EXPECT_EQ(other.other_owner(), "");
}

TEST_F(FeishuBridgeTest, ProcessWideBridgeIsMadeOnceUntilStopped) {
    auto first = start_feishu_bridge_background(options());
    // The first bridge is still running, so this call returns it and makes no new one; the
    // connection count of 1 below confirms that.
    auto second = start_feishu_bridge_background(options());
    EXPECT_EQ(first, second);
    EXPECT_EQ(get_feishu_bridge(), first);
    ASSERT_TRUE(ws.wait_for_connections(1));
    push("once");
    ASSERT_TRUE(fake.wait_for_sent(1));
    EXPECT_EQ(ws.connections(), 1);

    stop_feishu_bridge_now();
    EXPECT_EQ(get_feishu_bridge(), nullptr);
    EXPECT_FALSE(first->is_running());
    auto third = start_feishu_bridge_background(options());
    // `first` still holds the old bridge, so its address cannot be reused and the comparison
    // really tells two objects apart.
    EXPECT_NE(third, first);
    ASSERT_TRUE(ws.wait_for_connections(2));
    EXPECT_TRUE(third->get_session_id("ou_alice").has_value()) << "the new bridge read the file the stop wrote";
    // The first bridge was ended by the blocking stop, this one by the awaitable stop; both must
    // clear the process-wide pointer.
    test::run_async(stop_feishu_bridge());
    EXPECT_EQ(get_feishu_bridge(), nullptr);
}

TEST_F(FeishuBridgeTest, TheApplicationsAgentAnswersThroughTheModelServerAndTheChatIsStored) {
    using F = test::FakeOpenAIServer;
    F model;
    write_config({}, model.base_url());
    // The chat manager is process-wide, so it is pointed at this test's database, where the row
    // count at the end looks.
    chat::ChatManager::initialize(manager());
    // Restores the chat manager even when an ASSERT leaves the test early. It is declared before
    // the bridge and so is destroyed after it, which keeps the test's store in place while the
    // bridge exists.
    struct ResetChat {
        ~ResetChat() { chat::ChatManager::initialize(); }
    } reset_chat;
    // The scripted replies are used in order: first one complete JSON reply, then the stream. The
    // two text chunks have to reach the sender joined as one message.
    model.reply_text(Json{{"mode", "direct"}, {"task", "greet"}}.dump());
    model.reply_stream({F::text_chunk("你好，"), F::text_chunk("我是助手"), F::finish_chunk("stop", F::usage(7, 3))});

    auto o = options();
    o.base.agent_factory = {};  // the application's agent
    FeishuBridge bridge(o);
    bridge.start_in_background();
    ASSERT_TRUE(ws.wait_for_connections(1));
    push("你好", "ou_alice", "group");
    ASSERT_TRUE(fake.wait_for_sent(1, std::chrono::seconds(30)));
    const auto sent = fake.sent();
    EXPECT_EQ(sent[0]["receive_id"], "ou_alice");
    EXPECT_EQ(text_of(sent[0]), "你好，我是助手");
    // The model saw the sender's words.
    ASSERT_FALSE(model.bodies().empty());
    EXPECT_NE(model.bodies().back().dump().find("你好"), std::string::npos);
    bridge.stop_now();

    const auto session = bridge.get_session_id("ou_alice");
    ASSERT_TRUE(session.has_value());
    // Two rows for one exchange: the user's message and the assistant's answer, both under the
    // session the bridge gave alice.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations WHERE session_id = '" + *session + "'"), 2);
}

}  // namespace feishu_bridge_itest
}  // namespace tovalin::im
