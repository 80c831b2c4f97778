/*
 * Exercises the translation of raw exceptions into LLM errors, the retry loop with its back-off,
 * and the circuit breaker that can wrap both. Retry tests script a provider call that fails a set
 * number of times, and mostly pass a sleeper that notes each delay instead of waiting. The breaker
 * sits outside the retry loop, so it sees one result per request however many attempts were made.
 * Most breaker tests move a hand-driven clock, and the closing one shares a breaker between
 * threads.
 */
#include "middleware/llm/llm_retry.h"

#include <atomic>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

using namespace tovalin::llm;
namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Drives one coroutine to its end on a private loop in the calling thread. io.run() must come
// before get(): nothing else advances the coroutine, so get() would block forever. An exception
// from the coroutine is rethrown by get(), which is what lets the tests wrap run() in
// EXPECT_THROW.
template <class T>
T run(awaitable<T> op) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    return future.get();
}

// Records each wait instead of waiting.
struct FakeSleeper {
    // Shared, so that every copy of the sleeper writes to the one list the test reads afterwards.
    std::shared_ptr<std::vector<double>> waits = std::make_shared<std::vector<double>>();
    Sleeper sleeper() {
        // Capturing this copy instead of `this` lets the sleeper outlive the FakeSleeper. The
        // coroutine still reads `w` through the lambda object, which has to live until the wait is
        // over.
        auto w = waits;
        return [w](std::chrono::duration<double> d) -> awaitable<void> {
            w->push_back(d.count());
            co_return;
        };
    }
};

// A provider call that fails with the given errors in turn, then answers `value`.
struct ScriptedCall {
    // One entry per attempt, in order: with three entries, attempts 0 to 2 throw and attempt 3
    // returns `value`.
    std::vector<std::exception_ptr> failures;
    int value = 42;
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::function<awaitable<int>()> fn() {
        // The lambda holds `this`, so the ScriptedCall must stay in place for as long as
        // coroutines made from it run.
        return [this]() -> awaitable<int> {
            // Counted before the failure check, so `calls` covers failed and successful attempts
            // alike.
            const int n = (*calls)++;
            if (n < static_cast<int>(failures.size())) std::rethrow_exception(failures[static_cast<std::size_t>(n)]);
            co_return value;
        };
    }
};

template <class E>
std::exception_ptr err(E e) {
    // The stored exception has the static type E, so callers have to pass the concrete error and
    // not a base reference.
    return std::make_exception_ptr(std::move(e));
}

std::exception_ptr timeout() { return err(ProviderError(ProviderErrorKind::timeout, "Request timed out")); }

// The mapped error's dynamic type name, message and flag, for table checks.
struct Mapped {
    std::string type;
    std::string message;
    bool retryable;
    std::optional<double> retry_after;
    std::optional<std::string> model;
};

// Finds the dynamic type by rethrowing what _parse_error returns and seeing which handler takes
// it. The LLMException handler has to stay last, since it would also catch the derived types.
// Anything outside that family leaves the function and fails the test.
Mapped map(std::exception_ptr e) {
    try {
        std::rethrow_exception(_parse_error(e, std::string("openai/gpt-4")));
    } catch (const LLMTimeoutError& x) {
        return {"timeout", x.message(), x.retryable(), {}, x.model()};
    } catch (const LLMRateLimitError& x) {
        return {"rate_limit", x.message(), x.retryable(), x.retry_after(), x.model()};
    } catch (const LLMConnectionError& x) {
        return {"connection", x.message(), x.retryable(), {}, x.model()};
    } catch (const LLMAuthenticationError& x) {
        return {"authentication", x.message(), x.retryable(), {}, x.model()};
    } catch (const LLMContentFilterError& x) {
        return {"content_filter", x.message(), x.retryable(), {}, x.model()};
    } catch (const LLMContextWindowError& x) {
        return {"context_window", x.message(), x.retryable(), {}, x.model()};
    } catch (const LLMException& x) {
        return {"base", x.message(), x.retryable(), {}, x.model()};
    }
}

}  // namespace

TEST(LLMErrorMapping, ProviderKindsThenTextRules) {
    using K = ProviderErrorKind;
    struct Case {
        std::exception_ptr error;
        const char* type;
        const char* message;
        bool retryable;
    };
    // The table keeps only a pointer into this string, so it must be declared before the table and
    // outlive it.
    const std::string provider_missing =
        "模型配置错误: openai/gpt-4\n\n请使用正确的 provider/model 格式，例如:\n- openai/gpt-4\n"
        "- anthropic/claude-3-opus\n- openrouter/claude-3.5-sonnet\n- ollama_chat/llama3";
    // A specific provider kind decides by itself and its text is replaced by a fixed message. A
    // bad request is searched for known phrases and otherwise keeps its own text. Plain exceptions
    // go by their words, regardless of case, and the words need not be adjacent, as "context was
    // fine, window broke" shows. What nothing recognises stays retryable, even a thrown int, which
    // has no text and becomes "Unknown error".
    const Case cases[] = {
        {err(ProviderError(K::timeout, "read timed out")), "timeout", "LLM request timeout", true},
        {err(ProviderError(K::rate_limit, "slow down", 429)), "rate_limit", "Rate limit exceeded", true},
        {err(ProviderError(K::connection, "refused")), "connection", "Connection error", true},
        {err(ProviderError(K::authentication, "Incorrect API key", 401)), "authentication", "Authentication failed", false},
        {err(ProviderError(K::content_policy, "flagged", 400)), "content_filter", "Content filtered", false},
        {err(ProviderError(K::bad_request, "This model's maximum context length is 8192 tokens", 400)), "context_window",
         "Context window exceeded", false},
        {err(ProviderError(K::bad_request, "LLM Provider NOT provided. Pass in the LLM provider", 400)), "base",
         provider_missing.c_str(), false},
        // A bad request is final whatever its words: "timeout" in its text does not make it retryable.
        {err(ProviderError(K::bad_request, "invalid value for timeout", 400)), "base", "invalid value for timeout", false},
        // Kind "other" goes by the text.
        {err(ProviderError(K::other, "Server said: Connection reset", 502)), "connection", "Connection error", true},
        {err(ProviderError(K::other, "Internal server error", 500)), "base", "Internal server error", true},
        {err(std::system_error(std::make_error_code(std::errc::connection_refused))), "connection", "Connection error",
         true},
        {err(boost::system::system_error(asio::error::host_not_found)), "connection", "Connection error", true},
        {err(std::runtime_error("Request Timeout after 30s")), "timeout", "LLM request timeout", true},
        {err(std::runtime_error("Error code: 429")), "rate_limit", "Rate limit exceeded", true},
        {err(std::runtime_error("network unreachable")), "connection", "Connection error", true},
        {err(std::runtime_error("HTTP 403 forbidden")), "authentication", "Authentication failed", false},
        {err(std::runtime_error("blocked by MODERATION")), "content_filter", "Content filtered", false},
        {err(std::runtime_error("Context length exceeded")), "context_window", "Context window exceeded", false},
        {err(std::runtime_error("ContextWindow Exceeded")), "context_window", "Context window exceeded", false},
        {err(std::runtime_error("context was fine, window broke")), "context_window", "Context window exceeded", false},
        {err(std::runtime_error("something odd")), "base", "something odd", true},
        {err(42), "base", "Unknown error", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto m = map(c.error);
        EXPECT_EQ(m.type, c.type);
        EXPECT_EQ(m.message, c.message);
        EXPECT_EQ(m.retryable, c.retryable);
        EXPECT_EQ(m.model, "openai/gpt-4");
    }
    // The wait asked for by the provider has to survive the mapping, because the retry loop works
    // from the mapped error.
    EXPECT_EQ(map(err(ProviderError(K::rate_limit, "x", 429, "", 7.5))).retry_after, 7.5);

    // An error that is already ours passes unchanged, model included.
    const auto own = map(err(LLMContextWindowError("cut it", "other-model")));
    EXPECT_EQ(own.type, "context_window");
    EXPECT_EQ(own.message, "cut it");
    EXPECT_EQ(own.model, "other-model");
}

TEST(LLMRetry, BacksOffOneTwoFourThenSucceeds) {
    FakeSleeper sleep;
    // Three failures use up the default retries, and the fourth attempt answers. The waits double
    // from one second: 1, 2, 4.
    ScriptedCall call{{timeout(), timeout(), timeout()}};
    EXPECT_EQ(run(_call_with_retry<int>(call.fn(), RetryConfig{}, std::string("m"), sleep.sleeper())), 42);
    EXPECT_EQ(*call.calls, 4);
    EXPECT_EQ(*sleep.waits, (std::vector<double>{1, 2, 4}));
}

TEST(LLMRetry, FourFailuresRaiseTheMappedErrorAndCountOnceInTheBreaker) {
    FakeSleeper sleep;
    ScriptedCall call{{timeout(), timeout(), timeout(), timeout()}};
    CircuitBreaker breaker;
    // The retry loop runs inside the breaker's call, so the breaker sees only the final outcome of
    // all four attempts.
    auto request = [&] { return _call_with_retry<int>(call.fn(), RetryConfig{}, std::string("m"), sleep.sleeper()); };
    EXPECT_THROW(run(breaker.call<int>(request)), LLMTimeoutError);
    EXPECT_EQ(*call.calls, 4);
    // Four failures but three waits: there is no sleep after the last attempt, as nothing follows
    // it.
    EXPECT_EQ(*sleep.waits, (std::vector<double>{1, 2, 4}));
    // Counting each attempt would give 4 here, one short of the default limit of five.
    EXPECT_EQ(breaker.failures(), 1);
    EXPECT_EQ(breaker.state(), CircuitBreakerState::CLOSED);
}

TEST(LLMRetry, RateLimitWaitsForRetryAfterWithinReason) {
    using K = ProviderErrorKind;
    // `waits` lists the expected sleeps and `calls` the expected attempts; a row with one call is
    // one where the error must reach the caller.
    struct Case {
        std::optional<double> retry_after;
        std::vector<double> waits;
        int calls;
    };
    const Case cases[] = {
        {90.0, {90.0}, 2},     // honoured even above max_delay
        {0.5, {1.0}, 2},       // never shorter than the back-off
        {std::nullopt, {1.0}, 2},
        {86400.0, {}, 1},      // a day: raised at once instead of stalling the run
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after.value_or(-1));
        FakeSleeper sleep;
        // A single scripted failure, so any row that does wait succeeds on its second attempt.
        ScriptedCall call{{err(ProviderError(K::rate_limit, "slow down", 429, "", c.retry_after))}};
        if (c.calls == 1) {
            try {
                run(_call_with_retry<int>(call.fn(), RetryConfig{}, std::string("m"), sleep.sleeper()));
                ADD_FAILURE() << "no error";
            } catch (const LLMRateLimitError& e) {
                // The raised error still carries the provider's wait, so the caller can see that
                // it was a day.
                EXPECT_EQ(e.retry_after(), c.retry_after);
            }
        } else {
            EXPECT_EQ(run(_call_with_retry<int>(call.fn(), RetryConfig{}, std::string("m"), sleep.sleeper())), 42);
        }
        EXPECT_EQ(*sleep.waits, c.waits);
        EXPECT_EQ(*call.calls, c.calls);
    }
}

TEST(LLMRetry, DelayIsCappedByMaxDelay) {
    RetryConfig config;
    config.max_retries = 10;
    const LLMTimeoutError e;
    // The attempt index starts at 0 and the delay is 2 to that power: index 5 gives 32, and index
    // 6 would give 64 but is cut to 60.
    EXPECT_EQ(retry_delay(config, 0, e), 1.0);
    EXPECT_EQ(retry_delay(config, 5, e), 32.0);
    EXPECT_EQ(retry_delay(config, 6, e), 60.0);
    // Index 9 alone would be cut to 60; the provider's 120 is longer and wins, cap or not.
    EXPECT_EQ(retry_delay(config, 9, LLMRateLimitError("x", std::nullopt, 120.0)), 120.0);
}

TEST(LLMRetry, NonRetryableErrorsAreRaisedAtOnceAndNotCounted) {
    // The sleeper and the breaker are shared by both calls, so the checks after the loop hold for
    // the two together.
    FakeSleeper sleep;
    ScriptedCall auth{{err(ProviderError(ProviderErrorKind::authentication, "bad key", 401))}};
    ScriptedCall window{{err(ProviderError(ProviderErrorKind::bad_request, "maximum context length", 400))}};
    CircuitBreaker breaker;
    // Pointers, not copies, so the counter checked is that of the very object whose fn() ran.
    for (auto* call : {&auth, &window}) {
        auto request = [&] { return _call_with_retry<int>(call->fn(), RetryConfig{}, std::string("m"), sleep.sleeper()); };
        EXPECT_THROW(run(breaker.call<int>(request)), LLMException);
        EXPECT_EQ(*call->calls, 1);
    }
    EXPECT_TRUE(sleep.waits->empty());
    EXPECT_EQ(breaker.failures(), 0);
}

TEST(LLMRetry, CancellationIsNeitherRetriedNorCounted) {
    FakeSleeper sleep;
    // Asio reports a cancelled operation with this code. It has the same exception type as a
    // network failure such as host_not_found, so it must be told apart by its code before any
    // mapping to a retryable connection error.
    ScriptedCall call{{err(boost::system::system_error(asio::error::operation_aborted))}};
    CircuitBreaker breaker;
    auto request = [&] { return _call_with_retry<int>(call.fn(), RetryConfig{}, std::string("m"), sleep.sleeper()); };
    try {
        run(breaker.call<int>(request));
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        // The original exception comes through with its code, not wrapped in an LLM error.
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(*call.calls, 1);
    EXPECT_EQ(breaker.failures(), 0);
}

// The real sleeper waits on a timer of the caller's loop; cancelling the caller ends the wait at once.
TEST(LLMRetry, BackOffWaitEndsWhenTheCallerIsCancelled) {
    RetryConfig config;
    config.base_delay = 3600;  // would hang the test if the wait were not cancelled
    config.max_delay = 3600;
    // The second failure is never reached; it is there so that a wrongly started second attempt
    // would show up in the count.
    ScriptedCall call{{timeout(), timeout()}};
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr outcome;
    bool done = false;
    // No sleeper is passed here, so the default one with its real timer is used. The slot bound to
    // the completion handler is where co_spawn looks for cancellation, and it passes the signal on
    // to whatever the coroutine is waiting for.
    asio::co_spawn(io, _call_with_retry<int>(call.fn(), config, std::string("m")),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int) {
                       outcome = e;
                       done = true;
                   }));
    // poll() runs what is ready and returns without blocking, whereas run() would sit out the
    // hour-long timer.
    io.poll();  // first attempt fails, the back-off wait starts
    ASSERT_FALSE(done);
    cancel.emit(asio::cancellation_type::terminal);
    // Needed after the signal: the aborted wait, the unwinding of the coroutine and the completion
    // handler all still have to run on the loop.
    io.run();
    ASSERT_TRUE(done);
    EXPECT_TRUE(is_cancellation(outcome));
    EXPECT_EQ(*call.calls, 1);
}

class CircuitBreakerTest : public ::testing::Test {
protected:
    // The breaker's clock, in seconds. The breaker reads it through the lambda below, so adding to
    // it moves time forward at once.
    double now = 1000.0;
    CircuitBreaker breaker{CircuitBreakerConfig{}, [this] { return now; }};

    // One request under the breaker: fails with `error`, or answers 1.
    int request(std::exception_ptr error = nullptr, int* calls = nullptr) {
        // Each request gets a fresh loop from run(), while the breaker and its counts carry over
        // from one request to the next.
        return run(breaker.call<int>([error, calls]() -> awaitable<int> {
            // Goes up only when the breaker lets the function run, so an unchanged counter shows
            // that a request was turned away beforehand.
            if (calls) ++*calls;
            if (error) std::rethrow_exception(error);
            co_return 1;
        }));
    }
    // Turns the outcome of a request into text: the breaker's own message when it refuses, "other:
    // " plus the text for a different exception, "none" for success. Refusals are recognised by
    // LLMConnectionError, so `error` should be of another type, as with the timeout used below.
    std::string refusal(std::exception_ptr error = nullptr, int* calls = nullptr) {
        try {
            request(error, calls);
        } catch (const LLMConnectionError& e) {
            return e.message();
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
        return "none";
    }
};

TEST_F(CircuitBreakerTest, OpensAfterFiveFailuresAndRecoversAfterThirtySeconds) {
    const auto fail = err(LLMTimeoutError());
    // Four failures leave the breaker closed; the fifth, just below, opens it.
    for (int i = 0; i < 4; ++i) EXPECT_THROW(request(fail), LLMTimeoutError);
    EXPECT_EQ(breaker.state(), CircuitBreakerState::CLOSED);
    EXPECT_THROW(request(fail), LLMTimeoutError);
    EXPECT_EQ(breaker.state(), CircuitBreakerState::OPEN);
    EXPECT_EQ(breaker.last_failure_time(), 1000.0);

    int calls = 0;
    now += 29.9;
    EXPECT_EQ(refusal(nullptr, &calls), "Circuit breaker is open");
    now += 0.1;  // exactly 30 s: still open ("more than" 30 s)
    EXPECT_EQ(refusal(nullptr, &calls), "Circuit breaker is open");
    EXPECT_EQ(calls, 0);

    // The first request after 30 s goes through; its failure opens the breaker again at once.
    now += 0.5;
    // The "other: " prefix proves that the request itself ran and failed. One failure is enough in
    // this state, where a closed breaker takes five.
    EXPECT_EQ(refusal(fail, &calls), "other: LLM request timeout");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(breaker.state(), CircuitBreakerState::OPEN);
    // The 30 seconds start over from the failed trial at 1030.5, so the next request is refused
    // again.
    EXPECT_EQ(refusal(nullptr, &calls), "Circuit breaker is open");

    // After another 30 s a success closes it and resets the count.
    now += 31;
    EXPECT_EQ(request(), 1);
    EXPECT_EQ(breaker.state(), CircuitBreakerState::CLOSED);
    EXPECT_EQ(breaker.failures(), 0);
    EXPECT_EQ(breaker.half_open_calls(), 0);
}

TEST_F(CircuitBreakerTest, CountsUnknownFailuresButNotFinalOnes) {
    EXPECT_THROW(request(err(std::runtime_error("weird"))), std::runtime_error);  // raw errors pass as they are
    // The same class counts or not depending on its retryable flag: set here, so it counts; left
    // at its default of false further down, so it does not.
    EXPECT_THROW(request(err(LLMException("retry me", std::nullopt, true))), LLMException);
    EXPECT_EQ(breaker.failures(), 2);
    EXPECT_THROW(request(err(LLMAuthenticationError())), LLMAuthenticationError);
    EXPECT_THROW(request(err(LLMException("final"))), LLMException);
    // Final errors leave the count alone: they neither add to it nor reset it as a success does.
    EXPECT_EQ(breaker.failures(), 2);
    EXPECT_EQ(request(), 1);
    EXPECT_EQ(breaker.failures(), 0);
}

TEST_F(CircuitBreakerTest, HalfOpenAdmitsThreeCallsAtATime) {
    for (int i = 0; i < 5; ++i) EXPECT_THROW(request(err(LLMTimeoutError())), LLMTimeoutError);
    now += 31;

    // Three calls in flight (each waits on a timer), a fourth is refused.
    asio::io_context io;
    // This timer never expires by itself, so it serves as a gate: the calls stay in flight until
    // cancel() ends their waits.
    asio::steady_timer gate(io, std::chrono::steady_clock::time_point::max());
    int finished = 0;
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(io,
                       breaker.call<int>([&]() -> awaitable<int> {
                           try {
                               co_await gate.async_wait(asio::use_awaitable);
                           } catch (const boost::system::system_error&) {
                           }
                           co_return 1;
                       }),
                       [&](std::exception_ptr e, int) {
                           EXPECT_FALSE(e);
                           ++finished;
                       });
    }
    // Runs all three calls up to the gate and returns, leaving their slots taken.
    io.poll();
    EXPECT_EQ(breaker.state(), CircuitBreakerState::HALF_OPEN);
    EXPECT_EQ(breaker.half_open_calls(), 3);
    // Runs on its own loop and comes back at once, because a refused call never reaches the gate.
    EXPECT_EQ(refusal(), "Circuit breaker half-open limit reached");
    gate.cancel();
    io.run();
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(breaker.state(), CircuitBreakerState::CLOSED);
}

// Half-open calls that end without a verdict (a final error, a cancellation) give their slot back, so
// the breaker cannot end up refusing every call for good.
TEST_F(CircuitBreakerTest, HalfOpenCallsWithoutVerdictFreeTheirSlot) {
    for (int i = 0; i < 5; ++i) EXPECT_THROW(request(err(LLMTimeoutError())), LLMTimeoutError);
    now += 31;
    // Five rounds against a limit of three: if a final error kept its slot, the fourth round would
    // be refused with LLMConnectionError and the expectation would fail.
    for (int i = 0; i < 5; ++i) EXPECT_THROW(request(err(LLMAuthenticationError())), LLMAuthenticationError);
    EXPECT_THROW(request(err(boost::system::system_error(asio::error::operation_aborted))),
                 boost::system::system_error);
    // Neither kind of ending says whether the provider is healthy, so the breaker stays half-open
    // until the success below closes it.
    EXPECT_EQ(breaker.state(), CircuitBreakerState::HALF_OPEN);
    EXPECT_EQ(breaker.half_open_calls(), 0);
    EXPECT_EQ(request(), 1);
    EXPECT_EQ(breaker.state(), CircuitBreakerState::CLOSED);
}

// The process-wide client serves several loops: failures from several threads count together.
TEST(CircuitBreakerThreads, FailuresFromSeveralThreadsCountTogether) {
    constexpr int kThreads = 4, kCalls = 100;
    // Opens exactly at the last failure, so no call is refused and every failure must be counted.
    CircuitBreaker breaker(CircuitBreakerConfig{kThreads * kCalls, 30.0, 3});
    std::atomic<int> raised{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Each thread has its own loop, so the breaker and the atomic counter are all that the
            // threads share.
            asio::io_context io;
            for (int i = 0; i < kCalls; ++i) {
                asio::co_spawn(io,
                               breaker.call<int>([]() -> awaitable<int> {
                                   throw LLMConnectionError();
                                   // Not reached, but its presence makes the lambda a coroutine.
                                   // Without it the exception would be thrown on calling the
                                   // lambda instead of on awaiting the result.
                                   co_return 0;
                               }),
                               [&](std::exception_ptr e, int) {
                                   if (e) ++raised;
                               });
            }
            io.run();
        });
    }
    // All threads must have ended before the totals are read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(raised.load(), kThreads * kCalls);
    EXPECT_EQ(breaker.failures(), kThreads * kCalls);
    // With a limit of 400, a single lost update would leave the count at 399 and the breaker
    // closed.
    EXPECT_EQ(breaker.state(), CircuitBreakerState::OPEN);
}
