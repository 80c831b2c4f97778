#include "gui/controllers/window_parts.h"

#include <algorithm>

#include <QGuiApplication>
#include <QJSEngine>
#include <QQmlEngine>
#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QWindow>

#include "gui/i18n/i18n.h"
#include "gui/modules/qt_boundary.h"
#include "gui/modules/qt_json.h"
#include "gui/widgets/markdown_images.h"
#include "middleware/config/config_manager.h"
#include "utils/logger.h"

namespace tovalin::gui {

namespace {

auto window_parts_log() { return tovalin::get_logger("gui.app"); }

WindowParts*& registered_parts() {
    static WindowParts* parts = nullptr;
    return parts;
}

// Runs `fn` after the current handler returns, as the toolkit's next task.
template <typename Fn>
void later(QObject* context, Fn fn) {
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

// What a user action of the sidebar, the keys or a queued step throws is logged and shown in the error
// dialog: it never reaches Qt, which would end the program.
ErrorReport error_dialog(TovalinRGUIImproved& app) {
    return [&app](const std::string& message) { app._show_error(qstr(message)); };
}

// The dialog (a popup of the window's overlay) or the model menu that holds `item`, or none.
QQuickItem* focus_holder_of(QQuickItem* item) {
    for (QQuickItem* at = item; at; at = at->parentItem()) {
        if (at->inherits("QQuickPopupItem") || at->objectName() == QLatin1String("modelSelectorMenu")) return at;
    }
    return nullptr;
}

// Where the user types: a text field keeps the focus it was given.
bool takes_text(const QQuickItem* item) {
    return item && (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit"));
}

// The keyboard is on no control: the window's root, a layout, a hidden control's focus scope.
bool lands_nowhere(const QQuickItem* item) {
    return !item || !(takes_text(item) || item->activeFocusOnTab() || item->inherits("QQuickAbstractButton"));
}

template <typename Fn>
std::function<void()> guarded(TovalinRGUIImproved& app, const char* what, Fn fn) {
    return [&app, what, fn = std::move(fn)]() { run_guarded(what, fn, error_dialog(app)); };
}

template <typename Fn>
std::function<void(const std::string&)> guarded_with(TovalinRGUIImproved& app, const char* what, Fn fn) {
    return [&app, what, fn = std::move(fn)](const std::string& arg) {
        run_guarded(what, [&]() { fn(arg); }, error_dialog(app));
    };
}

}  // namespace

WindowParts::WindowParts(TovalinRGUIImproved& app, ConversationController& controller, SessionSidebar* sidebar,
                         WindowPartsOptions options)
    : QObject(&app), app_(app), controller_(controller), sidebar_(sidebar) {
    registered_parts() = this;
    sidebar_->setParent(this);
    ConversationController* c = &controller_;
    SessionSidebar::Callbacks callbacks;
    callbacks.on_new_chat = guarded(app_, "New chat", [this, c]() {
        c->on_new_chat();
        Q_EMIT focusInput();
    });
    callbacks.on_select_session = [this, c](const std::string& id) {
        later(this, guarded(app_, "Selecting a session", [c, id]() { c->on_select_session(id); }));
    };
    callbacks.on_delete_session = guarded_with(app_, "Deleting a session", [c](const std::string& id) { c->on_delete_session(id); });
    callbacks.on_rename_session = guarded_with(app_, "Renaming a session", [c](const std::string& id) { c->on_rename_session(id); });
    callbacks.on_load_more = [this, c]() { later(this, guarded(app_, "Loading more sessions", [c]() { c->load_more_sessions(); })); };
    sidebar_->set_callbacks(std::move(callbacks));

    hints_ = new CommandHints([&app]() { return app.COMMANDS(); }, this);
    connect(hints_, &CommandHints::chosen, this, &WindowParts::chooseHint);

    events_ = new WindowEvents(app_, std::move(options.events), this);

    CommandController::Hooks hooks;
    hooks.exit_app = [this]() { events_->exit_app(); };
    hooks.compactor = options.compactor;
    commands_ = new CommandController(app_, controller_, std::move(hooks), this);
    app_.set_command_handler([this](const std::string& text) {
        try {
            commands_->handle_command(text);
        } catch (const std::exception& e) {
            window_parts_log()->error("[CMD] Command failed: {}: {}", text, e.what());
            app_._show_error(qstr(e.what()));
        }
    });

    KeyRules::Actions actions;
    // At once, not as a later task: a key typed right after Enter must land after the chosen command,
    // not in the text it replaces.
    actions.choose_hint = [this](const std::string& command) { chooseHint(qstr(command)); };
    actions.is_busy = [this]() { return app_.is_processing; };
    actions.stop_reply = [this]() {
        app_.stop();
        app_._set_status(qstr(t("status.force_stopped")));
    };
    actions.clear_input = [this]() { app_.setInputText({}); };
    actions.send = [this]() { later(this, guarded(app_, "Sending", [this]() { sendMessage(); })); };
    actions.new_chat = [this, c]() {
        c->on_new_chat();
        Q_EMIT focusInput();
    };
    actions.report_error = error_dialog(app_);
    actions.clear_chat = [this]() { app_.clearChat(); };
    actions.exit_app = [this]() { events_->exit_app(); };
    actions.close_overlay = [this]() {
        // The model menu is no popup: its Escape is the window's.
        if (ModelSelector* selector = app_.modelSelector(); selector && selector->menuOpen()) {
            selector->closeMenu();
            return true;
        }
        if (!drawer_overlaid_) return false;
        Q_EMIT closeOverlaidDrawer();
        return true;
    };
    keyboard_ = new KeyboardController(*hints_, std::move(actions), options.key_clock, this);
    // A session opened (from the sidebar, a command or at start) is there to be written in.
    connect(&controller_, &ConversationController::sessionShown, this, &WindowParts::focusInput);

    std::filesystem::path workspace = options.workspace;
    if (workspace.empty()) {
        try {
            workspace = app_.config().get_workspace_dir();
        } catch (const std::exception& e) {
            window_parts_log()->warn("[App] Workspace folder unknown: {}", e.what());
        }
    }
    files_ = new FileBrowserDrawer(workspace, this);
    // What a run (or a command) wrote into the workspace shows in the drawer as soon as it ends.
    connect(&app_, &TovalinRGUIImproved::processingChanged, files_, [this]() {
        if (!app_.is_processing) files_->sync();
    });
    // Model text may show the images it made in the workspace, and nothing from anywhere else.
    if (!workspace.empty()) set_local_image_root(workspace);
}

WindowParts::~WindowParts() {
    if (registered_parts() == this) registered_parts() = nullptr;
}

WindowParts* WindowParts::create(QQmlEngine* qml, QJSEngine*) {
    if (WindowParts* parts = registered_parts()) {
        QJSEngine::setObjectOwnership(parts, QJSEngine::CppOwnership);
        return parts;
    }
    // QML loaded on its own (the view renderer, the load tests): parts over a window of their own,
    // which the engine takes with it.
    WindowServices services;
    install_window_parts(services);
    auto* window = new TovalinRGUIImproved(std::move(services), qml);
    // `App` is the same window, unless QML reached it first.
    TovalinRGUIImproved::set_instance(window);
    WindowParts* parts = of(*window);
    QJSEngine::setObjectOwnership(parts, QJSEngine::CppOwnership);
    return parts;
}

void WindowParts::setDrawerOverlaid(bool overlaid) {
    if (overlaid == drawer_overlaid_) return;
    drawer_overlaid_ = overlaid;
    Q_EMIT drawerOverlaidChanged();
}

WindowParts* WindowParts::of(TovalinRGUIImproved& app) { return app.findChild<WindowParts*>(); }

void WindowParts::attachWindow(QWindow* window) {
    if (!window) return;
    window->installEventFilter(keyboard_);
    events_->attach_window(window);
    if (auto* quick = qobject_cast<QQuickWindow*>(window)) {
        connect(quick, &QQuickWindow::activeFocusItemChanged, this,
                [this, quick]() { focus_moved(quick, quick->activeFocusItem()); });
    }
}

void WindowParts::watch_focused(QQuickWindow* window, QQuickItem* item) {
    QObject::disconnect(focused_hides_);
    QObject::disconnect(focused_disabled_);
    if (!item || focus_holder_of(item)) return;
    // Qt leaves the keyboard on a control that hides or is disabled (the stop button once the reply
    // has stopped): what the user types next would go nowhere. The message box takes it.
    QPointer<QQuickWindow> shown(window);
    QPointer<QQuickItem> held(item);
    const auto gone = [this, shown, held]() {
        if (!held || (held->isVisible() && held->isEnabled())) return;
        later(this, [this, shown, held]() {
            if (shown && held && shown->activeFocusItem() == held && (!held->isVisible() || !held->isEnabled()))
                Q_EMIT focusInput();
        });
    };
    focused_hides_ = connect(item, &QQuickItem::visibleChanged, this, gone);
    focused_disabled_ = connect(item, &QQuickItem::enabledChanged, this, gone);
}

void WindowParts::focus_moved(QQuickWindow* window, QQuickItem* item) {
    watch_focused(window, item);
    if (QQuickItem* holder = focus_holder_of(item)) {
        focus_holder_ = holder;
        return;
    }
    const bool left = focus_holder_ != nullptr;
    QQuickItem* menu = left && focus_holder_->objectName() == QLatin1String("modelSelectorMenu") ? focus_holder_.data() : nullptr;
    focus_holder_ = nullptr;
    // The user took the keyboard out of the open model menu to another control (Tab past its last
    // entry, Shift+Tab back to its button, a click): the menu closes, as a drop-down does.
    if (menu && menu->isVisible() && !lands_nowhere(item)) {
        if (ModelSelector* selector = app_.modelSelector()) selector->closeMenu();
        return;
    }
    if (!left && !lands_nowhere(item)) return;
    // A dialog or the menu that held the keyboard has closed, or the keyboard is on no control at all
    // (its control was hidden): once the toolkit has put the focus back where it goes after a popup,
    // the input takes it, unless another dialog holds it or it is in a field the user types in.
    QPointer<QQuickWindow> shown(window);
    later(this, [this, shown, left]() {
        if (!shown) return;
        QQuickItem* now = shown->activeFocusItem();
        if (focus_holder_of(now) || takes_text(now)) return;
        if (left || lands_nowhere(now)) Q_EMIT focusInput();
    });
}

void WindowParts::inputChanged(const QString& text) {
    run_guarded("Input change", [&]() { hints_->on_input_change(text); }, error_dialog(app_));
}

void WindowParts::chooseHint(const QString& command) {
    run_guarded("Choosing a command", [&]() {
        app_.setInputText(command + QLatin1Char(' '));
        hints_->hide();
        Q_EMIT focusInput();
    }, error_dialog(app_));
}

void WindowParts::sendMessage() {
    run_guarded("Sending", [&]() {
        hints_->hide();
        app_.send();
    }, error_dialog(app_));
}

QSize first_window_size(const QSize& available) {
    constexpr int kWidth = 1200;
    constexpr int kHeight = 800;
    // Room for the frame the window manager draws around the window, its title bar above all.
    constexpr int kFrameWidth = 40;
    constexpr int kFrameHeight = 60;
    if (available.width() <= 0 || available.height() <= 0) return {kWidth, kHeight};
    return {std::min(kWidth, available.width() - kFrameWidth), std::min(kHeight, available.height() - kFrameHeight)};
}

QSize WindowParts::firstWindowSize(QWindow* window) const {
    QScreen* screen = window ? window->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    return first_window_size(screen ? screen->availableGeometry().size() : QSize());
}

void WindowParts::exitApp() {
    run_guarded("Exit", [&]() { events_->exit_app(); }, error_dialog(app_));
}

void install_window_parts(WindowServices& services, WindowPartsOptions options) {
    services.make_conversations = [options](TovalinRGUIImproved& app) -> std::unique_ptr<ConversationBackend> {
        auto* sidebar = new SessionSidebar({}, &app);
        auto controller = std::make_unique<ConversationController>(app, *sidebar, options.title_model);
        new WindowParts(app, *controller, sidebar, options);
        return controller;
    };
}

}  // namespace tovalin::gui
