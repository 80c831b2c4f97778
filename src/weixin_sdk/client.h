#pragma once
// The asynchronous client of the bot HTTP interface. Every call is a JSON POST under "ilink/bot/"
// carrying the bot token as a bearer token. The client starts no thread: each operation is an awaitable
// on the caller's loop, and close() aborts the requests in flight (a later request opens a new session).
//
//   WeixinClient client({.base_url = url, .token = token});
//   auto stream = client.poll_messages();
//   for (;;) { WeixinMessage m = co_await stream.next(); ... }

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "weixin_sdk/api/config_cache.h"
#include "weixin_sdk/api/session_guard.h"
#include "weixin_sdk/exceptions.h"
#include "weixin_sdk/messaging/commands.h"
#include "weixin_sdk/messaging/debug_mode.h"
#include "weixin_sdk/retry.h"
#include "weixin_sdk/storage/sync_buffer.h"
#include "weixin_sdk/types.h"

namespace tovalin::weixin {

inline constexpr const char* SDK_VERSION = "1.0.0";
inline constexpr int DEFAULT_LONG_POLL_TIMEOUT_MS = 35000;
// The longest long-poll time-out a server may ask for.
inline constexpr int MAX_LONG_POLL_TIMEOUT_MS = 4 * DEFAULT_LONG_POLL_TIMEOUT_MS;
inline constexpr int DEFAULT_API_TIMEOUT_MS = 15000;
inline constexpr int DEFAULT_CONFIG_TIMEOUT_MS = 10000;  // sendtyping and getconfig; not adjustable
// The public bot interface (the same as the default of the "im.wechat.base_url" setting).
inline constexpr const char* DEFAULT_BASE_URL = "https://ilinkai.weixin.qq.com";
inline constexpr const char* CDN_BASE_URL = "https://ilinkai.weixin.qq.com/c2c";

// A reply that is not JSON. A processing failure, not a WeixinError.
class ReplyParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WeixinClientOptions {
    std::string base_url;
    std::optional<std::string> token{};
    int timeout_ms = DEFAULT_API_TIMEOUT_MS;               // sendmessage and getuploadurl
    int long_poll_timeout_ms = DEFAULT_LONG_POLL_TIMEOUT_MS;  // replaced later by the server's wish
    std::optional<std::string> route_tag{};
    // Retry settings (max_attempts, base_delay, max_delay, retryable_exceptions, exponential_base, jitter,
    // use_circuit_breaker (false unless set), circuit_failure_threshold, circuit_recovery_timeout).
    // Null or {}: no retry.
    nlohmann::json retry_config = nullptr;
    std::shared_ptr<SessionGuard> session_guard{};
    std::shared_ptr<SyncBufferManager> sync_buffer_manager{};
    std::shared_ptr<ConfigCache> config_cache{};        // a new one with default settings when null
    std::shared_ptr<DebugModeManager> debug_manager{};  // a new one when null

    // Test seams: the pause used by retries and by the stream after an error, the breaker's clock and
    // the jitter's random source.
    AsyncSleep sleep{};
    MonotonicClock breaker_clock{};
    UniformSource random{};
};

class MessageStream;

class WeixinClient {
public:
    explicit WeixinClient(WeixinClientOptions options);
    WeixinClient(const WeixinClient&) = delete;
    WeixinClient& operator=(const WeixinClient&) = delete;
    ~WeixinClient();

    const std::string& base_url() const { return base_url_; }
    const std::string& channel_version() const { return channel_version_; }
    int timeout_ms() const { return timeout_ms_; }
    int long_poll_timeout_ms() const { return long_poll_timeout_ms_; }

    void set_account_id(std::string account_id);
    const std::optional<std::string>& account_id() const { return account_id_; }

    // Opens the HTTP session (requests also open one when there is none).
    void open();
    // Closes the session: requests in flight on it fail as transport failures.
    void close();
    bool is_open() const { return session_ != nullptr; }

    // The headers of one request, in order: Content-Type, AuthorizationType, Content-Length,
    // X-WECHAT-UIN (a fresh random number), Authorization (with a token), X-SKRouteTag (with a tag).
    std::vector<std::pair<std::string, std::string>> build_headers(std::string_view body) const;

    // One POST of `body` (JSON text) to `endpoint`, with retries when retry settings were given.
    // Answers the reply text of a 200; raises WeixinAuthError (401), WeixinAPIError (other statuses,
    // transport failures, an open breaker) or WeixinTimeoutError.
    boost::asio::awaitable<std::string> request(std::string endpoint, std::string body, int timeout_ms,
                                                std::string label);

    // Raises WeixinSessionPausedError while the session guard holds this client's account.
    void check_session();
    bool _handle_session_error(std::int64_t error_code);

    // One long poll. A time-out answers an empty reply carrying the sent cursor.
    boost::asio::awaitable<GetUpdatesResp> get_updates(std::string get_updates_buf = "");

    // The endless message stream. The client must outlive it; one stream per client at a time.
    MessageStream poll_messages(std::string initial_cursor = "",
                                std::optional<std::string> resume_from_cursor = std::nullopt,
                                int auto_save_interval = 10);

    bool save_sync_state();
    bool clear_sync_state();
    std::optional<std::string> load_sync_state();
    const std::optional<std::string>& current_cursor() const { return current_cursor_; }

    // ---- sending, typing and bot configuration ----

    // Posts one message; the reply body is not read beyond recognising an expired session.
    boost::asio::awaitable<SendMessageResp> send_message(SendMessageReq req);
    // Sends one text item; answers the message's client id. A caller that may send the same message
    // again (its response was lost) passes the same `client_id` each time, so the platform can drop
    // the repeat; without one the message gets a fresh id.
    boost::asio::awaitable<std::string> send_text(std::string to_user_id, std::string text,
                                                  std::optional<std::string> context_token = std::nullopt,
                                                  std::optional<std::string> client_id = std::nullopt);
    boost::asio::awaitable<std::string> send_text_with_debug(std::string to_user_id, std::string text,
                                                             std::optional<std::string> context_token = std::nullopt,
                                                             bool inject_debug = true);
    std::string inject_debug_info(const std::string& text) const;
    std::string get_debug_timing_trace() const;
    void clear_debug_timing();

    // A non-zero ret is answered, not raised.
    boost::asio::awaitable<SendTypingResp> send_typing(std::string ilink_user_id, std::string typing_ticket,
                                                       int status = 1);
    // With a user id one direct request; without, the configuration cache answers.
    boost::asio::awaitable<GetConfigResp> get_config(std::optional<std::string> user_id = std::nullopt);
    boost::asio::awaitable<GetConfigResp> refresh_config(std::optional<std::string> user_id = std::nullopt);
    void invalidate_config_cache();
    ConfigCache& config_cache() { return *config_cache_; }

    boost::asio::awaitable<GetUploadUrlResp> get_upload_url(GetUploadUrlReq req);

    // Encrypted media (each makes a MediaSender for this client); answer the media message's client id.
    // A send tried again passes the same `client_id` each time (see send_text).
    boost::asio::awaitable<std::string> send_image(std::string to_user_id, std::string image_path,
                                                   std::string caption = "",
                                                   std::optional<std::string> context_token = std::nullopt,
                                                   std::optional<std::string> client_id = std::nullopt);
    boost::asio::awaitable<std::string> send_video(std::string to_user_id, std::string video_path,
                                                   std::string caption = "",
                                                   std::optional<std::string> context_token = std::nullopt,
                                                   std::optional<std::string> client_id = std::nullopt);
    boost::asio::awaitable<std::string> send_file(std::string to_user_id, std::string file_path,
                                                  std::string caption = "",
                                                  std::optional<std::string> context_token = std::nullopt,
                                                  std::optional<std::string> client_id = std::nullopt);
    boost::asio::awaitable<std::string> send_voice(std::string to_user_id, std::string voice_path,
                                                   std::int64_t duration_ms = 0,
                                                   std::optional<std::string> context_token = std::nullopt);

    // A message as this client sends it: recipient, the given client id (else a fresh one), BOT, FINISH,
    // one item, the token.
    static WeixinMessage build_outgoing(std::string to_user_id, MessageItem item,
                                        std::optional<std::string> context_token,
                                        std::optional<std::string> client_id = std::nullopt);

    void set_context_token(const std::string& account_id, const std::string& user_id, const std::string& token);
    std::optional<std::string> get_context_token(const std::string& account_id, const std::string& user_id) const;
    void clear_context_tokens(const std::string& account_id);

    WeixinClient& set_slash_command_registry(std::shared_ptr<SlashCommandRegistry> registry);
    const std::shared_ptr<SlashCommandRegistry>& get_slash_command_registry() const { return registry_; }
    bool is_slash_command(std::string_view text) const;
    // Sets `client` and, when missing, `account_id` in the given context (a new one when null).
    boost::asio::awaitable<std::optional<std::string>> process_slash_command(std::string text,
                                                                             CommandContext* context = nullptr);

    DebugModeManager& debug_manager() { return *debug_manager_; }
    const std::shared_ptr<SessionGuard>& session_guard() const { return session_guard_; }
    const std::shared_ptr<SyncBufferManager>& sync_buffer_manager() const { return sync_buffer_manager_; }
    const std::optional<RetryConfig>& retry_settings() const { return retry_; }
    CircuitBreaker* circuit_breaker() { return breaker_ ? breaker_.get() : nullptr; }

    // The body framing every operation uses: one line, ", " and ": ", non-ASCII escaped.
    static std::string dump_body(const Value& body);
    Value base_info() const;

    struct Session;

private:
    friend class MessageStream;

    boost::asio::awaitable<std::string> single_request(std::string endpoint, std::string body, int timeout_ms,
                                                       std::string label);
    boost::asio::awaitable<std::string> retrying_request(std::string endpoint, std::string body, int timeout_ms,
                                                         std::string label);
    boost::asio::awaitable<void> pause(double seconds);
    bool debug_timing() const;
    boost::asio::awaitable<GetConfigResp> fetch_config(std::optional<std::string> user_id);
    // Raises the paused (guarded account) or expired error for a reply whose errcode is -14.
    void raise_if_session_expired(const Value& reply);

    std::string base_url_;
    std::optional<std::string> token_;
    int timeout_ms_;
    int long_poll_timeout_ms_;
    std::optional<std::string> route_tag_;
    std::string channel_version_ = "unknown";
    std::optional<RetryConfig> retry_;
    std::unique_ptr<CircuitBreaker> breaker_;
    std::shared_ptr<SessionGuard> session_guard_;
    std::shared_ptr<SyncBufferManager> sync_buffer_manager_;
    std::shared_ptr<DebugModeManager> debug_manager_;
    std::shared_ptr<ConfigCache> config_cache_;
    std::shared_ptr<SlashCommandRegistry> registry_;
    std::map<std::string, std::string> context_tokens_;
    AsyncSleep sleep_;
    std::optional<std::string> account_id_;
    std::optional<std::string> current_cursor_;
    int messages_since_save_ = 0;
    std::shared_ptr<Session> session_;
};

// Pull-style message stream: each next() answers one message, polling as long as needed. A message
// counts as delivered only when the consumer asks for the next one. It ends only by raising
// WeixinSessionExpiredError or WeixinSessionPausedError (every later next() raises it again); other
// failures are logged and the same cursor is polled again a second later.
class MessageStream {
public:
    boost::asio::awaitable<WeixinMessage> next();

private:
    friend class WeixinClient;
    MessageStream(WeixinClient& client, std::string start_cursor, int auto_save_interval);
    void deliver_counted();
    void finish_batch();

    WeixinClient* client_;
    int auto_save_interval_;
    std::string cursor_;
    std::optional<GetUpdatesResp> batch_;
    std::size_t index_ = 0;
    bool outstanding_ = false;
    std::exception_ptr ended_;
};

}  // namespace tovalin::weixin
