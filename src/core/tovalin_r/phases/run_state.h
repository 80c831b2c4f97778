#pragma once
// The agent core's limits and the mutable state of one planned run: the plan and the position in it,
// the results collected on the current step, the failure counter, the duplicate-call detector, the
// skills blocked as not relevant and the run's conversation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tovalin_r/core/context/context_config.h"
#include "core/tovalin_r/core/context/runtime_state.h"
#include "core/tovalin_r/core/protocol/types.h"
#include "core/tovalin_r/phases/phase_records.h"

namespace tovalin::agent {

struct SessionContext;

// The agent's own limits. The agent always uses the defaults; nothing reads them from a file.
struct AgentConfig {
    std::int64_t max_react_per_step = 5;
    std::int64_t max_replans = 2;
    std::int64_t max_consecutive_exec_failures = 5;
    std::int64_t max_duplicate_tool_calls = 2;
    std::size_t reflection_input_chars = 15000;
    std::int64_t reflection_max_tokens = 30000;
    int history_summary_max_rounds = 3;
    int history_summary_max_tokens = 800;
    std::size_t max_session_contexts = 100;
    ContextConfig context{};

    // Throws std::invalid_argument ("max_replans must be >= 0, got -1") for a limit below its bound.
    void validate() const;
};

class AgentRunState {
public:
    explicit AgentRunState(AgentConfig config = {});

    AgentConfig config;
    IntentMode mode = IntentMode::AGENTIC;
    std::optional<TaskPlan> task_plan{};
    std::size_t current_plan_step_idx = 0;
    std::int64_t replan_count = 0;
    std::vector<std::string> step_accumulated_results{};
    std::set<std::string> blocked_skills{};
    std::optional<std::string> explicit_skill_name{};
    bool explicit_skill_retry_done = false;
    std::int64_t execute_failures = 0;
    std::string last_execute_error{};
    Json messages = Json::array();
    std::vector<PlanStepStatus> plan_step_statuses{};
    std::optional<std::string> pending_ask_user_call_id{};
    std::vector<std::string> reflection_history{};

    bool should_stop_for_failures() const { return execute_failures >= config.max_consecutive_exec_failures; }
    const PlanStep* current_plan_step() const;
    std::vector<PlanStep> remaining_plan_steps() const;
    bool can_replan() const { return replan_count < config.max_replans; }

    // (repeat count, whether the last identical call succeeded). A new signature starts over at 1.
    std::pair<std::int64_t, bool> check_duplicate_call(std::string_view tool_name, const Json& args);
    // Only the call last checked is tracked: its success, and its result (first 1000 characters) compared
    // with the previous result of that call; a changed result sets the count back to 1.
    void record_tool_result(std::string_view tool_name, const Json& args, bool success, std::string_view result);

    void sync_plan_state(SessionContext& session_ctx);
    void advance_plan_step();
    void reset_for_replan(TaskPlan new_plan);

    std::string to_plan_prompt_section() const;
    Json serialize() const;
    static AgentRunState deserialize(const Json& data, std::optional<AgentConfig> config = std::nullopt);

    // What the session's runtime state keeps of this run.
    RunOutcome outcome() const;

    // "name|{sorted JSON}", non-ASCII kept.
    static std::string call_signature(std::string_view tool_name, const Json& args);

private:
    void fill_statuses();

    std::string last_signature_{};
    std::int64_t repeat_count_ = 0;
    bool last_success_ = true;
    std::optional<std::size_t> last_result_hash_{};
};

}  // namespace tovalin::agent
