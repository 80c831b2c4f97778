// The desktop window's goals, measured:
//   ColdStart/app vs ColdStart/bare  a fresh process to the first frame of the window (start-up overlay
//                                    shown) against a bare Qt Quick Controls window in a program that
//                                    links Qt alone (bare_qt_window, beside this one); goal within 1.5x.
//   StreamStall/plain, /realistic    the longest GUI-thread stall while an answer streams at 200
//                                    chunks per second into the shown window, medians of 5 runs: a
//                                    20,000-character list (the easy baseline), and a realistic
//                                    answer (code blocks of 2,000 characters, 20-row tables, CJK
//                                    text, a final text that differs by a trim); goal under 16 ms,
//                                    the finished message's swap included (it lays its blocks out
//                                    over several frames).
//   TwentyAnswers                    one window, 20 answers in a row: the busiest GUI-thread turn (CPU)
//                                    while the 1st, 10th and 20th stream and at their end (goal under
//                                    16 ms, and not growing with the conversation), and the turns over
//                                    16 ms of those three (goal: realistic at most twice plain); then
//                                    the wheel scrolls up from the end, 200 notches at 30 a second:
//                                    the 99th percentile of the busy turns (goal under 16 ms) and the
//                                    longest frame gap (goal under 50 ms); medians of 5 windows of each
//                                    kind, plain and realistic made in turn.
//   OpenConversation                 the busiest GUI-thread turn opening a stored conversation of 200
//                                    messages, from the sidebar and at start-up in a fresh window,
//                                    until it lies laid out at its end (goal under 16 ms), against a
//                                    conversation of 6 messages; medians of 5 runs, interleaved.
//   LongScroll                       a stored conversation of 110 messages opened, then the wheel scrolls
//                                    up 200 notches at 30 a second: the 99th percentile of the busy GUI
//                                    turns (goal under 16 ms), the busiest turn and the longest frame gap
//                                    (goal under 50 ms), answers of tables, code and lists against plain
//                                    paragraphs; medians of 5 runs of each, interleaved.
//   ThousandMessages                 resident memory added by a session of 1,000 messages shown.
//   NestingStream                    80 KB streamed in 64-byte pieces: hostile nesting (lists nested
//                                    deeper every line, quotes and markers nested on one line) against
//                                    plain prose paragraphs; the GUI thread's CPU time from the send to
//                                    the finished message shown (goal: nesting at most 1.5x prose) and
//                                    the busiest turn (goal under 50 ms); medians of 5 of each, interleaved.
//   ParagraphMemory                  resident memory added by one 50 KB paragraph streamed and shown, and
//                                    left after the chat is cleared, in a child drawn with OpenGL against one
//                                    drawn in software (goal: OpenGL within 1.3x); OpenGL needs a display
//                                    (xvfb-run), else only software runs. Medians of 3.
// The window runs offscreen in software (QT_QPA_PLATFORM=offscreen and QT_QUICK_BACKEND=software unless a
// platform or QSG_RHI_BACKEND is set) over a temporary configuration and
// database, with the scripted agent of the window's tests. Run from a release build.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include <sys/resource.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QWheelEvent>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include "bench_report.h"
#include "gui/controllers/main_window.h"
#include "gui/controllers/message_controller.h"
#include "gui/controllers/message_renderer.h"
#include "gui/controllers/window_parts.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/theme.h"
#include "shared/chat/chat_manager.h"
#include "support/qml_probe.h"
#include "support/window_fixture.h"
#include "utils/token_counter.h"

Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

namespace {

std::string g_self;
// Each StreamStall run's longest CPU time of the GUI thread between two turns, the finished message's
// swap included, by answer; the closing goal lines take their medians.
std::map<std::string, std::vector<double>> g_longest_turn_cpu_ms;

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

qint64 monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The GUI thread's time asleep inside the events it delivers, added up: a frame with a render thread
// waits there while that thread synchronises the scene (and finishes the frame before), and the user's
// input waits with it. A turn's cost is the thread's CPU time and this wait. Asleep is the wall time
// less the time the thread ran or waited for a core (the kernel's schedstat of the thread).
struct DeliveryWaits {
    int schedstat = -1;
    qint64 asleep_ns = 0;

    // Run time and run-queue wait of the calling thread, in ns.
    qint64 scheduled_ns() const {
        char buf[128];
        const ssize_t n = schedstat < 0 ? -1 : pread(schedstat, buf, sizeof buf - 1, 0);
        if (n <= 0) return -1;
        buf[n] = 0;
        unsigned long long run = 0, waited = 0;
        if (std::sscanf(buf, "%llu %llu", &run, &waited) != 2) return -1;
        return static_cast<qint64>(run + waited);
    }
    // The cost counted so far: CPU time and time asleep inside deliveries.
    qint64 cost_ns() const { return thread_cpu_ns() + asleep_ns; }
};
DeliveryWaits g_waits;

// WINDOW_BENCH_TRACE=1: what a busy turn of the GUI thread was made of. Every event the thread
// delivers is timed in its CPU time (the outermost delivery only); a frame of the window is cut into
// polish, sync, render and the rest by the window's own signals. A turn that passes 16 ms prints its
// costliest parts.
struct TurnTrace {
    bool on = std::getenv("WINDOW_BENCH_TRACE") != nullptr;
    std::string phase;
    int depth = 0;
    struct Part {
        std::string what;
        double ms;
    };
    std::vector<Part> parts;
    // Inside the frame being delivered: the CPU time at each of its stages.
    qint64 frame_start = -1;
    qint64 polished = -1, synced_from = -1, synced = -1, rendered_from = -1, rendered = -1;

    // Taken before the delivery: the receiver of a deferred delete is gone after it.
    static std::string describe(const QObject* receiver, QEvent::Type type) {
        std::string what = receiver->metaObject()->className();
        // A class without a meta-object of its own (an engine's helper) is named by its C++ type.
        if (what == "QObject") what = typeid(*receiver).name();
        if (!receiver->objectName().isEmpty()) what += "(" + receiver->objectName().toStdString() + ")";
        what += " event " + std::to_string(static_cast<int>(type));
        if (type == QEvent::MetaCall) what += " (queued call)";
        if (type == QEvent::Timer) what += " (timer)";
        if (type == QEvent::DeferredDelete) what += " (deleteLater)";
        return what;
    }
    void delivered(std::string what, qint64 from, qint64 to) {
        const double ms = static_cast<double>(to - from) / 1e6;
        auto& sum = totals[phase_kind()];
        sum.other[what.substr(0, what.find(" event"))] += ms;
        if (rendered >= 0) {
            const auto add = [](double& total, qint64 a, qint64 b) {
                if (a >= 0 && b >= a) total += static_cast<double>(b - a) / 1e6;
            };
            ++sum.frames;
            add(sum.sync, synced_from, synced);
            add(sum.render, rendered_from, rendered);
            add(sum.after, rendered, to);
        }
        if (ms >= 0.3 && polished >= 0) {
            char buf[200];
            const auto span = [](qint64 a, qint64 b) { return a >= 0 && b >= a ? static_cast<double>(b - a) / 1e6 : -1.0; };
            std::snprintf(buf, sizeof buf, " frame: polish %.1f, to sync %.1f, sync %.1f, render %.1f, after %.1f", span(from, polished),
                          span(polished, synced_from), span(synced_from, synced), span(rendered_from, rendered),
                          span(rendered, to));
            what += buf;
        }
        polished = synced_from = synced = rendered_from = rendered = -1;
        if (ms >= 0.3) parts.push_back({std::move(what), ms});
    }
    // Every frame and event of a phase, summed: where a phase's time goes, beside its worst turns.
    struct Totals {
        int frames = 0;
        double sync = 0, render = 0, after = 0;
        std::map<std::string, double> other;
    };
    std::map<std::string, Totals> totals;
    // The phase without its answer's number ("realistic answer 10 streams" is "realistic streams").
    std::string phase_kind() const {
        const auto at = phase.find(" answer ");
        if (at == std::string::npos) return phase;
        const auto after = phase.find(' ', at + 8);
        return phase.substr(0, at) + (after == std::string::npos ? std::string() : phase.substr(after));
    }
    void print_totals() const {
        for (const auto& [kind, sum] : totals) {
            if (sum.frames == 0) continue;
            const double n = sum.frames;
            std::printf("TRACE totals %s: %d frames, per frame sync %.2f, render %.2f, after %.2f ms; by receiver, per frame:",
                        kind.c_str(), sum.frames, sum.sync / n, sum.render / n, sum.after / n);
            std::vector<std::pair<double, std::string>> costliest;
            for (const auto& [what, ms] : sum.other) costliest.emplace_back(ms, what);
            std::sort(costliest.rbegin(), costliest.rend());
            for (std::size_t i = 0; i < costliest.size() && i < 6; ++i)
                std::printf(" [%s %.2f]", costliest[i].second.c_str(), costliest[i].first / n);
            std::printf("\n");
        }
    }
    void watch(QQuickWindow* window) {
        if (!on) return;
        // With a render thread, the sync and the render happen there: only what the GUI thread does is
        // noted (the sync's wait counts in the frame's time asleep).
        const auto at = [window](qint64& stage) {
            return [window, &stage]() {
                if (QThread::currentThread() == window->thread()) stage = g_waits.cost_ns();
            };
        };
        QObject::connect(window, &QQuickWindow::afterAnimating, window, at(polished), Qt::DirectConnection);
        QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, at(synced_from), Qt::DirectConnection);
        QObject::connect(window, &QQuickWindow::afterSynchronizing, window, at(synced), Qt::DirectConnection);
        QObject::connect(window, &QQuickWindow::beforeRendering, window, at(rendered_from), Qt::DirectConnection);
        QObject::connect(window, &QQuickWindow::afterRendering, window, at(rendered), Qt::DirectConnection);
    }
    // The heartbeat ended a turn of `turn_ms`.
    void turn_ended(double turn_ms) {
        if (on && turn_ms > 16.0) {
            std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.ms > b.ms; });
            std::printf("TRACE %s: turn %.1f ms:", phase.c_str(), turn_ms);
            for (std::size_t i = 0; i < parts.size() && i < 6; ++i) std::printf(" [%.1f %s]", parts[i].ms, parts[i].what.c_str());
            std::printf("\n");
        }
        parts.clear();
    }
};
TurnTrace g_trace;

class TracingApplication : public QGuiApplication {
public:
    using QGuiApplication::QGuiApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (g_trace.depth > 0) return QGuiApplication::notify(receiver, event);
        ++g_trace.depth;
        std::string what = g_trace.on ? TurnTrace::describe(receiver, event->type()) : std::string();
        const qint64 wall_from = monotonic_ns();
        const qint64 scheduled_from = g_waits.scheduled_ns();
        const qint64 from = g_waits.cost_ns();
        const bool done = QGuiApplication::notify(receiver, event);
        const qint64 scheduled_to = g_waits.scheduled_ns();
        if (scheduled_from >= 0 && scheduled_to >= 0)
            g_waits.asleep_ns += std::max<qint64>(0, (monotonic_ns() - wall_from) - (scheduled_to - scheduled_from));
        if (g_trace.on) g_trace.delivered(std::move(what), from, g_waits.cost_ns());
        --g_trace.depth;
        return done;
    }
};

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

// The first item named `name`, breadth first; stops walking there (the benchmark's own waits call it
// every few milliseconds on the GUI thread it measures).
QQuickItem* find_named(QQuickItem* root, const char* name) {
    std::vector<QQuickItem*> items{root};
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (items[k]->objectName() == QLatin1String(name)) return items[k];
        const auto children = items[k]->childItems();
        items.insert(items.end(), children.begin(), children.end());
    }
    return nullptr;
}

struct ShownWindow {
    tovalin::test::TestEnvironment env;
    std::shared_ptr<tovalin::test::ScriptedAgent> agent = std::make_shared<tovalin::test::ScriptedAgent>();
    std::unique_ptr<tovalin::gui::TovalinRGUIImproved> window;
    QQuickView view;

    // `with_parts`: the window's sidebar and conversation controller, as the program has them (the
    // stored conversations are opened through them).
    explicit ShownWindow(bool with_parts = false) {
        // The program reads the tokenizer's table on its start-up worker, before the first message
        // is sent (the first stored message counts its tokens); the window here does so before it shows.
        (void)tovalin::utils::count_tokens("warm up");
        tovalin::gui::WindowServices services;
        if (with_parts) {
            tovalin::gui::WindowPartsOptions options;
            options.workspace = env.root() / "workspace";
            tovalin::gui::install_window_parts(services, options);
        }
        window = env.window(agent, std::move(services));
        window->message_controller().set_renderer_clock({});  // the real clock
        tovalin::gui::TovalinRGUIImproved::set_instance(window.get());
        // A QQuickView gives its engine the window's own incubation controller, which makes
        // asynchronous views in runs of 10 ms here; the program's engine has the application's
        // (add_module_import_path), which makes them in short slices. The window here makes its
        // views as the program does.
        view.engine()->setIncubationController(nullptr);
        tovalin::gui::add_module_import_path(*view.engine());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(1200, 800);
        window->setPageWidth(1200);
        window->setPageHeight(800);
        view.setSource(QUrl(QStringLiteral("qrc:/Tovalin/Gui/MainLayout.qml")));
        view.show();
    }
    ~ShownWindow() { tovalin::gui::TovalinRGUIImproved::set_instance(nullptr); }

    // Waits until the window stands as its user first sees it: drawn, with its drawer open (made 0.1 s
    // after the first frame) and drawn again. Nobody sends a question sooner, and a question sent
    // before would pay for the drawer's making.
    void settle() {
        QElapsedTimer clock;
        clock.start();
        const auto drawer_shown = [this]() {
            QQuickItem* drawer = view.rootObject() ? find_named(view.rootObject(), "drawerLoader") : nullptr;
            return drawer && drawer->isVisible() && drawer->property("item").value<QObject*>() != nullptr;
        };
        while (clock.elapsed() < 5000 && !drawer_shown()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        bool drawn = false;
        const auto frame = QObject::connect(&view, &QQuickWindow::frameSwapped, [&drawn]() { drawn = true; });
        view.update();
        while (clock.elapsed() < 5000 && !drawn) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        QObject::disconnect(frame);
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    }
};

// The answers streamed. `plain`: 200 list lines of 100 characters. `realistic`: what a model writes
// for a technical question, about 21,000 characters: Chinese and English prose, five fenced code
// blocks of about 2,000 characters, five tables of 20 rows; its final text is the streamed text
// trimmed (the agent strips the last line end), so the finished reply differs from the stream.
struct StreamedAnswer {
    std::vector<std::string> chunks;
    std::string final_text;
};

StreamedAnswer plain_answer() {
    StreamedAnswer out;
    std::string answer;
    for (int i = 0; i < 200; ++i) {
        // 100 characters per chunk: a line of Markdown-ish text.
        std::string chunk = "- item " + std::to_string(i) + " with **bold** words and `code` in it, ";
        chunk.resize(99, 'x');
        chunk += '\n';
        answer += chunk;
        out.chunks.push_back(chunk);
    }
    out.final_text = answer;
    return out;
}

StreamedAnswer realistic_answer() {
    std::string answer = "## 方案概述\n\n下面给出完整的实现，包括数据结构、核心算法和测试。每一部分都附有说明，便于逐步阅读和验证。"
                         "The design keeps the parser and the renderer apart, so that each can be tested on its own.\n\n";
    for (int part = 0; part < 5; ++part) {
        answer += "### 第 " + std::to_string(part + 1) + " 部分：模块实现\n\n";
        answer += "这一部分实现了第 " + std::to_string(part + 1) +
                  " 个模块。它读取输入、校验字段，然后把结果写入缓存；出错时返回明确的错误信息，而不会丢失已有的数据。\n\n";
        answer += "```python\n";
        for (int line = 0; line < 48; ++line) {
            answer += "    result_" + std::to_string(line) + " = process_item(items[" + std::to_string(line) +
                      "], cache, strict=True)  # 处理\n";
        }
        answer += "```\n\n";
        answer += "| 字段 | 类型 | 默认值 | 说明 |\n|---|---|---|---|\n";
        for (int row = 0; row < 20; ++row) {
            answer += "| field_" + std::to_string(row) + " | `int` | " + std::to_string(row * 3) + " | 第 " +
                      std::to_string(row) + " 个字段的含义与取值范围 |\n";
        }
        answer += "\n以上表格列出了所有字段。Each field is validated before it reaches the cache.\n\n";
    }
    StreamedAnswer out;
    out.chunks = tovalin::test::Scripts::pieces_of(answer, 40);  // as a model streams them
    out.final_text = answer.substr(0, answer.find_last_not_of(" \n") + 1);
    return out;
}

// Runs of each kind in the benchmarks that take medians: 5, or WINDOW_BENCH_RUNS (a quick look while
// profiling).
int runs_of_each() {
    const char* runs = std::getenv("WINDOW_BENCH_RUNS");
    return runs && std::atoi(runs) > 0 ? std::atoi(runs) : 5;
}

double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void StreamStall(benchmark::State& state, StreamedAnswer (*make_answer)(), const char* name) {
    std::vector<double> streaming_wall, with_swap_wall, streaming_cpu, with_swap_cpu, swap_after;
    double worst_send = 0;
    double worst_send_cpu = 0;
    int blocks = 0;
    std::size_t characters = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ShownWindow shown;
        const StreamedAnswer streamed = make_answer();
        std::string answer;
        for (const auto& chunk : streamed.chunks) answer += chunk;
        characters = answer.size();
        auto script = tovalin::test::Scripts().streamed_answer(streamed.chunks, streamed.final_text, std::chrono::milliseconds(5));
        shown.agent->script = std::move(script);
        shown.settle();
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
            const qint64 cpu = g_waits.cost_ns();
            longest = std::max(longest, now - last);
            longest_cpu = std::max(longest_cpu, cpu - last_cpu);
            g_trace.turn_ended(static_cast<double>(cpu - last_cpu) / 1e6);
            last = now;
            last_cpu = cpu;
        });
        g_trace.watch(&shown.view);
        g_trace.phase = std::string("StreamStall ") + name + " streams";
        g_trace.parts.clear();
        beat.start();
        last = clock.nsecsElapsed();
        last_cpu = g_waits.cost_ns();
        shown.window->setInputText(QStringLiteral("stream"));
        shown.window->send();
        // The stream proper ends when the last piece is shown; what follows is the one-time swap of
        // the bubble for the finished message, reported apart.
        qint64 streaming_longest = -1;
        qint64 streaming_cpu_ns = -1;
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
                                 streaming_cpu_ns = longest_cpu;
                                 g_trace.phase = std::string("StreamStall ") + name + " swap";
                             }
                         });
        while (shown.window->is_processing) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        // The finished message lays out its blocks over the next frames: wait until it shows.
        QElapsedTimer settle;
        settle.start();
        bool shown_finished = false;
        while (!shown_finished && settle.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            for (QQuickItem* item : all_items(shown.view.rootObject())) {
                const QVariant loaded = item->property("loadedBlocks");
                if (loaded.isValid() && loaded.toInt() > 1 && item->property("ready").toBool() &&
                    item->property("visible").toBool()) {
                    shown_finished = true;
                    blocks = loaded.toInt();
                }
            }
        }
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        beat.stop();
        if (!shown_finished) {
            state.SkipWithError("the finished message never showed");
            return;
        }
        streaming_wall.push_back(static_cast<double>(streaming_longest) / 1e6);
        with_swap_wall.push_back(static_cast<double>(longest) / 1e6);
        streaming_cpu.push_back(static_cast<double>(streaming_cpu_ns) / 1e6);
        with_swap_cpu.push_back(static_cast<double>(longest_cpu) / 1e6);
        swap_after.push_back(static_cast<double>(settle.elapsed()));
        worst_send = std::max(worst_send, static_cast<double>(send_longest) / 1e6);
        worst_send_cpu = std::max(worst_send_cpu, static_cast<double>(send_cpu) / 1e6);
    }
    const double worst = median_of(streaming_wall);
    const double worst_with_swap = median_of(with_swap_wall);
    const double worst_streaming_cpu = median_of(streaming_cpu);
    const double worst_cpu = median_of(with_swap_cpu);
    const double swap_ms = median_of(swap_after);
    auto& runs = g_longest_turn_cpu_ms[name];
    runs.insert(runs.end(), with_swap_cpu.begin(), with_swap_cpu.end());
    state.counters["max_stall_streaming_ms"] = worst;
    state.counters["max_stall_with_final_swap_ms"] = worst_with_swap;
    state.counters["max_gui_cpu_between_turns_ms"] = worst_cpu;
    state.counters["send_stall_ms"] = worst_send;
    state.counters["max_gui_cpu_between_turns_streaming_ms"] = worst_streaming_cpu;
    state.counters["final_message_blocks"] = blocks;
    state.counters["final_message_shown_after_ms"] = swap_ms;
    std::printf("StreamStall/%s (medians of %zu runs): longest GUI-thread stall while %zu bytes stream %.1f ms, including the "
                "finished message's swap %.1f ms; the GUI thread's longest CPU time between two turns %.1f ms while streaming, "
                "%.1f ms with the swap (goal <= 16 ms: %s); the finished message (%d blocks) showed %.0f ms after the run ended; "
                "the send up to the first piece %.1f ms (CPU %.1f ms); load average %s\n",
                name, streaming_wall.size(), characters, worst, worst_with_swap, worst_streaming_cpu, worst_cpu,
                worst_cpu <= 16.0 ? "met" : "NOT met", blocks, swap_ms, worst_send, worst_send_cpu, load_average().c_str());
}
// Five runs each (one repetition of five iterations): every run is a fresh window, and the goal line
// takes the median of the runs.
BENCHMARK_CAPTURE(StreamStall, plain, plain_answer, "plain")->Unit(benchmark::kMillisecond)->Iterations(runs_of_each())->Repetitions(1);
BENCHMARK_CAPTURE(StreamStall, realistic, realistic_answer, "realistic")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(runs_of_each())
    ->Repetitions(1);

// The GUI thread's loop, watched by a 1 ms heartbeat: each gap between two beats is one turn, counted
// in the thread's own CPU time (on a loaded machine a wall gap may be time spent waiting for a core,
// not work of the window).
struct Heartbeat {
    QTimer beat;
    qint64 last_cpu = 0;
    std::vector<double> turn_cpu_ms;
    double longest_cpu_ms = 0;

    Heartbeat() {
        beat.setTimerType(Qt::PreciseTimer);
        beat.setInterval(1);
        QObject::connect(&beat, &QTimer::timeout, [this]() {
            const qint64 cpu = g_waits.cost_ns();
            const double cpu_ms = static_cast<double>(cpu - last_cpu) / 1e6;
            turn_cpu_ms.push_back(cpu_ms);
            longest_cpu_ms = std::max(longest_cpu_ms, cpu_ms);
            g_trace.turn_ended(cpu_ms);
            last_cpu = cpu;
        });
    }
    void start() {
        last_cpu = g_waits.cost_ns();
        g_trace.parts.clear();
        turn_cpu_ms.clear();
        longest_cpu_ms = 0;
        beat.start();
    }
    void stop() { beat.stop(); }
    // The turns over a 16 ms frame since start().
    int over_budget() const {
        return static_cast<int>(std::count_if(turn_cpu_ms.begin(), turn_cpu_ms.end(), [](double ms) { return ms > 16.0; }));
    }
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The script of one direct answer: its pieces, `delay` before each.
std::vector<tovalin::test::ScriptStep> answer_script(const StreamedAnswer& answer, std::chrono::milliseconds delay) {
    return tovalin::test::Scripts().streamed_answer(answer.chunks, answer.final_text, delay);
}

// Each TwentyAnswers run's figures, by answer kind, for the closing goal lines.
struct ConversationFigures {
    std::vector<double> end_cpu_ms[3];     // answers 1, 10 and 20: from their last piece to the finished message
    std::vector<double> stream_cpu_ms[3];  // the same answers while they stream
    std::vector<double> over_budget;       // turns over 16 ms while the three stream and end, together
    std::vector<double> scroll_p99_ms, scroll_longest_ms, scroll_gap_ms, scroll_px, rss_idle_mb, rss_mb;
};
std::map<std::string, ConversationFigures> g_conversation;

// The wheel's notches of the scroll through the 20 answers: the same number in every run, fewer than
// either conversation needs to reach its top (a wheel that had reached it would add idle turns).
constexpr int kScrollNotches = 200;

// What scrolling up with the wheel cost: the 99th percentile of the turns that did work (at least 1 ms
// of CPU: idle beats would hide the slow ones), the busiest turn, the longest gap between two frames,
// and how far it went.
struct Scrolled {
    double p99_ms = 0, longest_ms = 0, gap_ms = 0, px = 0;
    std::size_t busy_turns = 0;
    bool reached_top = false;
};

// The wheel scrolls `list` up from where it is, kScrollNotches notches at 30 a second, as a mouse
// gives them (each with its time: the list reads the wheel's speed from them).
Scrolled scroll_up(ShownWindow& shown, QQuickItem* list, Heartbeat& heart) {
    const double end_y = list->property("contentY").toDouble();
    const QPointF at = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
    std::vector<double> frame_gaps;
    QElapsedTimer clock;
    clock.start();
    qint64 last_frame = -1;
    auto frame_watch = QObject::connect(&shown.view, &QQuickWindow::frameSwapped, [&]() {
        const qint64 now = clock.nsecsElapsed();
        if (last_frame >= 0) frame_gaps.push_back(static_cast<double>(now - last_frame) / 1e6);
        last_frame = now;
    });
    heart.start();
    for (int notches = 0; notches < kScrollNotches; ++notches) {
        const qint64 due = static_cast<qint64>(notches) * 1000 / 30;
        while (clock.elapsed() < due) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 2);
        QWheelEvent event(at, at, QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        event.setTimestamp(static_cast<quint64>(clock.elapsed()) + 1000);
        QCoreApplication::sendEvent(&shown.view, &event);
    }
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    heart.stop();
    QObject::disconnect(frame_watch);
    std::vector<double> busy;
    for (double ms : heart.turn_cpu_ms) {
        if (ms >= 1.0) busy.push_back(ms);
    }
    Scrolled out;
    out.p99_ms = percentile(busy, 0.99);
    out.longest_ms = heart.longest_cpu_ms;
    out.gap_ms = frame_gaps.empty() ? 0 : *std::max_element(frame_gaps.begin(), frame_gaps.end());
    out.px = end_y - list->property("contentY").toDouble();
    out.busy_turns = busy.size();
    out.reached_top = list->property("atYBeginning").toBool();
    return out;
}

// One window gets 20 answers in a row. Answers 1, 10 and 20 stream at 200 pieces a second and are
// measured (the busiest GUI turn while streaming, and from the last piece until the finished message
// shows, and the turns over 16 ms of both); the others arrive in pieces of 4,000 bytes. Then the wheel
// scrolls up from the end, kScrollNotches notches at 30 a second: the 99th percentile of the turns that
// did work (at least 1 ms of CPU: idle beats would hide the slow ones), the busiest turn and the
// longest gap between two frames.
void one_conversation(benchmark::State& state, const StreamedAnswer& answer, const char* name) {
    StreamedAnswer quick;
    quick.chunks = tovalin::test::Scripts::pieces_of(answer.final_text, 4000);
    quick.final_text = answer.final_text;
    auto& figures = g_conversation[name];
    ShownWindow shown;
    shown.settle();
    QQuickItem* list = find_named(shown.view.rootObject(), "chatList");
    if (!list) {
        state.SkipWithError("no chat list");
        return;
    }
    figures.rss_idle_mb.push_back(rss_mb());
    g_trace.watch(&shown.view);
    Heartbeat heart;
    int measured = 0;
    int over_budget = 0;
    for (int k = 1; k <= 20; ++k) {
        const bool measure = k == 1 || k == 10 || k == 20;
        shown.agent->script = answer_script(measure ? answer : quick, std::chrono::milliseconds(measure ? 5 : 0));
        double streaming_cpu = -1;
        QMetaObject::Connection watch;
        g_trace.phase = std::string(name) + " answer " + std::to_string(k) + " streams";
        if (measure) heart.start();
        shown.window->setInputText(QStringLiteral("question %1").arg(k));
        shown.window->send();
        if (measure) {
            auto* r = shown.window->message_controller().renderer();
            watch = QObject::connect(r, &tovalin::gui::MessageRenderer::textChanged, [&, r]() {
                if (streaming_cpu < 0 && r->full_response().size() >= answer.final_text.size()) {
                    streaming_cpu = heart.longest_cpu_ms;
                    heart.longest_cpu_ms = 0;
                    g_trace.phase = std::string(name) + " answer " + std::to_string(k) + " ends";
                }
            });
        }
        while (shown.window->is_processing) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        // The finished message is there once the streamed bubble has gone and nothing lays out.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 5000 &&
               (list->property("loadingMessages").toInt() > 0 || find_named(shown.view.rootObject(), "streamingBubble")))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 2);
        // A finished answer that never shows would hold every answer after it to the 5 s cap.
        if (list->property("loadingMessages").toInt() > 0)
            std::printf("TwentyAnswers/%s: answer %d still loading %d messages after %lld ms\n", name, k,
                        list->property("loadingMessages").toInt(), static_cast<long long>(settle.elapsed()));
        if (measure) {
            heart.stop();
            QObject::disconnect(watch);
            figures.stream_cpu_ms[measured].push_back(std::max(streaming_cpu, 0.0));
            figures.end_cpu_ms[measured].push_back(heart.longest_cpu_ms);
            over_budget += heart.over_budget();
            ++measured;
        }
    }
    figures.over_budget.push_back(over_budget);
    figures.rss_mb.push_back(rss_mb());

    // The wheel, up from the end.
    const double content_height = list->property("contentHeight").toDouble();
    g_trace.phase = std::string(name) + " scrolling";
    const Scrolled scrolled = scroll_up(shown, list, heart);
    const bool reached_top = scrolled.reached_top;
    const int notches = kScrollNotches;
    const std::size_t busy_turns = scrolled.busy_turns;
    figures.scroll_p99_ms.push_back(scrolled.p99_ms);
    figures.scroll_longest_ms.push_back(scrolled.longest_ms);
    figures.scroll_gap_ms.push_back(scrolled.gap_ms);
    figures.scroll_px.push_back(scrolled.px);
    std::printf("TwentyAnswers/%s run: busiest turn at the end of answers 1/10/20 %.1f/%.1f/%.1f ms, while they stream "
                "%.1f/%.1f/%.1f ms, %d turns over 16 ms; %d notches up %.0f px of %.0f px%s: p99 %.1f ms of %zu busy turns, "
                "busiest %.1f ms, longest frame gap %.1f ms; resident %.0f MB; load %s\n",
                name, figures.end_cpu_ms[0].back(), figures.end_cpu_ms[1].back(), figures.end_cpu_ms[2].back(),
                figures.stream_cpu_ms[0].back(), figures.stream_cpu_ms[1].back(), figures.stream_cpu_ms[2].back(), over_budget,
                notches, figures.scroll_px.back(), content_height, reached_top ? " (reached the top)" : "",
                figures.scroll_p99_ms.back(), busy_turns, figures.scroll_longest_ms.back(), figures.scroll_gap_ms.back(),
                figures.rss_mb.back(), load_average().c_str());
    std::fflush(stdout);
}

// Runs `one` on both sides in every iteration, each side first in turn, so that a change in the
// machine's load falls on both.
template <typename Side, typename One>
void interleaved(benchmark::State& state, const Side& a, const char* a_name, const Side& b, const char* b_name, One one) {
    int run = 0;
    for (auto _ : state) {
        const bool a_first = run++ % 2 == 0;
        one(a_first ? a : b, a_first ? a_name : b_name);
        one(a_first ? b : a, a_first ? b_name : a_name);
    }
}

// Five runs of each kind, interleaved: every iteration makes a window of plain answers and one of
// realistic answers.
void TwentyAnswers(benchmark::State& state) {
    interleaved(state, plain_answer(), "plain", realistic_answer(), "realistic",
                [&](const StreamedAnswer& answer, const char* name) { one_conversation(state, answer, name); });
}
BENCHMARK(TwentyAnswers)->Unit(benchmark::kMillisecond)->Iterations(runs_of_each())->Repetitions(1);

// 80 KB streamed in 64-byte pieces: hostile nesting (lists nested deeper on every line, quotes nested
// on one line, markers after markers), against plain prose of the same length (paragraphs of about 600
// characters on one line each, as models write them). Both stream the same way into a fresh window
// (a piece every 2 ms) and end with their finished message shown; the GUI thread's whole CPU time from
// the send to then is the figure, beside its busiest turn.
std::string nesting_text(std::size_t bytes) {
    std::string text = "Look at this:\n\n";
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        const std::size_t depth = i % 300;
        switch ((i / 300) % 3) {
            case 0: text += std::string(2 * depth, ' ') + "- item " + std::to_string(i) + "\n"; break;
            case 1: text += std::string(3 * depth, ' ') + "1. step " + std::to_string(i) + "\n" + std::string(3 * depth + 3, ' ') + "\n"; break;
            default: text += std::string(depth % 64, '>') + " - - 1. quoted " + std::to_string(i) + "\n"; break;
        }
    }
    return text;
}

std::string prose_text(std::size_t bytes) {
    std::string text = "Look at this:\n\n";
    const std::string sentence = "The parser reads each line once and keeps only what the next line needs, so the cost follows the length. ";
    while (text.size() < bytes) {
        std::string paragraph;
        while (paragraph.size() < 600) paragraph += sentence;
        text += paragraph + "\n\n";
    }
    return text;
}

struct NestingFigures {
    std::vector<double> gui_ms, busiest_ms;
};
std::map<std::string, NestingFigures> g_nesting;

void stream_80k(benchmark::State& state, const std::string& text, const char* name) {
    ShownWindow shown;
    StreamedAnswer answer;
    answer.chunks = tovalin::test::Scripts::pieces_of(text, 64);
    answer.final_text = text.substr(0, text.find_last_not_of(" \n") + 1);
    shown.agent->script = answer_script(answer, std::chrono::milliseconds(2));
    shown.settle();
    QQuickItem* list = find_named(shown.view.rootObject(), "chatList");
    Heartbeat heart;
    g_trace.watch(&shown.view);
    g_trace.phase = std::string("NestingStream ") + name;
    heart.start();
    const qint64 from = g_waits.cost_ns();
    shown.window->setInputText(QStringLiteral("stream"));
    shown.window->send();
    while (shown.window->is_processing) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 20000 && list &&
           (list->property("loadingMessages").toInt() > 0 || find_named(shown.view.rootObject(), "streamingBubble")))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 2);
    const double gui_ms = static_cast<double>(g_waits.cost_ns() - from) / 1e6;
    heart.stop();
    if (!list || list->property("loadingMessages").toInt() > 0) state.SkipWithError("the finished message never showed");
    g_nesting[name].gui_ms.push_back(gui_ms);
    g_nesting[name].busiest_ms.push_back(heart.longest_cpu_ms);
    std::printf("NestingStream/%s run: %zu bytes in %zu pieces, GUI thread %.0f ms, busiest turn %.1f ms; load %s\n", name, text.size(),
                answer.chunks.size(), gui_ms, heart.longest_cpu_ms, load_average().c_str());
    std::fflush(stdout);
}

// Five runs of each, interleaved.
void NestingStream(benchmark::State& state) {
    interleaved(state, prose_text(80 * 1024), "prose", nesting_text(80 * 1024), "nesting",
                [&](const std::string& text, const char* name) { stream_80k(state, text, name); });
}
BENCHMARK(NestingStream)->Unit(benchmark::kMillisecond)->Iterations(runs_of_each())->Repetitions(1);

// One answer of a single 50 KB paragraph (no line end in it), streamed and stored, in a window drawn
// in software and in one drawn with OpenGL (each a child process of its own: a process keeps one scene
// graph back end): resident memory before the question, once the answer is stored and the window has
// drawn it, and after the chat is cleared (its messages closed). OpenGL needs a display: under xvfb-run the child
// draws with OpenGL on it; without one the case is skipped.
struct ParagraphMemory {
    double idle_mb = 0, shown_mb = 0, closed_mb = 0;
};
std::map<std::string, std::vector<ParagraphMemory>> g_paragraph;

int run_paragraph_child() {
    int argc = 1;
    char name[] = "window_bench";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    tovalin::gui::install_dark_palette();
    ShownWindow shown;
    std::string paragraph;
    const std::string sentence = "A long paragraph goes on and on without a line end, as some answers do, word after word. ";
    while (paragraph.size() < 50 * 1024) paragraph += sentence;
    StreamedAnswer answer;
    answer.chunks = tovalin::test::Scripts::pieces_of(paragraph, 64);
    answer.final_text = paragraph.substr(0, paragraph.size() - 1);
    shown.agent->script = answer_script(answer, std::chrono::milliseconds(1));
    shown.settle();
    // Drawn for a while: the memory a window keeps is the figure, not a peak while it streams.
    const auto draw_for = [&](int ms) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            shown.view.update();
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 16);
        }
    };
    draw_for(1000);
    const double idle = rss_mb();
    shown.window->setInputText(QStringLiteral("stream"));
    shown.window->send();
    while (shown.window->is_processing) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    draw_for(4000);
    const double with_answer = rss_mb();
    shown.window->clearChat();
    draw_for(3000);
    const double closed = rss_mb();
    std::printf("paragraph %.1f %.1f %.1f\n", idle, with_answer, closed);
    std::fflush(stdout);
    return 0;
}

void ParagraphMemoryCase(benchmark::State& state) {
    const bool display = std::getenv("DISPLAY") != nullptr;
    for (auto _ : state) {
        for (const char* backend : {"software", "opengl"}) {
            if (std::strcmp(backend, "opengl") == 0 && !display) continue;
            std::string command = std::string("env -u QT_QUICK_BACKEND -u QSG_RHI_BACKEND ") +
                                  (std::strcmp(backend, "opengl") == 0 ? "QT_QPA_PLATFORM=xcb QSG_RHI_BACKEND=opengl "
                                                                        : "QT_QUICK_BACKEND=software ") +
                                  (display ? "" : "QT_QPA_PLATFORM=offscreen ") + "'" + g_self + "' --paragraph-child 2>/dev/null";
            FILE* child = popen(command.c_str(), "r");
            char line[256];
            ParagraphMemory m;
            bool read = false;
            while (child && std::fgets(line, sizeof line, child))
                read = read || std::sscanf(line, "paragraph %lf %lf %lf", &m.idle_mb, &m.shown_mb, &m.closed_mb) == 3;
            if (child) pclose(child);
            if (!read) {
                state.SkipWithError("the paragraph child printed nothing");
                return;
            }
            g_paragraph[backend].push_back(m);
            std::printf("ParagraphMemory/%s run: resident %.0f MB idle, %.0f MB with the 50 KB paragraph shown, %.0f MB after the chat is cleared\n",
                        backend, m.idle_mb, m.shown_mb, m.closed_mb);
            std::fflush(stdout);
        }
    }
}
BENCHMARK(ParagraphMemoryCase)->Name("ParagraphMemory")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(1);

// A stored conversation as a daily user has it: questions and Markdown answers, most of a few
// paragraphs with a short code block or table, every fourth a long one (a 48-line code block and a
// 20-row table). `messages` counts both sides.
void store_conversation(const std::string& title, int messages) {
    const auto session = tovalin::chat::ChatManager::create_session(title);
    for (int i = 0; i < messages; ++i) {
        const std::string n = std::to_string(i);
        if (i % 2 == 0) {
            tovalin::chat::ChatManager::create_conversation(session.id, "user", "q" + n,
                                                            "问题 " + n + "：how do I validate the fields of item " + n + "?");
            continue;
        }
        std::string answer = "### 回答 " + n + "\n\n先读取输入，再逐个校验字段。Each field is checked before it reaches the cache, "
                             "and an error names the field.\n\n";
        const int code_lines = i % 8 == 1 ? 48 : 8;
        answer += "```python\n";
        for (int line = 0; line < code_lines; ++line)
            answer += "    result_" + std::to_string(line) + " = process_item(items[" + std::to_string(line) + "], cache)  # " + n + "\n";
        answer += "```\n\n| 字段 | 类型 | 说明 |\n|---|---|---|\n";
        const int rows = i % 8 == 1 ? 20 : 4;
        for (int row = 0; row < rows; ++row)
            answer += "| field_" + std::to_string(row) + " | `int` | 第 " + std::to_string(row) + " 个字段 |\n";
        answer += "\n以上就是第 " + n + " 个回答。";
        tovalin::chat::ChatManager::create_conversation(session.id, "assistant", "a" + n, answer);
    }
}

// What opening a conversation cost the GUI thread.
struct Opening {
    double busiest_ms = -1;
    int over_budget = 0;
    double settled_ms = -1;  // when it lay laid out at its end
};
// Each OpenConversation run's figures, by case.
struct OpeningFigures {
    std::vector<double> busiest_ms, over_budget;
};
std::map<std::string, OpeningFigures> g_opening;

// Opens a stored conversation of `messages` messages and measures the GUI turns from the call until
// its rows have laid out at its end and let their far views go. `at_start`: as the program does at
// start-up, the window's first conversation; else from the sidebar, away from a short conversation
// that was open.
Opening open_conversation(int messages, bool at_start, const std::string& name) {
    ShownWindow shown(/*with_parts=*/true);
    store_conversation("opened", messages);
    auto* conversations = tovalin::gui::WindowParts::of(*shown.window)->conversations();
    shown.settle();
    QQuickItem* list = find_named(shown.view.rootObject(), "chatList");
    if (!list) return {};
    const auto laid_out = [list]() {
        return list->property("count").toInt() > 0 && list->property("loadingMessages").toInt() == 0 &&
               list->property("atYEnd").toBool();
    };
    std::string target;
    if (!at_start) {
        target = tovalin::chat::ChatManager::list_sessions(1).front().id;
        store_conversation("before", 6);
        conversations->load_most_recent_session();
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 5000 && !laid_out()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        for (int i = 0; i < 100; ++i) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    g_trace.watch(&shown.view);
    g_trace.phase = "OpenConversation " + name;
    Heartbeat heart;
    heart.start();
    QElapsedTimer clock;
    clock.start();
    // In a turn of its own, as a click on the sidebar or the start-up's last step comes.
    QTimer::singleShot(0, [&]() {
        if (at_start) conversations->load_most_recent_session();
        else conversations->on_select_session(target);
    });
    Opening out;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    while (clock.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        if (!laid_out()) out.settled_ms = -1;
        else if (out.settled_ms < 0) out.settled_ms = static_cast<double>(clock.elapsed());
        // What comes after: the shown messages let their far views go a few at a time.
        if (out.settled_ms >= 0 && static_cast<double>(clock.elapsed()) - out.settled_ms > 1000) break;
    }
    heart.stop();
    if (out.settled_ms < 0)
        std::printf("OpenConversation/%s: not laid out after 10 s: %d rows, %d loading, at its end %d\n", name.c_str(),
                    list->property("count").toInt(), list->property("loadingMessages").toInt(),
                    list->property("atYEnd").toBool());
    out.busiest_ms = heart.longest_cpu_ms;
    out.over_budget = heart.over_budget();
    std::printf("OpenConversation/%s run: %d messages, busiest GUI turn %.1f ms, %d turns over 16 ms, laid out at its end "
                "after %.0f ms; load %s\n",
                name.c_str(), messages, out.busiest_ms, out.over_budget, out.settled_ms, load_average().c_str());
    std::fflush(stdout);
    return out;
}

// At start-up the conversation is the first the program shows: it runs in a process of its own (a
// restart), whose fonts, glyphs and types are made as it opens. The child prints its figures on a
// line of its own.
Opening open_at_start(int messages) {
    const std::string command = "'" + g_self + "' --open-at-start=" + std::to_string(messages) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    Opening out;
    char line[4096] = {};
    while (pipe && std::fgets(line, sizeof line, pipe)) {
        if (std::strncmp(line, "OPENED ", 7) == 0) {
            std::sscanf(line + 7, "%lf %d %lf", &out.busiest_ms, &out.over_budget, &out.settled_ms);
        } else if (std::strncmp(line, "TRACE", 5) == 0 || std::strncmp(line, "OpenConversation", 16) == 0) {
            std::fputs(line, stdout);
        }
    }
    if (pipe) pclose(pipe);
    return out;
}

int run_open_child(int messages) {
    int argc = 1;
    char name[] = "window_bench";
    char* argv[] = {name, nullptr};
    TracingApplication app(argc, argv);
    g_waits.schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    tovalin::gui::install_dark_palette();
    const Opening out = open_conversation(messages, true, std::to_string(messages) + " at start-up");
    std::printf("OPENED %.3f %d %.0f\n", out.busiest_ms, out.over_budget, out.settled_ms);
    std::fflush(stdout);
    return out.busiest_ms >= 0 ? 0 : 1;
}

// A 200-message conversation against a short one (6 messages), opened from the sidebar and at
// start-up; five runs of each, interleaved.
void OpenConversation(benchmark::State& state) {
    for (auto _ : state) {
        for (const bool at_start : {false, true}) {
            for (const int messages : {200, 6}) {
                const std::string name = std::to_string(messages) + (at_start ? " at start-up" : " from the sidebar");
                const Opening out = at_start ? open_at_start(messages) : open_conversation(messages, false, name);
                if (out.busiest_ms < 0 || out.settled_ms < 0) {
                    state.SkipWithError(("the conversation never lay laid out: " + name).c_str());
                    return;
                }
                g_opening[name].busiest_ms.push_back(out.busiest_ms);
                g_opening[name].over_budget.push_back(out.over_budget);
            }
        }
    }
}
BENCHMARK(OpenConversation)->Unit(benchmark::kMillisecond)->Iterations(runs_of_each())->Repetitions(1);

// A stored conversation of `messages` (both sides) for scrolling. `rich`: answers of tables, code and
// lists as a model writes them (a heading, a paragraph, a numbered list of steps with sub-items, a
// code block and a table, every fourth answer three times as long); else plain paragraphs of the same
// length, the easy baseline.
void store_scroll_conversation(const std::string& title, int messages, bool rich) {
    const auto session = tovalin::chat::ChatManager::create_session(title);
    for (int i = 0; i < messages; ++i) {
        const std::string n = std::to_string(i);
        if (i % 2 == 0) {
            tovalin::chat::ChatManager::create_conversation(session.id, "user", "q" + n, "Question " + n + ": how do I set up part " + n + "?");
            continue;
        }
        const int scale = i % 8 == 1 ? 3 : 1;
        std::string answer;
        if (rich) {
            answer = "### Part " + n + "\n\nSet it up in these steps; each is checked before the next.\n\n";
            for (int step = 1; step <= 4 * scale; ++step) {
                answer += std::to_string(step) + ". **Step " + std::to_string(step) + "**: configure the service of part " + n + "\n";
                answer += "   - check the log for the address it listens on\n";
            }
            answer += "\n```python\n";
            for (int line = 0; line < 10 * scale; ++line)
                answer += "result_" + std::to_string(line) + " = process_item(items[" + std::to_string(line) + "], cache)  # " + n + "\n";
            answer += "```\n\n| field | type | meaning |\n|---|---|---|\n";
            for (int row = 0; row < 5 * scale; ++row)
                answer += "| field_" + std::to_string(row) + " | `int` | what field " + std::to_string(row) + " holds |\n";
            answer += "\nThat is all for part " + n + ".";
        } else {
            const std::size_t size = (i % 8 == 1 ? 3 : 1) * 900;
            while (answer.size() < size)
                answer += "This is a plain paragraph of answer " + n + ", with words and no marks, long enough to wrap. ";
        }
        tovalin::chat::ChatManager::create_conversation(session.id, "assistant", "a" + n, answer);
    }
}

// Each LongScroll run's figures, by conversation.
std::map<std::string, std::vector<Scrolled>> g_long_scroll;

// A stored conversation of 110 messages opened (laid out at its end, its views settled), then the wheel
// scrolls up kScrollNotches notches at 30 a second: rich answers against plain ones.
void long_scroll(benchmark::State& state, bool rich) {
    const char* name = rich ? "tables, code and lists" : "plain";
    ShownWindow shown(/*with_parts=*/true);
    store_scroll_conversation("scrolled", 110, rich);
    auto* conversations = tovalin::gui::WindowParts::of(*shown.window)->conversations();
    shown.settle();
    QQuickItem* list = find_named(shown.view.rootObject(), "chatList");
    if (!list) {
        state.SkipWithError("no chat list");
        return;
    }
    conversations->load_most_recent_session();
    QElapsedTimer wait;
    wait.start();
    const auto laid_out = [list]() {
        return list->property("count").toInt() > 0 && list->property("loadingMessages").toInt() == 0 && list->property("atYEnd").toBool();
    };
    while (wait.elapsed() < 10000 && !laid_out()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    // What comes after: the shown messages let their far views go.
    for (QElapsedTimer quiet; !quiet.isValid() || quiet.elapsed() < 1000;) {
        if (!quiet.isValid()) quiet.start();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    g_trace.watch(&shown.view);
    g_trace.phase = std::string("LongScroll ") + name;
    Heartbeat heart;
    const double content_height = list->property("contentHeight").toDouble();
    const Scrolled scrolled = scroll_up(shown, list, heart);
    g_long_scroll[name].push_back(scrolled);
    std::printf("LongScroll/%s run: %d rows, %d notches up %.0f px of %.0f px%s: p99 %.1f ms of %zu busy turns, busiest %.1f ms, "
                "%d turns over 16 ms, longest frame gap %.1f ms; load %s\n",
                name, list->property("count").toInt(), kScrollNotches, scrolled.px, content_height,
                scrolled.reached_top ? " (reached the top)" : "", scrolled.p99_ms, scrolled.busy_turns, scrolled.longest_ms,
                heart.over_budget(), scrolled.gap_ms, load_average().c_str());
    std::fflush(stdout);
}

// Five runs of each, interleaved.
void LongScroll(benchmark::State& state) {
    int run = 0;
    for (auto _ : state) {
        const bool plain_first = run++ % 2 == 0;
        long_scroll(state, !plain_first);
        long_scroll(state, plain_first);
    }
}
BENCHMARK(LongScroll)->Unit(benchmark::kMillisecond)->Iterations(runs_of_each())->Repetitions(1);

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
        Q_EMIT shown.window->scrollToEnd(0, /*userAction=*/true);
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
    // Offscreen and in software unless a platform or an OpenGL back end is named (QSG_RHI_BACKEND=opengl
    // under xvfb-run measures the window drawn with OpenGL).
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!std::getenv("QT_QUICK_BACKEND") && !std::getenv("QSG_RHI_BACKEND")) setenv("QT_QUICK_BACKEND", "software", 0);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--open-at-start=", 16) == 0) return run_open_child(std::atoi(argv[i] + 16));
        if (std::strcmp(argv[i], "--paragraph-child") == 0) return run_paragraph_child();
    }
    TracingApplication app(argc, argv);
    g_waits.schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    tovalin::gui::install_dark_palette();
    const int status = tovalin::bench::run_with_goals(
        argc, argv, {{"cold start to the first frame (vs bare window)", "ColdStart/app", "ColdStart/bare", 1.5, 0}});
    // The realistic answer against the frame budget is the goal; against the plain list it shows what
    // code blocks, tables and CJK text cost beside easy Markdown.
    const auto realistic = g_longest_turn_cpu_ms.find("realistic");
    const auto plain = g_longest_turn_cpu_ms.find("plain");
    if (realistic != g_longest_turn_cpu_ms.end()) {
        tovalin::bench::print_goal_line("longest GUI-thread turn, streaming and the end (CPU), vs a 16 ms frame",
                                        "realistic", median_of(realistic->second), "frame", 16.0, "ms", 1.0);
        if (plain != g_longest_turn_cpu_ms.end())
            tovalin::bench::print_goal_line("longest GUI-thread turn (CPU), realistic answer vs plain list", "realistic",
                                            median_of(realistic->second), "plain", median_of(plain->second), "ms", 0);
    }
    // The 20-answer conversation: the realistic answers against the frame budget and against plain
    // answers of the same number.
    const auto conversation = g_conversation.find("realistic");
    const auto plain_conversation = g_conversation.find("plain");
    if (conversation != g_conversation.end()) {
        const auto& f = conversation->second;
        const ConversationFigures* base = plain_conversation != g_conversation.end() ? &plain_conversation->second : nullptr;
        const char* names[] = {"1st", "10th", "20th"};
        for (int i = 0; i < 3; ++i) {
            const std::string end = std::string("busiest GUI turn (CPU) at the end of the ") + names[i] + " of 20 answers";
            tovalin::bench::print_bound_line(end, "realistic", median_of(f.end_cpu_ms[i]), "ms", 16.0);
            if (base)
                tovalin::bench::print_goal_line(end + ", vs plain", "realistic", median_of(f.end_cpu_ms[i]), "plain",
                                                median_of(base->end_cpu_ms[i]), "ms", 0);
            const std::string streaming = std::string("busiest GUI turn (CPU) while the ") + names[i] + " of 20 answers streams";
            tovalin::bench::print_bound_line(streaming, "realistic", median_of(f.stream_cpu_ms[i]), "ms", 16.0);
        }
        if (base)
            // Counted, not timed: a plain list with no such turn counts as one, so that no ratio divides by
            // zero and one turn of the realistic answer against none still passes.
            tovalin::bench::print_goal_line("GUI turns over 16 ms while the 1st, 10th and 20th of 20 answers stream and end, vs plain",
                                            "realistic", median_of(f.over_budget), "plain (at least 1)",
                                            std::max(1.0, median_of(base->over_budget)), "turns", 2.0);
        tovalin::bench::print_bound_line("scrolling 20 answers at 30 notches/s: 99th percentile of the busy GUI turns (CPU)",
                                         "realistic", median_of(f.scroll_p99_ms), "ms", 16.0);
        tovalin::bench::print_bound_line("scrolling 20 answers at 30 notches/s: longest frame gap", "realistic",
                                         median_of(f.scroll_gap_ms), "ms", 50.0);
        if (base) {
            tovalin::bench::print_goal_line("scrolling: 99th percentile of the busy GUI turns, vs plain", "realistic",
                                            median_of(f.scroll_p99_ms), "plain", median_of(base->scroll_p99_ms), "ms", 0);
            tovalin::bench::print_goal_line("scrolling: busiest GUI turn (CPU), vs plain", "realistic",
                                            median_of(f.scroll_longest_ms), "plain", median_of(base->scroll_longest_ms), "ms", 0);
            tovalin::bench::print_goal_line("scrolling: longest frame gap, vs plain", "realistic", median_of(f.scroll_gap_ms),
                                            "plain", median_of(base->scroll_gap_ms), "ms", 0);
        }
        std::printf("TwentyAnswers: %d notches of the wheel scrolled %.0f px realistic, %.0f px plain; resident memory idle %.0f MB, "
                    "after 20 answers %.0f MB realistic, %.0f MB plain\n",
                    kScrollNotches, median_of(f.scroll_px), base ? median_of(base->scroll_px) : 0.0, median_of(f.rss_idle_mb),
                    median_of(f.rss_mb), base ? median_of(base->rss_mb) : 0.0);
    }
    // Opening a long conversation: each turn under a frame, against a short one in the same run.
    for (const char* when : {"from the sidebar", "at start-up"}) {
        const auto opened = g_opening.find(std::string("200 ") + when);
        const auto short_one = g_opening.find(std::string("6 ") + when);
        if (opened == g_opening.end() || short_one == g_opening.end()) continue;
        const std::string label = std::string("busiest GUI turn (CPU) opening a 200-message conversation ") + when;
        tovalin::bench::print_bound_line(label, "200 messages", median_of(opened->second.busiest_ms), "ms", 16.0);
        tovalin::bench::print_goal_line(label + ", vs 6 messages", "200 messages", median_of(opened->second.busiest_ms),
                                        "6 messages", median_of(short_one->second.busiest_ms), "ms", 0);
        tovalin::bench::print_goal_line(std::string("GUI turns over 16 ms opening a 200-message conversation ") + when +
                                            ", vs 6 messages",
                                        "200 messages", median_of(opened->second.over_budget), "6 messages",
                                        median_of(short_one->second.over_budget), "turns", 0);
    }
    // Scrolling a long stored conversation of tables, code and lists, against plain answers.
    const auto rich_scroll = g_long_scroll.find("tables, code and lists");
    const auto plain_scroll = g_long_scroll.find("plain");
    if (rich_scroll != g_long_scroll.end()) {
        const auto figure = [](const std::vector<Scrolled>& runs, double Scrolled::*field) {
            std::vector<double> values;
            for (const auto& run : runs) values.push_back(run.*field);
            return median_of(values);
        };
        const auto& rich = rich_scroll->second;
        tovalin::bench::print_bound_line("scrolling 110 stored messages at 30 notches/s: 99th percentile of the busy GUI turns (CPU)",
                                         "tables, code and lists", figure(rich, &Scrolled::p99_ms), "ms", 16.0);
        tovalin::bench::print_bound_line("scrolling 110 stored messages at 30 notches/s: busiest GUI turn (CPU)",
                                         "tables, code and lists", figure(rich, &Scrolled::longest_ms), "ms", 50.0);
        tovalin::bench::print_bound_line("scrolling 110 stored messages at 30 notches/s: longest frame gap", "tables, code and lists",
                                         figure(rich, &Scrolled::gap_ms), "ms", 50.0);
        if (plain_scroll != g_long_scroll.end()) {
            tovalin::bench::print_goal_line("scrolling 110 stored messages: 99th percentile of the busy GUI turns, vs plain",
                                            "tables, code and lists", figure(rich, &Scrolled::p99_ms), "plain",
                                            figure(plain_scroll->second, &Scrolled::p99_ms), "ms", 0);
            tovalin::bench::print_goal_line("scrolling 110 stored messages: busiest GUI turn (CPU), vs plain", "tables, code and lists",
                                            figure(rich, &Scrolled::longest_ms), "plain",
                                            figure(plain_scroll->second, &Scrolled::longest_ms), "ms", 0);
        }
    }
    // Hostile nesting streamed against prose of the same length.
    const auto nesting = g_nesting.find("nesting");
    const auto prose = g_nesting.find("prose");
    if (nesting != g_nesting.end() && prose != g_nesting.end()) {
        tovalin::bench::print_goal_line("GUI thread's CPU time streaming 80 KB in 64-byte pieces, hostile nesting vs plain prose", "nesting",
                                        median_of(nesting->second.gui_ms), "prose", median_of(prose->second.gui_ms), "ms", 1.5);
        tovalin::bench::print_bound_line("busiest GUI turn (CPU) streaming 80 KB of hostile nesting", "nesting",
                                         median_of(nesting->second.busiest_ms), "ms", 50.0);
    }
    // A 50 KB paragraph's memory, OpenGL against software.
    const auto memory = [](const std::vector<ParagraphMemory>& runs, double ParagraphMemory::*field) {
        std::vector<double> values;
        for (const auto& run : runs) values.push_back(run.*field - run.idle_mb);
        return median_of(values);
    };
    const auto opengl = g_paragraph.find("opengl");
    const auto software = g_paragraph.find("software");
    if (opengl != g_paragraph.end() && software != g_paragraph.end()) {
        tovalin::bench::print_goal_line("resident memory added by a 50 KB paragraph shown, OpenGL vs software", "opengl",
                                        memory(opengl->second, &ParagraphMemory::shown_mb), "software",
                                        memory(software->second, &ParagraphMemory::shown_mb), "MB", 1.3);
        tovalin::bench::print_goal_line("resident memory left after the chat is closed, OpenGL vs software", "opengl",
                                        memory(opengl->second, &ParagraphMemory::closed_mb), "software",
                                        memory(software->second, &ParagraphMemory::closed_mb), "MB", 1.3);
    }
    if (g_trace.on) g_trace.print_totals();
    return status;
}
