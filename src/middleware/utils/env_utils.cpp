/*
 * Selects and builds the variables handed to child processes. One path narrows an environment, the
 * given one or this process's own, to the names that match a pattern list; the other converts the
 * configuration's JSON map into the same kind of map. The two results are independent, and nothing
 * here merges them.
 */
#include "middleware/utils/env_utils.h"

#include "middleware/config/config_manager.h"
#include "middleware/utils/process_runner.h"
#include "utils/text.h"

namespace tovalin::skill {

const std::vector<std::string>& ENV_WHITELIST_PATTERNS() {
    static const std::vector<std::string> patterns = {
        "UV_*", "PIP_*", "TOVALIN_*",
        "TMP", "HOME", "LANG", "PATH", "TEMP", "TERM", "USER", "SHELL", "LC_ALL", "TMPDIR", "WINDIR",
        "APPDATA", "COMSPEC", "LOGNAME", "PATHEXT", "HOMEPATH", "LC_CTYPE", "NO_PROXY", "HOMEDRIVE",
        "HTTP_PROXY", "PYTHONPATH", "SYSTEMROOT", "SystemRoot", "HTTPS_PROXY", "SYSTEMDRIVE", "USERPROFILE",
        "VIRTUAL_ENV", "LOCALAPPDATA", "SSL_CERT_FILE", "CURL_CA_BUNDLE", "XDG_RUNTIME_DIR", "REQUESTS_CA_BUNDLE",
    };
    return patterns;
}

// A star counts only as the last character; elsewhere it is literal. A name shorter than the
// prefix compares unequal, since substr clamps: "UV" fails "UV_*", while "UV_" passes.
bool env_name_matches(std::string_view name, const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
        if (!p.empty() && p.back() == '*') {
            if (name.substr(0, p.size() - 1) == std::string_view(p).substr(0, p.size() - 1)) return true;
        } else if (name == p) {
            return true;
        }
    }
    return false;
}

EnvMap filter_env_by_whitelist(const std::optional<EnvMap>& source, const std::optional<std::vector<std::string>>& whitelist) {
    // Held in a local so that the reference below stays valid; the process environment is read
    // only when no source is given.
    const EnvMap process = source ? EnvMap{} : current_environment();
    const EnvMap& from = source ? *source : process;
    const auto& patterns = whitelist ? *whitelist : ENV_WHITELIST_PATTERNS();
    EnvMap out;
    for (const auto& [k, v] : from)
        if (env_name_matches(k, patterns)) out.emplace(k, v);
    return out;
}

EnvMap config_env_to_vars(const nlohmann::ordered_json& env) {
    EnvMap out;
    if (!env.is_object()) return out;
    for (const auto& [key, value] : env.items()) {
        // Keys differing only in case share one variable, and the later convertible one wins:
        // {"a": "1", "A": "2"} gives A=2.
        const std::string name = utils::ascii_upper(key);
        if (value.is_string()) {
            out[name] = value.get<std::string>();
        } else if (value.is_boolean()) {
            out[name] = value.get<bool>() ? "True" : "False";
        } else if (value.is_number()) {
            out[name] = utils::json_dumps(value);  // Python's text form of the number
        }
    }
    return out;
}

EnvMap get_config_env_vars(const config::ConfigManager* config) {
    // The map is returned whole or not at all: an exception during conversion discards the entries
    // already made.
    try {
        const auto& cfg = config ? *config : config::g_config;
        return config_env_to_vars(cfg.get_env());
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace tovalin::skill
