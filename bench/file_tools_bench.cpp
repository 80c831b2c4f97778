// Speed of the search and file tools: the grep tool over a tree of 10,000 files next to GNU grep -rn
// over the same tree in the same run, and read_file of a 10 MB file.
//
//   build/release/bench/file_tools_bench
//
// Goals: the grep tool within twice GNU grep's time; read_file of 10 MB (a range of it, and the whole
// small-file path just under the large-file limit) well under a second.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "builtin/tools/file_tools.h"
#include "builtin/tools/grep_tool.h"

namespace {

namespace fs = std::filesystem;
using namespace tovalin;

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

void BM_GrepTool(benchmark::State& state) {
    const std::string root = source_tree().string();
    std::size_t matches = 0;
    for (auto _ : state) {
        const std::string out = skill::grep("def process_data", root);
        matches = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) + 1;
        benchmark::DoNotOptimize(out);
    }
    state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_GrepTool)->Unit(benchmark::kMillisecond);

void BM_GnuGrepSameTree(benchmark::State& state) {
    const std::string command = "grep -rn 'def process_data' '" + source_tree().string() + "' > /dev/null";
    for (auto _ : state) {
        const int rc = std::system(command.c_str());
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_GnuGrepSameTree)->Unit(benchmark::kMillisecond);

void BM_GrepToolRegexOnEveryLine(benchmark::State& state) {
    // A pattern that matches in every file: the 100-match limit ends the search early.
    const std::string root = source_tree().string();
    for (auto _ : state) benchmark::DoNotOptimize(skill::grep(R"(value_\d+ = compute)", root));
}
BENCHMARK(BM_GrepToolRegexOnEveryLine)->Unit(benchmark::kMillisecond);

void BM_ReadFileRangeOf10MB(benchmark::State& state) {
    // Just under the large-file limit: read whole and numbered in one go.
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

BENCHMARK_MAIN();
