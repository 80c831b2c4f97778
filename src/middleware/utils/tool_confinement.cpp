#include "middleware/utils/tool_confinement.h"

#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "middleware/config/config_manager.h"
#include "middleware/utils/process_runner.h"
#include "middleware/utils/run_folder.h"
#include "utils/logger.h"
#include "utils/paths.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {

auto confinement_log() { return get_logger("middleware.utils.tool_confinement"); }

// The bubblewrap options every call gets: its own user, PID and IPC namespaces, no capabilities, a new
// session, and death with the program.
const std::vector<std::string> kNamespaceOptions = {"--unshare-user", "--unshare-pid", "--unshare-ipc", "--die-with-parent",
                                                    "--new-session",  "--cap-drop",    "ALL"};
const char* const kRootLinks[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
const char* const kSystemFolders[] = {"/usr", "/etc", "/opt", "/sys", "/var/lib"};

std::optional<std::string> own_env(const char* name) {
    if (const char* v = std::getenv(name); v && *v) return std::string(v);
    return std::nullopt;
}

bool within(const fs::path& child, const fs::path& root) { return path_within(child, root); }

fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    while (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
    return n;
}

fs::path real(const fs::path& p) {
    std::error_code ec;
    const fs::path r = fs::weakly_canonical(p, ec);
    return normal(ec ? p : r);
}

// What a tool call must never reach: the home as a whole, the configuration, the database, ~/.ssh.
// A folder that holds one of them is never granted or mounted.
std::vector<fs::path> protected_places() {
    std::vector<fs::path> out;
    auto add = [&](const fs::path& p) {
        if (!p.empty() && p.is_absolute()) {
            out.push_back(normal(p));
            out.push_back(real(p));
        }
    };
    try {
        const fs::path home = utils::PathManager::get_home_dir();
        add(home);
        add(home / ".ssh");
        add(utils::PathManager::get_config_file());
    } catch (const std::exception&) {
        // No home: nothing of it to keep out.
    }
    try {
        if (config::g_config.is_loaded()) {
            add(config::g_config.get_db_dir());
            if (auto data = config::g_config.paths().data_dir) add(*data / "config.json");
        }
    } catch (const std::exception&) {
        // No configured database folder.
    }
    return out;
}

// The folders of the call, sorted so that a folder comes before what is mounted inside it.
enum class Kind { ReadOnly, Private, ReadWrite, RunFolder };

struct Plan {
    std::vector<fs::path> protected_paths = protected_places();
    std::map<fs::path, Kind> places;

    bool allowed(const fs::path& p) const {
        if (p.empty() || !p.is_absolute() || p == "/") return false;
        for (const auto& q : protected_paths)
            if (within(q, p)) return false;
        return true;
    }
    // Adds a folder; the stronger kind wins when it is named twice.
    // A private folder shows nothing of the host inside the namespaces; under Landlock alone it is
    // granted only where allowed. The run folder is taken as named: its descriptor is what is bound.
    void add(const fs::path& raw, Kind kind) {
        if (raw.empty() || !raw.is_absolute()) return;
        const fs::path p = kind == Kind::RunFolder ? normal(raw) : real(raw);
        if (kind != Kind::Private && !allowed(p)) {
            confinement_log()->debug("Not granted to tool calls (it holds the home, the configuration or the database): {}",
                            p.string());
            return;
        }
        auto [it, fresh] = places.emplace(p, kind);
        if (!fresh && static_cast<int>(kind) > static_cast<int>(it->second)) it->second = kind;
    }
};

// A Python installation: the folder two levels above the interpreter's real file (".../bin/python3").
std::optional<fs::path> installation_of(const fs::path& interpreter) {
    std::error_code ec;
    const fs::path r = fs::canonical(interpreter, ec);
    if (ec || !r.has_parent_path() || !r.parent_path().has_parent_path()) return std::nullopt;
    return r.parent_path().parent_path();
}

void add_python_installations(Plan& plan) {
    const auto path = own_env("PATH");
    if (!path) return;
    std::size_t start = 0;
    while (start <= path->size()) {
        const auto end = std::min(path->find(':', start), path->size());
        const fs::path dir(path->substr(start, end - start));
        start = end + 1;
        if (dir.empty() || !dir.is_absolute()) continue;
        plan.add(dir, Kind::ReadOnly);
        // A version manager's root holds its installations.
        if (dir.filename() == "shims") plan.add(dir.parent_path(), Kind::ReadOnly);
        for (const char* name : {"python3", "python"})
            if (auto inst = installation_of(dir / name)) plan.add(*inst, Kind::ReadOnly);
    }
}

// Whether a folder holds a Python installation (lib/python3.*/os.py): the one kind of folder an
// environment's interpreter may lead to.
bool python_installation(const fs::path& inst) {
    std::error_code ec;
    for (fs::directory_iterator it(inst / "lib", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("python3", 0) == 0 && fs::is_regular_file(it->path() / "os.py", ec)) return true;
    }
    return false;
}

// The environment's base interpreter. The environment's link to it is written by installs, so it
// counts only when it leads to a Python installation (and, like everything, to no folder that holds
// the home, the configuration or the database).
void add_venv_base(Plan& plan, const fs::path& venv) {
    const auto inst = installation_of(venv / "bin" / "python");
    if (!inst) return;
    if (python_installation(*inst)) {
        plan.add(*inst, Kind::ReadOnly);
        return;
    }
    confinement_log()->warn("The Python environment {} points to {}, which is not a Python installation: not granted to tool calls",
                   venv.string(), inst->string());
}

Plan make_plan(const ToolCallAccess& access) {
    Plan plan;
    add_python_installations(plan);
    plan.add(utils::resources_dir(), Kind::ReadOnly);
    fs::path venv = access.venv;
    try {
        if (config::g_config.is_loaded()) {
            const auto paths = config::g_config.paths();
            if (paths.workspace_dir) plan.add(*paths.workspace_dir, Kind::ReadOnly);
            if (paths.skills_dir) plan.add(*paths.skills_dir, Kind::ReadOnly);
            if (paths.venv_dir && access.venv.empty()) venv = *paths.venv_dir;
        }
    } catch (const std::exception& e) {
        confinement_log()->debug("No configured folders for the tool-call rules: {}", e.what());
    }
    if (!venv.empty()) {
        plan.add(venv, access.installs ? Kind::ReadWrite : Kind::ReadOnly);
        add_venv_base(plan, venv);
    }
    for (const auto& r : access.readable) plan.add(r, Kind::ReadOnly);
    for (const char* t : {"/tmp", "/var/tmp", "/dev/shm"}) plan.add(t, Kind::Private);
    if (auto tmp = own_env("TMPDIR")) plan.add(*tmp, Kind::Private);
    // The package caches of pip and uv live there, and libraries that keep a cache (fontconfig,
    // matplotlib) complain on standard error, which a Python run reads as a failure, when it is shut.
    fs::path cache;
    if (auto c = own_env("XDG_CACHE_HOME")) cache = *c;
    else if (auto h = own_env("HOME")) cache = fs::path(*h) / ".cache";
    if (!cache.empty()) {
        if (access.installs) {
            std::error_code ec;
            fs::create_directories(cache, ec);
        }
        plan.add(cache, access.installs ? Kind::ReadWrite : Kind::Private);
    }
    if (!access.run_folder.empty()) plan.add(access.run_folder, Kind::RunFolder);
    return plan;
}

std::vector<std::string> landlock_rules(const Plan& plan, bool namespaces, bool pass_fd) {
    std::vector<std::string> argv;
    auto rule = [&](const char* flag, const fs::path& p) {
        argv.push_back(flag);
        argv.push_back(p.string());
    };
    for (const char* p : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt", "/sys", "/dev",
                          "/var/lib"})
        rule("--read", p);
    if (namespaces) {
        rule("--read", "/proc");  // the namespace's own: only the call's processes are there
    } else {
        // The shared /proc holds every process's environment and command line (the program's keys):
        // only the system-wide files are readable.
        for (const char* p : {"/proc/cpuinfo", "/proc/meminfo", "/proc/stat", "/proc/loadavg", "/proc/uptime",
                              "/proc/version", "/proc/filesystems", "/proc/sys"})
            rule("--read", p);
        rule("--read", "/run");  // inside the namespaces there is no /run to read
    }
    for (const char* d : {"/dev/null", "/dev/zero", "/dev/full"}) rule("--write", d);
    for (const auto& [p, kind] : plan.places) {
        switch (kind) {
            case Kind::ReadOnly: rule("--read", p); break;
            case Kind::Private:  // a private folder of the namespaces, else the shared one where allowed
                if (namespaces || plan.allowed(p)) rule("--write", p);
                break;
            case Kind::ReadWrite: rule("--write", p); break;
            case Kind::RunFolder:
                if (pass_fd && !namespaces) {
                    argv.push_back("--write-fd");
                    argv.push_back("3");
                } else {
                    rule("--write", p);
                }
                break;
        }
    }
    return argv;
}

std::vector<std::string> bwrap_mounts(const Plan& plan, bool pass_fd, const fs::path& cwd) {
    std::vector<std::string> argv;
    for (const char* p : kSystemFolders) argv.insert(argv.end(), {"--ro-bind-try", p, p});
    for (const char* p : kRootLinks) {
        struct stat st {};
        if (::lstat(p, &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(p, ec);
            if (!ec) argv.insert(argv.end(), {"--symlink", target.string(), p});
        } else {
            argv.insert(argv.end(), {"--ro-bind", p, p});
        }
    }
    // Name resolution where /etc/resolv.conf leads into /run (which is not mounted).
    {
        std::error_code ec;
        const fs::path resolv = fs::canonical("/etc/resolv.conf", ec);
        if (!ec && !within(resolv, "/etc") && !within(resolv, "/usr"))
            argv.insert(argv.end(), {"--ro-bind-try", resolv.string(), resolv.string()});
    }
    argv.insert(argv.end(), {"--proc", "/proc", "--dev", "/dev"});
    // In path order, a folder before what lies inside it; a read-only folder inside another one adds
    // nothing.
    std::vector<std::pair<fs::path, Kind>> mounted;
    for (const auto& [p, kind] : plan.places) {
        Kind around = Kind::Private;
        bool inside = false;
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it)
            if (within(p, it->first)) {
                around = it->second;
                inside = true;
                break;
            }
        if (!inside)
            for (const char* s : kSystemFolders)
                if (within(p, s)) {
                    around = Kind::ReadOnly;
                    inside = true;
                }
        if (kind == Kind::ReadOnly && inside && around == Kind::ReadOnly) continue;
        const std::string s = p.string();
        switch (kind) {
            case Kind::ReadOnly: argv.insert(argv.end(), {"--ro-bind-try", s, s}); break;
            case Kind::Private: argv.insert(argv.end(), {"--tmpfs", s}); break;
            case Kind::ReadWrite: argv.insert(argv.end(), {"--bind-try", s, s}); break;
            case Kind::RunFolder:
                if (pass_fd) argv.insert(argv.end(), {"--bind-fd", "3", s});
                else argv.insert(argv.end(), {"--bind", s, s});
                break;
        }
        mounted.emplace_back(p, kind);
    }
    // The folders made for the mount points stay empty: nothing is written outside the mounts.
    argv.insert(argv.end(), {"--remount-ro", "/"});
    argv.insert(argv.end(), {"--chdir", cwd.empty() ? std::string("/tmp") : normal(cwd).string()});
    return argv;
}

// Tries bubblewrap once: answers nothing when it makes the namespaces, else the reason.
std::optional<std::string> try_bwrap(const fs::path& bwrap) {
    std::vector<std::string> argv{bwrap.string()};
    argv.insert(argv.end(), kNamespaceOptions.begin(), kNamespaceOptions.end());
    argv.insert(argv.end(), {"--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "--", "/bin/true"});
    try {
        const ProcessResult r = run_process_sync({.argv = argv, .timeout = std::chrono::seconds(30)});
        if (r.exit_code == 0) return std::nullopt;
        const std::string err(utils::trim(r.err));
        return "bubblewrap cannot make the namespaces (" + (err.empty() ? "exit status " + std::to_string(r.exit_code) : err) +
               ")";
    } catch (const std::exception& e) {
        return std::string("bubblewrap cannot be run: ") + e.what();
    }
}

}  // namespace

bool kernel_has_landlock() {
    static const bool has = [] {
#ifdef SYS_landlock_create_ruleset
        return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
#else
        return false;
#endif
    }();
    return has;
}

namespace {

// The bubblewrap program to use, or nothing (with the reason, logged once per reason).
std::optional<fs::path> usable_bwrap(std::string* reason) {
    static std::mutex mutex;
    static std::map<std::string, std::optional<std::string>> tried;  // program -> why it cannot be used
    static std::set<std::string> logged;
    const auto found = find_program("bwrap");
    const std::string key = found ? found->string() : std::string();
    std::lock_guard lock(mutex);
    auto it = tried.find(key);
    if (it == tried.end())
        it = tried.emplace(key, found ? try_bwrap(*found) : std::optional<std::string>("bubblewrap (bwrap) is not installed"))
                 .first;
    if (!it->second) return found;
    if (reason) *reason = *it->second;
    if (logged.insert(*it->second).second)
        confinement_log()->warn("Tool calls run under Landlock alone, without namespaces of their own: {}", *it->second);
    return std::nullopt;
}

}  // namespace

bool tool_call_namespaces(std::string* reason) { return usable_bwrap(reason).has_value(); }

ToolCallLaunch tool_call_launch(const ToolCallAccess& access) {
    const fs::path launcher = utils::resources_dir() / "bin" / "tovalin-launch";
    static std::once_flag missing_once, unconfined_once;
    if (::access(launcher.c_str(), X_OK) != 0) {
        std::call_once(missing_once, [&] {
            confinement_log()->warn("The tool-call launcher {} is missing: tool-call children start directly, unconfined, and "
                           "what they leave running is not ended",
                           launcher.string());
        });
        return {};
    }
    const auto bwrap = usable_bwrap(nullptr);
    if (!bwrap && !kernel_has_landlock())
        std::call_once(unconfined_once, [] {
            confinement_log()->warn("This kernel has no Landlock and bubblewrap cannot be used: tool-call children are not "
                           "confined to their folders; only the shell tool's command rules apply");
        });

    const Plan plan = make_plan(access);
    ToolCallLaunch launch;
    launch.namespaces = bwrap.has_value();
    launch.pass_run_folder_fd = access.run_folder_fd >= 0 && !access.run_folder.empty();
    if (bwrap) {
        launch.argv.push_back(bwrap->string());
        launch.argv.insert(launch.argv.end(), kNamespaceOptions.begin(), kNamespaceOptions.end());
        auto mounts = bwrap_mounts(plan, launch.pass_run_folder_fd, access.cwd.empty() ? access.run_folder : access.cwd);
        launch.argv.insert(launch.argv.end(), mounts.begin(), mounts.end());
        launch.argv.push_back("--");
    }
    launch.argv.push_back(launcher.string());
    auto rules = landlock_rules(plan, launch.namespaces, launch.pass_run_folder_fd);
    launch.argv.insert(launch.argv.end(), rules.begin(), rules.end());
    launch.argv.push_back("--");
    return launch;
}

}  // namespace tovalin::skill
