#pragma once
// Runs the available strategies together and merges their hits: earlier strategies win a name, a
// local hit replaces a remote one, then highest score first (stable) and the first k.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/skill/recall.h"

namespace tovalin::skill {

class MultiRecall {
public:
    explicit MultiRecall(std::vector<std::shared_ptr<BaseRecall>> recalls = {});

    // The folder strategy when its folder exists, the vector strategy when it can be opened now, the
    // catalogue strategy whenever an address is configured (reachable or not).
    static boost::asio::awaitable<std::unique_ptr<MultiRecall>> from_config(SkillConfig config);

    void add_recall(std::shared_ptr<BaseRecall> recall);
    bool remove_recall(const std::string& name);
    const std::vector<std::shared_ptr<BaseRecall>>& recalls() const { return recalls_; }
    boost::asio::awaitable<std::vector<std::shared_ptr<BaseRecall>>> get_available_recalls();

    template <class T>
    std::shared_ptr<T> get_recall_by_type() const {
        for (const auto& r : recalls_)
            if (auto typed = std::dynamic_pointer_cast<T>(r)) return typed;
        return nullptr;
    }

    // per_recall_k: the count asked of each strategy (0 or none: k). source_filter: keep only hits of
    // that source. extra: further named options handed to every strategy.
    boost::asio::awaitable<std::vector<RecallCandidate>> recall(std::string query, int k = 10,
                                                                std::optional<int> per_recall_k = std::nullopt,
                                                                std::optional<std::string> source_filter = std::nullopt,
                                                                nlohmann::json extra = nlohmann::json::object());
    // recall(), with a "source_filter" among `extra` taken as the filter.
    boost::asio::awaitable<std::vector<RecallCandidate>> search(std::string query, int k = 10,
                                                                std::optional<int> per_recall_k = std::nullopt,
                                                                nlohmann::json extra = nlohmann::json::object());
    boost::asio::awaitable<nlohmann::json> get_stats();
    void close();

private:
    std::vector<std::shared_ptr<BaseRecall>> recalls_;
};

// The merge step alone: first hit of a name stays, a later local hit replaces a kept remote one in
// its place, then stable sort by score (highest first) and cut to k.
std::vector<RecallCandidate> merge_candidates(std::vector<std::vector<RecallCandidate>> per_strategy, int k,
                                              const std::optional<std::string>& source_filter);

}  // namespace tovalin::skill
