/*
 * Runs the sign-in dialog's state: the account and code fields, an error line, a send-code button
 * with a resend countdown, and a login button. The view reads this state and is told of changes by
 * signals, with a page update where a redraw is asked for. Sending a code and signing in share one
 * path: check the trimmed input, lock the button, hand the call to run_account_request, then
 * unlock or go on in a result handler. A sent code starts a chain of one-second ticks, tied to the
 * current countdown by a token. A successful login closes the dialog before the success callback
 * runs.
 */
#include "gui/widgets/login_dialog.h"

#include <cstdio>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include "gui/i18n/i18n.h"
#include "gui/modules/auth_service.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qt_json.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::gui {

namespace {

auto login_log() { return tovalin::get_logger("gui.login_dialog"); }

// The default for timer_, which schedule_tick goes through. A replacement has to keep the same
// terms: run fn once, after the delay, and not after context is destroyed.
void default_timer(std::chrono::milliseconds delay, QObject* context, std::function<void()> fn) {
    QTimer::singleShot(delay, context, std::move(fn));
}

QString trimmed(const QString& text) { return qstr(utils::py_strip(sstr(text))); }

}  // namespace

LoginDialog::LoginDialog(DialogPage* page, AuthService* auth_service, std::function<void()> on_login_success,
                         boost::asio::any_io_executor executor, QObject* parent)
    : QObject(parent),
      page_(page),
      auth_(auth_service),
      on_login_success_(std::move(on_login_success)),
      executor_(std::move(executor)),
      timer_(default_timer),
      send_code_text_(qstr(t("auth.send_code"))) {}

// The page is given a raw pointer to this dialog while it is open, so the dialog has to come off
// the page before it goes.
LoginDialog::~LoginDialog() {
    if (page_) page_->remove(this);
}

// Starts each opening from empty fields and unlocked buttons, whatever the last one left behind.
// Calling it on an open dialog changes nothing, so typed text survives.
void LoginDialog::show() {
    if (open_) return;
    account_.clear();
    code_.clear();
    Q_EMIT fieldsChanged();
    hide_error();
    Q_EMIT errorChanged();
    reset_send_button();
    login_disabled_ = false;
    login_busy_ = false;
    Q_EMIT loginChanged();
    open_ = true;
    if (page_ && !page_->contains(this)) page_->append(this);
    Q_EMIT openChanged();
    if (page_) page_->update();
    // Focus once the page has drawn the card, and only if it is still shown then.
    QPointer<LoginDialog> self(this);
    QMetaObject::invokeMethod(
        this,
        [self]() {
            if (self && self->open_) Q_EMIT self->focusAccount();
        },
        Qt::QueuedConnection);
}

void LoginDialog::close() {
    // Cleared even when the dialog is already closed, because a code result that arrives after
    // closing can still start a countdown. A tick already scheduled is not cancelled; it finds its
    // token out of date and schedules no successor.
    countdown_token_ = 0;
    remaining_seconds_ = 0;
    if (!open_) return;
    open_ = false;
    if (page_) page_->remove(this);
    Q_EMIT openChanged();
    if (page_) page_->update();
}

void LoginDialog::setAccount(const QString& text) {
    // Unchanged text emits nothing, so a view that writes the value back on fieldsChanged does not
    // start a loop.
    if (text == account_) return;
    account_ = text;
    Q_EMIT fieldsChanged();
}

void LoginDialog::setCode(const QString& text) {
    if (text == code_) return;
    code_ = text;
    Q_EMIT fieldsChanged();
}

void LoginDialog::show_error(const QString& text) {
    error_text_ = text;
    error_visible_ = true;
    Q_EMIT errorChanged();
    if (page_) page_->update();
}

void LoginDialog::hide_error() {
    error_text_.clear();
    error_visible_ = false;
    Q_EMIT errorChanged();
}

void LoginDialog::reset_send_button() {
    // Looked up anew, so the label follows the language in use at this opening.
    send_code_text_ = qstr(t("auth.send_code"));
    send_code_busy_ = false;
    send_code_dimmed_ = false;
    send_code_disabled_ = false;
    remaining_seconds_ = 0;
    Q_EMIT sendCodeChanged();
}

// ---- sending a code ---------------------------------------------------------------------------------

void LoginDialog::sendCode() {
    if (send_code_disabled_) return;
    const QString account = trimmed(account_);
    if (account.isEmpty()) {
        show_error(qstr(t("auth.account_required")));
        return;
    }
    if (remaining_seconds_ > 0) return;
    hide_error();
    send_code_disabled_ = true;
    send_code_busy_ = true;
    Q_EMIT sendCodeChanged();
    if (page_) page_->update();

    // The request captures the service pointer and a copy of the trimmed account, not the dialog,
    // so later typing cannot change what is sent. The service has to outlive the request.
    AuthService* auth = auth_;
    const std::string text = sstr(account);
    run_account_request(
        executor_, this, [auth, text]() { return auth->send_verification_code(text); },
        [this](AuthResult result, std::optional<std::string> error) {
            on_send_result(result.first, result.second, error.has_value());
        });
}

void LoginDialog::on_send_result(bool success, const std::string& msg, bool raised) {
    if (raised) {
        std::printf("[LoginDialog] send_verification_code exception: %s\n", msg.c_str());
    } else {
        std::printf("[LoginDialog] send_verification_code result: success=%s, msg=%s\n", success ? "True" : "False",
                    msg.c_str());
    }
    std::fflush(stdout);
    if (success) {
        // The button stays disabled after a success: only the countdown reaching zero, or a new
        // opening, releases it. A failure unlocks it at once for another try.
        remaining_seconds_ = COUNTDOWN_SECONDS;
        send_code_busy_ = false;
        start_countdown();
        return;
    }
    send_code_disabled_ = false;
    send_code_busy_ = false;
    send_code_dimmed_ = false;
    send_code_text_ = qstr(t("auth.send_code"));
    Q_EMIT sendCodeChanged();
    show_error(qstr(t("auth.send_code_failed", std::nullopt, {{"error", msg}})));
}

// ---- countdown --------------------------------------------------------------------------------------

void LoginDialog::start_countdown() {
    draw_countdown();
    if (remaining_seconds_ > 0) {
        // A fresh token cuts off ticks of an earlier countdown, which would otherwise take seconds
        // off this one too.
        countdown_token_ = ++next_token_;
        schedule_tick(countdown_token_);
    }
}

void LoginDialog::draw_countdown() {
    // While closed nothing is drawn; show() resets the button anyway.
    if (!open_) return;
    send_code_busy_ = false;
    if (remaining_seconds_ > 0) {
        send_code_text_ = qstr(t("auth.resend_after", std::nullopt, {{"seconds", remaining_seconds_}}));
        send_code_dimmed_ = true;
        send_code_disabled_ = true;
    } else {
        send_code_text_ = qstr(t("auth.send_code"));
        send_code_dimmed_ = false;
        send_code_disabled_ = false;
    }
    Q_EMIT sendCodeChanged();
}

void LoginDialog::schedule_tick(std::uint64_t token) {
    // The timer holds this object as its context: a destroyed dialog is never called.
    timer_(std::chrono::seconds(1), this, [this, token]() { tick(token); });
}

void LoginDialog::tick(std::uint64_t token) {
    // An outdated tick leaves the count alone, and end_countdown does nothing while seconds
    // remain, so a newer countdown goes on undisturbed.
    if (token != countdown_token_ || !open_) {
        end_countdown();
        return;
    }
    // With 2 seconds left, this tick shows 1 and schedules another; the next reaches 0, which
    // restores the label, enables the button and ends the chain.
    remaining_seconds_ -= 1;
    draw_countdown();
    if (remaining_seconds_ > 0) {
        schedule_tick(token);
    } else {
        end_countdown();
    }
}

void LoginDialog::end_countdown() {
    if (remaining_seconds_ <= 0) {
        remaining_seconds_ = 0;
        draw_countdown();
    }
}

// ---- signing in ---------------------------------------------------------------------------------------

void LoginDialog::login() {
    if (login_disabled_) return;
    const QString account = trimmed(account_);
    const QString code = trimmed(code_);
    if (account.isEmpty()) {
        show_error(qstr(t("auth.account_required")));
        return;
    }
    if (code.isEmpty()) {
        show_error(qstr(t("auth.code_required")));
        return;
    }
    hide_error();
    login_disabled_ = true;
    login_busy_ = true;
    Q_EMIT loginChanged();
    if (page_) page_->update();

    AuthService* auth = auth_;
    run_account_request(
        executor_, this, [auth, a = sstr(account), c = sstr(code)]() { return auth->login(a, c); },
        [this](AuthResult result, std::optional<std::string> error) {
            // An exception is only logged here; it then takes the same path as a refused login.
            if (error) login_log()->error("[LoginDialog] login exception: {}", *error);
            on_login_result(result.first, result.second);
        });
}

void LoginDialog::on_login_result(bool success, const std::string& msg) {
    login_disabled_ = false;
    login_busy_ = false;
    Q_EMIT loginChanged();
    if (success) {
        // Closed first, so the callback already finds the dialog off the page. On failure it stays
        // open with the fields as typed, ready for another try.
        close();
        if (on_login_success_) on_login_success_();
        return;
    }
    show_error(qstr(t("auth.login_failed", std::nullopt, {{"error", msg}})));
}

}  // namespace tovalin::gui
