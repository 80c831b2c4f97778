#pragma once
// The window's session sidebar, conversation controller, command hints and commands, key rules,
// workspace drawer and event reactions, made together and wired into the window. QML reaches them as
// the singleton `WindowParts`.
//
// Installed through the window's services: `install_window_parts(services)` sets the factory that
// makes the conversation side, which makes the rest with it. QML then calls attachWindow(window) once
// the window exists, so that keys and the close request pass through here first.

#include <filesystem>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

#include "gui/controllers/command_controller.h"
#include "gui/controllers/conversation_controller.h"
#include "gui/controllers/keyboard_controller.h"
#include "gui/controllers/main_window.h"
#include "gui/controllers/window_events.h"
#include "gui/widgets/file_browser.h"
#include "gui/widgets/session_sidebar.h"

class QWindow;
class QQuickItem;
class QQuickWindow;
class QQmlEngine;
class QJSEngine;

namespace tovalin::gui {

struct WindowPartsOptions {
    TitleModel title_model;            // the window's model client when none
    ContextCompactor compactor;        // none: /compress compacts the agent's context of the shown session
    WindowEvents::Options events;
    std::filesystem::path workspace;   // the configuration's workspace folder when empty
    KeyRules::Clock key_clock;
};

class WindowParts : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(WindowParts)
    QML_SINGLETON
    Q_PROPERTY(tovalin::gui::SessionSidebar* sidebar READ sidebar CONSTANT)
    Q_PROPERTY(tovalin::gui::ConversationController* conversations READ conversations CONSTANT)
    Q_PROPERTY(tovalin::gui::CommandHints* hints READ hints CONSTANT)
    Q_PROPERTY(tovalin::gui::FileBrowserDrawer* files READ files CONSTANT)
    // The workspace drawer lies over the chat (the window set it); Escape closes it then.
    Q_PROPERTY(bool drawerOverlaid READ drawerOverlaid WRITE setDrawerOverlaid NOTIFY drawerOverlaidChanged)

public:
    // Made by the window's conversation factory; `controller` is the conversation side it hands the
    // window (owned by the window).
    WindowParts(TovalinRGUIImproved& app, ConversationController& controller, SessionSidebar* sidebar,
                WindowPartsOptions options);
    ~WindowParts() override;

    static WindowParts* create(QQmlEngine* qml, QJSEngine* js);
    // The parts of `app`, or none.
    static WindowParts* of(TovalinRGUIImproved& app);

    Q_INVOKABLE void attachWindow(QWindow* window);
    // The input's text changed / a hint was chosen / the send button.
    Q_INVOKABLE void inputChanged(const QString& text);
    Q_INVOKABLE void chooseHint(const QString& command);
    Q_INVOKABLE void sendMessage();
    Q_INVOKABLE void exitApp();
    // The size a window opens at on the screen it is on (first_window_size).
    Q_INVOKABLE QSize firstWindowSize(QWindow* window) const;

    SessionSidebar* sidebar() const { return sidebar_; }
    ConversationController* conversations() const { return &controller_; }
    CommandHints* hints() const { return hints_; }
    FileBrowserDrawer* files() const { return files_; }
    CommandController& commands() { return *commands_; }
    KeyboardController& keyboard() { return *keyboard_; }
    WindowEvents& events() { return *events_; }
    bool drawerOverlaid() const { return drawer_overlaid_; }
    void setDrawerOverlaid(bool overlaid);

Q_SIGNALS:
    // The input should take the focus: at start, after a hint was chosen, a new chat, a session
    // opened, and when a dialog or the model menu that held the keyboard has closed.
    void focusInput();
    void drawerOverlaidChanged();
    // Escape was pressed while the drawer lay over the chat: the window closes it.
    void closeOverlaidDrawer();

private:
    // The window's focus moved to `item`: a dialog or menu that held it and has closed gives it back
    // to the input.
    void focus_moved(QQuickWindow* window, QQuickItem* item);
    // Hands the keyboard to the input when `item`, which has it, hides or is disabled.
    void watch_focused(QQuickWindow* window, QQuickItem* item);

    TovalinRGUIImproved& app_;
    ConversationController& controller_;
    SessionSidebar* sidebar_;
    CommandHints* hints_;
    CommandController* commands_;
    KeyboardController* keyboard_;
    FileBrowserDrawer* files_;
    WindowEvents* events_;
    bool drawer_overlaid_ = false;
    QPointer<QQuickItem> focus_holder_;  // the dialog or menu the keyboard is in, if any
    QMetaObject::Connection focused_hides_;
    QMetaObject::Connection focused_disabled_;
};

// The size the window first opens at on a screen whose free area (without panels and docks) is
// `available`: 1200 by 800 where that fits with room for the window's frame, smaller on a small screen.
QSize first_window_size(const QSize& available);

// Makes the window's conversation side the full conversation controller, with the other parts.
void install_window_parts(WindowServices& services, WindowPartsOptions options = {});

}  // namespace tovalin::gui
