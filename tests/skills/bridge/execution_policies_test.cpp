// The execution policies: the pre-execute gate's four checks and their order, path validation, the
// tool gate over the policy engine, and the recovery decision.
#include "core/skill/execution_policies.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "support/temp_home.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;

// Builds a minimal valid knowledge skill and applies change before Skill::create sees it, so a
// test states just the fields it cares about. An empty function leaves the defaults as they are.
Skill make_skill(std::function<void(Skill&)> change = {}) {
    Skill s;
    s.name = "demo_skill";
    s.description = "Demo.";
    s.content = "---\nname: demo_skill\n---\n";
    s.execution_mode = ExecutionMode::KNOWLEDGE;
    if (change) change(s);
    return Skill::create(std::move(s));
}

class PolicyTest : public test::TempHome {
protected:
    // Replaces the env section of the default user configuration, writes it below the temporary
    // home and reloads the global configuration. The file must be written before the load, and
    // g_config is shared by the whole process, so what was loaded stays until the next load.
    void load_config(const ordered_json& env) {
        auto user = config::ConfigManager::default_user_config();
        user["env"] = env;
        test::write_file(home() / "tovalin_r" / "config.json", user.dump());
        config::g_config.load();
    }
};

TEST_F(PolicyTest, ApiKeysComeFromTheConfigEnvOrTheProcessAndMustNameAKey) {
    // Cleared so that the first check can pass through the configuration alone.
    set_env("SERPER_API_KEY", std::nullopt);
    load_config({{"serper_api_key", "from-config"}, {"EMPTY_API_KEY", ""}, {"OTHER_TOKEN", "t"}});
    // Names are matched without regard to case: the configuration has serper_api_key and the skill
    // asks for Serper_Api_Key.
    EXPECT_TRUE(check_api_keys(make_skill([](Skill& s) { s.required_keys = {"Serper_Api_Key"}; })).allowed);
    // A key with an empty value counts as missing, and a blank name is skipped. OTHER_TOKEN is
    // missing although the configuration gives it the value "t", because its name does not contain
    // KEY.
    const auto denied = check_api_keys(make_skill([](Skill& s) { s.required_keys = {"EMPTY_API_KEY", " ", "OTHER_TOKEN"}; }));
    EXPECT_FALSE(denied.allowed);
    EXPECT_EQ(denied.reason, "Missing API keys: EMPTY_API_KEY, OTHER_TOKEN");
    // Comparing ordered_json objects takes the order of the keys into account, so this fixes the
    // layout of the detail as well as its values.
    EXPECT_EQ(*denied.detail, (ordered_json{{"error_type", "environment_error"}, {"category", "environment"}, {"retryable", false},
                                            {"hint", "Configure required keys in environment/config before retry."},
                                            {"missing_keys", {"EMPTY_API_KEY", "OTHER_TOKEN"}}}));
    // The configuration still holds an empty EMPTY_API_KEY. It must not hide the value from the
    // process environment, which is found although the skill spells the name in lower case.
    set_env("EMPTY_API_KEY", "from-process");
    EXPECT_EQ(check_api_keys(make_skill([](Skill& s) { s.required_keys = {"empty_api_key"}; })).allowed, true);
    // A name without "KEY" is never available, whatever the environment holds.
    set_env("OTHER_TOKEN", "t");
    EXPECT_FALSE(check_api_keys(make_skill([](Skill& s) { s.required_keys = {"OTHER_TOKEN"}; })).allowed);
    EXPECT_TRUE(check_api_keys(make_skill()).allowed);
}

// The skill folder is filled step by step, and each check relies on the files written so far, so
// the order of the statements matters.
TEST_F(PolicyTest, PlaybookStructure) {
    const fs::path dir = home() / "skills" / "demo";
    test::write_file(dir / "SKILL.md", "x");
    test::write_file(dir / "references" / "guide.md", "x");
    auto playbook = [&](std::optional<std::string> source, std::optional<std::string> entry) {
        return check_skill_structure(make_skill([&](Skill& s) {
            s.execution_mode = ExecutionMode::PLAYBOOK;
            s.source_dir = source;
            s.entry_script = entry;
        }));
    };
    EXPECT_EQ(playbook(std::nullopt, std::nullopt).reason, "Playbook skill missing source_dir; cannot resolve scripts directory.");
    EXPECT_EQ(playbook((home() / "nope").string(), std::nullopt).reason, "Skill source_dir not found or invalid: " + (home() / "nope").string());
    // The folder exists and holds SKILL.md and references/guide.md, yet neither counts as an
    // executable script.
    EXPECT_EQ(playbook(dir.string(), std::nullopt).reason, "Playbook skill has no entry_script and no executable scripts under scripts/.");
    EXPECT_EQ(*playbook(dir.string(), std::nullopt).detail, (ordered_json{{"error_type", "resource_missing"}, {"category", "skill_structure"}}));
    test::write_file(dir / "scripts" / "tool.PY", "x");  // the extension's case must match
    EXPECT_FALSE(playbook(dir.string(), std::nullopt).allowed);
    test::write_file(dir / "scripts" / "run.sh", "x");
    EXPECT_TRUE(playbook(dir.string(), std::nullopt).allowed);
    // A configured entry script is judged by itself: scripts/run.sh would satisfy a skill without
    // one, but it does not stand in for the missing main.
    EXPECT_EQ(playbook(dir.string(), "main").reason, "Configured entry_script 'main' does not exist in skill directory.");
    test::write_file(dir / "main.py", "x");
    // The name is trimmed and may leave out its extension, so " main " finds main.py.
    EXPECT_TRUE(playbook(dir.string(), " main ").allowed);
    EXPECT_TRUE(check_skill_structure(make_skill()).allowed);  // knowledge skills pass
}

TEST_F(PolicyTest, AllowedToolsAndRequiredParameters) {
    // read_file is known and is not listed. The two unknown names come out sorted, not in the
    // order the skill gave them.
    const auto tools = check_allowed_tools(make_skill([](Skill& s) { s.allowed_tools = {"zeta", "read_file", "update_scratchpad"}; }));
    EXPECT_EQ(tools.reason, "Skill allowed_tools contains unknown tool(s): update_scratchpad, zeta");
    EXPECT_EQ((*tools.detail)["invalid_tools"], (ordered_json{"update_scratchpad", "zeta"}));
    EXPECT_TRUE(check_allowed_tools(make_skill([](Skill& s) { s.allowed_tools = {"bash", "grep"}; })).allowed);

    const Skill with_schema = make_skill([](Skill& s) {
        // The blank entry among the required names is ignored, so request and mode are what the
        // cases below have to supply.
        s.parameters = ordered_json{{"type", "object"}, {"required", {"request", " ", "mode"}}};
    });
    struct Case { std::optional<ordered_json> params; std::string reason; };
    // Without parameters the check is skipped, which differs from an empty object, where both
    // names are missing. A blank string and null count as empty, while the number 0 is a value and
    // passes.
    const Case cases[] = {
        {std::nullopt, ""},
        {ordered_json::array(), "Parameters must be a JSON object."},
        {ordered_json::object(), "Missing required parameter(s): request, mode"},
        {ordered_json{{"request", "  "}, {"mode", nullptr}}, "Required parameter(s) cannot be empty: request, mode"},
        {ordered_json{{"request", "go"}, {"mode", 0}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params ? c.params->dump() : "none");
        EXPECT_EQ(check_input_schema(with_schema, c.params).reason, c.reason);
    }
}

TEST_F(PolicyTest, TheGateAnswersTheFirstDenialInOrder) {
    // Fails all four checks at once, so the reason that comes back shows which one is asked first.
    const Skill broken = make_skill([&](Skill& s) {
        s.required_keys = {"NOPE_API_KEY"};
        s.execution_mode = ExecutionMode::PLAYBOOK;
        s.allowed_tools = {"nope"};
        s.parameters = ordered_json{{"required", {"request"}}};
    });
    // rfind with position 0 tests for a prefix, since the rest of the text lists the key names.
    EXPECT_EQ(run_pre_execute_gate(broken, ordered_json::object()).reason.rfind("Missing API keys", 0), 0u);
    const Skill no_keys = make_skill([&](Skill& s) {
        s.execution_mode = ExecutionMode::PLAYBOOK;
        s.allowed_tools = {"nope"};
    });
    // With the keys out of the way the unknown tool is still there, but the structure check is
    // answered before it.
    EXPECT_EQ(run_pre_execute_gate(no_keys).reason, "Playbook skill missing source_dir; cannot resolve scripts directory.");
    const auto ok = run_pre_execute_gate(make_skill());
    EXPECT_TRUE(ok.allowed);
    EXPECT_EQ(ok.stage, PolicyStage::PRE_EXECUTE);
}

TEST_F(PolicyTest, PathValidationKeepsFileToolsInsideTheirRoots) {
    const fs::path run = home() / "ws" / "ab12cd34", skill_dir = home() / "skills" / "demo";
    fs::create_directories(run);
    fs::create_directories(skill_dir);
    // The order matters: the first root is the primary one, where writes must stay and relative
    // paths start. Reads may use any of the roots.
    const std::vector<fs::path> roots = {run, skill_dir};
    auto check = [&](const char* tool, ordered_json args) { return validate_path(tool, args, roots); };
    EXPECT_TRUE(check("read_file", {{"path", (skill_dir / "SKILL.md").string()}}).valid);
    // The same folder was accepted for reading just above; creating a file there is refused
    // because it is not the primary root.
    const auto write = check("file_create", {{"path", (skill_dir / "x.txt").string()}});
    EXPECT_FALSE(write.valid);
    EXPECT_EQ(write.reason, "[path:path] Write path '" + (skill_dir / "x.txt").string() + "' (resolved: " +
                                (skill_dir / "x.txt").string() + ") must stay under primary root: " + run.string() +
                                ". Hint: use @ROOT-relative paths.");
    EXPECT_TRUE(check("file_create", {{"path", "out/a.txt"}}).valid);
    // For grep and bash, validate_path does not hold these arguments to the roots, so even /etc
    // and / pass.
    EXPECT_TRUE(check("grep", {{"dir_path", "/etc"}, {"path", "/etc"}}).valid);
    EXPECT_TRUE(check("bash", {{"work_dir", "/"}}).valid);
    EXPECT_EQ(check("read_file", {{"path", "/etc/passwd"}}).reason,
              "[path:path] Path '/etc/passwd' (resolved: /etc/passwd) is outside allowed roots: ['" + run.string() + "', '" +
                  skill_dir.string() + "']. Hint: use @ROOT-relative paths.");
    // Relative paths start at home/ws/ab12cd34, so three steps up land in the parent of the home
    // folder, outside both roots.
    EXPECT_EQ(check("read_file", {{"path", "../../../etc/passwd"}}).valid, false);
    // This path lies inside the run folder and is still refused, because @ROOT is an alias and not
    // a folder name.
    EXPECT_EQ(check("list_dir", {{"path", (run / "@ROOT" / "x").string()}}).reason,
              "[path:path] Detected literal '@ROOT' directory in path '" + (run / "@ROOT" / "x").string() +
                  "'. Use @ROOT as an alias (e.g., @ROOT/file.txt) or plain relative paths.");
    EXPECT_EQ(validate_path("read_file", {{"path", "a.txt"}}, {}).reason,
              "[path:path] Relative path 'a.txt' cannot be resolved: no allow_roots defined");
    // The length 7 keeps the null character in the string; without it the constructor would stop
    // after "/etc/x".
    EXPECT_FALSE(check("read_file", {{"path", std::string("/etc/x\0", 7)}}).valid);
    EXPECT_TRUE(check("read_file", {{"path", 42}, {"start_line", "/etc"}}).valid);  // only path-like text arguments count
    // A link inside the run folder that points out is judged by its target.
    fs::create_symlink("/etc", run / "sys");
    EXPECT_FALSE(check("read_file", {{"path", (run / "sys" / "passwd").string()}}).valid);
    // As text this lies under the primary root, but sys is the link made above, so the file would
    // land in /etc.
    EXPECT_FALSE(check("file_create", {{"path", "sys/evil"}}).valid);
}

TEST(ToolGateTest, RefusalsCarryTheEnginesReason) {
    // Allows one bash call per 60 seconds, so the second check right after the first is refused.
    PolicyManager manager(RateLimitOverrides{{"bash", {1, 60.0}}});
    ToolGate gate(manager);
    const auto first = gate.check("bash", {{"command", "ls"}});
    EXPECT_TRUE(first.allowed);
    EXPECT_EQ(first.stage, PolicyStage::TOOL_GATE);
    EXPECT_EQ(*first.detail, (ordered_json{{"tool", "bash"}}));
    EXPECT_EQ(gate.check("bash", {{"command", "ls"}}).reason, "Rate limit exceeded for 'bash' (1 calls per 60.0s)");
    // Registered with an empty reason, so the refusal below has to come with a text from
    // elsewhere. read_file is used because bash has already spent its limit.
    manager.register_policy([](const std::string&, const ordered_json&) { return false; }, "");
    const auto denied = gate.check("read_file", {});
    EXPECT_FALSE(denied.allowed);
    EXPECT_FALSE(denied.reason.empty());
}

// A match on type and category comes first: policy_blocked alone aborts, but with the category
// permission it asks the user. For input_invalid, retryable leads to a retry with the category
// input, while " Input_Invalid " is trimmed, lower-cased and gives auto_fix in spite of it. A
// detail that is plain text leaves the choice to the type.
TEST(RecoveryPolicyTest, MatrixThenRetryableThenCategory) {
    struct Case { const char* type; ordered_json detail; const char* action; };
    const Case cases[] = {
        {"input_required", nullptr, "prompt_user"},
        {"timeout", nullptr, "retry"},
        {"execution_error", nullptr, "auto_fix"},
        {"policy_blocked", nullptr, "abort"},
        {"policy_blocked", {{"category", "permission"}}, "prompt_user"},
        {"internal_error", {{"category", "dependency"}}, "abort"},
        {"input_invalid", {{"retryable", true}, {"category", "input"}}, "retry"},
        {"input_invalid", {{"retryable", true}, {"category", " Input_Invalid "}}, "auto_fix"},
        {"unavailable", {{"category", "environment"}}, "prompt_user"},
        {"environment_error", {{"retryable", true}}, "retry"},
        {"path_validation_failed", "a text detail", "auto_fix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.detail.dump());
        const ordered_json diagnostics = {{"error_type", c.type}, {"error_detail", c.detail}};
        const auto d = RecoveryPolicy::decide_from_diagnostics(diagnostics, false, "fallback");
        // Has to be an ASSERT, as the lines below dereference the decision.
        ASSERT_TRUE(d);
        EXPECT_EQ(to_text(d->action), c.action);
        EXPECT_EQ((*d->detail)["resolved_action"], c.action);
        EXPECT_EQ((*d->detail)["error_type"], c.type);
        // None of the details has a message, so the fallback text passed in becomes the reason.
        EXPECT_EQ(d->reason, "fallback");
    }
}

TEST(RecoveryPolicyTest, WhenThereIsNoDecisionAndWhereTheReasonComesFrom) {
    const ordered_json diag = {{"error_type", "timeout"}, {"error_detail", {{"message", "took too long"}}}};
    // The second argument alone rules out a decision here, since the same diagnostics give one
    // when it is false.
    EXPECT_FALSE(RecoveryPolicy::decide_from_diagnostics(diag, true));
    EXPECT_FALSE(RecoveryPolicy::decide_from_diagnostics(ordered_json::object(), false));
    EXPECT_FALSE(RecoveryPolicy::decide_from_diagnostics({{"error_type", "bogus"}}, false));
    // A state of succeeded in the decision basis also means that there is nothing to recover; case
    // and surrounding spaces do not matter.
    EXPECT_FALSE(RecoveryPolicy::decide_from_diagnostics({{"error_type", "timeout"}, {"error_detail", {{"decision_basis", {{"state", " Succeeded "}}}}}}, false));
    EXPECT_EQ(RecoveryPolicy::decide_from_diagnostics(diag, false)->reason, "took too long");
    const auto bare = RecoveryPolicy::decide_from_diagnostics({{"error_type", "timeout"}}, false);
    // With neither a message in the detail nor a fallback, the error type itself serves as the
    // reason.
    EXPECT_EQ(bare->reason, "timeout");
    EXPECT_EQ(*bare->detail, (ordered_json{{"resolved_action", "retry"}, {"error_type", "timeout"}}));
    const auto wrapped = RecoveryPolicy::decide_from_diagnostics({{"error_type", "timeout"}, {"error_detail", 7}}, false);
    // A detail that is not an object cannot take the added fields, so its value is kept under
    // raw_detail.
    EXPECT_EQ((*wrapped->detail)["raw_detail"], 7);
}

TEST(DependencyParsing, KindsNamesAndSpecs) {
    using T = std::tuple<std::string, std::string, std::string>;
    EXPECT_EQ(parse_dependency(""), (T{"none", "", ""}));
    EXPECT_EQ(parse_dependency("CLI:pandoc"), (T{"cli", "pandoc", "pandoc"}));
    // The import name pptx is translated to the package name python-pptx, in the name as well as
    // in the spec, and the version limit is kept.
    EXPECT_EQ(parse_dependency("pip:pptx>=1.0"), (T{"python", "python-pptx", "python-pptx>=1.0"}));
    EXPECT_EQ(parse_dependency("py:cv2"), (T{"python", "opencv-python", "opencv-python"}));
    // Without a prefix the kind is inferred: ffmpeg is recognised as a program, whatever its case,
    // while requests further down is taken as a Python package.
    EXPECT_EQ(parse_dependency("FFmpeg"), (T{"cli", "ffmpeg", "ffmpeg"}));
    // This module belongs to Python's standard library, so there is nothing to install.
    EXPECT_EQ(parse_dependency("sqlite3"), (T{"none", "", ""}));
    // The extra in brackets and the version belong to the spec; the name is cut down to requests.
    EXPECT_EQ(parse_dependency("requests[socks]==2.0"), (T{"python", "requests", "requests[socks]==2.0"}));
}

TEST_F(PolicyTest, MissingDependenciesAreAskedOfTheInterpreterAndThePath) {
    // The missing entries come back in their original order and spelling, prefix included. sqlite3
    // parses to the kind none and so is not reported.
    EXPECT_EQ(check_missing_dependencies({"cli:sh", "cli:surely-not-a-program-x", "py:json", "pip:surely_not_installed_pkg", "sqlite3"}),
              (std::vector<std::string>{"cli:surely-not-a-program-x", "pip:surely_not_installed_pkg"}));
    // The text is not a plain module name and must give false, not end up as code run by the
    // interpreter.
    EXPECT_FALSE(is_installed("x; import os"));
}

}  // namespace
}  // namespace tovalin::skill
