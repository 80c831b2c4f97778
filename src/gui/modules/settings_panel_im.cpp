// The settings dialog's IM page: the gateway card, one card per IM platform and the WeChat QR login.
// Every handler starts on the GUI thread; what blocks (a channel refresh waits up to 30 seconds) runs on
// the page's worker thread and comes back to the GUI thread to rebuild the page. The configuration is
// always saved before the gateway is asked to refresh, so the refresh reads the new flags.
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

#include "gui/modules/blocking_worker.h"
#include "gui/modules/im_services.h"
#include "gui/modules/qt_json.h"
#include "gui/modules/settings_panel.h"
#include "gui/widgets/wechat_login_dialog.h"
#include "middleware/config/config_manager.h"
#include "utils/logger.h"
#include "weixin_sdk/client.h"
#include "weixin_sdk/exceptions.h"

namespace tovalin::gui {

using nlohmann::ordered_json;

namespace {

auto settings_im_log() { return tovalin::get_logger("gui.settings_panel"); }

// One platform's card. `key` is the middle part of its configuration paths ("im.wechat.token") and
// the tail of its text keys, so renaming it detaches stored settings and translations alike.
// `fields` sets the rows and their order; `required` only decides the mark behind a label, nothing
// here refuses an empty value.
struct PlatformCard {
    const char* key;
    const char* default_title;
    std::vector<const char*> fields;
    std::vector<const char*> required;
};

// Built once on the first call and shared by the page and the gateway status message, so the order
// here is both the order of the cards and the order in which channel names are listed.
const std::vector<PlatformCard>& platform_cards() {
    static const std::vector<PlatformCard> cards = {
        {"wechat", "微信 (WeChat)", {"enabled", "token"}, {"token"}},
        {"feishu", "飞书 (Feishu)", {"enabled", "app_id", "app_secret", "encrypt_key", "verification_token"},
         {"app_id", "app_secret"}},
        {"dingtalk", "钉钉 (DingTalk)", {"enabled", "app_key", "app_secret", "webhook_url"}, {"app_key", "app_secret"}},
        {"wecom", "企业微信 (WeCom)", {"enabled", "bot_id", "bot_secret"}, {"bot_id", "bot_secret"}},
    };
    return cards;
}

// Matches the whole field name, not a part of it: "app_secret" is masked while "app_id" is not. A
// new secret field has to be added to this list, or its row is built with `masked` false.
bool is_secret_field(const std::string& field) {
    for (const char* secret : {"app_secret", "secret", "bot_secret", "encrypt_key", "verification_token", "token"}) {
        if (field == secret) return true;
    }
    return false;
}

// `name` is a std::string, so this compares characters; two `const char*` would compare addresses.
bool contains(const std::vector<const char*>& list, const std::string& name) {
    for (const char* item : list) {
        if (name == item) return true;
    }
    return false;
}

// Strict on the type: null, the number 1 and the text "true" all count as off. Checking the type
// first also keeps get<bool>() from throwing on a hand-edited value.
bool is_true(const ordered_json& value) { return value.is_boolean() && value.get<bool>(); }

// A stored value as the text field shows it: none is empty, text as it is, anything else as JSON.
QString field_text(const ordered_json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return qstr(value.get<std::string>());
    // Comes before dump(), which would give the lower-case "true" and "false".
    if (value.is_boolean()) return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    return qstr(value.dump());
}

// The log's form of a flag. Text goes through dump() and keeps its quotes, so a stored "True" can
// be told from the boolean True.
std::string flag_text(const ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return value.is_null() ? "None" : value.dump();
}

}  // namespace

// Asks the service on every call instead of keeping the manager, and gives null when no service is
// set or the service has none; callers test the result. The returned shared pointer keeps the
// manager alive for as long as a caller, or a job on the worker, holds it.
std::shared_ptr<GatewayManager> SettingsPanel::gateway_manager() const {
    auto& get = im_services().get_gateway_manager;
    return get ? get() : nullptr;
}

// Creates the worker on first use. There is no lock around the creation: the handlers that come
// here run on the GUI thread, and a call from another thread would race with them.
BlockingWorker& SettingsPanel::im_worker() {
    if (!im_worker_) im_worker_ = std::make_unique<BlockingWorker>("settings-im");
    return *im_worker_;
}

// Reads the count without creating the worker, so asking on an unused page gives 0 and starts
// nothing.
int SettingsPanel::pending_im_work() const { return im_worker_ ? im_worker_->pending() : 0; }

// An empty answer covers three cases: no manager, a manager without an error, and a query that
// threw. The page build relies on this never throwing a std::exception, so a troubled gateway
// can't keep the card from being drawn.
std::optional<std::string> SettingsPanel::_get_gateway_startup_error() const {
    try {
        auto manager = gateway_manager();
        if (!manager) return std::nullopt;
        return manager->get_startup_error();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::pair<std::string, std::string> SettingsPanel::_get_wechat_login_status() const {
    const ordered_json token = _get_config_value("im.wechat.token");
    // Empty text counts as no token, as null does. A value of another type, such as a token stored
    // as the number 12345, counts as present.
    const bool has_token = token.is_string() ? !token.get<std::string>().empty() : !token.is_null();
    if (!has_token) return {"not_logged_in", text_of("settings_panel.im.wechat_not_logged_in")};
    // Tested after the token, so the expired mark has no effect without one: a cleared token reads
    // "not_logged_in" even while the mark is set.
    if (wechat_session_expired_) return {"expired", text_of("settings_panel.im.wechat_expired")};
    return {"logged_in", text_of("settings_panel.im.wechat_logged_in")};
}

// ---- the page -----------------------------------------------------------------------------------------

void SettingsPanel::_build_im_section() {
    // Everything is gathered in a local map and handed to im_page_ in the last step, so an
    // exception on the way leaves the previous page whole. No signal is sent from here; announcing
    // the change is left to the caller.
    QVariantMap page;
    page[QStringLiteral("description")] =
        qstr(text_of("settings_panel.im.description"));

    // The gateway card follows the configuration flag, not the manager's running state.
    const bool gateway_enabled = is_true(config().get("gateway.enabled"));
    QVariantMap gateway;
    gateway[QStringLiteral("title")] = qstr(text_of("settings_panel.im.gateway_title"));
    gateway[QStringLiteral("enabled")] = gateway_enabled;
    gateway[QStringLiteral("statusText")] =
        qstr(text_of(gateway_enabled ? "settings_panel.im.gateway_running_status" : "settings_panel.im.gateway_off_status"));
    gateway[QStringLiteral("statusColor")] = gateway_enabled ? QStringLiteral("#6bcf7f") : QStringLiteral("#999999");
    gateway[QStringLiteral("statusIcon")] = gateway_enabled ? QStringLiteral("check_circle") : QStringLiteral("cancel");
    const auto startup_error = _get_gateway_startup_error();
    // The failed look needs both the flag and an error. With the gateway switched off and an error
    // still held by the manager, the card keeps its grey "off" status, yet the error text below is
    // filled all the same.
    if (gateway_enabled && startup_error) {
        // Enabled but not running: the card says so instead of "running".
        gateway[QStringLiteral("statusText")] =
            qstr(text_of("settings_panel.im.gateway_failed_status"));
        gateway[QStringLiteral("statusColor")] = QStringLiteral("#ff6b6b");
        gateway[QStringLiteral("statusIcon")] = QStringLiteral("error");
    }
    gateway[QStringLiteral("error")] = startup_error ? qstr(readable_gateway_error(*startup_error)) : QString();
    gateway[QStringLiteral("errorTitle")] = qstr(text_of("settings_panel.im.gateway_error_title"));
    page[QStringLiteral("gateway")] = gateway;

    // The service may be unset, so it is tested before each call; without it no card gets the
    // allow-list warning.
    auto& allow_list_empty = im_services().sender_allow_list_empty;
    QVariantList platforms;
    for (const auto& card : platform_cards()) {
        const std::string key = card.key;
        QVariantMap platform;
        platform[QStringLiteral("key")] = qstr(key);
        platform[QStringLiteral("title")] = qstr(text_of("settings_panel.im.platforms." + key, card.default_title));
        platform[QStringLiteral("enabled")] = is_true(_get_config_value("im." + key + ".enabled"));
        QVariantList fields;
        for (const char* name : card.fields) {
            const std::string field = name;
            const std::string path = "im." + key + "." + field;
            std::string label = _get_settings_title(path, env_.i18n).first;
            // The switch keeps its plain label. For feishu, "app_id" ends in " *" while
            // "encrypt_key" gets the translated optional suffix.
            if (field != "enabled") label += contains(card.required, field) ? " *" : text_of("settings_panel.im.optional_suffix");
            const ordered_json value = _get_config_value(path);
            // Each row carries both forms of its value, `checked` for a switch and `text` for a
            // text field, with `isSwitch` telling them apart. `key` is the full dotted path, which
            // is what saveImField and _on_im_enabled_toggle take back. `masked` is only a hint for
            // the display: `text` still holds the secret as stored, so this map must not be
            // logged.
            fields.push_back(QVariantMap{{QStringLiteral("key"), qstr(path)},
                                         {QStringLiteral("label"), qstr(label)},
                                         {QStringLiteral("isSwitch"), field == "enabled"},
                                         {QStringLiteral("checked"), is_true(value)},
                                         {QStringLiteral("text"), field_text(value)},
                                         {QStringLiteral("masked"), is_secret_field(field)}});
        }
        platform[QStringLiteral("fields")] = fields;
        // An empty allow-list lets anyone who can message the bot drive the agent: say so on the card,
        // while the platform is on (a platform switched off takes no message from anyone).
        bool warn = false;
        if (allow_list_empty && platform[QStringLiteral("enabled")].toBool()) {
            // Caught per platform: a failed query costs this card its warning and the remaining
            // cards are still built.
            try {
                warn = allow_list_empty(key, &config());
            } catch (const std::exception& e) {
                settings_im_log()->warn("[SettingsPanel] Allow-list query failed for {}: {}", key, e.what());
            }
        }
        platform[QStringLiteral("allowListWarning")] =
            warn ? qstr(text_of("settings_panel.im.allow_list_empty", std::nullopt, {{"platform", key}})) : QString();
        // A platform that did not take a notice owed to one of its senders is not reachable now.
        bool unreachable = false;
        // A failed query leaves the card without the notice, the same as a reachable platform. The
        // try sits inside the loop so that the other cards are not lost with it.
        try {
            if (auto manager = gateway_manager()) unreachable = manager->unreachable_platforms().count(key) > 0;
        } catch (const std::exception&) {
        }
        platform[QStringLiteral("unreachable")] = unreachable ? qstr(text_of("settings_panel.im.platform_unreachable")) : QString();
        platforms.push_back(platform);
    }
    page[QStringLiteral("platforms")] = platforms;
    // Notices owed that cannot be kept on disk are lost at the quit: the user can mend the file.
    QString notices_problem;
    // Kept apart from the build as a whole: if the manager throws here, the notice stays empty and
    // the page is still completed.
    try {
        if (auto manager = gateway_manager())
            if (auto problem = manager->owed_notices_problem())
                notices_problem = qstr(text_of("settings_panel.im.owed_notices_problem", std::nullopt, {{"problem", *problem}}));
    } catch (const std::exception&) {
    }
    page[QStringLiteral("noticesProblem")] = notices_problem;

    // The WeChat buttons follow `im.wechat.enabled` alone, whatever the gateway flag says.
    const auto [state, state_text] = _get_wechat_login_status();
    // Read separately from the login state: a stored token with the platform switched off shows
    // "logged in" with its buttons disabled and the hint to enable the platform first.
    const bool wechat_enabled = is_true(_get_config_value("im.wechat.enabled"));
    QVariantMap wechat;
    wechat[QStringLiteral("state")] = qstr(state);
    wechat[QStringLiteral("stateText")] = qstr(state_text);
    wechat[QStringLiteral("stateColor")] = state == "logged_in" ? QStringLiteral("#6bcf7f")
                                         : state == "expired"   ? QStringLiteral("#ff6b6b")
                                                                : QStringLiteral("#888888");
    wechat[QStringLiteral("stateIcon")] = state == "logged_in" ? QStringLiteral("check_circle")
                                        : state == "expired"   ? QStringLiteral("error")
                                                               : QStringLiteral("info");
    // "expired" shares the plain login text and colour with "not_logged_in", in step with
    // _on_wechat_login_click, which treats only "logged_in" as a relogin.
    wechat[QStringLiteral("loginText")] = qstr(text_of(state == "logged_in" ? "settings_panel.im.wechat_relogin" : "settings_panel.im.wechat_login"));
    wechat[QStringLiteral("loginColor")] = state == "logged_in" ? QStringLiteral("#666666") : QStringLiteral("#3b82f6");
    wechat[QStringLiteral("buttonsEnabled")] = wechat_enabled;
    wechat[QStringLiteral("hint")] = wechat_enabled ? QString() : qstr(text_of("settings_panel.im.wechat_enable_first"));
    page[QStringLiteral("wechat")] = wechat;
    // The one place where the finished page replaces the old one.
    im_page_ = page;
}

// ---- switches and fields ----------------------------------------------------------------------------

void SettingsPanel::_on_im_enabled_toggle(const QString& config_key_q, const QString& platform_id_q, bool value) {
    // Own copies as std::string; the worker's job later takes platform_id by value, since it can
    // run after this handler has returned.
    const std::string config_key = sstr(config_key_q);
    const std::string platform_id = sstr(platform_id_q);
    try {
        settings_im_log()->info("[SettingsPanel] IM toggle: key={}, platform={}, value={}", config_key, platform_id,
                       value ? "True" : "False");
        // A failed save has shown its message; the refresh below then works on the unchanged file.
        _set_config_value(config_key, value, /*refresh=*/false);
        // Only this flag is read back and logged: the platform's other values hold secrets.
        settings_im_log()->info("[SettingsPanel] Config saved, verified {}={}", config_key,
                       flag_text(_get_nested_value(config().to_json_dict(), config_key)));
        // A separate try because the save has already been attempted: trouble with the gateway is
        // logged and the page still refreshed, without reaching the outer handler, which would
        // tell the user that the toggle failed.
        try {
            auto manager = gateway_manager();
            // Only a running gateway has channels to start or stop; otherwise the saved flag is
            // all there is to do and the page is rebuilt at once.
            if (manager && manager->is_running()) {
                settings_im_log()->info("[SettingsPanel] Calling refresh_channels_sync for {}", platform_id);
                QPointer<SettingsPanel> guard(this);
                // The job holds the manager by shared pointer, so it can't disappear during the
                // long wait, and reaches the panel only through `guard`, never through `this`.
                im_worker().post([manager, guard, platform_id]() {
                    // Caught inside the job so that the rebuild below is queued after a failed
                    // refresh too; otherwise the page would keep the state from before the toggle.
                    try {
                        manager->refresh_channels_sync();
                        settings_im_log()->info("[SettingsPanel] Notified Gateway to refresh channels after {} toggle", platform_id);
                    } catch (const std::exception& e) {
                        settings_im_log()->error("[SettingsPanel] Failed to notify Gateway: {}", e.what());
                    }
                    // The panel is touched only in the function handed to the GUI thread, which
                    // receives it as `self`.
                    to_gui_thread(guard, [](SettingsPanel& self) { self._refresh_content(); });
                });
                return;  // the page is rebuilt when the refresh has ended
            }
            if (manager) {
                settings_im_log()->warn("[SettingsPanel] Gateway exists but not running, config saved for {}", platform_id);
            } else {
                settings_im_log()->warn("[SettingsPanel] No gateway manager, config saved for {}", platform_id);
            }
        } catch (const std::exception& e) {
            settings_im_log()->error("[SettingsPanel] Failed to notify Gateway: {}", e.what());
        }
        // Reached when no job was posted: no manager, a manager that is not running, or an
        // exception on the way to posting.
        _refresh_content();
    } catch (const std::exception& e) {
        settings_im_log()->error("[SettingsPanel] Failed to toggle {}: {}", platform_id, e.what());
        if (show_error_) show_error_(qstr(text_of("settings_panel.im.toggle_failed", std::nullopt, {{"platform", platform_id}, {"error", e.what()}})));
    }
}

void SettingsPanel::saveImField(const QString& key_path, const QString& text) {
    // The value is stored as text whatever it looks like: "123" stays the string "123", unlike
    // saveEntry, which converts by field type. The default `refresh` argument is what rebuilds the
    // page.
    _set_config_value(sstr(key_path), sstr(text));
}

// ---- gateway and WeChat status ----------------------------------------------------------------------

void SettingsPanel::_refresh_gateway_status() {
    try {
        auto manager = gateway_manager();
        // Without a manager the handler ends here, with a notice and no page rebuild.
        if (!manager) {
            if (show_snackbar_) show_snackbar_(qstr(text_of("settings_panel.im.gateway_not_ready")), QStringLiteral("info"), 3000);
            return;
        }
        // A startup error goes before the running test, so a manager that reports both is shown as
        // failed.
        if (const auto error = _get_gateway_startup_error()) {
            if (show_error_) show_error_(qstr(text_of("settings_panel.im.gateway_start_failed", std::nullopt, {{"error", readable_gateway_error(*error)}})));
        } else if (manager->is_running()) {
            std::string names;
            for (const auto& card : platform_cards()) {
                // The list comes from the configuration flags, not from the channels themselves.
                // With wechat and wecom enabled, the two names are joined as "first, second"; with
                // none enabled, the message for a gateway without channels is used.
                if (!is_true(config().get(std::string("im.") + card.key + ".enabled"))) continue;
                names += (names.empty() ? "" : ", ") + text_of(std::string("settings_panel.im.channel_names.") + card.key);
            }
            const std::string text = names.empty() ? text_of("settings_panel.im.gateway_running_none")
                                                   : text_of("settings_panel.im.gateway_running_channels", std::nullopt,
                                                             {{"channels", names}});
            if (show_snackbar_) show_snackbar_(qstr(text), QStringLiteral("info"), 3000);
        } else if (show_snackbar_) {
            show_snackbar_(qstr(text_of("settings_panel.im.gateway_not_running")), QStringLiteral("info"), 3000);
        }
        // Runs after the error, running and not-running messages alike, so the card matches what
        // the user was just told.
        _refresh_content();
    } catch (const std::exception& e) {
        settings_im_log()->error("[SettingsPanel] 刷新 Gateway 状态失败: {}", e.what());
        if (show_error_) show_error_(qstr(text_of("settings_panel.im.gateway_refresh_failed", std::nullopt, {{"error", e.what()}})));
    }
}

void SettingsPanel::_refresh_wechat_status() {
    try {
        settings_im_log()->info("[SettingsPanel] Refreshing WeChat status");
        settings_data_ = config().to_json_dict();  // the runtime record; nothing is read from disk
        _refresh_content();
        // Comes last, so the toast appears only when reading and rebuilding went through without
        // an exception.
        if (show_snackbar_) show_snackbar_(qstr(text_of("settings_panel.im.status_refreshed")), QStringLiteral("info"), 3000);
    } catch (const std::exception& e) {
        settings_im_log()->error("[SettingsPanel] 刷新状态失败: {}", e.what());
        if (show_error_) show_error_(qstr(text_of("settings_panel.im.status_refresh_failed", std::nullopt, {{"error", e.what()}})));
    }
}

void SettingsPanel::_simulate_wechat_session_expired() {
    try {
        settings_im_log()->info("[SettingsPanel] Simulating WeChat session expiration");
        auto& simulate = im_services().simulate_wechat_session_expired;
        // A missing service and one that answers false end in the same "unavailable" message.
        if (simulate && simulate(std::nullopt)) {
            if (show_snackbar_) {
                show_snackbar_(qstr(text_of("settings_panel.im.simulate_started")), QStringLiteral("info"), 3000);
            }
        } else if (show_error_) {
            show_error_(qstr(text_of("settings_panel.im.simulate_unavailable")));
        }
    } catch (const std::exception& e) {
        settings_im_log()->error("[SettingsPanel] 模拟会话过期失败: {}", e.what());
        if (show_error_) show_error_(qstr(text_of("settings_panel.im.simulate_failed", std::nullopt, {{"error", e.what()}})));
    }
}

// ---- the QR login -------------------------------------------------------------------------------------

void SettingsPanel::_on_wechat_login_click() {
    try {
        // An expired session counts as a first login.
        const bool is_relogin = _get_wechat_login_status().first == "logged_in";
        // The login ends long after this handler, by which time the panel may be gone. The
        // callbacks then find `guard` null and drop the result.
        QPointer<SettingsPanel> guard(this);
        // `is_relogin` is fixed at the click, so the closing message fits how the login began,
        // even if the status changes while the QR code is shown.
        auto on_success = [guard, is_relogin](const std::string& token) {
            if (guard) guard->_on_wechat_login_success(token, is_relogin);
        };
        auto on_failed = [guard](const std::string& error) {
            if (guard) guard->_on_wechat_login_failed(error);
        };
        // A supplied login goes first, before the executor is asked for, so it also works in an
        // environment without `background`.
        if (env_.show_wechat_login) {
            env_.show_wechat_login(is_relogin, on_success, on_failed);
            return;
        }
        // Caught at the end of this function and shown to the user as a failed login.
        if (!env_.background) throw std::runtime_error("no loop for the login task");
        // Gives null on the first login, when no dialog has been stored yet, so both the test and
        // the delete are skipped.
        if (auto* old = qobject_cast<WechatLoginDialog*>(wechat_login_dialog_)) {
            if (old->open()) return;  // one login at a time
            // A finished dialog is a child of the panel and would otherwise stay until the panel
            // goes, one more for each login.
            delete old;
        }
        // The panel is passed as parent and so owns the dialog; wechat_login_dialog_ only
        // remembers the latest one for the test above.
        auto* dialog = new WechatLoginDialog(page_, on_success, on_failed, is_relogin, *env_.background, this);
        wechat_login_dialog_ = dialog;
        dialog->show();
    } catch (const std::exception& e) {
        settings_im_log()->error("[SettingsPanel] Failed to open WeChat login: {}", e.what());
        if (show_error_) show_error_(qstr(text_of("settings_panel.im.wechat_login_failed", std::nullopt, {{"error", e.what()}})));
    }
}

void SettingsPanel::_on_wechat_login_success(const std::string& token, bool is_relogin) {
    try {
        settings_im_log()->info("[SettingsPanel] WeChat login successful, saving token");
        // A token that was not saved ends the flow: no restart, no success, the expired mark kept.
        if (!_set_config_value("im.wechat.token", token, /*refresh=*/false)) return;
        // Takes the panel as a parameter instead of capturing `this`, so the same steps serve the
        // direct call below and the one queued from the worker. The expired mark is cleared before
        // the refresh, or the page would be rebuilt as "expired" once more.
        auto finish = [is_relogin](SettingsPanel& self) {
            self.wechat_session_expired_ = false;
            if (self.show_snackbar_) {
                self.show_snackbar_(qstr(self.text_of(is_relogin ? "settings_panel.im.wechat_relogin_done" : "settings_panel.im.wechat_login_done")),
                                    QStringLiteral("info"), 3000);
            }
            self._refresh_content();
        };
        auto manager = gateway_manager();
        // With no running gateway there is no channel to restart, so the login is complete as soon
        // as the token is saved.
        if (!(manager && manager->is_running())) {
            finish(*this);
            return;
        }
        settings_im_log()->info("[SettingsPanel] Restarting WeChat channel after login");
        QPointer<SettingsPanel> guard(this);
        // A plain pointer, used on the worker thread: the configuration object has to outlive the
        // posted job.
        config::ConfigManager* cfg = &config();
        BlockingWorker& worker = im_worker();
        const auto pause = env_.wechat_restart_pause;
        // The job keeps a reference to the very worker it runs on. That holds because the panel
        // owns the worker and joins it on destruction, so the job has ended before the worker is
        // gone.
        worker.post([manager, guard, cfg, pause, finish, &worker]() {
            try {
                // Handed to restart_wechat_channel, which decides when the flag is written. Each
                // call saves to the configuration at once, so the flag on disk changes during a
                // restart as well as the one in memory.
                auto write = [cfg](bool enabled) {
                    cfg->set("im.wechat.enabled", enabled, /*save=*/true);
                    return true;
                };
                if (restart_wechat_channel(*manager, write, pause, worker.stopping())) {
                    settings_im_log()->info("[SettingsPanel] WeChat channel restarted");
                }
            } catch (const std::exception& e) {
                // The token is saved; a channel that did not come back is reported by its own events.
                settings_im_log()->error("[SettingsPanel] Failed to restart WeChat: {}", e.what());
            }
            // Queued whether or not the restart worked: the token is stored, so the login itself
            // is reported as done and the expired mark is cleared.
            to_gui_thread(guard, finish);
        });
    } catch (const std::exception& e) {
        settings_im_log()->error("[SettingsPanel] Failed to save WeChat token: {}", e.what());
        if (show_error_) show_error_(qstr(text_of("settings_panel.im.token_save_failed", std::nullopt, {{"error", e.what()}})));
    }
}

// Reports the error and changes nothing else: the stored token and the expired mark stay as they
// were, and the page is not rebuilt.
void SettingsPanel::_on_wechat_login_failed(const std::string& error) {
    settings_im_log()->error("[SettingsPanel] WeChat login failed: {}", error);
    if (show_error_) show_error_(qstr(text_of("settings_panel.im.wechat_login_failed", std::nullopt, {{"error", error}})));
}

// ---- the token check ----------------------------------------------------------------------------------

std::pair<bool, std::string> SettingsPanel::_token_check_failure(const std::exception& error) {
    // The first match decides, so the order of these tests is part of the result. The function is
    // static and has no panel, which is why its texts come from t() and not from the panel's
    // text_of().
    if (dynamic_cast<const weixin::WeixinSessionExpiredError*>(&error)) return {false, t("settings_panel.im.token_expired")};
    if (const auto* auth = dynamic_cast<const weixin::WeixinAuthError*>(&error)) {
        // An error without a code becomes 0, which matches neither test below and so ends in the
        // general "check failed" text with the error's own message.
        const auto code = auth->code().value_or(0);
        if (code == -14) return {false, t("settings_panel.im.token_expired")};
        if (code == 401 || code == 403) return {false, t("settings_panel.im.token_invalid")};
        return {false, t("settings_panel.im.token_check_failed", std::nullopt, {{"error", auth->what()}})};
    }
    // The client reports a refused request other than 401 as an API error carrying its HTTP status.
    if (const auto* api = dynamic_cast<const weixin::WeixinAPIError*>(&error); api && api->code().value_or(0) == 403) {
        return {false, t("settings_panel.im.token_invalid")};
    }
    // Only what no case above has claimed is logged, for example an API error with status 500 or a
    // failed connection.
    settings_im_log()->error("[SettingsPanel] Token verification error: {}", error.what());
    return {false, t("settings_panel.im.token_check_error", std::nullopt, {{"error", error.what()}})};
}

// The strings are taken by value because an awaitable starts only when it is awaited; references
// could point to a caller's strings that are gone by then.
boost::asio::awaitable<std::pair<bool, std::string>> SettingsPanel::_verify_wechat_token_async(
    std::string base_url, std::string token, std::function<boost::asio::awaitable<void>(double)> sleep) {
    weixin::WeixinClientOptions options;
    options.base_url = std::move(base_url);
    options.token = std::move(token);
    // The replacement goes into both the client and its configuration cache, since each has a
    // pause of its own; setting just one would leave real waiting in the other. Without a `sleep`,
    // both keep their defaults.
    if (sleep) {
        weixin::ConfigCacheOptions cache_options;
        cache_options.sleep = sleep;
        options.config_cache = std::make_shared<weixin::ConfigCache>(cache_options);
        options.sleep = sleep;
    }
    weixin::WeixinClient client(options);
    std::pair<bool, std::string> result;
    try {
        // The answer's content is not looked at: a request that completes without throwing is what
        // makes the token valid.
        co_await client.get_config();
        result = {true, t("settings_panel.im.token_valid")};
    } catch (const std::exception& e) {
        // The failure is stored instead of returned, so that this path also goes on to close the
        // client below.
        result = _token_check_failure(e);
    }
    client.close();
    co_return result;
}

}  // namespace tovalin::gui
