/*
 * Runs the update card of a settings page: its status line, its busy flag and the dialogs that
 * lead from a check to a download and an install. Work on the AutoUpdateManager is posted or
 * spawned onto its executor, and results come back as values through gui_, so card state changes
 * only in calls made on the section's side. A check goes from _handle_update_check through
 * run_update_check to apply_outcome, which sets the text or opens a dialog; updateNow and
 * installNow carry on from there. Manager callbacks take the same way back and share the status
 * text with the check. _init_update_manager has to come before a check or download can start, and
 * _build_update_section before listeners may alter the card.
 */
#include "gui/modules/settings_update_section.h"

#include <exception>
#include <tuple>
#include <utility>

#include <QPointer>
#include <QSysInfo>
#include <QTimer>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "gui/i18n/i18n.h"
#include "gui/modules/auto_update_manager.h"
#include "gui/modules/qt_json.h"
#include "utils/logger.h"
#include "version.h"

namespace tovalin::gui {

namespace asio = boost::asio;

namespace {

auto update_section_log() { return tovalin::get_logger("gui.settings_update"); }

QString tr_text(std::string_view key, const nlohmann::ordered_json& values = nlohmann::ordered_json::object()) {
    return qstr(t(key, std::nullopt, values));
}

// Plain values taken out of an exception, so that a closure posted to the GUI side can use them
// without rethrowing.
struct Failure {
    std::string message;
    bool cancelled = false;
};

// Rethrows the stored exception to find its type. The pointer must not be null, so callers test it
// first. The system_error handler has to stand before the std::exception one, its base class, or a
// cancelled operation would be reported as an ordinary failure.
Failure describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return {e.what(), e.code() == asio::error::operation_aborted};
    } catch (const std::exception& e) {
        return {e.what(), false};
    } catch (...) {
        return {"unknown error", false};
    }
}

}  // namespace

// ---- the manager's part of a check ------------------------------------------------------------------

asio::awaitable<UpdateCheckOutcome> run_update_check(AutoUpdateManager* m) {
    using Kind = UpdateCheckOutcome::Kind;
    // Runs on the manager's executor and touches no section state; all it learns leaves in this
    // value, which apply_outcome reads later on the GUI side.
    UpdateCheckOutcome out;
    if (m->status() == UpdateStatus::DOWNLOADING) {
        update_section_log()->info("[SettingsPanel] Download in progress, re-showing progress dialog");
        // Announced again as a manual download: the notifier opens its progress dialog once more.
        m->set_auto_check(false);
        m->_set_status(UpdateStatus::DOWNLOADING);
        out.kind = Kind::redownloading;
        co_return out;
    }
    m->set_auto_check(false);
    try {
        if (m->has_cached_update()) {
            if (m->_is_cache_stale()) {
                update_section_log()->info("[SettingsPanel] Cached update is stale, re-checking");
                // Only the cache is dropped here; control then falls out of the block to the fresh
                // check below, so a stale entry never becomes the answer.
                m->clear_cache();
            } else {
                update_section_log()->info("[SettingsPanel] Found cached update");
                m->_mark_checked();
                std::optional<UpdateInfo> offer = m->current_update();
                // The manager can hold a cached version without a current offer. An offer is then
                // rebuilt from the cache and handed back to the manager, so that later steps which
                // read current_update() find the same version the dialog shows.
                if (!offer && m->cache()) {
                    UpdateInfo info{m->cache()->version, m->_get_current_version(), ""};
                    info.force_update = m->cache()->force_update;
                    m->set_current_update(info);
                    offer = info;
                }
                out.kind = Kind::cached;
                // The cached version wins, then the offer's, then an empty string. With 2.1.0 in
                // the cache the card names 2.1.0 even if the offer carries another number.
                out.version = m->cache() ? m->cache()->version : (offer ? offer->version : std::string());
                out.offer = offer;
                if (offer) out.block_reason = m->get_macos_update_block_reason();
                out.forced = m->is_force_update();
                co_return out;
            }
        }
        std::optional<UpdateInfo> offer = co_await m->manual_check_for_update();
        update_section_log()->info("[SettingsPanel] Manual check result: {}", offer ? offer->version : std::string("None"));
        if (offer) {
            out.kind = Kind::offer;
            out.offer = offer;
            out.block_reason = m->get_macos_update_block_reason();
            out.downloaded = m->status() == UpdateStatus::DOWNLOADED;
            out.forced = m->is_force_update();
        } else {
            // No offer has three meanings, and the order of the tests matters: an ERROR status is
            // reported as failed even when no service is configured, and no_update is left for a
            // check that ended without error against a configured service.
            out.kind = m->status() == UpdateStatus::ERROR ? Kind::failed
                       : m->update_service_configured()       ? Kind::no_update
                                                              : Kind::not_configured;
        }
    } catch (const std::exception& e) {
        // Starts again from an empty outcome, so that a throw halfway through the cached branch
        // leaves no offer or block reason beside the raised kind. Exceptions not derived from
        // std::exception pass on to the completion handler in _handle_update_check, which builds
        // the same kind.
        out = UpdateCheckOutcome{};
        out.kind = Kind::raised;
        out.error = e.what();
    }
    co_return out;
}

// ---- the section ------------------------------------------------------------------------------------

SettingsUpdateSection::SettingsUpdateSection(Hooks hooks, QObject* parent)
    : QObject(parent),
      hooks_(std::move(hooks)),
      gui_(this),
      listener_(std::make_shared<std::shared_ptr<const CallbackGroup>>()) {
    // A timer hook supplied by the caller is kept. Either kind must return a function that cancels
    // the pending call, since _cancel_update_status_reset_task relies on it.
    if (!hooks_.timer) {
        hooks_.timer = [this](std::chrono::milliseconds delay, std::function<void()> fn) -> std::function<void()> {
            auto* timer = new QTimer(this);
            timer->setSingleShot(true);
            // The timer deletes itself after firing, while the cancel function may be held longer.
            // The QPointer turns null on deletion, so a late cancel does nothing.
            QPointer<QTimer> guard(timer);
            connect(timer, &QTimer::timeout, this, [timer, fn = std::move(fn)]() {
                // deleteLater only queues the deletion, so the timer, and with it this closure and
                // fn, still exist while fn runs.
                timer->deleteLater();
                fn();
            });
            timer->start(delay);
            return [guard]() {
                if (guard) {
                    guard->stop();
                    guard->deleteLater();
                }
            };
        };
    }
}

// Closures posted through gui_ hold a plain pointer to this section, so gui_ is cleared first. The
// gate is then released, as a required-update dialog owned by a destroyed section would otherwise
// keep others from claiming it.
SettingsUpdateSection::~SettingsUpdateSection() {
    gui_.clear();
    ForcedUpdateDialogGate::release(this);
    remove_listener();
}

void SettingsUpdateSection::_init_update_manager(AutoUpdateManager* manager) {
    manager_ = manager;
    if (!manager_) {
        update_section_log()->warn("[SettingsPanel] No update manager: the update card cannot check");
        return;
    }
    update_section_log()->info("[SettingsPanel] Reusing existing AutoUpdateManager");
    CallbackGroup group;
    QueuedTarget gui = gui_;
    SettingsUpdateSection* self = this;
    AutoUpdateManager* m = manager_;
    group.on_status_change = [gui, self, m](UpdateStatus status) {
        // The snapshot is taken while the callback runs, not when the posted call is handled. The
        // handler therefore sees the offer as it stood at this status, even if the manager has
        // moved on by then.
        gui.post([self, snap = m->snapshot(), status]() { self->_on_update_status_change(snap, status); });
    };
    group.on_progress = [gui, self](const DownloadProgress& progress) {
        gui.post([self, progress]() { self->_on_update_progress(progress); });
    };
    group.on_download_complete = [gui, self](const UpdateInfo& info) {
        gui.post([self, info]() { self->_on_download_complete(info); });
    };
    group.on_error = [gui, self, m](const std::string& message) {
        gui.post([self, snap = m->snapshot(), message]() { self->_on_update_error(snap, message); });
    };
    // Registration happens later, on the manager's side, so the handle is written to a shared slot
    // instead of a member. The closure owns a share of that slot and stays valid even if the
    // section is destroyed before it runs.
    manager_->post([slot = listener_, group = std::move(group)](AutoUpdateManager& mgr) mutable {
        *slot = mgr.add_listener(std::move(group));
    });
    // Set at once, although the post may not have run yet, so that a removal requested right after
    // this is still sent.
    registered_ = true;
}

// Can be called twice, by the owner and again by the destructor: the first call clears registered_
// and the second returns. The removal reads the slot only when it runs, so it depends on the
// registration posted earlier having run before it.
void SettingsUpdateSection::remove_listener() {
    if (!registered_ || !manager_) return;
    registered_ = false;
    manager_->post([slot = listener_](AutoUpdateManager& mgr) {
        if (*slot) mgr.remove_listener(*slot);
        slot->reset();
    });
}

// The manager's answer is preferred, and the compiled-in version serves when there is no manager.
// The card puts a v in front, so 1.4.0 is shown as v1.4.0.
std::string SettingsUpdateSection::current_version() const {
    return manager_ ? manager_->_get_current_version() : std::string(tovalin::version);
}

QString SettingsUpdateSection::platformName() const {
    const QString type = QSysInfo::productType();
    if (type == QLatin1String("windows")) return QStringLiteral("Windows");
    if (type == QLatin1String("macos") || type == QLatin1String("osx")) return QStringLiteral("macOS");
    // On Linux productType() gives the distribution, such as ubuntu, so whatever matches neither
    // Windows nor macOS ends up here.
    return QStringLiteral("Linux");
}

// The setters below change fields without telling anyone. Whoever calls them must finish with
// this, or the card keeps its old look.
void SettingsUpdateSection::redraw() {
    Q_EMIT changed();
    if (hooks_.redraw) hooks_.redraw();
}

void SettingsUpdateSection::toast(const QString& message, const QString& type, int duration) {
    if (hooks_.show_snackbar) hooks_.show_snackbar(message, type, duration);
}

void SettingsUpdateSection::set_status(const QString& text, QStringView color) {
    status_text_ = text;
    // A QStringView does not own its characters, so the colour is stored as a string of its own.
    status_color_ = color.toString();
}

void SettingsUpdateSection::set_available_text(const std::string& version) {
    set_status(tr_text("settings_panel.update_available", {{"version", version}}), kAmber);
}

// busy_ is only what the card shows. The guard against a second check is checking_, so a check
// asked for during a download still gets through and comes back as redownloading.
void SettingsUpdateSection::set_busy(bool busy) { busy_ = busy; }

void SettingsUpdateSection::_build_update_section() {
    set_status(qstr("v" + current_version()), kGrey);
    busy_ = false;
    // Until this is set, the listeners and the delayed restore leave the status text alone. A
    // blocked message or an error can still raise a toast before then.
    built_ = true;
    Q_EMIT changed();
}

// ---- listeners ------------------------------------------------------------------------------------------

void SettingsUpdateSection::_on_update_status_change(const UpdateSnapshot& snap, UpdateStatus status) {
    update_section_log()->info("[SettingsPanel] Update status: {}", status_name(status));
    // Nothing is lost by returning early, as _build_update_section sets the starting text itself.
    if (!built_) return;
    const std::string offered = snap.current_update ? snap.current_update->version : std::string();
    switch (status) {
        case UpdateStatus::DOWNLOADING:
            set_busy(true);
            set_status(tr_text("update.downloading"), kBlue);
            break;
        case UpdateStatus::DOWNLOADED:
            set_busy(false);
            set_available_text(offered);
            break;
        case UpdateStatus::ERROR:
            set_busy(false);
            // A failed download does not withdraw the offer: with 2.1.0 still on offer the card
            // goes back to announcing 2.1.0. Only when nothing is offered does it show the red
            // failure text. CANCELLED follows the same pattern, with the plain version as its
            // fallback.
            if (snap.current_update) set_available_text(offered);
            else set_status(tr_text("settings_panel.check_failed"), kRed);
            break;
        case UpdateStatus::CANCELLED:
            set_busy(false);
            if (snap.current_update) set_available_text(offered);
            else set_status(qstr("v" + current_version()), kGrey);
            break;
        // Other statuses return without a redraw; the results of a check are drawn by
        // apply_outcome.
        default: return;
    }
    redraw();
}

// Progress figures are not shown on the card; the downloading text stays until the next status
// arrives.
void SettingsUpdateSection::_on_update_progress(const DownloadProgress&) {}

// Only logs. The card's text follows the DOWNLOADED status, and the install dialog is opened by
// the handler in _download_and_install_update.
void SettingsUpdateSection::_on_download_complete(const UpdateInfo& info) {
    update_section_log()->info("[SettingsPanel] Download complete: {}", info.version);
}

void SettingsUpdateSection::_on_update_error(const UpdateSnapshot& snap, const std::string& message) {
    update_section_log()->info("[SettingsPanel] Update error: {}", message);
    // Called for its toast and for clearing the busy flag. The red message it puts on a built card
    // is replaced just below by the offered version or the general failure text, so the manager's
    // own wording remains in the toast.
    _show_update_blocked_message(qstr(message));
    if (!built_) return;
    if (snap.current_update) set_available_text(snap.current_update->version);
    else set_status(tr_text("settings_panel.check_failed"), kRed);
    redraw();
}

// ---- status text ------------------------------------------------------------------------------------------

void SettingsUpdateSection::_show_update_blocked_message(const QString& message, const std::optional<std::string>& version) {
    // A restore still pending from an earlier failure would otherwise replace this message with
    // the plain version a moment later.
    _cancel_update_status_reset_task();
    if (built_) {
        // With a version the card keeps announcing the update and the reason appears only in the
        // toast; without one the reason itself becomes the red status text.
        if (version) set_available_text(*version);
        else set_status(message, kRed);
        set_busy(false);
    }
    toast(message, QStringLiteral("error"), 5000);
    redraw();
}

void SettingsUpdateSection::_cancel_update_status_reset_task() {
    if (cancel_restore_) {
        auto cancel = std::move(cancel_restore_);
        // A moved-from std::function has no guaranteed state, so the member is emptied explicitly.
        // Doing it before the call also means that a nested cancel finds nothing left to do.
        cancel_restore_ = nullptr;
        cancel();
    }
}

// Puts the plain version back after the delay, replacing any restore still waiting. Seconds become
// whole milliseconds with the rest cut off: 3.0 gives 3000, 0.0015 gives 1.
void SettingsUpdateSection::_restore_update_status_after_delay(double delay_seconds) {
    _cancel_update_status_reset_task();
    const auto delay = std::chrono::milliseconds(static_cast<long long>(delay_seconds * 1000.0));
    cancel_restore_ = hooks_.timer(delay, [this]() {
        // The timer has fired, so its cancel function is dropped before anything else can call it.
        cancel_restore_ = nullptr;
        if (built_) set_status(qstr("v" + current_version()), kGrey);
        redraw();
    });
}

// ---- the check --------------------------------------------------------------------------------------------

void SettingsUpdateSection::_handle_update_check() {
    // checking_ stays set from here until apply_outcome, so repeated clicks start one check at a
    // time. Every path of the spawned work must therefore end in apply_outcome, or the card could
    // never check again.
    if (!manager_ || checking_) return;
    checking_ = true;
    set_busy(true);
    _cancel_update_status_reset_task();
    redraw();
    QueuedTarget gui = gui_;
    SettingsUpdateSection* self = this;
    asio::co_spawn(manager_->executor(), run_update_check(manager_),
                   [gui, self](std::exception_ptr error, UpdateCheckOutcome outcome) {
                       // The outcome passed along with an exception carries no result, so a raised
                       // one is built here and takes the same path as errors caught inside the
                       // coroutine.
                       if (error) {
                           outcome = UpdateCheckOutcome{};
                           outcome.kind = UpdateCheckOutcome::Kind::raised;
                           outcome.error = describe(error).message;
                       }
                       gui.post([self, outcome]() { self->apply_outcome(outcome); });
                   });
}

// The end of every check. Kinds that break out of the switch share the last two lines, which clear
// the busy flag and redraw; redownloading returns early because the work is still going on.
void SettingsUpdateSection::apply_outcome(const UpdateCheckOutcome& o) {
    using Kind = UpdateCheckOutcome::Kind;
    checking_ = false;
    switch (o.kind) {
        case Kind::redownloading:
            // The download goes on: the card stays busy until the manager reports its end.
            set_status(tr_text("update.downloading"), kBlue);
            set_busy(true);
            redraw();
            return;
        case Kind::cached:
            set_available_text(o.version);
            // A cached result may come without an offer; the card then shows the version text and
            // opens no dialog.
            if (o.offer) {
                if (o.block_reason) _show_update_blocked_message(qstr(*o.block_reason), o.offer->version);
                else if (o.forced) _show_force_update_dialog(*o.offer);
                else _show_install_confirmation_dialog(*o.offer);
            }
            break;
        case Kind::offer:
            // For this kind run_update_check has always filled in the offer, so it is read without
            // a test. A block reason is looked at first, so that no dialog offers an install the
            // platform would refuse.
            if (o.block_reason) {
                _show_update_blocked_message(qstr(*o.block_reason), o.offer->version);
            } else if (o.downloaded) {
                if (o.forced) _show_force_update_dialog(*o.offer);
                else _show_install_confirmation_dialog(*o.offer);
            } else {
                _show_update_dialog(*o.offer);
            }
            break;
        case Kind::failed:
            // The listeners have shown the failure (and the manager's error text).
            break;
        case Kind::no_update:
            set_status(qstr("v" + current_version()), kGreen);
            toast(tr_text("settings_panel.no_update"));
            break;
        case Kind::not_configured:
            // "latest version" would claim a check that never happened.
            set_status(qstr("v" + current_version()), kGrey);
            toast(tr_text("update_guard.not_configured"));
            break;
        case Kind::raised:
            update_section_log()->error("[SettingsPanel] Update check failed: {}", o.error);
            set_status(tr_text("settings_panel.check_failed"), kRed);
            if (hooks_.show_error) hooks_.show_error(tr_text("update.check_failed_detail", {{"error", o.error}}));
            // The red text stays for three seconds, then the plain version returns, unless a new
            // check or a blocked message cancels the restore.
            _restore_update_status_after_delay(3.0);
            break;
    }
    set_busy(false);
    redraw();
}

// ---- dialogs ----------------------------------------------------------------------------------------------

void SettingsUpdateSection::open_dialog(const QString& kind, const UpdateInfo* info) {
    dialog_ = kind;
    if (info) {
        dialog_version_ = qstr(info->version);
        // An offer that does not name the installed version gets the one this section knows.
        dialog_current_ = qstr(info->current_version.empty() ? current_version() : info->current_version);
        dialog_notes_ = qstr(info->release_notes);
        dialog_update_ = std::make_unique<UpdateInfo>(*info);
    }
    Q_EMIT dialogChanged();
    if (hooks_.redraw) hooks_.redraw();
}

void SettingsUpdateSection::_show_update_dialog(const UpdateInfo& info) { open_dialog(QStringLiteral("update"), &info); }

void SettingsUpdateSection::_show_force_update_dialog(const UpdateInfo& info) {
    // The notifier may be showing its own for the same update: one is enough.
    if (!ForcedUpdateDialogGate::claim(this)) {
        update_section_log()->info("[SettingsPanel] Required-update dialog already shown");
        return;
    }
    open_dialog(QStringLiteral("force"), &info);
}

void SettingsUpdateSection::_show_install_confirmation_dialog(const UpdateInfo& info) {
    open_dialog(QStringLiteral("confirm"), &info);
}

void SettingsUpdateSection::closeDialog() {
    // The required-update dialog cannot be dismissed.
    if (dialog_.isEmpty() || dialog_ == QLatin1String("force") || dialog_ == QLatin1String("installing")) return;
    open_dialog(QString(), nullptr);
}

void SettingsUpdateSection::updateNow() {
    if (dialog_ != QLatin1String("update") || !dialog_update_) return;
    // Copied because the next dialog replaces dialog_update_, while the download needs its own
    // data until it ends.
    UpdateInfo info = *dialog_update_;
    open_dialog(QString(), nullptr);
    _download_and_install_update(std::move(info));
}

void SettingsUpdateSection::installNow() {
    if (dialog_ != QLatin1String("force") && dialog_ != QLatin1String("confirm")) return;
    // Released before the install begins, so that a required-update dialog can be claimed again,
    // here or elsewhere, if the install is blocked or fails.
    ForcedUpdateDialogGate::release(this);
    open_dialog(QString(), nullptr);
    _do_install_update();
}

void SettingsUpdateSection::confirmLater() {
    if (dialog_ != QLatin1String("confirm")) return;
    open_dialog(QString(), nullptr);
    toast(tr_text("update.install_later_hint"));
}

// ---- download and install ------------------------------------------------------------------------------

void SettingsUpdateSection::_download_and_install_update(UpdateInfo info) {
    if (!manager_) return;
    QueuedTarget gui = gui_;
    SettingsUpdateSection* self = this;
    AutoUpdateManager* m = manager_;
    auto task = [m, info]() -> asio::awaitable<std::tuple<bool, bool, bool>> {
        const bool ok = co_await m->download_update(info, true);
        // True also when another download was already running: only a finished one is installable. A
        // cancelled one is no failure: the cancel has been told already.
        co_return std::tuple{ok, m->status() == UpdateStatus::DOWNLOADED, m->status() == UpdateStatus::CANCELLED};
    };
    // The callable itself is passed, not the awaitable it returns. A coroutine lambda reads its
    // captures from the lambda object, and co_spawn keeps that object alive until the coroutine
    // ends; a call made here would leave m and info dangling.
    asio::co_spawn(manager_->executor(), std::move(task),
                   [gui, self, info](std::exception_ptr error, std::tuple<bool, bool, bool> result) {
                       const Failure failure = error ? describe(error) : Failure{};
                       gui.post([self, info, error, failure, result]() {
                           if (error) {
                               if (failure.cancelled) {
                                   update_section_log()->warn("[SettingsPanel] Update cancelled by user");
                                   self->toast(tr_text("update.cancelled"));
                               } else {
                                   update_section_log()->error("[SettingsPanel] Update failed: {}", failure.message);
                                   if (self->hooks_.show_error) self->hooks_.show_error(qstr("Update failed: " + failure.message));
                               }
                               return;
                           }
                           // Worked cases: true, true, false opens the install dialog; true,
                           // false, false means another download is running; false, false, true is
                           // a cancel and is only logged; false, false, false shows the download
                           // error.
                           const auto [ok, downloaded, cancelled] = result;
                           if (!ok && cancelled) {
                               update_section_log()->info("[SettingsPanel] Download cancelled");
                           } else if (!ok) {
                               if (self->hooks_.show_error) self->hooks_.show_error(tr_text("update.download_failed"));
                           } else if (downloaded) {
                               update_section_log()->info("[SettingsPanel] Download complete, showing install dialog");
                               self->_show_install_confirmation_dialog(info);
                           } else {
                               update_section_log()->info("[SettingsPanel] Another download is running; its end is shown there");
                           }
                       });
                   });
}

// Goes to the manager's loop for the version and block reason, back to the GUI side to show the
// dialog, to the executor for the install, and back again with the result.
void SettingsUpdateSection::_do_install_update() {
    if (!manager_) return;
    QueuedTarget gui = gui_;
    SettingsUpdateSection* self = this;
    AutoUpdateManager* m = manager_;
    // What the block check needs is read on the manager's loop.
    m->post([gui, self](AutoUpdateManager& mgr) {
        std::optional<std::string> version;
        // The current offer comes before the cache. If neither exists no reason is asked for, and
        // the install goes ahead without a block check.
        if (mgr.current_update()) version = mgr.current_update()->version;
        else if (mgr.cache()) version = mgr.cache()->version;
        std::optional<std::string> reason;
        if (version) reason = mgr.get_macos_update_block_reason();
        gui.post([self, version, reason]() {
            if (reason) {
                self->_show_update_blocked_message(qstr(*reason), version);
                return;
            }
            // closeDialog refuses this kind, so the completion handler below is what takes the
            // dialog down.
            self->open_dialog(QStringLiteral("installing"), nullptr);
            QueuedTarget inner = self->gui_;
            // The manager runs this callback on its own side, so it only posts; the toast is
            // raised after the hop back.
            std::function<void()> on_complete = [inner, self]() { inner.post([self]() { self->_on_install_complete(); }); };
            asio::co_spawn(self->manager_->executor(), self->manager_->install_update(std::move(on_complete)),
                           [inner, self](std::exception_ptr error, bool launched) {
                               const Failure failure = error ? describe(error) : Failure{};
                               inner.post([self, error, failure, launched]() {
                                   // Closed before the result is looked at, so that an error or a
                                   // failed launch cannot leave a dialog the user has no way to
                                   // dismiss.
                                   self->open_dialog(QString(), nullptr);
                                   if (error) {
                                       update_section_log()->error("[SettingsPanel] Install error: {}", failure.message);
                                       if (self->hooks_.show_error)
                                           self->hooks_.show_error(qstr("Installation failed: " + failure.message));
                                       return;
                                   }
                                   if (!launched) {
                                       if (self->hooks_.show_error) self->hooks_.show_error(tr_text("update.install_failed"));
                                       return;
                                   }
                                   self->toast(tr_text("update.install_complete"));
                                   // A moment to read the toast; the installer waits for this process to end.
                                   self->hooks_.timer(std::chrono::seconds(1), [self]() {
                                       if (self->hooks_.close_window) self->hooks_.close_window();
                                   });
                               });
                           });
        });
    });
}

void SettingsUpdateSection::_on_install_complete() { toast(tr_text("update.install_complete")); }

}  // namespace tovalin::gui
