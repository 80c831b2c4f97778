/*
 * Runs a WebSocket connection over either a plain TCP stream or a TLS one, hiding the choice
 * behind Impl::on_stream(). A client goes through connect(), tls_client_handshake() when TLS is
 * used, and handshake(); a server goes through tls_server_handshake() when TLS is used,
 * read_request(), and then accept() or refuse(). After the upgrade both sides use the same read,
 * write, ping and close calls. Two timers matter: the TCP layer's deadline covers connecting and
 * the client's TLS handshake, and the WebSocket layer's own limits take over from the opening
 * handshake.
 */
#include "utils/net/ws_stream.h"

#include <strings.h>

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
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Makes an awaitable operation store its error in `ec` instead of throwing. The token keeps a
// reference, so `ec` must live until the operation completes; the methods below pass a local and
// copy it to the caller's `ec` afterwards.
auto use_ec(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

}  // namespace

std::optional<std::string> find_ws_header(const WsHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // The sizes are compared first because strncasecmp() looks at `name.size()` characters
        // only: without that check "Host" would match a field named "Hostname".
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return std::nullopt;
}

struct WsTlsContext::Impl {
    explicit Impl(ssl::context::method method) : ctx(method) {}
    ssl::context ctx;
};

WsTlsContext::WsTlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsTlsContext::~WsTlsContext() = default;
WsTlsContext::WsTlsContext(WsTlsContext&&) noexcept = default;
WsTlsContext& WsTlsContext::operator=(WsTlsContext&&) noexcept = default;

WsTlsContext WsTlsContext::client(const std::string& ca_file, bool default_verify_paths, bool ca_file_required) {
    auto impl = std::make_unique<Impl>(ssl::context::tls_client);
    if (default_verify_paths) impl->ctx.set_default_verify_paths();
    if (!ca_file.empty()) {
        if (ca_file_required) {
            // This overload throws on failure, while the one below reports into an error code that
            // is dropped, leaving the other trust sources in use.
            impl->ctx.load_verify_file(ca_file);
        } else {
            error_code ignored;
            impl->ctx.load_verify_file(ca_file, ignored);
        }
    }
    // Makes the handshake fail when the server's certificate chain does not verify. The host name
    // is checked separately, by the callback set in tls_client_handshake().
    impl->ctx.set_verify_mode(ssl::verify_peer);
    return WsTlsContext(std::move(impl));
}

WsTlsContext WsTlsContext::server(const std::string& cert_file, const std::string& key_file) {
    auto impl = std::make_unique<Impl>(ssl::context::tls_server);
    impl->ctx.use_certificate_chain_file(cert_file);
    impl->ctx.use_private_key_file(key_file, ssl::context::pem);
    return WsTlsContext(std::move(impl));
}

// Exactly one of the two streams exists; every operation goes to that one.
struct WsStream::Impl {
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> secure;
    beast::flat_buffer request_buffer;  // what the server side read past the upgrade request
    // Filled by a successful read_request(). accept() upgrades from it, and refuse() takes the
    // HTTP version of its answer from it.
    std::optional<http::request<http::string_body>> request;

    // Reaches through the WebSocket layer, and the TLS layer if there is one, to the TCP stream
    // that owns the socket and its deadline.
    beast::tcp_stream& lowest() { return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*secure); }

    // Calls `f` with whichever stream exists. `f` is compiled for both stream types, and both
    // calls must return the same type, which is why callers pass generic lambdas that return an
    // awaitable or a plain value.
    template <class F>
    decltype(auto) on_stream(F&& f) {
        if (plain) return f(*plain);
        return f(*secure);
    }
    template <class F>
    decltype(auto) on_stream(F&& f) const {
        // A const unique_ptr still gives access to a mutable stream, so the cast is what keeps
        // const methods from changing it.
        if (plain) return f(static_cast<const PlainWs&>(*plain));
        return f(static_cast<const TlsWs&>(*secure));
    }
};

WsStream::WsStream(asio::any_io_executor executor, const WsTlsContext* tls) : impl_(std::make_unique<Impl>()) {
    if (tls) {
        impl_->secure = std::make_unique<TlsWs>(executor, tls->impl_->ctx);
    } else {
        impl_->plain = std::make_unique<PlainWs>(executor);
    }
}

WsStream::WsStream(tcp::socket socket, const WsTlsContext* tls) : impl_(std::make_unique<Impl>()) {
    if (tls) {
        impl_->secure = std::make_unique<TlsWs>(std::move(socket), tls->impl_->ctx);
    } else {
        impl_->plain = std::make_unique<PlainWs>(std::move(socket));
    }
}

WsStream::~WsStream() = default;

asio::any_io_executor WsStream::get_executor() {
    return impl_->lowest().get_executor();
}

bool WsStream::is_tls() const {
    return impl_->secure != nullptr;
}

asio::awaitable<void> WsStream::connect(const tcp::resolver::results_type& addresses, std::chrono::milliseconds timeout,
                                        bool no_delay, error_code& ec) {
    error_code local;
    auto& layer = impl_->lowest();
    // The deadline is not cleared after connecting. With a timeout of 10 s and a connect that took
    // 3 s, a TLS handshake without its own limit has 7 s left.
    layer.expires_after(timeout);
    co_await layer.async_connect(addresses, use_ec(local));
    ec = local;
    // The option needs a connected socket. A failure to set it is dropped, since it affects only
    // latency and the connection still works.
    if (!local && no_delay) {
        error_code ignored;
        layer.socket().set_option(tcp::no_delay(true), ignored);
    }
}

asio::awaitable<void> WsStream::tls_client_handshake(std::string host, std::optional<std::chrono::milliseconds> timeout,
                                                     error_code& ec) {
    if (!impl_->secure) {
        ec = asio::error::operation_not_supported;
        co_return;
    }
    auto& tls = impl_->secure->next_layer();
    // The name travels in the first TLS message, so it has to be set before the handshake starts.
    // On failure the reason is taken from OpenSSL's error queue.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
        ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
        co_return;
    }
    // Chain verification alone would accept a valid certificate issued for another host; this
    // callback also compares the certificate with `host`.
    tls.set_verify_callback(ssl::host_name_verification(host));
    // Replaces what is left of the connect deadline instead of adding to it.
    if (timeout) impl_->lowest().expires_after(*timeout);
    error_code local;
    co_await tls.async_handshake(ssl::stream_base::client, use_ec(local));
    ec = local;
}

asio::awaitable<void> WsStream::tls_server_handshake(error_code& ec) {
    if (!impl_->secure) {
        ec = asio::error::operation_not_supported;
        co_return;
    }
    error_code local;
    co_await impl_->secure->next_layer().async_handshake(ssl::stream_base::server, use_ec(local));
    ec = local;
}

std::string WsStream::server_name() const {
    if (!impl_->secure) return {};
    // OpenSSL returns null when the client sent no name, and a std::string must not be built from
    // null.
    const char* name = SSL_get_servername(impl_->secure->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
}

void WsStream::set_timeouts(const WsTimeouts& limits) {
    impl_->on_stream([&](auto& ws) {
        // The whole set of limits is replaced at once. An idle limit of 60 s with pings enabled
        // means a ping after 30 quiet seconds and a drop after 60.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = limits.handshake;
        timeouts.idle_timeout =
            limits.idle ? std::chrono::steady_clock::duration(*limits.idle) : websocket::stream_base::none();
        timeouts.keep_alive_pings = limits.keep_alive_pings;
        ws.set_option(timeouts);
    });
}

void WsStream::use_server_timeouts() {
    impl_->on_stream([](auto& ws) { ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server)); });
}

void WsStream::set_read_message_max(std::size_t bytes) {
    impl_->on_stream([&](auto& ws) { ws.read_message_max(bytes); });
}

void WsStream::set_binary(bool binary) {
    impl_->on_stream([&](auto& ws) { ws.binary(binary); });
}

void WsStream::on_control(std::function<void(bool ping, std::string payload)> callback) {
    impl_->on_stream([&](auto& ws) {
        // An empty function removes the callback; wrapping it instead would throw
        // std::bad_function_call on the next control frame.
        if (!callback) {
            ws.control_callback();
            return;
        }
        // The callback is copied into the stream because it outlives this call. Beast invokes it
        // from within a read, so control frames are reported only while a read() is pending. Close
        // frames are not passed on.
        ws.control_callback([callback](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) callback(true, std::string(payload));
            else if (kind == websocket::frame_type::pong) callback(false, std::string(payload));
        });
    });
}

asio::awaitable<void> WsStream::handshake(std::string host_header, std::string target, WsHeaders headers,
                                          error_code& ec, WsHandshakeReply* reply) {
    // The WebSocket layer has its own timers from here on. A connect deadline left running would
    // cut off a healthy connection once it expired, for example 10 s after connect().
    impl_->lowest().expires_never();
    websocket::response_type response;
    error_code local;
    co_await impl_->on_stream([&](auto& ws) {
        if (!headers.empty()) {
            // The decorator runs later, when Beast builds the request, so it must own the fields.
            // set() replaces a field of the same name, so of two equal names the last one stays.
            ws.set_option(websocket::stream_base::decorator([fields = std::move(headers)](websocket::request_type& req) {
                for (const auto& [name, value] : fields) req.set(name, value);
            }));
        }
        return ws.async_handshake(response, host_header, target, use_ec(local));
    });
    ec = local;
    if (reply) {
        reply->status = static_cast<int>(response.result_int());
        // Clears fields left from an earlier attempt when the caller reuses one reply object.
        reply->headers.clear();
        for (const auto& field : response) {
            reply->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
    }
}

asio::awaitable<WsUpgradeRequest> WsStream::read_request(error_code& ec) {
    http::request<http::string_body> req;
    error_code local;
    // Reads plain HTTP from the layer below the WebSocket one, so the request can be inspected
    // before deciding whether to upgrade.
    co_await impl_->on_stream(
        [&](auto& ws) { return http::async_read(ws.next_layer(), impl_->request_buffer, req, use_ec(local)); });
    ec = local;
    WsUpgradeRequest out;
    if (local) co_return out;
    out.target = std::string(req.target());
    out.is_upgrade = websocket::is_upgrade(req);
    for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // Moved only after `out` has copied what it needs, because target() and the fields are views
    // into `req`.
    impl_->request = std::move(req);
    co_return out;
}

asio::awaitable<void> WsStream::refuse(int status, WsHeaders headers, std::string body, error_code& ec) {
    // 11 stands for HTTP/1.1, used when no request has been read.
    const unsigned version = impl_->request ? impl_->request->version() : 11;
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    for (const auto& [name, value] : headers) res.set(name, value);
    res.body() = std::move(body);
    res.keep_alive(false);
    // Sets Content-Length from the body, so it must come after the body is in place: a body of
    // "denied" gives 6.
    res.prepare_payload();
    error_code local;
    co_await impl_->on_stream([&](auto& ws) { return http::async_write(ws.next_layer(), res, use_ec(local)); });
    ec = local;
    error_code ignored;
    // Only the sending side ends, so the client can still read the whole answer and then sees the
    // end of the stream.
    impl_->lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> WsStream::accept(error_code& ec) {
    error_code local;
    // A request already taken off the socket must be handed over; the other overload would wait
    // for a second one.
    if (impl_->request) {
        co_await impl_->on_stream([&](auto& ws) { return ws.async_accept(*impl_->request, use_ec(local)); });
    } else {
        co_await impl_->on_stream([&](auto& ws) { return ws.async_accept(use_ec(local)); });
    }
    ec = local;
}

asio::awaitable<std::string> WsStream::read(error_code& ec) {
    // A new buffer for each call keeps messages apart. Bytes of a message cut short by an error
    // are dropped, and text and binary messages are returned alike.
    beast::flat_buffer buffer;
    error_code local;
    co_await impl_->on_stream([&](auto& ws) { return ws.async_read(buffer, use_ec(local)); });
    ec = local;
    co_return local ? std::string() : beast::buffers_to_string(buffer.data());
}

asio::awaitable<void> WsStream::write(std::string message, error_code& ec) {
    error_code local;
    // asio::buffer() only points at the text. `message` is a by-value parameter and so lives in
    // the coroutine frame until the write completes.
    co_await impl_->on_stream([&](auto& ws) { return ws.async_write(asio::buffer(message), use_ec(local)); });
    ec = local;
}

asio::awaitable<void> WsStream::ping(std::string payload, error_code& ec) {
    // Checked first because building ping_data from a longer payload would throw. 125 bytes pass;
    // 126 set `ec` and send nothing.
    if (payload.size() > websocket::ping_data::static_capacity) {
        ec = websocket::error::bad_control_size;
        co_return;
    }
    error_code local;
    websocket::ping_data data(payload);
    co_await impl_->on_stream([&](auto& ws) { return ws.async_ping(data, use_ec(local)); });
    ec = local;
}

asio::awaitable<void> WsStream::close(std::uint16_t code, std::optional<std::chrono::milliseconds> bound, error_code& ec) {
    error_code local;
    co_await impl_->on_stream([&](auto& ws) {
        if (bound) {
            // Beast applies the handshake limit to the closing handshake too. This replaces all
            // earlier limits, so the idle limit and keep-alive pings stop as well.
            auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
            timeouts.handshake_timeout = *bound;
            timeouts.idle_timeout = websocket::stream_base::none();
            ws.set_option(timeouts);
        }
        return ws.async_close(websocket::close_reason(code), use_ec(local));
    });
    ec = local;
}

void WsStream::close_socket() {
    auto& layer = impl_->lowest();
    error_code ignored;
    // Errors are dropped because the peer may already be gone; the close that follows also cancels
    // pending operations.
    if (layer.socket().is_open()) layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
    layer.close();
}

bool WsStream::is_open() const {
    // This is the state of the WebSocket session, not of the socket: it is false while only TCP or
    // TLS is connected.
    return impl_->on_stream([](const auto& ws) { return ws.is_open(); });
}

int WsStream::peer_close_code() const {
    return impl_->on_stream([](const auto& ws) { return static_cast<int>(ws.reason().code); });
}

std::string WsStream::peer_close_reason() const {
    return impl_->on_stream([](const auto& ws) { return std::string(ws.reason().reason.c_str()); });
}

bool WsStream::closed_by_peer(const error_code& ec) {
    // A connection lost without a close frame gives a different error, so this tells an orderly
    // end from a broken one.
    return ec == websocket::error::closed;
}

}  // namespace tovalin::net
