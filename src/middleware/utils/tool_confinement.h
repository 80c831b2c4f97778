#pragma once
// What a child process of a tool call may reach on disk, as arguments of the launcher it starts
// through (see src/launcher/tovalin_launch.cpp).
//
// Writes: the working folder (the run folder), the workspace, the Python environment, the user's
// cache folder (~/.cache: the package caches of pip and uv, fontconfig's), the system temporary folder ($TMPDIR, /tmp,
// /var/tmp, /dev/shm) and /dev/null, /dev/zero, /dev/full. Reads and runs: the system folders (/usr,
// /bin, /sbin, /lib*, /etc, /opt, /proc, /sys, /dev, /run, /var/lib), every folder on the child's
// PATH, the packaged resources, the skills folders and the places above. Nothing else of the home
// (the configuration with its API keys, the history database, ~/.ssh) can be read or written.
// The kernel enforces it with Landlock; where the kernel has none, the children run with the shell
// tool's command rules alone, and the log says so once.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovalin::skill {

// The launcher and its rules, to put before the command's own argv: {launcher, --read, ..., "--"}.
// Empty when the launcher is not installed (the log says so once).
std::vector<std::string> tool_call_launcher_argv(const std::filesystem::path& cwd,
                                                 const std::optional<std::map<std::string, std::string>>& env);

// Whether the kernel offers Landlock (ABI 1 or later).
bool kernel_has_landlock();

}  // namespace tovalin::skill
