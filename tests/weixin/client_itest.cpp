/*
 * Drives WeixinClient over real HTTP against a fake server and checks what goes over the wire, how
 * answers and failures become exceptions, and what reaches the log. A test queues replies for an
 * endpoint or installs a route, sends through post() or get_updates() under run_async(), and then
 * reads the requests the server recorded. Retry pauses, jitter and the breaker's clock can be
 * injected, which makes the expected values exact. The redaction cases first check the masking
 * functions alone and then the log lines and errors of whole requests.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/base64_decode.h"
#include "support/fake_weixin_server.h"
#include "support/run_async.h"
#include "weixin/client_test_helper.h"
#include "weixin/log_capture.h"
#include "weixin_sdk/client.h"
#include "weixin_sdk/redaction.h"

namespace tovalin::weixin {
namespace {

using tovalin::test::unbase64;

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test::FakeWeixinServer;
using test::WeixinReply;
using test::run_async;

// The strings are taken by value so that they live in the coroutine's frame while it is suspended;
// `client` is a reference and must outlive the call. The label is the name that appears in log
// lines and breaker messages.
asio::awaitable<std::string> post(WeixinClient& client, std::string endpoint, std::string body = "{}", int timeout_ms = 5000,
                                  std::string label = "test") {
    co_return co_await client.request(std::move(endpoint), std::move(body), timeout_ms, std::move(label));
}

TEST(WeixinRequestLayer, BaseAddressKeepsExactlyOneSlash) {
    FakeWeixinServer server;
    for (const std::string& base : {server.url("//"), server.url(""), server.url("/")}) {
        SCOPED_TRACE(base);
        WeixinClient client({.base_url = base});
        EXPECT_EQ(client.base_url(), server.url("/"));
    }
    // Only the slashes at the end are reduced to one; the path before them stays.
    WeixinClient nested({.base_url = server.url("/api//")});
    EXPECT_EQ(nested.base_url(), server.url("/api/"));

    WeixinClient client({.base_url = server.url("//"), .long_poll_timeout_ms = 300});
    run_async(client.get_updates("c"));
    ASSERT_EQ(server.requests().size(), 1u);
    // The endpoint is joined to a base that already ends in a slash, so a second slash at the
    // start here would mean the base was not normalised.
    EXPECT_EQ(server.requests()[0].target, "/ilink/bot/getupdates");
}

TEST(WeixinRequestLayer, HeadersComeInOrderAndTheBodyIsAscii) {
    FakeWeixinServer server;
    server.reply_updates({}, "next");
    WeixinClient client({.base_url = server.base_url(), .token = "secret-token-123", .route_tag = "tag-7"});
    // A cursor with non-ASCII text, an emoji outside the BMP and characters that need escapes.
    run_async(client.get_updates("游标😀\"\\\n"));
    auto req = server.requests()[0];
    EXPECT_EQ(req.method, "POST");
    // The text pins the spaces after colons and commas as well as the lower-case escapes. The
    // emoji U+1F600 lies outside the BMP and becomes a surrogate pair: 0x1F600 - 0x10000 = 0xF600,
    // whose upper ten bits give d83d and lower ten de00.
    const std::string expected =
        R"({"sync_buf": null, "get_updates_buf": "\u6e38\u6807\ud83d\ude00\"\\\n", "base_info": {"channel_version": "unknown"}})";
    EXPECT_EQ(req.body, expected);

    std::vector<std::string> names;
    for (const auto& [name, value] : req.headers) names.push_back(name);
    // Content-Length is written by the HTTP library (after the others), so a redirect to a GET drops it.
    const std::vector<std::string> ours = {"Content-Type", "AuthorizationType", "X-WECHAT-UIN", "Authorization",
                                           "X-SKRouteTag", "Content-Length"};
    // Headers the HTTP library adds on its own are filtered out. Comparing the remaining list
    // whole checks the order and also that none of ours is sent twice.
    std::vector<std::string> seen;
    for (const auto& n : names)
        if (std::find(ours.begin(), ours.end(), n) != ours.end()) seen.push_back(n);
    EXPECT_EQ(seen, ours);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("AuthorizationType"), "ilink_bot_token");
    // The header counts bytes, which equal characters here because the body is pure ASCII.
    EXPECT_EQ(req.header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(req.header("Authorization"), "Bearer secret-token-123");
    EXPECT_EQ(req.header("X-SKRouteTag"), "tag-7");
}

TEST(WeixinRequestLayer, EveryRequestDrawsAFreshUinAndNoTokenMeansNoAuthorization) {
    FakeWeixinServer server;
    // An empty token counts as none: the Authorization header is left out while AuthorizationType
    // is still sent.
    WeixinClient client({.base_url = server.base_url(), .token = ""});
    std::set<std::string> uins;
    for (int i = 0; i < 5; ++i) run_async(post(client, "ilink/bot/sendmessage"));
    for (const auto& req : server.requests()) {
        EXPECT_FALSE(req.header("Authorization"));
        EXPECT_EQ(req.header("AuthorizationType"), "ilink_bot_token");
        // The header is the base64 form of a decimal number that fits in 32 bits (at most 2^32 -
        // 1) and has no leading zeros.
        const auto decimal = unbase64(*req.header("X-WECHAT-UIN"));
        ASSERT_FALSE(decimal.empty());
        EXPECT_EQ(decimal.find_first_not_of("0123456789"), std::string::npos) << decimal;
        EXPECT_TRUE(decimal == "0" || decimal[0] != '0');
        EXPECT_LE(std::stoull(decimal), 4294967295ull);
        uins.insert(decimal);
    }
    // Five draws may repeat once by chance, so four different values are enough; a fixed value
    // would give one.
    EXPECT_GE(uins.size(), 4u);
}

TEST(WeixinRequestLayer, StatusesMapToTheErrorFamily) {
    FakeWeixinServer server;
    WeixinClient client({.base_url = server.base_url()});
    struct Case { int status; const char* body; const char* message; bool auth; };
    // Only 401 becomes an authentication error; the other statuses give the API error with the
    // status in the message. An empty body leaves the message ending in a space.
    const Case cases[] = {
        {401, "token expired", "Authentication failed: token expired", true},
        {403, "forbidden", "HTTP 403: forbidden", false},
        {500, "{\"err\": 1}", "HTTP 500: {\"err\": 1}", false},
        {404, "", "HTTP 404: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server.reply_status(FakeWeixinServer::kSendMessage, c.status, c.body);
        try {
            run_async(post(client, "ilink/bot/sendmessage"));
            ADD_FAILURE() << "no error";
        } catch (const WeixinError& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.code(), c.status);
            // The two casts check that the error is exactly one of the two kinds, since the catch
            // takes their common base.
            EXPECT_EQ(dynamic_cast<const WeixinAuthError*>(&e) != nullptr, c.auth);
            EXPECT_EQ(dynamic_cast<const WeixinAPIError*>(&e) != nullptr, !c.auth);
        }
    }
    // A 200 that is not JSON is the caller's to parse.
    server.reply_not_json(FakeWeixinServer::kSendMessage, "<html>");
    EXPECT_EQ(run_async(post(client, "ilink/bot/sendmessage")), "<html>");
}

TEST(WeixinRequestLayer, TimeoutsAndTransportFailures) {
    FakeWeixinServer server;
    WeixinClient client({.base_url = server.base_url()});
    // The server takes the request and does not answer, so only the client's 200 ms limit can end
    // it.
    server.enqueue(FakeWeixinServer::kSendMessage, WeixinReply::held());
    try {
        run_async(post(client, "ilink/bot/sendmessage", "{}", 200));
        FAIL();
    } catch (const WeixinTimeoutError& e) {
        EXPECT_STREQ(e.what(), "Request timeout after 200ms");
        // No HTTP status was received, so the error carries no code.
        EXPECT_FALSE(e.code());
    }
    // Here the connection ends without an answer, which must be reported as a failed request and
    // not as a timeout.
    server.enqueue(FakeWeixinServer::kSendMessage, WeixinReply::dropped());
    try {
        run_async(post(client, "ilink/bot/sendmessage"));
        FAIL();
    } catch (const WeixinAPIError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Request failed: ", 0), 0u) << e.what();
        EXPECT_FALSE(e.code());
    }

    // The server is destroyed at the end of the block, which leaves an address where nothing
    // listens any more.
    std::string refused_url;
    {
        FakeWeixinServer gone;
        refused_url = gone.base_url();
    }
    WeixinClient nowhere({.base_url = refused_url});
    EXPECT_THROW(run_async(post(nowhere, "ilink/bot/sendmessage")), WeixinAPIError);
}

TEST(WeixinRequestLayer, RetryPausesBetweenTimeoutsButNotAfterAnAuthError) {
    test::SdkLogCapture log;
    FakeWeixinServer server;
    std::vector<double> pauses;
    WeixinClient client({.base_url = server.base_url(),
                         .retry_config = {{"max_attempts", 3}},
                         .sleep = test::recording_sleep(pauses),
                         .random = [] { return 0.5; }});
    // One held reply per attempt, so that all three time out.
    for (int i = 0; i < 3; ++i) server.enqueue(FakeWeixinServer::kSendMessage, WeixinReply::held());
    EXPECT_THROW(run_async(post(client, "ilink/bot/sendmessage", "{}", 150, "sendMessage")), WeixinTimeoutError);
    EXPECT_EQ(server.request_count(FakeWeixinServer::kSendMessage), 3u);
    // Three attempts have two pauses between them, as nothing follows the last one: 1 s, then
    // twice that.
    EXPECT_EQ(pauses, (std::vector<double>{1.0, 2.0}));  // jitter factor 0.5 + 0.5
    EXPECT_TRUE(log.contains("Retryable error in sendMessage: Request timeout after 150ms. Retrying in 1.00s (attempt 1/3)"));
    EXPECT_TRUE(log.contains("All 3 attempts failed for sendMessage: Request timeout after 150ms"));

    pauses.clear();
    server.reply_status(FakeWeixinServer::kSendMessage, 401, "no");
    EXPECT_THROW(run_async(post(client, "ilink/bot/sendmessage")), WeixinAuthError);
    // The count runs on from above: three timeouts plus one request for the 401, which is not
    // tried again.
    EXPECT_EQ(server.request_count(FakeWeixinServer::kSendMessage), 4u);
    EXPECT_TRUE(pauses.empty());

    // A server error passes on the next attempt.
    server.reply_status(FakeWeixinServer::kSendMessage, 502, "bad gateway");
    // The queued 502 is used up by the first attempt and the retry gets the server's default
    // answer, so one pause is recorded.
    EXPECT_EQ(run_async(post(client, "ilink/bot/sendmessage")), "{}");
    EXPECT_EQ(pauses.size(), 1u);
}

TEST(WeixinRequestLayer, BreakerIsAskedBeforeEveryAttempt) {
    FakeWeixinServer server;
    double now = 100.0;
    std::vector<double> pauses;
    // The threshold of 2 lies below the 3 attempts, so the breaker opens in the middle of a single
    // call. Jitter is off, and the clock reads `now` by reference, so the test moves time by
    // changing that variable.
    WeixinClient client({.base_url = server.base_url(),
                         .retry_config = {{"max_attempts", 3},
                                          {"jitter", false},
                                          {"use_circuit_breaker", true},
                                          {"circuit_failure_threshold", 2}},
                         .sleep = test::recording_sleep(pauses),
                         .breaker_clock = [&now] { return now; }});
    for (int i = 0; i < 2; ++i) server.reply_status(FakeWeixinServer::kSendTyping, 500, "down");
    try {
        run_async(post(client, "ilink/bot/sendtyping", "{}", 5000, "sendTyping"));
        FAIL();
    } catch (const WeixinAPIError& e) {
        // Two failures opened the breaker, so the third attempt never left.
        EXPECT_STREQ(e.what(), "Circuit breaker is OPEN for sendTyping, request rejected");
        // The rejection comes from the breaker and not from the server, so it has no status code,
        // unlike the 500s before it.
        EXPECT_FALSE(e.code());
    }
    EXPECT_EQ(server.request_count(FakeWeixinServer::kSendTyping), 2u);
    EXPECT_EQ(client.circuit_breaker()->state(), CircuitState::OPEN);

    // Sixty seconds later the breaker lets a request through again. One success leaves it half
    // open, so it takes more than that to close it.
    now += 60;
    EXPECT_EQ(run_async(post(client, "ilink/bot/sendtyping")), "{\"ret\":0}");
    EXPECT_EQ(client.circuit_breaker()->state(), CircuitState::HALF_OPEN);

    // With no attempts allowed there is neither a result nor an error to pass on, which is
    // reported as a plain runtime_error.
    WeixinClient none({.base_url = server.base_url(), .retry_config = {{"max_attempts", 0}}});
    try {
        run_async(post(none, "ilink/bot/sendtyping", "{}", 5000, "sendTyping"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Retry logic error for sendTyping: no exception but no result");
    }
    // Retrying alone creates no breaker; it has to be asked for.
    WeixinClient no_breaker({.base_url = server.base_url(), .retry_config = {{"max_attempts", 2}}});
    EXPECT_EQ(no_breaker.circuit_breaker(), nullptr);
    // An empty object counts as no retry settings at all.
    WeixinClient plain({.base_url = server.base_url(), .retry_config = nlohmann::json::object()});
    EXPECT_FALSE(plain.retry_settings());
}

// A 303 turns the POST into a GET without a body: it must not carry the POST's length and hang.
TEST(WeixinRequestLayer, ARedirectToAGetCarriesNoContentLength) {
    FakeWeixinServer server;
    WeixinReply moved = WeixinReply::text("", 303);
    moved.headers = {{"Location", "/moved"}};
    server.enqueue(FakeWeixinServer::kSendMessage, moved);
    server.route("/moved", [](const test::WeixinRequest&) { return WeixinReply::json({{"ret", 0}}); });
    WeixinClient client({.base_url = server.base_url()});
    // The 3000 ms limit turns a hang into a failure: a GET that announced the POST's 8 bytes would
    // leave the server waiting for a body that never comes.
    EXPECT_EQ(run_async(post(client, "ilink/bot/sendmessage", R"({"a": 1})", 3000)), R"({"ret":0})");
    const auto requests = server.requests("/moved");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_FALSE(requests[0].header("Content-Length"));
    const auto posted = server.requests(FakeWeixinServer::kSendMessage).at(0);
    // The body {"a": 1} is 8 characters long, so the original POST must announce 8.
    EXPECT_EQ(posted.header("Content-Length"), "8");
}

TEST(WeixinRequestLayer, CloseAbortsTheRequestInFlightAndALaterRequestWorks) {
    FakeWeixinServer server;
    server.enqueue(FakeWeixinServer::kSendMessage, WeixinReply::held());
    WeixinClient client({.base_url = server.base_url()});
    auto scenario = [&]() -> asio::awaitable<std::string> {
        auto closer = [&]() -> asio::awaitable<void> {
            // Waits until the server has the request, so that close() meets one that is really in
            // flight.
            co_await test::wait_until([&] { return server.request_count() >= 1; });
            client.close();
        };
        std::string error;
        try {
            // Runs both at once. The 30 s limit is far longer than the test needs, so the error
            // must come from close(); it leaves the && expression and is caught below.
            co_await (post(client, "ilink/bot/sendmessage", "{}", 30000) && closer());
        } catch (const WeixinAPIError& e) {
            error = e.what();
        }
        co_return error;
    };
    const auto error = run_async(scenario());
    EXPECT_EQ(error.rfind("Request failed: ", 0), 0u) << error;
    EXPECT_FALSE(client.is_open());
    // The server must see the connection end too, which shows that close() did more than give up
    // waiting.
    EXPECT_TRUE(server.wait_for_client_closes(1));
    // close() is not final: the next request opens the client again.
    EXPECT_EQ(run_async(post(client, "ilink/bot/sendmessage")), "{}");
    EXPECT_TRUE(client.is_open());
}

TEST(WeixinRedaction, TokensBodiesAddressesAndHeaders) {
    // Up to six characters are hidden completely. A longer token keeps its first six and gets one
    // star for each of the others, so "abcdefgh" ends in two stars.
    EXPECT_EQ(redact_token(""), "<redacted>");
    EXPECT_EQ(redact_token("abc"), "<redacted>");
    EXPECT_EQ(redact_token("abcdef"), "<redacted>");
    EXPECT_EQ(redact_token("abcdefgh"), "abcdef**");
    // Characters are counted, not bytes: these eight take 24 bytes in UTF-8, yet six are kept
    // whole and two become stars.
    EXPECT_EQ(redact_token("令牌令牌令牌令牌"), "令牌令牌令牌**");

    // The value "b\"2" holds an escaped quote, where a search for the next quote would stop too
    // early and leave the rest visible. The spacing around the colon is kept.
    EXPECT_EQ(redact_body(R"({"context_token": "c1", "x": "keep", "bot_token" : "b\"2", "Authorization":"Bearer z"})"),
              R"({"context_token": "<redacted>", "x": "keep", "bot_token" : "<redacted>", "Authorization":"<redacted>"})");
    EXPECT_EQ(redact_body(R"({"aeskey": "k", "aes_key": "k", "upload_param": "u", "encrypt_query_param": "q"})"),
              R"({"aeskey": "<redacted>", "aes_key": "<redacted>", "upload_param": "<redacted>", )"
              R"("encrypt_query_param": "<redacted>"})");
    EXPECT_EQ(redact_body(R"({"typing_ticket": "t", "thumb_upload_param": "u2", "token": "t", "authorization": "a"})"),
              R"({"typing_ticket": "<redacted>", "thumb_upload_param": "<redacted>", "token": "<redacted>", )"
              R"("authorization": "<redacted>"})");
    // The whole key has to match: names that merely contain "token" keep their values.
    EXPECT_EQ(redact_body(R"({"my_token": "visible", "token_count": 3})"), R"({"my_token": "visible", "token_count": 3})");

    // 7 characters before the run, 241 in it and 2 after it make 250; the first 200 are kept and
    // the note gives the full length.
    const std::string long_body = "{\"a\": \"" + std::string(241, 'x') + "\"}";  // 250 characters
    ASSERT_EQ(long_body.size(), 250u);
    EXPECT_EQ(redact_body(long_body), long_body.substr(0, 200) + "...(truncated, totalLen=250)");

    EXPECT_EQ(redact_url("http://h/p/getupdates?token=abc&x=1"), "http://h/p/getupdates");
    // The header's name is matched in any letter case. The word "Bearer" stays readable and only
    // the token after it is masked: ten characters give six and four stars.
    const auto headers = redact_headers({{"Authorization", "Bearer abcdefghij"}, {"authorization", "rawtoken1"},
                                         {"X-Other", "v"}});
    EXPECT_EQ(headers[0].second, "Bearer abcdef****");
    EXPECT_EQ(headers[1].second, "rawtok***");
    EXPECT_EQ(headers[2].second, "v");
}

TEST(WeixinRedaction, DebugLinesOfARealRequestCarryNoSecret) {
    test::SdkLogCapture log;
    FakeWeixinServer server;
    server.enqueue(FakeWeixinServer::kGetConfig,
                   WeixinReply::json({{"ret", 0}, {"typing_ticket", "TICKET-SECRET-1"}}));
    // Secrets are planted in the header, the query, the request body and the answer, so each path
    // to the log is covered.
    WeixinClient client({.base_url = server.url("/"), .token = "BOT-TOKEN-SECRET"});
    run_async(post(client, "ilink/bot/getconfig?x=QUERY-SECRET",
                   R"({"context_token": "CTX-SECRET", "aeskey": "AES-SECRET"})", 5000, "getConfig"));
    const auto all = log.joined();
    for (const char* secret : {"BOT-TOKEN-SECRET", "TICKET-SECRET-1", "CTX-SECRET", "AES-SECRET", "QUERY-SECRET"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
    }
    // These lines show that the request really was logged, so the search above did not pass on an
    // empty log. The token has 16 characters: six shown and ten stars.
    EXPECT_TRUE(log.contains("getConfig: POST " + server.url("/ilink/bot/getconfig")));
    EXPECT_TRUE(log.contains("'Authorization': 'Bearer BOT-TO**********'"));
}

// A peer that echoes the request (headers and all) in a large error page, on every retry.
TEST(WeixinRedaction, ErrorBodiesAreMaskedAndCutBeforeTheyReachErrorsAndLogs) {
    test::SdkLogCapture log;
    FakeWeixinServer server;
    // The inner lambda copies `status`, because it is called after echo() has returned.
    const auto echo = [](int status) {
        return [status](const test::WeixinRequest& request) {
            std::string page = "Request was:\n";
            // The headers come first on the page, so the token may lie in the part that is kept
            // and cutting alone would not hide it; the 60000 characters after them force the cut.
            for (const auto& [name, value] : request.headers) page += name + ": " + value + "\n";
            page += request.body + "\n" + std::string(60000, 'x');
            return WeixinReply::text(page, status);
        };
    };
    std::vector<double> pauses;
    WeixinClient client({.base_url = server.base_url(),
                         .token = "BOT-TOKEN-SECRET",
                         .retry_config = {{"max_attempts", 3}},
                         .sleep = test::recording_sleep(pauses)});
    for (const int status : {401, 500}) {
        SCOPED_TRACE(status);
        // A route answers every attempt, whereas a queued reply would serve only the first.
        server.route(FakeWeixinServer::kSendMessage, echo(status));
        try {
            run_async(post(client, "ilink/bot/sendmessage", R"({"context_token": "CTX-SECRET"})", 5000, "sendMessage"));
            ADD_FAILURE() << "no error";
        } catch (const WeixinError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.find("BOT-TOKEN-SECRET"), std::string::npos) << message;
            EXPECT_NE(message.find("...(truncated, totalLen="), std::string::npos);
            // 200 kept characters plus the prefix and the truncation note: for the 401 about 23 +
            // 200 + 30 = 253.
            EXPECT_LT(message.size(), 300u);
        }
    }
    // Both come from the 500, which is tried three times; the 401 is not retried.
    EXPECT_EQ(pauses.size(), 2u);
    // Failed attempts log the error text too, so the limit on length and the masking must hold for
    // each line.
    for (const auto& line : log.lines()) {
        EXPECT_LT(line.size(), 600u) << line.substr(0, 200);
        EXPECT_EQ(line.find("BOT-TOKEN-SECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("CTX-SECRET"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace tovalin::weixin
