/*
 * Holds the window state that QML binds to and announces each change by signal. The page handed to
 * set_instance() is what create() gives the QML engine, so registration has to come before the
 * engine first asks for the singleton. Dialogs enter and leave one list of weak pointers, and the
 * dialog getters search that list on each read.
 */
#include "gui/modules/dialog_page.h"

#include <QJSEngine>

namespace tovalin::gui {

namespace {

// Non-owning slot shared by set_instance(), create() and the destructor.
DialogPage*& registered_page() {
    static DialogPage* page = nullptr;
    return page;
}

}  // namespace

DialogPage::DialogPage(QObject* parent) : QObject(parent) {}

DialogPage::~DialogPage() {
    // Cleared only if this page is still the registered one, so a late destruction cannot
    // unregister its successor.
    if (registered_page() == this) registered_page() = nullptr;
}

void DialogPage::set_user_bar(QObject* bar) {
    user_bar_ = bar;
    Q_EMIT userBarChanged();
}

void DialogPage::set_instance(DialogPage* page) { registered_page() = page; }

DialogPage* DialogPage::create(QQmlEngine*, QJSEngine*) {
    if (auto* page = registered_page()) {
        // Without this the engine would own the singleton and delete the window's page along with
        // itself.
        QJSEngine::setObjectOwnership(page, QJSEngine::CppOwnership);
        return page;
    }
    return new DialogPage(nullptr);
}

void DialogPage::set_size(int width, int height) {
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    Q_EMIT sizeChanged();
}

void DialogPage::set_theme_mode(const QString& mode) {
    if (mode == theme_mode_) return;
    theme_mode_ = mode;
    Q_EMIT themeModeChanged();
}

// Emits nothing on its own: bindings see the new dialog after update() or another overlay change.
void DialogPage::append(QObject* dialog) {
    if (!dialog) return;
    overlay_.append(QPointer<QObject>(dialog));
    connect(dialog, &QObject::destroyed, this, [this, dialog]() {
        // The weak pointer is already null when destroyed fires, so the null test drops the entry;
        // the raw pointer is compared, not dereferenced.
        overlay_.removeIf([dialog](const QPointer<QObject>& d) { return !d || d.data() == dialog; });
        Q_EMIT overlayChanged();
    });
}

void DialogPage::remove(QObject* dialog) {
    // Takes out duplicates and dead entries too: a dialog appended twice gives removed = 2 and one
    // signal.
    const auto removed = overlay_.removeIf([dialog](const QPointer<QObject>& d) { return !d || d.data() == dialog; });
    if (dialog) disconnect(dialog, &QObject::destroyed, this, nullptr);
    // Dialogs call this from their destructors: the views bound to the dialog let go of it now, while
    // it is whole, rather than from QObject's destruction, when layouts would re-run over a half-
    // destroyed dialog.
    if (removed > 0) Q_EMIT overlayChanged();
}

bool DialogPage::contains(const QObject* dialog) const {
    for (const auto& d : overlay_) {
        if (d.data() == dialog) return true;
    }
    return false;
}

int DialogPage::overlay_count() const {
    int n = 0;
    for (const auto& d : overlay_) n += d ? 1 : 0;
    return n;
}

void DialogPage::update() {
    ++updates_;
    Q_EMIT overlayChanged();
}

// Newest match wins: with login A, settings B, login C the login getter gives C, and A once C is
// removed. The name must be the fully qualified one; subclasses match too.
QObject* DialogPage::last_of(const char* class_name) const {
    for (auto it = overlay_.crbegin(); it != overlay_.crend(); ++it) {
        if (*it && (*it)->inherits(class_name)) return it->data();
    }
    return nullptr;
}

QObject* DialogPage::loginDialog() const { return last_of("tovalin::gui::LoginDialog"); }

QObject* DialogPage::settingsDialog() const { return last_of("tovalin::gui::SettingsPanel"); }

QObject* DialogPage::updateNotifier() const { return last_of("tovalin::gui::UpdateNotifier"); }
QObject* DialogPage::wechatLoginDialog() const { return last_of("tovalin::gui::WechatLoginDialog"); }
QObject* DialogPage::marketDialog() const { return last_of("tovalin::gui::MarkketDialog"); }

}  // namespace tovalin::gui
