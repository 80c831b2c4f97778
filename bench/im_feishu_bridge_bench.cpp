// What the Feishu bridge adds to a message: 200 messages pushed by the fake long connection travel
// through the receiver and the bridge (allow-list, session, agent run, the answer sent with a new client
// that fetches its own token) to their answers at the fake platform's send route; the same scripted
// agent then answers 200 messages through process_with_agent alone. Both use the same SQLite history.
//
// A bridge message is timed from its push to the arrival of its answer at the fake; a direct one around
// the process_with_agent call. Goal: the bridge adds at most 10 ms per message at the median.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/tovalin_r/core/protocol/events.h"
#include "im/feishu_bridge.h"
#include "middleware/config/config_manager.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "support/im/feishu_fake.h"
#include "support/im/feishu_ws_fake.h"
#include "bench_report.h"
#include "utils/logger.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tovalin;
using test::FeishuFake;
using test::FeishuWsFake;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Iteration count of both benchmarks, so the two medians rest on equally many samples.
constexpr int kMessages = 200;

// Answers every message at once with "answer: " and its text.
class ScriptedAgent : public im::BridgeAgent {
public:
    // Sends only the start and finish events, with the whole answer in outputText: "question 7"
    // becomes "answer: question 7". No model time enters either measurement, and the benchmarks
    // can check each answer against its question.
    asio::awaitable<void> reply_stream(std::string, std::string content, agent::RunEventSink sink) override {
        Json finished = Json::object();
        finished["outputText"] = "answer: " + content;
        auto started = agent::build_event(agent::AGUIEventType::RUN_STARTED, "run", "t");
        auto done = agent::build_event(agent::AGUIEventType::RUN_FINISHED, "run", "t", finished);
        co_await sink(started);
        co_await sink(done);
    }
};

// Makes the abstract bridge base concrete so that process_with_agent can be called without a
// platform. The two overrides do nothing because no message comes in or goes out through this
// class.
class DirectBridge : public im::IMBridgeBase {
public:
    explicit DirectBridge(im::IMBridgeOptions options) : IMBridgeBase("feishu", std::move(options)) {}
    asio::awaitable<void> on_message(std::string, std::string, im::Json) override { co_return; }
    asio::awaitable<void> send_reply(std::string, std::string, im::Json) override { co_return; }
};

// Everything both benchmarks share: the fakes, one database, one agent and the two bridges. The
// fakes and the database are declared before the bridges, so they outlive them.
struct Env {
    FeishuFake fake;
    FeishuWsFake ws;
    std::shared_ptr<storage::DatabaseManager> db = std::make_shared<storage::DatabaseManager>();
    std::shared_ptr<im::BridgeAgent> agent = std::make_shared<ScriptedAgent>();
    std::unique_ptr<im::FeishuBridge> bridge;
    std::unique_ptr<DirectBridge> direct;
    // Milliseconds per message, appended by the benchmarks and reduced to medians by main.
    std::vector<double> bridge_ms;
    std::vector<double> direct_ms;

    // HOME must already point at the bench folder, since the configuration file is written here.
    // The order matters: configuration, then database and tables, then the chat manager, and the
    // bridge last because it starts working at once.
    explicit Env(const fs::path& home) {
        // Puts the long connection's discovery on the fake platform's server, so the one base_url
        // leads the bridge to both the send route and the connection.
        ws.install_discovery(fake.server());
        Json user = config::ConfigManager::minimal_user_config();
        user["im"]["feishu"] = Json{{"app_id", FeishuFake::kAppId},
                                    {"app_secret", FeishuFake::kAppSecret},
                                    {"base_url", fake.base_url()},
                                    {"allowed_senders", Json::array({"ou_bench"})}};
        fs::create_directories(utils::PathManager::get_config_file().parent_path());
        // The unnamed stream closes at the end of this statement, so the file is complete when
        // load() reads it.
        std::ofstream(utils::PathManager::get_config_file()) << user.dump(2);
        config::g_config.load();
        fs::create_directories(home / "db");
        db->init(storage::db_url_from_path(home / "db" / "tovalin_r.db"));
        storage::create_tables(db->engine());
        chat::ChatManager::initialize(db);

        im::FeishuBridgeOptions options;
        // Captures this, so the Env must stay in place for as long as the bridge may ask for an
        // agent. Both bridges get the same instance.
        options.base.agent_factory = [this] { return agent; };
        options.base.db = db;
        options.receiver.base_url = fake.base_url();
        options.workspace_dir = home / "workspace";
        bridge = std::make_unique<im::FeishuBridge>(options);
        bridge->start_in_background();
        // Without this wait the first message could be pushed before there is a connection to
        // carry it.
        if (!ws.wait_for_connections(1, std::chrono::seconds(30))) {
            std::fprintf(stderr, "the bridge did not connect\n");
            std::exit(1);
        }
        direct = std::make_unique<DirectBridge>(im::IMBridgeOptions{[this] { return agent; }, db});
    }

    // Stops the bridge before destroying it, while the fakes, the agent and the database are all
    // still alive; members are destroyed only after this body.
    ~Env() {
        bridge->stop_now();
        bridge.reset();
        direct.reset();
        chat::ChatManager::initialize();
    }
};

// Benchmark functions receive nothing but their State, so main hands them the Env through this
// pointer. It is valid only inside main's inner block.
Env* g_env = nullptr;

void BM_FeishuBridgeMessage(benchmark::State& state) {
    auto& env = *g_env;
    // Counts on from the answers already sent: if 200 are there, the first message of this run
    // waits for number 201. Only one message is under way at a time, so the newest answer belongs
    // to it.
    std::size_t n = env.fake.sent().size();
    for (auto _ : state) {
        ++n;
        const std::string text = "question " + std::to_string(n);
        const auto start = Clock::now();
        // The content is itself a JSON text inside the event, hence the inner dump. The message
        // goes out in one part, from the one sender on the allow-list.
        env.ws.push_message({{"content", utils::json_dumps(Json{{"text", text}})}, {"chat_id", "oc_bench"}, {"chat_type", "p2p"}},
                            1, "ou_bench");
        if (!env.fake.wait_for_sent(n, std::chrono::seconds(30))) {
            state.SkipWithError("no answer within 30 s");
            return;
        }
        // The clock is read before the answer is fetched and parsed, so the check is not part of
        // the time.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const auto sent = env.fake.sent().back();
        if (Json::parse(sent["content"].get<std::string>())["text"] != "answer: " + text) {
            state.SkipWithError(("unexpected answer: " + sent.dump()).c_str());
            return;
        }
        env.bridge_ms.push_back(ms);
        // Manual time is given in seconds: 8 ms is reported as 0.008.
        state.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK(BM_FeishuBridgeMessage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kMessages);

void BM_DirectProcessWithAgent(benchmark::State& state) {
    auto& env = *g_env;
    int n = 0;
    for (auto _ : state) {
        ++n;
        const std::string text = "question " + std::to_string(n);
        asio::io_context io;
        const auto start = Clock::now();
        // co_spawn only queues the coroutine; it runs inside io.run(), which returns when no work
        // is left. get() then yields the answer or rethrows what the coroutine threw. The
        // io_context is built before the clock starts and so is not counted.
        auto done = asio::co_spawn(io, env.direct->process_with_agent("ou_direct", text, nullptr, Json{{"source", "feishu"}}),
                                   asio::use_future);
        io.run();
        const auto answer = done.get();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (answer != "answer: " + text) {
            state.SkipWithError(("unexpected answer: " + answer).c_str());
            return;
        }
        env.direct_ms.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK(BM_DirectProcessWithAgent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kMessages);

}  // namespace

int main(int argc, char** argv) {
    static tovalin::bench::TempBenchFolder home("feishu-bridge");
    setenv("HOME", home.root.c_str(), 1);
    // Values inherited from the shell must not compete with the configuration file that Env
    // writes.
    for (const char* name : {"FEISHU_APP_ID", "FEISHU_APP_SECRET", "FEISHU_BASE_URL"}) unsetenv(name);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Logging as the application sets it up: the queued file sink at INFO, no console.
    LoggerSetup logs;
    logs.log_dir = home.root / "logs";
    logs.enable_console = false;
    setup_logger(logs);
    int status = 0;
    {
        // The block ends the Env, and with it the bridge, before the library shuts down and main
        // returns.
        Env env(home.root);
        g_env = &env;
        benchmark::RunSpecifiedBenchmarks();
        const double through_bridge = tovalin::bench::median(env.bridge_ms);
        const double direct = tovalin::bench::median(env.direct_ms);
        const double added = through_bridge - direct;
        std::printf("\nmedian per message: bridge %.2f ms, process_with_agent %.2f ms (%zu and %zu messages)\n",
                    through_bridge, direct, env.bridge_ms.size(), env.direct_ms.size());
        // A benchmark that was filtered out or failed at its first message leaves its list empty,
        // which counts as a miss. With medians of 8.0 and 1.5 ms the bridge adds 6.5 ms and the
        // goal is met.
        const bool met = !env.bridge_ms.empty() && !env.direct_ms.empty() && added <= 10.0;
        std::printf("the bridge adds %.2f ms per message at the median: %s (goal <= 10 ms)\n", added, met ? "met" : "MISSED");
        std::printf("token fetches: %d\n", env.fake.token_fetches());
        status = met ? 0 : 1;
        // Cleared before the Env goes out of scope, so the pointer never dangles.
        g_env = nullptr;
    }
    benchmark::Shutdown();
    return status;
}
