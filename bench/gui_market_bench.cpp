// The skill market's opening, measured: a new dialog per opening, as the window makes it, over the
// real market (500 installed skill folders, their SQLite rows, a catalogue on 127.0.0.1 answering 50
// hits), until the window has drawn its first frame with the whole list.
//   MarketOpen/0: milliseconds from show() to that frame (goal: under 500 ms);
//   MarketOpen/1: the longest turn of the GUI thread's event loop during the opening, in the thread's
//                 own CPU time (goal: under 16 ms, one frame). The market's work runs on the agent loop.
//                 The counter wall_gap_worst_ms is the same in wall time, which on a loaded machine
//                 also counts the time the thread waited for a CPU.
//   FrameBaseline: the same for the window drawing frames with no dialog.
// Counters: first_ms (the first opening, QML components compiled on the way) and worst_ms.
// Runs offscreen (QT_QPA_PLATFORM=offscreen unless set) in a temporary home. Run from a release build.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickView>
#include <QTimer>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include "bench_report.h"
#include "gui/modules/agent_thread.h"
#include "gui_bench_support.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/theme.h"
#include "gui/widgets/market_dialog.h"
#include "middleware/config/config_manager.h"
#include "support/fake_catalogue.h"

Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

namespace {

using namespace tovalin;
using namespace tovalin::gui;
namespace fs = std::filesystem;

constexpr int kInstalled = 500;
constexpr int kHits = 50;

struct World {
    fs::path root;
    test::FakeCatalogue catalogue;
    std::optional<skill::SkillConfig> config;

    World() {
        root = fs::path(std::getenv("HOME")) / "market";
        const auto skills = root / "skills";
        for (int i = 0; i < kInstalled; ++i) {
            const auto dir = skills / ("skill-" + std::to_string(1000 + i));
            fs::create_directories(dir / "scripts");
            std::ofstream(dir / "SKILL.md") << "---\nname: skill-" << 1000 + i
                                            << "\ndescription: Installed skill number " << i
                                            << " that does a useful thing with files, documents and the web\n"
                                               "metadata:\n  dependencies: [requests]\n  parameters:\n    type: object\n"
                                               "    properties:\n      path: {type: string, description: Where}\n---\n# Skill\n\nUse it.\n";
            std::ofstream(dir / "scripts" / "run.py") << "print('hi')\n";
        }
        for (int i = 0; i < kHits; ++i) {
            // Every fifth hit is also installed (under its stored snake_case name): the merge meets both kinds.
            const std::string name = i % 5 == 0 ? "skill_" + std::to_string(1000 + i) : "remote-" + std::to_string(i);
            catalogue.add({name, "A catalogue skill that answers questions about topic " + std::to_string(i), 0.9 - i * 0.01, ""});
        }
        config.emplace(skill::SkillConfig{.skills_dir = skills,
                                          .builtin_skills_dir = root / "builtin",
                                          .workspace_dir = root / "workspace",
                                          .db_path = root / "db" / "tovalin_r.db",
                                          .cloud_catalog_url = catalogue.base_url()});
    }
};

// CPU time of the calling thread, in milliseconds.
// The GUI thread's turns, seen by a zero-time timer that fires once per turn of its event loop: the
// longest wall gap between two firings (what the user sees, the machine's load included) and the
// longest CPU time the thread itself spent in one turn (its own work, whatever the load).
struct TurnWatch {
    QElapsedTimer clock;
    QTimer ticker;
    double last_wall = 0, last_cpu = 0, wall_gap = 0, cpu_turn = 0;
    TurnWatch() {
        ticker.setInterval(0);
        QObject::connect(&ticker, &QTimer::timeout, [this]() {
            const double wall = static_cast<double>(clock.nsecsElapsed()) / 1e6;
            const double cpu = tovalin::bench::thread_cpu_ms();
            wall_gap = std::max(wall_gap, wall - last_wall);
            cpu_turn = std::max(cpu_turn, cpu - last_cpu);
            last_wall = wall;
            last_cpu = cpu;
        });
        clock.start();
        last_cpu = tovalin::bench::thread_cpu_ms();
        ticker.start();
    }
    double elapsed_ms() const { return static_cast<double>(clock.nsecsElapsed()) / 1e6; }
};

// Waits for the next frame the view draws.
void next_frame(QQuickView& view) {
    QEventLoop loop;
    auto c = QObject::connect(&view, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    view.update();
    loop.exec();
    QObject::disconnect(c);
}

void MarketOpen(benchmark::State& state) {
    const bool report_stall = state.range(0) == 1;
    static World world;
    AgentThread loop;
    DialogPage page(nullptr);
    page.set_size(1200, 800);
    DialogPage::set_instance(&page);
    QQuickView view;
    add_module_import_path(*view.engine());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1200, 800);
    view.setSource(QUrl(QStringLiteral("qrc:/Tovalin/Gui/DialogLayer.qml")));
    view.show();
    next_frame(view);

    const std::size_t expected = kInstalled + kHits - kHits / 5;
    double first = -1, worst = 0, wall_gap_worst = 0;
    for (auto _ : state) {
        TurnWatch watch;
        auto dialog = std::make_unique<MarkketDialog>(&page, loop.executor(), skill_market_factory(world.config));
        double shown = -1;
        bool listed = false;
        QEventLoop wait;
        QObject::connect(dialog.get(), &MarkketDialog::settled, &wait, [&]() {
            listed = dialog->list().rowCount() == static_cast<int>(expected);
            if (!listed) wait.quit();  // a failed load: stop waiting
        });
        auto c = QObject::connect(&view, &QQuickWindow::frameSwapped, &wait, [&]() {
            if (!listed) return;
            shown = watch.elapsed_ms();
            wait.quit();
        });
        QTimer::singleShot(10000, &wait, &QEventLoop::quit);
        dialog->show();
        wait.exec();
        QObject::disconnect(c);
        watch.ticker.stop();
        if (shown < 0) {
            state.SkipWithError(("the list was not shown: " + dialog->statusText().toStdString()).c_str());
            break;
        }
        const double measured = report_stall ? watch.cpu_turn : shown;
        state.SetIterationTime(measured / 1000.0);
        if (first < 0) first = measured;
        worst = std::max(worst, measured);
        wall_gap_worst = std::max(wall_gap_worst, watch.wall_gap);
        dialog.reset();
        next_frame(view);
    }
    state.counters["first_ms"] = first;
    state.counters["worst_ms"] = worst;
    state.counters["wall_gap_worst_ms"] = wall_gap_worst;
    DialogPage::set_instance(nullptr);
}
BENCHMARK(MarketOpen)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The baseline of the stall: the longest turn of the same window drawing frames with no dialog, as many
// frames as an opening takes. What the machine (its load, the software renderer) costs every frame.
void FrameBaseline(benchmark::State& state) {
    QQuickView view;
    add_module_import_path(*view.engine());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1200, 800);
    view.setSource(QUrl(QStringLiteral("qrc:/Tovalin/Gui/DialogLayer.qml")));
    view.show();
    next_frame(view);
    double wall_gap_worst = 0;
    for (auto _ : state) {
        TurnWatch watch;
        for (int i = 0; i < 6; ++i) next_frame(view);
        watch.ticker.stop();
        state.SetIterationTime(watch.cpu_turn / 1000.0);
        wall_gap_worst = std::max(wall_gap_worst, watch.wall_gap);
    }
    state.counters["wall_gap_worst_ms"] = wall_gap_worst;
}
BENCHMARK(FrameBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    const tovalin::bench::GuiBenchHome home("market");
    // The store reads its embedding settings from the loaded configuration, as in the program.
    {
        const auto path = tovalin::config::g_config.user_config_path();
        fs::create_directories(path.parent_path());
        std::ofstream(path) << tovalin::config::ConfigManager::minimal_user_config().dump(2);
        tovalin::config::g_config.load();
    }
    QGuiApplication app(argc, argv);
    tovalin::bench::use_program_style();
    const int status = tovalin::bench::run_with_goals(
        argc, argv,
        {{"list shown (500 installed, 50 catalogue hits)", "MarketOpen/0", "", 0, 500},
         {"longest GUI-thread stall while opening", "MarketOpen/1", "", 0, 16},
         {"stall against bare frames of the window", "MarketOpen/1", "FrameBaseline", 0, 0}});
    return status;
}
