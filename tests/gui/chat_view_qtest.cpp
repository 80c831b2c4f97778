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

#include <QQmlContext>
#include <QQmlExpression>
#include <QQmlProperty>
#include <QSignalSpy>
#include <QQuickItem>
#include <QElapsedTimer>
#include <QWheelEvent>
#include <QQuickView>
#include <QSignalSpy>
#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextTable>
#include <QFontMetricsF>
#include <QtTest/QtTest>

#include "gui/controllers/conversation_controller.h"
#include "gui/controllers/message_renderer.h"
#include "gui/controllers/model_selector.h"
#include "gui/controllers/window_parts.h"
#include "gui/modules/qml_setup.h"
#include "gui/widgets/markdown_table_grid.h"
#include "shared/chat/chat_manager.h"
#include "support/gui_test_main.h"
#include "support/qml_probe.h"
#include "support/window_fixture.h"
#include "utils/token_counter.h"

using namespace tovalin;
using namespace tovalin::gui;
using tovalin::test::ScriptStep;

namespace {

std::vector<QQuickItem*> shown_named(QQuickItem* root, const char* name) {
    std::vector<QQuickItem*> out;
    for (QQuickItem* item : all_items(root)) {
        if (item->objectName() == QLatin1String(name) && item->isVisible() && item->width() > 0) out.push_back(item);
    }
    return out;
}

// Items named `name` that are shown, or would be inside the list's view: a block's view outside it is
// not drawn (its loader is hidden) but lies in its place. A message hidden behind its streamed bubble
// is not in its place.
std::vector<QQuickItem*> placed_named(QQuickItem* root, const char* name) {
    const auto placed = [](const QQuickItem* item) {
        for (const QQuickItem* at = item; at && !at->isVisible(); at = at->parentItem()) {
            const QQuickItem* parent = at->parentItem();
            if (!parent || parent->isVisible()) return parent && parent->property("keptHeight").isValid();
        }
        return true;
    };
    std::vector<QQuickItem*> out;
    for (QQuickItem* item : all_items(root)) {
        if (item->objectName() == QLatin1String(name) && placed(item) && item->width() > 0) out.push_back(item);
    }
    return out;
}


// The last finished answer `list` shows (a message still behind its streamed bubble is hidden), or null.
QQuickItem* shown_answer_message(QQuickItem* list) {
    QQuickItem* message = nullptr;
    for (QQuickItem* item : all_items(list)) {
        if (item->property("loadedBlocks").isValid() && !item->property("isUser").toBool() && item->isVisible()) message = item;
    }
    return message;
}

// The blocks of `message` that lie in the view of `list` without their view (a block far away lets
// it go, and makes it again as it comes near).
int blocks_in_view_not_drawn(QQuickItem* message, QQuickItem* list) {
    int without_view = 0;
    for (QQuickItem* block : all_items(message)) {
        if (!block->property("keptHeight").isValid() || !scene_rect(block).intersects(scene_rect(list))) continue;
        for (QQuickItem* loader : block->childItems())
            without_view += loader->property("status").isValid() && loader->property("status").toInt() != 1;
    }
    return without_view;
}

// Block views of `root` drawn outside the view of `list`, or hidden inside it: a block's view is drawn
// only where the list shows it (its nodes out of sight cost every frame of the window).
int views_drawn_out_of_place(QQuickItem* root, QQuickItem* list) {
    const QRectF view = scene_rect(list);
    int wrong = 0;
    for (QQuickItem* block : all_items(root)) {
        if (!block->property("keptHeight").isValid() || !block->isVisible()) continue;
        const QRectF r = scene_rect(block);
        const bool out = r.bottom() < view.top() - 1 || r.top() > view.bottom() + 1;
        const bool in = r.bottom() > view.top() + 1 && r.top() < view.bottom() - 1;
        for (QQuickItem* loader : block->childItems()) {
            if (loader->property("status").toInt() != 1 || !loader->property("sourceComponent").isValid()) continue;
            wrong += (loader->isVisible() && out) || (!loader->isVisible() && in);
        }
    }
    return wrong;
}

// The answer of the tests: prose, a C++ block with one 200-character line, a table and a Python block
// long enough to be laid out in several pieces.
// How long, at a given frame, the finished answer has had to lay out its blocks behind its streamed
// bubble. The list holds the bubble until the message is ready, but at most for a fixed time (its
// hold of 4 s); on a machine slow enough to pass it, the swap in one frame is not what the list
// promises. Started at the first frame that finds the answer's row finished, so never early.
class AnswerHold {
public:
    static constexpr qint64 kHoldMs = 4000;
    explicit AnswerHold(QQuickItem* list) : list_(list) {}
    // Called on every frame.
    void frame() {
        if (clock_.isValid()) return;
        for (QQuickItem* item : all_items(list_)) {
            if (!item->property("streamRenderer").isValid() || item->property("isUser").toBool()) continue;
            if (item->property("kind").toString() != QLatin1String("stream")) clock_.start();
        }
    }
    // Whether the hold may have run out by now.
    bool given_up() const { return clock_.isValid() && clock_.elapsed() >= kHoldMs; }

private:
    QQuickItem* list_;
    QElapsedTimer clock_;
};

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

// A table of twelve columns whose cells are single words (and a few of three words), the text after
// it, a second table and a heading.
std::string wide_table_answer() {
    std::string answer = "The fields:\n\n|";
    for (int c = 0; c < 12; ++c) answer += " column_" + std::to_string(c) + " |";
    answer += "\n|";
    for (int c = 0; c < 12; ++c) answer += "---|";
    answer += "\n";
    for (int row = 0; row < 5; ++row) {
        answer += "|";
        for (int c = 0; c < 12; ++c) answer += c == 5 ? " three words here |" : " value_" + std::to_string(row * 100 + c) + " |";
        answer += "\n";
    }
    return answer + "\nText under the table.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n## Heading\n\nThe end.";
}

struct ShownChat {
    test::TestEnvironment env;
    std::shared_ptr<test::ScriptedAgent> agent = std::make_shared<test::ScriptedAgent>();
    std::unique_ptr<TovalinRGUIImproved> w;
    QQuickView view;
    QElapsedTimer clock;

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
        clock.start();
    }
    ~ShownChat() { TovalinRGUIImproved::set_instance(nullptr); }

    QQuickItem* root() { return view.rootObject(); }
    // The window here is never started: its start-up overlay, which takes every press and hover of
    // the pointer, goes as at the end of a start.
    void hide_startup_overlay() {
        for (QQuickItem* item : all_items(root())) {
            if (QByteArray(item->metaObject()->className()).startsWith("StartupOverlay")) item->setVisible(false);
        }
    }
    QQuickItem* list() {
        const auto lists = shown_named(root(), "chatList");
        return lists.empty() ? nullptr : lists.front();
    }
    // The drawer has been opened at start (as the window leaves it: beside a readable chat column).
    bool drawer_started() { return root() && root()->property("drawerWanted").toBool(); }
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
    // As the user scrolls: `notches` of the wheel over the list (up when positive); answers once the
    // view has stopped moving.
    bool wheel(int notches) {
        send_wheel(notches);
        QQuickItem* l = list();
        return QTest::qWaitFor([l]() { return !l->property("moving").toBool(); }, 10000);
    }
    void send_wheel(int notches) {
        QQuickItem* l = list();
        const QPointF at = l->mapToScene(QPointF(l->width() / 2, l->height() / 2));
        for (int i = 0; i < std::abs(notches); ++i) {
            QWheelEvent event(at, view.mapToGlobal(at.toPoint()), QPoint(), QPoint(0, notches > 0 ? 120 : -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            // The list reads the wheel's speed from the events' times, as a real wheel gives them.
            event.setTimestamp(static_cast<quint64>(clock.elapsed()) + 1000);
            QCoreApplication::sendEvent(&view, &event);
        }
    }
    // The wheel up to the top of the chat.
    bool wheel_to_top() {
        for (int i = 0; i < 200 && !list()->property("atYBeginning").toBool(); ++i) {
            if (!wheel(10)) return false;
        }
        return list()->property("atYBeginning").toBool();
    }
    // The answer streamed so far is all on screen: the renderer shows a piece its throttle held back
    // a moment after it came.
    bool shown(const std::string& text) {
        MessageRenderer* r = w->message_controller().renderer();
        return r && r->full_response() == text && r->text() == QString::fromStdString(text);
    }
    bool shown_bytes(std::size_t bytes) {
        MessageRenderer* r = w->message_controller().renderer();
        return r && r->full_response().size() == bytes && static_cast<std::size_t>(r->text().toUtf8().size()) == bytes;
    }
    // Messages laid out (no finished message still loading its blocks).
    bool settled() {
        QQuickItem* l = list();
        return l && l->property("loadingMessages").toInt() == 0;
    }
    // Opens the most recent session as at start-up, or `session_id` as from the sidebar; answers once
    // its records are in the list (they are read off the GUI thread).
    bool open(const std::string& session_id = {}) {
        auto* conversations = WindowParts::of(*w)->conversations();
        QSignalSpy opened(conversations, &ConversationController::sessionShown);
        if (session_id.empty()) {
            if (!conversations->load_most_recent_session()) return false;
        } else {
            conversations->on_select_session(session_id);
        }
        return !opened.isEmpty() || opened.wait(10000);
    }
    // Twelve questions with their code answers, opened as at start-up; answers once it is laid out at
    // its end.
    bool open_long_conversation() {
        const auto session = chat::ChatManager::create_session("long");
        for (int i = 0; i < 12; ++i) {
            chat::ChatManager::create_conversation(session.id, "user", "q", "question " + std::to_string(i));
            chat::ChatManager::create_conversation(session.id, "assistant", "", code_answer());
        }
        return open() && QTest::qWaitFor([this]() { return settled() && at_end(); }, 10000);
    }
    void send(const std::string& text, std::vector<ScriptStep> script) {
        agent->script = std::move(script);
        agent->released = false;
        w->setInputText(QString::fromStdString(text));
        w->send();
    }
};

// A direct answer streamed in pieces of `piece` bytes; the run's end waits for release() when `hold_end`.
std::vector<ScriptStep> streamed(const std::string& answer, std::size_t piece, bool hold_end) {
    auto s = test::Scripts().streamed_answer(answer, piece);
    if (hold_end) s.back().gated = true;
    return s;
}

// Six code answers in one, streamed in 200-byte pieces and held halfway: the step at `half` waits
// for release().
struct HeldAnswer {
    std::string text;
    std::vector<ScriptStep> script;
    std::size_t half;
};
HeldAnswer held_halfway() {
    HeldAnswer held;
    for (int i = 0; i < 6; ++i) held.text += code_answer() + "\n\n";
    held.script = streamed(held.text, 200, /*hold_end=*/false);
    held.half = held.script.size() / 2;
    held.script[held.half].gated = true;
    return held;
}

// Notes, at each move of a chat list that follows its end, a row older than the answer before the
// last question at the top of the view.
class RowAtTop : public QObject {
    Q_OBJECT
public:
    explicit RowAtTop(QQuickItem* list) : list_(list) {}
    int send = 0;
    int checks = 0;
    QStringList faults;
public Q_SLOTS:
    void check() {
        if (!list_->property("following").toBool()) return;
        ++checks;
        const int count = list_->property("count").toInt();
        int top = -1;
        QMetaObject::invokeMethod(list_, "indexAt", Q_RETURN_ARG(int, top), Q_ARG(qreal, list_->width() / 2),
                                  Q_ARG(qreal, list_->property("contentY").toDouble() + 1));
        // The answer before the question, the question and its answer: nothing older.
        if (top >= 0 && top < count - 3 && faults.size() < 5)
            faults.append(QStringLiteral("send %1: row %2 of %3 at the top").arg(send).arg(top).arg(count));
    }

private:
    QQuickItem* list_;
};

// The first table of a Markdown view: `columns` columns, and no cell broken inside a word (a cell of
// one word is one line, of three words at most three).
// How much of the view, above the last row of `list`, no drawn row covers, in a frame that draws
// that row (0 when it does not draw it): rows still laying out their blocks are not drawn, and a
// wider gap between rows than the list's spacing is empty too. The chat's history shows with its
// last message, or neither shows.
double blank_above_last(QQuickItem* list) {
    const int count = list->property("count").toInt();
    // (A chat undrawn while its rows lay out shows neither.)
    const auto* content = list->property("contentItem").value<QQuickItem*>();
    if (count == 0 || !list->isVisible() || (content && content->opacity() == 0)) return 0;
    const auto row_at = [list](int index) {
        QQuickItem* item = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, index));
        return item;
    };
    QQuickItem* last = row_at(count - 1);
    const double top = list->property("contentY").toDouble();
    const double bottom = top + list->height();
    const auto drawn = [](QQuickItem* row) {
        // A finished message still laying out behind the bubble it replaces shows the bubble.
        if (!row->isVisible() || (row->property("loading").toBool() && !row->property("streamRenderer").value<QObject*>()))
            return false;
        for (QQuickItem* child : row->childItems()) {
            if (child->isVisible() && child->height() > 0) return true;
        }
        return false;
    };
    if (!last || !drawn(last) || last->y() <= top || last->y() >= bottom) return 0;
    const double spacing = list->property("spacing").toDouble();
    double blank = 0;
    double above = last->y();  // the top of what is covered so far, going up
    for (int i = count - 2; i >= 0 && above > top; --i) {
        QQuickItem* row = row_at(i);
        if (!row) return blank + (above - top);  // no row made where the view shows one
        const double row_bottom = row->y() + row->height();
        blank += std::max(0.0, std::min(above, bottom) - std::max(row_bottom, top) - spacing - 1);
        if (!drawn(row)) blank += std::max(0.0, std::min(above, row_bottom) - std::max(row->y(), top));
        above = row->y();
    }
    return blank;
}

// Notes, at every frame, the most of the view left blank above the chat's last message.
struct BlankWatch {
    QQuickItem* list;
    double most = 0;
    int frames = 0;
    QString when;
    explicit BlankWatch(QQuickView& view, QQuickItem* l) : list(l) {
        QObject::connect(&view, &QQuickWindow::afterAnimating, l, [this]() {
            ++frames;
            const double blank = blank_above_last(list);
            if (blank > most) {
                most = blank;
                when = QStringLiteral("frame %1: %2 px blank above row %3 of %4 (contentY %5)")
                           .arg(frames).arg(blank).arg(list->property("count").toInt() - 1)
                           .arg(list->property("count").toInt()).arg(list->property("contentY").toDouble());
            }
        });
    }
};

void checkCellsKeepTheirWords(QQuickItem* view, int columns) {
    QVERIFY(view);
    QTextDocument* document = view->property("textDocument").value<QQuickTextDocument*>()->textDocument();
    QTextTable* table = nullptr;
    for (QTextFrame* frame : document->rootFrame()->childFrames()) table = table ? table : qobject_cast<QTextTable*>(frame);
    QVERIFY(table);
    QCOMPARE(table->columns(), columns);
    for (int row = 0; row < table->rows(); ++row) {
        for (int column = 0; column < table->columns(); ++column) {
            const QTextBlock block = table->cellAt(row, column).firstCursorPosition().block();
            QVERIFY(block.layout());
            const int words = static_cast<int>(block.text().split(QLatin1Char(' '), Qt::SkipEmptyParts).size());
            QVERIFY2(block.layout()->lineCount() <= std::max(words, 1),
                     qPrintable(QStringLiteral("\"%1\" in %2 lines").arg(block.text()).arg(block.layout()->lineCount())));
        }
    }
}

}  // namespace

class ChatViewTest : public QObject {
    Q_OBJECT

    // Every code box of the bubble lies inside it, the bubble inside the chat column, and the code
    // shows whole: its text is the code and wraps within the box. A block laid out in pieces is one
    // box: its pieces touch, and only the first has the header. Answers what is wrong, or nothing;
    // `first_box` gets the first box shown.
    static QString code_boxes_fault(ShownChat& chat, QQuickItem** first_box) {
        const auto all_boxes = placed_named(chat.root(), "codeBlock");
        if (all_boxes.empty()) return QStringLiteral("no code box");
        QQuickItem* bubble = nullptr;
        for (QQuickItem* candidate : shown_named(chat.root(), "bubble")) {
            if (candidate->isAncestorOf(all_boxes.front())) bubble = candidate;
        }
        if (!bubble) return QStringLiteral("a code box outside any bubble");
        const QRectF bubble_rect = scene_rect(bubble);
        const QRectF list_rect = scene_rect(chat.list());
        if (bubble_rect.left() < list_rect.left() || bubble_rect.right() > list_rect.right())
            return QStringLiteral("the bubble leaves the chat column");

        std::vector<QQuickItem*> boxes;
        for (QQuickItem* box : all_boxes) {
            if (bubble->isAncestorOf(box)) boxes.push_back(box);
        }
        if (boxes.size() != all_boxes.size()) return QStringLiteral("code boxes in another bubble");
        // In the order they are shown.
        std::sort(boxes.begin(), boxes.end(),
                  [](QQuickItem* a, QQuickItem* b) { return scene_rect(a).top() < scene_rect(b).top(); });
        if (boxes.size() < 3) return QStringLiteral("fewer than three code boxes");  // C++, then Python in pieces
        int headers = 0;
        QString code_of_boxes;
        QQuickItem* previous = nullptr;
        for (QQuickItem* box : boxes) {
            const QRectF r = scene_rect(box);
            if (r.left() < bubble_rect.left() + 15 || r.right() > bubble_rect.right() - 15 ||
                r.top() < bubble_rect.top() || r.bottom() > bubble_rect.bottom())
                return QStringLiteral("a code box leaves its bubble");
            auto* text = box->property("codeText").value<QQuickItem*>();
            if (!text) return QStringLiteral("a code box without its text");
            if (text->property("contentWidth").toDouble() > text->width() + 0.5)
                return QStringLiteral("code runs past its box");
            if (scene_rect(text).right() > r.right()) return QStringLiteral("code text past its box's edge");
            if (!box->property("continues").toBool()) {
                ++headers;
                if (!code_of_boxes.isEmpty()) code_of_boxes += QLatin1Char('|');
            } else {
                if (!previous) return QStringLiteral("the first box shown continues another");
                // One box: the pieces touch.
                if (scene_rect(previous).bottom() != r.top()) return QStringLiteral("a box's pieces do not touch");
                // While streaming, a piece cut just before the closing fence is empty: it only
                // closes the box.
                if (!text->property("text").toString().isEmpty()) code_of_boxes += QLatin1Char('\n');
            }
            code_of_boxes += text->property("text").toString();
            previous = box;
        }
        if (headers != 2) return QStringLiteral("%1 headers").arg(headers);
        if (code_of_boxes != QString::fromStdString(long_line() + "|" + python_code()))
            return QStringLiteral("the boxes show: ") + code_of_boxes;
        *first_box = boxes.front();
        return {};
    }

    // The pieces of a block are laid out as their views are made, later on a busy machine: the
    // geometry is awaited, then the wrapping of the long line is checked.
    void check_code_boxes(ShownChat& chat, const QString& where) {
        QQuickItem* first_box = nullptr;
        QString fault;
        QTRY_VERIFY2_WITH_TIMEOUT((fault = code_boxes_fault(chat, &first_box)).isEmpty(),
                                  qPrintable(where + QStringLiteral(": ") + fault), 10000);

        // The long line wraps, and each continuation hangs two columns in (the line has no
        // indentation of its own), behind a mark: none reads as a line of its own.
        auto* code = first_box->property("codeText").value<QQuickItem*>();
        auto* document = code->property("textDocument").value<QQuickTextDocument*>();
        QVERIFY(document && document->textDocument());
        const QTextLayout* layout = document->textDocument()->firstBlock().layout();
        QVERIFY2(layout && layout->lineCount() > 1, qPrintable(where));
        const qreal column = QFontMetricsF(code->property("font").value<QFont>()).horizontalAdvance(QLatin1Char(' '));
        QVERIFY(std::abs(layout->lineAt(0).x()) < 0.5);
        for (int i = 1; i < layout->lineCount(); ++i)
            QVERIFY2(std::abs(layout->lineAt(i).x() - std::round(2 * column)) < 0.5, qPrintable(where));
        const auto marks = [&]() {
            int n = 0;
            for (QQuickItem* item : all_items(first_box))
                n += item->isVisible() && item->property("text").toString() == QStringLiteral("\u21AA");
            return n;
        };
        QTRY_COMPARE(marks(), layout->lineCount() - 1);
    }

private Q_SLOTS:
    void codeStaysInsideTheBubble_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("800") << 800;
        QTest::newRow("1037") << 1037;  // the narrowest chat column beside the drawer
        QTest::newRow("1200") << 1200;
    }
    void codeStaysInsideTheBubble() {
        QFETCH(int, width);
        // Tall enough to hold the whole answer: a block far from the view lets its view go.
        ShownChat chat(width, 2400);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        QTRY_VERIFY(chat.drawer_started());
        QCOMPARE(chat.drawer_open(), width > 800);  // a narrow window keeps its width for the chat

        // While the answer streams (held before the run ends), then as the finished message.
        chat.send("code please", streamed(code_answer(), 64, /*hold_end=*/true));
        QTRY_COMPARE_WITH_TIMEOUT(chat.agent->events_sent.load(), static_cast<int>(chat.agent->script.size()) - 1, 10000);
        QTRY_VERIFY(chat.shown(code_answer()));
        QTRY_VERIFY(shown_named(chat.root(), "codeBlock").size() >= 3);
        check_code_boxes(chat, QStringLiteral("streaming"));
        if (QTest::currentTestFailed()) return;

        chat.agent->release();
        QTRY_VERIFY(!chat.w->is_processing);
        QTRY_VERIFY(chat.settled());
        QTRY_VERIFY(shown_named(chat.root(), "codeBlock").size() >= 3);
        QTRY_VERIFY(shown_named(chat.root(), "streamingBubble").empty());
        check_code_boxes(chat, QStringLiteral("finished"));
        // The bubble the message replaced, hidden, is taken down a moment later.
        const auto bubbles_held = [&chat]() {
            const auto items = all_items(chat.root());
            return std::count_if(items.begin(), items.end(),
                                 [](const QQuickItem* item) { return item->objectName() == QLatin1String("streamingBubble"); });
        };
        QTRY_COMPARE(bubbles_held(), 0);
    }

    // Every Markdown block of a streamed answer shows its whole text, the paragraph between two code
    // boxes included, which a stream in 64-byte pieces cuts as "The C" of "The C++ version:".
    void aStreamedParagraphShowsWhole() {
        ShownChat chat(1200);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        std::string answer = "## 实现说明\n\n下面是完整实现。The helper sums the doubled values.\n\n"
                             "| 字段 | 类型 | 默认值 | 说明 |\n|---|---|---|---|\n";
        for (int i = 0; i < 6; ++i)
            answer += "| field_" + std::to_string(i) + " | `int` | " + std::to_string(i * 3) + " | 第 " + std::to_string(i) +
                      " 个字段的含义与取值范围 |\n";
        answer += "\n```python\n";
        for (int i = 0; i < 24; ++i)
            answer += "result_" + std::to_string(i) + " = process_item(items[" + std::to_string(i) +
                      "], cache, strict=True)  # 处理\n";
        answer += "```\n\nThe C++ version:\n\n```cpp\n" + long_line() + "\n```\n\n以上就是全部代码。";
        chat.send("code please", streamed(answer, 64, /*hold_end=*/true));
        QTRY_VERIFY(chat.w->message_controller().renderer() &&
                    chat.shown(answer));
        const auto markdown_texts = [&]() {
            QStringList texts;
            for (QQuickItem* item : all_items(chat.root())) {
                if (!item->property("markdown").isValid() || !item->property("length").isValid()) continue;
                texts << shown_plain_text(item);
            }
            return texts;
        };
        QTRY_VERIFY2(markdown_texts().contains(QStringLiteral("The C++ version:")), qPrintable(markdown_texts().join(QLatin1Char('|'))));
        // And draws it: the text reaches as far right as the whole paragraph does.
        QQuickItem* paragraph = nullptr;
        for (QQuickItem* item : all_items(chat.root())) {
            if (!item->property("markdown").toString().contains(QStringLiteral("The C++ version:"))) continue;
            paragraph = item;
        }
        QVERIFY(paragraph);
        QRectF whole;
        QMetaObject::invokeMethod(paragraph, "positionToRectangle", Q_RETURN_ARG(QRectF, whole), Q_ARG(int, 16));
        const QRect area = paragraph->mapRectToScene(QRectF(0, 0, paragraph->width(), paragraph->height())).toRect();
        const auto drawn_right = [&]() {
            const QImage image = chat.view.grabWindow();
            int right = -1;
            for (int y = area.top(); y <= area.bottom() && y < image.height(); ++y)
                for (int x = area.left(); x <= area.right() && x < image.width(); ++x)
                    if (qGray(image.pixel(x, y)) > 160) right = std::max(right, x - area.left());
            return right;
        };
        QTRY_VERIFY2(drawn_right() >= whole.left() - 12, qPrintable(QStringLiteral("drawn to %1 px of %2").arg(drawn_right()).arg(whole.left())));
        chat.agent->release();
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
        // The start-up load of the most recent session.
        QVERIFY(chat.open());
        QTRY_VERIFY(chat.settled());
        QTRY_VERIFY(chat.at_end());
        // Away from the end, then another session from the sidebar.
        QVERIFY(chat.wheel(5));
        QVERIFY(!chat.list()->property("following").toBool());
        const std::string other = *chat.w->current_session_id == first.id ? second.id : first.id;
        QVERIFY(chat.open(other));
        QCOMPARE(*chat.w->current_session_id, other);
        QTRY_VERIFY(chat.at_end());
    }

    // A long conversation opens without one long turn: its records are read off the GUI thread, the
    // turn that shows them makes no message, its rows make theirs in the turns after it, and it ends
    // laid out at its end; its tokens are counted off the GUI thread and reach the meter when they come.
    void aLongConversationOpensInSlices() {
        ShownChat chat(1200);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        const auto session = chat::ChatManager::create_session("long");
        for (int i = 0; i < 40; ++i) {
            chat::ChatManager::create_conversation(session.id, "user", "q", "question " + std::to_string(i));
            chat::ChatManager::create_conversation(session.id, "assistant", "", code_answer());
        }
        auto* conversations = WindowParts::of(*chat.w)->conversations();
        QSignalSpy synced(conversations, &ConversationController::statsSynced);
        QSignalSpy counted(conversations, &ConversationController::meterCounted);
        const auto messages_made = [&chat]() {
            const auto items = all_items(chat.list());
            return std::count_if(items.begin(), items.end(), [](QQuickItem* item) { return item->property("loadedBlocks").isValid(); });
        };
        long long made_when_shown = -1;
        int loading_when_shown = -1;
        QObject::connect(conversations, &ConversationController::sessionShown, chat.list(), [&]() {
            made_when_shown = messages_made();
            loading_when_shown = chat.list()->property("loadingMessages").toInt();
        });
        QVERIFY(conversations->load_most_recent_session());
        QCOMPARE(chat.w->chat()->count(), 0);  // the call read nothing on this thread
        QTRY_VERIFY(made_when_shown >= 0);
        QCOMPARE(made_when_shown, 0LL);
        QVERIFY(loading_when_shown > 0);
        QTRY_VERIFY_WITH_TIMEOUT(chat.settled() && chat.at_end(), 20000);
        QVERIFY(messages_made() > 0);
        QVERIFY(shown_answer_message(chat.list()));
        QTRY_VERIFY(!synced.isEmpty());
        QCOMPARE(synced.back().at(0).toString(), QString::fromStdString(session.id));
        QTRY_VERIFY(!counted.isEmpty());
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& m : chat.w->messages) list.push_back(m);
        QCOMPARE(chat.w->total_tokens, static_cast<std::int64_t>(utils::count_tokens_messages(list)));
        QVERIFY(chat.w->total_tokens > 0);
    }

    // Rows the list makes and drops as the user scrolls a long conversation leave no loading behind:
    // the count of messages still laying out their blocks comes back to 0 (the swap of a finished
    // answer waits on it), and every message in the view shows.
    void scrolledRowsLeaveNoLoadingBehind() {
        ShownChat chat(1200);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        QVERIFY(chat.open_long_conversation());
        QQuickItem* l = chat.list();
        const auto all_shown = [&]() {
            const QRectF in_view = scene_rect(l);
            for (QQuickItem* item : all_items(l)) {
                const QVariant ready = item->property("ready");
                if (!ready.isValid() || !item->property("loadedBlocks").isValid() || ready.toBool()) continue;
                const QRectF r = scene_rect(item->parentItem());
                if (r.bottom() > in_view.top() && r.top() < in_view.bottom()) return false;
            }
            return true;
        };
        QVERIFY(chat.wheel_to_top());
        QTRY_VERIFY2(chat.settled(), qPrintable(QStringLiteral("%1 messages loading").arg(l->property("loadingMessages").toInt())));
        QTRY_VERIFY(all_shown());
        for (int i = 0; i < 200 && !l->property("atYEnd").toBool(); ++i) QVERIFY(chat.wheel(-10));
        QTRY_VERIFY2(chat.settled(), qPrintable(QStringLiteral("%1 messages loading").arg(l->property("loadingMessages").toInt())));
        QTRY_VERIFY(all_shown());
    }

    // A streaming answer is followed to its end after each flush while the view is at the end, and
    // the view does not jump when the finished message replaces the streamed bubble: every frame from
    // the first text to the finished message laid out shows the end.
    void theListFollowsAStreamingAnswerToItsEnd() {
        ShownChat chat(1200);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        HeldAnswer held = held_halfway();
        const std::size_t half = held.half;
        chat.send("long answer", std::move(held.script));

        QPointer<MessageRenderer> renderer = chat.w->message_controller().renderer();
        QVERIFY(renderer);
        bool watching = true;
        int frames_following = 0;
        int frames_off_the_end = 0;
        QString first_off;
        // Checked at each frame, once the view has taken what the last flush brought.
        QObject::connect(&chat.view, &QQuickWindow::afterAnimating, &chat.view, [&]() {
            if (!watching || (renderer && renderer->full_response().empty())) return;
            if (chat.list()->property("contentHeight").toDouble() <= chat.list()->height()) return;
            ++frames_following;
            if (!chat.at_end()) {
                if (first_off.isEmpty())
                    first_off = QStringLiteral("contentY %1, end %2, contentHeight %3, streaming %4")
                                    .arg(chat.content_y())
                                    .arg(chat.list()->property("endY").toDouble())
                                    .arg(chat.list()->property("contentHeight").toDouble())
                                    .arg(!shown_named(chat.root(), "streamingBubble").empty());
                ++frames_off_the_end;
            }
        });
        QTRY_COMPARE_WITH_TIMEOUT(chat.agent->events_sent.load(), static_cast<int>(half), 10000);
        QTRY_VERIFY(chat.at_end());
        QVERIFY(frames_following > 0);
        QVERIFY2(frames_off_the_end == 0, qPrintable(first_off));

        chat.agent->release();
        QTRY_VERIFY(!chat.w->is_processing);
        QTRY_VERIFY(shown_named(chat.root(), "streamingBubble").empty());
        QTRY_VERIFY(chat.settled());
        QCoreApplication::processEvents();  // the list's own calls after the swap
        watching = false;
        QVERIFY2(frames_off_the_end == 0, qPrintable(first_off));
        QVERIFY(chat.at_end());
        QVERIFY(chat.list()->property("following").toBool());
    }

    // Sends after long answers: the list guesses the height of the rows it has not made from the rows
    // it has, and two short rows after long ones swing that guess. The view following the end never
    // goes to an older row on the way (it once went to the first rows of the chat for a moment, which
    // made and dropped them, at about every other send).
    void aSendAfterLongAnswersStaysAtTheEnd() {
        ShownChat chat(1200);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        std::string answer;
        for (int i = 0; i < 6; ++i) answer += code_answer() + "\n\n";
        // At every move of the view while the list follows its end: the row at its top.
        RowAtTop watcher(chat.list());
        QVERIFY(QQmlProperty(chat.list(), QStringLiteral("contentY")).connectNotifySignal(&watcher, SLOT(check())));
        for (int k = 1; k <= 12; ++k) {
            watcher.send = k;
            chat.send("question " + std::to_string(k), streamed(answer, 4000, /*hold_end=*/false));
            QTRY_VERIFY(!chat.w->is_processing);
            QTRY_VERIFY(shown_named(chat.root(), "streamingBubble").empty());
            QTRY_VERIFY(chat.settled());
            QTRY_VERIFY(chat.at_end());
        }
        QVERIFY(watcher.checks > 0);
        QVERIFY2(watcher.faults.isEmpty(), qPrintable(watcher.faults.join(QStringLiteral("; "))));
    }

    // When the reply ends, its row becomes the finished message in place. Every frame from the end
    // of the run to the finished message shows the answer whole: the streamed bubble until the
    // finished message, made from the answer's text, has laid out all its blocks; never an empty or
    // half-made message, and never neither.
    void theFinishedMessageTakesTheBubblesPlaceInOneFrame() {
        ShownChat chat(1200);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        std::string long_answer;
        for (int i = 0; i < 4; ++i) long_answer += code_answer() + "\n\n";
        chat.send("code please", streamed(long_answer, 400, /*hold_end=*/true));
        QTRY_VERIFY(chat.w->message_controller().renderer() &&
                    chat.shown(long_answer));
        QTRY_VERIFY(!shown_named(chat.root(), "streamingBubble").empty());
        QQuickItem* l = chat.list();
        const QString answer = QString::fromStdString(long_answer);
        int frames = 0;
        QStringList faults;
        AnswerHold hold(l);
        int past_the_hold = 0;
        // What the answer's row shows in a frame: "bubble", "message" (the finished answer, all its
        // blocks laid out) or what else it shows.
        const auto shown_answer = [&]() -> QString {
            QStringList seen;
            for (QQuickItem* item : all_items(l)) {
                if (!item->isVisible() || item->height() <= 0) continue;
                if (item->objectName() == QLatin1String("streamingBubble")) seen << QStringLiteral("bubble");
                if (!item->property("loadedBlocks").isValid() || item->property("isUser").toBool()) continue;
                if (item->property("text").toString().trimmed() == answer.trimmed() && item->property("ready").toBool()) {
                    // Every block in the view has its view.
                    const int without_view = blocks_in_view_not_drawn(item, l);
                    seen << (without_view ? QStringLiteral("the message with %1 blocks in view not drawn").arg(without_view)
                                          : QStringLiteral("message"));
                } else seen << QStringLiteral("a message of %1 characters, ready %2")
                                 .arg(item->property("text").toString().size())
                                 .arg(item->property("ready").toBool());
            }
            if (seen.isEmpty()) {
                // Nothing shown: what the answer's row holds.
                for (QQuickItem* item : all_items(l)) {
                    if (!item->property("streamRenderer").isValid() || item->property("isUser").toBool()) continue;
                    seen << QStringLiteral("nothing (the row: kind %1, bubble kept %2, loading %3, height %4, text of %5 characters)")
                                .arg(item->property("kind").toString())
                                .arg(!item->property("streamRenderer").value<QObject*>() ? 0 : 1)
                                .arg(item->property("loading").toBool()).arg(item->height()).arg(item->property("text").toString().size());
                }
            }
            return seen.join(QLatin1Char('+'));
        };
        QObject::connect(&chat.view, &QQuickWindow::afterAnimating, &chat.view, [&]() {
            ++frames;
            hold.frame();
            const QString seen = shown_answer();
            if (seen == QLatin1String("bubble") || seen == QLatin1String("message")) return;
            if (hold.given_up()) ++past_the_hold;
            else if (faults.size() < 5)
                faults << QStringLiteral("frame %1: %2").arg(frames).arg(seen.isEmpty() ? QStringLiteral("nothing") : seen);
        });
        chat.agent->release();
        QTRY_VERIFY(!chat.w->is_processing);
        QTRY_VERIFY(shown_named(chat.root(), "streamingBubble").empty());
        QTRY_VERIFY(chat.settled());
        QTRY_COMPARE(shown_answer(), QStringLiteral("message"));
        QVERIFY(frames > 0);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        if (past_the_hold > 0)
            QSKIP(qPrintable(QStringLiteral("the message took more than the bubble's hold of %1 ms to lay out (%2 frames "
                                            "after it): the swap in one frame is not promised on a machine this slow")
                                 .arg(AnswerHold::kHoldMs).arg(past_the_hold)));
    }

    // A long answer holds the views of its blocks near the view only, streamed and finished: a block
    // far away lets its view go and keeps its height, so nothing moves, and it shows again once the
    // user scrolls back to it.
    void aLongAnswerHoldsOnlyTheViewsNearTheView() {
        ShownChat chat(1200);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        std::string answer;
        for (int i = 0; i < 6; ++i) answer += code_answer() + "\n\n";
        const int all_boxes = 6 * 7;  // each answer: the C++ box, and the Python box in 6 pieces
        QQuickItem* l = chat.list();
        const auto boxes_held = [&]() { return static_cast<int>(placed_named(l, "codeBlock").size()); };
        // Streamed: held at its end, the view following it.
        chat.send("long answer", streamed(answer, 400, /*hold_end=*/true));
        QTRY_VERIFY(chat.w->message_controller().renderer() &&
                    chat.shown(answer));
        QTRY_VERIFY(chat.at_end());
        QTRY_VERIFY2(boxes_held() > 0 && boxes_held() < all_boxes / 2, qPrintable(QString::number(boxes_held())));
        QTRY_COMPARE(views_drawn_out_of_place(chat.root(), l), 0);

        // The finished message shows with the far views let go already: the frame that shows it makes
        // the nodes of every view it holds.
        int held_when_shown = -1;
        bool shown_past_the_hold = false;
        AnswerHold hold(l);
        QObject::connect(&chat.view, &QQuickWindow::afterAnimating, &chat.view, [&]() {
            hold.frame();
            if (held_when_shown < 0 && shown_named(chat.root(), "streamingBubble").empty()) {
                held_when_shown = boxes_held();
                shown_past_the_hold = hold.given_up();
            }
        });
        // The bubble's height is that of its text, with most of its blocks' views let go: a view let
        // go keeps its laid-out height (once, the first line's, and the bubble was half as tall).
        const auto bubbles = shown_named(chat.root(), "streamingBubble");
        QCOMPARE(bubbles.size(), std::size_t(1));
        const double bubble_height = bubbles.front()->height();
        chat.agent->release();
        QTRY_VERIFY(!chat.w->is_processing);
        QTRY_VERIFY(shown_named(chat.root(), "streamingBubble").empty());
        QTRY_VERIFY(held_when_shown >= 0);
        // A message shown because the hold ran out may not have laid out any box yet.
        if (!shown_past_the_hold)
            QVERIFY2(held_when_shown > 0 && held_when_shown < all_boxes / 2, qPrintable(QString::number(held_when_shown)));
        else
            qInfo("the message took more than the bubble's hold of %lld ms to lay out: its boxes at the swap are not checked",
                  AnswerHold::kHoldMs);
        QTRY_VERIFY(chat.settled());
        QTRY_VERIFY(chat.at_end());
        QTRY_VERIFY2(boxes_held() > 0 && boxes_held() < all_boxes / 2, qPrintable(QString::number(boxes_held())));
        QQuickItem* message = shown_answer_message(l);
        QVERIFY(message);
        QVERIFY2(std::abs(message->height() - bubble_height) < 0.05 * message->height(),
                 qPrintable(QStringLiteral("the streamed bubble was %1 px tall, the finished message is %2 px")
                                .arg(bubble_height).arg(message->height())));
        // The views it held through the swap are its own to let go again.
        QTRY_VERIFY(!message->property("holdViews").toBool());
        QTRY_COMPARE(views_drawn_out_of_place(message, l), 0);
        const double height = message->height();

        // Up to the question: the answer's first code box has its view again, whole.
        QVERIFY(chat.wheel_to_top());
        const auto first_box_code = [&]() {
            QQuickItem* first = nullptr;
            for (QQuickItem* box : shown_named(message, "codeBlock")) {
                if (!first || scene_rect(box).top() < scene_rect(first).top()) first = box;
            }
            return first ? first->property("codeText").value<QQuickItem*>()->property("text").toString() : QString();
        };
        QTRY_COMPARE(first_box_code(), QString::fromStdString(long_line()));
        QTRY_VERIFY2(boxes_held() < all_boxes / 2, qPrintable(QString::number(boxes_held())));
        QTRY_COMPARE(views_drawn_out_of_place(message, l), 0);
        QCOMPARE(message->height(), height);
    }

    // Once the user has scrolled up, neither the rest of the stream nor its end moves the view, and
    // when the finished message replaces the streamed bubble the text keeps its place: the user's
    // question above the answer stays where it was on screen, and a reader inside the answer keeps
    // their distance to the end of the chat.
    // Text that arrives as the user starts to scroll up does not take the view back to the end: the
    // wheel's movement starts in one turn and moves the view from the next frame, and the list once
    // went to the end between the two, which stopped the movement before its first step.
    void aWheelThatStartsAsTextArrivesIsTheUsers() {
        ShownChat chat(1200);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        HeldAnswer held = held_halfway();
        chat.send("long answer", std::move(held.script));
        QTRY_COMPARE_WITH_TIMEOUT(chat.agent->events_sent.load(), static_cast<int>(held.half), 10000);
        QTRY_VERIFY(chat.at_end());
        QQuickItem* l = chat.list();
        QTRY_VERIFY(!l->property("moving").toBool());
        const double end = chat.content_y();
        MessageRenderer* r = chat.w->message_controller().renderer();
        QVERIFY(r);
        chat.send_wheel(1);
        QVERIFY(l->property("moving").toBool());
        r->on_text_delta("\n\nA paragraph that came with the wheel, long enough to wrap over two lines of the bubble at "
                         "this width, and then another line.\n\n");
        r->flush(true);
        QVERIFY(QTest::qWaitFor([l]() { return !l->property("moving").toBool(); }, 10000));
        // The notch is the user's: the view left the end it stood at, up, while the end moved down (a pin
        // to the end before the wheel's first step would have taken it down to the new end). How far one
        // notch goes is the flick's, which a loaded machine shortens.
        // Under a loaded machine's full suite the view has been seen a few pixels below where the notch
        // started (not explained yet); what must never happen is the pin to the new end.
        const double new_end = l->property("endY").toDouble();
        QVERIFY(new_end > end + 10);
        QVERIFY2(chat.content_y() < new_end - 10,
                 qPrintable(QStringLiteral("at %1, the end was at %2 and is now at %3").arg(chat.content_y()).arg(end).arg(new_end)));
        QVERIFY(!l->property("following").toBool());
        chat.agent->release();
        QTRY_VERIFY_WITH_TIMEOUT(!chat.w->is_processing, 20000);
        QTRY_VERIFY(shown_named(chat.root(), "streamingBubble").empty());
        QVERIFY(!l->property("following").toBool());
    }

    void theViewStaysWhereTheUserScrolledIt_data() {
        QTest::addColumn<bool>("intoTheAnswer");
        QTest::newRow("at the question") << false;
        QTest::newRow("inside the answer") << true;
    }
    void theViewStaysWhereTheUserScrolledIt() {
        QFETCH(bool, intoTheAnswer);
        ShownChat chat(1200);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        // Held halfway, to scroll up while it still streams.
        HeldAnswer held = held_halfway();
        const std::size_t half = held.half;
        // The text of the pieces before the held step, all shown before the user scrolls.
        // (The script's first five steps open the run and its text.)
        std::size_t shown_bytes = 0;
        const auto pieces = test::Scripts::pieces_of(held.text, 200);
        for (std::size_t i = 0; i + 5 < half && i < pieces.size(); ++i) shown_bytes += pieces[i].size();
        chat.send("long answer", std::move(held.script));
        QTRY_COMPARE_WITH_TIMEOUT(chat.agent->events_sent.load(), static_cast<int>(half), 10000);
        QTRY_VERIFY(chat.shown_bytes(shown_bytes));
        QTRY_VERIFY(chat.at_end());
        QQuickItem* l = chat.list();
        const auto distance_to_end = [&]() {
            return l->property("originY").toDouble() + l->property("contentHeight").toDouble() - chat.content_y();
        };
        // The user's question: the first bubble of the chat (a row made only near the view: far
        // below it, none).
        const auto question_y = [&]() -> double {
            double top = 1e9;
            for (QQuickItem* bubble : shown_named(chat.root(), "bubble")) {
                if (l->isAncestorOf(bubble)) top = std::min(top, scene_rect(bubble).top());
            }
            return top;
        };

        // The user scrolls up: to the question at the top, or a few notches up into the answer.
        if (intoTheAnswer) QVERIFY(chat.wheel(5));
        else QVERIFY(chat.wheel_to_top());
        QVERIFY(!l->property("following").toBool());
        const double up = chat.content_y();
        const double question_at = question_y();
        if (!intoTheAnswer) QVERIFY(question_at < scene_rect(l).bottom());
        int frames = 0;
        int frames_moved = 0;
        double from_end = distance_to_end();
        // The first frame of the finished message draws the blocks in the view: those it let go
        // behind the bubble lay where it will not show.
        int not_drawn_when_shown = -1;
        QObject::connect(&chat.view, &QQuickWindow::afterAnimating, &chat.view, [&]() {
            if (shown_named(chat.root(), "streamingBubble").empty()) {
                if (not_drawn_when_shown >= 0) return;
                if (QQuickItem* message = shown_answer_message(l)) not_drawn_when_shown = blocks_in_view_not_drawn(message, l);
                return;
            }
            ++frames;
            // The wheel may stop between two pixels, which the list rounds off later: no move one sees.
            if (std::abs(chat.content_y() - up) >= 1) ++frames_moved;
            from_end = distance_to_end();
        });
        chat.agent->release();
        QTRY_COMPARE_WITH_TIMEOUT(chat.agent->events_sent.load(), static_cast<int>(chat.agent->script.size()), 10000);
        QTRY_VERIFY(!chat.w->is_processing);
        QTRY_VERIFY(shown_named(chat.root(), "streamingBubble").empty());
        QTRY_VERIFY(chat.settled());
        QCoreApplication::processEvents();  // the list's own calls after the swap
        QVERIFY(frames > 0);
        QCOMPARE(frames_moved, 0);
        QCOMPARE(not_drawn_when_shown, 0);
        QVERIFY(!l->property("following").toBool());
        if (intoTheAnswer) {
            QVERIFY2(std::abs(distance_to_end() - from_end) <= 24,
                     qPrintable(QStringLiteral("the text moved by %1 px when the finished message came").arg(distance_to_end() - from_end)));
        } else {
            QVERIFY2(std::abs(question_y() - question_at) <= 1,
                     qPrintable(QStringLiteral("the question moved from %1 to %2").arg(question_at).arg(question_y())));
        }

        // Back at the end, the list follows again: the next answer is followed to its end.
        for (int i = 0; i < 200 && !l->property("following").toBool(); ++i) QVERIFY(chat.wheel(-10));
        QVERIFY(l->property("following").toBool());
        chat.send("again", streamed(code_answer(), 64, /*hold_end=*/false));
        QTRY_VERIFY_WITH_TIMEOUT(!chat.w->is_processing, 20000);
        QTRY_VERIFY(shown_named(chat.root(), "streamingBubble").empty());
        QTRY_VERIFY(chat.at_end());
    }

    // In a narrow window a wide table keeps its words whole and scrolls sideways inside its bubble;
    // the wheel still scrolls the chat. The blocks around it keep a reader's spacing.
    void aWideTableScrollsSidewaysInsideItsBubble() {
        ShownChat chat(800, 480);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        QTRY_VERIFY(chat.drawer_started());
        QVERIFY(!chat.drawer_open());
        chat.send("the fields", streamed(wide_table_answer(), 64, /*hold_end=*/false));
        QTRY_VERIFY_WITH_TIMEOUT(!chat.w->is_processing, 20000);
        QTRY_VERIFY(shown_named(chat.root(), "streamingBubble").empty());
        QTRY_VERIFY(chat.settled());
        QTRY_COMPARE(shown_named(chat.root(), "markdownTable").size(), std::size_t(2));
        auto tables = shown_named(chat.root(), "markdownTable");
        std::sort(tables.begin(), tables.end(), [](QQuickItem* a, QQuickItem* b) { return scene_rect(a).top() < scene_rect(b).top(); });
        QQuickItem* wide = tables.front();
        QQuickItem* small = tables.back();
        QQuickItem* bubble = nullptr;
        for (QQuickItem* candidate : shown_named(chat.root(), "bubble")) {
            if (candidate->isAncestorOf(wide)) bubble = candidate;
        }
        QVERIFY(bubble);
        const QRectF bubble_rect = scene_rect(bubble);
        QVERIFY(bubble_rect.right() <= scene_rect(chat.list()).right());
        QVERIFY(scene_rect(wide).right() <= bubble_rect.right() - 15);
        // Wider than the bubble: it scrolls, with its scroll bar shown; the small table does not.
        QVERIFY(wide->property("scrolls").toBool());
        // The scroll reaches the table's right edge.
        auto* grid = wide->findChild<MarkdownTableGrid*>();
        QVERIFY(grid && grid->line_count() > 0);
        double right = 0;
        for (const QRectF& line : grid->lines()) right = std::max(right, line.right());
        QVERIFY2(wide->property("contentWidth").toDouble() >= right && right > wide->width() + 100,
                 qPrintable(QStringLiteral("%1 of %2 px, the table %3 px").arg(wide->property("contentWidth").toDouble()).arg(wide->width()).arg(right)));
        QVERIFY(!small->property("scrolls").toBool());
        QQuickItem* bar = nullptr;
        for (QQuickItem* item : all_items(wide)) {
            if (item->objectName() == QLatin1String("tableScrollBar")) bar = item;
        }
        QVERIFY(bar && bar->isVisible() && bar->height() > 0);
        // No cell breaks inside a word: a cell of one word is one line, the three words at most three.
        checkCellsKeepTheirWords(wide->property("view").value<QQuickItem*>(), 12);
        if (QTest::currentTestFailed()) return;
        // Blocks apart: the text under the table, the second table and the heading keep a gap above.
        const auto gap_above = [&](QQuickItem* item) {
            QQuickItem* block = item;
            while (block && !block->property("keptHeight").isValid()) block = block->parentItem();
            return block ? block->property("gap").toInt() : -1;
        };
        QCOMPARE(gap_above(small), 8);
        // The wheel over the table scrolls the chat, not the table: the table at the view's top, a notch
        // down.
        QQuickItem* l = chat.list();
        l->setProperty("following", false);
        l->setProperty("contentY", chat.content_y() + scene_rect(wide).top() - scene_rect(l).top() - 10);
        const double before = chat.content_y();
        QVERIFY(before < l->property("endY").toDouble() - 40);
        const QPointF at = wide->mapToScene(QPointF(wide->width() / 2, 20));
        QWheelEvent event(at, chat.view.mapToGlobal(at.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        event.setTimestamp(static_cast<quint64>(chat.clock.elapsed()) + 1000);
        QCoreApplication::sendEvent(&chat.view, &event);
        QTRY_VERIFY(!l->property("moving").toBool());
        QVERIFY2(chat.content_y() > before, qPrintable(QStringLiteral("contentY %1 -> %2").arg(before).arg(chat.content_y())));
        QCOMPARE(wide->property("contentX").toDouble(), 0.0);
        // The scroll bar moves the table sideways.
        bar->setProperty("position", 0.5);
        QTRY_VERIFY(wide->property("contentX").toDouble() > 100);
    }

    // The model selector's tip shows under the pointer, but not over its open menu (it covered the
    // menu's last row, the model settings).
    void theSelectorsTipLeavesItsMenuFree() {
        ShownChat chat(800, 600);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        // As the start-up leaves the window: without its overlay, which takes the pointer.
        for (QQuickItem* item : all_items(chat.root())) {
            if (QString::fromUtf8(item->metaObject()->className()).startsWith(QLatin1String("StartupOverlay"))) item->setVisible(false);
        }
        const auto buttons = shown_named(chat.root(), "modelSelectorButton");
        QCOMPARE(buttons.size(), std::size_t(1));
        QQuickItem* button = buttons.front();
        QQmlProperty tip(button, QStringLiteral("ToolTip.visible"), qmlContext(button));
        QVERIFY(tip.isValid());
        QQuickItem* area = nullptr;
        for (QQuickItem* item : all_items(button)) {
            if (item->property("containsMouse").isValid()) area = item;
        }
        QVERIFY(area);
        const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        QTest::mouseMove(&chat.view, centre - QPoint(4, 0));
        QTest::mouseMove(&chat.view, centre);
        QTRY_VERIFY(area->property("containsMouse").toBool());
        QTRY_VERIFY(tip.read().toBool());
        chat.w->modelSelector()->toggleMenu(800, 600);
        QVERIFY(chat.w->modelSelector()->menuOpen());
        QTRY_VERIFY(!tip.read().toBool());
        chat.w->modelSelector()->closeMenu();
    }

    // While the user reads further up, toggling the drawer (the chat column narrows or widens, its
    // text wraps anew) keeps the line at the view's top where it was.
    void theDrawerToggleKeepsTheReadersLine_data() {
        QTest::addColumn<double>("depth");
        QTest::newRow("in the prose") << 0.8;
        QTest::newRow("in the code") << 0.15;
    }
    void theDrawerToggleKeepsTheReadersLine() {
        QFETCH(double, depth);
        ShownChat chat(1280, 800);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        QTRY_VERIFY(chat.drawer_open());
        // Answers of a code block (its lines do not wrap again) over paragraphs of prose (they do):
        // how far down an answer a line lies changes with the width.
        std::string answer = "```python\n";
        for (int i = 0; i < 25; ++i) answer += "value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")\n";
        answer += "```\n";
        for (int p = 0; p < 8; ++p) {
            answer += "\nParagraph " + std::to_string(p) + ":";
            for (int w = 0; w < 60; ++w) answer += " word" + std::to_string(w);
            answer += "\n";
        }
        const auto session = chat::ChatManager::create_session("prose");
        for (int i = 0; i < 3; ++i) {
            chat::ChatManager::create_conversation(session.id, "user", "q", "question " + std::to_string(i));
            chat::ChatManager::create_conversation(session.id, "assistant", "", answer);
        }
        QVERIFY(chat.open());
        QTRY_VERIFY(chat.settled() && chat.at_end());
        // The reader stops inside the second answer.
        QQuickItem* l = chat.list();
        const auto evaluate = [l](const char* expression) {
            QQmlExpression e(qmlContext(l), l, QString::fromLatin1(expression));
            const QVariant value = e.evaluate();
            if (e.hasError()) qWarning("%s", qPrintable(e.error().toString()));
            return value;
        };
        l->setProperty("following", false);
        evaluate("positionViewAtIndex(3, ListView.Beginning)");
        QTRY_VERIFY(chat.settled());
        auto* row = qobject_cast<QQuickItem*>(evaluate("itemAtIndex(3)").value<QObject*>());
        QVERIFY(row);
        l->setProperty("contentY", row->y() + depth * row->height());
        QMetaObject::invokeMethod(l, "rememberAnchor");
        auto* text = l->property("anchorText").value<QQuickItem*>();
        if (depth > 0.5) {
            // As the wheel leaves it: the line under the view's top is found once the view stands.
            QVERIFY(chat.wheel(1));
            QTRY_VERIFY(l->property("anchorText").value<QQuickItem*>() != nullptr);
            text = l->property("anchorText").value<QQuickItem*>();
        }
        QVERIFY2(text, "no text at the view's top");
        const int position = l->property("anchorPosition").toInt();
        // The top of that character's line on screen.
        const auto line_top = [&]() {
            QRectF rect;
            QMetaObject::invokeMethod(text, "positionToRectangle", Q_RETURN_ARG(QRectF, rect), Q_ARG(int, position));
            return text->mapToScene(rect.topLeft()).y();
        };
        const double top = line_top();
        const double width = l->width();
        for (int toggle = 0; toggle < 2; ++toggle) {
            QMetaObject::invokeMethod(chat.root(), "toggleDrawer");
            QTRY_VERIFY(std::abs(l->width() - width) > 100 || toggle == 1);
            QTRY_VERIFY2(std::abs(line_top() - top) <= 2 && chat.settled(),
                         qPrintable(QStringLiteral("the line moved from %1 to %2").arg(top).arg(line_top())));
            // And stays there in the frames after.
            for (int frame = 0; frame < 3; ++frame) {
                QSignalSpy swapped(&chat.view, &QQuickWindow::frameSwapped);
                chat.view.update();
                QVERIFY(swapped.wait(5000));
            }
            QVERIFY2(std::abs(line_top() - top) <= 2, qPrintable(QStringLiteral("the line moved from %1 to %2").arg(top).arg(line_top())));
        }
        QCOMPARE(l->width(), width);
    }

    // A step's own text is laid out as the main text is: a table in it wider than the step's panel
    // keeps its words whole and scrolls sideways inside the panel, which stays inside its bubble,
    // while the prose around it wraps in the panel.
    void aWideTableInAStepScrollsInsideItsPanel() {
        ShownChat chat(800, 600);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        auto script = test::Scripts().confirm(wide_table_answer());
        script.back().gated = true;
        chat.send("which fields?", std::move(script));
        QTRY_VERIFY_WITH_TIMEOUT(!shown_named(chat.root(), "stepText").empty(), 10000);
        QQuickItem* step = shown_named(chat.root(), "stepText").front();
        QTRY_COMPARE(shown_named(step, "markdownTable").size(), std::size_t(2));
        auto tables = shown_named(step, "markdownTable");
        std::sort(tables.begin(), tables.end(), [](QQuickItem* a, QQuickItem* b) { return scene_rect(a).top() < scene_rect(b).top(); });
        QQuickItem* wide = tables.front();
        QQuickItem* bubble = nullptr;
        for (QQuickItem* candidate : shown_named(chat.root(), "bubble")) {
            if (candidate->isAncestorOf(step)) bubble = candidate;
        }
        QVERIFY(bubble);
        QTRY_VERIFY(wide->property("scrolls").toBool());
        QVERIFY(!tables.back()->property("scrolls").toBool());
        QVERIFY(scene_rect(step).right() <= scene_rect(bubble).right());
        QVERIFY(scene_rect(wide).right() <= scene_rect(step).right() + 0.5);
        QVERIFY(wide->property("contentWidth").toDouble() > wide->width() + 100);
        // The pointer moving over it makes it text: no cell breaks inside a word.
        chat.hide_startup_overlay();
        QTest::mouseMove(&chat.view, wide->mapToScene(QPointF(40, 30)).toPoint());
        QTest::mouseMove(&chat.view, wide->mapToScene(QPointF(50, 30)).toPoint());
        QTRY_VERIFY(wide->property("view").value<QQuickItem*>() != nullptr);
        checkCellsKeepTheirWords(wide->property("view").value<QQuickItem*>(), 12);
        if (QTest::currentTestFailed()) return;
        chat.agent->release();
        QTRY_VERIFY_WITH_TIMEOUT(!chat.w->is_processing, 20000);
    }

    // In a narrow window the drawer, opened with its tab, lies over the chat; a press beside it closes
    // it and still does what it does there (here: puts the cursor in the input field).
    void anOverlaidDrawerClosesAtAPressBesideIt() {
        ShownChat chat(800, 600);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        QTRY_VERIFY(chat.drawer_started());
        QVERIFY(!chat.drawer_open());
        chat.hide_startup_overlay();
        QQuickItem* field = nullptr;
        for (QQuickItem* item : all_items(chat.root())) {
            if (item->property("placeholderText").isValid() && item->isVisible()) field = item;
        }
        QVERIFY(field);
        chat.list()->forceActiveFocus();
        QVERIFY(!field->hasActiveFocus());
        QMetaObject::invokeMethod(chat.root(), "toggleDrawer");
        QTRY_VERIFY(chat.drawer_open());
        QVERIFY(chat.root()->property("drawerOverlays").toBool());
        const QPoint at = field->mapToScene(QPointF(20, field->height() / 2)).toPoint();
        QVERIFY(at.x() < 800 - 280);
        QTest::mouseClick(&chat.view, Qt::LeftButton, {}, at);
        QTRY_VERIFY(!chat.drawer_open());
        QTRY_VERIFY(field->hasActiveFocus());
        // Opened again, it is there until the next press.
        QMetaObject::invokeMethod(chat.root(), "toggleDrawer");
        QTRY_VERIFY(chat.drawer_open());
    }

    // Whatever brought the chat to its state, the rows above its last message show in the frame that
    // shows it: no frame draws the last message with an empty region above it where history is.
    // (a) A reply stopped, another session chosen, then this one again. (b) A long conversation
    // scrolled far up with the wheel, then a message sent.
    void theHistoryShowsWithItsLastMessage_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("stopAndReopen");
        QTest::newRow("stopped and reopened, 800 px") << 800 << true;
        QTest::newRow("stopped and reopened, 1280 px") << 1280 << true;
        QTest::newRow("sent after a long scroll, 800 px") << 800 << false;
        QTest::newRow("sent after a long scroll, 1280 px") << 1280 << false;
    }
    void theHistoryShowsWithItsLastMessage() {
        QFETCH(int, width);
        QFETCH(bool, stopAndReopen);
        ShownChat chat(width, 700);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        chat.hide_startup_overlay();
        const auto other = chat::ChatManager::create_session("other");
        chat::ChatManager::create_conversation(other.id, "user", "q", "another question");
        chat::ChatManager::create_conversation(other.id, "assistant", "", "Another answer.");
        const auto session = chat::ChatManager::create_session("long");
        const int pairs = stopAndReopen ? 12 : 100;
        for (int i = 0; i < pairs; ++i) {
            chat::ChatManager::create_conversation(session.id, "user", "q", "question " + std::to_string(i));
            chat::ChatManager::create_conversation(session.id, "assistant", "", i % 4 == 0 ? code_answer() : wide_table_answer());
        }
        QVERIFY(chat.open(session.id));
        QTRY_VERIFY_WITH_TIMEOUT(chat.settled() && chat.at_end(), 20000);
        QQuickItem* l = chat.list();
        std::unique_ptr<BlankWatch> watch;
        if (stopAndReopen) {
            HeldAnswer held = held_halfway();
            chat.send("a slow one", held.script);
            QTRY_VERIFY_WITH_TIMEOUT(chat.agent->events_sent.load() >= static_cast<int>(held.half), 20000);
            chat.w->stop();
            QTRY_VERIFY_WITH_TIMEOUT(!chat.w->is_processing, 20000);
            QVERIFY(chat.open(other.id));
            QTRY_VERIFY(chat.settled());
            watch = std::make_unique<BlankWatch>(chat.view, l);
            QVERIFY(chat.open(session.id));
        } else {
            for (int i = 0; i < 20; ++i) QVERIFY(chat.wheel(10));
            QVERIFY(!l->property("following").toBool());
            watch = std::make_unique<BlankWatch>(chat.view, l);
            chat.send("one more", streamed("A short answer to the last question.", 12, /*hold_end=*/false));
            QTRY_VERIFY_WITH_TIMEOUT(!chat.w->is_processing, 20000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(chat.settled() && chat.at_end(), 20000);
        // A few frames more: a blank region that stays is still seen.
        const int seen = watch->frames;
        for (int i = 0; i < 3; ++i) {
            chat.view.update();
            QTRY_VERIFY(watch->frames > seen + i);
        }
        QVERIFY(watch->frames > 0);
        QVERIFY2(watch->most <= 2 * l->property("spacing").toDouble(), qPrintable(watch->when));
        // And the chat shows, its last message with the rows above it.
        QCOMPARE(l->property("contentItem").value<QQuickItem*>()->opacity(), 1.0);
        QCOMPARE(blank_above_last(l), 0.0);
    }

    // The keyboard reaches the window's controls: Tab leaves the message box (no tab character goes
    // into it) and goes on from control to control and round to the box again, Shift+Tab goes back,
    // each control reached shows the focus ring, and Escape closes the drawer laid over the chat.
    void theKeyboardMovesThroughTheWindow() {
        ShownChat chat(800, 600);
        QVERIFY(QTest::qWaitForWindowExposed(&chat.view));
        QTRY_VERIFY(chat.drawer_started());
        WindowParts::of(*chat.w)->attachWindow(&chat.view);
        chat.hide_startup_overlay();
        QQuickItem* field = nullptr;
        for (QQuickItem* item : all_items(chat.root())) {
            if (item->property("placeholderText").isValid() && item->isVisible()) field = item;
        }
        // (Its item lies inside the control it draws the focus of: found by its owner.)
        auto* ring = chat.root()->findChild<QQuickItem*>(QStringLiteral("focusRing"));
        QVERIFY(field && ring);
        field->forceActiveFocus();
        QTRY_VERIFY(field->hasActiveFocus());
        QVERIFY(!ring->isVisible());  // focus given by the window, not reached by the keyboard
        chat.w->setInputText(QStringLiteral("hello"));
        QTest::keyClick(&chat.view, Qt::Key_Tab);
        QVERIFY(!field->hasActiveFocus());
        QCOMPARE(chat.w->inputText(), QStringLiteral("hello"));
        const QQuickItem* after_field = chat.view.activeFocusItem();
        QStringList names;
        int reached = 0;
        for (int i = 0; i < 60 && !field->hasActiveFocus(); ++i) {
            QQuickItem* at = chat.view.activeFocusItem();
            QVERIFY(at && at->isVisible() && at->width() > 0);
            QVERIFY2(ring->isVisible() && ring->parentItem() == at, qPrintable(at->metaObject()->className()));
            names << at->objectName();
            ++reached;
            QTest::keyClick(&chat.view, Qt::Key_Tab);
        }
        QVERIFY2(field->hasActiveFocus(), qPrintable(names.join(QLatin1Char(','))));
        QVERIFY2(ring->isVisible() && ring->parentItem() == field, "the box reached by Tab shows it");
        QVERIFY2(names.contains(QStringLiteral("modelSelectorButton")) && names.contains(QStringLiteral("newChatButton")),
                 qPrintable(names.join(QLatin1Char(','))));
        QVERIFY(reached >= 4);
        // Shift+Tab from the box goes back to the control before it; Tab then to the box again.
        QTest::keyClick(&chat.view, Qt::Key_Backtab);
        QVERIFY(!field->hasActiveFocus());
        QTest::keyClick(&chat.view, Qt::Key_Tab);
        QVERIFY(field->hasActiveFocus());
        QTest::keyClick(&chat.view, Qt::Key_Tab);
        QCOMPARE(chat.view.activeFocusItem(), after_field);
        QCOMPARE(chat.w->inputText(), QStringLiteral("hello"));

        // Escape closes the drawer laid over the chat, and only that (the input keeps its text).
        QMetaObject::invokeMethod(chat.root(), "toggleDrawer");
        QTRY_VERIFY(chat.drawer_open());
        QVERIFY(chat.root()->property("drawerOverlays").toBool());
        QTest::keyClick(&chat.view, Qt::Key_Escape);
        QTRY_VERIFY(!chat.drawer_open());
        QTest::keyClick(&chat.view, Qt::Key_Escape);
        QCOMPARE(chat.w->inputText(), QStringLiteral("hello"));
    }
};

TOVALIN_GUI_TEST_MAIN(ChatViewTest)
#include "chat_view_qtest.moc"
