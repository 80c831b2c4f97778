// The WeCom channel's answer delay: message callbacks pushed by a fake smart-robot server on 127.0.0.1
// at 500 per second from 200 users, each answered at once by a stub through the channel (the adapter's
// send, which replies to the message over the same connection). Measured per message from the push to
// the server reading the reply frame. Goal: the 99th percentile under 50 ms.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/channels/wecom.h"
#include "support/im/wecom_fake.h"
#include "support/loop_thread.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace {

using namespace tovalin;
using namespace tovalin::im;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Compared with a strict less-than at the end of the run, so a p99 of exactly 50.0 prints as
// MISSED.
constexpr double kGoalP99Ms = 50.0;

// A home folder of the benchmark's own, so the configuration it writes is never the user's.
fs::path private_home() {
    // The static initialiser runs once: the first call creates the folder and redirects the
    // environment, later calls only return the path. The first call must therefore come before
    // anything that looks up the home folder.
    static const fs::path home = [] {
        // The process id keeps two runs at the same time out of each other's folder.
        const fs::path dir = fs::temp_directory_path() / ("wecom_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir / ".config");
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
        ::unsetenv("TOVALIN_PACKAGED");
        return dir;
    }();
    return home;
}

// Rounds p to the nearest zero-based rank without interpolating. With 2000 values, p = 99 gives
// 0.99 * 1999 + 0.5 = 1979.51, so index 1979, the 1980th smallest; p = 100 gives the maximum.
// Takes a copy because it sorts; no values give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void BM_WecomReplyDelay(benchmark::State& state) {
    constexpr int kMessages = 2'000, kUsers = 200;
    constexpr auto kSpacing = 2ms;  // 500 per second
    const fs::path home = private_home();
    setup_logger({.log_dir = home / "logs", .file_level = "INFO"});

    // Started before the configuration is written, because its URL goes into that file.
    test::WecomRobotServer robot;
    const auto config_path = config::g_config.user_config_path();
    fs::create_directories(config_path.parent_path());
    std::FILE* f = std::fopen(config_path.c_str(), "w");
    const std::string text = utils::json_dumps(ordered_json{
        {"im", {{"wecom", {{"bot_id", "bench-bot"}, {"secret", "bench-secret"}, {"ws_url", robot.url()}}}}}});
    std::fwrite(text.data(), 1, text.size(), f);
    // Closing flushes the JSON to disk before the adapter is initialised.
    std::fclose(f);

    test::LoopThread loop;
    auto adapter = std::make_shared<WecomAdapter>();
    // The stub: every message is answered at once, on the gateway loop, as the router would.
    std::weak_ptr<WecomAdapter> weak = adapter;
    // The adapter holds this handler, so a shared pointer in the capture would form a cycle and
    // keep the adapter alive after the reset below.
    adapter->on_message([weak, ex = loop.executor()](GatewayMessage m) {
        auto self = weak.lock();
        if (!self) return;
        ordered_json options = {{"sender_id", m.sender_id.str()}, {"chat_type", m.metadata.value("chat_type", "")}};
        // Detached, so the handler returns without waiting for the send. A send that throws goes
        // unreported here and shows up only as a reply missing from the count.
        boost::asio::co_spawn(ex, self->send_message(m.chat_id.str(), "ok", "text", std::move(options)),
                              boost::asio::detached);
    });
    ConnectionConfig config;
    config.channel_account = "wecom_main";
    config.channel_type = ChannelType::WECOM;
    loop.run(adapter->initialize(config, ConnectionMode::WEBSOCKET));
    loop.run(adapter->start());
    // Subscription and the health check below both come before the first push, which keeps
    // connection set-up out of the delays.
    if (!robot.wait_frame("aibot_subscribe", 1, 10s)) {
        state.SkipWithError("the receiver did not subscribe");
        return;
    }
    while (!loop.run(adapter->health_check())) std::this_thread::sleep_for(1ms);

    std::vector<double> delays;
    std::size_t answered = 0;
    for (auto _ : state) {
        std::map<std::string, std::chrono::steady_clock::time_point> pushed;
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < kMessages; ++i) {
            // Sleeps to an absolute schedule: message 500 is due 1 s after the start however late
            // earlier ones woke. After a late wake-up the overdue messages go out back to back,
            // which holds the average rate.
            std::this_thread::sleep_until(next);
            next += kSpacing;
            // Ids continue across iterations: a second one would start at bench-2000, so its
            // replies could not be mistaken for earlier ones.
            const std::string req_id = "bench-" + std::to_string(answered + static_cast<std::size_t>(i));
            // Taken before the push, so the cost of pushing counts towards the delay.
            const auto at = std::chrono::steady_clock::now();
            pushed[req_id] = at;
            robot.push_message({{"msgid", req_id},
                                {"msgtype", "text"},
                                {"text", {{"content", "message " + std::to_string(i)}}},
                                {"from", {{"userid", "user" + std::to_string(i % kUsers)}}},
                                {"chattype", "single"}},
                               req_id);
        }
        // A running total, since the wait below is given the count over all iterations.
        answered += kMessages;
        if (!robot.wait_frame("aibot_respond_msg", answered, 60s)) {
            state.SkipWithError("answers stopped arriving");
            return;
        }
        for (const auto& frame : robot.frames("aibot_respond_msg")) {
            const auto it = pushed.find(frame.frame["headers"]["req_id"].get<std::string>());
            // Skips replies to ids that this iteration did not push.
            if (it == pushed.end()) continue;
            delays.push_back(std::chrono::duration<double, std::milli>(frame.at - it->second).count());
        }
    }
    // The order matters: stopping the adapter needs a running loop, and the last owning pointer is
    // dropped through the loop before it ends.
    loop.run(adapter->stop());
    loop.call([&] { adapter.reset(); });
    loop.stop();

    const double p99 = percentile(delays, 99);
    state.counters["replies"] = static_cast<double>(delays.size());
    state.counters["p50_ms"] = percentile(delays, 50);
    state.counters["p99_ms"] = p99;
    state.counters["max_ms"] = percentile(delays, 100);
    std::printf("goal: reply-frame delay p99 %.2f ms < %.0f ms: %s\n", p99, kGoalP99Ms, p99 < kGoalP99Ms ? "met" : "MISSED");
}

// One iteration is the whole burst of 2000 messages, about 4 s. Real time is reported because this
// thread mostly sleeps while others do the work.
BENCHMARK(BM_WecomReplyDelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // Returns the folder already in use; the error code keeps a failed removal from throwing.
    fs::remove_all(private_home(), ec);
    return 0;
}
