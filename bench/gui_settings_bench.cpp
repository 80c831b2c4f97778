// The settings dialog's opening, measured: a new dialog object per opening, as the window makes it,
// shown on the general page over a workspace of 10,000 files, until the window has drawn its first
// frame with the dialog. Counters: first_ms (the first opening, QML components compiled on the way)
// and later_max_ms (the slowest of the next ones). Goal: every opening after the first under 100 ms.
// The folder-size walks run on a background loop and do not hold the opening.
// Runs offscreen (QT_QPA_PLATFORM=offscreen unless set) in a temporary home. Run from a release build.

#include <benchmark/benchmark.h>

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

#include "gui/modules/agent_thread.h"
#include "gui_bench_support.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/settings_panel.h"
#include "gui/modules/theme.h"
#include "support/account_env.h"

Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

namespace {

using namespace tovalin;
using namespace tovalin::gui;

// Waits for the next frame the view draws; the elapsed milliseconds since `timer` started.
double until_next_frame(QQuickView& view, QElapsedTimer& timer) {
    QEventLoop loop;
    double ms = -1;
    auto c = QObject::connect(&view, &QQuickWindow::frameSwapped, &loop, [&]() {
        ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        loop.quit();
    });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    view.update();
    loop.exec();
    QObject::disconnect(c);
    return ms;
}

void SettingsOpen(benchmark::State& state) {
    test::AccountEnv env;
    const auto workspace = env.config().get_workspace_dir();
    for (int i = 0; i < 10000; ++i) {
        const auto dir = workspace / ("d" + std::to_string(i / 100));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "some text " << i;
    }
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
    QElapsedTimer idle;
    idle.start();
    until_next_frame(view, idle);

    double first = -1, later_max = 0, later_sum = 0;
    int later = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto panel = std::make_unique<SettingsPanel>(&page, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     SettingsEnvironment{&env.config(), nullptr, loop.executor()});
        panel->show();
        const double ms = until_next_frame(view, timer);
        state.SetIterationTime(ms / 1000.0);
        if (first < 0) {
            first = ms;
        } else {
            later_max = std::max(later_max, ms);
            later_sum += ms;
            ++later;
        }
        // Let the size walk finish before the next opening, as a user would take a moment.
        QElapsedTimer wait;
        wait.start();
        while (panel->pending_background() > 0 && wait.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        panel->_close_dialog();
        panel.reset();
        until_next_frame(view, timer);
    }
    state.counters["first_ms"] = first;
    state.counters["later_max_ms"] = later_max;
    state.counters["later_mean_ms"] = later ? later_sum / later : 0;
    DialogPage::set_instance(nullptr);
}
BENCHMARK(SettingsOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    const tovalin::bench::GuiBenchHome home("settings");
    QGuiApplication app(argc, argv);
    tovalin::bench::use_program_style();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
