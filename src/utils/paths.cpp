/*
 * Works out where the program keeps its per-user configuration, data and logs. In packaged mode
 * the folders follow the platform's conventions through platform_dirs(); in dev mode they all lie
 * under one source folder in the user's home. platform_dirs() and home_from_env() take the
 * platform and an environment lookup as arguments, so they can compute the layout of any platform,
 * while the PathManager methods feed them the real ones. Paths are only computed here, and no
 * folder is created.
 */
#include "utils/paths.h"

#include "utils/resources.h"

#include <cstdlib>
#include <sstream>
#include <system_error>

#if defined(__linux__)
#include <pwd.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <pwd.h>
#include <unistd.h>
#endif

namespace tovalin::utils {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSourceRootName = "tovalin_r";

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only A to Z change, whatever the locale, so the bytes of UTF-8 text pass through
        // untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// An XDG variable counts only when it holds an absolute path; relative values are invalid by the
// base-directory rules and would put the user's files wherever the process happens to run.
fs::path xdg_dir(const EnvLookup& env, std::string_view name, const fs::path& fallback) {
    if (auto value = env(name); value && !value->empty()) {
        fs::path p(*value);
        if (p.is_absolute()) return p;
    }
    return fallback;
}

}  // namespace

Platform current_platform() {
#if defined(_WIN32)
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::MacOS;
#else
    // Anything that is neither Windows nor macOS is treated as Linux.
    return Platform::Linux;
#endif
}

std::optional<std::string> process_env(std::string_view name) {
    // A string_view need not end in a null character, which getenv() requires, hence the copy. A
    // variable set to nothing comes back as an empty string and not as nullopt, so callers test
    // for both.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

PlatformDirs platform_dirs(Platform platform, const fs::path& home, const EnvLookup& env) {
    const fs::path app{PathManager::APP_NAME};
    switch (platform) {
        case Platform::Windows: {
            fs::path local = home / "AppData" / "Local";
            // The variable replaces the whole path built from `home`; when it is unset or empty
            // the usual location below the home folder stands.
            if (auto value = env("LOCALAPPDATA"); value && !value->empty()) local = fs::path(*value);
            const fs::path data = local / fs::path(PathManager::APP_AUTHOR) / app;
            return {data, data, data / "Logs"};
        }
        case Platform::MacOS: {
            const fs::path support = home / "Library" / "Application Support" / app;
            return {support, support, home / "Library" / "Logs" / app};
        }
        case Platform::Linux:
            break;
    }
    // Also reached by a value outside the enum. With home /home/u, XDG_DATA_HOME=/srv/d and
    // XDG_STATE_HOME=state, the data folder is /srv/d plus the app name, while the relative state
    // value is ignored and logs go below /home/u/.local/state.
    return {
        xdg_dir(env, "XDG_CONFIG_HOME", home / ".config") / app,
        xdg_dir(env, "XDG_DATA_HOME", home / ".local" / "share") / app,
        xdg_dir(env, "XDG_STATE_HOME", home / ".local" / "state") / app / "log",
    };
}

std::optional<fs::path> home_from_env(Platform platform, const EnvLookup& env) {
    if (platform == Platform::Windows) {
        if (auto profile = env("USERPROFILE"); profile && !profile->empty()) return fs::path(*profile);
        auto drive = env("HOMEDRIVE");
        auto path = env("HOMEPATH");
        if (path && !path->empty()) return fs::path(drive.value_or("") + *path);
        return std::nullopt;
    }
    if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
    return std::nullopt;
}

bool packaged_env_value_enabled(std::string_view value) {
    // Case does not matter but the match is otherwise exact: "TRUE" enables, while " 1" with a
    // space or "enabled" does not.
    const std::string v = lower_ascii(value);
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool is_packaged_executable_dir(const fs::path& exe_dir) {
    // With an empty folder the marker would be looked up in the current directory, and the mode
    // would depend on where the program was started.
    if (exe_dir.empty()) return false;
    std::error_code ec;
    // The error-code overload makes an unreadable folder count as not packaged instead of
    // throwing.
    return fs::is_regular_file(exe_dir / fs::path(kPackagedMarkerName), ec);
}

bool is_packaged_executable() { return is_packaged_executable_dir(executable_dir()); }

bool PathManager::is_packaged_runtime() {
    // The marker file wins, so the variable can switch packaged mode on but not off:
    // TOVALIN_PACKAGED=0 has no effect beside a marker.
    if (is_packaged_executable()) return true;
    auto value = process_env("TOVALIN_PACKAGED");
    return value && packaged_env_value_enabled(*value);
}

bool PathManager::resolve(std::optional<bool> packaged) {
    // An explicit false is a real choice and forces dev mode; only an empty optional triggers
    // detection.
    return packaged.has_value() ? *packaged : is_packaged_runtime();
}

fs::path PathManager::get_home_dir() {
    if (auto home = home_from_env(current_platform(), process_env)) return *home;
#if defined(__linux__) || defined(__APPLE__)
    // HOME may be unset for services; the password database still knows the user's home.
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return fs::path(pw->pw_dir);
#endif
    std::error_code ec;
    // Last resort. If even the current directory cannot be read, the result is an empty path and
    // no exception.
    return fs::current_path(ec);
}

PlatformDirs PathManager::current_platform_dirs() {
    // Nothing is cached, so a change to the environment shows up in the next call.
    return platform_dirs(current_platform(), get_home_dir(), process_env);
}

fs::path PathManager::get_project_root_dir(std::optional<bool> packaged) {
    if (resolve(packaged)) return current_platform_dirs().config;
    return get_home_dir() / fs::path(kSourceRootName);
}

fs::path PathManager::get_config_file(std::optional<bool> packaged) {
    return get_project_root_dir(packaged) / "config.json";
}

fs::path PathManager::get_data_dir(std::optional<bool> packaged) {
    // In dev mode this is the same folder as get_project_root_dir(); when packaged on Linux the
    // two differ, normally ~/.config against ~/.local/share.
    if (resolve(packaged)) return current_platform_dirs().data;
    return get_home_dir() / fs::path(kSourceRootName);
}

// The data sub-folders resolve the mode once, so one call never mixes two modes.
fs::path PathManager::get_workspace_dir(std::optional<bool> packaged) {
    return get_data_dir(resolve(packaged)) / "workspace";
}

fs::path PathManager::get_skills_dir(std::optional<bool> packaged) {
    return get_data_dir(resolve(packaged)) / "skills";
}

fs::path PathManager::get_db_dir(std::optional<bool> packaged) { return get_data_dir(resolve(packaged)) / "db"; }

fs::path PathManager::get_logs_dir(std::optional<bool> packaged) {
    // Logs do not go through get_data_dir(), because packaged platforms may keep them outside the
    // data folder, as macOS does in Library/Logs.
    if (resolve(packaged)) return current_platform_dirs().log;
    return get_home_dir() / fs::path(kSourceRootName) / "logs";
}

fs::path PathManager::get_venv_dir(std::optional<bool> packaged) {
    return get_data_dir(resolve(packaged)) / ".venv";
}

fs::path PathManager::get_context_dir(std::optional<bool> packaged) {
    return get_data_dir(resolve(packaged)) / "context";
}

std::string PathManager::describe() {
    std::ostringstream out;
    out << "=== Tovalin-R per-user folders ===\n";
    out << "detected mode: " << (is_packaged_runtime() ? "packaged" : "dev") << "\n";
    // Both modes are listed whatever was detected. The explicit value skips detection in each
    // call, so a block never mixes the two.
    for (bool packaged : {false, true}) {
        out << "\n[" << (packaged ? "packaged" : "dev") << "]\n";
        out << "home:      " << get_home_dir().string() << "\n";
        out << "root:      " << get_project_root_dir(packaged).string() << "\n";
        out << "config:    " << get_config_file(packaged).string() << "\n";
        out << "workspace: " << get_workspace_dir(packaged).string() << "\n";
        out << "skills:    " << get_skills_dir(packaged).string() << "\n";
        out << "db:        " << get_db_dir(packaged).string() << "\n";
        out << "logs:      " << get_logs_dir(packaged).string() << "\n";
        out << "venv:      " << get_venv_dir(packaged).string() << "\n";
    }
    return out.str();
}

// Keeps only the absolute entries of a colon-separated search path, in order. Empty and relative
// entries are dropped because they would be searched relative to the current directory:
// "/usr/bin::bin:/opt/x:" becomes "/usr/bin:/opt/x".
std::string absolute_search_path(std::string_view path_value) {
    std::string out;
    // The test is <= so that the empty entry after a trailing colon is still visited and dropped.
    // After the last entry `start` is size + 1, which ends the loop; an empty input takes one pass
    // and yields an empty string.
    for (std::size_t start = 0; start <= path_value.size();) {
        std::size_t end = path_value.find(':', start);
        if (end == std::string_view::npos) end = path_value.size();
        const std::string_view dir = path_value.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir.front() != '/') continue;
        if (!out.empty()) out.push_back(':');
        out.append(dir);
    }
    return out;
}

}  // namespace tovalin::utils
