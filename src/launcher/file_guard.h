#pragma once
// The launcher's watch over what Landlock leaves open when a command runs without namespaces of its
// own: a file's mode, owner, times and extended attributes (Landlock governs none of them), and what
// the running kernel's Landlock lacks (truncation before ABI 3, device ioctls before 5, signal scoping
// before 6).
//
// The command's system-call filter hands those calls to the launcher (seccomp user notification).
// The launcher never lets the command's own call go on for a file: it reads the call's path from the
// command's memory once, finds the writable folder (or file) the named object lies beneath, opens it
// from there with RESOLVE_BENEATH (no "..", link or magic link leads out) and performs the change
// itself on what it opened; anything outside the writable places is refused (EACCES). The descriptor
// forms (fchmod, fchown, fsetxattr ...) are treated the same way, through the object the descriptor
// names: a file the command can only read (an environment's site-packages, a skill's scripts) is
// still not its to change, and neither is a device node (/dev/null), whose content alone is the
// command's. Signals, and the limits, priorities and scheduling of another process, are let through
// when every process they reach lies below the launcher; a call's arguments are registers, which the
// command cannot change after the check.
//
// A command with namespaces of its own gets the metadata part alone (`metadata_only`): its mounts
// already keep the system read-only and its PID namespace keeps its signals and priorities inside,
// but the device nodes bubblewrap binds in from the host stay writable mounts (a read-only bind would
// also make them unusable), and a program run as root owns them.

#include <linux/filter.h>
#include <seccomp.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace launcher {

class FileGuard {
public:
    // `abi`: the Landlock ABI the command's ruleset uses (0: none).
    FileGuard(int abi, pid_t self, bool metadata_only = false) : abi_(abi), self_(self), metadata_only_(metadata_only) {}
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
    ~FileGuard();

    // A place the command may write: a path opened like a rule path (a link on the way, or a missing
    // path, is left out), or a descriptor the program handed in (kept, closed on exec).
    void add_root_path(const char* path);
    void add_root_fd(int fd);
    // The call's own folder for POSIX shared memory and named semaphores: what the command makes,
    // links or removes as /dev/shm/<name> is made there (the shared /dev/shm holds other programs'
    // objects). A path opened without following links; false when it cannot be.
    bool set_shm_folder(const char* path);

    // The filter's rules for the calls the launcher answers or refuses, beside the caller's own.
    // Every rule is added or the filter is not used: false, with the call whose rule failed in
    // `failed`.
    bool add_rules(scmp_filter_ctx ctx, std::string& failed) const;
    // Instructions put before the exported filter, by number: the calls libseccomp may not know.
    static std::vector<sock_filter> prelude();

    void set_listener(int fd) { listener_ = fd; }
    int listener() const { return listener_; }
    // Answers one waiting call (the listener is readable). False once the listener has ended.
    bool serve_one();

private:
    struct Root {
        int fd;
        std::string path;
        bool folder;
    };
    struct Place {
        const Root* root = nullptr;
        std::string rel;  // beneath the root; empty: the root itself
    };

    int locate(pid_t tid, long dirfd, const std::string& path, Place& out) const;
    int open_place(const Place& place, bool follow) const;
    int open_named(pid_t tid, long dirfd, const std::string& path, bool follow) const;
    int open_descriptor(pid_t tid, long fd) const;
    long answer_file_call(const struct seccomp_notif& req, int& addfd_source, bool& addfd_cloexec, bool& go_on) const;
    long answer_process_call(const struct seccomp_notif& req, bool& go_on) const;
    bool below(pid_t pid) const;

    int abi_;
    pid_t self_;
    bool metadata_only_;
    int listener_ = -1;
    int shm_fd_ = -1;
    std::vector<Root> roots_;
};

}  // namespace launcher
