// The shape of run events: common keys, payload keys in their fixed order, keys that come and go, and
// the id and time stamp formats.
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tovalin_r/core/protocol/adapter.h"
#include "core/tovalin_r/core/protocol/run_emitter.h"
#include "middleware/utils/process_runner.h"
#include "utils/text.h"

namespace tovalin::agent {
namespace {

// Builds events with RunEmitter and inspects their JSON directly, with no sink in between.
// keys_of() returns the keys in the order the event holds them, so a comparison catches a
// misplaced key as well as a missing or extra one. Further tests cover the id and time stamp
// formats, partly by asking a python3 process, and the helpers for tool names and enumeration
// texts. The last test strings the builders together into one complete run and checks the sequence
// of types.
std::vector<std::string> keys_of(const Event& event) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : event.items()) keys.push_back(key);
    return keys;
}

// The session id is fixed so that tests can compare threadId with a literal, while each call draws
// a new run id.
RunEmitter make_emitter() {
    return RunEmitter(new_run_id(), "session-1", std::make_shared<AGUIProtocolAdapter>());
}

// The third group starts with 4, the UUID version, and the fourth with 8, 9, a or b, the variant
// bits. Upper-case hex digits do not match.
const std::regex kUuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(RunEvents, EveryBuilderWritesItsKeysInTableOrder) {
    const auto e = make_emitter();
    const std::vector<std::string> common = {"type", "runId", "threadId", "timestamp"};
    struct Case {
        Event event;
        std::string type;
        std::vector<std::string> payload;
    };
    const std::string mid = e.new_message_id();
    // Builders with optional keys appear twice. usage is present in both RUN_FINISHED events,
    // while contextTokens appears only when a count was passed and replan only when it is true.
    const Case cases[] = {
        {e.run_started("hi"), "RUN_STARTED", {"inputText"}},
        {e.run_finished("done", AgentFinishReason::FINAL_ANSWER), "RUN_FINISHED", {"outputText", "reason", "usage"}},
        {e.run_finished("done", AgentFinishReason::FINAL_ANSWER, Json{{"total_tokens", 3}}, 120),
         "RUN_FINISHED",
         {"outputText", "reason", "usage", "contextTokens"}},
        {e.run_error("boom"), "RUN_ERROR", {"message"}},
        {e.intent_recognized("agentic", "t"), "INTENT_RECOGNIZED", {"mode", "task"}},
        {e.plan_generated("g", Json::array()), "PLAN_GENERATED", {"goal", "steps"}},
        {e.plan_generated("g", Json::array(), true), "PLAN_GENERATED", {"goal", "steps", "replan"}},
        {e.step_started(1, "direct_reply"), "STEP_STARTED", {"step", "name"}},
        {e.step_finished(1, StepStatus::FINALIZE), "STEP_FINISHED", {"step", "status"}},
        {e.text_message_start(mid), "TEXT_MESSAGE_START", {"messageId", "role"}},
        {e.text_delta(mid, "x"), "TEXT_MESSAGE_CONTENT", {"messageId", "delta"}},
        {e.text_message_end(mid), "TEXT_MESSAGE_END", {"messageId"}},
        {e.tool_call_start(2, "c1", "pdf", Json{{"skill_name", "pdf"}}), "TOOL_CALL_START",
         {"step", "toolCallId", "toolName", "arguments"}},
        {e.tool_call_result(2, "c1", "pdf", "{}"), "TOOL_CALL_RESULT", {"step", "toolCallId", "toolName", "result"}},
        {e.reflection_result("continue", "ok"), "REFLECTION_RESULT",
         {"decision", "reason", "completedStepId", "nextStepHint"}},
        {e.user_input_requested("which file?"), "USER_INPUT_REQUESTED", {"question"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The common keys come first, then the payload: RUN_ERROR has to read type, runId,
        // threadId, timestamp, message.
        auto expected = common;
        expected.insert(expected.end(), c.payload.begin(), c.payload.end());
        EXPECT_EQ(keys_of(c.event), expected);
        EXPECT_EQ(c.event["type"], c.type);
        EXPECT_EQ(c.event["runId"], e.run_id());
        EXPECT_EQ(c.event["threadId"], "session-1");
    }
}

TEST(RunEvents, ValuesThatMayBeAbsentAreNullNotMissing) {
    const auto e = make_emitter();
    const auto finished = e.run_finished("", AgentFinishReason::MAX_ITERATIONS);
    EXPECT_TRUE(finished["usage"].is_null());
    // The text on the wire is not the enumerator's name in lower case, so it is pinned here as a
    // literal.
    EXPECT_EQ(finished["reason"], "max_iterations_reached");
    // Unlike usage, an unknown context count leaves its key out altogether.
    EXPECT_FALSE(finished.contains("contextTokens"));
    // A known count of zero is still known.
    EXPECT_EQ(e.run_finished("", AgentFinishReason::ERROR, std::nullopt, 0)["contextTokens"], 0);

    const auto reflection = e.reflection_result("replan", "wrong way");
    EXPECT_TRUE(reflection["completedStepId"].is_null());
    EXPECT_TRUE(reflection["nextStepHint"].is_null());
    const auto with_values = e.reflection_result("continue", "ok", 2, "next");
    EXPECT_EQ(with_values["completedStepId"], 2);
    EXPECT_EQ(with_values["nextStepHint"], "next");

    // A false flag is left out rather than written as false, so a consumer has to treat a missing
    // replan as not replanned.
    EXPECT_FALSE(e.plan_generated("g", Json::array(), false).contains("replan"));
    EXPECT_EQ(e.plan_generated("g", Json::array(), true)["replan"], true);
    EXPECT_EQ(e.text_message_start("m")["role"], "assistant");
}

TEST(RunEvents, IdsAreFreshLowerCaseUuid4AndTimestampsArePythonIsoUtc) {
    const auto e = make_emitter();
    // The set starts with the run id, so 50 message ids bring it to 51 only if they differ from
    // each other and from the run id.
    std::set<std::string> ids{e.run_id()};
    for (int i = 0; i < 50; ++i) {
        const auto id = e.new_message_id();
        EXPECT_TRUE(std::regex_match(id, kUuid4)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 51u);
    EXPECT_TRUE(std::regex_match(e.run_id(), kUuid4));

    // The fraction is either absent or exactly six digits, and UTC is written as +00:00, not as Z.
    const std::regex iso(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00$)");
    const std::string stamp = e.run_started("x")["timestamp"];
    EXPECT_TRUE(std::regex_match(stamp, iso)) << stamp;
}

// Python's datetime reads each stamp back and writes it out unchanged: the same text consumers
// written in Python produce and expect.
TEST(RunEvents, TimestampsRoundTripThroughPythonsIsoformat) {
    const auto python = skill::find_program("python3");
    if (!python) GTEST_SKIP() << "python3 is not installed";
    const auto e = make_emitter();
    skill::ProcessSpec spec;
    // With -c, sys.argv[0] is "-c" itself, so the stamps appended below are what the script sees
    // as sys.argv[1:].
    spec.argv = {python->string(), "-c",
                 "import sys, datetime\n"
                 "for s in sys.argv[1:]:\n"
                 "    d = datetime.datetime.fromisoformat(s)\n"
                 "    assert d.utcoffset() == datetime.timedelta(0), s\n"
                 "    print(d.isoformat())\n"};
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        const std::string stamp = e.step_started(i, "x")["timestamp"];
        spec.argv.push_back(stamp);
        // print() ends each stamp with a newline, so the expected text grows by the same line in
        // the same order.
        expected += stamp + "\n";
    }
    // A whole second has no fraction, as isoformat writes it.
    const auto whole = std::chrono::sys_days(std::chrono::year(2026) / 3 / 17) + std::chrono::hours(6) + std::chrono::minutes(5) +
                       std::chrono::seconds(9);
    // Stamps from the clock almost never fall on a whole second, so this one is built by hand. 6
    // h, 5 min and 9 s must come out as 06:05:09, padded to two digits and without ".000000".
    spec.argv.push_back(utils::iso8601_utc(whole));
    expected += "2026-03-17T06:05:09+00:00\n";
    // Bounds the wait, so that a hanging interpreter cannot block the whole test run.
    spec.timeout = std::chrono::seconds(20);
    const auto result = skill::run_process_sync(spec);
    // A stamp that Python cannot parse, or one with another offset, ends the script with a
    // non-zero exit code. The output would then be incomplete, so the test stops here and shows
    // stderr.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, expected);
}

TEST(RunEvents, PlanStepsKeepTheirSixSnakeCaseKeys) {
    const auto e = make_emitter();
    // The arguments follow the key order checked below. The first step names a skill and needs no
    // earlier result; the second has no skill and takes its input from step 1.
    const Json steps = Json::array({plan_step_map(1, "fetch", "a page", std::string("web_search"), "get it", {}),
                                    plan_step_map(7, "sum up", "", std::nullopt, "", {1})});
    const auto event = e.plan_generated("goal", steps);
    // The keys inside a step are snake_case, while those of the event around it are camelCase, as
    // in toolCallId.
    EXPECT_EQ(keys_of(event["steps"][0]),
              (std::vector<std::string>{"step_id", "action", "expected_output", "skill_name", "skill_request",
                                        "input_from"}));
    // A step without a skill keeps the key with null, so all six keys are there in either case.
    EXPECT_TRUE(event["steps"][1]["skill_name"].is_null());
    EXPECT_EQ(event["steps"][1]["step_id"], 7);  // ids are the model's, never renumbered here
    EXPECT_EQ(event["steps"][1]["input_from"], Json::array({1}));
}

TEST(RunEvents, ToolNameOfExecuteSkillIsItsSkillNameWheneverTheKeyExists) {
    struct Case {
        const char* tool;
        Json args;
        const char* expected;
    };
    // The presence of the key decides, not its value: an empty skill_name gives an empty name,
    // while a missing one falls back to the tool's own name. Only execute_skill looks into its
    // arguments, so search_skill with a skill_name is still shown as search_skill.
    const Case cases[] = {
        {"execute_skill", Json{{"skill_name", "pdf"}, {"request", "read it"}}, "pdf"},
        {"execute_skill", Json{{"skill_name", ""}, {"request", "r"}}, ""},
        {"execute_skill", Json{{"request", "r"}}, "execute_skill"},
        {"execute_skill", Json::object(), "execute_skill"},
        {"search_skill", Json{{"skill_name", "pdf"}}, "search_skill"},
        {"web_search", Json{{"query", "q"}}, "web_search"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(tool_display_name(c.tool, c.args), c.expected);
    }
}

TEST(RunEvents, EnumerationsReadBackTheirTexts) {
    // Walks the enumerators by number from 0, so AWAITING_USER_INPUT has to stay the last one for
    // the loop to cover them all.
    for (int i = 0; i <= static_cast<int>(PhaseSignalType::AWAITING_USER_INPUT); ++i) {
        const auto signal = static_cast<PhaseSignalType>(i);
        const auto text = std::string(to_string(signal));
        std::string upper = text;
        // toupper() is undefined for negative values, which a plain char can hold; hence the cast
        // to unsigned char.
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // A phase signal and its event type share one word, lower case for the signal and upper
        // case on the wire. Both directions of the conversion depend on that.
        EXPECT_EQ(to_string(to_event_type(signal)), upper);
        EXPECT_EQ(phase_signal_type_from_string(text), signal);
        EXPECT_EQ(agui_event_type_from_string(upper), to_event_type(signal));
    }
    // This text cannot be derived from the name of its enumerator, so a change to either side
    // would show here.
    EXPECT_EQ(agent_finish_reason_from_string("execute_skill_prompt_user"), AgentFinishReason::ERROR_POLICY_PROMPT);
    EXPECT_EQ(plan_step_status_from_string("in_progress"), PlanStepStatus::IN_PROGRESS);
    EXPECT_EQ(run_status_from_string("error"), RunStatus::ERROR);
    // An unknown text gives nullopt, not a default value. "finished" is a plausible word but no
    // step status.
    EXPECT_EQ(step_status_from_string("finished"), std::nullopt);
    EXPECT_EQ(agui_event_type_from_string("run_started"), std::nullopt);  // the wire names are upper case
}

// The worked agentic example: a one-step plan, one skill call, then "Final Answer:", reflection
// "continue". The step number 2 is finished twice; consumers must accept that.
TEST(RunEvents, WorkedAgenticExampleHasTheDocumentedSequence) {
    const auto e = make_emitter();
    std::vector<Event> run;
    run.push_back(e.run_started("summarise report.pdf"));
    run.push_back(e.intent_recognized("agentic", "summarise report.pdf"));
    run.push_back(e.plan_generated("summary", Json::array({plan_step_map(1, "read", "text", "pdf", "read it", {})})));
    // The name holds the plan step and the iteration, while the number runs on: the second
    // iteration of plan step 1 is step 2.
    run.push_back(e.step_started(1, "step_1_iter_1"));
    const Json args = {{"skill_name", "pdf"}, {"request", "read report.pdf"}};
    // Start and result must show the same name, so both derive it from the same arguments; here
    // execute_skill becomes "pdf".
    run.push_back(e.tool_call_start(1, "c1", tool_display_name("execute_skill", args), args));
    run.push_back(e.tool_call_result(1, "c1", tool_display_name("execute_skill", args), R"({"ok": true})"));
    run.push_back(e.step_finished(1, StepStatus::CONTINUE));
    run.push_back(e.step_started(2, "step_1_iter_2"));
    const auto m1 = e.new_message_id();
    run.push_back(e.text_message_start(m1));
    run.push_back(e.text_delta(m1, "It says hello."));
    run.push_back(e.text_message_end(m1));
    run.push_back(e.step_finished(2, StepStatus::DONE));
    run.push_back(e.reflection_result("continue", "done", 1, std::nullopt));
    run.push_back(e.step_finished(2, StepStatus::FINALIZE));
    // The closing answer is a message of its own with a new id, separate from the text of the
    // second iteration.
    const auto m2 = e.new_message_id();
    run.push_back(e.text_message_start(m2));
    run.push_back(e.text_delta(m2, "The report says hello."));
    run.push_back(e.text_message_end(m2));
    // outputText repeats only the second message. An accumulator prefers it; from the messages
    // alone the text would be "It says hello.\nThe report says hello."
    run.push_back(e.run_finished("The report says hello.", AgentFinishReason::FINAL_ANSWER, Json{{"total_tokens", 9}}, 77));

    const std::vector<std::string> expected = {
        "RUN_STARTED",        "INTENT_RECOGNIZED",  "PLAN_GENERATED",       "STEP_STARTED",     "TOOL_CALL_START",
        "TOOL_CALL_RESULT",   "STEP_FINISHED",      "STEP_STARTED",         "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
        "TEXT_MESSAGE_END",   "STEP_FINISHED",      "REFLECTION_RESULT",    "STEP_FINISHED",    "TEXT_MESSAGE_START",
        "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "RUN_FINISHED"};
    // The loop below indexes both vectors with one counter, so unequal lengths have to stop the
    // test first.
    ASSERT_EQ(run.size(), expected.size());
    for (std::size_t i = 0; i < run.size(); ++i) EXPECT_EQ(run[i]["type"], expected[i]) << i;
    EXPECT_EQ(run[4]["toolName"], "pdf");
    EXPECT_EQ(run[5]["toolName"], "pdf");
    EXPECT_EQ(run[4]["arguments"]["skill_name"], "pdf");  // the argument map travels unchanged
    // Events 11 and 13 are the two finishes of step 2, with the reflection between them. Only the
    // status tells them apart: done first, then finalize.
    EXPECT_EQ(run[11]["step"], 2);
    EXPECT_EQ(run[13]["step"], 2);
    EXPECT_EQ(run[13]["status"], "finalize");
    EXPECT_EQ(run.back()["contextTokens"], 77);
}

}  // namespace
}  // namespace tovalin::agent
