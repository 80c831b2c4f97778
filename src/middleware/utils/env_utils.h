#pragma once
// The environment of sandboxed children: the whitelist of inherited variables and the
// configuration's own `env` map turned into variables.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::config {
class ConfigManager;
}

namespace tovalin::skill {

using EnvMap = std::map<std::string, std::string>;

// 35 patterns: "NAME*" matches every name starting with NAME, anything else the exact name
// (case-sensitive: `Path` is not `PATH`).
const std::vector<std::string>& ENV_WHITELIST_PATTERNS();

bool env_name_matches(std::string_view name, const std::vector<std::string>& patterns);

// The entries of `source` (default: the process environment) whose names match `whitelist`
// (default ENV_WHITELIST_PATTERNS).
EnvMap filter_env_by_whitelist(const std::optional<EnvMap>& source = std::nullopt,
                               const std::optional<std::vector<std::string>>& whitelist = std::nullopt);

// The `env` map of a configuration as variables: names upper-cased; text, whole and decimal numbers
// and booleans in Python's text form ("True", "1.0"); null, lists and maps skipped. Not a map: {}.
EnvMap config_env_to_vars(const nlohmann::ordered_json& env);

// The same for a configuration manager (default: g_config). Any error (a configuration not loaded
// yet) quietly answers what was converted so far, normally nothing.
EnvMap get_config_env_vars(const config::ConfigManager* config = nullptr);

}  // namespace tovalin::skill
