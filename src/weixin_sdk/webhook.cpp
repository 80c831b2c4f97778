/*
 * Receives signed webhook calls over HTTP with Boost.Asio and Beast and hands them to registered
 * callbacks. start() binds the port and spawns accept_loop, which spawns one serve_connection per
 * socket; that one calls serve_request for each request until the connection ends. A request
 * passes route, signature and replay checks on its header alone, then its body is read within a
 * shared budget and goes to handle_webhook or handle_verify. The state lives in
 * WebhookServer::Impl, which the coroutines keep alive through shared_ptr. It has no locks, so the
 * server and its coroutines must run on one thread or strand.
 */
#include "weixin_sdk/webhook.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <set>
#include <charconv>
#include <stdexcept>
#include <utility>


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "utils/digest.h"
#include "utils/text.h"
#include "weixin_sdk/log.h"
#include "weixin_sdk/types.h"

namespace tovalin::weixin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ordered_json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> log() {
    return sdk_logger("webhook");
}

// Set anew for the header, the body and the reply, so a whole request may take longer. Beast
// applies it only while a stream operation is pending, so the time spent in handlers is not cut
// off.
constexpr std::chrono::seconds kIdleTimeout{30};
constexpr std::size_t kHeaderLimit = 16 * 1024;

// ---- body fields ----------------------------------------------------------------------------------

std::optional<std::string> text_field(const ordered_json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // Other JSON types are kept in their JSON spelling: the number 42 becomes "42".
    return it->dump();
}

std::optional<std::int64_t> int_field(const ordered_json& data, const char* key) {
    auto it = data.find(key);
    // Neither 12.0 nor the string "12" counts as an integer; both give nullopt, not an error.
    if (it == data.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::optional<double> real_field(const ordered_json& data, const char* key) {
    auto it = data.find(key);
    // Accepts whole numbers too, so a coordinate sent as 30 becomes 30.0.
    if (it == data.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// "msg_type" or "event", lower-cased; empty when absent. Anything but text fails the request.
std::string lowered_kind(const ordered_json& data, const char* key) {
    auto it = data.find(key);
    // Only a missing key gives the empty string. A key that is present with null goes on to the
    // throw below, unlike in text_field, where null means absent.
    if (it == data.end()) return "";
    if (!it->is_string()) throw std::invalid_argument(std::string("'") + key + "' is not text");
    return utils::ascii_lower(it->get_ref<const std::string&>());
}

// The one list behind two decisions: which messages handle_webhook passes to the message handlers,
// and for which parse_message attempts the record conversion.
bool is_dispatched_message_type(std::string_view type) {
    return type == "text" || type == "image" || type == "voice" || type == "video" || type == "file";
}

// ---- query ----------------------------------------------------------------------------------------

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes form-style text: "+" becomes a space and "%2F" becomes 2 * 16 + 15 = 47, a slash. An
// incomplete or non-hexadecimal escape such as "%4" at the end or "%zz" is copied as it stands.
std::string url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The first value of each name in the query string.
std::map<std::string, std::string> parse_query(std::string_view target) {
    std::map<std::string, std::string> out;
    const auto q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        // When no "&" is left, amp is npos and substr takes the whole rest; the same holds for a
        // pair without "=", which becomes a name with an empty value.
        std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        std::string name = url_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1));
        // emplace does not overwrite, so "a=1&a=2" keeps 1.
        if (!name.empty()) out.emplace(std::move(name), std::move(value));
        // Needed before the step below: npos + 1 wraps to 0, nothing would be removed and the loop
        // would not end.
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

std::string query_value(const std::map<std::string, std::string>& query, const char* name) {
    auto it = query.find(name);
    // A missing name and an empty value look the same to the caller.
    return it == query.end() ? "" : it->second;
}

struct Reply {
    http::status status;
    std::string body;
};

}  // namespace

// ---- WebhookHandler -------------------------------------------------------------------------------

WebhookHandler::WebhookHandler(std::optional<std::string> secret) : secret_(std::move(secret)) {}

// An explicit non-empty token takes the place of the stored secret; with neither, no signature is
// accepted.
bool WebhookHandler::verify_signature(std::string_view signature, std::string_view timestamp, std::string_view nonce,
                                      std::optional<std::string_view> token) const {
    std::string key;
    if (token && !token->empty())
        key = std::string(*token);
    else if (has_secret())
        key = *secret_;
    else
        return false;
    std::array<std::string, 3> parts{key, std::string(timestamp), std::string(nonce)};
    // Sorting makes the digest independent of the roles of the three parts: "tok", "1700" and "9"
    // are hashed as "17009tok". The order is by bytes, not by numeric value.
    std::sort(parts.begin(), parts.end());
    // The comparison takes constant time, so its duration does not tell how much of a signature
    // matched.
    return utils::constant_time_equals(utils::sha1_hex(parts[0] + parts[1] + parts[2]), signature);
}

bool WebhookHandler::verify_hmac_signature(std::string_view signature, std::optional<std::string_view> timestamp,
                                           std::optional<std::string_view> nonce,
                                           std::optional<std::string_view> data) const {
    if (!has_secret()) return false;
    std::string text;
    if (data && !data->empty()) {
        // The order timestamp, nonce, body is part of the signature scheme, and the body must be
        // the bytes as received, not JSON written out again.
        text.append(timestamp.value_or(""));
        text.append(nonce.value_or(""));
        text.append(*data);
    } else {
        text = *secret_;
    }
    return utils::constant_time_equals(utils::to_hex(utils::hmac_sha256(*secret_, text)), signature);
}

// Changes the caller's object: when the conversion succeeds, `data` gains a "weixin_message" key
// with the normalised record. handle_webhook therefore parses the event first, so the event's
// raw_data does not carry that key.
WebhookMessage WebhookHandler::parse_message(ordered_json& data) const {
    WebhookMessage m;
    m.msg_type = lowered_kind(data, "msg_type");
    m.from_user_name = text_field(data, "from_user_name");
    m.from_user_id = text_field(data, "from_user_id");
    m.to_user_name = text_field(data, "to_user_name");
    m.to_user_id = text_field(data, "to_user_id");
    m.create_time = int_field(data, "create_time");
    m.msg_id = int_field(data, "msg_id");
    m.content = text_field(data, "content");
    m.media_id = text_field(data, "media_id");
    m.pic_url = text_field(data, "pic_url");
    m.format = text_field(data, "format");
    m.thumb_media_id = text_field(data, "thumb_media_id");
    if (is_dispatched_message_type(m.msg_type)) {
        try {
            data["weixin_message"] = to_json(dict_to_weixin_message(data));
        } catch (const std::exception& e) {
            // A failed conversion does not lose the message; it is delivered with the plain
            // fields, and raw_data simply lacks "weixin_message".
            SPDLOG_LOGGER_WARN(log(), "Failed to parse as WeixinMessage: {}", e.what());
        }
    }
    // Copied last, so that the key added above is included.
    m.raw_data = data;
    return m;
}

// Leaves `data` untouched. Only a non-text "event" makes it throw through lowered_kind; the
// numeric fields become nullopt when their type does not fit.
WebhookEvent WebhookHandler::parse_event(const ordered_json& data) const {
    WebhookEvent e;
    e.event_type = lowered_kind(data, "event");
    e.from_user_name = text_field(data, "from_user_name");
    e.from_user_id = text_field(data, "from_user_id");
    e.to_user_name = text_field(data, "to_user_name");
    e.to_user_id = text_field(data, "to_user_id");
    e.create_time = int_field(data, "create_time");
    e.event_key = text_field(data, "event_key");
    e.ticket = text_field(data, "ticket");
    e.latitude = real_field(data, "latitude");
    e.longitude = real_field(data, "longitude");
    e.precision = real_field(data, "precision");
    e.raw_data = data;
    return e;
}

// ---- ReplayGuard ----------------------------------------------------------------------------------

ReplayGuard::ReplayGuard(std::int64_t window_seconds, std::size_t capacity)
    : window_(window_seconds), capacity_(std::max<std::size_t>(1, capacity)) {}

// Decides whether a request is new, and records its nonce only when it answers fresh. Call it
// after the signature check, so that unsigned requests cannot use up nonces or fill the table.
ReplayGuard::Verdict ReplayGuard::admit(std::string_view timestamp, std::string_view nonce, std::int64_t now) {
    std::int64_t sent = 0;
    const auto [end, error] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), sent);
    // The whole string must be a number: empty text, "12x" and a value too large for 64 bits all
    // count as stale.
    if (timestamp.empty() || error != std::errc() || end != timestamp.data() + timestamp.size()) return Verdict::stale;
    // The window reaches both ways and includes its ends, which allows for a sender's clock
    // running ahead.
    if (sent < now - window_ || sent > now + window_) return Verdict::stale;
    // Drops expired records from the front, and at capacity also the oldest admitted ones even if
    // they are still valid, so memory stays bounded.
    while (!order_.empty() && (order_.front().first <= now || expiry_.size() >= capacity_)) {
        auto it = expiry_.find(order_.front().second);
        // The same nonce may have been admitted again after it expired while its old queue record
        // was still waiting. Comparing the expiry times keeps that old record from erasing the
        // newer entry.
        if (it != expiry_.end() && it->second == order_.front().first) expiry_.erase(it);
        order_.pop_front();
    }
    // The expiry is checked again because order_ is sorted by admission, not by expiry: an expired
    // entry can still sit behind a front that lives longer.
    if (auto it = expiry_.find(nonce); it != expiry_.end() && it->second > now) return Verdict::replayed;
    // A nonce is refused for as long as its timestamp could still pass the window check.
    const std::int64_t until = std::max(now, sent) + window_ + 1;
    // With window_ 300, now 1000 and sent 1200, until is 1501. The timestamp passes the window
    // check up to 1500, and up to then the nonce is still refused.
    expiry_[std::string(nonce)] = until;
    order_.emplace_back(until, std::string(nonce));
    return Verdict::fresh;
}

// ---- WebhookServer --------------------------------------------------------------------------------

namespace {

// Lives in the coroutine frame of serve_connection; the server's map holds only a raw pointer to
// it.
struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    bool waiting = true;  // waiting for a request's header, not in the middle of one
};

}  // namespace

// Everything the server and its coroutines share. It is held by shared_ptr, so a coroutine that is
// still finishing can use it after the WebhookServer object is gone.
struct WebhookServer::Impl {
    Impl(std::string h, std::uint16_t p, std::optional<std::string> secret)
        : host(std::move(h)), port(p), handler(std::move(secret)) {}

    std::string host;
    std::uint16_t port;
    WebhookHandler handler;
    std::vector<MessageHandler> message_handlers;
    std::map<std::string, std::vector<EventHandler>> event_handlers;
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
    std::size_t max_connections = kDefaultMaxConnections;
    std::size_t max_bodies_in_flight = kDefaultMaxBodiesInFlight;
    // Bytes reserved at the moment, changed only through BodyBudget.
    std::size_t bodies_in_flight = 0;
    ReplayGuard replay;
    // Seconds since the Unix epoch, the unit that ReplayGuard compares with the request's
    // timestamp; set_clock replaces it.
    std::function<std::int64_t()> now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };

    bool running = false;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<asio::steady_timer> accept_pause;
    // The port really in use, meaningful only while running is true.
    std::uint16_t bound_port = 0;
    std::uint64_t next_connection = 0;
    // The keys come from next_connection, which only grows, so map order is order of age.
    // ConnectionEntry removes a pointer before its Connection is destroyed.
    std::map<std::uint64_t, Connection*> connections;  // oldest first

    // The query's signature and freshness, before any body is read: a refusal, or nothing.
    std::optional<Reply> check_request(const std::string& path, const std::map<std::string, std::string>& query);
    // The strings are taken by value because the coroutine needs its own copies across
    // suspensions.
    asio::awaitable<Reply> handle(std::string path, std::string target, std::optional<std::string> body_signature,
                                  std::string body);
    asio::awaitable<Reply> handle_webhook(std::string body);
    Reply handle_verify(const std::string& body);

    // Closes the oldest connection that is waiting for a request; false when every one is busy.
    bool shed_waiting_connection() {
        for (auto& [id, connection] : connections) {
            if (!connection->waiting) continue;
            boost::system::error_code ec;
            // Closing makes the pending header read finish with an error, and serve_connection
            // then winds up by itself.
            connection->stream.socket().close(ec);
            // Erased at once so that the count drops before the caller adds a connection; the
            // later erase by ConnectionEntry then finds nothing. The loop must not go on after
            // this, hence the return.
            connections.erase(id);
            return true;
        }
        return false;
    }

    void close_all() {
        boost::system::error_code ec;
        if (acceptor) acceptor->close(ec);
        // Drops only this reference; accept_loop holds its own and can still ask whether the
        // acceptor is open.
        acceptor.reset();
        // Wakes an accept_loop that is pausing after a failure, so it notices the closed acceptor
        // without waiting out the pause.
        if (accept_pause) accept_pause->cancel();
        // The entries stay in the map until their coroutines end. Asio does not run the aborted
        // operations' completions inside close(), so the map does not change during this loop.
        for (auto& [id, connection] : connections) connection->stream.socket().close(ec);
    }
};

std::optional<Reply> WebhookServer::Impl::check_request(const std::string& path,
                                                        const std::map<std::string, std::string>& query) {
    std::string signature = query_value(query, "signature");
    // Only /webhook accepts "msg_signature" as a second name, and only when "signature" is missing
    // or empty.
    if (path == "/webhook" && signature.empty()) signature = query_value(query, "msg_signature");
    const std::string timestamp = query_value(query, "timestamp");
    const std::string nonce = query_value(query, "nonce");
    if (!handler.verify_signature(signature, timestamp, nonce)) {
        if (path == "/webhook") SPDLOG_LOGGER_WARN(log(), "Signature verification failed");
        return Reply{http::status::forbidden, "Signature verification failed"};
    }
    // Comes after the signature check because admit records the nonce. From here on the nonce is
    // used up, even if the request is refused later for its body.
    switch (replay.admit(timestamp, nonce, now())) {
        case ReplayGuard::Verdict::fresh:
            return std::nullopt;
        case ReplayGuard::Verdict::stale:
            SPDLOG_LOGGER_WARN(log(), "Request refused: timestamp outside the accepted window");
            return Reply{http::status::forbidden, "Request expired"};
        case ReplayGuard::Verdict::replayed:
            SPDLOG_LOGGER_WARN(log(), "Request refused: nonce already used");
            return Reply{http::status::forbidden, "Request replayed"};
    }
    return std::nullopt;
}

asio::awaitable<Reply> WebhookServer::Impl::handle(std::string path, std::string target,
                                                   std::optional<std::string> body_signature, std::string body) {
    auto query = parse_query(target);
    // When the header is present, the HMAC ties the body to the same timestamp and nonce that
    // check_request accepted. The strings made by query_value live until the end of the condition,
    // long enough for the views taken of them.
    if (body_signature &&
        !handler.verify_hmac_signature(*body_signature, query_value(query, "timestamp"), query_value(query, "nonce"),
                                       body)) {
        SPDLOG_LOGGER_WARN(log(), "Body signature verification failed");
        co_return Reply{http::status::forbidden, "Signature verification failed"};
    }
    if (path != "/webhook") co_return handle_verify(body);
    Reply reply = co_await handle_webhook(std::move(body));
    co_return reply;
}

// Turns a body into handler calls and a reply. Text that is not JSON answers 400; a body that is
// JSON but not an object, or has a kind that is not text, answers 500 through the outer catch.
asio::awaitable<Reply> WebhookServer::Impl::handle_webhook(std::string body) {
    try {
        auto parsed = utils::json_parse(body);
        if (!parsed) {
            SPDLOG_LOGGER_WARN(log(), "Invalid JSON in request: body is not valid JSON ({} bytes)", body.size());
            co_return Reply{http::status::bad_request, "Invalid JSON"};
        }
        ordered_json data = std::move(*parsed);
        if (!data.is_object()) throw std::invalid_argument("request body is not a JSON object");
        // Both kinds are read before anything is dispatched, so a bad value in either fails the
        // request before a handler has run.
        const std::string msg_type = lowered_kind(data, "msg_type");
        const std::string event = lowered_kind(data, "event");

        // An event and a message do not exclude each other: a body that carries both is dispatched
        // twice, the event first.
        if (!event.empty()) {
            const WebhookEvent parsed_event = handler.parse_event(data);
            auto found = event_handlers.find(event);
            if (found == event_handlers.end() || found->second.empty()) {
                SPDLOG_LOGGER_DEBUG(log(), "No handler for event type: {}", event);
            } else {
                // A copy: a handler may register further handlers while it runs.
                const std::vector<EventHandler> handlers = found->second;
                // Handlers run one after another and the reply waits for them all. An exception
                // derived from std::exception is logged and the next handler still runs.
                for (const auto& h : handlers) {
                    try {
                        co_await h(parsed_event);
                    } catch (const std::exception& e) {
                        SPDLOG_LOGGER_ERROR(log(), "Event handler error: {}", e.what());
                    }
                }
            }
        }
        if (is_dispatched_message_type(msg_type)) {
            const WebhookMessage message = handler.parse_message(data);
            if (message_handlers.empty()) {
                SPDLOG_LOGGER_DEBUG(log(), "No message handlers registered");
            } else {
                // Copied for the same reason as the event handlers: a push_back during a co_await
                // could move the vector's elements.
                const std::vector<MessageHandler> handlers = message_handlers;
                for (const auto& h : handlers) {
                    try {
                        co_await h(message);
                    } catch (const std::exception& e) {
                        SPDLOG_LOGGER_ERROR(log(), "Message handler error: {}", e.what());
                    }
                }
            }
        }
        // Also the answer when no handler was found or a handler failed, so the sender does not
        // learn of either.
        co_return Reply{http::status::ok, "OK"};
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(log(), "Webhook handling error: {}", e.what());
    }
    co_return Reply{http::status::internal_server_error, "Internal server error"};
}

// Answers the "echostr" of the JSON body unchanged, which is how the caller confirms the address.
// A missing key gives an empty 200 reply; a value that is not text gives 500.
Reply WebhookServer::Impl::handle_verify(const std::string& body) {
    try {
        auto parsed = utils::json_parse(body);
        if (!parsed) throw std::invalid_argument("request body is not valid JSON");
        if (!parsed->is_object()) throw std::invalid_argument("request body is not a JSON object");
        std::string echostr;
        if (auto it = parsed->find("echostr"); it != parsed->end()) {
            if (!it->is_string()) throw std::invalid_argument("'echostr' is not text");
            echostr = it->get<std::string>();
        }
        return Reply{http::status::ok, std::move(echostr)};
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(log(), "Verify handling error: {}", e.what());
    }
    return Reply{http::status::internal_server_error, "Internal server error"};
}

namespace {

// Keeps a connection known to its server while it is open, so stop() and the cap can close it.
class ConnectionEntry {
public:
    // impl_ is declared before id_ and so initialised first, which the use of impl_-> for the id
    // depends on.
    ConnectionEntry(std::shared_ptr<WebhookServer::Impl> impl, Connection* connection)
        : impl_(std::move(impl)), id_(impl_->next_connection++) {
        impl_->connections.emplace(id_, connection);
    }
    // Harmless when shed_waiting_connection has removed the id already.
    ~ConnectionEntry() { impl_->connections.erase(id_); }
    ConnectionEntry(const ConnectionEntry&) = delete;
    ConnectionEntry& operator=(const ConnectionEntry&) = delete;

private:
    std::shared_ptr<WebhookServer::Impl> impl_;
    std::uint64_t id_;
};

// Holds a share of the bodies-in-flight budget while a request's body is read and handled.
class BodyBudget {
public:
    // Reserves the whole size up front or nothing: with a budget of 1000 and 700 in use, a request
    // for 400 is refused. The caller must ask granted() before reading the body.
    BodyBudget(WebhookServer::Impl& impl, std::size_t bytes) : impl_(impl), bytes_(bytes) {
        granted_ = impl_.bodies_in_flight + bytes_ <= impl_.max_bodies_in_flight;
        if (granted_) impl_.bodies_in_flight += bytes_;
    }
    ~BodyBudget() {
        // A refused request reserved nothing, so it must give nothing back.
        if (granted_) impl_.bodies_in_flight -= bytes_;
    }
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;
    bool granted() const { return granted_; }

private:
    WebhookServer::Impl& impl_;
    std::size_t bytes_;
    bool granted_ = false;
};

// A status of ok means "go on" here and is not sent as a reply. `path` is filled in even when the
// request is refused.
Reply route_of(const http::request_parser<http::string_body>::value_type& req, std::string& path) {
    const std::string_view target(req.target().data(), req.target().size());
    path = std::string(target.substr(0, target.find('?')));
    if (path != "/webhook" && path != "/verify") return Reply{http::status::not_found, "Not Found"};
    if (req.method() != http::verb::get && req.method() != http::verb::post)
        return Reply{http::status::method_not_allowed, "Method Not Allowed"};
    return Reply{http::status::ok, ""};
}

asio::awaitable<void> write_reply(beast::tcp_stream& stream, unsigned version, bool keep_alive, Reply reply,
                                  boost::system::error_code& ec) {
    http::response<http::string_body> res{reply.status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(keep_alive);
    res.body() = std::move(reply.body);
    // Sets Content-Length from the body, which a client needs to find the end of the reply on a
    // kept-alive connection.
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

// One request: its header, the checks that need no body, then the body (within the budget) and the
// handling. Answers the reply and whether the connection may serve another request.
asio::awaitable<std::pair<Reply, bool>> serve_request(std::shared_ptr<WebhookServer::Impl> impl,
                                                     Connection& connection, beast::flat_buffer& buffer,
                                                     unsigned& version, boost::system::error_code& ec) {
    auto& stream = connection.stream;
    // A parser serves a single message, so each request gets a new one, while `buffer` belongs to
    // the connection and may already hold the start of the next request.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(impl->max_body_bytes);
    stream.expires_after(kIdleTimeout);
    // From here until the header is complete, the connection may be closed to make room for
    // another.
    connection.waiting = true;
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    connection.waiting = false;
    // Reported already at the header when Content-Length exceeds the limit. Clearing ec matters:
    // serve_connection sends a reply only when ec is clear. The connection is not reused, because
    // the unread body would be taken for the next request.
    if (ec == http::error::body_limit) {
        ec = {};
        SPDLOG_LOGGER_WARN(log(), "Request body over {} bytes refused", impl->max_body_bytes);
        co_return std::pair{Reply{http::status::payload_too_large, "Payload Too Large"}, false};
    }
    if (ec == http::error::header_limit) {
        ec = {};
        co_return std::pair{Reply{http::status::request_header_fields_too_large, "Request Header Fields Too Large"},
                            false};
    }
    // ec stays set, so the caller drops this placeholder reply and closes.
    if (ec) co_return std::pair{Reply{http::status::ok, ""}, false};  // closed, timed out, or not HTTP

    const auto& head = parser.get();
    version = head.version();
    std::string path;
    Reply refusal = route_of(head, path);
    if (refusal.status != http::status::ok) co_return std::pair{std::move(refusal), false};
    // A copy, because `head` refers into the parser, whose message is moved out by release()
    // below.
    std::string target(head.target());
    if (auto refused = impl->check_request(path, parse_query(target))) co_return std::pair{std::move(*refused), false};

    // A chunked body may grow to the limit; a request with neither length nor chunks has no body.
    const std::size_t announced = parser.chunked() ? impl->max_body_bytes
                                                   : static_cast<std::size_t>(parser.content_length().value_or(0));
    // Held until this coroutine returns, so the share covers the handlers' running time as well as
    // the read.
    BodyBudget budget(*impl, announced);
    if (!budget.granted()) {
        SPDLOG_LOGGER_WARN(log(), "Request refused: too many request bodies in progress");
        co_return std::pair{Reply{http::status::service_unavailable, "Server busy"}, false};
    }
    stream.expires_after(kIdleTimeout);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // Reached by chunked bodies, whose size is not known until they have been read.
    if (ec == http::error::body_limit) {
        ec = {};
        SPDLOG_LOGGER_WARN(log(), "Request body over {} bytes refused", impl->max_body_bytes);
        co_return std::pair{Reply{http::status::payload_too_large, "Payload Too Large"}, false};
    }
    if (ec) co_return std::pair{Reply{http::status::ok, ""}, false};

    http::request<http::string_body> req = parser.release();
    const bool keep_alive = req.keep_alive();
    std::optional<std::string> body_signature;
    if (auto it = req.find(WebhookServer::kBodySignatureHeader); it != req.end()) {
        body_signature = std::string(it->value());
    }
    std::string body = std::move(req.body());
    Reply reply = co_await impl->handle(std::move(path), std::move(target), std::move(body_signature), std::move(body));
    co_return std::pair{std::move(reply), keep_alive};
}

// No temporaries inside the co_await expressions below: g++ 12 may destroy such a temporary twice when
// the statement is followed by a jump out of the loop.
asio::awaitable<void> serve_connection(std::shared_ptr<WebhookServer::Impl> impl, tcp::socket socket) {
    // `connection` is declared before `entry`, so the entry is destroyed first and the server's
    // map never keeps a pointer to a dead Connection.
    Connection connection(std::move(socket));
    ConnectionEntry entry(impl, &connection);
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    bool open = true;
    while (open) {
        // HTTP/1.1 is assumed for replies sent before a header could be parsed; serve_request then
        // sets the request's own version.
        unsigned version = 11;
        auto [reply, keep_alive] = co_await serve_request(impl, connection, buffer, version, ec);
        if (ec) break;  // closed, timed out, or not HTTP
        // The handlers may have outlasted the previous deadline, so the write needs a new one.
        connection.stream.expires_after(kIdleTimeout);
        co_await write_reply(connection.stream, version, keep_alive, std::move(reply), ec);
        open = !ec && keep_alive;
    }
    // Ends the sending side in order before the socket is destroyed; an error here no longer
    // matters.
    connection.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// The completion handler of the spawned coroutines: it logs what escapes from one connection, so
// the exception does not reach the thread that runs the executor.
void log_connection_end(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(log(), "Webhook connection error: {}", e.what());
    } catch (...) {
        SPDLOG_LOGGER_ERROR(log(), "Webhook connection error");
    }
}

constexpr std::chrono::milliseconds kFirstAcceptPause{10};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

// A condition that may repeat thousands of times a second is logged when it starts, and again only
// once it has stayed away for a minute.
class Episode {
public:
    bool starts() {
        const auto now = std::chrono::steady_clock::now();
        const bool fresh = !seen_ || now - last_ > std::chrono::minutes(1);
        seen_ = true;
        // Moves on every call, not just on logged ones, so a condition that recurs each second for
        // an hour is logged once.
        last_ = now;
        return fresh;
    }

private:
    bool seen_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// A failed accept (most often: no descriptor left) is retried after a pause that doubles up to a
// second, so the loop neither spins nor floods the log.
asio::awaitable<void> accept_loop(std::shared_ptr<WebhookServer::Impl> impl, std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<asio::steady_timer> pause) {
    auto executor = co_await asio::this_coro::executor;
    std::chrono::milliseconds backoff{0};
    Episode failing, full;
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // The normal way out: close_all has closed the acceptor.
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            if (failing.starts()) {
                SPDLOG_LOGGER_WARN(log(), "Accepting webhook connections failed: {}; pausing between attempts",
                                   ec.message());
            }
            // Out of descriptors: a connection that only waits gives one back for a real request.
            impl->shed_waiting_connection();
            // Successive failures pause 10, 20, 40 and so on up to 640 ms, then 1000 ms each time,
            // since 1280 is capped.
            backoff = std::min(kLongestAcceptPause, std::max(kFirstAcceptPause, backoff * 2));
            pause->expires_after(backoff);
            // The outcome in ec is not needed; whether the pause ran out or was cancelled, the
            // acceptor's state decides below.
            co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!acceptor->is_open()) co_return;
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        // Shedding is tried only at the limit. If it closes a waiting connection, the new one
        // takes its place; if all are busy, the new one is refused.
        if (impl->connections.size() >= impl->max_connections && !impl->shed_waiting_connection()) {
            if (full.starts()) {
                SPDLOG_LOGGER_WARN(log(), "Webhook connection limit of {} reached: refusing new connections",
                                   impl->max_connections);
            }
            socket.close(ec);
            continue;
        }
        // The coroutine gets its own shared_ptr to the state and owns the socket from here on.
        asio::co_spawn(executor, serve_connection(impl, std::move(socket)), log_connection_end);
    }
}

}  // namespace

WebhookServer::WebhookServer(std::string host, std::uint16_t port, std::optional<std::string> secret)
    : impl_(std::make_shared<Impl>(std::move(host), port, std::move(secret))) {}

// Only closes sockets and does not wait; the coroutines end later on their executor and release
// Impl then.
WebhookServer::~WebhookServer() { impl_->close_all(); }

MessageHandler WebhookServer::on_message(MessageHandler callback) {
    // Handlers are called in the order of registration, and one registered twice is called twice.
    impl_->message_handlers.push_back(callback);
    return callback;
}

std::function<EventHandler(EventHandler)> WebhookServer::on_event(std::string event_type) {
    // The returned registrar may outlive the server. The weak pointer keeps it from prolonging the
    // server's state; once that is gone, the handler is handed back unregistered. event_type must
    // be in lower case, because handle_webhook looks up the lower-cased name.
    std::weak_ptr<Impl> weak = impl_;
    return [weak, event_type = std::move(event_type)](EventHandler handler) {
        if (auto impl = weak.lock()) impl->event_handlers[event_type].push_back(handler);
        return handler;
    };
}

asio::awaitable<void> WebhookServer::start() {
    if (impl_->running) {
        SPDLOG_LOGGER_WARN(log(), "Server already running");
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    const std::string service = std::to_string(impl_->port);
    const auto endpoints =
        co_await resolver.async_resolve(impl_->host, service, tcp::resolver::passive, asio::use_awaitable);
    if (endpoints.empty()) throw boost::system::system_error(asio::error::host_not_found, "resolve " + impl_->host);
    // Only the first resolved address is bound, even when the host name has several.
    const tcp::endpoint endpoint = endpoints.begin()->endpoint();
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    acceptor->open(endpoint.protocol());
    // Must be set before bind, so that a restart can take the port while old connections are still
    // in TIME_WAIT.
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
    // Stored only after resolving, binding and listening have succeeded; an exception before this
    // leaves the server not running, and start() can be tried again.
    impl_->acceptor = acceptor;
    impl_->accept_pause = std::make_shared<asio::steady_timer>(executor);
    // For a configured port of 0 the system picks one, and only the bound socket knows which.
    impl_->bound_port = acceptor->local_endpoint().port();
    impl_->running = true;
    asio::co_spawn(executor, accept_loop(impl_, acceptor, impl_->accept_pause), log_connection_end);
    SPDLOG_LOGGER_INFO(log(), "Webhook server started on {}:{}", impl_->host, impl_->port);
}

asio::awaitable<void> WebhookServer::stop() {
    if (!impl_->running) co_return;
    // Does not wait for open connections: a handler that is running goes on to its end, and then
    // its reply fails on the closed socket.
    impl_->close_all();
    impl_->running = false;
    impl_->bound_port = 0;
    SPDLOG_LOGGER_INFO(log(), "Webhook server stopped");
}

bool WebhookServer::is_running() const {
    return impl_->running;
}

const std::string& WebhookServer::host() const {
    return impl_->host;
}

std::uint16_t WebhookServer::port() const {
    // After start() with port 0 this gives the port the system chose; before that, or after
    // stop(), the configured one.
    return impl_->running ? impl_->bound_port : impl_->port;
}

WebhookHandler& WebhookServer::handler() {
    return impl_->handler;
}

void WebhookServer::set_max_body_bytes(std::size_t limit) {
    impl_->max_body_bytes = limit;
}

void WebhookServer::set_max_connections(std::size_t limit) {
    // At least 1, since a limit of 0 would refuse every connection. Lowering the limit closes
    // nothing by itself; it takes effect at the next accept.
    impl_->max_connections = std::max<std::size_t>(1, limit);
}

void WebhookServer::set_max_bodies_in_flight(std::size_t bytes) {
    // Keep this at or above max_body_bytes: a chunked request reserves that full amount and would
    // otherwise always be answered with 503.
    impl_->max_bodies_in_flight = bytes;
}

void WebhookServer::set_clock(std::function<std::int64_t()> now) {
    // Must be callable and return Unix seconds; it is asked once for each request whose signature
    // was accepted.
    impl_->now = std::move(now);
}

std::size_t WebhookServer::open_connections() const {
    return impl_->connections.size();
}

asio::awaitable<std::shared_ptr<WebhookServer>> run_server(std::string host, std::uint16_t port,
                                                           std::optional<std::string> secret,
                                                           MessageHandler message_handler,
                                                           std::map<std::string, EventHandler> event_handlers) {
    auto server = std::make_shared<WebhookServer>(std::move(host), port, std::move(secret));
    if (message_handler) server->on_message(std::move(message_handler));
    // Callbacks are registered before start(), so the first request already finds them.
    for (auto& [type, handler] : event_handlers) server->on_event(type)(std::move(handler));
    co_await server->start();
    // The caller must keep this pointer: when the last copy goes, the destructor closes the
    // server.
    co_return server;
}

}  // namespace tovalin::weixin
