// Speed and memory of the search and file tools.
//
//   build/release/bench/file_tools_bench [--edit-gib=N] [google benchmark flags]
//
// Goals, each against its baseline in the same run, in alternating rounds:
//  - grep (medians of 5): the grep tool over a tree of 10,000 files within twice the time of GNU
//    `grep -rn` over the same tree (the baseline includes starting grep through the shell, as a
//    user's command would).
//  - read_file of lines 1000-1300 of a 10 MB file (medians of 9): no slower than `sed -n '1000,1300p'`
//    (started through the shell too).
//  - edit_file_by_lines (medians of 5): peak memory a
//    small multiple of the edited lines, not of the file. Each edit runs in a child process of its own
//    and its peak resident size is read from the kernel (getrusage of the child); the baseline is a
//    child that does the same set-up and no edit. Files of 64 MiB up to 1 GiB and more (--edit-gib,
//    default 1): the added peak must stay flat. The edit's time is shown beside `cp` of the same file,
//    twice (the backup and the new content are two full writes).
// Then Google Benchmark runs for the read_file paths and a pattern that matches in every file (no goal
// of their own). The closing lines come last: each goal with the median of each side and the ratio.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_report.h"
#include "builtin/tools/file_tools.h"
#include "builtin/tools/grep_tool.h"

namespace {

namespace fs = std::filesystem;
using namespace tovalin;
using Clock = std::chrono::steady_clock;

fs::path bench_dir() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / ("tovalin-file-tools-bench-" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("tovalin-file-tools-bench-" + std::to_string(::getpid()))); });
        return d;
    }();
    return dir;
}

using tovalin::bench::median;

// The closing lines of the goals measured before the library's runs, printed once, after them.
std::vector<std::string> g_closing;

std::string format_line(const char* pattern, auto... values) {
    char line[512];
    std::snprintf(line, sizeof line, pattern, values...);
    return line;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Our side and the baseline timed in turn, `rounds` times each: the medians, ours first.
std::pair<double, double> interleaved_medians(int rounds, auto ours, auto theirs) {
    std::vector<double> a, b;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        ours();
        a.push_back(ms_since(start));
        start = Clock::now();
        theirs();
        b.push_back(ms_since(start));
    }
    return {median(a), median(b)};
}

// 100 folders of 100 source-like files of ~40 lines; one file in 200 defines the searched function.
const fs::path& source_tree() {
    static const fs::path root = [] {
        const fs::path r = bench_dir() / "tree";
        std::mt19937 random(7);
        for (int d = 0; d < 100; ++d) {
            const fs::path folder = r / ("pkg" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < 100; ++f) {
                std::ofstream out(folder / ("mod" + std::to_string(f) + ".py"));
                for (int line = 0; line < 40; ++line) {
                    out << "    value_" << random() % 1000 << " = compute(item, " << random() % 97 << ")  # step " << line << "\n";
                }
                if ((d * 100 + f) % 200 == 0) out << "def process_data(records):\n    return records\n";
            }
        }
        return r;
    }();
    return root;
}

const fs::path& big_file() {
    static const fs::path path = [] {
        const fs::path p = bench_dir() / "big.log";
        std::ofstream out(p);
        std::size_t size = 0;
        for (long i = 1; size < 10u * 1024 * 1024 - 200; ++i) {
            const std::string line = "2026-12-14 18:00:00 INFO request " + std::to_string(i) + " served in 12 ms\n";
            out << line;
            size += line.size();
        }
        return p;
    }();
    return path;
}

// ---- grep against GNU grep ----------------------------------------------------------------------------

bool grep_goal() {
    const std::string root = source_tree().string();
    const std::string gnu = "grep -rn 'def process_data' '" + root + "' > /dev/null";
    // One warm-up of each, so both read from the page cache.
    const std::string first = skill::grep("def process_data", root);
    if (std::system(gnu.c_str()) != 0) {
        std::printf("GNU grep failed\n");
        return false;
    }
    const auto matches = std::count(first.begin(), first.end(), '\n') + 1;
    const auto [ours, theirs] = interleaved_medians(
        5, [&] { benchmark::DoNotOptimize(skill::grep("def process_data", root)); },
        [&] { benchmark::DoNotOptimize(std::system(gnu.c_str())); });
    const double ratio = ours / theirs;
    g_closing.push_back(format_line("grep over 10,000 files (%ld matches): grep tool median %.3f ms, GNU grep -rn "
                                    "median %.3f ms, ratio %.2f (goal ratio <= 2.00): %s",
                                    static_cast<long>(matches), ours, theirs, ratio,
                                    ratio <= 2.0 ? "met" : "MISSED"));
    return ratio <= 2.0;
}

// ---- a range of a 10 MB file against sed -n ----------------------------------------------------------

// A range is streamed: the file is read through once, its lines counted and only the range kept. sed -n
// reads the whole file too (without `q` it runs to the end), and is started through the shell.
bool range_goal() {
    const std::string path = big_file().string();
    const std::string sed = "sed -n '1000,1300p' '" + path + "' > /dev/null";
    const std::string first = skill::read_file(path, 1000, 1300);
    if (first.rfind("--- File:", 0) != 0 || std::system(sed.c_str()) != 0) {
        std::printf("the range read or sed failed: %s\n", first.substr(0, 200).c_str());
        return false;
    }
    const auto [ours, theirs] = interleaved_medians(
        9, [&] { benchmark::DoNotOptimize(skill::read_file(path, 1000, 1300)); },
        [&] { benchmark::DoNotOptimize(std::system(sed.c_str())); });
    const double ratio = ours / theirs;
    g_closing.push_back(format_line("read_file lines 1000-1300 of 10 MB: read_file median %.3f ms, sed -n median "
                                    "%.3f ms, ratio %.2f (goal ratio <= 1.00): %s",
                                    ours, theirs, ratio, ratio <= 1.0 ? "met" : "MISSED"));
    return ratio <= 1.0;
}

// ---- edit memory against file size ---------------------------------------------------------------------

// A text file of `bytes` made of numbered lines, written once and reused by the rounds.
fs::path text_file(std::size_t bytes) {
    const fs::path p = bench_dir() / ("edit-" + std::to_string(bytes >> 20) + "m.txt");
    if (fs::exists(p) && fs::file_size(p) >= bytes) return p;
    std::FILE* out = std::fopen(p.c_str(), "w");
    std::string block;
    std::size_t written = 0;
    for (long i = 1; written < bytes; ++i) {
        block += "    record_" + std::to_string(i) + " = transform(item, " + std::to_string(i % 97) + ")  # line\n";
        if (block.size() >= (1u << 20)) {
            written += std::fwrite(block.data(), 1, block.size(), out);
            block.clear();
        }
    }
    written += std::fwrite(block.data(), 1, block.size(), out);
    std::fclose(out);
    return p;
}

// Runs `work` in a child process; answers its peak resident size in MiB and its wall time in ms.
std::pair<double, double> in_child(const std::function<void()>& work) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        work();
        std::_Exit(0);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double ms = ms_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("  (child failed: status %d)\n", status);
    return {static_cast<double>(usage.ru_maxrss) / 1024.0, ms};
}

bool edit_goal(double max_gib) {
    std::vector<std::size_t> sizes = {64u << 20, 256u << 20};
    for (double g = 1; g <= max_gib; g *= 2) sizes.push_back(static_cast<std::size_t>(g * (1u << 30)));
    // The replaced lines and the new content: a few hundred lines in the middle of the file.
    std::string content;
    for (int i = 0; i < 300; ++i) content += "    replaced_" + std::to_string(i) + " = new_value()\n";
    bool met = true;
    double smallest_added = -1;
    double largest_added = 0;
    double largest_mib = 0;
    double edit_median = 0;
    double cp_median = 0;
    std::printf("edit_file_by_lines, 300 lines replaced in the middle (medians of 5; peak RSS of a child):\n");
    for (const std::size_t size : sizes) {
        const fs::path file = text_file(size);
        const fs::path work = bench_dir() / "edit-work.txt";
        const long middle = static_cast<long>(size / 64 / 2);  // lines are about 64 bytes
        std::vector<double> base_rss, edit_rss, edit_ms, cp_ms;
        for (int round = 0; round < 5; ++round) {
            fs::copy_file(file, work, fs::copy_options::overwrite_existing);
            base_rss.push_back(in_child([] { benchmark::DoNotOptimize(fs::exists("/")); }).first);
            const auto [rss, ms] = in_child([&] {
                const std::string out = skill::edit_file_by_lines(work.string(), middle, middle + 299, content);
                if (out.rfind("SUCCESS", 0) != 0) {
                    std::printf("  edit failed: %s\n", out.substr(0, 200).c_str());
                    std::_Exit(1);
                }
            });
            edit_rss.push_back(rss);
            edit_ms.push_back(ms);
            const std::string cp = "cp '" + file.string() + "' '" + work.string() + ".c1' && cp '" + file.string() +
                                   "' '" + work.string() + ".c2'";
            const auto start = Clock::now();
            benchmark::DoNotOptimize(std::system(cp.c_str()));
            cp_ms.push_back(ms_since(start));
        }
        const double added = median(edit_rss) - median(base_rss);
        if (smallest_added < 0) smallest_added = added;
        std::printf("  %7.0f MiB file: peak RSS %.1f MiB (baseline child %.1f MiB, added %.1f MiB = %.3f of the file); "
                    "edit %.0f ms, two cp %.0f ms (%.2fx)\n",
                    static_cast<double>(size) / (1 << 20), median(edit_rss), median(base_rss), added,
                    added / (static_cast<double>(size) / (1 << 20)), median(edit_ms), median(cp_ms),
                    median(edit_ms) / median(cp_ms));
        // Flat: the largest file may add no more than 16 MiB over the smallest's peak.
        if (added > smallest_added + 16) met = false;
        largest_added = added;
        largest_mib = static_cast<double>(size) / (1 << 20);
        edit_median = median(edit_ms);
        cp_median = median(cp_ms);
        std::error_code ec;
        for (const char* suffix : {"", ".bak", ".c1", ".c2"}) fs::remove(work.string() + suffix, ec);
        if (size > (256u << 20)) fs::remove(file, ec);
    }
    g_closing.push_back(format_line(
        "edit_file_by_lines peak RSS added over a bare child: %.0f MiB file median %.1f MiB, 64 MiB file median "
        "%.1f MiB, ratio %.2f (goal: at most 16 MiB more, added %.1f MiB): %s",
        largest_mib, largest_added, smallest_added, smallest_added > 0 ? largest_added / smallest_added : 0,
        largest_added - smallest_added, met ? "met" : "MISSED"));
    g_closing.push_back(format_line("edit_file_by_lines time, %.0f MiB file: edit median %.3f ms, two cp median %.3f "
                                    "ms, ratio %.2f (no goal of its own)",
                                    largest_mib, edit_median, cp_median, cp_median > 0 ? edit_median / cp_median : 0));
    return met;
}

// ---- Google Benchmark runs --------------------------------------------------------------------------

void BM_GrepToolRegexOnEveryLine(benchmark::State& state) {
    // A pattern that matches in every file: the 100-match limit ends the search early.
    const std::string root = source_tree().string();
    for (auto _ : state) benchmark::DoNotOptimize(skill::grep(R"(value_\d+ = compute)", root));
}
BENCHMARK(BM_GrepToolRegexOnEveryLine)->Unit(benchmark::kMillisecond);

void BM_ReadFileRangeOf10MB(benchmark::State& state) {
    // Just under the large-file limit: streamed, only the range kept.
    const std::string path = big_file().string();
    for (auto _ : state) benchmark::DoNotOptimize(skill::read_file(path, 1000, 1300));
}
BENCHMARK(BM_ReadFileRangeOf10MB)->Unit(benchmark::kMillisecond);

void BM_ReadFileWhole10MB(benchmark::State& state) {
    const std::string path = big_file().string();
    for (auto _ : state) benchmark::DoNotOptimize(skill::read_file(path));
}
BENCHMARK(BM_ReadFileWhole10MB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    double edit_gib = 1;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--edit-gib=", 11) == 0) {
            edit_gib = std::atof(argv[i] + 11);
            continue;
        }
        rest.push_back(argv[i]);
    }
    grep_goal();
    range_goal();
    edit_goal(edit_gib);
    int count = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    return tovalin::bench::run_with_goals(
        count, rest.data(),
        {{"grep, a pattern in every file", "BM_GrepToolRegexOnEveryLine", ""},
         {"read_file, lines 1000-1300 of 10 MB", "BM_ReadFileRangeOf10MB", ""},
         {"read_file, all of 10 MB", "BM_ReadFileWhole10MB", ""}},
        [](const tovalin::bench::GoalReporter&) {
            for (const auto& line : g_closing) std::printf("%s\n", line.c_str());
        });
}
