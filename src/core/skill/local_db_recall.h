#pragma once
// The nearest skill vectors to the embedded query, from the skill vector table, on a vector store of
// its own that never creates the table.

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "core/skill/recall.h"

namespace tovalin::llm {
class EmbeddingClient;
}
namespace tovalin::storage {
class VectorStorage;
}

namespace tovalin::skill {

class LocalDbRecall : public BaseRecall {
public:
    LocalDbRecall(std::filesystem::path db_path, std::shared_ptr<llm::EmbeddingClient> embedding_client = nullptr);
    ~LocalDbRecall() override;
    // Over config.db_path with an embedding client from the loaded configuration.
    static std::unique_ptr<LocalDbRecall> from_config(const SkillConfig& config);

    std::string name() const override { return "local_db"; }
    boost::asio::awaitable<bool> is_available() override;
    // options: "min_score" (default 0.0, which keeps every hit). Failures answer an empty list.
    boost::asio::awaitable<std::vector<RecallCandidate>> search(std::string query, int k, nlohmann::json options) override;
    boost::asio::awaitable<nlohmann::json> get_stats() override;
    std::set<std::string> get_indexed_names();
    void close() override;

private:
    bool connect();

    std::filesystem::path db_path_;
    std::shared_ptr<llm::EmbeddingClient> client_;
    std::unique_ptr<storage::VectorStorage> store_;
    std::atomic<bool> reported_off_{false};
};

}  // namespace tovalin::skill
