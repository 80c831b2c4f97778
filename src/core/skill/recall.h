#pragma once
// Retrieval: a strategy finds candidate skills for a query in one source (local folders, local
// vectors, the remote catalogue); MultiRecall runs the available ones together and merges them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/skill/skill_records.h"

namespace tovalin::skill {

struct RecallCandidate {
    std::string name;                // snake_case for local hits; as the catalogue gives it for remote ones
    std::string description{};
    std::string source = "local";    // "local" or "remote"
    double score = 0.0;              // higher is better
    std::string match_type{};        // "local_file", "embedding" or "remote"
    // Folder hits only (metadata read); shared with the folder cache, never copied per search.
    std::shared_ptr<const Skill> skill{};
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
};

class BaseRecall {
public:
    virtual ~BaseRecall() = default;
    virtual std::string name() const = 0;
    // `k` is the wanted count; `options` carries further named options (e.g. "min_score").
    virtual boost::asio::awaitable<std::vector<RecallCandidate>> search(std::string query, int k,
                                                                        nlohmann::json options) = 0;
    virtual boost::asio::awaitable<bool> is_available() { co_return true; }
    virtual boost::asio::awaitable<nlohmann::json> get_stats() {
        const bool available = co_await is_available();
        co_return nlohmann::json{{"name", name()}, {"available", available}};
    }
    virtual void close() {}
};

}  // namespace tovalin::skill
