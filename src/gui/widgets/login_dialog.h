#pragma once
// The sign-in dialog: an account, a one-time code asked for with the send button (locked for a
// countdown afterwards), and the sign-in through the account service. QML (LoginDialogView.qml) shows
// this object's state as a modal card over the window; every decision is made here.

#include <chrono>
#include <cstdint>
#include <functional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "gui/modules/dialog_page.h"

#include <boost/asio/any_io_executor.hpp>

namespace tovalin::gui {

class AuthService;

class LoginDialog : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window")
    Q_PROPERTY(bool open READ open NOTIFY openChanged)
    Q_PROPERTY(QString account READ account WRITE setAccount NOTIFY fieldsChanged)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY fieldsChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorChanged)
    Q_PROPERTY(bool errorVisible READ errorVisible NOTIFY errorChanged)
    Q_PROPERTY(QString sendCodeText READ sendCodeText NOTIFY sendCodeChanged)
    Q_PROPERTY(bool sendCodeEnabled READ sendCodeEnabled NOTIFY sendCodeChanged)
    Q_PROPERTY(bool sendCodeBusy READ sendCodeBusy NOTIFY sendCodeChanged)
    // The label is drawn at half opacity while the countdown runs.
    Q_PROPERTY(bool sendCodeDimmed READ sendCodeDimmed NOTIFY sendCodeChanged)
    Q_PROPERTY(bool loginEnabled READ loginEnabled NOTIFY loginChanged)
    Q_PROPERTY(bool loginBusy READ loginBusy NOTIFY loginChanged)
    Q_PROPERTY(int remainingSeconds READ remainingSeconds NOTIFY sendCodeChanged)

public:
    static constexpr int COUNTDOWN_SECONDS = 60;

    // Calls `fn` once after `delay` unless `context` is gone by then.
    using Timer = std::function<void(std::chrono::milliseconds delay, QObject* context, std::function<void()> fn)>;

    // `page` may be none (the dialog then only keeps its state). Requests run on `executor`.
    LoginDialog(DialogPage* page, AuthService* auth_service, std::function<void()> on_login_success,
                boost::asio::any_io_executor executor, QObject* parent = nullptr);
    ~LoginDialog() override;

    void set_timer(Timer timer) { timer_ = std::move(timer); }
    DialogPage* page() const { return page_; }

    // Resets and shows the dialog; nothing while it is open.
    Q_INVOKABLE void show();
    // Ends a countdown and takes the dialog off the page.
    Q_INVOKABLE void close();
    Q_INVOKABLE void sendCode();
    Q_INVOKABLE void login();

    bool open() const { return open_; }
    QString account() const { return account_; }
    void setAccount(const QString& text);
    QString code() const { return code_; }
    void setCode(const QString& text);
    QString errorText() const { return error_text_; }
    bool errorVisible() const { return error_visible_; }
    QString sendCodeText() const { return send_code_text_; }
    bool sendCodeEnabled() const { return !send_code_disabled_; }
    bool sendCodeBusy() const { return send_code_busy_; }
    bool sendCodeDimmed() const { return send_code_dimmed_; }
    bool loginEnabled() const { return !login_disabled_; }
    bool loginBusy() const { return login_busy_; }
    int remainingSeconds() const { return remaining_seconds_; }

Q_SIGNALS:
    void openChanged();
    void fieldsChanged();
    void errorChanged();
    void sendCodeChanged();
    void loginChanged();
    // The account field should take the focus (after the page settled).
    void focusAccount();

private:
    void show_error(const QString& text);
    void hide_error();
    void reset_send_button();
    void start_countdown();
    void draw_countdown();
    void schedule_tick(std::uint64_t token);
    void tick(std::uint64_t token);
    void end_countdown();
    void on_send_result(bool success, const std::string& msg, bool raised);
    void on_login_result(bool success, const std::string& msg);

    QPointer<DialogPage> page_;  // the window may go first
    AuthService* auth_;
    std::function<void()> on_login_success_;
    boost::asio::any_io_executor executor_;
    Timer timer_;
    bool open_ = false;
    QString account_;
    QString code_;
    QString error_text_;
    bool error_visible_ = false;
    QString send_code_text_;
    bool send_code_disabled_ = false;
    bool send_code_busy_ = false;
    bool send_code_dimmed_ = false;
    bool login_disabled_ = false;
    bool login_busy_ = false;
    int remaining_seconds_ = 0;
    std::uint64_t countdown_token_ = 0;  // 0: no countdown
    std::uint64_t next_token_ = 0;
};

}  // namespace tovalin::gui
