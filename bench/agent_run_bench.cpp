// The agent's own cost per model call in a ten-step planned run: run events, run state, prompts, the
// context manager's assembly, appends, tool-result persistence and block log, with an instant skill
// gateway and the fake OpenAI-compatible server on 127.0.0.1 answering from a queue.
// BM_AgentTenStepRun reports the mean time per model call of a whole run. Two baselines of one call to
// the same server, same body: BM_BareModelCall through the project's own LLM client, and
// BM_CurlLoopbackCall a bare libcurl request on a kept connection (the floor any client stands on).
// Goal: the agent's own cost, its time per call less the project client's call, under 1 ms per call;
// the closing lines also give both sides' medians against each baseline and the ratios, so that the
// client's own overhead above a bare request shows too.
// Both run with a model that answers at once (argument 0) and with one that takes 5 ms per reply
// (argument 5, a fraction of any real model's time; the run's closing stream still comes at once):
// the session's files are written beside the run and waited for at its end, so the first shows the
// disk's share where nothing hides it, the second what a run costs once the model takes any time.
// cpu_per_call_us is the agent thread's CPU time.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cstdlib>
#include <fstream>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <curl/curl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_report.h"
#include "core/tovalin_r/tovalin_r_agent.h"
#include "middleware/config/config_manager.h"
#include "middleware/llm/llm_client.h"
#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "shared/chat/chat_manager.h"
#include "support/fake_llm_servers.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tovalin;
using namespace tovalin::agent;
using F = tovalin::test::FakeOpenAIServer;
using Json = nlohmann::ordered_json;

// Per model call, in microseconds, one entry per repetition: "agent/0", "client/5", "curl/0", ...
std::map<std::string, std::vector<double>> g_per_call_us;

constexpr int kSteps = 10;
constexpr int kCallsPerRun = 2 + kSteps * 3 + 1;  // intent, plan; per step two turns and a reflection; final

class InstantGateway : public SkillGatewayPort {
public:
    asio::awaitable<std::vector<skill::SkillManifest>> discover() override {
        skill::SkillManifest m;
        m.name = "worker";
        m.description = "Does the work";
        co_return std::vector<skill::SkillManifest>{m};
    }
    asio::awaitable<std::vector<skill::SkillManifest>> search(std::string, int, bool) override { co_return co_await discover(); }
    asio::awaitable<skill::SkillExecutionResponse> execute(std::string name, Json, std::optional<std::string>,
                                                          SkillStepCallback) override {
        skill::SkillExecutionResponse r;
        r.ok = true;
        r.status = skill::SkillStatus::SUCCESS;
        r.summary = "worked";
        r.output = std::string(2000, 'o');
        r.skill_name = name;
        co_return r;
    }
    asio::awaitable<std::optional<skill::Skill>> install(std::string) override { co_return std::nullopt; }
};

// A folder of its own for each benchmark's files.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

struct Env {
    tovalin::bench::TempBenchFolder home{"agent"};
    F server;
    std::unique_ptr<config::ConfigManager> config;
    std::shared_ptr<llm::LLMClient> llm;
    std::shared_ptr<storage::DatabaseManager> db = std::make_shared<storage::DatabaseManager>();
    std::vector<std::string> sessions;

    Env() {
        Json profile{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", server.base_url()}, {"timeout", 5}};
        fs::create_directories(home.path() / "cfg");
        write_text(home.path() / "cfg" / "config.json",
                                  Json{{"llm", {{"active_profile", "test"}, {"profiles", {{"test", profile}}}}}}.dump());
        config = std::make_unique<config::ConfigManager>(home.path() / "cfg" / "config.json");
        config->load();
        llm = std::make_shared<llm::LLMClient>(config.get());
        fs::create_directories(home.path() / "db");
        db->init(storage::db_url_from_path(home.path() / "db" / "t.db"));
        storage::create_tables(db->engine());
        chat::ChatManager::initialize(db);
        // The runs' sessions are stored first, as the window does before it starts a run: the transcript's
        // rows refer to them.
        for (int i = 0; i < 4; ++i) sessions.push_back(chat::ChatManager::create_session("bench " + std::to_string(i)).id);
    }
    ~Env() { chat::ChatManager::initialize(); }

    // Queues a completion the server sends after `latency`.
    void reply(Json completion, std::chrono::milliseconds latency) {
        auto scripted = tovalin::test::ScriptedReply::json(std::move(completion));
        scripted.delay = latency;
        server.enqueue(std::move(scripted));
    }
    void reply_text(std::string text, std::chrono::milliseconds latency) {
        reply(F::completion(std::move(text), {}, "stop"), latency);
    }

    void script_run(std::chrono::milliseconds latency) {
        reply_text(Json{{"mode", "agentic"}, {"task", "the task"}}.dump(), latency);
        Json steps = Json::array();
        for (int i = 1; i <= kSteps; ++i)
            steps.push_back(Json{{"step_id", i}, {"action", "step " + std::to_string(i)}, {"skill_name", "worker"}});
        reply_text(Json{{"goal", "g"}, {"steps", steps}}.dump(), latency);
        for (int i = 1; i <= kSteps; ++i) {
            Json args{{"skill_name", "worker"}, {"request", "part " + std::to_string(i)}};
            reply(F::completion(std::nullopt, {Json{{"id", "c" + std::to_string(i)}, {"name", "execute_skill"}, {"arguments", args.dump()}}},
                                "tool_calls"),
                  latency);
            reply_text("Final Answer: step " + std::to_string(i) + " done", latency);
            reply_text(Json{{"decision", "continue"}, {"reason", "ok"}, {"completed_step_id", i}}.dump(), latency);
        }
        server.reply_stream({F::text_chunk("All "), F::text_chunk("done."), F::finish_chunk("stop")});
    }
};

double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void BM_AgentTenStepRun(benchmark::State& state) {
    const std::chrono::milliseconds latency{state.range(0)};
    Env env;
    TovalinRAgentOptions options;
    options.skill_gateway = std::make_shared<InstantGateway>();
    options.llm = env.llm;
    options.context_options.context_dir = env.home.path() / "context";
    options.probe.search_path = "";
    options.probe.cwd = env.home.path();
    options.max_iterations = [] { return 100; };
    TovalinRAgent agent(std::move(options));
    std::int64_t events = 0;
    int run = 0;
    std::chrono::steady_clock::duration total{};
    double cpu_us = 0;
    std::chrono::steady_clock::duration to_answer{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_cpu_us();
        env.script_run(latency);
        asio::io_context io;
        RunEventSink sink = [&events, &to_answer, start](Event event) -> asio::awaitable<void> {
            ++events;
            if (event.value("type", "") == "RUN_FINISHED") to_answer += std::chrono::steady_clock::now() - start;
            co_return;
        };
        auto done = asio::co_spawn(io, agent.reply_stream(env.sessions[static_cast<std::size_t>(run++ % 4)], "do the ten steps", sink),
                                   asio::use_future);
        io.run();
        done.get();
        total += std::chrono::steady_clock::now() - start;
        cpu_us += thread_cpu_us() - cpu_start;
    }
    const double calls = static_cast<double>(state.iterations()) * kCallsPerRun;
    state.counters["per_call_us"] = std::chrono::duration<double, std::micro>(total).count() / calls;
    g_per_call_us["agent/" + std::to_string(state.range(0))].push_back(state.counters["per_call_us"]);
    state.counters["cpu_per_call_us"] = cpu_us / calls;
    // Until the user has the whole answer; the run then waits for its files to be on disk.
    state.counters["to_answer_per_call_us"] = std::chrono::duration<double, std::micro>(to_answer).count() / calls;
    state.counters["events_per_run"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AgentTenStepRun)->Unit(benchmark::kMillisecond)->Iterations(20)->Arg(0)->Arg(5);

// The client's own fitting of each request of a run to the model's window (it counts the tokens of the
// whole conversation and the tool schemas on every call): part of every model call, not of the agent.
void BM_ClientRequestFitPerCall(benchmark::State& state) {
    Env env;
    TovalinRAgentOptions options;
    options.skill_gateway = std::make_shared<InstantGateway>();
    options.llm = env.llm;
    options.context_options.context_dir = env.home.path() / "context";
    options.probe.search_path = "";
    options.probe.cwd = env.home.path();
    options.max_iterations = [] { return 100; };
    TovalinRAgent agent(std::move(options));
    env.script_run(std::chrono::milliseconds(0));
    {
        asio::io_context io;
        RunEventSink sink = [](Event) -> asio::awaitable<void> { co_return; };
        auto done = asio::co_spawn(io, agent.reply_stream(env.sessions[0], "do the ten steps", sink), asio::use_future);
        io.run();
        done.get();
    }
    const auto bodies = env.server.bodies();
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& body : bodies) {
            Json tools = body.contains("tools") ? body["tools"] : Json(nullptr);
            benchmark::DoNotOptimize(env.llm->build_request(body["messages"], tools, Json::object(), false));
        }
        total += std::chrono::steady_clock::now() - start;
    }
    state.counters["per_call_us"] = std::chrono::duration<double, std::micro>(total).count() /
                                    (static_cast<double>(state.iterations()) * static_cast<double>(bodies.size()));
}
BENCHMARK(BM_ClientRequestFitPerCall)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BareModelCall(benchmark::State& state) {
    const std::chrono::milliseconds latency{state.range(0)};
    Env env;
    Json messages = Json::array({Json{{"role", "user"}, {"content", std::string(2000, 'x')}}});
    double cpu_us = 0;
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_cpu_us();
        env.reply_text("Final Answer: done", latency);
        asio::io_context io;
        auto done = asio::co_spawn(io, env.llm->async_chat(messages), asio::use_future);
        io.run();
        done.get();
        cpu_us += thread_cpu_us() - cpu_start;
        total += std::chrono::steady_clock::now() - start;
    }
    state.counters["cpu_per_call_us"] = cpu_us / static_cast<double>(state.iterations());
    g_per_call_us["client/" + std::to_string(state.range(0))].push_back(
        std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BareModelCall)->Unit(benchmark::kMicrosecond)->Iterations(200)->Arg(0)->Arg(5);

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// The same request as BM_BareModelCall's (a chat completion with the same message, answered the same
// way) sent by libcurl alone on one kept connection: no client, no JSON parsing of the answer.
void BM_CurlLoopbackCall(benchmark::State& state) {
    const std::chrono::milliseconds latency{state.range(0)};
    Env env;
    const std::string url = env.server.base_url() + "/chat/completions";
    const std::string body =
        Json{{"model", "fake-model"},
             {"messages", Json::array({Json{{"role", "user"}, {"content", std::string(2000, 'x')}}})}}
            .dump();
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer sk-test");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        env.reply_text("Final Answer: done", latency);
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK || curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
            status != 200) {
            state.SkipWithError("the loopback request failed");
            break;
        }
        total += std::chrono::steady_clock::now() - start;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (state.iterations() > 0) {
        g_per_call_us["curl/" + std::to_string(state.range(0))].push_back(
            std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(state.iterations()));
    }
}
BENCHMARK(BM_CurlLoopbackCall)->Unit(benchmark::kMicrosecond)->Iterations(200)->Arg(0)->Arg(5);

}  // namespace

int main(int argc, char** argv) {
    // Whatever the process writes by default (logs, traces) goes to a throw-away home, never the user's.
    static tovalin::bench::TempBenchFolder process_home("agent");
    setenv("HOME", process_home.path().c_str(), 1);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    tovalin::bench::initialize_repeated(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    {
        // The client's first request loads the token encoding (about 0.1 s, once per process): without
        // this, whichever repetition happens to run first would carry it, on either side.
        Env env;
        benchmark::DoNotOptimize(env.llm->build_request(
            Json::array({Json{{"role", "user"}, {"content", "warm up"}}}), Json(nullptr), Json::object(), false));
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Medians over the repetitions, per model call.
    using tovalin::bench::median;
    using tovalin::bench::print_goal_line;
    std::printf("\nper model call, medians of the repetitions (load average at end: %s):\n",
                tovalin::bench::load_average().c_str());
    for (const std::string model : {"0", "5"}) {
        const auto& agent = g_per_call_us["agent/" + model];
        const auto& client = g_per_call_us["client/" + model];
        const auto& curl = g_per_call_us["curl/" + model];
        if (agent.empty() || client.empty() || curl.empty()) continue;
        const std::string when = "model answering in " + model + " ms";
        print_goal_line("project LLM client vs bare curl, " + when, "client", median(client), "curl", median(curl),
                        "us", 0);
        print_goal_line("agent run vs project LLM client, " + when, "agent", median(agent), "client",
                        median(client), "us", 0);
        print_goal_line("agent run vs bare curl, " + when, "agent", median(agent), "curl", median(curl), "us", 0);
        const double own = median(agent) - median(client);
        std::printf("agent's own cost per call, %s: agent median %.1f us - client median %.1f us = %.1f us "
                    "(goal < 1000 us): %s; above bare curl: %.1f us\n",
                    when.c_str(), median(agent), median(client), own, own < 1000 ? "met" : "MISSED",
                    median(agent) - median(curl));
    }
    curl_global_cleanup();
    return 0;
}
