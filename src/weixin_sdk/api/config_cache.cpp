/*
 * Hands out one cached configuration and fetches it again when it is missing or too old. A call
 * takes the coroutine lock, checks the entry's age, then lets fetch_with_retry ask with growing
 * pauses until a reply arrives or the delay reaches its maximum. After giving up, the old entry
 * may be answered instead, but not after an authentication error. Delay and failure count are
 * members, so they carry over between calls until a success or invalidate() resets them.
 */
#include "weixin_sdk/api/config_cache.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "weixin_sdk/exceptions.h"
#include "weixin_sdk/log.h"

namespace tovalin::weixin {

namespace asio = boost::asio;

namespace {

auto config_cache_log() { return sdk_logger("api.config_cache"); }

std::string iso(std::chrono::system_clock::time_point t) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return text;
}

// Runs its callable when the scope ends, be it by co_return, by an exception or because the
// coroutine frame is destroyed, so the lock is released on each of these paths.
template <typename F>
struct OnExit {
    F f;
    ~OnExit() { f(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;

}  // namespace

ConfigCache::ConfigCache(ConfigCacheOptions options)
    : options_(std::move(options)), current_delay_(options_.min_retry_delay_seconds) {}

std::chrono::system_clock::time_point ConfigCache::now() const {
    return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

double ConfigCache::uniform(double low, double high) const {
    const double u = options_.random ? options_.random() : uniform01();
    return low + (high - low) * u;
}

// Suspends the coroutine, not the thread. The timer never expires by itself; unlock() ends the
// wait by cancelling it. The test is a loop because another caller may take the lock before the
// woken coroutine runs again, which then queues anew at the back.
asio::awaitable<void> ConfigCache::lock() {
    while (locked_) {
        auto wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                         asio::steady_timer::time_point::max());
        waiters_.push_back(wake);
        co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    locked_ = true;
}

void ConfigCache::unlock() {
    locked_ = false;
    // Wake the first waiter that is still waiting (a cancelled one has gone).
    while (!waiters_.empty()) {
        // The waiting frame owns the timer and the queue holds weak pointers, so a frame that was
        // destroyed leaves an entry that yields null here and is skipped.
        auto wake = waiters_.front().lock();
        waiters_.pop_front();
        if (wake) {
            wake->cancel();
            break;
        }
    }
}

// With the default 86400 seconds and jitter, the limit lies between 77760 and 86400. It is drawn
// afresh at each call, so two calls near the end may disagree.
bool ConfigCache::is_expired() {
    if (!cached_) return true;
    const double factor = options_.jitter ? uniform(0.9, 1.0) : 1.0;
    const double age = std::chrono::duration<double>(now() - cached_->fetched_at).count();
    return age > options_.refresh_interval_seconds * factor;
}

double ConfigCache::get_retry_delay() {
    if (!options_.jitter) return current_delay_;
    return current_delay_ * uniform(0.8, 1.2);
}

void ConfigCache::invalidate() {
    cached_.reset();
    current_delay_ = options_.min_retry_delay_seconds;
    failure_count_ = 0;
    SPDLOG_LOGGER_DEBUG(config_cache_log(), "Config cache invalidated");
}

std::optional<std::chrono::system_clock::time_point> ConfigCache::cached_at() const {
    if (!cached_) return std::nullopt;
    return cached_->fetched_at;
}

bool ConfigCache::is_fresh() { return cached_ && !is_expired(); }

asio::awaitable<GetConfigResp> ConfigCache::fetch_with_retry(Fetch fetch) {
    for (;;) {
        last_fetch_attempt_ = now();
        // C++ forbids co_await inside a catch handler, so the handler leaves the delay here and
        // the pause is made after it.
        std::optional<double> pause;
        try {
            GetConfigResp data = co_await fetch();
            cached_ = CachedConfig{data, now(), 0};
            current_delay_ = options_.min_retry_delay_seconds;
            failure_count_ = 0;
            SPDLOG_LOGGER_DEBUG(config_cache_log(), "Config fetched successfully, cached at {}", iso(cached_->fetched_at));
            co_return data;
        } catch (const WeixinSessionExpiredError&) {
            SPDLOG_LOGGER_ERROR(config_cache_log(), "Session expired during config fetch");
            throw;
        } catch (const WeixinAuthError& e) {
            // A refused token or a paused account cannot recover by asking again: answer at once
            // rather than holding every caller behind an hour of back-off.
            SPDLOG_LOGGER_ERROR(config_cache_log(), "Config fetch refused: {}", e.what());
            throw;
        } catch (const std::exception& e) {
            ++failure_count_;
            // The delay grows before it is used. With the defaults and without jitter the pauses
            // are 4, 8, 16 and so on up to 2048 seconds; the 11th failure computes 4096, is capped
            // at 3600 and ends the attempts.
            current_delay_ = std::min(current_delay_ * options_.exponential_base, options_.max_retry_delay_seconds);
            SPDLOG_LOGGER_DEBUG(config_cache_log(), "Fetch failure #{}, next retry delay: {:.2f}s", failure_count_, current_delay_);
            const double wait = get_retry_delay();
            if (dynamic_cast<const WeixinAPIError*>(&e)) {
                SPDLOG_LOGGER_WARN(config_cache_log(), "Config fetch failed (attempt {}): {}. Retrying in {:.2f}s", failure_count_,
                                   e.what(), wait);
            } else {
                SPDLOG_LOGGER_WARN(config_cache_log(), "Config fetch failed with unexpected error: {}. Retrying in {:.2f}s",
                                   e.what(), wait);
            }
            // The delay without jitter decides, so chance does not change the number of attempts.
            // It stays at the maximum after giving up, hence a later call stops at its first
            // failure until the delay is reset.
            if (current_delay_ >= options_.max_retry_delay_seconds) {
                SPDLOG_LOGGER_ERROR(config_cache_log(), "Max retry delay reached ({}s), giving up after {} attempts",
                                    options_.max_retry_delay_seconds, failure_count_);
                throw;
            }
            pause = wait;
        }
        if (options_.sleep) {
            co_await options_.sleep(*pause);
        } else {
            co_await sleep_seconds(*pause);
        }
    }
}

asio::awaitable<GetConfigResp> ConfigCache::get_config(Fetch fetch) {
    co_await lock();
    OnExit release{[this] { unlock(); }};
    // A caller that waited for the lock can find the entry the earlier caller has just stored, and
    // then needs no fetch of its own.
    if (cached_ && !is_expired()) {
        SPDLOG_LOGGER_DEBUG(config_cache_log(), "Returning cached config (not expired)");
        co_return cached_->data;
    }
    try {
        co_return co_await fetch_with_retry(std::move(fetch));
    } catch (const WeixinAuthError&) {
        throw;  // an old entry must not make a refused token look valid
    } catch (const std::exception& e) {
        if (options_.allow_stale_on_error && cached_) {
            SPDLOG_LOGGER_WARN(config_cache_log(), "Fetch failed, returning stale cache. Error: {}", e.what());
            co_return cached_->data;
        }
        SPDLOG_LOGGER_ERROR(config_cache_log(), "Fetch failed and no stale cache available: {}", e.what());
        throw;
    }
}

// Skips the age test but leaves the old entry in place during the fetch, so it can still be
// answered on failure.
asio::awaitable<GetConfigResp> ConfigCache::refresh_config(Fetch fetch) {
    co_await lock();
    OnExit release{[this] { unlock(); }};
    try {
        co_return co_await fetch_with_retry(std::move(fetch));
    } catch (const WeixinAuthError&) {
        throw;
    } catch (const std::exception& e) {
        if (options_.allow_stale_on_error && cached_) {
            SPDLOG_LOGGER_WARN(config_cache_log(), "Force refresh failed, returning stale cache. Error: {}", e.what());
            co_return cached_->data;
        }
        throw;
    }
}

}  // namespace tovalin::weixin
