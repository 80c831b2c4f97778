// What the user types: the hint pop-up's filter, the key rules with an injected clock, and the text of
// every slash command, with a fake Feishu bridge module and a fake skill catalogue on the window's
// agent loop.
#include <atomic>
#include <memory>

#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QWindow>
#include <QtTest/QtTest>

#include "bootstrap.h"
#include "gui/controllers/window_parts.h"
#include "gui/modules/im_services.h"
#include "gui/i18n/i18n.h"
#include "shared/chat/chat_manager.h"
#include "support/gui_test_main.h"
#include "support/window_fixture.h"

using namespace tovalin;
using namespace tovalin::gui;

namespace {

// Stands in for the skill catalogue: discover() gives the current list, while reload() adds one
// name first, so FakeCatalog(35) reports 36 names after one reload.
class FakeCatalog : public SkillCatalog {
public:
    explicit FakeCatalog(int n) {
        for (int i = 0; i < n; ++i) names.push_back("skill-" + std::to_string(i));
    }
    boost::asio::awaitable<std::vector<std::string>> discover() override { co_return names; }
    boost::asio::awaitable<std::vector<std::string>> reload() override {
        // Counted before the name is built, so the first reload adds "skill-added-1".
        ++reloads;
        names.push_back("skill-added-" + std::to_string(reloads));
        co_return names;
    }
    std::vector<std::string> names;
    // Atomic because the reload coroutine may run on another thread than the test that reads the
    // count.
    std::atomic<int> reloads{0};
};

// Only has to exist so that make_llm can return a model; reloading its configuration does nothing.
class NullModel : public ModelClient {
public:
    void reload_config() override {}
};

// Reports itself as running from the start; the tests decide whether a bridge exists by what their
// im_services() functions return.
class FakeBridge : public IMBridgeBase {
public:
    bool is_running() const override { return running; }
    std::atomic<bool> running{true};
};

// A complete window in a temporary environment, with a clock the test moves by hand and an exit
// that is only counted. The members are destroyed in reverse order, so env outlives the window
// that was built in it.
struct Fixture {
    test::TestEnvironment env;
    std::unique_ptr<TovalinRGUIImproved> w;
    WindowParts* parts = nullptr;
    // Held by shared_ptr because the clock function given to the window keeps its own reference:
    // now is destroyed before w, and the double must still be there if the window asks for the
    // time while closing.
    std::shared_ptr<double> now = std::make_shared<double>(100.0);
    int exits = 0;

    // A negative count hands the window a scripted agent directly and skips initialize(), which
    // leaves it without a skill catalogue. Zero or more passes no agent and lets the factories
    // make model, catalogue and agent during initialize(); 0 therefore still means an initialised
    // window, with an empty catalogue.
    explicit Fixture(int skills = -1, ContextCompactor compactor = {}) {
        WindowServices services;
        if (skills >= 0) {
            services.factories.make_llm = []() { return std::make_shared<NullModel>(); };
            services.factories.make_skill_gateway = [skills]() { return std::make_shared<FakeCatalog>(skills); };
            services.factories.make_agent = [](std::shared_ptr<SkillCatalog>) { return std::make_shared<test::ScriptedAgent>(); };
        }
        WindowPartsOptions options;
        options.workspace = env.root() / "workspace";
        options.compactor = std::move(compactor);
        auto clock = now;
        options.key_clock = [clock]() { return *clock; };
        // Replaces the real process exit by a counter, so the tests of Ctrl+Q and /exit can go on
        // and check that it happened once.
        options.events.end_process = [this](int) { ++exits; };
        options.events.exit_wait_ms = 0;
        // Has to come before env.window(), which takes services by move; the window would
        // otherwise be built without the parts installed here.
        install_window_parts(services, options);
        w = env.window(skills >= 0 ? nullptr : std::make_shared<test::ScriptedAgent>(), std::move(services));
        parts = WindowParts::of(*w);
        if (skills >= 0) {
            // The spy is connected before initialize() starts, so the signal cannot be emitted
            // unseen. A timeout does not fail the test here; a test that depends on the result can
            // check initialized() itself.
            QSignalSpy ready(w.get(), &TovalinRGUIImproved::initializationFinished);
            w->initialize();
            ready.wait(5000);
        }
    }
    // The text of the last system message in the chat.
    QString last() {
        // Takes the final row whatever its role, so a command's answer must be the newest row when
        // this is called. An empty chat gives an empty string.
        const auto& rows = w->chat()->rows();
        return rows.empty() ? QString() : rows.back().message.text;
    }
    // For commands that put their answer in the chat before handle_command() returns. One that
    // answers later would make this return the previous row.
    QString run(const std::string& command) {
        parts->commands().handle_command(command);
        return last();
    }
    // For commands that finish in a coroutine. QSignalSpy::wait() only notices signals emitted
    // after it begins, so a command that completes inside handle_command() would sit out the full
    // five seconds; use run() for those.
    QString run_async(const std::string& command) {
        QSignalSpy finished(&parts->commands(), &CommandController::commandFinished);
        parts->commands().handle_command(command);
        finished.wait(5000);
        return last();
    }
    // Asks the key rules directly, without a Qt event. True means the rule took the key, false
    // that it is left to the text area.
    bool key(Key k, bool ctrl = false) { return parts->keyboard().rules().on_keyboard({k, ctrl, false}); }
};

}  // namespace

// Qt Test runs each private slot as a test, except cleanup(). Every test builds its own window, so
// what they share is process-wide: the IM services, the bridge flag, the language and the stored
// chat state.
class CommandsKeysTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each test, also after a failed one. Without it, fake bridge
    // functions, a raised bridge flag or the Chinese texts would leak into the next test, whose
    // expected answers are mostly English.
    void cleanup() {
        im_services() = {};
        app::_feishu_bridge_started = false;
        QVERIFY(set_language("en-US", false));
    }

    void hintsFilterOnTheWholeInputInTableOrder() {
        Fixture f;
        auto& hints = *f.parts->hints();
        hints.on_input_change(QStringLiteral("/"));
        QVERIFY(hints.visible());
        // The bare slash matches the whole hint table, so adding or removing a hint changes this
        // number.
        QCOMPARE(hints.filtered_commands().size(), std::size_t{15});
        hints.on_input_change(QStringLiteral("/re"));
        // Table order, not alphabetical order, which would put /reload first and /reset last.
        QCOMPARE(hints.filtered_commands(), (std::vector<std::string>{"/reset", "/reload", "/rename"}));
        // Each input hides the pop-up for its own reason: text after a space that no entry begins
        // with, an unknown command, no slash, nothing typed, and upper case. The filter is
        // case-sensitive, although handle_command() accepts /SAVE.
        for (const char* text : {"/feishu st", "/xyz", "hello", "", "/RE"}) {
            hints.on_input_change(QString::fromUtf8(text));
            QVERIFY2(!hints.visible(), text);
            QVERIFY(hints.filtered_commands().empty());
        }
    }

    void arrowsWrapAndEnterChoosesTheHighlightedHint() {
        Fixture f;
        auto& hints = *f.parts->hints();
        hints.on_input_change(QStringLiteral("/re"));
        // With three matches and nothing highlighted, Up goes to the last row, index 2, and the
        // list scrolls to it; Down from there wraps to 0.
        QVERIFY(f.key(Key::ArrowUp));
        QCOMPARE(hints.selectedIndex(), 2);
        QCOMPARE(hints.scrollOffset(), 64);
        QVERIFY(f.key(Key::ArrowDown));
        QCOMPARE(hints.selectedIndex(), 0);
        // Typing again drops the highlight, even when the text is the same. The next Down
        // therefore lands on 0 and not on 1, and three more go 1, 2 and back to 0.
        hints.on_input_change(QStringLiteral("/re"));
        QVERIFY(f.key(Key::ArrowDown));
        QCOMPARE(hints.selectedIndex(), 0);
        QVERIFY(f.key(Key::ArrowDown));
        QVERIFY(f.key(Key::ArrowDown));
        QVERIFY(f.key(Key::ArrowDown));
        QCOMPARE(hints.selectedIndex(), 0);
        // Enter with a highlighted row chooses it (also with Ctrl), as the next task.
        QVERIFY(f.key(Key::Enter, true));
        // The chosen command is followed by a space, ready for an argument. QTRY_COMPARE runs the
        // event loop, which the queued choice needs before the text changes.
        QTRY_COMPARE(f.w->inputText(), QStringLiteral("/reset "));
        QVERIFY(!hints.visible());
        QCOMPARE(hints.selectedIndex(), -1);
        // Without the pop-up, a plain Enter belongs to the text area.
        QVERIFY(!f.key(Key::Enter));
        // With the pop-up open but nothing highlighted, Enter is not taken either.
        hints.on_input_change(QStringLiteral("/"));
        // Row selection was reset by the choice above and typing "/" does not set it, so an open
        // pop-up alone is not enough to take Enter.
        QVERIFY(!f.key(Key::Enter));
    }

    // The clock starts at 100.0 and moves only where the test adds to it, so the gaps between
    // presses do not depend on how fast the machine is.
    void escapeRulesWithAnInjectedClock() {
        Fixture f;
        auto& hints = *f.parts->hints();
        f.w->setInputText(QStringLiteral("/re"));
        hints.on_input_change(QStringLiteral("/re"));
        // Closing the pop-up does not count.
        QVERIFY(f.key(Key::Escape));
        QVERIFY(!hints.visible());
        *f.now += 0.1;
        // The first press that counts, at 100.1. Had the press that closed the pop-up counted,
        // this one would come 0.1 s after it and clear the text.
        QVERIFY(f.key(Key::Escape));
        QCOMPARE(f.w->inputText(), QStringLiteral("/re"));
        *f.now += 0.3;
        // At 100.4, 0.3 s after the previous counted press, so this is a double press and clears
        // the input.
        QVERIFY(f.key(Key::Escape));
        QCOMPARE(f.w->inputText(), QString());

        // 0.5 s apart: nothing; three within 0.4 s of each other act on the second and the third.
        f.w->setInputText(QStringLiteral("abc"));
        *f.now += 5;
        f.key(Key::Escape);
        *f.now += 0.5;
        // 0.5 s is too long for a pair, but this press becomes the new starting point for the next
        // one.
        f.key(Key::Escape);
        QCOMPARE(f.w->inputText(), QStringLiteral("abc"));
        *f.now += 0.3;
        f.key(Key::Escape);
        QCOMPARE(f.w->inputText(), QString());
        f.w->setInputText(QStringLiteral("def"));
        *f.now += 0.3;
        // A completed pair does not reset the sequence: the press that cleared "abc" also serves
        // as the first half of this pair, so a third quick press acts again.
        f.key(Key::Escape);
        QCOMPARE(f.w->inputText(), QString());
        // Exactly 0.4 s is not a double press.
        f.w->setInputText(QStringLiteral("ghi"));
        *f.now += 0.4;
        // The limit itself is excluded: the gap has to be shorter than 0.4 s.
        f.key(Key::Escape);
        QCOMPARE(f.w->inputText(), QStringLiteral("ghi"));

        // While busy a double Escape stops the reply and says so.
        f.w->set_processing(true);
        *f.now += 5;
        f.key(Key::Escape);
        *f.now += 0.1;
        f.key(Key::Escape);
        QCOMPARE(f.w->feedback()->statusText(), QStringLiteral("Stopped by double Esc"));
        // Stopping a reply takes the place of clearing, so what the user has typed meanwhile is
        // kept.
        QCOMPARE(f.w->inputText(), QStringLiteral("ghi"));
    }

    void shortcutsAndTheWindowFilter() {
        Fixture f;
        // Without Ctrl the letter is ordinary typing and must reach the text area.
        QVERIFY(!f.key(Key::N));
        f.parts->conversations()->create_user_conversation("hi");
        QVERIFY(f.w->current_session_id);
        QVERIFY(f.key(Key::N, true));
        QVERIFY(!f.w->current_session_id);
        f.w->_add_system_message(QStringLiteral("note"));
        QVERIFY(f.key(Key::L, true));
        QCOMPARE(f.w->chat()->count(), 0);

        // Real key events through the filter installed on a window; Ctrl+Q exits.
        QWindow window;
        // The window is never shown; the test calls eventFilter() itself, where true means that
        // the event goes no further.
        f.parts->attachWindow(&window);
        QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
        QVERIFY(!f.parts->keyboard().eventFilter(&window, &up));  // no pop-up: the text area moves the cursor
        f.parts->hints()->on_input_change(QStringLiteral("/"));
        QVERIFY(f.parts->keyboard().eventFilter(&window, &up));
        QKeyEvent quit(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier);
        QVERIFY(f.parts->keyboard().eventFilter(&window, &quit));
        // The exit is not expected to be immediate, so the check keeps the event loop running
        // until the counter moves.
        QTRY_COMPARE(f.exits, 1);
    }

    // The table runs in one window and in order, before any conversation is stored. Command names
    // are matched without regard to case, and the unknown-command answer shows the name in lower
    // case without its argument.
    void plainCommandsAnswerWithTheirTexts() {
        Fixture f;
        struct Case {
            const char* command;
            const char* answer;
        };
        const Case cases[] = {
            {"/save", "Conversations are saved automatically."},
            {"/SAVE", "Conversations are saved automatically."},
            {"/load", "Usage: /load <session id>"},
            {"/delete", "Usage: /delete <message id>"},
            {"/rename", "Usage: /rename <new name>"},
            {"/rename  Trip ", "There is no conversation to rename."},
            {"/history", "Unknown command: /history. Type /help for the list."},
            {"/Bogus arg", "Unknown command: /bogus. Type /help for the list."},
            {"/reload", "The skills are not loaded yet, so there is nothing to reload."},
            {"/new", "New chat started."},
            {"/skills", "List the installed skills"},
            {"/compress", "No active session to compress."},
        };
        for (const auto& c : cases) {
            QCOMPARE(f.run(c.command), QString::fromUtf8(c.answer));
        }
        // A chat shown but never stored has no session to rename; a stored one is renamed.
        f.w->messages.push_back({{"role", "user"}, {"content", "x"}});
        // Messages on screen are not enough: renaming depends on current_session_id, which is
        // still unset here.
        QCOMPARE(f.run("/rename Trip"), QStringLiteral("There is no conversation to rename."));
        f.w->messages.clear();
        f.parts->conversations()->create_user_conversation("hi");
        QVERIFY(f.w->current_session_id);
        // Spaces around the name are trimmed but those inside stay, so "  Trip to  Rome " is
        // stored as "Trip to  Rome".
        QCOMPARE(f.run("/rename  Trip to  Rome "), QStringLiteral("Renamed this chat to \"Trip to  Rome\"."));
        QCOMPARE(chat::ChatManager::get_session(*f.w->current_session_id)->title, std::string("Trip to  Rome"));
        // Still only the "hi" conversation: the rename command and its answer are not stored as
        // part of the chat. The limit of 10 leaves room for an extra entry to show up.
        QCOMPARE(chat::ChatManager::list_conversations(*f.w->current_session_id, 10).size(), std::size_t{1});
        QCOMPARE(f.run("/reset"), QStringLiteral("Conversation state reset."));
        QVERIFY(f.w->messages.empty());
        // The one row left is the command's own answer, added after the display was emptied;
        // /clear below behaves the same way.
        QCOMPARE(f.w->chat()->count(), 1);
        QCOMPARE(f.run("/clear"), QStringLiteral("Chat display cleared."));
        QCOMPARE(f.w->chat()->count(), 1);
        f.run("/load nosuch1");
        // An unknown session id is reported through the error dialog, not as a chat message, hence
        // the check on feedback().
        QVERIFY(f.w->feedback()->errorMessage().contains(QStringLiteral("nosuch1")));
        f.run("/delete abc");
        // /delete with an id only opens a confirmation dialog.
        QCOMPARE(f.parts->conversations()->dialogKind(), QStringLiteral("delete_conversation"));
        f.run("/exit");
        QTRY_COMPARE(f.exits, 1);
    }

    void helpTextHasItsFixedStructure() {
        Fixture f;
        // Compared as a whole, so a new command, a changed description or a different order has to
        // be repeated here. The /feishu subcommands have a line each.
        const std::string help = f.parts->commands()._build_help_text();
        const std::string expected =
            "**Commands**\n\n"
            "• `/clear` - Clear the messages shown (the session is kept)\n"
            "• `/context` - Show tokens, messages, model, skills and session\n"
            "• `/compress` - Summarise older history to free context\n"
            "• `/reset` - Reset the conversation state\n"
            "• `/skills` - List the installed skills\n"
            "• `/reload` - Reload the skills\n"
            "• `/new` - Start a new chat\n"
            "• `/save` - Save the conversation\n"
            "• `/load` - Open a session: /load <id>\n"
            "• `/rename` - Rename the conversation: /rename <name>\n"
            "• `/delete` - Delete one message: /delete <id>\n"
            "• `/feishu start` - Start the Feishu long connection\n"
            "• `/feishu stop` - Stop the Feishu long connection\n"
            "• `/feishu status` - Show the Feishu connection status\n"
            "• `/exit` - Quit the application\n"
            "• `/help` - Show this help\n"
            "\n**Keyboard shortcuts**\n\n"
            "• Ctrl+Enter: send\n• Enter: new line\n• Esc twice: stop the reply\n"
            "• Ctrl+N: new chat\n• Ctrl+L: clear the chat display\n• Ctrl+Q: quit";
        QCOMPARE(QString::fromStdString(help), QString::fromStdString(expected));
    }

    void contextAndSkillsAskTheCatalogue() {
        // The names run from skill-0 to skill-34. The list stops after 30, at skill-29, and 35 -
        // 30 gives the "5 more".
        Fixture f(35);
        QVERIFY(f.w->initialized());
        const QString skills = f.run_async("/skills");
        QVERIFY(skills.startsWith(QStringLiteral("**Commands (35)**\n\n• skill-0\n")));
        QVERIFY(skills.contains(QStringLiteral("• skill-29\n\n... 5 more")));
        QVERIFY(!skills.contains(QStringLiteral("skill-30")));
        // A list that fits has neither the "more" line nor a trailing newline.
        QCOMPARE(QString::fromStdString(skills_text({"a"})), QStringLiteral("**Commands (1)**\n\n• a"));

        f.w->total_tokens = 1234;
        const QString context = f.run_async("/context");
        // Messages stays 0 although /skills has already put its answer in the chat: command
        // answers are shown but not counted as conversation.
        QCOMPARE(context, QStringLiteral("**Context**\n\n• Tokens: 1234\n• Messages: 0\n• Model: model-a\n"
                                         "• Skills: 35\n• Session: None"));

        // /reload reads the skills again (one was added meanwhile) and says how many there are now.
        auto* catalog = dynamic_cast<FakeCatalog*>(f.w->skill_gateway().get());
        QVERIFY(catalog);
        QCOMPARE(f.run_async("/reload"), QStringLiteral("Skills reloaded: 36 installed."));
        QCOMPARE(catalog->reloads.load(), 1);
        // Asks again to show that the reload reached the catalogue that /skills reads, and not
        // just the reported number.
        QVERIFY(f.run_async("/skills").startsWith(QStringLiteral("**Commands (36)**")));
    }

    void compressReportsCountsPreviewAndFailure() {
        auto result = std::make_shared<CompactResult>();
        auto error = std::make_shared<std::string>();
        // Both values are shared, so the test can change the outcome between runs after the
        // compactor has been moved away. The captures of a coroutine lambda live in the lambda
        // object, not in the coroutine, so that object must stay alive until a run has finished.
        ContextCompactor compactor = [result, error](std::string) -> boost::asio::awaitable<CompactResult> {
            // Tested first, so once the text is set the run fails whatever result still holds.
            if (!error->empty()) throw std::runtime_error(*error);
            co_return *result;
        };
        Fixture f(0, compactor);
        // A session is needed first; without one /compress answers "No active session to
        // compress." and never gets to the compactor.
        f.parts->conversations()->create_user_conversation("hi");
        // The default CompactResult stands for a run that changed nothing.
        QCOMPARE(f.run_async("/compress"), QStringLiteral("There is no history to compress."));
        *result = {900, 300, std::string(600, 'p'), true};
        // The meter is not the compaction's own figure (the history alone): it counts the next request
        // again, as the agent assembles it.
        auto* agent = dynamic_cast<test::ScriptedAgent*>(f.w->agent().get());
        QVERIFY(agent);
        agent->next_tokens = 1300;
        const QString text = f.run_async("/compress");
        // The summary has 600 characters and the preview keeps the first 500, with no mark for the
        // cut.
        QCOMPARE(text, QStringLiteral("Context compressed: 900 → 300 tokens\n\n**Summary preview:**\n") + QString(500, 'p'));
        // Retried because the meter may be updated after commandFinished. It must reach the
        // agent's 1300, not the 300 from the result.
        QTRY_COMPARE(f.w->total_tokens, std::int64_t{1300});
        *result = {900, 300, "", true};
        // With an empty summary the preview heading is left out as well.
        QCOMPARE(f.run_async("/compress"), QStringLiteral("Context compressed: 900 → 300 tokens"));
        *error = "window exceeded";
        QCOMPARE(f.run_async("/compress"), QStringLiteral("Context compression failed: window exceeded"));
    }

    void aFailingShortcutIsShownNotFatal() {
        // Start-up found no model profile: a new chat cannot refresh the token meter and throws.
        test::TestEnvironment env(nlohmann::ordered_json{{"active_profile", ""}, {"profiles", nlohmann::ordered_json::object()}});
        WindowServices services;
        WindowPartsOptions options;
        options.workspace = env.root() / "workspace";
        install_window_parts(services, options);
        auto w = env.window(std::make_shared<test::ScriptedAgent>(), std::move(services));
        QWindow window;
        WindowParts::of(*w)->attachWindow(&window);

        QKeyEvent ctrl_n(QEvent::KeyPress, Qt::Key_N, Qt::ControlModifier);
        // sendEvent() passes the event through the installed filter, as a real key press would go.
        // An exception must not escape from there into Qt's event handling, so the filter has to
        // turn it into an error dialog.
        QVERIFY(QCoreApplication::sendEvent(&window, &ctrl_n));  // consumed by the key filter, no abort
        QVERIFY(w->feedback()->errorVisible());
        QCOMPARE(w->feedback()->errorMessage(), QStringLiteral("no active model profile"));

        // The sidebar's new-chat button reaches the same through QML: caught there too.
        w->feedback()->closeError();
        // The error was closed just before, so a visible one now can only come from this second
        // path.
        WindowParts::of(*w)->sidebar()->newChat();
        QVERIFY(w->feedback()->errorVisible());
    }

    void escapeReachesAnOpenDialogFirst() {
        Fixture f;
        // Declared before the component and the root object, so it is destroyed after them; QML
        // objects must not outlive their engine.
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(QByteArrayLiteral(R"(
import QtQuick
import QtQuick.Controls
Window {
    width: 400; height: 300; visible: true
    property alias dialog: dialog
    Dialog { id: dialog; modal: true; focus: true; width: 200; height: 100 }
})"), QUrl(QStringLiteral("qrc:/escape_probe.qml")));
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        // create() hands ownership to the caller, and the unique_ptr deletes the window at the end
        // of the test.
        std::unique_ptr<QObject> root(component.create());
        auto* window = qobject_cast<QQuickWindow*>(root.get());
        QVERIFY(window);
        f.parts->attachWindow(window);
        // Key events reach the dialog only when the window is on screen and active, so both states
        // are awaited before typing.
        QVERIFY(QTest::qWaitForWindowExposed(window));
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        auto* dialog = root->property("dialog").value<QObject*>();
        QMetaObject::invokeMethod(dialog, "open");
        // "opened" becomes true only once the opening transition is over, unlike "visible", so the
        // Escape below cannot arrive half-way.
        QTRY_VERIFY(dialog->property("opened").toBool());

        f.w->setInputText(QStringLiteral("typed"));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!dialog->property("visible").toBool());  // the dialog took its Escape

        // With no popup open the window's own rule applies again: a double Escape clears the input.
        *f.now += 5;
        // Five seconds after anything earlier, so this press starts a new pair and must leave the
        // text alone.
        QTest::keyClick(window, Qt::Key_Escape);
        QCOMPARE(f.w->inputText(), QStringLiteral("typed"));
        *f.now += 0.1;
        QTest::keyClick(window, Qt::Key_Escape);
        QCOMPARE(f.w->inputText(), QString());

        // Ctrl+Q is the one key an open dialog does not take: an error dialog that keeps coming back
        // (a full disk fails every save) never leaves the user without a way out.
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        // The dialog is still open and modal at this point, so the exit shows that the key got
        // past it.
        QTRY_COMPARE(f.exits, 1);
    }

    void feishuWithoutTheBridgeModule() {
        QVERIFY(set_language("zh-CN", false));  // the Chinese window's texts
        Fixture f;
        QCOMPARE(f.run("/feishu"), QStringLiteral("飞书长链接不可用：此版本未包含飞书桥接模块"));
        // The subcommand is checked before the bridge module is looked for, so a mistyped one gets
        // the usage text even when Feishu is unavailable.
        QCOMPARE(f.run("/feishu restart"),
                 QStringLiteral("未知子命令: restart\n用法: `/feishu start` | `/feishu stop` | `/feishu status`"));
    }

    void feishuStartStatusStop() {
        QVERIFY(set_language("zh-CN", false));  // the Chinese window's texts
        auto bridge = std::make_shared<FakeBridge>();
        // The slot shared by the three fake functions: start fills it, stop empties it and get
        // reads it, so get returns null before the first start and after a stop.
        auto current = std::make_shared<std::shared_ptr<FakeBridge>>();
        auto stops = std::make_shared<int>(0);
        im_services().feishu.start_feishu_bridge_background = [bridge, current]() {
            *current = bridge;
            return std::static_pointer_cast<IMBridgeBase>(bridge);
        };
        im_services().feishu.get_feishu_bridge = [current]() { return std::static_pointer_cast<IMBridgeBase>(*current); };
        im_services().feishu.stop_feishu_bridge = [current, stops]() -> boost::asio::awaitable<void> {
            ++*stops;
            current->reset();
            co_return;
        };
        Fixture f;
        QCOMPARE(f.run("/feishu"), QStringLiteral("飞书长链接状态：未运行（使用 `/feishu start` 启动）"));
        QCOMPARE(f.run("/feishu stop"), QStringLiteral("飞书长链接当前未运行"));
        // Subcommands are matched without regard to case too.
        QCOMPARE(f.run("/feishu START"), QStringLiteral("✓ 飞书长链接已启动，等待消息中..."));
        QVERIFY(app::_feishu_bridge_started.load());
        QCOMPARE(f.run("/feishu start"), QStringLiteral("飞书长链接已在运行中，无需重复启动"));
        QCOMPARE(f.run("/feishu status"), QStringLiteral("飞书长链接状态：**运行中** ✓（由 /feishu start 建立）"));
        // Stopping awaits a coroutine, so the answer comes later and needs run_async(); the other
        // subcommands answer at once.
        QCOMPARE(f.run_async("/feishu stop"), QStringLiteral("✓ 飞书长链接已停止"));
        QCOMPARE(*stops, 1);
        QVERIFY(!app::_feishu_bridge_started.load());

        // A bridge the start-up made: the status names it as the source.
        app::_feishu_bridge_started = true;
        // The slot is empty since the stop, so the flag alone makes the status "running", and the
        // missing bridge object is what leads to the start-up being named as the source.
        QCOMPARE(f.run("/feishu status"), QStringLiteral("飞书长链接状态：**运行中** ✓（由启动项自动建立）"));
        QCOMPARE(f.run("/feishu start"), QStringLiteral("飞书长链接已在运行中，无需重复启动"));

        im_services().feishu.start_feishu_bridge_background = []() -> std::shared_ptr<IMBridgeBase> {
            throw std::runtime_error("no app id");
        };
        // Has to be lowered first, or /feishu start would answer that it is already running and
        // never call the throwing function.
        app::_feishu_bridge_started = false;
        QCOMPARE(f.run("/feishu start"), QStringLiteral("启动飞书长链接失败：no app id"));
        // A failed start leaves the flag down, so the user can try again.
        QVERIFY(!app::_feishu_bridge_started.load());
    }

    void feishuStartWarnsWhenTheGatewayHoldsTheSameApp() {
        QVERIFY(set_language("zh-CN", false));  // the Chinese window's texts
        auto bridge = std::make_shared<FakeBridge>();
        im_services().feishu.start_feishu_bridge_background = [bridge]() { return std::static_pointer_cast<IMBridgeBase>(bridge); };
        // Returns a bridge even before the start, yet the command goes ahead: /feishu start goes
        // by the flag, which is still false here.
        im_services().feishu.get_feishu_bridge = [bridge]() { return std::static_pointer_cast<IMBridgeBase>(bridge); };
        im_services().feishu.stop_feishu_bridge = []() -> boost::asio::awaitable<void> { co_return; };
        im_services().feishu.other_connection_app_id = []() { return std::string("cli_shared"); };
        Fixture f;
        const QString text = f.run("/feishu start");
        // The shared app id does not block the start; the success line comes first and the warning
        // with the id follows on a new line.
        QVERIFY2(text.startsWith(QStringLiteral("✓ 飞书长链接已启动，等待消息中...\n⚠️")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("cli_shared")));
        QVERIFY(text.contains(QStringLiteral("分流")));
    }
};

// The Q_OBJECT class is defined in this .cpp, so its generated moc code has to be included after
// the class, or the test would not link.
TOVALIN_GUI_TEST_MAIN(CommandsKeysTest)
#include "commands_keys_qtest.moc"
