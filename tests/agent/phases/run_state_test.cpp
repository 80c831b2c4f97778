// The run state's plan position and duplicate detector, the agent limits, the phase records read from
// model replies, plan validation, and the pure helpers of the step loop.
#include <gtest/gtest.h>

#include "core/tovalin_r/agent_profile.h"
#include "core/tovalin_r/core/context/session_context.h"
#include "core/tovalin_r/phases/judging.h"
#include "core/tovalin_r/phases/plan_execution.h"
#include "core/tovalin_r/phases/run_state.h"

using namespace tovalin::agent;

namespace {

using Dup = std::pair<std::int64_t, bool>;

// Builds a plan whose steps keep the given ids and have actions such as "step 5". The ids are
// neither checked nor renumbered.
TaskPlan plan_of(std::initializer_list<std::int64_t> ids) {
    TaskPlan plan;
    plan.goal = "g";
    for (auto id : ids) {
        PlanStep s;
        s.step_id = id;
        s.action = "step " + std::to_string(id);
        plan.steps.push_back(s);
    }
    return plan;
}

}  // namespace

// The limits are checked when a run state is constructed, not when the config is filled in, so a
// bad config fails before a run can use it.
TEST(AgentConfig, RejectsLimitsBelowTheirBounds) {
    struct Case {
        void (*set)(AgentConfig&);
        const char* message;
    };
    // Each row breaks one limit and leaves the others at their defaults, so the exact message also
    // proves which limit was checked.
    const Case cases[] = {
        {[](AgentConfig& c) { c.max_react_per_step = 0; }, "max_react_per_step must be >= 1, got 0"},
        {[](AgentConfig& c) { c.max_replans = -1; }, "max_replans must be >= 0, got -1"},
        {[](AgentConfig& c) { c.max_consecutive_exec_failures = 0; }, "max_consecutive_exec_failures must be >= 1, got 0"},
        {[](AgentConfig& c) { c.max_duplicate_tool_calls = 0; }, "max_duplicate_tool_calls must be >= 1, got 0"},
        {[](AgentConfig& c) { c.max_session_contexts = 0; }, "max_session_contexts must be >= 1, got 0"},
    };
    for (const auto& c : cases) {
        AgentConfig config;
        c.set(config);
        try {
            AgentRunState state(config);
            // Reached only if the constructor accepted the bad value.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    AgentConfig zero_replans;
    // Zero is legal here, unlike for the other limits in the table: it means a run that may not
    // replan.
    zero_replans.max_replans = 0;
    EXPECT_NO_THROW(AgentRunState{zero_replans});
}

// The protocol is a check before each call and a record after it. The check returns the number
// this attempt has in a row of identical calls, and a flag that is false when the last recorded
// run of that call failed. Blocking takes both a high count and a true flag.
TEST(AgentRunState, DuplicateDetectorBlocksTheThirdIdenticalSuccessOnly) {
    const Json args{{"b", 2}, {"a", "ü"}};
    const Json reordered{{"a", "ü"}, {"b", 2}};
    {
        // Same result twice: the third identical call (key order aside) is to be blocked.
        AgentRunState s;
        // With nothing recorded yet the count is 1 and the flag is already true.
        EXPECT_EQ(s.check_duplicate_call("t", args), (Dup{1, true}));
        s.record_tool_result("t", args, true, "same");
        // The arguments come in another key order but give the same signature, so the count goes
        // on to 2.
        EXPECT_EQ(s.check_duplicate_call("t", reordered).first, 2);
        s.record_tool_result("t", reordered, true, "same");
        auto third = s.check_duplicate_call("t", args);
        EXPECT_EQ(third, (Dup{3, true}));
        // A blocked call is not recorded: the count keeps growing.
        EXPECT_EQ(s.check_duplicate_call("t", args).first, 4);
    }
    {
        // A changed result starts the count over.
        AgentRunState s;
        s.check_duplicate_call("t", args);
        s.record_tool_result("t", args, true, "one");
        s.check_duplicate_call("t", args);
        s.record_tool_result("t", args, true, "two");
        // The second result differed from the first, so the count went back to 1 and this check
        // makes it 2. Without the restart it would be 3.
        EXPECT_EQ(s.check_duplicate_call("t", args).first, 2);
    }
    {
        // A failed last run never blocks.
        AgentRunState s;
        // Three failures with the same text raise the count to 4, yet the flag stays false, so a
        // failing call may be tried again.
        for (int i = 0; i < 3; ++i) {
            s.check_duplicate_call("t", args);
            s.record_tool_result("t", args, false, "err");
        }
        EXPECT_EQ(s.check_duplicate_call("t", args), (Dup{4, false}));
    }
    {
        // Of an iteration's several calls only the last checked one is tracked.
        AgentRunState s;
        s.check_duplicate_call("a", args);
        // Checking "b" replaces "a" as the tracked call.
        s.check_duplicate_call("b", args);
        s.record_tool_result("a", args, false, "x");  // not the tracked signature: ignored
        // The count is 2 although no result for "b" was ever recorded: the check itself counts.
        // The flag is still true because the failure recorded for "a" did not touch it.
        EXPECT_EQ(s.check_duplicate_call("b", args), (Dup{2, true}));
    }
    // The signature is the tool name, a bar and the arguments as JSON with sorted keys. Non-ASCII
    // text stays as it is and is not escaped.
    EXPECT_EQ(AgentRunState::call_signature("t", reordered), "t|{\"a\": \"ü\", \"b\": 2}");
}

TEST(AgentRunState, PlanPositionMovesThroughStepsAndReplans) {
    AgentRunState s;
    s.task_plan = plan_of({1, 2});
    SessionContext ctx;
    ctx.session_id = "s";
    // No status has been set at this point, and the session still receives one PENDING for each
    // step.
    s.sync_plan_state(ctx);
    EXPECT_EQ(ctx._plan_statuses, (std::vector<PlanStepStatus>{PlanStepStatus::PENDING, PlanStepStatus::PENDING}));
    // The current step does not count as remaining: of two steps, one is left.
    EXPECT_EQ(s.remaining_plan_steps().size(), 1u);
    // Set only to show that advancing clears it, so that one step's results do not leak into the
    // next.
    s.step_accumulated_results = {"r"};
    s.advance_plan_step();
    EXPECT_EQ(s.plan_step_statuses, (std::vector<PlanStepStatus>{PlanStepStatus::DONE, PlanStepStatus::IN_PROGRESS}));
    EXPECT_TRUE(s.step_accumulated_results.empty());
    EXPECT_EQ(s.current_plan_step()->step_id, 2);
    EXPECT_TRUE(s.remaining_plan_steps().empty());
    // Advancing from the last step moves the index to 2, one past the end. From there the current
    // step is null, so callers must check the pointer.
    s.advance_plan_step();
    EXPECT_EQ(s.current_plan_step_idx, 2u);
    EXPECT_EQ(s.current_plan_step(), nullptr);
    EXPECT_EQ(s.to_plan_prompt_section(), "## Task Plan\n  [x] Step 1: step 1\n  [x] Step 2: step 2\n\nProgress: 2/2");

    // A replan starts over at the first step of the new plan and marks it IN_PROGRESS at once,
    // while the plan assigned directly above began with PENDING.
    s.reset_for_replan(plan_of({5, 6}));
    EXPECT_EQ(s.replan_count, 1);
    EXPECT_EQ(s.current_plan_step()->step_id, 5);
    EXPECT_EQ(s.plan_step_statuses[0], PlanStepStatus::IN_PROGRESS);
    // An empty plan uses up a replan as well: the count reaches 2, and `can_replan()` is false
    // from here on.
    s.reset_for_replan(TaskPlan{});
    EXPECT_EQ(s.current_plan_step(), nullptr);
    EXPECT_FALSE(s.can_replan());

    auto outcome = s.outcome();
    // The run still counts as having a plan, although the last one set has no steps.
    EXPECT_TRUE(outcome.has_plan);
    EXPECT_EQ(outcome.replan_count, 2);
}

TEST(AgentRunState, SerialisesAndReadsBackWithDefaultsForMissingKeys) {
    AgentRunState s;
    s.task_plan = plan_of({1});
    // Inserted out of order on purpose: the serialised list must come out sorted, so that equal
    // states give equal JSON.
    s.blocked_skills = {"b", "a"};
    s.execute_failures = 3;
    s.messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
    Json data = s.serialize();
    EXPECT_EQ(data["blocked_skills"], (Json{"a", "b"}));
    auto back = AgentRunState::deserialize(data);
    // Comparing the two serialised forms covers the fields that `serialize()` writes, and nothing
    // beyond them.
    EXPECT_EQ(back.serialize(), data);
    // Every key is missing here, so the state must come back from defaults alone instead of
    // throwing.
    auto empty = AgentRunState::deserialize(Json::object());
    EXPECT_EQ(empty.mode, IntentMode::AGENTIC);
    EXPECT_FALSE(empty.task_plan);
}

TEST(PhaseRecords, ReadModelRepliesWithLooseScalarsAndRejectWrongTypes) {
    // The flag is accepted as the string "true", and an unknown mode turns into AGENTIC instead of
    // failing.
    auto intent = IntentResult::from_json(Json{{"mode", "search"}, {"task", "find"}, {"intent_shifted", "true"}});
    EXPECT_EQ(intent.mode, IntentMode::AGENTIC);
    EXPECT_TRUE(intent.intent_shifted);
    // A missing task is an error at this level. Given the same reply, `recognize_intent` answers
    // with AGENTIC and the user's message.
    EXPECT_THROW(IntentResult::from_json(Json{{"mode", "direct"}}), std::invalid_argument);

    // Loose scalars are converted: the id "2" becomes 2, the reference 1.0 becomes 1, and a null
    // skill name means no skill.
    auto plan = TaskPlan::from_json(Json{{"goal", "g"},
                                         {"steps", Json::array({Json{{"step_id", "2"}, {"action", "a"}, {"skill_name", nullptr},
                                                                     {"input_from", Json::array({1.0})}}})}});
    EXPECT_EQ(plan.steps[0].step_id, 2);
    EXPECT_EQ(plan.steps[0].input_from, (std::vector<std::int64_t>{1}));
    EXPECT_FALSE(plan.steps[0].skill_name);
    // A step id has to be numeric as a whole, so "two" rejects the entire plan.
    EXPECT_THROW(TaskPlan::from_json(Json{{"goal", "g"}, {"steps", Json::array({Json{{"step_id", "two"}, {"action", "a"}}})}}),
                 std::invalid_argument);
    EXPECT_THROW(TaskPlan::from_json(Json{{"goal", 3}}), std::invalid_argument);

    struct Case {
        Json id;
        std::optional<std::int64_t> expected;
    };
    // The completed step id is read more loosely than a plan's step id: the first run of digits
    // counts, so "12b4" gives 12. Text without digits gives no id and does not throw.
    const Case cases[] = {{"step 2", 2}, {"no digits", std::nullopt}, {3, 3}, {"12b4", 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.dump());
        auto r = ReflectionResult::from_json(Json{{"decision", "continue"}, {"completed_step_id", c.id}});
        EXPECT_EQ(r.completed_step_id, c.expected);
    }
    // An unknown decision throws, whereas an unknown intent mode is mapped to a default.
    EXPECT_THROW(ReflectionResult::from_json(Json{{"decision", "maybe"}}), std::invalid_argument);
}

TEST(ValidatePlan, KeepsOnlyEarlierKnownReferencesAndRenumbersWithoutRemapping) {
    TaskPlan plan;
    plan.goal = "g";
    PlanStep a;
    a.step_id = 3;
    a.action = "a";
    // A step that refers to itself: the reference is dropped, since only earlier steps can supply
    // input.
    a.input_from = {3};
    PlanStep b;
    b.step_id = 7;
    b.action = "b";
    // Not among the known skills passed to `validate_plan`, so the name is cleared while the step
    // itself stays.
    b.skill_name = "ghost";
    // Id 3 belongs to an earlier step and is kept; id 9 belongs to no step and is dropped.
    b.input_from = {3, 9};
    PlanStep c;
    c.step_id = 8;
    c.action = "c";
    c.skill_name = "pdf";
    plan.steps = {a, b, c};
    validate_plan(plan, {"pdf"});
    EXPECT_EQ(plan.steps[0].step_id, 1);
    EXPECT_TRUE(plan.steps[0].input_from.empty());
    EXPECT_EQ(plan.steps[1].step_id, 2);
    // The steps are now numbered 1 to 3, but the kept reference still holds 3, the id its target
    // had before renumbering.
    EXPECT_EQ(plan.steps[1].input_from, (std::vector<std::int64_t>{3}));
    EXPECT_FALSE(plan.steps[1].skill_name);
    EXPECT_EQ(plan.steps[2].skill_name, "pdf");
}

TEST(StepLoopHelpers, LooksLikeErrorAndExecutionState) {
    // Blank output counts as an error, and so does an error word at the start in upper or lower
    // case, or a JSON object whose `ok` is false.
    for (const char* text : {"", "  ", "Error: x", "TRACEBACK (most recent", "exception", "Fatal", R"({"ok": false})"})
        EXPECT_TRUE(looks_like_error(text)) << text;
    // "no error here" passes because the word is not at the start, and a JSON array passes because
    // it has no `ok` field.
    for (const char* text : {"all good", R"({"ok": true})", "no error here", "[1, 2]"})
        EXPECT_FALSE(looks_like_error(text)) << text;

    ReflectOptions o;
    o.react_iteration = 5;
    o.react_budget_exhausted = true;
    o.replan_count = 2;
    EXPECT_EQ(execution_state_block(o), "## Execution State\n- React: 5/5 [EXHAUSTED]\n- Replan: 2/2 [EXHAUSTED]");
    // The iteration stays at 5 of 5, yet the mark disappears: for React it follows the flag alone.
    // For Replan it follows the count, 2 of 2 above and 0 of 2 here.
    o.react_budget_exhausted = false;
    o.replan_count = 0;
    // Six decisions, of which the block shows the last five, so "a" is missing.
    o.reflection_history = {"a", "b", "c", "d", "e", "f"};
    EXPECT_EQ(execution_state_block(o),
              "## Execution State\n- React: 5/5\n- Replan: 0/2\n- Previous decisions: b, c, d, e, f");
}

TEST(StepLoopHelpers, CutKeepsSystemMessagesAndDropsToolAnswersWhoseCallWasCut) {
    // Two system messages and five others. A tool message answers an earlier assistant call, and
    // chat APIs commonly refuse one whose call is absent, which is why a cut must not leave it at
    // the front.
    Json messages = Json::array({
        Json{{"role", "system"}, {"content", "s1"}},
        Json{{"role", "user"}, {"content", "u"}},
        Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array({Json{{"id", "c1"}}})}},
        Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "r1"}},
        Json{{"role", "tool"}, {"tool_call_id", "c1b"}, {"content", "r2"}},
        Json{{"role", "system"}, {"content", "s2"}},
        Json{{"role", "assistant"}, {"content", "done"}},
    });
    // The limit counts only the non-system messages. Of those, the last three are r1, r2 and
    // "done".
    Json cut = cut_messages(messages, 3);
    // The last three others start with two tool answers whose assistant call is gone: both go.
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[0]["content"], "s1");
    EXPECT_EQ(cut[1]["content"], "s2");
    EXPECT_EQ(cut[2]["content"], "done");
    // With a limit above the message count nothing is removed, not even r2, whose call id matches
    // no assistant message.
    EXPECT_EQ(cut_messages(messages, 20).size(), messages.size());
}

TEST(StepLoopHelpers, VisibleTextCollapsesBlanksAndDropsTheFinalAnswerPrefix) {
    // Runs of spaces and tabs shrink to one space, while the line break survives.
    EXPECT_EQ(visible_text("Final Answer:   the  word\there\nnext"), "the word here\nnext");
    EXPECT_EQ(visible_text("  plain  "), "plain");
    EXPECT_EQ(visible_text(""), "");
}

TEST(StepLoopHelpers, PlanStatusMarksDoneCurrentAndPendingSteps) {
    AgentRunState s;
    s.task_plan = plan_of({1, 2, 3});
    s.advance_plan_step();
    // Must come after the advance, which clears this list. Of the four results the last three are
    // shown, and the long one is cut from 300 to 200 characters.
    s.step_accumulated_results = {"a", "b", "c", std::string(300, 'x')};
    EXPECT_EQ(plan_status_text(s), "Goal: g\n- Step 1: step 1 [DONE]\n- Step 2: step 2 [IN PROGRESS] — partial results: b; c; " +
                                       std::string(200, 'x') + "\n- Step 3: step 3 [PENDING]");
}

TEST(AgentProfile, RendersItsSectionsButNotItsCapabilities) {
    AgentProfile p;
    p.core_truths = {"t"};
    p.vibe = "v";
    p.tone_examples = {{"flat", "alive"}};
    p.boundaries = {"b"};
    // Filled in only to prove that it does not appear in the rendered text.
    p.capabilities = {"pdf: reads"};
    EXPECT_EQ(p.to_prompt_section(),
              "## Agent Soul\nName: Tovalin-R\nRole: AI assistant with skill-based task execution\n\n### Core Truths\n- t\n\n"
              "### Vibe\nv\n\n### Tone Examples\n| Flat | Alive |\n| --- | --- |\n| flat | alive |\n\n### Boundaries\n- b");
    // Name and role come from defaults, and an empty section leaves no heading behind.
    AgentProfile bare;
    EXPECT_EQ(bare.to_prompt_section(), "## Agent Soul\nName: Tovalin-R\nRole: AI assistant with skill-based task execution");
}
