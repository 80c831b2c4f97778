#pragma once
// The shell tool: one command through the sandbox in the run folder, after its own check for
// destructive patterns, deep parent-folder traversal and system paths.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "builtin/tools/tool_sandbox.h"

namespace tovalin::skill {

inline constexpr std::size_t kShellOutputMaxChars = 50000;
inline constexpr std::chrono::seconds kShellTimeout{300};

// Why the command is refused, or nullopt. A protected system path that is part of a path inside one
// of `exempt_roots` (the run folder, the skill folders, the sandbox environment, all of which live
// under the user's home) does not count; destructive patterns and traversal always do.
std::optional<std::string> check_shell_command(std::string_view command,
                                               const std::vector<std::filesystem::path>& exempt_roots = {});

// The tool's answer for a finished sandbox run.
std::string format_shell_answer(const SandboxRun& run);

// `env`: extra variables for the command. `stdin_text`: what the command reads on its standard input
// (default nothing). `work_dir`: the working folder (default the configured workspace). `installs`: the
// call installs packages into the sandbox's environment, which it may then write.
boost::asio::awaitable<std::string> bash_tool(std::string command,
                                              std::optional<std::map<std::string, std::string>> env = std::nullopt,
                                              std::optional<std::string> stdin_text = std::nullopt,
                                              std::optional<std::string> work_dir = std::nullopt,
                                              std::vector<std::filesystem::path> exempt_roots = {},
                                              bool installs = false);

}  // namespace tovalin::skill
