// The window with the real agent core against a fake OpenAI-compatible server on 127.0.0.1: a typed
// message becomes a streamed direct answer, the finished message and the stored conversation.
#include <algorithm>
#include <atomic>
#include <functional>

#include <QSignalSpy>
#include <QtTest/QtTest>

#include <boost/asio/co_spawn.hpp>

#include "gui/controllers/conversation_controller.h"
#include "gui/i18n/i18n.h"
#include "gui/controllers/main_window.h"
#include "gui/controllers/message_controller.h"
#include "gui/controllers/message_renderer.h"
#include "gui/modules/agent_thread.h"
#include "gui/controllers/ui_feedback_controller.h"
#include "gui/widgets/chat_list_model.h"
#include "gui/controllers/window_parts.h"
#include "gui/modules/agent_core.h"
#include "middleware/config/config_manager.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "support/fake_llm_servers.h"
#include "support/gui_test_main.h"
#include "support/temp_home.h"

using namespace tovalin;
using namespace tovalin::gui;
using Json = nlohmann::ordered_json;
using F = tovalin::test::FakeOpenAIServer;

namespace {

// The process's configuration and chat store, in this run's own home folder, with one profile on the
// fake server.
void use_server(tovalin::test::FakeOpenAIServer& server) {
    const Json profile{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", server.base_url()}, {"timeout", 5}};
    auto user = config::ConfigManager::minimal_user_config();
    user["app"]["language"] = "en-US";
    user["llm"] = Json{{"active_profile", "test"}, {"profiles", {{"test", profile}}}};
    tovalin::test::write_file(config::g_config.user_config_path(), user.dump(2));
    config::g_config.load();
    auto db = std::make_shared<storage::DatabaseManager>();
    std::filesystem::create_directories(config::g_config.get_db_dir());
    db->init(storage::db_url_from_path(config::g_config.get_db_dir() / "tovalin_r.db"));
    storage::create_tables(db->engine());
    chat::ChatManager::initialize(db);
}

// The window's agent as the program's entry point makes it, except that there is no skills folder
// here: the agent goes on without a gateway of the window.
WindowServices core_services() {
    WindowServices services;
    services.factories = core_agent_factories();
    services.factories.build_skill_gateway = nullptr;
    services.factories.make_skill_gateway = []() -> std::shared_ptr<SkillCatalog> { throw std::runtime_error("none"); };
    return services;
}

}  // namespace

class RealAgentTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(tovalin::gui::set_language("en-US", false)); }

    void directAnswerThroughTheAgentCore() {
        tovalin::test::FakeOpenAIServer server;
        use_server(server);

        server.reply_text(Json{{"mode", "direct"}, {"task", "say hello"}}.dump());
        server.reply_stream({F::text_chunk("Hello "), F::text_chunk("from the model"), F::finish_chunk("stop", F::usage(7, 3))});

        WindowServices services = core_services();
        // The conversation's title comes from no model here: the fake server answers the agent alone.
        WindowPartsOptions parts;
        parts.title_model = [](std::string) -> boost::asio::awaitable<std::optional<std::string>> { co_return std::nullopt; };
        install_window_parts(services, parts);
        TovalinRGUIImproved w(std::move(services), nullptr);
        QSignalSpy started(&w, &TovalinRGUIImproved::initializationFinished);
        w.build();
        QVERIFY(started.wait(20000));
        QVERIFY2(started.at(0).at(0).toBool(), qPrintable(w.overlayStatus()));
        ConversationController* conversations = WindowParts::of(w)->conversations();
        QSignalSpy counted(conversations, &ConversationController::meterCounted);

        w.setInputText(QStringLiteral("hi"));
        w.send();
        QTRY_VERIFY_WITH_TIMEOUT(!w.is_processing, 20000);
        QCOMPARE(w.chat()->count(), 2);
        QCOMPARE(w.chat()->data(w.chat()->index(1), ChatListModel::KindRole).toString(), QStringLiteral("message"));
        QCOMPARE(w.chat()->data(w.chat()->index(1), ChatListModel::TextRole).toString(), QStringLiteral("Hello from the model"));
        QCOMPARE(w.chat()->data(w.chat()->index(1), ChatListModel::ModelNameRole).toString(), QStringLiteral("fake-model"));
        const auto records = chat::ChatManager::list_conversations(*w.current_session_id);
        QCOMPARE(records.size(), std::size_t(2));
        QCOMPARE(records[1].content.value_or(""), std::string("Hello from the model"));
        QCOMPARE(records[1].tokens, std::int64_t(10));
        QCOMPARE(w.feedback()->statusText(), QStringLiteral("Done"));

        // The meter: what the next request carries, as the agent assembles it (its prompt and the
        // exchange just made), the same after the reply, after switching away and back, and as the
        // agent itself counts it.
        QTRY_VERIFY_WITH_TIMEOUT(!counted.isEmpty(), 20000);
        const std::int64_t after_reply = w.total_tokens;
        auto* core = dynamic_cast<CoreChatAgent*>(w.agent().get());
        QVERIFY(core);
        const std::string session = *w.current_session_id;
        auto direct = std::make_shared<std::atomic<std::int64_t>>(-2);
        boost::asio::co_spawn(w.agent_thread().executor(), core->next_request_tokens(session),
                              [direct](std::exception_ptr, std::optional<std::int64_t> n) { *direct = n.value_or(-1); });
        QTRY_VERIFY_WITH_TIMEOUT(direct->load() != -2, 20000);
        QCOMPARE(after_reply, direct->load());
        // More than the two messages alone: the system prompt goes with them.
        QVERIFY2(after_reply > 200, qPrintable(QString::number(after_reply)));
        conversations->on_new_chat();
        QCOMPARE(w.total_tokens, 0);
        counted.clear();
        conversations->on_select_session(session);
        QTRY_VERIFY_WITH_TIMEOUT(!counted.isEmpty(), 20000);
        QCOMPARE(w.total_tokens, after_reply);
        chat::ChatManager::initialize();
    }

    // How a reply that does not finish ends, through the real agent core and the window's message
    // controller: what the bubble, the status line and the stored history show. None of them is a
    // finished answer, and none is stored as one.
    void failureEndingsTable() {
        struct Case {
            const char* name;
            std::function<void(tovalin::test::FakeOpenAIServer&)> script;
            bool stop_after_first_text;
            QString bubble_line;  // a line of the bubble that must be there (prefix)
            QString status;       // the status line (prefix)
            QString shown_text;   // what the bubble keeps of the answer
        };
        const QString intent = QString::fromStdString(Json{{"mode", "direct"}, {"task", "answer"}}.dump());
        const Case cases[] = {
            {"server gone mid-stream",
             [&](auto& server) {
                 server.reply_text(intent.toStdString());
                 tovalin::test::SseOptions cut;
                 cut.done = false;
                 cut.end = tovalin::test::ScriptedReply::End::cut;
                 server.reply_stream({F::text_chunk("The first half "), F::text_chunk("of the answer")}, cut);
             },
             false, "error:Error: Interrupted: ", "Error: Interrupted: ", "The first half of the answer"},
            {"stopped by the user",
             [&](auto& server) {
                 server.reply_text(intent.toStdString());
                 tovalin::test::SseOptions stall;
                 stall.done = false;
                 stall.end = tovalin::test::ScriptedReply::End::stall;
                 server.reply_stream({F::text_chunk("Partial words")}, stall);
             },
             true, "notice:⏹ Stopped: the answer below is incomplete", "Stopped", "Partial words"},
            {"context window exceeded",
             [&](auto& server) {
                 // A short question whose answer the model's context cannot hold.
                 server.reply_text(intent.toStdString());
                 server.reply_error(400, "This model's maximum context length is 8192 tokens, your messages resulted in 9100 tokens",
                                    "invalid_request_error", std::nullopt, "context_length_exceeded");
             },
             false, "error:Error: Context window exceeded: ", "Error: Context window exceeded: ", ""},
            {"key refused (401)",
             [&](auto& server) { server.reply_error(401, "Incorrect API key provided", "invalid_request_error"); },
             false, "error:Error: The model of profile \"test\"", "Error: The model of profile \"test\"", ""},
        };
        for (const auto& c : cases) {
            tovalin::test::FakeOpenAIServer server;
            use_server(server);
            c.script(server);
            WindowServices services = core_services();
            TovalinRGUIImproved w(std::move(services), nullptr);
            QSignalSpy started(&w, &TovalinRGUIImproved::initializationFinished);
            w.build();
            QVERIFY2(started.wait(20000), c.name);

            w.setInputText(QStringLiteral("hi there"));
            w.send();
            QPointer<MessageRenderer> renderer = w.message_controller().renderer();
            QVERIFY2(renderer, c.name);
            if (c.stop_after_first_text) {
                QTRY_VERIFY_WITH_TIMEOUT(renderer && !renderer->full_response().empty(), 20000);
                w.stop();
            }
            QTRY_VERIFY_WITH_TIMEOUT(!w.is_processing, 20000);
            QVERIFY2(renderer, c.name);
            // The streamed bubble stays (no finished message replaces it), with what it had streamed.
            QCOMPARE(w.chat()->count(), 2);
            QCOMPARE(w.chat()->data(w.chat()->index(1), ChatListModel::KindRole).toString(), QStringLiteral("stream"));
            QCOMPARE(QString::fromStdString(renderer->full_response()), c.shown_text);
            QStringList lines;
            for (int i = 0; i < renderer->items()->rowCount(); ++i) {
                const auto idx = renderer->items()->index(i);
                lines << renderer->items()->data(idx, BubbleItemModel::KindRole).toString() + ':' +
                             renderer->items()->data(idx, BubbleItemModel::TextRole).toString();
            }
            const auto matching = [&](const QString& prefix) {
                return std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(prefix); });
            };
            QVERIFY2(matching(c.bubble_line) == 1, qPrintable(QString(c.name) + ": " + lines.join(" | ")));
            QVERIFY2(matching(QStringLiteral("error:")) + matching(QStringLiteral("notice:❌")) <= 1, qPrintable(lines.join(" | ")));
            // No ending leaves the bubble saying that the answer is being thought about.
            QVERIFY2(matching(QStringLiteral("notice:🚀")) == 0, qPrintable(QString(c.name) + ": " + lines.join(" | ")));
            QVERIFY2(w.feedback()->statusText().startsWith(c.status), qPrintable(QString(c.name) + ": " + w.feedback()->statusText()));
            if (QString(c.name).startsWith("context")) {
                QVERIFY2(lines.join('|').contains(QStringLiteral("maximum context length is 8192")), qPrintable(lines.join('|')));
                QVERIFY2(lines.join('|').contains(QStringLiteral("/compress")), qPrintable(lines.join('|')));
            }
            // Only the user's message is kept.
            const auto records = chat::ChatManager::list_conversations(*w.current_session_id);
            QVERIFY2(records.size() == 1, c.name);
            QCOMPARE(records[0].role, std::string("user"));
            QCOMPARE(w.messages.size(), std::size_t(1));
            chat::ChatManager::initialize();
        }
    }

    void compressCompactsTheShownStoredSession() {
        tovalin::test::FakeOpenAIServer server;
        use_server(server);
        // A stored session from an earlier start: this process has run nothing in it yet.
        const std::string session = chat::ChatManager::create_session("earlier").id;
        for (int i = 0; i < 3; ++i) {
            chat::ChatManager::create_conversation(session, "user", "q", "question " + std::to_string(i) + std::string(200, 'x'));
            chat::ChatManager::create_conversation(session, "assistant", "a", "answer " + std::to_string(i) + std::string(200, 'y'));
        }
        server.reply_text("the user asked three questions");

        WindowServices services = core_services();
        install_window_parts(services);  // as the program's entry point does, with no compactor of its own
        TovalinRGUIImproved w(std::move(services), nullptr);
        QSignalSpy started(&w, &TovalinRGUIImproved::initializationFinished);
        w.build();
        QVERIFY(started.wait(20000));
        WindowParts* parts = WindowParts::of(w);
        QVERIFY(parts);
        parts->conversations()->on_select_session(session);
        QTRY_COMPARE(w.current_session_id.value_or(""), session);

        QSignalSpy finished(&parts->commands(), &CommandController::commandFinished);
        w.setInputText(QStringLiteral("/compress"));
        w.send();
        QVERIFY(finished.wait(20000));
        const QString text = w.chat()->rows().back().message.text;
        QVERIFY2(text.startsWith(QStringLiteral("Context compressed: ")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("the user asked three questions")), qPrintable(text));
        QCOMPARE(server.http().request_count(), std::size_t(1));
        // The meter counts the next request again: the summary in place of the three exchanges.
        QTRY_VERIFY_WITH_TIMEOUT(w.total_tokens > 0, 20000);
        chat::ChatManager::initialize();
    }
};

TOVALIN_GUI_TEST_MAIN(RealAgentTest)
#include "real_agent_qtest.moc"
