/*
 * Loading takes one snapshot of a platform's section from disk, and value() later resolves single
 * settings against that snapshot without opening the file again. An edit to the file therefore
 * shows only after another load. Every failed load step returns the still empty section, so
 * lookups go on to their fallbacks.
 */
#include "middleware/im/im_platform/platform_config.h"

#include <fstream>
#include <sstream>

#include "middleware/config/config_manager.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace tovalin::im::platform {

namespace {

// The configuration file is the user's own and small; anything larger is not it.
constexpr std::uintmax_t kMaxConfigBytes = 16 * 1024 * 1024;

// Booleans, nulls, arrays and objects give an empty text, which value() treats like a missing key;
// the number 42 gives "42".
std::string scalar_text(const nlohmann::ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) return v.dump();
    return {};
}

}  // namespace

PlatformSection PlatformSection::load(std::string_view platform) {
    return load_from(config::g_config.user_config_path(), platform);
}

PlatformSection PlatformSection::load_from(const std::filesystem::path& config_file, std::string_view platform) {
    PlatformSection section;
    // Set before the first early return, so that even an empty section can name its file.
    section.config_file_ = config_file;
    std::error_code ec;
    const auto size = std::filesystem::file_size(config_file, ec);
    // Checked before reading, so an oversized file is never pulled into memory.
    if (ec || size > kMaxConfigBytes) return section;
    std::ifstream in(config_file, std::ios::binary);
    if (!in) return section;
    std::ostringstream text;
    text << in.rdbuf();
    const auto parsed = utils::json_parse(text.str());
    if (!parsed || !parsed->is_object()) return section;
    const auto im = parsed->find("im");
    if (im == parsed->end() || !im->is_object()) return section;
    const auto own = im->find(std::string(platform));
    if (own == im->end() || !own->is_object()) return section;
    section.values_ = *own;
    return section;
}

std::string PlatformSection::value(std::string_view key, std::string_view env_var, std::string_view fallback,
                                   std::string_view given) const {
    if (!given.empty()) return std::string(given);
    if (const auto it = values_.find(std::string(key)); it != values_.end()) {
        // An empty text falls through: "app_id": "" still lets the environment variable decide.
        if (auto text = scalar_text(*it); !text.empty()) return text;
    }
    if (!env_var.empty()) {
        if (auto env = utils::process_env(env_var); env && !env->empty()) return *env;
    }
    return std::string(fallback);
}

}  // namespace tovalin::im::platform
