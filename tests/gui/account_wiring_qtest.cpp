// The window with its account side plugged in: sign-in through the shared dialog, the user bar and
// the settings dialog following it, sign-out off the GUI thread, and a 401 that ends signed out.
#include <filesystem>
#include <memory>

#include <QtTest/QtTest>

#include "gui/controllers/main_window.h"
#include "gui/controllers/window_parts.h"
#include "gui/modules/account_services.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qt_json.h"
#include "gui/modules/settings_panel.h"
#include "gui/widgets/login_dialog.h"
#include "gui/widgets/user_info_bar.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "support/account_env.h"
#include "support/fake_account_service.h"
#include "support/gui_test_main.h"
#include "support/scripted_agent.h"

using namespace tovalin;
using namespace tovalin::gui;
using test::FakeAccountService;

// Runs the main window with its account services plugged in against a local fake account server.
// Qt Test calls init() and cleanup() around each test slot, so a sign-in never carries over into
// the next one. Actions enter through the window's event handlers or the settings panel. Effects
// that arrive later through the event loop are awaited with the QTRY macros, and the bar, the
// panel, the toast and the token file are then compared.
class AccountWiringTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeAccountService> fake;
    std::unique_ptr<test::AccountEnv> env;
    std::shared_ptr<storage::DatabaseManager> db;
    std::unique_ptr<TovalinRGUIImproved> w;

    // Gives an empty string while no toast is up, so a QTRY_COMPARE can start polling before one
    // appears.
    QString toast() const { return w->feedback()->toast() ? w->feedback()->toast()->message() : QString(); }
    UserInfoBar* bar() const { return qobject_cast<UserInfoBar*>(page()->userBar()); }
    DialogPage* page() const { return DialogPage::create(nullptr, nullptr); }
    LoginDialog* login() const { return qobject_cast<LoginDialog*>(page()->loginDialog()); }
    WindowEvents& events() const { return WindowParts::of(*w)->events(); }

    // Goes the user's way through the shared dialog. No reply is queued, so the fake's default
    // answer signs in as Ann with the token tok-1.
    void sign_in() {
        events()._on_login_click();
        QVERIFY(login() && login()->open());
        login()->setAccount(QStringLiteral("ann@example.org"));
        login()->setCode(QStringLiteral("123456"));
        login()->login();
        QTRY_VERIFY(bar()->signedIn());
    }

private Q_SLOTS:
    void init() {
        fake = std::make_unique<FakeAccountService>();
        env = std::make_unique<test::AccountEnv>(fake->base_url());
        db = std::make_shared<storage::DatabaseManager>();
        db->init(storage::db_url_from_path(env->root() / "tovalin_r.db"));
        storage::create_tables(db->engine());
        chat::ChatManager::initialize(db);
        WindowServices services;
        // Only a pointer is handed over: env owns the configuration and must outlive the window.
        services.config = &env->config();
        WindowPartsOptions parts;
        parts.workspace = env->root() / "workspace";
        // Replaces the hook that ends a process with one that does nothing, so the test program
        // keeps running.
        parts.events.end_process = [](int) {};
        // Both install calls fill the same services and options, and must come before services is
        // moved into the window.
        install_account_services(services, parts);
        install_window_parts(services, parts);
        w = std::make_unique<TovalinRGUIImproved>(std::move(services), nullptr);
        w->set_agent(std::make_shared<test::ScriptedAgent>());
        w->feedback()->set_has_page(true);
        w->setPageWidth(1000);
        w->setPageHeight(700);
    }
    // Undoes init() from the user down to what is used: the window goes while its configuration
    // and server still exist, and ChatManager is initialised without a database before db is
    // released.
    void cleanup() {
        w.reset();
        chat::ChatManager::initialize();
        db.reset();
        env.reset();
        fake.reset();
    }

    void signInAndOutFollowTheBarAndTheSettingsDialog() {
        QVERIFY(w->accountAvailable());
        QVERIFY(w->settingsAvailable());
        QVERIFY(bar() && !bar()->signedIn());
        sign_in();
        QCOMPARE(bar()->displayName(), QStringLiteral("Ann"));
        QVERIFY(!login());  // closed: off the page
        QCOMPARE(toast(), qstr(t("auth.login_success")));
        QVERIFY(std::filesystem::exists(env->config().get_data_dir() / "auth_token.json"));

        w->_show_settings();
        SettingsPanel* panel = w->settings_panel();
        QVERIFY(panel && panel->open());
        QCOMPARE(panel->_dialog_height(), 490);
        QVERIFY(panel->account()["signedIn"].toBool());

        panel->logoutClick();  // the account card's button: the window's sign-out
        QTRY_VERIFY(!bar()->signedIn());
        // The sign-in toast may still be showing at first, hence the retry.
        QTRY_COMPARE(toast(), qstr(t("auth.logout_success")));
        QVERIFY(!panel->account()["signedIn"].toBool());  // the open dialog was refreshed
        QCOMPARE(fake->requests(FakeAccountService::kLogout).at(0).header("authorization").value_or(""),
                 std::string("Bearer tok-1"));
        QVERIFY(!w->auth_service()->is_logged_in());
    }

    void aSignOutAnswered401EndsSignedOutAndAsksForSignIn() {
        sign_in();
        fake->enqueue(FakeAccountService::kLogout, FakeAccountService::envelope(401, "expired", nullptr, 401));
        events()._on_logout_click();
        QTRY_VERIFY(login() && login()->open());  // the sign-in required reaction opened the dialog
        QTRY_VERIFY(!w->auth_service()->is_logged_in());
        QVERIFY(!bar()->signedIn());
        // The toast holds the client's own text for an expired login, not the "expired" that the
        // fake sent.
        QTRY_COMPARE(toast(), qstr(t("auth.logout_failed", std::nullopt, {{"error", "登录已过期，请重新登录"}})));
        // Gives late work 50 ms to run, so a token file written again after the clearing would be
        // found.
        QTest::qWait(50);
        QVERIFY(!std::filesystem::exists(env->config().get_data_dir() / "auth_token.json"));
    }
};

TOVALIN_GUI_TEST_MAIN(AccountWiringTest)
#include "account_wiring_qtest.moc"
