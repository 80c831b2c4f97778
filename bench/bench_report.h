// What every benchmark here prints after its runs: each run's wall and CPU time per iteration, the
// machine's load average, and for each goal the ratio of a measured run to its baseline of the same run.
// Wall time is what the user waits for; CPU time is the calling thread's alone and says nothing of work
// done on other threads, so ratios are always taken on the wall. On a busy machine run with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true: the goals then use each
// benchmark's fastest repetition.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace tovalin::bench {

// A new temporary folder named "tovalin-<name>-bench-<random>", removed with everything in it when
// destroyed.
class TempBenchFolder {
public:
    explicit TempBenchFolder(const std::string& name) {
        std::random_device rd;
        do {
            root = std::filesystem::temp_directory_path() / ("tovalin-" + name + "-bench-" + std::to_string(rd()));
        } while (!std::filesystem::create_directory(root));
    }
    ~TempBenchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    TempBenchFolder(const TempBenchFolder&) = delete;
    TempBenchFolder& operator=(const TempBenchFolder&) = delete;
    const std::filesystem::path& path() const { return root; }

    std::filesystem::path root;
};

// The median of `values` (0 when there are none).
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// "1.23 2.34 3.45" from /proc/loadavg (1, 5 and 15 minutes), or "unknown".
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

// The source folder: TOVALIN_SOURCE_DIR as the tests set it, else the folder this program was built from.
inline std::filesystem::path source_dir() {
    if (const char* dir = std::getenv("TOVALIN_SOURCE_DIR"); dir && *dir) return dir;
#ifdef TOVALIN_BENCH_SOURCE_DIR
    return TOVALIN_BENCH_SOURCE_DIR;
#else
    return std::filesystem::current_path();
#endif
}

// A goal: `measured` divided by `baseline` (benchmark names with their arguments, "BM_Search/50", but
// without their options) should stay at or under
// `at_most` (0: the ratio is shown, with no goal of its own). With `absolute_ms` above zero the measured run's wall time per iteration is also held
// under that many milliseconds.
struct Goal {
    std::string label;
    std::string measured;
    std::string baseline;  // empty: an absolute goal only
    double at_most = 0;
    double absolute_ms = 0;
};

class GoalReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, as the library's own reporter does.
    explicit GoalReporter(std::vector<Goal> goals)
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular), goals_(std::move(goals)) {}

    bool ReportContext(const Context& context) override {
        std::printf("load average at start: %s\n", load_average().c_str());
        return ConsoleReporter::ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations <= 0 || run.error_occurred) continue;
            const double n = static_cast<double>(run.iterations);
            const std::string name = run.run_name.function_name +
                                     (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            // With repetitions the least disturbed one counts: on a loaded machine the others measure
            // the neighbours.
            const Times times{run.real_accumulated_time / n, run.cpu_accumulated_time / n};
            auto [it, added] = times_.emplace(name, times);
            if (!added && times.wall < it->second.wall) it->second = times;
        }
    }

    // Prints the table of goals; true when every goal whose runs were measured is met.
    bool print_goals() const {
        std::printf("\nload average at end: %s\n", load_average().c_str());
        std::printf("%-44s %12s %12s %12s %8s  %s\n", "goal", "wall ms", "cpu ms", "baseline ms", "ratio", "verdict");
        bool all = true;
        for (const auto& goal : goals_) {
            const auto a = times_.find(goal.measured);
            if (a == times_.end()) continue;
            const double wall = a->second.wall * 1e3;
            const double cpu = a->second.cpu * 1e3;
            bool met = true;
            std::vector<std::string> goals;
            double base = 0;
            double ratio = 0;
            const bool compared = !goal.baseline.empty();
            if (compared) {
                const auto b = times_.find(goal.baseline);
                if (b == times_.end()) continue;
                base = b->second.wall * 1e3;
                ratio = wall / base;
                if (goal.at_most > 0) {
                    met = ratio <= goal.at_most;
                    goals.push_back(format("ratio <= %.2f", goal.at_most));
                }
            }
            if (goal.absolute_ms > 0) {
                met = met && wall < goal.absolute_ms;
                goals.push_back(format("wall < %.0f ms", goal.absolute_ms));
            }
            std::string verdict = goals.empty() ? "(no goal of its own" : met ? "met (goal " : "MISSED (goal ";
            for (std::size_t i = 0; i < goals.size(); ++i) verdict += (i ? ", " : "") + goals[i];
            if (compared) {
                std::printf("%-44s %12.3f %12.3f %12.3f %8.3f  ", goal.label.c_str(), wall, cpu, base, ratio);
            } else {
                std::printf("%-44s %12.3f %12.3f %12s %8s  ", goal.label.c_str(), wall, cpu, "-", "-");
            }
            verdict += ")";
            std::printf("%s\n", verdict.c_str());
            all = all && met;
        }
        return all;
    }

private:
    static std::string format(const char* pattern, double value) {
        char text[64];
        std::snprintf(text, sizeof text, pattern, value);
        return text;
    }
    struct Times {
        double wall = 0;
        double cpu = 0;
    };
    std::vector<Goal> goals_;
    std::map<std::string, Times> times_;
};

// The body of a benchmark program's main with goals.
inline int run_with_goals(int argc, char** argv, std::vector<Goal> goals) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter(std::move(goals));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_goals();
    benchmark::Shutdown();
    return 0;
}

}  // namespace tovalin::bench
