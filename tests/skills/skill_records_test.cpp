// Skill records: enumeration texts, validation, the playbook-folder rule and the configuration read.
#include "core/skill/skill_records.h"

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "support/temp_home.h"
#include "utils/resources.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;

// Error codes are written in upper case, while statuses, error types and strategies use lower-case
// snake form. These texts end up in JSON, so renaming one changes what stored or exchanged records
// contain.
TEST(SkillRecords, EnumerationTextsRoundTrip) {
    EXPECT_EQ(to_text(SkillErrorCode::DEPENDENCY_MISSING), "DEPENDENCY_MISSING");
    EXPECT_EQ(to_text(SkillStatus::BLOCKED), "blocked");
    EXPECT_EQ(to_text(ErrorType::PATH_VALIDATION_FAILED), "path_validation_failed");
    EXPECT_EQ(to_text(DiscoverStrategy::MULTI_RECALL), "multi_recall");
    for (auto t : {ErrorType::INPUT_REQUIRED, ErrorType::TOOL_NOT_FOUND, ErrorType::INTERNAL_ERROR})
        EXPECT_EQ(error_type_from_text(to_text(t)), t);
    EXPECT_EQ(execution_mode_from_text("playbook"), ExecutionMode::PLAYBOOK);
    // Reading is exact about case: "playbook" is accepted above, but "Playbook" and a lower-cased
    // error code throw rather than being normalised.
    EXPECT_THROW(execution_mode_from_text("Playbook"), SkillValidationError);
    EXPECT_THROW(skill_error_code_from_text("skill_not_found"), SkillValidationError);
}

// The whole dump is compared as one string, so key order and the wording of the description count
// as well as the structure.
TEST(SkillRecords, DefaultParameterSchema) {
    EXPECT_EQ(DEFAULT_SKILL_PARAMS().dump(),
              R"({"type":"object","properties":{"request":{"type":"string","description":"Describe clearly what you need this skill to do."}},"required":["request"]})");
}

class SkillFolders : public test::TempHome {};

TEST_F(SkillFolders, PlaybookFolderRule) {
    struct Case { const char* name; std::vector<std::string> files; bool playbook; };
    // A folder is a playbook once it holds a file other than its top-level SKILL.md whose own name
    // does not start with a dot. Only the file's own name is checked for the dot, so .DS_Store is
    // ignored but .hidden/tool.py counts. A SKILL.md one level down counts too, because the
    // exemption covers the top level only.
    const Case cases[] = {
        {"only-skill-md", {"SKILL.md"}, false},
        {"script", {"SKILL.md", "scripts/run.py"}, true},
        {"dot-file-only", {"SKILL.md", ".DS_Store"}, false},
        {"reference", {"SKILL.md", "references/guide.txt"}, true},
        {"nested-skill-md", {"SKILL.md", "sub/SKILL.md"}, true},
        {"inside-dot-folder", {"SKILL.md", ".hidden/tool.py"}, true},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = home() / c.name;
        // Needed for the "empty" case, which writes no files and would otherwise test a missing
        // folder instead.
        fs::create_directories(dir);
        for (const auto& f : c.files) test::write_file(dir / f, "x");
        EXPECT_EQ(is_playbook_folder(dir), c.playbook);
        // No execution mode is given, so create has to derive it from source_dir and agree with
        // the folder rule.
        auto skill = Skill::create({.name = "n", .description = "d", .content = "c", .source_dir = dir.string()});
        EXPECT_EQ(skill.is_playbook(), c.playbook);
    }
    // No folder and a folder that does not exist both answer false instead of throwing.
    EXPECT_FALSE(is_playbook_folder(std::nullopt));
    EXPECT_FALSE(is_playbook_folder(home() / "missing"));
}

// A folder holding just SKILL.md would give KNOWLEDGE, so a playbook result here can only come
// from the explicit mode.
TEST_F(SkillFolders, ExplicitModeWinsOverTheFolder) {
    const fs::path dir = home() / "s";
    test::write_file(dir / "SKILL.md", "x");
    auto skill = Skill::create({.name = "n", .description = "d", .content = "c", .source_dir = dir.string(),
                                .execution_mode = ExecutionMode::PLAYBOOK});
    EXPECT_TRUE(skill.is_playbook());
    EXPECT_EQ(Skill::create({.name = "n", .description = "d", .content = "c"}).execution_mode, ExecutionMode::KNOWLEDGE);
}

TEST(SkillRecords, EmbeddingText) {
    auto skill = Skill::create({.name = "get_weather_mock", .description = "  Gets the Weather. ", .content = ""});
    // Underscores in the name become spaces, but the description is kept verbatim: its two leading
    // spaces follow the separator's one, giving three after the bar, and the trailing space stays.
    EXPECT_EQ(skill.to_embedding_text(), "get weather mock |   Gets the Weather. ");
}

TEST(SkillRecords, ValidatingReadRefusesWrongKinds) {
    using J = ordered_json;
    const J base = {{"name", "n"}, {"description", "d"}, {"content", "c"}};
    EXPECT_EQ(Skill::from_json(base).version, 0);
    // Works on a copy of base, so each case differs from a valid record by a single key.
    auto with = [&](const char* key, J value) {
        J j = base;
        j[key] = std::move(value);
        return j;
    };
    EXPECT_EQ(Skill::from_json(with("execution_mode", "playbook")).execution_mode, ExecutionMode::PLAYBOOK);
    EXPECT_EQ(Skill::from_json(with("version", 3)).version, 3);
    EXPECT_THROW(Skill::from_json(with("execution_mode", "script")), SkillValidationError);
    // A fractional version is refused, not truncated to 1.
    EXPECT_THROW(Skill::from_json(with("version", 1.5)), SkillValidationError);
    EXPECT_THROW(Skill::from_json(with("version", "one")), SkillValidationError);
    // One wrong element refuses the whole list; the valid "ok" is not kept on its own.
    EXPECT_THROW(Skill::from_json(with("dependencies", J::array({"ok", 3}))), SkillValidationError);
    EXPECT_THROW(Skill::from_json(J{{"name", "n"}}), SkillValidationError);

    // What is written reads back the same.
    auto full = Skill::from_json(with("dependencies", J::array({"a", "b"})));
    // Compares two written forms rather than the input, since reading fills in defaults such as
    // version 0.
    EXPECT_EQ(Skill::from_json(full.to_json()).to_json(), full.to_json());
}

TEST(SkillRecords, ResponseJsonKeepsFieldOrderAndTexts) {
    SkillExecutionResponse r{.ok = false, .status = SkillStatus::FAILED, .error_code = SkillErrorCode::POLICY_DENIED,
                             .summary = "no", .skill_name = "x"};
    r.diagnostics["error_type"] = std::string(to_text(ErrorType::POLICY_BLOCKED));
    // Unset members are still written: output as null, outputs as an empty object and artifacts as
    // an empty array.
    EXPECT_EQ(r.to_json().dump(),
              R"({"ok":false,"status":"failed","error_code":"POLICY_DENIED","summary":"no","output":null,"outputs":{},"artifacts":[],"diagnostics":{"error_type":"policy_blocked"},"skill_name":"x"})");
    EXPECT_EQ(SkillExecutionResponse::from_json(r.to_json()).to_json(), r.to_json());

    SkillExecutionOutcome o{.success = true, .result = "42", .skill_name = "x", .artifacts = {"/a"}};
    EXPECT_EQ(SkillExecutionOutcome::from_json(o.to_json()).to_json(), o.to_json());

    SkillManifest m{.name = "x", .description = "d", .execution_mode = ExecutionMode::PLAYBOOK};
    // The source was never set, so "local" is the record's default.
    EXPECT_EQ(m.to_json()["governance"]["source"], "local");
    EXPECT_THROW(SkillManifest::from_json({{"name", "x"}, {"description", "d"}, {"execution_mode", "other"}}),
                 SkillValidationError);
}

TEST_F(SkillFolders, ConfigurationValuesWinOverRecordDefaults) {
    // Must run before the load below, because g_config is shared state and the throw depends on it
    // not being loaded yet.
    EXPECT_THROW(SkillConfig::from_global_config(), config::ConfigNotLoadedError);
    fs::create_directories(home() / "res" / "builtin" / "skills");
    fs::copy(utils::resources_dir() / "config", home() / "res" / "config",
             fs::copy_options::recursive);
    // The copied config and the variable must both be in place before load, so that the resources
    // are taken from the temporary home.
    set_env("TOVALIN_RESOURCES_DIR", (home() / "res").string());
    config::g_config.load();
    // Run from outside the source checkout, whose own resources/builtin/skills would win in source mode.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(home());
    const auto sc = SkillConfig::from_global_config();
    // The working directory belongs to the whole process, so it is put back before the checks.
    fs::current_path(old_cwd);
    // 180 and false differ from the record's own defaults of 120 and true, checked at the end,
    // which shows that these values came from the configuration.
    EXPECT_EQ(sc.pip_install_timeout, 180);
    EXPECT_FALSE(sc.path_validation_enabled);
    EXPECT_EQ(sc.embedding_model, "auto");
    EXPECT_EQ(sc.skills_dir, config::g_config.get_skills_path());
    EXPECT_EQ(sc.builtin_skills_dir, home() / "res" / "builtin" / "skills");

    // Built without the configuration: only the four paths are given, so the remaining members
    // show their defaults.
    const SkillConfig by_hand{.skills_dir = "s", .builtin_skills_dir = "b", .workspace_dir = "w", .db_path = "d"};
    EXPECT_EQ(by_hand.pip_install_timeout, 120);
    EXPECT_TRUE(by_hand.path_validation_enabled);
}

}  // namespace
}  // namespace tovalin::skill
