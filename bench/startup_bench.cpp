// Start-up to the window's first frame, each run a fresh process.
//   StartupToFirstFrame/app   the start-up sequence (fresh user folder, 9 shipped and 200 workspace skills
//                             waiting to be synchronised), then a Qt Quick window's first frame
//   StartupToFirstFrame/bare  the same window's first frame in a process that runs nothing else
// Goal: app within 1.5x of bare. The skill synchronisation runs on its own thread beside the window: the
// child reports its first frame at once and only then waits for the synchronisation before it exits,
// outside the timed part.
// Run from a release build: build/release/bench/startup_bench 2>/dev/null (the log goes to stderr).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include "bootstrap.h"

namespace fs = std::filesystem;
using namespace tovalin;

namespace {

fs::path g_root;
std::string g_self;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A checkout-like folder with workspace/skills, so the workspace source is found from the current folder.
void prepare_checkout(const fs::path& checkout, int skills) {
    write(checkout / ".git" / "HEAD", "ref: refs/heads/main\n");
    for (int i = 0; i < skills; ++i) {
        const std::string name = "workspace-skill-" + std::to_string(i);
        const fs::path dir = checkout / "workspace" / "skills" / name;
        write(dir / "SKILL.md", "---\nname: " + name + "\ndescription: Workspace skill number " + std::to_string(i) +
                                    "\n---\n# " + name + "\n\nDo the thing.\n");
        write(dir / "scripts" / "main.py", "print(" + std::to_string(i) + ")\n");
    }
}

// The child: optionally the start-up sequence, then a window; "frame" on stdout at its first frame.
int run_child(int argc, char** argv, bool app_mode) {
    if (app_mode) app::bootstrap_sync(true);
    QGuiApplication qt(argc, argv);
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport QtQuick.Window\nWindow { width: 800; height: 600; visible: true; color: '#222';"
        " Text { anchors.centerIn: parent; text: 'Tovalin-R'; color: 'white' } }",
        QUrl());
    std::unique_ptr<QObject> object(component.create());
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    if (!window) return 2;
    QObject::connect(window, &QQuickWindow::frameSwapped, &qt, [&] {
        std::fputs("frame\n", stdout);
        std::fflush(stdout);
        QCoreApplication::quit();
    }, Qt::SingleShotConnection);
    QGuiApplication::exec();
    app::join_background_skill_sync();
    return 0;
}

void StartupToFirstFrame(benchmark::State& state, const char* mode) {
    const fs::path user_dir = g_root / "home" / "tovalin_r";
    const std::string command = "'" + g_self + "' --child-" + mode;
    for (auto _ : state) {
        fs::remove_all(user_dir);
        const auto start = std::chrono::steady_clock::now();
        FILE* child = ::popen(command.c_str(), "r");
        char line[32] = {};
        if (!child || !std::fgets(line, sizeof line, child) || std::string(line) != "frame\n") {
            state.SkipWithError("the child reported no frame");
            if (child) ::pclose(child);
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ::pclose(child);  // waits for the synchronisation to end, untimed
    }
}

}  // namespace

BENCHMARK_CAPTURE(StartupToFirstFrame, bare, "bare")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(StartupToFirstFrame, app, "app")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]).rfind("--child-", 0) == 0) {
        const bool app_mode = std::string(argv[1]) == "--child-app";
        return run_child(argc, argv, app_mode);
    }
    g_self = fs::absolute(argv[0]).string();
    g_root = fs::temp_directory_path() / ("tovalin-startup-bench-" + std::to_string(::getpid()));
    prepare_checkout(g_root / "checkout", 200);
    const std::string home = (g_root / "home").string();
    // Set before any child starts; the children inherit them.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    fs::current_path(g_root / "checkout");

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(g_root);
    return 0;
}
