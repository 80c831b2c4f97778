#pragma once
// The server side of one WebSocket connection, plain or over TLS, for the fake platforms of the tests:
// the server half of the application's own stream (utils/net/ws_stream.h, where Beast is compiled). A
// fake keeps its accept loop and its own bookkeeping and drives each accepted socket through this
// interface:
//
//   WsServerConnection conn(std::move(socket), tls.get());   // tls: nullptr for ws://
//   co_await conn.tls_handshake(ec);                          // wss:// only
//   auto req = co_await conn.read_request(ec);
//   if (!req.is_upgrade) co_await conn.refuse(426, {}, "", ec); else co_await conn.accept(ec);
//   auto text = co_await conn.read(ec);
//
// Every method runs on the socket's executor; one read and one write may be in flight at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "utils/net/ws_stream.h"

namespace tovalin::test {

// A server certificate and key (PEM files) for wss:// connections. Throws when either cannot be loaded.
class WsServerTls {
public:
    WsServerTls(const std::string& cert_file, const std::string& key_file);
    WsServerTls(const WsServerTls&) = delete;
    WsServerTls& operator=(const WsServerTls&) = delete;

private:
    friend class WsServerConnection;
    net::WsTlsContext context_;
};

using net::WsUpgradeRequest;

class WsServerConnection {
public:
    // `tls` must outlive the connection.
    explicit WsServerConnection(boost::asio::ip::tcp::socket socket, const WsServerTls* tls = nullptr);
    WsServerConnection(const WsServerConnection&) = delete;
    WsServerConnection& operator=(const WsServerConnection&) = delete;

    boost::asio::any_io_executor get_executor();

    // The server side of the TLS handshake; server_name() then tells the name the client sent (SNI).
    boost::asio::awaitable<void> tls_handshake(boost::system::error_code& ec);
    std::string server_name() const;

    // The client's upgrade request (any HTTP request, in fact).
    boost::asio::awaitable<WsUpgradeRequest> read_request(boost::system::error_code& ec);
    // Answers the request with `status`, `headers` and `body` instead of upgrading, and ends the
    // connection's sending side.
    boost::asio::awaitable<void> refuse(int status, std::vector<std::pair<std::string, std::string>> headers,
                                        std::string body, boost::system::error_code& ec);
    // Upgrades the request read_request() returned, or reads one first when none was read.
    boost::asio::awaitable<void> accept(boost::system::error_code& ec);

    // Settings; call before accept().
    void set_read_message_max(std::size_t bytes);
    // The server's usual time limits (an idle connection is pinged, a silent one dropped).
    void use_server_timeouts();
    // Called on every ping frame the client sends (the pong is answered by the stream itself).
    void on_ping(std::function<void()> callback);
    // Called with the payload of every pong frame the client sends.
    void on_pong(std::function<void(std::string payload)> callback);
    // Sends a ping frame (at most 125 bytes of payload); one write at a time, as for write().
    boost::asio::awaitable<void> ping(std::string payload, boost::system::error_code& ec);

    // Messages written are binary frames, else text frames.
    void set_binary(bool binary);
    boost::asio::awaitable<std::string> read(boost::system::error_code& ec);
    boost::asio::awaitable<void> write(std::string message, boost::system::error_code& ec);
    boost::asio::awaitable<void> close(std::uint16_t code, boost::system::error_code& ec);
    // Closes the TCP connection at once (after a shutdown, so that the client sees its end).
    void drop();

    bool is_open() const;
    // Whether `ec`, from read(), means the client closed the connection with a close frame.
    static bool closed_by_peer(const boost::system::error_code& ec);

private:
    net::WsStream stream_;
    std::function<void()> ping_callback_;
    std::function<void(std::string)> pong_callback_;
};

}  // namespace tovalin::test
