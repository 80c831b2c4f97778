/*
 * Answers questions about models from a JSON table that is read on first use and then kept in
 * memory. One process-wide Registry holds the path, the parsed entries and a loaded flag, all
 * guarded by its mutex. lookup_model loads the table when the flag is down, and
 * set_model_registry_path lowers the flag so that the next lookup reads the new file.
 */
#include "middleware/llm/providers/model_registry.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace tovalin::llm::providers {

namespace {

struct Registry {
    std::mutex mutex;
    std::filesystem::path path;  // empty: the packaged table
    bool loaded = false;
    // std::less<> lets find() take a string_view without building a std::string for each lookup.
    std::map<std::string, ModelInfo, std::less<>> models;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Zero, negative, missing and non-integer limits all come out as unknown, so 8192.0 is not
// accepted where 8192 is.
std::optional<std::int64_t> positive(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    auto value = it->get<std::int64_t>();
    return value > 0 ? std::optional(value) : std::nullopt;
}

// The caller must hold r.mutex, as this function does not lock.
void load_locked(Registry& r) {
    // Set before reading, so a missing or broken file is logged once and leaves an empty table
    // instead of being tried again on each lookup.
    r.loaded = true;
    r.models.clear();
    auto path = r.path.empty() ? utils::resources_dir() / "llm" / "model_registry.json" : r.path;
    auto log = get_logger("middleware.llm.providers");
    const auto text = utils::read_regular_file(path);
    if (!text) {
        SPDLOG_LOGGER_WARN(log, "Model registry not found: {}", path.string());
        return;
    }
    const auto table = utils::json_parse_unordered(*text).value_or(nlohmann::json());
    if (!table.is_object() || !table.contains("models") || !table["models"].is_object()) {
        SPDLOG_LOGGER_WARN(log, "Model registry is not readable: {}", path.string());
        return;
    }
    for (const auto& [name, entry] : table["models"].items()) {
        if (!entry.is_object()) continue;
        ModelInfo info;
        info.provider = entry.value("provider", "");
        info.max_input_tokens = positive(entry, "max_input_tokens");
        info.max_output_tokens = positive(entry, "max_output_tokens");
        info.max_tokens = positive(entry, "max_tokens");
        r.models.emplace(name, std::move(info));
    }
}

}  // namespace

std::optional<ModelInfo> lookup_model(std::string_view model) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.loaded) load_locked(r);
    auto it = r.models.find(model);
    if (it == r.models.end()) return std::nullopt;
    // Returned as a copy made under the lock, so a later reload cannot pull the entry away from
    // the caller.
    return it->second;
}

void set_model_registry_path(std::filesystem::path path) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.path = std::move(path);
    r.loaded = false;
}

}  // namespace tovalin::llm::providers
