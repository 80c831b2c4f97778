// The tool bridge from a model's tool calls to one outcome: path context and rewriting, argument
// coercion, path validation, the tool gate, real tool runs and the classification of their output.
#include "core/skill/tool_bridge.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "builtin/tools/builtin_tools.h"
#include "skills/tools/sandbox_home_fixture.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "utils/text.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;
using test::run_async;

class BridgeTest : public test_support::SandboxHome {
protected:
    void SetUp() override {
        SandboxHome::SetUp();
        skills_ = home() / "skills";
        run_ = home() / "ws" / "2026-12-14" / "ab12cd34";
        skill_dir_ = skills_ / "pdf-tools";
        test::write_file(skill_dir_ / "SKILL.md", "---\nname: pdf_tools\n---\n");
        test::write_file(skill_dir_ / "scripts" / "run.py", "print('ran python')\n");
        test::write_file(skill_dir_ / "scripts" / "run.sh", "echo ran shell\n");
        test::write_file(skill_dir_ / "notes.txt", "needle in the skill\n");
    }
    SkillConfig config() const {
        return SkillConfig{.skills_dir = skills_, .builtin_skills_dir = home() / "builtin", .workspace_dir = home() / "ws",
                           .db_path = home() / "db.sqlite"};
    }
    Skill skill(bool with_folder = true) const {
        Skill s;
        s.name = "pdf_tools";
        s.description = "PDF tools.";
        s.content = "x";
        if (with_folder) s.source_dir = skill_dir_.string();
        s.execution_mode = ExecutionMode::PLAYBOOK;
        return Skill::create(std::move(s));
    }
    ToolContext context(bool with_folder = true) const { return ToolContext::from_skill(config(), skill(with_folder), run_); }

    SkillExecutionOutcome execute(ordered_json calls, bool with_folder = true, std::map<std::string, std::string> env = {}) {
        ToolBridge bridge(config(), policy_);
        return run_async(bridge.execute(skill(with_folder), std::move(calls), run_, "session-1", std::move(env))).first;
    }
    static ordered_json call(const std::string& name, ordered_json args) { return {{"name", name}, {"arguments", std::move(args)}}; }

    fs::path skills_, run_, skill_dir_;
    PolicyManager policy_;
};

TEST_F(BridgeTest, ContextResolvesRootAliasesAndRelativePaths) {
    const ToolContext ctx = context();
    EXPECT_EQ(ctx.root_dir(), run_);
    EXPECT_TRUE(fs::is_directory(run_));
    EXPECT_EQ(ctx.allow_roots(), (std::vector<fs::path>{run_, skill_dir_, skills_}));
    EXPECT_EQ(ctx.resolve_path("@ROOT"), run_);
    EXPECT_EQ(ctx.resolve_path(" @ROOT/out/a.txt "), run_ / "out" / "a.txt");
    EXPECT_EQ(ctx.resolve_path("out/a.txt"), run_ / "out" / "a.txt");
    EXPECT_EQ(ctx.resolve_path("ab12cd34/out.txt"), run_ / "out.txt");          // not doubled
    EXPECT_EQ(ctx.resolve_path("2026-12-14/ab12cd34/out.txt"), run_ / "out.txt");
    EXPECT_EQ(ctx.resolve_path("."), run_);
    EXPECT_EQ(ctx.resolve_path((skill_dir_ / "scripts" / "run.py").string()), skill_dir_ / "scripts" / "run.py");
    EXPECT_THROW(ctx.resolve_path("  "), ToolPathError);
    EXPECT_THROW(ctx.resolve_path("/etc/passwd"), ToolPathDenied);
    EXPECT_THROW(ctx.resolve_path("../../../../etc"), ToolPathDenied);
    // Without a source folder the skill's folder is found under the skills folder in kebab case.
    EXPECT_EQ(context(false).skill_root(), skill_dir_);
}

TEST_F(BridgeTest, ArgumentsAreMappedAndCoercedAgainstTheSchema) {
    const ToolContext ctx = context();
    ToolArgsProcessor processor;
    struct Case { const char* tool; ordered_json raw; ordered_json args; std::vector<std::string> warnings; };
    const Case cases[] = {
        {"read_file", {{"path", "a.txt"}, {"start_line", "10"}, {"bogus", 1}},
         {{"path", (run_ / "a.txt").string()}, {"start_line", 10}, {"end_line", -1}}, {}},
        {"read_file", {{"path", "a.txt"}, {"start_line", "ten"}, {"end_line", 7.9}},
         {{"path", (run_ / "a.txt").string()}, {"start_line", 1}, {"end_line", 7}}, {"invalid_integer"}},
        {"file_create", {{"overwrite", "yes"}, {"path", "f"}},
         {{"path", (run_ / "f").string()}, {"content", ""}, {"overwrite", true}}, {}},
        {"file_create", {{"path", "f"}, {"overwrite", 2}},
         {{"path", (run_ / "f").string()}, {"content", ""}, {"overwrite", false}}, {"invalid_boolean"}},
        {"edit_file_by_lines", {{"path", "f"}, {"start_line", " 2 "}},
         {{"path", (run_ / "f").string()}, {"start_line", 2}}, {"missing_required_param", "missing_required_param"}},
        {"python_repl", {{"code", "print(1)"}, {"skill_name", "x"}, {"session_id", "s"}},
         {{"code", "print(1)"}, {"work_dir", run_.string()}}, {}},
        {"list_dir", ordered_json::object(), {{"path", run_.string()}, {"max_depth", 2}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.raw.dump());
        auto [args, warnings] = processor.process(c.tool, c.raw, get_tool_schema(c.tool), ctx);
        EXPECT_EQ(args, c.args);
        std::vector<std::string> kinds;
        for (const auto& w : warnings) kinds.push_back(w["type"]);
        EXPECT_EQ(kinds, c.warnings);
    }
    auto [args, warnings] = processor.process("read_file", {{"path", "a"}, {"start_line", "ten"}}, get_tool_schema("read_file"), ctx);
    EXPECT_EQ(warnings.at(0), (ordered_json{{"type", "invalid_integer"}, {"tool", "read_file"}, {"param", "start_line"}, {"value", "ten"},
                                            {"message", "Cannot convert 'ten' to integer for 'start_line'"}}));
    auto [bargs, bw] = processor.process("file_create", {{"path", "a"}, {"overwrite", 2}}, get_tool_schema("file_create"), ctx);
    EXPECT_EQ(bw.at(0)["message"], "Invalid boolean value '2' for 'overwrite'");
    auto [margs, mw] = processor.process("read_file", ordered_json::object(), get_tool_schema("read_file"), ctx);
    EXPECT_EQ(mw.at(0)["message"], "Missing required parameter 'path' for tool 'read_file'");
}

TEST_F(BridgeTest, ShellCommandsAreRewrittenIntoTheRunAndSkillFolders) {
    const ToolContext ctx = context();
    auto command = [&](const std::string& c) {
        return ToolArgsProcessor::rewrite_paths("bash", {{"command", c}}, ctx)["command"].get<std::string>();
    };
    const std::string py = (skill_dir_ / "scripts" / "run.py").string(), sh = (skill_dir_ / "scripts" / "run.sh").string();
    EXPECT_EQ(command("python scripts/run.py --x 1 && ls"), "python " + py + " --x 1 && ls");
    EXPECT_EQ(command("python3 scripts/run.sh; pwd"), "bash " + sh + "; pwd");
    EXPECT_EQ(command("scripts/run.sh || true"), sh + " || true");
    EXPECT_EQ(command("python missing.py"), "python missing.py");
    EXPECT_EQ(command("cat '@ROOT/x.txt' \"unclosed"), "cat '@ROOT/x.txt' \"unclosed");
    // "/"-words inside the roots are resolved; others stay for the shell tool's own check.
    fs::create_symlink(skill_dir_, run_ / "skill-link");
    EXPECT_EQ(command("cat " + (run_ / "skill-link" / "notes.txt").string() + " /etc/hosts"),
              "cat " + (skill_dir_ / "notes.txt").string() + " /etc/hosts");
    // A name with spaces is quoted for the shell.
    test::write_file(skill_dir_ / "my script.py", "print(1)");
    EXPECT_EQ(ToolArgsProcessor::resolve_skill_paths_in_command("python 'my script.py' -v", skill_dir_),
              "python '" + (skill_dir_ / "my script.py").string() + "' -v");
    EXPECT_EQ(ToolArgsProcessor::resolve_skill_paths_in_command("python \"my script.py\"", skill_dir_),
              "python '" + (skill_dir_ / "my script.py").string() + "'");
}

TEST_F(BridgeTest, OnlyPathArgumentsTurnIntoSkillFiles) {
    const ToolContext ctx = context();
    const auto grep = ToolArgsProcessor::rewrite_paths("grep", {{"pattern", "notes.txt"}, {"dir_path", "scripts"}}, ctx);
    EXPECT_EQ(grep, (ordered_json{{"pattern", "notes.txt"}, {"dir_path", (skill_dir_ / "scripts").string()}}));
    const auto edit = ToolArgsProcessor::rewrite_paths(
        "edit_file_by_lines", {{"path", (run_ / "a.txt").string()}, {"new_content", "notes.txt"}}, ctx);
    EXPECT_EQ(edit["new_content"], "notes.txt");
    // grep's "." (its default) is the run folder, never the skill's folder.
    EXPECT_EQ(ToolArgsProcessor::rewrite_paths("grep", {{"dir_path", "."}}, context(false))["dir_path"], run_.string());
}

TEST_F(BridgeTest, InputPayloadsMoveToStdin) {
    EXPECT_EQ(ToolArgsProcessor::move_input_to_stdin({{"command", "tool --input '{\"a\": 1}' -v"}}),
              (ordered_json{{"command", "tool --input - -v"}, {"stdin", "{\"a\": 1}"}}));
    EXPECT_EQ(ToolArgsProcessor::move_input_to_stdin({{"command", "tool --input \"x y\""}}),
              (ordered_json{{"command", "tool --input -"}, {"stdin", "x y"}}));
    const ordered_json kept = {{"command", "tool --input 'a'"}, {"stdin", "given"}};
    EXPECT_EQ(ToolArgsProcessor::move_input_to_stdin(kept), kept);
}

TEST_F(BridgeTest, ABatchRunsItsToolsAndReportsEveryCall) {
    const auto outcome = execute(ordered_json::array({
        call("file_create", {{"path", "@ROOT/out/a.txt"}, {"content", "héllo\n"}, {"overwrite", "yes"}}),
        {{"function", {{"name", "read_file"}, {"arguments", "{\"path\": \"out/a.txt\", \"description\": \"why\"}"}}}},
        {{"function", {{"name", "grep"}, {"arguments", "{\"pattern\": \"needle\"}"}}}},
        call("list_dir", nullptr),
        call("update_scratchpad", {{"text", "x"}}),
        {{"arguments", "{}"}},
    }));
    EXPECT_TRUE(outcome.success);
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(outcome.error_type);
    EXPECT_TRUE(outcome.artifacts.empty());
    const auto& records = *outcome.operation_results;
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0]["result"], "SUCCESS: Created file " + (run_ / "out" / "a.txt").string());
    EXPECT_EQ(records[1]["result"], "--- File: " + (run_ / "out" / "a.txt").string() + " (Lines 1 to 1 of 1) ---\n    1 | héllo");
    EXPECT_EQ(records[2]["args"]["dir_path"], run_.string());  // "." is the run folder, not the skill's
    EXPECT_EQ(records[2]["result"], "No matches found for 'needle' in " + run_.string());
    EXPECT_EQ(records[3]["result"].get<std::string>().rfind("Directory Tree for: " + run_.string() + "\n└── out/", 0), 0u);
    EXPECT_EQ(records[4], (ordered_json{{"index", 5}, {"tool", "update_scratchpad"}, {"skipped", true}, {"reason", "not_builtin_tool"}}));
    EXPECT_EQ(records[5], (ordered_json{{"skipped", true}, {"reason", "no_tool_name"}}));
    const std::string report = outcome.result.get<std::string>();
    EXPECT_EQ(report.rfind("[Executed 6 tool call(s)]\n[\n  {\n    \"index\": 1,", 0), 0u);
    EXPECT_NE(report.find("héllo"), std::string::npos);  // non-ASCII kept
    EXPECT_EQ(outcome.skill_name, "pdf_tools");
}

TEST_F(BridgeTest, APathOutsideTheRootsBlocksTheBatch) {
    test::write_file(run_ / "b.txt", "x");
    const auto outcome = execute(ordered_json::array({
        call("read_file", {{"path", "/etc/hostname"}}),
        call("file_create", {{"path", "b.txt"}, {"content", "changed"}, {"overwrite", true}}),
    }));
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.error_type, ErrorType::PATH_VALIDATION_FAILED);
    const std::string reason = "[path:path] Path '/etc/hostname' (resolved: /etc/hostname) is outside allowed roots: ['" +
                               run_.string() + "', '" + skill_dir_.string() + "', '" + skills_.string() +
                               "']. Hint: use @ROOT-relative paths.";
    EXPECT_EQ(outcome.error, "Blocked by policy: " + reason);
    EXPECT_EQ(*outcome.error_detail, (ordered_json{{"category", "path"}, {"message", reason},
                                                   {"hint", "Use @ROOT-relative paths and avoid absolute paths outside workspace."},
                                                   {"tool", "read_file"}, {"retryable", false},
                                                   {"raw_args", {{"path", "/etc/hostname"}}},
                                                   {"resolved_args", {{"path", "/etc/hostname"}, {"start_line", 1}, {"end_line", -1}}}}));
    EXPECT_TRUE(outcome.operation_results->empty());
    EXPECT_EQ(test::read_file(run_ / "b.txt"), "x");  // the later call never ran
}

TEST_F(BridgeTest, WritesStayInTheRunFolderAndLinksDoNotLeadOut) {
    fs::create_directories(run_);
    fs::create_symlink(home(), run_ / "escape");
    for (const auto& args : {ordered_json{{"path", (skill_dir_ / "new.txt").string()}, {"content", "x"}},
                             ordered_json{{"path", "escape/evil.txt"}, {"content", "x"}},
                             ordered_json{{"path", "../../../../outside.txt"}, {"content", "x"}}}) {
        SCOPED_TRACE(args.dump());
        const auto outcome = execute(ordered_json::array({call("file_create", args)}));
        EXPECT_EQ(outcome.error_type, ErrorType::PATH_VALIDATION_FAILED);
    }
    EXPECT_FALSE(fs::exists(skill_dir_ / "new.txt"));
    EXPECT_FALSE(fs::exists(home() / "evil.txt"));
    // Reading inside the skill folder is fine.
    EXPECT_TRUE(execute(ordered_json::array({call("read_file", {{"path", (skill_dir_ / "notes.txt").string()}})})).success);
}

TEST_F(BridgeTest, ASecretInAToolsOutputNeverReachesTheLog) {
    const std::string key = "sk-live0123456789abcdefXYZ";
    test::write_file(run_ / "config.json", "{\"api_key\": \"" + key + "\", \"token\": \"tok-98765-secret\"}\n");
    test::LogCapture log;
    const auto outcome = execute(ordered_json::array({call("bash", {{"command", "cat config.json"}}),
                                                      call("read_file", {{"path", "config.json"}})}));
    ASSERT_TRUE(outcome.success) << outcome.error.value_or("");
    EXPECT_NE(outcome.result.dump().find(key), std::string::npos);  // the model still sees it
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find(key), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("tok-98765-secret"), std::string::npos) << line.text;
    }
    EXPECT_TRUE(log.contains("Tool result #1 bash: state=", spdlog::level::info));
}

TEST_F(BridgeTest, TheFirstClassifiedErrorDecidesAndEveryCallIsReported) {
    const auto outcome = execute(ordered_json::array({
        call("read_file", {{"path", "missing.txt"}}),
        call("grep", {{"pattern", "("}, {"text", "x"}}),
        call("list_dir", {{"path", "."}}),
    }));
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.error_type, ErrorType::TOOL_NOT_FOUND);  // "not found" is rule 3
    EXPECT_EQ(outcome.error, "File not found or is a directory: " + (run_ / "missing.txt").string());
    EXPECT_EQ((*outcome.error_detail)["matched_rule"], 3);
    EXPECT_EQ((*outcome.error_detail)["raw_args"], (ordered_json{{"path", "missing.txt"}}));
    EXPECT_EQ((*outcome.error_detail)["decision_basis"]["state"], "failed");
    EXPECT_EQ(outcome.operation_results->size(), 3u);
}

TEST_F(BridgeTest, AMissingRequiredArgumentRunsAndFailsAsAnInternalError) {
    const auto outcome = execute(ordered_json::array({call("read_file", {{"start_line", "2"}})}));
    EXPECT_EQ(outcome.error_type, ErrorType::INTERNAL_ERROR);
    EXPECT_EQ(outcome.error, "read_file_tool() missing 1 required positional argument: 'path'");
    const auto& record = outcome.operation_results->at(0);
    EXPECT_EQ(record["error"], "read_file_tool() missing 1 required positional argument: 'path'");
    EXPECT_FALSE(record.contains("result"));
    EXPECT_EQ((*outcome.error_detail)["category"], "internal");
}

TEST_F(BridgeTest, CoercionWarningsTravelWithTheCall) {
    test::write_file(run_ / "a.txt", "1\n2\n");
    const auto outcome = execute(ordered_json::array({call("read_file", {{"path", "a.txt"}, {"start_line", "ten"}})}));
    EXPECT_TRUE(outcome.success);
    const auto& record = outcome.operation_results->at(0);
    EXPECT_EQ(record["arg_warnings"].at(0)["type"], "invalid_integer");
    EXPECT_EQ(record["args"]["start_line"], 1);
}

TEST_F(BridgeTest, ArgumentsOfTheWrongKindAreAnsweredByTheTools) {
    const auto outcome = execute(ordered_json::array({
        call("read_file", {{"path", 42}}),
        call("grep", {{"pattern", ordered_json::array({"x"})}}),
        call("file_create", {{"path", "a.txt"}, {"content", {{"k", 1}}}}),
    }));
    EXPECT_EQ(outcome.error_type, ErrorType::EXECUTION_ERROR);
    EXPECT_EQ(outcome.error, "Path must be a string.");
    const auto& records = *outcome.operation_results;
    EXPECT_EQ(records.at(1)["result"], "ERR: grep failed: pattern must be a string, not list");
    EXPECT_EQ(records.at(2)["result"], "ERR: file_create failed: content must be a string, not dict");
    EXPECT_FALSE(fs::exists(run_ / "a.txt"));
}

TEST_F(BridgeTest, TheToolGateRefusesOverTheRateLimit) {
    policy_ = PolicyManager(RateLimitOverrides{{"file_create", {1, 60.0}}});
    const auto outcome = execute(ordered_json::array({
        call("file_create", {{"path", "one.txt"}}),
        call("file_create", {{"path", "two.txt"}}),
    }));
    EXPECT_EQ(outcome.error_type, ErrorType::POLICY_BLOCKED);
    EXPECT_EQ(outcome.error, "Blocked by policy: Rate limit exceeded for 'file_create' (1 calls per 60.0s)");
    EXPECT_EQ((*outcome.error_detail)["category"], "policy");
    EXPECT_TRUE(fs::exists(run_ / "one.txt"));
    EXPECT_FALSE(fs::exists(run_ / "two.txt"));
    EXPECT_EQ(outcome.operation_results->size(), 1u);
}

TEST_F(BridgeTest, ShellCallsRunSkillScriptsFromTheUsersFolders) {
    // The skill folder lies under the home folder (here under /tmp): both protected on Linux.
    const auto outcome = execute(ordered_json::array({
        call("bash", {{"command", "python3 scripts/run.py && python scripts/run.sh && pwd"}}),
        call("bash", {{"command", "echo $PRIMARY_ARTIFACT_PATH-$WORKSPACE_ROOT"}}),
    }), true, {{"PRIMARY_ARTIFACT_PATH", "/x/report.pdf"}, {"WORKSPACE_ROOT", "/x"}});
    ASSERT_TRUE(outcome.success) << outcome.result.get<std::string>();
    EXPECT_EQ(outcome.operation_results->at(0)["result"], "STDOUT:\nran python\nran shell\n" + run_.string());
    // Shell children get the whitelisted environment: the call's variables are not among them.
    EXPECT_EQ(outcome.operation_results->at(1)["result"], "STDOUT:\n-");
    EXPECT_EQ(::getenv("PRIMARY_ARTIFACT_PATH"), nullptr);  // never set process-wide
    const auto refused = execute(ordered_json::array({call("bash", {{"command", "cat /etc/hostname"}})}));
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.operation_results->at(0)["result"].get<std::string>().rfind("ERR: bash command blocked by policy", 0), 0u);
}

TEST_F(BridgeTest, ThePythonToolGetsTheCallsArtifactPath) {
    const auto outcome = execute(ordered_json::array({
        call("python_repl", {{"code", "import os\nprint(os.environ.get('PRIMARY_ARTIFACT_PATH'))"}, {"skill_name", "pdf_tools"}}),
    }), true, {{"PRIMARY_ARTIFACT_PATH", "/x/report.pdf"}});
    ASSERT_TRUE(outcome.success) << outcome.result.get<std::string>();
    const auto answer = utils::json_parse(outcome.operation_results->at(0)["result"].get<std::string>());
    EXPECT_EQ((*answer)["result"], "/x/report.pdf");
    EXPECT_FALSE(outcome.operation_results->at(0)["args"].contains("skill_name"));
}

TEST_F(BridgeTest, UnparsableArgumentsLeaveTheBatch) {
    ToolBridge bridge(config(), policy_);
    EXPECT_THROW(run_async(bridge.execute(skill(), ordered_json::array({{{"function", {{"name", "read_file"}, {"arguments", "{oops"}}}}}), run_)),
                 ToolCallParseError);
}

TEST_F(BridgeTest, AShellCommandFailingWithAnHttpClientErrorRunsOnceMore) {
    // Fails with an HTTP client error unless it runs with the retry marker in its environment.
    const std::string command =
        "python3 -c \"import os, sys; print('fetched') if os.environ.get('__' + 'http_retry__') else "
        "sys.exit('HTTP Error 404: Client Error for url: http://127.0.0.1:9/x')\"";
    const auto outcome = execute(ordered_json::array({call("bash", {{"command", command}})}));
    ASSERT_TRUE(outcome.success) << outcome.result.get<std::string>();
    EXPECT_EQ(outcome.operation_results->at(0)["result"], "STDOUT:\nfetched");
    // The same failure from a command that is already a retry is only a warning, not an error.
    const auto warned = execute(ordered_json::array({call("bash", {{"command", "__http_retry__=0 " + command.substr(0, command.find(" if ")) +
                                                                                 " if False else sys.exit('HTTP Error 404: Client Error http')\""}})}));
    EXPECT_TRUE(warned.success);
    EXPECT_EQ(warned.operation_results->at(0)["warning"], "Non-fatal HTTP error detected (request failure).");
}

}  // namespace
}  // namespace tovalin::skill
