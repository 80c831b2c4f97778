#pragma once
// What we know about well-known models: their provider, context window and reply limit. The table is
// the packaged resource llm/model_registry.json (one entry per model name as the provider spells it;
// OpenRouter's "vendor/model" names included).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovalin::llm::providers {

struct ModelInfo {
    std::string provider;  // "openai", "anthropic", "deepseek", "openrouter", "ollama"
    std::optional<std::int64_t> max_input_tokens;
    std::optional<std::int64_t> max_output_tokens;
    std::optional<std::int64_t> max_tokens;  // the reply limit, as providers document it
};

// The entry for exactly this name; nullopt when the table does not know it (or could not be read,
// which is logged once).
std::optional<ModelInfo> lookup_model(std::string_view model);

// Reads the table from another file (tests); an empty path goes back to the packaged one.
void set_model_registry_path(std::filesystem::path path);

}  // namespace tovalin::llm::providers
