/*
 * Takes a freshly accepted TCP socket through the HTTP upgrade and then carries one WebSocket
 * peer's messages. The upgrade request is read and judged here, before Beast's handshake, so that
 * a refusal can go out as a plain HTTP answer. The upgraded stream, the request's headers and the
 * peer's address then sit together in Impl, which the reads, writes and closes share. Failures
 * surface in three ways: accept() answers null, read() reports the error in its result, and
 * write_text() throws.
 */
#include "middleware/im/gateway/websocket_stream.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "utils/logger.h"

namespace tovalin::im {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

auto websocket_log() {
    static auto logger = get_logger("middleware.im.gateway.websocket");
    return logger;
}

}  // namespace

struct WebSocketStream::Impl {
    explicit Impl(beast::tcp_stream stream) : ws(std::move(stream)) {}
    websocket::stream<beast::tcp_stream> ws;
    HeaderMap headers;
    std::string remote;
};

WebSocketStream::WebSocketStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketStream::~WebSocketStream() = default;

asio::awaitable<std::shared_ptr<WebSocketStream>> WebSocketStream::accept(tcp::socket socket,
                                                                          WebSocketAcceptOptions options) {
    boost::system::error_code ec;
    std::string remote;
    // Taken before the socket is moved into the stream. If the peer has already gone, the address
    // stays empty and the read below reports the failure.
    if (auto ep = socket.remote_endpoint(ec); !ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    // Frames are small and each waits for its peer's next one: none may sit out a delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // The deadline is not renewed before the refusal is written, so reading the request and
    // sending a refusal share one handshake_timeout.
    stream.expires_after(options.handshake_timeout);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        SPDLOG_LOGGER_DEBUG(websocket_log(), "Upgrade request from {} not read: {}", remote, ec.message());
        co_return nullptr;
    }
    http::request<http::empty_body> req = parser.release();

    int refusal = 0;
    HeaderMap headers;
    for (const auto& field : req) headers.emplace(std::string(field.name_string()), std::string(field.value()));
    // A plain HTTP request gets 426 (Upgrade Required) without the check being asked.
    if (!websocket::is_upgrade(req)) {
        refusal = 426;
    } else if (options.check) {
        refusal = options.check(headers);
    }
    if (refusal != 0) {
        http::response<http::string_body> res{static_cast<http::status>(refusal), req.version()};
        res.set(http::field::content_type, "text/plain");
        res.keep_alive(false);
        res.body() = std::string(http::obsolete_reason(static_cast<http::status>(refusal)));
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        // Only the sending half is shut: the client sees the end of the answer, and the socket
        // closes when the local stream goes out of scope.
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return nullptr;
    }

    auto impl = std::make_unique<Impl>(std::move(stream));
    impl->headers = std::move(headers);
    impl->remote = std::move(remote);
    auto& ws = impl->ws;
    // Beast's WebSocket stream keeps its own timers; a deadline left on the TCP layer would cut
    // the connection in mid-conversation.
    ws.next_layer().expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = options.handshake_timeout;
    ws.set_option(timeouts);
    ws.read_message_max(options.max_message_bytes);
    // The request has already been read off the socket, so it is handed over here; the overload
    // without it would wait for a second one.
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        SPDLOG_LOGGER_DEBUG(websocket_log(), "WebSocket handshake with {} failed: {}", impl->remote, ec.message());
        co_return nullptr;
    }
    ws.text(true);
    co_return std::shared_ptr<WebSocketStream>(new WebSocketStream(std::move(impl)));
}

const HeaderMap& WebSocketStream::request_headers() const {
    return impl_->headers;
}

std::string WebSocketStream::remote_address() const {
    return impl_->remote;
}

// The text is taken by value so that it lives in the coroutine's frame until the write has
// finished with the buffer.
asio::awaitable<void> WebSocketStream::write_text(std::string text) {
    co_await impl_->ws.async_write(asio::buffer(text), asio::use_awaitable);
}

asio::awaitable<WebSocketRead> WebSocketStream::read() {
    WebSocketRead out;
    beast::flat_buffer buffer;
    co_await impl_->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, out.error));
    if (!out.error) {
        out.text = beast::buffers_to_string(buffer.data());
    } else {
        const auto& e = out.error;
        // Endings of the connection, a local close included, set closed. Other errors, such as a
        // breach of the protocol, leave it false with the error set.
        out.closed = e == websocket::error::closed || e == asio::error::eof || e == asio::error::connection_reset ||
                     e == asio::error::operation_aborted || e == asio::error::bad_descriptor || e == beast::error::timeout;
    }
    co_return out;
}

asio::awaitable<void> WebSocketStream::close(std::uint16_t code, std::string reason) {
    boost::system::error_code ec;
    if (!impl_->ws.is_open()) co_return;
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    co_await impl_->ws.async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
}

void WebSocketStream::close_now() {
    boost::system::error_code ec;
    // The error is ignored because the peer may have gone already, and the close must follow
    // either way.
    impl_->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
    impl_->ws.next_layer().socket().close(ec);
}

bool WebSocketStream::is_open() const {
    // Both layers are asked: close_now() closes just the TCP socket, and the WebSocket layer may
    // still count itself open after it.
    return impl_->ws.is_open() && impl_->ws.next_layer().socket().is_open();
}

std::uint16_t WebSocketStream::peer_close_code() const {
    return static_cast<std::uint16_t>(impl_->ws.reason().code);
}

}  // namespace tovalin::im
