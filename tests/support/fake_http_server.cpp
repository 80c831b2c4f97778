/*
 * Runs an Asio HTTP/1.1 server on one background thread, with a coroutine per connection.
 * accept_loop() starts a session() for each client; the session reads a request, lets pick()
 * choose the reply, records the request and then writes, stalls, cuts or drops as the reply says.
 * Test threads share the routes, queues and records with that thread under one mutex, and a
 * condition variable wakes the waiting calls when a request or a client close is counted.
 */
#include "support/fake_http_server.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace tovalin::test {

namespace {

// ASCII header names compare without regard to case. The casts matter because std::tolower is
// undefined for negative values, which a plain char can hold.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Chunk sizes go on the wire in hexadecimal: a 26-byte piece is announced as "1a".
std::string hex(std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}

}  // namespace

// When a header is repeated, the first one received is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

// Bad JSON gives nlohmann's discarded value instead of an exception. Type tests such as
// is_object() are false for it, so handlers can check the type before reading fields.
nlohmann::json RecordedRequest::json() const {
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// dump() throws on strings that are not valid UTF-8, so arbitrary bytes belong in text().
ScriptedReply ScriptedReply::json(nlohmann::json body, int status) {
    ScriptedReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = body.dump();
    return reply;
}

ScriptedReply ScriptedReply::text(std::string body, int status, std::string content_type) {
    ScriptedReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", std::move(content_type)}};
    reply.body = std::move(body);
    return reply;
}

// The mutex guards the routes, fallback, queues, received requests and close count. The port is
// written before the thread starts and not changed afterwards, so it is read without the lock.
struct FakeHttpServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Handler> routes;
    Handler fallback;
    std::map<std::string, std::deque<ScriptedReply>> queued;
    std::vector<RecordedRequest> received;
    std::size_t closes = 0;

    // Takes the oldest queued reply, else the route's handler, else the fallback, else a 404. A
    // drained queue falls through to the route, so two queued replies cover the first two requests
    // and the route takes the third.
    ScriptedReply pick(const RecordedRequest& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            if (auto it = queued.find(request.path); it != queued.end() && !it->second.empty()) {
                auto reply = std::move(it->second.front());
                it->second.pop_front();
                return reply;
            }
            if (auto it = routes.find(request.path); it != routes.end()) handler = it->second;
            else handler = fallback;
        }
        // The handler runs outside the lock, so it may call back into the server, for instance to
        // add a route. It runs on the only server thread, so other connections wait until it
        // returns.
        if (handler) return handler(request);
        return ScriptedReply::json({{"error", {{"message", "no route for " + request.path}}}}, 404);
    }

    void record(RecordedRequest request) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(request));
        changed.notify_all();
    }

    // Holds the connection until the client closes it, then counts the close.
    asio::awaitable<void> hold(tcp::socket& socket) {
        // Whatever the client still sends is read and thrown away; the pending read is what
        // reveals the close.
        char sink[512];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
        }
        // Taken only after the last co_await, so the lock is not held while the coroutine is
        // suspended.
        std::lock_guard lock(mutex);
        ++closes;
        changed.notify_all();
    }

    asio::awaitable<void> session(tcp::socket socket) {
        // Lives outside the loop because a read may take in bytes of the next request on the same
        // connection, which the next pass must parse. The parser is made anew each time, as it
        // handles a single message.
        boost::beast::flat_buffer buffer;
        for (;;) {
            // Uploads in tests can be larger than Beast's default limit for a request body.
            http::request_parser<http::string_body> parser;
            parser.body_limit(256u * 1024 * 1024);
            auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto req = parser.release();

            RecordedRequest rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            // Without a "?" find() gives npos and substr() keeps the whole target. "/a?x=1"
            // becomes "/a", the key for queues and routes.
            rec.path = rec.target.substr(0, rec.target.find('?'));
            for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            rec.body = req.body();
            const bool keep_alive = req.keep_alive();
            // The reply is picked before the request is recorded, so a handler that calls
            // requests() does not see its own request. Recording comes before any delay or write,
            // so a client that has its answer can rely on the request being listed, and
            // wait_for_requests() can return while the reply is still held back.
            ScriptedReply reply = pick(rec);
            record(std::move(rec));

            if (reply.delay.count() > 0) {
                // Waiting on a timer suspends only this session; the server thread goes on serving
                // other connections.
                asio::steady_timer timer(io, reply.delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (reply.silent) {
                co_await hold(socket);
                co_return;
            }
            if (reply.drop) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
                co_return;
            }

            std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                               std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) + "\r\n";
            for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
            // A reply that stalls, trickles or is cut uses chunked encoding even with no pieces,
            // because without the final chunk the client can tell the body is not finished. In
            // this mode `body` is not sent.
            const bool chunked = !reply.chunks.empty() || reply.end != ScriptedReply::End::complete;
            if (chunked) {
                head += "Transfer-Encoding: chunked\r\n";
            } else if (!has_header(reply.headers, "Content-Length")) {
                head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            }
            if (!keep_alive) head += "Connection: close\r\n";
            head += "\r\n";
            if (!chunked) head += reply.body;

            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
            if (chunked) {
                for (const auto& piece : reply.chunks) {
                    if (piece.empty()) continue;  // an empty chunk would end the body
                    // Size, piece and line ends go out in one write per piece, so "hello" is sent
                    // as "5\r\nhello\r\n".
                    std::string framed = hex(piece.size()) + "\r\n" + piece + "\r\n";
                    auto [cec, cn] =
                        co_await asio::async_write(socket, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
                    if (cec) co_return;
                }
                if (reply.end == ScriptedReply::End::stall) {
                    co_await hold(socket);
                    co_return;
                }
                if (reply.end == ScriptedReply::End::trickle) {
                    // `trickle_piece` must not be empty: it would be framed as "0\r\n\r\n", which
                    // is the end marker of the body.
                    const std::string framed = hex(reply.trickle_piece.size()) + "\r\n" + reply.trickle_piece + "\r\n";
                    // Runs until a write fails, normally because the client has gone. That close
                    // is not added to `closes`, which hold() alone counts.
                    for (;;) {
                        asio::steady_timer pause(io, reply.trickle_every);
                        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                        auto [tec, tn] =
                            co_await asio::async_write(socket, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
                        if (tec) co_return;
                    }
                }
                if (reply.end == ScriptedReply::End::cut) {
                    boost::system::error_code ignored;
                    socket.shutdown(tcp::socket::shutdown_both, ignored);
                    socket.close(ignored);
                    co_return;
                }
                // The zero-length chunk completes the body and leaves the connection ready for the
                // next request.
                static const std::string last = "0\r\n\r\n";
                auto [lec, ln] = co_await asio::async_write(socket, asio::buffer(last), asio::as_tuple(asio::use_awaitable));
                if (lec) co_return;
            }
            if (!keep_alive) co_return;
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // Each stream piece leaves at once, as from a streaming server; with Nagle on, a piece
            // after the first waits for the client's delayed acknowledgement (about 40 ms).
            boost::system::error_code nodelay_ec;
            socket.set_option(tcp::no_delay(true), nodelay_ec);
            // The socket moves into the session's coroutine, so it closes when the session
            // returns. Detached means nobody waits for the session, and the loop goes straight
            // back to accepting.
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

// Port 0 lets the system choose a free port, which is read back after bind(). The socket is
// listening before the constructor returns, so a client may connect at once. accept_loop() is
// spawned before the thread starts because run() returns immediately when there is no work.
FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

// stop() makes run() return even with sessions still held or trickling. The join must come before
// Impl is destroyed, since the thread uses its members and destroying a joinable std::thread ends
// the program.
FakeHttpServer::~FakeHttpServer() {
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// Registering a path again replaces its handler; a request whose handler was already copied by
// pick() still finishes with the old one.
void FakeHttpServer::route(std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = std::move(handler);
}

void FakeHttpServer::enqueue(std::string path, ScriptedReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->queued[std::move(path)].push_back(std::move(reply));
}

void FakeHttpServer::fallback(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(handler);
}

// Returns a copy in order of arrival, so the caller can go through it while more requests come in.
std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received.size();
}

// `count` is a total since the server started, not a number of further requests: after 2 requests,
// waiting for one more means passing 3. Returns at once if the total is already reached, and false
// if the timeout passes first.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::string_view path, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(impl_->received.begin(), impl_->received.end(),
                                                      [&](const RecordedRequest& r) { return r.path == path; })) >= count;
    });
}

std::size_t FakeHttpServer::client_closes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closes;
}

// Shares the condition variable with the request waits, so it may wake for an unrelated request;
// the predicate then sends it back to waiting for the remaining time.
bool FakeHttpServer::wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closes >= count; });
}

}  // namespace tovalin::test
