#include "support/ws_server.h"

#include <strings.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

namespace tovalin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return std::nullopt;
}

}  // namespace

struct WsServerTls::Impl {
    ssl::context ctx{ssl::context::tls_server};
};

WsServerTls::WsServerTls(const std::string& cert_file, const std::string& key_file) : impl_(std::make_unique<Impl>()) {
    impl_->ctx.use_certificate_chain_file(cert_file);
    impl_->ctx.use_private_key_file(key_file, ssl::context::pem);
}

WsServerTls::~WsServerTls() = default;

std::optional<std::string> WsUpgradeRequest::header(std::string_view name) const {
    return find_header(headers, name);
}

// Exactly one of the two streams exists; both types are compiled here once for every fake.
struct WsServerConnection::Impl {
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> secure;
    beast::flat_buffer buffer;
    std::optional<http::request<http::string_body>> request;
    std::function<void()> ping_callback;
    std::function<void(std::string)> pong_callback;

    beast::tcp_stream& lowest() { return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*secure); }

    template <class F>
    decltype(auto) on_stream(F&& f) {
        if (plain) return f(*plain);
        return f(*secure);
    }
};

WsServerConnection::WsServerConnection(tcp::socket socket, const WsServerTls* tls) : impl_(std::make_unique<Impl>()) {
    if (tls) {
        impl_->secure = std::make_unique<TlsWs>(std::move(socket), tls->impl_->ctx);
    } else {
        impl_->plain = std::make_unique<PlainWs>(std::move(socket));
    }
}

WsServerConnection::~WsServerConnection() = default;

asio::any_io_executor WsServerConnection::get_executor() {
    return impl_->lowest().get_executor();
}

asio::awaitable<void> WsServerConnection::tls_handshake(error_code& ec) {
    if (!impl_->secure) {
        ec = asio::error::operation_not_supported;
        co_return;
    }
    error_code local;
    co_await impl_->secure->next_layer().async_handshake(ssl::stream_base::server,
                                                         asio::redirect_error(asio::use_awaitable, local));
    ec = local;
}

std::string WsServerConnection::server_name() const {
    if (!impl_->secure) return {};
    const char* name = SSL_get_servername(impl_->secure->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
}

asio::awaitable<WsUpgradeRequest> WsServerConnection::read_request(error_code& ec) {
    http::request<http::string_body> req;
    error_code local;
    co_await impl_->on_stream([&](auto& ws) {
        return http::async_read(ws.next_layer(), impl_->buffer, req, asio::redirect_error(asio::use_awaitable, local));
    });
    ec = local;
    WsUpgradeRequest out;
    if (local) co_return out;
    out.target = std::string(req.target());
    out.is_upgrade = websocket::is_upgrade(req);
    for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    impl_->request = std::move(req);
    co_return out;
}

asio::awaitable<void> WsServerConnection::refuse(int status, std::vector<std::pair<std::string, std::string>> headers,
                                                 std::string body, error_code& ec) {
    const unsigned version = impl_->request ? impl_->request->version() : 11;
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    for (const auto& [name, value] : headers) res.set(name, value);
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    error_code local;
    co_await impl_->on_stream(
        [&](auto& ws) { return http::async_write(ws.next_layer(), res, asio::redirect_error(asio::use_awaitable, local)); });
    ec = local;
    error_code ignored;
    impl_->lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> WsServerConnection::accept(error_code& ec) {
    error_code local;
    if (impl_->ping_callback || impl_->pong_callback) {
        impl_->on_stream([&](auto& ws) {
            ws.control_callback([ping = impl_->ping_callback, pong = impl_->pong_callback](websocket::frame_type kind,
                                                                                          beast::string_view payload) {
                if (kind == websocket::frame_type::ping && ping) ping();
                else if (kind == websocket::frame_type::pong && pong) pong(std::string(payload));
            });
        });
    }
    if (impl_->request) {
        co_await impl_->on_stream(
            [&](auto& ws) { return ws.async_accept(*impl_->request, asio::redirect_error(asio::use_awaitable, local)); });
    } else {
        co_await impl_->on_stream([&](auto& ws) { return ws.async_accept(asio::redirect_error(asio::use_awaitable, local)); });
    }
    ec = local;
}

void WsServerConnection::set_read_message_max(std::size_t bytes) {
    impl_->on_stream([&](auto& ws) { ws.read_message_max(bytes); });
}

void WsServerConnection::use_server_timeouts() {
    impl_->on_stream([](auto& ws) { ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server)); });
}

void WsServerConnection::on_ping(std::function<void()> callback) {
    impl_->ping_callback = std::move(callback);
}

void WsServerConnection::on_pong(std::function<void(std::string payload)> callback) {
    impl_->pong_callback = std::move(callback);
}

asio::awaitable<void> WsServerConnection::ping(std::string payload, error_code& ec) {
    error_code local;
    websocket::ping_data data(payload);
    co_await impl_->on_stream([&](auto& ws) { return ws.async_ping(data, asio::redirect_error(asio::use_awaitable, local)); });
    ec = local;
}

void WsServerConnection::set_binary(bool binary) {
    impl_->on_stream([&](auto& ws) { ws.binary(binary); });
}

asio::awaitable<std::string> WsServerConnection::read(error_code& ec) {
    beast::flat_buffer buffer;
    error_code local;
    co_await impl_->on_stream(
        [&](auto& ws) { return ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, local)); });
    ec = local;
    co_return local ? std::string() : beast::buffers_to_string(buffer.data());
}

asio::awaitable<void> WsServerConnection::write(std::string message, error_code& ec) {
    error_code local;
    co_await impl_->on_stream([&](auto& ws) {
        return ws.async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, local));
    });
    ec = local;
}

asio::awaitable<void> WsServerConnection::close(std::uint16_t code, error_code& ec) {
    error_code local;
    co_await impl_->on_stream([&](auto& ws) {
        return ws.async_close(websocket::close_reason(code), asio::redirect_error(asio::use_awaitable, local));
    });
    ec = local;
}

void WsServerConnection::drop() {
    auto& socket = impl_->lowest().socket();
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

bool WsServerConnection::is_open() const {
    return impl_->plain ? impl_->plain->is_open() : impl_->secure->is_open();
}

bool WsServerConnection::closed_by_peer(const error_code& ec) {
    return ec == websocket::error::closed;
}

}  // namespace tovalin::test
