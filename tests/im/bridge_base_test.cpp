// The bridge base against a real chat database and an agent that replays scripted run events.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/tovalin_r/core/protocol/events.h"
#include "foundation/storage/storage_fixture.h"
#include "im/bridge_base.h"
#include "shared/chat/conversation_manager.h"
#include "shared/chat/session_manager.h"
#include "support/run_async.h"
#include "utils/text.h"

namespace asio = boost::asio;
using tovalin::agent::AGUIEventType;
using tovalin::agent::Event;
using tovalin::im::Json;

namespace tovalin::im {
namespace {

Event ev(AGUIEventType type, Json payload = Json::object()) { return agent::build_event(type, "run-1", "t", payload); }

// Replays one script per run; records the order in which runs start and end.
class ScriptedAgent : public BridgeAgent {
public:
    // One inner list per run. At least one script must be set before a run reaches the replay,
    // because the index there is capped at size() - 1, which wraps around for an empty list.
    std::vector<std::vector<Event>> scripts;
    // "start" is logged before the agent can throw and "end" only after the sink has taken the
    // last event, so a failed run leaves a start without an end.
    std::vector<std::string> log;
    // Filled first in each run, even one that throws, so back() names the session of the latest
    // run.
    std::vector<std::string> sessions;
    bool throw_before = false;
    std::chrono::milliseconds pause{0};

    asio::awaitable<void> reply_stream(std::string session_id, std::string content, agent::RunEventSink sink) override {
        sessions.push_back(session_id);
        log.push_back("start " + content);
        if (throw_before) throw std::runtime_error("agent broke");
        // A real suspension lets other coroutines on the same io_context run in the middle of this
        // one, which the ordering test depends on.
        if (pause.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, pause);
            co_await timer.async_wait(asio::use_awaitable);
        }
        // The cap repeats the last script: with one script set, runs 0, 1 and 2 all replay index
        // 0. run_ keeps counting when a test swaps in new scripts, so the cap also keeps
        // table-driven cases on their single current script.
        const std::size_t index = std::min(run_++, scripts.size() - 1);
        for (const auto& event : scripts[index]) co_await sink(event);
        log.push_back("end " + content);
    }

private:
    std::size_t run_ = 0;
};

// Builds a successful run. Without steps it is exactly two events, RUN_STARTED and RUN_FINISHED, a
// count the callback test relies on.
std::vector<Event> answer(const std::string& text, std::vector<std::int64_t> steps = {}) {
    std::vector<Event> events{ev(AGUIEventType::RUN_STARTED)};
    for (auto s : steps) events.push_back(ev(AGUIEventType::STEP_STARTED, {{"step", s}, {"name", "s"}}));
    events.push_back(ev(AGUIEventType::RUN_FINISHED, {{"outputText", text}, {"usage", {{"total_tokens", 42}}}}));
    return events;
}

class TestBridge : public IMBridgeBase {
public:
    using IMBridgeBase::IMBridgeBase;
    void per_channel() { sessions_per_channel_ = true; }
    asio::awaitable<void> on_message(std::string, std::string, Json) override { co_return; }
    asio::awaitable<void> send_reply(std::string, std::string, Json) override { co_return; }
};

class BridgeBaseTest : public test::StorageTest {
protected:
    std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>();

    // Each call builds a new bridge on the same database and the same agent. Bridges in one test
    // share stored sessions but not each other's memory, which lets the tests tell a cached
    // session from a database lookup.
    std::unique_ptr<TestBridge> bridge(const std::string& platform = "feishu") {
        IMBridgeOptions options;
        options.agent_factory = [a = agent] { return a; };
        options.db = manager();
        return std::make_unique<TestBridge>(platform, options);
    }
    chat::SessionManager sessions() { return chat::SessionManager(manager()); }
    std::vector<chat::ConversationInfo> turns(const std::string& session_id) {
        return chat::ConversationManager(manager()).list_by_session(session_id);
    }
};

// The repeated character takes three bytes in UTF-8, so fifty of them are 150 bytes and a cut by
// bytes would show. Fifty code points stay whole; with fifty-one, the last is replaced by three
// dots.
TEST_F(BridgeBaseTest, TitlesAreCutAtFiftyCodePoints) {
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "你";
    const std::string fifty_one = fifty + "好";
    struct Case {
        std::string text;
        std::string title;
    };
    for (const auto& c : {Case{fifty, fifty}, Case{fifty_one, fifty + "..."}, Case{"short", "short"}}) {
        auto b = bridge();
        agent->scripts = {answer(c.text)};
        // The byte length goes into the sender name, giving u-150, u-153 and u-5, so each case has
        // its own session and the count of two turns below holds.
        const auto reply = test::run_async(b->process_with_agent("u-" + std::to_string(c.text.size()), c.text));
        EXPECT_EQ(reply, c.text);
        const auto stored = turns(agent->sessions.back());
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored[0].role, "user");
        EXPECT_EQ(stored[0].title, c.title);
        EXPECT_EQ(stored[1].role, "assistant");
        EXPECT_EQ(stored[1].title, c.title);
        EXPECT_EQ(stored[1].content, c.text);
    }
}

TEST_F(BridgeBaseTest, RunOutcomesTable) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::string reply;
        bool stored;
    };
    // An error decides the reply even when a RUN_FINISHED with text follows it, and no assistant
    // turn is kept. Server addresses are removed together with the "at" or the brackets around
    // them, while the rest of the message stays. An empty final text also leaves only the user
    // turn.
    const std::vector<Case> cases{
        {"answer", answer("hello"), "hello", true},
        {"error without finish", {ev(AGUIEventType::RUN_STARTED), ev(AGUIEventType::RUN_ERROR, {{"message", "boom"}})},
         "处理出错：boom", false},
        {"error then finish",
         {ev(AGUIEventType::RUN_STARTED), ev(AGUIEventType::RUN_ERROR, {{"message", "boom"}}),
          ev(AGUIEventType::RUN_FINISHED, {{"outputText", "Error: boom"}})},
         "处理出错：boom", false},
        {"error without message", {ev(AGUIEventType::RUN_ERROR)}, "处理出错：Unknown error", false},
        {"error naming the model server",
         {ev(AGUIEventType::RUN_ERROR, {{"message", "profile 'local' at http://10.0.0.5:8000/v1: connection refused"}})},
         "处理出错：profile 'local': connection refused", false},
        {"address in brackets",
         {ev(AGUIEventType::RUN_ERROR, {{"message", "model server unreachable (https://llm.example:443/v1/chat)"}})},
         "处理出错：model server unreachable", false},
        {"empty final text", answer(""), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = bridge();
        agent->scripts = {c.events};
        EXPECT_EQ(test::run_async(b->process_with_agent(std::string("sender-") + c.name, "question")), c.reply);
        const auto stored = turns(agent->sessions.back());
        ASSERT_EQ(stored.size(), c.stored ? 2u : 1u);
        EXPECT_EQ(stored[0].content, "question");
    }
}

TEST_F(BridgeBaseTest, AssistantTurnCarriesStepsTokensAndReplyTo) {
    auto b = bridge();
    auto events = answer("done", {1, 3, 2});
    // Lands between steps 1 and 3. The expected 3 rules out counting every STEP_STARTED, which
    // would give 4, and taking the last number, which would give 2.
    events.insert(events.begin() + 2, ev(AGUIEventType::STEP_STARTED, {{"name", "no step"}}));
    agent->scripts = {events};
    Json meta{{"channel", "feishu"}};
    EXPECT_EQ(test::run_async(b->process_with_agent("u", "q", nullptr, meta)), "done");
    const auto stored = turns(agent->sessions.back());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].meta_info, meta);
    const Json& m = stored[1].meta_info;
    EXPECT_EQ(m["reply_to"], stored[0].id);
    EXPECT_EQ(m["steps"], 3);
    EXPECT_EQ(m["tokens"], 42);
    EXPECT_TRUE(m["duration_seconds"].is_number());
}

TEST_F(BridgeBaseTest, FailingCallbackAndFailingAgent) {
    auto b = bridge();
    agent->scripts = {answer("still here")};
    int seen = 0;
    // Throws on each event. Two calls for the two events of answer() show that the first failure
    // neither ends the run nor switches the callback off.
    auto reply = test::run_async(b->process_with_agent("u", "q", [&](const Event&) {
        ++seen;
        throw std::runtime_error("callback broke");
    }));
    EXPECT_EQ(reply, "still here");
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(turns(agent->sessions.back()).size(), 2u);

    agent->throw_before = true;
    // The exception's own text stays out of the reply, unlike the message of a RUN_ERROR event.
    // The same sender continues the same session, so the count goes from two turns to three.
    EXPECT_EQ(test::run_async(b->process_with_agent("u", "again")), "处理出错，请稍后重试。");
    EXPECT_EQ(turns(agent->sessions.back()).size(), 3u);  // the user turn stays stored
}

TEST_F(BridgeBaseTest, ConcurrentCallsAreServedInOrder) {
    auto b = bridge();
    // Without a pause each run might finish before the next begins, and the log would be in order
    // even with no queueing.
    agent->pause = std::chrono::milliseconds(5);
    agent->scripts = {answer("a")};
    asio::io_context io;
    std::vector<std::string> replies;
    for (const char* text : {"first", "second", "third"}) {
        // text is copied because the loop variable changes before the coroutines run; the
        // references stay valid because io.run() finishes inside this scope.
        asio::co_spawn(io, [&, text]() -> asio::awaitable<void> {
            replies.push_back(co_await b->process_with_agent("same", text));
        }, asio::detached);
    }
    io.run();
    EXPECT_EQ(agent->log, (std::vector<std::string>{"start first", "end first", "start second", "end second",
                                                     "start third", "end third"}));
    // A call that threw would show as a missing reply, since detached discards the exception.
    EXPECT_EQ(replies.size(), 3u);
    // One new sender sending three at once still gets one session.
    EXPECT_EQ(agent->sessions[0], agent->sessions[2]);
    EXPECT_EQ(sessions().list_recent(100).size(), 1u);
}

TEST_F(BridgeBaseTest, SessionsAreFoundCachedAndReplaced) {
    auto feishu = bridge("feishu");
    auto dingtalk = bridge("dingtalk");
    const auto first = test::run_async(feishu->_get_or_create_session("alice"));
    EXPECT_EQ(test::run_async(feishu->_get_or_create_session("alice")), first);
    EXPECT_EQ(feishu->get_session_id("alice"), first);
    // The same sender on another platform gets a session of its own.
    EXPECT_NE(test::run_async(dingtalk->_get_or_create_session("alice")), first);
    // A fresh bridge finds the stored session by its metadata.
    EXPECT_EQ(test::run_async(bridge("feishu")->_get_or_create_session("alice")), first);
    const auto info = sessions().get(first);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, "feishu: alice");
    EXPECT_EQ(info->metadata["platform"], "feishu");

    // A deleted cached session is dropped from the cache and replaced.
    ASSERT_TRUE(sessions().delete_(first));
    // The old id is still in the bridge's memory here, so the lookup has to notice that its
    // session is gone from the database.
    const auto second = test::run_async(feishu->_get_or_create_session("alice"));
    EXPECT_NE(second, first);
    EXPECT_EQ(feishu->get_session_id("alice"), second);
}

TEST_F(BridgeBaseTest, SessionOlderThanTheHundredMostRecentIsNotFound) {
    // This bridge is a temporary and its cache goes with it, so the last lookup has to search the
    // database.
    const auto old = test::run_async(bridge()->_get_or_create_session("bob"));
    auto sm = sessions();
    for (int i = 0; i < 100; ++i) sm.create("other " + std::to_string(i));
    // Backdating puts bob's session in place 101, behind the hundred others, whatever timestamps
    // the quick inserts got.
    raw().exec("UPDATE sessions SET updated_at = '2000-01-01 00:00:00' WHERE id = '" + old + "'");
    EXPECT_NE(test::run_async(bridge()->_get_or_create_session("bob")), old);
}

TEST_F(BridgeBaseTest, ChannelSessionsAreKeptApart) {
    auto b = bridge("gateway");
    b->per_channel();
    // Made by a bridge without per_channel(), so the channel lookups below meet an existing
    // session of the same sender that they must pass over.
    const auto legacy = test::run_async(bridge("gateway")->_get_or_create_session("42"));
    const auto wechat = test::run_async(b->_get_or_create_session("42", std::string("wechat")));
    const auto feishu = test::run_async(b->_get_or_create_session("42", std::string("feishu")));
    EXPECT_NE(wechat, legacy);  // a session without a channel is not reused
    EXPECT_NE(wechat, feishu);
    EXPECT_EQ(b->dump_session_mapping().at("gateway:wechat:42"), wechat);
    EXPECT_EQ(sessions().get(wechat)->metadata["channel"], "wechat");
    EXPECT_EQ(test::run_async(bridge("gateway")->_get_or_create_session("42", std::string("feishu"))), feishu);

    agent->scripts = {answer("hi")};
    // Here the channel comes from the message metadata, and it has to lead to the session made by
    // the direct lookup above.
    test::run_async(b->process_with_agent("42", "q", nullptr, Json{{"channel", "wechat"}}));
    EXPECT_EQ(agent->sessions.back(), wechat);
}

TEST_F(BridgeBaseTest, LoadSessionMappingPrefixesBareKeys) {
    auto b = bridge("feishu");
    // A key with no colon gets the bridge's platform in front, so ou_1 becomes feishu:ou_1;
    // dingtalk:7 already has a prefix and is kept as it is.
    b->load_session_mapping({{"ou_1", "s1"}, {"dingtalk:7", "s2"}});
    // A second load merges: s3 takes the place of s1 under the same key and dingtalk:7 survives,
    // leaving two entries.
    b->load_session_mapping({{"ou_1", "s3"}});
    const auto dump = b->dump_session_mapping();
    EXPECT_EQ(dump.at("feishu:ou_1"), "s3");
    EXPECT_EQ(dump.at("dingtalk:7"), "s2");
    EXPECT_EQ(dump.size(), 2u);
    EXPECT_EQ(b->get_session_id("ou_1"), "s3");
}

}  // namespace
}  // namespace tovalin::im
