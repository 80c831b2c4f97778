#pragma once
// The start-up sequence every entry point runs before it does anything else: the user configuration
// (template merge, version mark, load), the per-user folders, logging, the database schema and tables,
// the `uv` check, the background skill synchronisation and, last, the IM gateway. It holds no window
// code, so the command-line entries reuse it as it is.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "middleware/config/config_merge.h"

namespace tovalin::config {
class ConfigManager;
}

namespace tovalin::app {

// True while a Feishu long-connection bridge started in this process is considered running. Set and
// cleared by the window's /feishu on the GUI thread, read by the command-line Feishu entry on another.
extern std::atomic<bool> _feishu_bridge_started;

// Starts the IM gateway when the configuration enables it and returns at once. The IM subsystem
// installs its starter; until one is installed the start is reported as unavailable (a warning only).
using GatewayStarter = std::function<void()>;
void set_gateway_starter(GatewayStarter starter);

// What the sequence reads from the installation; tests point these at their own folders.
struct BootstrapEnvironment {
    // The migration folder (migrations.json and its scripts); default: the packaged one.
    std::optional<std::filesystem::path> migration_folder;
    // Folders whose bin/ may hold the shipped uv, in order; default: the packaged resources folder.
    std::optional<std::vector<std::filesystem::path>> uv_search_roots;
};
void set_bootstrap_environment(BootstrapEnvironment env);

// Effects of the program's start, before main's first real step: the .env file beside the executable
// fills variables that are not set yet. Runs while the process has one thread.
void init_process_environment();
// KEY=VALUE lines (optional "export ", '#' comments, single or double quotes); no interpolation.
// Sets only variables that are not set yet. A missing file changes nothing. Answers the keys it set.
std::vector<std::string> load_dotenv(const std::filesystem::path& file);

// The whole sequence; answers the loaded configuration. Any fatal failure prints the critical-error
// lines on standard error, logs them and is rethrown. `start_gateway` false leaves out the last step
// (the IM gateway), for the command-line entries that join or replace it.
boost::asio::awaitable<config::ConfigManager*> bootstrap(bool background_skill_sync = true, bool start_gateway = true);
// bootstrap() on an event loop of its own, waited for.
config::ConfigManager& bootstrap_sync(bool background_skill_sync = true, bool start_gateway = true);

// ---- the steps (exposed for the command-line entries and the tests) ---------------------------------

std::optional<config::MigrationResult> _perform_config_migration(const config::ConfigManager& manager);
void _ensure_config_version(const config::ConfigManager& manager);
std::map<std::string, std::filesystem::path> _init_directories(const config::ConfigManager& manager);
void _init_logging(const config::ConfigManager& manager, bool enable_console);
// The level of the lines shown on the terminal (the log file keeps its own); the file's level unless a command
// sets it before the start-up sequence.
void set_console_log_level(std::string level);

struct DbMigrationStatus {
    bool needs_upgrade = false;
    std::optional<std::string> current;
    std::optional<std::string> head;
};
DbMigrationStatus _check_db_migration_status(const std::string& db_url);
void _run_db_migration(const std::string& db_url);
void _init_database(const config::ConfigManager& manager);

// The shipped uv ("uv"; "uv.exe" on Windows) in bin/ of the first search root that has it.
std::optional<std::filesystem::path> _get_bundled_uv_path();
// Shipped uv first (its folder put in front of PATH unless PATH already names it), else uv on PATH,
// else the install banner on standard error and std::runtime_error "uv is not installed".
void _check_uv_installation();
// The install banner (it only shows the command; nothing is downloaded or run).
std::string uv_missing_banner();

boost::asio::awaitable<void> _sync_skills();
// Schedules the skill synchronisation on the "bootstrap-skill-sync" thread, once per process.
void _start_skill_sync_in_background();
// The desktop window's start: the sequence only marks the synchronisation as due, and
// start_deferred_skill_sync() starts it (after the window's first frame). Call before bootstrap().
void defer_skill_sync();
// Starts a synchronisation that defer_skill_sync() held back; later calls do nothing.
void start_deferred_skill_sync();
// Waits for the background skill synchronisation when one was started (shut-down and tests).
void join_background_skill_sync();
// Whether a synchronisation is scheduled in this process (held back or running) and has not ended.
bool skill_sync_pending();
// Waits, without holding up the caller's loop, until the synchronisation scheduled in this process has
// ended (at once when none is), at most `limit`: a message sent right after the window opened at the
// first start is run with the skills in place, not with a half-copied skills folder. Answers whether
// it ended in time (past the limit the caller goes on; a warning says so).
boost::asio::awaitable<bool> wait_for_skill_sync(std::chrono::milliseconds limit = std::chrono::seconds(5));

void _start_gateway_if_configured();
// The desktop window's start: the sequence's last step only marks the gateway's start as due, and
// start_deferred_gateway() runs it (after the window's first frame). Call before bootstrap().
void defer_gateway_start();
// Runs a gateway start that defer_gateway_start() held back; later calls do nothing.
void start_deferred_gateway();

// Tests only: forget that the skill synchronisation was scheduled (after joining it) and any held-back
// gateway start.
void reset_bootstrap_for_tests();

}  // namespace tovalin::app
