// The Feishu long-connection receiver's acknowledgement delay under a steady push: 2,000 message events
// (every third one split into three parts) pushed by the fake platform at 500 per second, the fake
// timing each event from its last part written to the acknowledgement read. The same pushes go to the
// vendor's own client (its npm package under node) in the same run, as the reference.
// Goals: our 99th percentile under 50 ms, and at most 1.5 times the vendor client's.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "middleware/im/im_platform/feishu/receiver.h"
#include "middleware/utils/process_runner.h"
#include "support/fake_http_server.h"
#include "support/im/feishu_ws_fake.h"
#include "utils/logger.h"

namespace {

using namespace std::chrono_literals;
using tovalin::im::platform::FeishuReceiver;
using tovalin::im::platform::FeishuReceiverOptions;
using tovalin::im::platform::IMIncomingMessage;
using tovalin::im::platform::IncomingCallback;
using tovalin::test::FakeHttpServer;
using tovalin::test::FeishuWsFake;

constexpr int kEvents = 2000;
constexpr auto kSpacing = 2ms;  // 500 per second

// Percentiles in milliseconds; all stay 0 when nothing was acknowledged, so acked has to be read
// with them.
struct Delays {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t acked = 0;
};
// Empty until the benchmark has run to its end. One that is filtered out or skipped leaves it
// empty, and main then leaves out the goals that need it.
std::optional<Delays> g_ours;
std::optional<Delays> g_vendor;

// Turns the fake's delays from microseconds into milliseconds (12,500 becomes 12.5) and sorts them
// for the percentiles.
Delays summarise(const FeishuWsFake& ws) {
    std::vector<double> ms;
    for (const auto& ack : ws.acks()) ms.push_back(static_cast<double>(ack.delay.count()) / 1000.0);
    std::sort(ms.begin(), ms.end());
    Delays d;
    d.acked = ms.size();
    if (ms.empty()) return d;
    // Takes the value at index q * size: with 2,000 delays, q 0.99 gives index 1980, leaving 19
    // larger or equal ones above it. The min keeps q = 1 inside the vector.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
    d.p50 = at(0.50);
    d.p99 = at(0.99);
    d.max = ms.back();
    return d;
}

// The schedule both clients get: a text message every 2 ms, every third one in three parts.
void push_all(FeishuWsFake& ws) {
    const std::string text = R"({"text":"压测消息 benchmark message with some length to it, 你好世界"})";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
        // Each deadline is computed from the common start, so lateness does not add up. The last
        // event is due at 1999 * 2 ms = 3.998 s.
        std::this_thread::sleep_until(start + i * kSpacing);
        // Events 0, 3, 6 up to 1998 are split: 667 in three parts and 1,333 whole, 3,334 parts in
        // all. Still one acknowledgement per event is expected.
        ws.push_message({{"content", text}}, i % 3 == 0 ? 3 : 1);
    }
}

void report(benchmark::State& state, const Delays& d) {
    state.counters["p50_ms"] = d.p50;
    state.counters["p99_ms"] = d.p99;
    state.counters["max_ms"] = d.max;
    state.counters["acked"] = static_cast<double>(d.acked);
}

void BM_ReceiverAckDelay(benchmark::State& state) {
    for (auto _ : state) {
        FakeHttpServer http;
        FeishuWsFake ws;
        ws.install_discovery(http);
        std::atomic<int> received{0};
        IncomingCallback callback;
        // Only counts, so that handling the message adds next to nothing to the acknowledgement
        // delay.
        callback.plain = [&received](const IMIncomingMessage&) { ++received; };
        FeishuReceiverOptions options;
        options.base_url = http.url();
        FeishuReceiver receiver(callback, "cli_bench", "bench-secret", options);
        receiver.start_in_background();
        // Waits for a first ping as well as the connection, so the pushes meet a client that is
        // already talking.
        if (!ws.wait_for_connections(1, 10s) || !ws.wait_for_pings(1, 10s)) {
            state.SkipWithError("the receiver did not connect");
            return;
        }
        push_all(ws);
        // A timeout is not treated as an error here: the missing acknowledgements lower acked, and
        // main then reports the goal as missed.
        ws.wait_for_acks(kEvents, 30s);
        receiver.stop();
        g_ours = summarise(ws);
        report(state, *g_ours);
    }
}

void BM_VendorClientAckDelay(benchmark::State& state) {
    const auto source = tovalin::bench::source_dir();
    const auto modules = source / ".deps" / "npm" / "node_modules";
    auto node = tovalin::skill::find_program("node");
    // Skips without failing the program: g_vendor stays empty, and only the receiver's own goal is
    // judged.
    if (!node || !std::filesystem::exists(modules / "@larksuiteoapi" / "node-sdk" / "package.json")) {
        state.SkipWithError("node or @larksuiteoapi/node-sdk is missing (run scripts/setup.sh)");
        return;
    }
    for (auto _ : state) {
        FakeHttpServer http;
        FeishuWsFake ws;
        ws.install_discovery(http);
        ws.set_client_config({{"PingInterval", 1}, {"ReconnectCount", -1}, {"ReconnectInterval", 120}, {"ReconnectNonce", 0}});
        tovalin::skill::ProcessSpec spec;
        spec.argv = {node->string(), (source / "tests/im/fixtures/feishu_sdk_peer.js").string(), modules.string(),
                     http.url(), std::to_string(kEvents), "quiet"};
        spec.timeout = 60s;
        tovalin::skill::ProcessResult result;
        // run_process_sync blocks until node exits, so it gets its own thread while this one
        // pushes. That thread writes result, which may be read only after join().
        std::thread peer([&] { result = tovalin::skill::run_process_sync(spec); });
        if (!ws.wait_for_connections(1, 15s) || !ws.wait_for_pings(1, 10s)) {
            // Joined before result.err is read and before returning, since destroying a joinable
            // std::thread ends the program. This can take until the process's 60 s timeout.
            peer.join();
            state.SkipWithError(("the vendor client did not connect: " + result.err).c_str());
            return;
        }
        push_all(ws);
        ws.wait_for_acks(kEvents, 30s);
        peer.join();
        g_vendor = summarise(ws);
        report(state, *g_vendor);
    }
}

// Each benchmark runs once because a single iteration already pushes all 2,000 events.
BENCHMARK(BM_ReceiverAckDelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_VendorClientAckDelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // The receiver logs every message, as in the application: into a log file, through the queue.
    const auto logs = std::filesystem::temp_directory_path() / ("im_feishu_receiver_bench_" + std::to_string(::getpid()));
    // Set up before the benchmarks so that the cost of logging is part of the measured delay.
    tovalin::setup_logger({.log_dir = logs, .compression = ""});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(logs, ec);

    // Printed beside the results because a busy machine lengthens the delays of both clients.
    std::printf("load average: %s\n", tovalin::bench::load_average().c_str());
    bool ok = true;
    if (g_ours) {
        // All 2,000 acknowledgements are required: a percentile over the ones that arrived would
        // not show those that were lost.
        const bool met = g_ours->acked == kEvents && g_ours->p99 < 50.0;
        ok = ok && met;
        std::printf("goal: receiver acknowledgement p99 %.2f ms < 50 ms (%zu of %d acknowledged): %s\n", g_ours->p99,
                    g_ours->acked, kEvents, met ? "met" : "MISSED");
    }
    if (g_ours && g_vendor) {
        // Guards the division when the vendor has no delays; its acked count then fails the goal
        // anyway. For example, 12 ms against 10 ms gives 1.2 and passes, while 18 ms gives 1.8 and
        // misses.
        const double ratio = g_vendor->p99 > 0 ? g_ours->p99 / g_vendor->p99 : 0;
        const bool met = g_vendor->acked == kEvents && ratio <= 1.5;
        ok = ok && met;
        std::printf("goal: receiver p99 / vendor client p99 = %.2f / %.2f = %.2f <= 1.5 (vendor acknowledged %zu): %s\n",
                    g_ours->p99, g_vendor->p99, ratio, g_vendor->acked, met ? "met" : "MISSED");
    }
    return ok ? 0 : 1;
}
