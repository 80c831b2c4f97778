// Start-up to the window's first frame, each run a fresh process, the two kinds interleaved:
//   app   the program's own run (the start-up sequence over a fresh user folder with 9 shipped and 200
//         workspace skills waiting to be synchronised, the window object with its parts, Main.qml),
//         up to its first frame swapped
//   bare  a bare Qt Quick Controls window (Material style) up to its first frame, in a program of its
//         own that links Qt alone (bare_qt_window, beside this one)
// Goals: app within 1.5x of bare in time, resident memory (at the first frame) within 1.3x. The skill
// synchronisation and the IM gateway start after the first frame; the child exits only after the
// synchronisation has ended, untimed.
// Beside the wall time, the CPU time of the child's threads up to the frame, which a loaded machine
// changes less.
// Run from a release build: build/release/bench/startup_bench [runs] 2>/dev/null (the log goes to
// stderr). The windows are offscreen with the software renderer unless QT_QPA_PLATFORM is set. The
// closing lines give the median of each side and the ratio.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "app/desktop_app.h"
#include "bench_report.h"
#include "process_stats.h"
#include "bootstrap.h"

namespace fs = std::filesystem;
using namespace tovalin;

namespace {

fs::path g_root;
std::string g_self;
std::string g_bare;  // the bare window's program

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

// "frame <resident KiB> <CPU ms>" on stdout at the first frame, then the child ends.
void report_frame() {
    std::printf("frame %ld %.3f\n", bench::rss_kib(), bench::process_cpu_ms());
    std::fflush(stdout);
    QCoreApplication::quit();
}

int run_app_child(int argc, char** argv) {
    const int status = app::run_desktop(argc, argv, {.on_first_frame = report_frame});
    app::join_background_skill_sync();
    return status;
}

struct Sample {
    double ms = 0;
    double cpu_ms = 0;
    long rss_kib = 0;
};

// One fresh child up to its frame line (its log may share the standard output).
bool run_once(const std::string& mode, Sample& out) {
    fs::remove_all(g_root / "home" / "tovalin_r");
    const std::string command =
        (mode == "bare" ? "'" + g_bare + "'" : "'" + g_self + "' --child-" + mode) + " 2>/dev/null";
    const auto start = std::chrono::steady_clock::now();
    FILE* child = ::popen(command.c_str(), "r");
    if (!child) return false;
    char line[4096] = {};
    bool ok = false;
    while (!ok && std::fgets(line, sizeof line, child)) {
        if (std::sscanf(line, "frame %ld %lf", &out.rss_kib, &out.cpu_ms) == 2) ok = true;
    }
    out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ::pclose(child);  // waits for the synchronisation to end, untimed
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--child-app") return run_app_child(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    g_self = fs::absolute(argv[0]).string();
    g_bare = (fs::absolute(argv[0]).parent_path() / "bare_qt_window").string();
    if (!fs::exists(g_bare)) {
        std::fprintf(stderr, "%s is missing: build the target bare_qt_window\n", g_bare.c_str());
        return 1;
    }
    g_root = fs::temp_directory_path() / ("tovalin-startup-bench-" + std::to_string(::getpid()));
    prepare_checkout(g_root / "checkout", 200);
    const std::string home = (g_root / "home").string();
    // Set before any child starts; the children inherit them.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    if (!std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QT_QUICK_BACKEND", "software", 0);
    }
    fs::current_path(g_root / "checkout");

    const std::string load_before = bench::load_average();
    std::vector<Sample> app_runs, bare_runs;
    bool failed = false;
    // Interleaved, so that a change of the machine's load falls on both kinds alike.
    for (int i = 0; i < runs && !failed; ++i) {
        Sample a, b;
        if (!run_once("bare", b) || !run_once("app", a)) {
            failed = true;
            break;
        }
        bare_runs.push_back(b);
        app_runs.push_back(a);
    }
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(g_root);
    if (failed) {
        std::fprintf(stderr, "a child reported no frame\n");
        return 1;
    }
    auto ms = [](const std::vector<Sample>& v) {
        std::vector<double> out;
        for (const auto& s : v) out.push_back(s.ms);
        return out;
    };
    auto cpu = [](const std::vector<Sample>& v) {
        std::vector<double> out;
        for (const auto& s : v) out.push_back(s.cpu_ms);
        return out;
    };
    auto rss = [](const std::vector<Sample>& v) {
        std::vector<double> out;
        for (const auto& s : v) out.push_back(static_cast<double>(s.rss_kib) / 1024.0);
        return out;
    };
    using bench::median;
    const auto [app_min, app_max] = std::minmax_element(app_runs.begin(), app_runs.end(),
                                                        [](const Sample& x, const Sample& y) { return x.ms < y.ms; });
    const auto [bare_min, bare_max] = std::minmax_element(bare_runs.begin(), bare_runs.end(),
                                                          [](const Sample& x, const Sample& y) { return x.ms < y.ms; });
    std::printf("runs: %d of each kind, interleaved; load average before: %s, after: %s\n", runs,
                load_before.c_str(), bench::load_average().c_str());
    std::printf("first frame, min-max: app %.0f-%.0f ms, bare %.0f-%.0f ms\n", app_min->ms, app_max->ms, bare_min->ms,
                bare_max->ms);
    bench::print_goal_line("CPU time up to the first frame (all threads)", "app", median(cpu(app_runs)), "bare",
                           median(cpu(bare_runs)), "ms", 0);
    bench::print_goal_line("first frame", "app", median(ms(app_runs)), "bare", median(ms(bare_runs)), "ms", 1.5);
    bench::print_goal_line("resident memory at the first frame", "app", median(rss(app_runs)), "bare",
                           median(rss(bare_runs)), "MiB", 1.3);
    return 0;
}
