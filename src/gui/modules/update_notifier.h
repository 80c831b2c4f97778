#pragma once
// The window's update interface outside the settings dialog: it listens to the update manager and
// shows cards in the window's bottom-right corner, the download progress, the forced-update dialog,
// the install confirmation and toasts; it runs the start-up check and, when the user agrees, the
// installation, after which it closes the window. UpdateNotifierView.qml shows its state.
//
// The manager lives on the agent loop; this object on the GUI thread. Its listener runs on the
// manager's loop and hands each event over by a queued call that is dropped once this object is gone;
// the listener is removed when this object is destroyed. Calls into the manager are posted to its loop.

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/awaitable.hpp>

#include "gui/modules/auto_update_manager_records.h"
#include "gui/modules/desktop_services.h"

namespace tovalin::gui {

class AutoUpdateManager;
class DialogPage;
struct CallbackGroup;
struct UpdateSnapshot;

// The manager's state that a status reaction depends on.
struct NotifierContext {
    bool auto_check = false;
    bool force_update = false;
    bool auto_download = true;  // ota.auto_download
    bool has_current_update = false;
};

struct NotifierReaction {
    bool show_update_available_card = false;
    bool show_progress_dialog = false;        // the cancellable one
    bool show_force_download_progress = false;
    bool close_progress_dialog = false;       // done before any dialog or card below
    bool show_force_update_dialog = false;
    bool show_install_card = false;
    bool toast_cancelled = false;             // once for every CANCELLED
};

NotifierReaction notifier_reaction(UpdateStatus status, const NotifierContext& context);

// "{downloaded} MB / {total} MB" with one decimal (1 MB = 1048576 bytes), then " ({speed} MB/s)" when
// the speed is above 0.
std::string update_progress_text(const DownloadProgress& progress);

// One forced-update dialog on screen at a time, whether the notifier or a settings dialog asked: the
// first owner keeps it until it releases it (or is destroyed). GUI thread only.
class ForcedUpdateDialogGate {
public:
    // True when the dialog is free or already `owner`'s; `owner` then holds it.
    static bool claim(QObject* owner);
    static void release(QObject* owner);
    static bool held();
};

// Runs `fn` on `target`'s thread by a queued call, unless `target` is gone by then. Safe to call from
// any thread while another thread destroys the target.
class QueuedTarget {
public:
    explicit QueuedTarget(QObject* target);
    void post(std::function<void()> fn) const;
    void clear();  // from the target's destructor

private:
    struct State;
    std::shared_ptr<State> state_;
};

class UpdateNotifier : public QObject, public UpdateNotifierSeam {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window")
    // "" (none), "download" (the cancellable one) or "forced" (modal, no actions).
    Q_PROPERTY(QString progressKind READ progressKind NOTIFY progressChanged)
    Q_PROPERTY(double progressValue READ progressValue NOTIFY progressChanged)
    Q_PROPERTY(QString progressStatus READ progressStatus NOTIFY progressChanged)
    // "" (none), "available" or "ready".
    Q_PROPERTY(QString cardKind READ cardKind NOTIFY cardChanged)
    Q_PROPERTY(QString cardVersion READ cardVersion NOTIFY cardChanged)
    Q_PROPERTY(bool forceDialogOpen READ forceDialogOpen NOTIFY forceDialogChanged)
    Q_PROPERTY(QString forceVersion READ forceVersion NOTIFY forceDialogChanged)
    Q_PROPERTY(bool confirmOpen READ confirmOpen NOTIFY confirmChanged)
    Q_PROPERTY(QString confirmVersion READ confirmVersion NOTIFY confirmChanged)
    Q_PROPERTY(QString confirmCurrent READ confirmCurrent NOTIFY confirmChanged)
    Q_PROPERTY(bool installingOpen READ installingOpen NOTIFY installingChanged)

public:
    struct Hooks {
        std::function<void(const QString&)> show_error{};     // the modal error dialog
        std::function<void(const QString&)> show_snackbar{};  // a toast with the default type and time
        std::function<void()> close_window{};                 // ends the application
    };

    // Registers the listener on the manager's loop at once. The page may be null (tests).
    UpdateNotifier(DialogPage* page, AutoUpdateManager& manager, Hooks hooks, QObject* parent = nullptr);
    ~UpdateNotifier() override;

    // The start-up cycle; awaited on the manager's loop.
    boost::asio::awaitable<void> initialize() override;

    // Shows (or shows again) the cancellable progress dialog.
    void show_progress_dialog();

    // Cancels the download; for a required update this also ends the program.
    Q_INVOKABLE void cancelDownload();
    Q_INVOKABLE void downloadFromCard();
    Q_INVOKABLE void installFromCard();
    Q_INVOKABLE void dismissCard();
    Q_INVOKABLE void installForced();
    Q_INVOKABLE void confirmInstall();
    Q_INVOKABLE void cancelConfirm();

    QString progressKind() const { return progress_kind_; }
    double progressValue() const { return progress_value_; }
    QString progressStatus() const { return progress_status_; }
    QString cardKind() const { return card_kind_; }
    QString cardVersion() const { return card_version_; }
    bool forceDialogOpen() const { return force_dialog_open_; }
    QString forceVersion() const { return force_version_; }
    bool confirmOpen() const { return confirm_open_; }
    QString confirmVersion() const { return confirm_version_; }
    QString confirmCurrent() const { return confirm_current_; }
    bool installingOpen() const { return installing_open_; }

    // The listener's events on the GUI thread (`auto_download` is read on the manager's loop).
    void _on_status_change(const UpdateSnapshot& snapshot, UpdateStatus status, bool auto_download);
    void _on_progress(const DownloadProgress& progress);
    void _on_download_complete(const UpdateInfo& info);
    // `automatic`: the failure ended a cycle the application started by itself.
    void _on_error(const std::string& message, bool automatic = false);

Q_SIGNALS:
    void progressChanged();
    void cardChanged();
    void forceDialogChanged();
    void confirmChanged();
    void installingChanged();

private:
    void _show_progress_dialog(double percentage);
    void _show_force_download_progress(double percentage);
    void _close_progress_dialog();
    void _show_update_available_notification(const UpdateInfo& info);
    void _show_install_notification(const UpdateInfo& info);
    void show_card(const QString& kind, const UpdateInfo& info);
    void _hide_notification();
    void _show_force_update_dialog(const UpdateInfo& info);
    void _show_install_confirmation(const UpdateInfo& info);
    void _do_background_download(UpdateInfo info);
    void _do_install();
    void _on_install_complete();
    void refresh();

    QPointer<DialogPage> page_;
    AutoUpdateManager& manager_;
    Hooks hooks_;
    QueuedTarget gui_;
    std::shared_ptr<std::shared_ptr<const CallbackGroup>> listener_;  // `_listener`, set and read on the manager's loop

    QString progress_kind_;
    double progress_value_ = 0.0;
    QString progress_status_;
    QString card_kind_;
    QString card_version_;
    std::unique_ptr<UpdateInfo> card_update_;
    bool force_dialog_open_ = false;
    QString force_version_;
    bool confirm_open_ = false;
    QString confirm_version_;
    QString confirm_current_;
    bool installing_open_ = false;
};

// The window's notifier: toasts and errors through the window, and the window's exit after a launched
// installation.
std::unique_ptr<UpdateNotifierSeam> make_update_notifier(TovalinRGUIImproved& window, DialogPage* page,
                                                         AutoUpdateManager& manager);

}  // namespace tovalin::gui
