#pragma once
// Caches the account-wide bot configuration (with its typing ticket) for about a day, and fetches it
// with a growing back-off when the interface fails, answering the old entry meanwhile if it may.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "weixin_sdk/retry.h"
#include "weixin_sdk/types.h"

namespace tovalin::weixin {

struct CachedConfig {
    GetConfigResp data;
    std::chrono::system_clock::time_point fetched_at;
    int fetch_attempts = 0;
};

struct ConfigCacheOptions {
    double refresh_interval_seconds = 86400;
    double min_retry_delay_seconds = 2;
    double max_retry_delay_seconds = 3600;
    double exponential_base = 2.0;
    bool jitter = true;
    bool allow_stale_on_error = true;

    // Test seams: the wall clock, the pause between fetches and the random source of the jitter.
    std::function<std::chrono::system_clock::time_point()> clock{};
    AsyncSleep sleep{};
    UniformSource random{};
};

// Used on one event loop. `get_config` and `refresh_config` are serialised by the cache's own
// asynchronous lock, so a second caller waits for the first caller's fetch.
class ConfigCache {
public:
    using Fetch = std::function<boost::asio::awaitable<GetConfigResp>()>;

    explicit ConfigCache(ConfigCacheOptions options = {});

    boost::asio::awaitable<GetConfigResp> get_config(Fetch fetch);
    boost::asio::awaitable<GetConfigResp> refresh_config(Fetch fetch);

    bool is_expired();
    double get_retry_delay();
    void invalidate();

    std::optional<std::chrono::system_clock::time_point> cached_at() const;
    bool is_fresh();
    int failure_count() const { return failure_count_; }
    double current_retry_delay() const { return current_delay_; }

private:
    boost::asio::awaitable<GetConfigResp> fetch_with_retry(Fetch fetch);
    boost::asio::awaitable<void> lock();
    void unlock();
    std::chrono::system_clock::time_point now() const;
    double uniform(double low, double high) const;

    ConfigCacheOptions options_;
    std::optional<CachedConfig> cached_;
    double current_delay_;
    int failure_count_ = 0;
    std::optional<std::chrono::system_clock::time_point> last_fetch_attempt_;
    bool locked_ = false;
    std::deque<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace tovalin::weixin
