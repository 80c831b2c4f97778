#pragma once
// What a child process of a tool call may reach, as the program that wraps it: bubblewrap (the call's
// own user, PID, mount and IPC namespaces) around the launcher (src/launcher/tovalin_launch.cpp), which
// confines the command with Landlock inside as a second wall.
//
// With namespaces the child sees: the system folders (/usr, /etc, /opt, /sys, /var/lib and the root
// links) read-only; the packaged resources, the skills folder, the Python installations (those of the
// program's PATH, a version manager's root, the environment's base interpreter) and the Python
// environment read-only (read-write only for a call that installs into it); the workspace read-only
// with the run folder bound read-write at the same path from the descriptor the program pinned; a
// private /tmp, /var/tmp, /dev/shm and cache folder (the real cache for installs); a private /proc
// and a minimal /dev. Nothing else of the home is there: not the configuration, not the database,
// not ~/.ssh, not a unix socket. No capabilities, a new session, and the namespace's init takes every
// process with it when the call, the launcher or the program ends. The network stays open.
//
// Without namespaces (bubblewrap missing, or a container without user namespaces: the log says so
// once, with the reason) Landlock alone keeps writes to the run folder, the temporary folders, the
// cache folder and /dev/null, /dev/zero, /dev/full, and reads and runs to those, the folders above and
// /proc, /dev, /run. A folder that holds the home, the configuration or the database is never granted.
//
// The rules come from the program's own environment and configuration, never from the child's
// environment (a model sets that).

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
};

struct ToolCallLaunch {
    // To put before the command's own argv: {bwrap ..., launcher, rules..., "--"} or {launcher, rules...,
    // "--"}. Empty when the launcher is not installed (the log says so once).
    std::vector<std::string> argv{};
    // The child must get the run folder's descriptor as descriptor 3.
    bool pass_run_folder_fd = false;
    // The child runs in namespaces of its own: ending its process group ends all of it.
    bool namespaces = false;
};

ToolCallLaunch tool_call_launch(const ToolCallAccess& access);

// Whether the kernel offers Landlock (ABI 1 or later).
bool kernel_has_landlock();

// Whether tool calls run in namespaces of their own; `reason` tells why not. `bwrap` is looked up on
// the program's PATH and tried once per program found.
bool tool_call_namespaces(std::string* reason = nullptr);

}  // namespace tovalin::skill
