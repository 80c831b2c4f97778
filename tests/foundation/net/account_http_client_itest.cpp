// The account service's JSON client against a scripted server on 127.0.0.1.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/fake_account_service.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "utils/event_bus.h"
#include "utils/http_client.h"

namespace tovalin {
namespace {

using nlohmann::json;
using test::FakeHttpServer;
using test::ScriptedReply;
using utils::ApiResponse;
using utils::HttpClient;

// A port nothing listens on: bound, read, then closed again.
std::uint16_t closed_port() {
    // Port 0 lets the system choose a free port, so no fixed number can collide with something
    // already running on the machine.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Runs one POST to its end and hands back the mapped answer, so the tests read as plain
// synchronous code. A body left out is passed on as nullopt.
ApiResponse post(const HttpClient& client, std::string path, std::optional<nlohmann::ordered_json> body = {}) {
    // The client arrives by const reference, often as a temporary. The named copy is mutable and
    // lives until run_async has returned, so the coroutine can refer to it for the whole transfer.
    HttpClient copy = client;
    return test::run_async(copy.post(std::move(path), std::move(body)));
}

// The table fixes which rule wins when several could apply. Status 422 is judged before the body
// is parsed, so "nope" gives the validation message and not the parse message. Otherwise the
// body's own code decides: 200 inside an HTTP 500 is a success, while the text "200" is not.
TEST(AccountHttpClient, MapsEveryKindOfReplyInItsOrder) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        bool success;
        std::string msg;
        json data;
        int status;
    };
    // The body is labelled as JSON whatever it holds, so a parse failure comes from the content
    // and not from the declared type.
    auto raw = [](std::string body, int status) { return ScriptedReply::text(std::move(body), status, "application/json"); };
    // The redirect carries a readable body, so the expected "moved" shows that the 302 reply
    // itself was mapped.
    auto redirect = ScriptedReply::json({{"code", 302}, {"msg", "moved"}}, 302);
    redirect.headers.emplace_back("Location", "/elsewhere");
    const Case cases[] = {
        {"only code 200", ScriptedReply::json({{"code", 200}}), true, "", nullptr, 200},
        {"code 200 wins over HTTP 500", ScriptedReply::json({{"code", 200}, {"msg", "ok"}, {"data", {1}}}, 500), true, "ok", {1}, 500},
        {"code 500, empty msg", ScriptedReply::json({{"code", 500}, {"msg", ""}}), false, "业务错误（code=500）", nullptr, 200},
        {"business msg and data kept", ScriptedReply::json({{"code", 4001}, {"msg", "账号不存在"}, {"data", {{"a", 1}}}}), false, "账号不存在", {{"a", 1}}, 200},
        {"absent code", ScriptedReply::json({{"msg", ""}}), false, "业务错误（code=null）", nullptr, 200},
        {"code as text is no success", ScriptedReply::json({{"code", "200"}}), false, "业务错误（code=200）", nullptr, 200},
        {"not JSON", raw("<html>oops</html>", 200), false, "响应解析失败（HTTP 200）", nullptr, 200},
        {"not JSON on 502", raw("", 502), false, "响应解析失败（HTTP 502）", nullptr, 502},
        {"422 with msg", ScriptedReply::json({{"detail", {{{"msg", "account: field required"}}}}}, 422), false, "account: field required", nullptr, 422},
        {"422 empty detail", ScriptedReply::json({{"detail", json::array()}}, 422), false, "参数校验失败", nullptr, 422},
        {"422 detail not a list", ScriptedReply::json({{"detail", "bad"}}, 422), false, "参数校验失败", nullptr, 422},
        {"422 first element without msg", ScriptedReply::json({{"detail", {{{"loc", "x"}}}}}, 422), false, "参数校验失败", nullptr, 422},
        {"422 first element not an object", ScriptedReply::json({{"detail", {"x"}}}, 422), false, "参数校验失败", nullptr, 422},
        {"422 body not JSON", raw("nope", 422), false, "参数校验失败", nullptr, 422},
        {"302 is mapped, not followed", redirect, false, "moved", nullptr, 302},
    };
    FakeHttpServer server;
    // If the redirect were followed, this route would turn the last case into a success and add a
    // sixteenth request to the fifteen expected.
    server.route("/elsewhere", [](const test::RecordedRequest&) { return ScriptedReply::json({{"code", 200}}); });
    HttpClient client(server.url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One reply is queued directly before its request on the same path, so each case meets its
        // own reply in table order.
        server.enqueue("/r", c.reply);
        const ApiResponse r = post(client, "/r", nlohmann::ordered_json{{"account", "a"}});
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.msg, c.msg);
        EXPECT_EQ(json(r.data), c.data);
        // The HTTP status is reported as received, even where the body decided the outcome: 500
        // beside a success, 200 beside a business error.
        EXPECT_EQ(r.http_status, c.status);
    }
    EXPECT_EQ(server.requests().size(), std::size(cases));  // the redirect target was never asked
    const auto first = server.requests().front();
    EXPECT_EQ(first.json(), (json{{"account", "a"}}));
    EXPECT_EQ(first.header("content-type").value_or(""), "application/json");
}

// These failures come back as an ApiResponse with status 0 instead of an exception. Status 0 does
// not mean that no reply came: the /list case did get one.
TEST(AccountHttpClient, TransportFailuresBecomeTheirMessages) {
    test::LogCapture log;
    FakeHttpServer server;
    ScriptedReply held;
    // A silent reply holds the request without answering, so only the client's own time-out can
    // end the call.
    held.silent = true;
    server.enqueue("/held", held);
    server.enqueue("/list", ScriptedReply::json({1, 2}));

    // 300 ms replaces the default of 30 seconds, which keeps the wait for the silent route short.
    HttpClient quick(server.url(), std::chrono::milliseconds(300));
    ApiResponse r = post(quick, "/held");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.msg, utils::kTimeoutMessage);
    EXPECT_EQ(r.http_status, 0);
    // The log level is part of the contract: a time-out is a warning, while a failed connect and
    // an unexpected error are logged as errors.
    EXPECT_TRUE(log.contains("[HttpClient] POST " + server.url("/held") + " timed out", spdlog::level::warn));

    r = post(HttpClient("http://127.0.0.1:" + std::to_string(closed_port())), "/x");
    EXPECT_EQ(r.msg, utils::kConnectFailedMessage);
    EXPECT_EQ(r.http_status, 0);
    EXPECT_TRUE(log.contains("connect error:", spdlog::level::err));

    // Valid JSON that is not an object is an unexpected error, not a parse failure.
    r = post(quick, "/list");
    // The route answered with the array [1,2]. It parses, but has no fields to map, so the message
    // tells of the wrong shape.
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.msg.find("not an object"), std::string::npos) << r.msg;
    EXPECT_EQ(r.http_status, 0);

    // An empty base address leaves a path that is no absolute address.
    r = post(HttpClient(""), "/api/v1/auth/login");
    // With an empty base the path goes out unchanged, as the last row of JoinsBaseAndPath shows,
    // and is then rejected for lacking a scheme.
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.msg.find("missing an 'http://' or 'https://' protocol"), std::string::npos) << r.msg;
    EXPECT_TRUE(log.contains("[HttpClient] POST /api/v1/auth/login unexpected error:", spdlog::level::err));
}

TEST(AccountHttpClient, A401PublishesAuthRequiredOnceBeforeAnswering) {
    FakeHttpServer server;
    // The body claims success on purpose: a 401 outranks the body's code, unlike the HTTP 500 in
    // the mapping table.
    server.enqueue("/me", ScriptedReply::json({{"code", 200}, {"msg", "fine"}}, 401));
    std::atomic<int> published{0};
    std::string source;
    auto sub = utils::subscribe(utils::EventType::AUTH_REQUIRED, [&](const utils::Event& e) {
        ++published;
        source = e.source;
        EXPECT_TRUE(e.data.is_null());
    });
    const ApiResponse r = post(HttpClient(server.url()), "/me");
    EXPECT_EQ(published.load(), 1);  // already delivered when the call returned
    EXPECT_EQ(source, "HttpClient");
    // The handler holds references to locals of this test, so it must leave the bus before they go
    // out of scope.
    utils::unsubscribe(utils::EventType::AUTH_REQUIRED, sub);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.msg, utils::kAuthExpiredMessage);  // whatever the body said
    EXPECT_EQ(r.http_status, 401);
}

// A time-out or a refused connect becomes an ApiResponse, but a cancellation by the caller must
// come out as an exception, or the surrounding coroutine would carry on as if it had an answer.
TEST(AccountHttpClient, OnlyTheCallersOwnCancellationEscapes) {
    FakeHttpServer server;
    ScriptedReply held;
    held.silent = true;
    server.enqueue("/held", held);
    boost::asio::io_context io;
    boost::asio::cancellation_signal stop;
    std::exception_ptr outcome;
    bool finished = false;
    HttpClient client(server.url());
    // The slot bound to the completion handler is what links the signal to the coroutine: emitting
    // on it cancels whatever the call is waiting for.
    boost::asio::co_spawn(io, client.post("/held"),
                          boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, ApiResponse) {
                              outcome = e;
                              finished = true;
                          }));
    // Cancelled once the server holds the request, however slowly the machine got it there.
    auto guard = boost::asio::make_work_guard(io);
    // Waiting for the server blocks, and this thread is needed for io.run(), so the wait gets a
    // thread of its own.
    std::thread watcher([&] {
        const bool seen = server.wait_for_requests(1);
        // A cancellation signal is not thread-safe, so the emit is posted to run on the loop's
        // thread.
        boost::asio::post(io, [&, seen] {
            EXPECT_TRUE(seen);
            stop.emit(boost::asio::cancellation_type::terminal);
            // Until here the guard keeps run() from returning early, even if the call had already
            // ended, so the posted handler is sure to run.
            guard.reset();
        });
    });
    io.run();
    watcher.join();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(outcome);
    try {
        std::rethrow_exception(outcome);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    // Cancelling must also close the connection, which the server sees from its side.
    EXPECT_TRUE(server.wait_for_client_closes(1));
}

// All trailing slashes of the base go, and a path is appended only if it starts with a slash.
// Anything else is taken as it stands, so "api/x" stays relative.
TEST(AccountHttpClient, JoinsBaseAndPath) {
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    };
    const Case cases[] = {
        {"http://h/", "/api/x", "http://h/api/x"},
        {"http://h///", "/api/x", "http://h/api/x"},
        {"http://h/v1", "/api/x", "http://h/v1/api/x"},
        {"http://h", "http://other/y", "http://other/y"},
        {"http://h", "api/x", "api/x"},
        {"", "/api/x", "/api/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.path);
        EXPECT_EQ(HttpClient(c.base).url_for(c.path), c.url);
    }
    EXPECT_EQ(HttpClient("http://h//").base_url(), "http://h");
    EXPECT_EQ(HttpClient().timeout(), std::chrono::seconds(30));
}

TEST(AccountHttpClient, GetSendsQueryParametersAndHeaders) {
    FakeHttpServer server;
    server.enqueue("/q", ScriptedReply::json({{"code", 200}}));
    HttpClient client(server.url());
    // A std::map iterates in key order, so "a b" comes before "k" and the target can be compared
    // as one string. The space becomes %20, and the ampersand %26 so that it does not split the
    // pair.
    const auto r = test::run_async(client.get("/q", std::map<std::string, std::string>{{"a b", "x&y"}, {"k", "v"}},
                                              {{"X-Trace", "1"}}));
    EXPECT_TRUE(r.success);
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/q?a%20b=x%26y&k=v");
    EXPECT_EQ(req.header("x-trace").value_or(""), "1");
}

TEST(AccountHttpClient, LogsNeitherHeadersNorBodies) {
    test::LogCapture log;
    test::FakeAccountService fake;
    fake.enqueue(test::FakeAccountService::kLogout,
                 test::FakeAccountService::envelope(200, "bye", {{"secret_reply", "body-secret"}}));
    HttpClient client(fake.base_url());
    const auto r = test::run_async(client.post(test::FakeAccountService::kLogout, std::nullopt,
                                               {{"authorization", "Bearer tok-SECRET"}}));
    EXPECT_TRUE(r.success);
    // The header did reach the server, so its absence from the log is not due to its having been
    // dropped on the way.
    EXPECT_EQ(fake.requests(test::FakeAccountService::kLogout).at(0).header("authorization").value_or(""),
              "Bearer tok-SECRET");
    // Finding this line proves that the capture works; otherwise the loop below would also pass on
    // an empty log.
    EXPECT_TRUE(log.contains("[HttpClient] POST " + fake.base_url() + "/api/v1/auth/logout → 200", spdlog::level::info));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("tok-SECRET"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("body-secret"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("authorization"), std::string::npos) << line.text;
    }
}

}  // namespace
}  // namespace tovalin
