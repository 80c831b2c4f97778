/*
 * Carries out a task plan: for the current step it runs a bounded number of model turns, then has
 * reflect judge the outcome and moves on, stays on the step, replans, asks the user or finalizes.
 * A turn sends the messages and a step hint to the model, runs the tool calls of the reply
 * together and feeds their results back as tool messages. Conversation, plan position and counters
 * live in the caller's AgentRunState, which is changed in place. Events are pushed to an EventOut
 * and flushed before model and tool calls, so progress can show before the wait.
 */
#include "core/tovalin_r/phases/plan_execution.h"

#include <array>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/skill/execution_policies.h"
#include "core/tovalin_r/core/context/block_store.h"
#include "core/tovalin_r/core/context/context_manager.h"
#include "core/tovalin_r/core/context/session_context.h"
#include "core/tovalin_r/core/prompts/templates.h"
#include "core/tovalin_r/phases/cancellation.h"
#include "core/tovalin_r/phases/event_out.h"
#include "core/tovalin_r/phases/phase_log.h"
#include "core/tovalin_r/phases/final_answer.h"
#include "core/tovalin_r/phases/judging.h"
#include "core/tovalin_r/tools/agent_tools.h"
#include "middleware/llm/llm_client.h"
#include "middleware/llm/llm_errors.h"
#include "middleware/llm/tool_call_cleaning.h"
#include "utils/debug_trace.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::agent {

namespace asio = boost::asio;

namespace {

const auto& plan_log() {
    static const auto instance = get_logger("core.tovalin_r.phases.plan_execution");
    return instance;
}

using Values = std::map<std::string, std::string, std::less<>>;

Json system_message(std::string content) { return Json{{"role", "system"}, {"content", std::move(content)}}; }

// Gives a null as empty text and a string without its quotes; other values are dumped as JSON, so
// a tool may answer an object where a text is expected.
std::string plan_text_of(const Json& value) {
    if (value.is_null()) return {};
    return value.is_string() ? value.get<std::string>() : utils::json_dumps(value);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(separator) : std::string{}) + parts[i];
    return out;
}

// With five items and n = 3, start is 2 and items 2 to 4 are kept in their order, each shortened
// to `cut`. A shorter list is kept whole.
std::vector<std::string> last_n(const std::vector<std::string>& items, std::size_t n, std::size_t cut) {
    std::vector<std::string> out;
    std::size_t start = items.size() > n ? items.size() - n : 0;
    for (std::size_t i = start; i < items.size(); ++i) out.push_back(utils::cp_cut(items[i], cut));
    return out;
}

// A missing or non-text role gives an empty string, which matches neither "system" nor "tool", so
// cut_messages counts such a message among the others.
std::string message_role(const Json& message) {
    auto it = message.find("role");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// On failure `result` holds the "Error: ..." text from failed_call, so it can be passed to the
// model the same way as a real result.
struct CallOutcome {
    bool success = false;
    std::string result{};
};

// A call that passed the duplicate check, with its display name worked out once so that its start
// and result events carry the same one.
struct PendingCall {
    llm::ToolCall call;
    std::string display_name;
};

// Needs a task plan, which it dereferences unchecked. With index 1 of three steps, the first is
// listed as done, the second as in progress with its last three results, the third as pending. An
// index past the end leaves the current step at "(none)".
std::string post_compaction_message(const AgentRunState& state) {
    const auto& plan = *state.task_plan;
    std::vector<std::string> completed, remaining;
    std::string current = "  (none)";
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
        const auto& s = plan.steps[i];
        std::string head = "  - Step " + std::to_string(s.step_id) + ": " + s.action;
        if (i < state.current_plan_step_idx) {
            completed.push_back(head + " [DONE]");
        } else if (i == state.current_plan_step_idx) {
            current = head + " [IN PROGRESS]";
            if (!state.step_accumulated_results.empty())
                current += "\n    Done so far: " + join(last_n(state.step_accumulated_results, 3, 300), "; ");
        } else {
            remaining.push_back(head + " [PENDING]");
        }
    }
    return utils::format_named(prompts::POST_COMPACTION_STATE,
                               Values{{"goal", plan.goal},
                                      {"completed_steps", completed.empty() ? "  (none)" : join(completed, "\n")},
                                      {"current_step", current},
                                      {"remaining_steps", remaining.empty() ? "  (none)" : join(remaining, "\n")}});
}

// The run's conversation grows through the context manager when there is one: it may fold and compact,
// and after a compaction the model is reminded where the plan stands.
asio::awaitable<void> append(AgentRunState& state, ContextManager* ctx, Json new_messages) {
    if (!ctx) {
        for (auto& m : new_messages) state.messages.push_back(std::move(m));
        co_return;
    }
    // The list is moved out and back in, so state.messages must not be read until the await has
    // returned. The status text is built from the plan and the step's results, not from the
    // messages.
    Json current = std::move(state.messages);
    std::string plan_status = plan_status_text(state);
    state.messages = co_await ctx->append(std::move(current), std::move(new_messages), std::move(plan_status));
    // The reminder is pushed straight onto the list instead of going through ctx->append, so
    // adding it cannot set off another compaction.
    if (ctx->consume_compacted_flag() && state.task_plan) {
        state.messages.push_back(system_message(post_compaction_message(state)));
        log_at(plan_log(), spdlog::level::info, "Run messages compacted; plan state re-injected");
    }
}

// A reference counts as available when its id belongs to a step before the current index. Ids of
// the current step, of later steps or of no step are shown as not yet completed, which keeps the
// model from relying on output that is not there.
std::string step_hint(const AgentRunState& state, const PlanStep& step) {
    std::vector<std::string> refs;
    for (auto id : step.input_from) {
        bool before = false;
        for (std::size_t i = 0; i < state.current_plan_step_idx && i < state.task_plan->steps.size(); ++i)
            before = before || state.task_plan->steps[i].step_id == id;
        refs.push_back(before ? "[Step " + std::to_string(id) + " output available in context]"
                              : "[Step " + std::to_string(id) + " not yet completed]");
    }
    std::string input_summary = join(refs, "; ");
    return utils::format_named(
        prompts::STEP_GOAL_HINT,
        Values{{"step_id", std::to_string(step.step_id)},
               {"action", step.action},
               {"expected_output", step.expected_output},
               {"skill_name", step.skill_name ? *step.skill_name : "decide based on available skills"},
               {"skill_request", step.skill_request.empty() ? "(agent decides)" : step.skill_request},
               {"input_summary", input_summary.empty() ? "none" : input_summary}});
}

// The hint goes onto a copy, so it reaches the model as the last message without staying in the
// run's history and piling up turn after turn.
Json with_hint(const Json& messages, const Json& hint) {
    Json out = messages;
    out.push_back(hint);
    return out;
}

void warn_cut(std::size_t keep) {
    log_at(plan_log(), spdlog::level::warn, "Context window exceeded; retrying with the last {} messages", keep);
}

// One model call of an iteration. An exceeded window cuts the run's messages to 20, 10, then 4 others;
// past that the error leaves the step loop.
asio::awaitable<llm::LLMResponse> call_model(AgentRunState& state, std::shared_ptr<llm::LLMClient> llm, Json tools,
                                             Json hint) {
    // Gives at most four calls: the uncut messages first, then 20, 10 and 4 kept. When the fourth
    // also exceeds the window, attempt equals keeps.size() and the error is rethrown.
    static constexpr std::array<std::size_t, 3> keeps = {20, 10, 4};
    for (std::size_t attempt = 0;; ++attempt) {
        // Rebuilt for each attempt, because the call consumes its request and the messages may
        // have been cut since the last one.
        Json request = with_hint(state.messages, hint);
        Json request_tools = tools;
        try {
            co_return co_await llm->async_chat(std::move(request), std::move(request_tools));
        } catch (const llm::LLMContextWindowError&) {
            if (attempt == keeps.size()) throw;
        }
        // The cut is stored in the state, so later turns also start from the shortened
        // conversation.
        state.messages = cut_messages(state.messages, keeps[attempt]);
        warn_cut(keeps[attempt]);
    }
}

CallOutcome failed_call(const std::string& name, const char* what) {
    log_at(plan_log(), spdlog::level::err, "Tool {} failed: {}", name, what);
    return CallOutcome{false, std::string("Error: ") + what};
}

// Turns a tool's exception into a failed outcome, so one broken tool does not end the run or its
// sibling calls. The arguments are taken by value because the coroutine may be started after the
// caller's expressions are gone.
asio::awaitable<CallOutcome> run_one(ToolExecutor execute, std::string name, Json args) {
    try {
        std::string result = co_await execute(name, std::move(args));
        co_return CallOutcome{true, std::move(result)};
    } catch (const boost::system::system_error& e) {
        // A cancellation must leave as an exception; as a mere tool error it would let the run go
        // on after it was told to stop. This handler stands first because system_error is also a
        // std::exception.
        if (is_cancellation(e)) throw;
        co_return failed_call(name, e.what());
    } catch (const std::exception& e) {
        co_return failed_call(name, e.what());
    }
}

// The calls of one reply run at the same time; the answers come back in call order.
asio::awaitable<std::vector<CallOutcome>> run_calls(ToolExecutor execute, std::vector<PendingCall> calls) {
    std::vector<CallOutcome> outcomes;
    // A group of no operations never completes and ignores cancellation: with every call refused there
    // is nothing to wait for.
    if (calls.empty()) co_return outcomes;
    // A single call is awaited directly, without a group; a cancellation then leaves through the
    // await itself.
    if (calls.size() == 1) {
        CallOutcome one = co_await run_one(execute, calls[0].call.name, calls[0].call.arguments);
        outcomes.push_back(std::move(one));
        co_return outcomes;
    }
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, run_one(execute, {}, {}), asio::deferred));
    std::vector<Op> ops;
    // Deferred operations do not start here but when the group is awaited, which is what lets them
    // run together.
    for (const auto& c : calls) ops.push_back(asio::co_spawn(executor, run_one(execute, c.call.name, c.call.arguments), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    // Waits for all operations, whatever their outcome. Results are indexed by operation, not by
    // completion, and that keeps the call order; the completion order is reported separately and
    // is not needed.
    auto condition = asio::experimental::wait_for_all();
    auto [order, errors, results] = co_await group.async_wait(condition, asio::use_awaitable);
    (void)order;
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);  // only a cancellation gets here
    outcomes.assign(results.begin(), results.end());
    co_return outcomes;
}

// Nothing is answered when the key is missing, whereas a null value gives an empty text.
std::optional<std::string> skill_name_arg(const Json& args) {
    auto it = args.find("skill_name");
    if (it == args.end()) return std::nullopt;
    return plan_text_of(*it);
}

// A skill can be reached in two ways, as a tool of its own name or through execute_skill with
// skill_name, and both have to be checked for a block to hold.
bool targets_blocked_skill(const llm::ToolCall& call, const std::set<std::string>& blocked) {
    if (blocked.contains(call.name)) return true;
    if (call.name == "execute_skill") {
        auto name = skill_name_arg(call.arguments);
        return name && blocked.contains(*name);
    }
    return false;
}

// Failures in a row, irrelevance and the last error of an execute_skill result.
void track_execute_result(AgentRunState& state, const Json& args, const std::string& result) {
    auto parsed = utils::json_parse(result);
    // A result that is not a JSON object counts as a failure, and its first part is kept as the
    // error to show.
    if (!parsed || !parsed->is_object()) {
        ++state.execute_failures;
        state.last_execute_error = utils::cp_cut(result, 200);
        return;
    }
    std::string summary = plan_text_of(parsed->value("summary", Json(nullptr)));
    std::string output = plan_text_of(parsed->value("output", Json(nullptr)));
    // The marker blocks the skill whatever `ok` says, so a call can succeed and still have its
    // skill blocked. Later calls to that skill are dropped by targets_blocked_skill.
    if (summary.find("[NOT_RELEVANT]") != std::string::npos || output.find("[NOT_RELEVANT]") != std::string::npos)
        state.blocked_skills.insert(skill_name_arg(args).value_or(""));
    // Success needs a boolean true; a missing or non-boolean `ok` counts as a failure. Because
    // success resets the counter, failure, success, failure leaves 1, not 2.
    auto ok = parsed->find("ok");
    if (ok != parsed->end() && ok->is_boolean() && ok->get<bool>()) {
        state.execute_failures = 0;
    } else {
        ++state.execute_failures;
        state.last_execute_error = summary;
    }
}

// The recovery policy's verdict on an execute_skill result, when it ends the run.
std::optional<skill::RecoveryDecision> ending_decision(const std::string& result) {
    // Parses the result on its own, independently of track_execute_result. An unreadable result
    // gives no verdict, so the run goes on and the failure counter deals with it.
    auto parsed = utils::json_parse(result);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    try {
        auto ok = parsed->find("ok");
        bool success = ok != parsed->end() && ok->is_boolean() && ok->get<bool>();
        auto decision = skill::RecoveryPolicy::decide_from_diagnostics(
            parsed->value("diagnostics", Json(nullptr)), success, plan_text_of(parsed->value("summary", Json(nullptr))));
        // Other recovery actions are dropped here: the run continues and the model reacts to the
        // tool result itself.
        if (decision && (decision->action == skill::RecoveryAction::ABORT ||
                         decision->action == skill::RecoveryAction::PROMPT_USER))
            return decision;
    } catch (const std::exception& e) {
        log_at(plan_log(), spdlog::level::warn, "Unreadable skill result for the recovery policy: {}", e.what());
    }
    return std::nullopt;
}

// Takes the first non-empty field in the order output, summary, result, so {"output": "",
// "summary": "saved"} gives "saved". Without one, or for text that is not an object, the raw
// result is used. The limit keeps large outputs from being repeated in full in the step summary.
std::string injected_result(const std::string& result) {
    if (auto parsed = utils::json_parse(result); parsed && parsed->is_object()) {
        for (const char* key : {"output", "summary", "result"}) {
            std::string text = plan_text_of(parsed->value(key, Json(nullptr)));
            if (!text.empty()) return utils::cp_cut(text, 500);
        }
    }
    return utils::cp_cut(result, 500);
}

Json assistant_text_message(const std::string& text) { return Json{{"role", "assistant"}, {"content", text}}; }

// A refused call still needs a tool message under its id, since chat APIs expect an answer to each
// call in the assistant message.
Json blocked_call_message(const llm::ToolCall& call, std::int64_t count) {
    return Json{{"role", "tool"},
                {"tool_call_id", call.id},
                {"content", "Blocked: identical tool call succeeded " + std::to_string(count) +
                                " times with same result. Change parameters, try a different skill, or proceed to the "
                                "next step."}};
}

Json plain_tool_message(const std::string& call_id, const std::string& result) {
    return Json{{"role", "tool"}, {"tool_call_id", call_id}, {"content", result}};
}

// The summary stays within 200: longer arguments are cut to 197 and three dots are added. The call
// id travels in `extra` so that the event can be matched with its result.
Json tool_call_block_event(const llm::ToolCall& call) {
    std::string args_text = utils::json_dumps(call.arguments);
    if (utils::cp_length(args_text) > 200) args_text = utils::cp_cut(args_text, 197) + "...";
    return make_event("tool_call", {.tool_name = call.name, .args_summary = args_text, .extra = Json{{"tool_call_id", call.id}}});
}

std::string ask_user_question(const llm::ToolCall& call) {
    std::string question = plan_text_of(call.arguments.value("question", Json(nullptr)));
    return question.empty() ? std::string("Could you provide more information?") : question;
}

std::string error_policy_text(const skill::RecoveryDecision& decision) {
    return utils::format_named(prompts::ERROR_POLICY_MSG,
                               Values{{"action", std::string(skill::to_text(decision.action))}, {"reason", decision.reason}});
}

std::string failures_text(const std::string& last_error) {
    return utils::format_named(prompts::EXEC_FAILURES_EXCEEDED_MSG, Values{{"last_error", last_error}});
}

// Describes the plan up to the current step, which is marked as failed; later steps are left out
// because they were not tried. It must be built before reset_for_replan replaces the plan. With
// index 1, the first step reads [DONE] and the second [FAILED].
std::string replan_context(const AgentRunState& state, const std::string& reason) {
    const auto& plan = *state.task_plan;
    std::string context = "Previously attempted steps:";
    for (std::size_t i = 0; i <= state.current_plan_step_idx && i < plan.steps.size(); ++i)
        context += "\n- Step " + std::to_string(plan.steps[i].step_id) + ": " + plan.steps[i].action +
                   (i < state.current_plan_step_idx ? " [DONE]" : " [FAILED]");
    return context + "\n\nReason for replan: " + (reason.empty() ? std::string("replanning needed") : reason);
}

// With results, the completed-step message is built and the hint, if there is one, is added at its
// end. Without results the hint is sent alone, and with neither the text is empty, which tells the
// caller to add no message.
std::string injected_results_message(const AgentRunState& state, const PlanStep& step, const ReflectionResult& reflection) {
    const bool has_hint = reflection.next_step_hint && !reflection.next_step_hint->empty();
    if (!state.step_accumulated_results.empty()) {
        std::vector<std::string> parts;
        for (const auto& r : state.step_accumulated_results) parts.push_back(injected_result(r));
        std::string message = utils::format_named(
            prompts::STEP_COMPLETED_MSG, Values{{"step_id", std::to_string(step.step_id)}, {"results", join(parts, "\n---\n")}});
        if (has_hint) message += "\n\nHint for next step: " + *reflection.next_step_hint;
        return message;
    }
    if (has_hint) return utils::format_named(prompts::STEP_REFLECTION_HINT, Values{{"reason", *reflection.next_step_hint}});
    return {};
}

std::string skill_check_hint(const std::string& reason) {
    return utils::format_named(prompts::SKILL_CHECK_HINT_MSG, Values{{"reason", reason}});
}

// Step 3 in its second turn is named "step_3_iter_2", so repeated turns of one step can be told
// apart.
std::string step_name(const PlanStep& step, int k) {
    return "step_" + std::to_string(step.step_id) + "_iter_" + std::to_string(k);
}

// The text is passed as an argument to "{}", so braces inside it are not read as format fields.
void log_line(spdlog::level::level_enum level, const std::string& text) { log_at(plan_log(), level, "{}", text); }

// Holds what one run needs between turns. It keeps the state by reference, so the state must
// outlive the loop, and its counters start at zero once, which makes an instance good for a single
// run.
class StepLoop {
public:
    StepLoop(AgentRunState& state, RunEmitter emitter, RunEventSink sink, PlanExecutionOptions options)
        : state_(state), emitter_(std::move(emitter)), out_(std::move(sink)), o_(std::move(options)) {}

    asio::awaitable<void> run();

private:
    // A count of zero from the manager is treated as no count, and the figure given in the options
    // is used instead.
    std::int64_t live_tokens() const {
        std::int64_t n = o_.context_manager ? o_.context_manager->total_tokens() : 0;
        return n ? n : o_.context_tokens;
    }
    // The three events share one message id so the receiver can join them. Nothing is flushed
    // here; the callers do that.
    void push_text_message(const std::string& text) {
        auto id = emitter_.new_message_id();
        out_.push(emitter_.text_message_start(id));
        out_.push(emitter_.text_delta(id, text));
        out_.push(emitter_.text_message_end(id));
    }
    // Sends the question both as an input request and as an ordinary message, then ends the run.
    // The caller must flush and return afterwards, as no event may follow run_finished.
    void push_ask_user_ending(const std::string& question) {
        out_.push(emitter_.user_input_requested(question));
        push_text_message(question);
        out_.push(emitter_.run_finished(question, AgentFinishReason::FINAL_ANSWER, std::nullopt, live_tokens()));
    }
    asio::awaitable<void> append_messages(Json messages) { co_await append(state_, o_.context_manager, std::move(messages)); }
    asio::awaitable<void> final_answer() {
        Json instruction = Json::array({system_message(std::string(prompts::FINALIZE_INSTRUCTION))});
        co_await append_messages(std::move(instruction));
        FinalAnswerOptions fa;
        fa.step = iteration_;
        fa.step_usage = step_usage_;
        fa.session_ctx = o_.session_ctx;
        fa.context_manager = o_.context_manager;
        fa.context_tokens = live_tokens();
        Json messages = state_.messages;
        // Events pushed so far have to go out first, because the streaming call gets the sink
        // itself and writes past this queue.
        co_await out_.flush();
        co_await stream_and_finalize(std::move(messages), o_.llm, emitter_, out_.sink(), std::move(fa));
    }
    // One model turn; answers true when the run ended in it.
    asio::awaitable<bool> iteration(PlanStep step, int k);
    asio::awaitable<void> replan(ReflectionResult reflection);
    // Marks by position in the plan, not by step_id, so it has to run before the index moves on.
    void mark_current_done() {
        if (o_.session_ctx) o_.session_ctx->mark_step_done(static_cast<std::int64_t>(state_.current_plan_step_idx));
    }

    AgentRunState& state_;
    RunEmitter emitter_;
    EventOut out_;
    PlanExecutionOptions o_;
    // Counts turns over the whole run. Neither a new step nor a replan resets it, so max_iter
    // bounds them all together.
    std::int64_t iteration_ = 0;
    // The last non-empty visible text of the current step; it opens the step result given to
    // reflection.
    std::string last_visible_{};
    std::optional<Json> step_usage_{};
    // Tells that the model closed the step with a final answer. It is separate from the return
    // value of iteration, which says whether the whole run has ended.
    bool step_done_ = false;
};

// Runs one turn in a fixed order: model call, visible text, filtering of calls, tool runs,
// bookkeeping and appending. On false the caller looks at step_done_ to choose between another
// turn and reflection. Step and hint are passed by value so they stay valid across the awaits.
asio::awaitable<bool> StepLoop::iteration(PlanStep step, int k) {
    Json hint = system_message(step_hint(state_, step));
    out_.push(emitter_.step_started(iteration_, step_name(step, k)));
    co_await out_.flush();
    llm::LLMResponse reply = co_await call_model(state_, o_.llm, o_.tool_schemas, std::move(hint));
    const std::string text = reply.text();
    if (!reply.usage.is_null() && !reply.usage.empty()) step_usage_ = reply.usage;
    else step_usage_.reset();

    std::string visible = visible_text(text);
    if (!visible.empty()) {
        push_text_message(visible);
        // A turn without visible text leaves the earlier text in place, so a last turn of pure
        // tool calls does not empty the step result.
        last_visible_ = visible;
    }

    // Blocked calls are removed before the assistant message is built, so no call is left there
    // without an answer. When all calls are removed, the turn is handled as one of text alone.
    std::vector<llm::ToolCall> calls;
    for (auto& call : reply.tool_calls)
        if (!targets_blocked_skill(call, state_.blocked_skills)) calls.push_back(call);

    if (calls.empty()) {
        // The raw reply is tested because visible_text strips this prefix. It closes the step and
        // not the run: reflection decides what follows, and it receives the text through
        // last_visible_.
        if (std::string_view(utils::trim(text)).starts_with("Final Answer:")) {
            out_.push(emitter_.step_finished(iteration_, StepStatus::DONE));
            co_await out_.flush();
            step_done_ = true;
            co_return false;
        }
        log_line(spdlog::level::warn, "Model replied without a tool call or a final answer (step " +
                                          std::to_string(step.step_id) + ", iteration " + std::to_string(k) + ")");
        // The reply is added together with the reminder, so the model sees its own words followed
        // by the request to call a tool or finish.
        Json nudge = Json::array({assistant_text_message(text), system_message(std::string(prompts::NO_TOOL_NO_FINAL_ANSWER_MSG))});
        co_await out_.flush();
        co_await append_messages(std::move(nudge));
        out_.push(emitter_.step_finished(iteration_, StepStatus::CONTINUE));
        co_await out_.flush();
        co_return false;
    }

    // A turn with calls opens a round of the block log (its calls and results follow). A turn of text
    // alone is not recorded: the run's answer is, once, by the final answer, and a later prompt must
    // not carry one answer several times.
    if (o_.context_manager) o_.context_manager->append_block_event(make_event("assistant", {.text = visible}));

    // A question takes precedence over the other calls of the same reply: none of them is run, and
    // the run ends to wait for the user. If there are several questions, the first one is used.
    for (const auto& call : calls) {
        if (call.name != "ask_user") continue;
        state_.pending_ask_user_call_id = call.id;
        push_ask_user_ending(ask_user_question(call));
        co_await out_.flush();
        co_return true;
    }

    Json entries = Json::array();
    for (const auto& call : calls) entries.push_back(skill_call_to_openai_payload(call));
    // Carries the calls that passed the block filter, including those refused below as duplicates,
    // so both groups need a tool message.
    Json assistant = assistant_text_message(text);
    assistant["tool_calls"] = std::move(entries);

    Json blocked_messages = Json::array();
    std::vector<PendingCall> to_run;
    for (const auto& call : calls) {
        auto [count, succeeded] = state_.check_duplicate_call(call.name, call.arguments);
        // Both conditions must hold. With a limit of 2, a count of 3 is refused when `succeeded`
        // is true, while a call without that success may be tried again.
        if (count > state_.config.max_duplicate_tool_calls && succeeded) {
            log_line(spdlog::level::warn, "Blocked a repeated call of " + call.name + " (" + std::to_string(count) + " times)");
            blocked_messages.push_back(blocked_call_message(call, count));
            continue;
        }
        to_run.push_back(PendingCall{call, tool_display_name(call.name, call.arguments)});
    }

    // All start events go out before the first tool runs, so the receiver sees the complete set of
    // pending calls during the wait.
    for (const auto& p : to_run) {
        out_.push(emitter_.tool_call_start(iteration_, p.call.id, p.display_name, p.call.arguments));
        if (o_.context_manager) o_.context_manager->append_block_event(tool_call_block_event(p.call));
    }
    co_await out_.flush();

    std::vector<CallOutcome> outcomes = co_await run_calls(o_.execute_tool, to_run);

    Json tool_messages = Json::array();
    // outcomes[i] belongs to to_run[i], which rests on run_calls answering in call order. Refused
    // duplicates are not in this list and add nothing to the step's results.
    for (std::size_t i = 0; i < to_run.size(); ++i) {
        const auto& p = to_run[i];
        const auto& outcome = outcomes[i];
        state_.record_tool_result(p.call.name, p.call.arguments, outcome.success, outcome.result);
        if (o_.session_ctx)
            o_.session_ctx->add_action(ActionRecord::from_tool_call(p.call.name, p.call.arguments, outcome.result, outcome.success));
        state_.step_accumulated_results.push_back(outcome.result);
        const bool is_execute = p.call.name == "execute_skill";
        // Runs before the recovery verdict, so counters and blocked skills are up to date even
        // when the run ends here.
        if (is_execute) track_execute_result(state_, p.call.arguments, outcome.result);
        out_.push(emitter_.tool_call_result(iteration_, p.call.id, p.display_name, outcome.result));
        if (is_execute) {
            // An ending verdict leaves at once: the remaining outcomes are not reported and the
            // turn's messages are not appended, as no further model call will read them.
            if (auto decision = ending_decision(outcome.result)) {
                const bool abort = decision->action == skill::RecoveryAction::ABORT;
                out_.push(emitter_.step_finished(iteration_, StepStatus::FINALIZE));
                out_.push(emitter_.run_finished(error_policy_text(*decision),
                                                abort ? AgentFinishReason::ERROR_POLICY_ABORT : AgentFinishReason::ERROR_POLICY_PROMPT,
                                                std::nullopt, live_tokens()));
                co_await out_.flush();
                co_return true;
            }
        }
        // With a manager, the message it returns is what enters the conversation; without one, the
        // result goes in at full length.
        if (o_.context_manager)
            tool_messages.push_back(o_.context_manager->persist_tool_result(p.call.id, p.call.name, outcome.result,
                                                                            outcome.success ? "effective" : "ineffective"));
        else
            tool_messages.push_back(plain_tool_message(p.call.id, outcome.result));
    }
    co_await out_.flush();

    // The assistant message must precede the tool messages that answer it. They are handed over in
    // one append, so the context manager receives the calls and their answers together.
    Json new_messages = Json::array({assistant});
    for (auto& m : blocked_messages) new_messages.push_back(std::move(m));
    for (auto& m : tool_messages) new_messages.push_back(std::move(m));
    co_await append_messages(std::move(new_messages));
    if (o_.context_manager) o_.context_manager->compact_active_block_if_needed();

    // Asked after the whole turn is counted. If a reply held two execute_skill calls, the first
    // failing and the second succeeding, the counter is already back at 0.
    if (state_.should_stop_for_failures()) {
        std::string message = failures_text(state_.last_execute_error);
        out_.push(emitter_.step_finished(iteration_, StepStatus::FINALIZE));
        push_text_message(message);
        persist_session_summary(o_.session_ctx);
        out_.push(emitter_.run_finished(message, AgentFinishReason::EXEC_FAILURES_EXCEEDED, step_usage_, live_tokens()));
        co_await out_.flush();
        co_return true;
    }
    out_.push(emitter_.step_finished(iteration_, StepStatus::CONTINUE));
    co_await out_.flush();
    co_return false;
}

// Replaces the plan and leaves the loop to pick up its first step. Context and goal are copied out
// beforehand, because reset_for_replan takes the old plan away.
asio::awaitable<void> StepLoop::replan(ReflectionResult reflection) {
    std::string context = replan_context(state_, reflection.reason);
    std::string goal = state_.task_plan->goal;
    TaskPlan new_plan = co_await generate_plan(goal, context, o_.llm);
    state_.reset_for_replan(std::move(new_plan));
    if (o_.session_ctx) state_.sync_plan_state(*o_.session_ctx);
    Json payload = state_.task_plan->to_event_payload();
    out_.push(emitter_.plan_generated(state_.task_plan->goal, payload["steps"], true));
    co_await out_.flush();
    // The model's last visible words are put back as an assistant message, so work on the new plan
    // starts with what the user was already told.
    if (!last_visible_.empty()) {
        Json visible = Json::array({assistant_text_message(last_visible_)});
        co_await append_messages(std::move(visible));
    }
    out_.push(emitter_.step_finished(iteration_, StepStatus::CONTINUE));
    co_await out_.flush();
}

asio::awaitable<void> StepLoop::run() {
    utils::log_agent_phase("EXECUTION_START", "",
                           "max_iter=" + std::to_string(o_.max_iter) + ", steps=" +
                               std::to_string(state_.task_plan ? state_.task_plan->steps.size() : 0));
    const std::int64_t max_react = state_.config.max_react_per_step;
    while (const PlanStep* current = state_.current_plan_step()) {
        // Copied so that the step stays valid across the awaits below, whatever happens to the
        // plan in the meantime.
        const PlanStep step = *current;
        last_visible_.clear();
        step_usage_.reset();
        std::int64_t used = 0;
        for (int k = 1; k <= max_react; ++k) {
            // The increment comes first: with max_iter = 10, ten turns run and the eleventh ends
            // the run before its model call, without a final answer being composed.
            if (++iteration_ > o_.max_iter) {
                out_.push(emitter_.run_finished(prompts::MAX_ITERATIONS_MSG, AgentFinishReason::MAX_ITERATIONS,
                                                std::nullopt, live_tokens()));
                co_await out_.flush();
                co_return;
            }
            used = k;
            step_done_ = false;
            if (co_await iteration(step, k)) co_return;
            if (step_done_) break;
        }

        // Joins the last visible text with all results gathered for the step. If both are missing
        // the text is blank, which looks_like_error counts as a failure.
        std::string step_result = last_visible_;
        if (!state_.step_accumulated_results.empty())
            step_result += "\n\nTool results:\n" + join(state_.step_accumulated_results, "\n---\n");
        ReflectOptions ro;
        ro.config = state_.config;
        ro.context_messages = state_.messages;
        // Also true when the step was closed in its last permitted turn: with a limit of 5 and a
        // final answer in turn 5, used is 5. A limit of 0 skips the turns and goes straight to
        // reflection.
        ro.react_budget_exhausted = used >= max_react;
        ro.react_iteration = used;
        ro.max_react_per_step = max_react;
        ro.replan_count = state_.replan_count;
        ro.max_replans = state_.config.max_replans;
        ro.reflection_history = state_.reflection_history;
        TaskPlan plan = *state_.task_plan;
        std::vector<PlanStep> remaining = state_.remaining_plan_steps();
        ReflectionResult reflection =
            co_await reflect(std::move(plan), step, std::move(step_result), std::move(remaining), o_.llm, std::move(ro));
        out_.push(emitter_.reflection_result(to_string(reflection.decision), reflection.reason,
                                             reflection.completed_step_id, reflection.next_step_hint));
        co_await out_.flush();
        // Added before the replan budget is checked, so the hint reaches the conversation even if
        // the run then continues with the old plan. The word is matched in any case.
        if (reflection.decision == ReflectionDecision::REPLAN &&
            utils::ascii_lower(reflection.reason).find("skill") != std::string::npos)
            state_.messages.push_back(system_message(skill_check_hint(reflection.reason)));

        // A `continue` in these cases goes to the outer while loop, which fetches the current step
        // anew.
        switch (reflection.decision) {
            case ReflectionDecision::IN_PROGRESS:
                // The index stays, so the same step starts over with a fresh turn budget. Clearing
                // the results makes the next reflection judge new work alone; the conversation
                // still holds the earlier ones.
                state_.step_accumulated_results.clear();
                continue;
            case ReflectionDecision::ASK_USER:
                // Ends the run the way the ask_user tool does: the user answers in the next message.
                push_ask_user_ending(reflection.ask_user_question.empty() ? std::string("Could you provide more information?")
                                                                          : reflection.ask_user_question);
                co_await out_.flush();
                co_return;
            case ReflectionDecision::FINALIZE:
                mark_current_done();
                co_await final_answer();
                co_return;
            case ReflectionDecision::REPLAN:
                // The budget is enforced here and not left to the model's verdict. Once it is used
                // up, the case falls through and the step is treated as finished.
                if (state_.can_replan()) {
                    co_await replan(reflection);
                    continue;
                }
                log_line(spdlog::level::warn, "Replan budget used up; continuing instead");
                [[fallthrough]];
            case ReflectionDecision::CONTINUE: {
                mark_current_done();
                // Checked before the index moves: when nothing remains, the run goes to its final
                // answer instead of advancing past the plan.
                if (state_.remaining_plan_steps().empty()) {
                    co_await final_answer();
                    co_return;
                }
                // Built before the advance, while the state still belongs to the finished step.
                std::string injected = injected_results_message(state_, step, reflection);
                if (!injected.empty()) {
                    Json message = Json::array({system_message(std::move(injected))});
                    co_await append_messages(std::move(message));
                }
                state_.advance_plan_step();
                continue;
            }
        }
    }
    // Reached when there is no current step, for instance with an empty plan, so such a run still
    // gives an answer.
    co_await final_answer();
}

}  // namespace

// Keeps all system messages, moved to the front, and at most `keep` of the others. For user,
// assistant, tool, tool, assistant, user and keep = 4, start is 2; the two tool messages there
// have lost their call and are skipped, which leaves the last two messages.
Json cut_messages(const Json& messages, std::size_t keep) {
    Json system = Json::array();
    std::vector<Json> others;
    for (const auto& m : messages) {
        if (message_role(m) == "system") system.push_back(m);
        else others.push_back(m);
    }
    std::size_t start = others.size() > keep ? others.size() - keep : 0;
    // A tool message is answered to the assistant call before it; when that call is gone, so is it.
    while (start < others.size() && message_role(others[start]) == "tool") ++start;
    for (std::size_t i = start; i < others.size(); ++i) system.push_back(others[i]);
    return system;
}

// Gives the part of a reply meant for the user, or nothing when the reply is a tool call written
// as text. Runs of spaces and tabs become one space while line breaks stay, so "a \t b" becomes "a
// b" and an indented line keeps one space.
std::string visible_text(std::string_view reply_text) {
    if (llm::looks_like_tool_call_text(reply_text)) return {};
    std::string collapsed;
    bool in_blank = false;
    for (char c : utils::trim(reply_text)) {
        if (c == ' ' || c == '\t') {
            if (!in_blank) collapsed += ' ';
            in_blank = true;
        } else {
            collapsed += c;
            in_blank = false;
        }
    }
    std::string clean(utils::trim(llm::sanitize_content(collapsed)));
    // The prefix is stripped after sanitizing, so one that becomes the start of the text through
    // the cleaning is caught too.
    return std::string(utils::trim(strip_final_answer_prefix(clean)));
}

// Gives the context manager the plan's state in short form, with the last three results of the
// current step cut to 200 each. Without a plan it is empty. Steps are placed by index, so their
// ids need not run in order.
std::string plan_status_text(const AgentRunState& state) {
    if (!state.task_plan) return {};
    std::string out = "Goal: " + state.task_plan->goal;
    for (std::size_t i = 0; i < state.task_plan->steps.size(); ++i) {
        const auto& s = state.task_plan->steps[i];
        out += "\n- Step " + std::to_string(s.step_id) + ": " + s.action;
        if (i < state.current_plan_step_idx) {
            out += " [DONE]";
        } else if (i > state.current_plan_step_idx) {
            out += " [PENDING]";
        } else {
            out += " [IN PROGRESS]";
            if (!state.step_accumulated_results.empty())
                out += " — partial results: " + join(last_n(state.step_accumulated_results, 3, 200), "; ");
        }
    }
    return out;
}

// `state` must not be null and must live until the coroutine ends. The loop object sits in this
// coroutine's frame, which keeps its members valid while run is suspended.
asio::awaitable<void> run_plan_execution(AgentRunState* state, RunEmitter emitter, RunEventSink sink,
                                         PlanExecutionOptions options) {
    StepLoop loop(*state, std::move(emitter), std::move(sink), std::move(options));
    co_await loop.run();
}

}  // namespace tovalin::agent
