// The window's reply path end to end: a typed message becomes a stored user record and a bubble, the
// scripted agent's run events stream into a bubble on the GUI thread, the answer is stored through the
// persistence sink, and the bubble becomes the finished message. The agent runs on the window's own
// agent loop; every path of the run-event protocol is replayed, plus stop and the failure paths.
#include <memory>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include "gui/i18n/i18n.h"
#include "gui/controllers/message_controller.h"
#include "gui/controllers/message_renderer.h"
#include "gui/widgets/skill_card_views.h"
#include "support/gui_test_main.h"
#include "support/window_fixture.h"

using namespace tovalin;
using namespace tovalin::gui;
using test::ScriptedAgent;
using test::Scripts;
using Items = BubbleItemModel;

namespace {

std::vector<chat::ConversationInfo> stored(const TovalinRGUIImproved& w) {
    if (!w.current_session_id) return {};
    return chat::ChatManager::list_conversations(*w.current_session_id);
}

QString row_text(ChatListModel* chat, int row) {
    return chat->data(chat->index(row), ChatListModel::TextRole).toString();
}

QString kind_of(ChatListModel* chat, int row) {
    return chat->data(chat->index(row), ChatListModel::KindRole).toString();
}

// The bubble's items as "kind:text" lines, for compact checks.
QStringList bubble_lines(MessageRenderer* r) {
    QStringList out;
    auto* items = r->items();
    for (int i = 0; i < items->rowCount(); ++i) {
        const auto idx = items->index(i);
        out << items->data(idx, Items::KindRole).toString() + QLatin1Char(':') + items->data(idx, Items::TextRole).toString();
    }
    return out;
}

// Holds the run before its last event until released, so a test can look at the live bubble.
void hold_last(ScriptedAgent& agent) { agent.script.back().gated = true; }

class ConversationsCountingTitles : public ChatStoreConversations {
public:
    using ChatStoreConversations::ChatStoreConversations;
    void generate_conversation_title(const std::string&) override { ++titles; }
    int titles = 0;
};

class FailingAssistantStore : public ChatStoreConversations {
public:
    using ChatStoreConversations::ChatStoreConversations;
    nlohmann::ordered_json create_assistant_conversation(const AssistantRecord&, const std::string&) override {
        throw std::runtime_error("disk full");
    }
};

}  // namespace

class MessageControllerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(tovalin::gui::set_language("en-US", false)); }

    void directAnswerIsStreamedStoredAndFinished() {
        test::TestEnvironment env;
        auto agent = std::make_shared<ScriptedAgent>();
        agent->script = Scripts().direct("Hello there", 1234);
        hold_last(*agent);
        auto w = env.window(agent);
        QAbstractItemModelTester tester(w->chat(), QAbstractItemModelTester::FailureReportingMode::QtTest);

        w->setInputText(QStringLiteral("  hi  "));
        w->send();
        QVERIFY(w->is_processing);  // busy before anything was awaited
        QCOMPARE(w->inputText(), QString());
        QCOMPARE(w->chat()->count(), 2);
        QCOMPARE(row_text(w->chat(), 0), QStringLiteral("hi"));
        QCOMPARE(w->chat()->data(w->chat()->index(0), ChatListModel::MaxWidthRole).toInt(), 600);
        QCOMPARE(kind_of(w->chat(), 1), QStringLiteral("stream"));

        QPointer<MessageRenderer> r = w->message_controller().renderer();
        QTRY_COMPARE(agent->events_sent.load(), static_cast<int>(agent->script.size()) - 1);
        QVERIFY(r);
        QTRY_COMPARE(r->text(), QStringLiteral("Hello there"));
        // A direct answer has no step groups: only the progress notice, which says what the status
        // line says.
        QCOMPARE(bubble_lines(r), QStringList{QStringLiteral("notice:Writing the answer...")});
        QCOMPARE(w->feedback()->statusText(), QStringLiteral("Writing the answer..."));
        agent->release();

        QTRY_VERIFY(!w->is_processing);
        QCOMPARE(agent->ending.load(), ScriptedAgent::Ending::Completed);
        QCOMPARE(w->chat()->count(), 2);
        QCOMPARE(kind_of(w->chat(), 1), QStringLiteral("message"));
        QCOMPARE(row_text(w->chat(), 1), QStringLiteral("Hello there"));
        QCOMPARE(w->chat()->data(w->chat()->index(1), ChatListModel::StepsRole).toInt(), 1);
        QCOMPARE(w->chat()->data(w->chat()->index(1), ChatListModel::MaxWidthRole).toInt(), 570);
        QCOMPARE(w->chat()->data(w->chat()->index(1), ChatListModel::ModelNameRole).toString(), QStringLiteral("model-a"));

        const auto records = stored(*w);
        QCOMPARE(records.size(), std::size_t(2));
        QCOMPARE(records[0].role, std::string("user"));
        QCOMPARE(records[1].role, std::string("assistant"));
        QCOMPARE(records[1].content.value_or(""), std::string("Hello there"));
        QCOMPARE(records[1].tokens, std::int64_t(42));
        QCOMPARE(records[1].steps().value_or(-1), std::int64_t(1));
        QCOMPARE(records[1].model_name(), std::string("model-a"));
        QCOMPARE(records[1].meta_info["reply_to"].get<std::string>(), records[0].id);

        QCOMPARE(w->messages.size(), std::size_t(2));
        QCOMPARE(w->messages[1]["conversation_id"].get<std::string>(), records[1].id);
        // The run's own count (the request it made, 1234) is not the meter's: the meter counts the
        // next request, through the conversations (none here).
        QCOMPARE(w->total_tokens, std::int64_t(0));
        QCOMPARE(w->feedback()->statusText(), QStringLiteral("Done"));
    }

    void clarifyingQuestionShowsInTheStepAndAsTheAnswer() {
        test::TestEnvironment env;
        auto agent = std::make_shared<ScriptedAgent>();
        agent->script = Scripts().confirm("Which file?");
        hold_last(*agent);
        auto w = env.window(agent);
        w->setInputText(QStringLiteral("convert it"));
        w->send();
        QPointer<MessageRenderer> r = w->message_controller().renderer();
        QTRY_COMPARE(agent->events_sent.load(), static_cast<int>(agent->script.size()) - 1);
        QVERIFY(r);
        QTRY_COMPARE(bubble_lines(r), (QStringList{QStringLiteral("notice:Writing the answer..."),
                                                   QStringLiteral("step:Step 1 · done"),
                                                   QStringLiteral("step_text:Which file?")}));
        agent->release();
        QTRY_VERIFY(!w->is_processing);
        QCOMPARE(row_text(w->chat(), 1), QStringLiteral("Which file?"));
        QCOMPARE(stored(*w).back().content.value_or(""), std::string("Which file?"));
    }

    void agenticRunShowsStepsToolsAndLiveSkillRows() {
        test::TestEnvironment env;
        auto agent = std::make_shared<ScriptedAgent>();
        agent->script = Scripts().agentic("pdf");
        hold_last(*agent);
        auto w = env.window(agent);
        w->setInputText(QStringLiteral("make a pdf"));
        w->send();
        QPointer<MessageRenderer> r = w->message_controller().renderer();
        QTRY_COMPARE(agent->events_sent.load(), static_cast<int>(agent->script.size()) - 1);
        QVERIFY(r);
        QTRY_COMPARE(r->text(), QStringLiteral("Your report is at report.pdf."));
        QCOMPARE(bubble_lines(r), (QStringList{QStringLiteral("notice:Writing the answer..."),
                                               QStringLiteral("step:Step 1 · continue"),
                                               QStringLiteral("skill:"),
                                               QStringLiteral("step:Step 2 · finalize"),
                                               QStringLiteral("step_text:The PDF is ready.")}));
        auto* items = r->items();
        auto* card = qobject_cast<SkillExecutionView*>(items->data(items->index(2), Items::ViewRole).value<QObject*>());
        QVERIFY(card);
        QCOMPARE(card->title(), QStringLiteral("Running skill: pdf"));
        QCOMPARE(card->steps()->rowCount(), 2);  // both rows arrived while the skill ran
        QCOMPARE(card->status(), QStringLiteral("success"));
        QCOMPARE(card->finalResponse(), QStringLiteral("report.pdf written"));
        // Step 1 collapsed when step 2 finished; step 2 collapsed at "finalize" with the green border.
        QCOMPARE(items->data(items->index(1), Items::ExpandedRole).toBool(), false);
        QCOMPARE(items->data(items->index(2), Items::VisibleRole).toBool(), false);
        QCOMPARE(items->data(items->index(3), Items::BorderColorRole).toString(), QStringLiteral("GREEN_400"));
        QCOMPARE(agent->callback_sets.load(), 1);
        QCOMPARE(agent->callback_clears.load(), 1);
        QVERIFY(!agent->has_callback.load());

        r->toggleStep(items->data(items->index(1), Items::GroupRole).toInt());
        QCOMPARE(items->data(items->index(1), Items::ArrowRole).toString(), QStringLiteral("expand_more"));
        QCOMPARE(items->data(items->index(2), Items::VisibleRole).toBool(), true);
        agent->release();

        QTRY_VERIFY(!w->is_processing);
        QCOMPARE(row_text(w->chat(), 1), QStringLiteral("Your report is at report.pdf."));
        QCOMPARE(w->chat()->data(w->chat()->index(1), ChatListModel::StepsRole).toInt(), 2);
        const auto records = stored(*w);
        QCOMPARE(records.size(), std::size_t(2));  // the agent's own tool transcript is not the window's
        QCOMPARE(records[1].tokens, std::int64_t(777));
        QCOMPARE(records[1].steps().value_or(-1), std::int64_t(2));
        QCOMPARE(w->total_tokens, std::int64_t(0));
    }

    void runErrorEndsTheStreamAndStoresNothing() {
        test::TestEnvironment env;
        auto agent = std::make_shared<ScriptedAgent>();
        agent->script = Scripts().run_error("boom");
        auto w = env.window(agent);
        QPointer<MessageRenderer> renderer;
        w->setInputText(QStringLiteral("x"));
        w->send();
        renderer = w->message_controller().renderer();
        QTRY_VERIFY(!w->is_processing);
        // The producer was stopped at RUN_ERROR: the RUN_FINISHED after it was never delivered.
        QCOMPARE(agent->ending.load(), ScriptedAgent::Ending::SinkThrew);
        QCOMPARE(agent->events_sent.load(), static_cast<int>(agent->script.size()) - 2);
        QVERIFY(renderer);
        const QStringList lines = bubble_lines(renderer);
        // Shown once, in the error box (RED_50 on RED_900), and whole in the status line.
        QCOMPARE(lines.filter(QStringLiteral("boom")), QStringList{QStringLiteral("error:Error: boom")});
        QCOMPARE(w->feedback()->statusText(), QStringLiteral("Error: boom"));
        QCOMPARE(kind_of(w->chat(), 1), QStringLiteral("stream"));  // the streamed bubble stays
        QCOMPARE(stored(*w).size(), std::size_t(1));               // only the user's message
        QCOMPARE(w->messages.size(), std::size_t(1));
    }

    void iterationCapFinishesWithTheRunsOutputText() {
        test::TestEnvironment env;
        auto agent = std::make_shared<ScriptedAgent>();
        agent->script = Scripts().iteration_cap();
        hold_last(*agent);
        auto w = env.window(agent);
        w->setInputText(QStringLiteral("loop"));
        w->send();
        QPointer<MessageRenderer> r = w->message_controller().renderer();
        QTRY_COMPARE(agent->events_sent.load(), static_cast<int>(agent->script.size()) - 1);
        QVERIFY(r);
        auto* items = r->items();
        QTRY_COMPARE(items->rowCount(), 3);
        auto* card = qobject_cast<SkillCallView*>(items->data(items->index(2), Items::ViewRole).value<QObject*>());
        QVERIFY(card);
        QTRY_COMPARE(card->status(), QStringLiteral("error"));  // "Error: ..." results fail the card
        QCOMPARE(agent->callback_sets.load(), 0);           // search_skill is a plain tool card
        agent->release();
        QTRY_VERIFY(!w->is_processing);
        QCOMPARE(row_text(w->chat(), 1), QStringLiteral("Processing has ended but no final reply was generated."));
        QCOMPARE(w->total_tokens, std::int64_t(0));
    }

    void stopCancelsTheAgentRunMidway() {
        test::TestEnvironment env;
        auto agent = std::make_shared<ScriptedAgent>();
        agent->script = Scripts().agentic("pdf");
        agent->script[4].gated = true;  // the run plans, then waits at its skill call
        auto w = env.window(agent);
        w->setInputText(QStringLiteral("make a pdf"));
        w->send();
        QPointer<MessageRenderer> r = w->message_controller().renderer();
        QTRY_COMPARE(agent->events_sent.load(), 4);
        QVERIFY(r);
        QTRY_COMPARE(r->items()->rowCount(), 2);
        w->stop();
        QCOMPARE(w->feedback()->statusText(), QStringLiteral("Stopped"));
        QTRY_VERIFY(!w->is_processing);
        QCOMPARE(agent->ending.load(), ScriptedAgent::Ending::Cancelled);
        QCOMPARE(agent->events_sent.load(), 4);
        QCOMPARE(kind_of(w->chat(), 1), QStringLiteral("stream"));
        QCOMPARE(stored(*w).size(), std::size_t(1));
        QCOMPARE(w->feedback()->statusText(), QStringLiteral("Stopped"));
        w->stop();  // nothing runs: nothing happens

        // The window takes the next message as usual.
        agent->script = Scripts().direct("again");
        agent->ending = ScriptedAgent::Ending::None;
        w->setInputText(QStringLiteral("hi"));
        w->send();
        QTRY_VERIFY(!w->is_processing);
        QCOMPARE(agent->ending.load(), ScriptedAgent::Ending::Completed);
        QCOMPARE(row_text(w->chat(), 3), QStringLiteral("again"));
    }

    void aStopTheAgentDoesNotHearStillFreesTheWindow() {
        test::TestEnvironment env;
        auto agent = std::make_shared<ScriptedAgent>();
        agent->script = Scripts().direct("late answer");
        agent->script[1].deaf = true;  // the run waits where a stop does not reach it
        auto w = env.window(agent);
        w->message_controller().set_stop_grace(std::chrono::milliseconds(50));
        w->setInputText(QStringLiteral("first"));
        w->send();
        QTRY_COMPARE(agent->events_sent.load(), 1);
        w->stop();
        QTRY_VERIFY(!w->is_processing);
        QCOMPARE(agent->ending.load(), ScriptedAgent::Ending::None);  // the agent has not ended yet

        // The next message is sent although the stopped run still hangs.
        w->setInputText(QStringLiteral("second"));
        w->send();
        QVERIFY(w->is_processing);
        QCOMPARE(w->inputText(), QString());
        QCOMPARE(stored(*w).size(), std::size_t(2));

        // When the stopped run wakes up, its events go nowhere; the new reply finishes as usual.
        agent->release();
        QTRY_VERIFY(!w->is_processing);
        QCOMPARE(w->chat()->count(), 4);
        QCOMPARE(row_text(w->chat(), 3), QStringLiteral("late answer"));
        QCOMPARE(stored(*w).size(), std::size_t(3));  // two user messages and the second run's answer
    }

    void blankInputSlashCommandsAndBusySendingDoNothing() {
        test::TestEnvironment env;
        auto agent = std::make_shared<ScriptedAgent>();
        agent->script = Scripts().direct();
        agent->script[0].gated = true;
        QStringList commands;
        auto w = env.window(agent);
        w->set_command_handler([&](const std::string& text) { commands << QString::fromStdString(text); });

        w->setInputText(QStringLiteral("   \n "));
        w->send();
        QCOMPARE(w->inputText(), QStringLiteral("   \n "));  // left as it was
        QCOMPARE(w->chat()->count(), 0);

        w->setInputText(QStringLiteral(" /help "));
        w->send();
        QCOMPARE(commands, QStringList{QStringLiteral("/help")});
        QCOMPARE(w->inputText(), QString());
        QCOMPARE(w->chat()->count(), 0);
        QVERIFY(!w->current_session_id);

        w->setInputText(QStringLiteral("first"));
        w->send();
        w->setInputText(QStringLiteral("second"));
        w->send();  // busy: ignored, the text stays
        QCOMPARE(w->inputText(), QStringLiteral("second"));
        agent->release();
        QTRY_VERIFY(!w->is_processing);
        QCOMPARE(stored(*w).size(), std::size_t(2));
    }

    void titleIsAskedForOnlyOnTheFirstMessage() {
        test::TestEnvironment env;
        auto agent = std::make_shared<ScriptedAgent>();
        agent->script = Scripts().direct();
        ConversationsCountingTitles* backend = nullptr;
        WindowServices services;
        services.make_conversations = [&](TovalinRGUIImproved& app) {
            auto b = std::make_unique<ConversationsCountingTitles>(app);
            backend = b.get();
            return b;
        };
        auto w = env.window(agent, std::move(services));
        for (const char* text : {"one", "two"}) {
            w->setInputText(QString::fromUtf8(text));
            w->send();
            QTRY_VERIFY(!w->is_processing);
        }
        QCOMPARE(backend->titles, 1);
        QCOMPARE(w->messages.size(), std::size_t(4));
    }

    void failuresBeforeAndDuringTheReply() {
        test::TestEnvironment env;
        // No agent: the reply fails at once; nothing was opened, the status line says why.
        {
            auto w = env.window(nullptr);
            w->setInputText(QStringLiteral("hi"));
            w->send();
            QVERIFY(!w->is_processing);
            QCOMPARE(w->feedback()->statusText(), QStringLiteral("Error: Agent or session not initialized"));
            QCOMPARE(w->chat()->count(), 1);
            QVERIFY(!w->feedback()->errorVisible());
        }
        // An agent that fails before RUN_STARTED.
        {
            auto agent = std::make_shared<ScriptedAgent>();
            agent->fail_before_start = "history unavailable";
            auto w = env.window(agent);
            w->setInputText(QStringLiteral("hi"));
            w->send();
            QTRY_VERIFY(!w->is_processing);
            QCOMPARE(bubble_lines(qobject_cast<MessageRenderer*>(
                         w->chat()->data(w->chat()->index(1), ChatListModel::RendererRole).value<QObject*>())),
                     QStringList{QStringLiteral("error:Error: history unavailable")});
        }
        // Storing the answer fails: the reply fails before its final text is applied.
        {
            auto agent = std::make_shared<ScriptedAgent>();
            agent->script = Scripts().direct("Hello there");
            WindowServices services;
            services.make_conversations = [](TovalinRGUIImproved& app) { return std::make_unique<FailingAssistantStore>(app); };
            auto w = env.window(agent, std::move(services));
            w->setInputText(QStringLiteral("hi"));
            w->send();
            QTRY_VERIFY(!w->is_processing);
            QCOMPARE(kind_of(w->chat(), 1), QStringLiteral("stream"));
            auto* r = qobject_cast<MessageRenderer*>(w->chat()->data(w->chat()->index(1), ChatListModel::RendererRole).value<QObject*>());
            QCOMPARE(bubble_lines(r).last(), QStringLiteral("error:Error: disk full"));
            QCOMPARE(w->messages.size(), std::size_t(1));
        }
    }

    // A full disk: SQLite refuses to grow the real database file (its page limit stands in for the
    // disk's end and gives the same SQLITE_FULL). The send says what happened and what to do, the typed
    // text goes back into the input, the window stays free, and once there is room the same text is sent.
    void aFullDiskIsReportedKeepsTheTextAndSendsOnceThereIsRoom() {
        test::TestEnvironment env;
        auto agent = std::make_shared<ScriptedAgent>();
        agent->script = Scripts().direct("Stored at last");
        WindowServices services;
        services.make_conversations = [](TovalinRGUIImproved& app) { return std::make_unique<ConversationsCountingTitles>(app); };
        auto w = env.window(agent, std::move(services));
        auto& engine = env.db().engine();
        engine.dispose();  // one pooled connection from here on, the one given the limit below
        {
            auto connection = engine.connect();
            connection->exec("PRAGMA max_page_count = 1");  // the file's present size: no page more
        }
        const QString typed = QString(20000, QLatin1Char('x'));  // needs pages of its own
        w->setInputText(typed);
        w->send();
        QVERIFY(!w->is_processing);
        QVERIFY(w->feedback()->errorVisible());
        QVERIFY2(w->feedback()->errorMessage().contains(QStringLiteral("database or disk is full")) &&
                     w->feedback()->errorMessage().contains(QStringLiteral("The disk is full, so nothing more can be saved")),
                 qPrintable(w->feedback()->errorMessage()));
        QCOMPARE(w->inputText(), typed);
        QVERIFY(stored(*w).empty());
        w->feedback()->closeError();

        {
            auto connection = engine.connect();
            connection->exec("PRAGMA max_page_count = 1073741823");
        }
        w->send();
        QTRY_VERIFY(!w->is_processing);
        QVERIFY(!w->feedback()->errorVisible());
        const auto rows = stored(*w);
        QCOMPARE(rows.size(), std::size_t(2));
        QCOMPARE(QString::fromStdString(rows[0].content.value_or("")), typed);
        QCOMPARE(QString::fromStdString(rows[1].content.value_or("")), QStringLiteral("Stored at last"));
        QCOMPARE(w->inputText(), QString());
    }

    void widthsFollowThePage() {
        const std::pair<int, int> finished[] = {{1000, 570}, {1600, 900}, {800, 500}, {0, 760}};
        for (const auto& [w, expected] : finished) QCOMPARE(finished_message_width(w), expected);
        QCOMPARE(user_message_width(0), 700);
        QCOMPARE(user_message_width(1000), 600);
        QCOMPARE(user_message_width(300), 0);  // never negative
    }
};

TOVALIN_GUI_TEST_MAIN(MessageControllerTest)
#include "message_controller_qtest.moc"
