// The workspace drawer's search over a workspace of 50,000 files: the first search (walk, index and
// match) and later searches on the built index. Goals: first under 300 ms, later ones under 5 ms.
// The baseline of the first search is a bare walk of the same tree that matches each file name as it
// goes (no index): the least a first search can cost.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "gui/widgets/workspace_index.h"

namespace fs = std::filesystem;

namespace {

const char* kWords[] = {"report", "summary", "chart", "data", "notes", "draft", "final", "export", "plan", "budget"};
const char* kExts[] = {".md", ".csv", ".py", ".json", ".png", ".txt"};

// 250 run folders of 200 files each, named like the files skill runs write, in a temporary folder that
// goes when the program ends.
const fs::path& workspace() {
    static const tovalin::bench::TempBenchFolder folder("workspace-50k");
    static const fs::path root = [] {
        const fs::path dir = folder.path() / "workspace";
        for (int d = 0; d < 250; ++d) {
            const fs::path run = dir / ("2026-12-" + std::to_string(1 + d % 28)) / ("run_" + std::to_string(d));
            fs::create_directories(run);
            for (int f = 0; f < 200; ++f) {
                const int n = d * 200 + f;
                std::ofstream(run / (std::string(kWords[n % 10]) + "_" + kWords[(n / 10) % 10] + "-" +
                                     std::to_string(n) + kExts[n % 6]));
            }
        }
        return dir;
    }();
    return root;
}

void BM_FirstSearch(benchmark::State& state) {
    const fs::path& root = workspace();
    for (auto _ : state) {
        auto index = std::make_unique<tovalin::gui::WorkspaceIndex>(root);
        benchmark::DoNotOptimize(index->search("summary"));
        // Freeing an index happens when the search box is emptied, not while the user waits.
        state.PauseTiming();
        index.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstSearch)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FirstSearchBareWalk(benchmark::State& state) {
    const fs::path& root = workspace();
    for (auto _ : state) {
        std::vector<fs::path> hits;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             it != end; it.increment(ec)) {
            if (ec) break;
            if (it->is_regular_file(ec) && it->path().filename().string().find("summary") != std::string::npos)
                hits.push_back(it->path());
        }
        benchmark::DoNotOptimize(hits.data());
    }
}
BENCHMARK(BM_FirstSearchBareWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LaterSearch(benchmark::State& state) {
    tovalin::gui::WorkspaceIndex index(workspace());
    index.build();
    // More distinct queries than the cache holds: every search matches against the index.
    std::vector<std::string> queries;
    for (int i = 0; i < 40; ++i) queries.push_back(std::to_string(1000 + i * 997));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(index.search(queries[i++ % queries.size()]));
    }
}
BENCHMARK(BM_LaterSearch)->Unit(benchmark::kMicrosecond);

void BM_LaterSearchNoMatch(benchmark::State& state) {
    tovalin::gui::WorkspaceIndex index(workspace());
    index.build();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(index.search("zzz" + std::to_string(i++ % 40)));
    }
}
BENCHMARK(BM_LaterSearchNoMatch)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return tovalin::bench::run_with_goals(
        argc, argv,
        {{"first search of 50,000 files (vs bare walk)", "BM_FirstSearch", "BM_FirstSearchBareWalk", 0, 300.0},
         {"later search", "BM_LaterSearch", "", 0, 5.0}});
}
