/*
 * Server end of a WebSocket connection for tests, a thin layer over the net::WsStream it owns. A
 * connection goes through the TLS handshake if it has one, then the upgrade request is read and
 * answered with accept or refuse, and messages follow an accept. Failures of the awaited steps
 * come back through the caller's `ec`, which is held by reference and so must outlive the await.
 */
#include "support/ws_server.h"

namespace tovalin::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

WsServerTls::WsServerTls(const std::string& cert_file, const std::string& key_file)
    : context_(net::WsTlsContext::server(cert_file, key_file)) {}

// A null `tls` hands the stream a null context pointer.
WsServerConnection::WsServerConnection(tcp::socket socket, const WsServerTls* tls)
    : stream_(std::move(socket), tls ? &tls->context_ : nullptr) {}

asio::any_io_executor WsServerConnection::get_executor() {
    return stream_.get_executor();
}

asio::awaitable<void> WsServerConnection::tls_handshake(error_code& ec) {
    co_await stream_.tls_server_handshake(ec);
}

std::string WsServerConnection::server_name() const {
    return stream_.server_name();
}

asio::awaitable<WsUpgradeRequest> WsServerConnection::read_request(error_code& ec) {
    co_return co_await stream_.read_request(ec);
}

// Headers and body are taken by value, so the coroutine owns them while it is suspended.
asio::awaitable<void> WsServerConnection::refuse(int status, std::vector<std::pair<std::string, std::string>> headers,
                                                 std::string body, error_code& ec) {
    co_await stream_.refuse(status, std::move(headers), std::move(body), ec);
}

// The control handler gets copies of the callbacks as they are now, so on_ping and on_pong must be
// called before this; a callback set later is not picked up. With only one of them set, control
// frames of the other kind are ignored here, and with neither no handler is installed.
asio::awaitable<void> WsServerConnection::accept(error_code& ec) {
    if (ping_callback_ || pong_callback_) {
        stream_.on_control([ping = ping_callback_, pong = pong_callback_](bool is_ping, std::string payload) {
            if (is_ping && ping) ping();
            else if (!is_ping && pong) pong(std::move(payload));
        });
    }
    co_await stream_.accept(ec);
}

void WsServerConnection::set_read_message_max(std::size_t bytes) {
    stream_.set_read_message_max(bytes);
}

void WsServerConnection::use_server_timeouts() {
    stream_.use_server_timeouts();
}

void WsServerConnection::on_ping(std::function<void()> callback) {
    ping_callback_ = std::move(callback);
}

void WsServerConnection::on_pong(std::function<void(std::string payload)> callback) {
    pong_callback_ = std::move(callback);
}

asio::awaitable<void> WsServerConnection::ping(std::string payload, error_code& ec) {
    co_await stream_.ping(std::move(payload), ec);
}

void WsServerConnection::set_binary(bool binary) {
    stream_.set_binary(binary);
}

asio::awaitable<std::string> WsServerConnection::read(error_code& ec) {
    co_return co_await stream_.read(ec);
}

asio::awaitable<void> WsServerConnection::write(std::string message, error_code& ec) {
    co_await stream_.write(std::move(message), ec);
}

asio::awaitable<void> WsServerConnection::close(std::uint16_t code, error_code& ec) {
    co_await stream_.close(code, std::nullopt, ec);
}

// Unlike close, this is not awaited, takes no close code and reports no error.
void WsServerConnection::drop() {
    stream_.close_socket();
}

bool WsServerConnection::is_open() const {
    return stream_.is_open();
}

// Judges by the error code alone, so it needs the `ec` that the failed operation filled in.
bool WsServerConnection::closed_by_peer(const error_code& ec) {
    return net::WsStream::closed_by_peer(ec);
}

}  // namespace tovalin::test
