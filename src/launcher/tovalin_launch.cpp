// tovalin-launch: every child process of a tool call starts through this small program (inside the
// call's namespaces where bubblewrap can make them).
//
//   tovalin-launch [--report] [--read DIR]... [--write PATH]... [--write-fd FD]... [--env-fd FD]
//                  [--max-procs N [--in-namespace]] [--max-memory BYTES] [--oom-first] [--no-unix-sockets]
//                  [--guard-files [--shm DIR] | --guard-metadata] [--private DIR]... [--as-user UID] -- PROGRAM ARG...
//
// 1. It becomes a child subreaper, so whatever the command starts stays below it even when it leaves
//    the process group (setsid, nohup, a daemon's double fork). It never waits on anything the command
//    controls: the calls it answers for the command run on a thread of their own and never block (a
//    file is opened with O_NONBLOCK and truncated through that descriptor, so a lease answers at
//    once), and the command may take no lease at all; so a stop (SIGTERM) is always acted on at once.
//    With --as-user (given when the program runs as root) the launcher and the command become that
//    ordinary account, with no supplementary group, before anything else: uid 0 without
//    capabilities still owns root's files, which no ordinary account may read.
// 2. With rules it confines the command, not itself, with Landlock (ABI 1 and later): the forked
//    command may write only below the --write paths and the --write-fd folders (descriptors the
//    program opened and handed in), and read or run only below those and the --read paths. Rule
//    paths are opened without following links: a link among them is left out, never followed. Device
//    nodes can never be made. From ABI 6 on the command may neither signal nor reach an abstract unix
//    socket of anything outside its own domain: this launcher, the program, the rest of the session.
//    The kernel keeps the restriction for every descendant. Without Landlock in the kernel the command
//    runs unconfined, and the launcher says so on standard error only when asked (--report).
//    --guard-files (for a command without namespaces of its own, where the files it may not write
//    are the user's own): device ioctls are governed too (ABI 5 on), and the launcher answers the
//    calls Landlock does not govern (a file's mode, owner, times and extended attributes; truncation
//    before ABI 3; signals before ABI 6), performing them only beneath the writable places
//    (file_guard.h); with --shm, what the command makes, links or removes as /dev/shm/<name> (POSIX
//    shared memory, named semaphores: multiprocessing's locks) is made in DIR, the call's own folder,
//    never among other programs' objects. --guard-metadata (for a command in namespaces of its own) keeps the metadata
//    part alone: a device node bubblewrap binds in from the host never changes its mode, owner,
//    times or attributes, even where the program runs as root and owns it. TOVALIN_LANDLOCK_ABI_CAP
//    in the launcher's own environment lowers the ABI used.
// 3. Limits, kept by the kernel for every descendant: --max-procs caps the command's processes and
//    threads (RLIMIT_NPROC; the count is per user, so outside namespaces the user's tasks already
//    running are added; in the call's own PID namespace, --in-namespace, also the namespace's pid_max,
//    which holds even for root, whom RLIMIT_NPROC never stops); --max-memory caps each process's data
//    (RLIMIT_DATA: what malloc and private writable mappings take); --oom-first puts the command and
//    all it starts first in line for the kernel's out-of-memory killer (oom_score_adj 1000), never the
//    program nor the launcher, which must outlive them to end what left their group;
//    the command's system-call filter refuses io_uring (whose operations would pass the filter by),
//    the kernel's keyrings, file leases, user-fault handling, the calls that list and describe the
//    machine's mounts (listmount, statmount), and every ioctl but an allow-list of those that read or set a
//    descriptor's own flags (and the terminal requests a child needs); --no-unix-sockets adds
//    creating AF_UNIX sockets (a display's or a session bus's socket, at a path or abstract;
//    socketpair stays). A rule that cannot be added stops the launch. The launcher drops every
//    capability before the command starts.
// 4. The command's environment comes through --env-fd (NUL-separated NAME=value entries, read whole
//    and closed): the launcher itself, and bubblewrap around it, run with the program's own fixed
//    environment, so nothing a call sets (LD_PRELOAD, GLIBC_TUNABLES ...) acts outside the command.
// 5. It runs the command (a name without "/" looked up in the absolute folders of the command's own
//    PATH, each tried with execve: a file the kernel cannot run, such as a script without "#!", is an
//    error, never handed to a shell) and waits for it. When the command ends, or the launcher is
//    asked to stop (SIGTERM, SIGINT, SIGHUP), every process still below it is ended (the whole tree at
//    once, again until none is left); then it exits as
//    the command did. A command that failed while a --private folder (a sized private tmpfs) is full,
//    or that was killed from outside, gets one line on standard error that says so.
//
// It uses plain system calls (and libseccomp, linked in) only: the ruleset and the filter are built
// before the command's side starts; that side shares the launcher's memory until exec (no copy of the
// address space per call) and only restricts itself there.

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/openat2.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "file_guard.h"

namespace {

#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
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

// The kernel's Landlock ABI. TOVALIN_LANDLOCK_ABI_CAP (in the launcher's own environment, which the
// program sets; never the command's) may lower it to 1 or more, so that the rules an older kernel
// gets can be tried here; it never raises it, and never turns Landlock off.
int landlock_abi() {
#ifdef SYS_landlock_create_ruleset
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return 0;
    if (const char* cap = std::getenv("TOVALIN_LANDLOCK_ABI_CAP"); cap && *cap) {
        char* end = nullptr;
        const long v = std::strtol(cap, &end, 10);
        if (*end == '\0' && v >= 1 && v < abi) return static_cast<int>(v);
    }
    return static_cast<int>(abi);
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
    // Without namespaces: device ioctls are governed (ABI 5 on), and the launcher watches over what
    // Landlock leaves open (file_guard.h).
    bool guard_files = false;
    // With namespaces: the launcher watches over the metadata calls alone (device nodes).
    bool guard_metadata = false;
    bool any() const { return !reads.empty() || !writes.empty() || !write_fds.empty(); }
};

// The ruleset for the command (close-on-exec): >= 0; -2 when the kernel has no Landlock; -1 when a
// rule failed.
int build_ruleset(const Rules& rules, int abi, launcher::FileGuard* guard) {
    if (abi < 1) {
        // No Landlock: the guard (with namespaces) still knows the writable places.
        for (const char* p : rules.writes)
            if (guard) guard->add_root_path(p);
        for (int fd : rules.write_fds) {
            if (guard) guard->add_root_fd(fd);
            ::close(fd);
        }
        return -2;
    }
    std::uint64_t write = kWriteV1;
    if (abi >= 2) write |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) write |= LANDLOCK_ACCESS_FS_TRUNCATE;
    // Handled and granted nowhere: the call's own device files (/dev/null ...) need none.
    const std::uint64_t devices = kDevices | (abi >= 5 && rules.guard_files ? LANDLOCK_ACCESS_FS_IOCTL_DEV : 0);
    const std::uint64_t handled = kRead | write | devices;
    RulesetAttr attr{handled, 0, abi >= 6 ? (kScopeAbstractUnixSocket | kScopeSignal) : 0};
    const std::size_t size = abi >= 6 ? sizeof attr : sizeof attr.handled_access_fs;
    const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0) return -1;
    bool ok = true;
    for (const char* p : rules.reads) ok = add_rule(ruleset, p, kRead, handled) && ok;
    for (const char* p : rules.writes) {
        ok = add_rule(ruleset, p, kRead | write, handled) && ok;
        if (guard) guard->add_root_path(p);
    }
    for (int fd : rules.write_fds) {
        ok = add_rule_fd(ruleset, fd, kRead | write, handled) && ok;
        if (guard) guard->add_root_fd(fd);
        ::close(fd);
    }
    if (!ok) {
        ::close(ruleset);
        return -1;
    }
    return ruleset;
}

// Every process below this one (its children, theirs, and so on), from one reading of the process
// table.
std::vector<pid_t> processes_below(pid_t self) {
    std::vector<std::pair<pid_t, pid_t>> table;  // (pid, parent)
    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) continue;
        buf[n] = '\0';
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses; the last ')' ends it.
        const char* close = std::strrchr(buf, ')');
        char state = 0;
        long ppid = 0;
        if (close && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2)
            table.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
    }
    ::closedir(proc);
    std::vector<pid_t> below{self};
    // Breadth first: each pass adds the children of what was added in the one before.
    for (std::size_t from = 0; from < below.size(); ++from)
        for (const auto& [pid, ppid] : table)
            if (ppid == below[from]) below.push_back(pid);
    below.erase(below.begin());
    return below;
}

// Ends every process below this one: the whole tree is killed at once (a process with a kill pending
// starts no other), reaped, and what was started meanwhile, which lands here (we are its subreaper),
// goes the same way, until none is left. A chain of any depth takes a few passes, not one per level.
void end_everything_below(pid_t self) {
    for (;;) {
        // Most commands leave nothing behind: then no process table is read at all.
        pid_t reaped;
        while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        if (reaped < 0 && errno == ECHILD) return;
        for (pid_t pid : processes_below(self)) ::kill(pid, SIGKILL);
        reaped = ::waitpid(-1, nullptr, 0);
        if (reaped < 0 && errno == ECHILD) return;
    }
}

// The command's environment: NUL-separated entries read whole from `fd`, which is closed. A
// malformed entry (no '=') is left out.
bool read_environment(int fd, std::string& text, std::vector<char*>& envp) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > (64u << 20)) {  // far beyond what exec takes: a runaway writer
            ::close(fd);
            errno = E2BIG;
            return false;
        }
    }
    ::close(fd);
    if (!text.empty() && text.back() != '\0') text.push_back('\0');
    for (std::size_t at = 0; at < text.size();) {
        char* entry = text.data() + at;
        const std::size_t len = std::strlen(entry);
        if (len > 0 && std::strchr(entry, '=') != nullptr && entry[0] != '=') envp.push_back(entry);
        at += len + 1;
    }
    envp.push_back(nullptr);
    return true;
}

// Tasks (processes and threads) of this user now running: what RLIMIT_NPROC counts outside a user
// namespace of the call's own. /proc/<pid> belongs to the process's user; its task folder holds one
// entry per thread (plus "." and "..").
long tasks_of_user(uid_t uid) {
    long count = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char path[sizeof e->d_name + 16];
        std::snprintf(path, sizeof path, "/proc/%s/task", e->d_name);
        struct stat st {};
        if (::stat(path, &st) != 0 || st.st_uid != uid) continue;
        count += st.st_nlink > 2 ? static_cast<long>(st.st_nlink) - 2 : 1;
    }
    ::closedir(proc);
    return count;
}

bool write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Every capability goes, for good (bubblewrap hands the launcher none, or the ones it needs to set
// the namespace's pid_max or to become `as_user`): the bounding and ambient sets, then, as `as_user`
// (above 0) with no supplementary group, the sets themselves. False when the account cannot be taken.
bool drop_capabilities(long as_user) {
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    for (int cap = 0; cap <= 63; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    if (as_user > 0) {
        const auto id = static_cast<uid_t>(as_user);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) return false;
        if (::getuid() != id || ::geteuid() != id || ::getgid() != id || ::getegid() != id) {
            errno = EPERM;
            return false;
        }
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ::syscall(SYS_capset, &header, data);
    return true;
}

// The filter for the native and the compatible system-call tables (a 64-bit program can make 32-bit
// calls). With `unix_sockets`, socket(AF_UNIX, ...) answers EACCES and the 32-bit socketcall
// multiplexer, whose arguments a filter cannot read, is refused as a whole. Always: io_uring, whose
// operations open sockets and files without a system call the filter sees, is not there (ENOSYS);
// and the kernel's keyrings are refused (EPERM), as container runtimes' default filters refuse
// keyctl, add_key and request_key: the user's keyring outlives the call and is shared with every
// session of the user (a call could add keys there, or clear the user's own). With a guard, its
// rules join (the calls the launcher answers for the command). Every rule is added, or there is no
// filter: null, with the call whose rule failed in `failed`.
scmp_filter_ctx call_filter(bool unix_sockets, const launcher::FileGuard* guard, std::string& failed) {
    scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) {
        failed = "the filter itself";
        return nullptr;
    }
    bool ok = true;
    auto rule = [&](const char* name, std::uint32_t action, int nr, std::initializer_list<scmp_arg_cmp> args = {}) {
        if (!ok) return;
        const int rc = ::seccomp_rule_add_array(ctx, action, nr, static_cast<unsigned>(args.size()), args.begin());
        if (rc == 0 || (rc == -EDOM && nr < 0)) return;  // -EDOM: a compatible table's call, no such table
        failed = std::string(name) + " (" + std::strerror(-rc) + ")";
        ok = false;
    };
    if (::seccomp_arch_native() == SCMP_ARCH_X86_64)
        for (uint32_t arch : {SCMP_ARCH_X86, SCMP_ARCH_X32})
            if (ok && ::seccomp_arch_add(ctx, arch) != 0) {
                failed = "the 32-bit system-call tables";
                ok = false;
            }
    // libseccomp places each rule in every architecture's table where the call exists. The domain is
    // an int: the kernel reads the register's low 32 bits only, so only those are compared.
    if (unix_sockets) {
        const scmp_arg_cmp unix_domain{.arg = 0, .op = SCMP_CMP_MASKED_EQ, .datum_a = 0xffffffffu, .datum_b = AF_UNIX};
        rule("socket", SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), {unix_domain});
        rule("socketcall", SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketcall));
    }
    rule("io_uring_setup", SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup));
    rule("io_uring_enter", SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_enter));
    rule("io_uring_register", SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_register));
    // A lease would let the call hold whoever opens or truncates its file (the launcher answering for
    // it, the program reading its run folder) in the kernel's wait for the lease to break, up to the
    // lease-break time and again for every new lease: nothing a call runs needs one.
    for (int nr : {SCMP_SYS(fcntl), SCMP_SYS(fcntl64)})
        rule("fcntl(F_SETLEASE)", SCMP_ACT_ERRNO(EPERM), nr,
             {scmp_arg_cmp{.arg = 1, .op = SCMP_CMP_MASKED_EQ, .datum_a = 0xffffffffu, .datum_b = F_SETLEASE}});
    // A fault in memory the call serves itself would hold whoever reads that memory (the launcher
    // reads a path from it): no user-fault handling.
    rule("userfaultfd", SCMP_ACT_ERRNO(EPERM), SCMP_SYS(userfaultfd));
    rule("keyctl", SCMP_ACT_ERRNO(EPERM), SCMP_SYS(keyctl));
    rule("add_key", SCMP_ACT_ERRNO(EPERM), SCMP_SYS(add_key));
    rule("request_key", SCMP_ACT_ERRNO(EPERM), SCMP_SYS(request_key));
    if (ok && guard) ok = guard->add_rules(ctx, failed);
    if (!ok) {
        ::seccomp_release(ctx);
        return nullptr;
    }
    return ctx;
}

// The ioctls a command may make on any descriptor: those that only read (a terminal's settings and
// size, a file's flags and generation, what is waiting on a pipe or socket, a network interface's
// address), those that set the descriptor's own flags (close-on-exec, non-blocking, asynchronous),
// and the terminal requests a child needs on a terminal of its own (a pseudo-terminal it opened:
// settings, size, flushing, becoming its session's terminal, its foreground group); FICLONE and
// FICLONERANGE write through a descriptor the command opened for writing, as write(2) would. Every
// other request is refused (EPERM), at any Landlock ABI and in both modes: those that change a file
// on a descriptor opened for reading alone (FS_IOC_SETFLAGS, FS_IOC_SETVERSION, FS_IOC_FSSETXATTR,
// FS_IOC_SET* and FS_IOC_FS* in general), those that reach beyond the call through a terminal
// (TIOCSTI typing into it, TIOCLINUX, TIOCCONS, TIOCSETD), those that name a process to signal
// (FIOSETOWN, SIOCSPGRP), and whatever a device or file system adds. Refused inside the writable
// folders too: a filter cannot tell where a descriptor leads, and nothing a call does needs them
// (cp falls back from FICLONE's relatives, chattr has no use in a run folder).
const std::uint32_t kAllowedIoctls[] = {
    // Descriptor flags and what is waiting (files, pipes, sockets, terminals).
    0x5450 /* FIONCLEX */, 0x5451 /* FIOCLEX */, 0x5421 /* FIONBIO */, 0x5452 /* FIOASYNC */, 0x541B /* FIONREAD */,
    0x5460 /* FIOQSIZE */, 0x5411 /* TIOCOUTQ */,
    // Terminals: reads.
    0x5401 /* TCGETS */, 0x5405 /* TCGETA */, 0x802c542a /* TCGETS2 */, 0x5413 /* TIOCGWINSZ */, 0x540F /* TIOCGPGRP */,
    0x5429 /* TIOCGSID */, 0x5424 /* TIOCGETD */, 0x5415 /* TIOCMGET */, 0x80045430 /* TIOCGPTN */, 0x80045432 /* TIOCGDEV */,
    0x80045438 /* TIOCGPKT */, 0x80045439 /* TIOCGPTLCK */, 0x80045440 /* TIOCGEXCL */, 0x5441 /* TIOCGPTPEER */,
    0x5456 /* TIOCGLCKTRMIOS */,
    // Terminals: what a child does on a terminal of its own.
    0x5402 /* TCSETS */, 0x5403 /* TCSETSW */, 0x5404 /* TCSETSF */, 0x5406 /* TCSETA */, 0x5407 /* TCSETAW */,
    0x5408 /* TCSETAF */, 0x402c542b /* TCSETS2 */, 0x402c542c /* TCSETSW2 */, 0x402c542d /* TCSETSF2 */,
    0x5409 /* TCSBRK */, 0x5425 /* TCSBRKP */, 0x540A /* TCXONC */, 0x540B /* TCFLSH */, 0x5414 /* TIOCSWINSZ */,
    0x540E /* TIOCSCTTY */, 0x5422 /* TIOCNOTTY */, 0x5410 /* TIOCSPGRP */, 0x5420 /* TIOCPKT */, 0x540C /* TIOCEXCL */,
    0x540D /* TIOCNXCL */, 0x40045431 /* TIOCSPTLCK */,
    // Files: reads.
    0x80086601 /* FS_IOC_GETFLAGS */, 0x80046601 /* FS_IOC32_GETFLAGS */, 0x80087601 /* FS_IOC_GETVERSION */,
    0x80047601 /* FS_IOC32_GETVERSION */, 0xc020660b /* FS_IOC_FIEMAP */, 0x2 /* FIGETBSZ */,
    0x80111500 /* FS_IOC_GETFSUUID */, 0x80811501 /* FS_IOC_GETFSSYSFSPATH */, 0x81009431 /* FS_IOC_GETFSLABEL */,
    0x80045200 /* RNDGETENTCNT */,
    // Files: writes through a descriptor open for writing.
    0x40049409 /* FICLONE */, 0x4020940d /* FICLONERANGE */,
    // Sockets: reads.
    0x8905 /* SIOCATMARK */, 0x8906 /* SIOCGSTAMP */, 0x8907 /* SIOCGSTAMPNS */, 0x8910 /* SIOCGIFNAME */,
    0x8912 /* SIOCGIFCONF */, 0x8913 /* SIOCGIFFLAGS */, 0x8915 /* SIOCGIFADDR */, 0x8917 /* SIOCGIFDSTADDR */,
    0x8919 /* SIOCGIFBRDADDR */, 0x891b /* SIOCGIFNETMASK */, 0x891d /* SIOCGIFMETRIC */, 0x8921 /* SIOCGIFMTU */,
    0x8927 /* SIOCGIFHWADDR */, 0x8933 /* SIOCGIFINDEX */, 0x8942 /* SIOCGIFTXQLEN */,
};

// The calls that list the machine's mounts and read each one's details (statmount 457, listmount
// 458; one number on every table since Linux 5.1 shares them, x32's with a bit of its own), refused
// by number before anything else, as libseccomp may not know them: under Landlock alone they would
// show what the refused /proc/self/mountinfo holds. ENOSYS, as a kernel without them answers, so
// that a program falls back to what it may read.
std::vector<sock_filter> mount_info_prelude() {
    constexpr std::uint32_t nr_at = offsetof(struct seccomp_data, nr);
    return {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr_at),
        /* 1 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~0x40000000u),
        /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 457, 1, 0),  // to 4
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 458, 0, 1),  // else to 5
        /* 4 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        // 5: what follows
    };
}

// The allow-list as the first instructions of the filter, by number (ioctl is 16 on x86-64, 514 on
// x32 and 54 on i386; the request is an unsigned int, the low 32 bits of the second argument).
std::vector<sock_filter> ioctl_prelude() {
    constexpr std::uint32_t nr_at = offsetof(struct seccomp_data, nr);
    constexpr std::uint32_t arch_at = offsetof(struct seccomp_data, arch);
    constexpr std::uint32_t request_at = offsetof(struct seccomp_data, args) + sizeof(std::uint64_t);  // little-endian: the low half
    constexpr std::uint32_t x32 = 0x40000000u;
    constexpr std::uint32_t n = sizeof kAllowedIoctls / sizeof kAllowedIoctls[0];
    static_assert(n + 4 < 256, "a jump reaches 255 instructions at most");
    std::vector<sock_filter> p = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arch_at),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 4),  // to 6
        /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr_at),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 16, 5, 0),  // to 9
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 514 | x32, 4, 0),  // to 9
        /* 5 */ BPF_JUMP(BPF_JMP | BPF_JA, n + 5, 0, 0),  // past the list
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, n + 4),  // else past the list
        /* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr_at),
        /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 54, 0, n + 2),  // else past the list
        /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, request_at),
    };
    for (std::uint32_t k = 0; k < n; ++k)
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAllowedIoctls[k], static_cast<std::uint8_t>(n - k), 0));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    return p;  // what follows is the rest of the filter
}

// The filter as the kernel takes it, so that the command's side of the launch loads it with one
// system call and allocates nothing (it shares this process's memory until it runs the command).
// `prelude` goes first.
bool export_filter(scmp_filter_ctx ctx, std::vector<sock_filter> prelude, std::vector<sock_filter>& program) {
    const int fd = ::memfd_create("filter", MFD_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::seccomp_export_bpf(ctx, fd) == 0;
    std::string bytes;
    if (ok && ::lseek(fd, 0, SEEK_SET) == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
        ok = n == 0;
    } else {
        ok = false;
    }
    ::close(fd);
    if (!ok || bytes.empty() || bytes.size() % sizeof(sock_filter) != 0 || bytes.size() / sizeof(sock_filter) > BPF_MAXINSNS)
        return false;
    if (bytes.size() / sizeof(sock_filter) + prelude.size() > BPF_MAXINSNS) return false;
    program = std::move(prelude);
    const std::size_t at = program.size();
    program.resize(at + bytes.size() / sizeof(sock_filter));
    std::memcpy(program.data() + at, bytes.data(), bytes.size());
    return true;
}

// The limits asked for, and what the launcher may report about them afterwards.
struct Limits {
    long max_procs = 0;        // 0: no cap
    bool in_namespace = false;
    unsigned long long max_memory = 0;  // bytes; 0: no cap
    bool oom_first = false;
    bool no_unix_sockets = false;
    long as_user = -1;  // the account the launcher and the command become (-1: stay)
    const char* shm = nullptr;  // with --guard-files: the call's own folder for /dev/shm's objects
    std::vector<const char*> privates;
};

// In the call's own PID namespace: pid_max of the namespace (kernels from 6.14 keep one per
// namespace; the smallest the kernel takes is 301). Needs the namespace's CAP_SYS_ADMIN, which
// bubblewrap hands in for this alone; an older kernel refuses, and RLIMIT_NPROC stays.
void cap_namespace_pids(long max_procs) {
    const long pid_max = max_procs + 1 < 301 ? 301 : max_procs + 1;
    write_text("/proc/sys/kernel/pid_max", std::to_string(pid_max));
}

// One line on standard error when the command failed while a private folder was full.
void report_full_privates(const Limits& limits) {
    for (const char* p : limits.privates) {
        struct statvfs vfs {};
        if (::statvfs(p, &vfs) != 0 || vfs.f_blocks == 0) continue;
        if (vfs.f_bavail * 64 < vfs.f_blocks) {  // less than 1/64 left
            const unsigned long long mib = static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize >> 20;
            std::fprintf(stderr, "tovalin-launch: the call's private folder %s is full (its limit is %llu MiB)\n", p, mib);
        }
    }
}

// What the command's side of the launch needs, all made before it starts: between clone and exec it
// shares the launcher's memory, so it only makes system calls (no allocation, no stdio).
struct Command {
    int ruleset = -2;
    rlim_t nproc = RLIM_INFINITY;
    unsigned long long max_memory = 0;
    bool oom_first = false;
    sock_fprog filter{};  // no instructions: no filter
    // With a guard the filter is loaded with a listener, whose descriptor lands here (the command's
    // side shares the launcher's descriptor table until it runs the command).
    bool listen = false;
    int listener = -1;
    sigset_t previous{};
    char** argv = nullptr;
    char** envp = nullptr;
    // The files to try in turn (the program resolved on PATH beforehand).
    char* const* candidates = nullptr;
    std::size_t candidate_count = 0;
};

// One line on standard error from the command's side, written whole.
void say(std::initializer_list<const char*> parts) {
    char line[1024];
    std::size_t n = 0;
    for (const char* p : parts)
        for (; *p && n < sizeof line - 1; ++p) line[n++] = *p;
    line[n++] = '\n';
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(2, line + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
}

// The command's side: confines and limits itself, then runs the command. Only the command is
// confined and limited: the launcher stays outside its domain, so that from ABI 6 on the command
// cannot signal it, and it can always end what the command left behind.
int start_command(void* arg) {
    Command& c = *static_cast<Command*>(arg);
    auto fail = [](const char* what) {
        say({"tovalin-launch: cannot apply the ", what, ": ", std::strerror(errno)});
        ::_exit(126);
    };
    // First in line for the out-of-memory killer: the command and all it starts, never the launcher,
    // which must outlive them to end what left the command's group. Written before the rules shut
    // /proc.
    // A launcher that became another account is not dumpable, which gives its /proc files to root:
    // dumpable for the write alone (the launcher waits meanwhile; the flag is its memory's, which
    // this side shares until exec).
    if (c.oom_first) {
        const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        if (dumpable == 0) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        const bool ok = fd >= 0 && ::write(fd, "1000", 4) == 4;
        if (fd >= 0) ::close(fd);
        if (dumpable == 0) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        if (!ok) fail("out-of-memory score");
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("file-access rules");
    if (c.ruleset >= 0 && ::syscall(SYS_landlock_restrict_self, c.ruleset, 0) != 0) fail("file-access rules");
    if (c.nproc != RLIM_INFINITY) {
        const rlimit r{c.nproc, c.nproc};
        if (::setrlimit(RLIMIT_NPROC, &r) != 0) fail("process limit");
    }
    if (c.max_memory > 0) {
        const rlimit r{static_cast<rlim_t>(c.max_memory), static_cast<rlim_t>(c.max_memory)};
        if (::setrlimit(RLIMIT_DATA, &r) != 0) fail("memory limit");
    }
    const rlimit no_core{0, 0};  // a memory bomb's core would land in the run folder
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (c.filter.len > 0) {
        const long rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, c.listen ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0, &c.filter);
        if (rc < 0) fail("system-call filter");
        if (c.listen) c.listener = static_cast<int>(rc);  // close-on-exec: the command never holds it
    }
    ::sigprocmask(SIG_SETMASK, &c.previous, nullptr);
    // execve on each file in turn, as execvp searches, without its fallback for a file the kernel
    // cannot run (a script without "#!"), which rebuilds the argument list on this small stack.
    int err = ENOENT;
    bool denied = false;
    for (std::size_t k = 0; k < c.candidate_count; ++k) {
        ::execve(c.candidates[k], c.argv, c.envp);
        err = errno;
        if (err == EACCES) {
            denied = true;
        } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
            break;
        }
    }
    if (denied && (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT)) err = EACCES;
    if (err == ENOEXEC) say({"tovalin-launch: cannot run ", c.argv[0], ": ", std::strerror(err), " (not a program, and no '#!' line)"});
    else say({"tovalin-launch: cannot run ", c.argv[0], ": ", std::strerror(err)});
    ::_exit(err == ENOENT ? 127 : 126);
}

// The files the command may be: the name itself when it holds a "/", else the name in each absolute
// folder of `path` in order (an empty or relative entry would be the command's working folder, which
// the call writes).
std::vector<std::string> command_candidates(const char* name, const char* path) {
    std::vector<std::string> out;
    if (*name == '\0') return out;
    if (std::strchr(name, '/')) {
        out.emplace_back(name);
        return out;
    }
    const std::string list = path ? path : "/bin:/usr/bin";
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        const std::string dir = list.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir.front() != '/') continue;
        out.push_back(dir + (dir.back() == '/' ? "" : "/") + name);
    }
    return out;
}

// The PATH entry of an environment, or null.
const char* path_of(char* const* envp) {
    for (; envp && *envp; ++envp)
        if (std::strncmp(*envp, "PATH=", 5) == 0) return *envp + 5;
    return nullptr;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: tovalin-launch [--report] [--read DIR]... [--write PATH]... [--write-fd FD]... [--env-fd FD]\n"
                 "                      [--max-procs N [--in-namespace]] [--max-memory BYTES] [--oom-first]\n"
                 "                      [--no-unix-sockets] [--guard-files [--shm DIR] | --guard-metadata] [--private DIR]...\n"
                 "                      [--as-user UID] -- PROGRAM ARG...\n");
    std::exit(125);
}

// A number option's value; anything else is a usage error.
unsigned long long number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') usage();
    return v;
}

// A descriptor handed in by the program; anything else is a usage error.
int handed_fd(const char* text) {
    const unsigned long long fd = number(text);
    if (fd < 3 || fd > 1u << 20 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) usage();
    return static_cast<int>(fd);
}

// The guard's thread: answers the command's calls until no caller is left. A listener that fails
// is closed: the calls it would answer then fail (ENOSYS) rather than wait for good.
struct GuardWatch {
    launcher::FileGuard* guard;
    int listener;
};

void* serve_calls(void* arg) {
    const auto* w = static_cast<GuardWatch*>(arg);
    for (;;) {
        pollfd fd{w->listener, POLLIN, 0};
        if (::poll(&fd, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fd.revents & POLLIN) {
            if (!w->guard->serve_one()) {
                ::close(w->listener);
                break;
            }
        } else if (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            break;  // no caller left
        }
    }
    return nullptr;
}

// Exits without running destructors: the guard's thread may still be using what main holds.
[[noreturn]] void finish(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace

int main(int argc, char* argv[]) {
    Rules rules;
    Limits limits;
    bool report = false;
    int env_fd = -1;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--report") {
            report = true;
        } else if ((arg == "--read" || arg == "--write") && has_value) {
            (arg == "--read" ? rules.reads : rules.writes).push_back(argv[++i]);
        } else if (arg == "--write-fd" && has_value) {
            rules.write_fds.push_back(handed_fd(argv[++i]));
        } else if (arg == "--env-fd" && has_value) {
            env_fd = handed_fd(argv[++i]);
        } else if (arg == "--max-procs" && has_value) {
            limits.max_procs = static_cast<long>(std::min(number(argv[++i]), 1ULL << 22));
        } else if (arg == "--in-namespace") {
            limits.in_namespace = true;
        } else if (arg == "--max-memory" && has_value) {
            limits.max_memory = number(argv[++i]);
        } else if (arg == "--oom-first") {
            limits.oom_first = true;
        } else if (arg == "--no-unix-sockets") {
            limits.no_unix_sockets = true;
        } else if (arg == "--guard-files") {
            rules.guard_files = true;
        } else if (arg == "--guard-metadata") {
            rules.guard_metadata = true;
        } else if (arg == "--as-user" && has_value) {
            const unsigned long long id = number(argv[++i]);
            if (id == 0 || id >= 0xffffffffULL) usage();
            limits.as_user = static_cast<long>(id);
        } else if (arg == "--shm" && has_value) {
            limits.shm = argv[++i];
        } else if (arg == "--private" && has_value) {
            limits.privates.push_back(argv[++i]);
        } else {
            usage();
        }
    }
    if (i >= argc) usage();

    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    if (limits.max_procs > 0 && limits.in_namespace) cap_namespace_pids(limits.max_procs);
    // Run as root, the call would still own root's files (/etc/shadow, private keys) with every
    // capability gone: the launcher and the command become an ordinary account first, with no
    // supplementary group. A switch that fails stops the launch.
    if (!drop_capabilities(limits.as_user)) {
        std::fprintf(stderr, "tovalin-launch: cannot run the command as the account %ld: %s\n", limits.as_user, std::strerror(errno));
        return 126;
    }

    std::string env_text;
    std::vector<char*> envp;
    if (env_fd >= 0 && !read_environment(env_fd, env_text, envp)) {
        std::fprintf(stderr, "tovalin-launch: cannot read the command's environment: %s\n", std::strerror(errno));
        return 126;
    }

    const int abi = landlock_abi();
    const pid_t self = ::getpid();
    // Without Landlock nothing is confined, and there is nothing to watch over either.
    launcher::FileGuard guard(abi, self, !rules.guard_files);
    launcher::FileGuard* watch =
        rules.any() && ((rules.guard_files && abi >= 1) || rules.guard_metadata) ? &guard : nullptr;
    if (limits.shm && rules.guard_files && watch && !watch->set_shm_folder(limits.shm)) {
        std::fprintf(stderr, "tovalin-launch: cannot use %s for the command's shared memory: %s\n", limits.shm, std::strerror(errno));
        return 126;
    }
    int ruleset = -2;
    if (rules.any()) {
        ruleset = build_ruleset(rules, abi, watch);
        if (ruleset == -1) {
            std::fprintf(stderr, "tovalin-launch: cannot apply the file-access rules: %s\n", std::strerror(errno));
            return 126;
        }
        if (ruleset == -2 && report) std::fprintf(stderr, "tovalin-launch: no Landlock in this kernel; running unconfined\n");
    }
    // The filter holds in every launch; a rule that cannot be added stops it (never a command run
    // with less than it was asked to have).
    std::vector<sock_filter> filter;
    {
        std::string failed;
        scmp_filter_ctx ctx = call_filter(limits.no_unix_sockets, watch, failed);
        std::vector<sock_filter> prelude = mount_info_prelude();
        const auto ioctls = ioctl_prelude();
        prelude.insert(prelude.end(), ioctls.begin(), ioctls.end());
        if (watch) {
            const auto more = launcher::FileGuard::prelude();
            prelude.insert(prelude.end(), more.begin(), more.end());
        }
        const bool built = ctx && export_filter(ctx, std::move(prelude), filter);
        if (ctx) ::seccomp_release(ctx);
        if (!built) {
            if (failed.empty()) failed = "the whole filter (it cannot be exported)";
            std::fprintf(stderr, "tovalin-launch: cannot build the system-call filter: the rule for %s cannot be added; the command does not run\n",
                         failed.c_str());
            return 126;
        }
    }
    // RLIMIT_NPROC counts the user's tasks; outside a user namespace of the call's own those of the
    // whole session count too, so the cap sits that far above them.
    rlim_t nproc = RLIM_INFINITY;
    if (limits.max_procs > 0)
        nproc = static_cast<rlim_t>(limits.max_procs + (limits.in_namespace || ::getuid() == 0 ? 0 : tasks_of_user(::getuid())));

    sigset_t waited;
    sigemptyset(&waited);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&waited, sig);
    // The command's own environment (handed in, else the launcher's), and the program found on its
    // PATH.
    char** command_env = env_fd >= 0 ? envp.data() : environ;
    const std::vector<std::string> candidates = command_candidates(argv[i], path_of(command_env));
    std::vector<char*> candidate_ptrs;
    for (const auto& c : candidates) candidate_ptrs.push_back(const_cast<char*>(c.c_str()));
    Command cmd{.ruleset = ruleset, .nproc = nproc, .max_memory = limits.max_memory, .oom_first = limits.oom_first,
                .filter = {static_cast<unsigned short>(filter.size()), filter.data()}, .listen = watch != nullptr,
                .listener = -1, .previous = {},
                .argv = argv + i, .envp = command_env, .candidates = candidate_ptrs.data(),
                .candidate_count = candidate_ptrs.size()};
    ::sigprocmask(SIG_BLOCK, &waited, &cmd.previous);

    // The command's side shares this process's memory until it runs the command (this process waits
    // meanwhile): no copy of the address space is made and torn down again for every call.
    constexpr std::size_t kStack = 256u << 10;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    const pid_t command = stack == MAP_FAILED ? -1
                                              : ::clone(start_command, static_cast<char*>(stack) + kStack,
                                                        CLONE_VM | CLONE_VFORK | (watch ? CLONE_FILES : 0) | SIGCHLD, &cmd);
    if (command < 0) {
        std::fprintf(stderr, "tovalin-launch: cannot start: %s\n", std::strerror(errno));
        return 126;
    }
    ::munmap(stack, kStack);
    if (ruleset >= 0) ::close(ruleset);
    if (watch) watch->set_listener(cmd.listener);

    // The guard answers the command's calls on a thread of its own: whatever one of them costs, this
    // thread still takes the next signal, and on a stop ends everything below.
    pthread_t guard_thread{};
    GuardWatch guard_watch{watch, cmd.listener};
    if (watch && cmd.listener >= 0 && ::pthread_create(&guard_thread, nullptr, serve_calls, &guard_watch) != 0) {
        std::fprintf(stderr, "tovalin-launch: cannot watch over the command's calls: %s\n", std::strerror(errno));
        ::kill(command, SIGKILL);
        end_everything_below(self);
        finish(126);
    }
    auto next_signal = [&]() -> int {
        siginfo_t info{};
        return ::sigwaitinfo(&waited, &info);
    };

    int status = 0;
    bool ended = false, asked_to_stop = false;
    while (!ended) {
        const int sig = next_signal();
        if (sig < 0) continue;
        if (sig != SIGCHLD) {
            status = W_EXITCODE(0, sig);  // asked to stop: the command counts as ended by that signal
            asked_to_stop = true;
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
    if (!asked_to_stop && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        report_full_privates(limits);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            std::fprintf(stderr, "tovalin-launch: the command was killed (SIGKILL): out of memory, or ended from outside\n");
    }
    if (WIFSIGNALED(status)) {
        std::fflush(nullptr);
        ::signal(WTERMSIG(status), SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &cmd.previous, nullptr);
        ::raise(WTERMSIG(status));
    }
    finish(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
