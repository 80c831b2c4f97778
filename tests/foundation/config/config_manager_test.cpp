/*
 * Checks ConfigManager on real files in a temporary home: a packaged system layer and the user's
 * own file are merged into typed records, and changes go back to the user file alone. A typical
 * test writes or patches the layers, makes a manager, calls load(), changes something with set()
 * or replace_user_config(), and then compares the records, the merged values and the bytes on
 * disk. Much of it is about failure: a refused change or a failed write must leave both memory and
 * disk as they were. A second manager made on the same paths shows what was really saved, since it
 * starts without the first one's memory. The layers must be patched before the load that is meant
 * to see them.
 */
#include "middleware/config/config_manager.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_mode.h"
#include "support/temp_home.h"
#include "utils/text.h"

namespace tovalin::config {
namespace {

namespace fs = std::filesystem;
using tovalin::test::mode_of;
using test::read_file;
using test::write_file;

// json.dumps(minimal, indent=2, ensure_ascii=False) as python3 writes it.
constexpr std::string_view kMinimalFileText =
    "{\n  \"app\": {\n    \"theme\": \"system\",\n    \"language\": \"zh-CN\"\n  },\n  \"llm\": {\n    "
    "\"active_profile\": \"\",\n    \"profiles\": {}\n  },\n  \"env\": {},\n  \"im\": {\n    \"platform\": "
    "\"feishu\",\n    \"feishu\": {\n      \"enabled\": false\n    },\n    \"dingtalk\": {\n      \"enabled\": "
    "false\n    },\n    \"wecom\": {\n      \"enabled\": false\n    },\n    \"wechat\": {\n      \"enabled\": "
    "false\n    }\n  },\n  \"gateway\": {\n    \"enabled\": true\n  }\n}";

// Lists file names in sorted order, because a directory is read in no fixed order. With the error
// code passed, a folder that does not exist gives an empty list instead of an exception.
std::vector<std::string> backups_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Holds private copies of the three packaged resource files and a path for the user file, which is
// not created here: a test that never calls write_user starts from a first run.
class ConfigManagerTest : public test::TempHome {
protected:
    void SetUp() override {
        // The resources are copied so that patch_system and patch_schema can change them without
        // touching the source tree.
        const fs::path packaged = test::source_dir() / "resources" / "config";
        res_ = {home() / "res" / "system_config.json", home() / "res" / "user_config_tlp.json",
                home() / "res" / "user_config_schema.json"};
        fs::create_directories(home() / "res");
        fs::copy_file(packaged / "system_config.json", res_.system_config);
        fs::copy_file(packaged / "user_config_tlp.json", res_.user_template);
        fs::copy_file(packaged / "user_config_schema.json", res_.schema);
        config_path_ = home() / "tovalin_r" / "config.json";
    }

    // A system layer that differs from the packaged one at `pointer`.
    void patch_system(std::string_view pointer, ordered_json value) {
        auto system = ordered_json::parse(read_file(res_.system_config));
        // Indexing with a JSON pointer creates the steps that are missing, so a test can add a key
        // the packaged file lacks. A pointer to an existing section replaces that section whole.
        system[ordered_json::json_pointer(std::string(pointer))] = std::move(value);
        write_file(res_.system_config, system.dump(2));
    }

    void patch_schema(std::string_view pointer, ordered_json value) {
        auto schema = ordered_json::parse(read_file(res_.schema));
        schema[ordered_json::json_pointer(std::string(pointer))] = std::move(value);
        write_file(res_.schema, schema.dump(2));
    }

    // Writes the text straight to the path without going through a manager, so no check runs and
    // no backup is made.
    void write_user(const ordered_json& user) { write_file(config_path_, utils::json_file_text(user)); }

    // Each call makes a new, unloaded manager. Tests use a second one to see the files as a fresh
    // start of the program would.
    std::unique_ptr<ConfigManager> manager() { return std::make_unique<ConfigManager>(config_path_, res_); }

    ordered_json user_on_disk() const { return ordered_json::parse(read_file(config_path_)); }

    fs::path backups_dir() const { return config_path_.parent_path() / "backups"; }

    ConfigResources res_;
    fs::path config_path_;
};

// The usual starting file: profile "a" is active, and profile "b" gives only the one field a
// profile cannot do without, its model. Several tests compare the whole of it after a refusal, so
// a change here reaches them all.
ordered_json two_profiles() {
    return ordered_json::parse(R"({
      "app": {"theme": "dark", "language": "en-US"},
      "llm": {"active_profile": "a", "profiles": {
        "a": {"model": "openai/gpt-4o", "api_key": "sk-secret-a", "context_window": 128000, "max_tokens": 8192},
        "b": {"model": "deepseek-chat"}}},
      "env": {"TAVILY_API_KEY": "tv"},
      "im": {"platform": "feishu", "feishu": {"enabled": false}, "wechat": {"enabled": true}},
      "gateway": {"enabled": true}
    })");
}

TEST_F(ConfigManagerTest, FirstStartWritesTheMinimalUserFileOwnerOnly) {
    auto m = manager();
    EXPECT_FALSE(m->user_config_exists());
    const auto record = m->load();

    EXPECT_EQ(read_file(config_path_), kMinimalFileText);
    // The file can hold API keys, so neither the group nor others may read it, right from the
    // first write.
    EXPECT_EQ(mode_of(config_path_), 0600u);
    EXPECT_TRUE(m->is_loaded());
    EXPECT_EQ(record->app.theme, "system");
    EXPECT_EQ(record->app.language, "zh-CN");
    EXPECT_EQ(record->app.name, "Tovalin-R");
    EXPECT_TRUE(record->llm.profiles.empty());
    // No active profile is a valid state: current() gives nullopt when the active name is empty,
    // and callers have to check it before use.
    EXPECT_EQ(record->llm.current(), std::nullopt);
    EXPECT_FALSE(record->im.feishu.enabled || record->im.dingtalk.enabled || record->im.wecom.enabled ||
                 record->im.wechat.enabled);
    EXPECT_TRUE(record->gateway.enabled);
    EXPECT_EQ(record->version, "0.2.0");  // the system layer's mark, as the user file has none
    EXPECT_EQ(m->get_env(), ordered_json::object());
}

TEST_F(ConfigManagerTest, DefaultLocationIsTheSourceModeConfigFile) {
    ConfigManager m(std::nullopt, res_);
    EXPECT_EQ(m.user_config_path(), home() / "tovalin_r" / "config.json");
    // A leading ~ is expanded to the home folder, which is the temporary one here.
    EXPECT_EQ(ConfigManager(fs::path("~/elsewhere/c.json"), res_).user_config_path(), home() / "elsewhere" / "c.json");
    EXPECT_EQ(g_config.user_config_path(), home() / "tovalin_r" / "config.json");
    // The global is shared by the whole process, so this holds only as long as no other test in
    // the same run loads it.
    EXPECT_FALSE(g_config.is_loaded());
}

TEST_F(ConfigManagerTest, EverythingNeedingALoadSaysSoBeforeTheFirstLoad) {
    auto m = manager();
    const std::string plain = "配置尚未加载。请先调用 load()";
    // Runs one call that has to fail and compares the full message. It uses ADD_FAILURE so that
    // the remaining calls are still tried after one that did not throw.
    auto expect_plain = [&](auto&& call, const char* label) {
        SCOPED_TRACE(label);
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const ConfigNotLoadedError& e) {
            EXPECT_EQ(e.what(), plain);
        }
    };
    expect_plain([&] { m->get_workspace_dir(); }, "get_workspace_dir");
    expect_plain([&] { m->get_db_url(); }, "get_db_url");
    expect_plain([&] { m->paths(); }, "paths");
    expect_plain([&] { m->get("app.theme"); }, "get");
    expect_plain([&] { m->get_env(); }, "get_env");
    expect_plain([&] { m->set("app.theme", "dark"); }, "set");
    expect_plain([&] { m->save(); }, "save");
    try {
        // The typed section accessors put the section's name in the message, unlike the general
        // calls above.
        m->llm();
        FAIL();
    } catch (const ConfigNotLoadedError& e) {
        EXPECT_STREQ(e.what(), "配置尚未加载，无法访问 'llm'。请先调用 load()");
    }
    EXPECT_FALSE(fs::exists(config_path_));  // the refused save wrote nothing
}

TEST_F(ConfigManagerTest, SetOfASystemOnlyKeyIsRefusedAndChangesNothing) {
    // The key is put in the system layer alone. That is what makes it read-only: the same key in
    // the user file would be writable, as the next test shows.
    patch_system("/ota/url", "https://updates.invalid/check");
    write_user(two_profiles());
    const std::string before = read_file(config_path_);
    auto m = manager();
    m->load();
    try {
        m->set("ota.url", "https://evil.invalid");
        FAIL();
    } catch (const ReadOnlyKeyError& e) {
        EXPECT_STREQ(e.what(), "系统配置字段不可修改: ota.url");
        EXPECT_EQ(e.key_path(), "ota.url");
    }
    EXPECT_EQ(m->ota().url, "https://updates.invalid/check");
    EXPECT_EQ(read_file(config_path_), before);
    // The refusal comes before any saving starts, so there is not even a backup.
    EXPECT_FALSE(fs::exists(backups_dir()));

    // A whole system section is read-only too, but a key whose system value is null is not.
    EXPECT_THROW(m->set("skills", ordered_json::object()), ReadOnlyKeyError);
    // The false skips the save, so the change lives in memory only.
    m->set("skills.cloud_catalog_url", "http://127.0.0.1:9/catalog", false);
    EXPECT_EQ(m->skills().cloud_catalog_url, "http://127.0.0.1:9/catalog");
}

TEST_F(ConfigManagerTest, UserValueEvenEmptyMakesAKeyWritableOverTheSystemOne) {
    // This replaces the whole llm section of the system layer, so both layers hold active_profile
    // and the user's empty string has to win over "system-choice".
    patch_system("/llm", {{"active_profile", "system-choice"}});
    patch_system("/app/theme", "system-theme");
    auto m = manager();
    m->load();  // the minimal user file holds llm.active_profile ""
    m->set("llm.active_profile", "anything");  // no profiles at all: the check passes
    EXPECT_EQ(m->llm().active_profile, "anything");
    EXPECT_EQ(user_on_disk()["llm"]["active_profile"], "anything");
    m->set("app.theme", "dark", false);  // the user file holds app.theme too
    EXPECT_EQ(m->app().theme, "dark");

    patch_system("/ota/url", "https://updates.invalid");
    auto fresh = manager();
    // reload() is used here on a manager that has never loaded, and it does the work of a first
    // load.
    fresh->reload();
    // The refusal goes by the key and not by the value, so null cannot be used to clear a system
    // setting either.
    EXPECT_THROW(fresh->set("ota.url", nullptr), ReadOnlyKeyError);
}

TEST_F(ConfigManagerTest, SetCreatesMissingMapsAndSavesOnlyTheUserLayer) {
    auto m = manager();
    m->load();
    // The user file has only {"enabled": false} under im.wechat, so this adds a key to an existing
    // map. The next call has to create the map "new" on its way to the model.
    m->set("im.wechat.token", "bot-token");
    m->set("llm.profiles.new.model", "x/y");
    const auto disk = user_on_disk();
    EXPECT_EQ(disk["im"]["wechat"], (ordered_json{{"enabled", false}, {"token", "bot-token"}}));
    EXPECT_EQ(disk["llm"]["profiles"]["new"], (ordered_json{{"model", "x/y"}}));
    // Sections that come from the system layer or are computed stay out of the user file. If the
    // merged layer were saved, later changes to the packaged defaults would be hidden by old
    // copies.
    EXPECT_FALSE(disk.contains("skills"));
    EXPECT_FALSE(disk.contains("paths"));
    EXPECT_EQ(m->im().wechat.token, "bot-token");
    EXPECT_EQ(mode_of(config_path_), 0600u);

    // A key inside a value that is not a map cannot be set; nothing changes.
    EXPECT_THROW(m->set("app.theme.x", 1), ConfigValidationError);
    EXPECT_EQ(m->app().theme, "system");
    // An empty step between two dots and an empty key are both refused; neither is taken as a key
    // named "".
    EXPECT_THROW(m->set("app..theme", 1), ConfigValidationError);
    EXPECT_THROW(m->set("", 1), ConfigValidationError);
}

TEST_F(ConfigManagerTest, RefusedSetLeavesMemoryAndDiskAsTheyWere) {
    write_user(two_profiles());
    auto m = manager();
    m->load();
    const std::string before = read_file(config_path_);

    // The user file holds llm.active_profile, so the key is writable, but "c" names no profile.
    try {
        m->set("llm.active_profile", "c", false);
        FAIL();
    } catch (const ConfigValidationError& e) {
        EXPECT_NE(std::string(e.what()).find("Active profile 'c' not found in llm.profiles"), std::string::npos);
    }
    // The text "8765" is not turned into a number, even though its digits are those of the default
    // port.
    EXPECT_THROW(m->set("gateway.websocket_port", "8765", false), ConfigValidationError);
    EXPECT_EQ(m->get("llm.active_profile"), "a");
    EXPECT_EQ(m->get("gateway.websocket_port"), nullptr);  // neither layer holds it
    // get() reads the merged layers and finds nothing, so it gives null, while the typed record
    // fills in its own default. The two can differ for a key that no layer holds.
    EXPECT_EQ(m->gateway().websocket_port, 8765);
    EXPECT_EQ(m->llm().active_profile, "a");

    // A later save must not write the refused values.
    m->save();
    EXPECT_EQ(user_on_disk()["llm"]["active_profile"], "a");
    EXPECT_FALSE(user_on_disk()["gateway"].contains("websocket_port"));
    EXPECT_EQ(user_on_disk(), ordered_json::parse(before));

    m->set("llm.active_profile", "b");
    EXPECT_EQ(m->llm().current()->model, "deepseek-chat");
    EXPECT_EQ(user_on_disk()["llm"]["active_profile"], "b");
}

TEST_F(ConfigManagerTest, SaveFailingTheSchemaRaisesAfterTheBackupAndKeepsTheFile) {
    // The schema is made stricter than the records, which gives a value that one check lets
    // through and the other refuses.
    patch_schema("/properties/app/properties/theme", {{"enum", {"system", "light", "dark"}}});
    auto m = manager();
    m->load();
    const std::string before = read_file(config_path_);

    // Without saving, only the records are checked, so "purple" enters memory and the schema meets
    // it first in save().
    m->set("app.theme", "purple", false);  // the records accept any text
    try {
        m->save();
        FAIL();
    } catch (const SchemaValidationError& e) {
        EXPECT_EQ(e.key(), "app.theme");
        const std::string what = e.what();
        EXPECT_NE(what.find(config_path_.string()), std::string::npos) << what;
        EXPECT_NE(what.find("app.theme"), std::string::npos) << what;
    }
    EXPECT_EQ(read_file(config_path_), before);
    // The backup is made before the schema check, so even a refused save leaves one behind.
    EXPECT_EQ(backups_in(backups_dir()).size(), 1u);

    // With save on, the refused save also leaves memory as it was.
    auto fresh = manager();
    fresh->load();
    // Here the set and the save are one step: when the save is refused, the change in memory is
    // taken back too. In the first half the set had already succeeded on its own, so only the
    // later save failed.
    EXPECT_THROW(fresh->set("app.theme", "purple"), SchemaValidationError);
    EXPECT_EQ(fresh->app().theme, "system");
    EXPECT_EQ(read_file(config_path_), before);
}

TEST_F(ConfigManagerTest, SaveBacksUpWithTheOriginalTimeAndKeepsTheTenNewest) {
    auto m = manager();
    m->load();
    // Give the first file a known age; its backup must carry it.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    // Two days in the past cannot be mistaken for the moment of copying, so the comparison below
    // shows that the backup keeps the file's time.
    fs::last_write_time(config_path_, old_time);

    auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
    // The lambda holds now by reference, so adding seconds to now further down moves the manager's
    // clock without setting it again.
    m->set_clock([&] { return now; });
    m->set("app.theme", "dark", false);
    m->save();

    auto names = backups_in(backups_dir());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("config_backup_") && names[0].ends_with(".json")) << names[0];
    // Only the length is compared, so the digits of the time stamp are not fixed by this test.
    EXPECT_EQ(names[0].size(), std::string("config_backup_20270115_080000.json").size());
    // The backup holds the file as it was before the save, while the new theme is only in the user
    // file.
    EXPECT_EQ(read_file(backups_dir() / names[0]), kMinimalFileText);
    EXPECT_EQ(fs::last_write_time(backups_dir() / names[0]), old_time);
    EXPECT_EQ(mode_of(backups_dir() / names[0]), 0600u);
    EXPECT_EQ(user_on_disk()["app"]["theme"], "dark");
    const std::string first = names[0];

    // Same second: the name is taken, so the second copy gets the next free one and the first backup
    // (the only copy of the file before the first save) survives.
    m->set("app.theme", "light");
    names = backups_in(backups_dir());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(read_file(backups_dir() / first), kMinimalFileText);
    // The five characters of ".json" are cut off and ".1.json" put in their place, so the number
    // comes before the extension and the name still ends in ".json".
    const std::string second = first.substr(0, first.size() - 5) + ".1.json";
    EXPECT_NE(std::find(names.begin(), names.end(), second), names.end());
    EXPECT_EQ(ordered_json::parse(read_file(backups_dir() / second))["app"]["theme"], "dark");
    EXPECT_EQ(mode_of(backups_dir() / second), 0600u);

    const auto later = fs::file_time_type::clock::now();
    // Two backups exist and eleven saves add eleven more, 13 in all, so three have to go to leave
    // ten. The first one, with its time two days back, must be among them.
    for (int i = 0; i < 11; ++i) {
        now += std::chrono::seconds(1);
        // Distinct, increasing file times, as saves a second apart would leave.
        fs::last_write_time(config_path_, later + std::chrono::minutes(i + 1));
        m->set("app.language", "l" + std::to_string(i));
    }
    names = backups_in(backups_dir());
    EXPECT_EQ(names.size(), 10u);
    EXPECT_EQ(std::find(names.begin(), names.end(), first), names.end());  // the oldest went first
    // Appending to a copy of the path gives "config.json.tmp" beside the file; nothing of that
    // name may stay behind after the saves.
    EXPECT_FALSE(fs::exists(fs::path(config_path_) += ".tmp"));
}

TEST_F(ConfigManagerTest, FilesWrittenAreByteExactJson) {
    auto m = manager();
    m->load();
    m->replace_user_config(ordered_json::parse(R"({
      "app": {"theme": "dark", "language": "中文"},
      "llm": {"active_profile": "p", "profiles": {"p": {"model": "a/b", "api_key": "ключ"}}},
      "gateway": {"webhook_port": 18081}
    })"));
    // python3: json.dumps(value, indent=2, ensure_ascii=False)
    EXPECT_EQ(read_file(config_path_),
              "{\n  \"app\": {\n    \"theme\": \"dark\",\n    \"language\": \"中文\"\n  },\n  \"llm\": {\n    "
              "\"active_profile\": \"p\",\n    \"profiles\": {\n      \"p\": {\n        \"model\": \"a/b\",\n     "
              "   \"api_key\": \"ключ\"\n      }\n    }\n  },\n  \"gateway\": {\n    \"webhook_port\": 18081\n  }\n}");
}

TEST_F(ConfigManagerTest, ReplaceKeepsOnlyTheUserKeysInTheirOrder) {
    auto m = manager();
    m->load();
    auto given = two_profiles();
    // The next five lines add keys of different standing. "$schema", the skills section, app.name
    // and gateway.secret_port are dropped without an error, while version is kept although
    // two_profiles() has none.
    given["$schema"] = "./schema.json";
    given["skills"] = {{"catalog_path", "elsewhere"}};
    given["app"]["name"] = "Hijacked";
    given["gateway"]["secret_port"] = 1;
    given["version"] = "2.0.0";
    m->replace_user_config(given);

    const auto disk = user_on_disk();
    std::vector<std::string> keys;
    for (const auto& [k, v] : disk.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "llm", "env", "im", "gateway", "version"}));
    EXPECT_EQ(disk["app"], (ordered_json{{"theme", "dark"}, {"language", "en-US"}}));
    EXPECT_FALSE(disk["gateway"].contains("secret_port"));
    // The dropped keys must not slip into memory either: the name and the catalog path still come
    // from the system layer.
    EXPECT_EQ(m->app().name, "Tovalin-R");
    EXPECT_EQ(m->skills().catalog_path, "skills");
    EXPECT_EQ(m->llm().current()->model, "openai/gpt-4o");
    EXPECT_EQ(m->version(), "2.0.0");
    // Unlike save(), replacing the whole configuration makes no backup, so a caller who wants the
    // old file back has to copy it first.
    EXPECT_FALSE(fs::exists(backups_dir()));
    EXPECT_EQ(mode_of(config_path_), 0600u);

    m->reset_to_default();
    EXPECT_EQ(user_on_disk(), ConfigManager::default_user_config());
    // The default configuration starts with a version, which the minimal one written on a first
    // start does not have.
    EXPECT_EQ(user_on_disk().begin().key(), "version");
    EXPECT_TRUE(m->llm().profiles.empty());
}

TEST_F(ConfigManagerTest, RefusedReplacementChangesNothing) {
    write_user(two_profiles());
    auto m = manager();
    m->load();
    const std::string before = read_file(config_path_);

    auto no_model = two_profiles();
    no_model["llm"]["profiles"]["b"] = {{"api_key", "k"}};
    try {
        m->replace_user_config(no_model);
        FAIL();
    } catch (const SchemaValidationError& e) {
        // rfind with position 0 tests for a prefix. The key may go on after the profile's name, so
        // only its beginning is fixed.
        EXPECT_EQ(e.key().rfind("llm.profiles.b", 0), 0u) << e.key();
        EXPECT_NE(std::string(e.what()).find(config_path_.string()), std::string::npos);
    }
    auto bad_active = two_profiles();
    bad_active["llm"]["active_profile"] = "zzz";  // passes the schema, fails the records
    EXPECT_THROW(m->replace_user_config(bad_active), ConfigValidationError);
    // The top level has to be an object, and an array is already refused by the schema.
    EXPECT_THROW(m->replace_user_config(ordered_json::array()), SchemaValidationError);

    EXPECT_EQ(read_file(config_path_), before);
    EXPECT_EQ(m->llm().active_profile, "a");
    // Compared as a whole, so a replacement that was partly taken over before the refusal would be
    // noticed.
    EXPECT_EQ(m->get_raw_user_config(), two_profiles());
}

TEST_F(ConfigManagerTest, BrokenUserFileFailsTheLoadAndIsNeverOverwritten) {
    write_user(two_profiles());
    auto m = manager();
    m->load();

    const std::string broken = "{\n  \"app\": {\"theme\": \"dark\",}\n}";
    write_file(config_path_, broken);
    try {
        m->load();
        FAIL();
    } catch (const ConfigLoadError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("配置加载失败: ", 0), 0u) << what;
        EXPECT_NE(what.find(config_path_.string()), std::string::npos) << what;
        EXPECT_NE(what.find("line 2"), std::string::npos) << what;
        // The load error wraps the original exception. Rethrowing the cause is how a caller tells
        // a file that cannot be parsed from one that is missing.
        EXPECT_THROW(std::rethrow_exception(e.cause()), ConfigParseError);
    }
    EXPECT_EQ(read_file(config_path_), broken);
    // The previous state stays whole: layers and record alike.
    EXPECT_EQ(m->app().theme, "dark");
    EXPECT_EQ(m->get("app.theme"), "dark");
    // Once a load has succeeded, the raw user configuration comes from memory, so the broken file
    // does not show here. The unloaded manager below has no such state and gives an empty object.
    EXPECT_EQ(m->get_raw_user_config(), two_profiles());

    auto fresh = manager();
    EXPECT_THROW(fresh->load(), ConfigLoadError);
    EXPECT_FALSE(fresh->is_loaded());
    EXPECT_EQ(fresh->get_raw_user_config(), ordered_json::object());
    EXPECT_EQ(read_file(config_path_), broken);
}

TEST_F(ConfigManagerTest, LoadErrorsNameTheFileAndTheKey) {
    struct Case {
        const char* label;
        ordered_json user;
        std::string file;
        const char* key;
    };
    // Starts from the minimal file, which loads, and changes one place, so the error can only come
    // from that change.
    auto user = [](std::string_view pointer, ordered_json value) {
        auto u = ConfigManager::minimal_user_config();
        u[ordered_json::json_pointer(std::string(pointer))] = std::move(value);
        return u;
    };
    const Case cases[] = {
        {"wrong type", user("/llm/profiles/p", {{"model", "m"}, {"context_window", "lots"}}), config_path_.string(),
         "llm.profiles.p.context_window"},
        {"unknown active", user("/llm", {{"active_profile", "q"}, {"profiles", {{"p", {{"model", "m"}}}}}}),
         config_path_.string(), "llm.active_profile"},
        {"bad level in the user file", user("/logging", {{"level", "LOUD"}}), config_path_.string(), "logging.level"},
        {"not an object", ordered_json::array({1, 2}), config_path_.string(), "does not hold a JSON object"},
    };
    // The loop writes with dump(2) and compares the same text afterwards, so a load that repaired
    // or rewrote the file would fail the case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(config_path_, c.user.dump(2));
        try {
            manager()->load();
            ADD_FAILURE() << "loaded";
        } catch (const ConfigLoadError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.file), std::string::npos) << what;
            EXPECT_NE(what.find(c.key), std::string::npos) << what;
        }
        EXPECT_EQ(read_file(config_path_), c.user.dump(2));
    }

    // A broken system layer is named as such.
    write_user(ConfigManager::minimal_user_config());
    // The user file is valid here and the wrong value sits in the system layer, so the message
    // must not blame the user file.
    patch_system("/skills/execution/sandbox_provider", "docker");
    try {
        manager()->load();
        FAIL();
    } catch (const ConfigLoadError& e) {
        EXPECT_NE(std::string(e.what()).find(res_.system_config.string()), std::string::npos) << e.what();
    }
    // With the system file gone the load fails instead of going on with the user layer alone, and
    // the cause tells that the file was not found.
    fs::remove(res_.system_config);
    try {
        manager()->load();
        FAIL();
    } catch (const ConfigLoadError& e) {
        EXPECT_THROW(std::rethrow_exception(e.cause()), ConfigFileNotFoundError);
    }
}

TEST_F(ConfigManagerTest, AUserFileThatCannotBeConfigurationIsRefusedByName) {
    // Each turn opens one more object and none is closed. Reading it has to end in an ordinary
    // parse error, not in a stack used up by 5000 levels.
    std::string deep = "{\"app\": ";
    for (int i = 0; i < 5000; ++i) deep += "{\"a\": ";
    const struct {
        const char* label;
        // Puts the path into the state to be tested. A function is needed because two of the cases
        // are not made by writing text to a file.
        std::function<void()> arrange;
        const char* reason;
    } cases[] = {
        {"number too large", [&] { write_file(config_path_, R"({"app": {"theme": "dark"}, "n": 1e400})"); },
         "number overflow"},
        {"nested 5000 deep", [&] { write_file(config_path_, deep); }, "is not valid JSON"},
        // A FIFO would block the read for ever; a device never ends.
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(config_path_.c_str(), 0600), 0); }, "is not a regular file"},
        {"link to a device",
         [&] { fs::create_symlink("/dev/zero", config_path_); }, "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The whole folder goes between cases. Writing to the path while the last case's FIFO or
        // link was still there would block or go through to the device.
        fs::remove_all(config_path_.parent_path());
        fs::create_directories(config_path_.parent_path());
        c.arrange();
        // symlink_status looks at the link itself and not at its target, so replacing the link to
        // the device with a plain file would be noticed.
        const auto before = fs::symlink_status(config_path_).type();
        try {
            manager()->load();
            ADD_FAILURE() << "loaded";
        } catch (const ConfigLoadError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(config_path_.string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
            EXPECT_THROW(std::rethrow_exception(e.cause()), ConfigParseError);
        }
        EXPECT_EQ(fs::symlink_status(config_path_).type(), before);  // left as it was
    }
}

TEST_F(ConfigManagerTest, ALinkedUserFileStaysALinkAndItsTargetIsSaved) {
    const fs::path real = home() / "dotfiles" / "tovalin.json";
    // The real file lies in another folder, as when someone keeps settings in one place and links
    // to them.
    write_file(real, utils::json_file_text(two_profiles()));
    fs::create_directories(config_path_.parent_path());
    fs::create_symlink(real, config_path_);

    auto m = manager();
    m->load();
    // Saving has to replace the target. Renaming a new file onto config_path_ would turn the link
    // into a plain file and leave the target with the old theme.
    m->set("app.theme", "light");
    EXPECT_TRUE(fs::is_symlink(config_path_));
    EXPECT_EQ(ordered_json::parse(read_file(real))["app"]["theme"], "light");
    EXPECT_EQ(mode_of(real), 0600u);
    // The temporary file must not stay beside the target either, which is a different folder from
    // the one the link is in.
    EXPECT_FALSE(fs::exists(fs::path(real) += ".tmp"));
    // A new manager reads through the link and finds the saved value.
    EXPECT_EQ(manager()->load()->app.theme, "light");
}

TEST_F(ConfigManagerTest, ABackupThatCannotBeWrittenWholeIsNotWrittenAtAll) {
    write_user(two_profiles());
    auto m = manager();
    m->load();
    const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
    // A clock that stands still makes the next backup ask for the same name, which lets the test
    // prepare the trouble in advance.
    m->set_clock([&] { return now; });
    m->set("app.theme", "light");  // learns the backup name
    const auto names = backups_in(backups_dir());
    ASSERT_EQ(names.size(), 1u);
    // Removing the backup frees its name again; if it stayed, the next backup would take the ".1"
    // form and miss the obstacle.
    fs::remove(backups_dir() / names[0]);
    // The backup's temporary file cannot be made: the save still goes on, and no torn backup is left
    // under the final name.
    fs::create_directories(backups_dir() / (names[0] + "." + std::to_string(::getpid()) + ".tmp"));
    // A folder now sits where the temporary copy would be created, so opening it for writing
    // fails, even for root. Losing a backup is accepted here, but losing the user's change is not.
    m->set("app.theme", "dark");
    EXPECT_EQ(user_on_disk()["app"]["theme"], "dark");
    EXPECT_FALSE(fs::exists(backups_dir() / names[0]));
}

// Some editors and tools write every number with a fraction; the file must still load and save.
TEST_F(ConfigManagerTest, WholeNumbersWrittenWithAFractionLoadAndSave) {
    auto user = two_profiles();
    // JSON keeps 8192.0 as a floating number, so both the schema check and the conversion to an
    // integer field have to accept a fraction of zero.
    user["llm"]["profiles"]["a"]["max_tokens"] = 8192.0;
    user["gateway"]["webhook_port"] = 18081.0;
    write_user(user);
    auto m = manager();
    m->load();
    EXPECT_EQ(m->llm().current()->max_tokens, 8192);
    EXPECT_EQ(m->gateway().webhook_port, 18081);

    // Changing an unrelated key writes the whole user layer, so the port passes through the schema
    // check again on its way to disk.
    m->set("app.theme", "light");
    EXPECT_EQ(user_on_disk()["app"]["theme"], "light");
    EXPECT_EQ(user_on_disk()["gateway"]["webhook_port"], 18081.0);  // the user's value, as written
}

TEST_F(ConfigManagerTest, GetWalksDottedKeysOfTheRuntimeLayer) {
    write_user(two_profiles());
    auto m = manager();
    m->load();
    EXPECT_EQ(m->get("llm.active_profile"), "a");
    EXPECT_EQ(m->get("skills.retrieval.top_k"), 5);  // from the system layer
    // The fallback is returned when a step is missing and also, in the next line, when the path
    // goes on below a plain text value. Without a fallback the answer is null.
    EXPECT_EQ(m->get("llm.profiles.x.model", "none"), "none");
    EXPECT_EQ(m->get("app.theme.x", "fallback"), "fallback");
    EXPECT_EQ(m->get("nothing"), nullptr);
    // No file sets this path in this test; the computed folders are put into the merged layer as
    // well as into the typed record.
    EXPECT_EQ(m->get("paths.workspace_dir"), (home() / "tovalin_r" / "workspace").string());
    EXPECT_EQ(m->get_env(), (ordered_json{{"TAVILY_API_KEY", "tv"}}));
}

TEST_F(ConfigManagerTest, PathsAreAlwaysTheComputedFolders) {
    auto user = two_profiles();
    // Both layers try to move the folders and to switch path validation on, and neither may
    // succeed.
    user["paths"] = {{"workspace_dir", "/tmp/elsewhere"}, {"path_validation_enabled", true}};
    write_user(user);
    patch_system("/paths", {{"db_dir", "/var/db"}, {"path_validation_enabled", true}});
    auto m = manager();
    m->load();

    const fs::path root = home() / "tovalin_r";
    // Run after the load and again after a set, because each of them rebuilds the records and
    // could let the layers' values back in.
    auto check = [&] {
        EXPECT_EQ(m->get_workspace_dir(), root / "workspace");
        EXPECT_EQ(m->get_db_dir(), root / "db");
        EXPECT_EQ(m->get_data_dir(), root);
        EXPECT_EQ(m->get_skills_path(), root / "skills");
        EXPECT_EQ(m->get_logs_dir(), root / "logs");
        EXPECT_EQ(m->get_venv_dir(), root / ".venv");
        EXPECT_EQ(m->get_context_dir(), root / "context");
        EXPECT_FALSE(m->paths().path_validation_enabled);
        EXPECT_EQ(m->get("paths.workspace_dir"), (root / "workspace").string());
    };
    check();
    m->set("app.theme", "light", false);
    check();
    EXPECT_EQ(m->get_db_path(), root / "db" / "tovalin_r.db");
    EXPECT_EQ(m->get_log_path("app_2026-01-01.log"), root / "logs" / "app_2026-01-01.log");
    EXPECT_EQ(m->get_skill_path("web-search"), root / "skills" / "web-search");

    // Packaged mode moves the folders at the next load.
    set_env("TOVALIN_PACKAGED", "1");
    // The variable is read when loading, so the folders stay where they were until this call.
    m->load();
    EXPECT_EQ(m->get_workspace_dir(), home() / ".local" / "share" / "tovalin_r" / "workspace");
    EXPECT_EQ(m->user_config_path(), config_path_);  // fixed for the manager's lifetime
}

TEST_F(ConfigManagerTest, DeepMergeRecursesIntoMapsAndReplacesEverythingElse) {
    const auto system = ordered_json::parse(R"({"a": {"x": 1, "y": [1, 2], "z": {"k": 1}}, "b": 1, "c": {"d": 1}})");
    const auto user = ordered_json::parse(R"({"a": {"y": [3], "z": null, "w": 2}, "c": "flat", "e": {}})");
    // Traced for "a": x is kept, the list y is replaced and not joined, null replaces the map z,
    // and w is added at the end. The text "flat" replaces the map c. Keys of the system layer keep
    // their places and new user keys follow, which dump() makes visible.
    EXPECT_EQ(deep_merge(system, user).dump(),
              R"({"a":{"x":1,"y":[3],"z":null,"w":2},"b":1,"c":"flat","e":{}})");
}

TEST_F(ConfigManagerTest, StaleTempFileNeitherLoadsNorSurvivesASave) {
    write_user(two_profiles());
    fs::path tmp = config_path_;
    // This is the bare name without a process id. A save has to clear it away as well as its own
    // temporary file, whose name holds the id as the next test shows.
    tmp += ".tmp";
    write_file(tmp, "{\"app\": garbage");  // what a crash between write and rename leaves
    auto m = manager();
    m->load();
    EXPECT_EQ(m->app().theme, "dark");
    m->set("app.theme", "light");
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(user_on_disk()["app"]["theme"], "light");
}

TEST_F(ConfigManagerTest, FailedWriteKeepsTheOldFileAndMemory) {
    write_user(two_profiles());
    auto m = manager();
    m->load();
    const std::string before = read_file(config_path_);
    fs::path tmp = config_path_;
    tmp += "." + std::to_string(::getpid()) + ".tmp";
    // The inner folder keeps the obstacle from being empty, so a plain remove of a leftover
    // temporary file cannot clear it. This makes the write fail whatever rights the test runs
    // with.
    fs::create_directories(tmp / "inside");  // the temporary file cannot be created

    // The value itself is valid, so the error is that of the system and not a validation error.
    // Memory may take the new value only after the file has been written.
    EXPECT_THROW(m->set("app.theme", "light"), std::system_error);
    EXPECT_EQ(m->app().theme, "dark");
    // Replacing the whole configuration goes through the same kind of write and has to keep the
    // old profiles in memory when it fails.
    EXPECT_THROW(m->replace_user_config(ConfigManager::default_user_config()), std::system_error);
    EXPECT_EQ(m->llm().active_profile, "a");
    EXPECT_EQ(read_file(config_path_), before);

    // A planted link is not followed: it is removed and the save goes on.
    fs::remove_all(tmp);
    const fs::path victim = home() / "victim.txt";
    write_file(victim, "keep");
    // The link stands at the very name the save will use. Opening it for writing without removing
    // it first would overwrite victim.txt.
    fs::create_symlink(victim, tmp);
    m->set("app.theme", "light");
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(user_on_disk()["app"]["theme"], "light");
}

TEST_F(ConfigManagerTest, RawUserConfigAndDirectSave) {
    auto m = manager();
    // This works before any load and reads the file afresh while nothing is loaded: first there is
    // no file, then the one just written.
    EXPECT_EQ(m->get_raw_user_config(), ordered_json::object());  // no file yet
    write_user(two_profiles());
    EXPECT_EQ(m->get_raw_user_config(), two_profiles());

    // The start-up merge writes even what the schema refuses (it only warns), without touching memory.
    auto odd = two_profiles();
    // "relay" is a value the schema does not allow, so an ordinary replace would be refused.
    odd["gateway"]["mode"] = "relay";
    m->save_user_config_direct(odd);
    EXPECT_EQ(user_on_disk(), odd);
    EXPECT_EQ(mode_of(config_path_), 0600u);
    // The direct save neither loads nor makes a backup, so a caller has to call load() afterwards
    // to see the result in the records.
    EXPECT_FALSE(m->is_loaded());
    EXPECT_FALSE(fs::exists(backups_dir()));
}

TEST_F(ConfigManagerTest, PackagedResourcesAreReadOnceAndCachedOneAtATime) {
    auto m = manager();
    const auto first = m->load_system_config();
    // Comparing the addresses shows that the same object came back without reading the file again.
    EXPECT_EQ(m->load_system_config().get(), first.get());
    const auto schema = m->load_schema();
    EXPECT_NE(schema.get(), first.get());
    // first still holds the old object, so its address cannot be used again and a different
    // pointer does mean a second read.
    EXPECT_NE(m->load_system_config().get(), first.get());  // the schema replaced it in the cache
    EXPECT_EQ((*m->load_user_template())["llm"]["active_profile"], "default");

    fs::remove(res_.user_template);
    // A new manager has an empty cache and so must go to the file, which is gone.
    EXPECT_THROW(manager()->load_user_template(), ConfigFileNotFoundError);
}

TEST_F(ConfigManagerTest, DbUrlIsAnSqliteUriThatOpensTheFile) {
    // The folder's name has a space, a question mark, a hash, a percent sign and a letter beyond
    // ASCII, which all need care in a URI.
    const fs::path odd_dir = home() / "db dir?#%ü";
    fs::create_directories(odd_dir);
    const fs::path db = odd_dir / "tovalin_r.db";
    const std::string url = db_url_from_path(db);
    EXPECT_EQ(url.rfind("file:///", 0), 0u) << url;
    // A bare ? would start the query and a bare # the fragment, and SQLite would then open a
    // shorter path than the one meant.
    EXPECT_EQ(url.find_first_of("?# "), std::string::npos) << url;
    EXPECT_EQ(db_path_from_url(url), db);
    // Text that is not a file URI is taken as a plain path and comes back unchanged.
    EXPECT_EQ(db_path_from_url("/plain/path.db"), fs::path("/plain/path.db"));

    sqlite3* handle = nullptr;
    // SQLITE_OPEN_URI is needed for the name to be read as a URI; without it the whole text could
    // be taken as a file name.
    ASSERT_EQ(sqlite3_open_v2(url.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                              nullptr),
              SQLITE_OK);
    // SQLite may put off writing a new database until the first change, so a table is created
    // before the file is looked for at its exact path.
    EXPECT_EQ(sqlite3_exec(handle, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
    EXPECT_TRUE(fs::exists(db));

    auto m = manager();
    m->load();
    EXPECT_EQ(db_path_from_url(m->get_db_url()), m->get_db_path());
}

TEST_F(ConfigManagerTest, EffectiveWindowLastsUntilTheNextRebuild) {
    write_user(two_profiles());
    auto m = manager();
    m->load();
    // This changes the record in place and touches neither layer, which is why the next rebuild
    // forgets it.
    m->llm().current()->set_effective_context_window(64000);  // what the LLM client does
    EXPECT_EQ(m->llm().current()->effective_context_window(), 64000);
    // The budget follows the reduced window: 64000 less the 8192 tokens kept for the answer leaves
    // 55808.
    EXPECT_EQ(m->llm().current()->input_budget(), 64000 - 8192);
    EXPECT_EQ(m->to_json_dict()["llm"]["profiles"]["a"]["context_window"], 64000);

    // Any set rebuilds the records from the layers, even one for an unrelated key and without a
    // save, so the window is back at 128000.
    m->set("app.theme", "light", false);
    EXPECT_EQ(m->llm().current()->effective_context_window(), 128000);
    EXPECT_EQ(user_on_disk()["llm"]["profiles"]["a"]["context_window"], 128000);  // never saved
}

TEST_F(ConfigManagerTest, ConcurrentWritersKeepEveryChangeAndReadersSeeWholeStates) {
    auto m = manager();
    m->load();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // The snapshot is taken once and both checks use it; asking the manager twice could
            // mix two states that are each valid.
            const auto snap = m->snapshot();
            // Every published state is valid and consistent with itself.
            if (snap->app.name != "Tovalin-R" || snap->paths.workspace_dir->empty()) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            // Only the last of each thread's ten changes saves. Whichever of the four saves comes
            // last therefore follows all 40 changes, so the file has to hold them all. The keys
            // differ by thread and turn, so none replaces another.
            for (int i = 0; i < 10; ++i) m->set("env.K" + std::to_string(t) + "_" + std::to_string(i), i, i == 9);
        });
    }
    for (auto& w : writers) w.join();
    // The reader is stopped only after the writers have ended, so it keeps looking while the
    // changes are being made.
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(m->get_env().size(), 40u);
    EXPECT_EQ(manager()->load()->env->size(), 40u);  // the last save holds every change
}

TEST_F(ConfigManagerTest, BuiltinSkillsComeFromTheSourceTreeOnlyInSourceMode) {
    auto m = manager();
    m->load();
    const fs::path checkout = home() / "checkout";
    fs::create_directories(checkout / "resources" / "builtin" / "skills" / "pdf");
    // An empty CMakeLists.txt is enough to mark the folder as a source tree; removing it below
    // ends that.
    write_file(checkout / "CMakeLists.txt", "");
    fs::create_directories(checkout / "src" / "deep");
    const fs::path packaged_resources = home() / "installed" / "resources";
    fs::create_directories(packaged_resources / "builtin" / "skills");
    set_env("TOVALIN_RESOURCES_DIR", packaged_resources.string());

    // The working folder belongs to the whole process. It is put back at the end, since later
    // tests would otherwise start in a temporary folder that is no longer theirs.
    const fs::path saved_cwd = fs::current_path();
    fs::current_path(checkout / "src" / "deep");
    // The search starts in src/deep and goes up two levels to the marked folder, whose skills come
    // before those of the resources variable.
    EXPECT_EQ(m->get_builtin_skills_path(), checkout / "resources" / "builtin" / "skills");

    // An installed program ignores a builtin/skills planted above its working folder.
    set_env("TOVALIN_PACKAGED", "1");
    EXPECT_EQ(m->get_builtin_skills_path(), packaged_resources / "builtin" / "skills");

    // Without a marker the working folder's ancestors do not count even in source mode.
    set_env("TOVALIN_PACKAGED", std::nullopt);
    fs::remove(checkout / "CMakeLists.txt");
    EXPECT_EQ(m->get_builtin_skills_path(), packaged_resources / "builtin" / "skills");
    fs::current_path(saved_cwd);
}

}  // namespace
}  // namespace tovalin::config
