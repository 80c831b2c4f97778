#pragma once
// The window's one place for telling the user what is going on: the status line, notices in the chat
// list, the token meter, the toolbar title, the modal error dialog and the toast at the bottom of the
// window. QML shows the properties; the window and its controllers call the snake_case operations.

#include <cstdint>
#include <functional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace tovalin::gui {

class ChatListModel;

struct TokenMeter {
    double value = 0;        // current / max(max_tokens, 1); may exceed 1
    double shown_value = 0;  // clamped to 0..1 for the bar
    std::string color;       // RED_400 above 90 %, ORANGE_400 above 70 %, else BLUE_400
};
TokenMeter token_meter(std::int64_t current, std::int64_t max_tokens);

struct ToastStyle {
    std::string icon;
    std::string icon_color;
    std::string border_color;
};
// "info" (and any other type), "warning", "error".
ToastStyle toast_style(std::string_view type);

// One toast on screen; its dismissal timer is its own child, so a replaced toast takes its timer with it.
class Toast : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by UIFeedbackController")
    Q_PROPERTY(QString message MEMBER message_ CONSTANT)
    Q_PROPERTY(QString icon MEMBER icon_ CONSTANT)
    Q_PROPERTY(QString iconColor MEMBER icon_color_ CONSTANT)
    Q_PROPERTY(QString borderColor MEMBER border_color_ CONSTANT)

public:
    Toast(QString message, const ToastStyle& style, int duration_ms, QObject* parent);
    QTimer& timer() { return timer_; }
    QString message() const { return message_; }
    QString icon() const { return icon_; }

Q_SIGNALS:
    void expired();

private:
    QString message_;
    QString icon_;
    QString icon_color_;
    QString border_color_;
    QTimer timer_;
};

class UIFeedbackController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the window")
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(QString tokenText READ tokenText NOTIFY tokensChanged)
    Q_PROPERTY(double tokenValue READ tokenValue NOTIFY tokensChanged)
    Q_PROPERTY(QString tokenColor READ tokenColor NOTIFY tokensChanged)
    Q_PROPERTY(QString toolbarTitle READ toolbarTitle NOTIFY toolbarTitleChanged)
    Q_PROPERTY(bool errorVisible READ errorVisible NOTIFY errorChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorChanged)
    Q_PROPERTY(tovalin::gui::Toast* toast READ toast NOTIFY toastChanged)

public:
    // `chat` takes the notices; `page_width` answers the window's width (0 when unknown).
    UIFeedbackController(ChatListModel* chat, std::function<int()> page_width, QObject* parent = nullptr);

    void set_status(const QString& text);
    void add_system_message(const QString& text);
    void on_clear_chat();
    void update_token_display(std::int64_t current, std::int64_t max_tokens);
    void update_toolbar_title(const QString& title = {});
    void show_error(const QString& message);
    Q_INVOKABLE void closeError();
    void show_snackbar(const QString& message, const QString& type = QStringLiteral("info"), int duration = 500);
    // Before the window's page exists toasts are not shown.
    void set_has_page(bool has_page) { has_page_ = has_page; }

    QString statusText() const { return status_; }
    QString tokenText() const { return token_text_; }
    double tokenValue() const { return token_value_; }
    double tokenRawValue() const { return token_raw_value_; }
    QString tokenColor() const { return token_color_; }
    QString toolbarTitle() const { return toolbar_title_; }
    bool errorVisible() const { return error_visible_; }
    QString errorMessage() const { return error_message_; }
    Toast* toast() const { return toast_.data(); }
    // After a language switch: a status line that shows the ready text takes the new language's, any
    // other status stays; the toolbar title goes back to its default.
    void retranslate();

Q_SIGNALS:
    void statusChanged();
    void tokensChanged();
    void toolbarTitleChanged();
    void errorChanged();
    void toastChanged();

private:
    void dismiss(Toast* toast);

    ChatListModel* chat_;
    std::function<int()> page_width_;
    bool has_page_ = false;
    QString status_;
    QString token_text_ = QStringLiteral("0 / 80000");
    double token_value_ = 0;
    double token_raw_value_ = 0;
    QString token_color_ = QStringLiteral("BLUE_400");
    QString toolbar_title_;
    // The text key of a title that is a default text ("New conversation", "New session"), so that a
    // language switch translates it; empty for a session's own title, which stays.
    std::string toolbar_title_key_;
    bool error_visible_ = false;
    QString error_message_;
    QPointer<Toast> toast_;
    QStringList ready_texts_;  // the ready text in every language seen so far
};

}  // namespace tovalin::gui
