#pragma once
// Runs skill code and shell commands against one shared Python virtual environment that the external
// `uv` tool creates and fills.
//
// Every operation is a coroutine on the caller's loop; children run through the process layer, so a
// time-out ends the whole process tree and the loop never blocks. Creating the environment and
// installing into it hold a lock on "<venv>.lock" beside it: an flock on a descriptor of its own,
// which excludes other coroutines and threads of this process as well as other processes, so two
// runs never delete or rebuild the environment under each other.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "middleware/sandbox/sandbox_records.h"
#include "middleware/utils/env_utils.h"
#include "utils/paths.h"

namespace tovalin::skill {

// A sandbox that cannot be made: uv missing, no venv_dir, a failing `uv venv`, no interpreter.
class SandboxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a sandbox reads from the configuration, taken once per sandbox.
struct SandboxSettings {
    std::optional<std::filesystem::path> venv_dir{};  // "~" expanded
    std::string python_version = "3.12";
    std::filesystem::path workspace_dir{};
    double timeout_sec = 30;              // Python runs
    double pip_install_timeout_sec = 180;  // dependencies of a Python run
    EnvMap config_env{};                   // the configuration's `env` map as variables
    std::chrono::milliseconds venv_create_timeout{600'000};
    // The longest wait for the environment's lock; a caller with a time-out of its own passes it here.
    std::chrono::milliseconds lock_wait{1'800'000};

    // From g_config (config::ConfigNotLoadedError before the first load).
    static SandboxSettings from_global_config();
};

// The environment of a child, in this order: the whole process environment (full_system_env) or its
// whitelisted part; the configuration's variables; with both `venv_path` and `python_executable`,
// VIRTUAL_ENV, UV_PYTHON and PATH = <venv bin> ":" previous PATH; `extra` last, overriding all. The
// PATH that results keeps its absolute folders only. With use_sandbox and no venv_path, the configured environment's interpreter is used (it is not
// created here).
EnvMap build_env(const std::optional<EnvMap>& extra = std::nullopt, bool use_sandbox = false,
                 std::optional<std::filesystem::path> venv_path = std::nullopt,
                 std::optional<std::filesystem::path> python_executable = std::nullopt, bool full_system_env = false,
                 const std::optional<EnvMap>& config_env = std::nullopt);

// What a tool call's child gets besides its command: its standard input, whether it installs into the
// environment (which it may then write; every other call reads it only), and further folders it may
// read (the skill's folder and the skills folder of the run).
struct ToolCallOptions {
    std::optional<std::string> stdin_text{};
    bool installs = false;
    std::vector<std::filesystem::path> readable{};
};

class BaseSandbox {
public:
    virtual ~BaseSandbox() = default;
    virtual const std::filesystem::path& python_executable() const = 0;
    virtual const std::filesystem::path& venv_path() const = 0;
    virtual boost::asio::awaitable<SandboxExecutionOutcome> run_code(
        std::string code, std::string name = "python_exec", std::vector<std::string> deps = {},
        std::string session_id = "", std::optional<std::filesystem::path> source_dir = std::nullopt,
        std::optional<std::filesystem::path> work_dir = std::nullopt, std::optional<EnvMap> extra_env = std::nullopt,
        std::vector<std::filesystem::path> readable = {}) = 0;
    virtual boost::asio::awaitable<std::pair<bool, std::string>> install_python_deps(std::vector<std::string> deps,
                                                                                     double timeout = 60) = 0;
    virtual boost::asio::awaitable<SandboxExecutionOutcome> execute_shell(
        std::string command, std::optional<EnvMap> extra_env = std::nullopt,
        std::optional<std::filesystem::path> work_dir = std::nullopt, double timeout = 300, bool collect_artifacts = false,
        std::string session_id = "", ToolCallOptions call = {}) = 0;
};

class UvLocalSandbox : public BaseSandbox {
public:
    // Finds uv on PATH, (re)creates the environment when its folder or version marker is missing or
    // the version changed, writes the pip shim and asks uv to install pip. Throws SandboxError.
    // A ready environment (marker, interpreter, shim and pip in place) is used as it is, without the
    // lock and without installing anything, so a stalled install elsewhere never delays it.
    static boost::asio::awaitable<std::unique_ptr<UvLocalSandbox>> create(SandboxSettings settings);

    // Installs a skill's declared dependencies before its first script run in this environment; the
    // environment remembers what it installed for each skill, so later runs start nothing. The error
    // names the skill and the packages.
    boost::asio::awaitable<std::pair<bool, std::string>> ensure_skill_dependencies(std::string skill_name,
                                                                                   std::vector<std::string> deps);

    const std::filesystem::path& python_executable() const override { return python_; }
    const std::filesystem::path& venv_path() const override { return venv_; }
    const std::filesystem::path& uv_path() const { return uv_; }

    boost::asio::awaitable<SandboxExecutionOutcome> run_code(
        std::string code, std::string name = "python_exec", std::vector<std::string> deps = {},
        std::string session_id = "", std::optional<std::filesystem::path> source_dir = std::nullopt,
        std::optional<std::filesystem::path> work_dir = std::nullopt, std::optional<EnvMap> extra_env = std::nullopt,
        std::vector<std::filesystem::path> readable = {}) override;
    // `deps` are requirement specs as the caller normalised them (import names mapped to packages,
    // standard-library names left out); blank ones are skipped.
    boost::asio::awaitable<std::pair<bool, std::string>> install_python_deps(std::vector<std::string> deps,
                                                                             double timeout = 60) override;
    boost::asio::awaitable<SandboxExecutionOutcome> execute_shell(
        std::string command, std::optional<EnvMap> extra_env = std::nullopt,
        std::optional<std::filesystem::path> work_dir = std::nullopt, double timeout = 300, bool collect_artifacts = false,
        std::string session_id = "", ToolCallOptions call = {}) override;

    // One argument list without a shell, as a tool call's child. Sets no error type. `readable`:
    // folders of the program's own the child may read.
    boost::asio::awaitable<SandboxExecutionOutcome> run(std::vector<std::string> cmd, std::filesystem::path cwd,
                                                        std::optional<std::string> pythonpath = std::nullopt,
                                                        double timeout = 120,
                                                        std::optional<std::string> skill_name = std::nullopt,
                                                        std::optional<EnvMap> extra_env = std::nullopt,
                                                        std::vector<std::filesystem::path> readable = {});

    const SandboxSettings& settings() const { return settings_; }

private:
    UvLocalSandbox(SandboxSettings settings, std::filesystem::path uv, std::filesystem::path venv,
                   std::filesystem::path python);
    boost::asio::awaitable<std::pair<bool, std::string>> install_locked(std::vector<std::string> specs, double timeout);

    SandboxSettings settings_;
    std::filesystem::path uv_;
    std::filesystem::path venv_;
    std::filesystem::path python_;
};

// A new sandbox from the configuration on every call; `max_lock_wait` bounds the wait for the
// environment's lock (the caller's own time-out).
boost::asio::awaitable<std::unique_ptr<UvLocalSandbox>> get_sandbox(
    std::optional<std::chrono::milliseconds> max_lock_wait = std::nullopt);

// The shell tool's entry. With use_sandbox, a new sandbox's execute_shell (SandboxError when it
// cannot be made); without, /bin/sh in `work_dir` (or the current folder) with the process's own
// environment, standard error quoted in full on failure.
boost::asio::awaitable<SandboxExecutionOutcome> execute_shell(std::string command,
                                                              std::optional<EnvMap> extra_env = std::nullopt,
                                                              std::optional<std::filesystem::path> work_dir = std::nullopt,
                                                              double timeout = 300, bool use_sandbox = true,
                                                              bool collect_artifacts = false, std::string session_id = "",
                                                              ToolCallOptions call = {});

// run_code without a work folder: always the missing-work-folder outcome.
boost::asio::awaitable<SandboxExecutionOutcome> execute_python(std::string code, std::vector<std::string> deps = {},
                                                               std::string session_id = "");

// The program's own state folder of an environment: "<venv>.state" beside it. It holds the Python
// version the environment has and what each skill's dependencies installed; no tool call is given it,
// while the environment itself is written by installs and so is never trusted for either.
std::filesystem::path environment_state_dir(const std::filesystem::path& venv);
// Records the Python version of an environment made by other means (a test's seeded environment).
void record_environment_version(const std::filesystem::path& venv, const std::string& version);

// Where the environment remembers that a skill's dependencies were installed: in the program's own
// state folder beside the environment ("<venv>.state"), which no tool call may write.
std::filesystem::path skill_deps_record(const std::filesystem::path& venv, const std::string& skill_name);

// On Windows a "python-magic" spec (not "python-magic-bin") becomes "python-magic-bin" as a whole.
std::string platform_dependency_spec(const std::string& spec, utils::Platform platform);

}  // namespace tovalin::skill
