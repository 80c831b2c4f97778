// What logging costs the calling thread, and how fast the writer thread drains the queue to the daily
// file. No goal of its own: the closing lines give the medians of the repetitions.
// Run from a release build: build/release/bench/logger_bench
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "utils/debug_trace.h"
#include "utils/logger.h"

namespace {

const std::string kPayload(80, 'x');

// The caller's side only: formatting the record and queueing it. The queue (1,024 lines) is drained,
// untimed, before it fills, so this is what a thread pays while the writer keeps up.
void BM_LogInfoCaller(benchmark::State& state) {
    const auto log = tovalin::get_logger("bench.logger");
    std::size_t i = 0;
    for (auto _ : state) {
        SPDLOG_LOGGER_INFO(log, "[Bench] line {} {}", ++i, kPayload);
        if (i % 512 == 0) {
            state.PauseTiming();
            tovalin::flush_logs();
            state.ResumeTiming();
        }
    }
    tovalin::flush_logs();
}

// Lines written to the file per second, queue and disk included.
void BM_LogInfoToFile(benchmark::State& state) {
    const auto log = tovalin::get_logger("bench.logger");
    constexpr int kBatch = 10'000;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) SPDLOG_LOGGER_INFO(log, "[Bench] line {} {}", i, kPayload);
        tovalin::flush_logs();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// A debug trace record below the file's level still costs its formatting and a trip through the queue.
void BM_TraceToolStart(benchmark::State& state) {
    const nlohmann::ordered_json args = {{"path", "/tmp/report.docx"}, {"content", std::string(300, 'c')}};
    std::size_t i = 0;
    for (auto _ : state) {
        tovalin::utils::log_tool_start("file_create", args, "call_1");
        if (++i % 512 == 0) {
            state.PauseTiming();
            tovalin::flush_logs();
            state.ResumeTiming();
        }
    }
    tovalin::flush_logs();
}

}  // namespace

BENCHMARK(BM_LogInfoCaller);
BENCHMARK(BM_LogInfoToFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TraceToolStart)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    char pattern[] = "/tmp/tovalin-logger-bench-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) return 1;
    tovalin::setup_logger({.log_dir = dir, .file_level = "INFO"});
    const int status = tovalin::bench::run_with_goals(
        argc, argv,
        {{"info line, the caller's share", "BM_LogInfoCaller", ""},
         {"10,000 info lines to the file", "BM_LogInfoToFile", ""},
         {"tool-start trace, the caller's share", "BM_TraceToolStart", ""}});
    tovalin::flush_logs();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
