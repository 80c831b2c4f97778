#include "middleware/utils/tool_confinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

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

// Run as root, a call runs as this ordinary account (the kernel's overflow account, "nobody"): with
// every capability gone, uid 0 would still own root's files (/etc/shadow, private keys) and read
// them beneath a granted folder, which no ordinary account can.
constexpr long kCallAccount = 65534;

bool program_runs_as_root() { return ::geteuid() == 0; }

// The bubblewrap options every call gets: its own user, PID and IPC namespaces, a new session, and
// death with the program. No capabilities but the namespace's CAP_SYS_ADMIN for the launcher, which
// sets the namespace's pid_max with it and drops it before the command starts. Run as root there is
// no user namespace (the call's account must be a real one beside root's), and the launcher keeps
// only what it takes to become that account, and to enter the folders given to it meanwhile (its
// working folder among them); all of it goes when it becomes that account.
std::vector<std::string> namespace_options() {
    if (program_runs_as_root())
        return {"--unshare-pid", "--unshare-ipc", "--die-with-parent", "--new-session", "--cap-drop",
                "ALL",           "--cap-add",     "CAP_SETUID",        "--cap-add",     "CAP_SETGID",
                "--cap-add",     "CAP_DAC_READ_SEARCH"};
    return {"--unshare-user", "--unshare-pid", "--unshare-ipc", "--die-with-parent", "--new-session",
            "--cap-drop",     "ALL",           "--cap-add",     "CAP_SYS_ADMIN"};
}

std::optional<std::string> own_env(const char* name) {
    if (const char* v = std::getenv(name); v && *v) return std::string(v);
    return std::nullopt;
}

bool within(const fs::path& child, const fs::path& root) { return path_within(child, root); }

// The first folder above `p` that an ordinary account may not pass (no search permission for others),
// or nothing: what a call run as kCallAccount needs to reach `p` by its name. `host_only_within`
// (with namespaces: the system mounts) limits the question to the host's folders there; the others
// on the way are the namespaces' own, made open to every account.
std::optional<fs::path> closed_above(const fs::path& p, const std::vector<fs::path>* host_only_within = nullptr) {
    for (fs::path dir = p.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        bool host = !host_only_within;
        if (host_only_within)
            for (const auto& m : *host_only_within) host = host || within(dir, m);
        struct stat st {};
        if (host && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !(st.st_mode & S_IXOTH) &&
            st.st_uid != static_cast<uid_t>(kCallAccount))
            return dir;
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}
// The system, read-only to every call: one list for both walls (bubblewrap's mounts and Landlock's
// rules). The root links (/bin, /lib ...) are links into /usr on a merged system, folders elsewhere.
const char* const kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt", "/sys", "/var/lib"};
// Without these nothing runs: a call whose protected places hold one of them cannot be confined.
const char* const kEssentialSystemFolders[] = {"/usr", "/etc"};

fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    while (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
    return n;
}

// Where an existing path leads, every link on the way followed, as the kernel resolves it: one walk
// of the path (an O_PATH open) instead of a readlink for each of its components, which cost most of
// the rules' making for every call. Nothing when the path is missing (or /proc is not there).
std::optional<fs::path> resolved(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link, buf, sizeof buf);
    ::close(fd);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf) || buf[0] != '/') return std::nullopt;
    const std::string_view where(buf, static_cast<std::size_t>(n));
    if (where.ends_with(" (deleted)")) return std::nullopt;
    return fs::path(where);
}

fs::path real(const fs::path& p) {
    if (auto r = resolved(p)) return normal(*r);
    std::error_code ec;
    const fs::path r = fs::weakly_canonical(p, ec);
    return normal(ec ? p : r);
}

// What a tool call must never reach as a whole: the home, ~/.ssh, the configuration's folder (its
// backups hold the keys too), the data folder (every conversation's run folders, the database), the
// workspace, the database and the logs. A folder that holds one of them is never granted or mounted
// whole; a system folder that holds one is mounted with it hidden (or, under Landlock alone, granted
// around it). The root itself is no such place: a home of "/" keeps nothing out.
std::vector<fs::path> protected_places() {
    std::vector<fs::path> out;
    auto add = [&](const fs::path& p) {
        if (!p.empty() && p.is_absolute()) {
            for (const fs::path& form : {normal(p), real(p)})
                if (form != "/") out.push_back(form);
        }
    };
    try {
        const fs::path home = utils::PathManager::get_home_dir();
        add(home);
        add(home / ".ssh");
        const fs::path config_file = utils::PathManager::get_config_file();
        add(config_file);
        add(config_file.parent_path());
    } catch (const std::exception&) {
        // No home: nothing of it to keep out.
    }
    try {
        if (config::g_config.is_loaded()) {
            add(config::g_config.get_db_dir());
            add(config::g_config.get_data_dir());
            add(config::g_config.get_workspace_dir());
            add(config::g_config.get_logs_dir());
            if (auto data = config::g_config.paths().data_dir) add(*data / "config.json");
        }
    } catch (const std::exception&) {
        // No configured folders.
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The folders of the call, sorted so that a folder comes before what is mounted inside it. Hidden:
// a protected place inside a system folder, covered in the namespaces by an empty read-only tmpfs.
enum class Kind { Hidden, ReadOnly, Private, ReadWrite, RunFolder };

struct Plan {
    std::vector<fs::path> protected_paths = protected_places();
    std::map<fs::path, Kind> places;
    // The system folders as mounted (with namespaces) and as Landlock reads them: whole where they
    // hold nothing protected; under Landlock alone, the parts of one that does.
    std::vector<fs::path> system_mounts;
    std::vector<fs::path> system_reads;
    // Not empty: the protected places hold the system itself, and the call cannot run.
    std::string refused;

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
    const auto r = resolved(interpreter);
    if (!r || !r->has_parent_path() || !r->parent_path().has_parent_path()) return std::nullopt;
    return r->parent_path().parent_path();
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

// A run folder's date folder: "YYYY-MM-DD".
bool date_folder(const std::string& name) {
    if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (i != 4 && i != 7 && (name[i] < '0' || name[i] > '9')) return false;
    return true;
}

// The earlier run folders of the run folder's conversation: <workspace>/<another date>/<the same
// name>, each a real folder (a link is never followed to one).
void add_conversation_folders(Plan& plan, const fs::path& run_folder) {
    const fs::path run = normal(run_folder);
    const fs::path day = run.parent_path();
    if (!date_folder(day.filename().string()) || run.filename().empty()) return;
    const fs::path workspace = day.parent_path();
    std::error_code ec;
    for (fs::directory_iterator it(workspace, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string date = it->path().filename().string();
        if (!date_folder(date) || date == day.filename().string()) continue;
        const fs::path earlier = workspace / date / run.filename();
        struct stat st {};
        if (::lstat((workspace / date).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (::lstat(earlier.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        plan.add(earlier, Kind::ReadOnly);
    }
}

// Under Landlock alone a rule grants a whole subtree: a system folder that holds a protected place is
// granted entry by entry around it, down to the protected place, which is left out. Links are not
// followed (a rule on one would grant where it leads); a later entry of such a folder is not granted.
void grant_around(const fs::path& dir, const std::vector<fs::path>& keep_out, std::vector<fs::path>& out, int depth) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        bool kept_out = false, holds = false;
        for (const auto& q : keep_out) {
            if (q == p) kept_out = true;
            else if (within(q, p)) holds = true;
        }
        if (kept_out) continue;
        if (!holds) out.push_back(p);
        else if (S_ISDIR(st.st_mode) && depth < 16) grant_around(p, keep_out, out, depth + 1);
    }
}

// The system folders through the same check as every other place: one inside a protected place is
// left out (the call is refused when that is /usr or /etc); one that holds a protected place is
// mounted with that place hidden (namespaces) or granted around it (Landlock alone).
void add_system_folders(Plan& plan, bool namespaces) {
    for (const char* name : kSystemFolders) {
        const fs::path s(name);
        struct stat st {};
        if (::lstat(name, &st) != 0) continue;
        const bool link = S_ISLNK(st.st_mode);
        const fs::path r = link ? real(s) : s;
        std::vector<fs::path> inside;
        std::optional<fs::path> holder;
        for (const auto& q : plan.protected_paths) {
            if (within(s, q) || within(r, q)) holder = q;
            else if (within(q, s) || within(q, r)) inside.push_back(q);
        }
        if (holder) {
            bool essential = false;
            for (const char* e : kEssentialSystemFolders) essential = essential || std::string_view(e) == name;
            if (essential)
                plan.refused = "Tool calls cannot run: the system folder " + s.string() + " lies in " + holder->string() +
                               ", a folder tool calls must not see (the home, the configuration or the data folder)";
            confinement_log()->debug("Not granted to tool calls (it lies in {}): {}", holder->string(), s.string());
            continue;
        }
        plan.system_mounts.push_back(s);
        if (inside.empty() || namespaces) {
            plan.system_reads.push_back(s);
        } else {
            // The link's target is walked: Landlock judges a path where it leads.
            grant_around(r, inside, plan.system_reads, 0);
        }
        if (!namespaces || link) continue;
        // With namespaces the folder is mounted whole and what it must not show is covered, the
        // outermost protected place of each branch once (nothing is there to cover when it is missing).
        for (const auto& q : inside) {
            bool covered = false;
            for (const auto& other : inside)
                if (other != q && within(q, other)) covered = true;
            struct stat qs {};
            if (covered || ::lstat(q.c_str(), &qs) != 0) continue;
            plan.places[q] = Kind::Hidden;
        }
    }
}

Plan make_plan(const ToolCallAccess& access, bool namespaces) {
    Plan plan;
    add_system_folders(plan, namespaces);
    add_python_installations(plan);
    plan.add(utils::resources_dir(), Kind::ReadOnly);
    fs::path venv = access.venv;
    try {
        if (config::g_config.is_loaded()) {
            const auto paths = config::g_config.paths();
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
    // Private folders exist only in the namespaces; under Landlock alone the call's own folder stands
    // in for them (its TMPDIR and cache).
    if (namespaces) {
        for (const auto& t : tool_call_private_temp_folders()) plan.add(t, Kind::Private);
    } else if (!access.private_folder.empty()) {
        plan.add(access.private_folder, Kind::ReadWrite);
    }
    // The package caches of pip and uv live in the cache folder, which an install may write; other
    // calls get a private one (under Landlock alone the call's own folder, through its environment):
    // libraries that keep a cache (fontconfig, matplotlib) complain on standard error, which a
    // Python run reads as a failure, when it is shut.
    fs::path cache;
    if (auto c = own_env("XDG_CACHE_HOME")) cache = *c;
    else if (auto h = own_env("HOME")) cache = fs::path(*h) / ".cache";
    if (!cache.empty()) {
        if (access.installs) {
            std::error_code ec;
            fs::create_directories(cache, ec);
            plan.add(cache, Kind::ReadWrite);
        } else if (namespaces) {
            plan.add(cache, Kind::Private);
        }
    }
    if (!access.run_folder.empty()) {
        plan.add(access.run_folder, Kind::RunFolder);
        add_conversation_folders(plan, access.run_folder);
    }
    return plan;
}

std::vector<std::string> landlock_rules(const Plan& plan, bool namespaces, bool pass_fd) {
    std::vector<std::string> argv;
    auto rule = [&](const char* flag, const fs::path& p) {
        argv.push_back(flag);
        argv.push_back(p.string());
    };
    for (const auto& p : plan.system_reads) rule("--read", p);
    if (namespaces) {
        rule("--read", "/dev");   // bubblewrap's minimal one
        rule("--read", "/proc");  // the namespace's own: only the call's processes are there
        // Pseudo-terminals for programs that need one (pty.fork, script): bubblewrap's /dev/pts is a
        // devpts instance of the call's own (and /dev/ptmx leads there), so no terminal outside the
        // call can be opened through it; what reaches beyond one (TIOCSTI ...) the ioctl filter refuses.
        rule("--write", "/dev/pts");
    } else {
        // The shared /dev holds the user's terminals and the seat's devices (camera, sound): the
        // usual device files only.
        for (const char* p : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"}) rule("--read", p);
        // The shared /proc holds every process's environment and command line (the program's keys):
        // only the system-wide files are readable.
        for (const char* p : {"/proc/cpuinfo", "/proc/meminfo", "/proc/stat", "/proc/loadavg", "/proc/uptime",
                              "/proc/version", "/proc/filesystems", "/proc/sys"})
            rule("--read", p);
        // Not /run (the session's sockets and state), only the resolver's file where it leads there.
        std::error_code ec;
        const fs::path resolv = fs::canonical("/etc/resolv.conf", ec);
        if (!ec && !within(resolv, "/etc") && !within(resolv, "/usr")) rule("--read", resolv);
    }
    for (const char* d : {"/dev/null", "/dev/zero", "/dev/full"}) rule("--write", d);
    for (const auto& [p, kind] : plan.places) {
        switch (kind) {
            case Kind::Hidden: break;  // an empty tmpfs: nothing there to read
            case Kind::ReadOnly: rule("--read", p); break;
            case Kind::Private:  // a private folder of the namespaces (there are none without them)
                rule("--write", p);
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

std::vector<std::string> bwrap_mounts(const Plan& plan, bool pass_fd, const fs::path& cwd, std::uint64_t tmpfs_bytes) {
    std::vector<std::string> argv;
    for (const auto& p : plan.system_mounts) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(p, ec);
            if (!ec) argv.insert(argv.end(), {"--symlink", target.string(), p.string()});
        } else {
            argv.insert(argv.end(), {"--ro-bind-try", p.string(), p.string()});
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
    // nothing. A mount point that the host lacks inside a read-only mount cannot be made there: such a
    // private folder is left out (a missing folder has nothing to hide), never mounted into it.
    std::vector<std::pair<fs::path, Kind>> mounted;
    std::vector<std::string> hidden;
    std::set<fs::path> made;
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
            for (const auto& s : plan.system_mounts)
                if (within(p, s)) {
                    around = Kind::ReadOnly;
                    inside = true;
                }
        if (kind == Kind::ReadOnly && inside && around == Kind::ReadOnly) continue;
        const bool read_only_around = inside && around == Kind::ReadOnly;
        if (read_only_around && (kind == Kind::Private || kind == Kind::Hidden)) {
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) {
                confinement_log()->debug("Not mounted for tool calls (no such folder inside a read-only one): {}", p.string());
                continue;
            }
        }
        // The folders bubblewrap makes on the way to a mount point are its owner's alone (0700): made
        // here first, open to every account, as a call run as another account (the program run as
        // root) must pass them. One that is there already (a folder of a mount) is left as it is.
        // Only those bubblewrap would make: on its own root or in a tmpfs mounted here, never in a
        // folder bound from the host (which has its own, or is read-only).
        auto bound_from_host = [&](const fs::path& a) {
            for (auto it = mounted.rbegin(); it != mounted.rend(); ++it)
                if (within(a, it->first)) return it->second != Kind::Private && it->second != Kind::Hidden;
            for (const auto& m : plan.system_mounts)
                if (within(a, m)) return true;
            return false;
        };
        std::vector<fs::path> way;
        for (fs::path a = p.parent_path(); a.has_relative_path() && !bound_from_host(a) && made.insert(a).second; a = a.parent_path())
            way.push_back(a);
        for (auto it = way.rbegin(); it != way.rend(); ++it) argv.insert(argv.end(), {"--perms", "0755", "--dir", it->string()});
        const std::string s = p.string();
        switch (kind) {
            case Kind::Hidden: {
                struct stat st {};
                if (::stat(s.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    // Writable while what lies inside it is mounted (their mount points are made
                    // there), read-only once they are.
                    argv.insert(argv.end(), {"--size", std::to_string(1u << 20), "--tmpfs", s});
                    hidden.push_back(s);
                } else {
                    argv.insert(argv.end(), {"--ro-bind", "/dev/null", s});
                }
                break;
            }
            case Kind::ReadOnly: argv.insert(argv.end(), {"--ro-bind-try", s, s}); break;
            // Open to every account (with the sticky bit, as /tmp is): the call's own account may differ
            // from the one that makes the mount.
            case Kind::Private:
                argv.insert(argv.end(), {"--perms", "01777", "--size", std::to_string(tmpfs_bytes), "--tmpfs", s});
                break;
            case Kind::ReadWrite: argv.insert(argv.end(), {"--bind-try", s, s}); break;
            case Kind::RunFolder:
                if (pass_fd) argv.insert(argv.end(), {"--bind-fd", "3", s});
                else argv.insert(argv.end(), {"--bind", s, s});
                break;
        }
        mounted.emplace_back(p, kind);
    }
    // The folders made for the mount points stay empty: nothing is written outside the mounts. /dev
    // is a tmpfs of its own, without a size: nothing is written there either (its device files
    // still take what is written to them).
    for (const auto& s : hidden) argv.insert(argv.end(), {"--remount-ro", s});
    argv.insert(argv.end(), {"--remount-ro", "/", "--remount-ro", "/dev"});
    argv.insert(argv.end(), {"--chdir", cwd.empty() ? std::string("/tmp") : normal(cwd).string()});
    return argv;
}

// Tries bubblewrap once: answers nothing when it makes the namespaces, else the reason.
std::optional<std::string> try_bwrap(const fs::path& bwrap) {
    std::vector<std::string> argv{bwrap.string()};
    const auto options = namespace_options();
    argv.insert(argv.end(), options.begin(), options.end());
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

std::vector<fs::path> tool_call_private_temp_folders() {
    std::vector<fs::path> out{"/tmp", "/var/tmp", "/dev/shm"};
    if (auto tmp = own_env("TMPDIR")) out.emplace_back(*tmp);
    return out;
}

bool tool_call_namespaces(std::string* reason) { return usable_bwrap(reason).has_value(); }

ToolCallLimits tool_call_limits() {
    constexpr std::uint64_t kMiB = 1u << 20;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t half_memory = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2 : 0;
    ToolCallLimits limits{.tmpfs_bytes = 512 * kMiB,
                          .memory_bytes = half_memory > 0 ? std::min<std::uint64_t>(4096 * kMiB, half_memory) : 4096 * kMiB,
                          .max_processes = 512};
    // A setting that is no positive whole number keeps the default; the floors keep Python starting.
    auto setting = [](const char* key, std::uint64_t fallback, std::uint64_t floor) {
        try {
            if (!config::g_config.is_loaded()) return fallback;
            const auto v = config::g_config.get(key);
            if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() > 0))
                return std::max<std::uint64_t>(v.get<std::uint64_t>(), floor);
            if (!v.is_null()) confinement_log()->warn("The setting {} is not a positive whole number: the default holds", key);
        } catch (const std::exception&) {
            // No configuration: the default.
        }
        return fallback;
    };
    limits.tmpfs_bytes = setting("skills.execution.call_tmpfs_mb", limits.tmpfs_bytes / kMiB, 1) * kMiB;
    limits.memory_bytes = setting("skills.execution.call_memory_mb", limits.memory_bytes / kMiB, 64) * kMiB;
    limits.max_processes = static_cast<long>(setting("skills.execution.call_max_processes", 512, 16));
    return limits;
}

ToolCallLaunch tool_call_launch(const ToolCallAccess& access) {
    const fs::path launcher = utils::resources_dir() / "bin" / "tovalin-launch";
    ToolCallLaunch launch;
    // A call that cannot be confined does not run: the launcher is the one place that ends what a
    // call leaves running and applies its rules and limits.
    if (::access(launcher.c_str(), X_OK) != 0) {
        const int err = errno;
        launch.refused = "Tool calls cannot run: the tool-call launcher " + launcher.string() + " cannot be run (" +
                         std::strerror(err) + "); reinstall the program";
        confinement_log()->error("{}", launch.refused);
        return launch;
    }
    const auto bwrap = usable_bwrap(nullptr);
    if (!bwrap && !kernel_has_landlock()) {
        launch.refused = "Tool calls cannot run: this kernel has no Landlock and bubblewrap cannot make namespaces, so "
                         "nothing would confine them";
        confinement_log()->error("{}", launch.refused);
        return launch;
    }

    const Plan plan = make_plan(access, bwrap.has_value());
    if (!plan.refused.empty()) {
        launch.refused = plan.refused;
        confinement_log()->error("{}", launch.refused);
        return launch;
    }
    // Run as root, a call runs as an ordinary account and reaches each place by its name as that
    // account, so a host folder above one that no other account may pass (a Python installation in
    // /root without namespaces, a data folder in a closed folder of /var/lib) would shut it out: such
    // a call runs as root, as before, and the log says once why (root's own files beneath the granted
    // folders are then not kept from it).
    bool as_account = program_runs_as_root();
    if (as_account) {
        for (const auto& [p, kind] : plan.places) {
            if (kind == Kind::Hidden || kind == Kind::Private) continue;
            if (const auto closed = closed_above(p, bwrap ? &plan.system_mounts : nullptr)) {
                as_account = false;
                static std::mutex mutex;
                static std::set<std::string> told;
                std::lock_guard lock(mutex);
                if (told.insert(closed->string()).second)
                    confinement_log()->warn("Tool calls run as root: they would run as the ordinary account {}, which cannot "
                                            "pass {} to reach {}; run the program as an ordinary account, or with its folders where "
                                            "other accounts may pass, so that a call reads no more than an ordinary account could",
                                            kCallAccount, closed->string(), p.string());
                break;
            }
        }
    }
    const ToolCallLimits limits = tool_call_limits();
    launch.namespaces = bwrap.has_value();
    launch.pass_run_folder_fd = access.run_folder_fd >= 0 && !access.run_folder.empty();
    if (bwrap) {
        launch.argv.push_back(bwrap->string());
        const auto options = namespace_options();
        launch.argv.insert(launch.argv.end(), options.begin(), options.end());
        auto mounts = bwrap_mounts(plan, launch.pass_run_folder_fd, access.cwd.empty() ? access.run_folder : access.cwd,
                                   limits.tmpfs_bytes);
        launch.argv.insert(launch.argv.end(), mounts.begin(), mounts.end());
        launch.argv.push_back("--");
    }
    launch.argv.push_back(launcher.string());
    auto rules = landlock_rules(plan, launch.namespaces, launch.pass_run_folder_fd);
    launch.argv.insert(launch.argv.end(), rules.begin(), rules.end());
    launch.argv.insert(launch.argv.end(), {"--max-procs", std::to_string(limits.max_processes)});
    if (launch.namespaces) launch.argv.push_back("--in-namespace");
    launch.argv.insert(launch.argv.end(),
                       {"--max-memory", std::to_string(limits.memory_bytes), "--oom-first", "--no-unix-sockets"});
    // Under Landlock alone the launcher answers what Landlock does not govern; with namespaces, the
    // metadata of the device nodes bubblewrap binds in from the host (writable mounts, owned by a
    // program run as root) is all that is left for it.
    launch.argv.push_back(launch.namespaces ? "--guard-metadata" : "--guard-files");
    // Under Landlock alone /dev/shm's objects are made in the call's own folder (multiprocessing's
    // locks), never among other programs' in the shared one.
    if (!launch.namespaces && !access.private_folder.empty())
        launch.argv.insert(launch.argv.end(), {"--shm", (access.private_folder / "shm").string()});
    if (as_account) {
        launch.argv.insert(launch.argv.end(), {"--as-user", std::to_string(kCallAccount)});
        launch.call_account = kCallAccount;
        for (const auto& [p, kind] : plan.places)
            if (kind == Kind::ReadWrite) launch.given.push_back(p);
        // The program's own folders it reads (a Python run's runner) are its to read as well.
        for (const auto& r : access.readable) launch.given.push_back(r);
    }
    if (auto cap = own_env("TOVALIN_LANDLOCK_ABI_CAP")) launch.env.push_back("TOVALIN_LANDLOCK_ABI_CAP=" + *cap);
    if (launch.namespaces)
        for (const auto& [p, kind] : plan.places)
            if (kind == Kind::Private) launch.argv.insert(launch.argv.end(), {"--private", p.string()});
    launch.argv.push_back("--");
    return launch;
}

}  // namespace tovalin::skill
