#include "gui/controllers/keyboard_controller.h"

#include <chrono>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QMetaObject>
#include <QQuickItem>
#include <QQuickWindow>

#include "gui/controllers/command_controller.h"
#include "gui/modules/qt_boundary.h"

namespace tovalin::gui {

namespace {

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A dialog or a menu (a popup of the window's overlay) is open: the keys are its own, Escape closing it
// first of all.
bool popup_has_focus(QObject* watched) {
    auto* window = qobject_cast<QQuickWindow*>(watched);
    if (!window) return false;
    for (QQuickItem* item = window->activeFocusItem(); item; item = item->parentItem()) {
        if (item->inherits("QQuickPopupItem") || item->inherits("QQuickOverlay")) return true;
    }
    if (QQuickItem* content = window->contentItem()) {
        for (QQuickItem* layer : content->childItems()) {
            if (!layer->inherits("QQuickOverlay")) continue;
            for (QQuickItem* item : layer->childItems())
                if (item->isVisible() && item->inherits("QQuickPopupItem")) return true;
        }
    }
    return false;
}

// The button the keyboard is on, when it can be pressed.
QQuickItem* focused_button(QObject* watched) {
    auto* window = qobject_cast<QQuickWindow*>(watched);
    QQuickItem* item = window ? window->activeFocusItem() : nullptr;
    if (!item || !item->isEnabled() || !item->inherits("QQuickAbstractButton")) return nullptr;
    return item;
}

void call(const std::function<void()>& fn) {
    if (fn) fn();
}

}  // namespace

KeyRules::KeyRules(CommandHints& hints, Actions actions, Clock clock)
    : hints_(hints), actions_(std::move(actions)), clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {}

bool KeyRules::on_keyboard(const KeyPress& press) {
    if (hints_.visible()) {
        switch (press.key) {
            case Key::ArrowUp:
                hints_.move_up();
                return true;
            case Key::ArrowDown:
                hints_.move_down();
                return true;
            case Key::Enter:
                if (hints_.selectedIndex() >= 0) {
                    const std::string command = hints_.selected_command();
                    if (actions_.choose_hint) actions_.choose_hint(command);
                    return true;
                }
                break;
            case Key::Escape:
                // Closing the pop-up does not count towards a double Escape.
                hints_.hide();
                return true;
            default:
                break;
        }
    }
    const bool mod = press.ctrl || press.meta;
    // Closing the overlaid drawer does not count towards a double Escape either.
    if (press.key == Key::Escape && !mod && actions_.close_overlay && actions_.close_overlay()) {
        last_escape_ = -1e9;
        return true;
    }
    if (press.key == Key::Escape) {
        const double now = clock_();
        if (now - last_escape_ < kDoubleEscInterval) {
            if (actions_.is_busy && actions_.is_busy()) {
                call(actions_.stop_reply);
            } else {
                call(actions_.clear_input);
            }
        }
        last_escape_ = now;
        return true;
    }
    if (mod && press.key == Key::Enter) {
        hints_.hide();
        call(actions_.send);
        return true;
    }
    if (mod && press.key == Key::N) {
        call(actions_.new_chat);
        return true;
    }
    if (mod && press.key == Key::L) {
        call(actions_.clear_chat);
        return true;
    }
    if (mod && press.key == Key::Q) {
        call(actions_.exit_app);
        return true;
    }
    return false;
}

KeyboardController::KeyboardController(CommandHints& hints, KeyRules::Actions actions, KeyRules::Clock clock,
                                       QObject* parent)
    : QObject(parent), report_error_(actions.report_error), rules_(hints, std::move(actions), std::move(clock)) {}

bool KeyboardController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    auto* key_event = static_cast<QKeyEvent*>(event);
    // Quitting is never held up by an open dialog: an error dialog that keeps coming back (a full disk
    // fails every save) must not leave the user without a way out. Every other key belongs to the
    // dialog while one is open.
    const bool quit = key_event->key() == Qt::Key_Q &&
                      (key_event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != Qt::NoModifier;
    // Enter presses the focused button as Space does (the controls take Space only), in a dialog too.
    const bool enter = key_event->key() == Qt::Key_Return || key_event->key() == Qt::Key_Enter;
    const auto held = key_event->modifiers() & ~Qt::KeypadModifier;
    if (enter && held == Qt::NoModifier) {
        if (QPointer<QQuickItem> button = focused_button(watched)) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
            QCoreApplication::sendEvent(button, &press);
            if (button) QCoreApplication::sendEvent(button, &release);
            return true;
        }
    }
    if (!quit && popup_has_focus(watched)) return QObject::eventFilter(watched, event);
    KeyPress press;
    switch (key_event->key()) {
        case Qt::Key_Up: press.key = Key::ArrowUp; break;
        case Qt::Key_Down: press.key = Key::ArrowDown; break;
        case Qt::Key_Return:
        case Qt::Key_Enter: press.key = Key::Enter; break;
        case Qt::Key_Escape: press.key = Key::Escape; break;
        case Qt::Key_N: press.key = Key::N; break;
        case Qt::Key_L: press.key = Key::L; break;
        case Qt::Key_Q: press.key = Key::Q; break;
        default: return QObject::eventFilter(watched, event);
    }
    // On macOS Qt reports Command as Control and Control as Meta: either counts.
    press.ctrl = key_event->modifiers().testFlag(Qt::ControlModifier);
    press.meta = key_event->modifiers().testFlag(Qt::MetaModifier);
    bool consumed = false;
    // A key the rules act on is ours even when its action failed.
    if (!run_guarded("Key press", [&]() { consumed = rules_.on_keyboard(press); }, report_error_)) return true;
    if (consumed) return true;
    return QObject::eventFilter(watched, event);
}

}  // namespace tovalin::gui
