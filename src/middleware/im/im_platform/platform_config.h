#pragma once
// Where the platform clients and receivers find their credentials: the "im.<platform>" section of the
// user's config.json, read straight from disk (not through the configuration object), each value
// falling back to an environment variable.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovalin::im::platform {

class PlatformSection {
public:
    // Reads "im" -> `platform` from the config.json at g_config's user path. A missing or unreadable
    // file, text that is not JSON, or a level that is missing or not an object gives an empty section;
    // nothing is reported.
    static PlatformSection load(std::string_view platform);
    // The same from a given file (tests, and callers that already know the path).
    static PlatformSection load_from(const std::filesystem::path& config_file, std::string_view platform);

    // The first of: `given` when not empty (a receiver's constructor value); the section's value when
    // present and not empty (numbers as decimal text); the environment variable `env_var` when set and
    // not empty; `fallback`.
    std::string value(std::string_view key, std::string_view env_var, std::string_view fallback = {},
                      std::string_view given = {}) const;

    const nlohmann::ordered_json& values() const { return values_; }
    // The configuration file the section was read from (the platforms' error texts name it).
    const std::filesystem::path& config_file() const { return config_file_; }

private:
    std::filesystem::path config_file_;
    nlohmann::ordered_json values_ = nlohmann::ordered_json::object();
};

}  // namespace tovalin::im::platform
