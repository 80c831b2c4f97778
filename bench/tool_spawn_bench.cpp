// What starting a tool call's child through the launcher costs (a child subreaper plus the Landlock
// ruleset, set in the child before it runs the command) against starting the command directly, for
// `echo hi` under /bin/sh as the bash tool runs it. Goal: under 2 ms added per call.

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "middleware/utils/process_runner.h"
#include "middleware/utils/tool_confinement.h"

namespace {

namespace asio = boost::asio;
using namespace tovalin::skill;

void spawn(benchmark::State& state, bool confined) {
    for (auto _ : state) {
        asio::io_context io;
        ProcessSpec spec{.argv = shell_argv("echo hi"), .cwd = "/tmp", .tool_call = confined};
        auto f = asio::co_spawn(io, run_process(std::move(spec)), asio::use_future);
        io.run();
        const ProcessResult r = f.get();
        if (r.exit_code != 0 || r.out != "hi\n") state.SkipWithError("echo hi failed");
    }
    state.SetLabel(confined ? (kernel_has_landlock() ? "launcher + Landlock" : "launcher, no Landlock") : "plain posix_spawn");
}

void BM_EchoPlain(benchmark::State& state) { spawn(state, false); }
void BM_EchoConfined(benchmark::State& state) { spawn(state, true); }

BENCHMARK(BM_EchoPlain)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_EchoConfined)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
