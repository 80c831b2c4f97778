// The settings dialog's frame, general page and raw editor over a real configuration in a temporary
// folder: categories, titles, sizes, the write path and its failures, raw saves, folder sizes and the
// cache card's guarded deletion.
#include <cstdio>
#include <filesystem>

#include <unistd.h>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <QSignalSpy>
#include <QtTest/QtTest>

#include "gui/i18n/i18n.h"
#include "gui/modules/agent_thread.h"
#include "gui/modules/auth_service.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qt_json.h"
#include "gui/modules/settings_panel.h"
#include "support/account_env.h"
#include "support/gui_test_main.h"
#include "utils/resources.h"

using namespace tovalin;
using namespace tovalin::gui;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// A panel over `env`'s configuration that records what it tells the window.
struct Harness {
    // The callbacks and the settings environment refer to `env`, so it must outlive the harness;
    // the tests declare it first. Without `auth` the panel gets no account service. The
    // environment's executor stays empty unless `background` is set, which the cache card test
    // does to have work run on `loop`.
    explicit Harness(test::AccountEnv& env, AuthService* auth = nullptr, bool background = false)
        : page(nullptr) {
        // Several tests rely on this size: 1000 x 700 gives a dialog 800 wide and 490 high, and a
        // raw editor 349 high.
        page.set_size(1000, 700);
        // The translator reads and stores its language through the same configuration the panel
        // edits, so a language switch made in the panel can be checked in `env.config()`.
        I18n::ConfigAccess access{
            [&env]() -> std::optional<std::string> { return env.config().app().language; },
            [&env](const std::string& code) { env.config().set("app.language", code, true); },
        };
        i18n = std::make_unique<I18n>(utils::resources_dir() / "locales", access, out);
        SettingsEnvironment environment{&env.config(), i18n.get(), {}};
        if (background) environment.background = loop.executor();
        // Each callback leaves a tagged entry in `log`, so one list shows both what the panel
        // reported and in which order. The toast's kind and number are dropped; tests compare its
        // text alone.
        panel = std::make_unique<SettingsPanel>(
            &page, [this](const QString& m) { log << "error:" + m; },
            [this](const QString& m, const QString&, int) { log << "toast:" + m; }, [this]() { log << "saved"; },
            nullptr, auth, [this]() { log << "login"; }, [this]() { log << "logout"; }, environment);
        // The signal goes into the same log as the callbacks, which lets a test pin a redraw's
        // place after a toast and a save. The connection ends with the panel, its sender.
        QObject::connect(panel.get(), &SettingsPanel::contentChanged, [this]() { log << "content"; });
    }
    // Expected texts come from the translator the panel uses, in the language set at the time of
    // the call. A text fetched before a language switch keeps the old language, so a test that
    // stores such texts has to switch back before comparing them.
    std::string tr(const char* key, const ordered_json& values = ordered_json::object()) {
        return i18n->get(key, std::nullopt, values);
    }

    // Members are destroyed in reverse order, so the loop declared first goes last and is still
    // there while the panel is torn down.
    AgentThread loop;
    DialogPage page;
    std::ostringstream out;
    std::unique_ptr<I18n> i18n;
    // Declared after the page and the translator because it holds plain pointers to both: it has
    // to be destroyed before them.
    std::unique_ptr<SettingsPanel> panel;
    QStringList log;
};

// Gives a total to compare with that owes nothing to the panel's own folder walk. `find` prints
// one size per line for regular files; `-type f` leaves out symbolic links, and `find` does not
// descend through linked folders by default.
std::uintmax_t find_oracle(const fs::path& dir) {
    const std::string cmd = "find '" + dir.string() + "' -type f -printf '%s\\n'";
    std::uintmax_t total = 0;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    // `%llu` needs exactly this type; `std::uintmax_t` can be a different one, such as `unsigned
    // long` on 64-bit Linux.
    unsigned long long n = 0;
    while (std::fscanf(pipe, "%llu", &n) == 1) total += n;
    ::pclose(pipe);
    return total;
}

// Makes the missing parent folders first, since opening a file does not create them. The stream is
// a temporary that closes at the end of its statement, so the full `n` bytes are in the file
// before a caller measures it.
void write_bytes(const fs::path& p, std::size_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(n, 'x');
}

}  // namespace

// Qt Test runs each private slot as a test function of its own. The class has no fields: slots
// build their own home folder or configuration where they need one, so they don't depend on
// running order. A failed check returns from the current function only, which is why the helper
// lambdas return values and leave the checking to the slot.
class SettingsPanelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void categoriesAreGeneralModelsImAndRawForAnyConfiguration() {
        // The second configuration adds a language, environment keys, a profile and a gateway
        // switch. The same four categories must come out for it as for no user configuration at
        // all.
        auto rich = config::ConfigManager::minimal_user_config();
        rich["app"]["language"] = "en-US";
        rich["env"] = {{"TAVILY_API_KEY", "k"}, {"DEBUG_X", "1"}};
        rich["llm"] = {{"active_profile", "work"},
                       {"profiles", {{"work", {{"model", "m"}, {"api_key", "secret"}, {"max_tokens", 10}}}}}};
        rich["gateway"] = {{"enabled", true}};
        for (const auto& user : {ordered_json(nullptr), rich}) {
            test::AccountEnv env({}, user);
            Harness h(env);
            const auto shown = h.panel->_get_categories();
            QCOMPARE(shown, (std::vector<std::string>{"general", "llm", "im", "raw"}));
            // Also asked about `storage` and `advanced`, which are not in the shown list: entries
            // are still sorted into those categories although the dialog offers no page for them.
            auto in = [&](const char* category, const char* key) {
                for (const auto& e : h.panel->category_entries(category)) {
                    if (e.key_path == key) return true;
                }
                return false;
            };
            QVERIFY(in("llm", "skills.retrieval.embedding_model"));
            QVERIFY(in("storage", "paths.db_dir"));
            QVERIFY(in("advanced", "logging.level"));
            QVERIFY(in("general", "gateway.enabled"));
            QVERIFY(in("llm", "llm.active_profile"));
            // Profile fields must not leak into the general lists; they belong to the profile
            // page, which `entries()` serves. `rfind` with position 0 can match only at the start,
            // so a result of 0 means the path begins with the prefix. The `work` profile in `rich`
            // gives this check something to catch.
            for (const auto& [category, _] : std::vector<std::pair<std::string, int>>{{"general", 0}, {"llm", 0}, {"skills", 0}, {"im", 0}}) {
                for (const auto& e : h.panel->category_entries(category)) {
                    QVERIFY2(e.key_path.rfind("llm.profiles", 0) != 0, e.key_path.c_str());
                    QVERIFY2(!e.value.is_null(), e.key_path.c_str());  // none values belong nowhere
                }
            }
            // Only `rich` defines the two environment keys, so the first round has nothing to look
            // up here.
            if (!user.is_null()) {
                QVERIFY(in("llm", "env.TAVILY_API_KEY"));
                QVERIFY(in("general", "env.DEBUG_X"));  // "begins with" for the advanced rule
            }
        }
    }

    // Covers the ways a title comes about. `agent.max_iterations` stays English under Chinese and
    // reads as its last part with the underscore turned into a blank. Descriptions vary too:
    // `app.theme` keeps its whole path, `skills.retrieval.top_k` shows its parent, and a profile
    // path trades `llm.profiles.` for a label, leaving `work.max_tokens`.
    void titlesFollowTheTableAndTheTranslations() {
        test::AccountEnv env;
        Harness h(env);
        I18n* i18n = h.i18n.get();
        // Passing `false` switches the translator without touching the configured language: the
        // appearance test below sets English this way and still finds `ja-JP` as the stored
        // choice.
        QVERIFY(i18n->set_language("zh-CN", false));
        struct Case { const char* path; const char* title; const char* description; };
        const Case cases[] = {
            {"llm.profiles.work.max_tokens", "最大输出 Token 数", "LLM Profile work.max_tokens"},
            {"skills.retrieval.top_k", "检索Top K", "skills.retrieval"},
            {"app.theme", "主题", "app.theme"},
            {"agent.max_iterations", "Max iterations", "agent.max_iterations"},
            {"im.dingtalk.app_key", "App Key", "im.dingtalk"},
            {"version", "Version", "version"},
        };
        for (const auto& c : cases) {
            const auto [title, description] = SettingsPanel::_get_settings_title(c.path, i18n);
            QCOMPARE(QString::fromStdString(title), QString::fromUtf8(c.title));
            QCOMPARE(QString::fromStdString(description), QString::fromUtf8(c.description));
        }
        QVERIFY(i18n->set_language("en-US", false));
        QCOMPARE(SettingsPanel::_get_settings_title("llm.profiles.work.max_tokens", i18n).first, std::string("Max output tokens"));
        QCOMPARE(SettingsPanel::_get_settings_title("im.dingtalk.app_key", i18n).first, std::string("App Key"));
        // Pins the size of the title table, so adding or removing an entry means changing this
        // number as well.
        QCOMPARE(SettingsPanel::SETTINGS_TITLE_MAP().size(), std::size_t(44));
        QCOMPARE(SettingsPanel::_get_field_type(ordered_json(true)), std::string("bool"));
        QCOMPARE(SettingsPanel::_get_field_type(ordered_json(3)), std::string("int"));
        QCOMPARE(SettingsPanel::_get_field_type(ordered_json(0.5)), std::string("float"));
        // A null value counts as text. This is what lets a profile's unset `api_key` be edited and
        // saved as a string.
        QCOMPARE(SettingsPanel::_get_field_type(ordered_json(nullptr)), std::string("str"));
        const ordered_json data = {{"a", {{"b", 1}}}, {"c", 2}};
        QCOMPARE(SettingsPanel::_get_nested_value(data, "a.b"), ordered_json(1));
        // `c` holds a number, so there is nothing to step into for `d`. That yields null just as a
        // missing key does, and callers need not check each level of a path first.
        QVERIFY(SettingsPanel::_get_nested_value(data, "c.d").is_null());
        QVERIFY(SettingsPanel::_get_nested_value(data, "x").is_null());
    }

    // The cases fit 80% of the width kept within 800 to 900, and 70% of the height up to 600, both
    // cut to whole numbers. For 1001 x 301 that is 800.8 and 210.7, hence 800 and 210, while 2000
    // x 1000 hits both upper limits. A page with no size yet gets 800 x 500.
    void dialogSizeUsesWholeNumbers() {
        struct Case { int w, h, dw, dh; };
        const Case cases[] = {{0, 0, 800, 500}, {2000, 1000, 900, 600}, {1000, 700, 800, 490}, {1001, 301, 800, 210}};
        for (const auto& c : cases) {
            QCOMPARE(SettingsPanel::dialog_size(c.w, c.h), std::make_pair(c.dw, c.dh));
        }
    }

    void showOpensOnAShownCategoryElseGeneral() {
        test::AccountEnv env;
        struct Case { const char* asked; const char* opened; const char* kind; };
        // `skills` is a known category for sorting entries but not a shown one, so asking for it
        // opens the general page just as an unknown or empty name does.
        const Case cases[] = {{"llm", "llm", "llm"}, {"skills", "general", "general"}, {"nope", "general", "general"},
                              {"", "general", "general"}, {"raw", "raw", "raw"}};
        for (const auto& c : cases) {
            Harness h(env);
            h.panel->show(c.asked);
            QVERIFY(h.panel->open());
            QCOMPARE(h.panel->current_category(), std::string(c.opened));
            QCOMPARE(h.panel->pageKind(), QString::fromUtf8(c.kind));
            QCOMPARE(h.page.settingsDialog(), h.panel.get());
            QCOMPARE(h.panel->_dialog_height(), 490);
            // The editor is 141 less than the dialog: 490 - 141 = 349 here, and 500 - 141 = 359
            // for the page without a size below.
            QCOMPARE(h.panel->rawEditorHeight(), 349);
        }
        Harness h(env);
        h.page.set_size(0, 0);
        h.panel->show();
        QCOMPARE(h.panel->rawEditorHeight(), 359);
        h.panel->_close_dialog();
        QVERIFY(!h.panel->open());
        QCOMPARE(h.page.settingsDialog(), h.panel.get());  // stays on the overlay list, closed
    }

    // The manager is constructed but never loaded, so reading settings from it fails. `show` has
    // to turn that into one message through the error callback, leave the dialog closed and let no
    // exception out.
    void openingWithoutAConfigurationShowsTheError() {
        test::ScopedHome home;
        config::ConfigManager unloaded(home.path() / "config.json");
        QStringList errors;
        DialogPage page(nullptr);
        // No translator is given, so the messages must come out in their built-in English, which
        // the prefixes below check. The remaining callbacks are empty and must not be needed on
        // this path.
        SettingsPanel panel(&page, [&](const QString& m) { errors << m; }, {}, {}, nullptr, nullptr, {}, {},
                            SettingsEnvironment{&unloaded, nullptr, {}});
        panel.show();
        QVERIFY(!panel.open());
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].startsWith(QStringLiteral("Failed to open settings: ")), qPrintable(errors[0]));
        // A failed opening must not leave a dead dialog on the page's overlay list.
        QCOMPARE(page.overlay_count(), 0);
        panel._refresh_content();  // no page area yet: the error goes to the window
        QVERIFY(errors.last().startsWith(QStringLiteral("Failed to refresh settings: ")));
    }

    // Follows one accepted and one refused value through the shared write path. An accepted value
    // has to reach the configuration in memory, the file on disk and the panel's own copy of the
    // data; a refused one must reach none of them.
    void theWritePathSavesToastsCallsBackThenRefreshes() {
        test::AccountEnv env;
        Harness h(env);
        h.panel->show();
        // Opening the dialog may log entries of its own; clearing them lets the next comparison
        // match the whole list.
        h.log.clear();
        h.panel->saveTavilyKey(QString());  // an empty text stores an empty key
        // Comparing the full list fixes the order as well as the content: the toast, then the
        // window's callback, then the redraw. A second redraw or a missing callback fails too.
        QCOMPARE(h.log, (QStringList{"toast:" + qstr(h.tr("settings_panel.messages.saved", {{"key_path", "env.TAVILY_API_KEY"}})),
                                     "saved", "content"}));
        QCOMPARE(env.config().get("env.TAVILY_API_KEY"), ordered_json(""));
        const auto file = utils::json_parse_or_throw(test::read_file(env.user_file()));
        QCOMPARE(file["env"]["TAVILY_API_KEY"], ordered_json(""));
        QCOMPARE(h.panel->settings_data()["env"]["TAVILY_API_KEY"], ordered_json(""));

        // A refused value: the error only, and memory as the file is.
        h.log.clear();
        // `sideways` is not an accepted mode. The single log entry below shows that the failed
        // write gave no toast, called no save callback and caused no redraw.
        h.panel->_set_config_value("gateway.mode", "sideways");
        QCOMPARE(h.log.size(), 1);
        QVERIFY2(h.log[0].startsWith("error:" + qstr(h.tr("settings_panel.messages.save_failed", {{"error", ""}}))), qPrintable(h.log[0]));
        const auto after = utils::json_parse_or_throw(test::read_file(env.user_file()));
        // The file need not contain a gateway mode, since the value in memory may be a default.
        // Without one this compares the value with itself, and the next check alone shows that the
        // refused mode did not stay.
        QCOMPARE(env.config().get("gateway.mode"), after.contains("gateway") && after["gateway"].contains("mode")
                                                       ? after["gateway"]["mode"] : env.config().get("gateway.mode"));
        QVERIFY(env.config().get("gateway.mode") != ordered_json("sideways"));

        // A refresh while closed renews the data and builds nothing.
        h.panel->_close_dialog();
        h.log.clear();
        h.panel->_refresh_content();
        QVERIFY(h.log.isEmpty());
    }

    // Saves a theme once successfully, then once with the write blocked. After the failure the
    // configuration and the page must both still say `light`; if only one of them went back, the
    // window would show a theme that isn't the stored one.
    void aThemeSaveThatFailsLeavesMemoryAsTheFileIs() {
        test::AccountEnv env;
        Harness h(env);
        h.panel->show();
        h.log.clear();
        h.panel->_on_theme_change(QStringLiteral("light"));
        QCOMPARE(h.page.themeMode(), QStringLiteral("light"));
        QCOMPARE(h.log.value(0), "toast:" + qstr(h.tr("settings_panel.messages.theme_changed", {{"theme", h.tr("settings_panel.themes.light")}})));
        // The next write cannot land: its staging file's name ("<name>.<pid>.tmp") is taken by a folder.
        fs::create_directories(fs::path(env.user_file().string() + "." + std::to_string(::getpid()) + ".tmp") / "inside");
        // The folder has the name the writer wants because the test and the writer share one
        // process, and so one process id. The child inside keeps it from being removed as an empty
        // folder would be.
        h.log.clear();
        h.panel->_on_theme_change(QStringLiteral("dark"));
        QCOMPARE(h.log.size(), 1);
        QVERIFY(h.log[0].startsWith(QStringLiteral("error:")));
        QCOMPARE(env.config().app().theme, std::string("light"));
        QCOMPARE(h.page.themeMode(), QStringLiteral("light"));
    }

    // A stored value the boxes do not offer (written into the file by hand) is shown as it is, among
    // the choices, named by its translation when it has one; never an empty box.
    void storedAppearanceNotOfferedIsShownAsItIs() {
        struct Case {
            const char* theme;
            const char* language;
            const char* shown_theme;     // the theme box's value, and its label
            const char* theme_label;
            const char* shown_language;
            const char* language_label;
        };
        const Case cases[] = {
            {"dark", "ja-JP", "dark", "Dark", "ja-JP", "日本語"},
            {"solarized", "xx-YY", "solarized", "solarized", "xx-YY", "xx-YY"},
            {"system", "en-US", "system", "Follow system", "en-US", "English"},
            {"  ", "", "system", "Follow system", "en-US", "English"},  // blanks: the defaults in force
        };
        for (const auto& c : cases) {
            auto user = config::ConfigManager::minimal_user_config();
            // The values go into the configuration before the environment is built, so they get
            // past the choices the boxes would have allowed.
            user["app"]["theme"] = c.theme;
            user["app"]["language"] = c.language;
            test::AccountEnv env({}, user);
            Harness h(env);
            QVERIFY(h.i18n->set_language("en-US", false));
            h.panel->show();
            const QVariantMap a = h.panel->appearance();
            // Collects the label of every choice with the given value, not just the first.
            // Comparing with a one-item list therefore also shows that a stored value already on
            // offer, such as `system`, is not added a second time.
            const auto label_of = [](const QVariantList& choices, const QString& value) {
                QStringList labels;
                for (const auto& choice : choices)
                    if (choice.toMap()["value"].toString() == value) labels << choice.toMap()["label"].toString();
                return labels;
            };
            QCOMPARE(a["theme"].toString(), QString::fromUtf8(c.shown_theme));
            QCOMPARE(label_of(a["themes"].toList(), a["theme"].toString()), QStringList{QString::fromUtf8(c.theme_label)});
            QCOMPARE(a["language"].toString(), QString::fromUtf8(c.shown_language));
            // `ja-JP` is not offered but has a known name, so its label is `日本語`; `xx-YY` has none
            // and is labelled with its own code.
            QCOMPARE(label_of(a["languages"].toList(), a["language"].toString()), QStringList{QString::fromUtf8(c.language_label)});
            // The offered choices stay first, so the user can move away from the stored value.
            QCOMPARE(a["themes"].toList().value(0).toMap()["value"].toString(), QStringLiteral("system"));
            // English is second: the offered languages are `zh-CN`, then `en-US`. A stored value
            // that isn't offered has to come after them.
            QCOMPARE(a["languages"].toList().value(1).toMap()["value"].toString(), QStringLiteral("en-US"));
            // Nothing was written by showing it.
            QCOMPARE(env.config().get_raw_user_config()["app"]["theme"].get<std::string>(), std::string(c.theme));
        }
    }

    // ---- model profiles ----

    void numbersAreReadWholeWithSurroundingBlanks() {
        struct IntCase { const char* text; std::optional<std::int64_t> value; };
        // The whole text has to be a decimal number once outer blanks are gone: one sign may lead,
        // and single underscores may stand between digits, so `1_000` is 1000 but `1__0` and `_1`
        // are refused. Twenty nines exceed the 64-bit maximum of about 9.2e18 and give no value
        // instead of a clipped one.
        const IntCase ints[] = {{" 12 ", 12}, {"-5", -5}, {"+7", 7}, {"1_000", 1000}, {"12abc", std::nullopt},
                                {"12.5", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt}, {"-", std::nullopt},
                                {"1__0", std::nullopt}, {"_1", std::nullopt}, {"0x10", std::nullopt},
                                {"99999999999999999999", std::nullopt}, {"1e3", std::nullopt}};
        for (const auto& c : ints) QVERIFY2(SettingsPanel::parse_int_text(c.text) == c.value, c.text);
        struct FloatCase { const char* text; std::optional<double> value; };
        // A digit is required, but it may be on either side of the point, so `.5` and `5.` both
        // pass while `e3` does not. Hexadecimal and the words `nan` and `inf` are refused. `1e999`
        // is beyond the largest double, about 1.8e308, and must give no value, not infinity.
        const FloatCase floats[] = {{"1e3", 1000.0}, {" 0.5 ", 0.5}, {"9", 9.0}, {".5", 0.5}, {"5.", 5.0},
                                    {"-2E-1", -0.2}, {"1_0.5", 10.5}, {"12abc", std::nullopt}, {"", std::nullopt},
                                    {"e3", std::nullopt}, {"1e", std::nullopt}, {"0x1p3", std::nullopt},
                                    {"nan", std::nullopt}, {"inf", std::nullopt}, {"1e999", std::nullopt}};
        for (const auto& c : floats) QVERIFY2(SettingsPanel::parse_float_text(c.text) == c.value, c.text);
    }

    // Characters outside the allowed set are dropped, not replaced: `my.profile/1` becomes
    // `myprofile1`. The dot matters most, since settings are addressed by dotted paths and a name
    // containing one would split into two levels.
    void theNameFilterKeepsWordCharactersBlanksAndDashes() {
        QCOMPARE(SettingsPanel::filter_profile_name(QStringLiteral("my.profile/1")), QStringLiteral("myprofile1"));
        QCOMPARE(SettingsPanel::filter_profile_name(QString::fromUtf8("工作 配置-2_x!")), QString::fromUtf8("工作 配置-2_x"));
        // The four-byte character takes two UTF-16 units in a `QString`. The filter has to judge
        // the pair as one letter; looking at single units would lose it or leave half of it.
        QCOMPARE(SettingsPanel::filter_profile_name(QString::fromUtf8("a\xF0\x9D\x90\x80$")), QString::fromUtf8("a\xF0\x9D\x90\x80"));
        QVERIFY(SettingsPanel::is_valid_profile_name(QStringLiteral("a b-c_1")));
        QVERIFY(!SettingsPanel::is_valid_profile_name(QStringLiteral("a.b")));
    }

    // Walks the profile page from display through field edits to a switch of profile, all in one
    // environment, so the later parts start from what the earlier ones saved.
    void theProfilePageShowsTheActiveProfileWithMasks() {
        auto user = config::ConfigManager::minimal_user_config();
        user["llm"] = {{"active_profile", "work"},
                       {"profiles",
                        {{"work", {{"model", "openai/gpt-4o"}, {"api_key", nullptr}, {"base_url", "https://h/v1"},
                                   {"provider_prefix", "openai"}, {"context_window", 1000}, {"max_tokens", 10},
                                   {"temperature", 0.5}, {"timeout", 60}}},
                         {"home", {{"model", "ollama/qwen"}}}}}};
        test::AccountEnv env({}, user);
        Harness h(env);
        QVERIFY(h.i18n->set_language("en-US", false));  // a configuration without a language opens in Chinese
        h.panel->show("llm");
        QCOMPARE(h.panel->pageKind(), QStringLiteral("llm"));
        // `ordered_json` keeps insertion order, so the names come as stored, `work` before `home`,
        // and not sorted.
        QCOMPARE(h.panel->profileNames(), (QStringList{"work", "home"}));
        QCOMPARE(h.panel->activeProfile(), QStringLiteral("work"));
        QVERIFY(h.panel->profileError().isEmpty());
        QStringList keys, masked;
        for (const auto& row : h.panel->entries()) {
            const auto m = row.toMap();
            // Section 3 counts from zero and runs to the end: `llm.profiles.work.model` gives
            // `model`.
            keys << m["key"].toString().section('.', 3);
            if (m["masked"].toBool()) masked << m["key"].toString().section('.', 3);
        }
        QCOMPARE(keys, (QStringList{"model", "api_key", "base_url", "provider_prefix", "context_window", "max_tokens",
                                    "temperature", "timeout"}));
        QCOMPARE(masked, QStringList{"api_key"});  // the key only: max_tokens is a number to read
        QCOMPARE(h.panel->entries()[1].toMap()["value"].toString(), QString());  // none shows empty

        // Typed numbers: a bad one shows the error and saves nothing; a good one is saved by type.
        h.log.clear();
        // The field holds a whole number, so `12.5` is refused instead of being rounded. The exact
        // log comparison also rules out a toast, a save callback or a redraw.
        h.panel->saveProfileField("llm.profiles.work.context_window", "12.5");
        QCOMPARE(h.log, QStringList{"error:Invalid integer for llm.profiles.work.context_window: 12.5"});
        h.panel->saveProfileField("llm.profiles.work.temperature", "warm");
        QCOMPARE(h.log.last(), QStringLiteral("error:Invalid float for llm.profiles.work.temperature: warm"));
        QCOMPARE(env.config().get("llm.profiles.work.context_window"), ordered_json(1000));
        // Surrounding blanks are taken off before parsing, and the file must receive the number
        // 2048, not the typed text. The same goes for `1e-1`, stored as 0.1.
        h.panel->saveProfileField("llm.profiles.work.context_window", " 2048 ");
        h.panel->saveProfileField("llm.profiles.work.temperature", "1e-1");
        h.panel->saveProfileField("llm.profiles.work.api_key", "");  // a none key saves as text
        const auto file = utils::json_parse_or_throw(test::read_file(env.user_file()));
        QCOMPARE(file["llm"]["profiles"]["work"]["context_window"], ordered_json(2048));
        QCOMPARE(file["llm"]["profiles"]["work"]["temperature"], ordered_json(0.1));
        QCOMPARE(file["llm"]["profiles"]["work"]["api_key"], ordered_json(""));

        // The switch: the active name again does nothing; another one saves and rebuilds.
        h.log.clear();
        h.panel->_on_profile_change("work");
        QVERIFY(h.log.isEmpty());
        h.panel->_on_profile_change("home");
        QCOMPARE(h.log.count("saved"), 1);
        // The write path redraws once after any save, and the switch adds a second redraw so that
        // the page shows the new profile's fields.
        QCOMPARE(h.log.count("content"), 2);
        QCOMPARE(env.config().get("llm.active_profile"), ordered_json("home"));
        QCOMPARE(h.panel->activeProfile(), QStringLiteral("home"));

        // A missing active profile: only the error line.
        h.panel->_set_config_value("llm.active_profile", "");
        // An empty active name matches no profile. The page must then offer no rows at all, as
        // there is no profile an edit could be written to.
        QCOMPARE(h.panel->profileError(), QStringLiteral("Error: Active profile '' not found."));
        QVERIFY(h.panel->entries().isEmpty());
    }

    void theAddFormChecksInOrder() {
        auto user = config::ConfigManager::minimal_user_config();
        user["llm"] = {{"active_profile", "work"}, {"profiles", {{"work", {{"model", "openai/gpt-4o"}}}}}};
        test::AccountEnv env({}, user);
        Harness h(env);
        QVERIFY(h.i18n->set_language("zh-CN", false));  // the Chinese window's messages
        using Form = SettingsPanel::ProfileForm;
        // A form that passes the checks. `with` copies it and changes one field, so the message a
        // case gets can come only from that field.
        const Form ok{"new one", "openai", "gpt-4o", "sk", "https://h/v1"};
        auto with = [&](auto change) { Form f = ok; change(f); return f; };
        struct Case { Form form; std::string message; };
        const Case cases[] = {
            {Form{}, "Profile名称不能为空"},
            {with([](Form& f) { f.name = "  "; }), "Profile名称不能为空"},
            {Form{" work "}, h.tr("settings_panel.validation.service_name_exists")},
            {with([](Form& f) { f.name = "a.b"; }), "Profile名称只能包含字母、数字、空格、下划线和连字符"},
            {with([](Form& f) { f.provider = " "; }), "Provider名称不能为空"},
            {with([](Form& f) { f.model = ""; }), h.tr("settings_panel.validation.model_required")},
            {with([](Form& f) { f.api_key = " "; }), h.tr("settings_panel.validation.api_key_required")},
            {with([](Form& f) { f.base_url = ""; }), h.tr("settings_panel.validation.base_url_required")},
            {with([](Form& f) { f.base_url = "ftp://h"; }), h.tr("settings_panel.validation.base_url_invalid")},
            {with([](Form& f) { f.base_url = "h/v1"; }), h.tr("settings_panel.validation.base_url_invalid")},
            {with([](Form& f) { f.base_url = "https://"; }), ""},
            {ok, ""},
        };
        // An empty message means the form is valid.
        for (const auto& c : cases) QCOMPARE(h.panel->validate_profile_form(c.form), c.message);
        QVERIFY(h.i18n->set_language("en-US", false));
        QCOMPARE(h.panel->validate_profile_form(Form{}), std::string("The profile name is required"));
        // The texts in `cases` were fetched in Chinese, and the form's error is compared with one
        // of them below, so the language has to go back first.
        QVERIFY(h.i18n->set_language("zh-CN", false));

        h.panel->_show_add_profile_dialog();
        QVERIFY(h.panel->addProfileOpen());
        QCOMPARE(h.page.settingsDialog(), h.panel.get());
        QVERIFY(!h.panel->open());  // the form alone, without the dialog
        QVERIFY(!h.panel->add_profile(cases[2].form));
        QCOMPARE(h.panel->addProfileError(), qstr(cases[2].message));
        QVERIFY(h.panel->addProfileOpen());
        h.panel->hideAddProfileError();
        QVERIFY(h.panel->addProfileError().isEmpty());
        // A refused form explains itself inside the form; the window gets no error, toast or save
        // callback.
        QVERIFY(h.log.isEmpty());
    }

    void anAddedProfileIsSavedOnceWithItsDefaultsAndBecomesActive() {
        auto user = config::ConfigManager::minimal_user_config();
        user["llm"] = {{"active_profile", "work"}, {"profiles", {{"work", {{"model", "openai/gpt-4o"}}}}}};
        test::AccountEnv env({}, user);
        Harness h(env);
        h.panel->_show_add_profile_dialog();
        // The blanks around the values must be gone when they are stored. The last two fields are
        // the token limit and the temperature: `12abc` isn't a number and the other is empty, so
        // the defaults 8192 and 0.5 are used without refusing the form.
        SettingsPanel::ProfileForm form{" my lab ", " acme ", " acme/m1 ", " sk-1 ", " http://h:1/v1 ", "12abc", ""};
        QVERIFY(h.panel->add_profile(form));
        QVERIFY(!h.panel->addProfileOpen());
        // One `saved` entry shows that the profile and the change of active profile go out in a
        // single write. There is no `content` entry because the dialog itself isn't open, so
        // nothing is redrawn.
        QCOMPARE(h.log, (QStringList{"toast:" + qstr(h.tr("settings_panel.service_added", {{"name", "my lab"}})), "saved"}));
        const auto file = utils::json_parse_or_throw(test::read_file(env.user_file()));
        QCOMPARE(file["llm"]["active_profile"], ordered_json("my lab"));
        const ordered_json expected = {{"model", "acme/m1"}, {"api_key", "sk-1"}, {"base_url", "http://h:1/v1"},
                                       {"provider_prefix", "acme"}, {"extra_headers", ordered_json::object()},
                                       {"extra_body", ordered_json::object()}, {"context_window", 128000},
                                       {"max_tokens", 8192}, {"temperature", 0.5}, {"timeout", 120}};
        // Goes through the expected fields only, so a further field in the stored profile would
        // not fail this test. The key in the message names the field that differs.
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            QVERIFY2(file["llm"]["profiles"]["my lab"][it.key()] == it.value(), it.key().c_str());
        }
        // No range checks: typed values are kept.
        QVERIFY(h.panel->add_profile({"second", "p", "m", "k", "https://", " -5 ", "9"}));
        QCOMPARE(env.config().get("llm.profiles.second.max_tokens"), ordered_json(-5));
        QCOMPARE(env.config().get("llm.profiles.second.temperature"), ordered_json(9.0));
    }

    void aFailedAddSaveReloadsSoARetryWorks() {
        auto user = config::ConfigManager::minimal_user_config();
        user["llm"] = {{"active_profile", "work"}, {"profiles", {{"work", {{"model", "openai/gpt-4o"}}}}}};
        test::AccountEnv env({}, user);
        Harness h(env);
        h.panel->_show_add_profile_dialog();
        // The write cannot land: its staging file's name ("<name>.<pid>.tmp") is taken by a folder.
        const fs::path blocker(env.user_file().string() + "." + std::to_string(::getpid()) + ".tmp");
        fs::create_directories(blocker / "inside");
        const SettingsPanel::ProfileForm form{"lab", "p", "m", "k", "https://h"};
        // The new profile is refused at the file, not by validation. Had it stayed in memory, the
        // next attempt would be turned away as a duplicate name; reloading the configuration
        // prevents that.
        QVERIFY(!h.panel->add_profile(form));
        QCOMPARE(h.log.size(), 1);
        QVERIFY2(h.log[0].startsWith("error:" + qstr(h.tr("settings_panel.add_failed", {{"error", ""}}))), qPrintable(h.log[0]));
        // The form stays open after a failed save so that the user can try again without typing
        // everything anew.
        QVERIFY(h.panel->addProfileOpen());
        // Memory is what the file holds: the old profile stays active, the new one is gone.
        QCOMPARE(env.config().get("llm.active_profile"), ordered_json("work"));
        QVERIFY(env.config().get("llm.profiles.lab").is_null());
        // The folder isn't empty, so a plain `remove` would fail on it.
        fs::remove_all(blocker);
        h.log.clear();
        QVERIFY(h.panel->add_profile(form));  // no "name exists"
        QCOMPARE(env.config().get("llm.active_profile"), ordered_json("lab"));
        // A callback that throws is not shown.
        SettingsPanel thrower(&h.page, [&](const QString& m) { h.log << "error:" + m; }, {},
                              []() { throw std::runtime_error("boom"); }, nullptr, nullptr, {}, {},
                              SettingsEnvironment{&env.config(), h.i18n.get(), {}});
        h.log.clear();
        // The profile is already saved when the callback throws, so the result is still true, and
        // reporting an error would wrongly suggest that the save had failed.
        QVERIFY(thrower.add_profile({"third", "p", "m", "k", "https://h"}));
        QVERIFY(h.log.isEmpty());
    }

    // A switch goes through the translator, which stores the language and tells its observers; the
    // panel is one of them and redraws itself.
    void languageSwitchesThroughTheTranslator() {
        test::AccountEnv env;
        Harness h(env);
        h.panel->show();
        h.log.clear();
        h.panel->_on_language_change(QStringLiteral("zh-CN"));
        // The dialog is redrawn by its language observer, then toasts.
        QVERIFY(h.log.contains("toast:" + qstr(h.tr("settings_panel.messages.language_changed", {{"lang", "简体中文"}}))));
        QCOMPARE(env.config().app().language, std::string("zh-CN"));
        QCOMPARE(h.panel->contentTitle(), QStringLiteral("通用"));  // redrawn in the new language
        h.log.clear();
        h.panel->_on_language_change(QStringLiteral("xx-YY"));
        // An unknown language gives the error and nothing else, so the page is not redrawn for it.
        QCOMPARE(h.log, QStringList{"error:" + qstr(h.tr("settings_panel.messages.language_change_failed", {{"lang", "xx-YY"}}))});
        h.panel->_on_language_change(QString());  // nothing
        QCOMPARE(h.log.size(), 1);
        // Counted while the panel is alive, so the difference after `reset` is exactly its own
        // registration. The translator outlives the panel here, and a leftover observer would be
        // called on a destroyed object.
        const std::size_t observers = h.i18n->observer_count();
        h.panel.reset();
        QCOMPARE(h.i18n->observer_count(), observers - 1);  // a destroyed dialog is never called
    }

    // A token alone isn't enough: with an empty `user_info` the card stays signed out. The second
    // line prefers the email to the phone number, and a user known only by a numeric `uid` gets it
    // as text on both lines.
    void theAccountCardFollowsTheService() {
        test::AccountEnv env;
        struct Case { const char* file; bool signed_in; const char* name; const char* second; };
        const Case cases[] = {
            {nullptr, false, "", ""},
            {R"({"token": "t", "user_info": {}})", false, "", ""},
            {R"({"token": "t", "user_info": {"nickname": "Ann", "phone": "138"}})", true, "Ann", "138"},
            {R"({"token": "t", "user_info": {"nickname": "Ann", "email": "a@b.c", "phone": "138"}})", true, "Ann", "a@b.c"},
            {R"({"token": "t", "user_info": {"uid": 42}})", true, "42", "42"},
        };
        const fs::path token = env.config().get_data_dir() / "auth_token.json";
        for (const auto& c : cases) {
            // The cases share one environment, so the previous case's token has to go first; the
            // first case needs there to be no file.
            fs::remove(token);
            if (c.file) test::write_file(token, c.file);
            // A new service for each case, built once the token file is in place, so no login
            // carries over from the case before.
            AuthService auth(&env.config());
            Harness h(env, &auth);
            h.panel->show();
            QCOMPARE(h.panel->account()["signedIn"].toBool(), c.signed_in);
            if (c.signed_in) {
                QCOMPARE(h.panel->account()["name"].toString(), QString::fromUtf8(c.name));
                QCOMPARE(h.panel->account()["second"].toString(), QString::fromUtf8(c.second));
            }
            h.panel->loginClick();
            h.panel->logoutClick();
            // Filters out redraws and other entries, leaving the two callbacks in click order.
            // Both are called whether or not the card is signed in; the window decides what a
            // click means.
            QCOMPARE(h.log.filter(QRegularExpression("^log")), (QStringList{"login", "logout"}));
        }
        Harness bare(env);  // no service and no callbacks: nothing happens
        bare.panel->show();
        QVERIFY(!bare.panel->account()["signedIn"].toBool());
        QCOMPARE(bare.panel->appearance()["language"].toString(), QStringLiteral("en-US"));
        // Both languages are offered, so that a user who switched can switch back.
        QStringList offered;
        for (const auto& choice : bare.panel->appearance()["languages"].toList()) offered << choice.toMap()["value"].toString();
        QCOMPARE(offered, (QStringList{"zh-CN", "en-US"}));
    }

    // Takes the raw editor through its three outcomes: text that isn't JSON, JSON the
    // configuration refuses, and a text that is saved. The first two must leave the file exactly
    // as it was.
    void rawSavesCheckFirstAndKeepTheTypedText() {
        test::AccountEnv env;
        Harness h(env);
        QVERIFY(h.i18n->set_language("zh-CN", false));  // the Chinese window's messages
        h.panel->show("raw");
        const QString original = h.panel->rawText();
        QCOMPARE(original, QString::fromStdString(test::read_file(env.user_file())));
        QVERIFY(h.panel->rawPathLine().startsWith(QStringLiteral("配置文件路径: ")));

        h.panel->setRawText(QStringLiteral("{not json"));
        h.panel->saveRaw();
        QVERIFY(h.panel->rawStatus().startsWith(QStringLiteral("JSON 格式错误: ")));
        QCOMPARE(h.panel->rawStatusColor(), QStringLiteral("#f44336"));
        QCOMPARE(QString::fromStdString(test::read_file(env.user_file())), original);

        auto edited = utils::json_parse_or_throw(sstr(original));
        // Well-formed JSON with a number where the theme's text belongs, so it passes the syntax
        // check and fails on saving. Neither the file nor the configuration in memory may take it
        // on.
        edited["app"]["theme"] = 7;
        h.panel->setRawText(qstr(utils::json_dumps(edited, {.indent = 2})));
        h.panel->saveRaw();
        QVERIFY2(h.panel->rawStatus().startsWith(QStringLiteral("保存失败: ")), qPrintable(h.panel->rawStatus()));
        QCOMPARE(QString::fromStdString(test::read_file(env.user_file())), original);
        QCOMPARE(env.config().app().theme, std::string("system"));
        QVERIFY(!h.log.contains("saved"));

        edited["app"]["theme"] = "dark";
        edited["skills"] = {{"catalog_path", "/x"}};  // not the user's to edit: dropped
        const QString typed = qstr(utils::json_dumps(edited, {.indent = 2}));
        h.panel->setRawText(typed);
        // The file ends up without `skills` while the editor still shows it, so after this save
        // the two differ on purpose; replacing the text would take the user's typing away.
        h.panel->saveRaw();
        QCOMPARE(h.panel->rawStatus(), QStringLiteral("配置保存成功"));
        QCOMPARE(h.panel->rawStatusColor(), QStringLiteral("#4caf50"));
        QVERIFY(h.log.contains("saved"));
        QCOMPARE(env.config().app().theme, std::string("dark"));
        const auto file = utils::json_parse_or_throw(test::read_file(env.user_file()));
        QVERIFY(!file.contains("skills"));
        QCOMPARE(h.panel->rawText(), typed);  // the editor keeps what was typed

        // Resetting loads the text from the file again, so the dropped `skills` section now
        // disappears from the editor too.
        h.panel->resetRaw();
        QCOMPARE(h.panel->rawText(), QString::fromStdString(test::read_file(env.user_file())));
        QCOMPARE(h.panel->rawStatus(), QStringLiteral("已重置为原始内容"));
    }

    void folderSizesMatchFindAndSkipLinks() {
        test::ScopedHome home;
        const fs::path root = home.path() / "tree";
        // A missing folder gives `0 B` and an existing empty one `0.0 B`. The cache card test uses
        // that difference to tell the two apart.
        QCOMPARE(SettingsPanel::_get_dir_size(root), std::string("0 B"));
        fs::create_directories(root);
        QCOMPARE(SettingsPanel::_get_dir_size(root), std::string("0.0 B"));
        write_bytes(root / "a.bin", 1000);
        write_bytes(root / "sub" / "deep" / "b.bin", 536);
        // Five megabytes outside the tree, reached from inside by a file link and a folder link.
        // Following either would push the total far past the 1000 + 536 = 1536 bytes that belong
        // to the tree.
        write_bytes(home.path() / "outside" / "big.bin", 5 << 20);
        fs::create_symlink(home.path() / "outside" / "big.bin", root / "link.bin");
        fs::create_directory_symlink(home.path() / "outside", root / "sub" / "dirlink");
        QCOMPARE(find_oracle(root), std::uintmax_t(1536));
        QCOMPARE(SettingsPanel::_get_dir_size(root), std::string("1.5 KB"));
        struct Case { double bytes; const char* text; };
        // Units step by 1024 and show one decimal: 1023 stays in bytes, 1024 becomes `1.0 KB`, and
        // 2048 GB becomes `2.0 TB`.
        const Case cases[] = {{0, "0.0 B"}, {1023, "1023.0 B"}, {1024, "1.0 KB"}, {12.3 * 1024 * 1024, "12.3 MB"},
                              {3.0 * (1ull << 30), "3.0 GB"}, {2048.0 * (1ull << 30), "2.0 TB"}};
        for (const auto& c : cases) QCOMPARE(SettingsPanel::format_size(c.bytes), std::string(c.text));
    }

    void clearingRefusesAnythingButADataFolderAndNeverFollowsLinks() {
        test::ScopedHome home;
        const fs::path h = home.path();
        // The second argument is the home folder that must not be emptied, nor anything above it.
        // `h / ".."` and `h.parent_path()` mean the same folder, but the first hides it behind a
        // path that begins with the home folder, so comparing plain text would not be enough.
        for (const fs::path& bad : {fs::path(), fs::path("relative/dir"), fs::path("/"), h, h / "..", h.parent_path()}) {
            bool refused = false;
            try {
                SettingsPanel::clear_folder(bad, h);
            } catch (const std::runtime_error&) {
                refused = true;
            }
            QVERIFY2(refused, bad.c_str());
        }
        const fs::path ws = h / "data" / "workspace";
        write_bytes(ws / "f.txt", 10);
        write_bytes(h / "keep" / "precious.txt", 10);
        // Clearing has to remove the link itself and leave its target alone; the file in `keep`
        // shows whether it did.
        fs::create_directory_symlink(h / "keep", ws / "keep-link");
        SettingsPanel::clear_folder(ws, h);
        // The folder is emptied but stays, so whatever uses the workspace still finds it.
        QVERIFY(fs::is_directory(ws));
        QVERIFY(fs::is_empty(ws));
        QVERIFY(fs::exists(h / "keep" / "precious.txt"));
    }

    // Sizes and deletions run on the harness's loop and their results reach the panel later. The
    // waiting checks keep Qt's event loop running until then; a plain comparison could read a
    // block before its size has arrived.
    void theCacheCardClearsOffTheGuiThreadAndShowsNewSizes() {
        test::AccountEnv env;
        Harness h(env, nullptr, /*background=*/true);
        const fs::path ws = env.config().get_workspace_dir();
        write_bytes(ws / "a" / "b.txt", 1536);
        // Leaves the skills folder missing, which gives the `0 B` below and makes the later
        // attempt to clear it fail.
        fs::remove_all(env.config().get_skills_path());
        h.panel->show();
        QTRY_COMPARE(h.panel->pending_background(), 0);
        QCOMPARE(h.panel->cacheBlocks()[0].toMap()["size"].toString(), QStringLiteral("0 B"));
        QCOMPARE(h.panel->cacheBlocks()[1].toMap()["size"].toString(), QStringLiteral("1.5 KB"));

        h.panel->_show_delete_confirm_dialog(QStringLiteral("Workspace"));
        QVERIFY(h.panel->confirmOpen());
        // The question names the full path, so the user sees which folder is about to be emptied.
        QVERIFY(h.panel->confirmText().contains(QString::fromStdString(ws.string())));
        h.log.clear();
        h.panel->confirmClearCache();
        QVERIFY(!h.panel->confirmOpen());
        // `0.0 B` means the workspace exists and is empty, so the size was measured again after
        // the deletion.
        QTRY_COMPARE(h.panel->cacheBlocks()[1].toMap()["size"].toString(), QStringLiteral("0.0 B"));
        QTRY_COMPARE(h.panel->pending_background(), 0);
        QCOMPARE(h.log.value(0), "toast:" + qstr(h.tr("settings_panel.cache_cleared", {{"name", "Workspace"}})));
        QVERIFY(fs::is_directory(ws));

        h.panel->_show_delete_confirm_dialog(QStringLiteral("Skills"));
        h.log.clear();
        h.panel->confirmClearCache();
        // A folder that isn't there gives one error and no success toast.
        QTRY_COMPARE(h.log.size(), 1);
        QCOMPARE(h.log[0], "error:" + qstr(h.tr("settings_panel.cache_not_found", {{"name", "Skills"}})));
        QVERIFY(!fs::exists(env.config().get_skills_path()));  // nothing created
    }
};

// Supplies the program's entry point for this class. Since the class with `Q_OBJECT` is defined in
// a source file and not in a header, its generated meta-object code has to be included after it,
// as the next line does.
TOVALIN_GUI_TEST_MAIN(SettingsPanelTest)
#include "settings_panel_qtest.moc"
