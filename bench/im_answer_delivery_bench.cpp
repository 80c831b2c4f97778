// Answer delivery through the gateway: 200 senders write at once to a fake channel whose messages go
// through the router to one real agent worker (its agent answers at once; sessions and turns are stored
// in a real SQLite file), and back to the channel's send. A run's figure is the 99th percentile of the
// time from a message's arrival at the channel callback to the completion of its answer's send.
// Baseline: the worker alone. Measured: the same with 20 agents beside it that connect, take what they
// are given and leave without answering, over and over, so that the gateway keeps handing their messages
// on. Every sender must be answered exactly once in both (a run that misses one fails).
// Goal: the p99 with the reconnecting agents stays within 2 s of the worker alone (the hand-over after
// a lost connection is immediate; what remains is the worker's own queue). A third case has 20 senders
// write 10 messages each in a burst: each sender's answers must come in the order written (a run that
// reverses one fails), and the p99 stays within 2 s of the worker alone. A fourth case is the burst
// with a platform that refuses one send in ten (an HTTP 503): every answer still arrives, in order,
// tried again after the router's back-off; the p99 it adds to the same bursts without refusals stays
// within 2 s.
//
// Flood: each run takes 20 ms (a quick model); 20 senders write 5 messages each, one round every 50 ms,
// and one sender writes 300 texts of 60 KB in a burst just before them. The 20 senders' p99 (arrival to
// send) is set against the same 20 without the flood, in the same run. Goal: within 2 s (the agent takes
// the conversations in turn and caps the flooder's messages in hand; first in, first out, the 20 would
// wait behind every one of the flooder's runs).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench_report.h"

#include "core/tovalin_r/core/protocol/events.h"
#include "im/gateway/agent_worker.h"
#include "middleware/config/config_manager.h"
#include "middleware/im/gateway/gateway.h"
#include "middleware/im/gateway/router.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "support/im/fake_channel_adapter.h"
#include "support/loop_thread.h"
#include "support/ws_test_client.h"

namespace {

using namespace tovalin;
using namespace tovalin::im;
namespace asio = boost::asio;

agent::Json finished_with(const std::string& text) { return agent::Json{{"outputText", text}}; }

// How long each run takes in the flood cases (a quick model); 0 elsewhere.
std::atomic<int> g_run_ms{0};

// Answers at once, as a model that replies instantly would (after g_run_ms, when set), with the start of
// the message: a short answer, one send, whatever the message's length.
class InstantAgent : public BridgeAgent {
public:
    asio::awaitable<void> reply_stream(std::string session_id, std::string content, agent::RunEventSink sink) override {
        if (const int ms = g_run_ms.load(); ms > 0) {
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
            co_await pause.async_wait(asio::use_awaitable);
        }
        const std::string run = agent::new_run_id();
        auto started = agent::build_event(agent::AGUIEventType::RUN_STARTED, run, session_id);
        co_await sink(std::move(started));
        auto finished = agent::build_event(agent::AGUIEventType::RUN_FINISHED, run, session_id, finished_with("answer: " + content.substr(0, 64)));
        co_await sink(std::move(finished));
    }
};

struct Setup {
    bench::TempBenchFolder folder{"answer-delivery"};
    ChannelRegistry registry;
    test::LoopThread loop;
    std::shared_ptr<storage::DatabaseManager> db = std::make_shared<storage::DatabaseManager>();
    std::unique_ptr<config::ConfigManager> config;
    std::shared_ptr<Gateway> gateway;
    std::shared_ptr<GatewayAgentWorker> worker;

    explicit Setup(ordered_json account_values = ordered_json::object()) {
        test::FakeChannelAdapter::register_kind(registry, ChannelType::WECHAT);
        std::filesystem::create_directories(folder.path() / "db");
        std::filesystem::create_directories(folder.path() / "cfg");
        db->init(storage::db_url_from_path(folder.path() / "db" / "tovalin_r.db"));
        storage::create_tables(db->engine());
        auto user = config::ConfigManager::minimal_user_config();
        user["im"]["wechat"]["enabled"] = true;
        {
            std::FILE* out = std::fopen((folder.path() / "cfg" / "config.json").c_str(), "w");
            const std::string text = user.dump(2);
            std::fwrite(text.data(), 1, text.size(), out);
            std::fclose(out);
        }
        config = std::make_unique<config::ConfigManager>(folder.path() / "cfg" / "config.json");
        config->load();
        GatewayOptions o;
        o.websocket_port = 0;
        o.webhook_port = 0;
        o.registry = &registry;
        o.token_file = folder.path() / "gateway.token";
        gateway = std::make_shared<Gateway>(loop.executor(), o);
        set_gateway(gateway);
        loop.run(gateway->start());
        GatewayAgentWorkerOptions w;
        w.bridge.agent_factory = [] { return std::make_shared<InstantAgent>(); };
        w.bridge.db = db;
        w.auth_token = token();
        w.config = config.get();
        worker = std::make_shared<GatewayAgentWorker>("ws://127.0.0.1:" + std::to_string(port()), "agent_main", w);
        loop.run(worker->start());
        loop.run(gateway->startAccount("wechat_main", ChannelType::WECHAT, account_values, ConnectionMode::POLLING,
                                       PermissionDomain::NODE, ordered_json::object()));
    }
    ~Setup() {
        loop.run(worker->stop());
        loop.run(gateway->shutdown());
        set_gateway(nullptr);
        loop.call([&] {
            worker.reset();
            gateway.reset();
        });
        loop.stop();
    }
    std::uint16_t port() { return loop.call([&] { return gateway->websocket_port(); }); }
    std::string token() { return loop.call([&] { return gateway->auth_token(); }); }
    std::shared_ptr<test::FakeChannelAdapter> adapter() {
        return std::dynamic_pointer_cast<test::FakeChannelAdapter>(registry.get_adapter("wechat_main"));
    }
};

// Agents that connect, take what comes for a moment and leave without answering, until stopped.
class ReconnectingAgents {
public:
    ReconnectingAgents(std::uint16_t port, std::string token, int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, port, token, i] {
                const std::string source = "agent_storm_" + std::to_string(i);
                while (!stop_) {
                    test::WsTestClient client;
                    if (!client.connect(port)) continue;
                    client.send_json({{"type", "connect"}, {"source", source}, {"source_type", "agent"},
                                      {"metadata", {{"auth_token", token}}}});
                    if (!client.read_type("connect_ack", std::chrono::seconds(2))) continue;
                    ++connects_;
                    // Takes frames for up to 20 ms, then leaves: every other time without a close frame.
                    while (client.read_type("channel_message", std::chrono::milliseconds(5 + i % 15))) {
                    }
                    if (i % 2) client.abort();
                    else client.close();
                }
            });
        }
    }
    ~ReconnectingAgents() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    int connects() const { return connects_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> connects_{0};
    std::vector<std::thread> threads_;
};

// `per_sender` messages from each sender, written one right after the other (a burst); 200 in all.
// With `fail_every`, the channel refuses every n-th send as a passing error.
void deliver(benchmark::State& state, int reconnecting, int per_sender, int fail_every = 0) {
    constexpr int kMessages = 200, kEmitters = 4;
    const int senders = kMessages / per_sender;
    for (auto _ : state) {
        Setup setup(fail_every > 0 ? ordered_json{{"fail_every", fail_every}} : ordered_json::object());
        auto adapter = setup.adapter();
        std::unique_ptr<ReconnectingAgents> storm;
        if (reconnecting > 0) {
            storm = std::make_unique<ReconnectingAgents>(setup.port(), setup.token(), reconnecting);
            // The storm is under way before the senders write.
            while (storm->connects() < reconnecting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::mutex mutex;
        std::map<int, std::chrono::steady_clock::time_point> arrived;  // by message number
        std::vector<std::thread> emitters;
        for (int e = 0; e < kEmitters; ++e) {
            emitters.emplace_back([&, e] {
                for (int s = e; s < senders; s += kEmitters) {
                    const std::string chat = "user_" + std::to_string(s);
                    for (int k = 0; k < per_sender; ++k) {
                        const int i = s * per_sender + k;
                        {
                            std::lock_guard lock(mutex);
                            arrived[i] = std::chrono::steady_clock::now();
                        }
                        adapter->emit(chat, "message " + std::to_string(i), chat);
                    }
                }
            });
        }
        for (auto& t : emitters) t.join();
        const bool all = adapter->wait_for_sent(kMessages, std::chrono::seconds(120));
        if (storm) storm->stop();
        if (!all) {
            state.SkipWithError("a message was not answered");
            return;
        }
        std::map<std::string, int> last;  // the latest message number answered to each sender
        std::map<int, int> answers;
        std::vector<double> times;
        for (const auto& sent : adapter->sent()) {
            const std::string prefix = "answer: message ";
            const int i = sent.content.rfind(prefix, 0) == 0 ? std::atoi(sent.content.c_str() + prefix.size()) : -1;
            if (i < 0 || sent.chat_id != "user_" + std::to_string(i / per_sender)) {
                state.SkipWithError(("a sender got another answer: " + sent.content).c_str());
                return;
            }
            const auto previous = last.find(sent.chat_id);
            if (previous != last.end() && previous->second > i) {
                state.SkipWithError(("answers out of order for " + sent.chat_id).c_str());
                return;
            }
            last[sent.chat_id] = i;
            ++answers[i];
            times.push_back(std::chrono::duration<double>(sent.at - arrived.at(i)).count());
        }
        if (answers.size() != static_cast<std::size_t>(kMessages) || times.size() != static_cast<std::size_t>(kMessages)) {
            state.SkipWithError("a message was answered twice");
            return;
        }
        std::sort(times.begin(), times.end());
        const double p99 = times[static_cast<std::size_t>(0.99 * (times.size() - 1))];
        state.SetIterationTime(p99);
        state.counters["p99_ms"] = p99 * 1e3;
        state.counters["median_ms"] = bench::median(times) * 1e3;
        state.counters["storm_connects"] = storm ? storm->connects() : 0;
    }
}

void BM_AnswersBesideReconnectingAgents(benchmark::State& state) { deliver(state, 20, 1); }
void BM_AnswersThroughOneWorker(benchmark::State& state) { deliver(state, 0, 1); }
// Twenty senders write ten messages each in a burst: answered in the order written, within the goal.
void BM_BurstsOfTenFromTwentySenders(benchmark::State& state) { deliver(state, 0, 10); }
// The same bursts through a platform that refuses one send in ten: answered, in order, within the goal.
void BM_BurstsWithOneRefusalInTen(benchmark::State& state) { deliver(state, 0, 10, 10); }

BENCHMARK(BM_AnswersBesideReconnectingAgents)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_AnswersThroughOneWorker)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BurstsOfTenFromTwentySenders)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BurstsWithOneRefusalInTen)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The 20 senders' p99 from arrival to send, with one sender flooding beside them or not.
void flood(benchmark::State& state, bool flooding) {
    constexpr int kSenders = 20, kRounds = 5, kFlood = 300;
    g_run_ms = 20;
    for (auto _ : state) {
        Setup setup;
        auto adapter = setup.adapter();
        int expected = kSenders * kRounds;
        if (flooding) {
            const std::string big(60 * 1024, 'x');
            for (int i = 0; i < kFlood; ++i) adapter->emit("flooder", std::to_string(i) + " " + big, "flooder");
            expected += kFlood;
        }
        std::map<int, std::chrono::steady_clock::time_point> arrived;
        for (int r = 0; r < kRounds; ++r) {
            for (int s = 0; s < kSenders; ++s) {
                const int i = r * kSenders + s;
                const std::string chat = "user_" + std::to_string(s);
                arrived[i] = std::chrono::steady_clock::now();
                adapter->emit(chat, "message " + std::to_string(i), chat);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Every message gets one reply: an answer, or for the flooder past its cap a notice.
        if (!adapter->wait_for_sent(expected, std::chrono::seconds(300))) {
            g_run_ms = 0;
            state.SkipWithError("a message was not answered");
            return;
        }
        std::vector<double> times;
        int flood_answers = 0, flood_notices = 0;
        for (const auto& sent : adapter->sent()) {
            if (sent.chat_id == "flooder") {
                ++(sent.content == kTooManyWaitingReply ? flood_notices : flood_answers);
                continue;
            }
            const std::string prefix = "answer: message ";
            const int i = sent.content.rfind(prefix, 0) == 0 ? std::atoi(sent.content.c_str() + prefix.size()) : -1;
            if (i < 0 || sent.chat_id != "user_" + std::to_string(i % kSenders)) {
                g_run_ms = 0;
                state.SkipWithError(("a sender got another answer: " + sent.content.substr(0, 60)).c_str());
                return;
            }
            times.push_back(std::chrono::duration<double>(sent.at - arrived.at(i)).count());
        }
        if (times.size() != static_cast<std::size_t>(kSenders * kRounds)) {
            g_run_ms = 0;
            const std::string why = "the 20 senders got " + std::to_string(times.size()) + " answers for " +
                                    std::to_string(kSenders * kRounds) + " messages (the flooder " +
                                    std::to_string(flood_answers) + " answers, " + std::to_string(flood_notices) + " notices)";
            state.SkipWithError(why.c_str());
            return;
        }
        std::sort(times.begin(), times.end());
        const double p99 = times[static_cast<std::size_t>(0.99 * (times.size() - 1))];
        state.SetIterationTime(p99);
        state.counters["p99_ms"] = p99 * 1e3;
        state.counters["median_ms"] = bench::median(times) * 1e3;
        state.counters["flood_answers"] = flood_answers;
        state.counters["flood_notices"] = flood_notices;
    }
    g_run_ms = 0;
}

void BM_TwentySendersBesideAFlood(benchmark::State& state) { flood(state, true); }
void BM_TwentySendersAlone(benchmark::State& state) { flood(state, false); }

BENCHMARK(BM_TwentySendersBesideAFlood)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_TwentySendersAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return tovalin::bench::run_with_goals(
        argc, argv,
        {{"p99 arrival to send, 200 senders, 20 reconnecting agents beside the worker", "BM_AnswersBesideReconnectingAgents",
          "BM_AnswersThroughOneWorker", 0, 0, 2000},
         {"p99 arrival to send, 20 senders writing 10 each in a burst, answered in order", "BM_BurstsOfTenFromTwentySenders",
          "BM_AnswersThroughOneWorker", 0, 0, 2000},
         {"p99 arrival to send, the same bursts with one send in ten refused (503) and tried again, answered in order",
          "BM_BurstsWithOneRefusalInTen", "BM_BurstsOfTenFromTwentySenders", 0, 0, 2000},
         {"p99 arrival to send of 20 senders beside one sender flooding 300 texts of 60 KB", "BM_TwentySendersBesideAFlood",
          "BM_TwentySendersAlone", 0, 0, 2000}});
}
