#include "middleware/im/gateway/webhook_server.h"

#include <algorithm>
#include <exception>
#include <list>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "middleware/im/gateway/accept_guard.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::im {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

auto webhook_log() {
    static auto logger = get_logger("middleware.im.gateway.webhook_server");
    return logger;
}

// Tried in this order; the first present, non-empty one is the signature handed to the adapter.
constexpr std::string_view kSignatureHeaders[] = {
    "X-Hub-Signature-256", "X-Hub-Signature", "X-Telegram-Bot-Api-Secret-Token", "X-Signature"};

WebhookResponse text_response(int status, std::string text) {
    return WebhookResponse{status, std::move(text), "text/plain"};
}

WebhookResponse json_response(int status, const ordered_json& body) {
    return WebhookResponse{status, utils::json_dumps(body), "application/json"};
}

}  // namespace

// ---- WebhookHandler -------------------------------------------------------------------------------

WebhookHandler::WebhookHandler(ChannelType channel, std::string account, std::shared_ptr<ChannelAdapterProtocol> a)
    : channel_type(channel), account_id(std::move(account)), adapter(std::move(a)) {}

void WebhookHandler::on_message(Callback callback) {
    callback_ = std::move(callback);
}

asio::awaitable<WebhookResponse> WebhookHandler::handle(WebhookRequest request) {
    std::vector<GatewayMessage> messages;
    std::string failure;
    try {
        std::string signature;
        for (auto name : kSignatureHeaders) {
            auto it = request.headers.find(name);
            if (it != request.headers.end() && !it->second.empty()) {
                signature = it->second;
                break;
            }
        }
        const bool genuine = co_await adapter->verify_webhook(signature, request.body, request.headers);
        if (!genuine) {
            SPDLOG_LOGGER_WARN(webhook_log(), "Webhook signature verification failed: {}/{}", to_string(channel_type), account_id);
            co_return text_response(401, "Unauthorized");
        }
        std::optional<ordered_json> payload = utils::json_parse(request.body);
        if (!payload) payload = ordered_json{{"raw", utils::to_valid_utf8(request.body)}};
        messages = co_await adapter->parse_webhook(std::move(*payload));
    } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "unknown error";
    }
    // The server stopped meanwhile: what was parsed is not delivered.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return text_response(503, "Service Unavailable");
    if (!failure.empty()) {
        SPDLOG_LOGGER_ERROR(webhook_log(), "Webhook handler error: {}", failure);
        co_return text_response(500, "Internal Server Error");
    }
    if (!messages.empty() && callback_) {
        const Callback callback = callback_;
        try {
            co_await callback(std::move(messages));
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(webhook_log(), "Webhook callback error: {}", e.what());
        }
    }
    if (channel_type == ChannelType::FEISHU) co_return json_response(200, ordered_json{{"code", 0}, {"msg", "success"}});
    co_return text_response(200, "OK");
}

// ---- WebhookServer --------------------------------------------------------------------------------

namespace {
// Open connections cost little here: the cap is a server's, and each peer address holds at most a
// share of it, so that no one address can take the slots honest callers need.
constexpr std::size_t kMaxOpenConnections = 512;
constexpr std::size_t kPeerShare = kMaxOpenConnections / 16;
// A request under way this long goes by its progress (bytes per second) when room is needed.
constexpr std::chrono::milliseconds kProgressGrace{200};
// A newcomer finding no room waits this long for one before it is turned away; at most this many wait.
constexpr std::chrono::milliseconds kNewcomerWait{2'000};
constexpr std::size_t kMaxWaitingNewcomers = 256;
// No one address takes the waiting places: past these its newcomers are turned away at once.
constexpr std::size_t kMaxWaitingFromOnePeer = 8;
constexpr std::size_t kFirstRead = 4096;
constexpr std::chrono::milliseconds kHeaderTimeout{5'000};
}  // namespace

struct WebhookServer::Impl {
    std::string host;
    std::uint16_t port;
    std::string base_path;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<WebhookHandler>> handlers;
    HealthCallback health_callback;
    std::chrono::milliseconds read_timeout{30'000};
    std::chrono::milliseconds header_timeout = kHeaderTimeout;

    std::shared_ptr<tcp::acceptor> acceptor;
    std::uint16_t bound_port = 0;
    std::set<beast::tcp_stream*> connections;
    AcceptBackoff backoff{"a webhook connection"};
    // Webhook clients never authenticate at the connection: every open one counts against the cap. One
    // past its answer (lingering, or draining a refused body) is pushed out for a newcomer first, then a
    // silent one, then the request making the least progress; one being answered never.
    PendingConnections open_connections{kMaxOpenConnections, /*unread_is_busy=*/true};
    Impl() { open_connections.set_peer_share(kPeerShare, kProgressGrace); }
    // Newcomers waiting for room, in the order they came (their sockets, so that stop() closes them
    // too). A connection's end wakes the one that has waited longest; each also looks again now and
    // then, as requests age past the grace.
    struct Waiter {
        std::shared_ptr<asio::steady_timer> timer;
        tcp::socket* socket;
        std::string peer;
    };
    std::list<Waiter> waiting;
    void room_freed() {
        if (!waiting.empty()) waiting.front().timer->cancel();
    }
    std::size_t waiting_from(const std::string& peer) const {
        return static_cast<std::size_t>(std::count_if(waiting.begin(), waiting.end(), [&](const Waiter& w) { return w.peer == peer; }));
    }
    // Each connection's task, cancelled when the server stops: a request being handled then reaches
    // no callback, and its connection ends at its next wait.
    std::set<std::shared_ptr<asio::cancellation_signal>> tasks;
    // Counts the stops: a connection accepted before the latest one is never served.
    std::uint64_t generation = 0;
    // Ends every connection and every waiting newcomer, and cancels their tasks.
    void close_all();

    asio::awaitable<WebhookResponse> route(http::verb method, std::string path, WebhookRequest request);
};

namespace {

// The segments of "/webhook/{channel}/{account}", or false when the path is not of that form.
bool webhook_route(std::string_view path, std::string& channel, std::string& account) {
    constexpr std::string_view prefix = "/webhook/";
    if (path.substr(0, prefix.size()) != prefix) return false;
    path.remove_prefix(prefix.size());
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return false;
    channel = std::string(path.substr(0, slash));
    account = std::string(path.substr(slash + 1));
    return !channel.empty() && !account.empty() && account.find('/') == std::string::npos;
}

}  // namespace

void WebhookServer::Impl::close_all() {
    ++generation;
    boost::system::error_code ec;
    if (acceptor) acceptor->close(ec);
    open_connections.clear();
    for (auto* stream : connections) stream->socket().close(ec);
    for (const auto& waiter : waiting) {
        waiter.socket->close(ec);
        waiter.timer->cancel();
    }
    // A copy: a task's end takes it from the set.
    const auto running = tasks;
    for (const auto& signal : running) signal->emit(asio::cancellation_type::terminal);
}

asio::awaitable<WebhookResponse> WebhookServer::Impl::route(http::verb method, std::string path, WebhookRequest request) {
    std::string channel, account;
    if (webhook_route(path, channel, account)) {
        if (method != http::verb::post) co_return text_response(405, "Method Not Allowed");
        auto it = handlers.find({channel, account});
        if (it == handlers.end()) {
            SPDLOG_LOGGER_WARN(webhook_log(), "No handler for webhook: {}/{}", channel, account);
            co_return text_response(404, "Not Found");
        }
        auto handler = it->second;  // stays alive even if unregistered meanwhile
        co_return co_await handler->handle(std::move(request));
    }
    if (path == "/health") {
        if (method != http::verb::get && method != http::verb::head) co_return text_response(405, "Method Not Allowed");
        if (!health_callback) co_return json_response(200, ordered_json{{"status", "healthy"}, {"handlers", handlers.size()}});
        std::string failure;
        try {
            const HealthCallback callback = health_callback;
            ordered_json answer = co_await callback();
            co_return json_response(200, answer);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        SPDLOG_LOGGER_ERROR(webhook_log(), "Health check error: {}", failure);
        co_return json_response(500, ordered_json{{"status", "error"}, {"message", failure}});
    }
    if (path == "/") {
        if (method != http::verb::get && method != http::verb::head) co_return text_response(405, "Method Not Allowed");
        co_return json_response(200, ordered_json{
                                         {"service", "Tovalin-R Gateway Webhook Server"},
                                         {"version", "1.0.0"},
                                         {"endpoints", {"POST /webhook/{channel_type}/{account_id}", "GET /health"}},
                                     });
    }
    co_return text_response(404, "Not Found");
}

namespace {

// Keeps a connection known to its server while it is open, so stop() can close it.
class ConnectionEntry {
public:
    ConnectionEntry(std::shared_ptr<WebhookServer::Impl> impl, beast::tcp_stream* stream, const std::string& peer)
        : impl_(std::move(impl)), stream_(stream),
          open_entry_(impl_->open_connections.add(stream->socket().native_handle(), peer)) {
        impl_->connections.insert(stream_);
    }
    // Runs before the stream (declared first) closes its descriptor.
    ~ConnectionEntry() {
        impl_->open_connections.remove(open_entry_);
        impl_->connections.erase(stream_);
        impl_->room_freed();
    }
    ConnectionEntry(const ConnectionEntry&) = delete;
    ConnectionEntry& operator=(const ConnectionEntry&) = delete;
    // From a request's first byte it is no longer silent; read whole and until its answer, a flood of
    // new connections does not push it out.
    void reading() { impl_->open_connections.set_reading(open_entry_); }
    void busy() { impl_->open_connections.set_busy(open_entry_, true); }
    // Its answer is out: until its next request it is the first to go when room is needed.
    void answered(bool draining) { impl_->open_connections.set_answered(open_entry_, draining); }
    void progress(std::size_t bytes) { impl_->open_connections.progress(open_entry_, bytes); }

private:
    std::shared_ptr<WebhookServer::Impl> impl_;
    beast::tcp_stream* stream_;
    PendingConnections::Entry open_entry_;
};

asio::awaitable<void> write_response(beast::tcp_stream& stream, unsigned version, bool keep_alive, WebhookResponse response,
                                     boost::system::error_code& ec) {
    http::response<http::string_body> res{static_cast<http::status>(response.status), version};
    res.set(http::field::content_type, response.content_type + "; charset=utf-8");
    res.keep_alive(keep_alive);
    res.body() = std::move(response.body);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

// After refusing a request whose body is still arriving, reads and drops what the client sends for a
// short while: closing with unread data would reset the connection before the client sees the answer.
// The request's own time limit (`deadline`) covers the drain, so a client that keeps dripping bytes
// cannot hold the connection.
asio::awaitable<void> drain_and_close(beast::tcp_stream& stream, std::chrono::steady_clock::time_point deadline) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16 * 1024> scratch;
    std::size_t drained = 0;
    while (!ec && drained < 8u * 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
        stream.expires_at(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2)));
        drained += co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    }
}

// No temporaries inside the co_await expressions below: g++ 12 may destroy such a temporary twice when
// the statement is followed by a jump out of the loop.
asio::awaitable<void> serve_connection(std::shared_ptr<WebhookServer::Impl> impl, tcp::socket socket, std::uint64_t generation) {
    if (generation != impl->generation) co_return;  // accepted before a stop
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);  // an answer leaves whole, at once
    boost::system::error_code peer_ec;
    const auto remote = socket.remote_endpoint(peer_ec);
    const std::string peer = peer_ec ? std::string() : remote.address().to_string();
    // No room (every slot busy, or this address at its share with none of its own to push out): the
    // newcomer waits briefly for one rather than being shut at once.
    if (!impl->open_connections.would_admit(peer) && impl->waiting.size() < kMaxWaitingNewcomers &&
        impl->waiting_from(peer) < kMaxWaitingFromOnePeer) {
        const auto until = std::chrono::steady_clock::now() + kNewcomerWait;
        auto timer = std::make_shared<asio::steady_timer>(socket.get_executor());
        // Known to the server while it waits, however the wait ends.
        struct Waiting {
            WebhookServer::Impl& impl;
            std::shared_ptr<asio::steady_timer> timer;
            ~Waiting() {
                impl.waiting.remove_if([&](const WebhookServer::Impl::Waiter& w) { return w.timer == timer; });
            }
        } waiting{*impl, timer};
        impl->waiting.push_back({timer, &socket, peer});
        while (!impl->open_connections.would_admit(peer) && std::chrono::steady_clock::now() < until && socket.is_open() &&
               generation == impl->generation) {
            // Woken when a connection ends; looked at again now and then, as requests age past the grace.
            timer->expires_at(std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
            boost::system::error_code wait_ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
        }
    }
    // The server stopped while it waited: its socket was closed, and no request of it is served.
    if (generation != impl->generation || !socket.is_open()) co_return;
    beast::tcp_stream stream(std::move(socket));
    ConnectionEntry entry(impl, &stream, peer);
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    bool open = true;
    while (open) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(WebhookServer::kMaxHeaderBytes));
        parser.body_limit(WebhookServer::kMaxBodyBytes);
        const auto request_deadline = std::chrono::steady_clock::now() + impl->read_timeout;
        stream.expires_at(request_deadline);
        if (buffer.size() == 0) {
            // The request's first bytes; from then on the connection is no longer silent, however
            // slowly the rest arrives (within the request's time limit).
            const auto into = buffer.prepare(kFirstRead);
            const std::size_t got = co_await stream.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
            buffer.commit(got);
            if (ec) break;
        }
        entry.reading();
        entry.progress(buffer.size());
        // The header comes in one go from an honest client: a short deadline of its own. Read piece by
        // piece, so that the request's progress is known.
        stream.expires_at(std::min(request_deadline, std::chrono::steady_clock::now() + impl->header_timeout));
        while (!ec && !parser.is_header_done()) {
            const std::size_t parsed = co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            entry.progress(parsed);
        }
        if (!ec && !parser.is_done()) {
            stream.expires_at(request_deadline);
            while (!ec && !parser.is_done()) {
                const std::size_t got = co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
                entry.progress(got);
            }
        }
        if (ec == beast::error::timeout && !parser.is_header_done())
            SPDLOG_LOGGER_DEBUG(webhook_log(), "Webhook request header not whole within {} ms; connection dropped",
                                impl->header_timeout.count());
        if (!ec || ec == http::error::body_limit || ec == http::error::header_limit) entry.busy();
        WebhookResponse response;
        unsigned version = 11;
        bool keep_alive = false;
        bool refused = false;
        if (ec == http::error::body_limit) {
            SPDLOG_LOGGER_WARN(webhook_log(), "Webhook request body over {} bytes refused", WebhookServer::kMaxBodyBytes);
            response = text_response(413, "Payload Too Large");
            refused = true;
        } else if (ec == http::error::header_limit) {
            response = text_response(431, "Request Header Fields Too Large");
            refused = true;
        } else if (ec) {
            break;  // closed, timed out, or not HTTP
        } else {
            http::request<http::string_body> req = parser.release();
            version = req.version();
            keep_alive = req.keep_alive();
            const std::string_view target(req.target().data(), req.target().size());
            std::string path(target.substr(0, target.find('?')));
            WebhookRequest request;
            for (const auto& field : req) request.headers.emplace(std::string(field.name_string()), std::string(field.value()));
            request.body = std::move(req.body());
            const http::verb method = req.method();
            response = co_await impl->route(method, std::move(path), std::move(request));
        }
        stream.expires_after(impl->read_timeout);
        co_await write_response(stream, version, keep_alive, std::move(response), ec);
        entry.answered(/*draining=*/refused);
        if (refused && !ec) co_await drain_and_close(stream, request_deadline);
        open = !ec && keep_alive;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

void log_connection_end(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return;  // the server stopped under it
    } catch (...) {
    }
    SPDLOG_LOGGER_ERROR(webhook_log(), "Webhook connection error: {}", utils::exception_text(error));
}

asio::awaitable<void> accept_loop(std::shared_ptr<WebhookServer::Impl> impl, std::shared_ptr<tcp::acceptor> acceptor) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
            co_await impl->backoff.failed(ec);
            if (!acceptor->is_open()) co_return;
            continue;
        }
        impl->backoff.succeeded();
        auto signal = std::make_shared<asio::cancellation_signal>();
        impl->tasks.insert(signal);
        asio::co_spawn(executor, serve_connection(impl, std::move(socket), impl->generation),
                       asio::bind_cancellation_slot(signal->slot(), [impl, signal](std::exception_ptr error) {
                           impl->tasks.erase(signal);
                           log_connection_end(error);
                       }));
    }
}

std::string without_trailing_slash(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

WebhookServer::WebhookServer(std::string host, std::uint16_t port, std::string base_path) : impl_(std::make_shared<Impl>()) {
    impl_->host = std::move(host);
    impl_->port = port;
    impl_->base_path = without_trailing_slash(std::move(base_path));
}

WebhookServer::~WebhookServer() {
    impl_->close_all();
}

asio::awaitable<void> WebhookServer::start() {
    if (impl_->acceptor) co_return;
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    const std::string service = std::to_string(impl_->port);
    boost::system::error_code ec;
    const auto endpoints =
        co_await resolver.async_resolve(impl_->host, service, tcp::resolver::passive, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || endpoints.empty())
        throw std::runtime_error("cannot resolve the webhook host " + impl_->host + ": " +
                                 (ec ? ec.message() : std::string("no address")));
    const tcp::endpoint endpoint = endpoints.begin()->endpoint();
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error(listen_error_text(impl_->host, impl_->port, "gateway.webhook_port", ec));
    impl_->acceptor = acceptor;
    impl_->bound_port = acceptor->local_endpoint().port();
    asio::co_spawn(executor, accept_loop(impl_, acceptor), log_connection_end);
    SPDLOG_LOGGER_INFO(webhook_log(), "Webhook server started: http://{}:{}", impl_->host, impl_->bound_port);
}

asio::awaitable<void> WebhookServer::stop() {
    if (impl_->acceptor) {
        impl_->close_all();
        impl_->acceptor.reset();
        impl_->bound_port = 0;
    }
    SPDLOG_LOGGER_INFO(webhook_log(), "Webhook server stopped");
    co_return;
}

bool WebhookServer::is_running() const {
    return impl_->acceptor != nullptr;
}

std::shared_ptr<WebhookHandler> WebhookServer::register_handler(ChannelType channel_type, std::string account_id,
                                                                std::shared_ptr<ChannelAdapterProtocol> adapter) {
    auto key = std::make_pair(std::string(to_string(channel_type)), account_id);
    if (impl_->handlers.count(key))
        SPDLOG_LOGGER_WARN(webhook_log(), "Replacing existing webhook handler: {}/{}", key.first, key.second);
    auto handler = std::make_shared<WebhookHandler>(channel_type, account_id, std::move(adapter));
    impl_->handlers[key] = handler;
    SPDLOG_LOGGER_INFO(webhook_log(), "Webhook handler registered: /webhook/{}/{}", key.first, account_id);
    return handler;
}

void WebhookServer::unregister(ChannelType channel_type, const std::string& account_id) {
    impl_->handlers.erase({std::string(to_string(channel_type)), account_id});
    SPDLOG_LOGGER_INFO(webhook_log(), "Webhook handler unregistered: /webhook/{}/{}", to_string(channel_type), account_id);
}

std::shared_ptr<WebhookHandler> WebhookServer::get_handler(std::string_view channel, std::string_view account_id) const {
    auto it = impl_->handlers.find({std::string(channel), std::string(account_id)});
    return it == impl_->handlers.end() ? nullptr : it->second;
}

void WebhookServer::set_health_callback(HealthCallback callback) {
    impl_->health_callback = std::move(callback);
}

ordered_json WebhookServer::get_stats() const {
    ordered_json channels = ordered_json::array();
    for (const auto& [key, handler] : impl_->handlers) channels.push_back({{"channel", key.first}, {"account", key.second}});
    return ordered_json{{"host", impl_->host}, {"port", port()}, {"handlers", impl_->handlers.size()},
                        {"registered_channels", std::move(channels)}};
}

std::string WebhookServer::get_webhook_url(ChannelType channel_type, std::string_view account_id, std::string_view base_url) const {
    std::string path = impl_->base_path + "/" + std::string(to_string(channel_type)) + "/" + std::string(account_id);
    if (!base_url.empty()) return without_trailing_slash(std::string(base_url)) + path;
    return "http://" + impl_->host + ":" + std::to_string(port()) + path;
}

const std::string& WebhookServer::host() const {
    return impl_->host;
}

std::uint16_t WebhookServer::port() const {
    return impl_->acceptor ? impl_->bound_port : impl_->port;
}

const std::string& WebhookServer::base_path() const {
    return impl_->base_path;
}

void WebhookServer::set_read_timeout(std::chrono::milliseconds timeout) {
    impl_->read_timeout = timeout;
}

void WebhookServer::set_header_timeout(std::chrono::milliseconds timeout) {
    impl_->header_timeout = timeout;
}

void WebhookServer::set_progress_grace(std::chrono::milliseconds grace) {
    impl_->open_connections.set_peer_share(kPeerShare, grace);
}

std::size_t WebhookServer::busy_connections() const {
    return impl_->open_connections.busy();
}

std::size_t WebhookServer::waiting_newcomers() const {
    return impl_->waiting.size();
}

}  // namespace tovalin::im
