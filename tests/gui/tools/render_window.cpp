// Renders the whole window in one of its states to a PNG file, to check its looks by eye:
//   tovalin_render_window <idle|stream|answer|error|overlay|menu|session-menu|model-delete|long-stream|long-answer|code-stream|code-answer> <out.png> [--width 1200] [--height 800] [--lang zh-CN]
// The window runs over a temporary configuration and database with a scripted agent, the same
// fixture the window's tests use. Meant to run under xvfb-run (scripts/render_views.sh).

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include "gui/controllers/main_window.h"
#include "gui/controllers/window_parts.h"
#include "gui/modules/im_services.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/theme.h"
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
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == "--width" && i + 1 < args.size()) width = args[++i].toInt();
        else if (args[i] == "--height" && i + 1 < args.size()) height = args[++i].toInt();
        else if (args[i] == "--lang" && i + 1 < args.size()) lang = args[++i];
        else positional << args[i];
    }
    if (positional.size() != 2) {
        std::fprintf(stderr, "usage: tovalin_render_window <idle|stream|answer|error|overlay|menu> <out.png> [--width n] [--height n]\n");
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
    // The session list of the window's own parts, for the menu of one of its sessions.
    if (scenario == "session-menu") tovalin::gui::install_window_parts(services);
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
        } else if (scenario == "code-stream" || scenario == "code-answer") {
            // Code and tables as a model writes them: a table, a Python block long enough to come in
            // pieces, a C++ block with a 200-character line; streamed (held before the run ends) or
            // finished. The list follows the end, so the picture shows the code.
            std::string answer = "## 实现说明\n\n下面是完整实现。The helper sums the doubled values.\n\n"
                                 "| 字段 | 类型 | 默认值 | 说明 |\n|---|---|---|---|\n";
            for (int i = 0; i < 6; ++i)
                answer += "| field_" + std::to_string(i) + " | `int` | " + std::to_string(i * 3) + " | 第 " +
                          std::to_string(i) + " 个字段的含义与取值范围 |\n";
            answer += "\n```python\n";
            for (int i = 0; i < 24; ++i)
                answer += "result_" + std::to_string(i) + " = process_item(items[" + std::to_string(i) +
                          "], cache, strict=True)  # 处理\n";
            answer += "```\n\nThe C++ version:\n\n```cpp\nstatic int compute_2_0(const std::vector<int>& v) { return "
                      "std::accumulate(v.begin(), v.end(), 0, [](int acc, int x) { return acc + x * 2; }); }  // "
                      "doubled sum of every element of the vector, computed in one pass\nint main() { return "
                      "compute_2_0({1, 2, 3}); }\n```\n\n以上就是全部代码。";
            agent->script = streamed_answer(scripts, answer, scenario == "code-stream");
            send("写一个求和函数");
        } else if (scenario == "session-menu" || scenario == "model-delete") {
            // The popups over the chat: a session's menu (rename, delete), the model delete dialog.
            agent->script = scripts.direct("好的，已经整理好了。", 1234);
            send("你好");
            QObject::connect(&window.message_controller(), &tovalin::gui::MessageController::replyEnded, &window, [&]() {
                if (scenario == "model-delete") {
                    window.modelSelector()->requestDelete(QStringLiteral("b"));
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
        } else if (scenario == "feishu") {
            send("/feishu start");
            send("/feishu status");
        } else if (scenario == "error") {
            agent->script = scripts.run_error("LLM request failed: 401 Unauthorized (check the API key of profile 'a')");
            send("总结一下今天的工作");
        }
    });

    int result = 1;
    // The picture is taken once the window shows what the scenario is about: a streamed answer all
    // there (held before its end, or finished and laid out), other scenarios after 1.5 s. A busy
    // machine takes longer to get there; TOVALIN_RENDER_WAIT_MS bounds the wait (30 s by default).
    const bool streams = scenario.endsWith(QStringLiteral("-stream"));
    const bool answers = scenario.endsWith(QStringLiteral("-answer"));
    const int wait_ms = qEnvironmentVariableIsSet("TOVALIN_RENDER_WAIT_MS") ? qEnvironmentVariableIntValue("TOVALIN_RENDER_WAIT_MS") : 30000;
    const auto shown = [&]() {
        if (!streams && !answers) return true;
        const int events = agent->events_sent.load();
        if (agent->script.empty() || events == 0) return false;
        QQuickItem* list = nullptr;
        bool streaming_bubble = false;
        std::vector<QQuickItem*> items{view.rootObject()};
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i]->objectName() == QLatin1String("chatList")) list = items[i];
            if (items[i]->objectName() == QLatin1String("streamingBubble") && items[i]->isVisible()) streaming_bubble = true;
            const auto children = items[i]->childItems();
            items.insert(items.end(), children.begin(), children.end());
        }
        if (!list || list->property("loadingMessages").toInt() > 0) return false;
        if (streams) return events == static_cast<int>(agent->script.size()) - 1 && streaming_bubble;
        return !window.is_processing && !streaming_bubble;
    };
    QElapsedTimer waited;
    waited.start();
    QTimer poll;
    poll.setInterval(50);
    const auto take_picture = [&]() {
        poll.stop();
        // Two frames more: what the last events brought is laid out and drawn.
        QTimer::singleShot(100, &app, [&]() {
            const QImage image = view.grabWindow();
            result = image.save(positional[1]) ? 0 : 1;
            if (result != 0) std::fprintf(stderr, "could not write %s\n", qPrintable(positional[1]));
            agent->release();
            app.quit();
        });
    };
    QObject::connect(&poll, &QTimer::timeout, &app, [&]() {
        const bool ready = (streams || answers) ? shown() : waited.elapsed() >= 1500;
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
