#include "utils/net/ws_client.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/net/ws_stream.h"

namespace tovalin::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct WsClient::Impl {
    // Members are initialised in declaration order, so the TLS context is built from the stored
    // `options` and exists before the stream takes its address. With `options.tls` false the
    // stream gets a null pointer and becomes a plain one. Moving `stream` above `tls_context`
    // would break both construction and destruction.
    Impl(asio::any_io_executor ex, WsTransportOptions opts)
        : options(std::move(opts)),
          tls_context(options.tls ? std::optional<WsTlsContext>(WsTlsContext::client(
                                        options.ca_file, options.default_verify_paths, options.ca_file_required))
                                  : std::nullopt),
          resolver(ex),
          stream(ex, tls_context ? &*tls_context : nullptr) {}

    WsTransportOptions options;
    std::optional<WsTlsContext> tls_context;  // outlives `stream`, which refers to it
    tcp::resolver resolver;
    tcp::resolver::results_type addresses;
    WsStream stream;
    std::string where;
};

WsClient::WsClient(asio::any_io_executor executor, WsTransportOptions options)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(options))) {}

WsClient::~WsClient() = default;

asio::awaitable<void> WsClient::resolve(std::string host, std::string port, error_code& ec) {
    error_code local;
    // Set before the lookup starts, so where() names the target even when resolving fails:
    // "localhost" and "443" give "localhost:443".
    impl_->where = host + ":" + port;
    impl_->addresses = co_await impl_->resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, local));
    ec = local;
}

asio::awaitable<void> WsClient::connect(std::chrono::milliseconds timeout, error_code& ec) {
    co_await impl_->stream.connect(impl_->addresses, timeout, impl_->options.no_delay, ec);
}

asio::awaitable<void> WsClient::tls_handshake(std::string host, std::optional<std::chrono::milliseconds> timeout,
                                              error_code& ec) {
    co_await impl_->stream.tls_client_handshake(std::move(host), timeout, ec);
}

asio::awaitable<void> WsClient::handshake(std::string host_header, std::string target, WsHandshakeOptions options,
                                          error_code& ec, WsHandshakeReply* reply) {
    // These settings go in first because the opening handshake already runs under its time limit.
    impl_->stream.set_timeouts({options.handshake_timeout, options.idle_timeout, options.keep_alive_pings});
    impl_->stream.set_read_message_max(options.read_message_max);
    impl_->stream.set_binary(options.binary);
    co_await impl_->stream.handshake(std::move(host_header), std::move(target), std::move(options.headers), ec, reply);
}

asio::awaitable<std::string> WsClient::read(error_code& ec) {
    co_return co_await impl_->stream.read(ec);
}

asio::awaitable<void> WsClient::write(std::string message, error_code& ec) {
    co_await impl_->stream.write(std::move(message), ec);
}

asio::awaitable<void> WsClient::ping(error_code& ec) {
    co_await impl_->stream.ping({}, ec);
}

asio::awaitable<void> WsClient::close(std::optional<std::chrono::milliseconds> bound, error_code& ec) {
    // Before the WebSocket handshake, or after the connection ended, this returns with `ec` left
    // as the caller passed it.
    if (!is_open()) co_return;
    co_await impl_->stream.close(1000, bound, ec);  // a normal close
}

void WsClient::close_socket() {
    // The lookup belongs to the resolver, so closing the socket alone would leave a pending
    // resolve() waiting.
    impl_->resolver.cancel();
    impl_->stream.close_socket();
}

bool WsClient::is_open() const {
    return impl_->stream.is_open();
}

int WsClient::peer_close_code() const {
    return impl_->stream.peer_close_code();
}

std::string WsClient::peer_close_reason() const {
    return impl_->stream.peer_close_reason();
}

bool WsClient::closed_by_peer(const error_code& ec) {
    return WsStream::closed_by_peer(ec);
}

const std::string& WsClient::where() const {
    return impl_->where;
}

}  // namespace tovalin::net
