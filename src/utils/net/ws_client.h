#pragma once
// One WebSocket client connection, plain (ws://) or over TLS (wss://), for the long connections the
// messaging platforms push their events over. The stream itself is ws_stream.h's (Beast and the TLS
// stream are compiled there alone); callers see this small interface and no Beast header.
//
// The steps are separate so that each caller can tell its user which one failed:
//
//   WsClient ws(executor, {.tls = true, .ca_file = bundle});
//   co_await ws.resolve(host, port, ec);          // cancelled by close_socket()
//   co_await ws.connect(10s, ec);                 // the time limit also covers the TLS handshake unless
//   co_await ws.tls_handshake(host, 10s, ec);     //   that is given one of its own
//   co_await ws.handshake(host_header, target, handshake, ec, &reply);
//   auto text = co_await ws.read(ec);
//
// Every operation runs on the executor given to the constructor; one read and one write may be in
// flight at a time (the caller keeps a single writer). Errors come back in `ec`, never thrown, except
// where a method says otherwise.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "utils/net/ws_stream.h"

namespace tovalin::net {

struct WsTransportOptions {
    bool tls = true;
    // Trust store for wss://: `ca_file` when not empty, the system's default paths when
    // `default_verify_paths` is set (both may be). A `ca_file` that cannot be loaded throws from the
    // constructor when `ca_file_required`, else it is passed over.
    std::string ca_file{};
    bool default_verify_paths = true;
    bool ca_file_required = true;
    // Small frames answered one by one: no Nagle delay.
    bool no_delay = false;
};

struct WsHandshakeOptions {
    // Time limit of the opening handshake (and, unless `close` is given a bound, of the closing one).
    std::chrono::milliseconds handshake_timeout{30'000};
    // A connection silent this long is dropped; none when empty.
    std::optional<std::chrono::milliseconds> idle_timeout{};
    // Sends a WebSocket ping after half the idle time without traffic.
    bool keep_alive_pings = false;
    std::size_t read_message_max = 16u * 1024 * 1024;
    // Messages written are binary frames, else text frames.
    bool binary = false;
    // Extra fields of the upgrade request, such as User-Agent.
    std::vector<std::pair<std::string, std::string>> headers{};
};

class WsClient {
public:
    WsClient(boost::asio::any_io_executor executor, WsTransportOptions options);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    boost::asio::awaitable<void> resolve(std::string host, std::string port, boost::system::error_code& ec);
    // Connects to the resolved addresses within `timeout`. The limit stays in force until the WebSocket
    // handshake starts, so a TLS handshake without a limit of its own shares it.
    boost::asio::awaitable<void> connect(std::chrono::milliseconds timeout, boost::system::error_code& ec);
    // Names `host` in the TLS greeting (SNI) and requires a certificate valid for it.
    boost::asio::awaitable<void> tls_handshake(std::string host, std::optional<std::chrono::milliseconds> timeout,
                                               boost::system::error_code& ec);
    boost::asio::awaitable<void> handshake(std::string host_header, std::string target, WsHandshakeOptions options,
                                           boost::system::error_code& ec, WsHandshakeReply* reply = nullptr);

    // The next whole message; an empty text and `ec` set once the connection ended.
    boost::asio::awaitable<std::string> read(boost::system::error_code& ec);
    boost::asio::awaitable<void> write(std::string message, boost::system::error_code& ec);
    boost::asio::awaitable<void> ping(boost::system::error_code& ec);
    // The closing handshake with a normal close code; `bound`, when given, replaces the handshake time
    // limit for it. Nothing is sent when the connection is no longer open.
    boost::asio::awaitable<void> close(std::optional<std::chrono::milliseconds> bound, boost::system::error_code& ec);
    // Ends the connection at once: a pending resolve is cancelled, pending reads and writes fail.
    void close_socket();

    bool is_open() const;
    // The code and the reason text of the close frame the peer sent (0 and empty when none came).
    int peer_close_code() const;
    std::string peer_close_reason() const;
    // Whether `ec`, from read(), means the peer closed the connection with a close frame.
    static bool closed_by_peer(const boost::system::error_code& ec);
    // "host:port" once resolved, for log lines.
    const std::string& where() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovalin::net
