#pragma once
// What the window does when the outside world speaks to it, and how the program ends: reactions to
// a required sign-in and to IM service events (published on other threads, handled on the GUI
// thread), the sign-in glue, the WeChat QR-code login with the restart of the WeChat channel, the
// interception of the close request and the exit sequence.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QString>

#include <nlohmann/json.hpp>

#include "utils/event_bus.h"

class QWindow;

namespace tovalin::config {
class ConfigManager;
}

namespace tovalin::gui {

class TovalinRGUIImproved;
class GatewayManager;
class TerminationSignal;

// The account, settings and WeChat-login side as the window drives it. Every member is optional: an
// absent one is skipped (those dialogs are not part of every build).
struct AccountHooks {
    std::function<void()> clear_token;
    std::function<std::string()> display_name;
    // Shows the user bar and the sidebar's account entry signed in (true, name) or out.
    std::function<void(bool, const std::string&)> update_user_area;
    std::function<void()> show_login_dialog;  // does nothing when it is open
    // Starts the sign-out off the GUI thread; `done` gets (success, message) back on the GUI thread.
    std::function<void(std::function<void(std::pair<bool, std::string>)> done)> logout;
    // The settings dialog: exists, is open, mark the WeChat card, rebuild.
    std::function<bool()> settings_exists;
    std::function<bool()> settings_open;
    std::function<void(bool)> set_wechat_session_expired;
    std::function<void()> refresh_settings;
    // Opens the WeChat QR-code login; the dialog calls back on_login_success / on_login_failed.
    std::function<void(bool is_relogin)> show_wechat_login;
};

// The IM service event's message: the toast or error-dialog text, and whether it is an error.
struct IMEventMessage {
    QString text;
    bool error = false;
};
IMEventMessage im_event_message(utils::EventType type, const nlohmann::json& data);
// The most of an event's error its message carries (in code points, "…" included).
inline constexpr std::size_t kMaxIMErrorChars = 1000;

class WindowEvents : public QObject {
    Q_OBJECT

public:
    struct Options {
        AccountHooks account;
        config::ConfigManager* config = nullptr;  // g_config when none
        std::function<std::shared_ptr<GatewayManager>()> gateway_manager;  // none: not started
        // Ends the process; by default it flushes the log and leaves at once with the status.
        std::function<void(int)> end_process;
        int exit_wait_ms = 1000;
        int stop_wait_ms = 3000;  // for the agent loop to stop and its thread to end
        int gateway_stop_wait_ms = 3000;  // for the gateway to tell, stop and remove its token file
        int restart_pause_ms = 1000;
    };

    WindowEvents(TovalinRGUIImproved& app, Options options, QObject* parent = nullptr);
    ~WindowEvents() override;

    // Subscribes both reactions to the event bus for the life of this object.
    void _setup_auth_event_handlers();
    void _setup_im_event_handlers();

    // Intercepts the close request of `window` (the close button leads to exit_app).
    void attach_window(QWindow* window);
    bool eventFilter(QObject* watched, QEvent* event) override;

    Q_INVOKABLE void exit_app();
    Q_INVOKABLE void _on_login_click();
    Q_INVOKABLE void _on_logout_click();
    void _on_login_success();
    void _on_wechat_login_success(const std::string& token);
    void _on_wechat_login_failed(const std::string& error);

    // The gateway starts in the background and reports a failed start only through its manager: it is
    // looked at every half second for the window's first minute, and a failure is told once.
    void watch_gateway_start();

    // The reactions, on the GUI thread.
    void handle_auth_required();
    void handle_im_event(utils::EventType type, const nlohmann::json& data);

    bool exiting() const { return exiting_; }
    // Waits for a running channel restart (tests).
    void join_restart();

Q_SIGNALS:
    void restartFinished();

private:
    void _async_exit();
    void _show_wechat_login_dialog(bool is_relogin);
    void _refresh_settings_panel_if_open();
    void restart_wechat_channel(std::shared_ptr<GatewayManager> manager);
    // Runs a configuration write on the GUI thread and waits for it; false when the window went.
    bool write_on_gui_thread(std::string key, nlohmann::ordered_json value);

    TovalinRGUIImproved& app_;
    QTimer gateway_watch_;
    int gateway_watch_ticks_ = 0;

    Options options_;
    config::ConfigManager* config_;
    utils::Subscription auth_subscription_;
    std::vector<std::pair<utils::EventType, utils::Subscription>> im_subscriptions_;
    QPointer<QWindow> window_;
    bool intercept_close_ = true;
    bool exiting_ = false;
    std::thread restart_thread_;
    std::atomic<bool> stopping_{false};
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<TerminationSignal> termination_;  // SIGTERM runs exit_app
};

}  // namespace tovalin::gui
