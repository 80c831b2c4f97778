// The executor's own rules (completion check, stops, notices, step reports, outcomes, cancellation)
// with the real LLM client against the fake OpenAI-compatible server and a scripted tool bridge.
#include "core/skill/skill_executor.h"

#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "executor_fixture_helper.h"
#include "middleware/llm/llm_errors.h"
#include "middleware/utils/process_runner.h"
#include "support/run_async.h"
#include "utils/text.h"

namespace tovalin::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using F = FakeOpenAIServer;
using skill::SkillExecutionOutcome;
using skill::SkillStep;

// Turns a plain function into the coroutine handler the scripted bridge expects, for tests whose
// tools have nothing to wait for. The function is kept by value, so the handler can outlive the
// expression that made it.
ScriptedBridge::Handler answer(std::function<SkillExecutionOutcome(const ScriptedBridge::Call&)> f) {
    return [f](const ScriptedBridge::Call& c) -> asio::awaitable<SkillExecutionOutcome> { co_return f(c); };
}

// Collects, in message order, the user messages that begin with the prefix. The type check comes
// before get, which would throw on content that is not a string.
std::vector<std::string> notices(const ordered_json& messages, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (m["role"] == "user" && m["content"].is_string() && m["content"].get<std::string>().starts_with(prefix))
            out.push_back(m["content"]);
    return out;
}

using SkillExecutorLoop = ExecutorTest;

TEST_F(SkillExecutorLoop, ACompletionClaimNeedsEvidence) {
    // The handler writes the file itself whatever arguments the call carries, so the evidence the
    // executor finds is a real file and not just the success text.
    auto executor = make_executor(answer([this](const ScriptedBridge::Call&) {
        write_file(run_dir / "out" / "report.md", "# Report");
        return bridge_outcome("file_create", "SUCCESS: Created file " + (run_dir / "out" / "report.md").string());
    }));
    server.reply_text("Final Answer: done already");  // the named file is not there: not verified
    server.reply(F::completion(std::nullopt, {fake_call("c1", "file_create", {{"path", "out/report.md"}, {"content", "# Report"}})},
                               "tool_calls"));
    // An empty reply without tool calls also ends the run, now that the file exists. With no text
    // to pass on, the response is made from the turn count: the refused claim, the call and this
    // reply make 3.
    server.reply_text("");
    std::vector<SkillStep> steps;
    auto result = run_async(executor->execute(skill_named("report_maker"), "write a report to out/report.md", ordered_json{{"request", "write"}},
                                              run_dir, std::string("session"),
                                              [&](SkillStep e) -> asio::awaitable<void> {
                                                  steps.push_back(e);
                                                  co_return;
                                              }));
    ASSERT_TRUE(result.outcome.success) << result.outcome.to_json().dump();
    EXPECT_EQ(result.outcome.result["final_response"], "Task completed in 3 turns.");
    EXPECT_EQ(result.outcome.skill_name, "report_maker");
    EXPECT_EQ(result.outcome.result["execution_summary"]["created_files"],
              (ordered_json{(run_dir / "out" / "report.md").string()}));
    EXPECT_EQ(result.generated_code, "");

    const auto second = request_messages(1);
    EXPECT_EQ(notices(second, "[System] VERIFICATION_FAILED"),
              std::vector<std::string>{"[System] VERIFICATION_FAILED: You claimed completion, but required artifact/observable "
                                       "progress is not verified in physical workspace. Re-check files and finish with concrete "
                                       "evidence."});
    // The refused claim stays in the history at index 2, with the notice behind it. That is why
    // the next assistant message is found at 4 and its tool message at 5 in the third request.
    EXPECT_EQ(second[2], (ordered_json{{"role", "assistant"}, {"content", "Final Answer: done already"}}));

    // The call reached the bridge with the run folder and its own environment; its message keeps the
    // arguments as one-line JSON and its observation goes back as the tool message.
    ASSERT_EQ(calls->size(), 1u);
    EXPECT_EQ(calls->at(0).workspace, run_dir);
    // Compares the whole map: before an artifact is known, the workspace root is the one variable
    // passed.
    EXPECT_EQ(calls->at(0).env, (std::map<std::string, std::string>{{"WORKSPACE_ROOT", run_dir.string()}}));
    const auto third = request_messages(2);
    const auto& assistant = third[4];
    EXPECT_EQ(assistant["tool_calls"][0]["function"]["arguments"], "{\"path\": \"out/report.md\", \"content\": \"# Report\"}");
    const auto observation = utils::json_parse(third[5]["content"].get<std::string>()).value_or(ordered_json());
    EXPECT_EQ(third[5]["tool_call_id"], "c1");
    EXPECT_EQ(observation["task_signal"], "strong");

    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].step_number, 1);
    EXPECT_EQ(steps[0].tool_name, "file_create");
    EXPECT_EQ(steps[0].status, "success");
    EXPECT_EQ(steps[0].signal, "strong");

    // A request that asks for no file ends with the claim (the file an earlier run left is its input).
    server.reply_text("Final Answer: the report has three sections");
    // Uses the same executor again. The query names a file that exists, but it asks a question
    // about it, so the claim is accepted at once.
    result = run_async(executor->execute(skill_named("report_maker"), "how many sections does out/report.md have?", nullptr, run_dir));
    ASSERT_TRUE(result.outcome.success);
    EXPECT_EQ(result.outcome.result["final_response"], "Final Answer: the report has three sections");
    // The first run reported one step. Zero here shows that each execution starts its own count
    // and that this one called no tool.
    EXPECT_EQ(executor->step_counter(), 0);
}

// What each kind of run ends with: the claim is judged by what this run did, not by what the run
// folder held before it.
TEST_F(SkillExecutorLoop, OutcomesFollowWhatTheRunDid) {
    // The two flags steer the scripted tool and success is the expected verdict: calls_fail makes
    // each call report an error, and writes_output makes it leave totals.csv in the run folder.
    struct Case {
        const char* name;
        const char* query;
        bool calls_fail;
        bool writes_output;
        bool success;
    };
    // The pairs differ in one thing at a time. The tracked-changes question fails when its calls
    // fail and passes when they work; the totals request fails without totals.csv and passes with
    // it, though its call reports success both times.
    const Case cases[] = {
        {"every call failed, input present", "convert input.docx to plain text in out.txt", true, false, false},
        {"every call failed, answer-only request", "check whether input.docx has tracked changes", true, false, false},
        {"claimed file never written", "put the totals of input.docx into totals.csv", false, false, false},
        {"answer-only request", "check whether input.docx has tracked changes", false, false, true},
        {"real output written", "put the totals of input.docx into totals.csv", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, so a file written for one can't count as output in
        // another.
        const fs::path dir = home() / "runs" / c.name;
        fs::create_directories(dir);
        write_file(dir / "input.docx", "PK input");
        skill::SkillExecutorOptions options;
        // Three turns are just enough for a call, a refused claim and one last call.
        options.max_turns = 3;
        // The case and the folder are captured by value because the factory and its handler are
        // stored away in the options. The call log is shared with the fixture.
        options.bridge_factory = [this, c, dir](const skill::SkillConfig&, std::shared_ptr<skill::PolicyManager>) {
            return std::make_unique<ScriptedBridge>(calls, answer([c, dir](const ScriptedBridge::Call&) {
                // A failed Python run still leaves the sandbox's runner file behind.
                write_file(dir / "__runner__.py", "print(1)");
                if (c.writes_output) write_file(dir / "totals.csv", "a,1");
                if (c.calls_fail)
                    return bridge_outcome("python_repl", "ERROR: python-docx is not installed", false,
                                          std::string("python-docx is not installed"));
                return bridge_outcome("python_repl", "STDOUT: no tracked changes");
            }));
        };
        skill::SkillExecutor executor(config(), client, std::move(options));
        // A call, a claim, and (when the claim is refused) a last call at the turn limit.
        auto python_call = [&](int t) {
            server.reply(F::completion(std::nullopt, {fake_call("p" + std::to_string(t), "python_repl", {{"code", "run(" + std::to_string(t) + ")"}})},
                                       "tool_calls"));
        };
        python_call(1);
        server.reply_text("Final Answer: done");
        // The third reply is queued just for cases whose claim is refused. A successful case ends
        // after two requests, and a leftover reply would be served to the next case, which uses
        // the same server.
        if (!c.success) python_call(2);
        const auto result = run_async(executor.execute(skill_named("docx"), c.query, nullptr, dir));
        EXPECT_EQ(result.outcome.success, c.success) << result.outcome.to_json().dump();
        if (c.success) EXPECT_EQ(result.outcome.result["final_response"], "Final Answer: done");
        else EXPECT_EQ(result.outcome.error, "Execution exceeded maximum turns (3)");
    }
}

// A call that swaps the run folder for a link to the home ends the run before anything else reaches
// the folder; a run folder that already is a link never starts.
TEST_F(SkillExecutorLoop, ARunFolderSwappedForALinkEndsTheRun) {
    const fs::path home_victim = home() / "victim";
    fs::create_directories(home_victim);
    auto executor = make_executor(answer([&](const ScriptedBridge::Call&) {
        // The real folder is moved aside rather than deleted, and the link takes over its exact
        // path, so code that checks nothing but the path's existence would notice no difference.
        fs::rename(run_dir, run_dir.string() + ".orig");
        fs::create_directory_symlink(home_victim, run_dir);
        return bridge_outcome("bash", "STDOUT: swapped");
    }));
    // The second call is queued so that a run that carried on would show up as a second entry in
    // the call log.
    for (int t = 1; t <= 2; ++t)
        server.reply(F::completion(std::nullopt, {fake_call("b" + std::to_string(t), "bash", {{"command", "ls"}})}, "tool_calls"));
    const auto result = run_async(executor->execute(skill_named("report_maker"), "list the files", nullptr, run_dir));
    EXPECT_FALSE(result.outcome.success);
    EXPECT_EQ(result.outcome.error, "The run folder " + run_dir.string() + " was replaced or moved by a tool call: the run ends.");
    EXPECT_EQ(calls->size(), 1u);  // the second call never ran

    // The link is still in place from the first run, so this execution is refused before a tool is
    // called and the call count stays at one.
    const auto again = run_async(executor->execute(skill_named("report_maker"), "list the files", nullptr, run_dir));
    EXPECT_FALSE(again.outcome.success);
    // rfind with position 0 can match at the start alone, which makes this a test for the
    // beginning of the message.
    EXPECT_EQ(again.outcome.error->rfind("The run folder " + run_dir.string() + " is not a plain folder", 0), 0u) << *again.outcome.error;
    EXPECT_EQ(calls->size(), 1u);
    // The link's target stayed empty: neither run wrote anything through it.
    EXPECT_TRUE(fs::is_empty(home_victim));
}

TEST_F(SkillExecutorLoop, TheFourthIdenticalCallStopsTheRun) {
    auto executor = make_executor(answer([](const ScriptedBridge::Call&) { return bridge_outcome("read_file", "alpha bravo"); }));
    const ordered_json args1{{"path", "a.txt"}, {"start_line", 1}};
    const ordered_json args2{{"start_line", 1}, {"path", "a.txt"}};  // same arguments, other order
    // Two of the four equal calls come in the first turn and two in the second, so the count has
    // to carry over between turns and ignore the order of the keys.
    server.reply(F::completion(std::nullopt, {fake_call("r1", "read_file", args1), fake_call("r2", "read_file", args2)}, "tool_calls"));
    server.reply(F::completion(std::nullopt, {fake_call("r3", "read_file", args1), fake_call("r4", "read_file", args2),
                                              fake_call("r5", "list_dir", ordered_json::object())},
                               "tool_calls"));
    const auto result = run_async(executor->execute(skill_named("s"), "q", nullptr, run_dir));
    ASSERT_FALSE(result.outcome.success);
    EXPECT_EQ(result.outcome.error, "Stopped due to repeated identical tool calls");
    EXPECT_EQ(result.outcome.error_type, skill::ErrorType::EXECUTION_ERROR);
    EXPECT_EQ(result.outcome.result["final_response"], "");
    const auto& detail = *result.outcome.error_detail;
    EXPECT_EQ(detail["turn_count"], 2);
    // All five requested calls are counted, but r4 stops the run before it is executed and r5 is
    // never reached, so three observations exist.
    EXPECT_EQ(detail["tool_calls"], 5);
    EXPECT_EQ(detail["observation_stats"]["total"], 3);
    EXPECT_EQ(calls->size(), 3u);  // neither the fourth nor the call after it ran
    EXPECT_EQ(server.bodies().size(), 2u);

    // Scratchpad updates count too, across turns; three do not stop.
    calls->clear();
    const ordered_json note{{"content", "remember X"}};
    server.reply(F::completion(std::nullopt, {fake_call("s1", "update_scratchpad", note), fake_call("s2", "update_scratchpad", note),
                                              fake_call("s3", "update_scratchpad", note)},
                               "tool_calls"));
    server.reply(F::completion(std::nullopt, {fake_call("s4", "update_scratchpad", note)}, "tool_calls"));
    const auto pad = run_async(executor->execute(skill_named("s"), "q", nullptr, run_dir));
    EXPECT_EQ(pad.outcome.error, "Stopped due to repeated identical tool calls");
    // The executor handles scratchpad updates itself; they never reach the bridge, yet they count
    // as repeated calls.
    EXPECT_TRUE(calls->empty());
    // The server keeps recording across runs: requests 0 and 1 belong to the first run, so index 3
    // is the second request of this one.
    const auto second = request_messages(3);
    EXPECT_EQ(second.back()["content"], "Scratchpad updated. Current notes:\n[Turn 1] remember X\n[Turn 1] remember X\n[Turn 1] remember X");
    EXPECT_NE(second[0]["content"].get<std::string>().find("## Scratchpad (persistent notes - NEVER ignore these)"), std::string::npos);
}

TEST_F(SkillExecutorLoop, EquivalentStatesStopAfterTheStallNotice) {
    // Every call answers the same "ok", so the calls leave nothing behind that could tell one
    // state from the next.
    auto executor = make_executor(answer([](const ScriptedBridge::Call& c) { return bridge_outcome(c.name, "ok"); }));
    std::vector<ordered_json> calls_in_reply = {fake_call("p", "python_repl", {{"code", "print(1)"}}),
                                                fake_call("l", "list_dir", {{"path", "."}})};
    // The echo numbers keep the commands different, so the rule for identical calls can't be what
    // ends the run. With the two calls before them there are eight in a single reply.
    for (int i = 0; i < 6; ++i) calls_in_reply.push_back(fake_call("b" + std::to_string(i), "bash", {{"command", "echo " + std::to_string(i)}}));
    server.reply(F::completion(std::nullopt, calls_in_reply, "tool_calls"));
    const auto result = run_async(executor->execute(skill_named("s"), "q", nullptr, run_dir));
    EXPECT_EQ(result.outcome.error, "Stopped due to repeated equivalent execution states");
    // Calls 3, 4, 5 and 6 give equal states, but the sixth also brings the second stall notice, which
    // skips the state check: the stop comes with the seventh.
    EXPECT_EQ(calls->size(), 7u);
}

TEST_F(SkillExecutorLoop, StallNoticeAfterEveryThirdCallWithoutProgress) {
    int n = 0;
    // Each call answers with a new item number, so the states differ and the run isn't ended for
    // equivalent states before the notice can be checked.
    auto executor = make_executor(answer([&n](const ScriptedBridge::Call&) { return bridge_outcome("bash", "STDOUT: item" + std::to_string(++n)); }));
    std::vector<ordered_json> reply;
    // Four calls are enough for the notice after the third and too few for another after the
    // sixth, so exactly one is expected.
    for (int i = 0; i < 4; ++i) reply.push_back(fake_call("b" + std::to_string(i), "bash", {{"command", "echo " + std::to_string(i)}}));
    server.reply(F::completion(std::nullopt, reply, "tool_calls"));
    write_file(run_dir / "x.txt", "");
    server.reply_text("Final Answer: ok");
    const auto result = run_async(executor->execute(skill_named("s"), "q", nullptr, run_dir));
    ASSERT_TRUE(result.outcome.success);
    const auto stalled = notices(request_messages(1), "[System] PROGRESS_STALLED");
    ASSERT_EQ(stalled.size(), 1u);
    EXPECT_EQ(stalled[0],
              "[System] PROGRESS_STALLED: No effective progress detected. Before continuing, run workspace reconnaissance:\n"
              "1. Call list_dir to check current file state\n2. If editing code, read_file to verify imports/dependencies\n"
              "3. Then retry with corrected approach.");
    // The notice follows the third tool message.
    const auto messages = request_messages(1);
    // Counts the tool messages up to the notice. It must stand between the answers to the third
    // and fourth calls, although all four calls came in one reply.
    std::size_t tools_before = 0;
    for (const auto& m : messages) {
        if (m["role"] == "tool") ++tools_before;
        if (m["role"] == "user" && m["content"].get<std::string>().starts_with("[System] PROGRESS_STALLED")) break;
    }
    EXPECT_EQ(tools_before, 3u);
}

TEST_F(SkillExecutorLoop, BridgeFailuresCallbacksAndStepNumbers) {
    // Written as a coroutine of its own because it has to throw: the exception leaves through the
    // awaitable, as it would from a real bridge, and must become an observation instead of ending
    // the run.
    auto executor = make_executor([](const ScriptedBridge::Call& c) -> asio::awaitable<SkillExecutionOutcome> {
        if (c.name == "python_repl") throw std::invalid_argument("Tool arguments are not JSON");
        co_return bridge_outcome(c.name, "STDOUT: hello world");
    });
    write_file(run_dir / "keep.txt", "");
    // The scratchpad update comes first on purpose: it is answered at message 3 but reports no
    // step, so the Python call is step 1 while its tool message is at 4.
    server.reply(F::completion(std::nullopt, {fake_call("n", "update_scratchpad", {{"content", "plan"}}),
                                              fake_call("p", "python_repl", {{"code", "print('x')"}}),
                                              fake_call("b", "bash", {{"command", "echo hi"}})},
                               "tool_calls"));
    server.reply_text("Final Answer: done");
    std::vector<SkillStep> steps;
    const auto result = run_async(executor->execute(skill_named("s"), "q", nullptr, run_dir, std::nullopt,
                                                    [&](SkillStep e) -> asio::awaitable<void> {
                                                        steps.push_back(e);
                                                        // The event is stored before the throw. The second
                                                        // step still arrives and the run still succeeds, so
                                                        // a failing callback does no harm to the execution.
                                                        if (steps.size() == 1) throw std::runtime_error("UI went away");
                                                        co_return;
                                                    }));
    ASSERT_TRUE(result.outcome.success);
    // The code is taken from the call's arguments, so it is there even though the bridge threw.
    EXPECT_EQ(result.generated_code, "print('x')");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].step_number, 1);
    EXPECT_EQ(steps[0].tool_name, "python_repl");
    EXPECT_EQ(steps[0].status, "unknown");
    EXPECT_EQ(steps[0].signal, "none");
    EXPECT_EQ(steps[0].summary, "PHYSICAL_EXECUTION_ERROR: Tool arguments are not JSON");
    EXPECT_EQ(steps[1].step_number, 2);
    EXPECT_EQ(steps[1].status, "success");

    const auto messages = request_messages(1);
    const auto obs = utils::json_parse(messages[4]["content"].get<std::string>()).value_or(ordered_json());
    EXPECT_EQ(obs, (ordered_json{{"tool_call_id", "p"},
                                 {"status", "error"},
                                 {"summary", "PHYSICAL_EXECUTION_ERROR: Tool arguments are not JSON"},
                                 {"state_delta", ordered_json::object()},
                                 {"raw", {{"error", "Tool arguments are not JSON"}}},
                                 {"generated_code", "print('x')"}}));
    // The call that threw counts in the total but in neither of the other two numbers, which is
    // why 1 and 0 don't add up to 2.
    EXPECT_EQ(result.outcome.result["execution_summary"]["observation_stats"],
              (ordered_json{{"total", 2}, {"success", 1}, {"error", 0}}));
}

TEST_F(SkillExecutorLoop, TheTurnLimitEndsPartialOrVerified) {
    // The same thirty calls are played twice. Without a new file the run ends as partial; with one
    // that appears during the run it ends as completed.
    for (const bool leave_file : {false, true}) {
        SCOPED_TRACE(leave_file);
        const fs::path dir = home() / (leave_file ? "run_with_file" : "run_empty");
        fs::create_directories(dir);
        // A file that was there before the run is not its output.
        write_file(dir / "before.txt", "");
        int n = 0;
        auto executor = make_executor(answer([&n, &dir, leave_file](const ScriptedBridge::Call&) {
            // n is raised after this test, so it equals 10 during the eleventh call: out.txt
            // appears well inside the run and can't be mistaken for a file that was there before.
            if (leave_file && n == 10) write_file(dir / "out.txt", "x");
            return bridge_outcome("bash", "STDOUT: value" + std::to_string(++n));
        }));
        // The server's record grows over both passes, so the requests of this one are found by an
        // offset: 0 in the first pass and 30 in the second.
        const std::size_t before = server.bodies().size();
        for (int t = 1; t <= 30; ++t)
            server.reply(F::completion(std::nullopt, {fake_call("c" + std::to_string(t), "bash", {{"command", "echo " + std::to_string(t)}})},
                                       "tool_calls"));
        const auto result = run_async(executor->execute(skill_named("s"), "make it", nullptr, dir));
        ASSERT_EQ(server.bodies().size(), before + 30);
        if (leave_file) {
            ASSERT_TRUE(result.outcome.success);
            // The new file is enough to verify the run, yet the message names no primary artifact:
            // out.txt is on disk without having been picked as one.
            EXPECT_EQ(result.outcome.result["final_response"], "Task completed at turn limit (30). Primary artifact: N/A");
            continue;
        }
        ASSERT_FALSE(result.outcome.success);
        EXPECT_EQ(result.outcome.error, "Execution exceeded maximum turns (30)");
        EXPECT_EQ(result.outcome.result["final_response"], "Task partially completed after 30 turns. Created files: []. Primary artifact: N/A.");
        const ordered_json hint{{"status", "partial"},
                                {"completed", {{"created_files", ordered_json::array()}, {"updated_files", ordered_json::array()},
                                               {"installed_deps", ordered_json::array()}, {"primary_artifact", nullptr}}},
                                {"remaining", result.outcome.result["resume_hint"]["remaining"]},
                                {"turn_count", 30}};
        EXPECT_EQ(result.outcome.result["resume_hint"], hint);
        EXPECT_EQ((*result.outcome.error_detail)["resume_hint"], hint);
        EXPECT_EQ((*result.outcome.error_detail)["turn_count"], 30);
        EXPECT_EQ((*result.outcome.error_detail)["tool_calls"], 30);
        // The loop detector's notes went to the scratchpad, which is what remains to be done.
        EXPECT_NE(hint["remaining"].get<std::string>().find("[LOOP] repeating_sequence: "), std::string::npos);

        // The last turns carry their warnings; the history sent stays compacted.
        auto prompt = [&](int turn) { return server.bodies()[before + turn - 1]["messages"][0]["content"].get<std::string>(); };
        EXPECT_EQ(prompt(27).find("turn(s) remaining"), std::string::npos);
        EXPECT_NE(prompt(28).find("Only 2 turn(s) remaining"), std::string::npos);
        EXPECT_NE(prompt(29).find("Only 1 turn(s) remaining"), std::string::npos);
        EXPECT_NE(prompt(30).find("This is your FINAL turn."), std::string::npos);
        const auto last = server.bodies()[before + 29]["messages"];
        // Counts tool messages longer than 220 code points, not bytes, so text outside ASCII isn't
        // counted as longer than it is. The last request follows 29 calls, and at most 8 of their
        // answers may still be that long.
        std::size_t full_tools = 0;
        for (const auto& m : last)
            if (m["role"] == "tool" && utils::cp_length(m["content"].get<std::string>()) > 220) ++full_tools;
        EXPECT_LE(full_tools, 8u);
        EXPECT_TRUE(notices(last, "[System] ⚠️ LOOP_DETECTED [repeating_sequence]:\nYou're repeating the same 2-step sequence: bash → bash.").size() <= 8);
    }
}

TEST_F(SkillExecutorLoop, ALockedArtifactReachesTheCallsAndWarnsAboutHardCodedPaths) {
    // Kept as a string because it is compared with the environment variable, the warning and the
    // outcome, which all carry the path as text.
    const std::string deck = (run_dir / "deck.pptx").string();
    auto executor = make_executor(answer([&](const ScriptedBridge::Call& c) {
        auto o = bridge_outcome(c.name, "SUCCESS");
        if (c.name == "file_create") {
            write_file(deck, "pptx");
            // Two artifacts are reported and deck.pptx becomes the primary one. It is also the one
            // that exists on disk; notes.md is named without being written.
            o.artifacts = {deck, (run_dir / "notes.md").string()};
        }
        return o;
    }));
    server.reply(F::completion(std::nullopt, {fake_call("a", "file_create", {{"path", "deck.pptx"}, {"content", "x"}})}, "tool_calls"));
    // One reply holds both styles: b writes the file name into the code, with a space after the
    // bracket, and c reads the variable. Only b may be warned, so the check has to look at each
    // call by itself.
    server.reply(F::completion(std::nullopt, {fake_call("b", "python_repl", {{"code", "prs.save( 'deck.pptx')"}}),
                                              fake_call("c", "python_repl", {{"code", "prs.save(os.environ.get('PRIMARY_ARTIFACT_PATH'))"}})},
                               "tool_calls"));
    server.reply_text("Final Answer: deck.pptx");
    const auto result = run_async(executor->execute(skill_named("slides"), "make slides about cats", nullptr, run_dir));
    ASSERT_TRUE(result.outcome.success);
    EXPECT_EQ(result.outcome.result["execution_summary"]["primary_artifact"], deck);

    ASSERT_EQ(calls->size(), 3u);
    // The first call runs before an artifact exists and gets no variable. Its result fixes the
    // path, and the calls after it receive it.
    EXPECT_FALSE(calls->at(0).env.count("PRIMARY_ARTIFACT_PATH"));
    EXPECT_EQ(calls->at(1).env.at("PRIMARY_ARTIFACT_PATH"), deck);
    const std::string warning =
        "WARNING: You are hardcoding file paths. Use os.environ.get('PRIMARY_ARTIFACT_PATH') instead. Expected path: " + deck;
    // The warning travels to the bridge as an extra argument and comes back appended to the
    // observation's summary, where the model can read it.
    EXPECT_EQ(calls->at(1).arguments["_env_var_warning"], warning);
    EXPECT_FALSE(calls->at(2).arguments.contains("_env_var_warning"));
    const auto messages = request_messages(2);
    // Message 5 answers call b: prompt, user text, the first call with its answer, then the second
    // assistant message at 4.
    const auto obs = utils::json_parse(messages[5]["content"].get<std::string>()).value_or(ordered_json());
    EXPECT_EQ(obs["summary"], "SUCCESS\n\n" + warning);
    // The model's own record of the call stays as it asked.
    EXPECT_EQ(messages[4]["tool_calls"][0]["function"]["arguments"], "{\"code\": \"prs.save( 'deck.pptx')\"}");
}

TEST_F(SkillExecutorLoop, SaturatedSearchesGetANoticeAndANote) {
    // Every search returns the same words and the same address, whatever was asked, so nothing
    // after the first result is new.
    auto executor = make_executor(answer([](const ScriptedBridge::Call& c) {
        return bridge_outcome(c.name, "python packaging guide wheels setuptools https://docs.example/packaging");
    }));
    std::vector<ordered_json> reply;
    // The queries differ, so the calls aren't identical and it has to be the results that trigger
    // the notice. The query also serves as the call's id.
    for (const char* q : {"packaging", "python wheels", "setuptools guide"})
        reply.push_back(fake_call(q, "search_web", {{"query", q}}));
    server.reply(F::completion(std::nullopt, reply, "tool_calls"));
    write_file(run_dir / "x.txt", "");
    server.reply_text("Final Answer: enough");
    ASSERT_TRUE(run_async(executor->execute(skill_named("s"), "q", nullptr, run_dir)).outcome.success);
    const auto messages = request_messages(1);
    EXPECT_EQ(notices(messages, "[System] ⚠️ INFO_SATURATION"),
              std::vector<std::string>{
                  "[System] ⚠️ INFO_SATURATION [content_similarity]:\nSearch results are 100% similar to previous results. "
                  "You're finding the same information from different sources. Current knowledge is sufficient to proceed "
                  "with deliverable creation.\n\nStats: 3 searches, 1 unique entities, 100% reuse rate\n"
                  "Recommendation: synthesize_and_create"});
    // The finding is kept as a note in the system prompt too, besides the one-time message.
    EXPECT_NE(messages[0]["content"].get<std::string>().find(
                  "[SATURATION] content_similarity: Information collection complete. Proceed to creation."),
              std::string::npos);
}

TEST_F(SkillExecutorLoop, ModelFailuresReachTheCaller) {
    auto executor = make_executor(answer([](const ScriptedBridge::Call&) { return bridge_outcome("bash", "ok"); }));
    server.reply_error(401, "bad key", "authentication_error");
    // A refused model call is not folded into a failed outcome: the exception passes through
    // execute and run_async to the caller.
    EXPECT_THROW(run_async(executor->execute(skill_named("s"), "q", nullptr, run_dir)), llm::LLMException);
}

// Runs an execution on a fresh loop and cancels it once `ready()` holds.
skill::SkillRunResult run_and_cancel(skill::SkillExecutor& executor, skill::Skill skill, fs::path run_dir,
                                          std::function<bool()> ready) {
    // The loop belongs to this function and runs on the calling thread, so ready() and the
    // execution take turns and can share plain variables such as a bool without a lock.
    asio::io_context io;
    asio::cancellation_signal stop;
    // The future carries the result out of the loop, and the bound slot is what lets the signal
    // reach the execution while it is suspended.
    auto done = asio::co_spawn(io, executor.execute(std::move(skill), "q", nullptr, run_dir),
                               asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        // Looks again every 5 ms. There is no time limit here, so ready() must become true at some
        // point for the loop to end.
        while (!ready()) {
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
        stop.emit(asio::cancellation_type::terminal);
    }, asio::detached);
    // Ends when the execution and the watcher have both finished, which makes the future below
    // ready.
    io.run();
    return done.get();
}

TEST_F(SkillExecutorLoop, CancellingEndsTheModelCall) {
    auto executor = make_executor(answer([](const ScriptedBridge::Call&) { return bridge_outcome("bash", "ok"); }));
    ScriptedReply silent;
    silent.silent = true;
    server.enqueue(silent);
    // One recorded request means that the client has sent its call and is waiting for an answer
    // that doesn't come, so the cancellation hits the model call itself.
    const auto result = run_and_cancel(*executor, skill_named("s"), run_dir, [&] { return server.http().request_count() >= 1; });
    EXPECT_FALSE(result.outcome.success);
    EXPECT_EQ(result.outcome.error, "Execution cancelled");
    EXPECT_EQ((*result.outcome.error_detail)["cancelled"], true);
    // Seen from the server, the client's connection must be closed as well; an outcome that merely
    // says "cancelled" could leave the request open.
    EXPECT_TRUE(server.http().wait_for_client_closes(1));
}

TEST_F(SkillExecutorLoop, CancellingEndsTheRunningChildProcess) {
    const fs::path pid_file = home() / "child.pid";
    bool started = false;
    // The handler starts a real process through the same process runner the tools use, so the
    // cancellation has to pass from the executor through the bridge call into run_process.
    auto executor = make_executor([&](const ScriptedBridge::Call&) -> asio::awaitable<SkillExecutionOutcome> {
        started = true;
        skill::ProcessSpec spec;
        // $$ is the shell's pid, and exec replaces the shell without changing it, so the number in
        // the file is the pid of the sleep.
        spec.argv = skill::shell_argv("echo $$ > '" + pid_file.string() + "'; exec sleep 30");
        const auto r = co_await skill::run_process(spec);
        co_return bridge_outcome("bash", "EXIT CODE: " + std::to_string(r.exit_code));
    });
    server.reply(F::completion(std::nullopt, {fake_call("b", "bash", {{"command", "sleep 30"}})}, "tool_calls"));
    const auto result = run_and_cancel(*executor, skill_named("s"), run_dir, [&] {
        // The size is asked for only once the file exists, since this form of file_size throws on
        // a missing file. The size check covers the moment when the file is there but still empty.
        return started && fs::exists(pid_file) && fs::file_size(pid_file) > 0;
    });
    EXPECT_EQ(result.outcome.error, "Execution cancelled");
    // The call counts although it was cut short and never returned an outcome.
    EXPECT_EQ((*result.outcome.error_detail)["tool_calls"], 1);
    const pid_t pid = std::stoi(read_file(pid_file));
    // Signal 0 delivers nothing and just tests whether the pid exists. A killed process that
    // nobody has waited for would still exist and give 0, so -1 with ESRCH shows that it was
    // reaped too.
    EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped: nothing left running
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(server.bodies().size(), 1u);  // no further model call after the stop
}

}  // namespace
}  // namespace tovalin::test
