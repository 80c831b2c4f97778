#pragma once
// The client of the remote skill catalogue: GET /health and POST /api/v1/search. Each request is
// bounded by the client's time-out; failures answer "unavailable" or no hits, never an error.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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

// The catalogue's download address of `skill_name` (POST <base_url>/api/v1/download with
// {"skill_name": ...}): the reply's github_url, "" when it has none, nullopt for a status other than 200.
// The address leads to code that will run here, so anything but an https GitHub folder address on
// `github_web_domain` throws, as do a failed transfer and a reply that is not a JSON object.
// `on_reply` (may be empty) sees the status and body of the reply first. Pass every argument: g++ 12
// mishandles a coroutine's default arguments.
boost::asio::awaitable<std::optional<std::string>> catalogue_download_url(
    std::string base_url, std::string skill_name, std::chrono::milliseconds timeout, std::string github_web_domain,
    std::function<void(int status, const std::string& body)> on_reply);

}  // namespace tovalin::skill
