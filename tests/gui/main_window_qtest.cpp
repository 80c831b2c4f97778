// The window object: its start-up behind the overlay with failing and working parts, the model
// selector over a real configuration file, toasts with their own timers, and the language switch.
#include <QSignalSpy>
#include <QtTest/QtTest>

#include <atomic>

#include "bootstrap.h"
#include "gui/controllers/main_window.h"
#include "gui/controllers/model_selector.h"
#include "gui/controllers/ui_feedback_controller.h"
#include "gui/i18n/i18n.h"
#include "support/gui_test_main.h"
#include "support/window_fixture.h"

using namespace tovalin;
using namespace tovalin::gui;
using ordered_json = nlohmann::ordered_json;

namespace {

// A model client that needs neither key nor network, so the first step of the start-up succeeds
// unless a test makes the factory throw.
class CountingClient : public ModelClient {
public:
    void reload_config() override { ++reloads; }
    int reloads = 0;
};

// A skill catalogue with two fixed names, which is where the "2 skills" in the expected status
// comes from. With fail set, building it still works and the listing is what throws, when
// discover() is awaited.
class ListedSkills : public SkillCatalog {
public:
    explicit ListedSkills(bool fail = false) : fail_(fail) {}
    boost::asio::awaitable<std::vector<std::string>> discover() override {
        ++listings;
        if (fail_) throw std::runtime_error("skills folder unreadable");
        co_return std::vector<std::string>{"pdf", "docx"};
    }

    // Atomic, so the test can read the count whichever thread runs discover().
    std::atomic<int> listings{0};

private:
    bool fail_;
};

// What a start-up left behind. ok stays false when the start-up reports failure and also when it
// does not end within the 10 seconds that start() waits.
struct Started {
    bool ok = false;
    QStringList overlay_texts;
};

// Builds the window and waits for its start-up to end; collects every status the overlay showed.
Started start(TovalinRGUIImproved& w) {
    Started out;
    // Connected before build(), so the first status is collected too. A status is added at each
    // overlayChanged, so the list may hold repeats; the tests only ask whether a text is in it.
    QObject::connect(&w, &TovalinRGUIImproved::overlayChanged, &w, [&]() { out.overlay_texts << w.overlayStatus(); });
    QSignalSpy done(&w, &TovalinRGUIImproved::initializationFinished);
    w.build();
    // wait() returns on an emission made after build() has returned, with the event loop running
    // in the meantime.
    if (!done.wait(10000)) return out;
    // The signal's first argument is the success flag.
    out.ok = done.at(0).at(0).toBool();
    return out;
}

// Returns the llm section of the raw user configuration, not the parsed profile records, so the
// tests see what was saved, including keys that the records do not know.
ordered_json raw_llm(test::TestEnvironment& env) { return env.config().get_raw_user_config()["llm"]; }

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The expected texts in these tests are English literals, so the language is fixed once before
    // the first of them.
    void initTestCase() { QVERIFY(set_language("en-US", false)); }

    void startUpWithAllPartsHidesTheOverlay() {
        test::TestEnvironment env;
        auto agent = std::make_shared<test::ScriptedAgent>();
        std::shared_ptr<SkillCatalog> given_gateway;
        WindowServices services;
        services.config = &env.config();
        services.factories.make_llm = []() { return std::make_shared<CountingClient>(); };
        services.factories.make_skill_gateway = []() { return std::make_shared<ListedSkills>(); };
        // The gateway is kept so the test can check that the agent factory was given one and not
        // null.
        services.factories.make_agent = [&](std::shared_ptr<SkillCatalog> gateway) {
            given_gateway = gateway;
            return agent;
        };
        TovalinRGUIImproved w(std::move(services), nullptr);
        // The overlay shows from construction on, before build() has run.
        QVERIFY(w.overlayVisible());
        const Started s = start(w);
        QVERIFY(s.ok);
        QVERIFY(!w.overlayVisible());
        QVERIFY(given_gateway);
        // The cast only brings both pointers to the same type: the window must hold the very
        // object that the factory returned.
        QCOMPARE(w.agent(), std::static_pointer_cast<ChatAgent>(agent));
        QVERIFY(s.overlay_texts.contains(QStringLiteral("✓ Skill system ready (2 skills)")));
        QVERIFY(!w.feedback()->errorVisible());
    }

    // The first start's profile has no key: the chat says so once, pointing to the model menu's "+",
    // unless the model runs on this machine (no key needed). A profile with a key starts silent.
    void aProfileWithoutKeyIsToldAtStart() {
        struct Case {
            const char* name;
            ordered_json profile;
            bool told;
        };
        // A null key and an empty key count alike as missing. Two things make a profile local: a
        // model name starting with "ollama/" and a base_url on localhost. The localhost case has
        // no api_key entry at all.
        const Case cases[] = {
            {"no key", {{"model", "openai/gpt-4o-mini"}, {"api_key", nullptr}}, true},
            {"empty key", {{"model", "gpt-4o-mini"}, {"api_key", ""}, {"base_url", "https://api.example.com/v1"}}, true},
            {"ollama", {{"model", "ollama/qwen"}, {"api_key", nullptr}}, false},
            {"server on this machine", {{"model", "m"}, {"base_url", "http://localhost:8000/v1"}}, false},
            {"with a key", {{"model", "m"}, {"api_key", "sk-1"}}, false},
        };
        for (const auto& c : cases) {
            test::TestEnvironment env({{"active_profile", "default"}, {"profiles", {{"default", c.profile}}}});
            WindowServices services;
            services.config = &env.config();
            services.factories.make_llm = []() { return std::make_shared<CountingClient>(); };
            services.factories.make_skill_gateway = []() { return std::make_shared<ListedSkills>(); };
            services.factories.make_agent = [](std::shared_ptr<SkillCatalog>) { return std::make_shared<test::ScriptedAgent>(); };
            TovalinRGUIImproved w(std::move(services), nullptr);
            QVERIFY2(start(w).ok, c.name);
            // The count is exact, so a start that needs no notice must leave the chat empty, and
            // the notice must appear only once.
            QCOMPARE(w.chat()->count(), c.told ? 1 : 0);
            if (c.told) {
                const QString text = w.chat()->rows().back().message.text;
                // The quotes are part of the check: the notice has to name the profile "default"
                // and the menu's "+" as quoted words.
                QVERIFY2(text.contains(QStringLiteral("\"default\"")) && text.contains(QStringLiteral("\"+\"")), qPrintable(text));
            }
        }
    }

    void aGatewayThatCannotBeBuiltLeavesAWindowWithoutSkills() {
        test::TestEnvironment env;
        // Starts as false, so finding it true proves that the agent factory was called and that it
        // received null.
        bool agent_without_gateway = false;
        WindowServices services;
        services.config = &env.config();
        services.factories.make_llm = []() { return std::make_shared<CountingClient>(); };
        // The return type has to be spelled out: a lambda that only throws would be deduced as
        // void, which does not fit a factory that returns a pointer.
        services.factories.make_skill_gateway = []() -> std::shared_ptr<SkillCatalog> {
            throw std::runtime_error("no skills database");
        };
        services.factories.make_agent = [&](std::shared_ptr<SkillCatalog> gateway) {
            agent_without_gateway = gateway == nullptr;
            return std::make_shared<test::ScriptedAgent>();
        };
        TovalinRGUIImproved w(std::move(services), nullptr);
        const Started s = start(w);
        // A throwing gateway factory is not fatal: the start-up goes on with a null gateway and
        // reports 0 skills. A gateway that was built but fails while listing does end the
        // start-up, as the fatal cases show.
        QVERIFY(s.ok);
        QVERIFY(agent_without_gateway);
        QVERIFY(!w.overlayVisible());
        QVERIFY(s.overlay_texts.contains(QStringLiteral("✓ Skill system ready (0 skills)")));
    }

    // While the start-up's skill sync is still to run (it waits for the first frame), the window lists no
    // skill: the sync lists them once it has put them in place. Without one the window lists them itself.
    void aPendingSkillSyncListsTheSkillsInsteadOfTheWindow() {
        for (const bool pending : {true, false}) {
            // The bootstrap state belongs to the process, so each round starts by clearing what
            // the previous round or test left.
            app::reset_bootstrap_for_tests();
            if (pending) {
                app::defer_skill_sync();
                // Deferring comes first, since it is what keeps this call from running the sync at
                // once.
                app::_start_skill_sync_in_background();  // held back: scheduled, not run
            }
            QCOMPARE(app::skill_sync_pending(), pending);
            test::TestEnvironment env;
            // Made outside the factory and shared with it, so the listing count can be read after
            // the services have moved into the window.
            auto skills = std::make_shared<ListedSkills>();
            WindowServices services;
            services.config = &env.config();
            services.factories.make_llm = []() { return std::make_shared<CountingClient>(); };
            services.factories.make_skill_gateway = [skills]() { return skills; };
            services.factories.make_agent = [](std::shared_ptr<SkillCatalog>) { return std::make_shared<test::ScriptedAgent>(); };
            TovalinRGUIImproved w(std::move(services), nullptr);
            const Started s = start(w);
            QVERIFY(s.ok);
            QCOMPARE(skills->listings.load(), pending ? 0 : 1);
            // The ready status with its count comes from the window's own listing, so it is
            // missing exactly when a sync is pending.
            QCOMPARE(s.overlay_texts.contains(QStringLiteral("✓ Skill system ready (2 skills)")), !pending);
        }
        // Clears the sync that is still held back, so a later test does not find one pending.
        app::reset_bootstrap_for_tests();
    }

    void fatalStartUpFailuresKeepTheOverlayWithTheError() {
        struct Case {
            const char* name;
            bool llm_fails;
            bool discover_fails;
            bool agent_fails;
            const char* error;
        };
        // Each case breaks one step, and the third text is what the window must show:
        // "Initialization failed: " followed by the what() of the exception.
        const Case cases[] = {
            {"model client", true, false, false, "Initialization failed: no API key for profile a"},
            {"skill listing", false, true, false, "Initialization failed: skills folder unreadable"},
            {"agent", false, false, true, "Initialization failed: agent broke"},
        };
        for (const auto& c : cases) {
            test::TestEnvironment env;
            bool agent_made = false;
            WindowServices services;
            services.config = &env.config();
            services.factories.make_llm = [&]() -> std::shared_ptr<ModelClient> {
                if (c.llm_fails) throw std::runtime_error("no API key for profile a");
                return std::make_shared<CountingClient>();
            };
            services.factories.make_skill_gateway = [&]() { return std::make_shared<ListedSkills>(c.discover_fails); };
            services.factories.make_agent = [&](std::shared_ptr<SkillCatalog>) -> std::shared_ptr<ChatAgent> {
                // Set before the throw, so it records that the factory was reached and not that it
                // succeeded.
                agent_made = true;
                if (c.agent_fails) throw std::runtime_error("agent broke");
                return std::make_shared<test::ScriptedAgent>();
            };
            TovalinRGUIImproved w(std::move(services), nullptr);
            const Started s = start(w);
            QVERIFY2(!s.ok, c.name);
            QVERIFY2(w.overlayVisible(), c.name);
            QCOMPARE(w.overlayStatus(), QString::fromUtf8(c.error));
            QVERIFY(w.feedback()->errorVisible());
            QCOMPARE(w.feedback()->errorMessage(), QString::fromUtf8(c.error));
            QVERIFY(!w.agent());
            // The agent is made last, after the model client and the skill listing. An earlier
            // failure never reaches its factory, so agent_made is true only in the case where the
            // agent itself fails.
            QCOMPARE(agent_made, c.agent_fails);
        }
    }

    void selectingAProfileSavesItAndTellsTheClients() {
        test::TestEnvironment env;
        auto agent = std::make_shared<test::ScriptedAgent>();
        auto w = env.window(agent);
        ModelSelector* selector = w->modelSelector();
        QCOMPARE(selector->buttonText(), QStringLiteral("model-a"));
        selector->toggleMenu(1000, 700);
        QVERIFY(selector->menuOpen());
        QCOMPARE(selector->menuX(), 220);
        QCOMPARE(selector->menuY(), 390);
        // The filter ignores case: an upper-case B leaves only the lower-case profile b of the
        // three.
        selector->setFilter(QStringLiteral("B"));
        QCOMPARE(selector->profiles()->rowCount(), 1);

        // The active profile again: nothing written, the menu stays open.
        selector->activate(QStringLiteral("a"));
        QVERIFY(selector->menuOpen());
        // In edit mode activate() must leave the configuration alone, so a is still the active
        // profile in the saved data below. The mode is then switched off to let the real selection
        // through.
        selector->toggleEditMode();
        selector->activate(QStringLiteral("b"));  // edit mode: a click selects nothing
        QCOMPARE(raw_llm(env)["active_profile"], "a");
        selector->toggleEditMode();

        // A title of its own makes the reset visible: after the switch the toolbar must read "New
        // chat" again.
        w->_update_toolbar_title(QStringLiteral("A session"));
        selector->activate(QStringLiteral("b"));
        QVERIFY(!selector->menuOpen());
        QCOMPARE(raw_llm(env)["active_profile"], "b");
        QCOMPARE(selector->buttonText(), QStringLiteral("model-b"));
        QCOMPARE(w->feedback()->toast()->message(), QStringLiteral("Switched to b"));
        QCOMPARE(w->feedback()->toolbarTitle(), QStringLiteral("New chat"));
        QTRY_COMPARE(agent->reloads.load(), 1);  // on the agent's own loop

        // Opening again starts outside edit mode, with all profiles.
        selector->toggleEditMode();
        selector->closeMenu();
        selector->toggleMenu(300, 300);
        QVERIFY(!selector->editMode());
        // All three rows are back, so the filter typed before was dropped with the closed menu.
        QCOMPARE(selector->profiles()->rowCount(), 3);
        // Above, 700 gave 390, which is 310 less. The same offset from 300 would be -10, outside
        // the window, while the menu is expected at 20.
        QCOMPARE(selector->menuY(), 20);
    }

    void deletingProfiles() {
        // The configuration is prepared before the environment is built from it, so the extra key
        // is part of the stored profile from the start.
        ordered_json llm = test::three_profiles();
        llm["profiles"]["a"]["x-note"] = "mine";  // a key the records do not know
        test::TestEnvironment env(llm);
        // The client caps the window in memory only; it must not be written as configured.
        env.config().llm().find_profile("a")->set_effective_context_window(32000);
        auto agent = std::make_shared<test::ScriptedAgent>();
        auto w = env.window(agent);
        ModelSelector* selector = w->modelSelector();
        selector->toggleMenu(1000, 700);
        selector->toggleEditMode();
        QVERIFY(selector->canDelete());

        selector->requestDelete(QStringLiteral("b"));
        // requestDelete only notes the name. Nothing is removed until confirmDelete, so after
        // cancelDelete all three profiles must still be stored.
        QCOMPARE(selector->pendingDelete(), QStringLiteral("b"));
        selector->cancelDelete();
        QCOMPARE(raw_llm(env)["profiles"].size(), 3u);

        selector->requestDelete(QStringLiteral("b"));  // not the active one: a stays
        selector->confirmDelete();
        ordered_json after = raw_llm(env);
        QCOMPARE(after["active_profile"], "a");
        QCOMPARE(after["profiles"].size(), 2u);
        // 100000 is the configured value; 32000 here would mean that the cap held in memory had
        // been saved along with the deletion.
        QCOMPARE(after["profiles"]["a"]["context_window"], 100000);
        QCOMPARE(after["profiles"]["a"]["x-note"], "mine");
        // A confirmed deletion leaves edit mode and closes the menu as well.
        QVERIFY(!selector->editMode());
        QVERIFY(!selector->menuOpen());
        QCOMPARE(w->feedback()->toast()->message(), QStringLiteral("Model b deleted"));
        // The agent reloads once even though the deleted profile was not the active one.
        QTRY_COMPARE(agent->reloads.load(), 1);

        // Called directly, this deletes without the request and confirm steps. Only a and c are
        // left by now, so c becomes active.
        selector->delete_profile("a");  // the active one: the first remaining takes over
        after = raw_llm(env);
        QCOMPARE(after["active_profile"], "c");
        QCOMPARE(selector->buttonText(), QStringLiteral("model-c"));
        // One profile is left and deleting is no longer offered. delete_profile() refuses by
        // itself too, as the calls below show.
        QVERIFY(!selector->canDelete());

        selector->delete_profile("zzz");  // unknown: nothing
        selector->delete_profile("c");    // the last one: a toast and nothing else
        QCOMPARE(raw_llm(env)["profiles"].size(), 1u);
        QCOMPARE(w->feedback()->toast()->message(), QStringLiteral("The last model cannot be deleted"));
    }

    void toastsReplaceEachOtherAndEachLeavesWithItsOwnTimer() {
        test::TestEnvironment env;
        auto w = env.window(nullptr);
        UIFeedbackController* feedback = w->feedback();
        // Without a page there is nothing to show a toast on, so the call must make none.
        feedback->set_has_page(false);
        feedback->show_snackbar(QStringLiteral("too early"));
        QVERIFY(!feedback->toast());
        feedback->set_has_page(true);

        feedback->show_snackbar(QStringLiteral("first"), QStringLiteral("warning"), 60);
        // A QPointer turns null when its object is destroyed, so the toast's end can be watched
        // without touching a dead object.
        QPointer<Toast> first = feedback->toast();
        feedback->show_snackbar(QStringLiteral("second"), QStringLiteral("success"), 400);
        QPointer<Toast> second = feedback->toast();
        QCOMPARE(second->message(), QStringLiteral("second"));
        QCOMPARE(second->icon(), QStringLiteral("INFO_OUTLINED"));
        QTRY_VERIFY(!first);  // gone at once, with its timer
        // 150 ms lies past the first toast's 60 and well within the second one's 400. If the first
        // timer closed whichever toast is current, the second would be missing here.
        QTest::qWait(150);    // past the first one's duration: the second stays
        QVERIFY(feedback->toast() == second.data());
        QTRY_VERIFY(!feedback->toast());
    }

    void tokenDisplayNeedsAnActiveProfileOnlyWithoutABudget() {
        // No profile and no active name: the case in which the display finds no context window to
        // use as the limit.
        ordered_json llm = {{"active_profile", ""}, {"profiles", ordered_json::object()}};
        test::TestEnvironment env(llm);
        auto w = env.window(nullptr);
        // Without a budget argument the limit has to come from the active profile, and there is
        // none, so the call throws. With 100 given, the profile is not needed and the text is "10
        // / 100".
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, w->_update_token_display(10));
        w->_update_token_display(10, 100);
        QCOMPARE(w->feedback()->tokenText(), QStringLiteral("10 / 100"));
        // Without profiles the selector falls back to its defaults.
        QCOMPARE(w->modelSelector()->buttonText(), QStringLiteral("Kimi-K2.5"));
        QCOMPARE(w->modelSelector()->currentProfile(), QStringLiteral("default"));
    }

    void dialogsAreMadeAnewAndMissingOnesStayShut() {
        // A settings panel that writes each request into a list owned by the test, in order. It
        // keeps a reference, so the list must outlive every panel.
        struct Panel : SettingsPanel {
            explicit Panel(QStringList& log) : log_(log) {}
            void show(const std::string& category) override { log_ << QString::fromStdString("show:" + category); }
            void set_wechat_session_expired(bool) override {}
            void _show_add_profile_dialog() override { log_ << QStringLiteral("add"); }
            QStringList& log_;
        };
        test::TestEnvironment env;
        {
            auto w = env.window(nullptr);
            QVERIFY(!w->settingsAvailable());
            QVERIFY(!w->marketAvailable());
            QVERIFY(!w->accountAvailable());
            // No panel factory is set in this window, so the call must return without making a
            // panel.
            w->_show_settings();  // nothing to open: nothing happens
            QVERIFY(!w->settings_panel());
            w->_on_export_chat();
            // Export has no dialog here either, and the user is told so by a single message in the
            // chat.
            QCOMPARE(w->chat()->count(), 1);
            QCOMPARE(w->chat()->data(w->chat()->index(0), ChatListModel::TextRole).toString(),
                     QStringLiteral("Export is not available yet"));
        }
        // Declared before the window that uses them, so the log and the counter are still there
        // when the window destroys its last panel.
        QStringList log;
        int made = 0;
        WindowServices services;
        services.dialogs.make_settings_panel = [&](TovalinRGUIImproved&) {
            ++made;
            return std::make_unique<Panel>(log);
        };
        auto w = env.window(nullptr, std::move(services));
        QVERIFY(w->settingsAvailable());
        w->_show_settings();
        w->_show_settings_with_category(QStringLiteral("llm"));
        QCOMPARE(made, 2);  // a new dialog object for every opening; the window keeps the last
        QVERIFY(w->settings_panel() != nullptr);
        w->modelSelector()->toggleMenu(1000, 700);
        w->_add_model_profile();
        QVERIFY(!w->modelSelector()->menuOpen());
        // The order matters as well as the entries: the two openings first, then the add-profile
        // dialog that was reached from the model menu.
        QCOMPARE(log, (QStringList{QStringLiteral("show:"), QStringLiteral("show:llm"), QStringLiteral("add")}));
    }

    void languageSwitchRebuildsCommandsAndTheReadyStatus() {
        test::TestEnvironment env;
        auto w = env.window(nullptr);
        // The number of commands does not depend on the language, so the same 15 is expected again
        // after the switch.
        QCOMPARE(w->COMMANDS().size(), 15u);
        QCOMPARE(w->feedback()->statusText(), QStringLiteral("Ready"));
        w->_update_toolbar_title(QStringLiteral("My session"));
        QVERIFY(set_language("zh-CN", false));
        QCOMPARE(w->COMMANDS().size(), 15u);
        // Only the description is translated; the command word in the pair's first half stays the
        // same in both languages.
        QCOMPARE(w->COMMANDS()[13].first, std::string("/feishu"));
        QCOMPARE(w->COMMANDS()[13].second, std::string("启动/停止飞书长链接 (start|stop|status)"));
        // The ready status is recognised and translated again, so the window shows the text of the
        // new language.
        QCOMPARE(w->feedback()->statusText(), QString::fromStdString(t("input.status_ready")));
        // The open conversation keeps its own title (only a default title is translated).
        QCOMPARE(w->feedback()->toolbarTitle(), QStringLiteral("My session"));
        // Any other status stays as it is.
        const QString completed_zh = QString::fromStdString(t("status.completed"));
        // The text is fetched while Chinese is set and must stay Chinese after the switch back,
        // unlike the ready status. The switch also brings back the English that the other tests
        // expect.
        w->_set_status(completed_zh);
        QVERIFY(set_language("en-US", false));
        QCOMPARE(w->feedback()->statusText(), completed_zh);
        // The command model that the window offers must keep the same 15 entries after two
        // rebuilds, with none added twice.
        QCOMPARE(w->commands().size(), 15);
    }
};

TOVALIN_GUI_TEST_MAIN(MainWindowTest)
#include "main_window_qtest.moc"
