/*
 * Checks the keyed rate limiters and the wrappers built on them, mostly against a clock that the
 * tests move by hand. A limiter asks its RateClock for the time on every try, and a blocking
 * wrapper sleeps through the same clock, so a 60 s wait takes almost no real time. The direct
 * limiter tests count grants per key, then advance the clock and count again. The wrapper tests go
 * through rate_limit, which takes the limits first and the function to wrap second. The coroutine
 * test and the many-thread test run on the real clock.
 */
#include "weixin_sdk/rate_limiter.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/run_async.h"

namespace asio = boost::asio;
using namespace tovalin::weixin;

namespace {

// A monotonic clock the test moves by hand; a blocking wait moves it by the pause it asked for.
struct FakeClock {
    // Time and sleep count sit behind shared pointers, so the clock handed to a limiter and the
    // test's own FakeClock see the same values even after copies are made.
    std::shared_ptr<std::atomic<double>> t = std::make_shared<std::atomic<double>>(100.0);
    std::shared_ptr<std::atomic<int>> sleeps = std::make_shared<std::atomic<int>>(0);

    // The lambdas capture the shared pointers and not this, so the returned clock stays usable
    // after the FakeClock is gone.
    RateClock clock() const {
        return RateClock{
            .now = [t = t] { return t->load(); },
            .sleep =
                [t = t, sleeps = sleeps](double seconds) {
                    ++*sleeps;
                    double old = t->load();
                    // On failure compare_exchange_weak reloads old, so the sum is worked out again
                    // from the current time and no concurrent sleep is lost.
                    while (!t->compare_exchange_weak(old, old + seconds)) {
                    }
                },
        };
    }
    // A separate load and store, so call it while no other thread moves the clock.
    void advance(double seconds) const { t->store(t->load() + seconds); }
    double now() const { return t->load(); }
};

// Goes on trying after a refusal, so the result is the total granted at one instant of the fake
// clock, not the length of the first run of grants.
int grants(KeyedLimiter& limiter, int tries, const RateKey& key = std::nullopt) {
    int n = 0;
    for (int i = 0; i < tries; ++i) n += limiter.try_acquire(key) ? 1 : 0;
    return n;
}

}  // namespace

TEST(TokenBucket, StartsFullRefillsAtItsRateAndKeepsKeysApart) {
    FakeClock clock;
    // Two tokens a second with room for three: a new key can spend 3 at once, then earns one every
    // 0.5 s.
    TokenBucket bucket(2.0, 3, clock.clock());
    EXPECT_EQ(grants(bucket, 4, "alice"), 3);

    clock.advance(0.25);  // half a token
    EXPECT_FALSE(bucket.try_acquire("alice"));
    clock.advance(0.25);  // the refill before the refusal is kept: now one whole token
    EXPECT_TRUE(bucket.try_acquire("alice"));
    EXPECT_FALSE(bucket.try_acquire("alice"));

    // Alice's bucket is empty at this moment, so three grants for bob show that a new key starts
    // full by itself.
    EXPECT_EQ(grants(bucket, 4, "bob"), 3);
    // No key is a key of its own, distinct from the empty text.
    EXPECT_EQ(grants(bucket, 4), 3);
    EXPECT_EQ(grants(bucket, 4, ""), 3);
}

TEST(TokenBucket, NeverHoldsMoreThanItsCapacity) {
    FakeClock clock;
    TokenBucket bucket(5.0, 3, clock.clock());
    EXPECT_EQ(grants(bucket, 3), 3);
    // An hour at 5 tokens a second would add 18000; the cap leaves 3.
    clock.advance(3600);
    EXPECT_EQ(grants(bucket, 10), 3);
}

TEST(SlidingWindow, AGrantLeavesTheWindowExactlyWindowSecondsAfterItWasMade) {
    FakeClock clock;
    // Two grants per 1 s window. The steps of 0.5 and 0.25 are exact in binary, so the boundary
    // check below is free of rounding.
    SlidingWindow window(2, 1.0, clock.clock());
    EXPECT_TRUE(window.try_acquire("k"));
    clock.advance(0.5);
    EXPECT_TRUE(window.try_acquire("k"));
    // A refused try must leave no mark. The grants stand at 100.0 and 100.5; if this refusal were
    // stored too, the window would still be full at 101.0.
    EXPECT_FALSE(window.try_acquire("k"));
    EXPECT_TRUE(window.try_acquire()) << "no key has its own window";

    clock.advance(0.25);  // the first grant is 0.75 s old
    EXPECT_FALSE(window.try_acquire("k"));
    clock.advance(0.25);  // exactly 1 s old: out
    EXPECT_TRUE(window.try_acquire("k"));
    // The grants at 100.5 and 101.0 now fill the window; only the one from 100.0 has left it.
    EXPECT_FALSE(window.try_acquire("k"));
}

TEST(RateLimiter, RefusesMissingOrUnknownSettingsAndValuesThatWouldWaitForever) {
    struct Case {
        const char* name;
        RateLimiterOptions options;
        const char* message;  // nullptr: only the kind is checked
    };
    // Comparisons with NaN are false, so a check written as rate <= 0 would let it through; the
    // constructor has to refuse it all the same.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The cases that name no strategy are judged as token_bucket, which is therefore the default.
    const Case cases[] = {
        {"defaults", {}, "token_bucket requires rate and capacity"},
        {"bucket without capacity", {.rate = 1.0}, "token_bucket requires rate and capacity"},
        {"window without window", {.limit = 2, .strategy = "sliding_window"},
         "sliding_window requires limit and window_seconds"},
        {"unknown", {.limit = 2, .window_seconds = 1.0, .strategy = "x"}, "Unknown strategy: x"},
        {"zero rate", {.rate = 0.0, .capacity = 3}, nullptr},
        {"negative rate", {.rate = -1.0, .capacity = 3}, nullptr},
        {"nan rate", {.rate = nan, .capacity = 3}, nullptr},
        {"zero capacity", {.rate = 1.0, .capacity = 0}, nullptr},
        {"zero limit", {.limit = 0, .window_seconds = 1.0, .strategy = "sliding_window"}, nullptr},
        {"zero window", {.limit = 1, .window_seconds = 0.0, .strategy = "sliding_window"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            RateLimiter limiter(c.options);
            // Reached when the constructor accepts bad settings. ADD_FAILURE does not stop the
            // test, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
    // The arguments the strategy does not use are ignored.
    RateLimiter limiter({.limit = 1, .window_seconds = 60.0, .rate = -5.0, .strategy = "sliding_window"});
    EXPECT_EQ(limiter.strategy(), "sliding_window");
    EXPECT_TRUE(limiter.try_acquire());
    EXPECT_FALSE(limiter.try_acquire());
}

TEST(RateLimit, BlockingCallWaitsUntilTheFirstGrantLeavesTheWindow) {
    FakeClock clock;
    int calls = 0;
    // Calls 1 and 2 take both slots at time 100, so call 3 has to wait until about 160.
    auto limited = rate_limit(2, 60.0, "sliding_window", clock.clock())([&calls](int x) {
        ++calls;
        return x * 2;
    });
    const double start = clock.now();
    EXPECT_EQ(limited(1), 2);
    EXPECT_EQ(limited(2), 4);
    EXPECT_EQ(*clock.sleeps, 0);
    EXPECT_EQ(limited(3), 6);  // polls in 10 ms steps of the fake clock until 60 s have passed
    EXPECT_GE(clock.now() - start, 60.0);
    // Adding 0.01 thousands of times does not land exactly on 60, hence a range with 0.1 s to
    // spare and not an equality.
    EXPECT_LT(clock.now() - start, 60.1);
    // The polls ask the limiter and not the function, so three calls still mean three runs.
    EXPECT_EQ(calls, 3);
}

TEST(RateLimit, KeyFunctionLimitsEachKeyAndFailuresKeepTheirGrant) {
    FakeClock clock;
    // The key function gets the same arguments as the wrapped call and must accept all of them,
    // here ignoring the flag.
    auto maker = rate_limit(
        1, 60.0, [](const std::string& user, bool) { return user; }, "sliding_window", clock.clock());
    auto limited = maker([](std::string user, bool fail) {
        if (fail) throw std::runtime_error("send failed for " + user);
        return user;
    });
    EXPECT_EQ(limited(std::string("a"), false), "a");
    EXPECT_EQ(limited(std::string("b"), false), "b");
    EXPECT_THROW(limited(std::string("c"), true), std::runtime_error);
    // The failed call used up c's one slot.
    EXPECT_FALSE(maker.limiter().try_acquire("c"));
    // maker.limiter() is the limiter the wrapped function uses, and try_acquire answers at once,
    // so used slots can be seen without a wait.
    EXPECT_FALSE(maker.limiter().try_acquire("a"));
    EXPECT_EQ(*clock.sleeps, 0);

    // Bad strategies are refused when the limits are given, before any function is wrapped.
    // token_bucket fails too, because this form supplies a limit and a window, not a rate and a
    // capacity.
    EXPECT_THROW(rate_limit(2, 60.0, "token_bucket"), std::invalid_argument);
    EXPECT_THROW(rate_limit(2, 60.0, "nope"), std::invalid_argument);
}

TEST(RateLimit, AsyncWrapperWaitsWithoutHoldingUpItsLoop) {
    asio::io_context io;
    // The function returns an awaitable, so its wrapper must be awaited and waits for a slot by
    // suspending.
    auto limited = rate_limit(1, 0.05)([](int x) -> asio::awaitable<int> { co_return x + 1; });
    std::atomic<bool> done{false};
    int ticks_while_waiting = 0;
    std::vector<int> results;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            results.push_back(co_await limited(1));
            results.push_back(co_await limited(2));  // waits about 50 ms
            done = true;
        },
        asio::detached);
    // A second coroutine on the same single-threaded loop. If the limiter blocked the thread, the
    // tick count would stay at or near zero; with a suspended wait it can reach about 25 in 50 ms.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // The loop has to end once the results are in, because io.run() returns only when no
            // work is left.
            while (!done) {
                ++ticks_while_waiting;
                timer.expires_after(std::chrono::milliseconds(2));
                co_await timer.async_wait(asio::use_awaitable);
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(results, (std::vector<int>{2, 3}));
    // The start is read before the first grant, so a full 50 ms window must fit into the measured
    // time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_GT(ticks_while_waiting, 3);

    // A coroutine without a result takes its own path through the wrapper; its effect is seen in
    // results.
    auto void_limited = rate_limit(1, 60.0)([&results](int x) -> asio::awaitable<void> {
        results.push_back(x);
        co_return;
    });
    tovalin::test::run_async(void_limited(7));
    EXPECT_EQ(results.back(), 7);
}

TEST(TokenBucket, GrantsExactlyItsTokensToManyThreads) {
    // At 1e-9 tokens a second a new token takes a billion seconds, so the real clock cannot add to
    // the 1000 granted. The hour-long window likewise keeps its grants throughout.
    TokenBucket bucket(1e-9, 1000);
    SlidingWindow window(1000, 3600.0);
    std::atomic<int> bucket_grants{0}, window_grants{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // i is copied because the loop changes it while the threads run; the rest is shared by
        // reference and outlives the join.
        threads.emplace_back([&, i] {
            for (int j = 0; j < 500; ++j) {
                // 8 threads with 500 tries make 4000 tries for 1000 tokens, so a lost update would
                // show as a wrong total.
                if (bucket.try_acquire("shared")) ++bucket_grants;
                if (window.try_acquire(j % 2 ? RateKey("shared") : RateKey("t" + std::to_string(i)))) ++window_grants;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bucket_grants.load(), 1000);
    // 2000 tries on "shared" against a limit of 1000, and 250 on each thread's own key.
    EXPECT_EQ(window_grants.load(), 1000 + 8 * 250);
}
