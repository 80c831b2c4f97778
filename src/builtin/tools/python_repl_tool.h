#pragma once
// The Python tool: code (or the first fenced block of a text) checked for syntax, its third-party
// imports installed, then run in a fresh interpreter of the sandbox in the work folder. The answer is a
// JSON object with `success`.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tovalin::skill {

// The content of the first ``` fenced block (optionally tagged "python"), else the whole text; trimmed.
std::string extract_python_code(const std::string& text);

struct CodeInspection {
    bool parses = true;
    std::string message{};          // the syntax error's message
    std::optional<long> lineno{};   // the syntax error's line
    std::vector<std::string> imports{};  // top-level third-party modules imported at the top level
};

// Has the packaged helper script parse the code, run by the machine's own python3 in isolated mode.
// Throws std::runtime_error when the helper cannot be run.
boost::asio::awaitable<CodeInspection> inspect_python_code(std::string code);

// The packages to install: the given dependencies and the imported modules, normalised through the
// dependency aliases (standard-library names drop out), sorted, each once. An imported module that is
// a file or folder of `local_folder` (`name.py`, `name/`) is the code's own, not a package to fetch.
std::vector<std::string> python_install_list(const std::vector<std::string>& deps, const std::vector<std::string>& imports,
                                             const std::filesystem::path& local_folder = {});

// The hint of a syntax error, as the tool answers it.
std::string syntax_error_hint(const std::string& code, const std::string& message, std::optional<long> lineno);

// `call_env` is the environment of the tool call (PRIMARY_ARTIFACT_PATH, set by the executor for the
// call); `primary_artifact_path` wins over it. `readable`: the run's folders the code may read.
boost::asio::awaitable<std::string> python_repl_tool(std::string code,
                                                     std::optional<std::vector<std::string>> deps = std::nullopt,
                                                     std::string session_id = "",
                                                     std::optional<std::string> work_dir = std::nullopt,
                                                     std::optional<std::string> primary_artifact_path = std::nullopt,
                                                     std::map<std::string, std::string> call_env = {},
                                                     std::vector<std::filesystem::path> readable = {});

}  // namespace tovalin::skill
