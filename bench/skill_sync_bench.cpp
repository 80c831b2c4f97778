// The skills folder of a first start: the 9 shipped skills and the 200 workspace skills of a source
// checkout (built as startup_bench builds them) copied into an empty skills folder, then the listing,
// the rows and the alignment of the whole initialisation, each against the former copy (every skill's
// folder removed, then copied by std::filesystem::copy) of the same trees in the same run; and a
// later start, where nothing is copied, against the former fingerprints of the same trees, and against
// the same start with the stamps of its skills removed (each compared by its fingerprint again).
//
//   build/release/bench/skill_sync_bench
//
// Each iteration works on a new skills folder and a new database made outside the timed part; the
// folders of a benchmark's iterations are removed before its next run, not between two iterations
// (the file system's work of a removal would fall into the next timed part). Logging goes to a log file on the logger's own
// thread, as in the program.
//
// Goals (medians of the repetitions, wall time): the copy of the 209 skills at most 0.9x the former
// copy (both spend most of their time in the file system creating the same folders and files); a
// second start at most 0.8x the former synchronisations before the same alignment. The whole first
// start against the former copy, and the listing after a copy alone, are shown for information: the
// listing is the same code on both sides.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench_report.h"
#include "support/run_async.h"
#include "workspace_checkout.h"
#include "core/skill/skill_initializer.h"
#include "core/skill/skill_store.h"
#include "middleware/storage/database.h"
#include "utils/digest.h"
#include "utils/logger.h"

namespace {

using namespace tovalin;
namespace fs = std::filesystem;

constexpr int kWorkspaceSkills = 200;
constexpr std::size_t kShippedSkills = 9;

using bench::prepare_checkout;
using test::run_async;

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

// A skill's fingerprint as the program took it before: each file's size by its own stat and its digest
// through a stream and a fresh megabyte block.
std::string former_sha256_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 unavailable");
    std::vector<char> block(1048576);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = in.gcount();
        if (got > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    return utils::to_hex(digest.data(), len);
}

skill::SkillFingerprint former_fingerprint(const fs::path& skill_dir) {
    skill::SkillFingerprint fp;
    std::error_code ec;
    const fs::path md = skill_dir / "SKILL.md";
    if (fs::is_regular_file(md, ec)) fp["SKILL.md"] = {fs::file_size(md), former_sha256_file(md)};
    const fs::path scripts = skill_dir / "scripts";
    if (fs::is_directory(scripts, ec)) {
        for (auto it = fs::recursive_directory_iterator(scripts, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            const std::string rel = it->path().lexically_relative(skill_dir).generic_string();
            fp[rel] = {fs::file_size(it->path()), former_sha256_file(it->path())};
        }
    }
    return fp;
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
        else if (former_fingerprint(source / name) != former_fingerprint(dst)) reason = label + "_updated";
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

// The copy alone, as the start-up's synchronisation makes it now, or (`former`) the former way.
void sync_copy(benchmark::State& state, bool former) {
    auto& w = world();
    const fs::path workspace_skills = w.checkout / "workspace" / "skills";
    w.clear_runs();
    for (auto _ : state) {
        state.PauseTiming();
        const auto config = w.fresh_config();
        skill::SkillInitializer init(config, w.checkout);
        state.ResumeTiming();
        const std::size_t copied = former ? former_sync(config, workspace_skills)
                                          : init.sync_builtin_skills().size() + init.sync_workspace_skills().size();
        if (copied != kAllSkills) {
            state.SkipWithError("wrong number of skills copied");
            break;
        }
    }
}

void BM_SyncCopy(benchmark::State& state) { sync_copy(state, false); }
BENCHMARK(BM_SyncCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncCopyFormer(benchmark::State& state) { sync_copy(state, true); }
BENCHMARK(BM_SyncCopyFormer)->Unit(benchmark::kMillisecond)->UseRealTime();

// What follows the copy alone: the listing, the 209 rows, the alignment (no embedding service).
void BM_AlignAfterCopy(benchmark::State& state) {
    auto& w = world();
    w.clear_runs();
    for (auto _ : state) {
        state.PauseTiming();
        const auto config = w.fresh_config();
        skill::SkillInitializer init(config, w.checkout);
        init.sync_builtin_skills();
        init.sync_workspace_skills();
        std::shared_ptr<skill::SkillStore> store = make_store(config);
        state.ResumeTiming();
        if (!check_listing(state, run_async(init.initialize(store, false, false)))) break;
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AlignAfterCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole first start's initialisation, or (`former`) the same with the former copy in place of the
// synchronisations.
void first_start(benchmark::State& state, bool former) {
    auto& w = world();
    const fs::path workspace_skills = w.checkout / "workspace" / "skills";
    w.clear_runs();
    for (auto _ : state) {
        state.PauseTiming();
        const auto config = w.fresh_config();
        skill::SkillInitializer init(config, w.checkout);
        std::shared_ptr<skill::SkillStore> store = make_store(config);
        state.ResumeTiming();
        if (former && former_sync(config, workspace_skills) != kAllSkills) {
            state.SkipWithError("wrong number of skills copied");
            break;
        }
        if (!check_listing(state, run_async(init.initialize(store, !former, !former)))) break;
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}

void BM_FirstStart(benchmark::State& state) { first_start(state, false); }
BENCHMARK(BM_FirstStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstStartFormer(benchmark::State& state) { first_start(state, true); }
BENCHMARK(BM_FirstStartFormer)->Unit(benchmark::kMillisecond)->UseRealTime();

// A later start of a new process: every skill in place and in the database, nothing to copy (each
// user copy is compared with its source by its fingerprint), the loader's cache empty. `former`: the
// synchronisations the former way (fingerprints and all), then the same alignment.
// `without_stamps`: the stamps the synchronisation keeps of the skills it found equal are removed before
// each start, so that every skill is compared by its fingerprint, as before the stamps.
void second_start(benchmark::State& state, bool former, bool without_stamps = false) {
    auto& w = world();
    const fs::path workspace_skills = w.checkout / "workspace" / "skills";
    w.clear_runs();
    const auto config = w.fresh_config();
    {
        skill::SkillInitializer first(config, w.checkout);
        std::shared_ptr<skill::SkillStore> store = make_store(config);
        run_async(first.initialize(store));
    }
    for (auto _ : state) {
        state.PauseTiming();
        skill::SkillInitializer init(config, w.checkout);
        std::shared_ptr<skill::SkillStore> store = make_store(config);
        if (without_stamps) fs::remove(config.db_path.parent_path() / "skill_sync_stamps.json");
        state.ResumeTiming();
        const std::size_t copied = former ? former_sync(config, workspace_skills) : 0;
        const auto result = run_async(init.initialize(store, !former, !former));
        if (copied != 0 || !result.at("builtin_synced").empty() || !result.at("workspace_synced").empty() ||
            result.at("alignment").at("file_count").get<std::size_t>() != kAllSkills) {
            state.SkipWithError(("unexpected result: " + result.dump()).c_str());
            break;
        }
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}

void BM_SecondStart(benchmark::State& state) { second_start(state, false); }
BENCHMARK(BM_SecondStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SecondStartFormer(benchmark::State& state) { second_start(state, true); }
BENCHMARK(BM_SecondStartFormer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same later start with its stamps removed before each: every skill compared by its fingerprint,
// as the program did before it kept stamps.
void BM_SecondStartWithoutStamps(benchmark::State& state) { second_start(state, false, true); }
BENCHMARK(BM_SecondStartWithoutStamps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<tovalin::bench::Goal> goals{
        {"copy of 209 skills vs std::filesystem::copy", "BM_SyncCopy", "BM_SyncCopyFormer", 0.9},
        {"second start vs former fingerprints", "BM_SecondStart", "BM_SecondStartFormer", 0.8},
        {"second start vs the same comparing every skill by its fingerprint (no stamps)", "BM_SecondStart",
         "BM_SecondStartWithoutStamps", 0},
        {"first-start initialisation vs former copy", "BM_FirstStart", "BM_FirstStartFormer", 0},
        {"listing, rows and alignment after the copy", "BM_AlignAfterCopy", "", 0},
    };
    const int rc = tovalin::bench::run_with_goals(argc, argv, std::move(goals));
    tovalin::flush_logs();
    return rc;
}
