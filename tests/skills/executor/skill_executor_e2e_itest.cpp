// Skill runs end to end: the real LLM client against the fake OpenAI-compatible server with scripted
// replies, real skill folders in the test's home, the real tool bridge and built-in tools, and the real
// sandbox with the shipped uv stand-in (python3's venv underneath).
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
#include "middleware/sandbox/uv_sandbox.h"
#include "middleware/utils/process_runner.h"
#include "support/poll_until.h"
#include "support/run_async.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace tovalin::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using F = FakeOpenAIServer;
using skill::SkillStep;

// Asks python3 itself for the folder of its interpreter, once per process. The first call comes
// while SetUp is still building the new PATH string, so python3 is looked up on the PATH the test
// was started with; later tests reuse the stored answer and don't depend on the PATH an earlier
// SetUp left behind.
std::string python_dir() {
    static const std::string dir = [] {
        auto r = skill::run_process_sync({.argv = {"python3", "-c", "import sys, os; print(os.path.dirname(sys.executable))"}});
        // Keeps the first output line without its newline: "/usr/bin\n" gives "/usr/bin". With no
        // newline at all, find returns npos and the whole output is kept.
        return r.out.substr(0, r.out.find('\n'));
    }();
    return dir;
}

// Each test gets its own configuration, a Python environment made in advance and an empty run
// folder. A test scripts the model's replies on the server, calls run(), then checks the outcome,
// the files on disk and the requests the server recorded.
class SkillExecutorE2E : public ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        // The shipped stand-in first on PATH, as the start-up check arranges it.
        set_env("PATH", fs::canonical(utils::resources_dir() / "bin").string() + ":" + python_dir() + ":/usr/bin:/bin");
        // pip takes both settings from the environment: no package index is asked, and no
        // configuration file of the machine can bring one back.
        set_env("PIP_NO_INDEX", "1");
        set_env("PIP_CONFIG_FILE", "/dev/null");
        // The order matters here: the file must be on disk before load() reads it, and
        // seed_environment() takes the venv folder and the Python version from the loaded global
        // configuration.
        write_file(home() / "tovalin_r" / "config.json", config::ConfigManager::default_user_config().dump());
        config::g_config.load();
        seed_environment();
        skills_root = home() / "tovalin_r" / "skills";
        // The run folder lies below the same workspace folder that config() hands to the executor,
        // in a dated folder and then one of its own.
        run_dir = config().workspace_dir / "2026-12-14" / "ab12cd34";
        fs::create_directories(run_dir);
    }

    // The sandbox's environment exists already, as on a user's machine after the first run: made here
    // without pip (python3's own venv) so that no test waits for ensurepip. The sandbox still asks the
    // stand-in for pip, which it serves from the environment as it is.
    void seed_environment() {
        const auto settings = skill::SandboxSettings::from_global_config();
        // The venv folder is optional in the settings, so it is checked before it is dereferenced.
        // The helper returns void because a failing ASSERT leaves it with a plain return.
        ASSERT_TRUE(settings.venv_dir);
        const fs::path venv = *settings.venv_dir;
        const auto r = skill::run_process_sync({.argv = {"python3", "-m", "venv", "--without-pip", venv.string()}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Reached only when the venv command ended with 0, so a failed creation never leaves a
        // version record behind.
        skill::record_environment_version(venv, settings.python_version);
    }

    skill::SkillConfig config() const {
        return skill::SkillConfig{.skills_dir = home() / "tovalin_r" / "skills", .workspace_dir = home() / "tovalin_r" / "workspace"};
    }

    // The options stay at their defaults: no bridge factory and no turn limit are given, so the
    // real bridge is used and the thirty-turn test measures the executor's own limit.
    std::unique_ptr<skill::SkillExecutor> executor() {
        return std::make_unique<skill::SkillExecutor>(config(), client, skill::SkillExecutorOptions{});
    }

    // Runs one execution to its end and returns its result. The executor is a local and the step
    // callback holds a bare pointer to the caller's vector; both are good because run_async hands
    // back the finished result before either goes out of scope. Without a vector the callback
    // stays empty.
    skill::SkillRunResult run(skill::Skill s, std::string query, std::vector<SkillStep>* steps = nullptr) {
        auto e = executor();
        skill::SkillStepCallback on_step;
        if (steps) {
            on_step = [steps](SkillStep ev) -> asio::awaitable<void> {
                steps->push_back(std::move(ev));
                co_return;
            };
        }
        return run_async(e->execute(std::move(s), std::move(query), ordered_json{{"request", "go"}}, run_dir, std::string("sess"),
                                    on_step));
    }

    // Reads a message's content as JSON; both indexes count from zero. In a run whose first reply
    // makes one call, request 1 holds the prompt at 0, the user text at 1, the assistant message
    // at 2 and the tool message at 3. Content that doesn't parse comes back as a null value.
    ordered_json observation(std::size_t request, std::size_t message) const {
        return utils::json_parse(request_messages(request)[message]["content"].get<std::string>()).value_or(ordered_json());
    }

    fs::path skills_root;
};

TEST_F(SkillExecutorE2E, APlaybookScriptWritesAFileThatIsVerified) {
    const fs::path dir = skills_root / "report-writer";
    write_file(dir / "SKILL.md", "---\nname: report_writer\ndescription: Writes a report.\n---\nRun scripts/make_report.py.\n");
    // The doubled backslashes leave \n for Python to interpret, so the script writes two lines. It
    // opens report.md by a relative name, which must end up in the run folder and not in the skill
    // folder where the script itself lives.
    write_file(dir / "scripts" / "make_report.py",
               "import os\nwith open('report.md', 'w', encoding='utf-8') as f:\n    f.write('# 报告\\nrows: 3\\n')\nprint('wrote report.md')\n");
    server.reply(F::completion("Running the script.", {fake_call("c1", "bash", {{"command", "python3 scripts/make_report.py"}})}, "tool_calls"));
    server.reply(F::completion(std::nullopt, {fake_call("c2", "read_file", {{"path", "report.md"}})}, "tool_calls"));
    server.reply_text("Final Answer: report.md holds the report.");

    std::vector<SkillStep> steps;
    const auto result = run(skill_named("report_writer", dir), "write the report", &steps);
    ASSERT_TRUE(result.outcome.success) << result.outcome.to_json().dump();
    EXPECT_EQ(result.outcome.result["final_response"], "Final Answer: report.md holds the report.");
    EXPECT_EQ(read_file(run_dir / "report.md"), "# 报告\nrows: 3\n");

    // Three replies were scripted, but steps are reported for tool calls; the closing answer adds
    // none.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].tool_name, "bash");
    EXPECT_EQ(steps[0].status, "success") << steps[0].summary;
    EXPECT_NE(steps[0].summary.find("wrote report.md"), std::string::npos);
    EXPECT_EQ(steps[1].tool_name, "read_file");
    EXPECT_EQ(steps[1].status, "success");
    EXPECT_NE(steps[1].summary.find("报告"), std::string::npos);

    // The first prompt listed the skill's script and its SKILL.md; the second saw the new file.
    const std::string first = request_messages(0)[0]["content"];
    EXPECT_NE(first.find("- scripts/make_report.py"), std::string::npos);
    EXPECT_NE(first.find("Run scripts/make_report.py."), std::string::npos);
    // The list is empty since SetUp made the run folder and nothing has written to it yet. Finding
    // report.md in the next request shows that the prompt is built anew for each turn.
    EXPECT_NE(first.find("REAL_EXISTING_FILES: []"), std::string::npos);
    const std::string second = request_messages(1)[0]["content"];
    EXPECT_NE(second.find("REAL_EXISTING_FILES: [report.md]"), std::string::npos);
}

TEST_F(SkillExecutorE2E, AKnowledgeSkillAnswersInOneTurn) {
    const fs::path dir = skills_root / "style-guide";
    write_file(dir / "SKILL.md", "---\nname: style_guide\ndescription: House style.\n---\nUse sentence case for headings.\n");
    // The leftover file must not change the verdict: the request asks for no output, so the first
    // answer ends the run without a tool call.
    write_file(run_dir / "notes.txt", "left by an earlier run of this session");
    server.reply_text("Final Answer: Use sentence case for headings.");
    const auto result = run(skill_named("style_guide", dir), "how do I write headings?");
    ASSERT_TRUE(result.outcome.success);
    EXPECT_EQ(result.outcome.result["final_response"], "Final Answer: Use sentence case for headings.");
    EXPECT_EQ(result.outcome.result["execution_summary"]["turn_count"], 1);
    // One reply was queued and one request may be made; a refused claim would have led to a
    // second.
    EXPECT_EQ(server.bodies().size(), 1u);
    const auto body = server.bodies()[0];
    EXPECT_EQ(body["tool_choice"], "auto");
    EXPECT_EQ(body["tools"].size(), 10u);
    const std::string prompt = body["messages"][0]["content"];
    EXPECT_NE(prompt.find("Use sentence case for headings."), std::string::npos);
    // This skill has nothing but its SKILL.md, so the script list falls back to its placeholder.
    EXPECT_NE(prompt.find("- Existing scripts in the skill folder:\n- <none>"), std::string::npos);
}

TEST_F(SkillExecutorE2E, ToolCallsSplitAcrossChunksRunWhole) {
    // ordered_json keeps the keys in the order written here, which lets the test compare the
    // recorded arguments as an exact string further down.
    const ordered_json args{{"path", "notes/清单.md"}, {"content", "第一项\n第二项\n"}};
    // The calls run in the order of the reply: list_dir can find the notes folder because
    // file_create has made it just before.
    const auto completion = F::completion(std::nullopt, {fake_call("a1", "file_create", args), fake_call("a2", "list_dir", {{"path", "notes"}})},
                                          "tool_calls");
    // The reply's body arrives in 7-byte pieces: cut inside the arguments and inside characters.
    ScriptedReply pieces;
    pieces.headers = {{"Content-Type", "application/json"}};
    const std::string body = completion.dump();
    // These Chinese characters take three bytes each in UTF-8, so cuts every seven bytes keep
    // falling inside them. The last piece may be shorter, as substr stops at the end: 20 bytes
    // would go out as 7, 7 and 6.
    for (std::size_t i = 0; i < body.size(); i += 7) pieces.chunks.push_back(body.substr(i, 7));
    server.enqueue(pieces);
    server.reply_text("Final Answer: notes/清单.md is written.");

    std::vector<SkillStep> steps;
    const auto result = run(skill_named("notes"), "write the list", &steps);
    ASSERT_TRUE(result.outcome.success) << result.outcome.to_json().dump();
    EXPECT_EQ(read_file(run_dir / "notes" / "清单.md"), "第一项\n第二项\n");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].signal, "strong");
    // The braces make a JSON array with one element, the absolute path of the created file.
    EXPECT_EQ(result.outcome.result["execution_summary"]["created_files"], (ordered_json{(run_dir / "notes" / "清单.md").string()}));
    // The assistant message kept the arguments whole, non-ASCII as it is.
    const auto assistant = request_messages(1)[2];
    EXPECT_EQ(assistant["tool_calls"][0]["function"]["arguments"], utils::json_dumps(args));
    // The reply made two calls, so its tool messages sit at 3 and 4; index 4 is the answer to
    // list_dir.
    EXPECT_NE(observation(1, 4).value("summary", "").find("清单.md"), std::string::npos);
}

TEST_F(SkillExecutorE2E, ALoopingModelIsWarnedThenStopped) {
    const fs::path dir = skills_root / "researcher";
    write_file(dir / "SKILL.md", "---\nname: researcher\n---\nbody\n");
    // Every source file has its own name and text, so the six reads are six different calls with
    // different results, and the rule for identical calls stays out of the way until the list_dir
    // calls begin.
    for (int i = 0; i < 6; ++i) write_file(run_dir / ("src" + std::to_string(i) + ".txt"), "fact number " + std::to_string(i));
    for (int i = 0; i < 6; ++i)
        server.reply(F::completion(std::nullopt, {fake_call("r" + std::to_string(i), "read_file", {{"path", "src" + std::to_string(i) + ".txt"}})},
                                   "tool_calls"));
    // Four equal calls, one per turn: the fourth is the one that ends the run.
    for (int i = 0; i < 4; ++i) server.reply(F::completion(std::nullopt, {fake_call("l" + std::to_string(i), "list_dir", {{"path", "."}})}, "tool_calls"));
    const auto result = run(skill_named("researcher", dir), "research");
    EXPECT_EQ(result.outcome.error, "Stopped due to repeated identical tool calls");
    // After the sixth read the model was told it is in a research loop.
    const auto seventh = request_messages(6);
    const std::string expected =
        "[System] ⚠️ LOOP_DETECTED [observation_chain]:\nYou've used 6 consecutive observation tools (search/read/grep) without "
        "creating or modifying anything. This is a RESEARCH LOOP. Stop collecting information and start creating the "
        "deliverable.\n\nSeverity: high";
    EXPECT_EQ(seventh.back()["content"], expected);
    // The same finding also stands in the system prompt as a note, shortened with dots, while the
    // full text goes out once more as the last message.
    EXPECT_NE(seventh[0]["content"].get<std::string>().find("[LOOP] observation_chain: You've used 6 consecutive observation tools "
                                                            "(search/read/grep) without creating ..."),
              std::string::npos);
    // Six turns of reading and four of listing make ten requests; the stop asks the model for
    // nothing more.
    EXPECT_EQ(server.bodies().size(), 10u);
}

TEST_F(SkillExecutorE2E, AModelThatNeverFinishesEndsPartialAfterThirtyTurns) {
    // The model reads the skill's own reference, a line at a time, and never answers.
    const fs::path dir = skills_root / "reader";
    std::string reference;
    // Builds lines such as "entry1001 value2001". Together with start_line and end_line both set
    // to t, each turn asks for another line and gets new text, so neither the arguments nor the
    // results repeat and the run can reach the turn limit.
    for (int i = 1; i <= 30; ++i) reference += "entry" + std::to_string(1000 + i) + " value" + std::to_string(2000 + i) + "\n";
    write_file(dir / "SKILL.md", "---\nname: reader\n---\nbody\n");
    write_file(dir / "references" / "data.txt", reference);
    // Takes away the folder SetUp made, so the execution starts with a run folder that doesn't
    // exist yet.
    fs::remove_all(run_dir);
    for (int t = 1; t <= 30; ++t)
        server.reply(F::completion(std::nullopt,
                                   {fake_call("t" + std::to_string(t), "read_file",
                                              {{"path", (dir / "references" / "data.txt").string()}, {"start_line", t}, {"end_line", t}})},
                                   "tool_calls"));
    std::vector<SkillStep> steps;
    const auto result = run(skill_named("reader", dir), "read everything", &steps);
    ASSERT_FALSE(result.outcome.success) << result.outcome.to_json().dump();
    EXPECT_EQ(result.outcome.error, "Execution exceeded maximum turns (30)");
    EXPECT_EQ(result.outcome.result["final_response"], "Task partially completed after 30 turns. Created files: []. Primary artifact: N/A.");
    EXPECT_EQ(steps.size(), 30u);
    EXPECT_EQ(steps.back().step_number, 30);
    EXPECT_EQ(steps.back().status, "success") << steps.back().summary;
    // The limit is final: no extra request asks the model for a summary after turn 30.
    EXPECT_EQ(server.bodies().size(), 30u);
}

TEST_F(SkillExecutorE2E, AToolThatFailsThenSucceeds) {
    server.reply(F::completion(std::nullopt, {fake_call("f1", "bash", {{"command", "python3 -c 'import not_a_module_xyz'"}})}, "tool_calls"));
    // The added "&& true" makes this a different call with the same failure, so the run sees a
    // repeated error and not a repeated call.
    server.reply(F::completion(std::nullopt, {fake_call("f2", "bash", {{"command", "python3 -c 'import not_a_module_xyz' && true"}})},
                               "tool_calls"));
    server.reply(F::completion(std::nullopt, {fake_call("f3", "bash", {{"command", "echo fixed > fixed.txt && cat fixed.txt"}})}, "tool_calls"));
    server.reply_text("Final Answer: fixed.txt");
    std::vector<SkillStep> steps;
    const auto result = run(skill_named("fixer"), "fix it", &steps);
    ASSERT_TRUE(result.outcome.success) << result.outcome.to_json().dump();
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].status, "error");
    EXPECT_EQ(steps[0].signal, "none");
    EXPECT_TRUE(steps[0].summary.starts_with("Error: ")) << steps[0].summary;
    EXPECT_EQ(steps[2].status, "success");
    EXPECT_EQ(read_file(run_dir / "fixed.txt"), "fixed\n");

    const auto first = observation(1, 3);
    EXPECT_EQ(first["exec_status"], "error");
    EXPECT_TRUE(first["raw"]["error"].is_string());
    // There was no earlier error to compare with, so the first one counts as changed.
    EXPECT_TRUE(first["raw"]["error_changed"]);
    // The same failure again in the second turn: the module hint, once the spacing allows it.
    const auto third = request_messages(2);
    // The hint's place among the messages is not what matters, so the whole request is searched.
    // Content is checked to be a string before it is read as one.
    bool hinted = false;
    for (const auto& m : third)
        hinted = hinted || (m["role"] == "user" && m["content"].is_string() && m["content"].get<std::string>().starts_with("[System] ERROR_RECOVERY_HINT [module_not_found]:\n"));
    EXPECT_TRUE(hinted) << third.dump(1);
    EXPECT_EQ(result.outcome.result["execution_summary"]["observation_stats"], (ordered_json{{"total", 3}, {"success", 1}, {"error", 2}}));
}

TEST_F(SkillExecutorE2E, CancellingMidToolKillsTheChild) {
    // The child runs in a PID namespace of its own: it is found by its command line, not by its pid.
    const std::string marker = "30." + std::to_string(::getpid());
    // The file is written before exec turns the shell into sleep, so a filled pid.txt means the
    // command is really under way.
    server.reply(F::completion(std::nullopt, {fake_call("s1", "bash", {{"command", "echo started > pid.txt; exec sleep " + marker}})},
                               "tool_calls"));
    auto e = executor();
    asio::io_context io;
    asio::cancellation_signal stop;
    auto done = asio::co_spawn(io, e->execute(skill_named("sleeper"), "wait", nullptr, run_dir),
                               asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    const fs::path pid_file = run_dir / "pid.txt";
    // Runs on the same loop as the execution, so the signal is emitted on the thread that handles
    // it. A file appears before its content does, hence the wait for a size above zero.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        std::error_code ec;
        while (!(fs::exists(pid_file, ec) && fs::file_size(pid_file, ec) > 0)) {
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
        stop.emit(asio::cancellation_type::terminal);
    }, asio::detached);
    // Returns when both coroutines have ended, so the future is ready and get() doesn't block.
    io.run();
    const auto result = done.get();
    EXPECT_EQ(result.outcome.error, "Execution cancelled");
    // Killed, it is gone soon after (on a loaded machine a killed process may not have ended yet when
    // the run returns), and long before its 30 s would have passed.
    const auto sleeper = [&marker]() -> std::string {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            // Under /proc the folders with purely numeric names are the processes; everything else
            // is skipped.
            if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
            std::string cmdline = read_file(entry.path() / "cmdline");
            // The kernel separates the arguments in cmdline with null bytes. Turned into spaces,
            // "sleep" and its number can be found as one text, and so can a wrapper process that
            // carries the whole command line.
            for (auto& c : cmdline)
                if (c == '\0') c = ' ';
            if (cmdline.find("sleep " + marker) != std::string::npos) return cmdline;
        }
        return {};
    };
    // Fifteen seconds is half of the sleep's own time, so the child can't pass this check by
    // simply finishing.
    EXPECT_TRUE(test::poll_until([&] { return sleeper().empty(); }, std::chrono::seconds(15))) << "still running: " << sleeper();
    EXPECT_EQ(server.bodies().size(), 1u);
}

}  // namespace
}  // namespace tovalin::test
