#pragma once
// Resilience of the LLM client: any failure of a provider call becomes an LLMException (one error
// vocabulary with a `retryable` flag), a non-streaming request is tried again with exponential back-off
// that honours a rate limit's Retry-After, and a circuit breaker per client stops sending for a while
// after repeated failures.
//
// The breaker wraps the whole retry sequence of one request:
//   co_await breaker.call<Json>([&]() { return _call_with_retry<Json>(provider_call, retry_config, model); });
//
// Time is injectable (the sleeper of the retry, the clock of the breaker) so tests never wait.

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "middleware/llm/llm_errors.h"

namespace tovalin::llm {

struct RetryConfig {
    int max_retries = 3;  // so at most 4 attempts
    double base_delay = 1.0;
    double max_delay = 60.0;
    double exponential_base = 2.0;
    // Informative: the decision uses each error's `retryable` flag.
    std::vector<std::string> retryable_exceptions = {"LLMTimeoutError", "LLMRateLimitError", "LLMConnectionError"};
    // The longest Retry-After we wait for. A provider that asks for more (hours, a day) gets its rate-limit
    // error raised at once: waiting would only stall the caller's run.
    double max_retry_after = 600.0;
};

struct CircuitBreakerConfig {
    int failure_threshold = 5;
    double recovery_timeout = 30.0;  // seconds
    int half_open_max_calls = 3;
};

enum class CircuitBreakerState { CLOSED, OPEN, HALF_OPEN };
std::string_view to_string(CircuitBreakerState state);  // "closed", "open", "half-open"

// The LLMException for any failure, as an exception_ptr ready to rethrow. An LLMException passes
// unchanged; a cancellation of the calling coroutine (asio's operation_aborted) too, because it is the
// caller's own decision, not a provider failure.
std::exception_ptr _parse_error(std::exception_ptr error, const std::optional<std::string>& model);

// True for asio's operation_aborted: the caller cancelled; never retried, never counted.
bool is_cancellation(const std::exception_ptr& error);

// The wait before attempt `attempt + 1`: min(base_delay * exponential_base^attempt, max_delay), or for a
// rate limit with a Retry-After the larger of that and the Retry-After.
double retry_delay(const RetryConfig& config, int attempt, const LLMException& error);

// Waits without blocking the event loop. The default waits on a steady_timer of the calling coroutine's
// executor and throws operation_aborted when the coroutine is cancelled.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::duration<double>)>;
Sleeper asio_sleeper();

namespace detail {

struct RetryStep {
    std::exception_ptr error;     // raise this when `delay` is empty
    std::optional<double> delay;  // else wait this long and try again
};

// Maps the failure of attempt `attempt` and decides: raise it, or wait and try again (logged).
RetryStep next_retry_step(std::exception_ptr failure, int attempt, const RetryConfig& config,
                          const std::optional<std::string>& model);

}  // namespace detail

// Runs one provider call with retries; answers its result or raises the mapped error.
template <class T>
boost::asio::awaitable<T> _call_with_retry(std::function<boost::asio::awaitable<T>()> call, RetryConfig config,
                                           std::optional<std::string> model, Sleeper sleep = asio_sleeper()) {
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            co_return co_await call();
        } catch (...) {
            failure = std::current_exception();
        }
        const auto step = detail::next_retry_step(failure, attempt, config, model);
        if (!step.delay) std::rethrow_exception(step.error);
        co_await sleep(std::chrono::duration<double>(*step.delay));
    }
}

// One per client, shared by every loop that uses the client: its state is guarded by a mutex that is
// never held across a suspension.
class CircuitBreaker {
public:
    // Wall-clock seconds (the time of the last failure is kept in this scale).
    using Clock = std::function<double()>;

    explicit CircuitBreaker(CircuitBreakerConfig config = {}, Clock clock = {});

    // Runs `fn` under the breaker: refuses with LLMConnectionError while open (or when half-open has
    // admitted its calls), counts retryable and unknown failures, resets the count on success.
    template <class T>
    boost::asio::awaitable<T> call(std::function<boost::asio::awaitable<T>()> fn) {
        const bool half_open_slot = admit();
        std::exception_ptr failure;
        try {
            T result = co_await fn();
            on_success();
            co_return result;
        } catch (...) {
            failure = std::current_exception();
        }
        on_failure(failure, half_open_slot);
        std::rethrow_exception(failure);
    }

    const CircuitBreakerConfig& config() const { return config_; }
    CircuitBreakerState state() const;
    int failures() const;
    std::optional<double> last_failure_time() const;
    int half_open_calls() const;

private:
    bool admit();  // throws the refusal; true when the call took a half-open slot
    void on_success();
    void on_failure(const std::exception_ptr& failure, bool half_open_slot);

    CircuitBreakerConfig config_;
    Clock clock_;
    mutable std::mutex mutex_;
    int failures_ = 0;
    std::optional<double> last_failure_time_;
    CircuitBreakerState state_ = CircuitBreakerState::CLOSED;
    int half_open_calls_ = 0;
};

}  // namespace tovalin::llm
