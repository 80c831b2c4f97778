// tovalin-launch: every child process of a tool call starts through this small program (inside the
// call's namespaces where bubblewrap can make them).
//
//   tovalin-launch [--report] [--read DIR]... [--write PATH]... [--write-fd FD]... -- PROGRAM ARG...
//
// 1. It becomes a child subreaper, so whatever the command starts stays below it even when it leaves
//    the process group (setsid, nohup, a daemon's double fork).
// 2. With rules it confines the command, not itself, with Landlock (ABI 1 and later): the forked
//    command may write only below the --write paths and the --write-fd folders (descriptors the
//    program opened and handed in), and read or run only below those and the --read paths. Rule
//    paths are opened without following links: a link among them is left out, never followed. Device
//    nodes can never be made. From ABI 6 on the command may neither signal nor reach an abstract unix
//    socket of anything outside its own domain: this launcher, the program, the rest of the session.
//    The kernel keeps the restriction for every descendant. Without Landlock in the kernel the command
//    runs unconfined, and the launcher says so on standard error only when asked (--report).
// 3. It runs the command and waits for it. When the command ends, or the launcher is asked to stop
//    (SIGTERM, SIGINT, SIGHUP), every process still below it is ended; then it exits as the command
//    did.
//
// It uses plain system calls only: the ruleset is built before the fork; between the fork and exec the
// command only restricts itself.

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

// The ruleset attribute of ABI 6 (the system headers may predate its fields); older kernels accept it
// as long as the fields they do not know stay zero.
struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

constexpr std::uint64_t kRead = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// Device nodes are handled (so refused everywhere) but never granted.
constexpr std::uint64_t kDevices = LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK;
constexpr std::uint64_t kWriteV1 = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                   LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                   LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                                   LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SYM;
// Rights that only make sense on a folder; a rule on a single file (a device) may not name them.
constexpr std::uint64_t kFolderOnly = LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                      LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                                      LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                                      LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM |
                                      LANDLOCK_ACCESS_FS_REFER;

int landlock_abi() {
#ifdef SYS_landlock_create_ruleset
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
#else
    return 0;
#endif
}

// A rule path, opened without following any link on the way (openat2 where the kernel has it, else
// O_NOFOLLOW on the last component). A link answers -1 with ELOOP.
int open_rule_path(const char* path) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
    if (fd >= 0 || errno != ENOSYS) return fd;
#endif
    return ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// Adds one rule for an open descriptor; a link is left out (its target has rules of its own or none).
bool add_rule_fd(int ruleset, int fd, std::uint64_t access, std::uint64_t handled) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) access &= ~kFolderOnly;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access & handled;
    rule.parent_fd = fd;
    return rule.allowed_access == 0 ||
           ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

// A path that does not exist, or holds a link on the way, is left out (nothing there to reach).
bool add_rule(int ruleset, const char* path, std::uint64_t access, std::uint64_t handled) {
    const int fd = open_rule_path(path);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP;
    const bool ok = add_rule_fd(ruleset, fd, access, handled);
    ::close(fd);
    return ok;
}

struct Rules {
    std::vector<const char*> reads;
    std::vector<const char*> writes;
    std::vector<int> write_fds;
    bool any() const { return !reads.empty() || !writes.empty() || !write_fds.empty(); }
};

// The ruleset for the command (close-on-exec): >= 0; -2 when the kernel has no Landlock; -1 when a
// rule failed.
int build_ruleset(const Rules& rules) {
    const int abi = landlock_abi();
    if (abi < 1) return -2;
    std::uint64_t write = kWriteV1;
    if (abi >= 2) write |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) write |= LANDLOCK_ACCESS_FS_TRUNCATE;
    const std::uint64_t handled = kRead | write | kDevices;
    RulesetAttr attr{handled, 0, abi >= 6 ? (kScopeAbstractUnixSocket | kScopeSignal) : 0};
    const std::size_t size = abi >= 6 ? sizeof attr : sizeof attr.handled_access_fs;
    const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0) return -1;
    bool ok = true;
    for (const char* p : rules.reads) ok = add_rule(ruleset, p, kRead, handled) && ok;
    for (const char* p : rules.writes) ok = add_rule(ruleset, p, kRead | write, handled) && ok;
    for (int fd : rules.write_fds) {
        ok = add_rule_fd(ruleset, fd, kRead | write, handled) && ok;
        ::close(fd);
    }
    if (!ok) {
        ::close(ruleset);
        return -1;
    }
    return ruleset;
}

// The processes whose parent is this one.
std::vector<pid_t> children_of(pid_t self) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE* f = std::fopen(path, "re");
        if (!f) continue;
        char buf[512];
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses; the last ')' ends it.
        const char* close = std::strrchr(buf, ')');
        if (!close) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return out;
}

// Ends every process below this one: the children are killed and reaped; their own children then
// become ours (we are their subreaper) and go the same way, until none is left.
void end_everything_below(pid_t self) {
    for (;;) {
        // Most commands leave nothing behind: then no process table is read at all.
        pid_t reaped;
        while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        if (reaped < 0 && errno == ECHILD) return;
        for (pid_t child : children_of(self)) ::kill(child, SIGKILL);
        reaped = ::waitpid(-1, nullptr, 0);
        if (reaped < 0 && errno == ECHILD) return;
    }
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: tovalin-launch [--report] [--read DIR]... [--write PATH]... [--write-fd FD]... -- PROGRAM ARG...\n");
    std::exit(125);
}

}  // namespace

int main(int argc, char* argv[]) {
    Rules rules;
    bool report = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--report") {
            report = true;
        } else if ((arg == "--read" || arg == "--write") && i + 1 < argc) {
            (arg == "--read" ? rules.reads : rules.writes).push_back(argv[++i]);
        } else if (arg == "--write-fd" && i + 1 < argc) {
            char* end = nullptr;
            const long fd = std::strtol(argv[++i], &end, 10);
            if (fd < 3 || *end != '\0' || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) usage();
            rules.write_fds.push_back(static_cast<int>(fd));
        } else {
            usage();
        }
    }
    if (i >= argc) usage();

    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    int ruleset = -2;
    if (rules.any()) {
        ruleset = build_ruleset(rules);
        if (ruleset == -1) {
            std::fprintf(stderr, "tovalin-launch: cannot apply the file-access rules: %s\n", std::strerror(errno));
            return 126;
        }
        if (ruleset == -2 && report) std::fprintf(stderr, "tovalin-launch: no Landlock in this kernel; running unconfined\n");
    }

    sigset_t waited, previous;
    sigemptyset(&waited);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&waited, sig);
    ::sigprocmask(SIG_BLOCK, &waited, &previous);

    const pid_t command = ::fork();
    if (command < 0) {
        std::fprintf(stderr, "tovalin-launch: cannot start: %s\n", std::strerror(errno));
        return 126;
    }
    if (command == 0) {
        // Only the command is confined: the launcher stays outside its domain, so that from ABI 6 on
        // the command cannot signal it, and it can always end what the command left behind.
        if (ruleset >= 0 && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                             ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)) {
            std::fprintf(stderr, "tovalin-launch: cannot apply the file-access rules: %s\n", std::strerror(errno));
            ::_exit(126);
        }
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::execvp(argv[i], argv + i);
        std::fprintf(stderr, "tovalin-launch: cannot run %s: %s\n", argv[i], std::strerror(errno));
        ::_exit(errno == ENOENT ? 127 : 126);
    }
    if (ruleset >= 0) ::close(ruleset);

    const pid_t self = ::getpid();
    int status = 0;
    bool ended = false;
    while (!ended) {
        siginfo_t info{};
        const int sig = ::sigwaitinfo(&waited, &info);
        if (sig < 0) continue;
        if (sig != SIGCHLD) {
            status = W_EXITCODE(0, sig);  // asked to stop: the command counts as ended by that signal
            ::kill(command, SIGKILL);
            break;
        }
        for (;;) {
            int s = 0;
            const pid_t pid = ::waitpid(-1, &s, WNOHANG);
            if (pid <= 0) break;
            if (pid == command) {
                status = s;
                ended = true;
            }
        }
    }
    end_everything_below(self);
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
