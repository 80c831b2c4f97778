/*
 * Runs the start-up as one coroutine, bootstrap(), whose steps depend on their order: the
 * configuration comes first because the folders, the log and the database URL are read from it.
 * The skill synchronisation and the gateway share one way of being held back: a "deferred" flag
 * makes the step record itself as "due", and the matching start_deferred function does the work
 * later. One mutex guards the skill flags and thread, another the gateway flags, the starter and
 * the environment. A database or uv error ends the sequence, while a failed skill synchronisation
 * or gateway start is logged and the start goes on.
 */
#include "bootstrap.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cxxabi.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/skill/skill_gateway.h"
#include "core/skill/skill_initializer.h"
#include "middleware/config/config_manager.h"
#include "middleware/storage/database.h"
#include "middleware/storage/migrations.h"
#include "middleware/storage/models.h"
#include "utils/logger.h"
#include "utils/paths.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tovalin::config::ConfigManager;
using tovalin::config::ordered_json;

namespace tovalin::app {

std::atomic<bool> _feishu_bridge_started{false};

namespace {

// Fetched by name at each use, so no logger pointer from before _init_logging() is kept here.
std::shared_ptr<spdlog::logger> logger() { return get_logger("bootstrap"); }

// Guards the gateway starter, its two flags and g_env. Code that needs both mutexes takes
// _skill_sync_lock first and this one second, as reset_bootstrap_for_tests() does; the opposite
// order could deadlock with it.
std::mutex g_state_mutex;
GatewayStarter g_gateway_starter;
bool g_gateway_deferred = false;  // held back until start_deferred_gateway()
bool g_gateway_due = false;       // the sequence reached its last step while held back
BootstrapEnvironment g_env;

// Guards the three flags below and the hand-over of g_sync_thread.thread. The pending flag is
// atomic instead, because the synchronisation's thread clears it and the waiting coroutine polls
// it without this lock.
std::mutex _skill_sync_lock;
bool _skill_sync_started = false;
bool _skill_sync_deferred = false;  // held back until start_deferred_skill_sync()
bool _skill_sync_due = false;       // the sequence asked for it while held back
// Scheduled (held back or running) and not ended yet: a first message waits for it (wait_for_skill_sync).
std::atomic<bool> g_skill_sync_pending{false};

// The background synchronisation's thread, joined before the process's statics go away, so no thread
// is still running when main returns.
struct SyncThread {
    std::thread thread;
    // Destroying a std::thread that is still joinable ends the process through std::terminate.
    // After join_background_skill_sync() has moved the thread out, nothing is left to join here.
    ~SyncThread() {
        if (thread.joinable()) thread.join();
    }
};
// Keep this below the state above: statics of one file are destroyed in reverse order, so the join
// happens before g_env and the starter go away.
SyncThread g_sync_thread;

// typeid on the reference gives the thrown type, not the declared one. The name is cut after its
// last "::", so std::runtime_error becomes "runtime_error"; when demangling fails the raw name is
// used.
std::string type_name(const std::exception& e) {
    int status = 0;
    // __cxa_demangle answers a buffer from malloc, which the caller owns, hence std::free as the
    // deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? demangled.get() : typeid(e).name();
    if (const auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
    return name;
}

// What stands in for a traceback: the error and the errors nested in it, innermost last.
std::string error_chain(const std::exception& e) {
    std::ostringstream out;
    out << "  " << type_name(e) << ": " << e.what() << "\n";
    const std::exception* current = &e;
    std::exception_ptr cause;
    // A ConfigLoadError carries its cause in a member; other errors carry it through
    // std::throw_with_nested. The stored cause is tried first.
    if (const auto* load = dynamic_cast<const config::ConfigLoadError*>(current)) cause = load->cause();
    try {
        // Rethrowing is how the type and text of an exception_ptr are reached. rethrow_if_nested
        // does nothing when no error is nested, and a cause that is not a std::exception is
        // dropped, which leaves the first line alone.
        if (cause) std::rethrow_exception(cause);
        std::rethrow_if_nested(*current);
    } catch (const std::exception& inner) {
        out << "  caused by " << type_name(inner) << ": " << inner.what() << "\n";
    } catch (...) {
    }
    return out.str();
}

// Whether config.json is absent or holds a JSON object: anything else is left untouched.
bool user_file_readable(const ConfigManager& manager) {
    std::error_code ec;
    const fs::path path = manager.user_config_path();
    if (!fs::exists(path, ec)) return true;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return false;
    const auto parsed = utils::json_parse(buf.str());
    // Valid JSON of another kind, such as [] or 3, answers false, and _ensure_config_version()
    // then does not write to the file.
    return parsed && parsed->is_object();
}

fs::path migration_folder() {
    // The folder is copied out under the lock, so the lock is not held during the database work
    // that uses it. The same holds for uv_search_roots() below.
    std::lock_guard lock(g_state_mutex);
    return g_env.migration_folder ? *g_env.migration_folder : storage::migration_folder();
}

std::vector<fs::path> uv_search_roots() {
    std::lock_guard lock(g_state_mutex);
    if (g_env.uv_search_roots) return *g_env.uv_search_roots;
    return {utils::resources_dir()};
}

std::optional<fs::path> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::stringstream dirs(path);
    std::string dir;
    // The first match in PATH order wins. With "/usr/bin::tools:/opt/bin", only /usr/bin and
    // /opt/bin are tried.
    while (std::getline(dirs, dir, ':')) {
        // An empty or relative entry names the folder the program was started in.
        if (dir.empty() || dir.front() != '/') continue;
        const fs::path candidate = fs::path(dir) / name;
        std::error_code ec;
        // The execute bit on a folder means that it can be entered, so access() alone would accept
        // a folder called uv; the regular-file test rules that out.
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::string revision_text(const std::optional<std::string>& r) { return r ? *r : "None"; }

void print_bootstrap_info(const fs::path& config_dir, const fs::path& config_file,
                          const std::map<std::string, fs::path>& dirs, const ConfigManager& manager,
                          const std::optional<config::MigrationResult>& config_migration,
                          const DbMigrationStatus& db) {
    // The status in db was taken before the upgrade ran, so after a migration these lines still
    // show the old revision -> the new one. The dirs.at() calls throw on a missing key and rely on
    // _init_directories() filling in all four.
    auto log = logger();
    SPDLOG_LOGGER_INFO(log, "[bootstrap] config dir ready: {}", config_dir.string());
    SPDLOG_LOGGER_INFO(log, "[bootstrap] config file ready: {}", config_file.string());
    if (config_migration) {
        SPDLOG_LOGGER_INFO(log, "[bootstrap] config migrated: {} -> {}", config_migration->old_version,
                           config_migration->new_version);
        SPDLOG_LOGGER_INFO(log, "[bootstrap] detected changes: {}", config_migration->changes.size());
    }
    if (db.needs_upgrade)
        SPDLOG_LOGGER_INFO(log, "[bootstrap] db migration: {} -> {}", revision_text(db.current), revision_text(db.head));
    else
        SPDLOG_LOGGER_INFO(log, "[bootstrap] db version: {} (up to date)", revision_text(db.current));
    SPDLOG_LOGGER_INFO(log, "[bootstrap] workspace dir ready: {}", dirs.at("workspace").string());
    SPDLOG_LOGGER_INFO(log, "[bootstrap] db path ready: {}", dirs.at("db").string());
    SPDLOG_LOGGER_INFO(log, "[bootstrap] db url: {}", manager.get_db_url());
    SPDLOG_LOGGER_INFO(log, "[bootstrap] skills dir ready: {}", dirs.at("skills").string());
    SPDLOG_LOGGER_INFO(log, "[bootstrap] logs dir ready: {}", dirs.at("logs").string());
    SPDLOG_LOGGER_INFO(log, "[bootstrap] all singletons initialized: OK");
    SPDLOG_LOGGER_INFO(log, "[bootstrap] config validation: OK");
}

}  // namespace

void set_gateway_starter(GatewayStarter starter) {
    std::lock_guard lock(g_state_mutex);
    g_gateway_starter = std::move(starter);
}

void set_bootstrap_environment(BootstrapEnvironment env) {
    std::lock_guard lock(g_state_mutex);
    g_env = std::move(env);
}

// ---- process environment ----------------------------------------------------------------------------

std::vector<std::string> load_dotenv(const fs::path& file) {
    std::vector<std::string> set_keys;
    std::ifstream in(file);
    if (!in) return set_keys;
    std::string line;
    while (std::getline(in, line)) {
        // s and raw are views into line and hold until the next getline; key and value are copied
        // into strings of their own before that.
        std::string_view s = utils::trim(line);
        if (s.empty() || s.front() == '#') continue;
        if (s.rfind("export ", 0) == 0) s = utils::trim(s.substr(7));
        // The first '=' splits the line, so A=b=c gives the key A and the value b=c. A line
        // without '=' is skipped.
        const auto eq = s.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key(utils::trim(s.substr(0, eq)));
        std::string_view raw = utils::trim(s.substr(eq + 1));
        std::string value;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            const char quote = raw.front();
            const auto close = raw.find(quote, 1);
            // The value ends at the next quote of the same kind and whatever follows is dropped:
            // 'abc' # note finds the closing quote at index 4 and takes 3 characters. Without a
            // closing quote the rest of the line is the value.
            value = std::string(raw.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            if (quote == '"') {
                std::string unescaped;
                for (std::size_t i = 0; i < value.size(); ++i) {
                    // Within double quotes the two characters \n become a line break; other
                    // backslash pairs stay as written, and single-quoted values are not touched.
                    // The length check keeps the look-ahead inside the string.
                    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
                        unescaped += '\n';
                        ++i;
                    } else {
                        unescaped += value[i];
                    }
                }
                value = std::move(unescaped);
            }
        } else {
            // An unquoted value ends at a comment that follows a blank.
            if (const auto hash = raw.find(" #"); hash != std::string_view::npos) raw = utils::trim(raw.substr(0, hash));
            value = std::string(raw);
        }
        // A variable already in the environment wins over the file, even when it is empty. When
        // the file names a key twice the first line wins, since setenv has made the key present by
        // the time the second is read.
        if (key.empty() || std::getenv(key.c_str()) != nullptr) continue;
        if (::setenv(key.c_str(), value.c_str(), 0) == 0) set_keys.push_back(key);
    }
    return set_keys;
}

void init_process_environment() {
    // No CA bundle is shipped: TLS uses the system's trust store, so nothing is set for it here.
    load_dotenv(utils::executable_dir() / ".env");
}

// ---- steps ----------------------------------------------------------------------------------------------

std::optional<config::MigrationResult> _perform_config_migration(const ConfigManager& manager) {
    return config::perform_config_migration(manager);
}

// Adds the version mark to a user file that has none, taking it from the system configuration, or
// "0.2.0" when that has no string there. An existing mark is kept even if it differs. Errors end
// as a warning, since a missing mark is no reason to stop the start.
void _ensure_config_version(const ConfigManager& manager) {
    try {
        if (!user_file_readable(manager)) return;
        std::string version = "0.2.0";
        const auto system = manager.load_system_config();
        if (auto it = system->find("version"); it != system->end() && it->is_string()) version = it->get<std::string>();
        ordered_json user = manager.get_raw_user_config();
        if (user.contains("version")) return;
        user["version"] = version;
        manager.save_user_config_direct(user);
        SPDLOG_LOGGER_INFO(logger(), "[bootstrap] 已添加版本号标记: {}", version);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(logger(), "[bootstrap] 版本号标记补充失败: {}", e.what());
    }
}

std::map<std::string, fs::path> _init_directories(const ConfigManager& manager) {
    const auto paths = manager.paths();
    // All four keys are present whatever the configuration holds: an unset path becomes an empty
    // one, which the loop below does not create.
    std::map<std::string, fs::path> dirs{{"workspace", paths.workspace_dir.value_or(fs::path())},
                                         {"skills", paths.skills_dir.value_or(fs::path())},
                                         {"db", paths.db_dir.value_or(fs::path())},
                                         {"logs", paths.logs_dir.value_or(fs::path())}};
    // The per-user data folder holds the history, the configuration and the skills: its owner's only.
    if (paths.data_dir && !paths.data_dir->empty()) {
        // The mode is replaced, not added to, so a folder that already existed with wider rights
        // is also brought down to 0700. This happens before the loop below, so folders made inside
        // it are created behind a closed parent.
        fs::create_directories(*paths.data_dir);
        fs::permissions(*paths.data_dir, fs::perms::owner_all, fs::perm_options::replace);
    }
    for (const auto& [_, dir] : dirs)
        if (!dir.empty()) fs::create_directories(dir);
    return dirs;
}

namespace {
std::string g_console_level;  // empty: the file's level
}  // namespace

void set_console_log_level(std::string level) { g_console_level = std::move(level); }

void _init_logging(const ConfigManager& manager, bool enable_console) {
    LoggerSetup setup;
    setup.log_dir = manager.get_logs_dir();
    // Standard error follows the configured level as the file does, unless a command asked for a quieter
    // terminal: at DEBUG it would show tool output and requests whole to whoever watches the terminal.
    setup.file_level = manager.logging().level;
    setup.console_level = g_console_level.empty() ? setup.file_level : g_console_level;
    setup.rotation = "00:00";
    setup.retention = "30 days";
    setup.daily_separate = true;
    setup.enable_console = enable_console;
    setup_logger(setup);
}

DbMigrationStatus _check_db_migration_status(const std::string& db_url) {
    const auto s = storage::check_migration_status(db_url, migration_folder());
    return {s.needs_upgrade, s.current, s.head};
}

void _run_db_migration(const std::string& db_url) {
    try {
        storage::run_auto_upgrade(db_url, migration_folder());
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(logger(), "[bootstrap] db migration failed: {}", e.what());
        SPDLOG_LOGGER_ERROR(logger(), "[bootstrap] traceback: \n{}", error_chain(e));
        // The new error wraps the one being handled, so error_chain() in bootstrap() can still
        // show the original as "caused by". Both places log it: here with the step's name, there
        // as the critical error.
        std::throw_with_nested(std::runtime_error(std::string("数据库迁移失败: ") + e.what()));
    }
}

void _init_database(const ConfigManager& manager) {
    try {
        // bootstrap() calls this after any needed upgrade has run, and also when none was needed.
        auto db = storage::DatabaseManager::from_config(manager.get_db_url(), /*echo=*/false);
        storage::create_tables(db->engine());
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(logger(), "[bootstrap] database initialization failed: {}", e.what());
        SPDLOG_LOGGER_ERROR(logger(), "[bootstrap] traceback: \n{}", error_chain(e));
        std::throw_with_nested(std::runtime_error(std::string("数据库初始化失败: ") + e.what()));
    }
    SPDLOG_LOGGER_INFO(logger(), "[bootstrap] phase 3: database connection initialized");
}

std::optional<fs::path> _get_bundled_uv_path() {
    const char* exe = utils::current_platform() == utils::Platform::Windows ? "uv.exe" : "uv";
    for (const auto& root : uv_search_roots()) {
        const fs::path candidate = root / "bin" / exe;
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::string uv_missing_banner() {
    const std::string rule(70, '=');
    std::ostringstream out;
    out << "\n"
        << rule << "\n"
        << "UV NOT INSTALLED\n"
        << rule << "\n"
        << "The sandbox_provider is set to 'uv', but uv is not installed.\n"
        << "\n"
        << "To install uv:\n"
        << "  macOS/Linux: curl -LsSf https://astral.sh/uv/install.sh | sh\n"
        << "  Windows: powershell -ExecutionPolicy ByPass -c \"irm https://astral.sh/uv/install.ps1 | iex\"\n"
        << "\n"
        << "Or visit: https://github.com/astral-sh/uv\n"
        << "\n"
        << "After installation, restart the application.\n"
        << rule << "\n"
        << "\n";
    return out.str();
}

void _check_uv_installation() {
    if (const auto bundled = _get_bundled_uv_path()) {
        const std::string folder = bundled->parent_path().string();
        const char* current = std::getenv("PATH");
        // Copied at once, because the setenv below may invalidate the pointer that getenv
        // answered.
        const std::string path = current ? current : "";
        if (path.find(folder) == std::string::npos) {
            // With PATH "/usr/bin" and the folder "/app/bin" this gives "/app/bin:/usr/bin". An
            // empty PATH gets the folder alone, as a trailing ':' would add the current folder to
            // the search.
            const std::string updated = path.empty() ? folder : folder + ":" + path;
            // The start-up sequence runs before any worker thread: the sandbox's children inherit this.
            ::setenv("PATH", updated.c_str(), 1);
        }
        SPDLOG_LOGGER_INFO(logger(), "[bootstrap] uv found (bundled): {}", bundled->string());
        return;
    }
    // This uv was found through PATH itself, so child processes find it the same way and PATH
    // stays as it is.
    if (const auto system = find_on_path("uv")) {
        SPDLOG_LOGGER_INFO(logger(), "[bootstrap] uv found (system): {}", system->string());
        return;
    }
    std::cerr << uv_missing_banner() << std::flush;
    // Ends the start-up: bootstrap() reaches this check only when sandbox_provider is "uv", and it
    // rethrows the error after printing it.
    throw std::runtime_error("uv is not installed");
}

asio::awaitable<void> _sync_skills() {
    auto config = skill::SkillConfig::from_global_config();
    // Runs on the executor of whoever awaits it: the background thread's own loop or the loop of
    // bootstrap(). Errors are left to those two callers, which both log them and go on. A null
    // gateway means there is nothing to list.
    auto gateway = co_await skill::init_skill_system(config);
    // The window leaves the listing of the skills to this synchronisation (it reads what the copy put in
    // place): their count and names once it has run.
    if (gateway) {
        const auto manifests = co_await gateway->discover();
        std::string names;
        for (const auto& m : manifests) names += (names.empty() ? "" : ", ") + m.name;
        SPDLOG_LOGGER_INFO(logger(), "[INIT] Skills loaded: {} skills", manifests.size());
        SPDLOG_LOGGER_INFO(logger(), "[INIT] Skill names: {}", names);
    }
}

namespace {

// The caller holds _skill_sync_lock and has just set _skill_sync_started. That flag keeps a second
// thread from being assigned over a joinable one, which would end the process.
void start_sync_thread() {
    g_sync_thread.thread = std::thread([] {
        // Thread names are limited to 15 characters.
        pthread_setname_np(pthread_self(), "bootstrap-skill");
#ifdef __linux__
        // The synchronisation yields to the window: on Linux a thread has a niceness of its own.
        setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
#endif
        try {
            asio::io_context io;
            auto done = asio::co_spawn(io, _sync_skills(), asio::use_future);
            // run() returns once the coroutine has finished and no work is left, so get() does not
            // block; it rethrows the coroutine's error into this try.
            io.run();
            done.get();
            SPDLOG_LOGGER_INFO(logger(), "[bootstrap] background skill sync completed successfully");
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(logger(), "[bootstrap] background skill sync failed: {}", e.what());
            SPDLOG_LOGGER_ERROR(logger(), "[bootstrap] traceback: \n{}", error_chain(e));
            SPDLOG_LOGGER_WARN(logger(), "[bootstrap] continuing without skill sync...");
        }
#ifdef __GLIBC__
        // What the synchronisation read (every skill, the stores' caches) was freed into this thread's
        // own malloc arena, which keeps it for a thread that never comes back: it goes back to the
        // system now.
        malloc_trim(0);
#endif
        // Cleared after a success and after a caught failure alike, so a waiter is not held up by
        // a failed synchronisation. It says that the work ended, not that it succeeded.
        g_skill_sync_pending = false;
    });
}

}  // namespace

void _start_skill_sync_in_background() {
    {
        std::lock_guard lock(_skill_sync_lock);
        // A synchronisation that is due but held back counts as scheduled, so asking twice before
        // the window's first frame still gives one thread.
        if (_skill_sync_started || _skill_sync_due) {
            SPDLOG_LOGGER_INFO(logger(), "[bootstrap] phase 7: skill sync already running/skipped");
            return;
        }
        SPDLOG_LOGGER_INFO(logger(), "[bootstrap] phase 7: scheduling skill sync in background thread...");
        // Set before the held-back case is split off, so a message sent between the sequence's end
        // and the first frame waits too.
        g_skill_sync_pending = true;
        if (_skill_sync_deferred) {
            _skill_sync_due = true;
            return;
        }
        _skill_sync_started = true;
        start_sync_thread();
    }
}

void defer_skill_sync() {
    std::lock_guard lock(_skill_sync_lock);
    _skill_sync_deferred = true;
}

void start_deferred_skill_sync() {
    std::lock_guard lock(_skill_sync_lock);
    // Cleared even when nothing is due yet: if this runs before the sequence reaches the skill
    // step, that step then starts the thread itself.
    _skill_sync_deferred = false;
    if (!_skill_sync_due || _skill_sync_started) return;
    _skill_sync_due = false;
    _skill_sync_started = true;
    start_sync_thread();
}

bool skill_sync_pending() { return g_skill_sync_pending.load(); }

asio::awaitable<bool> wait_for_skill_sync(std::chrono::milliseconds limit) {
    if (!g_skill_sync_pending) co_return true;
    SPDLOG_LOGGER_INFO(logger(), "[bootstrap] waiting for the skill sync before the first run...");
    // The steady clock is not moved by changes to the system time. At 20 ms a tick the default
    // limit of 5 s allows at most about 250 polls; a limit of zero gives none and goes straight to
    // the last check.
    const auto until = std::chrono::steady_clock::now() + limit;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // The synchronisation's thread has no loop to call back on; a short poll costs nothing beside it.
    while (g_skill_sync_pending && std::chrono::steady_clock::now() < until) {
        tick.expires_after(std::chrono::milliseconds(20));
        co_await tick.async_wait(asio::use_awaitable);
    }
    // Read again after the loop, so a synchronisation that ends just at the limit still counts as
    // in time.
    if (g_skill_sync_pending) {
        SPDLOG_LOGGER_WARN(logger(), "[bootstrap] skill sync still running after {} ms; the run goes on without waiting",
                           limit.count());
        co_return false;
    }
    co_return true;
}

void join_background_skill_sync() {
    std::thread t;
    {
        std::lock_guard lock(_skill_sync_lock);
        // The thread is moved out under the lock and joined without it, so other users of the
        // flags are not blocked during a long synchronisation. A later call finds an empty thread
        // and returns at once, as does a call while the start is still held back.
        t = std::move(g_sync_thread.thread);
    }
    if (t.joinable()) t.join();
}

void reset_bootstrap_for_tests() {
    // Must come before the lock: the join takes _skill_sync_lock itself, and locking a std::mutex
    // twice on one thread deadlocks. The installed starter and the environment are kept.
    join_background_skill_sync();
    std::lock_guard lock(_skill_sync_lock);
    _skill_sync_started = false;
    g_skill_sync_pending = false;
    _skill_sync_deferred = false;
    _skill_sync_due = false;
    std::lock_guard state_lock(g_state_mutex);
    g_gateway_deferred = false;
    g_gateway_due = false;
}

namespace {

void run_gateway_starter() {
    try {
        GatewayStarter starter;
        {
            std::lock_guard lock(g_state_mutex);
            // Copied under the lock and called after it is released, so a starter may itself call
            // functions that take g_state_mutex.
            starter = g_gateway_starter;
        }
        // A missing starter is thrown into the catch just below, so it ends in the same warning as
        // a starter that failed.
        if (!starter) throw std::runtime_error("IM gateway is not available in this build");
        starter();
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(logger(), "[bootstrap] Gateway 启动失败（可能未配置）: {}", e.what());
    }
}

}  // namespace

void _start_gateway_if_configured() {
    {
        std::lock_guard lock(g_state_mutex);
        // While held back the request is only recorded. The inner block releases the mutex before
        // run_gateway_starter(), which locks it again.
        if (g_gateway_deferred) {
            g_gateway_due = true;
            return;
        }
    }
    run_gateway_starter();
}

void defer_gateway_start() {
    std::lock_guard lock(g_state_mutex);
    g_gateway_deferred = true;
}

void start_deferred_gateway() {
    {
        std::lock_guard lock(g_state_mutex);
        // If the sequence has not reached its last step yet, clearing this flag lets that step
        // start the gateway directly. The due mark is cleared before the start, so a second call
        // does not start it again.
        g_gateway_deferred = false;
        if (!g_gateway_due) return;
        g_gateway_due = false;
    }
    run_gateway_starter();
}

// ---- the sequence -----------------------------------------------------------------------------------

asio::awaitable<ConfigManager*> bootstrap(bool background_skill_sync, bool start_gateway) {
    ConfigManager& manager = config::g_config;
    try {
        const fs::path config_dir = manager.ensure_user_config_dir();
        const fs::path config_file = manager.ensure_user_config_file();
        const auto config_migration = _perform_config_migration(manager);
        _ensure_config_version(manager);
        // Loaded after the two steps that may write the user's file, the migration and the version
        // mark, so that their changes are part of what is read.
        manager.load();

        const auto paths = manager.paths();
        if (!paths.workspace_dir || paths.workspace_dir->empty())
            throw std::invalid_argument("paths.workspace_dir 不应为空，请检查配置补全逻辑");
        const auto dirs = _init_directories(manager);
        _init_logging(manager, /*enable_console=*/true);

        // These lines come this late because logging is set up just above; the migration's result
        // was kept in a variable until then.
        SPDLOG_LOGGER_INFO(logger(), "[bootstrap] phase 1: config system initialized");
        SPDLOG_LOGGER_INFO(logger(), "[bootstrap] config version: {}", manager.version());
        if (config_migration)
            SPDLOG_LOGGER_INFO(logger(), "[bootstrap] config migrated: {} -> {}", config_migration->old_version,
                               config_migration->new_version);

        const std::string db_url = manager.get_db_url();
        const auto db_status = _check_db_migration_status(db_url);
        if (db_status.needs_upgrade) {
            SPDLOG_LOGGER_INFO(logger(), "[bootstrap] db migration needed: {} -> {}", revision_text(db_status.current),
                               revision_text(db_status.head));
            _run_db_migration(db_url);
            SPDLOG_LOGGER_INFO(logger(), "[bootstrap] db migration completed successfully");
        } else {
            SPDLOG_LOGGER_INFO(logger(), "[bootstrap] db version: {} (up to date)", revision_text(db_status.current));
        }
        _init_database(manager);

        // Keep this ahead of the skill step: that step may start a thread, and changing PATH while
        // another thread reads the environment is a data race.
        if (manager.skills().execution.sandbox_provider == "uv") _check_uv_installation();

        if (background_skill_sync) {
            _start_skill_sync_in_background();
        } else {
            SPDLOG_LOGGER_INFO(logger(), "[bootstrap] phase 7: syncing skills...");
            try {
                // Here the sequence waits for the skills, and the inner catch keeps their failure
                // away from the outer one, which would end the start.
                co_await _sync_skills();
                SPDLOG_LOGGER_INFO(logger(), "[bootstrap] skill sync completed successfully");
            } catch (const std::exception& e) {
                SPDLOG_LOGGER_ERROR(logger(), "[bootstrap] skill sync failed: {}", e.what());
                SPDLOG_LOGGER_ERROR(logger(), "[bootstrap] traceback: \n{}", error_chain(e));
                SPDLOG_LOGGER_WARN(logger(), "[bootstrap] continuing without skill sync...");
            }
        }

        print_bootstrap_info(config_dir, config_file, dirs, manager, config_migration, db_status);
        SPDLOG_LOGGER_INFO(logger(), "[bootstrap] all phases completed successfully");
        if (start_gateway) _start_gateway_if_configured();
    } catch (const std::exception& e) {
        const std::string head = "[bootstrap] CRITICAL ERROR: " + type_name(e) + ": " + e.what();
        const std::string trace = "[bootstrap] traceback: \n" + error_chain(e);
        // Standard error comes first, since a failure before _init_logging() happens with no log
        // set up.
        std::cerr << head << "\n" << trace << std::flush;
        // An error from the logger is swallowed here, so the throw below still passes on the
        // original one.
        try {
            SPDLOG_LOGGER_ERROR(logger(), "{}", head);
            SPDLOG_LOGGER_ERROR(logger(), "{}", trace);
        } catch (...) {
        }
        throw;
    }
    co_return &manager;
}

ConfigManager& bootstrap_sync(bool background_skill_sync, bool start_gateway) {
    asio::io_context io;
    // get() hands on the value or rethrows the failure of bootstrap(). The answer refers to the
    // global g_config, so it outlives this loop, and a background synchronisation runs on a loop
    // of its own and is not cut off when this one is destroyed.
    auto result = asio::co_spawn(io, bootstrap(background_skill_sync, start_gateway), asio::use_future);
    io.run();
    return *result.get();
}

}  // namespace tovalin::app
