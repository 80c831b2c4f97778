/*
 * Embeds the query through the embedding client and looks up the nearest names in the vector
 * store. The store is opened on first need by connect(), which is_available(), search() and
 * get_indexed_names() share and which reuses a store that is ready. Failures while opening or
 * reading are logged and turned into false or an empty result, so callers cannot tell a failed
 * search from one without hits.
 */
#include "core/skill/local_db_recall.h"

#include <algorithm>

#include "middleware/llm/embedding_client.h"
#include "middleware/storage/vector_storage.h"
#include "utils/logger.h"

namespace tovalin::skill {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {
std::shared_ptr<spdlog::logger> local_db_log() { return get_logger("core.skill.recall.local_db"); }
}  // namespace

LocalDbRecall::LocalDbRecall(fs::path db_path, std::shared_ptr<llm::EmbeddingClient> embedding_client)
    : db_path_(std::move(db_path)), client_(std::move(embedding_client)) {}

LocalDbRecall::~LocalDbRecall() = default;

std::unique_ptr<LocalDbRecall> LocalDbRecall::from_config(const SkillConfig& config) {
    return std::make_unique<LocalDbRecall>(
        fs::path(config.db_path), std::make_shared<llm::EmbeddingClient>(llm::EmbeddingClientConfig::from_config()));
}

// The vector store guards its one connection itself, so any thread may use it; it is opened once.
bool LocalDbRecall::connect() {
    // A store that exists but is no longer ready falls through and is replaced by a new one.
    if (store_ && store_->is_ready()) return true;
    try {
        if (!storage::SQLITE_VEC_AVAILABLE()) {
            SPDLOG_LOGGER_ERROR(local_db_log(), "sqlite-vec not installed, cannot create embedding connection");
            return false;
        }
        // No dimension: the store reads the table the skill store made and never creates one.
        auto store = std::make_unique<storage::VectorStorage>(db_path_, std::nullopt);
        // The store stays in a local until it is ready, so a failed open leaves store_ as it was.
        store->init();
        if (!store->is_ready()) return false;
        store_ = std::move(store);
        SPDLOG_LOGGER_DEBUG(local_db_log(), "Opened vector connection to {}", db_path_.string());
        return true;
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(local_db_log(), "Failed to create SQLite connection with sqlite-vec: {}", e.what());
        return false;
    }
}

awaitable<bool> LocalDbRecall::is_available() {
    // Without an embedding service every search would fail: the strategy is off, and says so once.
    if (!client_ || client_->config().base_url.empty()) {
        // exchange returns the previous value, so only the first call logs, even when several run
        // at once.
        if (!reported_off_.exchange(true))
            SPDLOG_LOGGER_INFO(local_db_log(), "Local vector recall is off: no embedding service is configured");
        co_return false;
    }
    try {
        // Being available includes opening the store, so the first check has the side effect of
        // connecting.
        co_return connect();
    } catch (...) {
        co_return false;
    }
}

awaitable<std::vector<RecallCandidate>> LocalDbRecall::search(std::string query, int k, nlohmann::json options) {
    std::vector<RecallCandidate> hits;
    if (!client_) co_return hits;
    double min_score = 0.0;
    if (options.is_object() && options.contains("min_score") && options["min_score"].is_number())
        min_score = options["min_score"].get<double>();
    // Carries the message out of the handler, so the warning and the empty answer follow after it
    // has ended.
    std::string error;
    try {
        // The wait comes before connect(), so the store is checked after the suspension and
        // reopened if close() ran meanwhile.
        const auto vector = co_await client_->embed_query(std::move(query));
        if (!connect()) {
            SPDLOG_LOGGER_ERROR(local_db_log(), "Cannot search: failed to get database connection");
            co_return hits;
        }
        for (const auto& [name, similarity] : store_->search(vector, k)) {
            // Negative similarities are raised to 0.0 before the threshold: -0.2 is kept as 0.0
            // under the default min_score and dropped under 0.3.
            const double score = std::max(0.0, similarity);
            if (score < min_score) continue;
            // The table gives only a name and a similarity, so the description is left empty and
            // the skill pointer null.
            hits.push_back(RecallCandidate{name, "", "local", score, "embedding", nullptr, nlohmann::ordered_json::object()});
        }
        co_return hits;
    } catch (const std::exception& e) {
        error = e.what();
    }
    SPDLOG_LOGGER_WARN(local_db_log(), "Local search failed: {}", error);
    co_return std::vector<RecallCandidate>{};
}

std::set<std::string> LocalDbRecall::get_indexed_names() {
    if (!connect()) {
        SPDLOG_LOGGER_ERROR(local_db_log(), "Cannot get indexed names: failed to get database connection");
        return {};
    }
    try {
        return store_->list_names();
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(local_db_log(), "Cannot get indexed names: {}", e.what());
        return {};
    }
}

awaitable<nlohmann::json> LocalDbRecall::get_stats() {
    const bool available = co_await is_available();
    // embedding_ready says only that a client object exists; available also needs a base URL and
    // an opened store. Names are counted only when available, which spares a second failing
    // connect.
    co_return nlohmann::json{{"name", name()},
                             {"available", available},
                             {"db_path", db_path_.string()},
                             {"embedding_ready", client_ != nullptr},
                             {"indexed_count", available ? get_indexed_names().size() : 0}};
}

// Without a store this does nothing. The object stays usable, since the next connect() opens a new
// store.
void LocalDbRecall::close() {
    if (store_) store_->close();
    store_.reset();
}

}  // namespace tovalin::skill
