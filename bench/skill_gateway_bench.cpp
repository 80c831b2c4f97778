// Skill discovery and search over 1,000 installed skills: the folder listing of `discover`, a cold
// folder scan (first search of a fresh folder strategy), and a warm merged search (cached folders plus
// the nearest of 1,000 vectors of 1,024 dimensions).
//
//   build/release/bench/skill_gateway_bench
//
// Goals: a warm search under 10 ms; a cold scan under 200 ms (medians of the repetitions).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>


#include "bench_report.h"
#include "support/run_async.h"
#include "core/skill/embedding_generator.h"
#include "core/skill/local_db_recall.h"
#include "core/skill/local_file_recall.h"
#include "core/skill/multi_recall.h"
#include "core/skill/skill_gateway.h"
#include "core/skill/skill_store.h"
#include "middleware/llm/embedding_client.h"

namespace {

using namespace tovalin;
namespace fs = std::filesystem;

// Sets the number of folders made and also the hit count that the listing and folder-scan
// benchmarks expect; the goal titles in main spell out 1,000 as text and do not follow it.
constexpr int kSkills = 1000;
// Used both for the configured vector table and for the vectors drawn below, so stored and query
// vectors have the same length.
constexpr int kDimension = 1024;

using test::run_async;

// Draws from the caller's generator, so successive calls give different vectors while a fixed seed
// gives the same series on each run.
std::vector<float> random_vector(std::mt19937& rng) {
    std::normal_distribution<float> d;
    std::vector<float> v(kDimension);
    for (auto& x : v) x = d(rng);
    return v;
}

// Query embeddings without a service: the cost measured is the application's own.
class LocalEmbeddings : public llm::EmbeddingClient {
public:
    // The base class wants a configuration, but embed_query below answers without using the
    // address.
    LocalEmbeddings() : llm::EmbeddingClient(llm::EmbeddingClientConfig{.base_url = "http://unused"}) {}
    boost::asio::awaitable<std::vector<float>> embed_query(std::string) override {
        // The generator starts from the same seed on each call, so the query text has no influence
        // and each search looks for the same neighbours. Drawing the 1,024 numbers falls inside
        // the timed search.
        std::mt19937 rng(7);
        co_return random_vector(rng);
    }
};

struct Installed {
    fs::path root;
    skill::SkillConfig config;
    std::shared_ptr<skill::SkillStore> store;
};

// Builds the folder and the database on the first call and hands the same instance to every
// benchmark. Each benchmark calls it before its timing loop, so the setup is not measured,
// whichever benchmark a filter lets run first.
Installed& installed() {
    static Installed inst = [] {
        const auto root = fs::temp_directory_path() / ("tovalin-skill-bench-" + std::to_string(::getpid()));
        fs::remove_all(root);
        skill::SkillConfig config{.skills_dir = root / "skills",
                                  .builtin_skills_dir = root / "builtin",
                                  .workspace_dir = root / "workspace",
                                  .db_path = root / "db" / "tovalin_r.db",
                                  .embedding_dimension = kDimension};
        for (int i = 0; i < kSkills; ++i) {
            // Adding 10000 keeps every number at five digits: i = 0 gives skill-10000 and i = 999
            // gives skill-10999, so text order equals number order.
            const auto dir = config.skills_dir / ("skill-" + std::to_string(10000 + i));
            fs::create_directories(dir / "scripts");
            // The stream is a temporary that closes at the end of the statement, so the file is
            // complete before the store reads it.
            std::ofstream(dir / "SKILL.md") << "---\nname: skill-" << 10000 + i
                                            << "\ndescription: Skill number " << i
                                            << " that converts, summarises and files documents of many kinds\n"
                                               "metadata:\n  dependencies: [requests]\n---\n# Skill\n\n"
                                            << std::string(2000, 'x') << "\n";
            std::ofstream(dir / "scripts" / "main.py") << "print('hello')\n" << std::string(1000, '#') << "\n";
        }
        auto file = std::make_shared<skill::FileStorage>(config.skills_dir);
        file->init();
        std::shared_ptr<skill::DBStorage> db = skill::DBStorage::from_config(config);
        std::shared_ptr<skill::VectorStorage> vectors = skill::VectorStorage::from_config(config);
        auto store = std::make_shared<skill::SkillStore>(file, db, vectors, nullptr);
        std::mt19937 rng(1);
        // The database is new at this point, so the listing has to come from the folders written
        // above. Each skill then gets its row and a random vector under the same name, which
        // stands in for computing embeddings.
        for (const auto& [name, s] : store->list_all_skills()) {
            db->save(name, s);
            vectors->save(name, random_vector(rng));
        }
        return Installed{root, config, store};
    }();
    return inst;
}

void BM_DiscoverLocalOnly(benchmark::State& state) {
    auto& inst = installed();
    skill::SkillGateway gateway(inst.config, inst.store);
    for (auto _ : state) {
        auto manifests = run_async(gateway.discover("local_only"));
        if (manifests.size() != kSkills) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(manifests);
    }
}
BENCHMARK(BM_DiscoverLocalOnly)->Unit(benchmark::kMillisecond);

void BM_FolderScanCold(benchmark::State& state) {
    auto& inst = installed();
    for (auto _ : state) {
        // Made inside the timed loop so that each iteration starts with an empty cache of its own.
        // Cold refers to this object only: nothing here drops the operating system's file cache.
        skill::LocalFileRecall recall(inst.config.skills_dir);
        auto hits = run_async(recall.search("convert a document", 5, {}));
        // The limit passed is 5, yet all 1,000 skills are expected: this strategy returns its
        // whole ranking, and the cut to 5 shows only in the merged search of BM_SearchWarm.
        if (hits.size() != kSkills) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_FolderScanCold)->Unit(benchmark::kMillisecond);

void BM_SearchWarm(benchmark::State& state) {
    auto& inst = installed();
    auto multi = std::make_shared<skill::MultiRecall>();
    multi->add_recall(std::make_shared<skill::LocalFileRecall>(inst.config.skills_dir));
    multi->add_recall(std::make_shared<skill::LocalDbRecall>(inst.config.db_path, std::make_shared<LocalEmbeddings>()));
    skill::SkillGateway gateway(inst.config, inst.store, multi);
    // Without this untimed search the first iteration would include the folder scan that
    // BM_FolderScanCold measures.
    run_async(gateway.search("convert a document", 5));  // fills the folder cache
    for (auto _ : state) {
        auto manifests = run_async(gateway.search("convert a document", 5));
        if (manifests.size() != 5) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(manifests);
    }
}
BENCHMARK(BM_SearchWarm)->Unit(benchmark::kMillisecond);

// The vector half of a search alone: one kNN query over the 1,000 vectors.
void BM_VectorRecall(benchmark::State& state) {
    // Fetched first because it creates and fills the database that the recall below opens by path.
    auto& inst = installed();
    skill::LocalDbRecall recall(inst.config.db_path, std::make_shared<LocalEmbeddings>());
    for (auto _ : state) {
        auto hits = run_async(recall.search("convert a document", 5, {}));
        // Unlike the folder strategy, this one keeps to the limit it is given.
        if (hits.size() != 5) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_VectorRecall)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Only the rows with a number carry a goal, in milliseconds; the other two are shown for
    // information. The status is kept so that the removal below cannot change the exit code.
    const int status = tovalin::bench::run_with_goals(
        argc, argv,
        {{"discover, 1,000 skills", "BM_DiscoverLocalOnly", ""},
         {"cold folder scan, 1,000 skills", "BM_FolderScanCold", "", 0, 200.0},
         {"warm merged search", "BM_SearchWarm", "", 0, 10.0},
         {"vector recall, 1,000 vectors", "BM_VectorRecall", ""}});
    std::error_code ec;
    // The path is built again, in the same form as in installed(), because calling that function
    // here would create all the skills when a filter had run no benchmark. The error_code overload
    // reports a failed removal without throwing.
    fs::remove_all(fs::temp_directory_path() / ("tovalin-skill-bench-" + std::to_string(::getpid())), ec);
    return status;
}
