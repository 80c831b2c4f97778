#pragma once
// The records the judging phases answer: the intent of a user message, a task plan and a reflection
// verdict. Each is read from a model's JSON reply by a `from_json` that rejects values which do not fit
// the field types (std::invalid_argument naming the field), so a phase can take its fallback.
//
// Reading is lenient where models are loose: an integer may come as an integral number or a text of
// digits ("2", " 3 "); a boolean as true/false, 1/0 or the texts "true"/"false"/"1"/"0" in any case; a
// null stands for an absent optional field. Texts must be texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::agent {

using Json = nlohmann::ordered_json;

enum class IntentMode { DIRECT, AGENTIC, CONFIRM, INTERRUPT };
std::string_view to_string(IntentMode mode);
std::optional<IntentMode> intent_mode_from_string(std::string_view text);

struct IntentResult {
    IntentMode mode = IntentMode::AGENTIC;
    std::string task{};
    std::string task_summary{};
    bool intent_shifted = false;
    std::string ambiguity{};
    std::string clarification_question{};

    // `mode` defaults to agentic and an unknown mode becomes agentic; `task` is required.
    static IntentResult from_json(const Json& value);
};

struct PlanStep {
    std::int64_t step_id = 0;
    std::string action{};
    std::string expected_output{};
    std::optional<std::string> skill_name{};
    std::string skill_request{};
    std::vector<std::int64_t> input_from{};
    bool requires_user_input = false;

    static PlanStep from_json(const Json& value);
    // The six keys PLAN_GENERATED carries.
    Json to_event_map() const;
    // All seven fields.
    Json to_json() const;
};

struct TaskPlan {
    std::string goal{};
    std::vector<PlanStep> steps{};

    static TaskPlan from_json(const Json& value);
    // {goal, steps} as PLAN_GENERATED carries them.
    Json to_event_payload() const;
};

// One installed skill as the planner sees it.
struct SkillBrief {
    std::string name{};
    std::string description{};
    std::optional<Json> parameters{};
};

struct PlanContext {
    std::string environment_summary{};
    std::vector<SkillBrief> available_skills{};
    std::string history_summary{};
    std::optional<std::string> replan_context{};
};

enum class ReflectionDecision { CONTINUE, IN_PROGRESS, REPLAN, FINALIZE, ASK_USER };
std::string_view to_string(ReflectionDecision decision);
std::optional<ReflectionDecision> reflection_decision_from_string(std::string_view text);

struct ReflectionResult {
    ReflectionDecision decision = ReflectionDecision::CONTINUE;
    std::string reason{};
    std::optional<std::string> next_step_hint{};
    std::optional<std::int64_t> completed_step_id{};
    std::string ask_user_question{};

    // `completed_step_id` given as text is the integer of its first run of digits (none without one).
    static ReflectionResult from_json(const Json& value);
};

}  // namespace tovalin::agent
