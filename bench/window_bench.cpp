// The desktop window's goals, measured:
//   ColdStart/app vs ColdStart/bare  a fresh process to the first frame of the window (start-up overlay
//                                    shown) against a bare Qt Quick Controls window in a program that
//                                    links Qt alone (bare_qt_window, beside this one); goal within 1.5x.
//   StreamStall                      the longest GUI-thread stall while a 20,000-character answer
//                                    streams at 200 chunks per second into the shown window; goal
//                                    under 16 ms, the finished message's swap included (it lays its
//                                    blocks out over several frames).
//   ThousandMessages                 resident memory added by a session of 1,000 messages shown.
// The window runs offscreen (QT_QPA_PLATFORM=offscreen unless set) over a temporary configuration and
// database, with the scripted agent of the window's tests. Run from a release build.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include "bench_report.h"
#include "gui/controllers/main_window.h"
#include "gui/controllers/message_controller.h"
#include "gui/controllers/message_renderer.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/theme.h"
#include "support/window_fixture.h"

Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

namespace {

std::string g_self;

double rss_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

qint64 thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The app child of ColdStart: shows its window and prints one line at its first frame.
int run_child(const std::string& kind) {
    int argc = 1;
    char name[] = "window_bench";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // The window outlives the engine that shows it.
    std::unique_ptr<tovalin::test::TestEnvironment> env;
    std::unique_ptr<tovalin::gui::TovalinRGUIImproved> window;
    QQmlApplicationEngine engine;
    if (kind == "app") {
        tovalin::gui::install_dark_palette();
        env = std::make_unique<tovalin::test::TestEnvironment>();
        tovalin::gui::WindowServices services;
        services.config = &env->config();
        window = std::make_unique<tovalin::gui::TovalinRGUIImproved>(std::move(services), nullptr);
        tovalin::gui::TovalinRGUIImproved::set_instance(window.get());
        tovalin::gui::add_module_import_path(engine);
        engine.load(QUrl(QStringLiteral("qrc:/Tovalin/Gui/Main.qml")));
    } else {
        return 2;
    }
    if (engine.rootObjects().isEmpty()) return 1;
    auto* qwindow = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    QObject::connect(qwindow, &QQuickWindow::frameSwapped, &app, [&]() {
        // The window ends the process at once when it quits (no destructors), so the parent removes
        // the temporary folder named here.
        std::printf("frame %s\n", env ? env->root().c_str() : "");
        std::fflush(stdout);
        app.quit();
    }, Qt::SingleShotConnection);
    const int status = QGuiApplication::exec();
    tovalin::gui::TovalinRGUIImproved::set_instance(nullptr);
    return status;
}

// CPU seconds (user and system) of the children waited for so far.
double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The time is the wall time the user waits for the first frame; the CPU time the child spent in its
// whole life (to the frame and its exit) is reported beside it.
void ColdStart(benchmark::State& state, const char* kind) {
    const std::string bare = (std::filesystem::absolute(g_self).parent_path() / "bare_qt_window").string();
    const std::string command =
        (std::strcmp(kind, "bare") == 0 ? "'" + bare + "'" : "'" + g_self + "' --child=" + kind) + " 2>/dev/null";
    const double cpu_before = children_cpu_seconds();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        FILE* pipe = popen(command.c_str(), "r");
        char line[4096] = {};
        bool ok = false;
        // The child's log shares its standard output: read up to the frame line.
        while (pipe && !ok && std::fgets(line, sizeof line, pipe)) ok = std::strncmp(line, "frame", 5) == 0;
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string folder;  // the child's temporary folder, named on its frame line
        if (ok) {
            folder = line + 5;
            while (!folder.empty() && (folder.back() == '\n' || folder.back() == ' ')) folder.pop_back();
            while (!folder.empty() && folder.front() == ' ') folder.erase(0, 1);
        }
        // Read on to the end: a child whose pipe is closed under it dies of SIGPIPE at its next log line.
        while (pipe && std::fgets(line, sizeof line, pipe)) {
        }
        if (pipe) pclose(pipe);
        if (folder.find("tovalin-window-") != std::string::npos) {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
        if (!ok) {
            state.SkipWithError("the child showed no frame");
            return;
        }
        state.SetIterationTime(elapsed);
    }
    state.counters["child_cpu_ms"] =
        (children_cpu_seconds() - cpu_before) * 1e3 / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK_CAPTURE(ColdStart, app, "app")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(ColdStart, bare, "bare")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

struct ShownWindow {
    tovalin::test::TestEnvironment env;
    std::shared_ptr<tovalin::test::ScriptedAgent> agent = std::make_shared<tovalin::test::ScriptedAgent>();
    std::unique_ptr<tovalin::gui::TovalinRGUIImproved> window;
    QQuickView view;

    ShownWindow() {
        window = env.window(agent);
        window->message_controller().set_renderer_clock({});  // the real clock
        tovalin::gui::TovalinRGUIImproved::set_instance(window.get());
        tovalin::gui::add_module_import_path(*view.engine());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(1200, 800);
        window->setPageWidth(1200);
        window->setPageHeight(800);
        view.setSource(QUrl(QStringLiteral("qrc:/Tovalin/Gui/MainLayout.qml")));
        view.show();
    }
    ~ShownWindow() { tovalin::gui::TovalinRGUIImproved::set_instance(nullptr); }
};

void StreamStall(benchmark::State& state) {
    double worst = 0;
    double worst_with_swap = 0;
    double swap_ms = 0;
    double worst_cpu = 0;
    double worst_streaming_cpu = 0;
    double worst_send = 0;
    double worst_send_cpu = 0;
    int blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ShownWindow shown;
        tovalin::test::Scripts scripts;
        std::vector<tovalin::test::ScriptStep> script;
        script.push_back({scripts.emit().run_started("q")});
        script.push_back({scripts.emit().intent_recognized("direct", "q")});
        script.push_back({scripts.emit().step_started(1, "direct_reply")});
        script.push_back({scripts.emit().step_finished(1, tovalin::agent::StepStatus::FINALIZE)});
        script.push_back({scripts.emit().text_message_start("m")});
        std::string answer;
        for (int i = 0; i < 200; ++i) {
            // 100 characters per chunk: a line of Markdown-ish text.
            std::string chunk = "- item " + std::to_string(i) + " with **bold** words and `code` in it, ";
            chunk.resize(99, 'x');
            chunk += '\n';
            answer += chunk;
            tovalin::test::ScriptStep step{scripts.emit().text_delta("m", chunk)};
            step.delay = std::chrono::milliseconds(5);
            script.push_back(step);
        }
        script.push_back({scripts.emit().text_message_end("m")});
        script.push_back({scripts.emit().run_finished(answer, tovalin::agent::AgentFinishReason::FINAL_ANSWER)});
        shown.agent->script = std::move(script);
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        state.ResumeTiming();

        // The GUI thread's heartbeat: the longest gap between two turns of its loop.
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 longest = 0;
        qint64 longest_cpu = 0;
        QTimer beat;
        beat.setTimerType(Qt::PreciseTimer);
        beat.setInterval(1);
        // Beside the wall gap, the GUI thread's own CPU time between two turns: on a loaded machine a
        // wall gap may be time spent waiting for a core, not work of the window.
        qint64 last_cpu = 0;
        QObject::connect(&beat, &QTimer::timeout, [&]() {
            const qint64 now = clock.nsecsElapsed();
            const qint64 cpu = thread_cpu_ns();
            longest = std::max(longest, now - last);
            longest_cpu = std::max(longest_cpu, cpu - last_cpu);
            last = now;
            last_cpu = cpu;
        });
        beat.start();
        last = clock.nsecsElapsed();
        last_cpu = thread_cpu_ns();
        shown.window->setInputText(QStringLiteral("stream"));
        shown.window->send();
        // The stream proper ends when the last piece is shown; what follows is the one-time swap of
        // the bubble for the finished message, reported apart.
        qint64 streaming_longest = -1;
        qint64 streaming_cpu = -1;
        qint64 send_longest = -1;
        qint64 send_cpu = -1;
        QObject::connect(shown.window->message_controller().renderer(), &tovalin::gui::MessageRenderer::textChanged,
                         [&, r = shown.window->message_controller().renderer()]() {
                             if (send_longest < 0) {
                                 // Up to the first piece: the send itself (the user's bubble, the first
                                 // streaming bubble of the window), reported apart.
                                 send_longest = longest;
                                 send_cpu = longest_cpu;
                                 longest = 0;
                                 longest_cpu = 0;
                             }
                             if (streaming_longest < 0 && r->full_response().size() >= answer.size()) {
                                 streaming_longest = longest;
                                 streaming_cpu = longest_cpu;
                             }
                         });
        while (shown.window->is_processing) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        // The finished message lays out its blocks over the next frames: wait until it shows.
        QElapsedTimer settle;
        settle.start();
        bool shown_finished = false;
        while (!shown_finished && settle.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            std::vector<QQuickItem*> items{shown.view.rootObject()};
            for (std::size_t k = 0; k < items.size(); ++k) {
                const auto children = items[k]->childItems();
                items.insert(items.end(), children.begin(), children.end());
            }
            for (QQuickItem* item : items) {
                const QVariant loaded = item->property("loadedBlocks");
                if (loaded.isValid() && loaded.toInt() > 1 && item->property("ready").toBool() &&
                    item->property("visible").toBool()) {
                    shown_finished = true;
                    blocks = loaded.toInt();
                }
            }
        }
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        swap_ms = std::max(swap_ms, static_cast<double>(settle.elapsed()));
        beat.stop();
        if (!shown_finished) {
            state.SkipWithError("the finished message never showed");
            return;
        }
        worst = std::max(worst, static_cast<double>(streaming_longest) / 1e6);
        worst_with_swap = std::max(worst_with_swap, static_cast<double>(longest) / 1e6);
        worst_cpu = std::max(worst_cpu, static_cast<double>(longest_cpu) / 1e6);
        worst_streaming_cpu = std::max(worst_streaming_cpu, static_cast<double>(streaming_cpu) / 1e6);
        worst_send = std::max(worst_send, static_cast<double>(send_longest) / 1e6);
        worst_send_cpu = std::max(worst_send_cpu, static_cast<double>(send_cpu) / 1e6);
    }
    state.counters["max_stall_streaming_ms"] = worst;
    state.counters["max_stall_with_final_swap_ms"] = worst_with_swap;
    state.counters["max_gui_cpu_between_turns_ms"] = worst_cpu;
    state.counters["send_stall_ms"] = worst_send;
    state.counters["max_gui_cpu_between_turns_streaming_ms"] = worst_streaming_cpu;
    state.counters["final_message_blocks"] = blocks;
    state.counters["final_message_shown_after_ms"] = swap_ms;
    std::printf("StreamStall: longest GUI-thread stall while 20,000 characters stream %.1f ms, including the "
                "finished message's swap %.1f ms (goal <= 16 ms: %s); the finished message (%d blocks) showed "
                "%.0f ms after the run ended; the GUI thread's longest CPU time between two turns %.1f ms while streaming, %.1f ms with the swap; the send up to the first piece %.1f ms (CPU %.1f ms); load average %s\n",
                worst, worst_with_swap, worst_with_swap <= 16.0 ? "met" : "NOT met", blocks, swap_ms, worst_streaming_cpu, worst_cpu, worst_send, worst_send_cpu,
                load_average().c_str());
}
BENCHMARK(StreamStall)->Unit(benchmark::kMillisecond)->Iterations(3);

void ThousandMessages(benchmark::State& state) {
    double added = 0;
    for (auto _ : state) {
        ShownWindow shown;
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        const double before = rss_mb();
        for (int i = 0; i < 1000; ++i) {
            tovalin::gui::ChatListModel::Message m;
            m.text = QStringLiteral("Message %1: ").arg(i) + QString(180, QLatin1Char(i % 2 ? 'a' : 'b'));
            m.is_user = i % 2 == 0;
            m.steps = m.is_user ? std::optional<int>() : std::optional<int>(2);
            shown.window->chat()->append_message(m);
        }
        Q_EMIT shown.window->scrollToEnd(0);
        for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
        added = rss_mb() - before;
    }
    state.counters["rss_added_mb"] = added;
}
BENCHMARK(ThousandMessages)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    g_self = argv[0];
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--child=", 8) == 0) return run_child(argv[i] + 8);
    }
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!std::getenv("QT_QUICK_BACKEND")) setenv("QT_QUICK_BACKEND", "software", 0);
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    tovalin::gui::install_dark_palette();
    return tovalin::bench::run_with_goals(argc, argv, {{"cold start to the first frame (vs bare window)", "ColdStart/app", "ColdStart/bare", 1.5, 0}});
}
