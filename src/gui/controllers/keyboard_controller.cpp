#include "gui/controllers/keyboard_controller.h"

#include <chrono>

#include <QKeyEvent>
#include <QMetaObject>

#include "gui/controllers/command_controller.h"

namespace tovalin::gui {

namespace {

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void call(const std::function<void()>& fn) {
    if (fn) fn();
}

}  // namespace

KeyRules::KeyRules(CommandHints& hints, Actions actions, Clock clock)
    : hints_(hints), actions_(std::move(actions)), clock_(clock ? std::move(clock) : Clock(steady_seconds)) {}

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
    : QObject(parent), rules_(hints, std::move(actions), std::move(clock)) {}

bool KeyboardController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    auto* key_event = static_cast<QKeyEvent*>(event);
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
    if (rules_.on_keyboard(press)) return true;
    return QObject::eventFilter(watched, event);
}

}  // namespace tovalin::gui
