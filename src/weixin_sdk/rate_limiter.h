#pragma once
// Rate limiting for code that calls the bot API often: a token bucket, a sliding window, a facade that
// picks one of them by strategy name, and `rate_limit`, which wraps a function so that every call
// waits for a grant first. Every limiter keeps separate state per key (one per user or per account;
// "no key" is a key of its own) and may be shared between threads and event loops.
//
//   auto limited_send = rate_limit(20, 60.0, [](const std::string& user, auto&&...) { return user; })(send);

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tovalin::weixin {

// A limiter's key; nullopt is the one shared state of callers that give no key.
using RateKey = std::optional<std::string>;

// The time source of a limiter: a monotonic reading in seconds, and the pause of the blocking
// `acquire` between two tries. Tests drive both; the defaults are the steady clock and a real sleep.
struct RateClock {
    std::function<double()> now{};
    std::function<void(double seconds)> sleep{};

    static RateClock steady();
};

// The four operations every limiter offers. Waiting is polling at a fixed 10 ms step: waiters are not
// queued, whoever tries first after a token or slot frees up gets it.
class KeyedLimiter {
public:
    static constexpr double kPollSeconds = 0.01;

    virtual ~KeyedLimiter() = default;

    // Takes a token or slot when one is free; never waits.
    virtual bool try_acquire(const RateKey& key = std::nullopt) = 0;
    // Tries until granted, sleeping the calling thread between tries (no time-out). On an event loop's
    // own thread this holds up the whole loop: use async_acquire there.
    void acquire(const RateKey& key = std::nullopt);
    boost::asio::awaitable<bool> async_try_acquire(RateKey key = std::nullopt);
    // Tries until granted, suspending between tries without blocking the loop (no time-out).
    boost::asio::awaitable<void> async_acquire(RateKey key = std::nullopt);

protected:
    explicit KeyedLimiter(RateClock clock);
    double now() const { return clock_.now(); }

private:
    RateClock clock_;
};

// Per key a bucket that starts full at `capacity` tokens and refills at `rate` tokens a second, never
// above `capacity`. One lock serves all keys. Throws std::invalid_argument when `rate` is not a positive
// finite number or `capacity` is below 1: such a bucket would never grant, and `acquire` would wait
// forever.
class TokenBucket : public KeyedLimiter {
public:
    TokenBucket(double rate, std::int64_t capacity, RateClock clock = RateClock::steady());
    ~TokenBucket() override;

    bool try_acquire(const RateKey& key = std::nullopt) override;

    double rate() const { return rate_; }
    std::int64_t capacity() const { return capacity_; }

private:
    struct State;
    double rate_;
    std::int64_t capacity_;
    std::unique_ptr<State> state_;
};

// Per key at most `limit` grants within any `window_seconds`: a grant counts while its time is strictly
// later than now - window, so it leaves the window exactly `window_seconds` after it was made. Each key
// has its own lock. Throws std::invalid_argument when `limit` is below 1 or `window_seconds` is not a
// positive finite number.
class SlidingWindow : public KeyedLimiter {
public:
    SlidingWindow(std::int64_t limit, double window_seconds, RateClock clock = RateClock::steady());
    ~SlidingWindow() override;

    bool try_acquire(const RateKey& key = std::nullopt) override;

    std::int64_t limit() const { return limit_; }
    double window_seconds() const { return window_seconds_; }

private:
    struct State;
    std::int64_t limit_;
    double window_seconds_;
    std::unique_ptr<State> state_;
};

struct RateLimiterOptions {
    std::optional<std::int64_t> limit{};
    std::optional<double> window_seconds{};
    std::optional<double> rate{};
    std::optional<std::int64_t> capacity{};
    std::string strategy = "token_bucket";
};

// Picks one limiter by strategy name and passes every operation to it; the arguments the strategy does
// not use are ignored. Throws std::invalid_argument "token_bucket requires rate and capacity",
// "sliding_window requires limit and window_seconds" or "Unknown strategy: {strategy}".
class RateLimiter : public KeyedLimiter {
public:
    explicit RateLimiter(RateLimiterOptions options = {}, RateClock clock = RateClock::steady());
    ~RateLimiter() override;

    bool try_acquire(const RateKey& key = std::nullopt) override;

    const std::string& strategy() const { return strategy_; }
    KeyedLimiter& limiter() { return *limiter_; }

private:
    std::string strategy_;
    std::unique_ptr<KeyedLimiter> limiter_;
};

namespace detail {

struct NoKeyFunc {};

template <typename T>
struct is_awaitable : std::false_type {};
template <typename T, typename E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};

template <typename KeyFunc, typename... Args>
RateKey call_key(const KeyFunc& key_func, const Args&... args) {
    if constexpr (std::is_same_v<KeyFunc, NoKeyFunc>) {
        return std::nullopt;
    } else {
        return RateKey(key_func(args...));
    }
}

template <typename T, typename F, typename KeyFunc, typename... Args>
boost::asio::awaitable<T> limited_async_call(std::shared_ptr<RateLimiter> limiter, KeyFunc key_func, F f,
                                             Args... args) {
    RateKey key = call_key(key_func, args...);
    co_await limiter->async_acquire(std::move(key));
    if constexpr (std::is_void_v<T>) {
        co_await f(std::move(args)...);
    } else {
        co_return co_await f(std::move(args)...);
    }
}

}  // namespace detail

// The wrapper maker that `rate_limit` answers. Every function it wraps shares its one limiter. A
// wrapped function that answers an awaitable waits with `async_acquire`; any other waits with the
// blocking `acquire`. Arguments are taken by value. A grant is not given back when the function fails.
template <typename KeyFunc = detail::NoKeyFunc>
class RateLimitWrapper {
public:
    RateLimitWrapper(std::shared_ptr<RateLimiter> limiter, KeyFunc key_func)
        : limiter_(std::move(limiter)), key_func_(std::move(key_func)) {}

    template <typename F>
    auto operator()(F f) const {
        return [limiter = limiter_, key_func = key_func_, f = std::move(f)](auto... args) {
            using Result = std::invoke_result_t<const F&, decltype(args)...>;
            if constexpr (detail::is_awaitable<Result>::value) {
                using T = typename Result::value_type;
                return detail::limited_async_call<T>(limiter, key_func, f, std::move(args)...);
            } else {
                limiter->acquire(detail::call_key(key_func, args...));
                return f(std::move(args)...);
            }
        };
    }

    RateLimiter& limiter() const { return *limiter_; }

private:
    std::shared_ptr<RateLimiter> limiter_;
    KeyFunc key_func_;
};

// Builds one limiter of `strategy` from `limit` and `window_seconds` now (so a bad strategy fails here,
// before any function is wrapped) and answers the wrapper maker. "token_bucket" is refused: a limit and
// a window give no rate and capacity.
RateLimitWrapper<> rate_limit(std::int64_t limit, double window_seconds, std::string strategy = "sliding_window",
                              RateClock clock = RateClock::steady());

std::shared_ptr<RateLimiter> make_rate_limit_limiter(std::int64_t limit, double window_seconds, std::string strategy,
                                                     RateClock clock);

// As above, with `key_func` computing each call's key from its arguments.
template <typename KeyFunc>
    requires(!std::is_convertible_v<KeyFunc, std::string>)
RateLimitWrapper<KeyFunc> rate_limit(std::int64_t limit, double window_seconds, KeyFunc key_func,
                                     std::string strategy = "sliding_window", RateClock clock = RateClock::steady()) {
    return RateLimitWrapper<KeyFunc>(make_rate_limit_limiter(limit, window_seconds, std::move(strategy), std::move(clock)),
                                     std::move(key_func));
}

}  // namespace tovalin::weixin
