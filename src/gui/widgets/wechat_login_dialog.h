#pragma once
// The WeChat QR login: fetches a sign-in QR code from the bot interface, draws it, long-polls its scan
// status and, once the user has confirmed on the phone, hands the bot token to its caller (who saves it
// and restarts the channel). QML (WechatLoginDialogView.qml) shows this object's state as a modal card.
//
// The login task runs on the given loop (the window's agent loop) with a cancellation signal; its
// results come back to the GUI thread by queued calls and are dropped once the dialog was closed, so no
// callback runs after close(). Each attempt's QR login client is closed however the attempt ends.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gui/modules/dialog_page.h"

namespace tovalin::gui {

struct WechatLoginOptions {
    std::string base_url{};  // empty: the bot interface's public address
    // Every pause of the task and of its client (seconds); empty: a timer on the loop.
    std::function<boost::asio::awaitable<void>(double seconds)> sleep{};
};

class WechatLoginDialog : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window and the settings dialog")
    Q_PROPERTY(bool open READ open NOTIFY openChanged)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
    Q_PROPERTY(QString statusColor READ statusColor NOTIFY stateChanged)
    Q_PROPERTY(QString qrSource READ qrSource NOTIFY stateChanged)
    Q_PROPERTY(bool qrVisible READ qrVisible NOTIFY stateChanged)
    Q_PROPERTY(bool ringVisible READ ringVisible NOTIFY stateChanged)
    Q_PROPERTY(QString validityText READ validityText CONSTANT)
    Q_PROPERTY(bool validityVisible READ validityVisible NOTIFY stateChanged)

public:
    using Callback = std::function<void(const std::string&)>;
    using Sleep = std::function<boost::asio::awaitable<void>(double seconds)>;

    static constexpr int MAX_ATTEMPTS = 3;
    static constexpr double RETRY_PAUSE_SECONDS = 2.0;
    // After a failed status poll: a server that fails at once must not make the loop spin.
    static constexpr double POLL_ERROR_PAUSE_SECONDS = 2.0;
    static constexpr double SUCCESS_PAUSE_SECONDS = 1.0;

    using Options = WechatLoginOptions;

    WechatLoginDialog(DialogPage* page, Callback on_login_success, Callback on_login_failed, bool is_relogin,
                      boost::asio::any_io_executor executor, QObject* parent = nullptr, Options options = {});
    ~WechatLoginDialog() override;

    // Opens the dialog and starts the login task; nothing while it is open.
    Q_INVOKABLE void show();
    // Closes the dialog and cancels the login task with its pending request.
    Q_INVOKABLE void close();

    // The PNG of `text` as a QR code (version from 1, level L, 10 pixels per module, a border of 2
    // modules, black on white) as "data:image/png;base64,...". Throws std::runtime_error.
    static QString qr_data_url(const std::string& text);
    static QString blank_image();

    bool open() const { return open_; }
    QString title() const;
    QString statusText() const { return status_text_; }
    QString statusColor() const { return status_color_; }
    QString qrSource() const { return qr_source_; }
    bool qrVisible() const { return qr_visible_; }
    bool ringVisible() const { return ring_visible_; }
    QString validityText() const;
    bool validityVisible() const { return validity_visible_; }
    // Login tasks started so far, and those that have not ended yet (a closed one ends at its next
    // step on the loop).
    int tasks_started() const { return tasks_started_; }
    int tasks_running() const { return tasks_running_->load(); }

    struct Task;

Q_SIGNALS:
    void openChanged();
    void stateChanged();

private:
    void reset_look();
    void set_status(const QString& text, const QString& color = {});
    void update_page();
    static boost::asio::awaitable<void> login_task(std::shared_ptr<Task> task);
    static boost::asio::awaitable<void> attempt(std::shared_ptr<Task> task);

    QPointer<DialogPage> page_;
    Callback on_login_success_;
    Callback on_login_failed_;
    bool is_relogin_;
    boost::asio::any_io_executor executor_;
    Options options_;
    bool open_ = false;
    QString status_text_;
    QString status_color_;
    QString qr_source_;
    bool qr_visible_ = false;
    bool ring_visible_ = true;
    bool validity_visible_ = true;
    std::shared_ptr<Task> task_;
    int tasks_started_ = 0;
    std::shared_ptr<std::atomic<int>> tasks_running_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tovalin::gui
