/*
 * Sends a bot's JSON calls to the messaging platform by HTTP POST and turns the replies into typed
 * results or exceptions. A call first checks that the session is not paused, adds base_info to its
 * body and goes through request(), which runs single_request() once or under retrying_request().
 * An expired session told by a reply pauses the account in the session guard, so that later calls
 * are refused before any traffic. MessageStream polls get_updates(), hands messages out one by one
 * and advances the client's cursor only when a batch is used up. Pausing, saved cursors and timing
 * need set_account_id() first.
 */
#include "weixin_sdk/client.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "utils/digest.h"
#include "utils/net/http_client.h"
#include "utils/net/transport_outcome.h"
#include "utils/text.h"
#include "weixin_sdk/log.h"
#include "weixin_sdk/media_upload.h"
#include "weixin_sdk/redaction.h"

namespace tovalin::weixin {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

auto logger() { return sdk_logger("client"); }

// Turns a failure of the random source into a WeixinError, so that a request without its random
// header value fails like other errors of this client instead of going out with zero.
std::uint32_t secure_random_u32() {
    std::uint32_t value = 0;
    try {
        utils::secure_random_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
    } catch (const std::runtime_error&) {
        throw WeixinError("secure random source unavailable");
    }
    return value;
}

// A value as Python's str() shows it in messages.
std::string py_str(const Value& value) {
    // A string is returned bare, before the JSON dump below could put quotes around it; numbers,
    // arrays and objects take the dump.
    if (value.is_null()) return "None";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return utils::json_dumps(value);
}

// Gives one log line in the form {'A': 'x', 'B': 'y'}. It masks nothing itself: the caller passes
// headers that have been through redact_headers().
std::string headers_text(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string text = "{";
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i) text += ", ";
        text += "'" + headers[i].first + "': '" + headers[i].second + "'";
    }
    return text + "}";
}

// The transfer's outcome as a value: `||` waits for the first operation that succeeds, so a failure
// must come back as a result to end the race.
asio::awaitable<std::pair<net::HttpResponse, std::exception_ptr>> transfer(net::HttpRequest request) {
    // The handler takes every exception, including the one a cancelled transfer ends with, so this
    // operation always completes with a value. On failure the response is an empty placeholder and
    // only the exception pointer counts.
    try {
        co_return std::pair{co_await net::request(std::move(request)), std::exception_ptr()};
    } catch (...) {
        co_return std::pair{net::HttpResponse{}, std::current_exception()};
    }
}

// Runs a callable when its scope is left, whether by return, by exception or because the coroutine
// frame is destroyed. The deduction guide below lets it be written around a lambda without naming
// the type.
template <typename F>
struct ScopeExit {
    F f;
    ~ScopeExit() { f(); }
};
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace

// One HTTP session: the close signals of the requests running on it.
struct WeixinClient::Session {
    // These point at timers living in the frames of running requests. A request must take its
    // pointer out before its timer dies, or close() would cancel a destroyed object.
    std::set<asio::steady_timer*> closers;
    // Tells a request why its timer fired: true means close() ended it, false means that the
    // waiting coroutine itself was cancelled.
    bool closed = false;
};

// The debug manager and the config cache are created here when not supplied, so the other methods
// use them without a null check. The session guard and the sync buffer manager stay optional and
// are tested before each use.
WeixinClient::WeixinClient(WeixinClientOptions options)
    : token_(std::move(options.token)),
      timeout_ms_(options.timeout_ms),
      long_poll_timeout_ms_(options.long_poll_timeout_ms),
      route_tag_(std::move(options.route_tag)),
      session_guard_(std::move(options.session_guard)),
      sync_buffer_manager_(std::move(options.sync_buffer_manager)),
      debug_manager_(options.debug_manager ? std::move(options.debug_manager)
                                           : std::make_shared<DebugModeManager>()),
      config_cache_(options.config_cache ? std::move(options.config_cache) : std::make_shared<ConfigCache>()),
      sleep_(std::move(options.sleep)) {
    // Any run of trailing slashes becomes exactly one, because the endpoints, such as
    // "ilink/bot/getconfig", are appended without a leading slash. A base ending in "api//" thus
    // gives "api/ilink/bot/getconfig".
    std::string base = std::move(options.base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    base_url_ = base + "/";

    // Without a non-empty JSON object there is no retrying at all, and request() makes a single
    // try. The circuit breaker is created only inside this branch, since retrying_request() is the
    // one place that consults it.
    const auto& settings = options.retry_config;
    if (settings.is_object() && !settings.empty()) {
        retry_ = RetryConfig::from_json(settings);
        // A caller's random source replaces the one that from_json() left, which makes the delays
        // repeatable; an empty one leaves the configuration as it is.
        if (options.random) retry_->random = options.random;
        if (settings.value("use_circuit_breaker", false)) {
            breaker_ = std::make_unique<CircuitBreaker>(settings.value("circuit_failure_threshold", 5),
                                                        settings.value("circuit_recovery_timeout", 60.0), 3,
                                                        options.breaker_clock);
        }
    }
}

WeixinClient::~WeixinClient() { close(); }

void WeixinClient::set_account_id(std::string account_id) { account_id_ = std::move(account_id); }

// Does nothing on an open session. single_request() calls it each time, so a client that was
// closed opens again by itself with its next request.
void WeixinClient::open() {
    if (!session_) session_ = std::make_shared<Session>();
}

// The session is moved out first, so a request started from now on gets a fresh one, while those
// in flight keep the old one through their own shared pointer and see its closed flag.
void WeixinClient::close() {
    if (!session_) return;
    auto session = std::move(session_);
    // The flag must be set before the timers are cancelled: a woken request reads it to tell a
    // closed client from a cancelled caller.
    session->closed = true;
    // Cancelling only queues the completions and resumes no request here, so no request erases its
    // timer from the set while this loop walks over it.
    for (auto* closer : session->closers) closer->cancel();
}

// Builds a new set for every try, so a retried request carries a new random X-WECHAT-UIN. That
// value is the base64 form of the number's decimal digits, not of its four bytes: 12345 becomes
// "MTIzNDU=".
std::vector<std::pair<std::string, std::string>> WeixinClient::build_headers(std::string_view body) const {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"},
        {"AuthorizationType", "ilink_bot_token"},
        {"Content-Length", std::to_string(body.size())},
        {"X-WECHAT-UIN", utils::base64_encode(std::to_string(secure_random_u32()))},
    };
    // An empty token is treated like a missing one, so the request never carries a "Bearer" header
    // with nothing behind it.
    if (token_ && !token_->empty()) headers.emplace_back("Authorization", "Bearer " + *token_);
    if (route_tag_ && !route_tag_->empty()) headers.emplace_back("X-SKRouteTag", *route_tag_);
    return headers;
}

std::string WeixinClient::dump_body(const Value& body) { return utils::json_dumps(body, {.ensure_ascii = true}); }

Value WeixinClient::base_info() const { return to_json(BaseInfo{channel_version_}); }

// Retries and the polling loop wait through here, so an injected sleep controls both of them.
asio::awaitable<void> WeixinClient::pause(double seconds) {
    if (sleep_) {
        co_await sleep_(seconds);
    } else {
        co_await sleep_seconds(seconds);
    }
}

// True only when an account is set, which is what lets callers dereference account_id_ right after
// this test.
bool WeixinClient::debug_timing() const { return account_id_ && debug_manager_->is_enabled(*account_id_); }

// The single entry for the API calls. The result is the raw body of a 200 reply; reading the JSON
// and its error codes is left to the caller.
asio::awaitable<std::string> WeixinClient::request(std::string endpoint, std::string body, int timeout_ms,
                                                   std::string label) {
    if (retry_) co_return co_await retrying_request(std::move(endpoint), std::move(body), timeout_ms, std::move(label));
    co_return co_await single_request(std::move(endpoint), std::move(body), timeout_ms, std::move(label));
}

// Makes one try, racing the transfer against a timer that only close() or a cancelled caller can
// end. Failures of the transfer leave as WeixinTimeoutError or WeixinAPIError, marked with how far
// the request got.
asio::awaitable<std::string> WeixinClient::single_request(std::string endpoint, std::string body, int timeout_ms,
                                                          std::string label) {
    open();
    // A shared copy: close() may drop the member while this request is suspended, and the closed
    // flag is still read afterwards.
    auto session = session_;
    const std::string url = base_url_ + endpoint;
    // Must come before the body is moved into the request, since the headers hold its length.
    auto headers = build_headers(body);
    SPDLOG_LOGGER_DEBUG(logger(), "Request headers: {}", headers_text(redact_headers(headers)));
    SPDLOG_LOGGER_DEBUG(logger(), "{}: POST {}", label, redact_url(url));
    SPDLOG_LOGGER_DEBUG(logger(), "{}: body={}", label, redact_body(body));

    net::HttpRequest http;
    http.method = "POST";
    http.url = url;
    // curl writes Content-Length itself, and leaves it off the GET that follows a 302 or 303; a length of
    // our own would go along with that GET and make the peer wait for a body that never comes.
    std::erase_if(headers, [](const auto& header) { return utils::ascii_iequals(header.first, "Content-Length"); });
    http.headers = std::move(headers);
    http.body = std::move(body);
    // The time-out covers the whole exchange: connecting, sending and reading the whole reply.
    const std::chrono::milliseconds limit(std::max(1, timeout_ms));
    http.connect_timeout = limit;
    http.idle_timeout = std::chrono::milliseconds(0);
    http.total_timeout = limit;

    // The expiry lies at the end of the clock's range, so the timer never runs out by itself and
    // serves purely as a signal.
    asio::steady_timer closer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    session->closers.insert(&closer);
    // Declared after the timer and therefore destroyed before it, so the pointer leaves the set
    // while the timer still exists, on every way out.
    ScopeExit forget{[&] { session->closers.erase(&closer); }};

    net::HttpResponse response;
    try {
        // With as_tuple a cancelled wait completes with an error code instead of throwing, so it
        // counts as a success and ends the race. The operator then cancels the transfer and
        // resumes here only when both sides are done.
        auto outcome = co_await (transfer(std::move(http)) || closer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 1) {
            // The timer ended although nobody closed the session, so the caller was cancelled.
            // operation_aborted is the code that retrying_request() and MessageStream::next() let
            // through without retrying.
            if (!session->closed) throw boost::system::system_error(asio::error::operation_aborted);
            throw WeixinAPIError("Request failed: the client was closed");
        }
        auto& [reply, failure] = std::get<0>(outcome);
        // Brings the failure back as an exception inside this try block, so that the handler below
        // can translate an HttpError; exceptions of other types pass on unchanged.
        if (failure) std::rethrow_exception(failure);
        response = std::move(reply);
    } catch (const net::HttpError& e) {
        // Whether anything was written is the transfer's phase: a host not found or not listening, a
        // connect or handshake that failed or timed out, a request cut while being written.
        const bool unconnected = net::never_sent(e);
        if (e.kind() == net::HttpError::Kind::timeout) {
            WeixinTimeoutError timeout(fmt::format("Request timeout after {}ms", timeout_ms));
            // The transport mark keeps apart a request that surely was not sent from one the
            // server may already have acted on, a difference that matters when a message is sent
            // again.
            timeout.set_transport(unconnected ? TransportFailure::not_written : TransportFailure::may_have_arrived);
            throw timeout;
        }
        WeixinAPIError failure(std::string("Request failed: ") + e.what());
        switch (e.kind()) {
            case net::HttpError::Kind::connection:
                failure.set_transport(unconnected ? TransportFailure::not_written : TransportFailure::may_have_arrived);
                break;
            // These kinds are marked final whatever phase the transfer had reached; the phase is
            // looked at for the other kinds only.
            case net::HttpError::Kind::tls:
            case net::HttpError::Kind::invalid_request:
            case net::HttpError::Kind::redirect_refused:
                failure.set_transport(TransportFailure::final);
                break;
            default:
                failure.set_transport(unconnected ? TransportFailure::not_written : TransportFailure::may_have_arrived);
                break;
        }
        throw failure;
    }

    // An error body goes into the error's message and from there into logs, once per retry: it is
    // masked and cut like any logged body.
    if (response.status == 401) {
        throw WeixinAuthError("Authentication failed: " + redact_body(response.body, token_.value_or("")), 401);
    }
    // Only 200 counts as success; other 2xx codes are raised as errors too, with the status kept
    // in the exception.
    if (response.status != 200) {
        throw WeixinAPIError(
            fmt::format("HTTP {}: {}", response.status, redact_body(response.body, token_.value_or(""))),
            response.status);
    }
    SPDLOG_LOGGER_DEBUG(logger(), "{}: response={}", label, redact_body(response.body));
    co_return std::move(response.body);
}

// Repeats single_request() until it succeeds, fails with an error that is not retryable, or uses
// up max_attempts. With three attempts, a delay follows attempts 0 and 1, attempt 2 is logged as
// exhausted, and its exception goes to the caller.
asio::awaitable<std::string> WeixinClient::retrying_request(std::string endpoint, std::string body, int timeout_ms,
                                                            std::string label) {
    const RetryConfig& config = *retry_;
    std::exception_ptr last;
    for (int attempt = 0; attempt < config.max_attempts; ++attempt) {
        // Asked before every try, not just the first: failures recorded in this very loop can open
        // the breaker, and the call then ends with this error instead of the last one from the
        // transport.
        if (breaker_ && !breaker_->can_execute()) {
            throw WeixinAPIError("Circuit breaker is OPEN for " + label + ", request rejected");
        }
        // A handler may not contain co_await, so it only stores the delay and the wait takes place
        // after it. Empty means that this was the last attempt.
        std::optional<double> delay;
        try {
            // Endpoint, body and label are passed as copies because single_request() consumes its
            // arguments and a further try needs them again.
            auto text = co_await single_request(endpoint, body, timeout_ms, label);
            if (breaker_) breaker_->record_success();
            co_return text;
        } catch (const std::exception& e) {
            // The caller was cancelled: not a failure of the peer.
            if (const auto* aborted = dynamic_cast<const boost::system::system_error*>(&e);
                aborted && aborted->code() == asio::error::operation_aborted) {
                throw;
            }
            last = std::current_exception();
            // An error not worth repeating still counts as one failure for the breaker, recorded
            // here because the throw skips the record at the end of the loop.
            if (!config.is_retryable(e)) {
                if (breaker_) breaker_->record_failure();
                throw;
            }
            if (attempt < config.max_attempts - 1) {
                delay = config.calculate_delay(attempt);
                retry_detail::log_retry(label, e, *delay, attempt, config.max_attempts);
            } else {
                retry_detail::log_exhausted(label, e, config.max_attempts);
            }
        }
        if (delay) co_await pause(*delay);
        if (breaker_) breaker_->record_failure();
    }
    // Reached when the attempts are used up. The error below is left for a max_attempts of zero or
    // less, where the loop never ran and there is no exception to pass on.
    if (last) std::rethrow_exception(last);
    throw std::runtime_error("Retry logic error for " + label + ": no exception but no result");
}

// Refuses a call while the account is paused, before anything is sent. Without a guard or an
// account it lets every call through. The remaining time goes both into the message and into the
// exception, so a caller can schedule its next try.
void WeixinClient::check_session() {
    if (!session_guard_ || !account_id_) return;
    if (!session_guard_->is_paused(*account_id_)) return;
    const auto remaining = session_guard_->get_remaining_pause_time(*account_id_);
    throw WeixinSessionPausedError(fmt::format("Session is paused for account {}. Retry after {} seconds.", *account_id_,
                                               remaining ? std::to_string(*remaining) : "None"),
                                   std::nullopt, nullptr, remaining);
}

// Hands a code to the guard, which decides whether it is a session error; with no guard or no
// account the answer is false.
bool WeixinClient::_handle_session_error(std::int64_t error_code) {
    if (!session_guard_ || !account_id_) return false;
    return session_guard_->check_session_error(error_code, *account_id_);
}

// Asks for the messages after the given cursor and waits up to long_poll_timeout_ms_. The cursor
// for the following poll comes back in get_updates_buf, and this method itself does not touch
// current_cursor_.
asio::awaitable<GetUpdatesResp> WeixinClient::get_updates(std::string get_updates_buf) {
    check_session();
    Value body = Value::object();
    body["sync_buf"] = nullptr;
    body["get_updates_buf"] = get_updates_buf;
    body["base_info"] = base_info();

    std::string text;
    try {
        // The two branches send the same request. The timing object exists only in the first, and
        // its scope spans the whole wait for the reply.
        if (debug_timing()) {
            TimingContext timing(*debug_manager_, *account_id_, "platform_receive");
            text = co_await request("ilink/bot/getupdates", dump_body(body), long_poll_timeout_ms_, "getUpdates");
        } else {
            text = co_await request("ilink/bot/getupdates", dump_body(body), long_poll_timeout_ms_, "getUpdates");
        }
    } catch (const WeixinTimeoutError&) {
        // A long poll in which nothing arrives ends this way as a matter of course, so a time-out
        // becomes an empty success. The old cursor is put into the reply, because MessageStream
        // takes its next cursor from there and would otherwise start over from an empty one.
        SPDLOG_LOGGER_DEBUG(logger(), "Long-poll timeout, returning empty response");
        GetUpdatesResp empty;
        empty.ret = 0;
        empty.get_updates_buf = get_updates_buf;
        co_return empty;
    }

    auto parsed = utils::json_parse(text);
    if (!parsed) throw ReplyParseError("getUpdates reply is not JSON: " + utils::cp_truncate(text, 200));
    GetUpdatesResp resp = dict_to_get_updates_resp(*parsed);

    // An expired session is told by errcode, whatever ret says.
    raise_if_session_expired(*parsed);
    // A missing ret passes as success, and so does 0. Any other value is raised with ret as the
    // error's code and the whole reply attached.
    if (!resp.ret.is_null() && resp.ret != Value(0)) {
        throw WeixinAPIError(fmt::format("API error: ret={}, errcode={}, errmsg={}", py_str(resp.ret),
                                         py_str(resp.errcode), py_str(resp.errmsg)),
                             as_int64(resp.ret), *parsed);
    }
    co_return resp;
}

// Returns quietly for a reply that is not an object or has no errcode; contains() must be asked
// first, since reading a missing key of a const JSON object is undefined. On the expiry code it
// always throws.
void WeixinClient::raise_if_session_expired(const Value& reply) {
    if (!reply.is_object() || !reply.contains("errcode") || reply["errcode"] != Value(SessionGuard::SESSION_EXPIRED_CODE)) {
        return;
    }
    // The account is paused before the remaining time is read, so the exception carries the pause
    // just begun. From then on check_session() stops the account's calls.
    if (session_guard_ && account_id_) {
        session_guard_->pause(*account_id_);
        const auto remaining = session_guard_->get_remaining_pause_time(*account_id_);
        throw WeixinSessionPausedError(fmt::format("Session expired for account {}. API calls paused for {} seconds.",
                                                   *account_id_, remaining ? std::to_string(*remaining) : "None"),
                                       SessionGuard::SESSION_EXPIRED_CODE, reply, remaining);
    }
    // Without a guard or an account there is nothing to pause, so the caller gets the plain expiry
    // error and must sign in again.
    throw WeixinSessionExpiredError("Session expired, please re-login");
}

// ---- sending, typing and bot configuration --------------------------------------------------------

WeixinMessage WeixinClient::build_outgoing(std::string to_user_id, MessageItem item,
                                           std::optional<std::string> context_token, std::optional<std::string> client_id) {
    WeixinMessage msg;
    msg.to_user_id = std::move(to_user_id);
    msg.client_id = client_id && !client_id->empty() ? std::move(*client_id) : utils::uuid4();
    msg.message_type = enum_value(MessageType::BOT);
    msg.message_state = enum_value(MessageState::FINISH);
    msg.item_list.push_back(std::move(item));
    if (context_token) msg.context_token = *context_token;
    return msg;
}

asio::awaitable<SendMessageResp> WeixinClient::send_message(SendMessageReq req) {
    check_session();
    Value body = Value::object();
    // Only the msg part of the serialised request is taken over; base_info comes from this client.
    body["msg"] = to_json(req)["msg"];
    body["base_info"] = base_info();
    std::string text;
    if (debug_timing()) {
        TimingContext timing(*debug_manager_, *account_id_, "platform_send");
        text = co_await request("ilink/bot/sendmessage", dump_body(body), timeout_ms_, "sendMessage");
    } else {
        text = co_await request("ilink/bot/sendmessage", dump_body(body), timeout_ms_, "sendMessage");
    }
    // The reply is examined for an expired session and nothing else, so one that is not JSON is
    // accepted. The result object is always a default one.
    if (auto parsed = utils::json_parse(text)) raise_if_session_expired(*parsed);
    co_return SendMessageResp{};
}

asio::awaitable<std::string> WeixinClient::send_text(std::string to_user_id, std::string text,
                                                     std::optional<std::string> context_token,
                                                     std::optional<std::string> client_id) {
    MessageItem item;
    item.type = enum_value(MessageItemType::TEXT);
    item.text_item = TextItem{std::move(text)};
    auto msg = build_outgoing(std::move(to_user_id), std::move(item), std::move(context_token), std::move(client_id));
    // Read before the message is moved into the request below, after which its fields can no
    // longer be relied on.
    std::string sent_id = msg.client_id.get<std::string>();
    // A named request: g++ 12 may destroy a braced temporary passed to a coroutine twice.
    SendMessageReq req{std::move(msg)};
    co_await send_message(std::move(req));
    co_return sent_id;
}

asio::awaitable<std::string> WeixinClient::send_text_with_debug(std::string to_user_id, std::string text,
                                                                std::optional<std::string> context_token,
                                                                bool inject_debug) {
    // Changes the text only when asked to and when an account is set. No client_id is passed on,
    // so each call sends under a new one.
    if (inject_debug && account_id_) text = debug_manager_->inject_debug_info(*account_id_, text);
    co_return co_await send_text(std::move(to_user_id), std::move(text), std::move(context_token));
}

std::string WeixinClient::inject_debug_info(const std::string& text) const {
    if (!account_id_) return text;
    return debug_manager_->inject_debug_info(*account_id_, text);
}

std::string WeixinClient::get_debug_timing_trace() const {
    if (!account_id_) return "no timing data";
    return debug_manager_->format_timing_trace(*account_id_);
}

void WeixinClient::clear_debug_timing() {
    if (account_id_) debug_manager_->clear_timing_trace(*account_id_);
}

// Uses the short configuration time-out rather than the one for messages. ret and errmsg are
// returned as the server gave them, for the caller to judge; only an expired session is raised
// here.
asio::awaitable<SendTypingResp> WeixinClient::send_typing(std::string ilink_user_id, std::string typing_ticket,
                                                          int status) {
    check_session();
    Value body = Value::object();
    body["ilink_user_id"] = ilink_user_id;
    body["typing_ticket"] = typing_ticket;
    body["status"] = status;
    body["base_info"] = base_info();
    const std::string payload = dump_body(body);
    SPDLOG_LOGGER_INFO(logger(), "[WeixinClient] Sending typing indicator to {}, status={}", ilink_user_id, status);
    SPDLOG_LOGGER_DEBUG(logger(), "[WeixinClient] Typing request body: {}", redact_body(payload));
    const std::string text = co_await request("ilink/bot/sendtyping", payload, DEFAULT_CONFIG_TIMEOUT_MS, "sendTyping");
    SPDLOG_LOGGER_INFO(logger(), "[WeixinClient] Typing indicator sent successfully: {}", redact_body(text));
    auto parsed = utils::json_parse(text);
    // Must come before the value() calls below, which throw a JSON type error on anything but an
    // object.
    if (!parsed || !parsed->is_object()) {
        throw ReplyParseError("sendTyping reply is not a JSON object: " + utils::cp_truncate(text, 200));
    }
    raise_if_session_expired(*parsed);
    SendTypingResp resp;
    resp.ret = parsed->value("ret", Value());
    resp.errmsg = parsed->value("errmsg", Value());
    co_return resp;
}

// Always asks the server and does not store the result; caching is up to get_config(). The context
// token is added only if one was set for this account and user.
asio::awaitable<GetConfigResp> WeixinClient::fetch_config(std::optional<std::string> user_id) {
    check_session();
    Value body = Value::object();
    body["base_info"] = base_info();
    if (user_id) {
        body["ilink_user_id"] = *user_id;
        if (account_id_) {
            if (auto token = get_context_token(*account_id_, *user_id)) body["context_token"] = *token;
        }
    }
    const std::string text = co_await request("ilink/bot/getconfig", dump_body(body), DEFAULT_CONFIG_TIMEOUT_MS, "getConfig");
    auto parsed = utils::json_parse(text);
    if (!parsed || !parsed->is_object()) {
        throw ReplyParseError("getConfig reply is not a JSON object: " + utils::cp_truncate(text, 200));
    }
    if (parsed->contains("errcode") && (*parsed)["errcode"] == Value(SessionGuard::SESSION_EXPIRED_CODE)) {
        // An expired token must not live on in the cache.
        config_cache_->invalidate();
        raise_if_session_expired(*parsed);
    }
    GetConfigResp resp;
    resp.ret = parsed->value("ret", Value());
    resp.errmsg = parsed->value("errmsg", Value());
    resp.typing_ticket = parsed->value("typing_ticket", Value());
    co_return resp;
}

// Only the configuration without a user is cached. A reply for a user belongs to that user alone,
// so it is fetched afresh each time and bypasses the cache.
asio::awaitable<GetConfigResp> WeixinClient::get_config(std::optional<std::string> user_id) {
    if (user_id) co_return co_await fetch_config(std::move(user_id));
    // The lambda is not a coroutine itself: it returns the awaitable of fetch_config(), which
    // keeps its own pointer to the client. The client must therefore outlive the fetch.
    co_return co_await config_cache_->get_config([this]() { return fetch_config(std::nullopt); });
}

asio::awaitable<GetConfigResp> WeixinClient::refresh_config(std::optional<std::string> user_id) {
    if (user_id) co_return co_await fetch_config(std::move(user_id));
    co_return co_await config_cache_->refresh_config([this]() { return fetch_config(std::nullopt); });
}

void WeixinClient::invalidate_config_cache() { config_cache_->invalidate(); }

asio::awaitable<GetUploadUrlResp> WeixinClient::get_upload_url(GetUploadUrlReq req) {
    check_session();
    Value body = to_json(req);
    body["base_info"] = base_info();
    const std::string text = co_await request("ilink/bot/getuploadurl", dump_body(body), timeout_ms_, "getUploadUrl");
    auto parsed = utils::json_parse(text);
    if (!parsed || !parsed->is_object()) {
        throw ReplyParseError("getUploadUrl reply is not a JSON object: " + utils::cp_truncate(text, 200));
    }
    raise_if_session_expired(*parsed);
    // A parameter absent from the reply comes back as null instead of raising an error, so the
    // caller has to check for it before uploading.
    GetUploadUrlResp resp;
    resp.upload_param = parsed->value("upload_param", Value());
    resp.thumb_upload_param = parsed->value("thumb_upload_param", Value());
    co_return resp;
}

// The sender lives in this coroutine's frame, and co_await keeps it there until the send is over.
// Returning its awaitable directly would destroy it while still in use; the same holds for the
// other media methods below.
asio::awaitable<std::string> WeixinClient::send_image(std::string to_user_id, std::string image_path,
                                                      std::string caption, std::optional<std::string> context_token,
                                                      std::optional<std::string> client_id) {
    MediaSender sender(*this);
    co_return co_await sender.send_image(std::move(to_user_id), std::move(image_path), std::move(caption),
                                         std::move(context_token), std::move(client_id));
}

asio::awaitable<std::string> WeixinClient::send_video(std::string to_user_id, std::string video_path,
                                                      std::string caption, std::optional<std::string> context_token,
                                                      std::optional<std::string> client_id) {
    MediaSender sender(*this);
    co_return co_await sender.send_video(std::move(to_user_id), std::move(video_path), std::move(caption),
                                         std::move(context_token), std::move(client_id));
}

asio::awaitable<std::string> WeixinClient::send_file(std::string to_user_id, std::string file_path,
                                                     std::string caption, std::optional<std::string> context_token,
                                                     std::optional<std::string> client_id) {
    MediaSender sender(*this);
    co_return co_await sender.send_file(std::move(to_user_id), std::move(file_path), std::move(caption),
                                        std::move(context_token), std::move(client_id));
}

asio::awaitable<std::string> WeixinClient::send_voice(std::string to_user_id, std::string voice_path,
                                                      std::int64_t duration_ms,
                                                      std::optional<std::string> context_token) {
    MediaSender sender(*this);
    co_return co_await sender.send_voice(std::move(to_user_id), std::move(voice_path), duration_ms,
                                         std::move(context_token));
}

void WeixinClient::set_context_token(const std::string& account_id, const std::string& user_id,
                                     const std::string& token) {
    // The same "account:user" form is built in get_context_token(), and clear_context_tokens()
    // relies on the account coming first. A second token for the same pair replaces the first.
    const std::string key = account_id + ":" + user_id;
    context_tokens_[key] = token;
    SPDLOG_LOGGER_DEBUG(logger(), "Set context token: {} = {}", key, redact_token(token));
}

std::optional<std::string> WeixinClient::get_context_token(const std::string& account_id,
                                                           const std::string& user_id) const {
    auto it = context_tokens_.find(account_id + ":" + user_id);
    if (it == context_tokens_.end()) return std::nullopt;
    return it->second;
}

void WeixinClient::clear_context_tokens(const std::string& account_id) {
    // The colon is part of the prefix, so clearing "bot1" leaves the entries of "bot10" alone.
    const std::string prefix = account_id + ":";
    std::size_t count = 0;
    for (auto it = context_tokens_.begin(); it != context_tokens_.end();) {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // test for the prefix. The iterator moves on through erase() or the increment, never both.
        if (it->first.rfind(prefix, 0) == 0) {
            it = context_tokens_.erase(it);
            ++count;
        } else {
            ++it;
        }
    }
    SPDLOG_LOGGER_INFO(logger(), "Cleared {} context tokens for account={}", count, account_id);
}

WeixinClient& WeixinClient::set_slash_command_registry(std::shared_ptr<SlashCommandRegistry> registry) {
    registry_ = std::move(registry);
    SPDLOG_LOGGER_DEBUG(logger(), "Slash command registry set");
    return *this;
}

bool WeixinClient::is_slash_command(std::string_view text) const {
    // With or without a registry: non-empty and, stripped of white space, starting with "/".
    return SlashCommandRegistry::is_command(text);
}

// Answers a command through the registry. An exception from the handler becomes the reply text, so
// the user sees it and the caller's loop goes on; an empty result without a registry means that
// the text was not handled.
asio::awaitable<std::optional<std::string>> WeixinClient::process_slash_command(std::string text,
                                                                                CommandContext* context) {
    if (!registry_) {
        SPDLOG_LOGGER_WARN(logger(), "No slash command registry set, command not processed");
        co_return std::nullopt;
    }
    CommandContext local;
    // A caller's context is changed in place: its client is always set to this one, while its
    // account is filled in only when it has none.
    CommandContext& ctx = context ? *context : local;
    ctx.client = this;
    if (!ctx.account_id && account_id_) ctx.account_id = account_id_;
    std::string failure;
    try {
        co_return co_await registry_->process(std::move(text), ctx);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    SPDLOG_LOGGER_ERROR(logger(), "Error processing slash command: {}", failure);
    co_return "Error processing command: " + failure;
}

// Prepares a stream and sends nothing; the first request is made by next(). A resume cursor wins
// over the initial one even when it is an empty string.
MessageStream WeixinClient::poll_messages(std::string initial_cursor, std::optional<std::string> resume_from_cursor,
                                          int auto_save_interval) {
    std::string start;
    if (resume_from_cursor) {
        SPDLOG_LOGGER_INFO(logger(), "Resuming poll from provided cursor");
        start = *resume_from_cursor;
    } else {
        start = std::move(initial_cursor);
    }
    // The cursor and the counter belong to the client, not to the stream, so starting a second
    // stream resets what the first one has counted.
    current_cursor_ = start;
    messages_since_save_ = 0;
    return MessageStream(*this, std::move(start), auto_save_interval);
}

// Reports failure by returning false and a log entry, not by an exception, so a store that cannot
// be written does not stop the polling. An empty cursor is never written over a stored one.
bool WeixinClient::save_sync_state() {
    if (!account_id_) {
        SPDLOG_LOGGER_WARN(logger(), "Cannot save sync state: no account_id set");
        return false;
    }
    if (!sync_buffer_manager_) {
        SPDLOG_LOGGER_WARN(logger(), "Cannot save sync state: no SyncBufferManager configured");
        return false;
    }
    if (!current_cursor_ || current_cursor_->empty()) {
        SPDLOG_LOGGER_DEBUG(logger(), "No cursor to save");
        return false;
    }
    try {
        sync_buffer_manager_->save_cursor(*account_id_, *current_cursor_);
        SPDLOG_LOGGER_DEBUG(logger(), "Saved sync state for account {}", *account_id_);
        return true;
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(logger(), "Failed to save sync state: {}", e.what());
        return false;
    }
}

bool WeixinClient::clear_sync_state() {
    if (!account_id_) {
        SPDLOG_LOGGER_WARN(logger(), "Cannot clear sync state: no account_id set");
        return false;
    }
    if (!sync_buffer_manager_) {
        SPDLOG_LOGGER_WARN(logger(), "Cannot clear sync state: no SyncBufferManager configured");
        return false;
    }
    try {
        const bool deleted = sync_buffer_manager_->delete_cursor(*account_id_);
        // The cursor in memory is dropped only if a stored one was really deleted, so a failed
        // attempt leaves the current position usable for the next save.
        if (deleted) {
            current_cursor_.reset();
            SPDLOG_LOGGER_INFO(logger(), "Cleared sync state for account {}", *account_id_);
        }
        return deleted;
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(logger(), "Failed to clear sync state: {}", e.what());
        return false;
    }
}

// Restores the saved position into the client but does not move a running stream, which keeps its
// own cursor. To resume, pass the result to poll_messages() as resume_from_cursor.
std::optional<std::string> WeixinClient::load_sync_state() {
    if (!account_id_) {
        SPDLOG_LOGGER_WARN(logger(), "Cannot load sync state: no account_id set");
        return std::nullopt;
    }
    if (!sync_buffer_manager_) {
        SPDLOG_LOGGER_WARN(logger(), "Cannot load sync state: no SyncBufferManager configured");
        return std::nullopt;
    }
    try {
        auto cursor = sync_buffer_manager_->load_cursor(*account_id_);
        // An empty stored cursor is returned as it is but does not replace the current one.
        if (cursor && !cursor->empty()) {
            current_cursor_ = cursor;
            SPDLOG_LOGGER_INFO(logger(), "Loaded sync state for account {}", *account_id_);
        }
        return cursor;
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(logger(), "Failed to load sync state: {}", e.what());
        return std::nullopt;
    }
}

// ---- the message stream ---------------------------------------------------------------------------

MessageStream::MessageStream(WeixinClient& client, std::string start_cursor, int auto_save_interval)
    : client_(&client), auto_save_interval_(auto_save_interval), cursor_(std::move(start_cursor)) {}

// Counts a message once the consumer has come back for more, not when it was handed out. With an
// interval of 2 and a batch of three, the second count triggers a save, and finish_batch() saves
// again after the third.
void MessageStream::deliver_counted() {
    auto& c = *client_;
    ++c.messages_since_save_;
    // Mid-batch the current cursor is still the one that fetched the batch: a save here stores the
    // cursor that fetches the whole batch again (at-least-once after a restart).
    if (auto_save_interval_ > 0 && c.messages_since_save_ >= auto_save_interval_ && c.account_id_ &&
        c.sync_buffer_manager_ && c.current_cursor_ && !c.current_cursor_->empty()) {
        c.save_sync_state();
        c.messages_since_save_ = 0;
    }
}

// Runs when the consumer has returned after the last message of a batch, and only then moves the
// cursor. A stop before that point makes the batch come again from the old cursor, so messages may
// repeat but are not skipped.
void MessageStream::finish_batch() {
    auto& c = *client_;
    const auto& resp = *batch_;
    auto next = as_string(resp.get_updates_buf);
    cursor_ = next ? *next : "";
    c.current_cursor_ = cursor_;
    // A batch without messages moves the cursor in memory but writes nothing, which spares the
    // store a write after every idle poll.
    if (!resp.msgs.empty() && c.account_id_ && c.sync_buffer_manager_) {
        c.save_sync_state();
        c.messages_since_save_ = 0;
    }
    // The server's wish is followed up to a few times the usual wait: a reply asking for days would
    // otherwise leave a dead connection undetected for that long.
    if (auto wanted = as_int64(resp.longpolling_timeout_ms); wanted && *wanted > 0) {
        // The limit is applied in 64 bits before the conversion to int, so a huge value cannot
        // overflow. The new wait is set on the client and holds from the next get_updates() on.
        c.long_poll_timeout_ms_ = static_cast<int>(std::min<std::int64_t>(*wanted, MAX_LONG_POLL_TIMEOUT_MS));
    }
}

// Returns one message, polling as often as needed until there is one; empty polls are invisible to
// the consumer. It ends only by an exception.
asio::awaitable<WeixinMessage> MessageStream::next() {
    // An ended stream stays ended: each later call throws the same session error again without
    // contacting the server.
    if (ended_) std::rethrow_exception(ended_);
    // Coming back for another message is taken as proof that the previous one was dealt with. The
    // flag is cleared first, so a call repeated after a cancellation does not count it twice.
    if (outstanding_) {
        outstanding_ = false;
        deliver_counted();
    }
    for (;;) {
        if (batch_ && index_ < batch_->msgs.size()) {
            outstanding_ = true;
            co_return batch_->msgs[index_++];
        }
        // The used-up batch is closed and dropped before the next request, so if that request
        // fails, the loop asks again from the new cursor without closing the same batch twice.
        if (batch_) {
            finish_batch();
            batch_.reset();
        }
        bool failed = false;
        try {
            batch_ = co_await client_->get_updates(cursor_);
            index_ = 0;
        } catch (const WeixinSessionExpiredError&) {
            SPDLOG_LOGGER_ERROR(logger(), "Session expired, stopping poll");
            ended_ = std::current_exception();
            throw;
        } catch (const WeixinSessionPausedError&) {
            SPDLOG_LOGGER_ERROR(logger(), "Session paused due to expiration, stopping poll");
            ended_ = std::current_exception();
            throw;
        } catch (const boost::system::system_error& e) {
            // A cancellation is not stored in ended_, and the cursor is unchanged, so the consumer
            // may call next() again and continue where it stopped.
            if (e.code() == asio::error::operation_aborted) throw;  // the consumer cancelled us
            SPDLOG_LOGGER_ERROR(logger(), "Error in poll_messages: {}", e.what());
            failed = true;
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(logger(), "Error in poll_messages: {}", e.what());
            failed = true;
        }
        // The wait stands outside the handlers because co_await is not allowed in them. It keeps a
        // lasting failure from turning into a tight loop of requests; the same cursor is asked for
        // again afterwards.
        if (failed) co_await client_->pause(1.0);
    }
}

}  // namespace tovalin::weixin
