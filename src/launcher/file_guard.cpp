#include "file_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>
#include <utility>

namespace launcher {

namespace {

// Calls newer than the system headers.
constexpr long kFchmodat2 = 452;
constexpr long kFirstUnknown = 463;  // setxattrat
constexpr unsigned kX32Bit = 0x40000000u;

long sys_openat2(int dir, const char* path, unsigned long long flags, unsigned long long mode, unsigned long long resolve) {
    open_how how{};
    how.flags = flags;
    how.mode = mode;
    how.resolve = resolve;
    return ::syscall(SYS_openat2, dir, path, &how, sizeof how);
}

std::string proc_fd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where a descriptor of this process leads ("" when it is nothing with a path).
std::string fd_path(int fd) {
    char buf[4097];
    const ssize_t n = ::readlink(proc_fd(fd).c_str(), buf, sizeof buf - 1);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf - 1)) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

bool read_memory(pid_t pid, std::uint64_t addr, void* out, std::size_t len) {
    iovec local{out, len};
    iovec remote{reinterpret_cast<void*>(addr), len};
    return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

// A NUL-terminated text of the command's, at most `max` bytes long: 0, or -errno.
int read_text(pid_t pid, std::uint64_t addr, std::string& out, std::size_t max) {
    out.clear();
    if (addr == 0) return -EFAULT;
    char buf[4096];
    while (out.size() <= max) {
        std::size_t chunk = 4096 - addr % 4096;  // never across a page: the next one may be unmapped
        if (chunk > max + 1 - out.size()) chunk = max + 1 - out.size();
        if (!read_memory(pid, addr, buf, chunk)) return errno == ESRCH ? -ESRCH : -EFAULT;
        if (const void* nul = std::memchr(buf, 0, chunk)) {
            out.append(buf, static_cast<std::size_t>(static_cast<const char*>(nul) - buf));
            return 0;
        }
        out.append(buf, chunk);
        addr += chunk;
    }
    return -ENAMETOOLONG;
}

// A number field of /proc/<pid>/status ("Tgid:", "Umask:"), or -1.
long status_field(pid_t pid, const char* name, int base) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const std::size_t len = std::strlen(name);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, name, len) == 0) {
            value = std::strtol(line + len, nullptr, base);
            break;
        }
    std::fclose(f);
    return value;
}

// The parent and the process group of a process (or thread): false when it is gone.
bool stat_of(pid_t pid, pid_t& ppid, pid_t& pgrp) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char buf[512];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');  // comm may hold anything; the last ')' ends it
    char state = 0;
    long p = 0, g = 0;
    if (!close || std::sscanf(close + 1, " %c %ld %ld", &state, &p, &g) != 3) return false;
    ppid = static_cast<pid_t>(p);
    pgrp = static_cast<pid_t>(g);
    return true;
}

struct timespec_pair {
    timespec t[2];
};

// The times a call asks for, as utimensat takes them; `null` when it asks for "now".
int read_times(pid_t pid, long nr, std::uint64_t addr, timespec_pair& out, bool& null) {
    null = addr == 0;
    if (null) return 0;
    if (nr == SYS_utime) {
        struct {
            long actime, modtime;
        } b{};
        if (!read_memory(pid, addr, &b, sizeof b)) return -EFAULT;
        out.t[0] = {b.actime, 0};
        out.t[1] = {b.modtime, 0};
        return 0;
    }
    if (nr == SYS_utimes || nr == SYS_futimesat) {
        timeval tv[2];
        if (!read_memory(pid, addr, tv, sizeof tv)) return -EFAULT;
        for (int k = 0; k < 2; ++k) {
            if (tv[k].tv_usec < 0 || tv[k].tv_usec >= 1000000) return -EINVAL;
            out.t[k] = {tv[k].tv_sec, tv[k].tv_usec * 1000};
        }
        return 0;
    }
    return read_memory(pid, addr, out.t, sizeof out.t) ? 0 : -EFAULT;
}

long result(int rc) { return rc == 0 ? 0 : -errno; }

// The name of a shared-memory object or named semaphore as the C library makes its path:
// "/dev/shm/<name>", one component.
bool shm_name(const std::string& path, std::string& name) {
    constexpr std::string_view kShm = "/dev/shm/";
    if (path.compare(0, kShm.size(), kShm) != 0) return false;
    name = path.substr(kShm.size());
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

FileGuard::~FileGuard() {
    for (const Root& r : roots_) ::close(r.fd);
    if (shm_fd_ >= 0) ::close(shm_fd_);
}

bool FileGuard::set_shm_folder(const char* path) {
    const int fd = static_cast<int>(sys_openat2(AT_FDCWD, path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
    if (fd < 0) return false;
    if (shm_fd_ >= 0) ::close(shm_fd_);
    shm_fd_ = fd;
    return true;
}

void FileGuard::add_root_path(const char* path) {
    const int fd = static_cast<int>(sys_openat2(AT_FDCWD, path, O_PATH | O_CLOEXEC, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
    if (fd < 0) return;
    add_root_fd(fd);
    ::close(fd);
}

void FileGuard::add_root_fd(int fd) {
    struct stat st {};
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return;
    std::string path = fd_path(own);
    if (::fstat(own, &st) != 0 || S_ISLNK(st.st_mode) || path.empty() || path[0] != '/' || path == "/") {
        ::close(own);
        return;
    }
    roots_.push_back({own, std::move(path), S_ISDIR(st.st_mode)});
}

// libseccomp places each rule in every architecture's table where the call exists; the launcher
// answers only the native ones (the others are refused when they come). A call libseccomp knows only
// on another table (chown32 ...) is added there; a rule that cannot be added fails the whole filter.
bool FileGuard::add_rules(scmp_filter_ctx ctx, std::string& failed) const {
    bool ok = true;
    auto rule = [&](std::uint32_t action, int nr, std::initializer_list<scmp_arg_cmp> args = {}) {
        if (!ok) return;
        const int rc = ::seccomp_rule_add_array(ctx, action, nr, static_cast<unsigned>(args.size()), args.begin());
        // -EDOM: a call of the compatible tables only, on a machine whose filter has none of them.
        if (rc == 0 || (rc == -EDOM && nr < 0)) return;
        char* name = ::seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, nr);
        failed = name ? name : "system call " + std::to_string(nr);
        failed += std::string(" (") + std::strerror(-rc) + ")";
        std::free(name);
        ok = false;
    };
    auto bits = [](unsigned arg, std::uint32_t mask) {
        return scmp_arg_cmp{.arg = arg, .op = SCMP_CMP_MASKED_EQ, .datum_a = mask, .datum_b = mask};
    };
    const std::uint32_t notify = SCMP_ACT_NOTIFY;
    // fchmodat2 and the calls after it are in the prelude, by number.
    for (int nr : {SCMP_SYS(chmod), SCMP_SYS(fchmod), SCMP_SYS(fchmodat), SCMP_SYS(chown), SCMP_SYS(fchown), SCMP_SYS(lchown),
                   SCMP_SYS(fchownat), SCMP_SYS(chown32), SCMP_SYS(fchown32), SCMP_SYS(lchown32), SCMP_SYS(utime),
                   SCMP_SYS(utimes), SCMP_SYS(utimensat), SCMP_SYS(futimesat), SCMP_SYS(utimensat_time64), SCMP_SYS(setxattr),
                   SCMP_SYS(lsetxattr), SCMP_SYS(fsetxattr), SCMP_SYS(removexattr), SCMP_SYS(lremovexattr),
                   SCMP_SYS(fremovexattr)})
        rule(notify, nr);
    // A priority or I/O priority set for a process group or a user is refused in both modes: its own
    // PID namespace would keep the effect inside, but the rule is the same whatever the mode.
    const scmp_arg_cmp group_or_user{.arg = 0, .op = SCMP_CMP_NE, .datum_a = PRIO_PROCESS, .datum_b = 0};
    const scmp_arg_cmp io_group_or_user{.arg = 0, .op = SCMP_CMP_NE, .datum_a = 1, .datum_b = 0};  // IOPRIO_WHO_PROCESS
    // With namespaces of its own the command's mounts and PID namespace keep the rest.
    if (metadata_only_) {
        rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(setpriority), {group_or_user});
        rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioprio_set), {io_group_or_user});
        return ok;
    }
    if (abi_ < 3) {
        // Landlock before ABI 3 governs no truncation: truncate(2) on a path, and an open with O_TRUNC
        // of a file the command may only read (the open asks for reading alone).
        rule(notify, SCMP_SYS(truncate));
        rule(notify, SCMP_SYS(truncate64));
        rule(notify, SCMP_SYS(creat));
        rule(notify, SCMP_SYS(open), {bits(1, O_TRUNC)});
        rule(notify, SCMP_SYS(openat), {bits(2, O_TRUNC)});
        rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2));  // its flags lie in memory: callers fall back to openat
    }
    if (shm_fd_ >= 0) {
        // POSIX shared memory and named semaphores (multiprocessing's locks) live in /dev/shm, which
        // holds other programs' objects too: the creating opens and the links and removals that name
        // it come here, and those that name /dev/shm are made in the call's own folder instead.
        rule(notify, SCMP_SYS(open), {bits(1, O_CREAT)});
        rule(notify, SCMP_SYS(openat), {bits(2, O_CREAT)});
        rule(notify, SCMP_SYS(creat));
        for (int nr : {SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(unlink), SCMP_SYS(unlinkat)}) rule(notify, nr);
    }
    // Device ioctls, and the ioctls that change a file (its flags, its generation) on any descriptor
    // of it, are kept by the launcher's ioctl allow-list (in both modes, at every ABI).
    //
    // Limits, priorities and scheduling of another process (RLIMIT_CPU on the program ends it with a
    // signal of the kernel's own): Landlock governs none of them at any ABI. Asked for the caller
    // itself (0) they pass the filter; otherwise only a process below the launcher is reached.
    const scmp_arg_cmp other_process{.arg = 0, .op = SCMP_CMP_NE, .datum_a = 0, .datum_b = 0};
    for (int nr : {SCMP_SYS(prlimit64), SCMP_SYS(sched_setaffinity), SCMP_SYS(sched_setscheduler), SCMP_SYS(sched_setparam),
                   SCMP_SYS(sched_setattr)})
        rule(notify, nr, {other_process});
    // setpriority and ioprio_set name a kind (a process, a group, a user) and then one of that kind,
    // where 0 is the caller's own process, group or user: only the caller's own process passes the
    // filter (PRIO_PROCESS 0, IOPRIO_WHO_PROCESS 0); every other pair goes to the launcher. The two
    // rules of a call each hand it on (either compare is enough).
    const scmp_arg_cmp other_who{.arg = 1, .op = SCMP_CMP_NE, .datum_a = 0, .datum_b = 0};
    rule(notify, SCMP_SYS(setpriority), {group_or_user});
    rule(notify, SCMP_SYS(setpriority), {other_who});
    rule(notify, SCMP_SYS(ioprio_set), {io_group_or_user});
    rule(notify, SCMP_SYS(ioprio_set), {other_who});
    if (abi_ < 6) {
        // No signal scoping: a signal goes only where every process it reaches lies below the launcher.
        for (int nr : {SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo),
                       SCMP_SYS(rt_tgsigqueueinfo), SCMP_SYS(pidfd_send_signal)})
            rule(notify, nr);
        // The signals a descriptor sends when it is ready go to the process named as its owner (the
        // ioctls that name one, FIOSETOWN and SIOCSPGRP, are not on the allow-list).
        for (int nr : {SCMP_SYS(fcntl), SCMP_SYS(fcntl64)})
            for (std::uint32_t cmd : {F_SETOWN, F_SETOWN_EX})
                rule(SCMP_ACT_ERRNO(EPERM), nr, {scmp_arg_cmp{.arg = 1, .op = SCMP_CMP_MASKED_EQ, .datum_a = 0xffffffffu, .datum_b = cmd}});
    }
    return ok;
}

// By number, before libseccomp's part, so that no version of libseccomp can leave them out:
// fchmodat2 (452 on every table since Linux 5.1 shares its numbers; x32's carry a bit of their own)
// goes to the launcher from the native table and is refused from the others. Calls newer than
// libseccomp 2.5 knows reach a file's attributes by a path with AT_EMPTY_PATH (setxattrat and
// removexattrat, Linux 6.13; file_setattr, 6.17), and later kernels will add more: every call from
// setxattrat's number on is answered ENOSYS, as a kernel without it would, on every table. Callers
// fall back to the calls the guard answers.
std::vector<sock_filter> FileGuard::prelude() {
    const std::uint32_t refuse = SECCOMP_RET_ERRNO | ENOSYS;
    const std::uint32_t denied = SECCOMP_RET_ERRNO | EPERM;
    constexpr std::uint32_t nr_at = offsetof(struct seccomp_data, nr);
    constexpr std::uint32_t arch_at = offsetof(struct seccomp_data, arch);
    return {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr_at),
        /* 1 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~kX32Bit),
        /* 2 */ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<std::uint32_t>(kFirstUnknown), 0, 1),
        /* 3 */ BPF_STMT(BPF_RET | BPF_K, refuse),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(kFchmodat2), 0, 6),  // to 11
        /* 5 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arch_at),
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),  // to 10
        /* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr_at),
        /* 8 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kX32Bit, 1, 0),  // x32: to 10
        /* 9 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        /* 10 */ BPF_STMT(BPF_RET | BPF_K, denied),
        // 11: libseccomp's filter
    };
}

// Where `path` (from the command's folder `dirfd`, AT_FDCWD for its working folder) leads: the
// writable place it lies beneath, found through the folder that holds it as this kernel resolves it
// now. The last component is left for the open beneath the place (which answers for links there).
// 0, or -errno; EACCES when it lies beneath no writable place.
int FileGuard::locate(pid_t tid, long dirfd, const std::string& path, Place& out) const {
    if (path.empty()) return -ENOENT;
    std::string parent, last;
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) {
        parent = "/";
    } else {
        const std::size_t slash = path.rfind('/', end);
        const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
        last = path.substr(from, end + 1 - from);
        parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        if (last == "." || last == ".." || end + 1 < path.size()) {
            parent = path;
            last.clear();
        }
    }
    int dir = AT_FDCWD;
    if (parent[0] != '/') {
        // The command's own folder: its working folder, or the folder behind its descriptor.
        char link[64];
        if (static_cast<int>(dirfd) == AT_FDCWD) std::snprintf(link, sizeof link, "/proc/%d/cwd", tid);
        else std::snprintf(link, sizeof link, "/proc/%d/fd/%d", tid, static_cast<int>(dirfd));
        dir = ::open(link, O_PATH | O_CLOEXEC);
        if (dir < 0) return errno == ENOENT ? -EBADF : -errno;
    }
    // The folder as the command's call would reach it; no magic link (/proc/<pid>/fd/..., which would
    // be the launcher's own, or another process's root) is followed.
    const int p = static_cast<int>(sys_openat2(dir, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, RESOLVE_NO_MAGICLINKS));
    const int err = errno;
    if (dir >= 0) ::close(dir);
    if (p < 0) return err == ELOOP ? -EACCES : -err;
    const std::string where = fd_path(p);
    ::close(p);
    if (where.empty() || where[0] != '/') return -EACCES;
    const std::string full = last.empty() ? where : (where == "/" ? "/" : where + "/") + last;
    for (const Root& r : roots_) {
        if (full == r.path) {
            out = {&r, {}};
            return 0;
        }
        if (!r.folder) continue;
        if (where == r.path || (where.size() > r.path.size() && where.compare(0, r.path.size(), r.path) == 0 &&
                                where[r.path.size()] == '/')) {
            std::string rel = where.substr(r.path.size());
            while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
            if (!last.empty()) rel += (rel.empty() ? "" : "/") + last;
            out = {&r, rel};
            return 0;
        }
    }
    return -EACCES;
}

// The place itself, opened (O_PATH) beneath its root: >= 0, or -errno.
int FileGuard::open_place(const Place& place, bool follow) const {
    if (place.rel.empty()) {
        const int fd = ::fcntl(place.root->fd, F_DUPFD_CLOEXEC, 3);
        return fd < 0 ? -errno : fd;
    }
    const long fd = sys_openat2(place.root->fd, place.rel.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW), 0,
                                RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd < 0) return errno == EXDEV ? -EACCES : -errno;
    return static_cast<int>(fd);
}

// Whether `path` names one of the caller's own descriptors through /proc (/proc/self/fd/N,
// /proc/thread-self/fd/N, /proc/<its pid or thread>/fd/N), as the C library's fallbacks for the
// *at calls' flags do: the descriptor's number, else -1.
static long own_descriptor_path(pid_t tid, const std::string& path) {
    if (path.compare(0, 6, "/proc/") != 0) return -1;
    const std::size_t fd_at = path.find("/fd/", 6);
    if (fd_at == std::string::npos) return -1;
    const std::string who = path.substr(6, fd_at - 6);
    const std::string number = path.substr(fd_at + 4);
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) return -1;
    bool own = who == "self" || who == "thread-self" || who == std::to_string(tid);
    if (!own && !who.empty() && who.find_first_not_of("0123456789") == std::string::npos)
        own = status_field(tid, "Tgid:", 10) == std::strtol(who.c_str(), nullptr, 10);
    return own ? std::strtol(number.c_str(), nullptr, 10) : -1;
}

int FileGuard::open_named(pid_t tid, long dirfd, const std::string& path, bool follow) const {
    if (const long fd = own_descriptor_path(tid, path); fd >= 0) return open_descriptor(tid, fd);
    Place place;
    const int rc = locate(tid, dirfd, path, place);
    return rc < 0 ? rc : open_place(place, follow);
}

// The object behind one of the command's descriptors, opened again beneath the writable place it
// lies in and checked to be the same: >= 0, or -errno (EACCES: it lies in none).
int FileGuard::open_descriptor(pid_t tid, long fd) const {
    if (static_cast<int>(fd) < 0) return -EBADF;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%d", tid, static_cast<int>(fd));
    const int obj = ::open(link, O_PATH | O_CLOEXEC);
    if (obj < 0) return errno == ENOENT ? -EBADF : -EACCES;
    struct stat want {}, got {};
    const std::string where = fd_path(obj);
    const bool named = ::fstat(obj, &want) == 0 && !where.empty() && where[0] == '/';
    ::close(obj);
    if (!named) return -EACCES;
    const int again = open_named(tid, AT_FDCWD, where, false);
    if (again < 0) return again == -ENOENT ? -EACCES : again;
    if (::fstat(again, &got) != 0 || got.st_dev != want.st_dev || got.st_ino != want.st_ino) {
        ::close(again);
        return -EACCES;
    }
    return again;
}

// Performs a file call beneath the writable places: its result (0 or -errno). An open hands back
// the descriptor to add to the command (`addfd_source`).
long FileGuard::answer_file_call(const seccomp_notif& req, int& addfd_source, bool& addfd_cloexec, bool& go_on) const {
    const pid_t tid = static_cast<pid_t>(req.pid);
    const long nr = req.data.nr;
    const auto* a = req.data.args;
    std::string path;
    auto text = [&](int k) { return read_text(tid, a[k], path, 4095); };
    // The object a path call names, or a descriptor call's object; `follow` for the last link.
    auto named = [&](long dirfd, int path_arg, bool follow) -> int {
        const int rc = text(path_arg);
        return rc < 0 ? rc : open_named(tid, dirfd, path, follow);
    };
    // The *at calls with flags: AT_EMPTY_PATH with an empty path is the descriptor's object.
    auto at_call = [&](int dirfd_arg, int path_arg, unsigned flags, unsigned allowed) -> int {
        if (flags & ~allowed) return -EINVAL;
        if (a[path_arg] == 0) return -EFAULT;
        const int rc = text(path_arg);
        if (rc < 0) return rc;
        if (path.empty()) return flags & AT_EMPTY_PATH ? open_descriptor(tid, static_cast<long>(a[dirfd_arg])) : -ENOENT;
        return open_named(tid, static_cast<long>(a[dirfd_arg]), path, !(flags & AT_SYMLINK_NOFOLLOW));
    };
    auto is_link = [](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
    };
    // A device node keeps its mode, owner, times and attributes, whoever may write to it (/dev/null
    // is a writable place of every call, and a program run as root owns it): what the call changes
    // there would hold for every process of the machine.
    auto device_refused = [](int fd) -> int {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) return fd;
        ::close(fd);
        return -EPERM;
    };

    int obj = -1;
    long rc = 0;
    switch (nr) {
        case SYS_chmod:
        case SYS_fchmod:
        case SYS_fchmodat:
        case kFchmodat2: {
            mode_t mode = 0;
            if (nr == SYS_chmod) obj = named(AT_FDCWD, 0, true), mode = static_cast<mode_t>(a[1]);
            else if (nr == SYS_fchmod) obj = open_descriptor(tid, static_cast<long>(a[0])), mode = static_cast<mode_t>(a[1]);
            else if (nr == SYS_fchmodat) obj = named(static_cast<long>(a[0]), 1, true), mode = static_cast<mode_t>(a[2]);
            else obj = at_call(0, 1, static_cast<unsigned>(a[3]), AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH), mode = static_cast<mode_t>(a[2]);
            if (obj < 0 || (obj = device_refused(obj)) < 0) return obj;
            rc = is_link(obj) ? -EOPNOTSUPP : result(::chmod(proc_fd(obj).c_str(), mode & 07777));
            break;
        }
        case SYS_chown:
        case SYS_lchown:
        case SYS_fchown:
        case SYS_fchownat: {
            std::uint64_t uid = a[1], gid = a[2];
            if (nr == SYS_chown) obj = named(AT_FDCWD, 0, true);
            else if (nr == SYS_lchown) obj = named(AT_FDCWD, 0, false);
            else if (nr == SYS_fchown) obj = open_descriptor(tid, static_cast<long>(a[0]));
            else obj = at_call(0, 1, static_cast<unsigned>(a[4]), AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH), uid = a[2], gid = a[3];
            if (obj < 0 || (obj = device_refused(obj)) < 0) return obj;
            rc = result(::fchownat(obj, "", static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_EMPTY_PATH));
            break;
        }
        case SYS_utime:
        case SYS_utimes:
        case SYS_futimesat:
        case SYS_utimensat: {
            timespec_pair times{};
            bool now = false;
            const std::uint64_t times_arg = nr == SYS_utime || nr == SYS_utimes ? a[1] : a[2];
            if (const int t = read_times(tid, nr, times_arg, times, now); t < 0) return t;
            if (nr == SYS_utime || nr == SYS_utimes) obj = named(AT_FDCWD, 0, true);
            else if (nr == SYS_futimesat) obj = a[1] == 0 ? open_descriptor(tid, static_cast<long>(a[0])) : named(static_cast<long>(a[0]), 1, true);
            else if (a[1] == 0) obj = static_cast<unsigned>(a[3]) & ~AT_SYMLINK_NOFOLLOW ? -EINVAL : open_descriptor(tid, static_cast<long>(a[0]));
            else obj = at_call(0, 1, static_cast<unsigned>(a[3]), AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH);
            if (obj < 0 || (obj = device_refused(obj)) < 0) return obj;
            const timespec* ts = now ? nullptr : times.t;
            rc = is_link(obj) ? result(::utimensat(obj, "", ts, AT_EMPTY_PATH))
                              : result(::utimensat(AT_FDCWD, proc_fd(obj).c_str(), ts, 0));
            break;
        }
        case SYS_setxattr:
        case SYS_lsetxattr:
        case SYS_fsetxattr:
        case SYS_removexattr:
        case SYS_lremovexattr:
        case SYS_fremovexattr: {
            const bool set = nr == SYS_setxattr || nr == SYS_lsetxattr || nr == SYS_fsetxattr;
            std::string name;
            if (const int r = read_text(tid, a[1], name, XATTR_NAME_MAX); r < 0) return r == -ENAMETOOLONG ? -ERANGE : r;
            std::string value;
            if (set) {
                if (a[3] > XATTR_SIZE_MAX) return -E2BIG;
                value.resize(static_cast<std::size_t>(a[3]));
                if (!value.empty() && !read_memory(tid, a[2], value.data(), value.size())) return -EFAULT;
            }
            if (nr == SYS_fsetxattr || nr == SYS_fremovexattr) obj = open_descriptor(tid, static_cast<long>(a[0]));
            else obj = named(AT_FDCWD, 0, nr == SYS_setxattr || nr == SYS_removexattr);
            if (obj < 0 || (obj = device_refused(obj)) < 0) return obj;
            // A link's own attributes: only privileged name spaces take them there.
            if (is_link(obj)) rc = -EPERM;
            else if (set) rc = result(::setxattr(proc_fd(obj).c_str(), name.c_str(), value.data(), value.size(), static_cast<int>(a[4])));
            else rc = result(::removexattr(proc_fd(obj).c_str(), name.c_str()));
            break;
        }
        case SYS_truncate: {
            obj = named(AT_FDCWD, 0, true);
            if (obj < 0 || (obj = device_refused(obj)) < 0) return obj;
            // Opened without waiting, then truncated through the descriptor: truncate(2) by path
            // waits in the kernel for a lease on the file to break, an open with O_NONBLOCK answers
            // EWOULDBLOCK at once (and on a fifo, without a reader, ENXIO rather than a wait).
            struct stat st {};
            if (::fstat(obj, &st) != 0) rc = -errno;
            else if (S_ISDIR(st.st_mode)) rc = -EISDIR;
            else if (!S_ISREG(st.st_mode)) rc = -EINVAL;
            else if (const int w = ::open(proc_fd(obj).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); w < 0) rc = -errno;
            else {
                rc = result(::ftruncate(w, static_cast<off_t>(a[1])));
                ::close(w);
            }
            break;
        }
        case SYS_open:
        case SYS_openat:
        case SYS_creat: {
            long dirfd = AT_FDCWD;
            int path_arg = 0;
            unsigned flags = O_CREAT | O_WRONLY | O_TRUNC;
            std::uint64_t mode = a[1];
            if (nr == SYS_open) flags = static_cast<unsigned>(a[1]), mode = a[2];
            if (nr == SYS_openat) dirfd = static_cast<long>(a[0]), path_arg = 1, flags = static_cast<unsigned>(a[2]), mode = a[3];
            const int read = text(path_arg);
            std::string name;
            if (read == 0 && shm_name(path, name)) {
                // A shared-memory object or named semaphore: made in the call's own folder.
                const long umask = status_field(tid, "Umask:", 8);
                const mode_t own_umask = ::umask(0);
                const int fd = ::openat(shm_fd_, name.c_str(), static_cast<int>((flags & ~static_cast<unsigned>(O_NOCTTY)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
                                        static_cast<mode_t>((mode & 07777) & ~static_cast<unsigned long long>(umask < 0 ? 022 : umask)));
                const int open_errno = errno;
                ::umask(own_umask);
                if (fd < 0) return -open_errno;
                if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                addfd_source = fd;
                addfd_cloexec = flags & O_CLOEXEC;
                return 0;
            }
            // Handed here for the shared-memory folder alone (no truncation to answer for): the
            // kernel performs it under the call's own rules.
            if (!(flags & O_TRUNC) || abi_ >= 3) {
                go_on = true;
                return 0;
            }
            if (read < 0) return read;
            Place place;
            if (const int r = locate(tid, dirfd, path, place); r < 0) return r;
            constexpr unsigned kValid = O_ACCMODE | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND | O_NONBLOCK | O_DSYNC |
                                        FASYNC | O_DIRECT | O_LARGEFILE | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC |
                                        O_PATH | O_TMPFILE | O_SYNC;
            flags &= kValid;
            // A file made here gets the mode the command's own umask leaves.
            const bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
            const long umask = creates ? status_field(tid, "Umask:", 8) : 0;
            const unsigned long long create_mode = creates ? (mode & 07777) & ~static_cast<unsigned long long>(umask < 0 ? 022 : umask) : 0;
            // Never waits (a fifo without a writer would hold the launcher): O_NONBLOCK is put back
            // as asked once the file is open.
            const unsigned open_flags = flags | O_NONBLOCK | O_LARGEFILE | O_CLOEXEC;
            long fd;
            if (place.rel.empty()) {
                // A writable file of its own (/dev/null): opened again through the launcher's handle.
                fd = ::open(proc_fd(place.root->fd).c_str(), static_cast<int>(open_flags & ~static_cast<unsigned>(O_CREAT | O_EXCL | O_NOFOLLOW)), 0);
            } else {
                // The command's umask is applied above; the launcher's own must not be applied again.
                const mode_t own_umask = creates ? ::umask(0) : 0;
                fd = sys_openat2(place.root->fd, place.rel.c_str(), open_flags, create_mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
                const int open_errno = errno;
                if (creates) ::umask(own_umask);
                errno = open_errno;
            }
            if (fd < 0) return errno == EXDEV ? -EACCES : -errno;
            if (!(flags & O_NONBLOCK)) ::fcntl(static_cast<int>(fd), F_SETFL, ::fcntl(static_cast<int>(fd), F_GETFL) & ~O_NONBLOCK);
            addfd_source = static_cast<int>(fd);
            addfd_cloexec = flags & O_CLOEXEC;
            return 0;
        }
        case SYS_unlink:
        case SYS_unlinkat: {
            // A shared-memory object or named semaphore goes from the call's own folder; any other
            // name the kernel removes under the call's own rules.
            const int path_arg = nr == SYS_unlink ? 0 : 1;
            std::string name;
            if (text(path_arg) != 0 || !shm_name(path, name)) {
                go_on = true;
                return 0;
            }
            const int flags = nr == SYS_unlinkat ? static_cast<int>(a[2]) : 0;
            if (flags & ~AT_REMOVEDIR) return -EINVAL;
            return result(::unlinkat(shm_fd_, name.c_str(), flags));
        }
        case SYS_link:
        case SYS_linkat: {
            // Named semaphores are made under a temporary name and linked to their own.
            const int from_arg = nr == SYS_link ? 0 : 1, to_arg = nr == SYS_link ? 1 : 3;
            std::string from, to;
            const bool from_shm = text(from_arg) == 0 && shm_name(path, from);
            const bool to_shm = text(to_arg) == 0 && shm_name(path, to);
            if (!from_shm && !to_shm) {
                go_on = true;
                return 0;
            }
            if (!from_shm || !to_shm) return -EXDEV;
            if (nr == SYS_linkat && (static_cast<int>(a[4]) & ~AT_SYMLINK_FOLLOW)) return -EINVAL;
            return result(::linkat(shm_fd_, from.c_str(), shm_fd_, to.c_str(), 0));
        }
        default:
            return -ENOSYS;
    }
    if (obj >= 0) ::close(obj);
    return rc;
}

// Whether a process (or thread) lies below the launcher: the command and everything it started
// (the launcher is their subreaper, so none leaves).
bool FileGuard::below(pid_t pid) const {
    for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
        pid_t ppid = 0, pgrp = 0;
        if (!stat_of(pid, ppid, pgrp)) return false;
        if (ppid == self_) return true;
        pid = ppid;
    }
    return false;
}

// A call on other processes (a signal, a limit, a priority): let through (`go_on`) when what it
// reaches lies below the launcher; a process group or "every process" is signalled here, process by
// process, within the call; else EPERM.
long FileGuard::answer_process_call(const seccomp_notif& req, bool& go_on) const {
    const pid_t tid = static_cast<pid_t>(req.pid);
    const auto* a = req.data.args;
    const long nr = req.data.nr;
    const pid_t own = static_cast<pid_t>(status_field(tid, "Tgid:", 10));
    auto inside = [&](pid_t p) { return p > 0 && (p == own || p == tid || below(p)); };
    auto continue_if_inside = [&](pid_t p) -> long {
        if (p != 0 && !inside(p)) return -EPERM;
        go_on = true;
        return 0;
    };
    switch (nr) {
        case SYS_prlimit64:
        case SYS_sched_setaffinity:
        case SYS_sched_setscheduler:
        case SYS_sched_setparam:
        case SYS_sched_setattr:
            return continue_if_inside(static_cast<pid_t>(a[0]));
        case SYS_setpriority:
        case SYS_ioprio_set: {
            // Only a single process (PRIO_PROCESS 0, IOPRIO_WHO_PROCESS 1): a group or a user would
            // reach beyond the call.
            const int which = static_cast<int>(a[0]);
            if (which != (nr == SYS_setpriority ? PRIO_PROCESS : 1)) return -EPERM;
            return continue_if_inside(static_cast<pid_t>(a[1]));
        }
        case SYS_kill: {
            const pid_t target = static_cast<pid_t>(a[0]);
            const int sig = static_cast<int>(a[1]);
            if (target > 0) {
                if (!inside(target)) return -EPERM;
                go_on = true;
                return 0;
            }
            if (sig < 0 || sig > SIGRTMAX) return -EINVAL;
            pid_t group = -target;
            if (target == 0) {
                pid_t ppid = 0;
                if (!stat_of(tid, ppid, group)) return -ESRCH;
            }
            // Every process below the launcher, once (its process table read whole).
            std::map<pid_t, std::pair<pid_t, pid_t>> table;  // pid -> (parent, group)
            if (DIR* proc = ::opendir("/proc")) {
                while (const dirent* e = ::readdir(proc)) {
                    char* end = nullptr;
                    const long pid = std::strtol(e->d_name, &end, 10);
                    pid_t ppid = 0, pgrp = 0;
                    if (pid > 0 && *end == '\0' && stat_of(static_cast<pid_t>(pid), ppid, pgrp)) table[static_cast<pid_t>(pid)] = {ppid, pgrp};
                }
                ::closedir(proc);
            }
            bool any = false;
            for (const auto& [pid, info] : table) {
                pid_t up = info.first;
                for (int depth = 0; depth < 4096 && up != self_ && up > 1; ++depth) {
                    const auto it = table.find(up);
                    up = it == table.end() ? 0 : it->second.first;
                }
                if (up != self_) continue;
                if (target == -1 ? pid == own : info.second != group) continue;
                if (::kill(pid, sig) == 0) any = true;
            }
            return any ? 0 : -ESRCH;
        }
        case SYS_tkill: {
            const long group = status_field(static_cast<pid_t>(a[0]), "Tgid:", 10);
            if (group <= 0 || !inside(static_cast<pid_t>(group))) return -EPERM;
            go_on = true;
            return 0;
        }
        case SYS_tgkill:
        case SYS_rt_sigqueueinfo:
        case SYS_rt_tgsigqueueinfo:
            if (!inside(static_cast<pid_t>(a[0]))) return -EPERM;
            go_on = true;
            return 0;
        case SYS_pidfd_send_signal: {
            // The command's descriptor table may change under the check: the signal goes through the
            // launcher's own copy of the descriptor.
            if (own <= 0) return -ESRCH;
            const int owner = static_cast<int>(::syscall(SYS_pidfd_open, own, 0));
            if (owner < 0) return -ESRCH;
            const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, owner, static_cast<int>(a[0]), 0));
            ::close(owner);
            if (copy < 0) return -EBADF;
            char fdinfo[64];
            std::snprintf(fdinfo, sizeof fdinfo, "/proc/self/fdinfo/%d", copy);
            long target = -1;
            if (FILE* f = std::fopen(fdinfo, "re")) {
                char line[128];
                while (std::fgets(line, sizeof line, f))
                    if (std::strncmp(line, "Pid:", 4) == 0) target = std::strtol(line + 4, nullptr, 10);
                std::fclose(f);
            }
            long rc = -EPERM;
            if (target == -1) rc = -ESRCH;
            else if (inside(static_cast<pid_t>(target))) {
                siginfo_t info{};
                if (a[2] != 0 && !read_memory(tid, a[2], &info, sizeof info)) rc = -EFAULT;
                else rc = result(static_cast<int>(::syscall(SYS_pidfd_send_signal, copy, static_cast<int>(a[1]), a[2] ? &info : nullptr,
                                                            static_cast<unsigned>(a[3]))));
            }
            ::close(copy);
            return rc;
        }
        default:
            return -ENOSYS;
    }
}

bool FileGuard::serve_one() {
    seccomp_notif req{};
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0)
        // ENOENT: the caller went away before its call was taken; anything else ends the watch.
        return errno == ENOENT || errno == EINTR;
    seccomp_notif_resp resp{};
    resp.id = req.id;
    int addfd_source = -1;
    bool addfd_cloexec = false;
    bool go_on = false;
    long rc;
    const long nr = req.data.nr;
    if (req.data.arch != AUDIT_ARCH_X86_64 || (static_cast<unsigned>(nr) & kX32Bit)) {
        rc = -EPERM;  // the compatible tables: refused rather than read with another layout
    } else if (nr == SYS_kill || nr == SYS_tkill || nr == SYS_tgkill || nr == SYS_rt_sigqueueinfo ||
               nr == SYS_rt_tgsigqueueinfo || nr == SYS_pidfd_send_signal || nr == SYS_prlimit64 ||
               nr == SYS_sched_setaffinity || nr == SYS_sched_setscheduler || nr == SYS_sched_setparam ||
               nr == SYS_sched_setattr || nr == SYS_setpriority || nr == SYS_ioprio_set) {
        rc = answer_process_call(req, go_on);
    } else {
        rc = answer_file_call(req, addfd_source, addfd_cloexec, go_on);
    }
    // What was read from the caller is still its own (the thread did not go, its number not reused).
    std::uint64_t id = req.id;
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) {
        if (addfd_source >= 0) ::close(addfd_source);
        return true;
    }
    if (addfd_source >= 0) {
        seccomp_notif_addfd add{};
        add.id = req.id;
        add.flags = SECCOMP_ADDFD_FLAG_SEND;
        add.srcfd = static_cast<std::uint32_t>(addfd_source);
        add.newfd_flags = addfd_cloexec ? O_CLOEXEC : 0;
        if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ADDFD, &add) >= 0) {
            ::close(addfd_source);
            return true;
        }
        // Kernels before 5.14 add the descriptor and answer in two steps.
        add.flags = 0;
        const int added = errno == EINVAL ? ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ADDFD, &add) : -1;
        rc = added >= 0 ? added : -EMFILE;
        ::close(addfd_source);
    }
    if (go_on) resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    else if (rc < 0) resp.error = static_cast<int>(rc);
    else resp.val = rc;
    ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    return true;
}

}  // namespace launcher
