/*
 * Carries update events from the manager's loop to the interface and turns them into cards,
 * dialogs, progress and short notes. The manager's callbacks read what they need on its loop and
 * post the rest through a QueuedTarget; on the notifier's own thread notifier_reaction then
 * decides what to show. Each piece of interface state is a few fields changed together, followed
 * by a changed signal and refresh(). The user's choices travel the other way, through
 * manager_.post or a coroutine spawned on the manager's executor. Posted calls hold a bare `self`,
 * which works because the destructor clears the target before anything else.
 */
#include "gui/modules/update_notifier.h"

#include <exception>
#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "gui/controllers/main_window.h"
#include "gui/controllers/window_parts.h"
#include "gui/i18n/i18n.h"
#include "gui/modules/auto_update_manager.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qt_json.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::gui {

namespace asio = boost::asio;

namespace {

auto notifier_log() { return tovalin::get_logger("gui.update_notifier"); }

// The fallback stands in for null only; 0, "" and an empty list or object are false in their own
// right. Any non-empty text is true, the text "false" included.
bool truthy(const nlohmann::ordered_json& value, bool fallback) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get<std::string>().empty();
    if (value.is_null()) return fallback;
    return !value.empty();
}

QString tr_notice(std::string_view key, const nlohmann::ordered_json& values = nlohmann::ordered_json::object()) {
    return qstr(t(key, std::nullopt, values));
}

// One holder for the whole program. QPointer turns null when the owner is destroyed, so an owner
// that never released does not block the next one. Nothing locks it, so the gate is to be used
// from one thread.
QPointer<QObject>& gate_pointer() {
    static QPointer<QObject> owner;
    return owner;
}

}  // namespace

// ---- decisions ----------------------------------------------------------------------------------------

NotifierReaction notifier_reaction(UpdateStatus status, const NotifierContext& c) {
    // Decides from its arguments alone, without touching the interface, so the rules for each
    // status can be read and tested in one place. _on_status_change carries out the result.
    NotifierReaction r;
    switch (status) {
        case UpdateStatus::AVAILABLE:
            // The card asks whether to download, so it appears only where that is still open:
            // found by an automatic check, neither downloaded automatically nor forced.
            // has_current_update is what allows the caller to dereference the update.
            r.show_update_available_card = c.auto_check && !c.auto_download && !c.force_update && c.has_current_update;
            break;
        case UpdateStatus::DOWNLOADING:
            // A download outside an automatic check gets the ordinary dialog. Within one, only a
            // forced update shows progress; any other runs without a dialog.
            if (!c.auto_check) r.show_progress_dialog = true;
            else if (c.force_update) r.show_force_download_progress = true;
            break;
        case UpdateStatus::DOWNLOADED:
            r.close_progress_dialog = true;
            // A forced update without its details shows neither the dialog nor the card, since the
            // second branch excludes forced updates.
            if (c.force_update && c.has_current_update) r.show_force_update_dialog = true;
            else if (!c.force_update && c.auto_check) r.show_install_card = true;
            break;
        case UpdateStatus::ERROR: r.close_progress_dialog = true; break;
        case UpdateStatus::CANCELLED:
            r.close_progress_dialog = true;
            r.toast_cancelled = true;
            break;
        default: break;
    }
    return r;
}

// Divides by 1048576, so 5242880 of 10485760 bytes at a speed of 1572864 reads "5.0 MB / 10.0 MB
// (1.5 MB/s)". The speed is left out while it is zero.
std::string update_progress_text(const DownloadProgress& p) {
    constexpr double kMiB = 1048576.0;
    auto text = fmt::format("{:.1f} MB / {:.1f} MB", static_cast<double>(p.downloaded) / kMiB,
                            static_cast<double>(p.total_size) / kMiB);
    if (p.speed > 0) text += fmt::format(" ({:.1f} MB/s)", p.speed / kMiB);
    return text;
}

// ---- the forced-dialog gate -------------------------------------------------------------------------

bool ForcedUpdateDialogGate::claim(QObject* owner) {
    auto& held = gate_pointer();
    // Claiming again by the same owner succeeds; only another living owner makes it fail.
    if (held && held.data() != owner) return false;
    held = owner;
    return true;
}

void ForcedUpdateDialogGate::release(QObject* owner) {
    auto& held = gate_pointer();
    // The destructor releases without knowing whether it holds the gate, so a release by anyone
    // but the holder must change nothing.
    if (held.data() == owner) held.clear();
}

bool ForcedUpdateDialogGate::held() { return !gate_pointer().isNull(); }

// ---- queued calls ---------------------------------------------------------------------------------------

struct QueuedTarget::State {
    std::mutex mutex;
    QObject* target = nullptr;
};

QueuedTarget::QueuedTarget(QObject* target) : state_(std::make_shared<State>()) { state_->target = target; }

void QueuedTarget::post(std::function<void()> fn) const {
    // Posting under the lock: once clear() has run no new call is queued, and calls queued before are
    // discarded by Qt with the object.
    std::lock_guard lock(state_->mutex);
    if (state_->target) QMetaObject::invokeMethod(state_->target, std::move(fn), Qt::QueuedConnection);
}

// Must be called before the target is destroyed. Taking the same mutex makes it wait for a post
// that is under way on another thread.
void QueuedTarget::clear() {
    std::lock_guard lock(state_->mutex);
    state_->target = nullptr;
}

// ---- the notifier ---------------------------------------------------------------------------------------

UpdateNotifier::UpdateNotifier(DialogPage* page, AutoUpdateManager& manager, Hooks hooks, QObject* parent)
    : QObject(parent),
      page_(page),
      manager_(manager),
      hooks_(std::move(hooks)),
      gui_(this),
      listener_(std::make_shared<std::shared_ptr<const CallbackGroup>>()) {
    if (page_ && !page_->contains(this)) page_->append(this);
    // The callbacks run on the manager's loop: they read what the reaction needs there and hand the
    // event to this object's thread.
    CallbackGroup group;
    // The callbacks capture copies and plain pointers, never a reference to a member: they can be
    // called after the notifier is gone, when only the shared state behind `gui` may be touched.
    // The manager itself has to outlive them.
    QueuedTarget gui = gui_;
    AutoUpdateManager* m = &manager_;
    UpdateNotifier* self = this;
    group.on_status_change = [gui, m, self](UpdateStatus status) {
        // Taken at the moment of the event, because the manager may have moved on by the time the
        // queued call runs.
        const UpdateSnapshot snap = m->snapshot();
        bool auto_download = true;
        // auto_download matters to notifier_reaction only for an available update in an automatic,
        // unforced check, so the setting is read just for that case. The default of true otherwise
        // changes nothing.
        if (status == UpdateStatus::AVAILABLE && snap.is_auto_check && !snap.is_force_update) {
            auto_download = truthy(m->get_ota_config_value("auto_download", true), true);
        }
        gui.post([self, snap, status, auto_download]() { self->_on_status_change(snap, status, auto_download); });
    };
    group.on_progress = [gui, self](const DownloadProgress& progress) {
        gui.post([self, progress]() { self->_on_progress(progress); });
    };
    group.on_download_complete = [gui, self](const UpdateInfo& info) {
        gui.post([self, info]() { self->_on_download_complete(info); });
    };
    group.on_error = [gui, m, self](const std::string& message) {
        // Read here and passed along for the same reason as the snapshot: another cycle could have
        // begun before the message is shown.
        const bool automatic = m->error_in_auto_check();
        gui.post([self, message, automatic]() { self->_on_error(message, automatic); });
    };
    // Listeners are added on the manager's loop, so the handle is known only later. It goes into a
    // slot both sides share and not into a member, which might no longer exist by then.
    manager_.post([slot = listener_, group = std::move(group)](AutoUpdateManager& mgr) mutable {
        *slot = mgr.add_listener(std::move(group));
    });
}

UpdateNotifier::~UpdateNotifier() {
    // Comes first: from here on no callback on the manager's loop can queue a call to an object
    // that is being taken apart.
    gui_.clear();
    ForcedUpdateDialogGate::release(this);
    if (page_) page_->remove(this);
    // Captures the slot and not `this`, since it runs after the destructor has returned or
    // alongside it. The handle is read inside the call because it may not have been filled in yet
    // at this point.
    manager_.post([slot = listener_](AutoUpdateManager& mgr) {
        if (*slot) mgr.remove_listener(*slot);
        slot->reset();
    });
}

// Reports how an earlier installation ended, if there is a notice, and then starts the automatic
// checks. The hooks are used only inside the posted call, because the coroutine itself need not
// run on the interface's thread.
asio::awaitable<void> UpdateNotifier::initialize() {
    notifier_log()->info("[UpdateNotifier] Initializing auto-update");
    if (auto notice = manager_.take_install_notice()) {
        // Only a version that ran and failed is said not to have started (and is no longer offered);
        // an installation that stopped before says what stopped it.
        gui_.post([self = this, notice = *notice]() mutable {
            if (!self->hooks_.show_error) return;
            // Every message names the version, also when its record could not be read.
            if (notice.version.empty()) notice.version = t("update_guard.unknown_version", std::nullopt);
            if (notice.cause == "mismatch" || notice.cause == "no_version" || notice.cause == "self_test") {
                // A new program that failed its own checks: refused, its download kept, no longer offered.
                const std::string cause =
                    notice.cause == "mismatch"
                        ? t("update_guard.cause_mismatch", std::nullopt,
                            {{"told", notice.installed.empty() ? t("update_guard.unknown_version", std::nullopt)
                                                               : notice.installed}})
                        : t("update_guard.cause_" + notice.cause, std::nullopt);
                self->hooks_.show_error(tr_notice("update_guard.refused", {{"version", notice.version}, {"cause", cause}}));
            } else if (notice.cause.empty() && notice.interrupted) {
                // An empty cause stands for a version that was rolled back; `interrupted` only
                // selects the wording.
                self->hooks_.show_error(tr_notice("update_guard.rolled_back_interrupted", {{"version", notice.version}}));
            } else if (notice.cause.empty()) {
                self->hooks_.show_error(tr_notice("update_guard.rolled_back", {{"version", notice.version}}));
            } else if (notice.cause == "newer") {
                // The folder already held this version or a newer one, which was started instead.
                self->hooks_.show_error(tr_notice("update_guard.newer_installed",
                                                  {{"version", notice.version},
                                                   {"installed", notice.installed.empty() ? "?" : notice.installed}}));
            } else {
                // Every other cause is turned into a text key by its name, so a cause added in the
                // manager also needs an "update_guard.cause_" text.
                self->hooks_.show_error(
                    tr_notice("update_guard.not_installed",
                              {{"version", notice.version},
                               {"cause", t("update_guard.cause_" + notice.cause, std::nullopt)}}));
            }
        });
    }
    co_await manager_.start_auto_check();
}

void UpdateNotifier::refresh() {
    if (page_) page_->update();
}

void UpdateNotifier::_on_status_change(const UpdateSnapshot& snap, UpdateStatus status, bool auto_download) {
    notifier_log()->info("[UpdateNotifier] Status: {}, auto_check={}, force={}", status_name(status),
                   snap.is_auto_check ? "True" : "False", snap.is_force_update ? "True" : "False");
    const NotifierContext context{snap.is_auto_check, snap.is_force_update, auto_download, snap.current_update.has_value()};
    const NotifierReaction r = notifier_reaction(status, context);
    // Closing goes first, so a finished download's progress is gone before the card or dialog that
    // follows it appears.
    if (r.close_progress_dialog) _close_progress_dialog();
    // Dereferenced without a test because notifier_reaction sets this flag, like the one for the
    // forced dialog, only when there is an update. The install card's flag carries no such
    // promise, hence the test there.
    if (r.show_update_available_card) _show_update_available_notification(*snap.current_update);
    if (r.show_progress_dialog) _show_progress_dialog(0.0);
    if (r.show_force_download_progress) _show_force_download_progress(0.0);
    if (r.show_force_update_dialog) _show_force_update_dialog(*snap.current_update);
    if (r.show_install_card) {
        if (snap.current_update) _show_install_notification(*snap.current_update);
    }
    if (r.toast_cancelled && hooks_.show_snackbar) hooks_.show_snackbar(tr_notice("update.cancelled"));
}

void UpdateNotifier::_on_progress(const DownloadProgress& progress) {
    // Reports keep coming during a download that shows no dialog; they are dropped so that they
    // change no state and cause no redraw.
    if (progress_kind_.isEmpty()) return;
    progress_value_ = progress.percentage();
    progress_status_ = qstr(update_progress_text(progress));
    Q_EMIT progressChanged();
    refresh();
}

// Only logs. What the user sees at the end of a download comes from the DOWNLOADED status.
void UpdateNotifier::_on_download_complete(const UpdateInfo& info) {
    notifier_log()->info("[UpdateNotifier] Download complete: {}", info.version);
}

void UpdateNotifier::_on_error(const std::string& message, bool automatic) {
    notifier_log()->error("[UpdateNotifier] Error: {}", message);
    // A cycle the user did not start is not worth a modal dialog, nor a parser's or a server's raw
    // words: a short note, and the details stay in the log.
    if (automatic) {
        if (hooks_.show_snackbar) hooks_.show_snackbar(tr_notice("update_guard.auto_check_failed"));
        return;
    }
    if (hooks_.show_error) hooks_.show_error(qstr(message));
}

// ---- progress dialogs -----------------------------------------------------------------------------------

void UpdateNotifier::show_progress_dialog() { _show_progress_dialog(progress_value_); }

void UpdateNotifier::_show_progress_dialog(double percentage) {
    // progress_kind_ is both the open flag and the kind: empty, "download" or "forced". The first
    // to open wins, so a DOWNLOADING status that arrives after _do_background_download has opened
    // the dialog does not reset its progress.
    if (!progress_kind_.isEmpty()) return;
    progress_kind_ = QStringLiteral("download");
    progress_value_ = percentage;
    progress_status_ = tr_notice("update.starting_download");
    Q_EMIT progressChanged();
    refresh();
}

void UpdateNotifier::_show_force_download_progress(double percentage) {
    if (!progress_kind_.isEmpty()) return;
    // The kind "forced" is what cancelDownload later goes by, so the two dialogs must not share
    // one.
    progress_kind_ = QStringLiteral("forced");
    progress_value_ = percentage;
    progress_status_ = tr_notice("update.force_update_downloading");
    Q_EMIT progressChanged();
    refresh();
}

void UpdateNotifier::_close_progress_dialog() {
    if (progress_kind_.isEmpty()) return;
    progress_kind_.clear();
    progress_value_ = 0.0;
    progress_status_.clear();
    Q_EMIT progressChanged();
    refresh();
}

void UpdateNotifier::cancelDownload() {
    // Read before _close_progress_dialog clears the kind. An ordinary download leaves the dialog
    // open here; it closes when the CANCELLED status arrives.
    const bool required = progress_kind_ == QLatin1String("forced");
    manager_.post([](AutoUpdateManager& m) { m.cancel_download(); });
    // The running version may not be used without the required update: giving it up ends the program.
    if (required) {
        _close_progress_dialog();
        if (hooks_.close_window) hooks_.close_window();
    }
}

// ---- corner cards ---------------------------------------------------------------------------------------

void UpdateNotifier::show_card(const QString& kind, const UpdateInfo& info) {
    // Only one card exists at a time, so a new one replaces the old. `info` must not refer to
    // *card_update_, which this call resets before the lines below read it.
    _hide_notification();
    card_kind_ = kind;
    card_version_ = qstr(info.version);
    card_update_ = std::make_unique<UpdateInfo>(info);
    Q_EMIT cardChanged();
    refresh();
}

void UpdateNotifier::_show_update_available_notification(const UpdateInfo& info) {
    show_card(QStringLiteral("available"), info);
}

void UpdateNotifier::_show_install_notification(const UpdateInfo& info) { show_card(QStringLiteral("ready"), info); }

void UpdateNotifier::_hide_notification() {
    if (card_kind_.isEmpty()) return;
    card_kind_.clear();
    card_version_.clear();
    card_update_.reset();
    Q_EMIT cardChanged();
    refresh();
}

void UpdateNotifier::dismissCard() {
    if (card_kind_.isEmpty()) return;
    _hide_notification();
    if (hooks_.show_snackbar) hooks_.show_snackbar(tr_notice("update.install_later"));
}

void UpdateNotifier::downloadFromCard() {
    // Ignores a click meant for a card that has since been replaced or closed.
    if (card_kind_ != QLatin1String("available") || !card_update_) return;
    // Copied first, because hiding the card destroys the stored update.
    UpdateInfo info = *card_update_;
    _hide_notification();
    _do_background_download(std::move(info));
}

void UpdateNotifier::installFromCard() {
    if (card_kind_ != QLatin1String("ready") || !card_update_) return;
    UpdateInfo info = *card_update_;
    _hide_notification();
    // The setting is read afresh on the manager's loop.
    QueuedTarget gui = gui_;
    // The question makes a round trip: the setting is read on the manager's loop, and the answer
    // is posted back to open the confirmation or to install at once. A missing setting means
    // asking.
    manager_.post([gui, self = this, info](AutoUpdateManager& m) {
        const bool confirm = truthy(m.get_ota_config_value("install_confirmation", true), true);
        gui.post([self, info, confirm]() {
            if (confirm) self->_show_install_confirmation(info);
            else self->_do_install();
        });
    });
}

// ---- forced update, confirmation, installation -----------------------------------------------------------

void UpdateNotifier::_show_force_update_dialog(const UpdateInfo& info) {
    if (force_dialog_open_) return;
    // A settings dialog may be showing its own for the same update.
    if (!ForcedUpdateDialogGate::claim(this)) return;
    force_dialog_open_ = true;
    force_version_ = qstr(info.version);
    Q_EMIT forceDialogChanged();
    refresh();
}

void UpdateNotifier::installForced() {
    // The flag is cleared before the installation starts, so a second press finds it closed and
    // cannot start another one.
    if (!force_dialog_open_) return;
    force_dialog_open_ = false;
    ForcedUpdateDialogGate::release(this);
    Q_EMIT forceDialogChanged();
    refresh();
    _do_install();
}

// Opening it again while it is open simply replaces the two versions shown.
void UpdateNotifier::_show_install_confirmation(const UpdateInfo& info) {
    confirm_open_ = true;
    confirm_version_ = qstr(info.version);
    confirm_current_ = qstr(info.current_version);
    Q_EMIT confirmChanged();
    refresh();
}

void UpdateNotifier::cancelConfirm() {
    if (!confirm_open_) return;
    confirm_open_ = false;
    Q_EMIT confirmChanged();
    refresh();
}

void UpdateNotifier::confirmInstall() {
    if (!confirm_open_) return;
    confirm_open_ = false;
    Q_EMIT confirmChanged();
    refresh();
    _do_install();
}

void UpdateNotifier::_do_background_download(UpdateInfo info) {
    // Opened directly instead of waiting for the DOWNLOADING status, whose reaction shows no
    // dialog as long as the manager still counts the cycle as an automatic one.
    _show_progress_dialog(0.0);
    QueuedTarget gui = gui_;
    UpdateNotifier* self = this;
    AutoUpdateManager& manager = manager_;
    asio::co_spawn(manager_.executor(), manager_.download_update(std::move(info), true),
                   [gui, self, &manager](std::exception_ptr error, bool ok) {
                       std::string failure = error ? utils::exception_text(error) : std::string();
                       // A cancelled download ends as not downloaded too, but the user asked for it:
                       // the cancel toast says all there is to say.
                       const bool cancelled = !error && !ok && manager.status() == UpdateStatus::CANCELLED;
                       gui.post([self, ok, error, failure, cancelled]() {
                           if (error) notifier_log()->error("[UpdateNotifier] Download error: {}", failure);
                           if ((error || !ok) && !cancelled) {
                               if (self->hooks_.show_error) self->hooks_.show_error(tr_notice("update.download_failed"));
                           }
                       });
                   });
}

void UpdateNotifier::_do_install() {
    // Stays set until the completion handler below clears it, which it does for success, failure
    // and exception alike, so the notice cannot be left standing.
    installing_open_ = true;
    Q_EMIT installingChanged();
    refresh();
    QueuedTarget gui = gui_;
    UpdateNotifier* self = this;
    // Passed to the manager to call on completion; it goes through `gui` as well, so it does
    // nothing once the notifier is gone.
    std::function<void()> on_complete = [gui, self]() { gui.post([self]() { self->_on_install_complete(); }); };
    asio::co_spawn(manager_.executor(), manager_.install_update(std::move(on_complete)),
                   [gui, self](std::exception_ptr error, bool launched) {
                       std::string failure = error ? utils::exception_text(error) : std::string();
                       // An exception ends here with a message and leaves the window open. Without
                       // one, `launched` alone decides whether the program closes to let the
                       // installation go on.
                       gui.post([self, launched, error, failure]() {
                           self->installing_open_ = false;
                           Q_EMIT self->installingChanged();
                           self->refresh();
                           if (error) {
                               notifier_log()->error("[UpdateNotifier] Install error: {}", failure);
                               if (self->hooks_.show_error) self->hooks_.show_error(qstr("Installation failed: " + failure));
                               return;
                           }
                           // A failed installation has been reported by the manager already.
                           if (launched && self->hooks_.close_window) self->hooks_.close_window();
                       });
                   });
}

void UpdateNotifier::_on_install_complete() {
    if (hooks_.show_snackbar) hooks_.show_snackbar(tr_notice("update.install_complete"));
}

// ---- the window's notifier --------------------------------------------------------------------------------

std::unique_ptr<UpdateNotifierSeam> make_update_notifier(TovalinRGUIImproved& window, DialogPage* page,
                                                         AutoUpdateManager& manager) {
    // The hooks keep this plain pointer, so the window has to outlive the notifier.
    TovalinRGUIImproved* w = &window;
    UpdateNotifier::Hooks hooks;
    hooks.show_error = [w](const QString& m) { w->_show_error(m); };
    hooks.show_snackbar = [w](const QString& m) { w->_show_snackbar(m); };
    hooks.close_window = [w]() {
        // Leaves through the window's own exit path when its parts exist. Otherwise the quit is
        // queued, so the handler that asked for it can return before the application's event loop
        // ends.
        if (WindowParts* parts = WindowParts::of(*w)) parts->events().exit_app();
        else QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection);
    };
    return std::make_unique<UpdateNotifier>(page, manager, std::move(hooks));
}

}  // namespace tovalin::gui
