// The chat as it is shown in the whole window (MainLayout with its drawer open): code in an answer is
// one box that lies inside its bubble and shows all of its text at every window width, and the chat
// list follows its end (a conversation opened, a streaming answer) until the user scrolls up, where it
// then stays.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QQuickItem>
#include <QQuickView>
#include <QtTest/QtTest>

#include "gui/controllers/message_renderer.h"
#include "gui/controllers/window_parts.h"
#include "gui/modules/qml_setup.h"
#include "shared/chat/chat_manager.h"
#include "support/gui_test_main.h"
#include "support/window_fixture.h"

using namespace tovalin;
using namespace tovalin::gui;
using tovalin::test::ScriptStep;

namespace {

std::vector<QQuickItem*> all_items(QQuickItem* root) {
    std::vector<QQuickItem*> items{root};
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto children = items[i]->childItems();
        items.insert(items.end(), children.begin(), children.end());
    }
    return items;
}

std::vector<QQuickItem*> shown_named(QQuickItem* root, const char* name) {
    std::vector<QQuickItem*> out;
    for (QQuickItem* item : all_items(root)) {
        if (item->objectName() == QLatin1String(name) && item->isVisible() && item->width() > 0) out.push_back(item);
    }
    return out;
}

QRectF scene_rect(const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

// The answer of the tests: prose, a C++ block with one 200-character line, a table and a Python block
// long enough to be laid out in several pieces.
std::string long_line() {
    std::string line = "static int compute_2_0(const std::vector<int>& v) { return std::accumulate(v.begin(), v.end(), 0, "
                       "[](int acc, int x) { return acc + x * 2; }); }";
    while (line.size() < 200) line += " // pad";
    return line.substr(0, 200);
}

std::string python_code() {
    std::string code;
    for (int i = 0; i < 40; ++i)
        code += "result_" + std::to_string(i) + " = process_item(items[" + std::to_string(i) + "], cache, strict=True)\n";
    code.pop_back();
    return code;
}

std::string code_answer() {
    std::string answer = "## 实现\n\nThe helper below sums the doubled values:\n\n```cpp\n" + long_line() + "\n```\n\n";
    answer += "| 字段 | 类型 |\n|---|---|\n| a | int |\n| b | str |\n\n";
    answer += "```python\n" + python_code() + "\n```\n\nThat is all.";
    return answer;
}

struct ShownChat {
    test::TestEnvironment env;
    std::shared_ptr<test::ScriptedAgent> agent = std::make_shared<test::ScriptedAgent>();
    std::unique_ptr<TovalinRGUIImproved> w;
    QQuickView view;

    explicit ShownChat(int width, int height = 800) {
        WindowServices services;
        WindowPartsOptions options;
        options.workspace = env.root() / "workspace";
        install_window_parts(services, options);
        w = env.window(agent, std::move(services));
        TovalinRGUIImproved::set_instance(w.get());
        add_module_import_path(*view.engine());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(width, height);
        w->setPageWidth(width);
        w->setPageHeight(height);
        view.setSource(QUrl(QStringLiteral("qrc:/Tovalin/Gui/MainLayout.qml")));
        view.show();
    }
    ~ShownChat() { TovalinRGUIImproved::set_instance(nullptr); }

    QQuickItem* root() { return view.rootObject(); }
    QQuickItem* list() {
        const auto lists = shown_named(root(), "chatList");
        return lists.empty() ? nullptr : lists.front();
    }
    bool drawer_open() {
        for (QQuickItem* item : all_items(root())) {
            if (item->objectName() == QLatin1String("drawerLoader")) return item->isVisible();
        }
        return false;
    }
    double content_y() { return list()->property("contentY").toDouble(); }
    bool at_end() {
        QQuickItem* l = list();
        return l && l->property("atYEnd").toBool() && l->property("contentHeight").toDouble() > l->height();
    }
    void scroll_to(double y) {
        // As the scroll bar does: the view is moved, not the list's own follow.
        list()->setProperty("contentY", y);
    }
    // Messages laid out (no finished message still loading its blocks).
    bool settled() {
        QQuickItem* l = list();
        return l && l->property("loadingMessages").toInt() == 0;
    }
    void send(const std::string& text, std::vector<ScriptStep> script) {
        agent->script = std::move(script);
        agent->released = false;
        w->setInputText(QString::fromStdString(text));
        w->send();
    }
};

// A direct answer streamed in pieces of `piece` bytes (cut on character boundaries); the run's end
// waits for release() when `hold_end`.
std::vector<ScriptStep> streamed(const std::string& answer, std::size_t piece, bool hold_end) {
    test::Scripts scripts;
    std::vector<ScriptStep> s;
    s.push_back({scripts.emit().run_started("q")});
    s.push_back({scripts.emit().intent_recognized("direct", "q")});
    s.push_back({scripts.emit().step_started(1, "direct_reply")});
    s.push_back({scripts.emit().step_finished(1, agent::StepStatus::FINALIZE)});
    s.push_back({scripts.emit().text_message_start("m")});
    for (std::size_t at = 0; at < answer.size();) {
        std::size_t n = std::min(piece, answer.size() - at);
        while (at + n < answer.size() && (static_cast<unsigned char>(answer[at + n]) & 0xC0) == 0x80) ++n;
        s.push_back({scripts.emit().text_delta("m", answer.substr(at, n))});
        at += n;
    }
    s.push_back({scripts.emit().text_message_end("m")});
    s.push_back({scripts.emit().run_finished(answer, agent::AgentFinishReason::FINAL_ANSWER)});
    if (hold_end) s.back().gated = true;
    return s;
}

}  // namespace

class ChatViewTest : public QObject {
    Q_OBJECT

    // Every code box of the bubble lies inside it, the bubble inside the chat column, and the code
    // shows whole: its text is the code and wraps within the box. A block laid out in pieces is one
    // box: its pieces touch, and only the first has the header.
    void check_code_boxes(ShownChat& chat, const QString& where) {
        const auto all_boxes = shown_named(chat.root(), "codeBlock");
        QVERIFY2(!all_boxes.empty(), qPrintable(where));
        QQuickItem* bubble = nullptr;
        for (QQuickItem* candidate : shown_named(chat.root(), "bubble")) {
            if (candidate->isAncestorOf(all_boxes.front())) bubble = candidate;
        }
        QVERIFY2(bubble, qPrintable(where + QStringLiteral(": a code box outside any bubble")));
        const QRectF bubble_rect = scene_rect(bubble);
        const QRectF list_rect = scene_rect(chat.list());
        QVERIFY2(bubble_rect.left() >= list_rect.left() && bubble_rect.right() <= list_rect.right(),
                 qPrintable(where + QStringLiteral(": the bubble leaves the chat column")));

        std::vector<QQuickItem*> boxes;
        for (QQuickItem* box : all_boxes) {
            if (bubble->isAncestorOf(box)) boxes.push_back(box);
        }
        QCOMPARE(boxes.size(), all_boxes.size());
        // In the order they are shown.
        std::sort(boxes.begin(), boxes.end(),
                  [](QQuickItem* a, QQuickItem* b) { return scene_rect(a).top() < scene_rect(b).top(); });
        QVERIFY2(boxes.size() >= 3, qPrintable(where));  // the C++ box and the Python box in pieces
        int headers = 0;
        QString code_of_boxes;
        QQuickItem* previous = nullptr;
        for (QQuickItem* box : boxes) {
            const QRectF r = scene_rect(box);
            QVERIFY2(r.left() >= bubble_rect.left() + 15 && r.right() <= bubble_rect.right() - 15 &&
                         r.top() >= bubble_rect.top() && r.bottom() <= bubble_rect.bottom(),
                     qPrintable(where + QStringLiteral(": a code box leaves its bubble")));
            auto* text = box->property("codeText").value<QQuickItem*>();
            QVERIFY(text);
            QVERIFY2(text->property("contentWidth").toDouble() <= text->width() + 0.5,
                     qPrintable(where + QStringLiteral(": code runs past its box")));
            QVERIFY2(scene_rect(text).right() <= r.right(), qPrintable(where));
            const bool continues = box->property("continues").toBool();
            if (!continues) {
                ++headers;
                if (!code_of_boxes.isEmpty()) code_of_boxes += QLatin1Char('|');
            } else {
                QVERIFY(previous);
                QCOMPARE(scene_rect(previous).bottom(), r.top());  // one box: the pieces touch
                // While streaming, a piece cut just before the closing fence is empty: it only
                // closes the box.
                if (!text->property("text").toString().isEmpty()) code_of_boxes += QLatin1Char('\n');
            }
            code_of_boxes += text->property("text").toString();
            previous = box;
        }
        QCOMPARE(headers, 2);
        QCOMPARE(code_of_boxes, QString::fromStdString(long_line() + "|" + python_code()));
    }

private Q_SLOTS:
    void codeStaysInsideTheBubble_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("800") << 800;
        QTest::newRow("1200") << 1200;
    }
    void codeStaysInsideTheBubble() {
        QFETCH(int, width);
        ShownChat chat(width);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        QTRY_VERIFY(chat.drawer_open());  // the narrowest chat column at this width

        // While the answer streams (held before the run ends), then as the finished message.
        chat.send("code please", streamed(code_answer(), 64, /*hold_end=*/true));
        QTRY_COMPARE_WITH_TIMEOUT(chat.agent->events_sent.load(), static_cast<int>(chat.agent->script.size()) - 1, 10000);
        QTRY_VERIFY(chat.w->message_controller().renderer()->full_response() == code_answer());
        QTRY_VERIFY(shown_named(chat.root(), "codeBlock").size() >= 3);
        check_code_boxes(chat, QStringLiteral("streaming"));
        if (QTest::currentTestFailed()) return;

        chat.agent->release();
        QTRY_VERIFY(!chat.w->is_processing);
        QTRY_VERIFY(chat.settled());
        QTRY_VERIFY(shown_named(chat.root(), "codeBlock").size() >= 3);
        QTRY_VERIFY(shown_named(chat.root(), "streamingBubble").empty());
        check_code_boxes(chat, QStringLiteral("finished"));
    }

    // A conversation opens at its latest message: from the sidebar and after a restart.
    void aConversationOpensAtItsEnd() {
        ShownChat chat(1200);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        const auto first = chat::ChatManager::create_session("first");
        const auto second = chat::ChatManager::create_session("second");
        for (const auto& session : {first, second}) {
            for (int i = 0; i < 12; ++i) {
                chat::ChatManager::create_conversation(session.id, "user", "q", "question " + std::to_string(i));
                chat::ChatManager::create_conversation(session.id, "assistant", "", code_answer());
            }
        }
        auto* conversations = WindowParts::of(*chat.w)->conversations();
        // The start-up load of the most recent session.
        QVERIFY(conversations->load_most_recent_session());
        QTRY_VERIFY(chat.settled());
        QTRY_VERIFY(chat.at_end());
        // Away from the end, then another session from the sidebar.
        chat.scroll_to(chat.list()->property("originY").toDouble());
        QVERIFY(!chat.list()->property("following").toBool());
        const std::string other = *chat.w->current_session_id == first.id ? second.id : first.id;
        conversations->on_select_session(other);
        QCOMPARE(*chat.w->current_session_id, other);
        QTRY_VERIFY(chat.at_end());
    }

    // A streaming answer is followed to its end after each flush while the view is at the end.
    void theListFollowsAStreamingAnswerToItsEnd() {
        ShownChat chat(1200);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        std::string answer;
        for (int i = 0; i < 6; ++i) answer += code_answer() + "\n\n";
        auto script = streamed(answer, 200, /*hold_end=*/false);
        // Held halfway.
        const std::size_t half = script.size() / 2;
        script[half].gated = true;
        chat.send("long answer", std::move(script));

        QPointer<MessageRenderer> renderer = chat.w->message_controller().renderer();
        QVERIFY(renderer);
        int frames_following = 0;
        int frames_off_the_end = 0;
        // Checked at each frame, once the view has taken what the last flush brought.
        QObject::connect(&chat.view, &QQuickWindow::afterAnimating, &chat.view, [&]() {
            if (!renderer || renderer->full_response().empty() || shown_named(chat.root(), "streamingBubble").empty()) return;
            if (chat.list()->property("contentHeight").toDouble() <= chat.list()->height()) return;
            ++frames_following;
            if (!chat.at_end()) ++frames_off_the_end;
        });
        QTRY_COMPARE_WITH_TIMEOUT(chat.agent->events_sent.load(), static_cast<int>(half), 10000);
        QTRY_VERIFY(chat.at_end());
        QVERIFY(frames_following > 0);
        QCOMPARE(frames_off_the_end, 0);

        chat.agent->release();
        QTRY_VERIFY(!chat.w->is_processing);
        QTRY_VERIFY(chat.at_end());
    }
};

TOVALIN_GUI_TEST_MAIN(ChatViewTest)
#include "chat_view_qtest.moc"
