// Renders the whole window in one of its states to a PNG file, to check its looks by eye:
//   tovalin_render_window <idle|stream|answer|error|overlay|menu|session-menu|session-delete|session-rename|model-delete|long-stream|long-answer|code-stream|code-answer|table-stream|table-answer|table-head-stream|table-rows-stream|quote-stream|quote-answer|step-table-stream|scrolled-up|opened|im-undelivered|reopened|sent-after-scroll> <out.png> [--width 1200] [--height 800] [--lang zh-CN] [--drawer open|closed]
// The window runs over a temporary configuration and database with a scripted agent, the same
// fixture the window's tests use. Meant to run under xvfb-run (scripts/render_views.sh).
//
// The picture is what the screen shows, as the renderer last drew it. A renderer that repaints only
// what changed can leave a stale drawing there that a fresh rendering of the scene would not show, so
// the tool renders the scene afresh as well and, where the two differ, says so and saves the fresh
// one beside the picture (<out>_repainted.png).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QQuickStyle>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QTextDocument>
#include <QElapsedTimer>
#include <QScreen>
#include <QWheelEvent>
#include <QTimer>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include "gui/controllers/conversation_controller.h"
#include "gui/controllers/main_window.h"
#include "gui/controllers/window_parts.h"
#include "gui/modules/im_services.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/theme.h"
#include "shared/chat/chat_manager.h"
#include "support/list_answers.h"
#include "support/qml_probe.h"
#include "support/window_fixture.h"

Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

namespace {

class FakeModelClient : public tovalin::gui::ModelClient {
public:
    void reload_config() override {}
};

class FakeCatalog : public tovalin::gui::SkillCatalog {
public:
    boost::asio::awaitable<std::vector<std::string>> discover() override { co_return std::vector<std::string>{"pdf", "docx"}; }
};

// A direct answer streamed as a model sends it, 64 bytes a piece; `gated` holds the run's end, so the
// picture shows the answer while it streams.
std::vector<tovalin::test::ScriptStep> streamed_answer(const tovalin::test::Scripts& scripts, const std::string& answer, bool gated) {
    auto script = scripts.streamed_answer(answer, 64);
    script.back().gated = gated;
    return script;
}

// Code and tables as a model writes them: a table, a Python block long enough to come in pieces, a
// C++ block with a 200-character line, and a paragraph between the two code blocks.
std::string code_answer() {
    std::string answer = "## 实现说明\n\n下面是完整实现。The helper sums the doubled values.\n\n"
                         "| 字段 | 类型 | 默认值 | 说明 |\n|---|---|---|---|\n";
    for (int i = 0; i < 6; ++i)
        answer += "| field_" + std::to_string(i) + " | `int` | " + std::to_string(i * 3) + " | 第 " + std::to_string(i) +
                  " 个字段的含义与取值范围 |\n";
    answer += "\n```python\n";
    for (int i = 0; i < 24; ++i)
        answer += "result_" + std::to_string(i) + " = process_item(items[" + std::to_string(i) +
                  "], cache, strict=True)  # 处理\n";
    answer += "```\n\nThe C++ version:\n\n```cpp\nstatic int compute_2_0(const std::vector<int>& v) { return "
              "std::accumulate(v.begin(), v.end(), 0, [](int acc, int x) { return acc + x * 2; }); }  // "
              "doubled sum of every element of the vector, computed in one pass\nint main() { return "
              "compute_2_0({1, 2, 3}); }\n```\n\n以上就是全部代码。";
    return answer;
}

// A table of twelve columns as a model writes one, a second table right under the text after it, and a
// heading: the table scrolls sideways in a narrow bubble, the blocks keep their spacing.
std::string table_answer() {
    const char* columns[] = {"字段", "alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa", "lambda"};
    std::string answer = "## 十二列对照表\n\nThe table below compares twelve fields of each record.\n\n|";
    for (const char* column : columns) answer += std::string(" ") + column + " |";
    answer += "\n|";
    for (std::size_t i = 0; i < std::size(columns); ++i) answer += "---|";
    answer += "\n";
    for (int row = 1; row <= 6; ++row) {
        answer += "| 记录 " + std::to_string(row) + " |";
        for (std::size_t c = 1; c < std::size(columns); ++c)
            answer += c % 4 == 0 ? " a longer value " + std::to_string(row) + " |" : " value_" + std::to_string(row * 10 + c) + " |";
        answer += "\n";
    }
    answer += "\nThe text right after the table.\n\n| key | meaning |\n|---|---|\n| k1 | the first key |\n"
              "| k2 | the second key |\n\n| unit | 说明 |\n|---|---|\n| ms | 毫秒 |\n\n### A heading after the tables\n\n"
              "A closing paragraph under the heading, long enough to wrap over the line in a narrow bubble.";
    return answer;
}

// A quote, a table whose last column wraps in a narrow bubble, and a quote inside a list item.
std::string quoted_table_answer() {
    std::string answer = "## 字段说明\n\n> A remark quoted from the report, long enough to wrap over the line in a narrow "
                         "bubble, with `code` and **bold** in it.\n> 第二行引用：报告的原话。\n\nThe fields:\n\n"
                         "| 字段 | 类型 | 说明 |\n|---|---|---|\n";
    for (int i = 1; i <= 6; ++i)
        answer += "| field_" + std::to_string(i) + " | `int` | 第 " + std::to_string(i) +
                  " 个字段的含义与取值范围，一段会在窄的气泡里折行的说明 |\n";
    answer += "\n- A list item\n\n  > quoted inside the item\n\n> > A quote in a quote.\n\nThe closing line.";
    return answer;
}

// The numbered lists models write most: items with blank lines between them, a tight list of ten, and
// steps with sub-items. Each shows the numbers written, however the answer is cut into blocks.
// "code": steps with fenced code in their items (a line long enough to wrap at 800 pixels, code in a
// sub-item, a bold item after a code box); "paren": an answer of a list written "1)" with no other
// Markdown; "years": a timeline whose lines start with years, and a sum written with stars; "deep": a
// quote nested 200 deep and a list nested 60 deep.
std::string list_answer(const QString& kind) {
    if (kind == QLatin1String("code"))
        return "To set it up:\n\n1. Install the tool:\n\n   ```bash\n   pip install tool --index-url https://packages.example.com/simple "
               "--extra-index-url https://mirror.example.com/simple --trusted-host packages.example.com\n   ```\n\n"
               "   It takes a minute.\n2. Write its configuration:\n   - the main file:\n\n     ```yaml\n     name: demo\n     port: 8080\n"
               "     ```\n   - and nothing else\n3. **Start it, and check the log**\n\n   ```sh\n   tool --check\n   ```\n4. Done.\n";
    if (kind == QLatin1String("paren"))
        return "Do it in this order:\n1) open the settings\n2) choose the model\n3) press save\n\nThat is all.";
    if (kind == QLatin1String("years"))
        return "2024. was a good year\n\nThe product 2 * 3 * 4 is 24, and *this* is emphasis.\n\n1999. the start\n2000. the turn\n";
    if (kind == QLatin1String("deep")) {
        std::string answer = "A deep quote:\n\n";
        for (int i = 0; i < 200; ++i) answer += "> ";
        answer += "the text at the bottom of 200 quotes\n\nA deep list:\n\n";
        for (int i = 0; i < 60; ++i) answer += std::string(static_cast<std::size_t>(2 * i), ' ') + "- level " + std::to_string(i) + "\n";
        return answer;
    }
    if (kind == QLatin1String("loose")) return tovalin::gui::test_lists::loose_steps();
    if (kind == QLatin1String("tight")) return tovalin::gui::test_lists::tight_ten();
    return tovalin::gui::test_lists::nested_steps();
}

// One of the earlier answers of a long conversation, each told apart by its number.
std::string earlier_answer(int n) {
    const std::string k = std::to_string(n);
    std::string answer = "### Answer " + k + "\n\nThis is answer number " + k +
                         ", with a paragraph long enough to wrap over more than one line of the bubble at the "
                         "narrow width, a `call_" + k + "()` in it, and **bold** words.\n\n```cpp\nint answer_" + k +
                         "() {\n    return " + k + " * 42;  // the value of answer " + k + "\n}\n```\n\n"
                         "| key | value |\n|---|---|\n";
    for (int i = 0; i < 3; ++i) answer += "| key_" + std::to_string(i) + " | " + k + "." + std::to_string(i) + " |\n";
    answer += "\nEnd of answer " + k + ".";
    return answer;
}

// Runs the event loop until `done` or `ms` have passed; answers `done()`.
template <typename Done>
bool wait_until(Done done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

QQuickItem* shown_named(QQuickItem* root, const char* name) {
    for (QQuickItem* item : all_items(root)) {
        if (item->objectName() == QLatin1String(name) && item->isVisible() && item->width() > 0) return item;
    }
    return nullptr;
}

// Wheel notches over the middle of `list` as a mouse gives them (up when positive), each with its
// time: the list reads the wheel's speed from them. Answers once the view has stopped moving.
bool wheel(QQuickView& view, QQuickItem* list, int notches, const QElapsedTimer& clock) {
    const QPointF at = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
    for (int i = 0; i < std::abs(notches); ++i) {
        QWheelEvent event(at, view.mapToGlobal(at.toPoint()), QPoint(), QPoint(0, notches > 0 ? 120 : -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        event.setTimestamp(static_cast<quint64>(clock.elapsed()) + 1000);
        QCoreApplication::sendEvent(&view, &event);
    }
    return wait_until([list]() { return !list->property("moving").toBool(); }, 10000);
}

// Where `shown` and `fresh` differ: the bounding box of the differing pixels and their count.
// The pixels where two pictures differ, outside the `skipped` areas.
std::pair<QRect, int> difference(QImage shown, QImage fresh, const std::vector<QRect>& skipped) {
    shown = shown.convertToFormat(QImage::Format_RGB32);
    fresh = fresh.convertToFormat(QImage::Format_RGB32);
    if (shown.size() != fresh.size()) return {QRect(QPoint(0, 0), fresh.size()), -1};
    QRect box;
    int count = 0;
    for (int y = 0; y < shown.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(fresh.constScanLine(y));
        for (int x = 0; x < shown.width(); ++x) {
            if (a[x] == b[x]) continue;
            if (std::any_of(skipped.begin(), skipped.end(), [&](const QRect& area) { return area.contains(x, y); })) continue;
            ++count;
            box |= QRect(x, y, 1, 1);
        }
    }
    return {box, count};
}

}  // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Dark");
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    tovalin::gui::install_dark_palette();

    QStringList args = QGuiApplication::arguments();
    args.removeFirst();
    int width = 1200;
    int height = 800;
    QString lang;
    QString drawer;  // "open" or "closed"; as the window leaves it at start when not given
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == "--width" && i + 1 < args.size()) width = args[++i].toInt();
        else if (args[i] == "--height" && i + 1 < args.size()) height = args[++i].toInt();
        else if (args[i] == "--lang" && i + 1 < args.size()) lang = args[++i];
        else if (args[i] == "--drawer" && i + 1 < args.size()) drawer = args[++i];
        else positional << args[i];
    }
    if (positional.size() != 2) {
        std::fprintf(stderr, "usage: tovalin_render_window <scenario> <out.png> [--width n] [--height n]\n");
        return 2;
    }
    if (!lang.isEmpty()) tovalin::gui::set_language(lang.toStdString(), /*save_to_config=*/false);
    const QString scenario = positional[0];

    tovalin::test::TestEnvironment env;
    auto agent = std::make_shared<tovalin::test::ScriptedAgent>();
    tovalin::gui::WindowServices services;
    services.config = &env.config();
    services.factories.make_llm = []() { return std::make_shared<FakeModelClient>(); };
    services.factories.make_skill_gateway = []() { return std::make_shared<FakeCatalog>(); };
    services.factories.make_agent = [agent, scenario](std::shared_ptr<tovalin::gui::SkillCatalog>) -> std::shared_ptr<tovalin::gui::ChatAgent> {
        if (scenario == "overlay") throw std::runtime_error("model profile 'default' has no API key");
        return agent;
    };
    class RunningBridge : public tovalin::gui::IMBridgeBase {
    public:
        bool is_running() const override { return true; }
    };
    if (scenario == "feishu") {
        // The slash commands with a bridge that runs at once, beside the gateway's channel of the same app.
        tovalin::gui::install_window_parts(services);
        auto bridge = std::make_shared<RunningBridge>();
        auto& feishu = tovalin::gui::im_services().feishu;
        feishu.start_feishu_bridge_background = [bridge]() { return bridge; };
        feishu.get_feishu_bridge = [bridge]() { return bridge; };
        feishu.stop_feishu_bridge = []() -> boost::asio::awaitable<void> { co_return; };
        feishu.other_connection_app_id = []() { return std::string("cli_a1b2c3d4e5"); };
    }
    // The session list of the window's own parts, for the menu of one of its sessions and its dialogs.
    if (scenario == "session-menu" || scenario == "session-delete" || scenario == "session-rename" || scenario == "session-focus" ||
        scenario == "send-hover")
        tovalin::gui::install_window_parts(services);
    if (scenario == "opened") {
        // A stored conversation of 24 messages, which the window opens at its start as after a restart.
        tovalin::gui::install_window_parts(services);
        const auto session = tovalin::chat::ChatManager::create_session("opened");
        for (int i = 1; i <= 12; ++i) {
            tovalin::chat::ChatManager::create_conversation(session.id, "user", "q", "question " + std::to_string(i));
            tovalin::chat::ChatManager::create_conversation(session.id, "assistant", "a", earlier_answer(i));
        }
    }
    if (scenario == "im-undelivered") {
        // A stored IM conversation: an answer not delivered to its sender, one whose delivery is not
        // known, and one delivered.
        tovalin::gui::install_window_parts(services);
        const auto session = tovalin::chat::ChatManager::create_session("wechat: alice");
        const std::pair<const char*, const char*> turns[] = {{"not_delivered", "question 1"}, {"unknown", "question 2"}, {"", "question 3"}};
        for (const auto& [delivery, question] : turns) {
            nlohmann::ordered_json user_meta = nlohmann::ordered_json::object();
            if (std::string(delivery) == "not_delivered") user_meta["unanswered"] = true;
            const auto asked = tovalin::chat::ChatManager::create_conversation(session.id, "user", "q", question, user_meta);
            nlohmann::ordered_json meta{{"reply_to", asked.id}, {"steps", 1}, {"duration_seconds", 1.2}};
            if (*delivery) meta["delivery"] = delivery;
            tovalin::chat::ChatManager::create_conversation(session.id, "assistant", "a", std::string("answer to ") + question, meta);
        }
    }
    // reopened: an answer stopped while it streams, another session chosen, then this one again.
    // sent-after-scroll: a conversation of 200 messages scrolled up 200 notches, then a message sent.
    // Both are pictured once the chat has laid out its end.
    std::string history_session;
    std::string other_session;
    if (scenario == "reopened" || scenario == "sent-after-scroll") {
        tovalin::gui::install_window_parts(services);
        other_session = tovalin::chat::ChatManager::create_session("other").id;
        tovalin::chat::ChatManager::create_conversation(other_session, "user", "q", "another question");
        tovalin::chat::ChatManager::create_conversation(other_session, "assistant", "a", "Another answer.");
        history_session = tovalin::chat::ChatManager::create_session("history").id;
        const int pairs = scenario == "reopened" ? 12 : 100;
        for (int i = 1; i <= pairs; ++i) {
            tovalin::chat::ChatManager::create_conversation(history_session, "user", "q", "question " + std::to_string(i));
            tovalin::chat::ChatManager::create_conversation(history_session, "assistant", "a", earlier_answer(i));
        }
    }
    bool history_done = false;  // the scenario's last step has been taken
    int stream_gate = -1;         // a -stream scenario held before this event (by default the run's end)
    QElapsedTimer wheel_clock;
    wheel_clock.start();
    tovalin::gui::TovalinRGUIImproved window(std::move(services), nullptr);
    tovalin::gui::TovalinRGUIImproved::set_instance(&window);

    QQuickView view;
    tovalin::gui::add_module_import_path(*view.engine());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(width, height);
    window.setPageWidth(width);
    window.setPageHeight(height);
    view.setSource(QUrl(QStringLiteral("qrc:/Tovalin/Gui/MainLayout.qml")));
    if (view.status() != QQuickView::Ready) {
        for (const auto& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
        return 1;
    }
    view.show();
    window.build();

    tovalin::test::Scripts scripts;
    const bool streams = scenario.endsWith(QStringLiteral("-stream"));
    const bool answers = scenario.endsWith(QStringLiteral("-answer"));
    // scrolled-up: the earlier answers come one after another; the last one streams a piece every
    // 150 ms from `held_at` on, and waits there until the user has scrolled up.
    constexpr int earlier_answers = 4;
    constexpr int held_at = 5 + 12;
    int answered = 0;
    QElapsedTimer dialog_opened;  // session-delete, session-rename: since the dialog was asked for
    int events_before_last = 0;  // the agent counts the events of every run
    auto send = [&](const char* text) {
        window.setInputText(QString::fromUtf8(text));
        window.send();
    };
    QObject::connect(&window, &tovalin::gui::TovalinRGUIImproved::initializationFinished, &window, [&](bool ok) {
        if (!ok) return;
        window.feedback()->update_token_display(1234, 95904);
        if (scenario == "stream") {
            agent->script = scripts.direct("你好！我可以帮你把报告整理成 PDF。", 1234);
            send("你好");
            QObject::connect(&window.message_controller(), &tovalin::gui::MessageController::replyEnded, &window, [&]() {
                if (!agent->script.empty() && agent->script.size() > 10) return;
                agent->script = scripts.agentic("pdf");
                agent->script[5].gated = true;  // hold at the skill's result: the card still runs
                send("把 报告.md 转成 PDF");
            });
        } else if (scenario == "menu") {
            window.modelSelector()->toggleMenu(width, height);
            window.modelSelector()->toggleEditMode();
            window._show_snackbar(QStringLiteral("Switched to b"));
        } else if (scenario == "answer") {
            agent->script = scripts.agentic("pdf");
            agent->script.back().gated = true;  // the answer has streamed; the run has not finished
            send("把 报告.md 转成 PDF");
        } else if (scenario == "long-stream" || scenario == "long-answer") {
            // A long Markdown answer: streamed (held before the run ends) or finished.
            std::string answer = "## 报告摘要\n\nThe report has **three parts**; each is summed up below with `code` "
                                 "where it helps.\n\n";
            for (int i = 1; i <= 6; ++i)
                answer += "- Item " + std::to_string(i) + ": a line of the list with *some* words and `x" +
                          std::to_string(i) + "`\n";
            answer += "\n| 字段 | 类型 | 说明 |\n|---|---|---|\n";
            for (int i = 1; i <= 5; ++i)
                answer += "| field_" + std::to_string(i) + " | `int` | 第 " + std::to_string(i) + " 个字段的含义 |\n";
            answer += "\n```python\ndef total(rows):\n\n    return sum(r.value for r in rows)\n```\n\n";
            for (int i = 0; i < 6; ++i)
                answer += "A closing sentence number " + std::to_string(i) + " that wraps over the line. ";
            answer += "\n\n> Quoted last line.\n";
            agent->script = streamed_answer(scripts, answer, scenario == "long-stream");
            send("总结报告");
        } else if (scenario == "step-table-stream") {
            // A step whose own text holds the wide table, held before the run ends.
            auto script = scripts.confirm(table_answer());
            script.back().gated = true;
            agent->script = std::move(script);
            send("哪些字段？");
        } else if (scenario == "table-stream" || scenario == "table-answer") {
            agent->script = streamed_answer(scripts, table_answer(), scenario == "table-stream");
            send("对比这十二个字段");
        } else if (scenario == "quote-stream" || scenario == "quote-answer") {
            agent->script = streamed_answer(scripts, quoted_table_answer(), scenario == "quote-stream");
            send("这些字段是什么意思？");
        } else if (scenario == "table-head-stream" || scenario == "table-rows-stream") {
            // Held while the table's line under its header (table-head) or its fourth row (table-rows)
            // is still arriving: the pieces up to there as a model sends them, then the rest.
            const std::string answer = quoted_table_answer();
            const std::string held_after = scenario == "table-head-stream" ? "|---|--" : "| field_4 | `int` | 第 4 个字段";
            const std::size_t cut = answer.find(held_after) + held_after.size();
            auto pieces = tovalin::test::Scripts::pieces_of(answer.substr(0, cut), 64);
            pieces.push_back(answer.substr(cut));
            auto script = scripts.streamed_answer(pieces, answer);
            stream_gate = static_cast<int>(script.size()) - 3;  // before the last piece
            script[static_cast<std::size_t>(stream_gate)].gated = true;
            agent->script = std::move(script);
            send("这些字段是什么意思？");
        } else if (scenario.startsWith(QLatin1String("list-")) && (streams || answers)) {
            // list-loose, list-tight, list-nested, list-code, list-paren, list-years, list-deep: streamed
            // (held before the run ends) or finished.
            const QString kind = scenario.mid(5).section(QLatin1Char('-'), 0, 0);
            agent->script = streamed_answer(scripts, list_answer(kind), streams);
            send("How do I go about it?");
        } else if (scenario == "send-hover" || scenario == "session-focus") {
            // The pointer resting on the send button; a session's menu button reached with the keyboard.
            agent->script = scripts.direct("Done.", 1234);
            send("hello");
            QObject::connect(&window.message_controller(), &tovalin::gui::MessageController::replyEnded, &window, [&]() {
                QTimer::singleShot(300, &window, [&]() {
                    if (scenario == "session-focus") {
                        // The keyboard's stop is the card (its menu key opens the menu).
                        QQuickItem* card = shown_named(view.rootObject(), "sessionMenuButton");
                        while (card && !card->property("sessionId").isValid()) card = card->parentItem();
                        if (card) card->forceActiveFocus(Qt::TabFocusReason);
                        return;
                    }
                    if (QQuickItem* button = shown_named(view.rootObject(), "sendButton")) {
                        const QPointF at = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
                        QMouseEvent move(QEvent::MouseMove, at, at, view.mapToGlobal(at.toPoint()), Qt::NoButton, Qt::NoButton,
                                         Qt::NoModifier);
                        QCoreApplication::sendEvent(&view, &move);
                    }
                });
            });
        } else if (scenario == "code-stream" || scenario == "code-answer") {
            // Streamed (held before the run ends) or finished. The list follows the end, so the
            // picture shows the code.
            const std::string answer = code_answer();
            agent->script = streamed_answer(scripts, answer, scenario == "code-stream");
            send("写一个求和函数");
        } else if (scenario == "scrolled-up") {
            // A long conversation, scrolled up with the wheel while an answer streams below.
            agent->script = streamed_answer(scripts, earlier_answer(1), false);
            send("question 1");
            QObject::connect(&window.message_controller(), &tovalin::gui::MessageController::replyEnded, &window, [&]() {
                if (++answered < earlier_answers) {
                    agent->script = streamed_answer(scripts, earlier_answer(answered + 1), false);
                    send(("question " + std::to_string(answered + 1)).c_str());
                    return;
                }
                if (answered > earlier_answers) return;
                auto script = scripts.streamed_answer(code_answer(), 64);
                script[held_at].gated = true;
                for (std::size_t i = held_at; i < script.size(); ++i) script[i].delay = std::chrono::milliseconds(150);
                agent->script = std::move(script);
                events_before_last = agent->events_sent.load();
                send("写一个求和函数");
            });
        } else if (scenario == "session-menu" || scenario == "model-delete" || scenario == "session-delete" ||
                   scenario == "session-rename") {
            // The popups over the chat: a session's menu (rename, delete), its dialogs, the model delete dialog.
            agent->script = scripts.direct("好的，已经整理好了。", 1234);
            send("你好");
            QObject::connect(&window.message_controller(), &tovalin::gui::MessageController::replyEnded, &window, [&]() {
                if (scenario == "model-delete") {
                    window.modelSelector()->requestDelete(QStringLiteral("b"));
                    return;
                }
                if (scenario == "session-delete" || scenario == "session-rename") {
                    auto* conversations = tovalin::gui::WindowParts::of(window)->conversations();
                    const std::string id = window.current_session_id.value_or("");
                    if (scenario == "session-delete") conversations->on_delete_session(id);
                    else conversations->on_rename_session(id);
                    dialog_opened.start();
                    return;
                }
                QTimer::singleShot(200, &window, [&]() {
                    for (auto* item : view.rootObject()->findChildren<QQuickItem*>(QStringLiteral("sessionMenuButton"))) {
                        if (item->isVisible()) {
                            QMetaObject::invokeMethod(item, "clicked");
                            break;
                        }
                    }
                });
            });
        } else if (scenario == "reopened" || scenario == "sent-after-scroll") {
            auto* conversations = tovalin::gui::WindowParts::of(window)->conversations();
            auto step = std::make_shared<int>(0);
            QObject::connect(conversations, &tovalin::gui::ConversationController::sessionShown, &window, [&, conversations, step]() {
                ++*step;
                if (scenario == "sent-after-scroll") {
                    if (*step != 1) return;
                    QTimer::singleShot(500, &window, [&]() {
                        QQuickItem* list = shown_named(view.rootObject(), "chatList");
                        for (int i = 0; list && i < 20; ++i) wheel(view, list, 10, wheel_clock);
                        agent->script = streamed_answer(scripts, "A short answer to the last question.", false);
                        send("one more question");
                        history_done = true;
                    });
                    return;
                }
                if (*step == 1) {
                    auto script = scripts.streamed_answer(code_answer(), 64);
                    script[script.size() / 2].gated = true;
                    agent->script = std::move(script);
                    send("a slow one");
                    const std::size_t half = agent->script.size() / 2;
                    QTimer* stopper = new QTimer(&window);
                    stopper->setInterval(20);
                    QObject::connect(stopper, &QTimer::timeout, &window, [&, stopper, half]() {
                        if (agent->events_sent.load() < static_cast<int>(half)) return;
                        stopper->stop();
                        window.stop();
                    });
                    stopper->start();
                    QObject::connect(&window.message_controller(), &tovalin::gui::MessageController::replyEnded, &window,
                                     [&, conversations]() { conversations->on_select_session(other_session); });
                } else if (*step == 2) {
                    conversations->on_select_session(history_session);
                } else if (*step == 3) {
                    history_done = true;
                }
            });
        } else if (scenario == "feishu") {
            send("/feishu start");
            send("/feishu status");
        } else if (scenario == "error") {
            agent->script = scripts.run_error("LLM request failed: 401 Unauthorized (check the API key of profile 'a')");
            send("总结一下今天的工作");
        }
    });

    // The drawer as asked (or as the window opens it at start: beside a readable chat column, not in a
    // narrow window), opened 0.1 s after the first frame; shown, it has been made.
    bool drawer_started = false;  // the window has opened it (or left it closed) at start
    const auto drawer_settled = [&]() {
        QQuickItem* root = view.rootObject();
        if (!root) return false;
        drawer_started = drawer_started || root->property("drawerWanted").toBool();
        if (!drawer_started) return false;
        const bool open = root->property("drawerOpen").toBool();
        if ((drawer == QLatin1String("open") && !open) || (drawer == QLatin1String("closed") && open)) {
            QMetaObject::invokeMethod(root, "toggleDrawer");
            return false;
        }
        QQuickItem* loader = nullptr;
        for (QQuickItem* item : all_items(root)) {
            if (item->objectName() == QLatin1String("drawerLoader")) loader = item;
        }
        return !open || (loader && loader->property("item").value<QObject*>() != nullptr);
    };
    int result = 1;
    // The picture is taken once the window shows what the scenario is about: a streamed answer all
    // there (held before its end, or finished and laid out) with the drawer open and the text views
    // settled (what each holds unchanged over three polls: a view takes new text after a frame, and a
    // picture taken within that frame showed a block cut short), other scenarios after 1.5 s. A busy
    // machine takes longer to get there; TOVALIN_RENDER_WAIT_MS bounds the wait (30 s by default).
    const int wait_ms = qEnvironmentVariableIsSet("TOVALIN_RENDER_WAIT_MS") ? qEnvironmentVariableIntValue("TOVALIN_RENDER_WAIT_MS") : 30000;
    QString settled_texts;
    int settled_polls = 0;
    const auto shown = [&]() {
        if (!streams && !answers) return true;
        const int events = agent->events_sent.load();
        if (agent->script.empty() || events == 0) return false;
        QQuickItem* list = nullptr;
        bool streaming_bubble = false;
        QString texts;
        for (QQuickItem* item : all_items(view.rootObject())) {
            if (item->objectName() == QLatin1String("chatList")) list = item;
            if (item->objectName() == QLatin1String("streamingBubble") && item->isVisible()) streaming_bubble = true;
            if (const auto* document = item->property("textDocument").value<QQuickTextDocument*>())
                texts += document->textDocument()->toPlainText() + QChar(0);
        }
        if (!list || list->property("loadingMessages").toInt() > 0 || !drawer_settled()) return false;
        if (texts != settled_texts) {
            settled_texts = texts;
            settled_polls = 0;
            return false;
        }
        if (++settled_polls < 3) return false;
        if (streams) return events == (stream_gate >= 0 ? stream_gate : static_cast<int>(agent->script.size()) - 1) && streaming_bubble;
        return !window.is_processing && !streaming_bubble;
    };
    // reopened, sent-after-scroll: the chat at its end, its messages laid out, unchanged over three polls.
    int history_polls = 0;
    const auto history_settled = [&]() {
        QQuickItem* list = shown_named(view.rootObject(), "chatList");
        if (!list || list->property("loadingMessages").toInt() > 0 || !list->property("atYEnd").toBool() || !drawer_settled()) {
            history_polls = 0;
            return false;
        }
        return ++history_polls >= 3;
    };
    QElapsedTimer waited;
    waited.start();
    QTimer poll;
    poll.setInterval(50);
    // scrolled-up: where the user left the answer on screen (its top), and the frames since that
    // showed it elsewhere.
    std::optional<double> scrolled_to;
    int moves = 0;
    const auto take_picture = [&]() {
        poll.stop();
        // Two frames more: what the last events brought is laid out and drawn.
        QTimer::singleShot(100, &app, [&]() {
            // The screen first: drawing the scene afresh redraws the screen too. Only the software
            // renderer's screen is read back as it was drawn (an OpenGL window's pixels on Xvfb stay
            // at an early frame), so with OpenGL the picture is the scene drawn afresh.
            const bool software = view.rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
            QImage image = software ? view.screen()->grabWindow(view.winId()).toImage() : QImage();
            const QImage fresh = view.grabWindow();
            if (image.isNull()) image = fresh;
            result = image.save(positional[1]) ? 0 : 1;
            if (result != 0) std::fprintf(stderr, "could not write %s\n", qPrintable(positional[1]));
            // Compared over the whole window but what changes between the two by itself: the chat
            // column under the chat's rows (the status bar's spinner turns, the input's cursor
            // blinks) and the scroll bar in the chat's right margin, which fades out after a scroll.
            std::vector<QRect> skipped;
            if (QQuickItem* chat = shown_named(view.rootObject(), "chatList")) {
                const double bar_margin = chat->property("rightMargin").toDouble();
                const QRect rows = chat->mapRectToScene(QRectF(0, 0, chat->width(), chat->height())).toAlignedRect();
                skipped.emplace_back(rows.right() + 1 - static_cast<int>(std::ceil(bar_margin)), rows.top(),
                                     static_cast<int>(std::ceil(bar_margin)), rows.height());
                skipped.emplace_back(rows.left(), rows.bottom() + 1, rows.width(), fresh.height());
            }
            const auto [box, count] = difference(image, fresh, skipped);
            if (count != 0) {
                QString repainted = positional[1];
                repainted.insert(repainted.endsWith(QLatin1String(".png")) ? repainted.size() - 4 : repainted.size(),
                                 QLatin1String("_repainted"));
                fresh.save(repainted);
                std::fprintf(stderr, "the screen differs from the scene drawn afresh in %d pixels within %dx%d+%d+%d: see %s\n",
                             count, box.width(), box.height(), box.x(), box.y(), qPrintable(repainted));
                result = 3;
            }
            if (scrolled_to) {
                if (moves != 0) result = 3;
                if (!shown_named(view.rootObject(), "streamingBubble"))
                    std::fprintf(stderr, "the answer had ended before the picture: it shows the finished message\n");
            }
            agent->release();
            app.quit();
        });
    };
    // scrolled-up: once the last answer is held with the window settled, the user scrolls up until the
    // answer's top is halfway down the view (the earlier answers above it, its growing text below);
    // then it streams on, and the picture is taken after a few more pieces.
    const auto scroll_up_while_it_streams = [&]() {
        QQuickItem* root = view.rootObject();
        QQuickItem* list = shown_named(root, "chatList");
        QQuickItem* bubble = shown_named(root, "streamingBubble");
        // The drawer opens on its own shortly after the first frame: the chat is narrower after, and
        // its text flows anew. The earlier answer's bubble may still show while its finished message
        // lets its far views go: the one bubble shown is the last answer's.
        const std::vector<QQuickItem*> items = all_items(root);
        const auto bubbles = std::count_if(items.begin(), items.end(), [](QQuickItem* item) {
            return item->objectName() == QLatin1String("streamingBubble") && item->isVisible();
        });
        if (answered != earlier_answers || bubbles != 1 || agent->events_sent.load() - events_before_last != held_at || !list || !bubble ||
            list->property("loadingMessages").toInt() > 0 || !drawer_settled())
            return false;
        poll.stop();
        const double list_top = list->mapToScene(QPointF(0, 0)).y();
        for (int i = 0; i < 80 && bubble->mapToScene(QPointF(0, 0)).y() < list_top + list->height() / 2; ++i) {
            if (!wheel(view, list, 1, wheel_clock)) break;
            if (list->property("following").toBool())
                std::fprintf(stderr, "after notch %d of the wheel up the list follows the end again (contentY %.1f)\n", i + 1,
                             list->property("contentY").toDouble());
        }
        if (list->property("following").toBool()) std::fprintf(stderr, "the list still follows the end after the wheel\n");
        scrolled_to = bubble->mapToScene(QPointF(0, 0)).y();
        // Every frame until the picture: the answer stays where the user left it on screen.
        QObject::connect(&view, &QQuickWindow::afterAnimating, &app, [&, list]() {
            QQuickItem* streaming = shown_named(view.rootObject(), "streamingBubble");
            if (!streaming) return;
            const double top = streaming->mapToScene(QPointF(0, 0)).y();
            if (std::abs(top - *scrolled_to) <= 0.5) return;
            if (++moves <= 3)
                std::fprintf(stderr, "the answer's top moved on screen from %.1f to %.1f (the list's contentY %.1f, originY %.1f, "
                             "contentHeight %.1f, following %d)\n", *scrolled_to, top, list->property("contentY").toDouble(),
                             list->property("originY").toDouble(), list->property("contentHeight").toDouble(),
                             list->property("following").toBool());
        });
        const int from = agent->events_sent.load();
        agent->release();
        if (!wait_until([&]() { return agent->events_sent.load() >= from + 8; }, wait_ms))
            std::fprintf(stderr, "the answer did not go on streaming in %d ms\n", wait_ms);
        take_picture();
        return true;
    };
    QObject::connect(&poll, &QTimer::timeout, &app, [&]() {
        drawer_settled();  // the drawer as asked from the start, before the scenario gets going
        if (scenario == QLatin1String("scrolled-up") && scroll_up_while_it_streams()) return;
        // A dialog is pictured once it has opened (its entrance has played).
        const bool dialog_shown = !scenario.startsWith(QLatin1String("session-")) || scenario == QLatin1String("session-menu") ||
                                  scenario == QLatin1String("session-focus") ||
                                  (dialog_opened.isValid() && dialog_opened.elapsed() >= 800);
        const bool history = scenario == QLatin1String("reopened") || scenario == QLatin1String("sent-after-scroll");
        const bool ready = (streams || answers) ? shown()
                           : history ? history_done && !window.is_processing && history_settled()
                                     : scenario != QLatin1String("scrolled-up") && waited.elapsed() >= 1500 && dialog_shown;
        if (ready) return take_picture();
        if (waited.elapsed() >= wait_ms) {
            std::fprintf(stderr, "the window did not get to the %s state in %d ms: the picture shows where it was\n",
                         qPrintable(scenario), wait_ms);
            take_picture();
        }
    });
    poll.start();
    QGuiApplication::exec();
    tovalin::gui::TovalinRGUIImproved::set_instance(nullptr);
    return result;
}
