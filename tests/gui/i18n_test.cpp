// The translator: lookups and their fallbacks, filling, plurals, switching, observers, and the
// shipped translation files.
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/i18n/i18n.h"
#include "gui/i18n/py_format.h"
#include "middleware/config/config_manager.h"
#include "middleware/config/config_merge.h"
#include "support/temp_home.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace tovalin::gui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fixture that gives a test its own locale folder under a temporary home, with a small English and
// a small Chinese tree. make() builds translators on that folder with injected configuration
// callbacks, so the saved language, the codes written back and the log can be checked through
// saves_ and out_ without a real configuration.
class I18nTest : public test::TempHome {
protected:
    void SetUp() override {
        locales_ = home() / "locales";
        // Each odd leaf serves a lookup or filling test: a text with percent placeholders, a
        // number, a list, a plural group that lacks its `one` form, and a null. `sidebar.only_zh`
        // is left out here so that a lookup has to reach the Chinese tree.
        write_locale("en_US", R"({
            "meta": {"language_name": "English"},
            "sidebar": {"new_chat": "New chat", "msg_count": {"one": "{count} message", "other": "{count} messages"}},
            "greet": "Hello {name}",
            "legacy": "%(name)s has %(count)d",
            "number": 5,
            "list": ["a", "b"],
            "half": {"other": "{count} things"},
            "nothing": null
        })");
        // Chinese is the fallback tree, so a key found here answers for an English session too. It
        // holds no plural group and no `legacy`, which is why the tests of those run in English.
        write_locale("zh_CN", R"({
            "meta": {"language_name": "简体中文"},
            "sidebar": {"new_chat": "新对话", "only_zh": "只有中文"},
            "greet": "你好 {name}"
        })");
    }

    // Overwrites or adds one locale file in the test's folder. Tests that want extra or broken
    // files call it before make(), because the translator reports its loading results as soon as
    // it is built.
    void write_locale(const std::string& locale, const std::string& text) {
        test::write_file(locales_ / (locale + ".json"), text);
    }

    // A translator whose saved language is `saved` (nullopt: configuration not loaded).
    std::unique_ptr<I18n> make(std::optional<std::string> saved) {
        // The first callback answers the saved language, the second records a save. `saved` is
        // captured by value because the callback outlives this call; the second captures the
        // fixture, so the translator must not outlive the test.
        I18n::ConfigAccess access{
            [saved]() { return saved; },
            [this](const std::string& code) {
                // Read at the time of the save and not when the translator is built, so a test can
                // make saving fail halfway through. The throw comes before the push, so a failed
                // save leaves no entry in saves_.
                if (fail_save_) throw std::runtime_error("disk full");
                saves_.push_back(code);
            },
        };
        // Every translator made in one test writes to the same out_, and the text adds up. A check
        // that some message is absent must therefore stand before the calls that are expected to
        // produce it.
        return std::make_unique<I18n>(locales_, access, out_);
    }

    std::filesystem::path locales_;
    std::ostringstream out_;
    std::vector<std::string> saves_;
    bool fail_save_ = false;
};

// Sets the locale variables for one test and puts the old values back.
class LocaleEnv {
public:
    // Clears all three variables and then sets LANG alone, so a value such as LC_ALL from the
    // machine running the tests cannot override the one asked for. With a null `lang` all three
    // stay unset.
    explicit LocaleEnv(const char* lang) {
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            // The value is copied into a string before unsetenv, since the pointer from getenv may
            // no longer hold it afterwards. nullopt records that the variable did not exist, which
            // is different from existing with an empty value.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(name);
        }
        if (lang) setenv("LANG", lang, 1);
    }
    ~LocaleEnv() {
        // A variable that was absent before is removed again instead of being set to an empty
        // text, so later tests see the same environment as earlier ones.
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name, value->c_str(), 1);
            else unsetenv(name);
        }
    }

private:
    // The names are literals with static lifetime, so saved_ can keep the bare pointers. A further
    // variable that influences the language has to be added here, or the machine's own setting
    // would leak into the tests.
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(SystemLanguage, ChineseSessionsGetChineseAllOthersEnglish) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* code;
    };
    // Rows with two variables fix the order of precedence: LC_ALL and LC_MESSAGES each win over
    // LANG, while an empty LC_ALL lets LANG decide.
    const Case cases[] = {
        {{}, "en-US"},
        {{{"LANG", "zh_CN.UTF-8"}}, "zh-CN"},
        {{{"LANG", "zh_TW.UTF-8"}}, "zh-CN"},  // the Chinese translation is the only one
        {{{"LANG", "de_DE.UTF-8"}}, "en-US"},
        {{{"LANG", "C.UTF-8"}}, "en-US"},
        {{{"LC_ALL", "en_GB.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, "en-US"},  // LC_ALL comes first
        {{{"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "zh-CN"},
        {{{"LC_ALL", ""}, {"LANG", "zh_CN.UTF-8"}}, "zh-CN"},  // an empty variable counts as unset
    };
    for (const auto& c : cases) {
        // Stands in for getenv, answering null for a variable the row does not name, so the test
        // needs no change to the process environment. The returned pointer belongs to the row's
        // map, which outlives the call.
        const auto read = [&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        // The failure message shows the value of the variable that sorts first, not the one that
        // decides: for LC_ALL=en_GB.UTF-8 with LANG=zh_CN.UTF-8 it prints zh_CN.UTF-8, because
        // LANG sorts before LC_ALL.
        EXPECT_EQ(system_language_code(read), c.code) << (c.env.empty() ? "" : c.env.begin()->second);
    }
}

TEST_F(I18nTest, ALoadedConfigurationWithoutALanguageStartsInTheSystemLanguage) {
    {
        // The environment must be set before make(), as the translator picks its starting language
        // while it is built. The block ends the override before the next one begins.
        LocaleEnv env("zh_CN.UTF-8");
        auto i18n = make(" ");
        EXPECT_EQ(i18n->get_current_locale(), "zh_CN");
        EXPECT_EQ(i18n->get_current_config_lang(), "zh-CN");
    }
    {
        LocaleEnv env("fr_FR.UTF-8");
        auto i18n = make("");
        EXPECT_EQ(i18n->get_current_locale(), "en_US");
        // A configured choice stays, whatever the session's language.
        EXPECT_EQ(make("zh-CN")->get_current_locale(), "zh_CN");
    }
    EXPECT_TRUE(saves_.empty());  // starting records nothing
}

TEST_F(I18nTest, StartsInTheSavedLanguageOrEnglishOrTheFallback) {
    // Pins the session to a language that is not Chinese, so the row with the blank saved value
    // gives en-US on a Chinese machine as well.
    LocaleEnv env("C.UTF-8");
    struct Case {
        std::optional<std::string> saved;
        const char* locale;
        const char* config_code;
    };
    // The locale and the configuration code can differ: fr-FR is kept as the code while the texts
    // come from zh_CN. zh-TW keeps a locale of its own although it has no file, and its lookups
    // still find the Chinese texts.
    const Case cases[] = {
        {std::nullopt, "en_US", "en-US"},  // configuration not loaded
        {"zh-CN", "zh_CN", "zh-CN"},
        {" ", "en_US", "en-US"},           // the record's blank default: the system's language
        {"fr-FR", "zh_CN", "fr-FR"},
        {"zh-TW", "zh_TW", "zh-TW"},       // in the table, no file: lookups fall back to zh_CN
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved.value_or("<not loaded>"));
        auto i18n = make(c.saved);
        EXPECT_EQ(i18n->get_current_locale(), c.locale);
        EXPECT_EQ(i18n->get_current_config_lang(), c.config_code);
    }
    auto tw = make("zh-TW");
    EXPECT_EQ(tw->get("sidebar.new_chat"), "新对话");
    EXPECT_THAT(out_.str(), HasSubstr("[I18n] Initializing with config language: zh-TW"));
    EXPECT_THAT(out_.str(), HasSubstr("[I18n] Loaded: en_US"));
}

TEST_F(I18nTest, LooksUpCurrentThenFallbackThenDefaultThenKey) {
    // Starting in English makes the steps visible: `new_chat` is found in the current tree,
    // `only_zh` in the fallback, and `missing` in neither, so it answers the given default or,
    // without one, the key itself.
    auto i18n = make("en-US");
    EXPECT_EQ(i18n->get("sidebar.new_chat"), "New chat");
    EXPECT_EQ(i18n->get("sidebar.only_zh"), "只有中文");
    EXPECT_EQ(i18n->get("sidebar.missing"), "sidebar.missing");
    EXPECT_EQ(i18n->get("sidebar.new_chat.deeper"), "sidebar.new_chat.deeper");  // a text on the way
    EXPECT_EQ(i18n->get("nothing"), "nothing");                                  // null counts as missing
    EXPECT_EQ(i18n->get("sidebar.missing", "Fallback {name}", {{"name", "Ada"}}), "Fallback Ada");
    EXPECT_EQ(i18n->get("sidebar.missing", "Kept {name}"), "Kept {name}");
    // Leaves that are not text answer their text form, unfilled.
    EXPECT_EQ(i18n->get("number", std::nullopt, {{"x", 1}}), "5");
    // A list is written in Python's style with single quotes, not as JSON with double quotes.
    EXPECT_EQ(i18n->get("list"), "['a', 'b']");
}

TEST_F(I18nTest, FillsNamedValuesAndReportsWhatItCannotFill) {
    auto i18n = make("en-US");
    EXPECT_EQ(i18n->get("greet", std::nullopt, {{"name", "Ada"}, {"unused", 1}}), "Hello Ada");
    EXPECT_EQ(i18n->get("greet"), "Hello {name}");  // no values: answered as it stands, no error
    EXPECT_EQ(i18n->get("legacy", std::nullopt, {{"name", "Ada"}, {"count", 3}}), "Ada has 3");
    // Stands here because the calls below log format errors on purpose, and the log is not cleared
    // between them. An unused value such as `unused` is no error.
    EXPECT_THAT(out_.str(), Not(HasSubstr("Format error")));

    EXPECT_EQ(i18n->get("greet", std::nullopt, {{"who", "Ada"}}), "Hello {name}");
    EXPECT_THAT(out_.str(), HasSubstr("[I18n] Format error for key 'greet': 'name'"));
    // Filling is all or nothing. `name` could have been filled with Ada, but `count` is a text
    // where %d needs a number, so the whole pattern comes back untouched, without a half-filled
    // mix.
    EXPECT_EQ(i18n->get("legacy", std::nullopt, {{"name", "Ada"}, {"count", "three"}}), "%(name)s has %(count)d");
    EXPECT_THAT(out_.str(), HasSubstr("%d format: a real number is required, not str"));
}

TEST_F(I18nTest, PluralPicksOneOnlyForExactlyOne) {
    auto i18n = make("en-US");
    // No values are passed, yet {count} is filled: the count that picks the form is also handed to
    // the text.
    EXPECT_EQ(i18n->get_with_plural("sidebar.msg_count", 1), "1 message");
    EXPECT_EQ(i18n->get_with_plural("sidebar.msg_count", 5), "5 messages");
    EXPECT_EQ(i18n->get_with_plural("sidebar.msg_count", 0), "0 messages");
    EXPECT_EQ(i18n->get_with_plural("sidebar.msg_count", -1), "-1 messages");
    EXPECT_THAT(out_.str(), Not(HasSubstr("Format error")));
    // A group without `one` falls back to the group itself for a count of 1: both members are needed.
    EXPECT_EQ(i18n->get_with_plural("half", 5), "5 things");
    // With a count of 1 the lookup ends at the group itself, which is not text, so it answers the
    // group's printed form with {count} left unfilled. Translations therefore need both `one` and
    // `other`, even where the two read the same.
    EXPECT_EQ(i18n->get_with_plural("half", 1), "{'other': '{count} things'}");
    EXPECT_EQ(i18n->get_with_plural("absent", 2), "absent");
    // A filled-in value is never read as a pattern again.
    EXPECT_EQ(i18n->get_with_plural("greet", 2, {{"name", "{count}"}}), "Hello {count}");
}

TEST_F(I18nTest, SwitchingSavesAndTellsObserversOnlyOnAChange) {
    auto i18n = make("en-US");
    std::vector<std::string> seen;
    i18n->add_observer([&](const std::string& code) { seen.push_back(code); });

    // Both refusals happen before anything is saved or announced: the later check of saves_ holds
    // no ja-JP or xx-YY, and the locale stays as it was.
    EXPECT_FALSE(i18n->set_language("ja-JP"));  // in the table, no file
    EXPECT_FALSE(i18n->set_language("xx-YY"));
    EXPECT_THAT(out_.str(), HasSubstr("[I18n] Translation not found: ja_JP"));
    EXPECT_THAT(out_.str(), HasSubstr("[I18n] Unknown language code: xx-YY"));
    EXPECT_EQ(i18n->get_current_locale(), "en_US");

    EXPECT_TRUE(i18n->set_language("en-US"));  // the same again: saved, nobody told
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(i18n->set_language("zh-CN"));
    EXPECT_TRUE(i18n->set_language("zh-CN", /*save_to_config=*/false));
    // Saving and telling are separate. Choosing en-US again was saved but not announced; the
    // second zh-CN was neither saved, because of its flag, nor announced, because nothing changed.
    // That leaves two saves and one announcement.
    EXPECT_EQ(saves_, (std::vector<std::string>{"en-US", "zh-CN"}));
    EXPECT_EQ(seen, std::vector<std::string>{"zh-CN"});
    EXPECT_EQ(i18n->get("greet", std::nullopt, {{"name", "Ada"}}), "你好 Ada");

    fail_save_ = true;  // a failed save keeps the switch for this run
    EXPECT_TRUE(i18n->set_language("en-US"));
    EXPECT_EQ(i18n->get_current_locale(), "en_US");
    EXPECT_THAT(out_.str(), HasSubstr("[I18n] Failed to save to config: disk full"));
    // Observers are told of the switch even though saving failed, so the interface and the
    // translator stay in step for this run.
    EXPECT_EQ(seen, (std::vector<std::string>{"zh-CN", "en-US"}));
}

TEST_F(I18nTest, ObserversRunInOrderOverACopyAndSurviveEachOther) {
    auto i18n = make("en-US");
    std::vector<std::string> calls;
    // Declared before the first observer, which captures it by reference, and filled in after the
    // second one is registered. By the time a switch runs the callbacks it holds the real id.
    I18n::ObserverId second = 0;
    i18n->add_observer([&](const std::string&) {
        calls.push_back("first");
        i18n->remove_observer(second);  // removed during the round: still called this time
    });
    second = i18n->add_observer([&](const std::string&) { calls.push_back("second"); });
    // Placed between two observers that record their calls, so that `last` shows the round going
    // on after an exception.
    i18n->add_observer([&](const std::string&) -> void { throw std::runtime_error("boom"); });
    i18n->add_observer([&](const std::string&) { calls.push_back("last"); });

    ASSERT_TRUE(i18n->set_language("zh-CN"));
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "last"}));
    EXPECT_THAT(out_.str(), HasSubstr("[I18n] Observer error: boom"));
    calls.clear();
    ASSERT_TRUE(i18n->set_language("en-US"));
    // In this round the first observer removes an id that is already gone, which must have no
    // effect on the observers that remain.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "last"}));
}

TEST_F(I18nTest, ARegistrationLeavesNoCallbackBehindWhenItsOwnerGoes) {
    auto i18n = make("en-US");
    int calls = 0;
    {
        // Ties the callback to a scope. After the move one registration is left, owned by `moved`;
        // the emptied `dialog` must not remove it or count as a second one when both are destroyed
        // at the end of the block.
        ObserverRegistration dialog(*i18n, [&](const std::string&) { ++calls; });
        ObserverRegistration moved = std::move(dialog);
        EXPECT_EQ(i18n->observer_count(), 1u);
    }
    EXPECT_EQ(i18n->observer_count(), 0u);
    // The switch has to be a real change, hence the ASSERT: if the language had not changed, a
    // count of zero calls would prove nothing.
    ASSERT_TRUE(i18n->set_language("zh-CN"));
    EXPECT_EQ(calls, 0);
}

TEST_F(I18nTest, LoadingSurvivesBadFilesAndAMissingFolder) {
    // Two kinds of bad file: one that does not parse, and one that is valid JSON but an array
    // where an object of texts is needed. Neither may show up as a language or stop the good files
    // from loading.
    write_locale("ko_KR", "{ not json");
    write_locale("ja_JP", "[1, 2]");
    test::write_file(locales_ / "notes.txt", "ignored");
    auto i18n = make("en-US");
    EXPECT_THAT(out_.str(), HasSubstr("[I18n] Failed to load"));
    const auto langs = i18n->get_available_languages();
    // ASSERT, because the lines below index into the list. The order is fixed too, with en_US
    // before zh_CN.
    ASSERT_EQ(langs.size(), 2u);
    EXPECT_EQ(langs[0].locale, "en_US");
    EXPECT_EQ(langs[0].config_code, "en-US");
    EXPECT_EQ(langs[0].name, "English");
    EXPECT_EQ(langs[1].name, "简体中文");
    EXPECT_FALSE(i18n->set_language("ko-KR"));

    std::filesystem::remove(locales_ / "zh_CN.json");
    auto without_fallback_file = make("zh-CN");  // the fallback gets an empty tree
    // An empty tree still counts as a loaded language, so the switch succeeds. With no
    // `meta.language_name` to read, the language is listed under its code.
    EXPECT_TRUE(without_fallback_file->set_language("zh-CN"));
    EXPECT_EQ(without_fallback_file->get_available_languages().back().name, "zh-CN");

    std::filesystem::remove_all(locales_);
    auto empty = make("zh-CN");  // no folder: no entry at all, not even the fallback
    EXPECT_THAT(out_.str(), HasSubstr("[I18n] Locales directory not found: " + locales_.string()));
    EXPECT_TRUE(empty->get_available_languages().empty());
    EXPECT_FALSE(empty->set_language("zh-CN"));
    EXPECT_EQ(empty->get("sidebar.new_chat"), "sidebar.new_chat");
}

TEST_F(I18nTest, TheProcessConfigurationGivesAndKeepsTheLanguage) {
    auto& config = config::g_config;
    const auto file = config.ensure_user_config_file();
    auto user = *utils::json_parse(test::read_file(file));
    // The language is taken out of the file before load(), so the process configuration starts
    // without a choice and the translator has to turn to the session, here German and so English.
    user["app"].erase("language");
    test::write_file(file, utils::json_file_text(user));
    config.load();

    LocaleEnv env("de_DE.UTF-8");
    I18n i18n(utils::resources_dir() / "locales", I18n::global_config(), out_);
    EXPECT_EQ(i18n.get_current_locale(), "en_US");  // no saved language: the session's (not Chinese)
    // English is already the current language, but setting it turns a language guessed from the
    // session into a recorded choice. The checks below look for it in the file on disk and in the
    // loaded configuration.
    ASSERT_TRUE(i18n.set_language("en-US"));
    EXPECT_EQ((*utils::json_parse(test::read_file(file)))["app"]["language"], "en-US");
    EXPECT_EQ(config.app().language, "en-US");
}

// A configuration that names no language leaves it to the session, also once the start-up's template
// merge has filled it with the template's (Chinese): so the start-up asks before the merge.
TEST_F(I18nTest, AConfigurationWithoutALanguageIsLeftToTheSession) {
    auto& config = config::g_config;
    const auto file = config.user_config_path();
    std::filesystem::remove(file);
    EXPECT_TRUE(language_left_to_session(file));  // the first start
    struct Case {
        const char* text;
        bool left;
    };
    // A language counts as named when it is a text that is not blank. The number 3, two spaces,
    // and an `app` that is no object all leave it to the session; a file that does not parse
    // answers false.
    const Case cases[] = {
        {R"({"app": {"language": "en-US"}})", false}, {R"({"app": {"language": "zh-CN"}})", false},
        {R"({"app": {"theme": "dark"}})", true},      {R"({})", true},
        {R"({"app": {"language": "  "}})", true},     {R"({"app": {"language": 3}})", true},
        {R"({"app": "dark"})", true},                 {"not json {", false},  // the start-up reports that one
    };
    std::filesystem::create_directories(file.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_file(file, c.text);
        EXPECT_EQ(language_left_to_session(file), c.left);
    }
    // Shows why the order matters: the same file answers true before the merge and false after it,
    // when the template's zh-CN can no longer be told from a choice the user made.
    test::write_file(file, R"({"app": {"theme": "dark"}})");
    ASSERT_TRUE(language_left_to_session(file));
    ASSERT_TRUE(config::perform_config_migration(config));
    EXPECT_EQ((*utils::json_parse(test::read_file(file)))["app"]["language"], "zh-CN");
    EXPECT_FALSE(language_left_to_session(file));
}

// A count reads in the form its number takes, in both shipped languages.
TEST(ShippedLocales, CountsTakeTheirPluralForm) {
    const auto dir = utils::resources_dir() / "locales";
    std::ostringstream out;
    // The save callback is left empty, which is fine as long as the test does not call
    // set_language. The shipped files are read here, not the fixture's small trees.
    I18n en(dir, {[]() { return std::optional<std::string>("en-US"); }, {}}, out);
    EXPECT_EQ(en.get_with_plural("status.sessions_loaded", 1, {{"loaded", 1}}), "1 session loaded");
    EXPECT_EQ(en.get_with_plural("status.sessions_loaded", 2, {{"loaded", 2}}), "2 sessions loaded");
    EXPECT_EQ(en.get_with_plural("status.sessions_loaded", 0, {{"loaded", 0}}), "0 sessions loaded");
    EXPECT_EQ(en.get_with_plural("status.all_loaded", 1, {{"total", 1}}), "1 session loaded");
    EXPECT_EQ(en.get_with_plural("status.session_loaded", 1, {{"title", "T"}, {"count", 1}}), "Loaded \"T\" (1 message)");
    EXPECT_EQ(en.get_with_plural("chat.skill_count", 1, {{"count", 1}}), "1 skill");
    EXPECT_EQ(en.get_with_plural("chat.skill_count", 9, {{"count", 9}}), "9 skills");
    // Both counts give the same Chinese wording apart from the number, but the file still needs
    // both forms, since a group without `one` would print itself for a count of 1.
    I18n zh(dir, {[]() { return std::optional<std::string>("zh-CN"); }, {}}, out);
    EXPECT_EQ(zh.get_with_plural("status.sessions_loaded", 1, {{"loaded", 1}}), "已加载 1 个会话");
    EXPECT_EQ(zh.get_with_plural("status.sessions_loaded", 3, {{"loaded", 3}}), "已加载 3 个会话");
    EXPECT_THAT(out.str(), Not(HasSubstr("Format error")));
}

// Every key the interface uses, with the named values it receives.
const std::vector<std::pair<std::string, std::vector<std::string>>>& interface_keys() {
    // Kept by hand: a key added to the interface belongs here with the values its caller passes,
    // and in both shipped files. Plural groups are listed once for each form, as `.one` and
    // `.other`. A listed name must appear in the text of both languages, so leave out values that
    // a text does not show.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> keys = {
        {"app.init_core", {}}, {"app.init_llm", {}}, {"app.init_session", {}}, {"app.startup_subtitle", {}},
        {"app.startup_title", {}}, {"auth.click_to_login", {}}, {"auth.login_success", {}},
        {"auth.logout_failed", {"error"}}, {"auth.logout_success", {}}, {"chat.error_code", {"code"}},
        {"chat.execution_complete", {}}, {"chat.item_count", {"count"}}, {"chat.required_params", {"params"}},
        {"chat.skill_count.one", {"count"}}, {"chat.skill_count.other", {"count"}}, {"chat.skill_desc", {"desc"}}, {"chat.skill_name", {"name"}},
        {"chat.skill_params", {"params"}}, {"chat.skill_title", {"title"}}, {"chat.step_finalize", {"status", "step"}},
        {"chat.step_progress", {"step"}}, {"commands.clear", {}}, {"commands.compress", {}}, {"commands.context", {}},
        {"commands.delete", {}}, {"commands.descriptions.clear", {}}, {"commands.descriptions.compress", {}},
        {"commands.descriptions.context", {}}, {"commands.descriptions.delete", {}}, {"commands.descriptions.exit", {}},
        {"commands.descriptions.help", {}}, {"commands.descriptions.load", {}}, {"commands.descriptions.new", {}},
        {"commands.descriptions.reload", {}}, {"commands.descriptions.rename", {}}, {"commands.descriptions.reset", {}},
        {"commands.descriptions.save", {}}, {"commands.descriptions.skills", {}}, {"commands.exit", {}},
        {"commands.feedback.auto_saved", {}}, {"commands.feedback.cleared", {}},
        {"commands.feedback.compress_no_history", {}}, {"commands.feedback.compress_no_session", {}},
        {"commands.feedback.delete_usage", {}}, {"commands.feedback.load_usage", {}},
        {"commands.feedback.new_created", {}}, {"commands.feedback.no_conversation", {}},
        {"commands.feedback.reloaded", {}}, {"commands.feedback.reloading", {}},
        {"commands.feedback.renamed", {"name"}}, {"commands.feedback.rename_usage", {}},
        {"commands.feedback.reset", {}}, {"commands.feedback.unknown", {"cmd"}}, {"commands.help", {}},
        {"commands.help_title", {}}, {"commands.history", {}}, {"commands.load", {}}, {"commands.new", {}},
        {"commands.reload", {}}, {"commands.rename", {}}, {"commands.reset", {}}, {"commands.save", {}},
        {"commands.shortcuts.ctrl_clear", {}}, {"commands.shortcuts.ctrl_exit", {}}, {"commands.shortcuts.ctrl_new", {}},
        {"commands.shortcuts.enter_send", {}}, {"commands.shortcuts.esc_interrupt", {}},
        {"commands.shortcuts.shift_enter", {}}, {"commands.shortcuts_title", {}}, {"commands.skills", {}},
        {"context.compress_failed", {}}, {"context.compressing", {}}, {"context.info_title", {}},
        {"context.messages", {"count"}}, {"context.model", {"model"}}, {"context.session", {"id"}},
        {"context.skills", {"count"}}, {"context.tokens", {"current"}}, {"dialog.cancel", {}}, {"dialog.delete", {}},
        {"dialog.delete_conversation_confirm", {"title"}}, {"dialog.delete_conversation_title", {}},
        {"dialog.delete_session_confirm", {"title"}}, {"dialog.delete_session_title", {}},
        {"dialog.load_failed", {"type", "error"}}, {"dialog.new_title_label", {}}, {"dialog.not_found", {"type"}},
        {"dialog.rename_conversation_title", {}}, {"dialog.rename_session_title", {}}, {"dialog.save", {}},
        {"dialog.title_empty", {}}, {"dialogs.cancel", {}}, {"dialogs.confirm", {}},
        {"dialogs.delete_model_msg", {"name"}}, {"dialogs.delete_model_title", {}}, {"dialogs.error_title", {}},
        {"error.init_failed", {"error"}}, {"error.session_not_exist", {"id"}}, {"file_browser.dialog.cancel", {}},
        {"file_browser.dialog.confirm_delete", {}}, {"file_browser.dialog.delete_content", {"name"}},
        {"file_browser.dialog.delete_title", {}}, {"file_browser.menu.copy_path", {}}, {"file_browser.menu.delete", {}},
        {"file_browser.menu.open_in_folder", {}}, {"file_browser.search_hint", {}}, {"file_browser.tooltip", {}},
        {"input.placeholder", {}}, {"input.send", {}}, {"input.status_ready", {}}, {"input.stop", {}},
        {"input.token_display", {"current", "max"}}, {"settings.messages.model_change_failed", {"error"}},
        {"settings.messages.model_changed", {"name"}}, {"settings.model_change_failed", {"error"}},
        {"settings.saved", {}}, {"settings.sections.provider", {}}, {"settings.update_failed", {}},
        {"sidebar.conversations", {}}, {"sidebar.delete", {}}, {"sidebar.empty", {}}, {"sidebar.load_more", {}},
        {"sidebar.msg_count.one", {"count"}}, {"sidebar.msg_count.other", {"count"}}, {"sidebar.new_chat", {}},
        {"sidebar.new_session", {}}, {"sidebar.rename", {}}, {"sidebar.time.earlier", {}},
        {"sidebar.time.this_month", {}}, {"sidebar.time.this_week", {}}, {"sidebar.time.today", {}},
        {"sidebar.time.yesterday", {}}, {"sidebar.title", {}}, {"sidebar.tooltip_actions", {}},
        {"status.ai_analyzing", {}}, {"status.ai_thinking", {}}, {"status.all_loaded.one", {"total"}},
        {"status.all_loaded.other", {"total"}},
        {"status.completed", {}}, {"status.context_compressed_tokens", {"old_tokens", "new_tokens"}},
        {"status.conversation_delete_failed", {}}, {"status.conversation_deleted", {}},
        {"status.conversation_rename_failed", {}}, {"status.conversation_renamed", {}},
        {"status.error_with_message", {"message"}}, {"status.export_not_implemented", {}}, {"status.force_stopped", {}},
        {"status.load_sessions_failed", {"error"}}, {"status.new_session", {}}, {"status.no_more_sessions", {}},
        {"status.send_message_failed", {"error"}}, {"status.session_delete_failed", {}}, {"status.session_deleted", {}},
        {"status.session_loaded.one", {"title", "count"}},
        {"status.session_loaded.other", {"title", "count"}}, {"status.session_renamed", {}},
        {"status.sessions_loaded.one", {"loaded"}}, {"status.sessions_loaded.other", {"loaded"}},
        {"status.sessions_partial.one", {"loaded", "total"}}, {"status.sessions_partial.other", {"loaded", "total"}}, {"status.stopped", {}},
        {"status.thinking_step", {"step"}}, {"status.title_updated", {}}, {"status.tool", {}},
        {"status.tool_completed", {"tool_name"}}, {"status.unknown_error", {}}, {"status.using_tool", {"tool_name"}},
        {"toolbar.add_model", {}}, {"toolbar.cannot_delete_last_model", {}}, {"toolbar.delete_model_failed", {"error"}},
        {"toolbar.delete_model_tooltip", {}}, {"toolbar.edit_model", {}}, {"toolbar.finish_editing", {}},
        {"toolbar.model_deleted", {"name"}}, {"toolbar.model_settings", {}}, {"toolbar.new_conversation", {}},
        {"toolbar.no_matching_models", {}}, {"toolbar.search_models", {}}, {"toolbar.tooltip.clear", {}},
        {"toolbar.tooltip.export", {}}, {"toolbar.tooltip.settings", {}}, {"meta.language_name", {}},
    };
    return keys;
}

TEST(ShippedLocales, EveryFileHoldsEveryKeyWithItsPlaceholders) {
    const auto dir = utils::resources_dir() / "locales";
    for (const char* locale : {"en_US", "zh_CN"}) {
        SCOPED_TRACE(locale);
        std::ostringstream out;
        // The table turns a file's locale into the configuration code the translator starts from,
        // such as en_US into en-US. The check below makes sure that the file was really loaded and
        // no other language took its place.
        I18n i18n(dir, {[locale]() { return std::optional<std::string>(*config_code_for_locale(locale)); }, {}}, out);
        ASSERT_EQ(i18n.get_current_locale(), locale);
        // The file is parsed again directly, because a lookup through the translator would hide a
        // key missing from en_US by answering from the Chinese fallback.
        std::ifstream in(dir / (std::string(locale) + ".json"));
        std::stringstream text;
        text << in.rdbuf();
        const auto tree = utils::json_parse(text.str());
        ASSERT_TRUE(tree && tree->is_object());
        std::set<std::string> seen;
        for (const auto& [key, names] : interface_keys()) {
            SCOPED_TRACE(key);
            const ordered_json* node = &*tree;
            std::size_t start = 0;
            // Walks the tree one name at a time. For `chat.skill_count.one` the dots are at 4 and
            // 16, giving `chat`, `skill_count` and then `one`. At the last name find() answers
            // npos, and substr() cuts the huge length down to the rest of the key.
            for (std::size_t dot = key.find('.');; dot = key.find('.', start)) {
                // Has to come before the indexing below: the tree is const, so [] cannot add a
                // missing member and must not be asked for one.
                ASSERT_TRUE(node->is_object() && node->contains(key.substr(start, dot - start)));
                node = &(*node)[key.substr(start, dot - start)];
                if (dot == std::string::npos) break;
                start = dot + 1;
            }
            ASSERT_TRUE(node->is_string());
            // Filled with exactly the named values it receives: no error, and every placeholder gone.
            ordered_json values = {{"__probe", 1}};
            // The angle brackets tell a filled value from ordinary wording: `count` becomes
            // `<count>`, so finding it proves that the placeholder was there and was replaced,
            // even if the text contains the word itself.
            for (const auto& n : names) values[n] = "<" + n + ">";
            const std::string filled = py_format(node->get<std::string>(), values);
            for (const auto& n : names) EXPECT_THAT(filled, HasSubstr("<" + n + ">"));
        }
        // Catches loading problems the translator logged while it was built, such as a shipped
        // file that does not parse.
        EXPECT_THAT(out.str(), Not(HasSubstr("Failed")));
    }
}

}  // namespace
}  // namespace tovalin::gui
