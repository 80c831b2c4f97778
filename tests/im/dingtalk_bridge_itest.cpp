// The DingTalk bridge against the fake DingTalk (stream connection and open API) on 127.0.0.1: answers
// go into the group or to the sender, the platform gets its acknowledgement before the agent has
// finished, blank and late messages are dropped, the sender-to-session file survives a restart, the
// allow-list refuses strangers, and the process-wide bridge is made once. One test drives the real agent
// against the fake model server.

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/tovalin_r/core/protocol/events.h"
#include "foundation/storage/storage_fixture.h"
#include "im/dingtalk_bridge.h"
#include "middleware/config/config_manager.h"
#include "shared/chat/chat_manager.h"
#include "support/fake_llm_servers.h"
#include "support/im/dingtalk_fake.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/poll_until.h"
#include "support/run_async.h"
#include "utils/file_io.h"
#include "utils/text.h"

namespace tovalin::im {
namespace dingtalk_bridge_itest {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent::AGUIEventType;
using namespace std::chrono_literals;

// Answers are recognised by these two paths: sent() keeps requests to them and ignores whatever
// else the bridge asks of the fake API.
constexpr const char* kOneToOne = "/v1.0/robot/oToMessages/batchSend";
constexpr const char* kGroup = "/v1.0/robot/groupMessages/send";

// Answers "echo: {content}" ("silence" answers nothing, "fail" ends in a run error). While `gate` is closed a run waits (on its
// loop, without blocking it) until the test opens it.
class ScriptedAgent : public BridgeAgent {
public:
    // A run notes the content, waits for the gate, then emits RUN_STARTED followed by either
    // RUN_ERROR or RUN_FINISHED. The strings are taken by value so that they live in the coroutine
    // frame across the suspensions.
    asio::awaitable<void> reply_stream(std::string, std::string content, agent::RunEventSink sink) override {
        {
            // The lock has its own block so that it is released before the first co_await. Held
            // across a suspension, it would block contents() for as long as the gate is closed.
            std::lock_guard lock(mutex_);
            seen_.push_back(content);
        }
        // Counted after the content is stored, so a test that sees the count can also find the
        // message in contents().
        ++started;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!gate_open) {
            timer.expires_after(2ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        auto started_event = agent::build_event(AGUIEventType::RUN_STARTED, "run", "t");
        co_await sink(started_event);
        if (content == "fail") {
            auto error_event = agent::build_event(AGUIEventType::RUN_ERROR, "run", "t", Json{{"message", "boom"}});
            co_await sink(error_event);
        } else {
            Json finished = Json::object();
            // An empty outputText is still a finished run, and the bridge is expected to send
            // nothing for it.
            finished["outputText"] = content == "silence" ? std::string() : "echo: " + content;
            auto finished_event = agent::build_event(AGUIEventType::RUN_FINISHED, "run", "t", finished);
            co_await sink(finished_event);
        }
        // Failed and silent runs are counted as well, so this is the number of messages that got
        // through to the agent, not the number of answers.
        ++finished_runs;
    }
    std::vector<std::string> contents() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // The counters and the gate are atomic because the test thread uses them while runs are active
    // on the bridge's loop.
    std::atomic<bool> gate_open{true};
    std::atomic<int> started{0};
    std::atomic<int> finished_runs{0};

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

struct Sent {
    std::string path;
    nlohmann::json body;
    // msgParam is a string that itself holds JSON, so it has to be parsed a second time to reach
    // the text.
    std::string text() const { return nlohmann::json::parse(body["msgParam"].get<std::string>())["content"]; }
};

// The configuration points the bridge at the fake service, and options() hands it the scripted
// agent. Both are members, so they outlive the bridges that tests hold as locals.
class DingtalkBridgeTest : public test::StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        // Removes settings of the machine running the tests, so that the written configuration is
        // the only source of credentials and addresses.
        for (const char* name : {"DINGTALK_APP_KEY", "DINGTALK_APP_SECRET", "DINGTALK_WEBHOOK_URL",
                                 "DINGTALK_WEBHOOK_SECRET", "DINGTALK_BASE_URL"})
            set_env(name, std::nullopt);
        write_config(dingtalk_section({}));
        workspace = home() / "ws";
    }
    // An empty list admits everybody, as the tests with unlisted senders show; a non-empty one
    // admits only the ids it names.
    Json dingtalk_section(std::vector<std::string> allowed) {
        return Json{{"app_key", fake.options().app_key},
                    {"app_secret", fake.options().app_secret},
                    {"base_url", fake.base_url()},
                    {"allowed_senders", allowed}};
    }
    // A null section is left out of the file altogether. The file is written first and then
    // loaded, so the global configuration matches it; tests do this before they create a bridge.
    void write_config(Json dingtalk, Json llm = nullptr) {
        auto user = config::ConfigManager::minimal_user_config();
        if (!dingtalk.is_null()) user["im"]["dingtalk"] = std::move(dingtalk);
        if (!llm.is_null()) user["llm"] = std::move(llm);
        test::write_file(config::g_config.user_config_path(), utils::json_dumps(user));
        config::g_config.load();
    }
    DingtalkBridgeOptions options() {
        DingtalkBridgeOptions o;
        // The factory holds its own shared pointer and returns the same agent each time, so a test
        // can inspect the runs of whichever bridge it started.
        o.base.agent_factory = [a = agent] { return a; };
        o.base.db = manager();
        o.workspace_dir = workspace;
        // Short delays keep a reconnect from slowing the tests down.
        o.reconnect_initial = 5ms;
        o.reconnect_max = 20ms;
        return o;
    }
    // A robot message as the platform pushes it; an empty conversation id leaves the field out.
    std::string push(const std::string& text, const std::string& conversation_type = "1",
                     const std::string& conversation_id = "cid-p2p", const std::string& staff = "staff-1") {
        // The counter gives each push its own msgId: "msg-1", "msg-2" and so on.
        nlohmann::json payload{{"conversationType", conversation_type},
                               {"msgId", "msg-" + std::to_string(++pushed)},
                               {"senderNick", "张三"},
                               {"senderStaffId", staff},
                               {"senderId", "$:LWCP_v1:$" + staff},
                               {"msgtype", "text"},
                               {"text", {{"content", text}}}};
        if (!conversation_id.empty()) payload["conversationId"] = conversation_id;
        return fake.push_callback(payload);
    }
    // The answers sent through the open API, in order.
    std::vector<Sent> sent() {
        // Built anew from the fake's request log on each call, so a result is a snapshot that does
        // not grow later.
        std::vector<Sent> out;
        for (const auto& r : fake.rest().requests())
            if (r.path == kOneToOne || r.path == kGroup) out.push_back({r.path, r.json()});
        return out;
    }
    // This waits for at least count answers. A test that must rule out extra ones has to compare
    // the size itself.
    bool wait_for_sent(std::size_t count, std::chrono::milliseconds limit = 20s) {
        return test::poll_until([&] { return sent().size() >= count; }, limit);
    }

    test::DingTalkFake fake;
    std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>();
    fs::path workspace;
    int pushed = 0;
};

TEST_F(DingtalkBridgeTest, AnswersEachMessageOnItsRoadAndDropsBlankAndLateOnes) {
    DingtalkBridge bridge(options());
    bridge.start_in_background();
    ASSERT_TRUE(fake.wait_for_connections(1));
    EXPECT_TRUE(bridge.is_running());

    struct Case {
        const char* text;
        const char* conversation_type;  // "1" one-to-one, "2" group
        const char* conversation_id;
        const char* staff;
        const char* path;        // where the answer goes; empty: no answer
        const char* key;         // the receiver field of that request
        const char* receiver;
        const char* answer;
    };
    // Seven messages, five answers: the blank one never reaches the agent, and "silence" runs
    // without producing text. A group message without a conversation id falls back to its sender,
    // and a failed run is answered with the error text.
    const Case cases[] = {
        {"   ", "1", "cid-p2p", "staff-1", "", "", "", ""},
        {"one to one", "1", "cid-p2p", "staff-1", kOneToOne, "userIds", "staff-1", "echo: one to one"},
        {"in the group", "2", "cid-group", "staff-2", kGroup, "openConversationId", "cid-group", "echo: in the group"},
        {"group without id", "2", "", "staff-3", kOneToOne, "userIds", "staff-3", "echo: group without id"},
        {"silence", "1", "cid-p2p", "staff-1", "", "", "", ""},
        {"fail", "2", "cid-group", "staff-5", kGroup, "openConversationId", "cid-group", "处理出错：boom"},
        {"last", "1", "cid-p2p", "staff-4", kOneToOne, "userIds", "staff-4", "echo: last"},
    };
    std::vector<const Case*> answered;
    for (const auto& c : cases) {
        const auto id = push(c.text, c.conversation_type, c.conversation_id, c.staff);
        // Waiting for the acknowledgement before the next push keeps arrival in table order.
        // Messages that get no answer, including the blank one, must be acknowledged too.
        ASSERT_TRUE(fake.wait_for_reply(id)) << c.text;
        if (*c.path) answered.push_back(&c);
    }
    ASSERT_TRUE(wait_for_sent(answered.size()));
    // Six runs are expected, which is seven messages less the blank one. Waiting for them as well
    // makes the exact count below meaningful, since a surplus answer would have had its chance.
    ASSERT_TRUE(test::poll_until([&] { return agent->finished_runs == 6; }));
    const auto out = sent();
    // This must stop the test on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(out.size(), answered.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Case& c = *answered[i];
        SCOPED_TRACE(c.text);
        EXPECT_EQ(out[i].path, c.path);
        const auto& receiver = out[i].body[c.key];
        // userIds is an array and openConversationId a plain string, so the first element is taken
        // where there is an array.
        EXPECT_EQ(receiver.is_array() ? receiver[0] : receiver, c.receiver);
        EXPECT_EQ(out[i].body["msgKey"], "sampleText");
        EXPECT_EQ(out[i].text(), c.answer);
    }
    EXPECT_EQ(agent->contents(),
              (std::vector<std::string>{"one to one", "in the group", "group without id", "silence", "fail", "last"}));
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();

    bridge.stop_now();
    EXPECT_FALSE(bridge.is_running());
    EXPECT_TRUE(fake.wait_all_closed());
    platform::IMIncomingMessage late;
    late.fields = {{"sender_id", "staff-1"}, {"content", "late"}, {"chat_id", "cid-p2p"}, {"id", "msg-late"}};
    // The connection is closed by now, so the record is passed straight to the handler. Run and
    // answer counts must stay at 6 and 5.
    test::run_async(bridge._on_raw_message_async(late));
    EXPECT_EQ(agent->contents().size(), 6U);
    EXPECT_EQ(sent().size(), answered.size());
}

TEST_F(DingtalkBridgeTest, AcknowledgesAtOnceAndRunsQueuedMessagesInArrivalOrder) {
    // Closed before the first push, so the first run is certain to be held.
    agent->gate_open = false;
    DingtalkBridge bridge(options());
    bridge.start_in_background();
    ASSERT_TRUE(fake.wait_for_connections(1));

    const auto first = push("first");
    ASSERT_TRUE(fake.wait_for_reply(first)) << "the platform waited for the agent";
    // This one comes from another sender in another chat, so the test covers the order across
    // conversations and not just within one.
    const auto second = push("second", "2", "cid-group", "staff-2");
    const auto third = push("third");
    ASSERT_TRUE(fake.wait_for_reply(second));
    ASSERT_TRUE(fake.wait_for_reply(third));
    // Acknowledged while the first run is still held: one run started, none finished, nothing answered.
    ASSERT_TRUE(test::poll_until([&] { return agent->started == 1; }));
    EXPECT_EQ(agent->finished_runs, 0);
    EXPECT_TRUE(sent().empty());

    agent->gate_open = true;
    ASSERT_TRUE(wait_for_sent(3));
    const auto out = sent();
    EXPECT_EQ(out[0].text(), "echo: first");
    EXPECT_EQ(out[1].text(), "echo: second");
    EXPECT_EQ(out[1].path, kGroup);
    EXPECT_EQ(out[2].text(), "echo: third");
    EXPECT_EQ(agent->contents(), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();
    bridge.stop_now();
}

TEST_F(DingtalkBridgeTest, BlockingStartServesOnTheCallersLoopAndAMissingChatTypeIsOneToOne) {
    DingtalkBridge bridge(options());
    // Declared after the bridge and therefore destroyed before it, since the start() coroutine
    // running here uses the bridge.
    test::LoopThread loop;
    // start() does not return while the bridge serves, so it is spawned and its end observed
    // through the future.
    auto done = asio::co_spawn(loop.executor(), bridge.start(), asio::use_future);
    ASSERT_TRUE(fake.wait_for_connections(1));
    ASSERT_TRUE(test::poll_until([&] { return bridge.is_running(); }));

    // A record with no chat_type at all, handed in on the bridge's loop as the receiver would.
    platform::IMIncomingMessage message;
    message.fields = {{"sender_id", "staff-9"}, {"content", "no type"}, {"chat_id", "cid-somewhere"}, {"id", "m-1"}};
    loop.run(bridge._on_raw_message_async(message));
    ASSERT_TRUE(wait_for_sent(1));
    // The record does carry a chat id, yet without a chat type the answer goes to the sender.
    EXPECT_EQ(sent()[0].path, kOneToOne);
    EXPECT_EQ(sent()[0].body["userIds"], nlohmann::json::array({"staff-9"}));

    bridge.stop_now();
    // The wait is bounded, so a start() that never returns fails the test instead of hanging in
    // get(), which would also rethrow an exception from start().
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the blocking start did not return on stop";
    done.get();
}

TEST_F(DingtalkBridgeTest, SessionFileRoundTripKeepsOtherPlatformsAndSurvivesARestart) {
    fs::create_directories(workspace);
    // On disk, this platform's senders are bare ids while other platforms keep their prefix. In
    // memory every key has one, so "staff-7" is loaded as "dingtalk:staff-7" and "feishu:ou_x"
    // stays as it is.
    test::write_file(workspace / DingtalkBridge::kSessionsFile,
                     R"({"staff-7": "sess-seven", "feishu:ou_x": "sess-feishu"})");
    {
        DingtalkBridge bridge(options());
        bridge.start_in_background();
        ASSERT_TRUE(fake.wait_for_connections(1));
        // The fake may count the connection before the bridge reports itself as running, so the
        // state is polled separately.
        ASSERT_TRUE(test::poll_until([&] { return bridge.is_running(); }));
        EXPECT_EQ(bridge.get_session_id("staff-7"), "sess-seven");
        EXPECT_EQ(bridge.dump_session_mapping().count("dingtalk:staff-7"), 1U);
        EXPECT_EQ(bridge.dump_session_mapping().count("feishu:ou_x"), 1U);
        push("你好");
        ASSERT_TRUE(wait_for_sent(1));
        bridge.stop_now();
    }
    const std::string text = *utils::read_regular_file(workspace / DingtalkBridge::kSessionsFile);
    const Json saved = Json::parse(text);
    EXPECT_EQ(saved["staff-7"], "sess-seven");
    EXPECT_EQ(saved["feishu:ou_x"], "sess-feishu");
    ASSERT_TRUE(saved.contains("staff-1"));
    // The prefix is taken off again when saving; a prefixed key here would mean the file changes
    // its form with each restart.
    EXPECT_FALSE(saved.contains("dingtalk:staff-1"));
    EXPECT_NE(text.find("\n  \""), std::string::npos) << "indented by two: " << text;
    EXPECT_EQ(fs::directory_iterator(workspace)->path().filename(), DingtalkBridge::kSessionsFile)
        << "no temporary file left beside it";

    DingtalkBridge again(options());
    again.start_in_background();
    // The fake counts connections over its whole life, so the second bridge brings the total to 2.
    ASSERT_TRUE(fake.wait_for_connections(2));
    ASSERT_TRUE(test::poll_until([&] { return again.is_running(); }));
    // The sender was new in the first run, so the id can only have come from the saved file.
    EXPECT_EQ(again.get_session_id("staff-1"), saved["staff-1"].get<std::string>());
    again.stop_now();
}

TEST_F(DingtalkBridgeTest, BrokenSessionFileIsReportedAndLeftInPlace) {
    fs::create_directories(workspace);
    test::write_file(workspace / DingtalkBridge::kSessionsFile, "{not json");
    test::LogCapture logs;
    DingtalkBridge bridge(options());
    bridge.start_in_background();
    ASSERT_TRUE(fake.wait_for_connections(1));
    // This check does not poll: it relies on the session file being read before the bridge
    // connects.
    EXPECT_TRUE(logs.contains("[dingtalk] Failed to load session mapping", spdlog::level::warn));
    // Checked before the push, because a new sender's session is saved to this same file.
    EXPECT_EQ(*utils::read_regular_file(workspace / DingtalkBridge::kSessionsFile), "{not json");
    push("still here");
    ASSERT_TRUE(wait_for_sent(1));
    EXPECT_EQ(sent()[0].text(), "echo: still here");
}

TEST_F(DingtalkBridgeTest, SendersOutsideTheAllowListAreRefusedWithoutAnAgentRun) {
    write_config(dingtalk_section({"staff-boss"}));
    DingtalkBridge bridge(options());
    bridge.start_in_background();
    ASSERT_TRUE(fake.wait_for_connections(1));
    // The refusal goes where the message came from, here the group, and takes its place in the
    // order ahead of the permitted sender's answer.
    push("let me in", "2", "cid-group", "staff-stranger");
    push("status", "1", "cid-p2p", "staff-boss");
    ASSERT_TRUE(wait_for_sent(2));
    const auto out = sent();
    EXPECT_EQ(out[0].path, kGroup);
    EXPECT_EQ(out[0].text(), DingtalkBridge::kNoPermissionReply);
    EXPECT_EQ(out[1].text(), "echo: status");
    EXPECT_EQ(agent->contents(), std::vector<std::string>{"status"});
    bridge.stop_now();
}

TEST_F(DingtalkBridgeTest, WithoutCredentialsTheBackgroundStartNeverRuns) {
    // Replaces the file written in SetUp by one without a DingTalk section, so there are no
    // credentials to find.
    write_config(nullptr);
    test::LogCapture logs;
    DingtalkBridge bridge(options());
    bridge.start_in_background();
    // The background start reports its failure through the log and not to the caller, so the log
    // is polled.
    ASSERT_TRUE(test::poll_until([&] { return logs.contains("[dingtalk] Failed to init platform", spdlog::level::err); }));
    bridge.stop_now();
    EXPECT_FALSE(bridge.is_running());
    EXPECT_EQ(fake.tickets_issued(), 0U);
}

TEST_F(DingtalkBridgeTest, ProcessWideBridgeIsMadeOnceUntilStopped) {
    auto first = start_dingtalk_bridge_background(options());
    auto second = start_dingtalk_bridge_background(options());
    // The second call must hand back the running bridge. The connection count, taken after a
    // message has been answered, confirms that no second one was opened.
    EXPECT_EQ(first, second);
    EXPECT_EQ(get_dingtalk_bridge(), first);
    ASSERT_TRUE(fake.wait_for_connections(1));
    push("once");
    ASSERT_TRUE(wait_for_sent(1));
    EXPECT_EQ(fake.connections(), 1U);

    stop_dingtalk_bridge_now();
    EXPECT_EQ(get_dingtalk_bridge(), nullptr);
    // The test's own pointer keeps the stopped bridge alive, so it can still be asked. It also
    // makes the comparison with the third one reliable, as the address cannot be reused.
    EXPECT_FALSE(first->is_running());
    auto third = start_dingtalk_bridge_background(options());
    EXPECT_NE(third, first);
    ASSERT_TRUE(fake.wait_for_connections(2));
    ASSERT_TRUE(test::poll_until([&] { return third->is_running(); }));
    EXPECT_TRUE(third->get_session_id("staff-1").has_value()) << "the new bridge read the file the stop wrote";
    // The awaitable form of the stop must clear the process-wide bridge just as the immediate one
    // does.
    test::run_async(stop_dingtalk_bridge());
    EXPECT_EQ(get_dingtalk_bridge(), nullptr);
}

TEST_F(DingtalkBridgeTest, RealAgentAnswersThroughTheFakeModel) {
    using F = test::FakeOpenAIServer;
    F model;
    const Json profile{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", model.base_url()}, {"timeout", 10}};
    write_config(dingtalk_section({}), Json{{"active_profile", "test"}, {"profiles", {{"test", profile}}}});
    // Points the chat manager at the fixture's database, so the stored conversation can be counted
    // with scalar() below.
    chat::ChatManager::initialize(manager());
    // The two model replies are queued in the order the agent asks for them: first the JSON that
    // selects the direct mode, then the streamed answer.
    model.reply_text(Json{{"mode", "direct"}, {"task", "greet"}}.dump());
    model.reply_stream({F::text_chunk("你好，"), F::text_chunk("我在。"), F::finish_chunk("stop")});

    auto o = options();
    o.base.agent_factory = nullptr;  // the application's agent
    {
        DingtalkBridge bridge(o);
        bridge.start_in_background();
        ASSERT_TRUE(fake.wait_for_connections(1));
        push("你好", "2", "cid-group");
        ASSERT_TRUE(wait_for_sent(1, 60s));
        EXPECT_EQ(sent()[0].path, kGroup);
        // The two text chunks must arrive as one message, not as one message each.
        EXPECT_EQ(sent()[0].text(), "你好，我在。");
        const auto session = bridge.get_session_id("staff-1");
        ASSERT_TRUE(session.has_value());
        EXPECT_GE(scalar("SELECT COUNT(*) FROM conversations"), 2) << "question and answer stored";
        bridge.stop_now();
    }
    // Initialised again without the fixture's database, which ends with this test. The block above
    // has already destroyed the bridge that used it.
    chat::ChatManager::initialize();
}

}  // namespace dingtalk_bridge_itest
}  // namespace tovalin::im
