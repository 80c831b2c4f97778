// The gateway end to end.
// (a) Round trips: a fake channel's messages through the account callback, the router and the
//     authenticated worker endpoint to a stub worker, and its answers back to the adapter's send, with
//     1,000 messages in flight over 100 chats. Goal: at least 5,000 round trips per second.
// (b) Idle connections: 1,000 authenticated workers (one Python process, Debian's python3-websockets,
//     so the peers' memory is not counted) with their heartbeats running. Goal: resident memory grows
//     by less than 64 KiB per connection and stays flat over ten heartbeat intervals.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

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

    explicit Running(std::int64_t heartbeat_ms) {
        test::FakeChannelAdapter::register_kind(registry, ChannelType::WECOM);
        GatewayOptions o;
        o.websocket_port = 0;
        o.webhook_port = 0;
        o.registry = &registry;
        o.token_file = std::filesystem::temp_directory_path() / ("gw_bench_" + new_message_id()) / "gateway.token";
        o.heartbeat_interval_ms = heartbeat_ms;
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
    constexpr std::int64_t kHeartbeatMs = 100;
    if (skill::run_process_sync({.argv = {"/usr/bin/python3", "-c", "import websockets"}}).exit_code != 0) {
        state.SkipWithError("Debian's python3-websockets is not installed");
        return;
    }
    for (auto _ : state) {
        Running running(kHeartbeatMs);
        const std::size_t before = resident_bytes();
        // The peers connect, stay for twelve heartbeat intervals answering pings, then leave.
        const std::string script = R"(
import asyncio, json, sys, websockets
async def peer(i, port, token, started, hold):
    async with websockets.connect("ws://127.0.0.1:%s/" % port, max_queue=4) as ws:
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
async def main():
    port, token, n, hold_s = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    started, hold = [], asyncio.Event()
    peers = [asyncio.ensure_future(peer(i, port, token, started, hold)) for i in range(n)]
    while len(started) < n:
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

BENCHMARK(BM_ChannelRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IdleConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
