#include "utils/net/ws_client.h"

#include <strings.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tovalin::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

ssl::context make_tls_context(const WsTransportOptions& options) {
    ssl::context ctx(ssl::context::tls_client);
    if (options.default_verify_paths) ctx.set_default_verify_paths();
    if (!options.ca_file.empty()) {
        if (options.ca_file_required) {
            ctx.load_verify_file(options.ca_file);
        } else {
            error_code ignored;
            ctx.load_verify_file(options.ca_file, ignored);
        }
    }
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
}

}  // namespace

std::optional<std::string> WsHandshakeReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return std::nullopt;
}

// Exactly one of the two streams exists; every operation goes to that one. Both stream types are
// compiled here once, for every caller.
struct WsClient::Impl {
    Impl(asio::any_io_executor ex, WsTransportOptions opts) : options(std::move(opts)), resolver(ex) {
        if (options.tls) {
            tls_context.emplace(make_tls_context(options));
            secure = std::make_unique<TlsWs>(ex, *tls_context);
        } else {
            plain = std::make_unique<PlainWs>(ex);
        }
    }

    beast::tcp_stream& lowest() { return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*secure); }

    template <class F>
    decltype(auto) on_stream(F&& f) {
        if (plain) return f(*plain);
        return f(*secure);
    }

    WsTransportOptions options;
    std::optional<ssl::context> tls_context;  // outlives `secure`, which refers to it
    tcp::resolver resolver;
    tcp::resolver::results_type addresses;
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> secure;
    std::string where;
};

WsClient::WsClient(asio::any_io_executor executor, WsTransportOptions options)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(options))) {}

WsClient::~WsClient() = default;

asio::awaitable<void> WsClient::resolve(std::string host, std::string port, error_code& ec) {
    error_code local;
    impl_->where = host + ":" + port;
    impl_->addresses = co_await impl_->resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, local));
    ec = local;
}

asio::awaitable<void> WsClient::connect(std::chrono::milliseconds timeout, error_code& ec) {
    error_code local;
    auto& layer = impl_->lowest();
    layer.expires_after(timeout);
    co_await layer.async_connect(impl_->addresses, asio::redirect_error(asio::use_awaitable, local));
    ec = local;
    if (!local && impl_->options.no_delay) {
        error_code ignored;
        layer.socket().set_option(tcp::no_delay(true), ignored);
    }
}

asio::awaitable<void> WsClient::tls_handshake(std::string host, std::optional<std::chrono::milliseconds> timeout,
                                              error_code& ec) {
    if (!impl_->secure) {
        ec = asio::error::operation_not_supported;
        co_return;
    }
    auto& tls = impl_->secure->next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
        ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
        co_return;
    }
    tls.set_verify_callback(ssl::host_name_verification(host));
    if (timeout) impl_->lowest().expires_after(*timeout);
    error_code local;
    co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, local));
    ec = local;
}

asio::awaitable<void> WsClient::handshake(std::string host_header, std::string target, WsHandshakeOptions options,
                                          error_code& ec, WsHandshakeReply* reply) {
    impl_->lowest().expires_never();
    websocket::response_type response;
    error_code local;
    co_await impl_->on_stream([&](auto& ws) {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = options.handshake_timeout;
        timeouts.idle_timeout = options.idle_timeout ? std::chrono::steady_clock::duration(*options.idle_timeout)
                                                     : websocket::stream_base::none();
        timeouts.keep_alive_pings = options.keep_alive_pings;
        ws.set_option(timeouts);
        ws.read_message_max(options.read_message_max);
        ws.binary(options.binary);
        if (!options.headers.empty()) {
            ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
                for (const auto& [name, value] : headers) req.set(name, value);
            }));
        }
        return ws.async_handshake(response, host_header, target, asio::redirect_error(asio::use_awaitable, local));
    });
    ec = local;
    if (reply) {
        reply->status = static_cast<int>(response.result_int());
        reply->headers.clear();
        for (const auto& field : response) {
            reply->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
    }
}

asio::awaitable<std::string> WsClient::read(error_code& ec) {
    beast::flat_buffer buffer;
    error_code local;
    co_await impl_->on_stream(
        [&](auto& ws) { return ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, local)); });
    ec = local;
    co_return local ? std::string() : beast::buffers_to_string(buffer.data());
}

asio::awaitable<void> WsClient::write(std::string message, error_code& ec) {
    error_code local;
    co_await impl_->on_stream([&](auto& ws) {
        return ws.async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, local));
    });
    ec = local;
}

asio::awaitable<void> WsClient::ping(error_code& ec) {
    error_code local;
    co_await impl_->on_stream(
        [&](auto& ws) { return ws.async_ping({}, asio::redirect_error(asio::use_awaitable, local)); });
    ec = local;
}

asio::awaitable<void> WsClient::close(std::optional<std::chrono::milliseconds> bound, error_code& ec) {
    if (!is_open()) co_return;
    error_code local;
    co_await impl_->on_stream([&](auto& ws) {
        if (bound) {
            // A peer that never answers the close frame holds the connection no longer than the bound.
            auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
            timeouts.handshake_timeout = *bound;
            timeouts.idle_timeout = websocket::stream_base::none();
            ws.set_option(timeouts);
        }
        return ws.async_close(websocket::close_reason(websocket::close_code::normal),
                              asio::redirect_error(asio::use_awaitable, local));
    });
    ec = local;
}

void WsClient::close_socket() {
    impl_->resolver.cancel();
    auto& layer = impl_->lowest();
    error_code ignored;
    if (layer.socket().is_open()) layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
    layer.close();
}

bool WsClient::is_open() const {
    return impl_->plain ? impl_->plain->is_open() : impl_->secure->is_open();
}

int WsClient::peer_close_code() const {
    return static_cast<int>(impl_->plain ? impl_->plain->reason().code : impl_->secure->reason().code);
}

std::string WsClient::peer_close_reason() const {
    return std::string(impl_->plain ? impl_->plain->reason().reason.c_str() : impl_->secure->reason().reason.c_str());
}

bool WsClient::closed_by_peer(const error_code& ec) {
    return ec == websocket::error::closed;
}

const std::string& WsClient::where() const {
    return impl_->where;
}

}  // namespace tovalin::net
