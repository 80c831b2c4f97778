// The window used from the keyboard alone, through real key events on the whole window (MainLayout
// with the window's parts and their key filter): the message box has the keyboard whenever the user
// means to type, the model menu, the chat's history and the session menus are reached and used by
// keys, and every dialog on the way answers Escape and Enter.
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <QColor>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include "gui/controllers/conversation_controller.h"
#include "gui/controllers/model_selector.h"
#include "gui/controllers/window_parts.h"
#include "gui/modules/agent_thread.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/settings_panel.h"
#include "shared/chat/chat_manager.h"
#include "support/gui_test_main.h"
#include "support/key_window.h"

using namespace tovalin;
using namespace tovalin::gui;

using test::KeyWindow;
using test::type;


class WindowKeysTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // What the last window left to be deleted later (its textures among them) goes before the next.
    void cleanup() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    // At start, after Ctrl+N, after a session was opened, after the rename and delete dialogs closed
    // (by Enter, by a button pressed with Enter, by Escape) and after the error dialog: what the user
    // types goes into the message box. A renamed session is renamed on the status line too.
    void theInputHasTheKeyboardWhenTheUserMeansToType() {
        KeyWindow k;
        QVERIFY(k.ready());
        QVERIFY(k.field());
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
        QVERIFY(k.types_into_input());

        const auto first = chat::ChatManager::create_session("First talk");
        chat::ChatManager::create_conversation(first.id, "user", "q", "a question");
        chat::ChatManager::create_conversation(first.id, "assistant", "", "An answer.");
        const auto second = chat::ChatManager::create_session("Second talk");
        chat::ChatManager::create_conversation(second.id, "user", "q", "another question");

        k.move_focus_away();
        QVERIFY(!k.field()->hasActiveFocus());
        QTest::keyClick(&k.view, Qt::Key_N, Qt::ControlModifier);
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
        QVERIFY(k.types_into_input());

        k.move_focus_away();
        QVERIFY(k.open(first.id));
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
        QVERIFY(k.types_into_input());
        QVERIFY2(k.w->feedback()->statusText().contains(QStringLiteral("First talk")), qPrintable(k.w->feedback()->statusText()));

        // Rename: the dialog's field has the keyboard, Enter saves, and the input has it again.
        k.move_focus_away();
        k.parts->sidebar()->renameSession(QString::fromStdString(first.id));
        QTRY_VERIFY(k.focused() && k.focused()->inherits("QQuickTextInput"));
        QTest::keyClick(&k.view, Qt::Key_A, Qt::ControlModifier);
        type(&k.view, QStringLiteral("Trip plans"));
        QTest::keyClick(&k.view, Qt::Key_Return);
        QTRY_COMPARE(k.parts->conversations()->dialogKind(), QString());
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
        QVERIFY(k.types_into_input());
        QCOMPARE(chat::ChatManager::get_session(first.id)->title, std::string("Trip plans"));
        QVERIFY2(k.w->feedback()->statusText().contains(QStringLiteral("Trip plans")), qPrintable(k.w->feedback()->statusText()));
        QVERIFY(!k.w->feedback()->statusText().contains(QStringLiteral("First talk")));

        // Delete: Escape answers it (nothing deleted) and the input has the keyboard again.
        k.parts->sidebar()->deleteSession(QString::fromStdString(second.id));
        QTRY_COMPARE(k.parts->conversations()->dialogKind(), QStringLiteral("delete_session"));
        QTRY_VERIFY(k.focused() && !k.field()->hasActiveFocus());
        QTest::keyClick(&k.view, Qt::Key_Escape);
        QTRY_COMPARE(k.parts->conversations()->dialogKind(), QString());
        QVERIFY(chat::ChatManager::get_session(second.id));
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
        QVERIFY(k.types_into_input());

        // Delete again, its red button reached with Tab and pressed with Enter.
        k.parts->sidebar()->deleteSession(QString::fromStdString(second.id));
        QTRY_COMPARE(k.parts->conversations()->dialogKind(), QStringLiteral("delete_session"));
        QQuickItem* confirm = nullptr;
        QTRY_VERIFY((confirm = k.named("sessionDialogConfirm")) != nullptr);
        for (int i = 0; i < 6 && k.focused() != confirm; ++i) QTest::keyClick(&k.view, Qt::Key_Tab);
        QCOMPARE(k.focused(), confirm);
        QTest::keyClick(&k.view, Qt::Key_Return);
        QTRY_VERIFY(!chat::ChatManager::get_session(second.id));
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
        QVERIFY(k.types_into_input());

        // The error dialog: Enter closes it, and the input has the keyboard.
        k.w->_show_error(QStringLiteral("The disk is full"));
        QTRY_VERIFY(k.focused() && !k.field()->hasActiveFocus());
        QTest::keyClick(&k.view, Qt::Key_Return);
        QTRY_VERIFY(!k.w->feedback()->errorVisible());
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
        QVERIFY(k.types_into_input());
    }

    // A command chosen from the hints, by Down and Enter or by a click, is a command: the cursor stands
    // after it, what is typed next is its argument, and Ctrl+Enter runs it. Nothing is stored and
    // nothing goes to the model.
    void aChosenCommandTakesWhatIsTypedNext_data() {
        QTest::addColumn<bool>("byClick");
        QTest::newRow("Down and Enter") << false;
        QTest::newRow("click") << true;
    }
    void aChosenCommandTakesWhatIsTypedNext() {
        QFETCH(bool, byClick);
        KeyWindow k;
        QVERIFY(k.ready());
        const auto session = chat::ChatManager::create_session("Old name");
        chat::ChatManager::create_conversation(session.id, "user", "q", "a question");
        k.parts->sidebar()->add_session(*chat::ChatManager::get_session(session.id));
        QVERIFY(k.open(session.id));
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
        QSignalSpy busy(k.w.get(), &TovalinRGUIImproved::processingChanged);

        type(&k.view, QStringLiteral("/ren"));
        QTRY_VERIFY(k.parts->hints()->visible());
        if (byClick) {
            QQuickItem* hint = nullptr;
            QTRY_VERIFY((hint = k.named("commandHint")) != nullptr);
            QTest::mouseClick(&k.view, Qt::LeftButton, {}, scene_rect(hint).center().toPoint());
        } else {
            QTest::keyClick(&k.view, Qt::Key_Down);
            QTest::keyClick(&k.view, Qt::Key_Return);
        }
        QCOMPARE(k.w->inputText(), QStringLiteral("/rename "));
        QVERIFY(!k.parts->hints()->visible());
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
        QCOMPARE(k.field()->property("cursorPosition").toInt(), 8);
        type(&k.view, QStringLiteral("Project notes"));
        QCOMPARE(k.w->inputText(), QStringLiteral("/rename Project notes"));
        QTest::keyClick(&k.view, Qt::Key_Return, Qt::ControlModifier);

        QTRY_COMPARE(chat::ChatManager::get_session(session.id)->title, std::string("Project notes"));
        QCOMPARE(chat::ChatManager::list_conversations(session.id, 100).size(), std::size_t{1});
        QCOMPARE(busy.count(), 0);
        QCOMPARE(k.w->inputText(), QString());
        QCOMPARE(k.parts->sidebar()->data(k.parts->sidebar()->index(0), SessionSidebar::TitleRole).toString(), QStringLiteral("Project notes"));
    }

    // Every question about something that cannot be undone opens with Cancel focused and its ring
    // drawn, whatever had the keyboard before (the rename field the same dialog showed last time):
    // typed letters go nowhere, Enter cancels, and the message box has the keyboard again.
    void aDestructiveConfirmationOpensOnCancel_data() {
        QTest::addColumn<QString>("what");
        for (const char* what : {"session", "session after a rename", "message", "model", "file"})
            QTest::newRow(what) << QString::fromLatin1(what);
    }
    void aDestructiveConfirmationOpensOnCancel() {
        QFETCH(QString, what);
        KeyWindow k(1280, 800);
        QVERIFY(k.ready());
        const auto session = chat::ChatManager::create_session("Keep me");
        const auto message = chat::ChatManager::create_conversation(session.id, "user", "q", "a question");
        const auto file = k.env.root() / "workspace" / "notes.txt";
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "keep";
        ModelSelector* selector = k.w->modelSelector();

        std::function<void()> ask;
        std::function<bool()> answered;
        std::function<bool()> kept;
        const char* cancel_name = "sessionDialogCancel";
        ConversationController* conversations = k.parts->conversations();
        if (what.startsWith(QLatin1String("session"))) {
            if (what.contains(QLatin1String("rename"))) {
                // The rename dialog opens with the old name selected, so that typing replaces it.
                k.parts->sidebar()->renameSession(QString::fromStdString(session.id));
                QTRY_VERIFY(k.focused() && k.focused()->inherits("QQuickTextInput"));
                QTRY_COMPARE(k.focused()->property("selectedText").toString(), QStringLiteral("Keep me"));
                QTest::keyClick(&k.view, Qt::Key_Escape);
                QTRY_COMPARE(conversations->dialogKind(), QString());
            }
            ask = [&]() { k.parts->sidebar()->deleteSession(QString::fromStdString(session.id)); };
            answered = [&]() { return conversations->dialogKind().isEmpty(); };
            kept = [&]() { return chat::ChatManager::get_session(session.id).has_value(); };
        } else if (what == QLatin1String("message")) {
            ask = [&]() { conversations->on_delete_conversation(message.id); };
            answered = [&]() { return conversations->dialogKind().isEmpty(); };
            kept = [&]() { return chat::ChatManager::get_conversation(message.id).has_value(); };
        } else if (what == QLatin1String("model")) {
            cancel_name = "modelDeleteCancel";
            ask = [&]() { selector->requestDelete(QStringLiteral("c")); };
            answered = [&]() { return selector->pendingDelete().isEmpty(); };
            kept = [&]() { return selector->state().available_profiles.size() == 3; };
        } else {
            cancel_name = "fileDeleteCancel";
            if (!k.view.rootObject()->property("drawerOpen").toBool()) QMetaObject::invokeMethod(k.view.rootObject(), "toggleDrawer");
            QObject* dialog = nullptr;
            QTRY_VERIFY((dialog = k.view.rootObject()->findChild<QObject*>(QStringLiteral("fileDeleteDialog"))) != nullptr);
            QQuickItem* drawer = k.named("workspaceDrawer");
            QVERIFY(drawer);
            drawer->setProperty("menuPath", QString::fromStdString(file.string()));
            ask = [dialog]() { QMetaObject::invokeMethod(dialog, "open"); };
            answered = [dialog]() { return !dialog->property("visible").toBool(); };
            kept = [file]() { return std::filesystem::exists(file); };
        }

        for (int round = 0; round < 2; ++round) {
            ask();
            QQuickItem* cancel = nullptr;
            QTRY_VERIFY((cancel = k.named(cancel_name)) != nullptr);
            QTRY_VERIFY2(k.focused() == cancel, qPrintable(k.where()));
            QTRY_VERIFY(cancel->property("visualFocus").toBool());
            QQuickItem* ring = k.named("focusRing");
            QVERIFY(ring && ring->parentItem() == cancel);
            type(&k.view, QStringLiteral("xy"));
            QCOMPARE(k.focused(), cancel);
            QTest::keyClick(&k.view, Qt::Key_Return);
            QTRY_VERIFY(answered());
            QVERIFY(kept());
            QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
            QVERIFY(k.types_into_input());
        }
        // The other answer takes Tab, then Enter.
        ask();
        QTRY_VERIFY(k.focused() && k.focused()->objectName() == QLatin1String(cancel_name));
        QTest::keyClick(&k.view, Qt::Key_Tab);
        QVERIFY(k.focused() && k.focused()->inherits("QQuickAbstractButton"));
        QTest::keyClick(&k.view, Qt::Key_Return);
        QTRY_VERIFY(answered());
        QTRY_VERIFY(!kept());
    }

    // The stop button hides once the reply has stopped: the keyboard it had goes to the message box,
    // and what the user types next is there.
    void aControlThatHidesHandsTheKeyboardToTheInput() {
        KeyWindow k;
        QVERIFY(k.ready());
        auto agent = std::dynamic_pointer_cast<test::ScriptedAgent>(k.w->agent());
        QVERIFY(agent);
        agent->script = test::Scripts().direct("Hello");
        agent->script.back().gated = true;
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
        type(&k.view, QStringLiteral("hi"));
        QTest::keyClick(&k.view, Qt::Key_Return, Qt::ControlModifier);
        QTRY_VERIFY(k.w->is_processing);
        QQuickItem* stop = nullptr;
        QTRY_VERIFY((stop = k.named("stopButton")) != nullptr);
        for (int i = 0; i < 4 && k.focused() != stop; ++i) QTest::keyClick(&k.view, Qt::Key_Tab);
        QCOMPARE(k.focused(), stop);
        QTest::keyClick(&k.view, Qt::Key_Return);
        QTRY_VERIFY(!k.w->is_processing);
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
        QVERIFY(k.types_into_input());
    }

    // The session list is one stop of the Tab order: Up and Down go from card to card, Enter opens
    // the session, the menu key opens its menu; a cut title is read whole in the card's tip.
    void theSessionListIsOneTabStop() {
        KeyWindow k(1280, 800);
        QVERIFY(k.ready());
        std::vector<std::string> ids;
        for (const char* title : {"First", "Second", "A title far too long for the narrow sidebar to show"}) {
            const auto session = chat::ChatManager::create_session(title);
            chat::ChatManager::create_conversation(session.id, "user", "q", "hello");
            k.parts->sidebar()->add_session(*chat::ChatManager::get_session(session.id));
            ids.push_back(session.id);
        }
        QQuickItem* new_chat = k.named("newChatButton");
        QVERIFY(new_chat);
        new_chat->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(&k.view, Qt::Key_Tab);
        QQuickItem* first = k.focused();
        QVERIFY2(first && first->property("sessionId").isValid(), qPrintable(k.where()));
        QTest::keyClick(&k.view, Qt::Key_Tab);
        QVERIFY2(k.focused() && !k.focused()->property("sessionId").isValid(), qPrintable(k.where()));
        QTest::keyClick(&k.view, Qt::Key_Backtab);
        QCOMPARE(k.focused(), first);

        // The newest first: Down twice reaches "First", Up goes back.
        QTest::keyClick(&k.view, Qt::Key_Down);
        QTest::keyClick(&k.view, Qt::Key_Down);
        QCOMPARE(k.focused()->property("sessionId").toString(), QString::fromStdString(ids[0]));
        QTest::keyClick(&k.view, Qt::Key_Down);  // the last card stays
        QCOMPARE(k.focused()->property("sessionId").toString(), QString::fromStdString(ids[0]));
        QTest::keyClick(&k.view, Qt::Key_Up);
        QCOMPARE(k.focused()->property("sessionId").toString(), QString::fromStdString(ids[1]));
        QTest::keyClick(&k.view, Qt::Key_Up);
        QCOMPARE(k.focused(), first);
        QQuickItem* title = nullptr;
        for (QQuickItem* item : all_items(first))
            if (item->objectName() == QLatin1String("sessionTitle")) title = item;
        QVERIFY(title && title->property("truncated").toBool());
        // The tip: a popup that shows the whole title.
        QTRY_VERIFY([&]() {
            for (QQuickItem* item : all_items(k.view.contentItem())) {
                if (!item->inherits("QQuickPopupItem") || !item->isVisible()) continue;
                for (QQuickItem* inner : all_items(item))
                    if (inner->property("text").toString() == title->property("text").toString()) return true;
            }
            return false;
        }());

        // One Tab stop from any card, the one reached last.
        QTest::keyClick(&k.view, Qt::Key_Down);
        QQuickItem* second = k.focused();
        new_chat->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(&k.view, Qt::Key_Tab);
        QCOMPARE(k.focused(), second);

        QTest::keyClick(&k.view, Qt::Key_Menu);
        QQuickItem* menu = nullptr;
        QTRY_VERIFY((menu = k.shown_menu()) != nullptr);
        QTest::keyClick(&k.view, Qt::Key_Escape);
        QTRY_VERIFY(!menu->isVisible());

        second->forceActiveFocus(Qt::TabFocusReason);
        QSignalSpy shown(k.parts->conversations(), &ConversationController::sessionShown);
        QTest::keyClick(&k.view, Qt::Key_Return);
        QVERIFY(!shown.isEmpty() || shown.wait(10000));
        QCOMPARE(k.w->current_session_id.value_or(""), ids[1]);
    }

    // A control of a message reached with Tab, below or above the part of the chat in view, is
    // brought into view.
    void aControlReachedWithTabIsScrolledIntoView() {
        KeyWindow k(800, 600);
        QVERIFY(k.ready());
        const auto session = chat::ChatManager::create_session("code");
        // Each answer a code box taller than the view: at the end, the last box's copy button (at its
        // top) lies above the view while the box shows.
        std::string code;
        for (int line = 0; line < 60; ++line) code += "print(" + std::to_string(line) + ")\n";
        for (int i = 0; i < 3; ++i) {
            chat::ChatManager::create_conversation(session.id, "user", "q", "question " + std::to_string(i));
            chat::ChatManager::create_conversation(session.id, "assistant", "", "Answer:\n\n```python\n" + code + "```\n");
        }
        QQuickItem* list = k.open_long(session.id);
        QVERIFY(list);
        const auto in_view = [&](QQuickItem* item) {
            const QRectF r = scene_rect(item);
            const QRectF v = scene_rect(list);
            return r.top() >= v.top() - 0.5 && r.bottom() <= v.bottom() + 0.5;
        };
        // The view moved by the user (Ctrl+Home) so that a copy button in it lies half above its top.
        QTest::keyClick(&k.view, Qt::Key_Home, Qt::ControlModifier);
        QTRY_VERIFY(list->property("atYBeginning").toBool());
        QQuickItem* out = nullptr;
        QTRY_VERIFY([&]() {
            for (QQuickItem* item : all_items(list))
                if (item->objectName() == QLatin1String("copyButton") && item->isVisible() && in_view(item)) out = item;
            return out != nullptr;
        }());
        list->setProperty("contentY", list->property("contentY").toDouble() + scene_rect(out).top() - scene_rect(list).top() + 14);
        QTRY_VERIFY(out->isVisible() && !in_view(out));
        out->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(in_view(out));
        QVERIFY(!list->property("following").toBool());
        // From the message box, Ctrl+End goes back to the end, and the list follows it again.
        k.field()->forceActiveFocus();
        QTest::keyClick(&k.view, Qt::Key_End, Qt::ControlModifier);
        QTRY_VERIFY(list->property("atYEnd").toBool());
        QVERIFY(list->property("following").toBool());
    }

    // The window opens at a size that fits the screen's free area, frame and all.
    void theFirstSizeFitsTheScreen() {
        struct Case {
            QSize available;
            QSize expected;
        };
        const Case cases[] = {
            {{1920, 1050}, {1200, 800}},
            {{1366, 738}, {1200, 678}},
            {{800, 600}, {760, 540}},
            {{0, 0}, {1200, 800}},
        };
        for (const auto& c : cases) QCOMPARE(first_window_size(c.available), c.expected);
    }

    // The model menu from the keyboard: Space on the model button opens it with the keyboard on the
    // active profile; the arrows move, Enter switches the profile and closes it; its controls come
    // right after the button in the Tab order and Tab past the last goes on beyond the button; Escape
    // closes it (it is no popup: the window's key rules do).
    void theModelMenuIsUsedByKeys() {
        KeyWindow k(1280, 800, /*settings=*/true);
        QVERIFY(k.ready());
        ModelSelector* selector = k.w->modelSelector();
        QQuickItem* button = k.named("modelSelectorButton");
        QVERIFY(button);
        QCOMPARE(selector->currentProfile(), QStringLiteral("a"));

        button->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(&k.view, Qt::Key_Space);
        QTRY_VERIFY(selector->menuOpen());
        QQuickItem* profiles = nullptr;
        QTRY_VERIFY((profiles = k.named("modelMenuProfiles")) != nullptr);
        QTRY_VERIFY(profiles->hasActiveFocus());
        QCOMPARE(profiles->property("currentIndex").toInt(), 0);
        QTest::keyClick(&k.view, Qt::Key_Down);
        QCOMPARE(profiles->property("currentIndex").toInt(), 1);
        QTest::keyClick(&k.view, Qt::Key_Return);
        QTRY_COMPARE(selector->currentProfile(), QStringLiteral("b"));
        QTRY_VERIFY(!selector->menuOpen());
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));

        // Escape closes it, the keyboard back in the input.
        button->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(&k.view, Qt::Key_Enter);
        QTRY_VERIFY(selector->menuOpen());
        QTRY_VERIFY(profiles->hasActiveFocus());
        QTest::keyClick(&k.view, Qt::Key_Escape);
        QTRY_VERIFY(!selector->menuOpen());
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
        QCOMPARE(selector->currentProfile(), QStringLiteral("b"));

        // The Tab order: the button, the menu's search, add, edit, the profiles, the settings entry,
        // then what follows the button (the menu closes as the keyboard leaves it).
        button->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(&k.view, Qt::Key_Tab);
        const QQuickItem* after_button = k.focused();
        QVERIFY(after_button && after_button != button);
        // Opened with the pointer (as its click does) while the button has the keyboard: Tab goes on
        // into the menu.
        button->forceActiveFocus(Qt::TabFocusReason);
        k.view.rootObject()->setProperty("menuByKeyboard", false);
        selector->toggleMenu(1280, 800);
        QTRY_VERIFY(selector->menuOpen());
        QCOMPARE(k.focused(), button);
        QQuickItem* menu = k.named("modelSelectorMenu");
        QVERIFY(menu);
        const auto inside = [menu](const QQuickItem* item) {
            for (const QQuickItem* at = item; at; at = at->parentItem())
                if (at == menu) return true;
            return false;
        };
        QTest::keyClick(&k.view, Qt::Key_Tab);
        QVERIFY(k.focused() && k.focused()->inherits("QQuickTextInput") && inside(k.focused()));
        QTest::keyClick(&k.view, Qt::Key_Backtab);
        QCOMPARE(k.focused(), button);
        QTRY_VERIFY(!selector->menuOpen());  // the keyboard left it
        k.view.rootObject()->setProperty("menuByKeyboard", false);
        selector->toggleMenu(1280, 800);
        QTRY_VERIFY(selector->menuOpen());
        QCOMPARE(k.focused(), button);
        int stops = 0;
        QStringList walked;
        QTest::keyClick(&k.view, Qt::Key_Tab);
        const auto in_profiles = [profiles](const QQuickItem* item) {
            for (const QQuickItem* at = item; at; at = at->parentItem())
                if (at == profiles) return true;
            return false;
        };
        while (stops < 10 && k.focused() && inside(k.focused())) {
            const QQuickItem* at = k.focused();
            walked << (in_profiles(at) ? QStringLiteral("profiles")
                       : at->inherits("QQuickTextInput") ? QStringLiteral("search")
                       : at->inherits("QQuickAbstractButton") ? QStringLiteral("button")
                                                                : at->objectName());
            ++stops;
            QTest::keyClick(&k.view, Qt::Key_Tab);
        }
        // (Add and the settings entry are there where the window can open the settings.)
        QStringList expected{QStringLiteral("search")};
        if (k.w->settingsAvailable()) expected << QStringLiteral("button");
        expected << QStringLiteral("button") << QStringLiteral("profiles");
        if (k.w->settingsAvailable()) expected << QStringLiteral("modelMenuSettings");
        QCOMPARE(walked, expected);
        QCOMPARE(k.focused(), after_button);
        QTRY_VERIFY(!selector->menuOpen());

        // Space on the settings entry opens the model settings.
        if (!k.w->settingsAvailable()) return;
        button->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(&k.view, Qt::Key_Space);
        QTRY_VERIFY(selector->menuOpen());
        QQuickItem* settings = k.named("modelMenuSettings");
        QVERIFY(settings);
        settings->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(&k.view, Qt::Key_Space);
        QTRY_VERIFY(!selector->menuOpen());
        QTRY_VERIFY(k.page.settingsDialog() && qobject_cast<SettingsPanel*>(k.page.settingsDialog())->open());
        QCOMPARE(qobject_cast<SettingsPanel*>(k.page.settingsDialog())->current_category(), std::string("llm"));
    }

    // The settings dialog from the keyboard: its categories are reached with Tab, Up and Down move
    // between them and Enter or Space opens one; Tab goes on into the page's controls; Escape closes
    // the dialog and the input has the keyboard again.
    void theSettingsCategoriesAreReachedByKeys() {
        KeyWindow k(1280, 800, /*settings=*/true);
        QVERIFY(k.ready());
        k.w->_show_settings();
        auto* panel = qobject_cast<SettingsPanel*>(k.page.settingsDialog());
        QVERIFY(panel);
        // It opens with the keyboard on the category shown, whose ring shows on its blue.
        QTRY_VERIFY2(k.focused() && k.focused()->objectName() == QLatin1String("settingsCategory"), qPrintable(k.where()));
        QQuickItem* first = k.focused();
        QQuickItem* ring = k.named("focusRing");
        QVERIFY(ring && ring->parentItem() == first);
        QCOMPARE(ring->property("border").value<QObject*>()->property("color").value<QColor>(), QColor(Qt::white));
        const QVariantList categories = panel->categories();
        QVERIFY(categories.size() >= 3);
        // Down twice, Up once: on the second category, which Enter opens.
        QTest::keyClick(&k.view, Qt::Key_Down);
        QTest::keyClick(&k.view, Qt::Key_Down);
        QTest::keyClick(&k.view, Qt::Key_Up);
        QCOMPARE(k.focused()->objectName(), QStringLiteral("settingsCategory"));
        QVERIFY(k.focused() != first);
        QTest::keyClick(&k.view, Qt::Key_Return);
        const std::string second = categories[1].toMap()["key"].toString().toStdString();
        QTRY_COMPARE(panel->current_category(), second);
        // Space on the last one.
        for (int i = 0; i < categories.size(); ++i) QTest::keyClick(&k.view, Qt::Key_Down);
        QTest::keyClick(&k.view, Qt::Key_Space);
        QTRY_COMPARE(panel->current_category(), categories.last().toMap()["key"].toString().toStdString());
        // Tab leaves the categories for the page's controls, and none of them holds it.
        QTest::keyClick(&k.view, Qt::Key_Tab);
        QStringList keys;
        for (const auto& c : categories) keys << c.toMap()["key"].toString();
        QVERIFY2(k.focused() && k.focused()->objectName() != QLatin1String("settingsCategory"),
                 qPrintable(keys.join(QLatin1Char(',')) + QStringLiteral(": ") + k.where() +
                            (k.focused() == first ? QStringLiteral(" (first)") : QStringLiteral(" (other)")) +
                            QString::fromStdString(panel->current_category()) + panel->pageKind()));
        QSet<QQuickItem*> reached;
        for (int i = 0; i < 12; ++i) {
            reached.insert(k.focused());
            QTest::keyClick(&k.view, Qt::Key_Tab);
            QVERIFY(k.focused());
        }
        QVERIFY2(reached.size() >= 3, qPrintable(k.where()));

        // On the Models page each field reached with Tab is in view, also those below the page's fold.
        QTest::keyClick(&k.view, Qt::Key_Escape);
        QTRY_VERIFY(!panel->open());
        k.w->_show_settings_with_category(QStringLiteral("llm"));
        panel = qobject_cast<SettingsPanel*>(k.page.settingsDialog());
        QTRY_VERIFY(panel && panel->open() && panel->pageKind() == QStringLiteral("llm"));
        int fields = 0;
        for (int i = 0; i < 40; ++i) {
            QTest::keyClick(&k.view, Qt::Key_Tab);
            QQuickItem* at = k.focused();
            if (!at || !at->inherits("QQuickTextInput")) continue;
            ++fields;
            QQuickItem* flick = at->parentItem();
            while (flick && !flick->inherits("QQuickFlickable")) flick = flick->parentItem();
            QVERIFY(flick);
            QVERIFY2(scene_rect(at).top() >= scene_rect(flick).top() - 0.5 && scene_rect(at).bottom() <= scene_rect(flick).bottom() + 0.5,
                     qPrintable(QStringLiteral("%1..%2 in %3..%4").arg(scene_rect(at).top()).arg(scene_rect(at).bottom())
                                    .arg(scene_rect(flick).top()).arg(scene_rect(flick).bottom())));
        }
        QVERIFY(fields >= 6);

        // A changed value is saved as its field is left, and the page made again: the keyboard is on
        // the field Tab went to, not lost.
        QQuickItem* model_field = nullptr;
        for (int i = 0; i < 40 && !model_field; ++i) {
            QTest::keyClick(&k.view, Qt::Key_Tab);
            QQuickItem* at = k.focused();
            if (at && at->inherits("QQuickTextInput") && at->property("text").toString() == QStringLiteral("model-a")) model_field = at;
        }
        QVERIFY(model_field);
        QTest::keyClick(&k.view, Qt::Key_End);
        type(&k.view, QStringLiteral("x"));
        QTest::keyClick(&k.view, Qt::Key_Tab);
        QTRY_COMPARE(QString::fromStdString(k.env.config().llm().current()->model), QStringLiteral("model-ax"));
        QTRY_VERIFY2(k.focused() && k.focused()->inherits("QQuickTextInput") && k.focused()->isVisible() &&
                         k.focused()->property("text").toString() != QStringLiteral("model-ax"),
                     qPrintable(k.where()));
        QQuickItem* next = k.focused();
        QTest::keyClick(&k.view, Qt::Key_Tab);
        QVERIFY(k.focused() != next);
        QTest::keyClick(&k.view, Qt::Key_Escape);
        QTRY_VERIFY(!panel->open());
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
        QVERIFY(k.types_into_input());
    }

    // The delete-model confirmation answers Escape (nothing deleted), and is shown again next time;
    // its confirm button pressed with Enter deletes.
    void theModelDeleteConfirmationAnswersEscapeAndEnter() {
        KeyWindow k;
        QVERIFY(k.ready());
        ModelSelector* selector = k.w->modelSelector();
        for (int round = 0; round < 2; ++round) {
            selector->requestDelete(QStringLiteral("c"));
            QTRY_VERIFY(k.focused() && !k.field()->hasActiveFocus());
            QTest::keyClick(&k.view, Qt::Key_Escape);
            QTRY_COMPARE(selector->pendingDelete(), QString());
            QCOMPARE(selector->state().available_profiles.size(), std::size_t{3});
            QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
        }
        selector->requestDelete(QStringLiteral("c"));
        QTRY_VERIFY(k.focused() && k.focused()->objectName() == QLatin1String("modelDeleteCancel"));
        // Cancel has the keyboard; confirm is the next.
        QTest::keyClick(&k.view, Qt::Key_Tab);
        QVERIFY(k.focused() && k.focused()->inherits("QQuickAbstractButton"));
        QTRY_VERIFY(k.focused()->property("text").toString() == QStringLiteral("Confirm"));
        QTest::keyClick(&k.view, Qt::Key_Return);
        QTRY_COMPARE(selector->state().available_profiles.size(), std::size_t{2});
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
    }

    // Page Up and Page Down in the message box scroll the chat a page at a time, Ctrl+Home and
    // Ctrl+End go to its ends; the input keeps the keyboard and its text.
    void pageKeysScrollTheChatFromTheInput() {
        KeyWindow k(800, 600);
        QVERIFY(k.ready());
        const auto session = chat::ChatManager::create_session("long");
        for (int i = 0; i < 30; ++i) {
            chat::ChatManager::create_conversation(session.id, "user", "q", "question " + std::to_string(i));
            std::string answer;
            for (int line = 0; line < 8; ++line) answer += "Line " + std::to_string(line) + " of answer " + std::to_string(i) + ".\n\n";
            chat::ChatManager::create_conversation(session.id, "assistant", "", answer);
        }
        // Only once it stands at its end, laid out, is there a page to go up by.
        QQuickItem* list = k.open_long(session.id);
        QVERIFY(list);
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
        k.w->setInputText(QStringLiteral("draft"));
        const double end = list->property("contentY").toDouble();

        QTest::keyClick(&k.view, Qt::Key_PageUp);
        const double up = list->property("contentY").toDouble();
        QVERIFY2(up < end - list->height() / 2, qPrintable(QStringLiteral("%1 -> %2").arg(end).arg(up)));
        QVERIFY(!list->property("following").toBool());
        QTest::keyClick(&k.view, Qt::Key_PageUp);
        QVERIFY(list->property("contentY").toDouble() < up - list->height() / 2);
        QTest::keyClick(&k.view, Qt::Key_PageDown);
        QCOMPARE(list->property("contentY").toDouble(), up);
        QTest::keyClick(&k.view, Qt::Key_Home, Qt::ControlModifier);
        QTRY_VERIFY2(list->property("atYBeginning").toBool(),
                     qPrintable(QStringLiteral("contentY %1 originY %2").arg(list->property("contentY").toDouble()).arg(list->property("originY").toDouble())));
        QTest::keyClick(&k.view, Qt::Key_End, Qt::ControlModifier);
        QTRY_VERIFY(list->property("atYEnd").toBool());
        QVERIFY(list->property("following").toBool());
        QVERIFY(k.field()->hasActiveFocus());
        QCOMPARE(k.w->inputText(), QStringLiteral("draft"));
    }

    // A session's ⋮ menu opened with Space opens under its button, not where the pointer lies.
    void aSessionMenuOpenedByKeysOpensAtItsButton() {
        KeyWindow k(1280, 800);
        QVERIFY(k.ready());
        const auto session = chat::ChatManager::create_session("Menu talk");
        chat::ChatManager::create_conversation(session.id, "user", "q", "hello");
        k.parts->sidebar()->add_session(*chat::ChatManager::get_session(session.id));
        QQuickItem* button = nullptr;
        QTRY_VERIFY((button = k.named("sessionMenuButton")) != nullptr);
        // The card has the keyboard; its menu key opens the menu.
        QQuickItem* card = button;
        while (card && !card->property("sessionId").isValid()) card = card->parentItem();
        QVERIFY(card);
        card->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(&k.view, Qt::Key_Menu);
        QQuickItem* menu = nullptr;
        QTRY_VERIFY((menu = k.shown_menu()) != nullptr);
        const QRectF at = scene_rect(button);
        QTRY_VERIFY(scene_rect(menu).top() >= at.top() && scene_rect(menu).top() <= at.bottom() + 8);
        QVERIFY(scene_rect(menu).left() < at.right() && scene_rect(menu).right() > at.left() - 200);
        QTest::keyClick(&k.view, Qt::Key_Escape);
        QTRY_VERIFY(!menu->isVisible());
    }

    // The add-profile form in a short window: a margin around it, its fields scrolling above its
    // buttons, and a field reached with Tab scrolled into view, never under the buttons.
    void theAddProfileFormScrollsInAShortWindow_data() {
        QTest::addColumn<int>("height");
        QTest::newRow("800x600") << 600;
        QTest::newRow("800x540") << 540;
        QTest::newRow("800x500") << 500;
    }
    void theAddProfileFormScrollsInAShortWindow() {
        QFETCH(int, height);
        KeyWindow k(800, height, /*settings=*/true);
        QVERIFY(k.ready());
        k.w->_add_model_profile();
        QQuickItem* scroll = nullptr;
        QTRY_VERIFY((scroll = k.named("addProfileScroll")) != nullptr);
        QQuickItem* form = scroll->parentItem();
        QTRY_VERIFY(form->opacity() == 1.0 && k.focused() && k.focused()->inherits("QQuickTextInput"));
        const QRectF box = scene_rect(form);
        QVERIFY2(box.top() >= 12 && box.bottom() <= height - 12, qPrintable(QStringLiteral("%1..%2").arg(box.top()).arg(box.bottom())));
        QQuickItem* footer = form->property("footer").value<QQuickItem*>();
        QVERIFY(footer);
        const QRectF view = scene_rect(scroll);
        for (int field = 1; field < 7; ++field) {
            QTest::keyClick(&k.view, Qt::Key_Tab);
            QQuickItem* at = k.focused();
            QVERIFY(at && at->inherits("QQuickTextInput"));
            const QRectF r = scene_rect(at);
            QTRY_VERIFY2(scene_rect(at).top() >= view.top() - 0.5 && scene_rect(at).bottom() <= view.bottom() + 0.5,
                         qPrintable(QStringLiteral("field %1 at %2..%3, view %4..%5").arg(field).arg(r.top()).arg(r.bottom()).arg(view.top()).arg(view.bottom())));
            QVERIFY(scene_rect(at).bottom() <= scene_rect(footer).top());
        }
        QTest::keyClick(&k.view, Qt::Key_Escape);
        QTRY_VERIFY(!k.named("addProfileScroll"));
        QTRY_VERIFY2(k.field()->hasActiveFocus(), qPrintable(k.where()));
    }

    // The meter's scale is the active profile's from the first frame, and follows a profile switch.
    void theMeterShowsTheProfilesWindowFromTheStart() {
        test::TestEnvironment env;
        WindowServices services;
        install_window_parts(services, {});
        auto w = env.window(std::make_shared<test::ScriptedAgent>(), std::move(services));
        const auto budget = env.config().llm().current()->input_budget();
        QCOMPARE(w->feedback()->tokenText(), QStringLiteral("0 / %1").arg(budget));
        w->modelSelector()->selectProfile(QStringLiteral("b"));
        const auto budget_b = env.config().llm().current()->input_budget();
        QCOMPARE(w->feedback()->tokenText(), QStringLiteral("0 / %1").arg(budget_b));

        // An empty chat counts what its first request carries before the user's words: the agent's
        // prompt (an agent that keeps its own context says how much).
        auto* agent = dynamic_cast<test::ScriptedAgent*>(w->agent().get());
        QVERIFY(agent);
        agent->next_tokens = 1800;
        WindowParts::of(*w)->conversations()->on_new_chat();
        QTRY_COMPARE(w->feedback()->tokenText(), QStringLiteral("1800 / %1").arg(budget_b));
        QCOMPARE(w->total_tokens, std::int64_t{1800});

        // Deleting the session shown leaves a new chat, counted as one.
        ConversationController* conversations = WindowParts::of(*w)->conversations();
        conversations->create_user_conversation("hello");
        QVERIFY(w->current_session_id);
        agent->next_tokens = 2500;
        conversations->count_meter();
        QTRY_COMPARE(w->total_tokens, std::int64_t{2500});
        agent->next_tokens = 1800;
        conversations->on_delete_session(*w->current_session_id);
        QVERIFY(conversations->confirmDialog());
        QVERIFY(!w->current_session_id);
        QTRY_COMPARE(w->feedback()->tokenText(), QStringLiteral("1800 / %1").arg(budget_b));
    }
};

TOVALIN_GUI_TEST_MAIN(WindowKeysTest)
#include "window_keys_qtest.moc"
