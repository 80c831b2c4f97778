/*
 * Checks how a template config is combined with a user's config, moving from pure functions to
 * real files. The first tests work on JSON in memory: schema lookups that decide which subtrees
 * belong to the user, the merges, version comparison and the change list. The later ones write
 * config, template and schema files under a temporary home, run the start-up merge or the
 * versioned migration on them, and read the results back. Both file paths are held to the same
 * demands: user values survive, files end up with mode 0600, and input that can't be parsed leaves
 * the user's file byte for byte as it was.
 */
#include "middleware/config/config_merge.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "support/file_mode.h"
#include "support/temp_home.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace tovalin::config {
namespace {

namespace fs = std::filesystem;
using tovalin::test::mode_of;
using test::read_file;
using test::write_file;

// Parsing throws on malformed text, so a typo in a test's literal ends that test instead of
// passing as an empty value. The ordered type keeps keys as written, which the checks on dumped
// text depend on.
ordered_json J(std::string_view text) { return ordered_json::parse(text); }

// Built on the first call and then shared by reference, hence const. The two marks sit at
// different depths (`env` at the top, `llm.profiles` one level down), while `odd` accepts extra
// keys through a plain `true` instead of a schema object.
const ordered_json& schema() {
    static const ordered_json s = J(R"({
      "type": "object",
      "properties": {
        "app": {"type": "object", "properties": {"theme": {"type": "string"}}},
        "env": {"type": ["object", "null"], "x-managed-by": "user"},
        "llm": {"type": "object", "properties": {
          "active_profile": {"type": "string"},
          "profiles": {"type": "object", "x-managed-by": "user", "additionalProperties": {"type": "object"}}}},
        "odd": {"type": "object", "additionalProperties": true}
      }})");
    return s;
}

TEST(SchemaMetadata, UserManagedPaths) {
    struct Case {
        const char* path;
        bool managed;
    };
    // A mark covers whatever lies below it: `llm.profiles.default.model` is managed though the
    // mark sits two levels higher, but the parent `llm` is not. The last rows walk off the schema:
    // an unknown key, a key under the boolean `additionalProperties`, and a key below a string.
    // Each must answer false.
    const Case cases[] = {
        {"llm.profiles", true},           {"llm.profiles.default.model", true},
        {"llm", false},                   {"llm.active_profile", false},
        {"env", true},                    {"env.TAVILY_API_KEY", true},
        {"app.theme", false},             {"missing.deeper", false},
        {"odd.anything", false},          {"app.theme.below_a_leaf", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SchemaMetadata::is_user_managed(schema(), c.path), c.managed) << c.path;
    EXPECT_FALSE(SchemaMetadata::is_user_managed(ordered_json::object(), "llm.profiles"));
    // `properties` holding a number must read as "not managed" instead of throwing.
    EXPECT_FALSE(SchemaMetadata::is_user_managed(J(R"({"properties": 5})"), "llm"));

    // Lists the marked nodes themselves, without their parents or the keys beneath them.
    EXPECT_EQ(SchemaMetadata::get_managed_paths(schema()), (std::vector<std::string>{"env", "llm.profiles"}));

    // The packaged schema marks the profiles as the user's.
    const auto packaged = utils::json_parse(read_file(utils::resources_dir() / "config" / "user_config_schema.json"));
    ASSERT_TRUE(packaged);
    EXPECT_TRUE(SchemaMetadata::is_user_managed(*packaged, "llm.profiles.default.model"));
}

TEST(SchemaMetadata, MergeAddsMissingKeysAndNeverTouchesUserValues) {
    // Each section exercises a different rule against the user config below: `app` and `llm` are
    // maps on both sides and merge key by key, `env` is the user's, `gateway` meets a string, and
    // `im.platform` meets an explicit null.
    const ordered_json template_config = J(R"({
      "version": "0.2.0",
      "app": {"theme": "system", "language": "zh-CN"},
      "llm": {"active_profile": "default", "profiles": {"default": {"model": "m", "max_tokens": 4096}}},
      "env": {"A": "1"},
      "gateway": {"enabled": true, "mode": "bridge"},
      "im": {"platform": "feishu"}
    })");
    // Present but empty differs from absent here. The empty `profiles` and `env` stay empty
    // because the schema gives them to the user, while the absent `active_profile` is filled in. A
    // null or a value of another type also counts as the user's choice and stays.
    const ordered_json user = J(R"({
      "app": {"language": "en-US", "custom": 1},
      "llm": {"profiles": {}},
      "env": {},
      "gateway": "not a map",
      "im": {"platform": null},
      "extra": [1, 2]
    })");
    const ordered_json merged = SchemaMetadata::merge_respecting_metadata(template_config, user, schema());
    // User keys first, in their order; added keys after them, in template order.
    EXPECT_EQ(utils::json_dumps(merged),
              utils::json_dumps(J(R"({
                "app": {"language": "en-US", "custom": 1, "theme": "system"},
                "llm": {"profiles": {}, "active_profile": "default"},
                "env": {},
                "gateway": "not a map",
                "im": {"platform": null},
                "extra": [1, 2],
                "version": "0.2.0"
              })")));

    // Without profiles at all, the template's profiles are added (a missing key hides nothing).
    const ordered_json no_profiles = SchemaMetadata::merge_respecting_metadata(
        template_config, J(R"({"llm": {"active_profile": "mine"}})"), schema());
    EXPECT_EQ(no_profiles["llm"]["profiles"], template_config["llm"]["profiles"]);
    EXPECT_EQ(no_profiles["llm"]["active_profile"], "mine");

    // Inside a user-managed subtree nothing is merged, and a null user value reads as {}.
    EXPECT_EQ(SchemaMetadata::merge_respecting_metadata(J(R"({"A": "1"})"), nullptr, schema(), "env"),
              ordered_json::object());
    // The last argument says where the two values sit in the schema, so that the mark on
    // `llm.profiles` is found for a subtree passed on its own. The template's `max_tokens` of 4096
    // is therefore not added to the user's `default` profile.
    EXPECT_EQ(SchemaMetadata::merge_respecting_metadata(template_config["llm"]["profiles"],
                                                        J(R"({"default": {"model": "x"}})"), schema(), "llm.profiles"),
              J(R"({"default": {"model": "x"}})"));
    // Non-map sides: the user's value unless null.
    EXPECT_EQ(SchemaMetadata::merge_respecting_metadata(J("{}"), nullptr, schema()), J("{}"));
    EXPECT_EQ(SchemaMetadata::merge_respecting_metadata(J("{}"), J("3"), schema()), J("3"));
}

TEST(Versions, ParseAndCompare) {
    using V = std::vector<std::uint64_t>;
    EXPECT_EQ(parse_semver("1.2.3"), (V{1, 2, 3}));
    EXPECT_EQ(parse_semver("10"), (V{10}));
    // Parsing is all or nothing: an empty part, a sign, a space or a letter rejects the whole
    // text. The last entry is too large for 64 bits and must be refused, not wrapped to a smaller
    // number.
    for (const char* bad : {"", "1.2-beta", "v1.2", "1..2", "1.2.", " 1.2", "1.x", "99999999999999999999999"}) {
        EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
    }
    struct Case {
        const char* newer;
        const char* older;
        bool expected;
    };
    // Parts compare as numbers, so 1.10.0 beats 1.9.9 because 10 > 9, where a text comparison
    // would say the opposite. With an equal start the longer version wins: 1.2.0 is newer than
    // 1.2. An unreadable older version loses to a valid one, and an unreadable newer version is
    // not newer.
    const Case cases[] = {
        {"1.10.0", "1.9.9", true}, {"1.2", "1.2.0", false}, {"1.2.0", "1.2", true}, {"0.2.0", "0.2.0", false},
        {"0.2.0", "", true},       {"0.2.0", "dev", true},  {"", "0.1.0", false},   {"x", "0.1.0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.newer, c.older), c.expected) << c.newer << " vs " << c.older;
}

TEST(PlainMerge, TemplateOrderThenUserOnlyKeys) {
    // This merge takes no schema and keeps the template's key order, unlike the schema-aware one,
    // which puts user keys first. In `b`, x=1 comes from the template, y=9 from the user, and the
    // user's own w=8 follows. `c` keeps the user's null and `d` becomes 5 in place of a map.
    const ordered_json merged = merge_template_defaults(J(R"({"a": 1, "b": {"x": 1, "y": 2}, "c": 3, "d": {"k": 1}})"),
                                                        J(R"({"z": 0, "b": {"y": 9, "w": 8}, "c": null, "d": 5})"));
    EXPECT_EQ(utils::json_dumps(merged), R"({"a": 1, "b": {"x": 1, "y": 9, "w": 8}, "c": null, "d": 5, "z": 0})");
    // A null in place of the whole user config yields the template, whereas a null under a key,
    // like `c` above, is kept.
    EXPECT_EQ(merge_configs(J("[1]"), nullptr), J("[1]"));
    EXPECT_EQ(merge_configs(J("{}"), J("\"text\"")), J("\"text\""));
}

TEST(PlainMerge, DetectChanges) {
    const auto changes = detect_changes(J(R"({"a": 1, "b": {"c": "x", "n": null}, "d": true, "l": [1, "s"]})"),
                                        J(R"({"a": 2, "b": {"c": "y", "e": [1], "n": {"k": "v"}}, "f": null, "l": [1, "s"]})"));
    // Entries follow the new config's key order, with the removed `d` last. Nested keys get dotted
    // paths, strings print without quotes, and null prints as None. Added keys show just their
    // name, so `f` is reported although its value is null. The equal lists under `l` give no
    // entry.
    EXPECT_EQ(changes, (std::vector<std::string>{"a: 1 -> 2", "b.c: x -> y", "+ b.e", "b.n: None -> {'k': 'v'}",
                                                 "+ f", "- d"}));
    EXPECT_TRUE(detect_changes(J(R"({"a": 1})"), J(R"({"a": 1})")).empty());
}

TEST(StartupMerge, ForcesTheGatewayAndSeedsProfiles) {
    const ordered_json template_config = J(R"({
      "version": "0.2.0",
      "llm": {"active_profile": "default", "profiles": {"default": {"model": "m"}}},
      "gateway": {"enabled": true}})");
    // The start-up merge goes further than the schema-aware one: an empty `profiles` map is filled
    // from the template although the schema marks it as the user's, an empty `active_profile` is
    // replaced, and `gateway.enabled` turns true over the user's explicit false.
    auto merge = merge_user_config_for_startup(template_config,
                                               J(R"({"llm": {"active_profile": "", "profiles": {}},
                                                     "gateway": {"enabled": false}})"),
                                               schema());
    ASSERT_TRUE(merge);
    EXPECT_EQ(merge->merged["llm"]["profiles"], template_config["llm"]["profiles"]);
    EXPECT_EQ(merge->merged["llm"]["active_profile"], "default");
    EXPECT_EQ(merge->merged["gateway"]["enabled"], true);
    EXPECT_TRUE(merge->result.migrated);
    // The user config carries no version, which is reported as an empty string.
    EXPECT_EQ(merge->result.old_version, "");
    EXPECT_EQ(merge->result.new_version, "0.2.0");
    EXPECT_FALSE(merge->result.backup_path);
    // One fixed summary line, not the per-key list that `ConfigMigrator::migrate` reports.
    EXPECT_EQ(merge->result.changes, std::vector<std::string>{"配置模板合并完成"});

    // A template without an active profile name seeds "default"; a gateway section is created.
    merge = merge_user_config_for_startup(J(R"({"llm": {"profiles": {"p": {}}}})"), J(R"({"llm": {"profiles": null}})"),
                                          schema());
    ASSERT_TRUE(merge);
    EXPECT_EQ(merge->merged["llm"]["active_profile"], "default");
    EXPECT_EQ(merge->merged["gateway"], J(R"({"enabled": true})"));

    // The user's own profiles are never replaced.
    merge = merge_user_config_for_startup(template_config,
                                          J(R"({"version": "0.2.0", "llm": {"active_profile": "mine",
                                                "profiles": {"mine": {"model": "x"}}}})"),
                                          schema());
    // There is a result because the user config lacks the `gateway` section; its version and
    // profiles alone would need no change.
    ASSERT_TRUE(merge);
    EXPECT_EQ(merge->merged["llm"]["profiles"], J(R"({"mine": {"model": "x"}})"));
    EXPECT_EQ(merge->merged["llm"]["active_profile"], "mine");

    // Already merged, whatever the key order: nothing to write.
    EXPECT_FALSE(merge_user_config_for_startup(
        template_config,
        J(R"({"gateway": {"enabled": true}, "llm": {"profiles": {"default": {"model": "m"}}, "active_profile": "default"},
              "version": "0.2.0"})"),
        schema()));
}

// The start-up merge on real files through a ConfigManager.
class StartupMergeFiles : public test::TempHome {
protected:
    // Writes the packaged files but no user config, so that each test chooses its own starting
    // state, including none at all.
    void SetUp() override {
        // The paths are given by position, so their order must match the fields of
        // `ConfigResources`.
        resources_ = {home() / "res" / "system_config.json", home() / "res" / "user_config_tlp.json",
                      home() / "res" / "user_config_schema.json"};
        write_file(resources_.system_config, R"({"version": "0.2.0"})");
        write_file(resources_.user_template, R"({"version": "0.2.0", "app": {"theme": "system"},
            "llm": {"active_profile": "default", "profiles": {"default": {"model": "m"}}}, "gateway": {"enabled": true}})");
        write_file(resources_.schema, utils::json_dumps(schema()));
    }
    fs::path config_file() const { return home() / "cfg" / "config.json"; }
    ConfigManager manager() const { return ConfigManager(config_file(), resources_); }

    ConfigResources resources_;
};

TEST_F(StartupMergeFiles, MergesOnceAndWritesAPrivateFile) {
    write_file(config_file(), R"({"app": {"theme": "dark"}, "llm": {"active_profile": "", "profiles": {}}})");
    const auto result = perform_config_migration(manager());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->new_version, "0.2.0");
    const auto written = utils::json_parse(read_file(config_file()));
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["app"]["theme"], "dark");
    EXPECT_EQ((*written)["llm"]["profiles"]["default"]["model"], "m");
    EXPECT_EQ((*written)["gateway"]["enabled"], true);
    // Owner read and write, nothing for group or others.
    EXPECT_EQ(mode_of(config_file()), 0600u);

    const std::string before = read_file(config_file());
    EXPECT_FALSE(perform_config_migration(manager()));  // nothing left to merge: not rewritten
    EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(StartupMergeFiles, BadInputSkipsTheMergeAndKeepsTheFile) {
    // The doubled comma makes this invalid JSON, although it starts like a usable config.
    const std::string broken = "{\"app\": {\"theme\": \"dark\"},, oops";
    write_file(config_file(), broken);
    EXPECT_FALSE(perform_config_migration(manager()));
    EXPECT_EQ(read_file(config_file()), broken);

    write_file(config_file(), "[1, 2]");  // JSON, but not a map
    EXPECT_FALSE(perform_config_migration(manager()));
    EXPECT_EQ(read_file(config_file()), "[1, 2]");

    write_file(config_file(), R"({"app": {}})");
    // An absent schema makes the merge skip quietly; one that exists but can't be parsed throws,
    // as checked further down.
    fs::remove(resources_.schema);
    EXPECT_FALSE(perform_config_migration(manager()));
    EXPECT_EQ(read_file(config_file()), R"({"app": {}})");

    // The schema is put back first, so that the missing template is the one cause of the skip.
    write_file(resources_.schema, utils::json_dumps(schema()));
    fs::remove(resources_.user_template);
    EXPECT_FALSE(perform_config_migration(manager()));
    EXPECT_EQ(read_file(config_file()), R"({"app": {}})");

    // A packaged template or schema that is there but not JSON is a broken install: the merge fails
    // loudly (the start-up ends with it) and the user's file keeps its bytes.
    write_file(resources_.user_template, "{not json");
    EXPECT_THROW(perform_config_migration(manager()), ConfigParseError);
    EXPECT_EQ(read_file(config_file()), R"({"app": {}})");
    // The template is made valid again, so the exception below can come only from the truncated
    // schema.
    write_file(resources_.user_template, utils::json_dumps(ordered_json{{"app", {{"theme", "system"}}}}));
    write_file(resources_.schema, "[1,");
    EXPECT_THROW(perform_config_migration(manager()), ConfigParseError);
    EXPECT_EQ(read_file(config_file()), R"({"app": {}})");
}

TEST_F(StartupMergeFiles, AMissingUserFileIsCreatedFromTheTemplate) {
    const auto result = perform_config_migration(manager());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->old_version, "");
    const auto written = utils::json_parse(read_file(config_file()));
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["app"]["theme"], "system");
}

class Migrator : public test::TempHome {
protected:
    fs::path dir() const { return home() / "cfg"; }
    fs::path config_file() const { return dir() / "config.json"; }
    // Puts the template beside the config file, where `ConfigMigrator` looks when it is given no
    // path.
    void write_template(std::string_view text) const { write_file(dir() / "user_config_tlp.json", text); }
};

TEST_F(Migrator, MigratesBacksUpAndRecordsTheChanges) {
    write_template(R"({"version": "0.2.0", "app": {"theme": "system", "language": "zh-CN"}, "new": {"x": 1}})");
    const std::string original = R"({"version": "0.1.0", "app": {"theme": "dark"}, "mine": true})";
    write_file(config_file(), original);
    // Taken before the migration, because the backup must carry the original's time, not the time
    // of the copy.
    const auto old_mtime = fs::last_write_time(config_file());

    ConfigMigrator migrator(config_file());
    const auto check = migrator.needs_migration();
    EXPECT_TRUE(check.needed);
    EXPECT_EQ(check.user_version, "0.1.0");
    EXPECT_EQ(check.template_version, "0.2.0");

    const auto result = migrator.migrate();
    EXPECT_TRUE(result.migrated);
    ASSERT_TRUE(result.backup_path);
    // The backup is named after the version being replaced, 0.1.0, not the new one.
    EXPECT_EQ(*result.backup_path, dir() / "config.v0.1.0.json");
    EXPECT_EQ(read_file(*result.backup_path), original);
    EXPECT_EQ(fs::last_write_time(*result.backup_path), old_mtime);
    EXPECT_EQ(mode_of(*result.backup_path), 0600u);
    EXPECT_EQ(mode_of(config_file()), 0600u);
    // `version` is the exception to the user's value winning: it moves to the template's 0.2.0.
    // The kept `theme` and the user's own `mine` cause no entries.
    EXPECT_EQ(result.changes, (std::vector<std::string>{"version: 0.1.0 -> 0.2.0", "+ app.language", "+ new"}));
    EXPECT_EQ(read_file(config_file()),
              utils::json_file_text(J(R"({"version": "0.2.0", "app": {"theme": "dark", "language": "zh-CN"},
                                          "new": {"x": 1}, "mine": true})")));

    // The file now has the template's version, so the second call does nothing; a backup would
    // have been named after 0.2.0, hence the check for that file.
    const auto again = migrator.migrate();
    EXPECT_FALSE(again.migrated);
    EXPECT_FALSE(again.backup_path);
    EXPECT_TRUE(again.changes.empty());
    EXPECT_FALSE(fs::exists(dir() / "config.v0.2.0.json"));
}

TEST_F(Migrator, BackupNamesCountUp) {
    write_file(config_file(), R"({"version": "0.2.0"})");
    // The template comes from a callback here; this test writes no template file.
    ConfigMigrator migrator(config_file(), std::nullopt, [] { return J(R"({"version": "0.2.0"})"); });
    // Forcing runs even though the file is already at 0.2.0, and still makes a backup first.
    auto first = migrator.force_migrate("0.2.0");
    EXPECT_EQ(first.backup_path, dir() / "config.v0.2.0.json");
    // The callback gets the config by value, and what it returns is written, with the version set
    // to the requested 0.3.0.
    auto second = migrator.force_migrate("0.3.0", [](ordered_json c) {
        c["added"] = 1;
        return c;
    });
    // The first backup already holds the plain name, so a counter goes before the extension
    // instead of overwriting it.
    EXPECT_EQ(second.backup_path, dir() / "config.v0.2.0.1.json");
    EXPECT_EQ(second.old_version, "0.2.0");
    EXPECT_EQ(second.changes, std::vector<std::string>{"Forced migration to 0.3.0"});
    EXPECT_EQ(read_file(config_file()), utils::json_file_text(J(R"({"version": "0.3.0", "added": 1})")));

    write_file(config_file(), R"({"app": {}})");
    // Without a version in the user file, the name falls back to `unknown`.
    EXPECT_EQ(migrator.force_migrate("1.0.0").backup_path, dir() / "config.vunknown.json");
    // A version text cannot steer the backup out of the folder.
    write_file(config_file(), R"({"version": "../../escape"})");
    const auto escaped = migrator.force_migrate("1.0.1").backup_path;
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->parent_path(), dir());
}

TEST_F(Migrator, TemplateSearchAndErrors) {
    write_file(config_file(), R"({"version": "0.1.0"})");
    try {
        // Neither a path nor a template beside the config exists, so loading must throw; `FAIL` is
        // reached if it returns. The message lists the places searched, with None for the path not
        // given.
        ConfigMigrator(config_file()).load_template();
        FAIL();
    } catch (const TemplateNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Template file not found. Searched: None, " + (dir() / "user_config_tlp.json").string());
    }
    write_file(home() / "elsewhere.json", R"({"version": "9.0"})");
    write_template(R"({"version": "0.5"})");
    // An explicit path wins over the template beside the config: 9.0, not 0.5. When the explicit
    // file is missing, the next check falls back to 0.5.
    EXPECT_EQ(ConfigMigrator(config_file(), home() / "elsewhere.json").load_template()["version"], "9.0");
    EXPECT_EQ(ConfigMigrator(config_file(), home() / "missing.json").load_template()["version"], "0.5");

    // A user file that is not JSON: an error, no backup, the file as it was.
    write_file(config_file(), "{broken");
    EXPECT_THROW(ConfigMigrator(config_file()).migrate(), std::runtime_error);
    EXPECT_EQ(read_file(config_file()), "{broken");
    // This is the name a backup would get if no version could be read, so its absence shows that
    // parsing failed before a copy was made.
    EXPECT_FALSE(fs::exists(dir() / "config.vunknown.json"));
}

}  // namespace
}  // namespace tovalin::config
