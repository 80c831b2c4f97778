#pragma once
// The settings dialog's update card, last on its general page: the running version, a status text that
// follows the update manager, and a button that looks for an update, then offers to download and
// install it through the card's own dialogs (update available, required update, install confirmation,
// installing). SettingsUpdateCard.qml shows the card, SettingsUpdateDialogs.qml its dialogs.
//
// The manager is the window's one manager on the agent loop: this object only posts work there and
// takes the answers back by queued calls that are dropped once it is gone. A check runs as one task
// on the manager's loop (run_update_check) whose outcome the card then shows.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/awaitable.hpp>

#include "gui/modules/auto_update_manager_records.h"
#include "gui/modules/update_notifier.h"

namespace tovalin::gui {

class AutoUpdateManager;
struct CallbackGroup;
struct UpdateSnapshot;

// What a manual check found, decided on the manager's loop.
struct UpdateCheckOutcome {
    enum class Kind {
        redownloading,  // a download runs: it was announced again, nothing else started
        cached,         // a fresh complete download in the cache
        offer,          // the update service offers an update
        failed,         // the manager reported the failure itself (status ERROR)
        no_update,
        not_configured,  // no update service address: nothing was checked
        raised,         // a failure was raised out of the check
    };
    Kind kind = Kind::no_update;
    std::optional<UpdateInfo> offer{};
    std::string version{};                    // of the cache record, for the cached kind
    std::optional<std::string> block_reason{};
    bool forced = false;
    bool downloaded = false;                  // the check downloaded it (status DOWNLOADED)
    std::string error{};
};

// The manager's part of a manual check: steps that read or change the manager, in order.
boost::asio::awaitable<UpdateCheckOutcome> run_update_check(AutoUpdateManager* manager);

class SettingsUpdateSection : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings dialog")
    Q_PROPERTY(bool built READ built NOTIFY changed)
    Q_PROPERTY(bool checkEnabled READ checkEnabled CONSTANT)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString statusColor READ statusColor NOTIFY changed)
    // The ring is shown and the button hidden.
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    // "" (none), "update", "force", "confirm" or "installing".
    Q_PROPERTY(QString dialog READ dialog NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogVersion READ dialogVersion NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogCurrent READ dialogCurrent NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogNotes READ dialogNotes NOTIFY dialogChanged)
    Q_PROPERTY(QString platformName READ platformName CONSTANT)

public:
    // Starts `fn` after `delay`; the answer cancels it (and does nothing once it ran).
    using Timer = std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fn)>;
    struct Hooks {
        std::function<void(const QString&)> show_error{};
        std::function<void(const QString& message, const QString& type, int duration)> show_snackbar{};
        std::function<void()> redraw{};        // the page
        std::function<void()> close_window{};  // ends the application
        Timer timer{};                         // a single-shot Qt timer when empty
    };

    static constexpr QStringView kGrey = u"#a0a0a0";
    static constexpr QStringView kGreen = u"#4caf50";
    static constexpr QStringView kBlue = u"#3b82f6";
    static constexpr QStringView kAmber = u"#f59e0b";
    static constexpr QStringView kRed = u"#ef5350";

    explicit SettingsUpdateSection(Hooks hooks, QObject* parent = nullptr);
    ~SettingsUpdateSection() override;

    // Uses the window's manager and registers the listener; without one the card shows the version and
    // cannot check (a dialog never makes a second manager).
    void _init_update_manager(AutoUpdateManager* manager);
    // Removes the listener (the dialog's dismissal); idempotent.
    void remove_listener();
    void set_close_window(std::function<void()> fn) { hooks_.close_window = std::move(fn); }

    void _build_update_section();

    // The listener's events, on the GUI thread.
    void _on_update_status_change(const UpdateSnapshot& snapshot, UpdateStatus status);
    void _on_update_progress(const DownloadProgress& progress);
    void _on_download_complete(const UpdateInfo& info);
    void _on_update_error(const UpdateSnapshot& snapshot, const std::string& message);

    Q_INVOKABLE void _handle_update_check();
    // The dialogs' buttons.
    Q_INVOKABLE void updateNow();
    Q_INVOKABLE void closeDialog();
    Q_INVOKABLE void installNow();
    Q_INVOKABLE void confirmLater();

    void _show_update_dialog(const UpdateInfo& info);
    void _show_force_update_dialog(const UpdateInfo& info);
    void _show_install_confirmation_dialog(const UpdateInfo& info);
    void _download_and_install_update(UpdateInfo info);
    void _do_install_update();
    void _on_install_complete();
    void _show_update_blocked_message(const QString& message, const std::optional<std::string>& version = std::nullopt);
    void _cancel_update_status_reset_task();
    void _restore_update_status_after_delay(double delay_seconds = 3.0);

    bool built() const { return built_; }
    bool checkEnabled() const { return manager_ != nullptr; }
    QString statusText() const { return status_text_; }
    QString statusColor() const { return status_color_; }
    bool busy() const { return busy_; }
    // A check was started and its outcome has not arrived yet.
    bool checking() const { return checking_; }
    QString dialog() const { return dialog_; }
    QString dialogVersion() const { return dialog_version_; }
    QString dialogCurrent() const { return dialog_current_; }
    QString dialogNotes() const { return dialog_notes_; }
    QString platformName() const;
    bool restore_pending() const { return static_cast<bool>(cancel_restore_); }
    bool listening() const { return registered_; }

Q_SIGNALS:
    void changed();
    void dialogChanged();

private:
    void apply_outcome(const UpdateCheckOutcome& outcome);
    void set_status(const QString& text, QStringView color);
    void set_available_text(const std::string& version);
    void set_busy(bool busy);
    void open_dialog(const QString& kind, const UpdateInfo* info);
    void redraw();
    std::string current_version() const;
    void toast(const QString& message, const QString& type = QStringLiteral("info"), int duration = 3000);

    Hooks hooks_;
    AutoUpdateManager* manager_ = nullptr;
    QueuedTarget gui_;
    std::shared_ptr<std::shared_ptr<const CallbackGroup>> listener_;
    bool registered_ = false;
    bool built_ = false;
    bool checking_ = false;
    QString status_text_;
    QString status_color_;
    bool busy_ = false;
    QString dialog_;
    QString dialog_version_;
    QString dialog_current_;
    QString dialog_notes_;
    std::unique_ptr<UpdateInfo> dialog_update_;
    std::function<void()> cancel_restore_;  // `_update_status_reset_task`
};

}  // namespace tovalin::gui
