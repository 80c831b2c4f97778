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

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/skill/skill_records.h"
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

// The model call of one turn: messages, tool schemas, tool choice.
using SkillChatFunction =
    std::function<boost::asio::awaitable<llm::LLMResponse>(ordered_json messages, ordered_json tools, std::string tool_choice)>;

// One executed tool call as the step callback receives it.
struct SkillStepEvent {
    int step_number = 0;
    std::string tool_name{};
    std::string status{};  // "success", "error" or "unknown"
    std::string signal{};  // "none", "weak", "medium" or "strong"
    std::string summary{};  // at most 200 characters
};
using SkillStepHandler = std::function<boost::asio::awaitable<void>(SkillStepEvent)>;

// What a run answers: the outcome and the code of the latest call whose bridge call raised.
struct SkillExecutorResult {
    SkillExecutionOutcome outcome;
    std::string generated_code{};
};

struct SkillExecutorOptions {
    // Replaces the model call (benchmarks); default: the client's async_chat.
    SkillChatFunction chat{};
    // Required to run tools: the tool bridge of each run.
    ToolCallBridgeFactory bridge_factory{};
    int max_turns = 30;
};

class SkillExecutor {
public:
    static constexpr const char* kCancelledError = "Execution cancelled";

    // `llm`: the client to use; none makes one from the loaded configuration.
    explicit SkillExecutor(SkillConfig config, std::shared_ptr<llm::LLMClient> llm = nullptr,
                           SkillExecutorOptions options = {});
    ~SkillExecutor();

    boost::asio::awaitable<SkillExecutorResult> execute(Skill skill, std::string query,
                                                        std::optional<ordered_json> params = std::nullopt,
                                                        std::optional<std::filesystem::path> run_dir = std::nullopt,
                                                        std::optional<std::string> session_id = std::nullopt,
                                                        SkillStepHandler on_step = nullptr);

    const std::shared_ptr<PolicyManager>& policy_manager() const { return policy_manager_; }
    int step_counter() const { return step_counter_; }

private:
    struct Run;
    boost::asio::awaitable<SkillExecutorResult> run_loop(Run& run);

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

// Whether the run has evidence of its work: a primary artifact that exists, recorded files, or any
// entry in the workspace root.
class ReActState;
bool goal_check(const ReActState& state, const std::filesystem::path& workspace_root);

}  // namespace tovalin::skill
