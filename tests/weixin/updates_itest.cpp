/*
 * Drives the client's long poll against a local fake server, from single get_updates calls up to
 * the message stream built on them. Replies are queued on the server first and consumed in order;
 * the cursors it received then show how the stream moved on. A good reply hands over the next
 * cursor, a failed or timed-out poll repeats the old one, and an expired session ends the stream.
 * With a SyncBufferManager and an account id set, the stream also stores its cursor, and the tests
 * check at which message that happens. Most scripts end with a session-expired reply, because the
 * stream would otherwise keep polling.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/fake_weixin_server.h"
#include "support/run_async.h"
#include "utils/text.h"
#include "weixin/client_test_helper.h"
#include "weixin/log_capture.h"
#include "weixin_sdk/client.h"

namespace fs = std::filesystem;

namespace tovalin::weixin {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test::FakeWeixinServer;
using test::WeixinReply;
using test::run_async;
using ordered_json = nlohmann::ordered_json;

// Lists the cursor of each poll in the order the server received them. An empty string stands for
// a poll without a starting point.
std::vector<std::string> sent_cursors(const FakeWeixinServer& server) {
    std::vector<std::string> cursors;
    for (const auto& r : server.requests(FakeWeixinServer::kGetUpdates)) {
        cursors.push_back(r.json()["get_updates_buf"].get<std::string>());
    }
    return cursors;
}

// The number runs through all the parts: msg(3) comes from "u3" with text "m3" and id 3, so a test
// can tell messages apart by text alone.
ordered_json msg(std::int64_t id) { return FakeWeixinServer::text_message("u" + std::to_string(id), "m" + std::to_string(id), id); }

// Reads messages until the stream ends with a session error; answers the texts read and the error.
asio::awaitable<std::pair<std::vector<std::string>, std::string>> drain(MessageStream stream) {
    // The loop has no other way out than an exception. A WeixinAuthError is turned into the
    // result, while an exception of another kind passes through and fails the test.
    std::vector<std::string> texts;
    try {
        for (;;) {
            auto m = co_await stream.next();
            texts.push_back(m.item_list.at(0).text_item->text.get<std::string>());
        }
    } catch (const WeixinAuthError& e) {
        co_return std::pair{texts, std::string(e.what())};
    }
}

TEST(WeixinLongPoll, SessionExpiryIsToldBeforeRet) {
    FakeWeixinServer server;
    WeixinClient client({.base_url = server.base_url()});
    server.reply_session_expired(FakeWeixinServer::kGetUpdates, -1);
    try {
        run_async(client.get_updates("c"));
        FAIL();
    } catch (const WeixinSessionExpiredError& e) {
        // With no guard configured the expiry error carries neither a code nor the reply, unlike
        // the paused error a guard leads to.
        EXPECT_STREQ(e.what(), "Session expired, please re-login");
        EXPECT_FALSE(e.code());
        EXPECT_TRUE(e.response().is_null());
    }

    server.reply_ret_error(FakeWeixinServer::kGetUpdates, -2, 5, "bad request");
    try {
        run_async(client.get_updates("c"));
        FAIL();
    } catch (const WeixinAPIError& e) {
        EXPECT_STREQ(e.what(), "API error: ret=-2, errcode=5, errmsg=bad request");
        // The code is the reply's ret, -2, and not its errcode, 5, which shows up only in the
        // message and the kept response.
        EXPECT_EQ(e.code(), -2);
        EXPECT_EQ(e.response()["errmsg"], "bad request");
    }
    server.enqueue(FakeWeixinServer::kGetUpdates, WeixinReply::json({{"ret", 3}}));
    try {
        run_async(client.get_updates("c"));
        FAIL();
    } catch (const WeixinAPIError& e) {
        // Fields absent from the reply are written as None in the message.
        EXPECT_STREQ(e.what(), "API error: ret=3, errcode=None, errmsg=None");
    }
    // A non-zero errcode with ret 0 is no error.
    server.enqueue(FakeWeixinServer::kGetUpdates, WeixinReply::json({{"ret", 0}, {"errcode", 7}, {"get_updates_buf", "n"}}));
    EXPECT_EQ(run_async(client.get_updates("c")).get_updates_buf, "n");

    server.reply_not_json(FakeWeixinServer::kGetUpdates);
    // The two failures have separate types: a body that is not JSON fails in parsing, while valid
    // JSON with a null "msgs" fails later, when the record is built.
    EXPECT_THROW(run_async(client.get_updates("c")), ReplyParseError);
    server.enqueue(FakeWeixinServer::kGetUpdates, WeixinReply::json({{"ret", 0}, {"msgs", nullptr}}));
    EXPECT_THROW(run_async(client.get_updates("c")), RecordConversionError);
}

TEST(WeixinLongPoll, GuardedAccountIsPausedForAnHour) {
    test::SdkLogCapture log;
    FakeWeixinServer server;
    // The guard reads this variable through the captured reference, so moving it forward passes
    // time without waiting. It must outlive the guard's use of the clock.
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    auto guard = std::make_shared<SessionGuard>(3600, [&now] { return now; });
    WeixinClient client({.base_url = server.base_url(), .session_guard = guard});
    client.set_account_id("bot-a");
    server.reply_session_expired();
    try {
        run_async(client.get_updates(""));
        FAIL();
    } catch (const WeixinSessionPausedError& e) {
        // The first error comes from the server's reply and carries its code, -14. The one after
        // it is raised locally from the guard, so it has no code and its message counts down: 3600
        // - 600 leaves 3000 seconds.
        EXPECT_STREQ(e.what(), "Session expired for account bot-a. API calls paused for 3600 seconds.");
        EXPECT_EQ(e.code(), -14);
        EXPECT_EQ(e.remaining_seconds(), 3600);
        EXPECT_EQ(e.response()["errcode"], -14);
    }
    now += std::chrono::seconds(600);
    try {
        run_async(client.get_updates(""));
        FAIL();
    } catch (const WeixinSessionPausedError& e) {
        EXPECT_STREQ(e.what(), "Session is paused for account bot-a. Retry after 3000 seconds.");
        EXPECT_FALSE(e.code());
        EXPECT_EQ(e.remaining_seconds(), 3000);
    }
    EXPECT_EQ(server.request_count(), 1u);  // the paused call never left

    // 600 + 3000 seconds is exactly the pause length, so the pause is already over at its boundary
    // and not one second later.
    now += std::chrono::seconds(3000);
    server.reply_updates({}, "fresh");
    EXPECT_EQ(run_async(client.get_updates("")).get_updates_buf, "fresh");
    EXPECT_TRUE(log.contains("Auto-resumed account bot-a after pause duration"));
    // Only the session code -14 is handled as an expiry here; -1 is left to the ordinary error
    // path.
    EXPECT_TRUE(client._handle_session_error(-14));
    EXPECT_FALSE(client._handle_session_error(-1));
}

TEST(WeixinLongPoll, TimeoutAnswersAnEmptyReplyWithTheSameCursor) {
    FakeWeixinServer server;
    WeixinClient client({.base_url = server.base_url(), .long_poll_timeout_ms = 150});
    // Nothing is queued, so the server holds the request until the client's own 150 ms run out.
    // The caller gets an ordinary success with ret 0 and can poll again from the cursor it holds.
    const auto resp = run_async(client.get_updates("cur-1"));
    EXPECT_EQ(resp.ret, 0);
    EXPECT_EQ(resp.get_updates_buf, "cur-1");
    EXPECT_TRUE(resp.msgs.empty());
    EXPECT_TRUE(resp.errcode.is_null());
}

TEST(WeixinLongPoll, StreamChainsCursorsAndAdoptsTheServersTimeout) {
    FakeWeixinServer server;
    server.reply_updates({msg(1), msg(2)}, "c1", 250);
    server.reply_updates({msg(3)}, std::nullopt);        // no cursor: the next poll starts afresh
    server.reply_updates({}, "c3", 0);                   // 0 leaves the time-out alone
    server.reply_session_expired();
    WeixinClient client({.base_url = server.base_url()});
    const auto [texts, error] = run_async(drain(client.poll_messages("c0")));
    EXPECT_EQ(texts, (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(error, "Session expired, please re-login");
    // Each poll sends the cursor of the reply before it. The second reply had none, so the third
    // poll sends an empty string rather than repeating c1.
    EXPECT_EQ(sent_cursors(server), (std::vector<std::string>{"c0", "c1", "", "c3"}));
    // Still the 250 of the first reply: neither a reply without a time-out nor one with 0 replaces
    // it.
    EXPECT_EQ(client.long_poll_timeout_ms(), 250);
    EXPECT_EQ(client.current_cursor(), "c3");
}

// A server that asks for weeks gets a few times the usual wait.
TEST(WeixinLongPoll, AServersTimeoutIsCapped) {
    FakeWeixinServer server;
    server.reply_updates({msg(1)}, "c1", 2147483647);
    server.reply_session_expired();
    WeixinClient client({.base_url = server.base_url()});
    run_async(drain(client.poll_messages()));
    // 2147483647 ms is almost 25 days; adopted as it stands, it would leave a dead connection
    // unnoticed for that long.
    EXPECT_EQ(client.long_poll_timeout_ms(), MAX_LONG_POLL_TIMEOUT_MS);
    EXPECT_EQ(MAX_LONG_POLL_TIMEOUT_MS, 140000);
}

TEST(WeixinLongPoll, ServersTimeoutIsUsedForTheNextPoll) {
    FakeWeixinServer server;
    server.reply_updates({}, "c1", 150);
    WeixinClient client({.base_url = server.base_url(), .long_poll_timeout_ms = 30000});
    auto scenario = [&]() -> asio::awaitable<void> {
        auto stream = client.poll_messages();
        // The second poll is held by the server; with the adopted 150 ms it times out and the stream
        // polls a third time with the same cursor.
        co_await (stream.next() || test::wait_until([&] { return server.request_count() >= 3; }));
    };
    run_async(scenario());
    EXPECT_EQ(sent_cursors(server), (std::vector<std::string>{"", "c1", "c1"}));
}

TEST(WeixinLongPoll, FailuresAreLoggedPausedAndRetriedWithTheSameCursor) {
    test::SdkLogCapture log;
    FakeWeixinServer server;
    std::vector<double> pauses;
    server.reply_status(FakeWeixinServer::kGetUpdates, 500, "oops");
    server.reply_not_json(FakeWeixinServer::kGetUpdates);
    // This reply is well-formed JSON, but its message has a null item list and cannot be
    // converted. The whole reply is then discarded together with its cursor: "skip" must not
    // appear among the cursors sent.
    server.enqueue(FakeWeixinServer::kGetUpdates,
                   WeixinReply::json({{"ret", 0}, {"msgs", {{{"item_list", nullptr}}}}, {"get_updates_buf", "skip"}}));
    // A 401 is an authentication failure, yet the stream retries it like any other error; only a
    // session expiry or pause ends it.
    server.reply_status(FakeWeixinServer::kGetUpdates, 401, "who");
    server.reply_updates({msg(1)}, "c1");
    server.reply_session_expired();
    WeixinClient client({.base_url = server.base_url(), .sleep = test::recording_sleep(pauses)});
    const auto [texts, error] = run_async(drain(client.poll_messages("c0")));
    EXPECT_EQ(texts, std::vector<std::string>{"m1"});
    // Four failed polls give four pauses of one second, with no growth between them. The good
    // reply and the final expiry add none.
    EXPECT_EQ(pauses, (std::vector<double>{1, 1, 1, 1}));
    EXPECT_EQ(sent_cursors(server), (std::vector<std::string>{"c0", "c0", "c0", "c0", "c0", "c1"}));
    EXPECT_TRUE(log.contains("Error in poll_messages: HTTP 500: oops"));
    EXPECT_TRUE(log.contains("Error in poll_messages: Authentication failed: who"));
    EXPECT_TRUE(log.contains("Session expired, stopping poll"));
}

TEST(WeixinLongPoll, PausedSessionEndsTheStreamForGood) {
    test::SdkLogCapture log;
    FakeWeixinServer server;
    server.reply_session_expired();
    auto guard = std::make_shared<SessionGuard>();
    WeixinClient client({.base_url = server.base_url(), .session_guard = guard});
    client.set_account_id("a");
    auto stream = client.poll_messages();
    EXPECT_THROW(run_async(stream.next()), WeixinSessionPausedError);
    // A stream that has ended raises the same error again on a later read, without sending
    // anything: the request count stays at 1.
    EXPECT_THROW(run_async(stream.next()), WeixinSessionPausedError);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(log.contains("Session paused due to expiration, stopping poll"));
}

class StreamWithStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("wx-stream-" + utils::uuid4());
        store_ = std::make_shared<SyncBufferManager>(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    std::shared_ptr<SyncBufferManager> store_;
};

// The stored cursor decides what a restarted client asks for. Keeping c0 during the batch means a
// restart fetches the same batch again, so messages may repeat but are not skipped; c1 is stored
// once all 25 were handed out.
TEST_F(StreamWithStore, SavesTheRequestCursorMidBatchAndTheNextOneAfter) {
    FakeWeixinServer server;
    std::vector<ordered_json> batch;
    for (int i = 1; i <= 25; ++i) batch.push_back(msg(i));
    server.reply_updates(batch, "c1");
    server.reply_session_expired();
    WeixinClient client({.base_url = server.base_url(), .sync_buffer_manager = store_});
    client.set_account_id("acct");
    // The lambda is a named variable on purpose: its coroutine reaches the captures through the
    // closure object, which has to live until run_async returns.
    auto scenario = [&]() -> asio::awaitable<std::vector<std::optional<std::string>>> {
        auto stream = client.poll_messages("c0");
        std::vector<std::optional<std::string>> saved;  // the stored cursor after each next()
        for (int i = 0; i < 25; ++i) {
            co_await stream.next();
            saved.push_back(store_->load_cursor("acct"));
        }
        try {
            // The 26th read finds the batch used up, so the stream stores c1 and polls again. That
            // poll gets the queued expiry, which is expected here and swallowed.
            co_await stream.next();
        } catch (const WeixinSessionExpiredError&) {
        }
        saved.push_back(store_->load_cursor("acct"));
        co_return saved;
    };
    const auto saved = run_async(scenario());
    // Message 11 is handed out after 10 were delivered: the request cursor c0 is stored then.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(saved[i]) << i;
    // Index 10 is the state after message 11, the first one handed out with ten already delivered.
    for (int i = 10; i < 25; ++i) EXPECT_EQ(saved[i], "c0") << i;
    EXPECT_EQ(saved[25], "c1");
}

TEST_F(StreamWithStore, AFirstBatchFromTheEmptyCursorSavesOnlyAfterTheBatch) {
    test::SdkLogCapture log;
    FakeWeixinServer server;
    std::vector<ordered_json> batch;
    for (int i = 1; i <= 12; ++i) batch.push_back(msg(i));
    server.reply_updates(batch, "c1");
    server.reply_session_expired();
    WeixinClient client({.base_url = server.base_url(), .sync_buffer_manager = store_});
    client.set_account_id("acct");
    auto scenario = [&]() -> asio::awaitable<bool> {
        // The second argument counts as a provided cursor even when it is empty, which the log
        // line checked below confirms.
        auto stream = client.poll_messages("", std::string(""));
        for (int i = 0; i < 12; ++i) co_await stream.next();
        // Twelve messages pass the point where a request cursor would be stored, but here that
        // cursor is empty and the store refuses empty cursors. Nothing is on disk until c1 arrives
        // after the batch.
        const bool saved_mid_batch = store_->cursor_exists("acct");
        try {
            co_await stream.next();
        } catch (const WeixinSessionExpiredError&) {
        }
        co_return saved_mid_batch;
    };
    EXPECT_FALSE(run_async(scenario()));
    EXPECT_EQ(store_->load_cursor("acct"), "c1");
    EXPECT_TRUE(log.contains("Resuming poll from provided cursor"));
    EXPECT_EQ(sent_cursors(server), (std::vector<std::string>{"", "c1"}));

    // Resuming from the saved cursor.
    WeixinClient again({.base_url = server.base_url(), .sync_buffer_manager = store_});
    // The account id must be set before loading, since the saved state is looked up under it.
    again.set_account_id("acct");
    EXPECT_EQ(again.load_sync_state(), "c1");
    EXPECT_EQ(again.current_cursor(), "c1");
    // Clearing forgets the cursor in memory as well as on disk. The second call has nothing left
    // to remove and answers false.
    EXPECT_TRUE(again.clear_sync_state());
    EXPECT_FALSE(again.current_cursor());
    EXPECT_FALSE(again.clear_sync_state());
}

TEST(WeixinSyncState, MissingAccountOrStoreIsReportedNotRaised) {
    test::SdkLogCapture log;
    // No server listens for this client; the calls below are answered from local state alone.
    WeixinClient client({.base_url = "http://127.0.0.1:9/"});
    EXPECT_FALSE(client.save_sync_state());
    EXPECT_FALSE(client.clear_sync_state());
    EXPECT_FALSE(client.load_sync_state());
    EXPECT_TRUE(log.contains("Cannot save sync state: no account_id set"));
    // The account is checked before the store, so the message about a missing manager can appear
    // only once an account is set.
    client.set_account_id("a");
    EXPECT_FALSE(client.save_sync_state());
    EXPECT_FALSE(client.load_sync_state());
    EXPECT_TRUE(log.contains("Cannot load sync state: no SyncBufferManager configured"));
    EXPECT_TRUE(log.contains("Cannot save sync state: no SyncBufferManager configured"));
}

TEST(WeixinLongPoll, CloseDuringAPollMakesTheStreamPollAgainOnANewSession) {
    test::SdkLogCapture log;
    FakeWeixinServer server;
    std::vector<double> pauses;
    WeixinClient client({.base_url = server.base_url(), .sleep = test::recording_sleep(pauses)});
    auto scenario = [&]() -> asio::awaitable<void> {
        auto stream = client.poll_messages("c0");
        auto closer = [&]() -> asio::awaitable<void> {
            // Closing has to wait until the first poll has reached the server, or there would be
            // no request in flight to break off.
            co_await test::wait_until([&] { return server.request_count() >= 1; });
            client.close();
            co_await test::wait_until([&] { return server.request_count() >= 2; });
        };
        // The consumer stops reading once the stream has polled again; that cancels the second poll.
        co_await (stream.next() || closer());
    };
    run_async(scenario());
    // Both connections end from the client's side: the first through close(), the second when the
    // losing read is cancelled.
    EXPECT_TRUE(server.wait_for_client_closes(2));
    EXPECT_EQ(sent_cursors(server), (std::vector<std::string>{"c0", "c0"}));
    // The interrupted poll is treated as an ordinary failure: one pause, then a retry from the
    // same c0.
    EXPECT_EQ(pauses, std::vector<double>{1});
    EXPECT_TRUE(log.contains("Error in poll_messages: Request failed: "));
}

TEST(WeixinLongPoll, DebugModeTimesTheLongPoll) {
    FakeWeixinServer server;
    server.reply_updates({}, "c1");
    server.reply_updates({}, "c2");
    WeixinClient client({.base_url = server.base_url()});
    run_async(client.get_updates(""));  // no account: nothing recorded
    client.set_account_id("a");
    client.debug_manager().enable("a");
    run_async(client.get_updates("c1"));
    const auto trace = client.debug_manager().get_timing_trace("a");
    // Two polls were made but one is recorded, since the first ran before an account was set and
    // debugging was enabled for it.
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0]["operation"], "platform_receive");
    EXPECT_EQ(client.debug_manager().format_timing_trace("a").rfind("platform: ", 0), 0u);
}

}  // namespace
}  // namespace tovalin::weixin
