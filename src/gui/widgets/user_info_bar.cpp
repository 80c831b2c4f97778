/*
 * Keeps the sign-in state, the translated labels and the hover flag of the account bar, and passes
 * a click to the login or logout callback that fits the state. Account changes come in through
 * update_user_area(), language switches through the observer set up in the constructor.
 */
#include "gui/widgets/user_info_bar.h"

#include "gui/modules/qt_json.h"

namespace tovalin::gui {

UserInfoBar::UserInfoBar(std::function<void()> on_login_click, std::function<void()> on_logout_click,
                         QObject* parent, I18n* i18n)
    : QObject(parent), on_login_click_(std::move(on_login_click)), on_logout_click_(std::move(on_logout_click)) {
    translate();
    I18n& translator = i18n ? *i18n : I18n::instance();
    language_observer_ = ObserverRegistration(translator, [this](const std::string&) { on_language_changed(); });
}

void UserInfoBar::translate() {
    login_text_ = qstr(t("auth.click_to_login"));
    logout_tip_ = qstr(t("auth.logout"));
}

void UserInfoBar::update_user_area(bool logged_in, const std::string& display_name) {
    signed_in_ = logged_in && !display_name.empty();
    display_name_ = signed_in_ ? qstr(display_name) : QString();
    hovered_ = false;
    translate();
    Q_EMIT areaChanged();
    // Sent even if the flag was already false, because logoutVisible also depends on the sign-in
    // state and is notified by this signal.
    Q_EMIT hoverChanged();
    if (on_page_) redraw();
}

void UserInfoBar::setHovered(bool hovered) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    Q_EMIT hoverChanged();
}

void UserInfoBar::click() {
    if (!signed_in_ && on_login_click_) on_login_click_();
}

void UserInfoBar::logoutClick() {
    if (signed_in_ && on_logout_click_) on_logout_click_();
}

void UserInfoBar::redraw() { ++redraws_; }

void UserInfoBar::on_language_changed() {
    // Off the page the old labels stay; update_user_area() translates them again.
    if (!on_page_) return;
    translate();
    Q_EMIT areaChanged();
    redraw();
}

}  // namespace tovalin::gui
