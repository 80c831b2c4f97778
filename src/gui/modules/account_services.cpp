/*
 * Connects the account, settings, update and market dialogs to the main window by filling in the
 * factories of its dialog services and the account hooks of its event reactions. The lambdas share
 * one AccountSide record: the factories store the window, service and bar there as they are made,
 * and the hooks read them back when an event arrives. User actions travel the other way, from a
 * dialog's callback through events() to the window's reactions. A hook may run before its object
 * exists or after it is gone, so each checks what it needs first. The service factory has to run
 * before the settings and sign-in dialogs are made, since both take the service pointer at
 * construction.
 */
#include "gui/modules/account_services.h"

#include <memory>
#include <stdexcept>

#include <QCoreApplication>
#include <QPointer>

#include "gui/controllers/main_window.h"
#include "gui/controllers/window_parts.h"
#include "gui/modules/agent_thread.h"
#include "gui/modules/auth_service.h"
#include "gui/modules/auto_update_manager.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/settings_panel.h"
#include "gui/modules/settings_update_section.h"
#include "gui/modules/update_notifier.h"
#include "gui/widgets/login_dialog.h"
#include "gui/widgets/market_dialog.h"
#include "gui/widgets/user_info_bar.h"
#include "gui/widgets/wechat_login_dialog.h"

namespace tovalin::gui {

namespace {

// What the factories and the hooks share. The window owns the service, the bar and the settings
// dialogs; the page and the sign-in dialog are children of the window.
struct AccountSide {
    // The QPointer members turn null by themselves when their object is destroyed, which is what
    // the null checks below rely on.
    QPointer<TovalinRGUIImproved> app;
    QPointer<DialogPage> page;
    // Set by make_auth_service and not owned here. Null means that no service has been made yet,
    // and the hooks then fall back to doing nothing or to a default result.
    AuthService* auth = nullptr;
    QPointer<UserInfoBar> bar;
    QPointer<LoginDialog> login;
    QPointer<WechatLoginDialog> wechat;

    // Looked up on each call instead of being stored, so a callback that fires without a window or
    // its parts gets null and does nothing.
    WindowEvents* events() const {
        WindowParts* parts = app ? WindowParts::of(*app) : nullptr;
        return parts ? &parts->events() : nullptr;
    }

    // Several factories need the page and their order is not fixed here, so whichever runs first
    // creates it and the others get the same one. If the page has been destroyed, the QPointer is
    // null and the next call builds a new one.
    DialogPage& ensure_page(TovalinRGUIImproved& window) {
        if (!page) {
            page = new DialogPage(&window);
            // The signal below reports only later changes, so the current size has to be applied
            // once by hand.
            page->set_size(window.pageWidth(), window.pageHeight());
            // The page is the context object of the connection: Qt drops the connection when the
            // page is destroyed, so the lambda's page pointer is not used after that.
            QObject::connect(&window, &TovalinRGUIImproved::pageSizeChanged, page.data(), [w = &window, p = page.data()]() {
                p->set_size(w->pageWidth(), w->pageHeight());
            });
            DialogPage::set_instance(page);
        }
        return *page;
    }

    // The window's one sign-in dialog, made on first use and again when the page has changed.
    LoginDialog* ensure_login() {
        // Null without a window or a service; show_login_dialog then shows nothing.
        if (!app || !auth) return nullptr;
        DialogPage* current = &ensure_page(*app);
        // A dialog is tied to the page it was built on. If the page was rebuilt since, the old
        // dialog no longer matches and is replaced.
        if (!login || login->page() != current) {
            // Deletion waits for the event loop, so the old dialog can still finish a handler it
            // may be running.
            if (login) login->deleteLater();
            AccountSide* self = this;
            login = new LoginDialog(current, auth, [self]() {
                if (WindowEvents* e = self->events()) e->_on_login_success();
            }, app->agent_thread().executor(), app);
        }
        return login;
    }
};

}  // namespace

void install_account_services(WindowServices& services, WindowPartsOptions& parts) {
    // Each lambda that captures this pointer by value shares ownership, so the record lives as
    // long as any stored factory or hook does.
    auto side = std::make_shared<AccountSide>();
    config::ConfigManager* config = services.config;

    services.dialogs.make_auth_service = [side, config]() {
        auto auth = std::make_unique<AuthService>(config);
        // The caller receives ownership; only the plain pointer is kept for the hooks and the
        // later dialogs.
        side->auth = auth.get();
        return auth;
    };
    services.dialogs.make_user_info_bar = [side](TovalinRGUIImproved& app) {
        side->app = &app;
        DialogPage& page = side->ensure_page(app);
        auto bar = std::make_unique<UserInfoBar>(
            [side]() { if (WindowEvents* e = side->events()) e->_on_login_click(); },
            [side]() { if (WindowEvents* e = side->events()) e->_on_logout_click(); });
        // Noted before ownership passes to the caller, so that update_user_area can reach the bar
        // later.
        side->bar = bar.get();
        page.set_user_bar(bar.get());
        return bar;
    };
    services.dialogs.make_settings_panel = [side](TovalinRGUIImproved& app) {
        side->app = &app;
        DialogPage& page = side->ensure_page(app);
        // The panel's message and save callbacks use the window directly, while the sign-in and
        // sign-out ones go through events(), which checks that the window is still there.
        TovalinRGUIImproved* w = &app;
        SettingsEnvironment environment{&app.config(), nullptr, app.agent_thread().executor()};
        auto panel = std::make_unique<SettingsPanel>(
            &page, [w](const QString& m) { w->_show_error(m); },
            [w](const QString& m, const QString& type, int duration) { w->_show_snackbar(m, type, duration); },
            [w]() { w->_on_settings_saved(); }, app.update_manager(), side->auth,
            [side]() { if (WindowEvents* e = side->events()) e->_on_login_click(); },
            [side]() { if (WindowEvents* e = side->events()) e->_on_logout_click(); }, environment);
        // A launched installer ends the application through the window's exit path.
        panel->update_section()->set_close_window([side]() { if (WindowEvents* e = side->events()) e->exit_app(); });
        return panel;
    };

    // The one update manager of the process and the window's notifier over it.
    services.dialogs.make_update_manager = [](boost::asio::any_io_executor executor) {
        return std::make_unique<AutoUpdateManager>(executor);
    };
    services.dialogs.make_update_notifier = [side](TovalinRGUIImproved& app, AutoUpdateManager& manager) {
        side->app = &app;
        return make_update_notifier(app, &side->ensure_page(app), manager);
    };
    services.dialogs.make_market_dialog = [side](TovalinRGUIImproved& app) {
        side->app = &app;
        return std::make_unique<MarkketDialog>(&side->ensure_page(app), app.agent_thread().executor());
    };

    AccountHooks& a = parts.events.account;
    a.clear_token = [side]() { if (side->auth) side->auth->clear_token(); };
    a.display_name = [side]() { return side->auth ? side->auth->display_name() : std::string(); };
    // An update that arrives while there is no bar is dropped, not stored for a later one.
    a.update_user_area = [side](bool logged_in, const std::string& name) {
        if (side->bar) side->bar->update_user_area(logged_in, name);
    };
    a.show_login_dialog = [side]() {
        if (LoginDialog* login = side->ensure_login()) login->show();
    };
    a.logout = [side](std::function<void(std::pair<bool, std::string>)> done) {
        if (!side->app || !side->auth) {
            // With no window or service there is nothing to sign out of, so success is reported at
            // once. The callback runs here, before the hook returns, and the caller still gets its
            // one answer.
            done({true, {}});
            return;
        }
        AuthService* auth = side->auth;
        // The logout coroutine is handed the agent thread's executor. Its result goes to the
        // callback as it is, and the separate optional text is ignored.
        run_account_request(
            side->app->agent_thread().executor(), side->app, [auth]() { return auth->logout(); },
            [done](AuthResult result, std::optional<std::string>) { done(std::move(result)); });
    };
    // The window's WeChat QR login (after a session expiry): one at a time, its outcome handled by the
    // window's event reactions.
    a.show_wechat_login = [side](bool is_relogin) {
        // Unlike the other hooks, this one throws when there is no window, so the caller learns
        // that no login was started.
        if (!side->app) throw std::runtime_error("the window is not ready");
        if (side->wechat && side->wechat->open()) return;
        // A closed dialog from an earlier login is deleted before a new one is made. This also
        // removes its aboutToQuit connection, so these do not pile up over repeated logins.
        if (side->wechat) delete side->wechat.data();
        AccountSide* self = side.get();
        side->wechat = new WechatLoginDialog(
            &side->ensure_page(*side->app),
            [self](const std::string& token) { if (WindowEvents* e = self->events()) e->_on_wechat_login_success(token); },
            [self](const std::string& error) { if (WindowEvents* e = self->events()) e->_on_wechat_login_failed(error); },
            is_relogin, side->app->agent_thread().executor(), side->app);
        // Closed while the agent loop still runs, so that its pending request is cancelled there.
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, side->wechat.data(),
                         [dialog = side->wechat.data()]() { if (dialog->open()) dialog->close(); });
        side->wechat->show();
    };
    a.settings_exists = [side]() { return side->app && side->app->settings_panel() != nullptr; };
    // False when there is no window, no panel, or a panel that exists but is closed;
    // settings_exists tells the last case from the others.
    a.settings_open = [side]() {
        SettingsPanel* panel = side->app ? side->app->settings_panel() : nullptr;
        return panel && panel->open();
    };
    a.set_wechat_session_expired = [side](bool expired) {
        if (SettingsPanel* panel = side->app ? side->app->settings_panel() : nullptr) panel->set_wechat_session_expired(expired);
    };
    a.refresh_settings = [side]() {
        if (SettingsPanel* panel = side->app ? side->app->settings_panel() : nullptr) panel->_refresh_content();
    };
}

}  // namespace tovalin::gui
