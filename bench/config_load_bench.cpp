// The gateway reloads the configuration on every channel message, so a load (read config.json, merge,
// validate) must stay cheap for a realistic few-kilobyte file; reads from other threads must be cheaper
// still. Goal: load under 1 ms, a section read under 10 us (medians of the repetitions).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "middleware/config/config_manager.h"
#include "utils/text.h"

namespace {

namespace fs = std::filesystem;
using tovalin::config::ConfigManager;
using tovalin::config::ordered_json;

struct BenchHome {
    fs::path root;
    fs::path config;

    BenchHome() {
        std::random_device rd;
        root = fs::temp_directory_path() / ("tovalin-bench-" + std::to_string(rd()));
        fs::create_directories(root / "tovalin_r");
        ::setenv("HOME", root.c_str(), 1);
        config = root / "tovalin_r" / "config.json";

        ordered_json user = ConfigManager::default_user_config();
        for (int i = 0; i < 8; ++i) {
            user["llm"]["profiles"]["profile-" + std::to_string(i)] = {
                {"model", "openai/gpt-4o-" + std::to_string(i)},
                {"api_key", "sk-" + std::string(48, 'x')},
                {"base_url", "https://api.example.invalid/v1"},
                {"extra_headers", {{"X-Title", "Tovalin-R"}}},
                {"context_window", 128000},
                {"max_tokens", 8192}};
        }
        user["llm"]["active_profile"] = "profile-3";
        for (int i = 0; i < 20; ++i) user["env"]["VAR_" + std::to_string(i)] = std::string(32, 'v');
        std::ofstream(config) << tovalin::utils::json_file_text(user);
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

BenchHome& bench_home() {
    static BenchHome home;
    return home;
}

void BM_Load(benchmark::State& state) {
    ConfigManager m(bench_home().config);
    for (auto _ : state) benchmark::DoNotOptimize(m.load());
    state.SetLabel(std::to_string(fs::file_size(bench_home().config)) + " bytes");
}
BENCHMARK(BM_Load);

void BM_ReadActiveProfile(benchmark::State& state) {
    ConfigManager m(bench_home().config);
    m.load();
    for (auto _ : state) benchmark::DoNotOptimize(m.llm().current()->input_budget());
}
BENCHMARK(BM_ReadActiveProfile)->Threads(1)->Threads(4);

void BM_SetWithoutSave(benchmark::State& state) {
    ConfigManager m(bench_home().config);
    m.load();
    int i = 0;
    // Appended rather than prefixed ("l" + ...): GCC 12 flags the inlined insert at the front (-Wrestrict).
    for (auto _ : state) m.set("app.language", std::string("l").append(std::to_string(++i % 7)), false);
}
BENCHMARK(BM_SetWithoutSave);

}  // namespace

int main(int argc, char** argv) {
    return tovalin::bench::run_with_goals(
        argc, argv,
        {{"load config.json", "BM_Load", "", 0, 1.0}, {"set a value without saving", "BM_SetWithoutSave", ""}},
        [](const tovalin::bench::GoalReporter& report) {
            // The library's wall time per iteration of a threaded run is the run's time over the reads of
            // all its threads; one read takes that times the threads.
            for (const int threads : {1, 4}) {
                const auto m = report.medians("BM_ReadActiveProfile/threads:" + std::to_string(threads));
                if (!m.measured) continue;
                tovalin::bench::print_bound_line("read the active profile, " + std::to_string(threads) + " thread(s)",
                                                 "BM_ReadActiveProfile", m.wall_ms * threads * 1e3, "us", 10);
            }
        });
}
