#pragma once
// The server side of one WebSocket peer of the gateway's worker endpoint. Beast stays inside the .cpp:
// the connection manager and the gateway see only these few operations.
//
// One read and one write may be outstanding at a time (the connection's read loop and its send task);
// everything else runs on the stream's own event loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "middleware/im/gateway/protocol.h"

namespace tovalin::im {

struct WebSocketAcceptOptions {
    std::size_t max_message_bytes = 1024 * 1024;  // a larger message closes the connection (1009)
    std::size_t header_limit = 16 * 1024;
    std::chrono::milliseconds handshake_timeout{30'000};
    // Looks at the upgrade request's headers: 0 accepts it, an HTTP status refuses it with that status.
    std::function<int(const HeaderMap&)> check{};
};

struct WebSocketRead {
    std::string text;
    boost::system::error_code error;  // closed, too big, reset ...
    bool closed = false;               // the connection ended (a close frame, end of stream, dropped)
};

class WebSocketStream {
public:
    // Reads the upgrade request from a freshly accepted socket and completes the handshake. Answers
    // nullptr when the request is no WebSocket upgrade, is refused by `check`, or the handshake fails.
    static boost::asio::awaitable<std::shared_ptr<WebSocketStream>> accept(boost::asio::ip::tcp::socket socket,
                                                                           WebSocketAcceptOptions options);

    ~WebSocketStream();
    WebSocketStream(const WebSocketStream&) = delete;
    WebSocketStream& operator=(const WebSocketStream&) = delete;

    const HeaderMap& request_headers() const;
    std::string remote_address() const;

    // One text frame. Throws boost::system::system_error when the write fails.
    boost::asio::awaitable<void> write_text(std::string text);
    // The next message, whole.
    boost::asio::awaitable<WebSocketRead> read();
    // The closing handshake with `code` and `reason`; failures are ignored (the peer may be gone).
    boost::asio::awaitable<void> close(std::uint16_t code, std::string reason);
    // Drops the TCP connection at once: a pending read or write fails.
    void close_now();
    bool is_open() const;
    // The close code the peer sent, 0 when none.
    std::uint16_t peer_close_code() const;

    struct Impl;

private:
    explicit WebSocketStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovalin::im
