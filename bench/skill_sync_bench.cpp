// The skills folder of a first start: the 9 shipped skills and the 200 workspace skills of a source
// checkout (built as startup_bench builds them) copied into an empty skills folder, then the listing,
// the rows and the alignment of the whole initialisation. Each side against the former copy (every
// skill's folder removed, then copied by std::filesystem::copy) of the same trees in the same run; a
// second start, where nothing is copied, is shown for information.
//
//   build/release/bench/skill_sync_bench
//
// Each iteration works on a new skills folder and a new database made outside the timed part (the
// folders of the one before are removed there too). Logging goes to a log file on the logger's own
// thread, as in the program.
//
// Goals (medians of the repetitions, wall time): the copy of the 209 skills at most 0.6x the former
// copy; the whole first-start initialisation at most 0.8x the same initialisation with the former copy.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_report.h"
#include "core/skill/skill_initializer.h"
#include "core/skill/skill_store.h"
#include "middleware/storage/database.h"
#include "utils/logger.h"

namespace {

using namespace tovalin;
namespace fs = std::filesystem;

constexpr int kWorkspaceSkills = 200;
constexpr std::size_t kShippedSkills = 9;

template <typename T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return result.get();
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A source checkout with `skills` workspace skills, as startup_bench makes it.
void prepare_checkout(const fs::path& checkout, int skills) {
    write(checkout / ".git" / "HEAD", "ref: refs/heads/main\n");
    for (int i = 0; i < skills; ++i) {
        const std::string name = "workspace-skill-" + std::to_string(i);
        const fs::path dir = checkout / "workspace" / "skills" / name;
        write(dir / "SKILL.md", "---\nname: " + name + "\ndescription: Workspace skill number " + std::to_string(i) +
                                    "\n---\n# " + name + "\n\nDo the thing.\n");
        write(dir / "scripts" / "main.py", "print(" + std::to_string(i) + ")\n");
    }
}

struct World {
    bench::TempBenchFolder root{"skill-sync"};
    fs::path builtin;
    fs::path checkout;
    int next = 0;

    World() {
        builtin = bench::source_dir() / "resources" / "builtin" / "skills";
        checkout = root.path() / "checkout";
        prepare_checkout(checkout, kWorkspaceSkills);
        LoggerSetup setup;
        setup.log_dir = root.path() / "logs";
        setup_logger(setup);
    }

    // A new, empty place for one iteration: the skills folder and the database beside it.
    skill::SkillConfig fresh_config() {
        const fs::path run = root.path() / "runs" / std::to_string(next++);
        fs::create_directories(run);
        return skill::SkillConfig{.skills_dir = run / "skills",
                                  .builtin_skills_dir = builtin,
                                  .workspace_dir = run / "workspace",
                                  .db_path = run / "db" / "tovalin_r.db"};
    }
    void clear_runs() {
        std::error_code ec;
        fs::remove_all(root.path() / "runs", ec);
    }
};

World& world() {
    static World w;
    return w;
}

// The copy as the program made it before: the same decisions, then for each skill its folder
// removed and copied again by std::filesystem::copy.
std::vector<std::string> former_sync_folder(const fs::path& source, const fs::path& target, const std::string& label) {
    std::error_code ec;
    fs::create_directories(target);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(source, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        if (!entry.is_directory(ec)) continue;
        if (!fs::is_regular_file(entry.path() / "SKILL.md", ec)) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, std::string>> to_copy;
    for (const auto& name : names) {
        const fs::path dst = target / name;
        std::string reason;
        if (!fs::exists(dst, ec)) reason = "missing";
        else if (!fs::is_regular_file(dst / "SKILL.md", ec)) reason = "no_skill_md";
        else if (skill::skill_fingerprint(source / name) != skill::skill_fingerprint(dst)) reason = label + "_updated";
        if (!reason.empty()) to_copy.emplace_back(name, reason);
    }
    const auto log = get_logger("core.skill.skill_initializer");
    std::vector<std::string> copied;
    for (const auto& [name, reason] : to_copy) {
        const fs::path dst = target / name;
        fs::remove_all(dst);
        fs::copy(source / name, dst, fs::copy_options::recursive);
        SPDLOG_LOGGER_INFO(log, "Synced {} skill: {} \u2192 {} ({})", label, name, dst.string(), reason);
        copied.push_back(name);
    }
    return copied;
}

std::size_t former_sync(const skill::SkillConfig& config, const fs::path& workspace_skills) {
    return former_sync_folder(config.builtin_skills_dir, config.skills_dir, "builtin").size() +
           former_sync_folder(workspace_skills, config.skills_dir, "workspace").size();
}

// The store of a start without an embedding service: files, rows and the vector table.
std::shared_ptr<skill::SkillStore> make_store(const skill::SkillConfig& config) {
    // The process's one database manager keeps the first database it opened: each store here has its own.
    storage::DatabaseManager::instance()->reset();
    auto file = std::make_shared<skill::FileStorage>(config.skills_dir);
    file->init();
    std::shared_ptr<skill::DBStorage> db = skill::DBStorage::from_config(config);
    std::shared_ptr<skill::VectorStorage> vectors = skill::VectorStorage::from_config(config);
    return std::make_shared<skill::SkillStore>(file, db, vectors, nullptr);
}

constexpr std::size_t kAllSkills = kShippedSkills + kWorkspaceSkills;

// False (the benchmark stopped with the error) unless every skill was listed and got its row.
bool check_listing(benchmark::State& state, const nlohmann::ordered_json& result) {
    if (result.at("alignment").at("file_count").get<std::size_t>() == kAllSkills &&
        result.at("db_synced").get<std::size_t>() == kAllSkills)
        return true;
    state.SkipWithError(("unexpected result: " + result.dump()).c_str());
    return false;
}

// The copy alone, as the start-up's synchronisation makes it now.
void BM_SyncCopy(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        w.clear_runs();
        const auto config = w.fresh_config();
        skill::SkillInitializer init(config, w.checkout);
        state.ResumeTiming();
        const std::size_t copied = init.sync_builtin_skills().size() + init.sync_workspace_skills().size();
        if (copied != kAllSkills) {
            state.SkipWithError("wrong number of skills copied");
            break;
        }
    }
}
BENCHMARK(BM_SyncCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same copy the former way.
void BM_SyncCopyFormer(benchmark::State& state) {
    auto& w = world();
    const fs::path workspace_skills = w.checkout / "workspace" / "skills";
    for (auto _ : state) {
        state.PauseTiming();
        w.clear_runs();
        const auto config = w.fresh_config();
        state.ResumeTiming();
        if (former_sync(config, workspace_skills) != kAllSkills) {
            state.SkipWithError("wrong number of skills copied");
            break;
        }
    }
}
BENCHMARK(BM_SyncCopyFormer)->Unit(benchmark::kMillisecond)->UseRealTime();

// What follows the copy alone: the listing, the 209 rows, the alignment (no embedding service).
void BM_AlignAfterCopy(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        w.clear_runs();
        const auto config = w.fresh_config();
        skill::SkillInitializer init(config, w.checkout);
        init.sync_builtin_skills();
        init.sync_workspace_skills();
        std::shared_ptr<skill::SkillStore> store = make_store(config);
        state.ResumeTiming();
        if (!check_listing(state, run(init.initialize(store, false, false)))) break;
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AlignAfterCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole first start's initialisation.
void BM_FirstStart(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        w.clear_runs();
        const auto config = w.fresh_config();
        skill::SkillInitializer init(config, w.checkout);
        std::shared_ptr<skill::SkillStore> store = make_store(config);
        state.ResumeTiming();
        if (!check_listing(state, run(init.initialize(store)))) break;
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstStart)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the former copy in place of the synchronisations.
void BM_FirstStartFormer(benchmark::State& state) {
    auto& w = world();
    const fs::path workspace_skills = w.checkout / "workspace" / "skills";
    for (auto _ : state) {
        state.PauseTiming();
        w.clear_runs();
        const auto config = w.fresh_config();
        skill::SkillInitializer init(config, w.checkout);
        std::shared_ptr<skill::SkillStore> store = make_store(config);
        state.ResumeTiming();
        if (former_sync(config, workspace_skills) != kAllSkills) {
            state.SkipWithError("wrong number of skills copied");
            break;
        }
        if (!check_listing(state, run(init.initialize(store, false, false)))) break;
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstStartFormer)->Unit(benchmark::kMillisecond)->UseRealTime();

// A later start of a new process: every skill in place and in the database, nothing to copy (each
// user copy is compared with its source by its fingerprint), the loader's cache empty.
void BM_SecondStart(benchmark::State& state) {
    auto& w = world();
    static std::optional<skill::SkillConfig> config;
    for (auto _ : state) {
        state.PauseTiming();
        if (!config) {
            w.clear_runs();
            config.emplace(w.fresh_config());
            skill::SkillInitializer first(*config, w.checkout);
            std::shared_ptr<skill::SkillStore> store = make_store(*config);
            run(first.initialize(store));
        }
        skill::SkillInitializer init(*config, w.checkout);
        std::shared_ptr<skill::SkillStore> store = make_store(*config);
        state.ResumeTiming();
        const auto result = run(init.initialize(store));
        if (!result.at("builtin_synced").empty() || !result.at("workspace_synced").empty() ||
            result.at("alignment").at("file_count").get<std::size_t>() != kAllSkills) {
            state.SkipWithError(("unexpected result: " + result.dump()).c_str());
            break;
        }
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    // The other benchmarks clear the runs folder; the next repetition sets its own up again.
    config.reset();
}
BENCHMARK(BM_SecondStart)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<tovalin::bench::Goal> goals{
        {"copy of 209 skills vs std::filesystem::copy", "BM_SyncCopy", "BM_SyncCopyFormer", 0.6},
        {"first-start initialisation vs former copy", "BM_FirstStart", "BM_FirstStartFormer", 0.8},
        {"listing, rows and alignment after the copy", "BM_AlignAfterCopy", "", 0},
        {"second start (nothing to copy)", "BM_SecondStart", "", 0},
    };
    const int rc = tovalin::bench::run_with_goals(argc, argv, std::move(goals));
    tovalin::flush_logs();
    return rc;
}
