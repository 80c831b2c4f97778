#pragma once
// Every key press of the window, before the focused item sees it: hint navigation, the double Escape,
// sending with Ctrl/Meta+Enter and the Ctrl/Meta shortcuts. A filter on the window is needed because
// the multi-line input would otherwise take Up, Down and Enter for itself.

#include <functional>
#include <string>

#include <QObject>

namespace tovalin::gui {

class CommandHints;

enum class Key { ArrowUp, ArrowDown, Enter, Escape, N, L, Q, Other };

struct KeyPress {
    Key key = Key::Other;
    bool ctrl = false;
    bool meta = false;
};

// The key rules, free of the toolkit: what a press does, given the hint pop-up and the busy state.
class KeyRules {
public:
    static constexpr double kDoubleEscInterval = 0.4;  // seconds, strictly less counts as double

    struct Actions {
        std::function<void(const std::string&)> choose_hint;  // started as a task
        std::function<bool()> is_busy;
        std::function<void()> stop_reply;      // also sets the forced-stop status
        std::function<void()> clear_input;
        std::function<void()> send;            // started as a task
        std::function<void()> new_chat;
        std::function<void()> clear_chat;
        std::function<void()> exit_app;
        // Closes what lies over the chat (the workspace drawer laid over it); true when it closed
        // something, which is all an Escape does then.
        std::function<bool()> close_overlay;
        // Told what an action threw (the key filter catches it: nothing passes through Qt).
        std::function<void(const std::string&)> report_error;
    };
    using Clock = std::function<double()>;  // monotonic seconds

    KeyRules(CommandHints& hints, Actions actions, Clock clock = {});
    // True when the press was consumed.
    bool on_keyboard(const KeyPress& press);

private:
    CommandHints& hints_;
    Actions actions_;
    Clock clock_;
    double last_escape_ = -1e9;
};

// Installed on the window; turns Qt key presses into KeyPress and lets KeyRules decide.
class KeyboardController : public QObject {
    Q_OBJECT
public:
    KeyboardController(CommandHints& hints, KeyRules::Actions actions, KeyRules::Clock clock = {},
                       QObject* parent = nullptr);
    bool eventFilter(QObject* watched, QEvent* event) override;
    KeyRules& rules() { return rules_; }

private:
    std::function<void(const std::string&)> report_error_;  // before rules_, which takes the actions
    KeyRules rules_;
};

}  // namespace tovalin::gui
