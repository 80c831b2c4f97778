// The WebSocket client against a WebSocket server on 127.0.0.1: handshake, messages both ways, refusal,
// the peer's close, limits, and ending a connection from outside.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/loop_thread.h"
#include "support/ws_server.h"
#include "utils/net/ws_client.h"

namespace tovalin::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using test::WsServerConnection;
using namespace std::chrono_literals;

// Accepts one connection on 127.0.0.1 and hands it to `script` on the loop.
class OneConnectionServer {
public:
    using Script = std::function<asio::awaitable<void>(WsServerConnection&)>;

    // Port 0 lets the system pick a free port. The acceptor is bound and listening once
    // constructed, so port() is valid at once and a client may connect before serve() reaches its
    // accept.
    OneConnectionServer(test::LoopThread& loop, Script script)
        : acceptor_(loop.context(), {asio::ip::make_address("127.0.0.1"), 0}) {
        // With `detached`, an exception thrown by the script is dropped, so a script shows its
        // outcome through captured variables or through what the client sees.
        asio::co_spawn(loop.context(), serve(std::move(script)), asio::detached);
    }
    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

private:
    // The script is taken by value so that it lives in this coroutine's frame: a lambda coroutine
    // reads its captures through the closure object, which must outlast every suspension.
    // Variables captured by reference must still outlive the script.
    asio::awaitable<void> serve(Script script) {
        error_code ec;
        auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // The connection belongs to this frame and is destroyed when the script returns, so a
        // script that wants the peer to stay connected has to keep waiting on something.
        auto conn = std::make_unique<WsServerConnection>(std::move(socket));
        co_await script(*conn);
    }

    tcp::acceptor acceptor_;
};

WsTransportOptions plain() {
    WsTransportOptions options;
    options.tls = false;
    options.no_delay = true;
    return options;
}

// Opens a client connection to the server's port; answers the handshake's error.
asio::awaitable<error_code> open(WsClient& ws, std::string port, WsHandshakeOptions options = {},
                                 WsHandshakeReply* reply = nullptr) {
    // Each step runs only if the one before left `ec` clear, so the first failure is the one
    // returned. `reply` is handed to the handshake alone and stays untouched when resolving or
    // connecting fails.
    error_code ec;
    co_await ws.resolve("127.0.0.1", port, ec);
    if (!ec) co_await ws.connect(5s, ec);
    if (!ec) co_await ws.handshake("127.0.0.1:" + port, "/stream?ticket=t1", std::move(options), ec, reply);
    co_return ec;
}

TEST(WsClient, CarriesHeadersAndMessagesBothWaysInEitherMode) {
    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "text");
        test::LoopThread loop;
        std::string target, agent, received;
        std::atomic<int> pings{0};
        bool closed_by_client = false;
        OneConnectionServer server(loop, [&](WsServerConnection& conn) -> asio::awaitable<void> {
            error_code ec;
            auto req = co_await conn.read_request(ec);
            target = req.target;
            agent = req.header("user-agent").value_or("");
            // Registered before the upgrade is accepted, so no ping can arrive ahead of the
            // handler. The client pings before it writes, so the ping precedes the payload on the
            // wire and is counted by the time the first read returns.
            conn.on_ping([&] { ++pings; });
            co_await conn.accept(ec);
            conn.set_binary(binary);
            auto text = co_await conn.read(ec);
            received = text;
            co_await conn.write("echo:" + text, ec);
            co_await conn.read(ec);  // the client's close
            closed_by_client = WsServerConnection::closed_by_peer(ec);
        });
        // The length 9 covers NUL, 0x01, 0xff and the six characters of " bytes"; the space also
        // ends the hex escape, which would otherwise take in the "b". 0xff is never valid UTF-8,
        // so this payload needs binary mode, while "héllo" is a valid multi-byte text message.
        const std::string payload = binary ? std::string("\0\x01\xff bytes", 9) : "héllo";
        // The lambda is called on the spot, and its closure is a temporary that lasts until the
        // end of this full expression. The coroutine may use its captures because run() gives back
        // the result within that same expression.
        const auto reply = loop.run([&]() -> asio::awaitable<std::string> {
            WsClient ws(co_await asio::this_coro::executor, plain());
            WsHandshakeOptions options;
            options.binary = binary;
            options.headers = {{"User-Agent", "tester/1"}};
            auto ec = co_await open(ws, server.port(), options);
            if (ec) throw std::runtime_error("handshake: " + ec.message());
            EXPECT_TRUE(ws.is_open());
            co_await ws.ping(ec);
            co_await ws.write(payload, ec);
            auto echoed = co_await ws.read(ec);
            EXPECT_FALSE(ec) << ec.message();
            co_await ws.close(1s, ec);
            EXPECT_FALSE(ws.is_open());
            co_return echoed;
        }());
        EXPECT_EQ(reply, "echo:" + payload);
        loop.call([] { return 0; });  // the server's last step has run
        EXPECT_EQ(target, "/stream?ticket=t1");
        EXPECT_EQ(agent, "tester/1");
        EXPECT_EQ(received, payload);
        EXPECT_EQ(pings.load(), 1);
        EXPECT_TRUE(closed_by_client);
    }
}

TEST(WsClient, ARefusedUpgradeKeepsTheStatusAndHeadersOfTheAnswer) {
    test::LoopThread loop;
    OneConnectionServer server(loop, [](WsServerConnection& conn) -> asio::awaitable<void> {
        error_code ec;
        co_await conn.read_request(ec);
        std::vector<std::pair<std::string, std::string>> headers;
        // Sent in mixed case and looked up below as "handshake-msg", so the reply's header search
        // has to ignore case. A header that was not sent has to give an empty optional, not an
        // empty string.
        headers.emplace_back("Handshake-Msg", "ticket refused");
        co_await conn.refuse(403, std::move(headers), std::string("no"), ec);
    });
    // Declared outside the coroutine because the client is gone when run() returns; the status and
    // headers must be kept here to be checked.
    WsHandshakeReply reply;
    const auto ec = loop.run([&]() -> asio::awaitable<error_code> {
        WsClient ws(co_await asio::this_coro::executor, plain());
        co_return co_await open(ws, server.port(), {}, &reply);
    }());
    EXPECT_TRUE(ec);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.header("handshake-msg").value_or(""), "ticket refused");
    EXPECT_FALSE(reply.header("Handshake-Status").has_value());
}

TEST(WsClient, TellsThePeersCloseFromALostConnection) {
    struct Case {
        const char* name;
        bool close_frame;
    };
    // A close frame with code 4001, from the range WebSocket leaves to applications, must give
    // (true, 4001). A bare drop ends the read with an error too, but must give (false, 0), which
    // is how a caller tells the two apart.
    for (const Case c : {Case{"close frame", true}, Case{"dropped", false}}) {
        SCOPED_TRACE(c.name);
        test::LoopThread loop;
        OneConnectionServer server(loop, [&](WsServerConnection& conn) -> asio::awaitable<void> {
            error_code ec;
            co_await conn.accept(ec);
            if (c.close_frame) {
                co_await conn.close(4001, ec);
            } else {
                conn.drop();
            }
        });
        const auto [by_peer, code] = loop.run([&]() -> asio::awaitable<std::pair<bool, int>> {
            WsClient ws(co_await asio::this_coro::executor, plain());
            auto ec = co_await open(ws, server.port());
            if (ec) throw std::runtime_error("handshake: " + ec.message());
            auto text = co_await ws.read(ec);
            EXPECT_TRUE(ec);
            EXPECT_EQ(text, "");
            // Both answers are taken after the failed read, which is what learns of the close, and
            // before `ws` is destroyed at the end of the coroutine.
            co_return std::make_pair(WsClient::closed_by_peer(ec), ws.peer_close_code());
        }());
        EXPECT_EQ(by_peer, c.close_frame);
        EXPECT_EQ(code, c.close_frame ? 4001 : 0);
    }
}

TEST(WsClient, AMessageOverTheLimitEndsTheReadWithAnError) {
    test::LoopThread loop;
    OneConnectionServer server(loop, [](WsServerConnection& conn) -> asio::awaitable<void> {
        error_code ec;
        co_await conn.accept(ec);
        // 2000 bytes against the client's limit of 1000. The "small" message behind it would fit,
        // but the client's single read must report the error and not skip ahead to it.
        co_await conn.write(std::string(2000, 'x'), ec);
        co_await conn.write("small", ec);
        // Keeps the connection open until the client leaves, so the client's error comes from the
        // limit and not from the server going away.
        co_await conn.read(ec);
    });
    const auto ec = loop.run([&]() -> asio::awaitable<error_code> {
        WsClient ws(co_await asio::this_coro::executor, plain());
        WsHandshakeOptions options;
        options.read_message_max = 1000;
        auto ec = co_await open(ws, server.port(), options);
        if (ec) throw std::runtime_error("handshake: " + ec.message());
        co_await ws.read(ec);
        co_return ec;
    }());
    EXPECT_TRUE(ec);
    EXPECT_NE(ec.message(), "");
}

TEST(WsClient, CloseSocketEndsAPendingRead) {
    test::LoopThread loop;
    OneConnectionServer server(loop, [](WsServerConnection& conn) -> asio::awaitable<void> {
        error_code ec;
        co_await conn.accept(ec);
        co_await conn.read(ec);  // the client never writes
    });
    const auto ec = loop.run([&]() -> asio::awaitable<error_code> {
        auto ex = co_await asio::this_coro::executor;
        WsClient ws(ex, plain());
        auto ec = co_await open(ws, server.port());
        if (ec) throw std::runtime_error("handshake: " + ec.message());
        // post() never runs its handler inline, so the close waits in the loop's queue until the
        // read below has suspended. Calling close_socket() directly would test a read on a closed
        // socket instead. The reference to `ws` holds because the server sends nothing, leaving
        // the read pending until the close.
        asio::post(ex, [&ws] { ws.close_socket(); });
        co_await ws.read(ec);
        co_return ec;
    }());
    EXPECT_TRUE(ec);
}

TEST(WsClient, ATlsHandshakeOnAPlainConnectionIsAnErrorNotACrash) {
    test::LoopThread loop;
    const auto ec = loop.run([&]() -> asio::awaitable<error_code> {
        WsClient ws(co_await asio::this_coro::executor, plain());
        error_code ec;
        // No server and no connect are needed: the client was built with `tls` false, so the call
        // must come back with operation_not_supported whatever the state of the socket.
        co_await ws.tls_handshake("localhost", std::nullopt, ec);
        co_return ec;
    }());
    EXPECT_EQ(ec, asio::error::operation_not_supported);
}

}  // namespace
}  // namespace tovalin::net
