// The IM platform layer's shared parts: credentials from config.json with environment fall-backs, the
// webhook-only mode, the token cache and its lock, the authenticated request (retry on an expired token,
// uploads, streamed downloads, replies that are not JSON) and the factory. A small client of a made-up
// platform drives the base against a fake server on 127.0.0.1.

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/im/im_platform/client_base.h"
#include "middleware/im/im_platform/platform_config.h"
#include "middleware/im/im_platform/platform_factory.h"
#include "support/fake_http_server.h"
#include "support/multipart_form.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/net/http_status_error.h"
#include "utils/net/transport_outcome.h"

namespace tovalin::im::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::FakeHttpServer;
using test::ScriptedReply;

// A platform whose token comes from POST /token ({"token", "expire"}), rides as a Bearer header, whose
// code 42 means "token expired" and any other non-zero code an IMError.
class TestClient : public PlatformClient {
public:
    // The defaults describe a client with a full app pair and no webhook, which may fetch tokens.
    // Tests of the webhook-only mode pass the flags themselves.
    TestClient(std::string base_url, bool has_app_id = true, bool has_app_secret = true, bool has_webhook = false)
        : PlatformClient("test", std::move(base_url), has_app_id, has_app_secret, has_webhook) {}

    // Lets a test tell a cached token from a fetched one without looking at the server.
    int fetches = 0;

    using PlatformClient::api_request;

// Gives the remaining operations a body so that the class can be instantiated. The body holds no
// co_await or co_return, so it is an ordinary function and throws at the call, not when the result
// is awaited.
#define TOVALIN_UNUSED_OP(ret, name, ...) \
    asio::awaitable<ret> name(__VA_ARGS__) override { throw IMError("unused"); }
    TOVALIN_UNUSED_OP(IMMessage, send_message, std::string, std::string, std::string, std::string)
    TOVALIN_UNUSED_OP(IMMessage, reply_message, std::string, std::string, std::string)
    TOVALIN_UNUSED_OP(IMMessage, get_message, std::string)
    TOVALIN_UNUSED_OP(std::vector<IMMessage>, list_messages, std::string, std::string, int, std::string, std::string)
    TOVALIN_UNUSED_OP(IMChat, get_chat, std::string)
    TOVALIN_UNUSED_OP(std::vector<IMUser>, list_chat_members, std::string, int)
    TOVALIN_UNUSED_OP(IMUser, get_user, std::string, std::string)
    TOVALIN_UNUSED_OP(std::vector<IMUser>, search_users, std::string, int)
    TOVALIN_UNUSED_OP(std::string, upload_image, std::string)
    TOVALIN_UNUSED_OP(std::string, upload_file, std::string, std::string)
    TOVALIN_UNUSED_OP(std::string, download_file, std::string, std::string)
#undef TOVALIN_UNUSED_OP

protected:
    // Called by the base when it has no usable token. The counter goes up before the request, so a
    // fetch that fails is counted too.
    asio::awaitable<AccessToken> fetch_token() override {
        ++fetches;
        ordered_json body = {{"app", "a"}};
        auto reply = co_await post_json(base_url() + "/token", std::move(body), kTokenTimeout);
        AccessToken token;
        token.token = reply.value("token", std::string{});
        // A reply without "expire" leaves the default lifetime of AccessToken in place, which the
        // reuse test below measures as 7200 seconds.
        if (reply.contains("expire")) token.expires_in = reply["expire"].get<double>();
        co_return token;
    }
    std::string webhook_only_message() const override { return "webhook only"; }
    // Gets the token as an argument instead of reading a cache, so the repeat after a renewal
    // carries the new one.
    void authorize(ApiRequest& request, const std::string& token) const override {
        request.headers.emplace_back("Authorization", "Bearer " + token);
    }
    // A reply with no code reads as 0 and so does not count as expired; otherwise it would set off
    // a needless renewal.
    bool token_expired(const ordered_json& reply) const override { return reply.value("code", 0) == 42; }
    ordered_json check_reply(ordered_json reply) const override {
        // Here a missing code reads as -1, the opposite choice to token_expired: a reply that does
        // not state success is an error. A code 42 that still comes back after the renewal also
        // ends here and is thrown like other codes.
        const int code = reply.value("code", -1);
        if (code != 0) throw IMError("error " + std::to_string(code), code, "test");
        return reply;
    }
};

// Gives each test a fake server whose token route numbers its answers, so the text of a token
// tells which fetch it came from. Replies queued with enqueue are served ahead of this route, and
// a test may replace the route altogether.
class PlatformModel : public test::TempHome {
protected:
    void SetUp() override {
        server.route("/token", [this](const test::RecordedRequest&) {
            ++token_serial;
            // The lifetime is read when a request arrives, not when the route is set, so a test
            // can change it between clients. The first fetch gives "t1", the next "t2".
            return ScriptedReply::json({{"token", "t" + std::to_string(token_serial)}, {"expire", lifetime}});
        });
    }
    fs::path config_file() const { return config::g_config.user_config_path(); }

    FakeHttpServer server;
    int token_serial = 0;
    // Long enough that a token does not run out during a test that leaves it alone.
    double lifetime = 7200;
};

// ---- configuration section --------------------------------------------------------------------------

TEST_F(PlatformModel, EachValueTakesTheFirstSourceThatHasOne) {
    // A null pointer and an empty or null value are different inputs here: nullptr leaves the key
    // or variable out, while "" and JSON null put something there that still has to be passed
    // over.
    struct Case {
        const char* name;
        const char* given;
        const char* section;  // JSON of the value under "app_id", or nullptr for absent
        const char* env;      // nullptr: unset
        const char* expected;
    };
    // The order is constructor value, section, variable, default, and an empty value at one step
    // means going on to the next. Row two, for example, has an empty constructor value and takes
    // "file" although the variable holds "env". A bare number in the file is accepted and becomes
    // its digits as text.
    const Case cases[] = {
        {"constructor value wins", "ctor", R"("file")", "env", "ctor"},
        {"empty constructor value falls through", "", R"("file")", "env", "file"},
        {"section value before the variable", "", R"("file")", "env", "file"},
        {"empty section value gives way", "", R"("")", "env", "env"},
        {"absent section value gives way", "", nullptr, "env", "env"},
        {"null section value gives way", "", "null", "env", "env"},
        {"number written as text", "", "1000002", "env", "1000002"},
        {"empty variable gives the default", "", R"("")", "", "dflt"},
        {"nothing gives the default", "", nullptr, nullptr, "dflt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built as text so that a row can hold JSON of different types. The absent row becomes
        // {"im": {"feishu": {}}} and the null row {"im": {"feishu": {"app_id": null}}}.
        std::string text = R"({"im": {"feishu": {)";
        if (c.section) text += std::string(R"("app_id": )") + c.section;
        text += "}}}";
        test::write_file(config_file(), text);
        // An unset variable and one set to an empty string are separate states, and both must lead
        // to the default.
        set_env("FEISHU_APP_ID", c.env ? std::optional<std::string>(c.env) : std::nullopt);
        const auto section = PlatformSection::load("feishu");
        EXPECT_EQ(section.value("app_id", "FEISHU_APP_ID", "dflt", c.given), c.expected);
        EXPECT_EQ(section.config_file(), config_file());
    }
}

TEST_F(PlatformModel, AnUnreadableFileOrLevelGivesAnEmptySection) {
    // Each text breaks the path at a different level: no file, a syntax error, a root that is no
    // object, "im" as a string, "feishu" as an array, and a valid file with another platform only.
    // Loading must not throw in these cases, because the environment may still supply the values.
    const char* texts[] = {
        nullptr,  // no file
        "{not json",
        R"([1, 2])",
        R"({"im": "feishu"})",
        R"({"im": {"feishu": ["app_id"]}})",
        R"({"im": {"dingtalk": {"app_id": "x"}}})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text ? text : "no file");
        std::error_code ignored;
        // Removes the previous row's file, so that the missing-file row holds wherever it stands
        // in the table. The error_code form keeps a missing file from throwing.
        fs::remove(config_file(), ignored);
        if (text) test::write_file(config_file(), text);
        const auto section = PlatformSection::load("feishu");
        EXPECT_TRUE(section.values().empty());
        // With no default given the result is an empty string, not an error, so a caller finds out
        // about a missing setting by testing for empty.
        EXPECT_EQ(section.value("app_id", "FEISHU_APP_ID_UNSET_HERE"), "");
    }
}

// ---- mode and token -----------------------------------------------------------------------------------

TEST_F(PlatformModel, WebhookOnlyWhenAWebhookIsSetAndTheAppPairIsIncomplete) {
    struct Case { bool app_id, secret, webhook, webhook_only; };
    // The rule is webhook and not (app id and secret). The first three rows lack one half or both,
    // the fourth has the full pair and so prefers the app even with a webhook, and the last two
    // have no webhook to fall back on.
    const Case cases[] = {{true, false, true, true}, {false, true, true, true}, {false, false, true, true},
                          {true, true, true, false}, {true, false, false, false}, {true, true, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.app_id << c.secret << c.webhook);
        EXPECT_EQ(TestClient(server.url(), c.app_id, c.secret, c.webhook).webhook_only(), c.webhook_only);
    }
    // Both the token call and a full request must be refused before anything goes out; the request
    // count at the end of the test proves it.
    TestClient client(server.url(), true, false, true);
    EXPECT_THROW(test::run_async(client._get_token()), IMWebhookOnlyError);
    try {
        test::run_async(client.api_request({.path = "/api"}));
        FAIL() << "no error";
    } catch (const IMWebhookOnlyError& e) {
        // The text comes from the client's webhook_only_message override. Code 0 and an empty
        // platform mark an error raised locally, not one reported by a server.
        EXPECT_EQ(e.message(), "webhook only");
        EXPECT_EQ(e.code(), 0);
        EXPECT_EQ(e.platform(), "");
    }
    EXPECT_EQ(server.request_count(), 0u);
}

// Paths are appended with their own leading slash, so a slash left on the base would give
// "//token". Two are given here to show that stripping does not stop after the first.
TEST_F(PlatformModel, TheBaseAddressLosesTrailingSlashes) {
    EXPECT_EQ(TestClient(server.url("//")).base_url(), server.url());
}

TEST_F(PlatformModel, ATokenIsReusedOnlyWithMoreThanSixtySecondsLeft) {
    // The clock stands still in these rows, so the time left equals the lifetime. 61 seconds is
    // reused, while 60 and 59 are fetched again: the comparison is strictly greater than 60.
    struct Case { double lifetime; int fetches_after_second_call; };
    for (const Case c : {Case{59, 2}, Case{61, 1}, Case{60, 2}}) {
        SCOPED_TRACE(c.lifetime);
        lifetime = c.lifetime;
        TestClient client(server.url());
        double now = 1'000'000;
        // The clock refers to the local variable, so assigning to it moves the client's time
        // without sleeping.
        client.set_clock([&now] { return now; });
        const auto first = test::run_async(client._get_token());
        const auto second = test::run_async(client._get_token());
        EXPECT_EQ(client.fetches, c.fetches_after_second_call);
        // Since the route numbers its tokens, different texts prove that the second call really
        // used the new token and did not merely fetch it.
        EXPECT_EQ(first == second, c.fetches_after_second_call == 1);
    }
    // Without a stated lifetime the token lives 7200 seconds: reused until 60 seconds before that.
    server.route("/token", [](const test::RecordedRequest&) { return ScriptedReply::json({{"token", "forever"}}); });
    TestClient client(server.url());
    double now = 0;
    client.set_clock([&now] { return now; });
    test::run_async(client._get_token());
    // 7200 - 7139 leaves 61 seconds, just enough for reuse.
    now = 7139;
    test::run_async(client._get_token());
    EXPECT_EQ(client.fetches, 1);
    // 7200 - 7140 leaves exactly 60, which is already too few.
    now = 7140;
    test::run_async(client._get_token());
    EXPECT_EQ(client.fetches, 2);
}

TEST_F(PlatformModel, ConcurrentCallersShareOneTokenFetch) {
    // The delay keeps the first fetch open while the second caller arrives. Without it the first
    // could finish early, and the cache alone would explain the single fetch.
    server.route("/token", [](const test::RecordedRequest&) {
        ScriptedReply reply = ScriptedReply::json({{"token", "slow"}});
        reply.delay = std::chrono::milliseconds(100);
        return reply;
    });
    TestClient client(server.url());
    auto both = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        using namespace asio::experimental::awaitable_operators;
        // The && operator runs both calls at the same time and waits for both. Awaiting them one
        // after the other would not test the lock.
        auto [a, b] = co_await (client._get_token() && client._get_token());
        co_return std::pair{a, b};
    };
    const auto [a, b] = test::run_async(both());
    EXPECT_EQ(a, "slow");
    EXPECT_EQ(b, "slow");
    // The second caller has to look at the cache again once it holds the lock; if it went straight
    // on to fetch, this count would be 2.
    EXPECT_EQ(client.fetches, 1);
    EXPECT_EQ(server.requests().size(), 1u);
}

// ---- authenticated request ----------------------------------------------------------------------------

TEST_F(PlatformModel, AnExpiredTokenIsRenewedAndTheRequestRepeatedOnce) {
    // Expired once: renewed, repeated, answered.
    server.enqueue("/api", ScriptedReply::json({{"code", 42}}));
    // Queued replies are used up in order, so the first attempt sees the expired code and the
    // repeat sees success.
    server.enqueue("/api", ScriptedReply::json({{"code", 0}, {"data", 1}}));
    TestClient client(server.url());
    const auto reply = test::run_async(client.api_request({.method = "POST", .path = "/api", .query = {{"q", "a b"}},
                                                           .json = ordered_json{{"x", "飞书"}}}));
    EXPECT_EQ(reply["data"], 1);
    EXPECT_EQ(client.fetches, 2);
    auto requests = server.requests();
    // The order is token, request, token, request, which is why the two attempts are found at
    // indexes 1 and 3.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].target, "/api?q=a%20b");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer t1");
    EXPECT_EQ(requests[3].header("Authorization"), "Bearer t2");
    // The repeat must carry the full body again, so the request has to survive the first attempt
    // and not be moved into it.
    EXPECT_EQ(requests[3].json(), nlohmann::json({{"x", "飞书"}}));
    // The token request goes out without the header, since there is no token to put in it yet.
    EXPECT_FALSE(requests[0].header("Authorization").has_value());

    // Expired twice: one renewal, one repeat, then the platform's error.
    server.enqueue("/api", ScriptedReply::json({{"code", 42}}));
    // No third reply is queued: renewal happens once per call, so a platform that keeps answering
    // "expired" cannot hold the client in a loop.
    server.enqueue("/api", ScriptedReply::json({{"code", 42}}));
    try {
        test::run_async(client.api_request({.path = "/api"}));
        FAIL() << "no error";
    } catch (const IMError& e) {
        EXPECT_EQ(e.code(), 42);
    }
    // The client still holds t2 and uses it first, so this call adds a single fetch. Its three
    // requests, the attempt, the token and the repeat, bring the total from 4 to 7.
    EXPECT_EQ(client.fetches, 3);
    EXPECT_EQ(server.requests().size(), 7u);
}

// The status decides what a refusal is: a rate limit or a server error is worth trying again, whatever
// its body says (often no JSON at all); any other error status is final, even with a body that names
// no error of the platform's.
TEST_F(PlatformModel, TheStatusSaysWhetherARefusalIsWorthTryingAgain) {
    // The kind is compared by name because the handler catches the base type and would accept a
    // subclass unnoticed.
    struct Case {
        ScriptedReply reply;
        const char* kind;
        int code;
    };
    // The code is the HTTP status when the body is not JSON or says 0, as with 503 and 403 here,
    // so a body claiming success cannot hide a refusal. When the body of a final refusal names its
    // own error, that one is kept: status 400 with code 7 gives 7.
    const Case cases[] = {
        {ScriptedReply::text("<html>slow down</html>", 429, "text/html"), "IMRateLimitError", 429},
        {ScriptedReply::text("<html>Bad Gateway</html>", 502, "text/html"), "IMError", 502},
        {ScriptedReply::json({{"code", 0}}, 503), "IMError", 503},
        {ScriptedReply::json({{"code", 0}}, 403), "IMError", 403},
        {ScriptedReply::json({{"code", 7}}, 400), "IMError", 7},
    };
    TestClient client(server.url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // One reply per row is enough, because the shared client gets its token in the first row
        // and reuses it afterwards.
        server.enqueue("/api", c.reply);
        try {
            test::run_async(client.api_request({.path = "/api"}));
            ADD_FAILURE() << "no error";
        } catch (const IMError& e) {
            EXPECT_STREQ(e.kind_name(), c.kind);
            EXPECT_EQ(e.code(), c.code);
        }
    }
}

// A request whose token request failed on the way was never sent, whatever became of the token's own
// request (here written, then its connection closed without a reply).
TEST_F(PlatformModel, ARequestWhoseTokenRequestFailedWasNeverSent) {
    ScriptedReply drop;
    drop.drop = true;
    // Comes before the working token route from SetUp, so the first thing the client asks for
    // fails.
    server.enqueue("/token", drop);
    TestClient client(server.url());
    try {
        test::run_async(client.api_request({.method = "POST", .path = "/api", .json = ordered_json{{"text", "hello"}}}));
        ADD_FAILURE() << "no error";
    } catch (const net::HttpError& e) {
        // The answer concerns the message, not the token request. A caller may repeat a POST that
        // was never sent without delivering it twice, which it could not risk if the outcome were
        // unknown.
        EXPECT_TRUE(net::never_sent(e)) << e.what();
        // The text names the step that failed, so that a log does not read as though the message
        // itself had been refused. "test" is the platform name given to the base constructor.
        EXPECT_NE(std::string(e.what()).find("test access token request failed"), std::string::npos) << e.what();
    }
    // Confirms the claim from the server's side: no request reached the message path.
    for (const auto& r : server.requests()) EXPECT_NE(r.path, "/api");
}

// Completes the status table above: HTML with 429 or 502 becomes an IMError there, but with 404
// the JSON decoder's own exception comes through. Code that handles only IMError will not catch
// it.
TEST_F(PlatformModel, AReplyThatIsNotJsonFailsWithTheDecodersError) {
    server.enqueue("/api", ScriptedReply::text("<html>Not Found</html>", 404, "text/html"));
    TestClient client(server.url());
    try {
        test::run_async(client.api_request({.path = "/api"}));
        FAIL() << "no error";
    } catch (const IMError&) {
        FAIL() << "an IMError";
    } catch (const nlohmann::json::parse_error&) {
    }
}

TEST_F(PlatformModel, FormUploadsCarryFieldsAndFiles) {
    const fs::path file = home() / "图片.png";
    // The length is given because the data ends in a zero byte, at which a plain C string would
    // stop. The byte shows that the upload treats the file as binary.
    test::write_file(file, std::string("\x89PNG\r\n\x1a\n\x00", 9));
    server.route("/upload", [](const test::RecordedRequest&) { return ScriptedReply::json({{"code", 0}}); });
    TestClient client(server.url());
    test::run_async(client.api_request(
        {.method = "POST", .path = "/upload", .form_fields = {{"image_type", "message"}}, .form_files = {{"image", file}}}));
    // The last request is the upload, since the token had to be fetched before it.
    const auto upload = server.requests().back();
    const auto parts = test::parse_multipart_form(upload.header("Content-Type").value_or(""), upload.body);
    ASSERT_EQ(parts.size(), 2u);
    // Form fields come before files, and the checks by index rely on that order.
    EXPECT_EQ(parts[0].name, "image_type");
    EXPECT_EQ(parts[0].data, "message");
    EXPECT_EQ(parts[1].name, "image");
    EXPECT_EQ(parts[1].filename, "图片.png");
    // The type is fixed and not derived from the .png ending.
    EXPECT_EQ(parts[1].content_type, "application/octet-stream");
    EXPECT_EQ(parts[1].data, std::string("\x89PNG\r\n\x1a\n\x00", 9));

    // A file that cannot be read fails before anything is sent.
    const auto before = server.request_count();
    // The file is opened or read before the request starts, so an unreadable one gives a system
    // error and the platform does not see half a form. The unchanged count below confirms it.
    EXPECT_THROW(test::run_async(client.api_request({.method = "POST", .path = "/upload",
                                                     .form_files = {{"file", home() / "missing.bin"}}})),
                 std::system_error);
    EXPECT_EQ(server.request_count(), before);
}

TEST_F(PlatformModel, DownloadsAreStreamedToTheFileAndAFailureLeavesNoFile) {
    ScriptedReply pieces;
    // Sent in three pieces, so the result is right only if they are appended in order.
    pieces.chunks = {"first-", "second-", "third"};
    server.enqueue("/res", pieces);
    TestClient client(server.url());
    const fs::path target = home() / "got.bin";
    test::run_async(client.api_request({.path = "/res", .download_to = target}));
    EXPECT_EQ(test::read_file(target), "first-second-third");

    // An error status raises the HTTP status error (not an IMError); the old file stays as it was.
    server.enqueue("/res", ScriptedReply::json({{"code", 1300007}}, 404));
    try {
        test::run_async(client.api_request({.path = "/res", .query = {{"type", "file"}}, .download_to = target}));
        FAIL() << "no error";
    } catch (const net::HttpStatusError& e) {
        // Downloads report a refusal differently from JSON calls, where a 404 with a code would be
        // an IMError. Callers of both forms need both handlers.
        EXPECT_EQ(e.status(), 404);
    }
    // The target is replaced only after success, so a failed download must not empty or overwrite
    // an earlier good copy.
    EXPECT_EQ(test::read_file(target), "first-second-third");

    // A transfer cut off midway leaves no partial file behind.
    ScriptedReply cut;
    cut.chunks = {"partial"};
    // Ends the transfer early after a piece has already arrived, so there is something on disk to
    // tidy up.
    cut.end = ScriptedReply::End::cut;
    server.enqueue("/res", cut);
    const fs::path other = home() / "other.bin";
    // The exception type is left open on purpose of the check: what matters is that a short
    // transfer is not taken for a complete one.
    EXPECT_ANY_THROW(test::run_async(client.api_request({.path = "/res", .download_to = other})));
    EXPECT_FALSE(fs::exists(other));
    // Looks through the whole directory, because a leftover temporary file would have a name
    // containing ".part-" and not the name of the target.
    for (const auto& entry : fs::directory_iterator(home())) {
        EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path();
    }
}

// ---- factory ------------------------------------------------------------------------------------------

TEST_F(PlatformModel, TheFactoryPicksByTrimmedLowerCaseNameOrTheEnvironment) {
    PlatformTable table;
    std::vector<std::string> made;
    // All makers build the same TestClient, so the returned object cannot show which entry was
    // picked. Each one therefore notes its name when it runs.
    auto maker = [&made, this](std::string which) {
        return [&made, which, this]() -> std::unique_ptr<IMPlatform> {
            made.push_back(which);
            return std::make_unique<TestClient>(server.url());
        };
    };
    // Several names may share one maker, so "lark" has to record "feishu".
    table.add({"feishu", "lark"}, maker("feishu"));
    table.add({"wecom", "wxwork"}, maker("wecom"));
    table.add({"dingtalk"}, maker("dingtalk"));
    // Names come back sorted and with the aliases included, whatever the order of the add calls.
    // The error text below prints the same list.
    EXPECT_EQ(table.names(), (std::vector<std::string>{"dingtalk", "feishu", "lark", "wecom", "wxwork"}));

    set_env("IM_PLATFORM", std::nullopt);
    struct Case { std::optional<std::string> arg; std::optional<std::string> env; const char* expected; };
    // " Lark " is trimmed and lowered to "lark", which leads to feishu. An empty argument counts
    // as none, so WXWORK from the environment gives wecom. With neither present feishu is the
    // default, and in the last row an argument beats the variable.
    const Case cases[] = {{" Lark ", std::nullopt, "feishu"}, {std::nullopt, std::nullopt, "feishu"},
                          {"", "WXWORK", "wecom"},            {std::nullopt, " dingtalk\n", "dingtalk"},
                          {"feishu", "wecom", "feishu"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg.value_or("(none)") + " / " + c.env.value_or("(unset)"));
        set_env("IM_PLATFORM", c.env);
        made.clear();
        EXPECT_NE(get_platform_from(table, c.arg), nullptr);
        // The exact list also shows that one maker ran once and no other platform was built along
        // the way.
        EXPECT_EQ(made, std::vector<std::string>{c.expected});
    }

    try {
        // An unknown name is an error and does not fall back to the default, because messages
        // would then go out through the wrong platform.
        get_platform_from(table, std::string("slack"));
        FAIL() << "no error";
    } catch (const IMError& e) {
        EXPECT_EQ(std::string(e.kind_name()), "IMError");
        EXPECT_EQ(e.message(),
                  "不支持的 IM 平台：'slack'。当前支持：dingtalk, feishu, lark, wecom, wxwork。请检查 IM_PLATFORM "
                  "环境变量是否正确。");
    }
    try {
        // An empty table has no names to list, so the message puts a hint about dependencies in
        // their place instead of leaving a gap.
        get_platform_from(PlatformTable{}, std::string("feishu"));
        FAIL() << "no error";
    } catch (const IMError& e) {
        EXPECT_EQ(e.message(),
                  "不支持的 IM 平台：'feishu'。当前支持：（无可用平台，请检查依赖）。请检查 IM_PLATFORM 环境变量是否正确。");
    }
}

}  // namespace
}  // namespace tovalin::im::platform
