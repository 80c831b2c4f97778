#pragma once
// The text enumerations of the run-event protocol. Each member stands for one fixed text value:
// to_string gives it, and the matching *_from_string reads it back (nullopt for an unknown text).

#include <optional>
#include <string_view>

namespace tovalin::agent {

// The wire vocabulary: the `type` of every run event (value = member name).
enum class AGUIEventType {
    RUN_STARTED,
    STEP_STARTED,
    STEP_FINISHED,
    TEXT_MESSAGE_START,
    TEXT_MESSAGE_CONTENT,
    TEXT_MESSAGE_END,
    TOOL_CALL_START,
    TOOL_CALL_RESULT,
    INTENT_RECOGNIZED,
    PLAN_GENERATED,
    REFLECTION_RESULT,
    USER_INPUT_REQUESTED,
    AWAITING_USER_INPUT,  // recognised by consumers; the agent never emits it
    RUN_FINISHED,
    RUN_ERROR,
};

// The producer's vocabulary: what a phase means, the same fifteen kinds in lower case.
enum class PhaseSignalType {
    RUN_STARTED,
    RUN_FINISHED,
    RUN_ERROR,
    INTENT_RECOGNIZED,
    PLAN_GENERATED,
    STEP_STARTED,
    STEP_FINISHED,
    TEXT_MESSAGE_START,
    TEXT_MESSAGE_CONTENT,
    TEXT_MESSAGE_END,
    TOOL_CALL_START,
    TOOL_CALL_RESULT,
    REFLECTION_RESULT,
    USER_INPUT_REQUESTED,
    AWAITING_USER_INPUT,
};

enum class StepStatus { DONE, CONTINUE, FINALIZE };

enum class PlanStepStatus { PENDING, IN_PROGRESS, DONE, FAILED };

enum class RunStatus { RUNNING, FINISHED, ERROR };

enum class AgentFinishReason {
    FINAL_ANSWER,
    MAX_ITERATIONS,
    EXEC_FAILURES_EXCEEDED,
    ERROR_POLICY_ABORT,
    ERROR_POLICY_PROMPT,
    ERROR,
};

std::string_view to_string(AGUIEventType value);
std::string_view to_string(PhaseSignalType value);
std::string_view to_string(StepStatus value);
std::string_view to_string(PlanStepStatus value);
std::string_view to_string(RunStatus value);
std::string_view to_string(AgentFinishReason value);

std::optional<AGUIEventType> agui_event_type_from_string(std::string_view text);
std::optional<PhaseSignalType> phase_signal_type_from_string(std::string_view text);
std::optional<StepStatus> step_status_from_string(std::string_view text);
std::optional<PlanStepStatus> plan_step_status_from_string(std::string_view text);
std::optional<RunStatus> run_status_from_string(std::string_view text);
std::optional<AgentFinishReason> agent_finish_reason_from_string(std::string_view text);

// The wire type a producer signal becomes (the member of the same name).
AGUIEventType to_event_type(PhaseSignalType signal);

}  // namespace tovalin::agent
