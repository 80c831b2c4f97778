// The smart-robot receiver against the fake long connection on 127.0.0.1: subscription, the message map,
// reply and send frames, back-off with injected time, duplicate pushes and stopping.

#include "middleware/im/im_platform/wecom/receiver.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/im/wecom_fake.h"
#include "support/log_capture.h"
#include "support/poll_until.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "middleware/im/im_platform/platform_config.h"
#include "utils/paths.h"

namespace tovalin::im::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::WecomRobotServer;

// Exactly 32 lowercase hex digits count, so an uppercase or dashed id is rejected. The type is
// checked first because get<std::string>() throws on a JSON value that is not a string; a null
// from an absent field therefore gives false instead of an exception.
bool is_req_id(const nlohmann::ordered_json& v) {
    if (!v.is_string()) return false;
    const auto s = v.get<std::string>();
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Collects what the receiver delivers.
struct Inbox {
    // Guards messages, which the receiver's thread fills while the test thread reads. The hook in
    // also is not covered by it, so set that before the receiver starts.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<IMIncomingMessage> messages;
    // Optional hook, run before the message is stored. If it throws, the message is not recorded,
    // which is how a failing handler is simulated.
    std::function<void(const IMIncomingMessage&)> also;

    // The callback captures this, so the Inbox has to outlive the receiver holding the callback.
    // In the fixture the declaration order sees to that.
    IncomingCallback callback() {
        IncomingCallback cb;
        cb.async = [this](IMIncomingMessage m) -> asio::awaitable<void> {
            // Called before the lock is taken, so a slow or throwing hook neither holds the mutex
            // nor leaves a half-recorded message.
            if (also) also(m);
            std::lock_guard lock(mutex);
            messages.push_back(std::move(m));
            changed.notify_all();
            // Nothing here is awaited, so this statement is what turns the lambda into a coroutine
            // that can yield the awaitable it declares.
            co_return;
        };
        return cb;
    }
    // Waits up to 10 s for at least count messages, and gives false on timeout. Extra messages
    // satisfy it too, so a test that needs an exact number has to compare the contents or the size
    // afterwards.
    bool wait(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return messages.size() >= count; });
    }
    // Hands out a copy made under the lock, because a later push_back may move the stored
    // messages. An index past the end throws std::out_of_range.
    IMIncomingMessage at(std::size_t i) {
        std::lock_guard lock(mutex);
        return messages.at(i);
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};

// Injected time: the clock moves only when the test says so, and each back-off wait is recorded and
// held until the test lets it pass.
struct FakeTime {
    // Atomic because the test thread moves it while the loop thread reads the clock through
    // options.now.
    std::atomic<long long> offset_ms{0};
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> sleeps;
    // How many waits, counted from the first, may finish. With 2 the first two return and the
    // third is held until the value is raised; the default of 1000 in effect holds none.
    std::atomic<std::size_t> allowed{1000};

    // Both functions capture this, so the FakeTime must outlive the receiver and the options that
    // carry them.
    void install(WecomReceiverOptions& options) {
        // The clock starts at the epoch and stands still between calls to advance(). A connection
        // opened and closed without an advance has therefore run for 0 ms, however long it really
        // took.
        options.now = [this] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(offset_ms.load()); };
        options.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            std::size_t index;
            {
                std::lock_guard lock(mutex);
                // The wait is recorded before it is held, so a test can see the requested delay
                // while the receiver is still stuck in it. The index is taken after the push under
                // the same lock, which makes the first wait number 1 and matches the counting of
                // allowed.
                sleeps.push_back(d);
                index = sleeps.size();
            }
            asio::steady_timer poll(co_await asio::this_coro::executor);
            // Polls with a real 1 ms timer instead of blocking, since a blocked loop thread could
            // run neither the other coroutines nor a stop. The limit is read again in every round,
            // so raising allowed releases a held wait.
            while (allowed.load() < index) {
                poll.expires_after(1ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
        };
    }
    void advance(std::chrono::milliseconds d) { offset_ms += d.count(); }
    std::vector<std::chrono::milliseconds> recorded() {
        std::lock_guard lock(mutex);
        return sleeps;
    }
    // Tries 2000 times with 5 ms between, so it gives up after about 10 s. It turns true as soon
    // as the n-th wait has begun, even if that wait is still held.
    bool wait_sleeps(std::size_t n) {
        for (int i = 0; i < 2000; ++i) {
            if (recorded().size() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

// Fixture that runs one receiver as a coroutine on a loop thread against the fake server. The
// member order matters: receiver is declared after inbox and time, so it is destroyed before the
// objects its callbacks point into.
class WecomReceiverTest : public ::testing::Test {
protected:
    WecomRobotServer server;
    Inbox inbox;
    FakeTime time;
    test::LoopThread loop;
    std::unique_ptr<WecomReceiver> receiver;
    std::future<void> running;

    WecomReceiverOptions options() {
        WecomReceiverOptions o;
        o.endpoint = server.url();
        time.install(o);
        return o;
    }
    // Spawns the connection loop on the loop thread, with its end or its exception arriving in
    // running. Assigning receiver destroys the previous one, so an earlier run must have ended
    // before start() is called again.
    void start(WecomReceiverOptions o) {
        receiver = std::make_unique<WecomReceiver>(inbox.callback(), "bot-1", "s3cret", std::move(o));
        running = asio::co_spawn(loop.executor(), receiver->_run_forever(), asio::use_future);
    }
    void start() { start(options()); }
    // Checks valid() first because waiting on a future without shared state is undefined. The
    // future stays usable afterwards, so this can be called repeatedly until get() consumes it.
    bool loop_ended(std::chrono::milliseconds within = 10s) {
        return running.valid() && running.wait_for(within) == std::future_status::ready;
    }
    // Stops the receiver, waits for its coroutine, and stops the loop last, because the coroutine
    // needs a running loop to finish. Tests that already stopped the receiver come through here
    // too, so stop() has to tolerate a second call.
    void TearDown() override {
        if (receiver) receiver->stop();
        if (running.valid()) {
            EXPECT_TRUE(loop_ended());
        }
        loop.stop();
    }
};

// The accepting answer comes once with a cmd and once without, and both must bring the robot
// online. After these two rounds a third start checks the mapping of messages and the frames made
// by their reply functions.
TEST_F(WecomReceiverTest, SubscribesFirstAndMapsGroupAndSingleMessages) {
    // Each start subscribes once, so a round waits for its own numbered subscription (a count of the
    // connections taken after the start may already include the new one).
    std::size_t round = 0;
    for (auto answer : {WecomRobotServer::Subscribe::accept, WecomRobotServer::Subscribe::accept_without_cmd}) {
        SCOPED_TRACE(static_cast<int>(answer));
        server.set_subscribe(answer);
        test::LogCapture logs;
        start();
        // Rounds wait for subscriptions 1 and 2, which is why the start after the loop waits for
        // number 3.
        auto sub = server.wait_frame("aibot_subscribe", ++round);
        ASSERT_TRUE(sub);
        EXPECT_EQ(sub->frame["body"], (nlohmann::ordered_json{{"bot_id", "bot-1"}, {"secret", "s3cret"}}));
        EXPECT_TRUE(is_req_id(sub->frame["headers"]["req_id"]));
        EXPECT_TRUE(logs.wait_for("认证成功，机器人已上线：bot-1"));
        EXPECT_TRUE(receiver->is_connected());
        receiver->stop();
        ASSERT_TRUE(loop_ended());
        EXPECT_FALSE(receiver->is_connected());
        running = {};
    }

    start();
    ASSERT_TRUE(server.wait_frame("aibot_subscribe", 3));
    // The returned request id is kept because the reply frames must carry it in their headers,
    // which is how a reply is tied to the message it answers.
    const auto group_req = server.push_message({{"msgid", "g1"},
                                                {"msgtype", "text"},
                                                {"text", {{"content", "  hello group \n"}}},
                                                {"from", {{"userid", "alice"}, {"name", "Alice"}}},
                                                {"chatid", "chat-9"},
                                                {"chattype", "group"},
                                                {"create_time", 1700000000}});
    // Leaves out chatid, chattype, the sender's name and create_time on purpose, to exercise the
    // values filled in for a bare message.
    const auto single_req = server.push_message(
        {{"msgid", "s1"}, {"msgtype", "text"}, {"text", {{"content", "hi"}}}, {"from", {{"userid", "bob"}}}});
    ASSERT_TRUE(inbox.wait(2));

    const auto group = inbox.at(0);
    EXPECT_EQ(group.text("id"), "g1");
    EXPECT_EQ(group.text("chat_id"), "chat-9");
    EXPECT_EQ(group.text("sender_id"), "alice");
    EXPECT_EQ(group.text("sender_name"), "Alice");
    // Surrounding white space is removed: the pushed content was "  hello group \n".
    EXPECT_EQ(group.text("content"), "hello group");
    EXPECT_EQ(group.text("chat_type"), "group");
    // The frame holds the number 1700000000, while the mapped field is its decimal text.
    EXPECT_EQ(group.text("create_time"), "1700000000");
    EXPECT_EQ(group.text("platform"), "wecom");
    EXPECT_EQ(group.fields["mentions"], nlohmann::ordered_json::array());
    EXPECT_EQ(group.fields["raw"]["msgid"], "g1");

    const auto single = inbox.at(1);
    EXPECT_EQ(single.text("chat_id"), "bob");  // no chatid and no chattype: a one-to-one chat
    EXPECT_EQ(single.text("chat_type"), "p2p");
    // The push had no create_time, so the receiver must supply one. Its value is not predictable
    // here, and the check asks just for some text.
    EXPECT_FALSE(single.text("create_time").empty());

    // The second argument is the finish flag of the stream frame. The replies are run one after
    // the other, so the frames can be matched by index below: two for the group, then one for bob.
    loop.run(group.reply("first", false));
    loop.run(group.reply("second", true));
    loop.run(single.reply("to bob", true));
    ASSERT_TRUE(server.wait_frame("aibot_respond_msg", 3));
    const auto replies = server.frames("aibot_respond_msg");
    ASSERT_EQ(replies.size(), 3u);
    const auto& g1 = replies[0].frame;
    const auto& g2 = replies[1].frame;
    const auto& s1 = replies[2].frame;
    EXPECT_EQ(g1["headers"]["req_id"], group_req);
    EXPECT_EQ(g1["body"]["msgtype"], "stream");
    EXPECT_EQ(g1["body"]["chatid"], "chat-9");
    EXPECT_EQ(g1["body"]["stream"]["content"], "first");
    EXPECT_EQ(g1["body"]["stream"]["finish"], false);
    EXPECT_EQ(g2["body"]["stream"]["finish"], true);
    EXPECT_TRUE(is_req_id(g1["body"]["stream"]["id"]));
    EXPECT_NE(g1["body"]["stream"]["id"], g2["body"]["stream"]["id"]);  // every reply is a stream of its own
    EXPECT_EQ(s1["headers"]["req_id"], single_req);
    // In a one-to-one chat the request id in the headers is enough, and the body leaves chatid out
    // instead of sending bob's id there.
    EXPECT_FALSE(s1["body"].contains("chatid"));
}

// Pushes one message of each shape and compares the whole list of delivered contents, so a wrongly
// delivered blank message and a wrong order both fail.
TEST_F(WecomReceiverTest, ContentFollowsTheMessageKindAndBlankMessagesAreDropped) {
    start();
    ASSERT_TRUE(server.wait_frame("aibot_subscribe"));
    struct Case {
        nlohmann::ordered_json body;
        const char* content;  // nullptr: not delivered
    };
    // An image gives its url and a file its trimmed name. A text may be a plain string instead of
    // an object, and a kind without a rule of its own, here voice, gives its object as JSON with
    // non-ASCII characters kept. An image that is not an object yields nothing and is dropped.
    const std::vector<Case> cases = {
        {{{"msgid", "1"}, {"msgtype", "image"}, {"image", {{"url", "https://img/x.png"}}}}, "https://img/x.png"},
        {{{"msgid", "2"}, {"msgtype", "file"}, {"file", {{"filename", " report.pdf "}}}}, "report.pdf"},
        {{{"msgid", "3"}, {"msgtype", "text"}, {"text", "plain"}}, "plain"},
        {{{"msgid", "4"}, {"msgtype", "voice"}, {"voice", {{"content", "语音"}}}}, R"({"content": "语音"})"},
        {{{"msgid", "5"}, {"msgtype", "text"}, {"text", {{"content", " \n\t "}}}}, nullptr},
        {{{"msgid", "6"}, {"msgtype", "image"}, {"image", "not an object"}}, nullptr},
        {{{"msgid", "7"}, {"text", {{"content", "no type"}}}}, "no type"},
    };
    for (const auto& c : cases) server.push_message(c.body);
    // A closing marker, pushed last. Once it has arrived, a blank message that slipped through
    // would already stand before it in the inbox.
    server.push_message({{"msgid", "end"}, {"msgtype", "text"}, {"text", {{"content", "end"}}}});
    // Five of the seven cases have content, and the marker makes six.
    ASSERT_TRUE(inbox.wait(6));
    std::vector<std::string> got;
    for (std::size_t i = 0; i < inbox.size(); ++i) got.push_back(inbox.at(i).text("content"));
    std::vector<std::string> want;
    for (const auto& c : cases)
        if (c.content) want.push_back(c.content);
    want.push_back("end");
    EXPECT_EQ(got, want);
    // Cases 5 and 6 are dropped, so index 4 is the message with id 7. It was pushed without a
    // msgtype and must be reported as text.
    EXPECT_EQ(inbox.at(4).text("msg_type"), "text");
}

TEST_F(WecomReceiverTest, RefusedSubscriptionStopsForGood) {
    for (auto answer : {WecomRobotServer::Subscribe::refuse, WecomRobotServer::Subscribe::refuse_without_cmd}) {
        SCOPED_TRACE(static_cast<int>(answer));
        // A fresh server for each answer, so that its connection count starts at zero and the
        // check for exactly one connection holds in both rounds.
        WecomRobotServer refusing;
        refusing.set_subscribe(answer, 40058);
        test::LogCapture logs;
        auto o = options();
        o.endpoint = refusing.url();
        // Built by hand instead of through start(), because start() passes the accepted secret.
        receiver = std::make_unique<WecomReceiver>(inbox.callback(), "bot-1", "wrong", o);
        running = asio::co_spawn(loop.executor(), receiver->_run_forever(), asio::use_future);
        ASSERT_TRUE(loop_ended());
        // A refusal ends the loop normally, not with an exception. get() would rethrow one that
        // the coroutine had let out.
        EXPECT_NO_THROW(running.get());
        EXPECT_TRUE(receiver->is_stopped());
        // One connection and no recorded wait together show that the refusal was not treated as a
        // failure to retry.
        EXPECT_EQ(refusing.connections(), 1);
        EXPECT_TRUE(time.recorded().empty());
        EXPECT_TRUE(logs.contains("aibot_subscribe 认证失败（code=40058）：invalid secret", spdlog::level::err));
        running = {};
        // The receiver is a fixture member, while the server and the log capture end with this
        // round, so it is dropped before they are.
        receiver.reset();
    }
}

TEST_F(WecomReceiverTest, BacksOffFiveTenTwentyAndResetsAfterACleanRun) {
    // A server that closes right after the subscription: each quick clean end counts as a failure.
    server.set_subscribe(WecomRobotServer::Subscribe::close);
    // Waits 1 and 2 pass and the third is held. That freezes the receiver after its third
    // connection, so the count of 3 below cannot change while it is read.
    time.allowed = 2;
    start();
    ASSERT_TRUE(time.wait_sleeps(3));
    EXPECT_EQ(time.recorded(), (std::vector<std::chrono::milliseconds>{5s, 10s, 20s}));
    EXPECT_EQ(server.connections(), 3);

    // Switched while the receiver is still held in its third wait. Releasing it first could let
    // the fourth connection meet the closing answer.
    server.set_subscribe(WecomRobotServer::Subscribe::accept);
    time.allowed = 3;
    ASSERT_TRUE(server.wait_frame("aibot_subscribe", 4));
    // The connection has to stand before the clock moves, otherwise the minute would not count as
    // part of its run.
    ASSERT_TRUE(server.wait_open_connections(1));
    time.advance(60s);  // the fourth connection has run a full minute
    // Set before the close, because the next attempt comes without a wait. Connection 5 then ends
    // at once, and its wait, number 4, is held as allowed is still 3.
    server.set_subscribe(WecomRobotServer::Subscribe::close);
    server.close_current();
    // A clean end after a real run: the next attempt starts at once, and its quick end waits 5 s again.
    ASSERT_TRUE(time.wait_sleeps(4));
    EXPECT_EQ(time.recorded(), (std::vector<std::chrono::milliseconds>{5s, 10s, 20s, 5s}));
    // Three quick ends, the minute-long run and the attempt right after it make five.
    EXPECT_EQ(server.connections(), 5);
}

TEST_F(WecomReceiverTest, FailedConnectionsBackOffUpToAMinute) {
    auto o = options();
    {
        // A port where nothing listens any more.
        WecomRobotServer gone;
        o.endpoint = gone.url();
    }
    // Six waits pass and the seventh is held. The delay doubles from 5 s to 40 s; the next
    // doubling would be 80 s and is cut to 60 s, where it stays.
    time.allowed = 6;
    start(o);
    ASSERT_TRUE(time.wait_sleeps(7));
    EXPECT_EQ(time.recorded(), (std::vector<std::chrono::milliseconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
}

TEST_F(WecomReceiverTest, DisconnectedEventReconnectsAtOnce) {
    start();
    ASSERT_TRUE(server.wait_frame("aibot_subscribe"));
    // Gives the connection a run of 10 s on the injected clock, enough for its end not to count as
    // a quick failure. Without this the event would be followed by a 5 s wait, as in the second
    // half of the test.
    time.advance(10s);
    ASSERT_TRUE(server.push_event("disconnected_event"));
    ASSERT_TRUE(server.wait_frame("aibot_subscribe", 2));
    EXPECT_TRUE(time.recorded().empty());
    // The second connection must be open before the next event is pushed, so that the event
    // reaches it and not the one that just ended.
    EXPECT_TRUE(server.wait_open_connections(1));

    // Pushed off again within seconds of connecting (two clients of one robot): that backs off.
    time.allowed = 0;
    ASSERT_TRUE(server.push_event("disconnected_event"));
    ASSERT_TRUE(time.wait_sleeps(1));
    EXPECT_EQ(time.recorded(), (std::vector<std::chrono::milliseconds>{5s}));
}

TEST_F(WecomReceiverTest, SendTextAndRespondByRequestId) {
    start();
    ASSERT_TRUE(server.wait_frame("aibot_subscribe"));
    ASSERT_TRUE(server.wait_open_connections(1));
    // The server seeing the subscription does not mean the receiver has handled the answer yet.
    // Sending before is_connected() is true would throw, so this polls for up to about 10 s.
    for (int i = 0; i < 2000 && !receiver->is_connected(); ++i) std::this_thread::sleep_for(5ms);
    // Both a chat and a user are given, and the chat wins. The comparison of the whole body below
    // shows that no touserid is added.
    loop.run(receiver->send_text("chat-1", "to the chat", "alice"));
    // With an empty chat id the message is addressed to the user through touserid, and chatid is
    // left out.
    loop.run(receiver->send_text("", "to alice", "alice"));
    // Here the caller's request id travels in the body and the headers get a new one. The reply
    // function of a received message works the other way and puts the original id in the headers.
    loop.run(receiver->_respond_msg("req-77", "chat-2", "streamed", false));
    ASSERT_TRUE(server.wait_frame("aibot_send_msg", 2));
    const auto sends = server.frames("aibot_send_msg");
    EXPECT_EQ(sends[0].frame["body"], (nlohmann::ordered_json{{"aibotid", "bot-1"},
                                                              {"msgtype", "text"},
                                                              {"text", {{"content", "to the chat"}}},
                                                              {"chatid", "chat-1"}}));
    EXPECT_EQ(sends[1].frame["body"]["touserid"], "alice");
    EXPECT_FALSE(sends[1].frame["body"].contains("chatid"));
    EXPECT_NE(sends[0].frame["headers"]["req_id"], sends[1].frame["headers"]["req_id"]);
    auto respond = server.wait_frame("aibot_respond_msg");
    ASSERT_TRUE(respond);
    EXPECT_EQ(respond->frame["body"]["req_id"], "req-77");
    EXPECT_EQ(respond->frame["body"]["aibotid"], "bot-1");
    EXPECT_EQ(respond->frame["body"]["chatid"], "chat-2");
    EXPECT_EQ(respond->frame["body"]["stream"]["finish"], false);
    EXPECT_NE(respond->frame["headers"]["req_id"], "req-77");
}

TEST_F(WecomReceiverTest, SendingWithoutAConnectionFailsWithItsMessage) {
    // Its loop is not started, so there has been no connection at all. The second half covers a
    // connection that existed and then ended.
    WecomReceiver idle(inbox.callback(), "bot-1", "s3cret", options());
    try {
        loop.run(idle.send_text("", "x", "alice"));
        // Needed because a send that quietly succeeds would otherwise skip the catch block and let
        // the test go on.
        FAIL() << "sent without a connection";
    } catch (const IMError& e) {
        EXPECT_NE(std::string(e.what()).find("WebSocket 连接未建立或已关闭（ws=None, closed=?），无法发送消息"),
                  std::string::npos);
    }

    // A reply function kept past the receiver's stop fails the same way instead of writing anywhere.
    start();
    ASSERT_TRUE(server.wait_frame("aibot_subscribe"));
    server.push_message({{"msgid", "m"}, {"text", {{"content", "hello"}}}, {"from", {{"userid", "u"}}}});
    ASSERT_TRUE(inbox.wait(1));
    receiver->stop();
    // The loop must be over before the late reply is tried, or the reply could still find the old
    // connection. The receiver object itself is kept alive as a member.
    ASSERT_TRUE(loop_ended());
    EXPECT_THROW(loop.run(inbox.at(0).reply("late", true)), IMError);
    EXPECT_TRUE(server.frames("aibot_respond_msg").empty());
}

TEST_F(WecomReceiverTest, ARePushedMessageIsDeliveredOnceAndFailingCallbacksDoNotStopTheConnection) {
    int calls = 0;
    // The hook throws on the first call, before the inbox stores anything. calls is written on the
    // loop thread and read after inbox.wait(), whose mutex orders the two.
    inbox.also = [&](const IMIncomingMessage&) {
        if (++calls == 1) throw std::runtime_error("handler broke");
    };
    test::LogCapture logs;
    start();
    ASSERT_TRUE(server.wait_frame("aibot_subscribe"));
    const nlohmann::ordered_json body = {{"msgid", "dup"}, {"text", {{"content", "once"}}}, {"from", {{"userid", "u"}}}};
    server.push_message(body);  // its callback fails
    server.push_message(body);  // pushed again by the server: not delivered again
    server.push_message({{"msgid", "next"}, {"text", {{"content", "next"}}}, {"from", {{"userid", "u"}}}});
    ASSERT_TRUE(inbox.wait(1));
    // The first push failed in its callback and the second was recognised as a repeat, so "next"
    // is the first message stored. An id is thus remembered even when its callback threw.
    EXPECT_EQ(inbox.at(0).text("id"), "next");
    // One call for the failing push and one for "next"; a third would mean that the repeat got
    // through.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(logs.contains("处理消息时出错：handler broke", spdlog::level::err));

    // Ten minutes later the same id is a new message.
    time.advance(11min);
    server.push_message(body);
    // The clock has moved 11 minutes, past the time an id is remembered, and the hook throws no
    // more, so the same body is now stored.
    ASSERT_TRUE(inbox.wait(2));
    EXPECT_EQ(inbox.at(1).text("id"), "dup");
}

TEST_F(WecomReceiverTest, HeartbeatSendsPingsAndAJsonPing) {
    auto o = options();
    o.heartbeat_interval = 20ms;
    // Quick beats without the silence limit they imply (60 ms): a starved loop must not count as a
    // dead connection here.
    o.idle_timeout = 10min;
    start(o);
    ASSERT_TRUE(server.wait_frame("ping", 2));
    const auto ping = server.frames("ping").front().frame;
    EXPECT_TRUE(is_req_id(ping["headers"]["req_id"]));
    // The server counts these pings apart from the JSON frames with cmd "ping" awaited above, so
    // both kinds of heartbeat are checked.
    EXPECT_TRUE(test::poll_until([&] { return server.pings() >= 2; }, 60s));
    EXPECT_EQ(server.connections(), 1);  // the platform's answers without a cmd end nothing
}

TEST_F(WecomReceiverTest, StopFromAnotherThreadEndsTheLoopWithoutReconnecting) {
    start();
    ASSERT_TRUE(server.wait_frame("aibot_subscribe"));
    ASSERT_TRUE(server.wait_open_connections(1));
    receiver->stop();
    ASSERT_TRUE(loop_ended());
    // No open connection, a total of one and no recorded wait together show that the stop was
    // neither followed by a reconnect nor taken for a failure.
    EXPECT_TRUE(server.wait_open_connections(0));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_TRUE(time.recorded().empty());

    // Stopped while waiting out a back-off: the wait ends at once.
    WecomRobotServer closing;
    closing.set_subscribe(WecomRobotServer::Subscribe::close);
    auto o = options();
    o.endpoint = closing.url();
    // Holds the very first wait for good, so the loop can end here just by the stop breaking into
    // the wait.
    time.allowed = 0;
    start(o);
    ASSERT_TRUE(time.wait_sleeps(1));
    receiver->stop();
    EXPECT_TRUE(loop_ended());
    EXPECT_EQ(closing.connections(), 1);
}

// A server that takes the connection and never answers its handshake holds the connection attempt for
// the whole connect limit; the stop of a background receiver ends within its own bound all the same.
TEST(WecomReceiverStop, BackgroundStopIsBoundedWhileTheServerNeverAnswers) {
    test::FakeHttpServer mute;
    // The handshake request is read but gets no answer, which leaves the receiver inside its
    // connection attempt.
    mute.fallback([](const test::RecordedRequest&) {
        test::ScriptedReply reply;
        reply.silent = true;
        return reply;
    });
    Inbox inbox;
    WecomReceiverOptions o;
    o.endpoint = "ws://127.0.0.1:" + std::to_string(mute.port());
    // Far longer than the test may take, so that stop_timeout and not the connect limit is what
    // ends the stop.
    o.connect_timeout = 10min;
    o.stop_timeout = 50ms;
    WecomReceiver receiver(inbox.callback(), "bot-1", "s3cret", o);
    receiver.start_in_background();
    // Stopping earlier could catch the receiver before its attempt had begun, and then nothing
    // would be held.
    ASSERT_TRUE(mute.wait_for_requests(1, 60s)) << "the handshake reached the server";

    test::LogCapture logs;
    const auto began = std::chrono::steady_clock::now();
    receiver.stop();
    // Without the bound the stop lasts the connect limit of ten minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5min);
    EXPECT_TRUE(logs.contains("did not end within 50 ms of the stop", spdlog::level::warn));
    EXPECT_TRUE(mute.wait_for_client_closes(1, 60s)) << "the held connection went with the loop";
    EXPECT_EQ(inbox.size(), 0U);
}

TEST(WecomReceiverSetup, RefusesMissingCredentialsAndUnsafeEndpoints) {
    IncomingCallback cb;
    // Setting just the plain callback is enough to build a receiver; the async one stays empty.
    cb.plain = [](const IMIncomingMessage&) {};
    try {
        WecomReceiver r(cb, std::string{}, std::string{"s"});
        FAIL() << "built without a robot id";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("企业微信机器人长连接需要 bot_id 和 bot_secret"), std::string::npos);
    }
    struct Case {
        const char* url;
        bool ok;
    };
    // Unencrypted ws is accepted for the loopback address and refused for another host. An http
    // scheme and a wss address with an empty host are refused as well. These cases just construct
    // the receiver and open no connection.
    for (const Case c : {Case{"ws://127.0.0.1:9", true}, Case{"wss://openws.example.test", true},
                         Case{"ws://openws.example.test", false}, Case{"http://127.0.0.1:9", false},
                         Case{"wss://:443", false}}) {
        SCOPED_TRACE(c.url);
        WecomReceiverOptions o;
        o.endpoint = c.url;
        if (c.ok) {
            EXPECT_NO_THROW(WecomReceiver(cb, "b", "s", o));
        } else {
            EXPECT_THROW(WecomReceiver(cb, "b", "s", o), std::invalid_argument);
        }
    }
    WecomReceiver defaulted(cb, "b", "s");
    EXPECT_EQ(defaulted.endpoint(), kWecomWsUrl);
}

}  // namespace
}  // namespace tovalin::im::platform

namespace tovalin::im::platform {
namespace {

TEST(WecomReceiverBackground, RunsOnItsOwnThreadUntilStopped) {
    test::WecomRobotServer server;
    // Atomic because the callback runs on the receiver's own thread while the test polls it.
    std::atomic<int> delivered{0};
    IncomingCallback cb;
    cb.plain = [&](const IMIncomingMessage& m) {
        EXPECT_EQ(m.text("content"), "ping");
        ++delivered;
    };
    WecomReceiverOptions o;
    o.endpoint = server.url();
    WecomReceiver receiver(cb, "bot-1", "s3cret", o);
    receiver.start_in_background();
    ASSERT_TRUE(server.wait_frame("aibot_subscribe"));
    server.push_message({{"msgid", "b1"}, {"text", {{"content", "ping"}}}, {"from", {{"userid", "u"}}}});
    for (int i = 0; i < 2000 && delivered.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(delivered.load(), 1);
    receiver.stop();  // joins the thread
    EXPECT_FALSE(receiver.is_connected());
    EXPECT_TRUE(server.wait_open_connections(0));
    EXPECT_EQ(server.connections(), 1);
}

// The robot's secret is read from the field the configuration template and the settings page fill
// (`bot_secret`), from `secret` where an earlier configuration keeps it, then from the environment.
class WecomRobotSecret : public test::TempHome {};

// Each row writes one configuration and names the secret expected from it. The order is the given
// value, bot_secret, secret, then the environment, and a null or empty entry passes the choice on
// to the next source.
TEST_F(WecomRobotSecret, IsTheTemplatesFieldThenTheOlderOneThenTheEnvironment) {
    struct Case {
        const char* name;
        nlohmann::ordered_json section;
        // std::nullopt removes the variable instead of setting it empty.
        std::optional<std::string> env;
        const char* given;
        const char* secret;
    };
    const std::vector<Case> cases = {
        {"the template's field", {{"bot_id", "b"}, {"bot_secret", "from-template"}, {"secret", nullptr}}, "env", "",
         "from-template"},
        {"an earlier configuration's field", {{"bot_id", "b"}, {"secret", "older"}}, std::nullopt, "", "older"},
        {"both: the robot's own field", {{"bot_secret", "robot"}, {"secret", "application"}}, std::nullopt, "", "robot"},
        {"empty fields give way to the environment", {{"bot_secret", ""}, {"secret", ""}}, "env", "", "env"},
        {"a value given wins", {{"bot_secret", "robot"}}, std::nullopt, "given", "given"},
        {"nothing", nlohmann::ordered_json::object(), std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew in every round, otherwise the value of one row would still be there for the
        // next.
        set_env("WECOM_SECRET", c.env);
        const auto file = home() / "config.json";
        test::write_file(file, nlohmann::ordered_json{{"im", {{"wecom", c.section}}}}.dump());
        EXPECT_EQ(wecom_robot_secret(PlatformSection::load_from(file, "wecom"), c.given), c.secret);
    }
}

// A generated configuration (bot_secret filled, secret left empty) starts the robot's connection.
TEST_F(WecomRobotSecret, TheTemplatesFieldStartsTheRobot) {
    // The three variables are cleared so that the robot's id, secret and address can come from the
    // configuration file alone.
    set_env("WECOM_SECRET", std::nullopt);
    set_env("WECOM_BOT_ID", std::nullopt);
    set_env("WECOM_WS_URL", std::nullopt);
    test::WecomRobotServer server;
    // Written before the receiver is built, because with std::nullopt for both credentials the
    // constructor has to find them in this file. ws_url leads the connection to the fake server.
    test::write_file(utils::PathManager::get_config_file(),
                     nlohmann::ordered_json{{"im", {{"wecom", {{"bot_id", "bot-1"}, {"bot_secret", "s3cret"}, {"secret", nullptr},
                                                               {"ws_url", server.url()}}}}}}
                         .dump());
    IncomingCallback cb;
    cb.plain = [](const IMIncomingMessage&) {};
    WecomReceiver receiver(cb, std::nullopt, std::nullopt);
    receiver.start_in_background();
    const auto subscribe = server.wait_frame("aibot_subscribe");
    ASSERT_TRUE(subscribe);
    EXPECT_EQ(subscribe->frame["body"]["secret"], "s3cret");
    receiver.stop();
}

}  // namespace
}  // namespace tovalin::im::platform
