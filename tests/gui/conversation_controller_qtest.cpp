// The conversation controller and the session sidebar over a real chat store (a fresh SQLite file):
// lazy sessions, record titles and metadata, the start-up load and paging, switching, deleting and
// renaming behind the dialogs, and session titles from a fake model on the agent loop.
#include <memory>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gui/controllers/window_parts.h"
#include "support/fake_llm_servers.h"
#include "support/gui_test_main.h"
#include "support/window_fixture.h"
#include "utils/text.h"

using namespace tovalin;
using namespace tovalin::gui;
using ordered_json = nlohmann::ordered_json;

namespace {

// A model whose reply the test sets; counts its calls.
struct FakeTitleModel {
    // Shared pointers, because the callable from model() is handed to the window before a test
    // sets its answer; the test and the callable must go on looking at the same objects. An unset
    // reply stands for a model that gives no title.
    std::shared_ptr<std::optional<std::string>> reply = std::make_shared<std::optional<std::string>>();
    std::shared_ptr<std::string> error = std::make_shared<std::string>();
    // One entry per call, so its size is the call count. The callable runs on the agent loop, so
    // read it only once titleFinished has come.
    std::shared_ptr<std::vector<std::string>> prompts = std::make_shared<std::vector<std::string>>();

    // The pointers are copied into locals so that the lambda captures them and not `this`. A
    // coroutine lambda reads its captures through the closure, so the returned callable has to
    // outlive each awaitable it makes; the prompt, a by-value parameter, lives in the coroutine
    // itself.
    TitleModel model() const {
        auto reply_ = reply;
        auto error_ = error;
        auto prompts_ = prompts;
        return [reply_, error_, prompts_](std::string prompt) -> boost::asio::awaitable<std::optional<std::string>> {
            prompts_->push_back(prompt);
            // This body is a coroutine, so the exception reaches whoever awaits the result and not
            // the plain call. The prompt is already recorded by then, so a failed call is counted
            // too.
            if (!error_->empty()) throw std::runtime_error(*error_);
            co_return *reply_;
        };
    }
};

// Member order matters: the window is declared after the environment and the fake model, so it is
// destroyed before them. `parts` is a plain pointer obtained from the window and is not to be used
// once `w` is gone.
struct Fixture {
    test::TestEnvironment env;
    FakeTitleModel titles;
    std::unique_ptr<TovalinRGUIImproved> w;
    WindowParts* parts = nullptr;

    // The title model and the workspace must be in the options before install_window_parts fills
    // the services, and the services must be complete before they are moved into the window. Only
    // then can the parts be looked up from it.
    Fixture() {
        WindowServices services;
        WindowPartsOptions options;
        options.title_model = titles.model();
        options.workspace = env.root() / "workspace";
        install_window_parts(services, options);
        w = env.window(nullptr, std::move(services));
        parts = WindowParts::of(*w);
    }
    ConversationController& c() { return *parts->conversations(); }
    // Selects `session_id` as the sidebar does; answers once its records are shown (they are read off
    // the GUI thread).
    bool open(const std::string& session_id) {
        // The spy exists before the call, so a signal sent during on_select_session is caught as
        // well. wait() reports only signals that come after it starts, hence the isEmpty() check
        // first; without it a session shown at once would cost ten seconds and answer false.
        QSignalSpy shown(&c(), &ConversationController::sessionShown);
        c().on_select_session(session_id);
        return !shown.isEmpty() || shown.wait(10000);
    }
    SessionSidebar& sidebar() { return *parts->sidebar(); }
    // The ids stand in row order, so a position in this list can be used as a row of the model.
    QStringList sidebar_ids() {
        QStringList out;
        for (int i = 0; i < sidebar().rowCount(); ++i) {
            out << sidebar().data(sidebar().index(i), SessionSidebar::IdRole).toString();
        }
        return out;
    }
};

// Reads the store and not the sidebar, so a test can check both apart. The placeholder makes a
// missing session fail a comparison with a readable value instead of dereferencing an empty
// result.
std::string stored_title(const std::string& session_id) {
    auto s = chat::ChatManager::get_session(session_id);
    return s ? s->title : std::string("<gone>");
}

}  // namespace

// Qt Test runs each private slot as a test of its own. The slots that touch the chat store build a
// new environment first, which is why they can count on an empty sidebar and address their first
// session as row 0.
class ConversationControllerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void firstMessageCreatesTheSessionAndStoresTitledRecords() {
        Fixture f;
        // Checks the model's signals and indexes on each change while it lives, and fails the
        // running test on a breach of the item model rules. It has to be attached before the first
        // row is inserted.
        QAbstractItemModelTester tester(&f.sidebar());
        QVERIFY(!f.w->current_session_id);
        // Exactly at the limit for a record title: 50 characters are kept whole, while the 51 of
        // the answer below become the first 50 and "...".
        const std::string fifty(50, 'x');
        const auto user = f.c().create_user_conversation(fifty);
        QVERIFY(f.w->current_session_id);
        const std::string sid = *f.w->current_session_id;
        QCOMPARE(f.sidebar_ids(), QStringList{QString::fromStdString(sid)});
        QCOMPARE(f.sidebar().activeSessionId(), QString::fromStdString(sid));
        // Record titles come from the message text, but storing a message does not retitle the
        // session; that takes generate_conversation_title or a rename.
        QCOMPARE(stored_title(sid), std::string("New chat"));
        QCOMPARE(chat::ChatManager::get_session(sid)->model(), std::string("model-a"));

        AssistantRecord answer;
        answer.content = std::string(51, 'y');
        answer.reply_to = user["id"].get<std::string>();
        answer.steps = 2;
        answer.model_name = "model-a";
        f.c().create_assistant_conversation(answer, sid);
        const auto records = chat::ChatManager::list_conversations(sid);
        QCOMPARE(records.size(), std::size_t{2});
        QCOMPARE(records[0].title, fifty);
        QCOMPARE(records[1].title, std::string(50, 'y') + "...");
        // Local time without a zone; assistant metadata in its fixed order.
        const std::string ts = records[0].meta_info["timestamp"].get<std::string>();
        QVERIFY2(ts.find('+') == std::string::npos && ts.find('Z') == std::string::npos, ts.c_str());
        std::vector<std::string> keys;
        for (auto it = records[1].meta_info.begin(); it != records[1].meta_info.end(); ++it) keys.push_back(it.key());
        // The order is compared as well as the set of keys. The answer above never sets a duration
        // or tokens, yet both keys are expected: the metadata has the same shape whether or not a
        // value was given.
        QCOMPARE(keys, (std::vector<std::string>{"timestamp", "steps", "duration_seconds", "tokens", "model_name", "reply_to"}));

        // A second message goes to the same session.
        f.c().create_user_conversation("again");
        QCOMPARE(*f.w->current_session_id, sid);
        QCOMPARE(f.sidebar().rowCount(), 1);
        // Polled, because the count may reach the card after the call has returned. Three
        // messages: two from the user and one from the assistant.
        QTRY_COMPARE(f.sidebar().data(f.sidebar().index(0), SessionSidebar::SubtitleRole).toString(),
                     QStringLiteral("3 messages"));

        bool threw = false;
        try {
            // An empty session id is refused with an exception. The flag is set only if the text
            // matches too, so an invalid_argument thrown for another reason still fails the test.
            f.c().create_assistant_conversation(answer, "");
        } catch (const std::invalid_argument& e) {
            threw = std::string(e.what()) == "No active session";
        }
        QVERIFY(threw);
    }

    void startupShowsTwentyAndPagesTheRest() {
        Fixture f;
        QAbstractItemModelTester tester(&f.sidebar());
        // With an empty store there is nothing to open, and the answer is false, not an error.
        QVERIFY(!f.c().load_most_recent_session());
        // Created straight in the store, behind the controller's back, so the sidebar learns of
        // them only through the loads below: 20 in the first page, the other 5 in the second.
        for (int i = 0; i < 25; ++i) chat::ChatManager::create_session("s" + std::to_string(i));
        QVERIFY(f.c().load_most_recent_session());
        QCOMPARE(f.sidebar().rowCount(), 20);
        QCOMPARE(f.w->feedback()->statusText(), QStringLiteral("20 of 25 sessions loaded"));
        QVERIFY(f.sidebar().canLoadMore());
        QCOMPARE(f.sidebar().activeSessionId(), QString::fromStdString(*f.w->current_session_id));

        f.c().load_more_sessions();
        QCOMPARE(f.sidebar().rowCount(), 25);
        QCOMPARE(f.w->feedback()->statusText(), QStringLiteral("All 25 sessions loaded"));
        QVERIFY(!f.sidebar().canLoadMore());
        // removeDuplicates() returns how many entries it dropped, so 0 proves that the second page
        // does not overlap the first.
        QCOMPARE(f.sidebar_ids().removeDuplicates(), 0);

        // Asking again with nothing left is harmless: the user gets a toast. The pointer is
        // checked first because there may be no toast to read.
        f.c().load_more_sessions();
        QVERIFY(f.w->feedback()->toast());
        QCOMPARE(f.w->feedback()->toast()->message(), QStringLiteral("No more sessions"));
    }

    void startupWithMoreThanAHundredReportsTheListedHundred() {
        Fixture f;
        for (int i = 0; i < 150; ++i) chat::ChatManager::create_session("s");
        QVERIFY(f.c().load_most_recent_session());
        // The total is the number of sessions listed, which stops at 100, not the 150 in the
        // store.
        QCOMPARE(f.w->feedback()->statusText(), QStringLiteral("20 of 100 sessions loaded"));
    }

    void selectingLoadsRecordsHidesToolsAndCountsThem() {
        Fixture f;
        const auto a = chat::ChatManager::create_session("Alpha");
        chat::ChatManager::create_conversation(a.id, "user", "q", "question");
        // An assistant record that only calls a tool: its content is blank, so it gets no bubble.
        // The tool record after it answers the same call id, "c1", and is not shown either.
        chat::ChatManager::create_conversation(a.id, "assistant", "", "   ", std::nullopt, 0,
                                               ordered_json::array({{{"id", "c1"}}}));
        chat::ChatManager::create_conversation(a.id, "tool", "", "tool output", std::nullopt, 0, std::nullopt, "c1");
        chat::ChatManager::create_conversation(a.id, "assistant", "", "answer",
                                               ordered_json{{"model_name", "m-x"}, {"steps", 3}});
        QVERIFY(f.open(a.id));
        QCOMPARE(*f.w->current_session_id, a.id);
        // All four records stay in the window's history although only two become rows, the
        // question and the answer. The status line counts the four.
        QCOMPARE(f.w->messages.size(), std::size_t{4});
        QCOMPARE(f.w->chat()->count(), 2);
        const auto& rows = f.w->chat()->rows();
        QCOMPARE(rows[1].message.model_name, QStringLiteral("m-x"));
        QCOMPARE(rows[1].message.steps.value_or(0), 3);
        QCOMPARE(f.w->feedback()->statusText(), QStringLiteral("Loaded \"Alpha\" (4 messages)"));
        QCOMPARE(f.w->feedback()->toolbarTitle(), QStringLiteral("Alpha"));

        // Selecting the shown session again changes nothing, not even the status.
        f.w->_set_status(QStringLiteral("marker"));
        f.c().on_select_session(a.id);
        QCOMPARE(f.w->feedback()->statusText(), QStringLiteral("marker"));

        // An unknown id is reported during the call itself, so there is no signal to wait for, and
        // the session on screen stays the current one.
        f.c().on_select_session("gone1234");
        QVERIFY(f.w->feedback()->errorVisible());
        QVERIFY(f.w->feedback()->errorMessage().contains(QStringLiteral("gone1234")));
        QCOMPARE(*f.w->current_session_id, a.id);
    }

    void aLongConversationOpensAtItsLatestRecords() {
        // 2,000 records, a tool record every fourth: more than the chat loads. What opens is the end of
        // the conversation, said to be cut, and the sidebar still counts every message.
        Fixture f;
        const auto a = chat::ChatManager::create_session("Long");
        std::vector<storage::ConversationCreate> rows;
        for (int i = 0; i < 2000; ++i) {
            storage::ConversationCreate row;
            row.session_id = a.id;
            // Of every four records two are the user's, one is the assistant's and one is a
            // tool's. So 1500 of the 2000 count as messages, and 750 of the last 1000 can be
            // shown.
            row.role = i % 4 == 3 ? "tool" : (i % 2 == 0 ? "user" : "assistant");
            row.content = "record " + std::to_string(i);
            rows.push_back(std::move(row));
        }
        chat::ChatManager::_conversation_manager()->create_many(rows);

        // At start-up, as the most recent session; opened again from the sidebar, the same.
        QSignalSpy shown_spy(&f.c(), &ConversationController::sessionShown);
        QVERIFY(f.c().load_most_recent_session());
        // load_most_recent_session answers before the records are necessarily there; they are
        // shown when sessionShown comes.
        QVERIFY(!shown_spy.isEmpty() || shown_spy.wait(10000));
        for (int round = 0; round < 2; ++round) {
            // The cut is made on records with tools included, so 1000 to 1999 remain, whatever
            // their role.
            QCOMPARE(f.w->messages.size(), std::size_t{1000});
            QCOMPARE(f.w->messages.front()["content"].get<std::string>(), std::string("record 1000"));
            QCOMPARE(f.w->messages.back()["content"].get<std::string>(), std::string("record 1999"));
            const auto& shown = f.w->chat()->rows();
            // One row for the notice and 750 for the messages. Record 1999 is a tool's (1999 % 4
            // is 3), so the last row is record 1998.
            QCOMPARE(shown.size(), std::size_t{1 + 750});
            QVERIFY2(shown.front().message.text.contains(QStringLiteral("Earlier messages")),
                     qPrintable(shown.front().message.text));
            QCOMPARE(shown[1].message.text, QStringLiteral("record 1000"));
            QCOMPARE(shown.back().message.text, QStringLiteral("record 1998"));
            QTRY_COMPARE(f.sidebar().data(f.sidebar().index(0), SessionSidebar::SubtitleRole).toString(),
                         QStringLiteral("1500 messages"));
            if (round == 0) {
                // Leaves the session first. Selecting the one already shown does nothing, so
                // open() would wait in vain for its signal.
                f.c().on_new_chat();
                QVERIFY(f.open(a.id));
            }
        }

        // A conversation that fits is shown whole, without the notice.
        const auto b = chat::ChatManager::create_session("Short");
        chat::ChatManager::create_conversation(b.id, "user", "q", "only");
        QVERIFY(f.open(b.id));
        QCOMPARE(f.w->chat()->count(), 1);
        QCOMPARE(f.w->chat()->rows().front().message.text, QStringLiteral("only"));
    }

    void loadedMessagesShowTheirLocalTimeOfCreation() {
        // Records are stored in UTC+8; shown again they keep the local time they were sent at.
        Fixture f;
        const auto a = chat::ChatManager::create_session("Alpha");
        const QDateTime before = QDateTime::currentDateTime();
        chat::ChatManager::create_conversation(a.id, "user", "q", "question");
        QVERIFY(f.open(a.id));
        QCOMPARE(f.w->chat()->count(), 1);
        const QDateTime shown = f.w->chat()->rows()[0].message.timestamp;
        QVERIFY(shown.isValid());
        // Two minutes leave room for a slow run. A stored time shown without conversion would be
        // off by far more on a machine in another zone than UTC+8.
        QVERIFY2(std::abs(before.secsTo(shown)) < 120, qPrintable(shown.toString(Qt::ISODate) + QStringLiteral(" vs ") +
                                                                  before.toString(Qt::ISODate)));
    }

    // A session's records are read off the GUI thread. What the user does before they come goes after
    // them: a command sent at once answers below the opened records; an open overtaken by another, or
    // by a new chat, shows nothing when its records come.
    void whatTheUserDoesWhileASessionOpensComesAfterIt() {
        Fixture f;
        const auto first = chat::ChatManager::create_session("First");
        const auto second = chat::ChatManager::create_session("Second");
        const auto third = chat::ChatManager::create_session("Third");
        for (int i = 0; i < 3; ++i) chat::ChatManager::create_conversation(first.id, "user", "q", "first " + std::to_string(i));
        chat::ChatManager::create_conversation(second.id, "user", "q", "second");
        chat::ChatManager::create_conversation(third.id, "user", "q", "third");
        QSignalSpy shown(&f.c(), &ConversationController::sessionShown);
        // The first argument of sessionShown is the session's id, so this lists which sessions
        // were shown, in order of arrival.
        const auto shown_ids = [&shown]() {
            QStringList ids;
            for (const auto& args : shown) ids << args.at(0).toString();
            return ids;
        };

        // Overtaken: the first's records never show.
        f.c().on_select_session(first.id);
        f.c().on_select_session(second.id);
        // Returns at the first signal. If the overtaken session were shown at all, its id would
        // come first in the list and the comparison would fail.
        QVERIFY(shown.wait(10000));
        QCOMPARE(shown_ids(), QStringList{QString::fromStdString(second.id)});
        QCOMPARE(f.w->chat()->count(), 1);
        QCOMPARE(f.w->chat()->rows()[0].message.text, QStringLiteral("second"));

        // A command sent before the records come answers after them.
        f.c().on_select_session(first.id);
        QCOMPARE(f.w->chat()->rows()[0].message.text, QStringLiteral("second"));  // not read yet
        // Set up before send(), so that an answer given at once is not missed.
        QSignalSpy answered(&f.parts->commands(), &CommandController::commandFinished);
        f.w->setInputText(QStringLiteral("/context"));
        f.w->send();
        // Checked with no wait in between: send() itself brings in the pending records before the
        // command is handled. Otherwise the command would run against the second session's history
        // and its answer would be pushed aside by the first's records.
        QCOMPARE(shown.count(), 2);
        QCOMPARE(f.w->messages.size(), std::size_t{3});
        QVERIFY(!answered.isEmpty() || answered.wait(10000));
        // Three records and the answer, which is therefore row 3; the typed command gets no row of
        // its own.
        QCOMPARE(f.w->chat()->count(), 4);
        QCOMPARE(f.w->chat()->rows()[0].message.text, QStringLiteral("first 0"));
        const QString answer = f.w->chat()->rows()[3].message.text;
        QVERIFY2(answer.contains(QStringLiteral("Messages: 3")), qPrintable(answer));

        // A new chat while one opens stays empty. The reader answers in order: once the third session
        // shows, the second's records (and the first's, settled above) have come and were dropped.
        f.c().on_select_session(second.id);
        f.c().on_new_chat();
        QCOMPARE(f.w->chat()->count(), 0);
        QVERIFY(!f.w->current_session_id);
        QVERIFY(f.open(third.id));
        // The second session appears once, from its first opening. Its later selection was dropped
        // by the new chat and left no signal.
        QCOMPARE(shown_ids(), (QStringList{QString::fromStdString(second.id), QString::fromStdString(first.id),
                                           QString::fromStdString(third.id)}));
        QCOMPARE(f.w->chat()->count(), 1);
        QCOMPARE(f.w->chat()->rows()[0].message.text, QStringLiteral("third"));
        QCOMPARE(f.w->messages.size(), std::size_t{1});
    }

    void deletingTheCurrentSessionLeavesANewChat() {
        Fixture f;
        const auto user = f.c().create_user_conversation("hello");
        const std::string sid = *f.w->current_session_id;
        // Gives the token meter something to count. The conversation_id ties this entry of the
        // history to its stored record.
        f.w->messages.push_back(ordered_json{{"role", "user"}, {"content", "hello"}, {"conversation_id", user["id"]}});
        f.c().count_meter();  // counted off the GUI thread
        QTRY_VERIFY(f.w->total_tokens > 0);
        QTRY_VERIFY(!f.w->feedback()->tokenText().startsWith(QStringLiteral("0 ")));
        // Changed in the store only, with a line break and a double space. The dialog must read
        // the title afresh and fold each run of white space into one space, giving "Trip plans for
        // May".
        chat::ChatManager::update_session(sid, "Trip\nplans  for May");
        // Only opens the question. Nothing is deleted until confirmDialog() runs, and that also
        // clears the dialog's kind.
        f.c().on_delete_session(sid);
        QCOMPARE(f.c().dialogKind(), QStringLiteral("delete_session"));
        QCOMPARE(f.c().dialogTitle(), QStringLiteral("Delete session"));
        // The question names the session the user picked, on one line.
        QCOMPARE(f.c().dialogText(),
                 QStringLiteral("Delete the session \"Trip plans for May\" and all its messages? This cannot be undone."));
        QVERIFY(f.c().confirmDialog());
        QCOMPARE(f.c().dialogKind(), QString());
        QVERIFY(!chat::ChatManager::session_exists(sid));
        QVERIFY(!f.w->current_session_id);
        QCOMPARE(f.sidebar().rowCount(), 0);
        QCOMPARE(f.sidebar().activeSessionId(), QString());
        QCOMPARE(f.w->chat()->count(), 0);
        // The token meter follows: no conversation, no tokens.
        QCOMPARE(f.w->total_tokens, 0);
        QVERIFY2(f.w->feedback()->tokenText().startsWith(QStringLiteral("0 ")), qPrintable(f.w->feedback()->tokenText()));
        // The next message makes a new session.
        f.c().create_user_conversation("again");
        QVERIFY(f.w->current_session_id && *f.w->current_session_id != sid);
    }

    void renameNeedsATitleAndDeleteOfOneMessageRedraws() {
        Fixture f;
        const auto user = f.c().create_user_conversation("first question");
        const std::string sid = *f.w->current_session_id;
        f.w->messages.push_back(ordered_json{{"role", "user"}, {"content", "first question"},
                                             {"conversation_id", user["id"]}});
        f.c().on_rename_session(sid);
        QCOMPARE(f.c().dialogValue(), QStringLiteral("New chat"));
        // A title of spaces is empty once trimmed. The false answer leaves the dialog open, so the
        // user can type another.
        QVERIFY(!f.c().confirmDialog(QStringLiteral("   ")));
        QCOMPARE(f.c().dialogKind(), QStringLiteral("rename_session"));
        QCOMPARE(f.w->feedback()->toast()->message(), QStringLiteral("The title cannot be empty"));
        QVERIFY(f.c().confirmDialog(QStringLiteral("  Trip plans ")));
        QCOMPARE(stored_title(sid), std::string("Trip plans"));
        QCOMPARE(f.sidebar().data(f.sidebar().index(0), SessionSidebar::TitleRole).toString(), QStringLiteral("Trip plans"));

        // For a session that does not exist no dialog opens at all; a toast says so.
        f.c().on_rename_session("absent99");
        QCOMPARE(f.c().dialogKind(), QString());
        QCOMPARE(f.w->feedback()->toast()->message(), QStringLiteral("Sessions not found"));

        f.c().on_delete_conversation(user["id"].get<std::string>());
        QCOMPARE(f.c().dialogText(), QStringLiteral("Delete the message \"first question\"? This cannot be undone."));
        QVERIFY(f.c().confirmDialog());
        // The message must go from the window's history too, not only from the store, or the next
        // request could still carry it.
        QVERIFY(f.w->messages.empty());
        QCOMPARE(chat::ChatManager::list_conversations(sid).size(), std::size_t{0});
        QCOMPARE(f.w->feedback()->toast()->message(), QStringLiteral("Message deleted"));
        // An unknown record still gets its question, and confirmDialog() still answers true: true
        // means the dialog was accepted, not that the deletion worked. The toast tells the
        // outcome.
        f.c().on_delete_conversation("nope");
        QVERIFY(f.c().confirmDialog());
        QCOMPARE(f.w->feedback()->toast()->message(), QStringLiteral("Could not delete the message"));
    }

    void titleFromTheModelGoesToTheSessionItWasAskedFor() {
        Fixture f;
        *f.titles.reply = "  \"'Weekly planning'\"  ";
        // The reply set above is cleaned from the outside in: spaces, double quotes, then single
        // quotes, which leaves Weekly planning.
        f.c().create_user_conversation("Please help me plan my week");
        const std::string first = *f.w->current_session_id;
        QSignalSpy done(&f.c(), &ConversationController::titleFinished);
        f.c().generate_conversation_title("Please help me plan my week");
        // The user moves to a new chat before the title arrives.
        f.c().on_new_chat();
        QVERIFY(done.wait(5000));
        QCOMPARE(stored_title(first), std::string("Weekly planning"));
        QCOMPARE(f.sidebar().data(f.sidebar().index(0), SessionSidebar::TitleRole).toString(),
                 QStringLiteral("Weekly planning"));
        // The late title goes to the store and the sidebar card of the first session, but the
        // toolbar belongs to the chat now on screen and must not change.
        QCOMPARE(f.w->feedback()->toolbarTitle(), QStringLiteral("New chat"));
        QCOMPARE(f.titles.prompts->size(), std::size_t{1});
        QVERIFY(f.titles.prompts->front().ends_with("\n\nUser message: Please help me plan my week"));
    }

    void titleThroughTheModelClientAgainstAnOpenAICompatibleServer() {
        // The server comes first because its address goes into profile "a" before the environment
        // is built from the profiles. Declared first, it is also destroyed last, after the window
        // that talks to it.
        test::FakeOpenAIServer server;
        server.reply_text("  \"Server title\"  ");
        auto llm = test::three_profiles();
        llm["profiles"]["a"]["base_url"] = server.base_url();
        test::TestEnvironment env(llm);
        WindowServices services;
        WindowPartsOptions options;
        // No title_model is set here, unlike in Fixture, so the title request goes through the
        // real model client to the server.
        options.workspace = env.root() / "workspace";
        install_window_parts(services, options);
        auto w = env.window(nullptr, std::move(services));
        auto& c = *WindowParts::of(*w)->conversations();
        const std::string content = std::string(600, 'k');
        c.create_user_conversation(content);
        const std::string sid = *w->current_session_id;
        QSignalSpy done(&c, &ConversationController::titleFinished);
        c.generate_conversation_title(content);
        QVERIFY(done.wait(10000));
        QCOMPARE(stored_title(sid), std::string("Server title"));
        const auto bodies = server.bodies();
        // One request in all: a usable reply is not asked for again.
        QCOMPARE(bodies.size(), std::size_t{1});
        QCOMPARE(bodies[0]["max_tokens"].get<int>(), 50);
        QCOMPARE(bodies[0]["temperature"].get<double>(), 0.3);
        QCOMPARE(bodies[0]["messages"].size(), std::size_t{1});
        QCOMPARE(bodies[0]["messages"][0]["content"].get<std::string>(), title_prompt(content));
        // The message has 600 characters but the prompt carries 500. Ending in 500 of them and not
        // in 501 pins the cut exactly.
        QVERIFY(title_prompt(content).ends_with(std::string(500, 'k')));
        QVERIFY(!title_prompt(content).ends_with(std::string(501, 'k')));
    }

    void unusableTitlesFallBackToTheMessage() {
        struct Case {
            std::optional<std::string> reply;
            std::string error;
        };
        const std::string content = "abcdefghijklmnopqrstuvwxyz0123456789";  // 36 characters
        // Four ways to have no usable title: one character over the limit of 50, nothing left once
        // the quotes are stripped, no reply, and a model that throws.
        const Case cases[] = {{std::string(51, 'z'), ""}, {std::string("\"''\""), ""}, {std::nullopt, ""},
                              {std::string("x"), "model down"}};
        for (const auto& cs : cases) {
            Fixture f;
            *f.titles.reply = cs.reply;
            *f.titles.error = cs.error;
            f.c().create_user_conversation(content);
            const std::string sid = *f.w->current_session_id;
            QSignalSpy done(&f.c(), &ConversationController::titleFinished);
            f.c().generate_conversation_title(content);
            // titleFinished comes after a failure as well, so a waiting caller is released in each
            // case.
            QVERIFY(done.wait(5000));
            // The first 30 of the 36 characters and three dots:
            // "abcdefghijklmnopqrstuvwxyz0123...".
            QCOMPARE(stored_title(sid), content.substr(0, 30) + "...");
            QCOMPARE(f.w->feedback()->toolbarTitle(), QString::fromStdString(content.substr(0, 30) + "..."));
            // The sidebar names the session by the message as well.
            QCOMPARE(f.sidebar().data(f.sidebar().index(0), SessionSidebar::TitleRole).toString(),
                     QString::fromStdString(content.substr(0, 30) + "..."));
        }
        // The edges of both helpers: a title of exactly 50 characters is accepted, and a message
        // that fits is used whole, without dots.
        QCOMPARE(clean_title(std::string(50, 'q')).value_or(""), std::string(50, 'q'));
        QCOMPARE(fallback_title("short"), std::string("short"));
    }

    void bubbleWidthFollowsThePage() {
        // A width of 0 still gives a usable bubble. The result does not keep growing with the
        // page: 1000 gives 570, but 3000 gives 900 and not three times 570.
        QCOMPARE(bubble_width(0), 760);
        QCOMPARE(bubble_width(800), 500);
        QCOMPARE(bubble_width(3000), 900);
        QCOMPARE(bubble_width(1000), 570);
    }

    void sidebarHighlightsAndCountsWithoutRebuilding() {
        Fixture f;
        auto& sb = f.sidebar();
        // The period headings are worked out against this date; both sessions are created now, so
        // they fall under today.
        sb.set_today(QDate::currentDate());
        const auto a = chat::ChatManager::create_session("A");
        const auto b = chat::ChatManager::create_session("");
        sb.add_session(a);
        sb.add_session(b);
        // Connected after the two insertions, so the spies count only what the highlight and the
        // new counts cause.
        QSignalSpy resets(&sb, &QAbstractItemModel::modelReset);
        QSignalSpy changes(&sb, &QAbstractItemModel::dataChanged);
        sb.set_active(a.id);
        QCOMPARE(resets.count(), 0);
        QCOMPARE(changes.count(), 1);
        sb.update_session_stats(a.id, 1, 10);
        // The counts change the one card, as the highlight does: no card is made again.
        QCOMPARE(resets.count(), 0);
        QCOMPARE(changes.count(), 2);
        const QStringList ids = f.sidebar_ids();
        // The row is looked up by id, so the test does not depend on which of two sessions made
        // almost together comes first.
        const int row = ids.indexOf(QString::fromStdString(a.id));
        QVERIFY(sb.data(sb.index(row), SessionSidebar::ActiveRole).toBool());
        QCOMPARE(sb.data(sb.index(row), SessionSidebar::SubtitleRole).toString(), QStringLiteral("1 message"));
        QCOMPARE(sb.data(sb.index(row), SessionSidebar::PeriodRole).toString(), QStringLiteral("TODAY"));
        const int empty_row = ids.indexOf(QString::fromStdString(b.id));
        // A session without a title and one without messages each show a placeholder text instead
        // of an empty line.
        QCOMPARE(sb.data(sb.index(empty_row), SessionSidebar::TitleRole).toString(), QStringLiteral("No sessions yet"));
        QCOMPARE(sb.data(sb.index(empty_row), SessionSidebar::SubtitleRole).toString(), QStringLiteral("New chat"));
        sb.remove_session(a.id);
        // Removing the highlighted session also clears the active id, so it never names a card
        // that is gone.
        QCOMPARE(sb.activeSessionId(), QString());

        set_language("zh-CN", false);
        // The heading is in the new language at the next read, with no reload of the sessions.
        QCOMPARE(sb.data(sb.index(0), SessionSidebar::PeriodRole).toString(), QStringLiteral("今天"));
        QCOMPARE(sb.newChatLabel(), QString::fromStdString(t("sidebar.new_chat")));
        // The language is shared by the whole process, so it is put back for what runs after.
        set_language("en-US", false);

        SessionSidebar bare;
        QVERIFY(!bare.hasMenu());
    }
};

TOVALIN_GUI_TEST_MAIN(ConversationControllerTest)
#include "conversation_controller_qtest.moc"
