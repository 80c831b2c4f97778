/*
 * Runs several recall strategies side by side and merges their hits into one ranked list. recall()
 * asks each strategy whether it is available, starts the searches of those that are, waits for
 * them all and hands the lists to merge_candidates() in strategy order. That order comes from
 * add_recall() and matters, since the earlier hit of a name usually stands. A strategy that fails
 * in its check or its search is dropped for that call and does not fail the others.
 */
#include "core/skill/multi_recall.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/skill/local_db_recall.h"
#include "core/skill/local_file_recall.h"
#include "core/skill/remote_recall.h"
#include "utils/logger.h"

namespace tovalin::skill {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
std::shared_ptr<spdlog::logger> multi_recall_log() { return get_logger("core.skill.recall.multi"); }
}  // namespace

MultiRecall::MultiRecall(std::vector<std::shared_ptr<BaseRecall>> recalls) : recalls_(std::move(recalls)) {}

// Adds files, then vectors, then remote, which sets their precedence in the merge. Strategies
// found unavailable here are not added, so they do not come back later by themselves.
awaitable<std::unique_ptr<MultiRecall>> MultiRecall::from_config(SkillConfig config) {
    auto multi = std::make_unique<MultiRecall>();
    std::shared_ptr<BaseRecall> files = LocalFileRecall::from_config(config);
    if (co_await files->is_available()) multi->add_recall(files);
    // Setting up the vector strategy may throw; the error is logged and the others are still used.
    try {
        std::shared_ptr<BaseRecall> vectors = LocalDbRecall::from_config(config);
        if (co_await vectors->is_available()) multi->add_recall(vectors);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(multi_recall_log(), "LocalDbRecall unavailable: {}", e.what());
    }
    // An empty pointer means there is no remote strategy to add.
    if (auto remote = co_await RemoteRecall::from_config(config)) multi->add_recall(std::move(remote));
    co_return multi;
}

void MultiRecall::add_recall(std::shared_ptr<BaseRecall> recall) { recalls_.push_back(std::move(recall)); }

bool MultiRecall::remove_recall(const std::string& name) {
    // Removes the first strategy of that name; a second one with the same name would stay.
    const auto it = std::find_if(recalls_.begin(), recalls_.end(), [&](const auto& r) { return r->name() == name; });
    if (it == recalls_.end()) return false;
    recalls_.erase(it);
    return true;
}

awaitable<std::vector<std::shared_ptr<BaseRecall>>> MultiRecall::get_available_recalls() {
    std::vector<std::shared_ptr<BaseRecall>> available;
    // Checks run one after another in list order, and an exception counts as not available.
    for (const auto& r : recalls_) {
        bool ok = false;
        try {
            ok = co_await r->is_available();
        } catch (const std::exception&) {
            ok = false;
        }
        if (ok) available.push_back(r);
    }
    co_return available;
}

// Joins the lists, one entry per name. The first hit of a name stands even if a later one scores
// higher, except that a local hit replaces a remote one. With x remote 0.9 in one list and x local
// 0.4 in a later one, the result holds x local 0.4.
std::vector<RecallCandidate> merge_candidates(std::vector<std::vector<RecallCandidate>> per_strategy, int k,
                                              const std::optional<std::string>& source_filter) {
    std::vector<RecallCandidate> merged;
    std::unordered_map<std::string, std::size_t> position;
    for (auto& hits : per_strategy) {
        for (auto& hit : hits) {
            // Filtering comes before the name check, so under a "remote" filter a local hit cannot
            // displace the remote one.
            if (source_filter && hit.source != *source_filter) continue;
            const auto it = position.find(hit.name);
            if (it == position.end()) {
                // The name is recorded before the hit is moved from, and as a position because
                // merged may reallocate.
                position.emplace(hit.name, merged.size());
                merged.push_back(std::move(hit));
            } else if (hit.source == "local" && merged[it->second].source == "remote") {
                // Replacing in place keeps the recorded positions valid.
                merged[it->second] = std::move(hit);
            }
        }
    }
    // Sorting must wait until the merge is done, since it breaks the recorded positions. Equal
    // scores keep the order in which the strategies gave them.
    std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    // A negative k means no limit, and 0 gives an empty list.
    if (k >= 0 && merged.size() > static_cast<std::size_t>(k)) merged.resize(static_cast<std::size_t>(k));
    return merged;
}

awaitable<std::vector<RecallCandidate>> MultiRecall::recall(std::string query, int k, std::optional<int> per_recall_k,
                                                            std::optional<std::string> source_filter,
                                                            nlohmann::json extra) {
    // Missing and 0 both fall back to k. Each strategy is asked for per_k hits, while k cuts the
    // merged list.
    const int per_k = per_recall_k && *per_recall_k != 0 ? *per_recall_k : k;
    const auto available = co_await get_available_recalls();
    if (available.empty()) {
        SPDLOG_LOGGER_WARN(multi_recall_log(), "[MULTI_RECALL] No available recall strategies");
        co_return std::vector<RecallCandidate>{};
    }

    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, available.front()->search(query, per_k, extra), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(available.size());
    // With the deferred token nothing runs yet; the searches start when the group below is
    // awaited. Each one gets its own copy of query and extra, so query is still whole for the log
    // line at the end.
    for (const auto& r : available) ops.push_back(asio::co_spawn(executor, r->search(query, per_k, extra), asio::deferred));
    // wait_for_all lets every search finish even when one fails, so the call takes about as long
    // as the slowest. errors and results follow the order of ops, so index i belongs to
    // available[i]; order holds the order of completion.
    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;

    // A failed strategy leaves its list empty here and so adds nothing to the merge.
    std::vector<std::vector<RecallCandidate>> per_strategy(available.size());
    for (std::size_t i = 0; i < available.size(); ++i) {
        if (errors[i]) {
            std::string what = "unknown error";
            // An exception_ptr can only be read by throwing it again. Anything not derived from
            // std::exception keeps the text "unknown error".
            try {
                std::rethrow_exception(errors[i]);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            SPDLOG_LOGGER_WARN(multi_recall_log(), "Recall '{}' failed: {}", available[i]->name(), what);
            SPDLOG_LOGGER_WARN(multi_recall_log(), "[MULTI_RECALL] Recall '{}' failed: {}", available[i]->name(), what);
            continue;
        }
        SPDLOG_LOGGER_DEBUG(multi_recall_log(), "[MULTI_RECALL] '{}' returned {} results", available[i]->name(), results[i].size());
        per_strategy[i] = std::move(results[i]);
    }

    auto merged = merge_candidates(std::move(per_strategy), k, source_filter);
    const auto locals = std::count_if(merged.begin(), merged.end(), [](const auto& c) { return c.source == "local"; });
    std::string names;
    for (const auto& r : available) names += (names.empty() ? "" : ", ") + r->name();
    // Both counts describe the list after the cut to k, and remote is whatever is not local.
    SPDLOG_LOGGER_INFO(multi_recall_log(), "[MULTI_RECALL] query='{}' \u2192 {} candidates (local={}, remote={}, strategies={})",
                       query, merged.size(), locals, static_cast<long>(merged.size()) - locals, "[" + names + "]");
    co_return merged;
}

awaitable<std::vector<RecallCandidate>> MultiRecall::search(std::string query, int k, std::optional<int> per_recall_k,
                                                            nlohmann::json extra) {
    // The filter is taken out of extra, so the strategies do not see it as an option of theirs. A
    // value that is not a string is removed too and filters nothing.
    std::optional<std::string> filter;
    if (extra.is_object() && extra.contains("source_filter")) {
        if (extra["source_filter"].is_string()) filter = extra["source_filter"].get<std::string>();
        extra.erase("source_filter");
    }
    co_return co_await recall(std::move(query), k, per_recall_k, std::move(filter), std::move(extra));
}

awaitable<nlohmann::json> MultiRecall::get_stats() {
    nlohmann::json strategies = nlohmann::json::array();
    // Asks every strategy, available or not, one at a time. An exception from one of them ends the
    // whole call, unlike in recall().
    for (const auto& r : recalls_) strategies.push_back(co_await r->get_stats());
    const auto available = co_await get_available_recalls();
    co_return nlohmann::json{{"total_strategies", recalls_.size()},
                             {"available_strategies", available.size()},
                             {"strategies", strategies}};
}

// A strategy that fails to close does not keep the rest from closing. The list itself is left as
// it is.
void MultiRecall::close() {
    for (const auto& r : recalls_) {
        try {
            r->close();
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_WARN(multi_recall_log(), "Failed to close recall '{}': {}", r->name(), e.what());
        }
    }
}

}  // namespace tovalin::skill
