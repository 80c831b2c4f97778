#pragma once
// The shell and Python tools' way into the sandbox: a shell command with the sandbox's environment, or a
// Python text run as a script in a work folder.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tovalin::skill {

struct SandboxRun {
    bool success = false;
    std::optional<std::string> result{};
    std::optional<std::string> error{};
    std::optional<std::string> error_type{};  // the sandbox error type's text ("execution_error", "timeout" ...)
    nlohmann::ordered_json error_detail = nullptr;
    std::vector<std::string> artifacts{};
    std::string skill_name{};
};

// `stdin_text`: what the command reads; `installs`: the command installs into the sandbox's environment;
// `readable`: further folders the command may read (the run's skill folders).
boost::asio::awaitable<SandboxRun> sandbox_execute_shell(std::string command, std::map<std::string, std::string> extra_env,
                                                         std::filesystem::path work_dir, std::chrono::seconds timeout,
                                                         std::optional<std::string> stdin_text = std::nullopt,
                                                         bool installs = false,
                                                         std::vector<std::filesystem::path> readable = {});

boost::asio::awaitable<SandboxRun> sandbox_run_code(std::string code, std::string name, std::vector<std::string> deps,
                                                    std::string session_id, std::filesystem::path work_dir,
                                                    std::map<std::string, std::string> extra_env,
                                                    std::vector<std::filesystem::path> readable = {});

}  // namespace tovalin::skill
