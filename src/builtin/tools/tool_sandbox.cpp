#include "builtin/tools/tool_sandbox.h"

#include "builtin/tools/file_text.h"
#include "middleware/utils/process_runner.h"

namespace tovalin::skill {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// TODO(sandbox): hand these to the uv sandbox once it is on main; until then they run the child
// directly with the process environment.

namespace {

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

}  // namespace

asio::awaitable<SandboxRun> sandbox_execute_shell(std::string command, std::map<std::string, std::string> extra_env,
                                                  fs::path work_dir, std::chrono::seconds timeout) {
    auto env = current_environment();
    for (auto& [k, v] : extra_env) env[k] = v;
    ProcessSpec spec{shell_argv(command), env, work_dir, timeout};
    const ProcessResult r = co_await run_process(spec);
    SandboxRun run;
    run.skill_name = "shell";
    const std::string out = trimmed(r.out);
    if (r.timed_out) {
        run.error = "Command timed out after " + std::to_string(timeout.count()) + "s";
        run.error_type = "timeout";
    } else if (r.exit_code != 0) {
        run.result = out.empty() ? std::nullopt : std::optional<std::string>(out);
        run.error = "Command failed with code " + std::to_string(r.exit_code) + "\nSTDERR:\n" + r.err;
        run.error_type = "execution_error";
    } else {
        run.success = true;
        run.result = out;
    }
    co_return run;
}

asio::awaitable<SandboxRun> sandbox_run_code(std::string code, std::string name, std::vector<std::string> deps,
                                             std::string session_id, fs::path work_dir,
                                             std::map<std::string, std::string> extra_env) {
    SandboxRun run;
    run.skill_name = name;
    fs::create_directories(work_dir);
    write_text_file(work_dir / "__runner__.py", code);
    auto env = current_environment();
    env["PYTHONPATH"] = work_dir.string();
    for (auto& [k, v] : extra_env) env[k] = v;
    ProcessSpec spec{{"python3", (work_dir / "__runner__.py").string()}, env, work_dir, std::chrono::seconds(30)};
    const ProcessResult r = co_await run_process(spec);
    const std::string out = trimmed(r.out);
    if (r.exit_code != 0 || r.timed_out) {
        run.result = out.empty() ? std::nullopt : std::optional<std::string>(out);
        run.error = "Process exited with code " + std::to_string(r.exit_code) + ".\nSTDERR:\n" + trimmed(r.err);
        run.error_type = "execution_error";
        run.error_detail = {{"message", *run.error}};
    } else {
        run.success = true;
        run.result = out;
        run.artifacts.push_back((work_dir / "__runner__.py").string());
    }
    co_return run;
}

}  // namespace tovalin::skill
