// Counting tokens of a 1 MB mixed text (English, Chinese, code, emoji, whitespace runs), built from the
// tokenizer tests' fixture texts. When node is installed, bench/token_counter_bench.js then counts the
// very same text with js-tiktoken (the npm package scripts/setup.sh installs) in this run, and a goal line
// per encoding sets the two medians side by side: no slower than js-tiktoken, with equal counts. The
// other closing lines give the medians of the repetitions. Run from a release build:
// build/release/bench/token_counter_bench
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_report.h"
#include "utils/bpe_tokenizer.h"
#include "utils/resources.h"
#include "utils/token_counter.h"

namespace {

const std::string& mixed_text() {
    static const std::string text = [] {
        const auto path = tovalin::bench::source_dir() / "tests/foundation/utils/fixtures/token_counts.json";
        std::ifstream in(path);
        if (!in) {
            std::fprintf(stderr, "token_counter_bench: cannot read %s (set TOVALIN_SOURCE_DIR to the source folder)\n",
                         path.c_str());
            std::exit(2);
        }
        std::stringstream ss;
        ss << in.rdbuf();
        const auto fixture = nlohmann::json::parse(ss.str());
        std::string piece;
        for (const auto& c : fixture["cases"]) {
            // Natural text only: js-tiktoken's merge is quadratic in a piece's length, so the fixture's
            // 3000-letter words would measure that alone.
            const auto name = c["name"].get<std::string>();
            if (name.rfind("random_", 0) == 0 || name.rfind("long_", 0) == 0) continue;
            piece += c["text"].get<std::string>();
            piece += "\n";
        }
        std::string out;
        while (out.size() < 1'000'000) out += piece;
        return out;
    }();
    return text;
}

void count_with(benchmark::State& state, const char* encoding) {
    const auto bpe = tovalin::utils::load_encoding(encoding);
    const std::string& text = mixed_text();
    std::size_t tokens = 0;
    for (auto _ : state) {
        tokens = bpe->count(text);
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_CountTokens_cl100k(benchmark::State& state) { count_with(state, "cl100k_base"); }
void BM_CountTokens_o200k(benchmark::State& state) { count_with(state, "o200k_base"); }

void BM_EstimateTokens(benchmark::State& state) {
    const std::string& text = mixed_text();
    for (auto _ : state) benchmark::DoNotOptimize(tovalin::utils::estimate_tokens(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The one-time cost of the first count with an encoding: reading and indexing its rank file.
void BM_LoadEncoding_o200k(benchmark::State& state) {
    const auto path = tovalin::utils::resources_dir() / "tiktoken" / "o200k_base.js";
    for (auto _ : state) benchmark::DoNotOptimize(tovalin::utils::BpeTokenizer::from_file(path));
}

}  // namespace

BENCHMARK(BM_CountTokens_cl100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountTokens_o200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateTokens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadEncoding_o200k)->Unit(benchmark::kMillisecond)->Iterations(3);

namespace {

// Whether `program` is an executable file in a folder of PATH.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    for (std::size_t at = 0; at <= folders.size();) {
        const auto colon = std::min(folders.find(':', at), folders.size());
        const std::string folder = folders.substr(at, colon - at);
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
        at = colon + 1;
    }
    return false;
}

// js-tiktoken's figures for each encoding, one JSON line each, from bench/token_counter_bench.js.
void compare_with_js_tiktoken(const tovalin::bench::GoalReporter& report) {
    if (!on_path("node")) {
        std::printf("js-tiktoken: node is not installed (scripts/setup.sh installs it): no comparison\n");
        return;
    }
    const auto script = tovalin::bench::source_dir() / "bench" / "token_counter_bench.js";
    const std::string command = "node '" + script.string() + "' --json --runs=5";
    std::printf("js-tiktoken on the same text (%s), 5 runs of each encoding after one to warm up...\n", command.c_str());
    std::fflush(stdout);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        std::printf("js-tiktoken: cannot run node\n");
        return;
    }
    std::string output;
    char chunk[4096];
    while (const auto n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    const int status = ::pclose(pipe);
    const std::size_t bytes = mixed_text().size();
    std::istringstream lines(output);
    bool any = false;
    for (std::string line; std::getline(lines, line);) {
        const auto figures = nlohmann::json::parse(line, nullptr, false);
        if (!figures.is_object() || !figures.contains("encoding")) continue;
        const auto encoding = figures.value("encoding", std::string());
        const auto ours = report.medians(encoding == "cl100k_base" ? "BM_CountTokens_cl100k" : "BM_CountTokens_o200k");
        if (!ours.measured) continue;
        any = true;
        const auto their_tokens = figures.value("tokens", 0.0);
        const auto their_bytes = figures.value("bytes", std::size_t{0});
        std::printf("count 1 MB, %s: tovalin %.0f tokens, js-tiktoken %.0f tokens (%s); text %zu bytes, js %zu bytes\n",
                    encoding.c_str(), ours.counter("tokens"), their_tokens,
                    ours.counter("tokens") == their_tokens ? "equal" : "DIFFERENT", bytes, their_bytes);
        tovalin::bench::print_goal_line("count 1 MB, " + encoding + " (vs js-tiktoken, same text, same run)",
                                        "tovalin", ours.wall_ms, "js-tiktoken", figures.value("median_ms", 0.0), "ms",
                                        1.0);
    }
    if (!any) std::printf("js-tiktoken gave no figures (status %d): %s\n", status, output.substr(0, 400).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    return tovalin::bench::run_with_goals(argc, argv,
                                          {{"count 1 MB, cl100k_base", "BM_CountTokens_cl100k", ""},
                                           {"count 1 MB, o200k_base", "BM_CountTokens_o200k", ""},
                                           {"estimate 1 MB", "BM_EstimateTokens", ""},
                                           {"load o200k_base", "BM_LoadEncoding_o200k", ""}},
                                          compare_with_js_tiktoken);
}
