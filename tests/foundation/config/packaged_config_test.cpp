// The packaged system_config.json, user_config_tlp.json and user_config_schema.json, as the build
// gathers them under resources/config.

#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "support/temp_home.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace tovalin::config {
namespace {

namespace fs = std::filesystem;

// Gives each test the paths of the packaged files and a user config path below home(). The schema
// and the template are read again on each call, and text that is not valid JSON makes the parse
// throw and fails the test that asked for it.
class PackagedConfigTest : public test::TempHome {
protected:
    ConfigResources res_ = ConfigResources::packaged();
    // The base class is constructed before this initialiser runs, so home() can already be called
    // here.
    fs::path config_path_ = home() / "tovalin_r" / "config.json";

    ordered_json schema() const { return ordered_json::parse(test::read_file(res_.schema)); }
    ordered_json templ() const { return ordered_json::parse(test::read_file(res_.user_template)); }
};

TEST_F(PackagedConfigTest, ResourcesAreFoundBesideTheProgram) {
    EXPECT_EQ(res_.system_config, utils::resources_dir() / "config" / "system_config.json");
    for (const auto& p : {res_.system_config, res_.user_template, res_.schema}) {
        SCOPED_TRACE(p.string());
        EXPECT_TRUE(fs::is_regular_file(p));
        EXPECT_TRUE(utils::json_parse(test::read_file(p)).has_value());
    }
}

// Some defaults are stated twice, in system_config.json and in the record types. Whole sections
// are compared, so a field missing from the file fails just as a differing value does. Add or
// change such a default in both places.
TEST_F(PackagedConfigTest, SystemLayerSpellsOutTheRecordDefaults) {
    ConfigManager m(config_path_);
    const auto record = m.load();
    // The version comes from the system file; a record read without one would say "1.0.0".
    EXPECT_EQ(record->version, "0.2.0");
    EXPECT_EQ(record->app.name, "Tovalin-R");
    ASSERT_TRUE(record->app.theme_options.has_value());
    EXPECT_TRUE(record->app.theme_options->contains("dark"));

    // Where the system file states a value the records also default, the two agree.
    const auto system = *m.load_system_config();
    EXPECT_EQ(system["skills"]["retrieval"], RetrievalConfig{}.to_json());
    EXPECT_EQ(system["skills"]["execution"], ExecutionConfig{}.to_json());
    EXPECT_EQ(system["logging"], LoggingConfig{}.to_json());
    EXPECT_EQ(system["agent"], AgentConfig{}.to_json());
    EXPECT_EQ(system["ota"], OTAConfig{}.to_json());

    // The system layer holds none of the user's own keys, so set() can change every one of them.
    for (const char* key : {"env", "llm", "im", "gateway", "$schema"}) EXPECT_FALSE(system.contains(key)) << key;
    EXPECT_FALSE(system["app"].contains("theme"));
    EXPECT_FALSE(system["app"].contains("language"));
    m.set("app.theme", "dark");
    m.set("gateway.websocket_port", 9876);
    // The profile and the name that selects it are set in one step, so active_profile never points
    // at a profile that is not there yet.
    m.set("llm", ordered_json{{"active_profile", "p"}, {"profiles", {{"p", {{"model", "m"}}}}}});
    // The port was set before llm, so this also shows that the later change kept it. 9876 differs
    // from the default 8765, which could otherwise hide a lost value.
    EXPECT_EQ(m.gateway().websocket_port, 9876);
}

TEST_F(PackagedConfigTest, TemplateIsAValidUserFileWithADefaultProfile) {
    const auto t = templ();
    // A violation is reported by throwing, so the bare call is the check: an exception leaves the
    // test body and fails it. The path supplies the start of the error message, and the test has
    // not written that file yet.
    validate_against_schema(schema(), t, config_path_);
    validate_against_schema(schema(), ConfigManager::minimal_user_config(), config_path_);
    validate_against_schema(schema(), ConfigManager::default_user_config(), config_path_);

    // The file must be in place before load(), which takes the user's layer from it.
    test::write_file(config_path_, utils::json_file_text(t));
    ConfigManager m(config_path_);
    m.load();
    ASSERT_TRUE(m.llm().current().has_value());
    EXPECT_EQ(m.llm().active_profile, "default");
    EXPECT_TRUE(m.gateway().enabled);
    EXPECT_EQ(m.gateway().mode, "bridge");
    m.save();  // what save writes back passes the schema
}

// "x-managed-by" is not a standard schema keyword, and validators ignore keywords they do not
// know. Losing the mark would change no verdict, so it is checked directly.
TEST_F(PackagedConfigTest, SchemaMarksTheUserManagedSubtrees) {
    const auto s = schema();
    EXPECT_EQ(s["properties"]["llm"]["properties"]["profiles"]["x-managed-by"], "user");
    EXPECT_EQ(s["properties"]["env"]["x-managed-by"], "user");
}

// Verdicts checked once against python3's jsonschema (Draft7Validator) with the same schema.
TEST_F(PackagedConfigTest, SchemaVerdictsMatchAReferenceValidator) {
    struct Case {
        const char* instance;
        const char* error_key;  // nullptr: valid
    };
    // A missing required field is reported at the object that lacks it: an empty profile gives
    // llm.profiles.p, while GlobalConfig::from_json names llm.profiles.p.model. Null is allowed
    // field by field, as env and token take it but active_profile does not. Unknown keys and
    // partial files are valid.
    const Case cases[] = {
        {R"({"llm": {"profiles": {"p": {}}}})", "llm.profiles.p"},
        {R"({"gateway": {"mode": "relay"}})", "gateway.mode"},
        {R"({"app": {"theme": 3}})", "app.theme"},
        {R"({"env": []})", "env"},
        {R"({"env": null})", nullptr},
        {R"({"skills": {"anything": 1}, "custom": true})", nullptr},
        {R"({"gateway": {"websocket_port": "8765"}})", "gateway.websocket_port"},
        {R"({"llm": {"profiles": {"p": {"model": "m", "temperature": 1}}}})", nullptr},
        {R"({"im": {"wechat": {"token": null}}})", nullptr},
        {R"({"$schema": "x"})", nullptr},
        {R"({"version": 1})", "version"},
        {R"({"llm": {"profiles": {"p": {"model": "m", "context_window": 1.5}}}})", "llm.profiles.p.context_window"},
        {R"({"im": {"feishu": {"app_secret": 5}}})", "im.feishu.app_secret"},
        {R"({"llm": {"profiles": {"p": {"model": "m", "extra_headers": []}}}})", "llm.profiles.p.extra_headers"},
        {R"({"llm": {"active_profile": null}})", "llm.active_profile"},
        // Draft 7 counts a number with a zero fraction as an integer.
        {R"({"llm": {"profiles": {"p": {"model": "m", "context_window": 128000.0, "temperature": 1.0}}}})", nullptr},
        {R"({"gateway": {"websocket_port": 8765.0}})", nullptr},
        {R"({"gateway": {"websocket_port": 8765.5}})", "gateway.websocket_port"},
    };
    const auto s = schema();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instance);
        const auto instance = ordered_json::parse(c.instance);
        if (c.error_key == nullptr) {
            EXPECT_NO_THROW(validate_against_schema(s, instance, config_path_));
            continue;
        }
        try {
            validate_against_schema(s, instance, config_path_);
            ADD_FAILURE() << "accepted";
        } catch (const SchemaValidationError& e) {
            EXPECT_EQ(e.key(), c.error_key);
            // The message must start with the file and then the key, as in "<path>: gateway.mode:
            // ", so the user can see which file to edit.
            EXPECT_EQ(std::string(e.what()).rfind(config_path_.string() + ": " + c.error_key + ": ", 0), 0u)
                << e.what();
        }
    }
}

}  // namespace
}  // namespace tovalin::config
