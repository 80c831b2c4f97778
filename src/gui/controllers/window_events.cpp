/*
 * Turns events from outside the window's widgets into GUI actions: bus messages, sign-in results,
 * a gateway start-up error, a termination request and the closing of the window. Bus callbacks
 * arrive on other threads and are posted to the GUI event loop behind a QPointer, while account
 * actions go through optional callbacks in options_.account. A channel restart runs on
 * restart_thread_, which sends its configuration writes back to the GUI thread and watches
 * stopping_ to give up. Leaving starts in exit_app(), which queues _async_exit(); that stops the
 * intake of messages, hides the window, waits, then stops the agent and the gateway before the
 * process ends.
 */
#include "gui/controllers/window_events.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QTimer>
#include <QWindow>

#include <unistd.h>

#include "gui/controllers/main_window.h"
#include "gui/i18n/i18n.h"
#include "gui/modules/agent_thread.h"
#include "gui/modules/blocking_worker.h"
#include "gui/modules/im_services.h"
#include "gui/modules/qt_json.h"
#include "gui/modules/termination_signal.h"
#include "middleware/config/config_manager.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::gui {

using utils::EventType;

namespace {

auto window_events_log() { return tovalin::get_logger("gui.app"); }

std::string text_member(const nlohmann::json& data, const char* key) {
    // A missing key, a value of another type and a payload that is no object all read as empty.
    // The tests come first because operator[] on a const json requires the key to exist and get()
    // throws on a wrong type.
    if (!data.is_object() || !data.contains(key) || !data[key].is_string()) return {};
    return data[key].get<std::string>();
}

// Runs `fn` on the GUI thread when the guarded object still exists there.
template <typename Fn>
void to_gui_thread(QPointer<WindowEvents> guard, Fn fn) {
    // Posted to the application object, since the guarded one may be gone when the call is due.
    // The guard is therefore tested inside the lambda, on the GUI thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [guard, fn = std::move(fn)]() mutable { if (guard) fn(*guard); },
        Qt::QueuedConnection);
}

void default_end_process(int status) {
    // _exit() runs no exit handlers and flushes no streams, so the logs and the open C output
    // streams are flushed by hand before it.
    tovalin::flush_logs();
    std::fflush(nullptr);
    // Threads of other subsystems may still run: static destruction must not start under them.
    ::_exit(status);
}

}  // namespace

IMEventMessage im_event_message(EventType type, const nlohmann::json& data) {
    // A known channel is named in the window's language; another by the name the gateway gave it.
    const std::string platform_id = text_member(data, "platform_id");
    std::string platform = text_member(data, "platform");
    // The name is settled in steps: the translated channel name if there is one, else `platform`,
    // else the id, and the unknown text when all are empty. An id with a dot skips the
    // translation, as dots separate the levels of a text key.
    if (platform.empty()) platform = platform_id;
    if (!platform_id.empty() && platform_id.find('.') == std::string::npos)
        platform = t("settings_panel.im.channel_names." + platform_id, platform);
    if (platform.empty()) platform = t("im_events.unknown_platform");
    const std::string error = text_member(data, "error");
    // The error is told whole (a cut at a few words turned "from 1 to 65535" into "from 1 to 65"); only
    // a runaway text is bounded, visibly.
    auto with_error = [&](std::string text) {
        if (!error.empty()) text += ": " + utils::grapheme_truncate(error, kMaxIMErrorChars, "…");
        return text;
    };
    switch (type) {
        case EventType::IM_SERVICE_STARTED: return {qstr(t("im_events.started", std::nullopt, {{"platform", platform}})), false};
        case EventType::IM_SERVICE_STOPPED: return {qstr(t("im_events.stopped", std::nullopt, {{"platform", platform}})), false};
        case EventType::IM_SERVICE_START_FAILED: return {qstr(with_error(t("im_events.start_failed", std::nullopt, {{"platform", platform}}))), true};
        case EventType::IM_SERVICE_STOP_FAILED: return {qstr(with_error(t("im_events.stop_failed", std::nullopt, {{"platform", platform}}))), true};
        // The empty text tells handle_im_event() that there is nothing to show.
        default: return {};
    }
}

WindowEvents::WindowEvents(TovalinRGUIImproved& app, Options options, QObject* parent)
    : QObject(parent),
      app_(app),
      options_(std::move(options)),
      config_(options_.config ? options_.config : &config::g_config) {
    // Options left unset get their defaults here, so the rest of the class calls end_process and
    // gateway_manager without testing them.
    if (!options_.end_process) options_.end_process = default_end_process;
    if (!options_.gateway_manager) {
        options_.gateway_manager = []() -> std::shared_ptr<GatewayManager> {
            // Looked up at each call, so a getter registered after this window was built is still
            // found.
            auto& get = im_services().get_gateway_manager;
            return get ? get() : nullptr;
        };
    }
    _setup_auth_event_handlers();
    _setup_im_event_handlers();
    gateway_watch_.setInterval(500);
    connect(&gateway_watch_, &QTimer::timeout, this, &WindowEvents::watch_gateway_start);
    gateway_watch_.start();
    // A termination request takes the same route as closing the window, including the waits for
    // the agent and the gateway.
    termination_ = std::make_unique<TerminationSignal>([this]() { exit_app(); });
}

void WindowEvents::watch_gateway_start() {
    // Once the watch has ended, a further call does nothing, so the same start-up error is not
    // reported twice.
    if (!gateway_watch_.isActive()) return;
    // At one tick every 500 ms, 120 polls cover 60 seconds; the 121st tick ends the watch.
    if (++gateway_watch_ticks_ > 120) {
        gateway_watch_.stop();
        return;
    }
    std::optional<std::string> error;
    try {
        auto manager = options_.gateway_manager();
        // Having no manager yet is not an error: the watch goes on and asks again at the next
        // tick.
        if (manager) error = manager->get_startup_error();
    } catch (const std::exception&) {
        // A query that throws counts as no answer yet, so the timer keeps running.
        return;
    }
    if (!error) return;
    gateway_watch_.stop();
    const std::string text = readable_gateway_error(*error);
    window_events_log()->error("[App] IM gateway start-up failed: {}", text);
    app_._show_error(qstr(t("status.gateway_start_failed", std::nullopt, {{"error", text}})));
}

WindowEvents::~WindowEvents() {
    // Subscriptions go first, so that the bus has no handlers of this window left while the
    // threads are being joined.
    if (auth_subscription_) utils::unsubscribe(EventType::AUTH_REQUIRED, auth_subscription_);
    for (const auto& [type, sub] : im_subscriptions_) utils::unsubscribe(type, sub);
    alive_->store(false);
    // Must be set before the join. The restart thread may be waiting for a write that only this
    // thread can run; it checks the flag every 50 ms and then stops waiting.
    stopping_ = true;
    join_restart();
    // The settings dialogs' IM jobs that outlived their dialogs end with the window.
    join_retired_workers();
}

void WindowEvents::join_restart() {
    // A thread that was never started or is already joined is not joinable, and join() on it would
    // throw.
    if (restart_thread_.joinable()) restart_thread_.join();
}

// ---- event-bus reactions -------------------------------------------------------------------------------

void WindowEvents::_setup_auth_event_handlers() {
    try {
        QPointer<WindowEvents> guard(this);
        // The bus calls on the publisher's thread (the failing request's): hand the work to the GUI.
        auth_subscription_ = utils::subscribe(EventType::AUTH_REQUIRED, [guard](const utils::Event&) {
            to_gui_thread(guard, [](WindowEvents& self) { self.handle_auth_required(); });
        });
        window_events_log()->info("[App] AUTH_REQUIRED event handler registered");
    } catch (const std::exception& e) {
        window_events_log()->warn("[App] Failed to setup auth event handlers: {}", e.what());
    }
}

void WindowEvents::_setup_im_event_handlers() {
    try {
        QPointer<WindowEvents> guard(this);
        for (EventType type : {EventType::IM_SERVICE_STARTED, EventType::IM_SERVICE_STOPPED,
                               EventType::IM_SERVICE_START_FAILED, EventType::IM_SERVICE_STOP_FAILED}) {
            auto sub = utils::subscribe(type, [guard](const utils::Event& event) {
                // Type and payload are copied into the queued call, because the event reference
                // may not outlive the bus callback.
                to_gui_thread(guard, [type = event.type, data = event.data](WindowEvents& self) {
                    self.handle_im_event(type, data);
                });
            });
            // Kept in pairs because unsubscribing in the destructor needs the type as well as the
            // subscription.
            im_subscriptions_.emplace_back(type, sub);
        }
        window_events_log()->info("[App] IM event handlers registered");
    } catch (const std::exception& e) {
        window_events_log()->warn("[App] Failed to setup IM event handlers: {}", e.what());
    }
}

void WindowEvents::handle_auth_required() {
    try {
        auto& a = options_.account;
        // The token and the user area are reset before the dialog opens. If the dialog fails, its
        // own handler logs that and the signed-out state stays.
        if (a.clear_token) a.clear_token();
        if (a.update_user_area) a.update_user_area(false, "");
        try {
            if (a.show_login_dialog) a.show_login_dialog();
        } catch (const std::exception& e) {
            window_events_log()->warn("[App] Failed to show login dialog for 401: {}", e.what());
        }
    } catch (const std::exception& e) {
        window_events_log()->warn("[App] Error handling AUTH_REQUIRED: {}", e.what());
    }
}

void WindowEvents::handle_im_event(EventType type, const nlohmann::json& raw) {
    try {
        // A payload that is not an object becomes an empty one, so the lookups below work and the
        // message names an unknown platform.
        const nlohmann::json data = raw.is_object() ? raw : nlohmann::json::object();
        const IMEventMessage message = im_event_message(type, data);
        if (message.text.isEmpty()) return;
        if (!message.error) {
            app_._show_snackbar(message.text, QStringLiteral("info"), 3000);
            return;
        }
        app_._show_error(message.text);
        // Only a failed start with this event type touches the WeChat state; other failures end
        // with the error message above.
        if (type == EventType::IM_SERVICE_START_FAILED && text_member(data, "event_type") == "session_expired") {
            auto& a = options_.account;
            if (a.settings_exists && a.settings_exists() && a.set_wechat_session_expired) {
                a.set_wechat_session_expired(true);
                window_events_log()->info("[App] Updated settings panel wechat status to expired");
            }
            // Only a real boolean true counts. A missing key or a string "true" leaves the dialog
            // closed.
            const bool relogin = data.contains("requires_relogin") && data["requires_relogin"].is_boolean() &&
                                 data["requires_relogin"].get<bool>();
            if (relogin) {
                window_events_log()->info("[App] WeChat session expired, showing login dialog");
                _show_wechat_login_dialog(true);
            }
        }
    } catch (const std::exception& e) {
        window_events_log()->warn("[App] Error handling IM event: {}", e.what());
    }
}

// ---- sign-in glue --------------------------------------------------------------------------------------

void WindowEvents::_on_login_click() {
    if (options_.account.show_login_dialog) options_.account.show_login_dialog();
}

void WindowEvents::_on_login_success() {
    auto& a = options_.account;
    if (a.update_user_area) a.update_user_area(true, a.display_name ? a.display_name() : std::string());
    app_._show_snackbar(qstr(t("auth.login_success")));
    _refresh_settings_panel_if_open();
}

void WindowEvents::_on_logout_click() {
    QPointer<WindowEvents> guard(this);
    // Holds the guard and not `this`, because the logout action receives a copy and may call it
    // after the window is gone. `first` tells success, `second` carries the error text.
    auto finish = [guard](std::pair<bool, std::string> result) {
        if (!guard) return;
        auto& a = guard->options_.account;
        if (result.first) {
            if (a.update_user_area) a.update_user_area(false, "");
            guard->app_._show_snackbar(qstr(t("auth.logout_success")));
            guard->_refresh_settings_panel_if_open();
        } else {
            guard->app_._show_snackbar(qstr(t("auth.logout_failed", std::nullopt, {{"error", result.second}})));
        }
    };
    // Queued, so that the click handler returns before the logout begins.
    QMetaObject::invokeMethod(this, [guard, finish]() {
        if (!guard) return;
        auto& a = guard->options_.account;
        // With no logout action set, the logout counts as done, so the user area is still reset.
        if (!a.logout) {
            finish({true, {}});
            return;
        }
        try {
            a.logout(finish);
        } catch (const std::exception& e) {
            window_events_log()->warn("[App] Logout error: {}", e.what());
            finish({false, e.what()});
        }
    }, Qt::QueuedConnection);
}

// Refreshes only a panel that both exists and is open. An exception is dropped, since the sign-in
// or sign-out before it has already succeeded and been announced.
void WindowEvents::_refresh_settings_panel_if_open() {
    try {
        auto& a = options_.account;
        if (a.settings_exists && a.settings_exists() && a.settings_open && a.settings_open() && a.refresh_settings) {
            a.refresh_settings();
        }
    } catch (const std::exception&) {
    }
}

// ---- WeChat login --------------------------------------------------------------------------------------

void WindowEvents::_show_wechat_login_dialog(bool is_relogin) {
    try {
        // Thrown to reach the handler below, so that a missing login action and a failing one are
        // logged and shown in the same way.
        if (!options_.account.show_wechat_login) throw std::runtime_error("WeChat login is not available in this build");
        options_.account.show_wechat_login(is_relogin);
    } catch (const std::exception& e) {
        window_events_log()->error("[App] Failed to show WeChat login dialog: {}", e.what());
        app_._show_error(qstr(t("im_events.login_dialog_failed", std::nullopt, {{"error", e.what()}})));
    }
}

void WindowEvents::_on_wechat_login_success(const std::string& token) {
    try {
        window_events_log()->info("[App] WeChat login successful, saving token");
        // The configuration's save writes the file readable by its owner only; the value is never logged.
        config_->set("im.wechat.token", token, true);
        // Comes after the token is saved, so that a restarted channel finds the new one in the
        // configuration. A gateway that is not running is left alone.
        auto manager = options_.gateway_manager();
        if (manager && manager->is_running()) {
            window_events_log()->info("[App] Restarting WeChat channel after login");
            join_restart();
            // The lambda holds its own shared_ptr, which keeps the manager alive for the whole
            // restart.
            restart_thread_ = std::thread([this, manager]() { restart_wechat_channel(manager); });
        }
        auto& a = options_.account;
        if (a.settings_exists && a.settings_exists() && a.set_wechat_session_expired) {
            a.set_wechat_session_expired(false);
            window_events_log()->info("[App] Reset wechat session expired status after successful login");
        }
        app_._show_snackbar(qstr(t("im_events.wechat_login_restarting")));
    } catch (const std::exception& e) {
        window_events_log()->error("[App] Failed to save WeChat token: {}", e.what());
        app_._show_error(qstr(t("settings_panel.im.token_save_failed", std::nullopt, {{"error", e.what()}})));
    }
}

void WindowEvents::_on_wechat_login_failed(const std::string& error) {
    window_events_log()->error("[App] WeChat login failed: {}", error);
    app_._show_error(qstr(t("settings_panel.im.wechat_login_failed", std::nullopt, {{"error", error}})));
}

bool WindowEvents::write_on_gui_thread(std::string key, nlohmann::ordered_json value) {
    // Carries the outcome back: an empty string for success, else the error text, which is thrown
    // again on the calling thread. It is shared because the queued call may run after this
    // function has given up. The result is true once the value is written and false when the wait
    // ends because of a shut-down.
    auto done = std::make_shared<std::promise<std::string>>();
    auto future = done->get_future();
    QPointer<WindowEvents> guard(this);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, done, key, value]() {
            if (!guard) {
                done->set_value("window closed");
                return;
            }
            try {
                guard->config_->set(key, value, true);
                done->set_value({});
            } catch (const std::exception& e) {
                done->set_value(e.what());
            }
        },
        Qt::QueuedConnection);
    // Not a blocking queued call: the GUI thread may be joining this thread at shut-down.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // The 50 ms step bounds how long a joining thread waits for this loop to notice the flag.
        // A write still in the queue may yet run if the window exists by then.
        if (stopping_) return false;
    }
    const std::string error = future.get();
    if (!error.empty()) throw std::runtime_error(error);
    return true;
}

void WindowEvents::restart_wechat_channel(std::shared_ptr<GatewayManager> manager) {
    try {
        auto write = [this](bool enabled) {
            // While the window shuts down its GUI thread is joining this one: the flag is written here.
            if (stopping_) {
                config_->set("im.wechat.enabled", enabled, true);
                return true;
            }
            return write_on_gui_thread("im.wechat.enabled", enabled);
        };
        // The qualified name reaches the free function; the bare one would find this member. It
        // gets stopping_ itself, so that it can follow the flag during the pause.
        if (gui::restart_wechat_channel(*manager, write, std::chrono::milliseconds(options_.restart_pause_ms), stopping_)) {
            window_events_log()->info("[App] WeChat channel restarted");
        }
    } catch (const std::exception& e) {
        window_events_log()->error("[App] Failed to restart WeChat channel: {}", e.what());
    }
    QPointer<WindowEvents> guard(this);
    // Sent after a failure too: the signal says that the attempt is over, not that the channel is
    // up.
    to_gui_thread(guard, [](WindowEvents& self) { Q_EMIT self.restartFinished(); });
}

// ---- close and exit ------------------------------------------------------------------------------------

void WindowEvents::attach_window(QWindow* window) {
    window_ = window;
    // The filter is what makes eventFilter() see the window's close event. Null only clears the
    // stored window.
    if (window) window->installEventFilter(this);
}

bool WindowEvents::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched == window_.data() && intercept_close_) {
        window_events_log()->info("[App] 匹配到窗口关闭 (close) 动作，正在调用 exit_app() 强制退出...");
        // Ignoring the event and returning true keep Qt from closing the window by itself;
        // _async_exit() hides it once the shut-down is under way.
        event->ignore();
        exit_app();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void WindowEvents::exit_app() {
    // A second close or a termination request during the shut-down ends here, so the sequence runs
    // once.
    if (exiting_) return;
    exiting_ = true;
    window_events_log()->info("[App] Exit requested, starting async shutdown...");
    // Queued, so that the close event is fully handled before the window is hidden.
    QMetaObject::invokeMethod(this, [this]() { _async_exit(); }, Qt::QueuedConnection);
}

void WindowEvents::_async_exit() {
    // First of all nothing more is taken from the chats: a message taken now could not be answered.
    std::shared_ptr<GatewayManager> gateway;
    try {
        gateway = options_.gateway_manager();
        if (gateway) {
            gateway->stop_receiving();
            window_events_log()->info("[App] IM 渠道已停止接收消息");
        }
    } catch (const std::exception& e) {
        window_events_log()->error("[App] 停止接收 IM 消息失败: {}", e.what());
    }
    try {
        // Switched off before hiding, so that a later close event goes through the normal way and
        // is not held back.
        intercept_close_ = false;
        if (window_) window_->hide();
        window_events_log()->info("[App] 窗口已隐藏，等待子进程自己退出...");
    } catch (const std::exception& e) {
        window_events_log()->error("[App] 隐藏窗口失败: {}", e.what());
    }
    app_.stop();
    // The wait runs in the event loop and does not block it, so queued GUI calls and replies under
    // way still get their turn. The lambda's copy of `gateway` keeps the manager alive until its
    // shutdown below.
    QTimer::singleShot(options_.exit_wait_ms, this, [this, gateway]() {
        // Every loop this window owns is stopped and its thread joined before the process ends; a
        // channel restart in progress is left to end with the process.
        stopping_ = true;
        // The agent loop may be inside a blocking tool call: its join is given a bounded wait, and the
        // process ends after it either way.
        auto stopped = std::make_shared<std::promise<void>>();
        // Stopping runs on a helper thread so that the wait for it can have a limit. The promise
        // is shared because the helper may outlive this lambda.
        std::thread stopper([this, stopped]() {
            app_.agent_thread().stop();
            stopped->set_value();
        });
        if (stopped->get_future().wait_for(std::chrono::milliseconds(options_.stop_wait_ms)) ==
            std::future_status::ready) {
            stopper.join();
        } else {
            window_events_log()->warn("[App] Agent loop did not stop in time");
            // Destroying a joinable std::thread would call std::terminate, so a helper that is
            // still busy is let go and ends with the process.
            stopper.detach();
        }
        // The answers that came within the wait went out; the senders of the rest are told, and the
        // worker token file goes with the gateway.
        if (gateway) {
            try {
                // Comes after the agent's stop, and has a time limit of its own. An exception is
                // logged, and the process still ends below.
                gateway->shutdown(std::chrono::milliseconds(options_.gateway_stop_wait_ms));
            } catch (const std::exception& e) {
                window_events_log()->error("[App] 停止 IM 网关失败: {}", e.what());
            }
        }
        window_events_log()->info("[App] 主进程退出");
        // The status is 0 even when the agent did not stop in time or the gateway reported an
        // error.
        options_.end_process(0);
    });
}

}  // namespace tovalin::gui
