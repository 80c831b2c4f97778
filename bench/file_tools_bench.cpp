// Speed and memory of the search and file tools.
//
//   build/release/bench/file_tools_bench [--edit-gib=N] [--no-100k] [google benchmark flags]
//
// Goals, each against its baselines in the same run, in alternating rounds (medians). Like for like:
// every side is a process of its own, started directly (no shell), timed from its start to its end,
// its output written to a file of its own; each line shows each side's CPU time (user and system, from
// the kernel's account of the child) beside, which a loaded machine changes less than the time. Our side is this program started again as a driver
// (--tool NAME JSON-ARGS): one call of the built-in tool through the program's tool layer
// (execute_builtin_tool, on its worker pool), the answer written to standard output, as the peer
// writes its own.
//  - grep (medians of 7): the grep tool ahead of ripgrep with its defaults (ratio <= 0.90) over a tree
//    of 10,000 files and one of 100,000, with a literal that is in few files (so the whole tree is
//    searched), and with a pattern over the whole 10,000-file tree; GNU `grep -rn` is timed beside
//    (ratio <= 1.00). ripgrep stops at the first match when its output is /dev/null: every side writes
//    to a file. A single small folder is timed too, against the same peers (ratio <= 1.00 to GNU grep).
//  - read_file of all of a 10 MB file (medians of 9): within 1.5 times `cat -n` of it.
//  - read_file of lines 1000-1300 of a 10 MB file (medians of 9): no slower than `sed -n '1000,1300p'`.
//  - edit_file_by_lines (medians of 5): peak memory a
//    small multiple of the edited lines, not of the file. Each edit runs in a child process of its own
//    and its peak resident size is read from the kernel (getrusage of the child); the baseline is a
//    child that does the same set-up and no edit. Files of 64 MiB up to 1 GiB and more (--edit-gib,
//    default 1): the added peak must stay flat. The edit's time is shown beside `cp` of the same file,
//    twice (the backup and the new content are two full writes).
// Beside the goals, the cost of the tool layer (no goal of its own): the whole read through
// execute_builtin_tool against a direct read_file call, both in this process, interleaved, every answer
// of both kept until the run ends. Then Google Benchmark runs for the read_file paths and a pattern that
// matches in every file (the 100-match limit ends it within the first files: no goal of its own), in
// this process. The closing lines come last: each goal with the median of each side, what each side
// did, the ratio and the machine's load.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_report.h"
#include "builtin/tools/builtin_tools.h"
#include "builtin/tools/file_tools.h"
#include "builtin/tools/grep_tool.h"
#include "support/run_async.h"

extern char** environ;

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

// `folders` folders of 100 source-like files of ~40 lines; one file in `every` defines the searched
// function (50 of them either way: below the tool's limit, so every side searches the whole tree).
fs::path make_source_tree(const std::string& name, int folders, int every) {
    const fs::path r = bench_dir() / name;
    std::mt19937 random(7);
    std::string text;
    for (int d = 0; d < folders; ++d) {
        const fs::path folder = r / ("pkg" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < 100; ++f) {
            text.clear();
            for (int line = 0; line < 40; ++line) {
                text += "    value_" + std::to_string(random() % 1000) + " = compute(item, " +
                        std::to_string(random() % 97) + ")  # step " + std::to_string(line) + "\n";
            }
            if ((d * 100 + f) % every == 0) text += "def process_data(records):\n    return records\n";
            std::ofstream(folder / ("mod" + std::to_string(f) + ".py")) << text;
        }
    }
    return r;
}

const fs::path& source_tree() {
    static const fs::path root = make_source_tree("tree", 100, 200);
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

// ---- peers, started directly ----------------------------------------------------------------------

// A peer program started directly (found on PATH), its standard output going to `out`; answers its exit
// status (-1 when it could not be started or did not exit).
// The CPU time (user and system) of the last child run_peer waited for, in ms.
double g_child_cpu_ms = 0;

int run_peer(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return -1;
    g_child_cpu_ms = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return WEXITSTATUS(status);
}

std::string shown(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
}

// ---- our tools as a process ------------------------------------------------------------------------

// This program started as the driver of one tool call: its argv.
std::vector<std::string> tool_command(const std::string& tool, const nlohmann::ordered_json& args) {
    return {fs::read_symlink("/proc/self/exe").string(), "--tool", tool, args.dump()};
}

// The driver: one call of the built-in tool `tool` through the tool layer, its answer on standard output.
int tool_child(const char* tool, const char* args_text) {
    auto args = nlohmann::ordered_json::parse(args_text, nullptr, false);
    if (args.is_discarded()) return 2;
    const std::string answer = test::run_async(skill::execute_builtin_tool(tool, std::move(args), {}));
    if (answer.rfind("ERR", 0) == 0) {
        std::fprintf(stderr, "%s\n", answer.substr(0, 300).c_str());
        return 1;
    }
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
    // As a peer's: the process ends at once (the tool workers are not joined).
    std::_Exit(0);
}

// ---- grep against ripgrep and GNU grep ------------------------------------------------------------

// Our side and two baselines timed in turn, `rounds` times each: the three medians, ours first.
std::array<double, 3> interleaved_medians3(int rounds, auto ours, auto first, auto second) {
    std::vector<double> a, b, c;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        ours();
        a.push_back(ms_since(start));
        start = Clock::now();
        first();
        b.push_back(ms_since(start));
        start = Clock::now();
        second();
        c.push_back(ms_since(start));
    }
    return {median(a), median(b), median(c)};
}

// One grep case: the grep tool's driver against `rg` and `grep -rn` with the same pattern (as a PCRE for
// GNU grep) over `root`, each a process started directly writing what it found to a file. The match
// counts must agree.
bool grep_case(const std::string& label, const std::string& pattern, const fs::path& root, double goal_rg,
               double goal_gnu) {
    const std::string out = (bench_dir() / "peer-out.txt").string();
    const std::string ours_out = (bench_dir() / "tool-out.txt").string();
    const std::vector<std::string> ours = tool_command("grep", {{"pattern", pattern}, {"dir_path", root.string()}});
    const std::vector<std::string> rg = {"rg", "-n", pattern, root.string()};
    const std::vector<std::string> gnu = {"grep", "-rnP", pattern, root.string()};
    // One warm-up of each, so all read from the page cache.
    if (run_peer(ours, ours_out) != 0) {
        std::printf("%s: the grep tool's driver failed\n", label.c_str());
        return false;
    }
    std::string first;
    {
        std::ifstream in(ours_out);
        first.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto matches = first.rfind("No matches", 0) == 0 ? 0 : std::count(first.begin(), first.end(), '\n') + 1;
    for (const auto* command : {&rg, &gnu}) {
        if (run_peer(*command, out) != 0) {
            std::printf("%s: the peer failed: %s\n", label.c_str(), shown(*command).c_str());
            return false;
        }
        std::ifstream in(out);
        const auto peer = std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
        if (peer != matches) {
            std::printf("%s: %ld matches, the peer found %ld: %s\n", label.c_str(), static_cast<long>(matches),
                        static_cast<long>(peer), shown(*command).c_str());
            return false;
        }
    }
    std::vector<double> mine_cpu, rg_cpu, gnu_cpu;
    const auto [mine, ripgrep, gnu_grep] = interleaved_medians3(
        7,
        [&] {
            benchmark::DoNotOptimize(run_peer(ours, ours_out));
            mine_cpu.push_back(g_child_cpu_ms);
        },
        [&] {
            benchmark::DoNotOptimize(run_peer(rg, out));
            rg_cpu.push_back(g_child_cpu_ms);
        },
        [&] {
            benchmark::DoNotOptimize(run_peer(gnu, out));
            gnu_cpu.push_back(g_child_cpu_ms);
        });
    const double to_rg = mine / ripgrep;
    const double to_gnu = mine / gnu_grep;
    const bool met = (goal_rg <= 0 || to_rg <= goal_rg) && (goal_gnu <= 0 || to_gnu <= goal_gnu);
    std::string goal;
    if (goal_rg > 0) goal += format_line("ripgrep ratio <= %.2f", goal_rg);
    if (goal_gnu > 0) goal += format_line("%sGNU grep ratio <= %.2f", goal.empty() ? "" : ", ", goal_gnu);
    g_closing.push_back(format_line("%s (%ld matches), each side a process started directly, start to end, output to "
                                    "a file: grep tool's driver median %.3f ms (CPU %.3f ms), ripgrep median %.3f ms "
                                    "(CPU %.3f ms, ratio %.2f), GNU grep -rnP median %.3f ms (CPU %.3f ms, ratio %.2f) "
                                    "(goal %s): %s [load %s]",
                                    label.c_str(), static_cast<long>(matches), mine, median(mine_cpu), ripgrep,
                                    median(rg_cpu), to_rg, gnu_grep, median(gnu_cpu), to_gnu, goal.c_str(),
                                    met ? "met" : "MISSED", bench::load_average().c_str()));
    return met;
}

bool grep_goals(bool with_100k) {
    bool met = grep_case("grep, literal, 10,000 files", "def process_data", source_tree(), 0.9, 1.0);
    met = grep_case("grep, pattern, 10,000 files", R"(def \w+_data\()", source_tree(), 0.9, 1.0) && met;
    if (with_100k) {
        const fs::path big = make_source_tree("tree100k", 1000, 2000);
        met = grep_case("grep, literal, 100,000 files", "def process_data", big, 0.9, 1.0) && met;
        fs::remove_all(big);
    }
    // One folder of 20 files: the tool searches it on the calling thread alone.
    const fs::path small = source_tree() / "pkg0";
    const fs::path one = bench_dir() / "small";
    fs::create_directories(one);
    for (int f = 0; f < 20; ++f) fs::copy_file(small / ("mod" + std::to_string(f) + ".py"), one / ("mod" + std::to_string(f) + ".py"));
    met = grep_case("grep, literal, one folder of 20 files", "def process_data", one, 0, 1.0) && met;
    return met;
}

// ---- all of a 10 MB file against cat -n, and a range against sed -n -----------------------------------

// The tool's driver against `peer`, each a process started directly, its output to a file of its own,
// interleaved, `rounds` of each: the two medians of the time from start to end, ours first, and of the
// CPU time each process used (user and system: what the machine's load does not change). False when a
// side failed.
struct ProcessMedians {
    double ours = 0, theirs = 0, ours_cpu = 0, theirs_cpu = 0;
};
bool process_medians(const std::vector<std::string>& ours, const std::vector<std::string>& peer, int rounds,
                     ProcessMedians& out) {
    const std::string ours_out = (bench_dir() / "tool-out.txt").string();
    const std::string peer_out = (bench_dir() / "peer-out.txt").string();
    bool failed = false;
    std::vector<double> ours_cpu, theirs_cpu;
    const auto [a, b] = interleaved_medians(
        rounds,
        [&] {
            failed = run_peer(ours, ours_out) != 0 || failed;
            ours_cpu.push_back(g_child_cpu_ms);
        },
        [&] {
            failed = run_peer(peer, peer_out) != 0 || failed;
            theirs_cpu.push_back(g_child_cpu_ms);
        });
    out = {a, b, median(ours_cpu), median(theirs_cpu)};
    return !failed;
}

// One read_file goal: the tool's driver with `args` against `peer` (named `peer_name`), as processes; the
// goal line with both sides' medians, what each did, and the ratio against `at_most`.
bool read_goal(const std::string& label, const nlohmann::ordered_json& args, const std::vector<std::string>& peer,
               const char* peer_name, double at_most) {
    ProcessMedians m;
    if (!process_medians(tool_command("read_file", args), peer, 9, m)) {
        std::printf("the read_file driver or %s failed\n", peer_name);
        return false;
    }
    const double ratio = m.ours / m.theirs;
    g_closing.push_back(format_line("%s, each side a process started directly, start to end, output to a file: "
                                    "read_file's driver median %.3f ms (CPU %.3f ms), %s median %.3f ms (CPU %.3f ms), "
                                    "ratio %.2f (CPU ratio %.2f) (goal ratio <= %.2f): %s [load %s]",
                                    label.c_str(), m.ours, m.ours_cpu, peer_name, m.theirs, m.theirs_cpu, ratio,
                                    m.ours_cpu / m.theirs_cpu, at_most, ratio <= at_most ? "met" : "MISSED",
                                    bench::load_average().c_str()));
    return ratio <= at_most;
}

// A whole read is a fresh process's only call on both sides: the first call, from the start of the
// process to its end, its answer written out.
bool whole_goal() {
    const std::string path = big_file().string();
    return read_goal("read_file all of 10 MB", {{"path", path}}, {"cat", "-n", path}, "cat -n", 1.5);
}

// A range is streamed: the file is read through once, its lines counted and only the range kept. sed -n
// reads the whole file too (without `q` it runs to the end).
bool range_goal() {
    const std::string path = big_file().string();
    return read_goal("read_file lines 1000-1300 of 10 MB", {{"path", path}, {"start_line", 1000}, {"end_line", 1300}},
                     {"sed", "-n", "1000,1300p", path}, "sed -n", 1.0);
}

// What the tool layer adds to a whole read: execute_builtin_tool (argument binding, the worker pool, the
// hand-back to the caller's loop) against read_file called directly, both in this process, every answer
// of both kept until the end (each call writes into fresh memory, as the program's answers are kept).
// Time and the process's CPU time (all threads: the layer's work runs on its pool).
void tool_layer_cost() {
    const std::string path = big_file().string();
    std::vector<std::string> kept;
    auto process_cpu_ms = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    };
    std::vector<double> layer_cpu, direct_cpu;
    const auto [layer, direct] = interleaved_medians(
        9,
        [&] {
            const double cpu = process_cpu_ms();
            kept.push_back(test::run_async(
                skill::execute_builtin_tool("read_file", nlohmann::ordered_json{{"path", path}}, {})));
            layer_cpu.push_back(process_cpu_ms() - cpu);
        },
        [&] {
            const double cpu = process_cpu_ms();
            kept.push_back(skill::read_file(path));
            direct_cpu.push_back(process_cpu_ms() - cpu);
        });
    kept.clear();
    g_closing.push_back(format_line("read_file all of 10 MB in this process, answers kept: through the tool layer "
                                    "median %.3f ms (CPU %.3f ms), direct call median %.3f ms (CPU %.3f ms), the layer "
                                    "adds %.3f ms (CPU %.3f ms) (no goal of its own) [load %s]",
                                    layer, median(layer_cpu), direct, median(direct_cpu), layer - direct,
                                    median(layer_cpu) - median(direct_cpu), bench::load_average().c_str()));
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
            const auto start = Clock::now();
            benchmark::DoNotOptimize(run_peer({"cp", file.string(), work.string() + ".c1"}) +
                                     run_peer({"cp", file.string(), work.string() + ".c2"}));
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
    std::vector<std::string> kept;
    for (auto _ : state) kept.push_back(skill::read_file(path, 1000, 1300));
}
BENCHMARK(BM_ReadFileRangeOf10MB)->Unit(benchmark::kMillisecond);

// Each answer kept until the run ends (a bounded number of calls: each holds 11 MB).
void BM_ReadFileWhole10MB(benchmark::State& state) {
    const std::string path = big_file().string();
    std::vector<std::string> kept;
    for (auto _ : state) kept.push_back(skill::read_file(path));
}
BENCHMARK(BM_ReadFileWhole10MB)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    // The driver of one tool call, started by the goals as our side's process.
    if (argc == 4 && std::strcmp(argv[1], "--tool") == 0) return tool_child(argv[2], argv[3]);
    double edit_gib = 1;
    bool with_100k = true;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-100k") == 0) {
            with_100k = false;
            continue;
        }
        if (std::strncmp(argv[i], "--edit-gib=", 11) == 0) {
            edit_gib = std::atof(argv[i] + 11);
            continue;
        }
        rest.push_back(argv[i]);
    }
    grep_goals(with_100k);
    whole_goal();
    range_goal();
    tool_layer_cost();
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
