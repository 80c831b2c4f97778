// The HTTP client against a real server on 127.0.0.1.
#include "utils/net/http_client.h"
#include "utils/net/transport_outcome.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/run_async.h"
#include "support/temp_home.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tovalin::net::HttpError;
using tovalin::net::HttpRequest;
using tovalin::net::HttpResponse;
using tovalin::net::TransportPhase;
using tovalin::test::FakeHttpServer;
using tovalin::test::run_async;
using tovalin::test::ScriptedReply;

namespace {

// Runs a request that is expected to fail and returns the kind of its HttpError. A success is
// recorded as a test failure before the placeholder kind is returned, so even a test that expects
// `other` cannot pass by accident. Exceptions of another type are let through.
HttpError::Kind error_kind_of(HttpRequest request) {
    try {
        run_async(tovalin::net::request(std::move(request)));
    } catch (const HttpError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "the request did not fail";
    return HttpError::Kind::other;
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
    asio::io_context io;
    // Port 0 asks the system for a free port. The acceptor closes when the function returns, so a
    // later connect to that number is refused.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Sends `i` to an echoing route `times` times, one request after the other, and answers what came back.
asio::awaitable<std::string> echo_times(std::string url, int i, int times) {
    // The arguments are taken by value, so they live in the coroutine's frame and stay valid after
    // the caller's temporaries are gone. With i = 3 and times = 4 the result is "3333".
    std::string seen;
    for (int k = 0; k < times; ++k) {
        HttpRequest request{.method = "POST", .url = url, .body = std::to_string(i)};
        auto reply = co_await tovalin::net::request(std::move(request));
        seen += reply.body;
    }
    co_return seen;
}

// Builds an event-stream reply with one chunk for each string. `end` sets what follows the last
// chunk: a proper end, a connection cut off, or a stall with the connection left open.
ScriptedReply sse(std::vector<std::string> pieces, ScriptedReply::End end = ScriptedReply::End::complete) {
    ScriptedReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.chunks = std::move(pieces);
    reply.end = end;
    return reply;
}

}  // namespace

TEST(HttpClient, SendsTheRequestAndAnswersTheWholeResponse) {
    FakeHttpServer server;
    auto reply = ScriptedReply::json({{"ok", true}}, 201);
    reply.headers.emplace_back("X-Trace", "abc");
    server.enqueue("/v1/things", reply);

    // The server finds the queued reply by the path alone, while the recorded target keeps the
    // query.
    auto response = run_async(tovalin::net::request({.method = "POST",
                                                     .url = server.url("/v1/things?x=1"),
                                                     .headers = {{"Authorization", "Bearer k"}, {"X-Empty", ""}},
                                                     .body = R"({"a":"é"})"}));
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, R"({"ok":true})");
    EXPECT_EQ(response.header("x-trace").value_or(""), "abc");
    EXPECT_EQ(response.header("content-type").value_or(""), "application/json");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/things?x=1");
    EXPECT_EQ(requests[0].body, R"({"a":"é"})");
    EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer k");
    // The fallback "absent" separates a header sent with an empty value from one not sent at all.
    // curl drops a header given as a name and a colon with nothing after it, so empty values need
    // special handling.
    EXPECT_EQ(requests[0].header("X-Empty").value_or("absent"), "");
    // curl can add an Expect header of its own to an upload and then wait for the server's
    // go-ahead; the client must keep it out.
    EXPECT_FALSE(requests[0].header("Expect").has_value());
}

// Transfers reuse curl's handles: nothing of one request (method, headers, body, credentials) may reach
// the next one.
TEST(HttpClient, NothingOfOneRequestReachesTheNext) {
    FakeHttpServer server;
    server.fallback([](const tovalin::test::RecordedRequest& r) {
        // A reply to HEAD has no body, so the fallback gives it none.
        return ScriptedReply::text(r.method == "HEAD" ? "" : "body of " + r.path);
    });
    // The order matters. The PUT comes first and is the only one with credentials and a long body.
    // A GET follows the HEAD, because a leftover "no body" setting would lose its reply, and
    // another GET follows the POST and DELETE, where a leftover method or body would show.
    const HttpRequest sequence[] = {
        {.method = "PUT", .url = server.url("/put"), .headers = {{"Authorization", "Bearer secret"}}, .body = "payload"},
        {.method = "GET", .url = server.url("/get")},
        {.method = "HEAD", .url = server.url("/head")},
        {.method = "GET", .url = server.url("/after-head")},
        {.method = "POST", .url = server.url("/post"), .body = "x"},
        {.method = "DELETE", .url = server.url("/delete")},
        {.method = "GET", .url = server.url("/last")},
    };
    for (const auto& request : sequence) {
        SCOPED_TRACE(request.url);
        // The request is passed as a copy, so the table stays intact for the comparison with what
        // the server recorded.
        auto response = run_async(tovalin::net::request(request));
        // Everything from the last slash on: for a URL ending in "/after-head" this gives
        // "/after-head", the path that the fallback echoes.
        const auto path = request.url.substr(request.url.rfind('/'));
        EXPECT_EQ(response.body, request.method == "HEAD" ? "" : "body of " + path);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), std::size(sequence));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].path);
        EXPECT_EQ(requests[i].method, sequence[i].method);
        EXPECT_EQ(requests[i].body, sequence[i].body);
        // Only the first request carried the header, so any later sighting would be a leak through
        // a reused handle.
        if (i > 0) {
            EXPECT_FALSE(requests[i].header("Authorization").has_value());
        }
    }
}

// HttpError is kept for transfers that fail. A status such as 404 is a normal result whose body
// the caller can read.
TEST(HttpClient, AnErrorStatusIsAResponseWithItsBody) {
    FakeHttpServer server;
    auto response = run_async(tovalin::net::request({.url = server.url("/missing")}));
    EXPECT_EQ(response.status, 404);
    EXPECT_NE(response.body.find("no route for /missing"), std::string::npos);
}

TEST(HttpClient, FollowsRedirectsButOnlyToHttp) {
    FakeHttpServer server;
    ScriptedReply moved;
    moved.status = 302;
    moved.headers = {{"Location", "/there"}};
    server.enqueue("/here", moved);
    server.enqueue("/there", ScriptedReply::text("arrived"));
    auto response = run_async(tovalin::net::request({.url = server.url("/here")}));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "arrived");
    // The effective URL is the one that finally answered, with the relative Location resolved
    // against the server.
    EXPECT_EQ(response.effective_url, server.url("/there"));

    // Without following, the redirect itself is the answer.
    server.enqueue("/here", moved);
    response = run_async(tovalin::net::request({.url = server.url("/here"), .follow_redirects = false}));
    EXPECT_EQ(response.status, 302);

    ScriptedReply to_file;
    to_file.status = 302;
    to_file.headers = {{"Location", "file:///etc/passwd"}};
    server.enqueue("/evil", to_file);
    // Two things are checked here: error_kind_of demands that the request fails, and the failure
    // must not be a mere time-out. The exact kind is left open.
    EXPECT_NE(error_kind_of({.url = server.url("/evil")}), HttpError::Kind::timeout);
    // A file URL given directly is turned down as an invalid request, unlike one met through a
    // redirect.
    EXPECT_EQ(error_kind_of({.url = "file:///etc/passwd"}), HttpError::Kind::invalid_request);
}

TEST(HttpClient, StreamsPiecesInOrderAndCollectsAnErrorBodyWhole) {
    FakeHttpServer server;
    server.enqueue("/s", sse({"data: one\n\n", "data: tw", "o\n\n", "data: [DONE]\n\n"}));
    std::string seen;
    int pieces = 0;
    // The transport may join or split the four chunks, so the test compares only the joined text
    // and asks for at least one piece.
    auto response = run_async(tovalin::net::request_stream({.url = server.url("/s")}, [&](std::string_view piece) {
        seen += piece;
        ++pieces;
    }));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(seen, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
    EXPECT_GE(pieces, 1);
    // On a success the data goes to the callback alone and is not also kept in the response.
    EXPECT_TRUE(response.body.empty());

    server.enqueue("/s", ScriptedReply::json({{"error", {{"message", "slow down"}}}}, 429));
    seen.clear();
    response = run_async(tovalin::net::request_stream({.url = server.url("/s")}, [&](std::string_view piece) { seen += piece; }));
    EXPECT_EQ(response.status, 429);
    // With status 429 the roles are swapped: the callback gets nothing and the whole body lands in
    // the response, so error text is not mistaken for stream data.
    EXPECT_TRUE(seen.empty());
    EXPECT_NE(response.body.find("slow down"), std::string::npos);
}

TEST(HttpClient, TransportFailuresHaveTheirKind) {
    FakeHttpServer server;
    // The port was free a moment ago and has no listener, so the connect is refused at once
    // instead of running into a time-out.
    EXPECT_EQ(error_kind_of({.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/"}),
              HttpError::Kind::connection);
    EXPECT_EQ(error_kind_of({.url = ""}), HttpError::Kind::invalid_request);

    // A reply cut off mid-way.
    server.enqueue("/cut", sse({"data: partial\n\n"}, ScriptedReply::End::cut));
    // The status and a first piece did arrive, yet the call must fail: a truncated reply may not
    // pass for a complete one.
    EXPECT_EQ(error_kind_of({.url = server.url("/cut")}), HttpError::Kind::connection);

    // A body larger than allowed.
    server.enqueue("/big", ScriptedReply::text(std::string(10000, 'x')));
    // The reply has 10,000 bytes against a limit of 1,000, so the transfer ends with an error and
    // not with a shortened body.
    EXPECT_EQ(error_kind_of({.url = server.url("/big"), .max_body_bytes = 1000}), HttpError::Kind::too_large);
}

// The failure of `request`, sent on one loop right after `warm_up` (so on its kept-alive connection).
std::optional<HttpError> failure_after(HttpRequest warm_up, HttpRequest request) {
    // Both requests run inside one coroutine, and so on one loop, which is what lets the second
    // find the first one's connection. The lambda captures nothing and takes its requests by
    // value, so they live in the coroutine's frame.
    auto both = [](HttpRequest first, HttpRequest second) -> asio::awaitable<std::optional<HttpError>> {
        // The warm-up stands outside the try block, so its own failure escapes and is not reported
        // as that of the second request.
        co_await tovalin::net::request(std::move(first));
        try {
            co_await tovalin::net::request(std::move(second));
        } catch (const HttpError& e) {
            co_return e;
        }
        // An empty result means that the second request succeeded.
        co_return std::nullopt;
    };
    return run_async(both(std::move(warm_up), std::move(request)));
}

// A kept-alive connection that closes after the request was written, without a reply: curl would send
// the request again on a new connection. A request that a repeat could change something with (a POST,
// unless its caller says otherwise) reaches the server once and fails as possibly arrived; the others,
// and one sent on a connection of its own, are as before.
TEST(HttpClient, AWrittenRequestIsNotSentAgainWhenItsKeptConnectionCloses) {
    struct Case {
        const char* name;
        const char* method;
        std::optional<bool> repeatable;
        bool fresh_connection;
        bool repeated;
    };
    const Case cases[] = {
        {"POST", "POST", std::nullopt, false, false},
        {"PATCH", "PATCH", std::nullopt, false, false},
        {"POST on a connection of its own", "POST", std::nullopt, true, false},
        {"GET", "GET", std::nullopt, false, true},
        {"POST said to be repeatable", "POST", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case starts with no recorded requests, so the count below belongs
        // to this case alone.
        FakeHttpServer server;
        // The fallback answers the warm-up and also a repeated /send, since only one dropping
        // reply is queued for that path.
        server.fallback([](const tovalin::test::RecordedRequest&) { return ScriptedReply::text("answered"); });
        ScriptedReply drop;
        drop.drop = true;
        server.enqueue("/send", drop);
        HttpRequest send{.method = c.method, .url = server.url("/send"), .body = "hello"};
        send.repeatable = c.repeatable;
        send.fresh_connection = c.fresh_connection;
        const auto failure = failure_after({.url = server.url("/warm")}, send);
        std::size_t sends = 0;
        // The comparison counts as 0 or 1, so this adds up the requests for /send and leaves out
        // the warm-up.
        for (const auto& r : server.requests()) sends += r.path == "/send";
        // A repeated request meets the drop first and the fallback second: two sends and no
        // failure visible to the caller.
        if (c.repeated) {
            EXPECT_FALSE(failure.has_value());
            EXPECT_EQ(sends, 2u);
            continue;
        }
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(sends, 1u);
        EXPECT_EQ(failure->kind(), HttpError::Kind::connection) << failure->what();
        // Phase `receive` means that the request was already written. The server may have acted on
        // it, so never_sent must be false and the caller cannot simply try again.
        EXPECT_EQ(failure->phase(), TransportPhase::receive) << failure->what();
        EXPECT_FALSE(tovalin::net::never_sent(*failure));
    }
}

// Whether a failed request went out is told by the phase it stopped in, whatever curl's text says.
TEST(HttpClient, TheFailurePhaseTellsWhetherTheRequestWentOut) {
    FakeHttpServer server;
    // Like error_kind_of, but it returns the whole error, because the phase is needed here. An
    // empty result means that the request succeeded.
    const auto failure_of = [](HttpRequest request) -> std::optional<HttpError> {
        try {
            run_async(tovalin::net::request(std::move(request)));
        } catch (const HttpError& e) {
            return e;
        }
        return std::nullopt;
    };
    ScriptedReply silent;
    silent.silent = true;
    server.enqueue("/silent", silent);
    server.enqueue("/cut", sse({"data: partial\n\n"}, ScriptedReply::End::cut));
    struct Case {
        const char* name;
        HttpRequest request;
        TransportPhase phase;
    };
    const std::string port = std::to_string(closed_port());
    // The cases follow the course of a transfer. A closed port stops it at the connect. A plain
    // HTTP server accepts the connection but cannot answer the TLS handshake. A silent or cut
    // reply comes after the request has gone out.
    const Case cases[] = {
        {"nothing listens", {.method = "POST", .url = "http://127.0.0.1:" + port + "/"}, TransportPhase::connect},
        {"no TLS at the peer", {.method = "POST", .url = "https://127.0.0.1:" + std::to_string(server.port()) + "/"},
         TransportPhase::tls},
        {"no reply in time", {.method = "POST", .url = server.url("/silent"), .idle_timeout = 100ms}, TransportPhase::receive},
        {"a reply cut short", {.method = "POST", .url = server.url("/cut")}, TransportPhase::receive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = failure_of(c.request);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->phase(), c.phase) << failure->what();
        // Only failures before the receive phase prove that the request did not arrive; a silent
        // server has it and may be working on it.
        EXPECT_EQ(tovalin::net::never_sent(*failure), c.phase != TransportPhase::receive) << failure->what();
    }
}

// A connect that times out: the listener's queue is full, so the handshake never completes. curl says
// "Timeout was reached" first; the request still never went out.
TEST(HttpClient, AConnectThatTimesOutNeverSentTheRequest) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    // The constructor already put the socket into listening; this second call shrinks its queue to
    // the smallest size, so a few connects are enough to fill it.
    acceptor.listen(0);
    const auto where = acceptor.local_endpoint();
    // Fill the queue (never accepted): later handshakes get no answer. The fillers' own connects are
    // not waited for (a plain non-blocking connect: asio's would wait for it).
    std::vector<asio::ip::tcp::socket> fillers;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(where.port());
    // Address and port go into the structure in network byte order, hence htonl and htons.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Four connects are more than the shortened queue holds, so the client's own handshake finds
    // no room.
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // The asio socket takes ownership of the descriptor and closes it at the end of the test.
        // Until then the vector keeps the queue full.
        fillers.emplace_back(io, asio::ip::tcp::v4(), fd);
    }
    HttpRequest request{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(where.port()) + "/", .body = "x"};
    request.connect_timeout = 300ms;
    try {
        run_async(tovalin::net::request(std::move(request)));
        ADD_FAILURE() << "the connect did not time out";
    } catch (const HttpError& e) {
        // The kind alone does not tell whether the request went out: a silent server also gives
        // `timeout`. The phase makes the difference, `connect` here and `receive` there.
        EXPECT_EQ(e.kind(), HttpError::Kind::timeout) << e.what();
        EXPECT_EQ(e.phase(), TransportPhase::connect) << e.what();
        EXPECT_TRUE(tovalin::net::never_sent(e)) << e.what();
    }
}

TEST(HttpClient, IdleTimeoutEndsASilentPeerAndAStalledStream) {
    FakeHttpServer server;
    ScriptedReply silent;
    silent.silent = true;
    server.enqueue("/silent", silent);
    EXPECT_EQ(error_kind_of({.url = server.url("/silent"), .idle_timeout = 100ms}), HttpError::Kind::timeout);

    // This peer sends one event and then nothing while the connection stays open, so the idle
    // limit has to act in the middle of the stream too.
    server.enqueue("/stall", sse({"data: first\n\n"}, ScriptedReply::End::stall));
    std::string seen;
    try {
        run_async(tovalin::net::request_stream({.url = server.url("/stall"), .idle_timeout = 100ms},
                                               [&](std::string_view piece) { seen += piece; }));
        ADD_FAILURE() << "the stalled stream did not time out";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::timeout);
        // The message must name the missing data as the cause, since other limits also end with
        // kind `timeout`.
        EXPECT_NE(std::string(e.what()).find("no data received"), std::string::npos);
    }
    EXPECT_EQ(seen, "data: first\n\n");  // what arrived before the stall was delivered
    // Two closes are expected, one for the silent request and one for the stalled stream: a
    // time-out also has to release the connection.
    EXPECT_TRUE(server.wait_for_client_closes(2));
}

// The floor alone (no idle limit) ends a peer that sent a little and then nothing, once a whole window
// held fewer bytes than it asks, and says which floor it was.
TEST(HttpClient, TheFloorEndsAPeerBelowItWithoutAnIdleLimit) {
    FakeHttpServer server;
    server.enqueue("/stall", sse({"data: first\n\n"}, ScriptedReply::End::stall));
    try {
        // The floor is a rate times a window: 1,000 bytes per second over 0.2 s asks for 200
        // bytes. The peer sends 13 bytes and stops, so it falls short even in the window that
        // holds them. An idle time-out of 0 switches that limit off, leaving only the floor to end
        // the transfer.
        run_async(tovalin::net::request(
            {.url = server.url("/stall"), .idle_timeout = 0ms, .low_speed_bytes = 1000, .low_speed_time = 200ms}));
        ADD_FAILURE() << "the transfer below the floor was not ended";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::timeout);
        EXPECT_NE(std::string(e.what()).find("Operation too slow: fewer than 200 bytes received within 0.2 s"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(server.wait_for_client_closes(1));
}

TEST(HttpClient, CancellingAStreamAbortsTheTransferAtOnce) {
    FakeHttpServer server;
    server.enqueue("/stall", sse({"data: first\n\n"}, ScriptedReply::End::stall));

    asio::io_context io;
    asio::cancellation_signal cancel;
    std::string seen;
    std::exception_ptr outcome;
    // No time-out anywhere: only the cancellation can end this transfer.
    HttpRequest request{.url = server.url("/stall"), .idle_timeout = 0ms};
    // The coroutine uses the locals by reference. That holds because io.run() below returns only
    // after it has finished, while they are still alive.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto stream = co_await tovalin::net::open_stream(request);
            auto piece = co_await stream.next();
            seen = piece.value_or("");
            // The emit is posted and not called directly. A direct call would come while the
            // coroutine is running, with no read pending to cancel; posted, it runs once the
            // coroutine is suspended in the next read.
            asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
            // The peer sends nothing more, so this read can end only by throwing the cancellation,
            // which travels on to the completion handler.
            co_await stream.next();
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { outcome = e; }));
    io.run();

    EXPECT_EQ(seen, "data: first\n\n");
    ASSERT_TRUE(outcome);
    try {
        std::rethrow_exception(outcome);
    } catch (const boost::system::system_error& e) {
        // A cancellation shows as asio's operation_aborted and not as an HttpError, so callers can
        // tell their own stop from a failed transfer.
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_TRUE(server.wait_for_client_closes(1));
}

TEST(HttpClient, LosingARaceCancelsARequestThatGetsNoAnswer) {
    using namespace asio::experimental::awaitable_operators;
    FakeHttpServer server;
    asio::io_context io;
    // The other branch ends as soon as the server holds the request, which it never answers.
    asio::steady_timer arrived(io, std::chrono::hours(1));
    // The handler posts the cancel because the timer belongs to the loop and may not be touched
    // from another thread.
    server.route("/silent", [&](const tovalin::test::RecordedRequest&) {
        asio::post(io, [&] { arrived.cancel(); });
        ScriptedReply silent;
        silent.silent = true;
        return silent;
    });
    // (Named locals: g++ 12 mishandles aggregate temporaries inside a co_await expression.)
    HttpRequest request{.url = server.url("/silent"), .idle_timeout = 0ms};
    auto race = [&arrived](HttpRequest request) -> asio::awaitable<std::size_t> {
        auto wait = [&arrived]() -> asio::awaitable<void> {
            // Cancelling the timer is the signal here. as_tuple returns the error code as a value;
            // without it the wait would throw, and the `||` operator does not count a branch that
            // throws as the winner.
            co_await arrived.async_wait(asio::as_tuple(asio::use_awaitable));
        };
        // The `||` operator cancels the losing branch and waits until it has ended. As the request
        // has no idle limit and gets no answer, the loop finishes only if the request obeys that
        // cancellation.
        auto result = co_await (tovalin::net::request(std::move(request)) || wait());
        co_return result.index();
    };
    auto winner = asio::co_spawn(io, race(request), asio::use_future);
    io.run();
    // Index 1 is the second operand, the wait; index 0 would mean that the request was answered.
    EXPECT_EQ(winner.get(), 1u);
    EXPECT_TRUE(server.wait_for_client_closes(1));
}

TEST(HttpClient, ServesSeveralLoopsAtOnceAndSurvivesShutdown) {
    FakeHttpServer server;
    server.route("/n", [](const tovalin::test::RecordedRequest& r) { return ScriptedReply::text(r.body); });
    std::vector<std::thread> threads;
    // The strings exist before the threads start and each thread appends only to its own, so no
    // lock is needed.
    std::vector<std::string> bodies(4);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k) {
                auto r = run_async(
                    tovalin::net::request({.method = "POST", .url = server.url("/n"), .body = std::to_string(i)}));
                bodies[i] += r.body;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Every thread sends its number five times, so thread 2 must have collected "22222". A reply
    // handed to the wrong loop would put in a foreign digit.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bodies[i], std::string(5, static_cast<char>('0' + i)));

    // A transfer still running at shutdown fails instead of hanging; the client starts again afterwards.
    server.enqueue("/stall", sse({"data: x\n\n"}, ScriptedReply::End::stall));
    std::exception_ptr outcome;
    asio::io_context io;
    // This transfer has no idle limit and its peer stalls, so nothing but the shutdown can end it.
    asio::co_spawn(io, tovalin::net::request({.url = server.url("/stall"), .idle_timeout = 0ms}),
                   [&](std::exception_ptr e, HttpResponse) { outcome = e; });
    std::thread loop([&] { io.run(); });
    // Four threads with five requests each make 20; number 21 is the stalled one. Waiting for it
    // makes sure that shutdown finds a transfer under way.
    ASSERT_TRUE(server.wait_for_requests(21));
    tovalin::net::shutdown();
    // The join returns only if the loop ran out of work, which shows that shutdown delivered the
    // failure to the waiting coroutine.
    loop.join();
    ASSERT_TRUE(outcome);
    try {
        std::rethrow_exception(outcome);
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::shutdown);
    }
    // The first request after a shutdown must bring the client up again without an explicit start.
    EXPECT_EQ(run_async(tovalin::net::request({.method = "POST", .url = server.url("/n"), .body = "again"})).body, "again");
    EXPECT_EQ(tovalin::net::active_transfers(), 0u);
}

// The window's loop goes away at exit with requests still open: the answers that arrive afterwards must
// not be handed to the destroyed loop, and the abandoned transfers must not linger.
TEST(HttpClient, ALoopDestroyedWithTransfersOpenIsLeftAloneAndItsTransfersEnd) {
    FakeHttpServer server;
    ScriptedReply late = ScriptedReply::text("late");
    late.delay = 300ms;  // arrives after the loop is gone
    server.enqueue("/late", late);
    server.enqueue("/stall", sse({"data: x\n\n"}, ScriptedReply::End::stall));

    bool finished = false;
    {
        asio::io_context io;
        // The handler only notes that it ran. The loop is stopped before the delayed answer is
        // due, so it must not be called.
        asio::co_spawn(io, tovalin::net::request({.url = server.url("/late")}),
                       [&](std::exception_ptr, HttpResponse) { finished = true; });
        // (A named request: g++ 12 mishandles aggregate temporaries inside a co_await expression.)
        HttpRequest stalled{.url = server.url("/stall"), .idle_timeout = 0ms};
        std::promise<void> streaming;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto stream = co_await tovalin::net::open_stream(stalled);
                bool first = true;
                while (co_await stream.next()) {
                    // The promise may be fulfilled only once, since a second set_value throws. The
                    // exchange lets just the first piece through.
                    if (std::exchange(first, false)) streaming.set_value();
                }
            },
            [&](std::exception_ptr) { finished = true; });
        std::thread loop([&] { io.run(); });
        // The loop goes while the stalled stream is under way (its first piece read) and the late
        // answer is still to come.
        EXPECT_TRUE(server.wait_for_requests(2));
        // A request that has reached the server does not prove that its reply is being read. The
        // promise does, and the 10 seconds only keep a failure from hanging the test.
        EXPECT_EQ(streaming.get_future().wait_for(10s), std::future_status::ready);
        // stop() makes run() return with both transfers still open. The thread is joined before
        // the block ends, so nobody is running the loop when it is destroyed.
        io.stop();
        loop.join();
    }

    // Both transfers end without waiting for their peers, and the stalled one's
    // connection is closed.
    for (int i = 0; i < 5000 && tovalin::net::active_transfers() != 0; ++i) std::this_thread::sleep_for(1ms);
    // The abandoned transfers must take themselves off the count. The loop above gives them time
    // for it, polling up to 5,000 times with 1 ms between.
    EXPECT_EQ(tovalin::net::active_transfers(), 0u);
    EXPECT_TRUE(server.wait_for_client_closes(1));
    // Destroying the loop drops the suspended coroutines without calling their handlers, so
    // neither of them may have set the flag.
    EXPECT_FALSE(finished);
    // Long enough for the late answer to have come, had the transfer still been open.
    std::this_thread::sleep_for(350ms);
    // The client must still serve a new loop after losing one; the 404 is the fake server's answer
    // to a path without a route.
    EXPECT_EQ(run_async(tovalin::net::request({.url = server.url("/missing")})).status, 404);
}

// The fixture lends set_env to the tests that depend on proxy variables; the other tests need no
// environment of their own.
class HttpClientEnvironment : public tovalin::test::TempHome {};

TEST_F(HttpClientEnvironment, GoesThroughTheProxyTheEnvironmentNames) {
    // The fake server plays the proxy: the request reaches it in absolute form and never leaves 127.0.0.1.
    FakeHttpServer proxy;
    // A proxy receives the full URL as the request target, so the route is registered under that
    // URL. Names under .invalid do not resolve, so the reply can only have come through the proxy.
    proxy.route("http://service.invalid/v1/models", [](const tovalin::test::RecordedRequest&) {
        return ScriptedReply::text("via proxy");
    });
    // curl reads this variable only in its lower-case spelling for plain http URLs.
    set_env("http_proxy", proxy.url());
    // Both spellings of the exception list are removed, or a value set on the machine could let
    // the request go around the proxy.
    set_env("no_proxy", std::nullopt);
    set_env("NO_PROXY", std::nullopt);
    auto response = run_async(tovalin::net::request({.url = "http://service.invalid/v1/models"}));
    EXPECT_EQ(response.body, "via proxy");
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://service.invalid/v1/models");

    // A request's own proxy wins over the environment.
    FakeHttpServer other;
    other.route("http://service.invalid/x", [](const tovalin::test::RecordedRequest&) { return ScriptedReply::text("other"); });
    // The variable still names the first proxy, so the answer "other" shows that the request's own
    // setting was used.
    EXPECT_EQ(run_async(tovalin::net::request({.url = "http://service.invalid/x", .proxy = other.url()})).body, "other");
}

TEST(HttpClientTls, VerifiesThePeerAndFailsAsATlsError) {
    // A plain-HTTP peer cannot complete a handshake; an unreadable trust store is refused before sending.
    FakeHttpServer server;
    // The port speaks plain HTTP, so the TCP connection succeeds and the failure falls into the
    // handshake.
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    EXPECT_EQ(error_kind_of({.url = url}), HttpError::Kind::tls);
    // A missing CA file has to be an error and not a silent return to the default trust store. It
    // has the same kind as a failed handshake, so callers handle both alike.
    EXPECT_EQ(error_kind_of({.url = url, .ca_bundle = "/nonexistent/ca.pem"}), HttpError::Kind::tls);
}

TEST(HttpClient, TheTotalTimeOutEndsATransferThatKeepsTalkingOrStalls) {
    FakeHttpServer server;
    // Silence is allowed (no idle limit), the whole transfer is not.
    server.enqueue("/long", sse({"data: first\n\n"}, ScriptedReply::End::stall));
    try {
        // With the idle limit off, only the total of 150 ms can end this transfer. It counts from
        // the start, whatever data has arrived.
        run_async(tovalin::net::request({.url = server.url("/long"), .idle_timeout = 0ms, .total_timeout = 150ms}));
        ADD_FAILURE() << "the transfer outlived its total time-out";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::timeout) << e.what();
    }
    EXPECT_TRUE(server.wait_for_client_closes(1));
}

TEST(HttpClient, RedirectsStopAtTheLimit) {
    FakeHttpServer server;
    server.route("/loop", [](const tovalin::test::RecordedRequest&) {
        ScriptedReply again;
        again.status = 302;
        again.headers = {{"Location", "/loop"}};
        return again;
    });
    // Each reply points back to its own path, so the chain has no end. With a limit of 3, the
    // fourth 302 in a row is the one that fails.
    EXPECT_EQ(error_kind_of({.url = server.url("/loop"), .max_redirects = 3}), HttpError::Kind::other);
    EXPECT_EQ(server.request_count(), 4u);  // the first request and three redirects
}

TEST(HttpClient, ARedirectToAnotherHostDropsTheCredentialHeaders) {
    FakeHttpServer origin;
    FakeHttpServer other;  // another port: another host for the redirect rules
    ScriptedReply moved;
    // Status 307 keeps the method and the request as they are, so a header that is missing at the
    // target was removed because of the new host.
    moved.status = 307;
    moved.headers = {{"Location", other.url("/landed")}};
    origin.enqueue("/start", moved);
    other.enqueue("/landed", ScriptedReply::text("ok"));
    ScriptedReply same_host;
    same_host.status = 307;
    same_host.headers = {{"Location", "/landed"}};
    origin.enqueue("/near", same_host);
    // Both servers have a /landed path, so it is the server that receives the request, and not the
    // path, that decides about the credentials.
    origin.enqueue("/landed", ScriptedReply::text("ok"));

    const tovalin::net::HttpHeaders headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"X-Trace", "t1"}};
    EXPECT_EQ(run_async(tovalin::net::request({.url = origin.url("/start"), .headers = headers})).body, "ok");
    const auto landed = other.requests().at(0);
    EXPECT_FALSE(landed.header("Authorization").has_value());
    EXPECT_FALSE(landed.header("Cookie").has_value());
    EXPECT_EQ(landed.header("X-Trace").value_or(""), "t1");  // other headers follow

    // Within one host everything follows.
    EXPECT_EQ(run_async(tovalin::net::request({.url = origin.url("/near"), .headers = headers})).body, "ok");
    // The last recorded request is the one for /landed, after the redirect; the one before it is
    // /near.
    const auto near = origin.requests().back();
    EXPECT_EQ(near.header("Authorization").value_or(""), "Bearer secret");
    EXPECT_EQ(near.header("Cookie").value_or(""), "s=1");
}

TEST(HttpClient, SameOriginOnlyRefusesARedirectToAnotherServerAndNamesIt) {
    FakeHttpServer origin;
    FakeHttpServer other;  // records whatever reaches it
    ScriptedReply moved;
    moved.status = 307;
    moved.headers = {{"Location", other.url("/landed?x=1")}};
    origin.enqueue("/start", moved);
    ScriptedReply near;
    near.status = 308;
    near.headers = {{"Location", "/here"}};
    origin.enqueue("/near", near);
    origin.enqueue("/here", ScriptedReply::text("ok"));

    // Neither name is a standard credential header, so a rule that drops only Authorization and
    // Cookie would pass both on to the other server. The option therefore refuses the redirect as
    // a whole.
    const tovalin::net::HttpHeaders headers = {{"x-api-key", "sk-secret"}, {"X-Custom-Auth", "token"}};
    try {
        run_async(tovalin::net::request({.url = origin.url("/start"), .headers = headers, .same_origin_redirects_only = true}));
        ADD_FAILURE() << "the redirect was followed";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::redirect_refused);
        // The message gives the full target with its query, so a user can see where the server
        // wanted to send the request.
        EXPECT_EQ(std::string(e.what()), "Redirect to another server refused: " + other.url("/landed?x=1"));
    }
    // The refusal comes before anything is sent: the other server must not see even a request
    // without headers.
    EXPECT_EQ(other.request_count(), 0u);
    // A redirect within the server is followed with every header.
    EXPECT_EQ(run_async(tovalin::net::request({.url = origin.url("/near"), .headers = headers, .same_origin_redirects_only = true})).body,
              "ok");
    // Within one server the option changes nothing, and the key arrives at the redirect's target.
    EXPECT_EQ(origin.requests().back().header("x-api-key").value_or(""), "sk-secret");
}

TEST_F(HttpClientEnvironment, NoProxyConnectsDirectlyWhateverTheEnvironmentSays) {
    FakeHttpServer proxy;
    FakeHttpServer service;
    service.enqueue("/health", ScriptedReply::text("direct"));
    // Both spellings name the proxy and the exception lists are cleared, so only the request's own
    // no_proxy flag can explain a direct connection.
    set_env("http_proxy", proxy.url());
    set_env("HTTP_PROXY", proxy.url());
    set_env("no_proxy", std::nullopt);
    set_env("NO_PROXY", std::nullopt);
    EXPECT_EQ(run_async(tovalin::net::request({.url = service.url("/health"), .no_proxy = true})).body, "direct");
    EXPECT_EQ(proxy.request_count(), 0u);
}

// Transfers run on the loop of the coroutine that starts them: the request body is produced and the
// reply's pieces arrive on that loop's thread, and a loop run by several threads, a strand or a thread
// pool serves its transfers as a single-threaded loop does.
TEST(HttpClient, RunsOnTheCallersOwnLoop) {
    FakeHttpServer server;
    server.route("/echo", [](const tovalin::test::RecordedRequest& r) { return ScriptedReply::text(r.body); });
    server.route("/s", [](const tovalin::test::RecordedRequest&) { return sse({"data: a\n\n", "data: b\n\n"}); });

    asio::io_context io;
    std::thread::id body_thread, piece_thread;
    const std::string payload(100'000, 'p');
    std::size_t sent = 0;
    HttpRequest upload{.method = "POST", .url = server.url("/echo")};
    // The total is given separately because a source hands out its data piece by piece and cannot
    // tell its length in advance.
    upload.body_source_size = payload.size();
    // The source copies at most `size` bytes into the buffer and returns how many it wrote; `sent`
    // keeps the place between calls. With a buffer of 60,000 bytes, the calls for this payload
    // would return 60,000, then 40,000, then 0.
    upload.body_source = [&](char* buffer, std::size_t size) {
        body_thread = std::this_thread::get_id();
        const std::size_t n = std::min(size, payload.size() - sent);
        std::copy_n(payload.data() + sent, n, buffer);
        sent += n;
        return n;
    };
    HttpRequest streamed{.url = server.url("/s")};
    std::string echoed, pieces;
    // The coroutine is detached, so an exception in it is not reported. It would show as missing
    // text in the comparisons below.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            echoed = (co_await tovalin::net::request(upload)).body;
            co_await tovalin::net::request_stream(streamed, [&](std::string_view piece) {
                piece_thread = std::this_thread::get_id();
                pieces += piece;
            });
        },
        asio::detached);
    // The loop runs on the test's own thread, which is why both recorded thread ids must equal
    // this one. Work done on a thread of the client's own would differ.
    io.run();
    EXPECT_EQ(echoed, payload);
    EXPECT_EQ(pieces, "data: a\n\ndata: b\n\n");
    EXPECT_EQ(body_thread, std::this_thread::get_id());
    EXPECT_EQ(piece_thread, std::this_thread::get_id());
}

TEST(HttpClient, ServesLoopsRunByManyThreadsStrandsAndPools) {
    FakeHttpServer server;
    server.route("/n", [](const tovalin::test::RecordedRequest& r) { return ScriptedReply::text(r.body); });
    constexpr int kTasks = 12, kEach = 4;

    // Takes a function that makes an executor, not an executor, so that every task can get its
    // own. All tasks are started before the first result is awaited, which lets their transfers
    // overlap.
    auto many = [&](auto make_executor) {
        std::vector<std::future<std::string>> results;
        for (int i = 0; i < kTasks; ++i) {
            results.push_back(asio::co_spawn(make_executor(), echo_times(server.url("/n"), i, kEach), asio::use_future));
        }
        for (int i = 0; i < kTasks; ++i) {
            std::string expected;
            for (int k = 0; k < kEach; ++k) expected += std::to_string(i);
            // get() blocks until the task is done and throws again whatever it threw. Task 11 with
            // four rounds must give "11111111", so a lost, doubled or swapped reply shows at once.
            EXPECT_EQ(results[i].get(), expected);
        }
    };

    {
        SCOPED_TRACE("an io_context run by four threads");
        asio::io_context io;
        // Without the guard the four threads could find no work and return from run() before the
        // first task is spawned, or between the two rounds.
        auto work = asio::make_work_guard(io);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
        // On the bare executor a coroutine may resume on a different thread after each wait.
        many([&] { return io.get_executor(); });
        // Each call makes a new strand, so one task's steps do not overlap while different tasks
        // still run side by side.
        many([&] { return asio::make_strand(io); });
        // All results are in by now, so the guard can go; the threads then run out of work and the
        // joins return.
        work.reset();
        for (auto& t : threads) t.join();
    }
    {
        SCOPED_TRACE("a thread pool");
        asio::thread_pool pool(3);
        many([&] { return pool.get_executor(); });
        // join() waits for the work left in the pool, so nothing of it is still running when the
        // transfers are counted.
        pool.join();
    }
    // A future becomes ready when its reply is in; the count also shows that no transfer was left
    // registered.
    EXPECT_EQ(tovalin::net::active_transfers(), 0u);
}
