/*
 * Adapts the sandbox's interface to the plain types the shell and Python tools use. Both entry
 * points turn empty arguments into absent ones, wait for the sandbox, and pass its outcome through
 * from_outcome, so callers see one SandboxRun form for either kind of run. A failed run is
 * reported in that struct; exceptions are not caught here and reach the caller.
 */
#include "builtin/tools/tool_sandbox.h"

#include "middleware/sandbox/uv_sandbox.h"

namespace tovalin::skill {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

SandboxRun from_outcome(const SandboxExecutionOutcome& outcome) {
    SandboxRun run;
    run.success = outcome.success;
    run.result = outcome.result;
    run.error = outcome.error;
    // The error type becomes text here and stays absent when the outcome has none, which lets
    // format_shell_answer fall back to its default.
    if (outcome.error_type) run.error_type = std::string(to_text(*outcome.error_type));
    run.error_detail = outcome.error_detail ? *outcome.error_detail : nlohmann::ordered_json();
    run.artifacts = outcome.artifacts;
    run.skill_name = outcome.skill_name;
    return run;
}

}  // namespace

asio::awaitable<SandboxRun> sandbox_execute_shell(std::string command, std::map<std::string, std::string> extra_env,
                                                  fs::path work_dir, std::chrono::seconds timeout,
                                                  std::optional<std::string> stdin_text, bool installs,
                                                  std::vector<fs::path> readable) {
    std::optional<EnvMap> env;
    // An empty map is passed as "no environment given" rather than as an environment without
    // variables.
    if (!extra_env.empty()) env = std::move(extra_env);
    std::optional<fs::path> folder;
    if (!work_dir.empty()) folder = std::move(work_dir);
    // Named arguments: g++ 12 destroys temporaries of a co_await expression twice.
    std::string session;
    // Filled by position, so the order must follow the fields of ToolCallOptions: standard input,
    // install flag, readable folders.
    ToolCallOptions call{std::move(stdin_text), installs, std::move(readable)};
    const auto outcome = co_await execute_shell(std::move(command), std::move(env), std::move(folder),
                                                static_cast<double>(timeout.count()), true, false, std::move(session),
                                                std::move(call));
    co_return from_outcome(outcome);
}

asio::awaitable<SandboxRun> sandbox_run_code(std::string code, std::string name, std::vector<std::string> deps,
                                             std::string session_id, fs::path work_dir,
                                             std::map<std::string, std::string> extra_env,
                                             std::vector<fs::path> readable) {
    // A new sandbox for every run, as every Python run starts a fresh interpreter.
    auto sandbox = co_await get_sandbox();
    std::optional<fs::path> folder;
    // An empty path means no folder was chosen; it is left absent instead of being handed on as a
    // path.
    if (!work_dir.empty()) folder = std::move(work_dir);
    std::optional<EnvMap> env;
    if (!extra_env.empty()) env = std::move(extra_env);
    const auto outcome = co_await sandbox->run_code(std::move(code), std::move(name), std::move(deps),
                                                    std::move(session_id), std::nullopt, std::move(folder), std::move(env),
                                                    std::move(readable));
    co_return from_outcome(outcome);
}

}  // namespace tovalin::skill
