/*
 * Holds the progress of one agent run: the current plan, the status of its steps, and the counters
 * that expose repeated tool calls. The index into the plan and the status list move together:
 * advancing closes one step and opens the next, and a replan restarts both from zero. For repeated
 * calls the order is check first, then record, since a result counts only if its call is still the
 * latest one checked. The plan can be rendered as prompt text or copied to the session, and the
 * state can go to JSON and back.
 */
#include "core/tovalin_r/phases/run_state.h"

#include <functional>
#include <stdexcept>

#include "core/tovalin_r/core/context/session_context.h"
#include "utils/text.h"

namespace tovalin::agent {

namespace {

void check_at_least(std::string_view name, std::int64_t value, std::int64_t bound) {
    if (value < bound)
        throw std::invalid_argument(std::string(name) + " must be >= " + std::to_string(bound) + ", got " +
                                    std::to_string(value));
}

}  // namespace

// max_replans may be 0, which still passes, while the other limits must be at least 1. The first
// limit that fails throws std::invalid_argument naming it, so later ones go unreported.
void AgentConfig::validate() const {
    check_at_least("max_react_per_step", max_react_per_step, 1);
    check_at_least("max_consecutive_exec_failures", max_consecutive_exec_failures, 1);
    check_at_least("max_replans", max_replans, 0);
    check_at_least("max_duplicate_tool_calls", max_duplicate_tool_calls, 1);
    check_at_least("max_session_contexts", static_cast<std::int64_t>(max_session_contexts), 1);
}

// A bad limit throws from here, so no state ever exists with an unchecked initial config.
AgentRunState::AgentRunState(AgentConfig config_in) : config(std::move(config_in)) { config.validate(); }

// Returns null without a plan and also once the index has moved past the last step. The pointer
// refers into task_plan, so it must not be used after reset_for_replan replaces the plan.
const PlanStep* AgentRunState::current_plan_step() const {
    if (!task_plan || current_plan_step_idx >= task_plan->steps.size()) return nullptr;
    return &task_plan->steps[current_plan_step_idx];
}

// Copies the steps after the current one, which is itself left out. With three steps, index 0
// gives the second and third, and index 2 gives an empty list.
std::vector<PlanStep> AgentRunState::remaining_plan_steps() const {
    if (!task_plan || current_plan_step_idx + 1 >= task_plan->steps.size()) return {};
    return {task_plan->steps.begin() + static_cast<std::ptrdiff_t>(current_plan_step_idx + 1), task_plan->steps.end()};
}

std::string AgentRunState::call_signature(std::string_view tool_name, const Json& args) {
    // The unordered form sorts its keys, so argument order does not make two calls differ.
    std::string text;
    try {
        text = utils::json_dumps(nlohmann::json::parse(args.dump()));
    } catch (const std::exception&) {
        // dump() throws on strings that are not valid UTF-8. This fallback substitutes the bad
        // bytes so that such a call still gets a signature, but without the key sorting of the
        // normal path.
        text = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return std::string(tool_name) + "|" + text;
}

// Counts only consecutive repeats, this call included: A, A, B, A yields 1, 2, 1, 1. The flag is
// the last recorded outcome of the same call, or true when nothing has been recorded for it yet.
// Each check changes the count, so check once per intended call.
std::pair<std::int64_t, bool> AgentRunState::check_duplicate_call(std::string_view tool_name, const Json& args) {
    std::string signature = call_signature(tool_name, args);
    if (signature == last_signature_) {
        ++repeat_count_;
    } else {
        last_signature_ = std::move(signature);
        repeat_count_ = 1;
        last_success_ = true;
        // Without this, the first result of the new call would be compared with the output of a
        // different one.
        last_result_hash_.reset();
    }
    return {repeat_count_, last_success_};
}

void AgentRunState::record_tool_result(std::string_view tool_name, const Json& args, bool success,
                                       std::string_view result) {
    // Another call may have been checked before this result arrived; its counters must not be
    // altered by a late result.
    if (call_signature(tool_name, args) != last_signature_) return;
    last_success_ = success;
    std::optional<std::size_t> hash;
    if (!result.empty()) hash = std::hash<std::string>{}(utils::cp_cut(result, 1000));
    // A repeat that returns something new starts the count again, so polling a changing value does
    // not build up as duplicates. If each result differs, the checks return 1, 2, 2, while
    // identical results give 1, 2, 3. Only the part kept by the cut to 1000 is compared, and an
    // empty result counts as different from an earlier non-empty one.
    if (last_result_hash_ && hash != last_result_hash_) repeat_count_ = 1;
    last_result_hash_ = hash;
}

// A status list whose length does not match the plan is discarded whole and every step becomes
// PENDING; a matching list is left as it is.
void AgentRunState::fill_statuses() {
    if (!task_plan) return;
    if (plan_step_statuses.size() != task_plan->steps.size())
        plan_step_statuses.assign(task_plan->steps.size(), PlanStepStatus::PENDING);
}

// The session receives copies, so it must be synced again after the plan or a status changes.
// Without a plan its earlier values stay.
void AgentRunState::sync_plan_state(SessionContext& session_ctx) {
    if (!task_plan) return;
    fill_statuses();
    std::vector<std::string> actions;
    for (const auto& s : task_plan->steps) actions.push_back(s.action);
    session_ctx._plan_steps = std::move(actions);
    session_ctx._plan_statuses = plan_step_statuses;
}

// With two steps, the first call gives DONE, IN_PROGRESS and the second gives DONE, DONE with
// index 2, where current_plan_step returns null. The index grows even when there is no step left
// to mark.
void AgentRunState::advance_plan_step() {
    fill_statuses();
    if (current_plan_step_idx < plan_step_statuses.size())
        plan_step_statuses[current_plan_step_idx] = PlanStepStatus::DONE;
    ++current_plan_step_idx;
    step_accumulated_results.clear();
    if (current_plan_step_idx < plan_step_statuses.size())
        plan_step_statuses[current_plan_step_idx] = PlanStepStatus::IN_PROGRESS;
}

// Failure counters, blocked skills and messages survive a replan. The max_replans limit is not
// checked here, so the caller has to compare replan_count with it.
void AgentRunState::reset_for_replan(TaskPlan new_plan) {
    task_plan = std::move(new_plan);
    current_plan_step_idx = 0;
    step_accumulated_results.clear();
    ++replan_count;
    plan_step_statuses.assign(task_plan->steps.size(), PlanStepStatus::PENDING);
    if (!plan_step_statuses.empty()) plan_step_statuses[0] = PlanStepStatus::IN_PROGRESS;
}

std::string AgentRunState::to_plan_prompt_section() const {
    if (!task_plan || task_plan->steps.empty()) return {};
    std::string out = "## Task Plan";
    std::size_t done = 0;
    for (std::size_t i = 0; i < task_plan->steps.size(); ++i) {
        // This method is const and cannot fill the list, so a step without a status is shown as
        // pending.
        auto status = i < plan_step_statuses.size() ? plan_step_statuses[i] : PlanStepStatus::PENDING;
        std::string_view marker = "[ ]";
        if (status == PlanStepStatus::IN_PROGRESS) marker = "[~]";
        if (status == PlanStepStatus::DONE) marker = "[x]", ++done;
        if (status == PlanStepStatus::FAILED) marker = "[!]";
        out += "\n  " + std::string(marker) + " Step " + std::to_string(task_plan->steps[i].step_id) + ": " +
               task_plan->steps[i].action;
    }
    // Only DONE steps count: one done, one failed and one pending read as 1/3.
    out += "\n\nProgress: " + std::to_string(done) + "/" + std::to_string(task_plan->steps.size());
    return out;
}

// The config and the repeat-call tracking are not written, so a restored run starts counting
// duplicates afresh. The task_plan key is left out when there is no plan.
Json AgentRunState::serialize() const {
    Json statuses = Json::array();
    for (auto s : plan_step_statuses) statuses.push_back(std::string(to_string(s)));
    Json blocked = Json::array();
    for (const auto& s : blocked_skills) blocked.push_back(s);
    Json data{{"mode", std::string(to_string(mode))},
              {"current_plan_step_idx", current_plan_step_idx},
              {"replan_count", replan_count},
              {"step_accumulated_results", step_accumulated_results},
              {"blocked_skills", blocked},
              {"explicit_skill_name", explicit_skill_name ? Json(*explicit_skill_name) : Json(nullptr)},
              {"explicit_skill_retry_done", explicit_skill_retry_done},
              {"execute_failures", execute_failures},
              {"last_execute_error", last_execute_error},
              {"plan_step_statuses", statuses},
              {"pending_ask_user_call_id", pending_ask_user_call_id ? Json(*pending_ask_user_call_id) : Json(nullptr)},
              {"reflection_history", reflection_history},
              {"messages", messages}};
    if (task_plan) {
        Json steps = Json::array();
        for (const auto& s : task_plan->steps) steps.push_back(s.to_json());
        data["task_plan"] = Json{{"goal", task_plan->goal}, {"steps", steps}};
    }
    return data;
}

// Fields that are missing, null or of the wrong type keep their defaults instead of failing the
// load. The config must be supplied again, otherwise the default limits apply, and an invalid one
// throws.
AgentRunState AgentRunState::deserialize(const Json& data, std::optional<AgentConfig> config) {
    AgentRunState state(config.value_or(AgentConfig{}));
    auto get = [&](const char* key) -> const Json* {
        auto it = data.find(key);
        return it == data.end() || it->is_null() ? nullptr : &*it;
    };
    if (auto* v = get("mode"); v && v->is_string())
        state.mode = intent_mode_from_string(v->get<std::string>()).value_or(IntentMode::AGENTIC);
    // Requiring an unsigned number keeps a negative index from wrapping into a huge size_t.
    if (auto* v = get("current_plan_step_idx"); v && v->is_number_unsigned())
        state.current_plan_step_idx = v->get<std::size_t>();
    if (auto* v = get("replan_count"); v && v->is_number_integer()) state.replan_count = v->get<std::int64_t>();
    if (auto* v = get("step_accumulated_results"); v && v->is_array())
        for (const auto& r : *v)
            if (r.is_string()) state.step_accumulated_results.push_back(r.get<std::string>());
    if (auto* v = get("blocked_skills"); v && v->is_array())
        for (const auto& r : *v)
            if (r.is_string()) state.blocked_skills.insert(r.get<std::string>());
    if (auto* v = get("explicit_skill_name"); v && v->is_string()) state.explicit_skill_name = v->get<std::string>();
    if (auto* v = get("explicit_skill_retry_done"); v && v->is_boolean()) state.explicit_skill_retry_done = v->get<bool>();
    if (auto* v = get("execute_failures"); v && v->is_number_integer()) state.execute_failures = v->get<std::int64_t>();
    if (auto* v = get("last_execute_error"); v && v->is_string()) state.last_execute_error = v->get<std::string>();
    // An unknown status name becomes PENDING rather than being skipped, so the statuses after it
    // stay lined up with their steps.
    if (auto* v = get("plan_step_statuses"); v && v->is_array())
        for (const auto& r : *v)
            if (r.is_string())
                state.plan_step_statuses.push_back(
                    plan_step_status_from_string(r.get<std::string>()).value_or(PlanStepStatus::PENDING));
    if (auto* v = get("pending_ask_user_call_id"); v && v->is_string())
        state.pending_ask_user_call_id = v->get<std::string>();
    if (auto* v = get("reflection_history"); v && v->is_array())
        for (const auto& r : *v)
            if (r.is_string()) state.reflection_history.push_back(r.get<std::string>());
    if (auto* v = get("messages"); v && v->is_array()) state.messages = *v;
    if (auto* v = get("task_plan"); v && v->is_object()) state.task_plan = TaskPlan::from_json(*v);
    return state;
}

// A detached summary by value, which later changes to the state do not affect.
RunOutcome AgentRunState::outcome() const {
    RunOutcome out;
    out.has_plan = task_plan.has_value();
    out.current_plan_step_idx = static_cast<std::int64_t>(current_plan_step_idx);
    out.plan_step_statuses = plan_step_statuses;
    out.blocked_skills = blocked_skills;
    out.execute_failures = execute_failures;
    out.replan_count = replan_count;
    return out;
}

}  // namespace tovalin::agent
