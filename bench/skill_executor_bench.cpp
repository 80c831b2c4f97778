// The skill executor's own cost per turn: prompt assembly (SKILL.md read, script and run-folder walks),
// history compaction, observation building, monitors and state updates, with the model and the tools
// replaced by instant stand-ins that answer a tool call every turn and 20 KB of tool output.
// Measured: the whole cost of turn 30 (the last, most loaded turn) and the mean over a 30-turn run.
// Goal: under 2 ms per turn, on the median of the repetitions. A run ends at the turn limit as a failed
// run ("Execution exceeded maximum turns"), which is what the stand-ins make it do.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_report.h"
#include "core/shared/policy_manager.h"
#include "core/skill/skill_executor.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tovalin::skill;
using Clock = std::chrono::steady_clock;

// Entry and exit of every stand-in call, in order: the gaps between them are the executor's own work.
struct Timing {
    std::vector<std::pair<Clock::time_point, Clock::time_point>> calls;  // chat, bridge, chat, bridge, ...
    int turn = 0;
    Clock::duration own{};  // the run's whole time minus the time inside the stand-ins
    std::string failure{};  // why the run did not go to the turn limit, when it did not
};

std::string big_output(int turn) {
    std::string out = "STDOUT: results for turn " + std::to_string(turn) + " https://site" + std::to_string(turn) +
                      ".example/page https://mirror" + std::to_string(turn) + ".example/doc\n";
    std::mt19937 rng(static_cast<unsigned>(turn));
    while (out.size() < 20000) out += "token_" + std::to_string(rng() % 5000) + " value/" + std::to_string(rng() % 97) + ".txt ";
    return out;
}

class InstantBridge : public ToolCallBridge {
public:
    explicit InstantBridge(Timing& t) : t_(t) {}
    asio::awaitable<SkillExecutionOutcome> execute(Skill, ordered_json call, fs::path, std::map<std::string, std::string>) override {
        const auto start = Clock::now();
        SkillExecutionOutcome o;
        o.success = true;
        const std::string name = call["function"]["name"];
        const std::string output = big_output(t_.turn);
        o.result = "[Executed 1 tool call(s)]\n" + output;
        o.operation_results = std::vector<ordered_json>{{{"index", 1}, {"tool", name}, {"args", ordered_json::object()}, {"result", output}}};
        t_.calls.emplace_back(start, Clock::now());
        co_return o;
    }

private:
    Timing& t_;
};

struct Fixture {
    fs::path root;
    Skill skill;
    Fixture() {
        std::random_device rd;
        root = fs::temp_directory_path() / ("tovalin-executor-bench-" + std::to_string(rd()));
        const fs::path dir = root / "skills" / "report-maker";
        fs::create_directories(dir / "scripts");
        std::ofstream(dir / "SKILL.md") << "---\nname: report_maker\ndescription: Builds reports.\n---\n" << std::string(4000, 'x');
        for (int i = 0; i < 10; ++i) std::ofstream(dir / "scripts" / ("step" + std::to_string(i) + ".py")) << "print(1)\n";
        for (int i = 0; i < 60; ++i) {
            fs::create_directories(root / "run" / ("d" + std::to_string(i % 6)));
            std::ofstream(root / "run" / ("d" + std::to_string(i % 6)) / ("out" + std::to_string(i) + ".txt")) << i;
        }
        skill.name = "report_maker";
        skill.description = "Builds reports.";
        skill.source_dir = dir.string();
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// One 30-turn run in which the model never finishes; answers the timing of the run.
Timing run_once(const Fixture& f) {
    Timing t;
    SkillExecutorOptions options;
    options.bridge_factory = [&t](const SkillConfig&, std::shared_ptr<PolicyManager>) { return std::make_unique<InstantBridge>(t); };
    options.chat = [&t](ordered_json, ordered_json, std::string) -> asio::awaitable<tovalin::llm::LLMResponse> {
        const auto start = Clock::now();
        ++t.turn;
        tovalin::llm::LLMResponse r;
        static const char* tools[] = {"read_file", "bash", "search_web"};
        const char* tool = tools[t.turn % 3];
        tovalin::llm::ToolCall call{"call_" + std::to_string(t.turn), tool,
                                    ordered_json{{"path", "f" + std::to_string(t.turn) + ".txt"},
                                                 {"query", "topic " + std::to_string(t.turn)}}};
        r.tool_calls.push_back(call);
        t.calls.emplace_back(start, Clock::now());
        co_return r;
    };
    SkillExecutor executor(SkillConfig{.workspace_dir = f.root / "run"}, nullptr, options);
    asio::io_context io;
    const auto begin = Clock::now();
    auto result = asio::co_spawn(io, executor.execute(f.skill, "write the report", ordered_json{{"request", "report"}},
                                                      f.root / "run"),
                                 asio::use_future);
    io.run();
    const auto end = Clock::now();
    const auto outcome = result.get().outcome;
    // The stand-in model never finishes, so the run must stop at the limit and say so, not earlier.
    const bool at_limit = outcome.error && outcome.error->find("exceeded maximum turns") != std::string::npos;
    if (t.turn != 30 || !at_limit || t.calls.size() != 60) {
        t.failure = "expected a run to the turn limit, got " + std::to_string(t.turn) + " turns and " +
                    std::to_string(t.calls.size()) + " calls: " + outcome.error.value_or("no error");
        return t;
    }
    t.own = end - begin;
    for (const auto& [in, out] : t.calls) t.own -= out - in;
    return t;
}

// Turn 30: from the end of turn 29's tool call to turn 30's model call (turn 29's bookkeeping and
// turn 30's assembly), plus from that reply to turn 30's tool call (handling the reply). Turn 29's
// bookkeeping stands in for turn 30's own, which follows the last tool call.
void BM_ExecutorTurn30(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        const Timing t = run_once(f);
        if (!t.failure.empty()) {
            state.SkipWithError(t.failure.c_str());
            break;
        }
        const auto& c = t.calls;  // 60 entries: chat/bridge per turn
        const auto turn30 = (c[58].first - c[57].second) + (c[59].first - c[58].second);
        state.SetIterationTime(std::chrono::duration<double>(turn30).count());
    }
}
BENCHMARK(BM_ExecutorTurn30)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ExecutorMeanTurn(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        const Timing t = run_once(f);
        if (!t.failure.empty()) {
            state.SkipWithError(t.failure.c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t.own).count() / 30.0);
    }
}
BENCHMARK(BM_ExecutorMeanTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    return tovalin::bench::run_with_goals(argc, argv,
                                          {{"executor's own cost of turn 30", "BM_ExecutorTurn30", "", 0, 2.0},
                                           {"executor's own cost per turn, 30-turn run", "BM_ExecutorMeanTurn", "", 0, 2.0}});
}
