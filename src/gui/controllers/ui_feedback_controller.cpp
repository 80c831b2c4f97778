/*
 * Keeps the texts, numbers and colours behind the window's feedback elements. An operation stores
 * the new values and emits the matching signal, on which QML reads the getters again; chat notices
 * go to the ChatListModel instead. A toast is the one part with a lifetime: show_snackbar()
 * replaces the old one and starts a timer, whose expiry leads to dismiss(). Default texts are
 * remembered by key or in a list, so that retranslate() can tell them from texts that must stay.
 */
#include "gui/controllers/ui_feedback_controller.h"

#include <algorithm>

#include "gui/i18n/i18n.h"
#include "gui/modules/qt_json.h"
#include "gui/widgets/chat_list_model.h"
#include "utils/logger.h"

namespace tovalin::gui {

namespace {
auto feedback_log() { return tovalin::get_logger("gui.modules.ui_feedback_controller"); }
}  // namespace

TokenMeter token_meter(std::int64_t current, std::int64_t max_tokens) {
    TokenMeter meter;
    // The floor of 1 keeps a limit of zero from dividing by zero.
    meter.value = static_cast<double>(current) / static_cast<double>(std::max<std::int64_t>(max_tokens, 1));
    meter.shown_value = std::clamp(meter.value, 0.0, 1.0);
    const double c = static_cast<double>(current);
    const double m = static_cast<double>(max_tokens);
    // Both bounds are exclusive. Of 80000 tokens, 56000 is still BLUE_400, 60000 is ORANGE_400,
    // and so is 72000; RED_400 starts at 72001.
    meter.color = c > 0.9 * m ? "RED_400" : c > 0.7 * m ? "ORANGE_400" : "BLUE_400";
    return meter;
}

ToastStyle toast_style(std::string_view type) {
    if (type == "warning") return {"WARNING_OUTLINED", "ORANGE_400", "ORANGE_700"};
    if (type == "error") return {"ERROR_OUTLINED", "RED_400", "RED_700"};
    return {"INFO_OUTLINED", "BLUE_400", "BLUE_700"};
}

Toast::Toast(QString message, const ToastStyle& style, int duration_ms, QObject* parent)
    : QObject(parent),
      message_(std::move(message)),
      icon_(qstr(style.icon)),
      icon_color_(qstr(style.icon_color)),
      border_color_(qstr(style.border_color)),
      timer_(this) {
    timer_.setSingleShot(true);
    // A negative duration becomes 0, which fires as soon as the event loop gets to it. The timer
    // is only set up here; show_snackbar() starts it.
    timer_.setInterval(std::max(duration_ms, 0));
    connect(&timer_, &QTimer::timeout, this, &Toast::expired);
}

UIFeedbackController::UIFeedbackController(ChatListModel* chat, std::function<int()> page_width, QObject* parent)
    : QObject(parent), chat_(chat), page_width_(std::move(page_width)) {
    status_ = qstr(t("input.status_ready"));
    ready_texts_ << status_;
    toolbar_title_ = qstr(t("toolbar.new_conversation"));
    toolbar_title_key_ = "toolbar.new_conversation";
}

void UIFeedbackController::set_status(const QString& text) {
    if (text == status_) return;
    status_ = text;
    Q_EMIT statusChanged();
}

void UIFeedbackController::add_system_message(const QString& text) {
    if (!chat_) return;
    const int width = page_width_ ? page_width_() : 0;
    ChatListModel::Message message;
    message.text = text;
    message.is_user = false;
    // A window 1200 wide gives messages 800, one narrower than 400 gives 0, and an unknown width
    // falls back to 700.
    message.max_width = width > 0 ? std::max(width - 400, 0) : 700;
    chat_->append_message(std::move(message));
}

void UIFeedbackController::on_clear_chat() {
    if (chat_) chat_->clear();
}

void UIFeedbackController::update_token_display(std::int64_t current, std::int64_t max_tokens) {
    const TokenMeter meter = token_meter(current, max_tokens);
    token_text_ = qstr(t("input.token_display", std::nullopt, {{"current", current}, {"max", max_tokens}}));
    token_value_ = meter.shown_value;
    token_raw_value_ = meter.value;
    token_color_ = qstr(meter.color);
    Q_EMIT tokensChanged();
}

void UIFeedbackController::update_toolbar_title(const QString& title) {
    if (title.isEmpty()) {
        toolbar_title_key_ = "toolbar.new_conversation";
    } else if (title == qstr(t("sidebar.new_session"))) {
        toolbar_title_key_ = "sidebar.new_session";
    } else {
        toolbar_title_key_.clear();
    }
    toolbar_title_ = toolbar_title_key_.empty() ? title : qstr(t(toolbar_title_key_));
    Q_EMIT toolbarTitleChanged();
}

void UIFeedbackController::show_error(const QString& message) {
    // There is no queue: a second error replaces the text of an open dialog. Closing keeps the
    // text and changes only the visibility.
    error_message_ = message;
    error_visible_ = true;
    Q_EMIT errorChanged();
}

void UIFeedbackController::closeError() {
    if (!error_visible_) return;
    error_visible_ = false;
    Q_EMIT errorChanged();
}

void UIFeedbackController::show_snackbar(const QString& message, const QString& type, int duration) {
    if (!has_page_) {
        feedback_log()->debug("Cannot show toast: page not initialized yet");
        return;
    }
    try {
        // One toast at a time: the one on screen goes, with its own timer.
        if (toast_) {
            Toast* old = toast_.data();
            toast_.clear();
            // Deletion waits for the event loop, so the old toast may still expire until then;
            // dismiss() sees that it is no longer the current one and returns.
            old->deleteLater();
        }
        auto* toast = new Toast(message, toast_style(sstr(type)), duration, this);
        // The raw pointer in the lambda cannot dangle, because the connection ends with the toast
        // that sends the signal.
        connect(toast, &Toast::expired, this, [this, toast]() { dismiss(toast); });
        toast_ = toast;
        toast->timer().start();
        Q_EMIT toastChanged();
    } catch (const std::exception& e) {
        feedback_log()->error("Failed to show toast: {}", e.what());
    }
}

void UIFeedbackController::dismiss(Toast* toast) {
    try {
        if (toast_ != toast) return;  // already replaced
        toast_.clear();
        toast->deleteLater();
        Q_EMIT toastChanged();
    } catch (const std::exception& e) {
        feedback_log()->error("Failed to dismiss toast: {}", e.what());
    }
}

void UIFeedbackController::retranslate() {
    const QString ready = qstr(t("input.status_ready"));
    // t() already answers in the new language here, so the old ready text is recognised by the
    // list, not by asking for it again.
    const bool shows_ready = ready_texts_.contains(status_);
    if (!ready_texts_.contains(ready)) ready_texts_ << ready;
    if (shows_ready) set_status(ready);
    // The open conversation keeps its own title; only a default title follows the language.
    if (!toolbar_title_key_.empty()) {
        toolbar_title_ = qstr(t(toolbar_title_key_));
        Q_EMIT toolbarTitleChanged();
    }
}

}  // namespace tovalin::gui
