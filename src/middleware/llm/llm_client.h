#pragma once
// The one way the application talks to language models. A client reads the active model profile,
// turns chat messages (plus optional tool schemas) into a request that fits the model's context window,
// sends it through the provider layer with retries behind a circuit breaker, and answers an
// LLMResponse, or streams LLMStreamChunks to a sink. Tool calls that a model wrote into its text are
// recovered, and raw tool-call markup never reaches the caller.
//
// Each owner (window, agent, skill gateway...) makes its own client; a process-wide one serves
// chat_completions_async. A client is used from its owner's loop; its breaker is safe across threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "middleware/llm/llm_records.h"
#include "middleware/llm/message_preparation.h"  // _prepare_messages
#include "middleware/llm/llm_retry.h"

namespace tovalin::config {
class ConfigManager;
}

namespace tovalin::llm {

struct RawTokenConfig {
    bool retry_on_raw_tokens = true;
    int max_raw_token_retries = 1;
};

// The smallest reply limit the client computes for a request.
inline constexpr std::int64_t MIN_OUTPUT_TOKENS = 256;

// Time as the client sees it; tests replace both so that back-off and the breaker run without waiting.
struct LLMClientClock {
    Sleeper sleep;                    // empty: the event loop's timer
    CircuitBreaker::Clock wall_time;  // empty: the system clock
};

// Receives each streamed piece, on the caller's loop.
using StreamSink = std::function<void(LLMStreamChunk)>;

// The model string for the provider layer: an explicit provider prefix first, then OpenRouter by its
// address, then a model the registry knows, then an OpenAI-compatible base address.
std::string model_string(std::string_view model, std::string_view provider_prefix, std::string_view base_url);


class LLMClient {
public:
    // Loads the active profile at once (`config_manager` defaults to g_config, loaded when it is not).
    // Fails as loading fails: std::invalid_argument when no profile is active.
    explicit LLMClient(config::ConfigManager* config_manager = nullptr, RetryConfig retry_config = {},
                       CircuitBreakerConfig circuit_config = {}, RawTokenConfig raw_token_config = {},
                       LLMClientClock clock = {});
    ~LLMClient();
    LLMClient(const LLMClient&) = delete;
    LLMClient& operator=(const LLMClient&) = delete;

    // Loads the active profile again (after a model switch or a settings change).
    void reload_config();

    // One completion. `messages` in the chat-completions shape; `tools` a list of function schemas or
    // null; `system` goes first when given; `kwargs` are passed to the provider (max_tokens is only
    // ever lowered to what fits). Throws the LLMException family.
    boost::asio::awaitable<LLMResponse> async_chat(Json messages, Json tools = nullptr,
                                                   std::optional<std::string> system = std::nullopt,
                                                   Json kwargs = Json::object());

    // A streamed completion: each piece goes to `sink` as it is ready. No retry and no breaker. Throws
    // the LLMException family; a cancelled caller sees asio's operation_aborted and the transfer ends.
    boost::asio::awaitable<void> async_stream_chat(Json messages, Json tools, std::optional<std::string> system,
                                                   Json kwargs, StreamSink sink);

    // The request sent for these prepared messages (exposed for tests and diagnostics; never logged,
    // since it carries the key).
    Json build_request(const Json& messages, const Json& tools, const Json& kwargs, bool stream) const;

    // The loaded profile. reload_config() replaces it whole, so a request that is under way keeps the
    // profile it started with, whichever thread reloads.
    struct Profile {
        std::string name;  // the profile's key in the configuration
        std::string model;
        std::string api_key;
        std::string base_url;
        std::string provider_prefix;
        std::int64_t context_window = 100000;  // the effective window
        std::int64_t max_tokens = 4096;
        double temperature = 0.7;
        std::int64_t timeout = 120;
        Json extra_headers = Json::object();
        Json extra_body = Json::object();
    };
    std::shared_ptr<const Profile> profile() const;

    std::string model() const { return profile()->model; }
    std::string base_url() const { return profile()->base_url; }
    std::string provider_prefix() const { return profile()->provider_prefix; }
    std::int64_t context_window() const { return profile()->context_window; }
    std::int64_t max_tokens() const { return profile()->max_tokens; }
    double temperature() const { return profile()->temperature; }
    std::int64_t timeout() const { return profile()->timeout; }
    Json extra_headers() const { return profile()->extra_headers; }
    Json extra_body() const { return profile()->extra_body; }
    bool has_api_key() const { return !profile()->api_key.empty(); }

    const RetryConfig& retry_config() const { return retry_config_; }
    const RawTokenConfig& raw_token_config() const { return raw_token_config_; }
    CircuitBreaker& circuit_breaker() { return breaker_; }

private:
    void load_profile();
    static Json build_request(const Profile& profile, Json messages, Json tools, const Json& kwargs, bool stream);
    boost::asio::awaitable<Json> call_provider(std::shared_ptr<const Json> request, std::string model);

    config::ConfigManager* config_manager_;
    RetryConfig retry_config_;
    RawTokenConfig raw_token_config_;
    Sleeper sleep_;
    CircuitBreaker breaker_;

    mutable std::mutex profile_mutex_;
    std::shared_ptr<const Profile> profile_;
};

// The one-shot completion on the process-wide client (made on first use): the reply's text, or "".
boost::asio::awaitable<std::string> chat_completions_async(std::optional<std::string> system, Json messages,
                                                           std::optional<std::int64_t> max_tokens = std::nullopt);

// The same for code without an event loop: runs on a loop of its own thread and waits for it.
std::string chat_completions(std::optional<std::string> system, Json messages);

// Reloads the process-wide client's profile when that client exists.
void reload_llm_config();

// The process-wide client, made on first use (concurrent first calls make one).
std::shared_ptr<LLMClient> global_llm_client();

// Forgets the process-wide client (tests, and shutdown before the configuration goes away).
void reset_global_llm_client();

}  // namespace tovalin::llm
