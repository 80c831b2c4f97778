#pragma once
// The providers the layer knows, one row each: where they live, where their key comes from, which API
// they speak, how they take the key, what they must be asked for and which parameters they refuse.
// Behaviour that differs by provider is read from these columns, never from the provider's name.

#include <string>
#include <string_view>

namespace tovalin::llm::providers {

enum class ApiStyle { chat_completions, anthropic_messages };

struct ProviderRoute {
    std::string provider;   // "openai", "openrouter", "deepseek", "ollama", "ollama_chat", "anthropic", or one
                            // the user added (an OpenAI-compatible endpoint)
    std::string api_model;  // the name the provider expects
    std::string url;        // the endpoint the request is posted to
    ApiStyle style = ApiStyle::chat_completions;
    bool default_address = true;  // the provider's own endpoint, not a configured base address
};

enum class AuthHeader {
    bearer,     // "Authorization: Bearer <key>"
    x_api_key,  // "x-api-key: <key>"
};

// Parameters left out when a request asks to drop what the provider refuses (beyond what every
// chat-completions endpoint gets: parallel_tool_calls without tools).
enum class DroppedParameters {
    none,
    openai_reasoning,  // its reasoning models (o1, o3, o4, gpt-5): sampling parameters, and max_tokens
                       // renamed max_completion_tokens
};

struct ProviderInfo {
    std::string_view name;
    std::string_view default_base;
    std::string_view key_variable;  // read when the profile has no key
    ApiStyle style;
    AuthHeader auth;
    bool stream_usage_option;  // sends a stream's usage only when asked ("stream_options"), at its own address
    DroppedParameters dropped;
};

// The row of a built-in provider; nullptr for any other name.
const ProviderInfo* find_provider(std::string_view name);

// The row that decides a route's behaviour: its provider's, or for a provider the user added (an
// OpenAI-compatible endpoint) the plain one: Bearer key, nothing asked, nothing dropped.
const ProviderInfo& provider_info(const ProviderRoute& route);

// Request fields that steer the layer (model, messages, stream, timeout, api_key, base_url, api_base,
// extra_headers, extra_body, drop_params, provider, provider_model); they never reach a provider's body.
bool is_control_field(std::string_view key);

}  // namespace tovalin::llm::providers
