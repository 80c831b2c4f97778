// DingTalk robot messages pushed over the stream connection at 500 per second to the real DingTalk
// channel (its stream client on a gateway loop of its own, the receiver's message map, the too-old check
// and the hand-over to the gateway's callback), from the fake stream gateway on 127.0.0.1. Measured: the
// acknowledgement delay, from the callback frame's write to its acknowledgement's arrival at the gateway.
// Goal: the 99th percentile under 50 ms.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/channels/dingtalk.h"
#include "support/im/dingtalk_fake.h"
#include "support/loop_thread.h"

namespace {

using namespace tovalin;
using namespace std::chrono_literals;

constexpr int kRate = 500;        // messages per second
constexpr int kMessages = 2500;   // five seconds of them
constexpr double kGoalP99Ms = 50.0;

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes the values by copy because it sorts them. The rank is rounded to the nearest index: for
// 2,500 values, p 0.99 gives 0.99 * 2499 + 0.5 = 2474.51, so index 2474. An empty list gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// Largest p99 of the benchmark's iterations, kept outside the function because main prints the
// goal line after the run.
double g_worst_p99 = 0;

void BM_DingTalkCallbackAck(benchmark::State& state) {
    for (auto _ : state) {
        // Declared first so that it is destroyed last, after the adapter and the loop that talk to
        // it.
        test::DingTalkFake fake;
        ::setenv("DINGTALK_APP_KEY", fake.options().app_key.c_str(), 1);
        ::setenv("DINGTALK_APP_SECRET", fake.options().app_secret.c_str(), 1);
        ::setenv("DINGTALK_BASE_URL", fake.base_url().c_str(), 1);

        test::LoopThread loop;  // the gateway loop
        auto adapter = std::make_shared<im::DingTalkAdapter>();
        std::atomic<int> delivered{0};
        // Set before start(), so no message can arrive while there is no callback. The counter is
        // atomic because the callback runs on the loop's side while this thread pushes.
        adapter->on_message([&](im::GatewayMessage) { ++delivered; });
        im::ConnectionConfig config;
        config.channel_account = "dingtalk_main";
        loop.run(adapter->initialize(config, im::ConnectionMode::WEBSOCKET));
        loop.run(adapter->start());
        // Pushing starts only once the stream is up; otherwise the first delays would include
        // connecting.
        if (!fake.wait_for_connections(1)) {
            state.SkipWithError("the stream client did not connect");
            break;
        }

        std::vector<std::string> ids;
        ids.reserve(kMessages);
        const auto period = std::chrono::microseconds(1'000'000 / kRate);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < kMessages; ++i) {
            // Sleeps to absolute deadlines 2,000 µs apart, so the time spent building and pushing
            // a message does not lower the rate. After a stall the overdue messages go out back to
            // back until the schedule is caught up.
            std::this_thread::sleep_until(next);
            next += period;
            // Each message has its own msgId, while conversations repeat every 20 messages and
            // senders every 50. createAt is the current wall-clock time, so the too-old check sees
            // a fresh message.
            const nlohmann::json payload = {{"conversationId", "cid-" + std::to_string(i % 20)},
                                            {"conversationType", i % 2 ? "2" : "1"},
                                            {"msgId", "msg-" + std::to_string(i)},
                                            {"senderNick", "张三"},
                                            {"senderStaffId", "staff-" + std::to_string(i % 50)},
                                            {"createAt", now_ms()},
                                            {"msgtype", "text"},
                                            {"text", {{"content", "你好，请帮我查一下今天的天气 " + std::to_string(i)}}}};
            ids.push_back(fake.push_callback(payload));
        }
        std::vector<double> delays;
        delays.reserve(ids.size());
        // Replies are collected only after the last push, so waiting never disturbs the schedule.
        // The fake took the delays itself, so asking late does not lengthen them. A reply missing
        // after 10 s is left out, which makes delays shorter than ids.
        for (const auto& id : ids) {
            if (!fake.wait_for_reply(id, 10s)) continue;
            if (auto d = fake.reply_delay(id)) delays.push_back(std::chrono::duration<double, std::milli>(*d).count());
        }
        loop.run(adapter->stop());

        const double p50 = percentile(delays, 0.50);
        const double p99 = percentile(delays, 0.99);
        const double worst = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
        g_worst_p99 = std::max(g_worst_p99, p99);
        state.counters["acked"] = static_cast<double>(delays.size());
        state.counters["delivered"] = delivered.load();
        state.counters["p50_ms"] = p50;
        state.counters["p99_ms"] = p99;
        state.counters["max_ms"] = worst;
        // The percentiles cover only the messages that were acknowledged, so a lost one would not
        // show in them; comparing the counts makes it fail the run.
        if (delays.size() != ids.size() || !fake.problems().empty()) state.SkipWithError("acknowledgements missing or malformed");
    }
}
// One iteration already holds the 2,500 messages. Real time is used because this thread mostly
// sleeps between pushes.
BENCHMARK(BM_DingTalkCallbackAck)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A home of its own: the channel reads im.dingtalk from the user's configuration file.
    const auto home = std::filesystem::temp_directory_path() / ("dingtalk-bench-" + std::to_string(::getpid()));
    // Must exist, with the variables below set, before the benchmark creates the channel. The
    // process id in the name keeps simultaneous runs apart.
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::unsetenv("TOVALIN_PACKAGED");

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("goal: acknowledgement delay p99 %.2f ms at %d messages/s (goal < %.0f ms): %s\n", g_worst_p99, kRate,
                kGoalP99Ms, g_worst_p99 < kGoalP99Ms ? "met" : "MISSED");
    std::error_code ec;
    // The error_code form does not throw for a file that cannot be removed, so cleanup cannot hide
    // the printed result.
    std::filesystem::remove_all(home, ec);
    return 0;
}
