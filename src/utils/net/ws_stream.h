#pragma once
// One WebSocket connection, plain or over TLS, either side: the client of ws_client.h and the fake
// servers of the tests both drive their connections through this class, so that Beast's WebSocket and
// TLS streams are compiled once, in ws_stream.cpp, and no caller includes a Beast header.
//
// Every operation runs on the stream's executor; one read and one write may be in flight at a time (the
// caller keeps a single writer). Errors come back in `ec`, never thrown.

#include <chrono>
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

namespace tovalin::net {

using WsHeaders = std::vector<std::pair<std::string, std::string>>;

// The first field named `name` (case-insensitive) of `headers`, if any.
std::optional<std::string> find_ws_header(const WsHeaders& headers, std::string_view name);

// A TLS context for wss:// streams, client or server side; it must outlive every stream made with it.
class WsTlsContext {
public:
    // Verifies the server: trust store `ca_file` when not empty (a file that cannot be loaded throws when
    // `ca_file_required`, else it is passed over) and the system's default paths when asked.
    static WsTlsContext client(const std::string& ca_file, bool default_verify_paths, bool ca_file_required);
    // A server certificate chain and key (PEM files). Throws when either cannot be loaded.
    static WsTlsContext server(const std::string& cert_file, const std::string& key_file);

    ~WsTlsContext();
    WsTlsContext(WsTlsContext&&) noexcept;
    WsTlsContext& operator=(WsTlsContext&&) noexcept;

    struct Impl;

private:
    explicit WsTlsContext(std::unique_ptr<Impl> impl);
    friend class WsStream;
    std::unique_ptr<Impl> impl_;
};

// What the server answered to a client's upgrade request; kept also when it refused.
struct WsHandshakeReply {
    int status = 0;
    WsHeaders headers{};
    std::optional<std::string> header(std::string_view name) const { return find_ws_header(headers, name); }
};

// A request read by the server side before it upgrades (any HTTP request, in fact).
struct WsUpgradeRequest {
    std::string target;  // path and query
    bool is_upgrade = false;
    WsHeaders headers{};
    std::optional<std::string> header(std::string_view name) const { return find_ws_header(headers, name); }
};

// The WebSocket time limits. The idle limit drops a connection silent that long (none when empty);
// `keep_alive_pings` sends a ping after half of it without traffic.
struct WsTimeouts {
    std::chrono::milliseconds handshake{30'000};
    std::optional<std::chrono::milliseconds> idle{};
    bool keep_alive_pings = false;
};

class WsStream {
public:
    // A client stream with a socket of its own on `executor`; `tls` is null for ws://.
    WsStream(boost::asio::any_io_executor executor, const WsTlsContext* tls);
    // A server stream over an accepted socket; `tls` is null for ws://.
    WsStream(boost::asio::ip::tcp::socket socket, const WsTlsContext* tls);
    ~WsStream();
    WsStream(const WsStream&) = delete;
    WsStream& operator=(const WsStream&) = delete;

    boost::asio::any_io_executor get_executor();
    bool is_tls() const;

    // ---- the TCP connection and its TLS layer ----
    // Connects to one of `addresses` within `timeout`. The limit stays in force until the WebSocket
    // handshake starts, so a TLS handshake without a limit of its own shares it.
    boost::asio::awaitable<void> connect(const boost::asio::ip::tcp::resolver::results_type& addresses,
                                         std::chrono::milliseconds timeout, bool no_delay,
                                         boost::system::error_code& ec);
    // Client side: names `host` in the greeting (SNI) and requires a certificate valid for it.
    boost::asio::awaitable<void> tls_client_handshake(std::string host, std::optional<std::chrono::milliseconds> timeout,
                                                      boost::system::error_code& ec);
    boost::asio::awaitable<void> tls_server_handshake(boost::system::error_code& ec);
    // The name a client sent in its TLS greeting (server side; empty when none).
    std::string server_name() const;

    // ---- settings of the WebSocket layer (before the handshake) ----
    void set_timeouts(const WsTimeouts& timeouts);
    // The server's usual limits: an idle connection is pinged, a silent one dropped.
    void use_server_timeouts();
    void set_read_message_max(std::size_t bytes);
    // Messages written are binary frames, else text frames.
    void set_binary(bool binary);
    // Called on every ping (true) and pong (false) frame the peer sends, with its payload; the pong to a
    // ping is answered by the stream itself.
    void on_control(std::function<void(bool ping, std::string payload)> callback);

    // ---- the opening handshake ----
    // Client side: the upgrade request with `headers` added; `reply` gets the answer, also a refusal.
    boost::asio::awaitable<void> handshake(std::string host_header, std::string target, WsHeaders headers,
                                           boost::system::error_code& ec, WsHandshakeReply* reply = nullptr);
    // Server side: the client's request; then refuse() or accept().
    boost::asio::awaitable<WsUpgradeRequest> read_request(boost::system::error_code& ec);
    // Answers the request with `status`, `headers` and `body` instead of upgrading, and ends the sending side.
    boost::asio::awaitable<void> refuse(int status, WsHeaders headers, std::string body, boost::system::error_code& ec);
    // Upgrades the request read_request() returned, or reads one first when none was read.
    boost::asio::awaitable<void> accept(boost::system::error_code& ec);

    // ---- messages ----
    // The next whole message; an empty text and `ec` set once the connection ended.
    boost::asio::awaitable<std::string> read(boost::system::error_code& ec);
    boost::asio::awaitable<void> write(std::string message, boost::system::error_code& ec);
    // A ping frame with at most 125 bytes of payload; it counts as a write.
    boost::asio::awaitable<void> ping(std::string payload, boost::system::error_code& ec);
    // The closing handshake with `code`; `bound`, when given, replaces the handshake time limit for it
    // (a peer that never answers the close frame holds the connection no longer).
    boost::asio::awaitable<void> close(std::uint16_t code, std::optional<std::chrono::milliseconds> bound,
                                       boost::system::error_code& ec);
    // Ends the TCP connection at once, after a shutdown so that the peer sees its end; pending reads and
    // writes fail.
    void close_socket();

    bool is_open() const;
    // The code and the reason text of the close frame the peer sent (0 and empty when none came).
    int peer_close_code() const;
    std::string peer_close_reason() const;
    // Whether `ec`, from read(), means the peer closed the connection with a close frame.
    static bool closed_by_peer(const boost::system::error_code& ec);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovalin::net
