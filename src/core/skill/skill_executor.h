#pragma once
// Runs one skill as a bounded tool-calling loop against the model: every turn it rebuilds the prompt,
// offers the skill's tools, runs each call through the tool bridge, shows the model an observation of
// each result, reports each executed call to the step callback and adds the monitors' notices; it
// stops on verified completion, on repeated identical calls or states, or at the turn limit.
//
// A run is a coroutine on the caller's loop. Cancelling it (the caller's cancellation slot) aborts the
// model request or the running tool, whose child process group is killed, and the run answers the
// cancelled outcome.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/skill/skill_gateway.h"
#include "core/skill/skill_records.h"
#include "middleware/sandbox/sandbox_records.h"
#include "middleware/llm/llm_records.h"

namespace tovalin::llm {
class LLMClient;
}

namespace tovalin::skill {

class PolicyManager;

// The tool bridge as the executor drives it: one call record {function: {name, arguments}} at a time,
// with the run folder as workspace and the call's own environment.
class ToolCallBridge {
public:
    virtual ~ToolCallBridge() = default;
    virtual boost::asio::awaitable<SkillExecutionOutcome> execute(Skill skill, ordered_json tool_call,
                                                                  std::filesystem::path workspace_dir,
                                                                  std::map<std::string, std::string> env_vars) = 0;
};
// Makes the bridge of one run.
using ToolCallBridgeFactory =
    std::function<std::unique_ptr<ToolCallBridge>(const SkillConfig&, std::shared_ptr<PolicyManager>)>;

// The system's tool bridge (ToolBridge) behind that interface.
ToolCallBridgeFactory default_tool_bridge_factory();

// Makes a SkillExecutor for the skill gateway (SkillGatewayOptions::runner_factory).
SkillRunnerFactory skill_executor_factory();

// The model call of one turn: messages, tool schemas, tool choice.
using SkillChatFunction =
    std::function<boost::asio::awaitable<llm::LLMResponse>(ordered_json messages, ordered_json tools, std::string tool_choice)>;

// Makes a skill's declared dependencies available before its first script runs; answers the error
// text when that fails.
using DependencyPreparer = std::function<boost::asio::awaitable<std::optional<std::string>>(Skill skill)>;

// The default: the sandbox installs the dependencies that its environment lacks.
DependencyPreparer sandbox_dependency_preparer();

struct SkillExecutorOptions {
    // Replaces the model call (benchmarks); default: the client's async_chat.
    SkillChatFunction chat{};
    // The tool bridge of each run; default: the system's ToolBridge.
    ToolCallBridgeFactory bridge_factory{};
    // Runs before the first script call (bash, python_repl) of a run; its error text leads the error
    // of every script call of the run that fails. Default: sandbox_dependency_preparer().
    DependencyPreparer prepare_dependencies{};
    int max_turns = 30;
};

// The step callback gets SkillStep (summary at most 200 characters); a run answers SkillRunResult, whose
// generated code is the code of the latest call whose bridge call raised.
class SkillExecutor : public SkillRunner {
public:
    static constexpr const char* kCancelledError = "Execution cancelled";

    // `llm`: the client to use; none makes one from the loaded configuration.
    explicit SkillExecutor(SkillConfig config, std::shared_ptr<llm::LLMClient> llm = nullptr,
                           SkillExecutorOptions options = {});
    ~SkillExecutor() override;

    // `params`: the call's parameters, null for none; `run_dir`: the run folder, empty for the
    // configuration's workspace folder; `session_id` is not used.
    boost::asio::awaitable<SkillRunResult> execute(Skill skill, std::string query, ordered_json params = nullptr,
                                                   std::filesystem::path run_dir = {},
                                                   std::optional<std::string> session_id = std::nullopt,
                                                   SkillStepCallback on_step = nullptr) override;

    const std::shared_ptr<PolicyManager>& policy_manager() const { return policy_manager_; }
    int step_counter() const { return step_counter_; }

private:
    struct Run;
    boost::asio::awaitable<SkillRunResult> run_loop(Run& run);

    SkillConfig config_;
    std::shared_ptr<llm::LLMClient> llm_;
    SkillExecutorOptions options_;
    std::shared_ptr<PolicyManager> policy_manager_;
    int step_counter_ = 0;
};

// The name, arguments and id of a tool call in any of the accepted shapes; arguments always a record,
// a missing id "tool_call".
struct NormalizedToolCall {
    std::string name;
    ordered_json arguments = ordered_json::object();
    std::string id;
};
NormalizedToolCall normalize_tool_call(const ordered_json& call);

class ReActState;

// What the run folder held when a run started, so that only the run's own files count as its output.
// The sandbox's own copies (the runner file of a Python run, the copied skill folder, byte-code caches)
// are never output.
struct RunFolderBaseline {
    std::filesystem::path root;
    FileSnapshot files{};

    static RunFolderBaseline take(const std::filesystem::path& root);
    // Files created or changed (time or size) since the baseline, sandbox copies left out.
    std::vector<std::string> changed_files() const;
};

// Whether a request asks for no file: no preferred artifact type, and no file name in it other than
// those of files that were already in the run folder (its inputs).
bool asks_for_answer_only(const ReActState& state, const RunFolderBaseline& baseline);

// Whether the run has evidence of its work. Never when it executed tool calls and every one failed;
// otherwise a primary artifact that exists, recorded files, a file the run created or changed in the
// run folder, or, for a model's completion claim on a request that asks for no file, the claim itself
// (the turn limit is no claim).
bool goal_check(const ReActState& state, const RunFolderBaseline& baseline, bool completion_claim);

}  // namespace tovalin::skill
