/*
 * Covers the retry policy, the circuit breaker and the retry drivers that join them. RetryConfig
 * decides whether an error is worth another try and how long to pause; CircuitBreaker counts
 * failures and refuses calls while it is open. The drivers check the breaker before the first
 * attempt, run the operation, pause between attempts and report outcomes to the breaker. Most
 * breaker tests use a clock set by hand, and most driver tests a sleep that records or skips the
 * pause, so exact times can be compared.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "support/run_async.h"
#include "weixin/log_capture.h"
#include "weixin_sdk/retry.h"

namespace tovalin::weixin {
namespace {

namespace asio = boost::asio;

TEST(WeixinRetry, DelaysGrowAndAreCapped) {
    RetryConfig config;
    config.jitter = false;
    // The base of 1 s doubles with a zero-based attempt: attempt 4 gives 16, and attempt 5 would
    // give 32 but is cut to 30.
    const double expected[] = {1, 2, 4, 8, 16, 30};
    for (int attempt = 0; attempt < 6; ++attempt) EXPECT_EQ(config.calculate_delay(attempt), expected[attempt]);

    config.jitter = true;
    // Jitter multiplies the capped delay by 0.5 + u. For 30 s that gives 15, 30 and just under 45.
    for (double u : {0.0, 0.5, 0.999999}) {
        config.random = [u] { return u; };
        EXPECT_DOUBLE_EQ(config.calculate_delay(5), 30 * (0.5 + u));  // may exceed max_delay
    }
    // With the real generator just the range can be checked: u from 0 up to but not including 1
    // gives 15 <= d < 45.
    config.random = uniform01;
    for (int i = 0; i < 50; ++i) {
        const double d = config.calculate_delay(5);
        EXPECT_GE(d, 15.0);
        EXPECT_LT(d, 45.0);
    }
}

TEST(WeixinRetry, ServerErrorsAreRetriedWhateverTheKinds) {
    RetryConfig config;
    // Timeout is the one listed kind, so 503 passes by its status alone, while 404 and an error
    // without a code are refused.
    config.retryable_exceptions = {ErrorKind::Timeout};
    EXPECT_TRUE(config.is_retryable(WeixinAPIError("x", 503)));
    EXPECT_FALSE(config.is_retryable(WeixinAPIError("x", 404)));
    EXPECT_FALSE(config.is_retryable(WeixinAPIError("x")));
    EXPECT_TRUE(config.is_retryable(WeixinTimeoutError("t")));

    RetryConfig defaults;
    // The default kinds include API errors, so even a 404 is retried; auth errors, expired
    // sessions and exceptions from outside the SDK are not.
    EXPECT_TRUE(defaults.is_retryable(WeixinAPIError("x", 404)));
    EXPECT_FALSE(defaults.is_retryable(WeixinAuthError("a", 401)));
    EXPECT_FALSE(defaults.is_retryable(WeixinSessionExpiredError("s")));
    EXPECT_FALSE(defaults.is_retryable(std::runtime_error("parse")));
}

TEST(WeixinRetry, SettingsMapTakesDefaultsAndRefusesUnknownKinds) {
    // Keys absent from the map keep their defaults, and a given list of kinds replaces the default
    // one, which is why timeouts are no longer retried.
    auto config = RetryConfig::from_json({{"max_attempts", 5}, {"retryable_exceptions", {"WeixinAuthError"}}});
    EXPECT_EQ(config.max_attempts, 5);
    EXPECT_EQ(config.base_delay, 1.0);
    EXPECT_TRUE(config.is_retryable(WeixinSessionExpiredError("sub-kind of auth")));
    EXPECT_FALSE(config.is_retryable(WeixinTimeoutError("t")));
    // A misspelt or foreign kind must fail at load time; if it were skipped, the policy would
    // quietly differ from the settings.
    EXPECT_THROW(RetryConfig::from_json({{"retryable_exceptions", {"KeyError"}}}), std::invalid_argument);
}

// fn() captures this, so the clock must outlive the breaker and stay where it is; the tests
// declare it first.
struct FakeClock {
    double now = 1000.0;
    MonotonicClock fn() { return [this] { return now; }; }
};

TEST(WeixinBreaker, OpensAfterThresholdAndRecoversAfterTimeout) {
    FakeClock clock;
    // Opens at 5 failures, allows a trial after 60 s, and closes again after 3 successes.
    CircuitBreaker breaker(5, 60.0, 3, clock.fn());
    for (int i = 0; i < 5; ++i) breaker.record_failure();
    EXPECT_FALSE(breaker.can_execute());
    clock.now += 59.9;
    EXPECT_FALSE(breaker.can_execute());
    // The boundary counts as passed: at 60 s after the last failure can_execute answers true and
    // the state reads half-open.
    clock.now += 0.1;
    EXPECT_TRUE(breaker.can_execute());
    EXPECT_EQ(breaker.state(), CircuitState::HALF_OPEN);

    // A failure in half-open opens again, and the recovery time counts from that failure.
    breaker.record_failure();
    EXPECT_EQ(breaker.state(), CircuitState::OPEN);
    // The half-open failure came at about 1060, so 1119 is still refused and 1120 allowed,
    // although the first failures are two minutes old by then.
    clock.now += 59;
    EXPECT_FALSE(breaker.can_execute());
    clock.now += 1;
    EXPECT_TRUE(breaker.can_execute());
    for (int i = 0; i < 3; ++i) breaker.record_success();
    EXPECT_EQ(breaker.state(), CircuitState::CLOSED);
    EXPECT_EQ(breaker.failure_count(), 0);
}

TEST(WeixinBreaker, SuccessInClosedTakesOneFailureOff) {
    FakeClock clock;
    CircuitBreaker breaker(5, 60.0, 3, clock.fn());
    // 4 failures, minus one for the success, plus one more gives 4. Without the subtraction this
    // fifth failure would open the breaker.
    for (int i = 0; i < 4; ++i) breaker.record_failure();
    breaker.record_success();
    breaker.record_failure();
    EXPECT_EQ(breaker.state(), CircuitState::CLOSED);
    EXPECT_EQ(breaker.failure_count(), 4);
    breaker.record_success();
    breaker.record_success();
    breaker.record_success();
    breaker.record_success();
    breaker.record_success();
    EXPECT_EQ(breaker.failure_count(), 0);  // never below zero

    // Failures while open restart the recovery time.
    for (int i = 0; i < 5; ++i) breaker.record_failure();
    // The breaker opened at 1000 and failed again at 1050. At 1070 it has been open for 70 s, but
    // only 20 s have passed since the latest failure, so it still refuses.
    clock.now += 50;
    breaker.record_failure();
    clock.now += 20;
    EXPECT_FALSE(breaker.can_execute());
    // reset closes the breaker without waiting for the recovery time.
    breaker.reset();
    EXPECT_TRUE(breaker.can_execute());
    EXPECT_STREQ(to_string(breaker.state()), "closed");
}

TEST(WeixinRetry, AsyncFormRetriesPausesAndRecordsAfterThePause) {
    test::SdkLogCapture log;
    FakeClock clock;
    CircuitBreaker breaker(5, 60.0, 3, clock.fn());
    RetryConfig config;
    config.jitter = false;
    std::vector<double> pauses;
    std::vector<int> failures_seen_at_pause;
    int calls = 0;
    // Stands in for the real wait and notes the breaker's count at that moment, which reveals the
    // order of pausing and recording.
    AsyncSleep sleep = [&](double s) -> asio::awaitable<void> {
        pauses.push_back(s);
        failures_seen_at_pause.push_back(breaker.failure_count());
        co_return;
    };
    // The coroutine reads its captures through this lambda object, so op must stay alive until
    // run_async returns.
    auto op = [&]() -> asio::awaitable<int> {
        if (++calls < 3) throw WeixinTimeoutError("slow");
        co_return 42;
    };
    // Call 1 fails, pauses 1 s, then is recorded; call 2 does the same with 2 s; call 3 succeeds
    // and takes one failure off.
    EXPECT_EQ(test::run_async(retry_async("fetch", op, config, &breaker, sleep)), 42);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(pauses, (std::vector<double>{1, 2}));
    EXPECT_EQ(failures_seen_at_pause, (std::vector<int>{0, 1}));  // recorded after each pause
    EXPECT_EQ(breaker.failure_count(), 1);                         // 2 failures, then one success
    EXPECT_TRUE(log.contains("Retryable error in fetch: slow. Retrying in 1.00s (attempt 1/3)"));
}

TEST(WeixinRetry, SingleAttemptFailsWithoutPauseAndNonRetryableAtOnce) {
    test::SdkLogCapture log;
    CircuitBreaker breaker;
    RetryConfig config;
    config.max_attempts = 1;
    int pauses = 0;
    AsyncSleep sleep = [&](double) -> asio::awaitable<void> {
        ++pauses;
        co_return;
    };
    // The unreachable co_return makes this a coroutine. Without it the lambda would throw when
    // called, not when awaited.
    auto timeout = []() -> asio::awaitable<int> { throw WeixinTimeoutError("slow"); co_return 0; };
    // No pause follows the last attempt, since nothing is left to wait for, yet the failure is
    // still recorded.
    EXPECT_THROW(test::run_async(retry_async("op", timeout, config, &breaker, sleep)), WeixinTimeoutError);
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(breaker.failure_count(), 1);
    EXPECT_TRUE(log.contains("All 1 attempts failed for op: slow"));

    int calls = 0;
    auto auth = [&]() -> asio::awaitable<int> { ++calls; throw WeixinAuthError("bad token", 401); co_return 0; };
    EXPECT_THROW(test::run_async(retry_async("op", auth, RetryConfig{}, &breaker, sleep)), WeixinAuthError);
    EXPECT_EQ(calls, 1);
    // A non-retryable error also counts against the breaker: one from the timeout above, one from
    // here.
    EXPECT_EQ(breaker.failure_count(), 2);

    // With zero attempts the operation is not run, so there is neither a result nor an error to
    // pass on, and the driver raises its own. The null breaker shows that one is optional.
    config.max_attempts = 0;
    EXPECT_THROW(
        {
            try {
                // The message is checked inside and the exception thrown on, so that EXPECT_THROW
                // still sees it. Had the operation run, the text would be "slow".
                test::run_async(retry_async("op", timeout, config, nullptr, sleep));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Retry logic error: no exception but no result");
                throw;
            }
        },
        std::runtime_error);
}

TEST(WeixinRetry, OpenBreakerRejectsBeforeTheFirstAttempt) {
    FakeClock clock;
    // A threshold of 1 opens the breaker with a single failure.
    CircuitBreaker breaker(1, 60.0, 3, clock.fn());
    breaker.record_failure();
    int calls = 0;
    auto op = [&]() -> asio::awaitable<int> { ++calls; co_return 1; };
    try {
        test::run_async(retry_async("op", op, RetryConfig{}, &breaker));
        FAIL();
    } catch (const WeixinAPIError& e) {
        EXPECT_STREQ(e.what(), "Circuit breaker is OPEN, request rejected");
        // No status code is set, because the refusal is made locally and no server answered.
        EXPECT_FALSE(e.code());
    }
    EXPECT_EQ(calls, 0);

    // The blocking form follows the same steps.
    breaker.reset();
    int tries = 0;
    // The 502 is retried as a server error, and the empty sleep makes the second try immediate.
    const int value = retry_blocking(
        "sync", [&] { if (++tries < 2) throw WeixinAPIError("x", 502); return 7; }, RetryConfig{}, &breaker,
        [](double) {});
    EXPECT_EQ(value, 7);
    EXPECT_EQ(tries, 2);
}

TEST(WeixinRetry, WrapperMakerPicksTheFormByWhatTheOperationAnswers) {
    test::SdkLogCapture log;
    RetryConfig config;
    // No sleep function is passed to retry, so the pauses are real; 1 ms keeps them short and is
    // logged as 0.00s.
    config.base_delay = 0.001;
    config.jitter = false;
    CircuitBreaker breaker;
    // The returned maker wraps several operations with one policy, and all of them report to the
    // same breaker.
    const auto with_retries = retry(config, &breaker);

    int async_calls = 0;
    auto fetch = with_retries("fetch", [&]() -> asio::awaitable<std::string> {
        if (++async_calls < 3) throw WeixinAPIError("busy", 503);
        co_return "done";
    });
    EXPECT_EQ(test::run_async(fetch()), "done");
    EXPECT_EQ(async_calls, 3);

    int sync_calls = 0;
    auto compute = with_retries("compute", [&] {
        if (++sync_calls < 2) throw WeixinTimeoutError("slow");
        return 5;
    });
    // A plain return value must stay plain: the blocking form gives back int, not an awaitable.
    static_assert(std::is_same_v<decltype(compute()), int>);
    EXPECT_EQ(compute(), 5);
    EXPECT_EQ(sync_calls, 2);
    EXPECT_TRUE(log.contains("Retryable error in compute: slow. Retrying in 0.00s (attempt 1/3)"));

    // Not retryable: one call, raised at once.
    int auth_calls = 0;
    // The return type is spelt out because a body that only throws would be deduced as void.
    auto login = with_retries("login", [&]() -> int {
        ++auth_calls;
        throw WeixinAuthError("bad token", 401);
    });
    EXPECT_THROW(login(), WeixinAuthError);
    EXPECT_EQ(auth_calls, 1);
}

}  // namespace
}  // namespace tovalin::weixin
