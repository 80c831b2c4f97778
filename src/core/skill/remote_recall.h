#pragma once
// The client of the remote skill catalogue: GET /health and POST /api/v1/search. Each request is
// bounded by the client's time-out; failures answer "unavailable" or no hits, never an error.

#include <chrono>
#include <memory>
#include <string>

#include "core/skill/recall.h"

namespace tovalin::skill {

class RemoteRecall : public BaseRecall {
public:
    // Reads embedding_ready and the size from a first health request; an unreachable catalogue still
    // gives a client (size 0).
    static boost::asio::awaitable<std::unique_ptr<RemoteRecall>> create(
        std::string base_url, std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));
    // nullptr when no catalogue address is configured.
    static boost::asio::awaitable<std::unique_ptr<RemoteRecall>> from_config(SkillConfig config);

    std::string name() const override { return "remote"; }
    boost::asio::awaitable<bool> is_available() override;
    boost::asio::awaitable<std::vector<RecallCandidate>> search(std::string query, int k, nlohmann::json options) override;
    boost::asio::awaitable<nlohmann::json> get_stats() override;

    // Without the trailing "/".
    const std::string& base_url() const { return base_url_; }
    bool embedding_ready() const { return embedding_ready_; }
    long long size() const { return size_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    RemoteRecall(std::string base_url, std::chrono::milliseconds timeout);

    std::string base_url_;
    std::chrono::milliseconds timeout_;
    bool embedding_ready_ = false;
    long long size_ = 0;
};

}  // namespace tovalin::skill
