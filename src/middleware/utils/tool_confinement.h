#pragma once
// What a child process of a tool call may reach and spend, as the program that wraps it: bubblewrap
// (the call's own user, PID, mount and IPC namespaces) around the launcher
// (src/launcher/tovalin_launch.cpp), which confines the command with Landlock inside as a second
// wall, limits it and filters its system calls.
//
// A call sees its own conversation only. A run folder is <workspace>/<YYYY-MM-DD>/<conversation>; the
// call may write its own, and read the earlier run folders of the same conversation (the same last
// name under another date). No other conversation's folder, and nothing else of the workspace (files
// the user put there outside run folders) is there.
//
// With namespaces the child sees: the system folders (/usr, /etc, /opt, /sys, /var/lib and the root
// links) read-only; the packaged resources, the skills folder, the Python installations (those of the
// program's PATH, a version manager's root, the environment's base interpreter) and the Python
// environment read-only (read-write only for a call that installs into it, with the cache folder
// that holds the package caches of pip and uv); its run folder read-write, bound from the descriptor the program pinned, and the
// conversation's earlier run folders read-only; a private, sized /tmp, /var/tmp, /dev/shm and cache
// folder; a private /proc and a minimal, read-only /dev with a devpts instance of its own (pseudo-terminals
// for programs that need one, none of the session's). Nothing else of the home is there: not the
// configuration, not the database, not ~/.ssh. No capabilities, a new session, and the namespace's
// init takes every process with it when the call, the launcher or the program ends.
//
// The system folders go through the same check as every other place: the home, ~/.ssh, the
// configuration's folder, the data folder, the workspace, the database and the logs are never shown.
// A system folder that holds one of them (a service account's home under /var/lib, a data folder
// under /opt) is mounted with it covered by an empty read-only tmpfs (what the call may reach inside
// it is mounted on top), or, under Landlock alone, granted entry by entry around it; one that lies in
// one of them is left out, and a call cannot run when that is /usr or /etc. A private folder is never
// mounted where its mount point would have to be made inside a read-only mount.
//
// Without namespaces (bubblewrap missing, or a container without user namespaces: the log says so
// once, with the reason) Landlock alone keeps writes to the run folder, a private per-call folder
// (the command's TMPDIR and cache, made by the process layer) and /dev/null, /dev/zero, /dev/full, and
// reads and runs to those, the folders above, a few system-wide files of /proc and the usual device
// files. The real /tmp, /dev/shm, /dev/pts, ~/.cache and /run are not granted (they hold other
// programs' objects and the session's terminals, which no Landlock rule can part from the call's):
// what the call makes, links or removes as /dev/shm/<name> (POSIX shared memory, named semaphores:
// multiprocessing's locks) the launcher makes in the call's own folder instead; opening such an
// object by name without creating it (multiprocessing's "spawn" and "forkserver" start methods) and
// pseudo-terminals need namespaces. A folder that holds the home, the configuration or the database
// is never granted.
//
// Run as root, a call runs as the ordinary account 65534 in both modes (with namespaces, in no user
// namespace of its own): uid 0 without capabilities would still own root's files (/etc/shadow, private
// keys) beneath the granted folders. The process layer gives the account the run folder (never
// through a link, never a file with other names) and the other folders the call writes or is handed;
// the folders bubblewrap makes on the way to its mounts are open to every account. A call whose
// folders lie beyond a host folder that account may not pass (a Python installation in /root under
// Landlock alone) runs as root as before, and the log says why once.
//
// In both modes every call is limited (tool_call_limits): a size for each private tmpfs, a cap on its
// processes, a cap on each process's data, the first place for the out-of-memory killer; a seccomp
// filter refuses creating unix sockets, the kernel's keyrings, file leases, the mount-listing calls,
// a priority set for a group or a user, and every ioctl but those that read
// (and the terminal requests a child needs); a device node (/dev/null) never changes its mode, owner,
// times or attributes, whoever runs the program. Under Landlock alone the launcher also answers, for the
// command, what Landlock does not govern (--guard-files): a file's mode, owner, times and extended
// attributes change only beneath the call's writable folders, and so does a truncation on kernels
// before Landlock ABI 3; device ioctls are governed from ABI 5 (before it, those that reach a terminal
// are refused); a signal reaches only the call's own processes (Landlock's scope from ABI 6, the
// launcher's check before it), and so do limits, priorities and processor sets (prlimit ...; a
// priority of a group or a user, the caller's own included, is refused). What
// neither mode confines: the network (the call reaches 127.0.0.1
// and the internet), and the process cap when the program runs as root (root's processes are never
// counted).
//
// The rules come from the program's own environment and configuration, never from the child's
// environment (a model sets that). A call that cannot be confined does not run
// (ToolCallLaunch::refused).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tovalin::skill {

// What one call may reach beyond the fixed places.
struct ToolCallAccess {
    // The folder the call may write (its working folder), and an open descriptor of it that the
    // caller holds until the call ends.
    std::filesystem::path run_folder{};
    int run_folder_fd = -1;
    // Where the command starts (the run folder or a folder inside it); empty: the run folder.
    std::filesystem::path cwd{};
    // The call installs into the Python environment: it may write there and into the package caches.
    bool installs = false;
    // Folders of the program's own that the child may read (the runner of a Python run).
    std::vector<std::filesystem::path> readable{};
    // The Python environment of the call; empty: the configured one.
    std::filesystem::path venv{};
    // Under Landlock alone: the call's own folder for its temporary files and cache, made by the
    // process layer outside every folder another call may write.
    std::filesystem::path private_folder{};
};

// What each call may spend. From the configuration (skills.execution.call_tmpfs_mb, call_memory_mb,
// call_max_processes), else the defaults: 512 MiB for each private tmpfs, each process's data up to
// 4 GiB or half the machine's memory when that is less, and 512 processes and threads.
struct ToolCallLimits {
    std::uint64_t tmpfs_bytes = 0;
    std::uint64_t memory_bytes = 0;
    long max_processes = 0;
};
ToolCallLimits tool_call_limits();

struct ToolCallLaunch {
    // To put before the command's own argv: {bwrap ..., launcher, rules..., "--"} or {launcher, rules...,
    // "--"}. The process layer adds the launcher's "--env-fd" (the command's environment); the
    // wrapper itself gets a fixed environment.
    std::vector<std::string> argv{};
    // Not empty: the call cannot be confined here (no launcher; neither namespaces nor Landlock) and
    // must not run; the text says why (the log has it too).
    std::string refused{};
    // The child must get the run folder's descriptor as descriptor 3.
    bool pass_run_folder_fd = false;
    // The child runs in namespaces of its own: ending its process group ends all of it.
    bool namespaces = false;
    // Run as root, the call runs as this ordinary account (-1: as the program's own): what it must
    // write, the run folder and `given`, are to become that account's before it starts (the process
    // layer does so).
    long call_account = -1;
    std::vector<std::filesystem::path> given{};
    // The wrapper's own environment ("NAME=value"): empty, but for TOVALIN_LANDLOCK_ABI_CAP when the
    // program's own environment has it (the launcher then uses that older Landlock ABI, for tests).
    std::vector<std::string> env{};
};

ToolCallLaunch tool_call_launch(const ToolCallAccess& access);

// The temporary folders each call gets as a private, sized tmpfs of its own when it runs in
// namespaces: /tmp, /var/tmp, /dev/shm and the program's TMPDIR. What a call writes there lands in
// its own tmpfs, never in the host's folder of that path.
std::vector<std::filesystem::path> tool_call_private_temp_folders();

// Whether the kernel offers Landlock (ABI 1 or later).
bool kernel_has_landlock();

// Whether tool calls run in namespaces of their own; `reason` tells why not. `bwrap` is looked up on
// the program's PATH and tried once per program found.
bool tool_call_namespaces(std::string* reason = nullptr);

}  // namespace tovalin::skill
