// The gateway end to end.
// (a) Round trips: a fake channel's messages through the account callback, the router and the
//     authenticated worker endpoint to a stub worker, and its answers back to the adapter's send, with
//     1,000 messages in flight over 100 chats. Goal: at least 5,000 round trips per second.
// (b) Idle connections: 1,000 authenticated workers (one Python process, Debian's python3-websockets,
//     so the peers' memory is not counted) with their heartbeats running. Goal: resident memory grows
//     by less than 64 KiB per connection and stays flat over ten heartbeat intervals.
// (c) A hung platform send: one chat's send never returns while 200 other senders write at once through
//     one worker. Each answer's lag is the time from the worker writing it to the channel's send of it;
//     a run's figure is the worst lag of the 200. Baseline: the same 200 senders with no send hung.
//     Goal: every other answer within 100 ms of the worker's reply (the median over the runs of the
//     worst lag); the counters show each run's median and worst lag.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_report.h"

#include "middleware/im/gateway/connection_manager.h"
#include "middleware/im/gateway/gateway.h"
#include "middleware/utils/process_runner.h"
#include "support/im/fake_channel_adapter.h"
#include "support/im/stub_worker.h"
#include "support/loop_thread.h"

namespace {

using namespace tovalin;
using namespace tovalin::im;

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

struct Running {
    ChannelRegistry registry;
    test::LoopThread loop;
    std::shared_ptr<Gateway> gateway;

    explicit Running(std::int64_t heartbeat_ms, std::size_t max_workers = GatewayOptions{}.max_connections_per_type) {
        test::FakeChannelAdapter::register_kind(registry, ChannelType::WECOM);
        GatewayOptions o;
        o.websocket_port = 0;
        o.webhook_port = 0;
        o.registry = &registry;
        o.token_file = std::filesystem::temp_directory_path() / ("gw_bench_" + new_message_id()) / "gateway.token";
        o.heartbeat_interval_ms = heartbeat_ms;
        o.max_connections_per_type = max_workers;
        gateway = std::make_shared<Gateway>(loop.executor(), o);
        set_gateway(gateway);
        loop.run(gateway->start());
    }
    ~Running() {
        const auto dir = gateway->token_file().parent_path();
        loop.run(gateway->shutdown());
        set_gateway(nullptr);
        loop.call([&] { gateway.reset(); });
        loop.stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::uint16_t port() { return loop.call([&] { return gateway->websocket_port(); }); }
    std::string token() { return loop.call([&] { return gateway->auth_token(); }); }
};

void BM_ChannelRoundTrips(benchmark::State& state) {
    constexpr int kMessages = 20'000, kInFlight = 1'000, kChats = 100;
    Running running(30'000);
    test::StubWorker worker(running.port(), running.token());
    if (!worker.connected()) {
        state.SkipWithError("worker did not connect");
        return;
    }
    running.loop.run(running.gateway->startAccount("wecom_main", ChannelType::WECOM, ordered_json::object(),
                                                   ConnectionMode::WEBSOCKET, PermissionDomain::NODE, ordered_json::object()));
    auto adapter = std::dynamic_pointer_cast<test::FakeChannelAdapter>(running.registry.get_adapter("wecom_main"));
    std::size_t done = 0;
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) {
            if (i >= kInFlight && !adapter->wait_for_sent(done + static_cast<std::size_t>(i - kInFlight + 1))) {
                state.SkipWithError("answers stopped arriving");
                return;
            }
            adapter->emit("chat_" + std::to_string(i % kChats), "message " + std::to_string(i), "user");
        }
        if (!adapter->wait_for_sent(done + kMessages, std::chrono::seconds(60))) {
            state.SkipWithError("answers stopped arriving");
            return;
        }
        done += kMessages;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(done));
}

void BM_IdleConnections(benchmark::State& state) {
    constexpr int kConnections = 1'000;
    // Half a second between pings: at 100 ms the one Python process answering a thousand peers spent all
    // its time on pongs (10,000 a second), and coming up took it half a minute a repetition. The memory
    // figures need the heartbeats running, not any particular rate of them.
    constexpr std::int64_t kHeartbeatMs = 500;
    if (skill::run_process_sync({.argv = {"/usr/bin/python3", "-c", "import websockets"}}).exit_code != 0) {
        state.SkipWithError("Debian's python3-websockets is not installed");
        return;
    }
    for (auto _ : state) {
        // The gateway's cap on open worker connections is raised to the fleet measured here.
        Running running(kHeartbeatMs, kConnections);
        // Memory freed by earlier runs goes back to the system first, so every repetition counts what
        // the connections take rather than what the allocator had kept.
        ::malloc_trim(0);
        const std::size_t before = resident_bytes();
        // The peers connect, stay for twelve heartbeat intervals answering pings, then leave.
        const std::string script = R"(
import asyncio, json, sys, websockets
async def peer(i, port, token, started, hold, gate):
    # A fleet's workers come up a few at a time: the gateway drops the oldest of more than 64
    # connections still authenticating.
    async with gate:
        ws = await websockets.connect("ws://127.0.0.1:%s/" % port, max_queue=4)
        await ws.send(json.dumps({"type": "connect", "source": "w%d" % i, "source_type": "agent",
                                  "metadata": {"auth_token": token}}))
        json.loads(await ws.recv())
    started.append(i)
    async def pong():
        async for raw in ws:
            frame = json.loads(raw)
            if frame["type"] == "ping":
                await ws.send(json.dumps({"type": "pong", "source": "w%d" % i, "correlation_id": frame["id"]}))
    task = asyncio.ensure_future(pong())
    await hold.wait()
    task.cancel()
    await ws.close()
async def main():
    port, token, n, hold_s = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    started, hold, gate = [], asyncio.Event(), asyncio.Semaphore(32)
    peers = [asyncio.ensure_future(peer(i, port, token, started, hold, gate)) for i in range(n)]
    while len(started) < n:
        for p in peers:
            if p.done() and p.exception() is not None:
                raise p.exception()
        await asyncio.sleep(0.01)
    print("connected", flush=True)
    await asyncio.sleep(hold_s)
    hold.set()
    await asyncio.gather(*peers, return_exceptions=True)
asyncio.run(main())
)";
        std::atomic<bool> finished{false};
        skill::ProcessResult result;
        std::thread peers([&] {
            result = skill::run_process_sync({.argv = {"/usr/bin/python3", "-c", script, std::to_string(running.port()),
                                                       running.token(), std::to_string(kConnections),
                                                       std::to_string(12.0 * kHeartbeatMs / 1000.0)},
                                              .timeout = std::chrono::seconds(120)});
            finished = true;
        });
        auto count = [&] { return running.loop.call([&] { return running.gateway->connection_manager().pool().count(); }); };
        while (!finished && count() < kConnections) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::size_t connected = resident_bytes();
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * kHeartbeatMs));
        const std::size_t after_heartbeats = resident_bytes();
        const auto pongs = running.loop.call([&] {
            std::size_t n = 0;
            for (const auto& c : running.gateway->connection_manager().pool().list_all()) n += c->last_pong > 0;
            return n;
        });
        peers.join();
        if (result.exit_code != 0) {
            state.SkipWithError(("peers failed: " + result.err).c_str());
            return;
        }
        state.counters["connections"] = static_cast<double>(kConnections);
        state.counters["KiB_per_connection"] = (static_cast<double>(connected) - static_cast<double>(before)) / 1024.0 / kConnections;
        state.counters["KiB_growth_over_10_heartbeats"] =
            (static_cast<double>(after_heartbeats) - static_cast<double>(connected)) / 1024.0;
        state.counters["connections_that_ponged"] = static_cast<double>(pongs);
    }
}

// 200 senders at once beside a chat whose send hangs (or none): each run's worst lag between the worker's
// answer and its channel send is the run's time.
void answers_beside(benchmark::State& state, bool hang) {
    constexpr int kSenders = 200, kEmitters = 4;
    for (auto _ : state) {
        Running running(30'000);
        test::StubWorker worker(running.port(), running.token());
        if (!worker.connected()) {
            state.SkipWithError("worker did not connect");
            return;
        }
        ordered_json named = ordered_json::object();
        if (hang) named["hang_chat"] = "stuck";
        running.loop.run(running.gateway->startAccount("wecom_main", ChannelType::WECOM, named, ConnectionMode::WEBSOCKET,
                                                       PermissionDomain::NODE, ordered_json::object()));
        auto adapter = std::dynamic_pointer_cast<test::FakeChannelAdapter>(running.registry.get_adapter("wecom_main"));
        if (hang) {
            adapter->emit("stuck", "this send never returns", "stuck_user");
            while (!adapter->hanging()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::vector<std::thread> emitters;
        for (int e = 0; e < kEmitters; ++e) {
            emitters.emplace_back([&, e] {
                for (int i = e; i < kSenders; i += kEmitters)
                    adapter->emit("chat_" + std::to_string(i), "message " + std::to_string(i), "user_" + std::to_string(i));
            });
        }
        for (auto& t : emitters) t.join();
        if (!adapter->wait_for_sent(kSenders, std::chrono::seconds(60))) {
            state.SkipWithError("answers stopped arriving");
            return;
        }
        std::vector<double> lags;
        for (const auto& sent : adapter->sent()) {
            const auto replied = worker.answered_at(sent.chat_id);
            if (!replied) continue;
            lags.push_back(std::chrono::duration<double>(sent.at - *replied).count());
        }
        if (lags.size() != static_cast<std::size_t>(kSenders)) {
            state.SkipWithError("an answer had no reply of the worker");
            return;
        }
        const double worst = *std::max_element(lags.begin(), lags.end());
        state.SetIterationTime(worst);
        state.counters["median_lag_ms"] = bench::median(lags) * 1e3;
        state.counters["worst_lag_ms"] = worst * 1e3;
        if (hang) running.loop.call([&] { adapter->release_hang(); });
    }
}

void BM_AnswersBesideAHungSend(benchmark::State& state) { answers_beside(state, true); }
void BM_AnswersWithNoSendHung(benchmark::State& state) { answers_beside(state, false); }

BENCHMARK(BM_ChannelRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IdleConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AnswersBesideAHungSend)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_AnswersWithNoSendHung)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return tovalin::bench::run_with_goals(
        argc, argv,
        {{"other answers within 100 ms of the worker (worst of 200, one send hung)", "BM_AnswersBesideAHungSend",
          "BM_AnswersWithNoSendHung", 0, 100}},
        [](const tovalin::bench::GoalReporter& reporter) {
            const auto trips = reporter.medians("BM_ChannelRoundTrips");
            if (trips.measured)
                tovalin::bench::print_bound_line("round trips, 1,000 in flight over 100 chats", "items_per_second",
                                                 trips.counter("items_per_second"), "/s", 5000, false);
            const auto idle = reporter.medians("BM_IdleConnections");
            if (idle.measured) {
                tovalin::bench::print_bound_line("resident memory per idle connection, 1,000 workers",
                                                 "KiB_per_connection", idle.counter("KiB_per_connection"), "KiB", 64);
                tovalin::bench::print_bound_line("resident memory growth over ten heartbeat intervals",
                                                 "KiB_growth_over_10_heartbeats",
                                                 idle.counter("KiB_growth_over_10_heartbeats"), "KiB", 0);
            }
        });
}
