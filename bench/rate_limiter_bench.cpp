// Decisions per second of the rate limiters' blocking `acquire` with 8 threads contending: on one shared
// key (every decision under the same lock) and on one key per thread. The limits are set so high that
// every decision grants, so the figure is the cost of deciding, not of waiting. Goal: over 1 million
// decisions per second in total, on the median of the repetitions' wall time per decision.
// Run from a release build: build/release/bench/rate_limiter_bench
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "weixin_sdk/rate_limiter.h"

namespace {

using tovalin::weixin::RateKey;
using tovalin::weixin::RateLimiter;

std::unique_ptr<RateLimiter> g_bucket;
std::unique_ptr<RateLimiter> g_window;

RateKey key_for(const benchmark::State& state) {
    return state.range(0) == 0 ? RateKey("shared") : RateKey("user-" + std::to_string(state.thread_index()));
}

void BM_TokenBucketAcquire(benchmark::State& state) {
    if (state.thread_index() == 0) g_bucket = std::make_unique<RateLimiter>(tovalin::weixin::RateLimiterOptions{
                                       .rate = 1e12, .capacity = 1'000'000'000'000});
    const RateKey key = key_for(state);
    for (auto _ : state) g_bucket->acquire(key);
    state.SetItemsProcessed(state.iterations());
}

void BM_SlidingWindowAcquire(benchmark::State& state) {
    // A 1 ms window keeps a few thousand grant times per key at most.
    if (state.thread_index() == 0) g_window = std::make_unique<RateLimiter>(tovalin::weixin::RateLimiterOptions{
                                       .limit = 1'000'000'000, .window_seconds = 0.001, .strategy = "sliding_window"});
    const RateKey key = key_for(state);
    for (auto _ : state) g_window->acquire(key);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Argument 0: one shared key; 1: one key per thread.
BENCHMARK(BM_TokenBucketAcquire)->Arg(0)->Arg(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SlidingWindowAcquire)->Arg(0)->Arg(1)->Threads(8)->UseRealTime();

int main(int argc, char** argv) {
    return tovalin::bench::run_with_goals(argc, argv, {}, [](const tovalin::bench::GoalReporter& report) {
        for (const char* limiter : {"BM_TokenBucketAcquire", "BM_SlidingWindowAcquire"}) {
            for (const char* key : {"0", "1"}) {
                const auto m = report.medians(std::string(limiter) + "/" + key + "/threads:8");
                if (!m.measured || m.wall_ms <= 0) continue;
                // The library's wall time per iteration of a threaded run is the run's time over the
                // decisions of all its threads.
                tovalin::bench::print_bound_line(std::string(limiter + 3) + (key[0] == '0' ? ", one shared key" : ", a key per thread") +
                                                     ", 8 threads",
                                                 "decisions per second", 1e3 / m.wall_ms, "/s", 1e6, false);
            }
        }
    });
}
