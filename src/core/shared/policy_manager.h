#pragma once
// The gate before every built-in tool call: per-tool sliding-window rate limits, then the registered
// policies in order (the built-in one refuses destructive or injected shell commands). One manager
// per skill executor, used from that executor's loop only (no locking).

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::skill {

// A policy: true allows the action. May throw; the manager turns that into a refusal.
using PolicyFunc = std::function<bool(const std::string& action_name, const nlohmann::ordered_json& args)>;

struct PolicyResult {
    bool allowed = true;
    std::string reason{};
};

struct RateLimit {
    int max_calls = 0;
    double window_secs = 0;
    std::deque<std::chrono::steady_clock::time_point> calls{};  // admitted calls inside the window
};

// tool name -> (calls, window seconds)
using RateLimitOverrides = std::map<std::string, std::pair<int, double>>;

// The built-in shell policy: every action but `bash` passes; a `bash` command is refused when its
// lower-cased text holds a destructive pattern or the command matches an injection pattern.
bool block_dangerous_bash(const std::string& action_name, const nlohmann::ordered_json& args);

class PolicyManager {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit PolicyManager(std::optional<RateLimitOverrides> rate_limit_overrides = std::nullopt, Clock clock = {});

    PolicyResult check(const std::string& action_name, const nlohmann::ordered_json& args);

    // Without a name the policy is called "anonymous_policy".
    void register_policy(PolicyFunc policy, std::optional<std::string> name = std::nullopt);

    const std::map<std::string, RateLimit>& rate_limits() const { return rate_limits_; }

private:
    bool admit(RateLimit& limit);

    Clock clock_;
    std::map<std::string, RateLimit> rate_limits_;
    std::vector<std::pair<std::string, PolicyFunc>> policies_;
};

}  // namespace tovalin::skill
