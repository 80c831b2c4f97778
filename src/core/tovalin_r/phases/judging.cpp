/*
 * Puts three questions to the model: what the user wants, how to split a goal into steps, and what
 * to do after a step. Each coroutine builds a prompt from the run's data, sends it, extracts JSON
 * from the reply and converts it into a typed result. Ordinary failures become a default result,
 * so the caller can go on, while cancellation and errors that no later call would survive are
 * thrown. Plan checking, error detection and the execution-state text are plain functions that
 * need no model.
 */
#include "core/tovalin_r/phases/judging.h"

#include <cctype>
#include <ctime>
#include <map>

#include "core/skill/skill_loader.h"
#include "core/tovalin_r/core/context/context_manager.h"
#include "core/tovalin_r/core/context/session_context.h"
#include "core/tovalin_r/core/prompts/prompt_builder.h"
#include "core/tovalin_r/core/prompts/templates.h"
#include "core/tovalin_r/phases/cancellation.h"
#include "core/tovalin_r/phases/phase_log.h"
#include "core/tovalin_r/tools/agent_tools.h"
#include "middleware/llm/llm_client.h"
#include "utils/debug_trace.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::agent {

namespace {

const auto& judging_log() {
    static const auto instance = get_logger("core.tovalin_r.phases.judging");
    return instance;
}

using Values = std::map<std::string, std::string, std::less<>>;

Json user_message(std::string content) { return Json{{"role", "user"}, {"content", std::move(content)}}; }

// The request holds this one message, so earlier conversation reaches the model only as far as the
// prompt text includes it.
Json single_user_message(std::string content) { return Json::array({user_message(std::move(content))}); }

// localtime_r fills a local struct instead of the shared one that localtime uses. strftime returns
// 0 when the text does not fit the 64 bytes, which gives an empty string; the formats used here
// need 19 and 4 characters.
std::string local_time(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buffer[64];
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

// A string is shown without JSON quotes, anything else as JSON text: "int" gives int, while 5
// gives 5 and an object keeps its braces.
std::string value_text(const Json& value) { return value.is_string() ? value.get<std::string>() : utils::json_dumps(value); }

}  // namespace

// Describes the session to the intent prompt, one "- " line for each fact. Facts that are absent
// are left out, except for the last line, which states YES or no whenever there is a session.
std::string intent_session_block(const SessionContext* session_ctx, std::string_view user_content) {
    if (!session_ctx) return "- No active session context";
    std::vector<std::string> lines;
    // The goal is left out when it equals the message being judged, since the prompt already
    // contains that text. Both sides are trimmed, so blanks around them make no difference.
    const std::string goal(utils::trim(session_ctx->session_goal));
    if (!goal.empty() && goal != utils::trim(user_content))
        lines.push_back("- Current session goal: " + utils::cp_cut(goal, 150));
    const auto& actions = session_ctx->action_history;
    if (!actions.empty()) {
        std::string recent;
        // Keeps the last three actions, oldest first: with 5 actions start is 2 and the entries 2,
        // 3 and 4 are shown. The test for more than 3 keeps the unsigned subtraction from wrapping
        // round.
        std::size_t start = actions.size() > 3 ? actions.size() - 3 : 0;
        for (std::size_t i = start; i < actions.size(); ++i) {
            const auto& a = actions[i];
            if (!recent.empty()) recent += "; ";
            // The tool's name stands in when no skill was involved, giving entries such as "search
            // (OK): found two files".
            recent += (a.skill_name.empty() ? a.tool_name : a.skill_name) + " (" + (a.success ? "OK" : "FAIL") +
                      "): " + utils::cp_cut(a.result_summary, 60);
        }
        lines.push_back("- Actions so far: " + std::to_string(actions.size()) + " total. Recent: " + recent);
    }
    if (!session_ctx->_plan_steps.empty()) {
        std::size_t done = 0;
        // The comparison yields 0 or 1, so the sum is the number of finished steps.
        for (auto s : session_ctx->_plan_statuses) done += s == PlanStepStatus::DONE;
        lines.push_back("- Active task plan: " + std::to_string(done) + "/" +
                        std::to_string(session_ctx->_plan_steps.size()) + " steps completed");
    }
    lines.push_back(std::string("- Multi-step task running: ") + (session_ctx->has_active_plan() ? "YES" : "no"));
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
}

namespace {

std::string intent_prompt(const std::string& user_content, const std::string& history_summary,
                          const SessionContext* session_ctx) {
    return utils::format_named(prompts::INTENT_PROMPT,
                               Values{{"user_message", user_content},
                                      {"history_summary", history_summary},
                                      {"session_context", intent_session_block(session_ctx, user_content)}});
}

// Takes the agentic mode with the whole message as its task, so a message whose intent could not
// be read is still worked on.
IntentResult intent_fallback(const std::string& user_content, const std::string& error) {
    log_at(judging_log(), spdlog::level::warn, "Intent recognition failed, defaulting to agentic: {}", error);
    IntentResult fallback;
    fallback.mode = IntentMode::AGENTIC;
    fallback.task = user_content;
    return fallback;
}

}  // namespace

// The error text is kept in failure and the fallback is built after the handlers. A reply that
// cannot be turned into a result ends there just as a failed call does, as long as the error
// derives from std::exception. Without a context manager the history summary is empty.
boost::asio::awaitable<IntentResult> recognize_intent(std::string user_content, Json history,
                                                      std::shared_ptr<llm::LLMClient> llm,
                                                      ContextManager* context_manager,
                                                      const SessionContext* session_ctx, AgentConfig config) {
    std::string failure;
    try {
        std::string history_summary =
            context_manager ? context_manager->build_history_summary(history, config.history_summary_max_rounds,
                                                                     config.history_summary_max_tokens)
                            : std::string{};
        std::string prompt = intent_prompt(user_content, history_summary, session_ctx);
        utils::log_agent_phase("INTENT_LLM_CALL", "", "prompt_len=" + std::to_string(utils::cp_length(prompt)));
        Json messages = single_user_message(std::move(prompt));
        llm::LLMResponse reply = co_await llm->async_chat(std::move(messages));
        co_return IntentResult::from_json(extract_json(utils::trim(reply.text())));
    } catch (const boost::system::system_error& e) {
        if (is_cancellation(e)) throw;  // a cancelled run ends, it does not fall back
        failure = e.what();
    } catch (const std::exception& e) {
        // After such an error the fallback would only lead to further calls that fail in the same
        // way.
        if (ends_the_run(e)) throw;
        failure = e.what();
    }
    co_return intent_fallback(user_content, failure);
}

namespace {

// One skill's line of the catalogue, in two parts: what is always shown (the name) and what is cut
// when the catalogue runs out of room (the description and parameters).
struct CatalogueLine {
    std::string head;
    std::string detail;
};

// Name and description are cut to the skill module's limits, so one oversized skill cannot fill
// the catalogue. Parameters that are absent, empty or not an object add nothing.
CatalogueLine catalogue_line(const SkillBrief& brief) {
    CatalogueLine line;
    line.head = "- **" + utils::cp_cut(brief.name, skill::kMaxSkillNameChars) + "**";
    line.detail = ": " + utils::cp_cut(brief.description, skill::kMaxSkillDescriptionChars);
    if (brief.parameters && brief.parameters->is_object() && !brief.parameters->empty()) {
        std::string params;
        int n = 0;
        // At most five parameters are listed, the key cut to 64 and the value to 200 characters;
        // the rest are dropped without a mark.
        for (const auto& [key, value] : brief.parameters->items()) {
            if (n++ == 5) break;
            if (!params.empty()) params += ", ";
            params += utils::cp_cut(key, 64) + ": " + utils::cp_cut(value_text(value), 200);
        }
        line.detail += " (params: " + params + ")";
    }
    return line;
}

}  // namespace

// Works in two passes: the first measures all lines in code points, the second cuts the
// descriptions and adds lines while they fit. Skills are listed in the order given, so it is the
// last ones that are left out.
std::string skill_catalogue(const std::vector<SkillBrief>& skills) {
    if (skills.empty()) return "(no skills installed)";
    std::vector<CatalogueLine> lines;
    lines.reserve(skills.size());
    std::size_t heads = 0;
    std::size_t total = 0;
    for (const auto& brief : skills) {
        lines.push_back(catalogue_line(brief));
        // The extra 1 counts the line break after each line.
        heads += utils::cp_length(lines.back().head) + 1;
        total += utils::cp_length(lines.back().head) + utils::cp_length(lines.back().detail) + 1;
    }
    // Past the bound every skill keeps its name and an equal share of what is left for its
    // description, so that no skill drops out because of another's length; a catalogue whose names
    // alone do not fit lists those that do and says how many more there are.
    constexpr std::size_t kTailRoom = 64;  // for the line that counts the skills left out
    const std::size_t share = detail_share(kMaxSkillCatalogueChars, heads, total, kTailRoom, lines.size());
    std::string out;
    std::size_t length = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string line = lines[i].head + cut_to_share(std::move(lines[i].detail), share);
        const std::size_t more = lines.size() - i;
        const std::string rest = "- (" + std::to_string(more) + " more installed skills not listed)";
        const std::size_t line_length = utils::cp_length(line) + 1;
        // While other skills follow, a line is accepted only if the counting line would still fit
        // after it. That line takes 37 characters plus the digits of the number, so with 3 skills
        // left 38 are reserved, and 1 more for the break. It is ASCII, so size() equals its length
        // in code points. The last skill needs no reserve.
        if (length + line_length + (more > 1 ? rest.size() + 1 : 0) > kMaxSkillCatalogueChars) {
            // The current skill is among those counted: stopping at index 7 of 10 reports 3 more.
            out += (out.empty() ? "" : "\n") + rest;
            break;
        }
        out += (out.empty() ? "" : "\n") + line;
        length += line_length;
    }
    return out;
}

namespace {

// A PlanContext supplies the skill catalogue, the environment and, where present, recent
// conversation and the replan context. A plain string supplies only the context text, and the
// prompt then says that no catalogue was provided. The date and year let the model resolve words
// such as "today".
std::string plan_prompt(const std::string& goal, const std::variant<PlanContext, std::string>& context) {
    std::string context_text;
    std::string catalogue;
    if (const auto* plan_context = std::get_if<PlanContext>(&context)) {
        catalogue = skill_catalogue(plan_context->available_skills);
        context_text = plan_context->environment_summary;
        if (!plan_context->history_summary.empty())
            context_text += "\n\nRecent conversation:\n" + plan_context->history_summary;
        if (plan_context->replan_context) context_text += "\n\nReplan context:\n" + *plan_context->replan_context;
    } else {
        catalogue = "(no skill catalog provided)";
        context_text = std::get<std::string>(context);
        if (context_text.empty()) context_text = "(no additional context)";
    }
    return utils::format_named(prompts::PLAN_GENERATION_PROMPT,
                               Values{{"goal", goal},
                                      {"context", context_text},
                                      {"skill_catalog", catalogue},
                                      {"current_datetime", local_time("%Y-%m-%d %H:%M:%S")},
                                      {"current_year", local_time("%Y")}});
}

// The whole goal becomes the single step 1, so the run can go on without a real plan.
TaskPlan plan_fallback(const std::string& goal, const std::string& error) {
    log_at(judging_log(), spdlog::level::warn, "Plan generation failed, single-step fallback: {}", error);
    TaskPlan plan;
    plan.goal = goal;
    PlanStep step;
    step.step_id = 1;
    step.action = goal;
    step.expected_output = "Complete user request";
    plan.steps.push_back(std::move(step));
    return plan;
}

}  // namespace

// The plan is returned as parsed, without a check of skill names or step references; that is the
// work of validate_plan.
boost::asio::awaitable<TaskPlan> generate_plan(std::string goal, std::variant<PlanContext, std::string> context,
                                               std::shared_ptr<llm::LLMClient> llm) {
    std::string failure;
    try {
        utils::log_agent_phase("PLAN_LLM_CALL", "", "goal_len=" + std::to_string(utils::cp_length(goal)));
        Json messages = single_user_message(plan_prompt(goal, context));
        llm::LLMResponse reply = co_await llm->async_chat(std::move(messages));
        // Errors thrown while the reply is parsed are caught below as well, so unusable text leads
        // to the single-step plan.
        co_return TaskPlan::from_json(extract_json(utils::trim(reply.text())));
    } catch (const boost::system::system_error& e) {
        if (is_cancellation(e)) throw;
        failure = e.what();
    } catch (const std::exception& e) {
        if (ends_the_run(e)) throw;
        failure = e.what();
    }
    co_return plan_fallback(goal, failure);
}

// Changes the plan in place and returns the same object. The ids are gathered before any step is
// checked, so that a reference can be tested against the whole plan.
TaskPlan& validate_plan(TaskPlan& plan, const std::set<std::string>& available_skill_names) {
    std::set<std::int64_t> ids;
    for (const auto& s : plan.steps) ids.insert(s.step_id);
    for (auto& s : plan.steps) {
        // The step itself stays and only its skill name is cleared. The warning comes first
        // because it still reads that name.
        if (s.skill_name && !available_skill_names.contains(*s.skill_name)) {
            log_at(judging_log(), spdlog::level::warn, "Plan step {} names a skill that is not installed: {}", s.step_id, *s.skill_name);
            s.skill_name.reset();
        }
        std::vector<std::int64_t> kept;
        // Keeps only references to existing steps with a lower id, so a step cannot depend on
        // itself or on a later one. With ids 1 to 3, step 2 asking for 1, 2, 3 and 5 keeps just 1.
        for (auto ref : s.input_from)
            if (ids.contains(ref) && ref < s.step_id) kept.push_back(ref);
        s.input_from = std::move(kept);
    }
    std::int64_t n = 0;
    for (auto& s : plan.steps) s.step_id = ++n;
    return plan;
}

// A guess from the form of the text, used when the model could not judge the step. A blank result
// counts as an error. "Error: timeout" and also "Errors: none" count, because only the beginning
// is compared, while "No error" does not.
bool looks_like_error(std::string_view step_result) {
    std::string_view text = utils::trim(step_result);
    if (text.empty()) return true;
    // The longest word has 9 letters, so 16 bytes are enough and a long result is not lowercased
    // in full.
    std::string lower = utils::ascii_lower(text.substr(0, 16));
    for (std::string_view word : {"error", "traceback", "exception", "fatal"})
        if (lower.starts_with(word)) return true;
    if (text.front() == '{') {
        if (auto parsed = utils::json_parse(text); parsed && parsed->is_object()) {
            auto it = parsed->find("ok");
            // Only the boolean false counts: {"ok": false} is an error, while {"ok": "false"} or
            // an object without ok is not.
            if (it != parsed->end() && it->is_boolean() && !it->get<bool>()) return true;
        }
    }
    return false;
}

// Tells the model how much of each budget is used. The React mark follows the caller's flag,
// whereas the replan mark is worked out here: 2/2 is exhausted, and so is 0/0 from the start.
std::string execution_state_block(const ReflectOptions& o) {
    std::string out = "## Execution State\n- React: " + std::to_string(o.react_iteration) + "/" +
                      std::to_string(o.max_react_per_step);
    if (o.react_budget_exhausted) out += " [EXHAUSTED]";
    out += "\n- Replan: " + std::to_string(o.replan_count) + "/" + std::to_string(o.max_replans);
    if (o.replan_count >= o.max_replans) out += " [EXHAUSTED]";
    if (!o.reflection_history.empty()) {
        std::string last;
        // Only the last five decisions are shown, oldest first: of 7, those at index 2 to 6.
        std::size_t start = o.reflection_history.size() > 5 ? o.reflection_history.size() - 5 : 0;
        for (std::size_t i = start; i < o.reflection_history.size(); ++i)
            last += (last.empty() ? "" : ", ") + o.reflection_history[i];
        out += "\n- Previous decisions: " + last;
    }
    return out;
}

namespace {

// Shows the full plan with the expected outputs, so the model can compare the step's result with
// what was planned. The result is cut to reflection_input_chars, which keeps a very long output
// from crowding the prompt.
std::string reflection_prompt(const TaskPlan& plan, const PlanStep& current_step, const std::string& step_result,
                              const std::vector<PlanStep>& remaining_steps, const ReflectOptions& options) {
    std::string plan_text = "Goal: " + plan.goal;
    for (const auto& s : plan.steps)
        plan_text += "\n  Step " + std::to_string(s.step_id) + ": " + s.action + " -> " + s.expected_output;
    std::string remaining;
    for (const auto& s : remaining_steps)
        remaining += (remaining.empty() ? "" : "\n") + ("  Step " + std::to_string(s.step_id) + ": " + s.action);
    if (remaining.empty()) remaining = "(none — all steps completed)";
    return utils::format_named(
        prompts::REFLECTION_PROMPT,
        Values{{"plan", plan_text},
               {"current_step", "Step " + std::to_string(current_step.step_id) + ": " + current_step.action +
                                    " (expected: " + current_step.expected_output + ")"},
               {"step_result", utils::cp_cut(step_result, options.config.reflection_input_chars)},
               {"remaining_steps", remaining},
               {"execution_state", execution_state_block(options)}});
}

// Temperature 0 makes the decision as repeatable as the model allows, and the token limit bounds
// the reply.
Json reflection_kwargs(const AgentConfig& config) {
    return Json{{"temperature", 0}, {"max_tokens", config.reflection_max_tokens}};
}

// The prompt mentions the budgets, but the model may ignore them, so its decision is corrected
// here. IN_PROGRESS or REPLAN becomes CONTINUE once its budget is spent, and the cause is put
// before the model's reason. The first change yields CONTINUE, so the second test cannot match as
// well.
ReflectionResult apply_budgets(ReflectionResult result, const ReflectOptions& options, std::int64_t step_id) {
    if (options.react_budget_exhausted && result.decision == ReflectionDecision::IN_PROGRESS) {
        result.decision = ReflectionDecision::CONTINUE;
        result.reason = "React budget exhausted. " + result.reason;
    }
    if (options.replan_count >= options.max_replans && result.decision == ReflectionDecision::REPLAN) {
        result.decision = ReflectionDecision::CONTINUE;
        result.reason = "Replan budget exhausted. " + result.reason;
    }
    utils::log_agent_phase("REFLECTION_RESULT", std::to_string(step_id),
                           "decision=" + std::string(to_string(result.decision)));
    return result;
}

// With steps left, "Error: timeout" gives REPLAN and "42 rows" gives CONTINUE. With none left the
// decision is FINALIZE, whatever the result says.
ReflectionResult reflection_fallback(const PlanStep& current_step, const std::string& step_result,
                                     bool steps_remaining, const std::string& error) {
    log_at(judging_log(), spdlog::level::warn, "Reflection failed, defaulting: {}", error);
    ReflectionResult fallback;
    fallback.completed_step_id = current_step.step_id;
    if (steps_remaining) {
        fallback.decision = looks_like_error(step_result) ? ReflectionDecision::REPLAN : ReflectionDecision::CONTINUE;
        // Built after the decision is set, because the text names it.
        fallback.reason = "Reflection error (" + error + "), falling back to " + std::string(to_string(fallback.decision));
    } else {
        fallback.decision = ReflectionDecision::FINALIZE;
        fallback.reason = "Reflection error (" + error + "), no remaining steps";
    }
    return fallback;
}

}  // namespace

boost::asio::awaitable<ReflectionResult> reflect(TaskPlan plan, PlanStep current_step, std::string step_result,
                                                 std::vector<PlanStep> remaining_steps,
                                                 std::shared_ptr<llm::LLMClient> llm, ReflectOptions options) {
    std::string failure;
    try {
        // The question is added as the last user message after the caller's context. A context
        // that is not an array is replaced by an empty one, so the push_back always has an array
        // to work on.
        Json messages = options.context_messages.is_array() ? options.context_messages : Json::array();
        messages.push_back(user_message(reflection_prompt(plan, current_step, step_result, remaining_steps, options)));
        Json kwargs = reflection_kwargs(options.config);
        Json no_tools = nullptr;
        std::optional<std::string> no_system;
        llm::LLMResponse reply = co_await llm->async_chat(std::move(messages), std::move(no_tools), std::move(no_system),
                                                          std::move(kwargs));
        ReflectionResult parsed = ReflectionResult::from_json(extract_json(utils::trim(reply.text())));
        co_return apply_budgets(std::move(parsed), options, current_step.step_id);
    } catch (const boost::system::system_error& e) {
        if (is_cancellation(e)) throw;
        failure = e.what();
    } catch (const std::exception& e) {
        if (ends_the_run(e)) throw;
        failure = e.what();
    }
    // The prompt builder only read the step, its result and the remaining steps, so they are still
    // intact for the fallback.
    co_return reflection_fallback(current_step, step_result, !remaining_steps.empty(), failure);
}

}  // namespace tovalin::agent
