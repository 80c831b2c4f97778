/*
 * Decides per key whether a call may go ahead now, by a refilling bucket or by counting recent
 * grants. Each algorithm makes its decision in try_acquire under a lock, and the base class builds
 * the waiting forms by calling that method again and again. The facade checks that the chosen
 * strategy has its arguments, creates the limiter and forwards each try to it. A key's state is
 * created on its first use and stays in the map as long as the limiter lives.
 */
#include "weixin_sdk/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovalin::weixin {

namespace asio = boost::asio;

namespace {

// Lets the per-key maps be searched with the caller's text, without a copy per decision.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <typename V>
using KeyMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace

RateClock RateClock::steady() {
    return RateClock{
        .now = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        },
        .sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
    };
}

// Each missing function is filled in separately, so a clock with only `now` set still gets the
// real sleep.
KeyedLimiter::KeyedLimiter(RateClock clock) : clock_(std::move(clock)) {
    RateClock fallback = RateClock::steady();
    if (!clock_.now) clock_.now = std::move(fallback.now);
    if (!clock_.sleep) clock_.sleep = std::move(fallback.sleep);
}

// The pause goes through the clock's own sleep. A substitute must let `now` move on, or a refused
// key is tried forever.
void KeyedLimiter::acquire(const RateKey& key) {
    while (!try_acquire(key)) clock_.sleep(kPollSeconds);
}

// The key is taken by value because a coroutine's body may run after the caller's argument is
// gone.
asio::awaitable<bool> KeyedLimiter::async_try_acquire(RateKey key) {
    co_return try_acquire(key);
}

asio::awaitable<void> KeyedLimiter::async_acquire(RateKey key) {
    // Waits on a real timer of the awaiting coroutine's executor, not through the clock's sleep.
    // With a substitute clock, `now` therefore has to advance by other means.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!try_acquire(key)) {
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(kPollSeconds)));
        // A cancelled wait throws here, which leaves the loop without a grant.
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// ---- token bucket ---------------------------------------------------------------------------------

struct TokenBucket::State {
    // Tokens are fractional and are brought up to date only when the key is tried; no timer
    // refills them. The time is a reading of `now`, in seconds.
    struct Bucket {
        double tokens;
        double last_update;
    };
    std::mutex lock;
    KeyMap<Bucket> buckets;
    // Kept outside the map, so callers without a key share nothing with those who pass an empty
    // string.
    std::optional<Bucket> unkeyed;
};

TokenBucket::TokenBucket(double rate, std::int64_t capacity, RateClock clock)
    : KeyedLimiter(std::move(clock)), rate_(rate), capacity_(capacity), state_(std::make_unique<State>()) {
    // Written as !(rate > 0) so that NaN, for which every comparison is false, is refused as well.
    if (!(rate > 0) || !std::isfinite(rate)) throw std::invalid_argument("rate must be a positive number");
    if (capacity < 1) throw std::invalid_argument("capacity must be at least 1");
}

TokenBucket::~TokenBucket() = default;

bool TokenBucket::try_acquire(const RateKey& key) {
    std::lock_guard guard(state_->lock);
    // Read under the lock, so that updates of a bucket follow the order of their readings and the
    // elapsed time does not come out negative.
    const double t = now();
    State::Bucket* bucket = nullptr;
    if (!key) {
        if (!state_->unkeyed) state_->unkeyed = State::Bucket{static_cast<double>(capacity_), t};
        bucket = &*state_->unkeyed;
    } else {
        auto it = state_->buckets.find(std::string_view(*key));
        if (it == state_->buckets.end())
            it = state_->buckets.emplace(*key, State::Bucket{static_cast<double>(capacity_), t}).first;
        bucket = &it->second;
    }
    // With rate 2 and capacity 5, a bucket at 0.5 tokens reaches 1.0 after 0.25 s, and the try is
    // granted, leaving 0. After 10 s it would be 20.5, which is capped at 5.
    bucket->tokens = std::min(static_cast<double>(capacity_), bucket->tokens + (t - bucket->last_update) * rate_);
    // Stored on a refusal too: the refill up to t is already in the tokens and would otherwise be
    // added again.
    bucket->last_update = t;
    if (bucket->tokens >= 1.0) {
        bucket->tokens -= 1.0;
        return true;
    }
    return false;
}

// ---- sliding window -------------------------------------------------------------------------------

struct SlidingWindow::State {
    // Held through a pointer in the map, as a mutex cannot be moved. Its address stays the same
    // when the map grows, so it can be used after the map lock is released.
    struct Window {
        std::mutex lock;
        std::deque<double> grants;  // oldest first
    };
    std::shared_mutex map_lock;  // guards the map only; a window is locked on its own
    KeyMap<std::unique_ptr<Window>> windows;
    Window unkeyed;

    Window& window_for(const RateKey& key) {
        if (!key) return unkeyed;
        {
            // Known keys need only the shared lock, so their callers do not hold each other up
            // here.
            std::shared_lock read(map_lock);
            auto it = windows.find(std::string_view(*key));
            if (it != windows.end()) return *it->second;
        }
        std::unique_lock write(map_lock);
        // Another thread may have added the key between the two locks. try_emplace then finds that
        // entry, and its window with the grants in it is kept.
        auto [it, inserted] = windows.try_emplace(*key);
        if (inserted) it->second = std::make_unique<Window>();
        return *it->second;
    }
};

SlidingWindow::SlidingWindow(std::int64_t limit, double window_seconds, RateClock clock)
    : KeyedLimiter(std::move(clock)), limit_(limit), window_seconds_(window_seconds), state_(std::make_unique<State>()) {
    if (limit < 1) throw std::invalid_argument("limit must be at least 1");
    if (!(window_seconds > 0) || !std::isfinite(window_seconds))
        throw std::invalid_argument("window_seconds must be a positive number");
}

SlidingWindow::~SlidingWindow() = default;

// With limit 2 and a 10 s window, grants at 0 and 4 refuse a try at 9. At 10 the cutoff is 0, so
// the first grant drops out, the try is granted and the window holds 4 and 10. Refusals are not
// recorded, so repeated tries do not lengthen the wait.
bool SlidingWindow::try_acquire(const RateKey& key) {
    State::Window& window = state_->window_for(key);
    std::lock_guard guard(window.lock);
    // Reading the time under the window's lock keeps the grants sorted, which lets expired ones be
    // dropped from the front only.
    const double t = now();
    const double cutoff = t - window_seconds_;
    while (!window.grants.empty() && window.grants.front() <= cutoff) window.grants.pop_front();
    if (static_cast<std::int64_t>(window.grants.size()) < limit_) {
        window.grants.push_back(t);
        return true;
    }
    return false;
}

// ---- facade ---------------------------------------------------------------------------------------

RateLimiter::RateLimiter(RateLimiterOptions options, RateClock clock)
    : KeyedLimiter(clock), strategy_(std::move(options.strategy)) {
    // Compares the member, since the strategy has been moved out of the options. Only the presence
    // of the arguments is checked here; their ranges are checked by the limiter's own constructor.
    if (strategy_ == "token_bucket") {
        if (!options.rate || !options.capacity)
            throw std::invalid_argument("token_bucket requires rate and capacity");
        limiter_ = std::make_unique<TokenBucket>(*options.rate, *options.capacity, std::move(clock));
    } else if (strategy_ == "sliding_window") {
        if (!options.limit || !options.window_seconds)
            throw std::invalid_argument("sliding_window requires limit and window_seconds");
        limiter_ = std::make_unique<SlidingWindow>(*options.limit, *options.window_seconds, std::move(clock));
    } else {
        throw std::invalid_argument("Unknown strategy: " + strategy_);
    }
}

RateLimiter::~RateLimiter() = default;

// The inherited waiting methods poll through this call: they pause with the facade's copy of the
// clock, while the decision reads the inner limiter's copy.
bool RateLimiter::try_acquire(const RateKey& key) {
    return limiter_->try_acquire(key);
}

// Shared ownership lets wrapped functions hold on to the limiter after the wrapper maker is gone.
std::shared_ptr<RateLimiter> make_rate_limit_limiter(std::int64_t limit, double window_seconds, std::string strategy,
                                                     RateClock clock) {
    return std::make_shared<RateLimiter>(
        RateLimiterOptions{.limit = limit, .window_seconds = window_seconds, .strategy = std::move(strategy)},
        std::move(clock));
}

RateLimitWrapper<> rate_limit(std::int64_t limit, double window_seconds, std::string strategy, RateClock clock) {
    return RateLimitWrapper<>(make_rate_limit_limiter(limit, window_seconds, std::move(strategy), std::move(clock)),
                              detail::NoKeyFunc{});
}

}  // namespace tovalin::weixin
