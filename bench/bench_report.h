// What every benchmark here prints after its runs: each run's wall and CPU time per iteration, the
// machine's load average, and for each goal the ratio of a measured run to its baseline of the same run.
// Wall time is what the user waits for; CPU time is the calling thread's alone and says nothing of work
// done on other threads, so ratios are always taken on the wall (a benchmark whose work runs in other
// processes counts theirs in a "cpu_ms" counter, which the table's CPU column then shows). Every benchmark is repeated (five
// times, interleaved at random, unless --benchmark_repetitions says otherwise) and a goal compares the
// medians of the repetitions: neither side gets to keep only its luckiest run. The closing lines name
// each goal with the median of each side and the ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// A goal: `measured` divided by `baseline` (benchmark names with their arguments, "BM_Search/50", and
// their threads where the benchmark sets them, "BM_Read/threads:4", but without their other options)
// should stay at or under
// `at_most` (0: the ratio is shown, with no goal of its own). With `absolute_ms` above zero the measured run's wall time per iteration is also held
// under that many milliseconds.
struct Goal {
    std::string label;
    std::string measured;
    std::string baseline;  // empty: an absolute goal only
    double at_most = 0;
    double absolute_ms = 0;
    // Above zero: the measured run may take at most this many milliseconds more than the baseline.
    double added_ms = 0;
};

// The closing line of a goal measured by the program itself: what the goal is, the median of each side
// and the ratio. `unit` follows the numbers ("ms", "MiB"); `at_most` 0 shows the ratio with no goal.
// Answers whether the goal is met.
inline bool print_goal_line(const std::string& label, const std::string& measured, double measured_median,
                            const std::string& baseline, double baseline_median, const char* unit, double at_most) {
    const double ratio = baseline_median > 0 ? measured_median / baseline_median : 0;
    const bool met = at_most <= 0 || (baseline_median > 0 && ratio <= at_most);
    char goal[64] = "no goal of its own";
    if (at_most > 0) std::snprintf(goal, sizeof goal, "goal ratio <= %.2f", at_most);
    std::printf("%s: %s median %.3f %s, %s median %.3f %s, ratio %.2f (%s)%s\n", label.c_str(), measured.c_str(),
                measured_median, unit, baseline.c_str(), baseline_median, unit, ratio, goal,
                at_most <= 0 ? "" : met ? ": met" : ": MISSED");
    return met;
}

// The closing line of a goal that bounds one figure from above (`at_most`) or from below: what the goal
// is and the median. `bound` 0 says "no goal of its own". Answers whether the goal is met.
inline bool print_bound_line(const std::string& label, const std::string& measured, double measured_median,
                             const char* unit, double bound, bool at_most = true) {
    const bool met = bound <= 0 || (at_most ? measured_median < bound : measured_median >= bound);
    char goal[96] = "no goal of its own";
    if (bound > 0) std::snprintf(goal, sizeof goal, "goal %s %g %s", at_most ? "<" : ">=", bound, unit);
    std::printf("%s: %s median %.3f %s (%s)%s\n", label.c_str(), measured.c_str(), measured_median, unit, goal,
                bound <= 0 ? "" : met ? ": met" : ": MISSED");
    return met;
}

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
            std::string name = run.run_name.function_name +
                               (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            if (!run.run_name.threads.empty()) name += "/" + run.run_name.threads;
            // One entry per repetition; the goals take the median of them.
            auto& times = times_[name];
            times.wall.push_back(run.real_accumulated_time / n);
            times.cpu.push_back(run.cpu_accumulated_time / n);
            for (const auto& [counter, value] : run.counters) times.counters[counter].push_back(value.value);
        }
    }

    // The medians of one benchmark's repetitions ("BM_Search/50"): wall and CPU milliseconds per
    // iteration and each counter as reported. `measured` is false when it did not run.
    struct Medians {
        bool measured = false;
        double wall_ms = 0;
        double cpu_ms = 0;
        std::map<std::string, double> counters;
        double counter(const std::string& name) const {
            const auto it = counters.find(name);
            return it == counters.end() ? 0 : it->second;
        }
    };
    Medians medians(const std::string& name) const {
        Medians m;
        const auto it = times_.find(name);
        if (it == times_.end()) return m;
        m.measured = true;
        m.wall_ms = median(it->second.wall) * 1e3;
        m.cpu_ms = median(it->second.cpu) * 1e3;
        for (const auto& [counter, values] : it->second.counters) m.counters[counter] = median(values);
        return m;
    }

    // Prints the table of goals and their closing lines; true when every goal whose runs were measured
    // is met.
    bool print_goals() const {
        std::printf("\nload average at end: %s\n", load_average().c_str());
        std::printf("medians of the repetitions:\n");
        std::printf("%-44s %12s %12s %12s %8s  %s\n", "goal", "wall ms", "cpu ms", "baseline ms", "ratio", "verdict");
        bool all = true;
        std::vector<std::string> closing;
        for (const auto& goal : goals_) {
            const Medians a = medians(goal.measured);
            if (!a.measured) continue;
            const double wall = a.wall_ms;
            // A benchmark whose work runs in other processes reports their CPU as its "cpu_ms" counter.
            const double cpu = a.counters.count("cpu_ms") ? a.counter("cpu_ms") : a.cpu_ms;
            bool met = true;
            std::vector<std::string> goals;
            double base = 0;
            double ratio = 0;
            const bool compared = !goal.baseline.empty();
            if (compared) {
                const Medians b = medians(goal.baseline);
                if (!b.measured) continue;
                base = b.wall_ms;
                ratio = wall / base;
                if (goal.at_most > 0) {
                    met = ratio <= goal.at_most;
                    goals.push_back(format("ratio <= %.2f", goal.at_most));
                }
                if (goal.added_ms > 0) {
                    met = met && wall - base <= goal.added_ms;
                    goals.push_back(format("added <= %.1f ms", goal.added_ms) + format(", added %.3f ms", wall - base));
                }
            }
            if (goal.absolute_ms > 0) {
                met = met && wall < goal.absolute_ms;
                goals.push_back(format("wall < %g ms", goal.absolute_ms));
            }
            std::string verdict = goals.empty() ? "(no goal of its own" : met ? "met (goal " : "MISSED (goal ";
            for (std::size_t i = 0; i < goals.size(); ++i) verdict += (i ? ", " : "") + goals[i];
            verdict += ")";
            char line[1024];
            if (compared) {
                std::printf("%-44s %12.3f %12.3f %12.3f %8.3f  ", goal.label.c_str(), wall, cpu, base, ratio);
                std::snprintf(line, sizeof line, "%s: %s median %s ms, %s median %s ms, ratio %.2f %s",
                              goal.label.c_str(), goal.measured.c_str(), figure(wall).c_str(), goal.baseline.c_str(),
                              figure(base).c_str(), ratio, verdict.c_str());
            } else {
                std::printf("%-44s %12.3f %12.3f %12s %8s  ", goal.label.c_str(), wall, cpu, "-", "-");
                std::snprintf(line, sizeof line, "%s: %s median %s ms %s", goal.label.c_str(),
                              goal.measured.c_str(), figure(wall).c_str(), verdict.c_str());
            }
            std::printf("%s\n", verdict.c_str());
            closing.emplace_back(line);
            all = all && met;
        }
        std::printf("\n");
        for (const auto& line : closing) std::printf("%s\n", line.c_str());
        return all;
    }

private:
    // Three decimals, or three significant digits below a tenth: a microsecond benchmark's median
    // would otherwise read 0.000 ms.
    static std::string figure(double ms) { return format(ms >= 0.1 || ms <= -0.1 ? "%.3f" : "%.3g", ms); }
    static std::string format(const char* pattern, double value) {
        char text[64];
        std::snprintf(text, sizeof text, pattern, value);
        return text;
    }
    struct Times {
        std::vector<double> wall;
        std::vector<double> cpu;
        std::map<std::string, std::vector<double>> counters;
    };
    std::vector<Goal> goals_;
    std::map<std::string, Times> times_;
};

// Initialises the library with five repetitions, interleaved at random, unless the command line sets
// the repetitions itself: the medians of the goals need more than one.
inline void initialize_repeated(int* argc, char** argv) {
    static std::vector<std::string> extra;
    static std::vector<char*> args;
    bool repetitions = false;
    for (int i = 1; i < *argc; ++i) {
        if (std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0) repetitions = true;
    }
    args.assign(argv, argv + *argc);
    if (!repetitions) {
        extra = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"};
        for (auto& e : extra) args.push_back(e.data());
    }
    args.push_back(nullptr);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    count = std::min(count, *argc);  // the added flags are always the library's own
    // What the library did not take stays for the caller, as with benchmark::Initialize.
    for (int i = 0; i <= count; ++i) argv[i] = args[static_cast<std::size_t>(i)];
    *argc = count;
}

// The body of a benchmark program's main with goals. `closing`, when given, prints the closing lines of
// goals on figures other than the wall time (counters, rates) from the medians, after the table.
inline int run_with_goals(int argc, char** argv, std::vector<Goal> goals,
                          const std::function<void(const GoalReporter&)>& closing = {}) {
    initialize_repeated(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter(std::move(goals));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_goals();
    if (closing) closing(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace tovalin::bench
