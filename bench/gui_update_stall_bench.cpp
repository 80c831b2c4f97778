// The GUI thread while an update downloads: a 256 MiB package fetched at full speed from the fake
// update service on 127.0.0.1 by the window's manager on its own loop, with the notifier's progress
// dialog open in a Qt Quick view. A 1-ms timer on the GUI thread records the longest gap between two of
// its ticks: the longest stall a user could feel while the dialog is open. Counters: max_stall_ms
// (goal: under 16 ms), max_busy_ms (the most CPU time the GUI thread itself spent between two ticks:
// the stall's part that is this program's work, not the machine's scheduling), open_stall_ms and
// open_busy_ms (the same up to the dialog's first frame, its view made on first use), download_ms,
// progress_events (what reached the dialog). IdleProbe runs the same probe as long with nothing downloading: the stalls the machine alone
// causes, to read the first figure against. The closing lines take the medians of the repetitions'
// counters: the download's max_stall_ms against its goal and against the idle probe's.
// Runs offscreen (QT_QPA_PLATFORM=offscreen unless set) in a temporary home. Run from a release build.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include <time.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickView>
#include <QTimer>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "gui/modules/agent_thread.h"
#include "bench_report.h"
#include "gui_bench_support.h"
#include "gui/modules/auto_update_manager.h"
#include "gui/modules/dialog_page.h"
#include "gui/modules/qml_setup.h"
#include "gui/modules/theme.h"
#include "gui/modules/update_notifier.h"
#include "middleware/config/config_manager.h"
#include "support/fake_update_service.h"
#include "utils/digest.h"
#include "utils/resources.h"
#include "utils/text.h"

Q_IMPORT_QML_PLUGIN(Tovalin_GuiPlugin)

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tovalin;
using namespace tovalin::gui;

constexpr std::size_t kPackageSize = 256u << 20;

// A 1-ms timer on the GUI thread: the longest wall-clock gap between two ticks, and the most CPU time
// the thread spent within one gap.
class StallProbe {
public:
    StallProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this]() {
            const double now = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
            const double cpu = tovalin::bench::thread_cpu_ms();
            longest = std::max(longest, now - last_);
            busiest = std::max(busiest, cpu - last_cpu_);
            last_ = now;
            last_cpu_ = cpu;
        });
        clock_.start();
        last_cpu_ = tovalin::bench::thread_cpu_ms();
        timer_.start();
    }
    void stop() { timer_.stop(); }
    // Forgets the maxima so far (the gap running now counts from here).
    void restart() {
        longest = busiest = 0;
        last_ = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
        last_cpu_ = tovalin::bench::thread_cpu_ms();
    }

    double longest = 0;
    double busiest = 0;

private:
    QTimer timer_;
    QElapsedTimer clock_;
    double last_ = 0;
    double last_cpu_ = 0;
};

void run_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void DownloadStall(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / ("update_stall_bench_" + std::to_string(::getpid()));
    fs::create_directories(root);
    std::string bytes(kPackageSize, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const auto v = rng();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    const std::string checksum = utils::sha256_hex(bytes);
    test::FakeUpdateService service;
    service.set_package("app.AppImage", std::move(bytes));

    std::ifstream in(utils::resources_dir() / "config" / "system_config.json");
    auto system = utils::json_parse(std::string(std::istreambuf_iterator<char>(in), {}));
    (*system)["update"] = {{"allow_loopback_http", true}};
    std::ofstream(root / "system_config.json") << utils::json_file_text(*system);
    auto resources = config::ConfigResources::packaged();
    resources.system_config = root / "system_config.json";
    config::ConfigManager config(root / "user" / "config.json", resources);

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

    double worst = 0, busiest = 0, download_ms = 0, opening = 0, opening_busy = 0;
    int progress_events = 0;
    bool dialog_seen = false;
    for (auto _ : state) {
        AutoUpdateManager::Options options;
        options.platform.system = "linux";
        options.home = root / "home";
        options.config = &config;
        fs::remove_all(options.home);
        auto manager = std::make_unique<AutoUpdateManager>(loop.executor(), options);
        auto notifier = std::make_unique<UpdateNotifier>(&page, *manager, UpdateNotifier::Hooks{});
        QObject::connect(notifier.get(), &UpdateNotifier::progressChanged, [&]() {
            ++progress_events;
            if (notifier->progressKind() == QLatin1String("download")) dialog_seen = true;
        });
        UpdateInfo info{"9.0.0", "0.2.0", service.package_url("app.AppImage"), "", false, "",
                        static_cast<std::int64_t>(kPackageSize), checksum};

        StallProbe probe;
        // The stall counted is the one while the dialog is open and the download runs; the dialog's
        // opening (its view made on first use) is reported apart.
        bool open = false;
        auto frames = QObject::connect(&view, &QQuickWindow::frameSwapped, [&]() {
            if (open || notifier->progressKind() != QLatin1String("download")) return;
            open = true;
            opening = std::max(opening, probe.longest);
            opening_busy = std::max(opening_busy, probe.busiest);
            probe.restart();
        });

        // A manual download, as from the settings dialog: the notifier opens its progress dialog.
        auto result = asio::co_spawn(manager->executor(), manager->download_update(info, true), asio::use_future);
        QEventLoop wait;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&]() {
            if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) wait.quit();
        });
        poll.start(5);
        QElapsedTimer elapsed;
        elapsed.start();
        wait.exec();
        download_ms = static_cast<double>(elapsed.nsecsElapsed()) / 1e6;
        probe.stop();
        QObject::disconnect(frames);
        if (!result.get()) state.SkipWithError("download failed");
        if (!open) state.SkipWithError("the progress dialog was never drawn");
        worst = std::max(worst, probe.longest);
        busiest = std::max(busiest, probe.busiest);

        notifier.reset();
        // The notifier's listener removal runs on the manager's loop before the manager goes.
        std::promise<void> flushed;
        loop.post([&]() { flushed.set_value(); });
        flushed.get_future().get();
        manager.reset();
    }
    state.counters["max_stall_ms"] = worst;
    state.counters["max_busy_ms"] = busiest;
    state.counters["open_stall_ms"] = opening;
    state.counters["open_busy_ms"] = opening_busy;
    state.counters["download_ms"] = download_ms;
    state.counters["progress_events"] = progress_events;
    if (!dialog_seen) state.SkipWithError("the progress dialog never opened");
    std::printf("DownloadStall: longest GUI-thread stall during a 256 MiB download %.1f ms (goal < 16 ms), "
                "of it at most %.1f ms the thread's own work; opening the dialog %.1f ms (%.1f ms own work)\n",
                worst, busiest, opening, opening_busy);
    DialogPage::set_instance(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(DownloadStall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same window and probe for as long, nothing downloading.
void IdleProbe(benchmark::State& state) {
    DialogPage page(nullptr);
    DialogPage::set_instance(&page);
    QQuickView view;
    add_module_import_path(*view.engine());
    view.resize(1200, 800);
    view.setSource(QUrl(QStringLiteral("qrc:/Tovalin/Gui/DialogLayer.qml")));
    view.show();
    run_for(200);
    double worst = 0, busiest = 0;
    for (auto _ : state) {
        StallProbe probe;
        run_for(1500);
        probe.stop();
        worst = std::max(worst, probe.longest);
        busiest = std::max(busiest, probe.busiest);
    }
    state.counters["max_stall_ms"] = worst;
    state.counters["max_busy_ms"] = busiest;
    std::printf("IdleProbe: longest GUI-thread stall with nothing running %.1f ms, %.1f ms of it the thread's own\n",
                worst, busiest);
    DialogPage::set_instance(nullptr);
}
BENCHMARK(IdleProbe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    const tovalin::bench::GuiBenchHome home("update-stall");
    QGuiApplication app(argc, argv);
    tovalin::bench::use_program_style();
    return tovalin::bench::run_with_goals(argc, argv, {}, [](const tovalin::bench::GoalReporter& report) {
        const auto download = report.medians("DownloadStall");
        const auto idle = report.medians("IdleProbe");
        if (!download.measured) return;
        tovalin::bench::print_bound_line("longest GUI-thread stall during a 256 MiB download", "max_stall_ms",
                                         download.counter("max_stall_ms"), "ms", 16);
        if (idle.measured) {
            tovalin::bench::print_goal_line("stall during the download vs the idle window", "download max_stall_ms",
                                            download.counter("max_stall_ms"), "idle max_stall_ms",
                                            idle.counter("max_stall_ms"), "ms", 0);
        }
    });
}
