#pragma once
// The agent's model-facing texts: fixed templates with "{name}" placeholders, filled with
// utils::format_named ("{{" and "}}" stand for literal braces). No logic lives here.
//
// Output contracts other code parses: the JSON keys of the intent, plan and reflection replies, the
// "Final Answer:" prefix, and the words "EXHAUSTED", "React" and "Replan" of the execution-state block.

#include <string_view>
#include <vector>

namespace tovalin::agent::prompts {

// ---- sections of the system prompt ----
extern const std::string_view AGENT_IDENTITY_OPENING;
extern const std::string_view ENVIRONMENT_SECTION;
extern const std::string_view EXECUTION_CONSTRAINTS_SECTION;
extern const std::string_view IMPORTANT_DIRECT_REPLY;
// identity_opening, current_time, current_year, runtime, environment_section, execution_constraints,
// important_direct_reply
extern const std::string_view IDENTITY_SECTION;
extern const std::string_view PROTOCOL_AND_FORMAT;
extern const std::string_view BUILTIN_TOOLS_SECTION;
extern const std::string_view SKILLS_SECTION;  // skills_summary

// ---- phase prompts ----
extern const std::string_view INTENT_PROMPT;                  // user_message, history_summary, session_context
extern const std::string_view PLAN_GENERATION_PROMPT;         // current_datetime, current_year, goal, context, skill_catalog
extern const std::string_view REFLECTION_PROMPT;              // plan, current_step, step_result, remaining_steps, execution_state
extern const std::string_view SUMMARIZE_CONVERSATION_PROMPT;  // max_tokens, plan_status, context

// ---- runtime messages of the step loop ----
extern const std::string_view STEP_GOAL_HINT;  // step_id, action, expected_output, skill_name, skill_request, input_summary
extern const std::string_view STEP_COMPLETED_MSG;    // step_id, results
extern const std::string_view STEP_REFLECTION_HINT;  // reason
extern const std::string_view SKILL_CHECK_HINT_MSG;  // reason
extern const std::string_view NO_TOOL_NO_FINAL_ANSWER_MSG;
extern const std::string_view POST_COMPACTION_STATE;  // goal, completed_steps, current_step, remaining_steps
extern const std::string_view FINALIZE_INSTRUCTION;

// ---- texts that end a run ----
extern const std::string_view EXEC_FAILURES_EXCEEDED_MSG;  // last_error
extern const std::string_view MAX_ITERATIONS_MSG;
extern const std::string_view ERROR_POLICY_MSG;  // action, reason

// Every template with the placeholders its user fills, for checks that walk them all.
struct PromptTemplate {
    std::string_view name;
    std::string_view text;
    std::vector<std::string_view> placeholders;
};
const std::vector<PromptTemplate>& all_templates();

}  // namespace tovalin::agent::prompts
