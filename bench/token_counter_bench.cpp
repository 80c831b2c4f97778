// Counting tokens of a 1 MB mixed text (English, Chinese, code, emoji, whitespace runs), built from the
// tokenizer tests' fixture texts so that bench/token_counter_bench.js measures js-tiktoken on the very
// same text (run on its own: the two are compared by hand). No goal of its own: the closing lines give
// the medians of the repetitions. Run from a release build: build/release/bench/token_counter_bench
#include <cstdio>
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

int main(int argc, char** argv) {
    return tovalin::bench::run_with_goals(argc, argv,
                                          {{"count 1 MB, cl100k_base", "BM_CountTokens_cl100k", ""},
                                           {"count 1 MB, o200k_base", "BM_CountTokens_o200k", ""},
                                           {"estimate 1 MB", "BM_EstimateTokens", ""},
                                           {"load o200k_base", "BM_LoadEncoding_o200k", ""}});
}
