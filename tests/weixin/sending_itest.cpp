/*
 * Runs WeixinClient against a local fake server and checks what is sent, what comes back and what
 * is logged. The server records requests per endpoint in order, so the tests read them by index,
 * and its replies can be queued, routed or set to an error. One group covers messages, typing,
 * upload addresses and context tokens; another covers the account-wide configuration cache with
 * its expiry, back-off and sharing between callers. The cache tests on expiry and back-off give
 * the cache a hand-set clock and a recording sleep, so days and hours of waiting pass at once.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/fake_weixin_server.h"
#include "support/run_async.h"
#include "weixin/client_test_helper.h"
#include "weixin/log_capture.h"
#include "weixin_sdk/client.h"

namespace tovalin::weixin {
namespace {

namespace asio = boost::asio;
using test::FakeWeixinServer;
using test::WeixinReply;
using test::run_async;

// Compares the raw text and not parsed JSON, so key order, the spaces after commas and colons, the
// explicit nulls and the escaping are all fixed by this test.
TEST(WeixinSending, TextMessageBodyByteForByte) {
    FakeWeixinServer server;
    WeixinClient client({.base_url = server.base_url(), .token = "tok-123456"});
    const auto id = run_async(client.send_text("user@im.wechat", "你好 \"x\""));
    EXPECT_EQ(id.size(), 36u);
    const auto reqs = server.requests(FakeWeixinServer::kSendMessage);
    // ASSERT and not EXPECT, since indexing an empty list on the next line would be undefined
    // behaviour.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body,
              R"({"msg": {"seq": null, "message_id": null, "from_user_id": null, "to_user_id": "user@im.wechat", )"
              R"("client_id": ")" + id + R"(", "create_time_ms": null, "update_time_ms": null, "delete_time_ms": null, )"
              R"("session_id": null, "group_id": null, "message_type": 2, "message_state": 2, "item_list": [{"type": 1, )"
              R"("create_time_ms": null, "update_time_ms": null, "is_completed": null, "msg_id": null, "ref_msg": null, )"
              R"("text_item": {"text": "\u4f60\u597d \"x\""}, "image_item": null, "voice_item": null, "file_item": null, )"
              R"("video_item": null}], "context_token": null}, "base_info": {"channel_version": "unknown"}})");

    // The optional third argument ends up as context_token, which was null above. Index 1 is the
    // second message, as the recorded requests add up.
    run_async(client.send_text("u2", "t", std::string("ctx-1")));
    EXPECT_EQ(server.requests(FakeWeixinServer::kSendMessage)[1].json()["msg"]["context_token"], "ctx-1");
}

TEST(WeixinSending, DebugFooterAndSendTiming) {
    FakeWeixinServer server;
    WeixinClient client({.base_url = server.base_url()});
    run_async(client.send_text_with_debug("u", "plain"));  // no account: unchanged
    client.set_account_id("a");
    EXPECT_EQ(client.get_debug_timing_trace(), "no timing data");
    // Debug output is switched on per account, so the account id has to be set on the client
    // first.
    client.debug_manager().enable("a");
    // The footer is built before the message is sent, so the first one has no timing to show. The
    // send itself is timed and appears in the trace afterwards.
    run_async(client.send_text_with_debug("u", "hi"));
    EXPECT_EQ(server.requests(FakeWeixinServer::kSendMessage)[1].json()["msg"]["item_list"][0]["text_item"]["text"],
              "hi\n\n[Debug] no timing data");
    EXPECT_EQ(client.debug_manager().get_timing_trace("a")[0]["operation"], "platform_send");
    // The false argument leaves out the footer for this one call, although the account still has
    // debug output on.
    run_async(client.send_text_with_debug("u", "again", std::nullopt, false));
    EXPECT_EQ(server.requests(FakeWeixinServer::kSendMessage)[2].json()["msg"]["item_list"][0]["text_item"]["text"], "again");
    // rfind with position 0 tests for a prefix; the measured time after it varies from run to run.
    EXPECT_EQ(client.inject_debug_info("x").rfind("x\n\n[Debug] platform: ", 0), 0u);
    client.clear_debug_timing();
    EXPECT_EQ(client.get_debug_timing_trace(), "no timing data");
}

TEST(WeixinSending, TypingBodyAndANonZeroRetIsAnswered) {
    test::SdkLogCapture log;
    FakeWeixinServer server;
    // A ret of -1 under a normal HTTP status is handed back to the caller as data and does not
    // throw, unlike an expired session.
    server.enqueue(FakeWeixinServer::kSendTyping, WeixinReply::json({{"ret", -1}, {"errmsg", "too fast"}}));
    WeixinClient client({.base_url = server.base_url(), .token = "BOTTOKEN-SECRET"});
    const auto resp = run_async(client.send_typing("u1", "TICKET-SECRET", 2));
    EXPECT_EQ(resp.ret, -1);
    EXPECT_EQ(resp.errmsg, "too fast");
    EXPECT_EQ(server.requests(FakeWeixinServer::kSendTyping)[0].body,
              R"({"ilink_user_id": "u1", "typing_ticket": "TICKET-SECRET", "status": 2, "base_info": {"channel_version": "unknown"}})");
    EXPECT_TRUE(log.contains("[WeixinClient] Sending typing indicator to u1, status=2"));
    EXPECT_TRUE(log.contains("[WeixinClient] Typing request body: "));
    EXPECT_TRUE(log.contains("[WeixinClient] Typing indicator sent successfully: "));
    // The ticket is in the body sent and the body is logged, yet neither the ticket nor the bot
    // token may appear in any captured line.
    EXPECT_EQ(log.joined().find("TICKET-SECRET"), std::string::npos);
    EXPECT_EQ(log.joined().find("BOTTOKEN-SECRET"), std::string::npos);
}

TEST(WeixinSending, PerUserConfigGoesDirectWithTheStoredContextToken) {
    FakeWeixinServer server;
    WeixinClient anonymous({.base_url = server.base_url()});
    // The token is stored under account A, but this client has no account id of its own, so it
    // cannot look the token up and sends none.
    anonymous.set_context_token("A", "U", "ctx");
    run_async(anonymous.get_config(std::string("U")));
    EXPECT_EQ(server.requests(FakeWeixinServer::kGetConfig)[0].body,
              R"({"base_info": {"channel_version": "unknown"}, "ilink_user_id": "U"})");

    WeixinClient client({.base_url = server.base_url()});
    client.set_account_id("A");
    // With the account id set, the same stored pair is found and added as the last key of the
    // body.
    client.set_context_token("A", "U", "ctx-secret");
    server.enqueue(FakeWeixinServer::kGetConfig, WeixinReply::json({{"ret", 0}, {"typing_ticket", "tk"}}));
    const auto resp = run_async(client.get_config(std::string("U")));
    EXPECT_EQ(resp.typing_ticket, "tk");
    // Asking for one user bypasses the cache, so get_config and refresh_config make one request
    // each: 1 from the first client plus 2 from this one.
    run_async(client.refresh_config(std::string("U")));
    const auto reqs = server.requests(FakeWeixinServer::kGetConfig);
    ASSERT_EQ(reqs.size(), 3u);  // never cached
    EXPECT_EQ(reqs[1].body,
              R"({"base_info": {"channel_version": "unknown"}, "ilink_user_id": "U", "context_token": "ctx-secret"})");
    // A per-user answer must not fill the account-wide entry, or the next call without a user
    // would be given one user's ticket.
    EXPECT_FALSE(client.config_cache().cached_at());
    // Without a user the call goes through the still empty cache and fetches. The queued reply is
    // used up, so the server's default ticket comes back.
    EXPECT_EQ(run_async(client.get_config()).typing_ticket, "ticket-default");
    EXPECT_EQ(server.requests(FakeWeixinServer::kGetConfig)[3].body, R"({"base_info": {"channel_version": "unknown"}})");
}

// Wall-clock time set by hand. The cache options capture it by reference, so it has to outlive
// every use of the cache.
struct Clock {
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
};

TEST(WeixinConfigCache, FreshEntriesAreReusedAndExpireAfterADay) {
    FakeWeixinServer server;
    Clock clock;
    std::vector<double> pauses;
    // The cache is built outside the client and shared with it, so the test can question it
    // directly. Without jitter the pauses have exact values, and the recording sleep notes them
    // without waiting.
    auto cache = std::make_shared<ConfigCache>(ConfigCacheOptions{
        .jitter = false, .clock = [&clock] { return clock.now; }, .sleep = test::recording_sleep(pauses)});
    WeixinClient client({.base_url = server.base_url(), .config_cache = cache});
    run_async(client.get_config());
    clock.now += std::chrono::hours(23);
    run_async(client.get_config());
    EXPECT_EQ(server.request_count(FakeWeixinServer::kGetConfig), 1u);
    EXPECT_TRUE(cache->is_fresh());
    // The entry is now 25 h old. The read at 23 h did not renew it; if it had, the age would count
    // as 2 h and the entry would still be fresh.
    clock.now += std::chrono::hours(2);
    EXPECT_FALSE(cache->is_fresh());
    run_async(client.get_config());
    EXPECT_EQ(server.request_count(FakeWeixinServer::kGetConfig), 2u);
    // A refresh goes to the server even though the entry was fetched a moment ago.
    run_async(client.refresh_config());  // forced
    EXPECT_EQ(server.request_count(FakeWeixinServer::kGetConfig), 3u);
    client.invalidate_config_cache();
    EXPECT_FALSE(cache->cached_at());
    // Pauses belong to failed fetches, and none failed here.
    EXPECT_TRUE(pauses.empty());
}

TEST(WeixinConfigCache, BackOffDoublesThenGivesUpAndStaleIsAnswered) {
    test::SdkLogCapture log;
    FakeWeixinServer server;
    Clock clock;
    std::vector<double> pauses;
    auto cache = std::make_shared<ConfigCache>(ConfigCacheOptions{
        .jitter = false, .clock = [&clock] { return clock.now; }, .sleep = test::recording_sleep(pauses)});
    WeixinClient client({.base_url = server.base_url(), .config_cache = cache});
    // Seeds the entry that is to be served once it is too old and the server is failing.
    server.enqueue(FakeWeixinServer::kGetConfig, WeixinReply::json({{"ret", 0}, {"typing_ticket", "old"}}));
    run_async(client.get_config());
    clock.now += std::chrono::hours(25);
    // The route answers every later request to this endpoint, whereas a queued reply is used once.
    server.route(FakeWeixinServer::kGetConfig, [](const test::WeixinRequest&) { return WeixinReply::text("down", 500); });
    // Pauses start at 4 s and double. The tenth is 2048 s; the next would be 4096 s, above the
    // 3600 s limit, so the eleventh failure ends the attempts and the old entry is returned in
    // place of an error.
    EXPECT_EQ(run_async(client.get_config()).typing_ticket, "old");
    EXPECT_EQ(pauses, (std::vector<double>{4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048}));
    EXPECT_EQ(server.request_count(FakeWeixinServer::kGetConfig), 12u);  // 1 good + 11 tries
    EXPECT_TRUE(log.contains("Config fetch failed (attempt 1): HTTP 500: down. Retrying in 4.00s"));
    EXPECT_TRUE(log.contains("Max retry delay reached (3600s), giving up after 11 attempts"));
    EXPECT_TRUE(log.contains("Fetch failed, returning stale cache. Error: HTTP 500: down"));

    // Without a reset, the next failure gives up after one try.
    pauses.clear();
    // The failure count outlives the call, so the next delay is still above the limit: one more
    // request, no pause, and the old entry again.
    EXPECT_EQ(run_async(client.refresh_config()).typing_ticket, "old");
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(server.request_count(FakeWeixinServer::kGetConfig), 13u);

    // With no entry to fall back on, the failure reaches the caller.
    client.invalidate_config_cache();
    // Queued replies are taken ahead of the route set above, which would go on answering 500.
    server.enqueue(FakeWeixinServer::kGetConfig, WeixinReply::text("down", 500));
    server.enqueue(FakeWeixinServer::kGetConfig, WeixinReply::json({{"ret", 0}, {"typing_ticket", "new"}}));
    EXPECT_EQ(run_async(client.get_config()).typing_ticket, "new");  // one pause, then success
    EXPECT_EQ(pauses, std::vector<double>{4});
    // A successful fetch sets the count back to zero, so a later outage starts with the short
    // pause again.
    EXPECT_EQ(cache->failure_count(), 0);
}

TEST(WeixinConfigCache, RefusedTokenIsReportedAtOnceEvenWithAnOldEntry) {
    FakeWeixinServer server;
    Clock clock;
    std::vector<double> pauses;
    auto cache = std::make_shared<ConfigCache>(ConfigCacheOptions{
        .jitter = false, .clock = [&clock] { return clock.now; }, .sleep = test::recording_sleep(pauses)});
    WeixinClient client({.base_url = server.base_url(), .config_cache = cache});
    run_async(client.get_config());
    clock.now += std::chrono::hours(25);
    // A refused token is treated differently from a 500: waiting cannot cure it, and the old entry
    // would hide it. So there is one request, no pause and an exception, although a 25 h old entry
    // exists.
    server.reply_status(FakeWeixinServer::kGetConfig, 401, "bad token");
    EXPECT_THROW(run_async(client.get_config()), WeixinAuthError);
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(server.request_count(FakeWeixinServer::kGetConfig), 2u);
}

TEST(WeixinConfigCache, ASecondCallerWaitsForTheFirstFetch) {
    FakeWeixinServer server;
    // The 100 ms delay keeps the first fetch under way while the second call starts; with an
    // instant reply the second might just find a fresh entry.
    server.enqueue(FakeWeixinServer::kGetConfig,
                   WeixinReply::json({{"ret", 0}, {"typing_ticket", "slow"}}, 200, std::chrono::milliseconds(100)));
    WeixinClient client({.base_url = server.base_url()});
    auto both = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        using namespace asio::experimental::awaitable_operators;
        // The && operator runs both calls side by side on one loop and completes when both have
        // answered.
        auto [a, b] = co_await (client.get_config() && client.get_config());
        co_return std::pair{a.typing_ticket.get<std::string>(), b.typing_ticket.get<std::string>()};
    };
    EXPECT_EQ(run_async(both()), (std::pair<std::string, std::string>{"slow", "slow"}));
    // One slow reply was queued, so a second request would have brought the default ticket. Equal
    // tickets and a count of 1 show that the second caller took the first one's result.
    EXPECT_EQ(server.request_count(FakeWeixinServer::kGetConfig), 1u);
}

// An expired session has its own exception on sending, typing, upload addresses and configuration.
// A client with a SessionGuard raises the paused error in its place and then stops calling the
// server for that account.
TEST(WeixinSending, ExpiredSessionIsRecognisedOnEveryEndpoint) {
    FakeWeixinServer server;
    WeixinClient client({.base_url = server.base_url()});
    server.reply_session_expired(FakeWeixinServer::kSendMessage, 0);
    EXPECT_THROW(run_async(client.send_text("u", "t")), WeixinSessionExpiredError);
    server.reply_session_expired(FakeWeixinServer::kSendTyping, 0);
    // The same endpoint hands other non-zero ret values back as data, so the expiry has to be
    // picked out before the reply is returned.
    EXPECT_THROW(run_async(client.send_typing("u", "t")), WeixinSessionExpiredError);
    server.reply_session_expired(FakeWeixinServer::kGetUploadUrl, 0);
    GetUploadUrlReq empty;
    EXPECT_THROW(run_async(client.get_upload_url(empty)), WeixinSessionExpiredError);

    // The account-wide configuration: the cache is emptied, so no old entry hides the expiry.
    run_async(client.get_config());
    ASSERT_TRUE(client.config_cache().cached_at());
    // Emptying the cache makes the next get_config fetch again, so a new entry is in place when
    // the expired reply arrives.
    client.config_cache().invalidate();
    run_async(client.get_config());
    server.reply_session_expired(FakeWeixinServer::kGetConfig, 0);
    EXPECT_THROW(run_async(client.refresh_config()), WeixinSessionExpiredError);
    // The expiry also drops the entry fetched just before, whereas after a 500 the old entry is
    // kept and served.
    EXPECT_FALSE(client.config_cache().cached_at());

    // With a guard the account is paused, and later calls fail before any request.
    auto guard = std::make_shared<SessionGuard>();
    WeixinClient guarded({.base_url = server.base_url(), .session_guard = guard});
    // The pause is held per account, so the guarded client needs an account id before its first
    // call.
    guarded.set_account_id("acct");
    server.reply_session_expired(FakeWeixinServer::kGetConfig, 0);
    try {
        // This first call still reaches the server; its expired reply starts the pause and
        // surfaces as the paused error with code -14.
        run_async(guarded.get_config(std::string("u")));
        FAIL();
    } catch (const WeixinSessionPausedError& e) {
        EXPECT_EQ(e.code(), -14);
    }
    // Counts requests over all endpoints. An unchanged total shows that the two calls below failed
    // locally, which the exception type alone would not prove, as the first call threw it after a
    // request.
    const auto before = server.request_count();
    EXPECT_THROW(run_async(guarded.send_text("u", "t")), WeixinSessionPausedError);
    EXPECT_THROW(run_async(guarded.send_typing("u", "t")), WeixinSessionPausedError);
    EXPECT_EQ(server.request_count(), before);
}

// Fields left unset, such as the thumbnail ones, are still written as null, and base_info comes
// last. Both are part of the exact body.
TEST(WeixinSending, UploadAddressRequestBody) {
    FakeWeixinServer server;
    WeixinClient client({.base_url = server.base_url()});
    GetUploadUrlReq req;
    req.filekey = "fk";
    req.media_type = 3;
    req.to_user_id = "u";
    req.rawsize = 5;
    req.rawfilemd5 = "m";
    req.filesize = 16;
    req.aeskey = "a2V5";
    const auto resp = run_async(client.get_upload_url(req));
    EXPECT_EQ(server.requests(FakeWeixinServer::kGetUploadUrl)[0].body,
              R"({"filekey": "fk", "media_type": 3, "to_user_id": "u", "rawsize": 5, "rawfilemd5": "m", "filesize": 16, )"
              R"("thumb_rawsize": null, "thumb_rawfilemd5": null, "thumb_filesize": null, "no_need_thumb": null, )"
              R"("aeskey": "a2V5", "base_info": {"channel_version": "unknown"}})");
    // The address handed out must begin with the fake server's own upload URL, so a following
    // upload would reach that server too.
    EXPECT_EQ(resp.upload_param.get<std::string>().rfind(server.url(FakeWeixinServer::kCdnUpload), 0), 0u);
}

TEST(WeixinSending, ContextTokensAreClearedByExactAccountPrefix) {
    test::SdkLogCapture log;
    // None of the calls below sends a request, so the address needs no server behind it.
    WeixinClient client({.base_url = "http://127.0.0.1:9/"});
    client.set_context_token("A", "u1", "token-secret-1");
    client.set_context_token("A", "u2", "t2");
    // AB begins with A, so a bare prefix match would delete this token as well; the count of 2 in
    // the log confirms that it is spared.
    client.set_context_token("AB", "u1", "t3");
    client.clear_context_tokens("A");
    EXPECT_FALSE(client.get_context_token("A", "u1"));
    EXPECT_EQ(client.get_context_token("AB", "u1"), "t3");
    EXPECT_TRUE(log.contains("Cleared 2 context tokens for account=A"));
    // The capture starts before the tokens are stored, so it covers both storing and clearing.
    EXPECT_EQ(log.joined().find("token-secret-1"), std::string::npos);
}

}  // namespace
}  // namespace tovalin::weixin
