// The judging phases and the final answer against the fake model server: replies in every shape a
// model gives (plain JSON, fenced, inside prose, garbage, an error) and streams that end badly.
#include <gtest/gtest.h>

#include "../orchestrator/agent_run_helper.h"
#include "core/tovalin_r/core/context/session_context.h"
#include "core/tovalin_r/core/protocol/adapter.h"
#include "core/tovalin_r/phases/final_answer.h"
#include "core/tovalin_r/phases/judging.h"
#include "support/run_async.h"
#include "utils/text.h"

namespace asio = boost::asio;
using namespace tovalin::agent;
using namespace tovalin::agent::test;
using tovalin::test::run_async;
using tovalin::test::SseOptions;

namespace {

// Tests that talk to the model queue a reply on the inherited `server`, run one phase through the
// inherited `llm`, and then read the request bodies the server recorded. The reply has to be
// queued before the phase runs.
class PhasesTest : public AgentRunTest {
protected:
    // Takes the newest recorded request and the last message in it, which is where the judging
    // phases put their prompt. Call it only after a request has been made, and only where that
    // message's content is a plain string.
    std::string last_prompt() { return server.bodies().back()["messages"].back()["content"].get<std::string>(); }
};

}  // namespace

// A mode is accepted only together with a task. The unknown mode "search" becomes AGENTIC but
// keeps its task "look", while a valid "direct" without a task is dropped altogether and the
// user's message becomes the task. Prose without JSON and an HTTP 400 end the same way, so the
// caller gets a usable intent in each case.
TEST_F(PhasesTest, IntentReadsJsonInAnyWrappingAndFallsBackToAgentic) {
    struct Case {
        // A function rather than a string, because a case scripts either a text reply or an HTTP
        // error.
        std::function<void(F&)> reply;
        IntentMode mode;
        std::string task;
    };
    const std::vector<Case> cases = {
        {[](F& s) { s.reply_text(R"({"mode": "direct", "task": "greet"})"); }, IntentMode::DIRECT, "greet"},
        {[](F& s) { s.reply_text("```json\n{\"mode\": \"confirm\", \"task\": \"pick\"}\n```"); }, IntentMode::CONFIRM, "pick"},
        {[](F& s) { s.reply_text("Sure. {\"mode\": \"interrupt\", \"task\": \"stop\"} Done."); }, IntentMode::INTERRUPT, "stop"},
        {[](F& s) { s.reply_text(R"({"mode": "search", "task": "look"})"); }, IntentMode::AGENTIC, "look"},
        {[](F& s) { s.reply_text(R"({"mode": "direct"})"); }, IntentMode::AGENTIC, "the message"},
        {[](F& s) { s.reply_text("no json at all"); }, IntentMode::AGENTIC, "the message"},
        {[](F& s) { s.reply_error(400, "refused"); }, IntentMode::AGENTIC, "the message"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // Queued right before its own call, so that reply and call stay paired while one server
        // serves the whole loop.
        cases[i].reply(server);
        auto intent = run_async(recognize_intent("the message", Json::array(), llm, nullptr, nullptr));
        EXPECT_EQ(intent.mode, cases[i].mode);
        EXPECT_EQ(intent.task, cases[i].task);
        // None of the replies carries `intent_shifted`, so this pins its default.
        EXPECT_FALSE(intent.intent_shifted);
    }
    // Reads the request of the last case, the refused one: the server records a body even when it
    // answers with an error. Null was passed for the last two arguments, and the prompt then
    // states that there is no session.
    EXPECT_NE(last_prompt().find("- No active session context"), std::string::npos);
}

// Pins the exact text of the session block, including where long values are cut.
TEST_F(PhasesTest, IntentSessionBlockShowsGoalActionsAndPlan) {
    SessionContext ctx;
    ctx.session_id = "s";
    // Ten characters over what is shown: the expected block holds 150 of the 160.
    ctx.session_goal = std::string(160, 'g');
    // The block names the skill, "pdf", and not the tool `execute_skill` that ran it. The final
    // `true` shows up as "OK", and 60 of the 80 result characters remain.
    ctx.add_action(ActionRecord::from_tool_call("execute_skill", Json{{"skill_name", "pdf"}}, std::string(80, 'r'), true));
    ctx.set_plan({"a", "b"});
    ctx.mark_step_done(0);
    EXPECT_EQ(intent_session_block(&ctx, "hi"),
              "- Current session goal: " + std::string(150, 'g') + "\n- Actions so far: 1 total. Recent: pdf (OK): " +
                  std::string(60, 'r') + "\n- Active task plan: 1/2 steps completed\n- Multi-step task running: YES");
    // The message " hi " equals this goal once trimmed, so the goal line is left out as a
    // repetition of what the user just said.
    ctx.session_goal = "hi";
    ctx.action_history.clear();
    // Steps and their statuses are parallel vectors, so both are emptied together. With no plan
    // and no actions, only the multi-step line remains.
    ctx._plan_steps.clear();
    ctx._plan_statuses.clear();
    EXPECT_EQ(intent_session_block(&ctx, " hi "), "- Multi-step task running: no");
}

TEST_F(PhasesTest, PlanPromptCarriesTheCatalogueAndFallsBackToOneStep) {
    PlanContext context;
    context.environment_summary = "Project: python, OS: Linux x86_64";
    // Six parameters, of which the expected catalogue line shows the first five: `f` is dropped.
    // String values appear without quotes, as in "b: two".
    SkillBrief brief{"pdf", "reads pdfs", Json{{"a", 1}, {"b", "two"}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}}};
    context.available_skills = {brief};
    context.history_summary = "user: hi";
    server.reply_text(R"({"goal": "g", "steps": [{"step_id": 1, "action": "read", "skill_name": "pdf"}]})");
    auto plan = run_async(generate_plan("read the pdf", context, llm));
    // Stops the test here if the plan is empty, since the next check indexes the first step.
    ASSERT_EQ(plan.steps.size(), 1u);
    EXPECT_EQ(plan.steps[0].skill_name, "pdf");
    const std::string prompt = last_prompt();
    EXPECT_NE(prompt.find("- **pdf**: reads pdfs (params: a: 1, b: two, c: 3, d: 4, e: 5)"), std::string::npos);
    EXPECT_NE(prompt.find("Project: python, OS: Linux x86_64\n\nRecent conversation:\nuser: hi"), std::string::npos);

    // A reply without JSON must still give a runnable plan: one step whose action is the request
    // itself, with the same text as the goal.
    server.reply_text("I cannot plan that.");
    // This call passes a plain string instead of a `PlanContext`, so the prompt has neither a
    // catalogue nor context and says so for both.
    auto fallback = run_async(generate_plan("do it", std::string{}, llm));
    EXPECT_EQ(fallback.goal, "do it");
    ASSERT_EQ(fallback.steps.size(), 1u);
    EXPECT_EQ(fallback.steps[0].step_id, 1);
    EXPECT_EQ(fallback.steps[0].action, "do it");
    EXPECT_EQ(fallback.steps[0].expected_output, "Complete user request");
    EXPECT_NE(last_prompt().find("(no skill catalog provided)"), std::string::npos);
    EXPECT_NE(last_prompt().find("(no additional context)"), std::string::npos);
    // An empty skill list is worded differently from a request that came with no catalogue at all.
    EXPECT_EQ(skill_catalogue({}), "(no skills installed)");
}

// Whatever the skills folder holds, the catalogue a plan request carries stays within its bound, and
// every skill keeps its place in it: one skill's length never pushes another out.
TEST(SkillCatalogue, StaysWithinItsBoundAndListsEverySkill) {
    // Short entries are listed in full, and a skill without parameters gets no "(params: ...)"
    // part.
    std::vector<SkillBrief> small = {{"pdf", "reads pdfs", std::nullopt}, {"xlsx", "sheets", std::nullopt}};
    EXPECT_EQ(skill_catalogue(small), "- **pdf**: reads pdfs\n- **xlsx**: sheets");

    struct Case {
        const char* label;
        std::size_t skills;
        // Zero selects a mixed set: the first skill gets 975,000 characters and the others 200
        // each.
        std::size_t description;
        bool every_name;
    };
    // In the last case the names alone cannot fit: 2000 names of 47 to 50 characters come to
    // 98,890 characters before any markup or description.
    const Case cases[] = {
        {"one giant description among the built-ins", 10, 0, true},
        {"a hundred created skills at the description limit", 109, 1024, true},
        {"more names than the bound holds", 2000, 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<SkillBrief> skills;
        for (std::size_t i = 0; i < c.skills; ++i) {
            // The index is followed by letters, so no name is the beginning of another:
            // "skill_1n..." cannot be found inside "skill_10n...".
            const std::string name = "skill_" + std::to_string(i) + std::string(40, 'n');
            const std::size_t length = c.description ? c.description : (i == 0 ? 975'000 : 200);
            // The parameters are oversized too, so bounding the descriptions alone would not keep
            // the catalogue within its limit.
            skills.push_back({name, std::string(length, 'd'), Json{{"request", {{"type", "string"}, {"description", std::string(5000, 'p')}}}}});
        }
        const std::string catalogue = skill_catalogue(skills);
        // The bound counts code points, not bytes.
        EXPECT_LE(tovalin::utils::cp_length(catalogue), kMaxSkillCatalogueChars);
        std::size_t named = 0;
        // Adds one for each skill whose full bold name occurs, however often it occurs.
        for (const auto& s : skills) named += catalogue.find("- **" + s.name + "**") != std::string::npos;
        if (c.every_name) {
            EXPECT_EQ(named, skills.size());
        } else {
            EXPECT_GT(named, 100u);
            // Listed and unlisted skills must add up to the total: if 700 were named, the line
            // would have to say 1300 more.
            EXPECT_NE(catalogue.find("- (" + std::to_string(skills.size() - named) + " more installed skills not listed)"),
                      std::string::npos);
        }
    }
}

// One set of exhausted options serves all four calls: the first two replies are valid and are held
// to the budgets, the last two make `reflect` fall back.
TEST_F(PhasesTest, ReflectionAppliesBudgetsAndFallsBackWithoutThem) {
    TaskPlan plan;
    plan.goal = "g";
    PlanStep one;
    one.step_id = 1;
    one.action = "first";
    PlanStep two = one;
    two.step_id = 2;
    two.action = "second";
    plan.steps = {one, two};

    ReflectOptions exhausted;
    // This flag, not the iteration count, marks the React budget as used up. The count keeps its
    // default, so the prompt reads "0/5 [EXHAUSTED]".
    exhausted.react_budget_exhausted = true;
    exhausted.replan_count = 2;
    exhausted.context_messages = Json::array({Json{{"role", "user"}, {"content", "earlier"}}});
    server.reply_text(R"({"decision": "in_progress", "reason": "more"})");
    // "in_progress" asks for more work on the same step. With no React budget left it becomes
    // CONTINUE, and the reason gets a prefix telling why.
    auto r = run_async(reflect(plan, one, std::string(20000, 'x'), {two}, llm, exhausted));
    EXPECT_EQ(r.decision, ReflectionDecision::CONTINUE);
    EXPECT_EQ(r.reason, "React budget exhausted. more");
    auto body = server.bodies().back();
    EXPECT_EQ(body["temperature"], 0);
    EXPECT_EQ(body["messages"][0]["content"], "earlier");
    const std::string prompt = last_prompt();
    // The step result is cut to exactly 15,000 of its 20,000 characters: a run of that length is
    // found, and one character more is not.
    EXPECT_NE(prompt.find(std::string(15000, 'x')), std::string::npos);
    EXPECT_EQ(prompt.find(std::string(15001, 'x')), std::string::npos);
    EXPECT_NE(prompt.find("- React: 0/5 [EXHAUSTED]"), std::string::npos);

    // With two replans already used, a request for another is turned into CONTINUE. The id arrives
    // as "step 1" and is read as the number 1.
    server.reply_text(R"({"decision": "replan", "reason": "wrong", "completed_step_id": "step 1"})");
    r = run_async(reflect(plan, one, "ok", {two}, llm, exhausted));
    EXPECT_EQ(r.decision, ReflectionDecision::CONTINUE);
    EXPECT_EQ(r.reason, "Replan budget exhausted. wrong");
    EXPECT_EQ(r.completed_step_id, 1);

    // A failing call falls back, and the fallback is not held to the budgets.
    server.reply_error(400, "down");
    // The step result looks like an error, so the fallback chooses REPLAN even though these
    // options have no replans left.
    r = run_async(reflect(plan, one, "Traceback: boom", {two}, llm, exhausted));
    EXPECT_EQ(r.decision, ReflectionDecision::REPLAN);
    // `rfind` with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(r.reason.rfind("Reflection error (", 0), 0u);
    EXPECT_NE(r.reason.find("), falling back to replan"), std::string::npos);
    EXPECT_EQ(r.completed_step_id, 1);
    server.reply_text("garbage");
    // An unreadable reply takes the fallback as well. Here the result looks fine and no steps
    // remain, so it finalizes and reports step two as completed.
    r = run_async(reflect(plan, two, "fine", {}, llm, exhausted));
    EXPECT_EQ(r.decision, ReflectionDecision::FINALIZE);
    EXPECT_NE(r.reason.find("), no remaining steps"), std::string::npos);
    EXPECT_EQ(r.completed_step_id, 2);
}

namespace {

// What one final-answer run emitted: the whole event sequence in order, the text pieces on their
// own, and the closing event.
struct Finished {
    std::vector<Event> events;
    std::vector<std::string> deltas;
    Json last;
};

// Runs the final answer for a fixed question and returns once the run is over. An exception from
// the run passes through and the collected events are lost with it, so it suits only runs that
// finish.
Finished finalize(std::shared_ptr<tovalin::llm::LLMClient> llm, std::optional<Json> step_usage = std::nullopt) {
    Finished out;
    RunEventSink sink = [&out](Event e) -> asio::awaitable<void> {
        // The delta has to be copied before the event is moved into the list on the next line.
        if (e["type"] == "TEXT_MESSAGE_CONTENT") out.deltas.push_back(e["delta"].get<std::string>());
        out.events.push_back(std::move(e));
        co_return;
    };
    RunEmitter emitter("run", "thread", std::make_shared<AGUIProtocolAdapter>());
    FinalAnswerOptions options;
    options.step = 4;
    options.step_usage = step_usage;
    options.context_tokens = 42;
    Json messages = Json::array({Json{{"role", "user"}, {"content", "q"}}});
    run_async(stream_and_finalize(messages, llm, emitter, sink, options));
    out.last = out.events.back();
    return out;
}

}  // namespace

TEST_F(PhasesTest, FinalAnswerKeepsThePrefixInDeltasButNotInTheFinalText) {
    final_stream({"Final Answer: ", "forty-two"});
    auto f = finalize(llm);
    // The step is closed before any answer text goes out.
    EXPECT_EQ(f.events.front()["type"], "STEP_FINISHED");
    EXPECT_EQ(f.events.front()["step"], 4);
    EXPECT_EQ(f.deltas, (std::vector<std::string>{"Final Answer: ", "forty-two"}));
    EXPECT_EQ(f.last["outputText"], "forty-two");
    EXPECT_EQ(f.last["contextTokens"], 42);
}

TEST_F(PhasesTest, FinalAnswerRecoversFromEmptyToolCallAndBrokenStreams) {
    // Nothing streamed: one plain-text retry without tools, its answer emitted as one more delta.
    server.reply_stream({F::finish_chunk("stop")});
    server.reply_text("plain answer");
    // The usage passed in stands for the step that came before the final answer.
    auto f = finalize(llm, Json{{"total_tokens", 9}});
    EXPECT_EQ(f.deltas, (std::vector<std::string>{"plain answer"}));
    EXPECT_EQ(f.last["outputText"], "plain answer");
    EXPECT_EQ(f.last["usage"]["total_tokens"], 9);  // the step's usage when the stream reports none
    auto retry = server.bodies().back();
    // (a system message after the first reaches the provider as a user note)
    EXPECT_NE(retry["messages"].back()["content"].dump().find("plain text only"), std::string::npos);
    EXPECT_LE(retry["max_tokens"].get<int>(), 512);
    EXPECT_FALSE(retry.contains("tools"));

    // Nothing streamed and nothing from the retry: the fixed fallback.
    server.reply_stream({F::finish_chunk("stop")});
    server.reply_text("");
    f = finalize(llm);
    EXPECT_EQ(f.last["outputText"], std::string(EMPTY_REPLY_FALLBACK));
    EXPECT_EQ(f.deltas.back(), std::string(EMPTY_REPLY_FALLBACK));

    // Tool calls instead of an answer: the tool-call fallback, without a retry.
    const auto before = server.http().request_count();
    // The reply asks for a tool and holds no text. The request count taken just above must grow by
    // exactly one, which proves that no retry was sent.
    server.reply_stream({F::tool_chunk(0, "c1", "read_file", "{}"), F::finish_chunk("tool_calls")});
    f = finalize(llm);
    EXPECT_EQ(f.last["outputText"], std::string(TOOL_CALL_REPLY_FALLBACK));
    EXPECT_EQ(server.http().request_count(), before + 1);

    // A stream that breaks after two pieces: the pieces were shown and their message is closed, but
    // they are not the answer: the run fails naming the interruption, without RUN_FINISHED.
    SseOptions cut;
    // With these settings and no finish chunk, the stream stops after its two pieces without a
    // regular end.
    cut.done = false;
    cut.end = tovalin::test::ScriptedReply::End::cut;
    server.reply_stream({F::text_chunk(" part one"), F::text_chunk(" part two ")}, cut);
    std::vector<Event> events;
    // Collects events itself instead of using `finalize`, because the run throws and the events
    // have to be inspected afterwards.
    RunEventSink sink = [&events](Event e) -> asio::awaitable<void> {
        events.push_back(std::move(e));
        co_return;
    };
    RunEmitter emitter("run", "thread", std::make_shared<AGUIProtocolAdapter>());
    FinalAnswerOptions options;
    options.step = 4;
    Json messages = Json::array({Json{{"role", "user"}, {"content", "q"}}});
    try {
        run_async(stream_and_finalize(messages, llm, emitter, sink, options));
        // Records the failure without throwing, so the handler below cannot swallow it.
        ADD_FAILURE() << "a broken stream finished the run";
    } catch (const std::exception& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("interrupted: ")) << e.what();
    }
    // Guards the index arithmetic below: with fewer than two events, `size() - 2` would wrap
    // around.
    ASSERT_GE(events.size(), 4u);
    // Deltas keep their outer blanks exactly as streamed.
    EXPECT_EQ(events[events.size() - 2]["delta"], " part two ");
    EXPECT_EQ(events.back()["type"], "TEXT_MESSAGE_END");
}
