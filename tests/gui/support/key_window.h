#pragma once
// The whole window (MainLayout with the window's parts and their key filter) in a view of its own, over
// a real configuration and chat store, for tests that use it from the keyboard; with `settings` the
// window opens its settings dialog over the dialog layer.

#include <memory>
#include <string>

#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include "gui/controllers/conversation_controller.h"
#include "gui/controllers/window_parts.h"
#include "gui/modules/agent_thread.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/settings_panel.h"
#include "support/qml_probe.h"
#include "support/window_fixture.h"

namespace tovalin::test {

// Types `text` as key presses (letters and blanks).
inline void type(QWindow* window, const QString& text) {
    for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
}

// The window, and with `settings` the settings dialog it opens (over the window's dialog layer).
struct KeyWindow {
    TestEnvironment env;
    gui::AgentThread loop;
    gui::DialogPage page{nullptr};
    std::unique_ptr<gui::TovalinRGUIImproved> w;
    gui::WindowParts* parts = nullptr;
    QQuickView view;

    explicit KeyWindow(int width = 800, int height = 600, bool settings = false) {
        page.set_size(width, height);
        gui::DialogPage::set_instance(&page);
        gui::WindowServices services;
        if (settings) {
            services.dialogs.make_settings_panel = [this](gui::TovalinRGUIImproved&) {
                return std::make_unique<gui::SettingsPanel>(&page, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       gui::SettingsEnvironment{&env.config(), nullptr, loop.executor()});
            };
        }
        gui::WindowPartsOptions options;
        options.workspace = env.root() / "workspace";
        gui::install_window_parts(services, options);
        w = env.window(std::make_shared<ScriptedAgent>(), std::move(services));
        parts = gui::WindowParts::of(*w);
        gui::TovalinRGUIImproved::set_instance(w.get());
        gui::add_module_import_path(*view.engine());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(width, height);
        w->setPageWidth(width);
        w->setPageHeight(height);
        view.setSource(QUrl(QStringLiteral("qrc:/Tovalin/Gui/MainLayout.qml")));
        parts->attachWindow(&view);
        view.show();
    }
    ~KeyWindow() {
        // A popup still closing goes before the window does.
        (void)QTest::qWaitFor([this]() {
            for (QQuickItem* item : all_items(view.contentItem()))
                if (item->inherits("QQuickPopupItem") && item->isVisible()) return false;
            return true;
        }, 3000);
        gui::TovalinRGUIImproved::set_instance(nullptr);
        gui::DialogPage::set_instance(nullptr);
    }

    // Shown, active, and the start-up overlay gone as at the end of a start.
    bool ready() {
        if (!QTest::qWaitForWindowExposed(&view)) return false;
        view.requestActivate();
        if (!QTest::qWaitForWindowActive(&view)) return false;
        for (QQuickItem* item : all_items(view.rootObject())) {
            if (QByteArray(item->metaObject()->className()).startsWith("StartupOverlay")) item->setVisible(false);
        }
        // The drawer is made a moment after the first frame: its controls are in the Tab order from then on.
        return QTest::qWaitFor([this]() { return view.rootObject()->property("drawerWanted").toBool(); }) &&
               QTest::qWaitFor([this]() { return !view.rootObject()->property("drawerOpen").toBool() || named("drawerLoader"); });
    }
    QQuickItem* named(const char* name) {
        for (QQuickItem* item : all_items(view.contentItem())) {
            if (item->objectName() == QLatin1String(name) && item->isVisible()) return item;
        }
        return nullptr;
    }
    QQuickItem* field() {
        for (QQuickItem* item : all_items(view.rootObject())) {
            if (item->property("placeholderText").isValid() && item->inherits("QQuickTextEdit") && item->isVisible()) return item;
        }
        return nullptr;
    }
    QQuickItem* focused() { return view.activeFocusItem(); }
    // The menu on screen (a shown popup taller than a tooltip), or null.
    QQuickItem* shown_menu() {
        for (QQuickItem* item : all_items(view.contentItem()))
            if (item->inherits("QQuickPopupItem") && item->isVisible() && item->height() > 40) return item;
        return nullptr;
    }
    // What has the keyboard, for a failure's message.
    QString where() {
        QStringList chain;
        for (QQuickItem* at = focused(); at; at = at->parentItem())
            chain << QString::fromUtf8(at->metaObject()->className()) + QLatin1Char('/') + at->objectName();
        return chain.isEmpty() ? QStringLiteral("nothing") : chain.join(QStringLiteral(" < "));
    }
    // Typed text lands in the message box (checked by what the window holds, then taken out again).
    bool types_into_input() {
        const QString before = w->inputText();
        type(&view, QStringLiteral("xy"));
        const bool typed = w->inputText() == before + QStringLiteral("xy");
        if (typed) w->setInputText(before);
        return typed;
    }
    // The keyboard is somewhere else than the message box (a control reached with Tab).
    void move_focus_away() {
        QTest::keyClick(&view, Qt::Key_Tab);
    }
    bool open(const std::string& session_id) {
        QSignalSpy shown(parts->conversations(), &gui::ConversationController::sessionShown);
        parts->conversations()->on_select_session(session_id);
        return !shown.isEmpty() || shown.wait(10000);
    }
    // Opens a conversation several pages long; its chat list once the messages are laid out (their
    // views are made asynchronously, later on a busy machine) and the list stands at its end, or null.
    QQuickItem* open_long(const std::string& session_id) {
        if (!open(session_id)) return nullptr;
        QQuickItem* list = named("chatList");
        const bool laid_out = list && QTest::qWaitFor([list]() {
            return list->property("loadingMessages").toInt() == 0 &&
                   list->property("contentHeight").toDouble() > 3 * list->height() && list->property("atYEnd").toBool();
        }, 60000);
        return laid_out ? list : nullptr;
    }
};

}  // namespace tovalin::test
