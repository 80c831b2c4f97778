#pragma once
// Where the application keeps its per-user files. Nothing here creates a folder: it only computes.
//
// Two modes:
// - source mode (a build tree or a development install): everything under ~/tovalin_r/, so
//   config.json, workspace/, skills/, db/, logs/, .venv/ and context/ are siblings;
// - packaged mode (the installed application): the platform's per-user configuration folder holds
//   config.json (and its backups), the platform's log folder the logs, the data folder the rest.
//
// Packaged mode is in force when any of these holds, checked on every call (so changing the
// environment at run time changes the answers from then on):
// - the environment variable TOVALIN_PACKAGED, lower-cased, is "1", "on", "yes" or "true";
// - the running executable is the packaged one: the installer puts a marker file named
//   "tovalin_r.packaged" (kPackagedMarkerName) beside it. A build tree never has that file, so a
//   developer's build always runs in source mode unless TOVALIN_PACKAGED says otherwise. (The
//   installed program keeps its resources in plain folders beside it; there is no unpack folder.)

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovalin::utils {

enum class Platform { Linux, Windows, MacOS };

// The platform this binary was built for.
Platform current_platform();

// Reads one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, for EnvLookup parameters.
std::optional<std::string> process_env(std::string_view name);

// The platform's per-user folders for the application (name and author "tovalin_r").
struct PlatformDirs {
    std::filesystem::path config;  // holds config.json and backups/
    std::filesystem::path data;    // workspace, skills, db, .venv, context
    std::filesystem::path log;     // never under `data` on any platform
};

// Pure: the platform's conventions given the home folder and the environment.
// - Linux (XDG base directories; a variable that is unset, empty or not absolute is ignored):
//   config $XDG_CONFIG_HOME/tovalin_r (~/.config/tovalin_r), data $XDG_DATA_HOME/tovalin_r
//   (~/.local/share/tovalin_r), log $XDG_STATE_HOME/tovalin_r/log (~/.local/state/tovalin_r/log).
// - Windows: config and data %LOCALAPPDATA%\tovalin_r\tovalin_r (home\AppData\Local when unset),
//   log that folder's Logs.
// - macOS: config and data ~/Library/Application Support/tovalin_r, log ~/Library/Logs/tovalin_r.
PlatformDirs platform_dirs(Platform platform, const std::filesystem::path& home, const EnvLookup& env);

// Pure: the home folder from the environment: HOME on Linux and macOS, USERPROFILE (then
// HOMEDRIVE + HOMEPATH) on Windows; nullopt when none is set.
std::optional<std::filesystem::path> home_from_env(Platform platform, const EnvLookup& env);

// Whether a TOVALIN_PACKAGED value asks for packaged mode ("1", "on", "yes", "true" in any case).
bool packaged_env_value_enabled(std::string_view value);

inline constexpr std::string_view kPackagedMarkerName = "tovalin_r.packaged";

// Whether `exe_dir` holds the packaged marker.
bool is_packaged_executable_dir(const std::filesystem::path& exe_dir);
// Whether this process runs as the packaged executable (the marker beside executable_dir() of
// utils/resources.h).
bool is_packaged_executable();

class PathManager {
public:
    static constexpr std::string_view APP_NAME = "tovalin_r";
    static constexpr std::string_view APP_AUTHOR = "tovalin_r";

    // True when the process runs as the packaged executable or TOVALIN_PACKAGED asks for it.
    static bool is_packaged_runtime();

    // Every folder operation takes an optional mode: true or false selects it whatever the detection
    // says; nullopt uses is_packaged_runtime() at the time of the call.
    static std::filesystem::path get_home_dir();
    static std::filesystem::path get_project_root_dir(std::optional<bool> packaged = std::nullopt);
    static std::filesystem::path get_config_file(std::optional<bool> packaged = std::nullopt);
    static std::filesystem::path get_data_dir(std::optional<bool> packaged = std::nullopt);
    static std::filesystem::path get_workspace_dir(std::optional<bool> packaged = std::nullopt);
    static std::filesystem::path get_skills_dir(std::optional<bool> packaged = std::nullopt);
    static std::filesystem::path get_db_dir(std::optional<bool> packaged = std::nullopt);
    static std::filesystem::path get_logs_dir(std::optional<bool> packaged = std::nullopt);
    static std::filesystem::path get_venv_dir(std::optional<bool> packaged = std::nullopt);
    static std::filesystem::path get_context_dir(std::optional<bool> packaged = std::nullopt);

    // The diagnostic listing of both modes (header, detected mode, then "dev" and "packaged" folders).
    static std::string describe();

private:
    static bool resolve(std::optional<bool> packaged);
    static PlatformDirs current_platform_dirs();
};

// `path_value` (a PATH text) with its empty and relative entries left out, the rest in order: such an
// entry names whatever folder a lookup runs in (a child's is often one a tool call writes).
std::string absolute_search_path(std::string_view path_value);

}  // namespace tovalin::utils
