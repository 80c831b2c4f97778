// What starting a tool call's child costs, for `echo hi` under /bin/sh as the bash tool runs it, in a
// run folder of its own: started directly (the baseline), through the launcher under Landlock alone,
// and in namespaces of its own (bubblewrap around the launcher). Goal: under 5 ms added per call.
// Bubblewrap alone, with the same mounts and no launcher, tells the namespaces' own price apart from
// what the launcher adds. The calls' limits and system-call filter (a sized tmpfs, the process and
// memory caps, the out-of-memory score, the unix-socket filter, the launcher's watch over device nodes
// in the namespaces, a read-only /dev) are measured against
// the same launch without them, each mode started the same way: goal, under 1 ms added. Under Landlock
// alone, the launcher's watch over what Landlock does not govern (--guard-files: the larger filter, its
// listener and the launcher's wait on it) is measured against the same launch without it, with the
// kernel's own Landlock ABI and with ABI 2 (Debian 12's kernel), where it answers more calls: goal, at
// most 2 ms added. The launcher inside the namespaces stays within 1.5x of bubblewrap alone. A call
// that leaves a process behind in a session of its own, which the launcher ends with the call, is
// measured against one that leaves none (no goal of its own: what ending the whole tree costs).
// Each is run five times in the same process, interleaved; the closing lines compare the medians.
// Wall time per spawn is what the goals hold; the CPU column ("cpu_ms") is all the CPU a launch took:
// this process's and that of every process the launch started and waited for (the launcher, bubblewrap,
// the command, and what the launcher reaped below it), from getrusage, since the caller's own thread
// only waits.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_report.h"
#include "middleware/utils/process_runner.h"
#include "middleware/utils/tool_confinement.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tovalin::skill;

enum class Mode {
    Plain, LandlockAlone, Namespaces, BubblewrapAlone, LimitedNs, UnlimitedNs, LimitedLandlock, UnlimitedLandlock,
    Guarded, Unguarded, GuardedAbi2, UnguardedAbi2, LeavesOneBehind
};

bool guard_mode(Mode m) { return m == Mode::Guarded || m == Mode::Unguarded || m == Mode::GuardedAbi2 || m == Mode::UnguardedAbi2; }

std::vector<std::string> without_guard(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    for (const auto& a : argv)
        if (a != "--guard-files" && a != "--guard-metadata") out.push_back(a);
    return out;
}

// The launch of a call without what the limits and the filter add: the launcher's options for them,
// bubblewrap's tmpfs sizes, the capability the launcher sets the namespace's pid_max with, and the
// read-only /dev.
std::vector<std::string> without_limits(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        const bool has_value = i + 1 < argv.size();
        if ((a == "--max-procs" || a == "--max-memory" || a == "--private" || a == "--size") && has_value) {
            ++i;
        } else if ((a == "--cap-add" && has_value && argv[i + 1] == "CAP_SYS_ADMIN") ||
                   (a == "--remount-ro" && has_value && argv[i + 1] == "/dev")) {
            ++i;
        } else if (a != "--in-namespace" && a != "--oom-first" && a != "--no-unix-sockets" && a != "--guard-metadata") {
            out.push_back(a);
        }
    }
    return out;
}

// A folder of the benchmark's own: the run folder, and a `bwrap` that cannot make namespaces (what a
// container without user namespaces answers), put first on PATH for the Landlock-alone runs.
struct Scratch {
    fs::path root, run, no_bwrap;
    std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
    Scratch() {
        std::string templ = (fs::temp_directory_path() / "tovalin-spawn-bench-XXXXXX").string();
        root = ::mkdtemp(templ.data());
        run = root / "run";
        no_bwrap = root / "bin";
        fs::create_directories(run);
        fs::create_directories(no_bwrap);
        std::ofstream(no_bwrap / "bwrap") << "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n";
        fs::permissions(no_bwrap / "bwrap", fs::perms::owner_all);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

// The CPU seconds (user and system) of this process and of every child it has waited for, theirs
// included.
double cpu_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u {};
        ::getrusage(who, &u);
        for (const timeval& t : {u.ru_utime, u.ru_stime}) total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    }
    return total;
}

void spawn(benchmark::State& state, Mode mode) {
    Scratch& s = scratch();
    const bool landlock = mode == Mode::LandlockAlone || mode == Mode::LeavesOneBehind || mode == Mode::LimitedLandlock || mode == Mode::UnlimitedLandlock || guard_mode(mode);
    const std::string path = landlock ? s.no_bwrap.string() + ":" + s.path : s.path;
    ::setenv("PATH", path.c_str(), 1);
    if ((mode == Mode::Namespaces || mode == Mode::LimitedNs || mode == Mode::UnlimitedNs) && !tool_call_namespaces()) {
        state.SkipWithError("bubblewrap cannot make namespaces here");
        return;
    }
    // The same launch with and without the limits, started the same way (the run folder bound by
    // path, the environment inherited).
    std::vector<std::string> launched;
    if (mode == Mode::LimitedNs || mode == Mode::UnlimitedNs || mode == Mode::LimitedLandlock || mode == Mode::UnlimitedLandlock) {
        const auto launch = tool_call_launch({.run_folder = s.run});
        if (!launch.refused.empty()) {
            state.SkipWithError(launch.refused.c_str());
            return;
        }
        launched = mode == Mode::LimitedNs || mode == Mode::LimitedLandlock ? launch.argv : without_limits(launch.argv);
        const auto command = shell_argv("echo hi");
        launched.insert(launched.end(), command.begin(), command.end());
    }
    // The same Landlock-alone launch with and without the launcher's watch (the launcher reads the
    // ABI cap from its own environment, which it inherits here).
    if (guard_mode(mode)) {
        const auto launch = tool_call_launch({.run_folder = s.run});
        if (!launch.refused.empty() || launch.namespaces) {
            state.SkipWithError(launch.refused.empty() ? "namespaces were made" : launch.refused.c_str());
            return;
        }
        launched = mode == Mode::Guarded || mode == Mode::GuardedAbi2 ? launch.argv : without_guard(launch.argv);
        const auto command = shell_argv("echo hi");
        launched.insert(launched.end(), command.begin(), command.end());
    }
    const bool abi2 = mode == Mode::GuardedAbi2 || mode == Mode::UnguardedAbi2;
    if (abi2) ::setenv("TOVALIN_LANDLOCK_ABI_CAP", "2", 1);
    // The namespaces' own price on this machine: bubblewrap with the same mounts, the command started
    // straight inside it (no launcher, no Landlock).
    std::vector<std::string> bwrap_only;
    if (mode == Mode::BubblewrapAlone) {
        if (!tool_call_namespaces()) {
            state.SkipWithError("bubblewrap cannot make namespaces here");
            return;
        }
        const auto launch = tool_call_launch({.run_folder = s.run});
        for (const auto& arg : launch.argv) {
            bwrap_only.push_back(arg);
            if (arg == "--") break;
        }
        const auto command = shell_argv("echo hi");
        bwrap_only.insert(bwrap_only.end(), command.begin(), command.end());
    }
    const double cpu_before = cpu_seconds();
    for (auto _ : state) {
        asio::io_context io;
        // A command that leaves a process behind, in a session of its own: the launcher ends it when
        // the command ends (one reading of the process table, the kill and the wait).
        const auto command = mode == Mode::LeavesOneBehind ? shell_argv("echo hi; setsid sleep 60 >/dev/null 2>&1 &") : shell_argv("echo hi");
        ProcessSpec spec{.argv = mode == Mode::BubblewrapAlone ? bwrap_only : !launched.empty() ? launched : command,
                         .cwd = s.run,
                         .tool_call = mode == Mode::LandlockAlone || mode == Mode::Namespaces || mode == Mode::LeavesOneBehind};
        auto f = asio::co_spawn(io, run_process(std::move(spec)), asio::use_future);
        io.run();
        const ProcessResult r = f.get();
        if (r.exit_code != 0 || r.out != "hi\n") state.SkipWithError(("echo hi failed: " + r.err).c_str());
    }
    state.counters["cpu_ms"] = benchmark::Counter((cpu_seconds() - cpu_before) * 1e3, benchmark::Counter::kAvgIterations);
    ::setenv("PATH", s.path.c_str(), 1);
    if (abi2) ::unsetenv("TOVALIN_LANDLOCK_ABI_CAP");
    switch (mode) {
        case Mode::Plain: state.SetLabel("plain posix_spawn"); break;
        case Mode::LandlockAlone: state.SetLabel(kernel_has_landlock() ? "launcher + Landlock" : "launcher, no Landlock"); break;
        case Mode::Namespaces: state.SetLabel("bwrap + launcher + Landlock"); break;
        case Mode::BubblewrapAlone: state.SetLabel("bwrap alone, same mounts"); break;
        case Mode::LimitedNs: state.SetLabel("namespaces, limits and filter"); break;
        case Mode::UnlimitedNs: state.SetLabel("namespaces, without limits and filter"); break;
        case Mode::LimitedLandlock: state.SetLabel("Landlock alone, limits and filter"); break;
        case Mode::UnlimitedLandlock: state.SetLabel("Landlock alone, without limits and filter"); break;
        case Mode::Guarded: state.SetLabel("Landlock alone, with the launcher's watch"); break;
        case Mode::Unguarded: state.SetLabel("Landlock alone, without the launcher's watch"); break;
        case Mode::GuardedAbi2: state.SetLabel("Landlock ABI 2, with the launcher's watch"); break;
        case Mode::UnguardedAbi2: state.SetLabel("Landlock ABI 2, without the launcher's watch"); break;
        case Mode::LeavesOneBehind: state.SetLabel("Landlock alone, a process left behind and ended"); break;
    }
}

void BM_EchoPlain(benchmark::State& state) { spawn(state, Mode::Plain); }
void BM_EchoLandlockAlone(benchmark::State& state) { spawn(state, Mode::LandlockAlone); }
void BM_EchoNamespaces(benchmark::State& state) { spawn(state, Mode::Namespaces); }
void BM_EchoBubblewrapAlone(benchmark::State& state) { spawn(state, Mode::BubblewrapAlone); }

void BM_EchoLimitedNs(benchmark::State& state) { spawn(state, Mode::LimitedNs); }
void BM_EchoUnlimitedNs(benchmark::State& state) { spawn(state, Mode::UnlimitedNs); }
void BM_EchoLimitedLandlock(benchmark::State& state) { spawn(state, Mode::LimitedLandlock); }
void BM_EchoUnlimitedLandlock(benchmark::State& state) { spawn(state, Mode::UnlimitedLandlock); }
void BM_EchoGuarded(benchmark::State& state) { spawn(state, Mode::Guarded); }
void BM_EchoUnguarded(benchmark::State& state) { spawn(state, Mode::Unguarded); }
void BM_EchoGuardedAbi2(benchmark::State& state) { spawn(state, Mode::GuardedAbi2); }
void BM_EchoUnguardedAbi2(benchmark::State& state) { spawn(state, Mode::UnguardedAbi2); }
void BM_EchoLeavesOneBehind(benchmark::State& state) { spawn(state, Mode::LeavesOneBehind); }

// What the process layer works out for each call before anything starts: the rules of a Landlock-alone
// call (the plan of the places it may reach), with the fixed PATH of the spawns above.
void BM_LaunchPlanLandlock(benchmark::State& state) {
    Scratch& s = scratch();
    const std::string path = s.no_bwrap.string() + ":" + s.path;
    ::setenv("PATH", path.c_str(), 1);
    for (auto _ : state) benchmark::DoNotOptimize(tool_call_launch({.run_folder = s.run}));
    ::setenv("PATH", s.path.c_str(), 1);
}
BENCHMARK(BM_LaunchPlanLandlock)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->UseRealTime();

// Wall time: the caller's own CPU is a sliver of a spawn, and counting it alone made Google Benchmark
// run over a thousand spawns per repetition.
BENCHMARK(BM_EchoPlain)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EchoLandlockAlone)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EchoNamespaces)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EchoBubblewrapAlone)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EchoLimitedNs)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EchoUnlimitedNs)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EchoLimitedLandlock)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EchoUnlimitedLandlock)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EchoGuarded)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EchoUnguarded)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EchoGuardedAbi2)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EchoUnguardedAbi2)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EchoLeavesOneBehind)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tovalin::bench::run_with_goals(
        argc, argv,
        {{.label = "confined spawn, Landlock alone", .measured = "BM_EchoLandlockAlone", .baseline = "BM_EchoPlain", .added_ms = 5},
         {.label = "confined spawn, namespaces", .measured = "BM_EchoNamespaces", .baseline = "BM_EchoPlain", .added_ms = 5},
         {.label = "namespaces alone (bubblewrap, same mounts)", .measured = "BM_EchoBubblewrapAlone", .baseline = "BM_EchoPlain"},
         {.label = "launcher inside the namespaces", .measured = "BM_EchoNamespaces", .baseline = "BM_EchoBubblewrapAlone",
          .at_most = 1.5},
         {.label = "limits and filter, namespaces", .measured = "BM_EchoLimitedNs", .baseline = "BM_EchoUnlimitedNs", .added_ms = 1},
         {.label = "limits and filter, Landlock alone", .measured = "BM_EchoLimitedLandlock", .baseline = "BM_EchoUnlimitedLandlock",
          .added_ms = 1},
         {.label = "launcher's watch, Landlock alone", .measured = "BM_EchoGuarded", .baseline = "BM_EchoUnguarded", .added_ms = 2},
         {.label = "launcher's watch, Landlock ABI 2", .measured = "BM_EchoGuardedAbi2", .baseline = "BM_EchoUnguardedAbi2",
          .added_ms = 2},
         {.label = "ending a process left behind", .measured = "BM_EchoLeavesOneBehind", .baseline = "BM_EchoLandlockAlone"}});
}
