/*
 * Keeps a WebSocket connection to DingTalk's stream gateway open until it is stopped. start()
 * loops over run_once(), which trades the app credentials for an endpoint and ticket, connects,
 * and lets read_frames() answer pings and dispatch messages until the connection ends; failed or
 * lost connections are retried after a growing delay. The reader, the writer and the handler tasks
 * of one connection share a Session on a single executor, without locks, and replies reach the
 * socket only through its queue. stop() may come from another thread, so it sets a flag and posts
 * the rest of its work to that executor.
 */
#include "middleware/im/im_platform/dingtalk/stream_client.h"

#include <deque>
#include <stdexcept>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "utils/logger.h"
#include "utils/paths.h"
#include "utils/net/http_client.h"
#include "utils/net/url.h"
#include "utils/net/ws_client.h"
#include "utils/text.h"
#include "version.h"

namespace tovalin::im::platform {

using ordered_json = nlohmann::ordered_json;
using utils::cp_cut;
using utils::json_parse;

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

auto stream_client_log() {
    static auto logger = get_logger("middleware.im.im_platform.dingtalk.stream");
    return logger;
}

std::string text_field(const ordered_json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Wire frames: one line, no spaces; text that is no valid UTF-8 is replaced rather than thrown on.
std::string compact(const ordered_json& value) {
    // Indent -1 puts everything on one line, and the `false` keeps non-ASCII text unescaped.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The parts run_once() connects with. After parse_endpoint() the port is filled and an IPv6 host
// stands without its brackets.
struct WsEndpoint {
    bool tls = true;
    std::string host;
    std::string port;
    std::string target;  // path and query
};

bool is_loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// ws(s)://host[:port][/path][?query] with the ticket added to the query.
WsEndpoint parse_endpoint(const std::string& endpoint, const std::string& ticket) {
    // Example, after the scheme is cut: "host:8443?v=1" with ticket "t" gives host "host", port
    // "8443" and target "/?v=1&ticket=t".
    WsEndpoint out;
    std::string_view rest = endpoint;
    if (rest.starts_with("wss://")) {
        rest.remove_prefix(6);
    } else if (rest.starts_with("ws://")) {
        out.tls = false;
        rest.remove_prefix(5);
    } else {
        throw std::runtime_error("stream endpoint is no WebSocket address");
    }
    // The host part ends at the first slash or question mark, as a query may follow the host
    // directly. The request target must begin with a slash, so one is put before a bare query.
    const auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (target.front() == '?') target.insert(0, "/");
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        throw std::runtime_error("stream endpoint has no usable host");
    // An IPv6 address has colons of its own, so its port is looked for only after the bracket:
    // "[::1]:8080" gives host "::1" and port "8080".
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) throw std::runtime_error("stream endpoint has no usable host");
        out.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size() && authority[close + 1] == ':') out.port = std::string(authority.substr(close + 2));
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        out.host = std::string(authority.substr(0, colon));
        out.port = std::string(authority.substr(colon + 1));
    } else {
        out.host = std::string(authority);
    }
    // Covers both a missing port and a bare trailing colon.
    if (out.port.empty()) out.port = out.tls ? "443" : "80";
    // The ticket is a credential: plain ws:// is accepted only towards this machine (local test servers).
    if (!out.tls && !is_loopback_host(out.host)) throw std::runtime_error("stream endpoint refused: plain ws:// to a remote host");
    // The ticket is percent-encoded so that characters such as "&" or "+" in it cannot change the
    // query.
    target += target.find('?') == std::string::npos ? "?" : "&";
    target += "ticket=" + net::percent_encode(ticket);
    out.target = std::move(target);
    return out;
}

}  // namespace

// ---- frames ------------------------------------------------------------------------------------------

DingTalkStreamFrame read_dingtalk_stream_frame(std::string_view text) {
    // Bad text is reported through `reason` instead of thrown here, because an exception would
    // leave read_frames() and cost the whole connection.
    DingTalkStreamFrame out;
    std::string error;
    auto parsed = json_parse(text, &error);
    if (!parsed || !parsed->is_object()) {
        out.reason = parsed ? "frame is no JSON object" : "frame is no JSON: " + error;
        return out;
    }
    const ordered_json& frame = *parsed;
    const std::string type = text_field(frame, "type");
    ordered_json headers = frame.contains("headers") && frame["headers"].is_object() ? frame["headers"] : ordered_json::object();
    out.topic = text_field(headers, "topic");
    out.message_id = text_field(headers, "messageId");
    // Data that arrives as a JSON object is turned back into text, so the handler is given a
    // string in either case.
    if (frame.contains("data")) out.data = frame["data"].is_string() ? frame["data"].get<std::string>() : frame["data"].dump();

    if (type == "SYSTEM") {
        if (out.topic == "ping") {
            out.kind = DingTalkStreamFrame::Kind::ping;
            // The ping's headers go back whole, its messageId among them, together with its data.
            ordered_json reply = {{"code", 200}, {"headers", headers}, {"message", "OK"}, {"data", out.data}};
            out.reply = compact(reply);
        } else if (out.topic == "disconnect") {
            out.kind = DingTalkStreamFrame::Kind::disconnect;
        } else {
            out.reason = "system topic " + out.topic;
        }
    } else if (type == "CALLBACK" && out.topic == kDingTalkBotTopic) {
        // Only the topic that dingtalk_open_request() subscribes to is dispatched; a CALLBACK with
        // another topic falls to the last branch and gets no acknowledgement.
        out.kind = DingTalkStreamFrame::Kind::callback;
    } else {
        out.reason = "frame type " + type + " topic " + out.topic;
    }
    return out;
}

// The acknowledgement carries the messageId of the frame it answers. `data` is a string that holds
// an empty JSON object, not an object itself.
std::string dingtalk_stream_ack(std::string_view message_id) {
    ordered_json ack = {{"code", 200},
                        {"headers", {{"contentType", "application/json"}, {"messageId", std::string(message_id)}}},
                        {"message", "OK"},
                        {"data", "{}"}};
    return compact(ack);
}

// The explicit array() makes the subscriptions a list holding one object. The result contains the
// app secret, so it belongs in the request body and not in a log.
ordered_json dingtalk_open_request(const DingTalkStreamOptions& options) {
    return {{"clientId", options.app_key},
            {"clientSecret", options.app_secret},
            {"subscriptions", ordered_json::array({{{"type", "CALLBACK"}, {"topic", std::string(kDingTalkBotTopic)}}})},
            {"ua", "tovalin-r/" + std::string(version)}};
}

// ---- one connection ----------------------------------------------------------------------------------

// What a connection's reader, writer and handler tasks share. Everything runs on the client's executor.
struct DingTalkStreamClient::Session {
    explicit Session(asio::any_io_executor ex) : wake(ex) {}
    // Frames waiting to be sent. Only write_loop() takes them out, so two frames are never written
    // at the same time.
    std::deque<std::string> queue;
    // Set once and never cleared; each connection has a Session of its own.
    bool closed = false;
    asio::steady_timer wake;            // the writer sleeps on it while the queue is empty
    std::function<void()> drop_socket;  // closes the TCP connection: pending reads and writes fail

    void push(std::string frame) {
        if (closed) return;  // the connection is gone; the platform delivers unacknowledged messages again
        queue.push_back(std::move(frame));
        // Wakes a sleeping writer. If the writer is in the middle of a write, the cancel has no
        // effect and it finds the frame when it looks at the queue again.
        wake.cancel();
    }
    void close() {
        if (closed) return;
        // Set before anything is woken, so that the tasks resuming see it and a repeated close()
        // does nothing. drop_socket is empty until run_once() has made the transport.
        closed = true;
        wake.cancel();
        if (drop_socket) drop_socket();
    }
};

namespace {

// The connection's single writer: it drains the queue, then sleeps until push() or close() wakes
// it. It holds the socket and session itself, since read_frames() may return first. Frames still
// queued at close are not sent.
asio::awaitable<void> write_loop(std::shared_ptr<net::WsClient> ws, std::shared_ptr<DingTalkStreamClient::Session> session) {
    for (;;) {
        while (!session->queue.empty() && !session->closed) {
            std::string frame = std::move(session->queue.front());
            session->queue.pop_front();
            boost::system::error_code ec;
            co_await ws->write(std::move(frame), ec);
            // Closing the session also drops the socket, so the reader's pending read fails and
            // the connection ends as a whole.
            if (ec) {
                SPDLOG_LOGGER_DEBUG(stream_client_log(), "[DingTalkStream] write failed: {}", ec.message());
                session->close();
                co_return;
            }
        }
        if (session->closed) co_return;
        // This expiry never comes, so the wait ends only when cancelled. Nothing else runs on the
        // executor between the queue check and this wait, so a push cannot slip through unnoticed.
        // The cancellation arrives in `ec`, which is ignored because the loop checks the state
        // anew.
        session->wake.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await session->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

// ---- the client --------------------------------------------------------------------------------------

std::shared_ptr<DingTalkStreamClient> DingTalkStreamClient::create(DingTalkStreamOptions options, Handler handler) {
    // The client must live in a shared_ptr, because start() and stop() call shared_from_this().
    return std::shared_ptr<DingTalkStreamClient>(new DingTalkStreamClient(std::move(options), std::move(handler)));
}

// The slashes are cut here too, as options may be filled in or changed without passing through
// load_dingtalk_settings().
DingTalkStreamClient::DingTalkStreamClient(DingTalkStreamOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
    while (options_.base_url.ends_with('/')) options_.base_url.pop_back();
}

DingTalkStreamClient::~DingTalkStreamClient() = default;

// The flag is set before the lock is taken, and start() checks it under the same lock that
// publishes executor_. So either start() sees the flag and ends, or the executor is found here and
// gets the wake-up. Timer and session are not thread-safe and are therefore touched only in the
// posted task.
void DingTalkStreamClient::stop() {
    stopped_ = true;
    std::lock_guard lock(mutex_);
    if (!executor_) return;
    asio::post(*executor_, [self = shared_from_this()] {
        std::shared_ptr<Session> session;
        std::shared_ptr<void> timer;
        {
            std::lock_guard lock(self->mutex_);
            session = self->session_;
            timer = self->stop_timer_;
        }
        // The cancel ends a running retry delay or endpoint request; closing the session ends a
        // connection being set up or read. The cast must name the type that start() stored.
        if (timer) static_cast<asio::steady_timer*>(timer.get())->cancel();
        if (session) session->close();
    });
}

// run() returns only when start() and the tasks it spawned are finished, so a message handler
// still at work delays the return. get() rethrows what start() threw.
void DingTalkStreamClient::start_forever() {
    asio::io_context io;
    auto done = asio::co_spawn(io, start(), asio::use_future);
    io.run();
    done.get();
}

asio::awaitable<bool> DingTalkStreamClient::wait_or_stop(std::chrono::milliseconds delay) {
    // True when the delay passed, false when stop() came first.
    std::shared_ptr<void> holder;
    {
        // The copy keeps the timer alive for the whole wait.
        std::lock_guard lock(mutex_);
        holder = stop_timer_;
    }
    auto& stop_timer = *static_cast<asio::steady_timer*>(holder.get());
    // A cancel reaches only waits that are already pending, so an earlier stop() has to be noticed
    // here.
    if (stopped_) co_return false;
    asio::steady_timer delay_timer(co_await asio::this_coro::executor, delay);
    boost::system::error_code ec1, ec2;
    auto delay_op = delay_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec1));
    auto stop_op = stop_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec2));
    // The `||` finishes with the first branch that succeeds and cancels the other. Since errors
    // are redirected, the cancelled stop wait counts as a success and ends the race at once. Index
    // 0 is the delay.
    auto which = co_await (std::move(delay_op) || std::move(stop_op));
    co_return which.index() == 0 && !stopped_;
}

asio::awaitable<void> DingTalkStreamClient::start() {
    // A client runs once: a second call returns immediately, and connecting again after stop()
    // takes a new client.
    if (started_.exchange(true)) co_return;
    auto self = shared_from_this();  // the caller may drop its handle while the connection runs
    auto ex = co_await asio::this_coro::executor;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) co_return;
        executor_ = ex;
        // The timer never expires by itself; its cancellation is the stop signal that the waits
        // are raced against.
        auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        stop_timer_ = timer;
    }

    auto delay = options_.retry_initial;
    while (!stopped_) {
        RunOutcome outcome;
        try {
            outcome = co_await run_once();
        } catch (const std::exception& e) {
            // After a stop, a failure is just the dropped socket showing, so it ends the loop
            // without a warning.
            if (stopped_) break;
            SPDLOG_LOGGER_WARN(stream_client_log(), "[DingTalkStream] connection failed: {}", e.what());
        }
        connected_ = false;
        if (stopped_) break;
        // A connection that got through starts the back-off afresh. When run_once() throws,
        // `outcome` keeps its default and the delay goes on growing.
        if (outcome.established) delay = options_.retry_initial;
        // A server-requested change reconnects without any delay.
        if (outcome.asked_to_reconnect) {
            SPDLOG_LOGGER_INFO(stream_client_log(), "[DingTalkStream] server asked to reconnect; opening a new connection");
            continue;
        }
        SPDLOG_LOGGER_INFO(stream_client_log(), "[DingTalkStream] reconnecting in {} ms", delay.count());
        if (!co_await wait_or_stop(delay)) break;
        // With retry_initial at 1 s and retry_max at 60 s, the waits would be 1, 2, 4, 8, 16, 32,
        // 60 and then 60 s again.
        delay = std::min(delay * 2, options_.retry_max);
    }
    connected_ = false;
    {
        // The timers belong to the caller's loop, which may end right after this: nothing of it is kept.
        std::lock_guard lock(mutex_);
        session_.reset();
        stop_timer_.reset();
        executor_.reset();
    }
    SPDLOG_LOGGER_DEBUG(stream_client_log(), "[DingTalkStream] client ended");
}

namespace {

// request_endpoint()'s result as a plain value; an empty `error` means that endpoint and ticket
// are both set.
struct Opened {
    std::string endpoint;
    std::string ticket;
    std::string error;  // set when the open failed
};

// Answers {endpoint, ticket} of a fresh connection; throws when the gateway refuses or fails.
asio::awaitable<std::pair<std::string, std::string>> request_endpoint(DingTalkStreamOptions options) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = options.base_url + "/v1.0/gateway/connections/open";
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = compact(dingtalk_open_request(options));
    request.connect_timeout = options.open_timeout;
    request.total_timeout = options.open_timeout;
    request.same_origin_redirects_only = true;  // the body carries the app secret
    auto response = co_await net::request(std::move(request));
    auto body = json_parse(response.body);
    if (!response.ok() || !body || !body->is_object()) {
        // Only the reply's `message` field is quoted, cut to a limit of 200, so the body itself
        // stays out of the error text.
        std::string detail = body && body->is_object() ? text_field(*body, "message") : std::string{};
        throw std::runtime_error("opening the stream connection failed: HTTP " + std::to_string(response.status) +
                                 (detail.empty() ? "" : " " + cp_cut(detail, 200)));
    }
    std::string endpoint = text_field(*body, "endpoint");
    std::string ticket = text_field(*body, "ticket");
    // A successful status is not enough: without both values no connection can be made.
    if (endpoint.empty() || ticket.empty()) throw std::runtime_error("opening the stream connection failed: no endpoint or ticket");
    co_return std::make_pair(std::move(endpoint), std::move(ticket));
}

// The same, never throwing: it is raced against stop() with `||`, which waits for a branch that
// succeeds, so a failure must come back as a value.
asio::awaitable<Opened> open_connection(DingTalkStreamOptions options) {
    Opened out;
    try {
        std::tie(out.endpoint, out.ticket) = co_await request_endpoint(std::move(options));
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    co_return out;
}

}  // namespace

// The frames of one open connection, whatever its transport. Answers whether the server asked for a
// new connection.
static asio::awaitable<bool> read_frames(std::shared_ptr<DingTalkStreamClient> self, std::shared_ptr<net::WsClient> ws,
                                         std::shared_ptr<DingTalkStreamClient::Session> session,
                                         DingTalkStreamClient::Handler handler) {
    auto ex = co_await asio::this_coro::executor;
    // The writer runs beside the reader and ends only when the session is closed, which is why the
    // ways out of the loop below all lead to session->close().
    asio::co_spawn(ex, write_loop(ws, session), [](std::exception_ptr e) {
        if (e) SPDLOG_LOGGER_ERROR(stream_client_log(), "[DingTalkStream] writer failed: {}", utils::exception_text(e));
    });
    bool asked = false;
    while (!session->closed) {
        boost::system::error_code ec;
        std::string text = co_await ws->read(ec);
        // After stop() the read fails because the socket was dropped, which is no loss to warn of.
        if (ec) {
            if (!self->stopped()) SPDLOG_LOGGER_WARN(stream_client_log(), "[DingTalkStream] connection lost: {}", ec.message());
            break;
        }
        auto frame = read_dingtalk_stream_frame(text);
        switch (frame.kind) {
            case DingTalkStreamFrame::Kind::ping:
                // Queued rather than written here, where the write could overlap one of the
                // writer's.
                session->push(std::move(frame.reply));
                break;
            case DingTalkStreamFrame::Kind::disconnect:
                // This break leaves only the switch; the check of `asked` after it leaves the
                // loop.
                asked = true;
                break;
            case DingTalkStreamFrame::Kind::callback: {
                // Each message is handled in a task of its own, so a slow handler never holds up pings or
                // the next message; its acknowledgement follows when it is done.
                auto task = [](std::shared_ptr<DingTalkStreamClient> keep, DingTalkStreamClient::Handler handler,
                               std::shared_ptr<DingTalkStreamClient::Session> session, std::string id,
                               std::string data) -> asio::awaitable<void> {
                    try {
                        co_await handler(std::move(data));
                    } catch (const std::exception& e) {
                        SPDLOG_LOGGER_ERROR(stream_client_log(), "[DingTalkStream] message handler failed: {}", e.what());
                    }
                    // Sent after a failed handler as well, so the message is not delivered again.
                    // If the connection has closed meanwhile, push() drops the acknowledgement.
                    session->push(dingtalk_stream_ack(id));
                    (void)keep;
                };
                auto handler_copy = handler;
                // `task` captures nothing, because a coroutine keeps its parameters but not its
                // lambda's captures, and the lambda is gone when this block ends. The task may
                // outlive the connection, so it holds the client and session itself.
                asio::co_spawn(ex, task(self, std::move(handler_copy), session, frame.message_id, std::move(frame.data)),
                               asio::detached);
                break;
            }
            case DingTalkStreamFrame::Kind::ignore:
                SPDLOG_LOGGER_DEBUG(stream_client_log(), "[DingTalkStream] frame ignored: {}", frame.reason);
                break;
        }
        if (asked) break;
    }
    // Wakes the writer so that it ends, and drops the socket. Acknowledgements from handlers still
    // running are discarded from here on.
    session->close();
    co_return asked;
}

// Makes one connection and stays in it until it ends. A stop gives a normal return, while a
// failure to open is thrown, so that start() can log it and back off. The flag is checked again
// between the stages because stop() can come during any wait.
asio::awaitable<DingTalkStreamClient::RunOutcome> DingTalkStreamClient::run_once() {
    RunOutcome outcome;
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<void> holder;
    {
        std::lock_guard lock(mutex_);
        holder = stop_timer_;
    }
    auto& stop_timer = *static_cast<asio::steady_timer*>(holder.get());

    // 1. A fresh endpoint and ticket.
    if (stopped_) co_return outcome;
    boost::system::error_code stop_ec;
    auto open_op = open_connection(options_);
    auto stop_op = stop_timer.async_wait(asio::redirect_error(asio::use_awaitable, stop_ec));
    // Index 0 is the open request, index 1 the stop signal. When the request wins, only the wait
    // on the stop timer is cancelled; the timer stays usable for later waits.
    auto opened = co_await (std::move(open_op) || std::move(stop_op));
    if (opened.index() != 0 || stopped_) co_return outcome;
    Opened open_result = std::get<0>(std::move(opened));
    // The race is over, so the failure can become an exception again.
    if (!open_result.error.empty()) throw std::runtime_error(open_result.error);
    // The address is checked before any socket is opened, so the ticket is not sent to a refused
    // endpoint.
    const WsEndpoint endpoint = parse_endpoint(open_result.endpoint, open_result.ticket);

    // 2. TCP, then TLS for wss, then the WebSocket upgrade; the session exists from the first step so
    //    that stop() can drop the socket at any point.
    auto session = std::make_shared<Session>(ex);
    {
        std::lock_guard lock(mutex_);
        // Check and publication share the lock: either stop() is seen here, or its posted task
        // finds this session and closes it.
        if (stopped_) co_return outcome;
        session_ = session;
    }
    net::WsTransportOptions transport;
    transport.tls = endpoint.tls;
    if (endpoint.tls) {
        // The same trust store as the HTTP client: SSL_CERT_FILE, else REQUESTS_CA_BUNDLE, else the system's.
        transport.default_verify_paths = true;
        if (!utils::process_env("SSL_CERT_FILE")) {
            if (auto bundle = utils::process_env("REQUESTS_CA_BUNDLE"); bundle && !bundle->empty()) transport.ca_file = *bundle;
        }
        transport.ca_file_required = false;
    }
    auto ws = std::make_shared<net::WsClient>(ex, std::move(transport));
    // A weak pointer, because session_ still refers to this session after the connection has
    // ended; a strong one would keep the socket object alive until the next connection or the end
    // of start().
    session->drop_socket = [weak = std::weak_ptr(ws)] {
        if (auto ws = weak.lock()) ws->close_socket();
    };
    boost::system::error_code ec;
    co_await ws->resolve(endpoint.host, endpoint.port, ec);
    if (ec) throw std::runtime_error("stream endpoint not resolved: " + ec.message());
    if (stopped_) co_return outcome;
    // The port is left out when it is the scheme's default: with TLS, port 443 gives "host" and
    // port 8443 gives "host:8443".
    const std::string host_header =
        endpoint.host + ((endpoint.tls && endpoint.port == "443") || (!endpoint.tls && endpoint.port == "80") ? "" : ":" + endpoint.port);

    co_await ws->connect(options_.open_timeout, ec);
    // A stop drops the socket and so usually shows up as an error too; the flag is therefore
    // looked at before the error is reported.
    if (ec || stopped_) {
        if (stopped_) co_return outcome;
        throw std::runtime_error("stream endpoint not reached: " + ec.message());
    }
    if (endpoint.tls) {
        co_await ws->tls_handshake(endpoint.host, std::nullopt, ec);
        if (ec || stopped_) {
            if (stopped_) co_return outcome;
            throw std::runtime_error("stream TLS handshake failed: " + ec.message());
        }
    }

    net::WsHandshakeOptions handshake;
    // The same limit is given separately to the endpoint request, the TCP connect and this
    // upgrade, so opening may take longer in total than open_timeout.
    handshake.handshake_timeout = options_.open_timeout;
    handshake.idle_timeout = options_.idle_timeout;
    handshake.keep_alive_pings = true;
    handshake.read_message_max = options_.max_frame_bytes;
    handshake.binary = false;
    handshake.headers = {{"User-Agent", "tovalin-r/" + std::string(version)}};
    co_await ws->handshake(host_header, endpoint.target, std::move(handshake), ec);
    if (ec) {
        if (stopped_) co_return outcome;
        throw std::runtime_error("stream handshake failed: " + ec.message());
    }
    // Set before reading begins, so even a connection lost right afterwards resets the retry
    // delay.
    outcome.established = true;
    connected_ = true;
    // Counts completed upgrades, not attempts.
    ++connections_;
    // Only the host is logged, as the target contains the ticket.
    SPDLOG_LOGGER_INFO(stream_client_log(), "[DingTalkStream] connected to {}", endpoint.host);
    // Does not return before the connection is over. session_ then still points to the closed
    // session, on which a late stop() has no effect.
    outcome.asked_to_reconnect = co_await read_frames(shared_from_this(), ws, session, handler_);
    co_return outcome;
}

}  // namespace tovalin::im::platform
