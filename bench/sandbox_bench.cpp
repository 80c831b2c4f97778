// What the sandbox adds to every shell and Python tool call: building a sandbox (uv lookup, marker
// check, pip shim, `uv pip install pip` answered by the stand-in without starting pip) and running
// through it, against a bare /bin/sh -c and a bare python3 -c measured in the same run.
// Goal: under 30 ms of overhead per call, on the medians of the repetitions.

#include <cstdlib>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_report.h"
#include "middleware/sandbox/uv_sandbox.h"
#include "middleware/utils/process_runner.h"
#include "utils/resources.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tovalin::skill;

template <typename T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return f.get();
}

struct Env {
    fs::path root;
    SandboxSettings settings;
    std::string python;

    Env() {
        std::random_device rd;
        root = fs::temp_directory_path() / ("tovalin-sandbox-bench-" + std::to_string(rd()));
        fs::create_directories(root);
        auto r = run_process_sync({.argv = {"python3", "-c", "import sys; print(sys.executable)"}});
        python = r.out.substr(0, r.out.find('\n'));
        const std::string path = (tovalin::utils::resources_dir() / "bin").string() + ":" +
                                 fs::path(python).parent_path().string() + ":/usr/bin:/bin";
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("PIP_CONFIG_FILE", "/dev/null", 1);
        ::setenv("PIP_NO_INDEX", "1", 1);
        settings.venv_dir = root / ".venv";
        settings.python_version = "3.11";
        settings.workspace_dir = root / "ws";
        run(UvLocalSandbox::create(settings));  // the environment is made once, as on a user's machine
    }
    ~Env() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Env& env() {
    static Env e;
    return e;
}

void BM_BareShell(benchmark::State& state) {
    for (auto _ : state) {
        auto r = run_process_sync({.argv = shell_argv("echo hi")});
        benchmark::DoNotOptimize(r);
    }
}

void BM_SandboxShell(benchmark::State& state) {
    auto& e = env();
    for (auto _ : state) {
        auto outcome = run([&]() -> asio::awaitable<SandboxExecutionOutcome> {
            auto sb = co_await UvLocalSandbox::create(e.settings);
            auto o = co_await sb->execute_shell("echo hi");
            co_return o;
        }());
        if (!outcome.success) state.SkipWithError(outcome.error.value_or("failed").c_str());
    }
}

// The environment's own interpreter started directly: the machine-wide python3 may load many more
// site packages at start-up than the environment does, which would hide the sandbox's own cost.
void BM_BarePython(benchmark::State& state) {
    auto& e = env();
    const std::string venv_python = (*e.settings.venv_dir / "bin" / "python").string();
    for (auto _ : state) {
        auto r = run_process_sync({.argv = {venv_python, "-c", "print(1)"}});
        benchmark::DoNotOptimize(r);
    }
}

void BM_SandboxPython(benchmark::State& state) {
    auto& e = env();
    const fs::path work = e.root / "run";
    for (auto _ : state) {
        auto outcome = run([&]() -> asio::awaitable<SandboxExecutionOutcome> {
            auto sb = co_await UvLocalSandbox::create(e.settings);
            auto o = co_await sb->run_code("print(1)", "bench", {}, "", std::nullopt, work);
            co_return o;
        }());
        if (!outcome.success) state.SkipWithError(outcome.error.value_or("failed").c_str());
    }
}

BENCHMARK(BM_BareShell)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SandboxShell)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BarePython)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SandboxPython)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tovalin::bench::run_with_goals(
        argc, argv,
        {{"shell command through the sandbox (vs bare sh -c)", "BM_SandboxShell", "BM_BareShell", 0, 0, 30.0},
         {"Python run through the sandbox (vs bare python -c)", "BM_SandboxPython", "BM_BarePython", 0, 0, 30.0}});
}
