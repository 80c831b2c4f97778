#pragma once
// The account bar for the bottom of the sidebar: an entry that invites the user to sign in, or the
// signed-in user's name with a sign-out button shown while the pointer is over the row.
// UserInfoBarView.qml shows it.

#include <functional>
#include <string>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "gui/i18n/i18n.h"

namespace tovalin::gui {

class UserInfoBar : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window")
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY areaChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY areaChanged)
    Q_PROPERTY(QString loginText READ loginText NOTIFY areaChanged)
    Q_PROPERTY(QString logoutTip READ logoutTip NOTIFY areaChanged)
    Q_PROPERTY(bool hovered READ hovered WRITE setHovered NOTIFY hoverChanged)
    Q_PROPERTY(bool logoutVisible READ logoutVisible NOTIFY hoverChanged)

public:
    // `i18n`: the translator whose language switches retranslate the bar (the process's when none).
    UserInfoBar(std::function<void()> on_login_click = {}, std::function<void()> on_logout_click = {},
                QObject* parent = nullptr, I18n* i18n = nullptr);

    // Signed in only with a non-empty name; redraws when the bar is on a page.
    void update_user_area(bool logged_in = false, const std::string& display_name = {});
    // Whether the bar is placed on a page (the window keeps it off screen).
    void set_on_page(bool on_page) { on_page_ = on_page; }
    int redraws() const { return redraws_; }

    bool signedIn() const { return signed_in_; }
    QString displayName() const { return display_name_; }
    QString loginText() const { return login_text_; }
    QString logoutTip() const { return logout_tip_; }
    bool hovered() const { return hovered_; }
    void setHovered(bool hovered);
    bool logoutVisible() const { return signed_in_ && hovered_; }

    // The signed-out row was tapped / the sign-out button was.
    Q_INVOKABLE void click();
    Q_INVOKABLE void logoutClick();

Q_SIGNALS:
    void areaChanged();
    void hoverChanged();

private:
    void translate();
    void redraw();
    void on_language_changed();

    std::function<void()> on_login_click_;
    std::function<void()> on_logout_click_;
    bool signed_in_ = false;
    QString display_name_;
    QString login_text_;
    QString logout_tip_;
    bool hovered_ = false;
    bool on_page_ = false;
    int redraws_ = 0;
    ObserverRegistration language_observer_;  // removed with the bar
};

}  // namespace tovalin::gui
