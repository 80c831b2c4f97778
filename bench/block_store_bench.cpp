// The block event log's hot paths: one event appended per tool call, the whole log read for every
// prompt assembly, a long result folded into an artifact, and the sealed blocks a bounded prompt
// reads. No goal of its own: the closing lines give the medians of the repetitions.
// Run from a release build: build/release/bench/block_store_bench
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "core/tovalin_r/core/context/block_store.h"

namespace {

namespace fs = std::filesystem;
using tovalin::agent::Block;
using tovalin::agent::BlockManager;
using tovalin::agent::EventFields;
using tovalin::agent::make_event;

// One model turn as the step loop writes it: the turn, its call and an inline result.
void add_round(Block& block, int i) {
    // The three calls run in the order of a real turn: text, tool call, result. The same
    // "call_<i>" string goes into the call event and into persist_tool_result, so the two must be
    // changed together.
    block.append_event(make_event("assistant", {.text = "Reading the report, part " + std::to_string(i)}));
    // The raw string stops inside the request value, so the ordinary literal after the number has
    // to supply the closing quote and brace: i = 3 gives {"skill_name": "pdf", "request": "read
    // page 3"}.
    EventFields call{.tool_name = "execute_skill", .args_summary = R"({"skill_name": "pdf", "request": "read page )" + std::to_string(i) + "\"}"};
    call.extra["tool_call_id"] = "call_" + std::to_string(i);
    block.append_event(make_event("tool_call", call));
    block.persist_tool_result("call_" + std::to_string(i), "execute_skill",
                              R"({"ok": true, "status": "success", "summary": "page read", "output": ")" +
                                  std::string(600, 'x') + "\"}",
                              {.status = "effective"});
}

void BM_AppendEvent(benchmark::State& state) {
    // Declared before the manager so that it is destroyed after it: the folder is removed only
    // once the manager is gone.
    tovalin::bench::TempBenchFolder dir("block-store");
    BlockManager manager("bench", dir.path());
    Block& block = manager.create_block("summarise the report");
    EventFields call{.tool_name = "execute_skill", .args_summary = R"({"skill_name": "pdf"})"};
    call.extra["tool_call_id"] = "c1";
    // All iterations append to the same block, so its log keeps growing during the run; building
    // the event is timed along with the append.
    for (auto _ : state) block.append_event(make_event("tool_call", call));
}
BENCHMARK(BM_AppendEvent);

void BM_LoadRecentEvents(benchmark::State& state) {
    tovalin::bench::TempBenchFolder dir("block-store");
    BlockManager manager("bench", dir.path());
    Block& block = manager.create_block("summarise the report");
    // The log is filled before the timed loop, so only the reads are measured.
    for (int i = 0; i < state.range(0); ++i) add_round(block, i);
    for (auto _ : state) benchmark::DoNotOptimize(block.load_recent_events(8));
    // The argument counts rounds, and a round writes several events, so the log's real length is
    // reported beside the time.
    state.counters["events"] = static_cast<double>(block.meta.event_count);
}
// The goal list in main names the run with argument 100; without that argument its closing line is
// silently left out.
BENCHMARK(BM_LoadRecentEvents)->Arg(5)->Arg(20)->Arg(100);

void BM_PersistFoldedResult(benchmark::State& state) {
    tovalin::bench::TempBenchFolder dir("block-store");
    BlockManager manager("bench", dir.path());
    Block& block = manager.create_block("fetch the page");
    std::string page;
    // The 400 lines come to 19,490 bytes, against the 600-character filler of a result in
    // add_round.
    for (int i = 0; i < 400; ++i) page += "<p>line " + std::to_string(i) + " of a fetched page with some text</p>\n";
    for (auto _ : state) benchmark::DoNotOptimize(block.persist_tool_result("c1", "execute_skill", page));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_PersistFoldedResult);

void BM_LoadRecentSealedEvents(benchmark::State& state) {
    tovalin::bench::TempBenchFolder dir("block-store");
    BlockManager manager("bench", dir.path());
    for (int b = 0; b < 3; ++b) {
        Block& block = manager.create_block("input " + std::to_string(b));
        for (int i = 0; i < 10; ++i) add_round(block, i);
        // Sealed only after its rounds are written, and before the next pass creates another
        // block.
        manager.seal_active_block();
    }
    manager.create_block("current input");
    for (auto _ : state) benchmark::DoNotOptimize(manager.load_recent_sealed_events(2, 120));
}
BENCHMARK(BM_LoadRecentSealedEvents);

void BM_CompactOldEvents(benchmark::State& state) {
    for (auto _ : state) {
        // Compaction changes the log, so each iteration builds a new block of 20 rounds with the
        // clock stopped.
        state.PauseTiming();
        tovalin::bench::TempBenchFolder dir("block-store");
        BlockManager manager("bench", dir.path());
        Block& block = manager.create_block("long task");
        for (int i = 0; i < 20; ++i) add_round(block, i);
        state.ResumeTiming();
        benchmark::DoNotOptimize(block.compact_old_events(8, 120));
    }
}
BENCHMARK(BM_CompactOldEvents)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Empty baselines and no limits: each closing line gives a median without a ratio or a pass
    // mark.
    return tovalin::bench::run_with_goals(
        argc, argv,
        {{"append one event", "BM_AppendEvent", ""},
         {"recent events of a log of 100 rounds", "BM_LoadRecentEvents/100", ""},
         {"fold a long result into an artifact", "BM_PersistFoldedResult", ""},
         {"recent sealed events of three blocks", "BM_LoadRecentSealedEvents", ""},
         {"compact a block of 20 rounds", "BM_CompactOldEvents", ""}});
}
