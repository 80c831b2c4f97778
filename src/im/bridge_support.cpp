/*
 * Answers small questions for the chat bridges and carries a bridge's sender-to-session map from
 * one run to the next. bridge_sessions_file gives the path that load_bridge_sessions and
 * save_bridge_sessions work on: loading fills the bridge's cache, saving dumps it with the
 * platform prefix cut off. Both turn a std::exception into a logged warning, so a bad file does
 * not keep a bridge from starting or stopping. The allow-list comes from the shared configuration,
 * which is loaded on first need.
 */
#include "im/bridge_support.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "middleware/config/config_manager.h"
#include "utils/file_io.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace tovalin::im {

bool blank_text(std::string_view text) { return utils::py_strip(text).empty(); }

std::string named_text(const Json& values, const char* key, const char* fallback) {
    if (!values.is_object()) return fallback;
    const auto it = values.find(key);
    // The fallback covers a missing key and a value of another type, such as a number; an empty
    // string that is present comes back empty.
    return it != values.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

bool sender_in_allow_list(std::string_view platform, const std::string& sender_id) {
    if (!config::g_config.is_loaded()) config::g_config.load();
    const auto list = config::g_config.get("im." + std::string(platform) + ".allowed_senders");
    // An empty list admits everyone, while [42] admits nobody: it is not empty, yet holds no
    // string to match.
    if (!list.is_array() || list.empty()) return true;
    return std::any_of(list.begin(), list.end(),
                       [&](const Json& item) { return item.is_string() && item.get<std::string>() == sender_id; });
}

fs::path bridge_sessions_file(const std::optional<fs::path>& workspace_dir, const char* file_name) {
    const fs::path folder = workspace_dir ? *workspace_dir : config::g_config.get_workspace_dir();
    return fs::absolute(folder) / file_name;
}

std::optional<std::size_t> load_bridge_sessions(IMBridgeBase& bridge, const fs::path& path, spdlog::logger& log) {
    try {
        if (!fs::exists(path)) return std::nullopt;
        std::string error;
        const auto text = utils::read_regular_file(path, &error);
        if (!text) throw std::runtime_error(error);
        const auto parsed = utils::json_parse(*text, &error);
        if (!parsed) throw std::runtime_error(path.string() + ": " + error);
        if (!parsed->is_object()) throw std::runtime_error(path.string() + ": not a JSON object");
        std::map<std::string, std::string> mapping;
        // Entries whose value is not a string are skipped but still counted: {"a": "s1", "b": 5}
        // loads one session and answers 2.
        for (const auto& [key, value] : parsed->items()) {
            if (value.is_string()) mapping[key] = value.get<std::string>();
        }
        bridge.load_session_mapping(mapping);
        return parsed->size();
    } catch (const std::exception& e) {
        log.warn("[{}] Failed to load session mapping: {}", bridge.platform(), e.what());
        return std::nullopt;
    }
}

void save_bridge_sessions(const IMBridgeBase& bridge, const fs::path& path, spdlog::logger& log) {
    try {
        fs::create_directories(path.parent_path());
        Json out = Json::object();
        const std::string prefix = bridge.platform() + ":";
        // For platform "dingtalk", the key "dingtalk:u1" is written as "u1"; load_session_mapping
        // puts the prefix back.
        for (const auto& [key, session_id] : bridge.dump_session_mapping())
            out[key.starts_with(prefix) ? key.substr(prefix.size()) : key] = session_id;
        utils::write_private_atomic_or_throw(path, utils::json_file_text(out));
        log.info("[{}] Saved {} session mappings", bridge.platform(), out.size());
    } catch (const std::exception& e) {
        log.warn("[{}] Failed to save session mapping: {}", bridge.platform(), e.what());
    }
}

}  // namespace tovalin::im
