// What the gateway adds to a personal WeChat message: 100 messages from the fake bot HTTP interface
// travel through the whole gateway (the WeChat channel's polling and typing, the router, the worker
// endpoint, the agent worker) to their answers at the bot interface's sendmessage, and the same agent
// answers 100 messages through process_with_agent alone, the two kinds taking turns message by message.
// Both paths use the real agent with the fake OpenAI-compatible server on 127.0.0.1 (two model calls per
// message) and the same SQLite history.
//
// Each message is timed on its own: from the getupdates reply that hands it out to the sendmessage that
// brings its answer (gateway), or around the process_with_agent call (direct). The fake bot interface
// answers an empty poll after 1 ms, so a message waits at most that long before it is handed out; that
// wait is not counted. Goal: the median gateway message takes at most 20 ms more than the median direct one.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "im/bridge_base.h"
#include "middleware/config/config_manager.h"
#include "middleware/im/gateway_starter.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "support/fake_llm_servers.h"
#include "support/fake_weixin_server.h"
#include "bench_report.h"
#include "utils/logger.h"
#include "utils/paths.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tovalin;
using F = test::FakeOpenAIServer;
using test::FakeWeixinServer;
using test::WeixinReply;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100;

// The bot interface's side: messages waiting to be handed out, and the answers that came back.
struct BotSide {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Json> pending;
    std::map<std::string, Clock::time_point> handed_out;  // message text -> when its poll was answered
    std::map<std::string, Clock::time_point> answered;    // answer text -> when it arrived
};

class DirectBridge : public im::IMBridgeBase {
public:
    explicit DirectBridge(im::IMBridgeOptions options) : IMBridgeBase("gateway", std::move(options)) {
        sessions_per_channel_ = true;
    }
    asio::awaitable<void> on_message(std::string, std::string, im::Json) override { co_return; }
    asio::awaitable<void> send_reply(std::string, std::string, im::Json) override { co_return; }
};

struct Env {
    FakeWeixinServer bot;
    F model;
    BotSide side;
    std::shared_ptr<storage::DatabaseManager> db = std::make_shared<storage::DatabaseManager>();
    std::shared_ptr<im::BridgeAgent> agent;
    std::shared_ptr<im::GatewayManager> manager;
    std::unique_ptr<DirectBridge> direct;
    std::vector<double> gateway_ms;
    std::vector<double> direct_ms;

    explicit Env(const fs::path& home) {
        const Json profile{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", model.base_url()}, {"timeout", 10}};
        const Json user{{"llm", {{"active_profile", "test"}, {"profiles", {{"test", profile}}}}},
                        {"gateway", {{"enabled", true}}},
                        {"im", {{"wechat", {{"enabled", true}, {"token", "bot-token"}, {"base_url", bot.base_url()}}}}}};
        fs::create_directories(utils::PathManager::get_config_file().parent_path());
        std::ofstream(utils::PathManager::get_config_file()) << user.dump(2);
        config::g_config.load();
        fs::create_directories(home / "db");
        db->init(storage::db_url_from_path(home / "db" / "tovalin_r.db"));
        storage::create_tables(db->engine());
        chat::ChatManager::initialize(db);
        agent = im::make_default_bridge_agent();

        bot.route(FakeWeixinServer::kGetUpdates, [this](const test::WeixinRequest&) {
            std::lock_guard lock(side.mutex);
            if (side.pending.empty()) {
                return WeixinReply::json({{"ret", 0}, {"msgs", Json::array()}}, 200, std::chrono::milliseconds(1));
            }
            Json message = std::move(side.pending.front());
            side.pending.pop_front();
            side.handed_out[message["item_list"][0]["text_item"]["text"].get<std::string>()] = Clock::now();
            return WeixinReply::json({{"ret", 0}, {"msgs", Json::array({message})}, {"get_updates_buf", "c"}});
        });
        bot.route(FakeWeixinServer::kSendMessage, [this](const test::WeixinRequest& request) {
            const auto body = request.json();
            std::lock_guard lock(side.mutex);
            side.answered[body["msg"]["item_list"][0]["text_item"]["text"].get<std::string>()] = Clock::now();
            side.changed.notify_all();
            return WeixinReply::json(Json::object());
        });

        im::GatewayManagerOptions options;
        options.websocket_port = 0;
        options.webhook_port = 0;
        options.token_file = home / "gw" / "gateway.token";
        options.worker.bridge.db = db;
        options.worker.bridge.agent_factory = [this] { return agent; };
        manager = std::make_shared<im::GatewayManager>(options);
        manager->start_in_background();
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!manager->is_running() && !manager->get_startup_error() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!manager->is_running()) {
            std::fprintf(stderr, "gateway did not start: %s\n", manager->get_startup_error().value_or("time-out").c_str());
            std::exit(1);
        }
        direct = std::make_unique<DirectBridge>(im::IMBridgeOptions{[this] { return agent; }, db});
    }

    ~Env() {
        manager->shutdown();
        manager.reset();
        direct.reset();
        agent.reset();
        chat::ChatManager::initialize();
    }

    void script_answer(int n) {
        model.reply_text(Json{{"mode", "direct"}, {"task", "answer"}}.dump());
        model.reply_stream({F::text_chunk("answer "), F::text_chunk(std::to_string(n)), F::finish_chunk("stop")});
    }
};

Env* g_env = nullptr;

// One message through the gateway; its time in ms, or a negative number when no answer came.
double gateway_message(Env& env, int n) {
    const std::string text = "question " + std::to_string(n);
    const std::string answer = "answer " + std::to_string(n);
    env.script_answer(n);
    std::unique_lock lock(env.side.mutex);
    env.side.pending.push_back(FakeWeixinServer::text_message("wx-bench", text, 1000 + n));
    if (!env.side.changed.wait_for(lock, std::chrono::seconds(30), [&] { return env.side.answered.count(answer) > 0; }))
        return -1;
    return std::chrono::duration<double, std::milli>(env.side.answered[answer] - env.side.handed_out[text]).count();
}

// One message through process_with_agent alone; its time in ms, or a negative number on a wrong answer.
double direct_message(Env& env, int n) {
    env.script_answer(n);
    asio::io_context io;
    const auto start = Clock::now();
    auto done = asio::co_spawn(io,
                               env.direct->process_with_agent("wx-direct", "question " + std::to_string(n), nullptr,
                                                              im::Json{{"channel", "wechat"}, {"account_id", "default"}}),
                               asio::use_future);
    io.run();
    const auto answer = done.get();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return answer == "answer " + std::to_string(n) ? ms : -1;
}

// The two paths take turns, message by message, so that both meet the same load of the machine: run
// one after the other, a busy spell during either phase alone decided the verdict.
void BM_GatewayBesideDirect(benchmark::State& state) {
    auto& env = *g_env;
    int n = 0;
    for (auto _ : state) {
        ++n;
        const double gateway = gateway_message(env, 2 * n);
        const double direct = direct_message(env, 2 * n + 1);
        if (gateway < 0 || direct < 0) {
            state.SkipWithError(gateway < 0 ? "no answer within 30 s" : "unexpected answer");
            return;
        }
        env.gateway_ms.push_back(gateway);
        env.direct_ms.push_back(direct);
        state.SetIterationTime((gateway - direct) / 1000.0 > 0 ? (gateway - direct) / 1000.0 : 0.0);
    }
}
BENCHMARK(BM_GatewayBesideDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kMessages);

}  // namespace

int main(int argc, char** argv) {
    static tovalin::bench::TempBenchFolder home("wechat");
    setenv("HOME", home.root.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Logging as the application sets it up: the queued file sink at INFO, no console.
    LoggerSetup logs;
    logs.log_dir = home.root / "logs";
    logs.enable_console = false;
    setup_logger(logs);
    int status = 0;
    {
        Env env(home.root);
        g_env = &env;
        benchmark::RunSpecifiedBenchmarks();
        const double gateway = tovalin::bench::median(env.gateway_ms);
        const double direct = tovalin::bench::median(env.direct_ms);
        const double added = gateway - direct;
        std::printf("\nmedian per message: gateway %.2f ms, process_with_agent %.2f ms (%zu and %zu messages)\n",
                    gateway, direct, env.gateway_ms.size(), env.direct_ms.size());
        // The spread shows a delay that strikes some messages only (a timer, a held acknowledgement).
        for (const auto& [name, values] : {std::pair{"gateway", &env.gateway_ms}, std::pair{"process_with_agent", &env.direct_ms}}) {
            std::vector<double> sorted = *values;
            std::sort(sorted.begin(), sorted.end());
            if (sorted.empty()) continue;
            auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))]; };
            std::printf("  %s: p10 %.2f, p50 %.2f, p90 %.2f, max %.2f ms\n", name, at(0.1), at(0.5), at(0.9), sorted.back());
        }
        const bool met = !env.gateway_ms.empty() && !env.direct_ms.empty() && added <= 20.0;
        std::printf("gateway adds %.2f ms per message at the median: %s (goal <= 20 ms)\n", added, met ? "met" : "MISSED");
        status = met ? 0 : 1;
        g_env = nullptr;
    }
    benchmark::Shutdown();
    return status;
}
