/*
 * Holds the fixed table of built-in providers and answers lookups in it, with a plain fallback row
 * for a route whose provider is not listed. It also decides which request fields are kept for the
 * layer itself. All data here is constant, so the functions need no call order.
 */
#include "middleware/llm/providers/provider_table.h"

#include <set>

namespace tovalin::llm::providers {

namespace {

using enum ApiStyle;
using enum AuthHeader;
using enum DroppedParameters;

// Rows are filled by position, so their values must follow the field order of ProviderInfo. An
// empty key variable means the row names no environment variable for a key.
constexpr ProviderInfo kProviders[] = {
    // name          default address                   key variable          API style           auth       usage  dropped
    {"openai",      "https://api.openai.com/v1",   "OPENAI_API_KEY",     chat_completions,   bearer,    true,  openai_reasoning},
    {"openrouter",  "https://openrouter.ai/api/v1", "OPENROUTER_API_KEY", chat_completions,   bearer,    true,  none},
    {"deepseek",    "https://api.deepseek.com",     "DEEPSEEK_API_KEY",   chat_completions,   bearer,    true,  none},
    {"ollama",      "http://localhost:11434/v1",    "",                   chat_completions,   bearer,    false, none},
    {"ollama_chat", "http://localhost:11434/v1",    "",                   chat_completions,   bearer,    false, none},
    {"anthropic",   "https://api.anthropic.com",    "ANTHROPIC_API_KEY",  anthropic_messages, x_api_key, false, none},
};

constexpr ProviderInfo kUserAdded = {"", "", "", chat_completions, bearer, false, none};

}  // namespace

// Matches the exact, case-sensitive name. The returned pointer refers to the static table and
// stays valid for the program's lifetime.
const ProviderInfo* find_provider(std::string_view name) {
    for (const auto& p : kProviders)
        if (p.name == name) return &p;
    return nullptr;
}

// Never fails: an unknown provider name gets the fallback row, whose name and default address are
// empty, so those must come from the route.
const ProviderInfo& provider_info(const ProviderRoute& route) {
    const ProviderInfo* info = find_provider(route.provider);
    return info ? *info : kUserAdded;
}

bool is_control_field(std::string_view key) {
// The transparent comparator std::less<> lets a string_view be looked up without building a
// std::string. A field missing from this set is not recognised as a control field.
static const std::set<std::string, std::less<>> kControlFields = {
        "model", "messages", "stream", "timeout", "total_timeout", "api_key", "base_url", "api_base", "extra_headers", "extra_body",
        "drop_params", "provider", "provider_model"};

    return kControlFields.contains(key);
}

}  // namespace tovalin::llm::providers
