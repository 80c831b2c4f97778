#pragma once
// The bot client's own webhook receiver: a small HTTP server for the callbacks the WeChat platform
// pushes (messages and events posted as JSON). Every request must carry a valid signature made with the
// shared secret; a signed body becomes a WebhookMessage or WebhookEvent record and is handed to the
// handlers the program registered.
//
// Routes (GET and POST alike; every answer is plain text):
//   /webhook  signature check, then event and message dispatch        -> 200 "OK"
//   /verify   echo of the JSON body's "echostr" to a signed request    -> 200 <echostr>
// Bodies above max_body_bytes (1 MiB by default) are refused with 413 before they are read.
//
// The server listens on every interface by default, because the platform must reach it; the secret is
// therefore mandatory: without one every request is refused. The query's SHA-1 signature covers only the
// secret, timestamp and nonce, never the body, and it travels in the URL. So that a captured URL cannot
// be used again, a request is refused when its timestamp lies more than 300 s from the server's clock or
// its nonce was already seen within that window; a peer that also sends "X-Webhook-Signature" (the
// HMAC-SHA256 of timestamp, nonce and body, see verify_hmac_signature) has its body covered too. Without
// that header the body itself is not authenticated: whoever sees a fresh signed URL first can post any
// body with it once.
//
// Signatures are checked from the request line and headers before any body is read; bodies of requests
// in progress are bounded in total, and open connections are capped (past the cap the oldest connection
// that waits for a request is closed). When the process runs out of descriptors the accept loop pauses
// (up to a second) instead of spinning, and says so once per episode.
//
// The server runs on the event loop that calls start(); each request is handled on that loop, its
// handlers one after another before the answer is sent. Registration and dispatch share that loop.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "weixin_sdk/exceptions.h"

namespace tovalin::weixin {

enum class WebhookEventType : int { SUBSCRIBE = 1, UNSUBSCRIBE = 2, SCAN = 3, LOCATION = 4, CLICK = 5, VIEW = 6 };

// Text fields take a JSON text as it is (a number or flag as its JSON text); whole-number fields take a
// JSON integer, else stay empty. `raw_data` always holds the body as received.
struct WebhookMessage {
    std::string msg_type;  // lower-cased "msg_type", empty when absent
    std::optional<std::string> from_user_name;
    std::optional<std::string> from_user_id;
    std::optional<std::string> to_user_name;
    std::optional<std::string> to_user_id;
    std::optional<std::int64_t> create_time;
    std::optional<std::int64_t> msg_id;
    std::optional<std::string> content;
    std::optional<std::string> media_id;
    std::optional<std::string> pic_url;
    std::optional<std::string> format;
    std::optional<std::string> thumb_media_id;
    std::optional<std::string> event;      // never filled from a body
    std::optional<std::string> event_key;  // never filled from a body
    nlohmann::ordered_json raw_data = nlohmann::ordered_json::object();
};

struct WebhookEvent {
    std::string event_type;  // lower-cased "event", empty when absent
    std::optional<std::string> from_user_name;
    std::optional<std::string> from_user_id;
    std::optional<std::string> to_user_name;
    std::optional<std::string> to_user_id;
    std::optional<std::int64_t> create_time;
    std::optional<std::string> event_key;
    std::optional<std::string> ticket;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<double> precision;
    nlohmann::ordered_json raw_data = nlohmann::ordered_json::object();
};

using MessageHandler = std::function<boost::asio::awaitable<void>(WebhookMessage)>;
using EventHandler = std::function<boost::asio::awaitable<void>(WebhookEvent)>;

// Offered to callers that verify signatures themselves; the receiver never raises it.
class SignatureVerificationError : public WeixinError {
public:
    using WeixinError::WeixinError;
};

// Signature checks and body parsing, with the shared secret (never logged).
class WebhookHandler {
public:
    explicit WebhookHandler(std::optional<std::string> secret = std::nullopt);

    // SHA-1 of the key (the token when given, else the secret), the timestamp and the nonce, sorted and
    // joined, as lower-case hex, compared in constant time. False without a key.
    bool verify_signature(std::string_view signature, std::string_view timestamp, std::string_view nonce,
                          std::optional<std::string_view> token = std::nullopt) const;
    // HMAC-SHA256 under the secret of timestamp + nonce + data, as lower-case hex. Without data the
    // secret itself is signed, which gives one fixed signature that proves nothing about a request:
    // do not rely on that form. False without a secret.
    bool verify_hmac_signature(std::string_view signature, std::optional<std::string_view> timestamp = std::nullopt,
                               std::optional<std::string_view> nonce = std::nullopt,
                               std::optional<std::string_view> data = std::nullopt) const;

    // For the five message types ("text", "image", "voice", "video", "file") the body is also read as a
    // bot message record, stored in the body under "weixin_message"; when that fails a warning is
    // logged and the message is still answered. Throws std::invalid_argument when "msg_type" is not text.
    WebhookMessage parse_message(nlohmann::ordered_json& data) const;
    WebhookEvent parse_event(const nlohmann::ordered_json& data) const;

    bool has_secret() const { return secret_.has_value() && !secret_->empty(); }

private:
    std::optional<std::string> secret_;
};

// Freshness of signed requests: the timestamp must lie within the window of the clock, and each nonce
// is accepted once within it. Seen nonces are kept up to `capacity`; past it the oldest is forgotten.
class ReplayGuard {
public:
    enum class Verdict { fresh, stale, replayed };

    explicit ReplayGuard(std::int64_t window_seconds = 300, std::size_t capacity = 65536);

    // `timestamp` is the peer's decimal Unix time; anything else is stale. A fresh request's nonce is
    // remembered.
    Verdict admit(std::string_view timestamp, std::string_view nonce, std::int64_t now);
    std::size_t remembered() const { return expiry_.size(); }

private:
    std::int64_t window_;
    std::size_t capacity_;
    std::map<std::string, std::int64_t, std::less<>> expiry_;  // nonce -> end of its window
    std::deque<std::pair<std::int64_t, std::string>> order_;   // in the order seen
};

class WebhookServer {
public:
    static constexpr std::size_t kDefaultMaxBodyBytes = 1u << 20;
    static constexpr std::size_t kDefaultMaxConnections = 512;
    static constexpr std::size_t kDefaultMaxBodiesInFlight = 16u << 20;
    static constexpr const char* kBodySignatureHeader = "X-Webhook-Signature";

    explicit WebhookServer(std::string host = "0.0.0.0", std::uint16_t port = 8080,
                           std::optional<std::string> secret = std::nullopt);
    ~WebhookServer();
    WebhookServer(const WebhookServer&) = delete;
    WebhookServer& operator=(const WebhookServer&) = delete;

    // Appends a message handler (run in registration order) and answers it.
    MessageHandler on_message(MessageHandler callback);
    // Answers a function that appends the handler it is given to the handlers of `event_type` and
    // answers that handler. Events are matched by their lower-cased name, so a name with capitals
    // never matches.
    std::function<EventHandler(EventHandler)> on_event(std::string event_type);

    // Starts listening on the calling coroutine's executor. Throws boost::system::system_error when the
    // address cannot be bound, and stays stopped. A second start while running only logs a warning.
    boost::asio::awaitable<void> start();
    // Stops listening and closes open connections; nothing when stopped. It may be started again.
    boost::asio::awaitable<void> stop();

    bool is_running() const;
    const std::string& host() const;
    // The port listened on while running (the one the system chose when constructed with 0).
    std::uint16_t port() const;
    WebhookHandler& handler();

    void set_max_body_bytes(std::size_t limit);
    void set_max_connections(std::size_t limit);
    // Total of the bodies of all requests being read or handled at once.
    void set_max_bodies_in_flight(std::size_t bytes);
    // Seconds since the Unix epoch, for the freshness check (the system clock by default).
    void set_clock(std::function<std::int64_t()> now);
    std::size_t open_connections() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Makes a server, registers the handlers given, starts it and answers it running.
boost::asio::awaitable<std::shared_ptr<WebhookServer>> run_server(
    std::string host = "0.0.0.0", std::uint16_t port = 8080, std::optional<std::string> secret = std::nullopt,
    MessageHandler message_handler = {}, std::map<std::string, EventHandler> event_handlers = {});

}  // namespace tovalin::weixin
