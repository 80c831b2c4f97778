// The settings dialog's opening, measured: a new dialog object per opening, as the window makes it,
// shown on the general page over a workspace of 10,000 files, until the window has drawn its first
// frame with the dialog. Counters: first_ms (the first opening, QML components compiled on the way)
// and later_max_ms (the slowest of the next ones). Goal: every opening after the first under 100 ms.
// The folder-size walks run on a background loop and do not hold the opening.
// SettingsReopenDuringRefresh: the dialog opened again while its IM page's channel refresh still runs,
// against the same reopening without a refresh; the longest GUI-thread stall, median of 5 (goal under
// 16 ms).
// Runs offscreen (QT_QPA_PLATFORM=offscreen unless set) in a temporary home. Run from a release build.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>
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
#include "gui/modules/blocking_worker.h"
#include "gui/modules/im_services.h"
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

// The dialog layer in a shown 1200×800 view, up to its first frame.
void show_dialog_layer(QQuickView& view) {
    add_module_import_path(*view.engine());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1200, 800);
    view.setSource(QUrl(QStringLiteral("qrc:/Tovalin/Gui/DialogLayer.qml")));
    view.show();
    QElapsedTimer idle;
    idle.start();
    until_next_frame(view, idle);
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
    show_dialog_layer(view);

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

// A gateway whose channel refresh is held until released, as a real one may be for up to 30 s.
class HeldGateway : public GatewayManager {
public:
    bool is_running() const override { return true; }
    void refresh_channels_sync() override {
        std::unique_lock lock(mutex_);
        // Bounded here so that a window that does join the refresh is measured, not hung.
        wake_.wait_for(lock, std::chrono::seconds(2), [this] { return released_; });
    }
    void hold() {
        std::lock_guard lock(mutex_);
        released_ = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = true;
};

// The settings dialog opened again while the IM page's channel refresh (a switch just turned) still
// runs, against the same reopening with no refresh running: the longest time the GUI thread does not
// get back to its loop, from closing the old dialog to the new one's first frame. Goal: under 16 ms.
void SettingsReopenDuringRefresh(benchmark::State& state, bool refreshing) {
    test::AccountEnv env;
    AgentThread loop;
    DialogPage page(nullptr);
    page.set_size(1200, 800);
    DialogPage::set_instance(&page);
    auto gateway = std::make_shared<HeldGateway>();
    im_services().get_gateway_manager = [gateway]() -> std::shared_ptr<GatewayManager> { return gateway; };
    QQuickView view;
    show_dialog_layer(view);
    const auto make_panel = [&]() {
        auto panel = std::make_unique<SettingsPanel>(&page, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     SettingsEnvironment{&env.config(), nullptr, loop.executor()});
        panel->show("im");
        return panel;
    };
    auto panel = make_panel();
    QElapsedTimer shown;
    shown.start();
    until_next_frame(view, shown);

    std::vector<double> stalls;
    bool flag = false;
    for (auto _ : state) {
        if (refreshing) gateway->hold();
        flag = !flag;
        panel->_on_im_enabled_toggle(QStringLiteral("im.feishu.enabled"), QStringLiteral("feishu"), flag);
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();

        // The GUI thread's heartbeat: the longest gap between two turns of its loop.
        QElapsedTimer clock;
        clock.start();
        qint64 last = clock.nsecsElapsed();
        qint64 longest = 0;
        QTimer beat;
        beat.setTimerType(Qt::PreciseTimer);
        beat.setInterval(1);
        QObject::connect(&beat, &QTimer::timeout, [&]() {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        beat.start();
        QTimer::singleShot(0, [&]() {
            last = clock.nsecsElapsed();
            panel->_close_dialog();
            panel.reset();
            panel = make_panel();
        });
        QElapsedTimer frame;
        frame.start();
        QCoreApplication::processEvents();
        until_next_frame(view, frame);
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        beat.stop();
        const double ms = static_cast<double>(longest) / 1e6;
        stalls.push_back(ms);
        state.SetIterationTime(ms / 1000.0);

        gateway->release();
        QElapsedTimer wait;
        wait.start();
        while ((panel->pending_im_work() > 0 || (retire_worker(nullptr), retired_workers() > 0)) && wait.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    std::sort(stalls.begin(), stalls.end());
    const double median = stalls.empty() ? 0 : stalls[stalls.size() / 2];
    state.counters["median_stall_ms"] = median;
    state.counters["max_stall_ms"] = stalls.empty() ? 0 : stalls.back();
    std::printf("SettingsReopen/%s: longest GUI-thread stall while reopening settings, median of %zu: %.1f ms (goal < 16 ms: %s)\n",
                refreshing ? "during_refresh" : "idle", stalls.size(), median, median < 16.0 ? "met" : "NOT met");
    panel.reset();
    join_retired_workers();
    im_services() = IMServices{};
    DialogPage::set_instance(nullptr);
}
BENCHMARK_CAPTURE(SettingsReopenDuringRefresh, during_refresh, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(SettingsReopenDuringRefresh, idle, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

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
