/*
 * Converts the protocol's enumerations to text and back. Each enumeration has one constexpr table,
 * and the to_string overloads and the parsing functions are thin calls into two shared templates,
 * text_of and member_of, that search it row by row. to_event_type joins two of the tables by
 * comparing their texts, so it holds no mapping of its own. A new member therefore needs its table
 * row, and a new signal also needs an event type with the matching name.
 */
#include "core/tovalin_r/core/protocol/types.h"

#include <array>
#include <utility>

namespace tovalin::agent {

namespace {

// The row count is part of the type and must be kept in step by hand. Too many rows do not
// compile, but too few leave blank rows at the end with empty text, which member_of would then
// match for an empty input.
template <typename E, std::size_t N>
using Table = std::array<std::pair<E, std::string_view>, N>;

// One row per member: the member and its text. Both directions walk the same table.
constexpr Table<AGUIEventType, 15> kEventTypes{{
    {AGUIEventType::RUN_STARTED, "RUN_STARTED"},
    {AGUIEventType::STEP_STARTED, "STEP_STARTED"},
    {AGUIEventType::STEP_FINISHED, "STEP_FINISHED"},
    {AGUIEventType::TEXT_MESSAGE_START, "TEXT_MESSAGE_START"},
    {AGUIEventType::TEXT_MESSAGE_CONTENT, "TEXT_MESSAGE_CONTENT"},
    {AGUIEventType::TEXT_MESSAGE_END, "TEXT_MESSAGE_END"},
    {AGUIEventType::TOOL_CALL_START, "TOOL_CALL_START"},
    {AGUIEventType::TOOL_CALL_RESULT, "TOOL_CALL_RESULT"},
    {AGUIEventType::INTENT_RECOGNIZED, "INTENT_RECOGNIZED"},
    {AGUIEventType::PLAN_GENERATED, "PLAN_GENERATED"},
    {AGUIEventType::REFLECTION_RESULT, "REFLECTION_RESULT"},
    {AGUIEventType::USER_INPUT_REQUESTED, "USER_INPUT_REQUESTED"},
    {AGUIEventType::AWAITING_USER_INPUT, "AWAITING_USER_INPUT"},
    {AGUIEventType::RUN_FINISHED, "RUN_FINISHED"},
    {AGUIEventType::RUN_ERROR, "RUN_ERROR"},
}};

// Apart from letter case, each text must equal its event type's name in kEventTypes, since
// to_event_type pairs the two by spelling. Row order does not matter and differs between the
// tables.
constexpr Table<PhaseSignalType, 15> kSignals{{
    {PhaseSignalType::RUN_STARTED, "run_started"},
    {PhaseSignalType::RUN_FINISHED, "run_finished"},
    {PhaseSignalType::RUN_ERROR, "run_error"},
    {PhaseSignalType::INTENT_RECOGNIZED, "intent_recognized"},
    {PhaseSignalType::PLAN_GENERATED, "plan_generated"},
    {PhaseSignalType::STEP_STARTED, "step_started"},
    {PhaseSignalType::STEP_FINISHED, "step_finished"},
    {PhaseSignalType::TEXT_MESSAGE_START, "text_message_start"},
    {PhaseSignalType::TEXT_MESSAGE_CONTENT, "text_message_content"},
    {PhaseSignalType::TEXT_MESSAGE_END, "text_message_end"},
    {PhaseSignalType::TOOL_CALL_START, "tool_call_start"},
    {PhaseSignalType::TOOL_CALL_RESULT, "tool_call_result"},
    {PhaseSignalType::REFLECTION_RESULT, "reflection_result"},
    {PhaseSignalType::USER_INPUT_REQUESTED, "user_input_requested"},
    {PhaseSignalType::AWAITING_USER_INPUT, "awaiting_user_input"},
}};

constexpr Table<StepStatus, 3> kStepStatuses{{
    {StepStatus::DONE, "done"},
    {StepStatus::CONTINUE, "continue"},
    {StepStatus::FINALIZE, "finalize"},
}};

constexpr Table<PlanStepStatus, 4> kPlanStepStatuses{{
    {PlanStepStatus::PENDING, "pending"},
    {PlanStepStatus::IN_PROGRESS, "in_progress"},
    {PlanStepStatus::DONE, "done"},
    {PlanStepStatus::FAILED, "failed"},
}};

constexpr Table<RunStatus, 3> kRunStatuses{{
    {RunStatus::RUNNING, "running"},
    {RunStatus::FINISHED, "finished"},
    {RunStatus::ERROR, "error"},
}};

// These texts are not the lower-case member names: ERROR_POLICY_ABORT is written as
// "execute_skill_abort". RunEmitter puts them in the `reason` of RUN_FINISHED, so editing one
// changes what consumers read.
constexpr Table<AgentFinishReason, 6> kFinishReasons{{
    {AgentFinishReason::FINAL_ANSWER, "final_answer_generated"},
    {AgentFinishReason::MAX_ITERATIONS, "max_iterations_reached"},
    {AgentFinishReason::EXEC_FAILURES_EXCEEDED, "execute_skill_failed_too_many"},
    {AgentFinishReason::ERROR_POLICY_ABORT, "execute_skill_abort"},
    {AgentFinishReason::ERROR_POLICY_PROMPT, "execute_skill_prompt_user"},
    {AgentFinishReason::ERROR, "error"},
}};

// A value without a row gives an empty view. Otherwise the view points into a string literal, so
// it stays valid for the whole program and callers may keep it.
template <typename E, std::size_t N>
std::string_view text_of(const Table<E, N>& table, E value) {
    for (const auto& [member, text] : table) {
        if (member == value) return text;
    }
    return {};
}

// The match is exact, including case: "RUN_ERROR" is found in kEventTypes, while "run_error" is
// not and gives nullopt.
template <typename E, std::size_t N>
std::optional<E> member_of(const Table<E, N>& table, std::string_view text) {
    for (const auto& [member, value] : table) {
        if (value == text) return member;
    }
    return std::nullopt;
}

}  // namespace

std::string_view to_string(AGUIEventType value) { return text_of(kEventTypes, value); }
std::string_view to_string(PhaseSignalType value) { return text_of(kSignals, value); }
std::string_view to_string(StepStatus value) { return text_of(kStepStatuses, value); }
std::string_view to_string(PlanStepStatus value) { return text_of(kPlanStepStatuses, value); }
std::string_view to_string(RunStatus value) { return text_of(kRunStatuses, value); }
std::string_view to_string(AgentFinishReason value) { return text_of(kFinishReasons, value); }

std::optional<AGUIEventType> agui_event_type_from_string(std::string_view text) { return member_of(kEventTypes, text); }
std::optional<PhaseSignalType> phase_signal_type_from_string(std::string_view text) { return member_of(kSignals, text); }
// The table decides the meaning: "done" is valid both here and for PlanStepStatus, but "failed" is
// known only there.
std::optional<StepStatus> step_status_from_string(std::string_view text) { return member_of(kStepStatuses, text); }
std::optional<PlanStepStatus> plan_step_status_from_string(std::string_view text) {
    return member_of(kPlanStepStatuses, text);
}
std::optional<RunStatus> run_status_from_string(std::string_view text) { return member_of(kRunStatuses, text); }
std::optional<AgentFinishReason> agent_finish_reason_from_string(std::string_view text) {
    return member_of(kFinishReasons, text);
}

AGUIEventType to_event_type(PhaseSignalType signal) {
    // The two vocabularies name the same kinds; the wire name is the upper-case signal name.
    for (const auto& [member, text] : kSignals) {
        if (member != signal) continue;
        for (const auto& [type, name] : kEventTypes) {
            // Skips names that cannot match and keeps name[i] below within bounds. The signal text
            // "run_error" has 9 characters, so of all the event names only RUN_ERROR is compared
            // letter by letter.
            if (name.size() != text.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < name.size() && same; ++i) {
                // Only a to z are shifted; underscores pass unchanged. For "run_finished",
                // STEP_STARTED has the same 12 characters but fails at once on R against S, and
                // the search goes on to RUN_FINISHED.
                const char upper = (text[i] >= 'a' && text[i] <= 'z') ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
                same = upper == name[i];
            }
            if (same) return type;
        }
    }
    return AGUIEventType::RUN_ERROR;  // unreachable: every signal has its wire type
}

}  // namespace tovalin::agent
