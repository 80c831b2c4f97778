#pragma once
// Retrying with exponential back-off, and a circuit breaker, for the bot client's requests and for any
// operation a caller wraps. These are the bot client's own classes; the LLM access has separate ones.

#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "weixin_sdk/exceptions.h"
#include "weixin_sdk/log.h"

namespace tovalin::weixin {

// Error kinds a RetryConfig may name; a kind also covers its sub-kinds.
enum class ErrorKind { Error, API, Auth, Timeout, Config, SessionExpired, SessionPaused, Transcode };

bool is_error_kind(const std::exception& error, ErrorKind kind);

// A number uniformly drawn from [0, 1); tests replace it.
using UniformSource = std::function<double()>;
double uniform01();

struct RetryConfig {
    int max_attempts = 3;
    double base_delay = 1.0;  // seconds
    double max_delay = 30.0;
    std::vector<ErrorKind> retryable_exceptions{ErrorKind::Timeout, ErrorKind::API};
    double exponential_base = 2.0;
    bool jitter = true;
    UniformSource random = uniform01;

    // A server error (API error with a 5xx code) is always retried; otherwise the kinds decide.
    bool is_retryable(const std::exception& error) const;
    // base × exponential_base^attempt, capped at max_delay; jitter then scales it by 0.5 + U[0, 1), so
    // the pause may exceed max_delay.
    double calculate_delay(int attempt) const;

    // From the client's retry map; missing keys take the defaults. Throws std::invalid_argument for
    // an unknown error kind name.
    static RetryConfig from_json(const nlohmann::json& settings);
};

enum class CircuitState { CLOSED, OPEN, HALF_OPEN };
// "closed", "open", "half_open"
const char* to_string(CircuitState state);

// Seconds on a monotonic clock; tests drive it by hand.
using MonotonicClock = std::function<double()>;
double monotonic_seconds();

// Used from one event loop or thread; holds no lock.
class CircuitBreaker {
public:
    explicit CircuitBreaker(int failure_threshold = 5, double recovery_timeout = 60.0, int half_open_max_calls = 3,
                            MonotonicClock clock = monotonic_seconds);

    // Reading the state moves OPEN to HALF_OPEN once recovery_timeout has passed since the last failure.
    CircuitState state();
    bool can_execute();
    void record_success();
    void record_failure();
    void reset();

    int failure_count() const { return failure_count_; }
    int half_open_successes() const { return half_open_successes_; }

private:
    int failure_threshold_;
    double recovery_timeout_;
    int half_open_max_calls_;
    MonotonicClock clock_;
    CircuitState state_ = CircuitState::CLOSED;
    int failure_count_ = 0;
    std::optional<double> last_failure_time_;
    int half_open_successes_ = 0;
};

// Pauses for the given seconds on the current executor.
boost::asio::awaitable<void> sleep_seconds(double seconds);
using AsyncSleep = std::function<boost::asio::awaitable<void>(double seconds)>;
using BlockingSleep = std::function<void(double seconds)>;

namespace retry_detail {
std::shared_ptr<spdlog::logger> logger();
void check_breaker(CircuitBreaker* breaker);
[[noreturn]] void no_result(const std::string& label);
void log_retry(const std::string& name, const std::exception& error, double delay, int attempt, int max_attempts);
void log_exhausted(const std::string& name, const std::exception& error, int max_attempts);
}  // namespace retry_detail

// Runs `func` (an asynchronous operation without arguments) under `config` and the optional breaker.
// The breaker is asked once, before the first attempt; failures are recorded after the pause.
template <typename F>
auto retry_async(std::string name, F func, RetryConfig config = {}, CircuitBreaker* breaker = nullptr,
                 AsyncSleep sleep = sleep_seconds) -> std::invoke_result_t<F> {
    retry_detail::check_breaker(breaker);
    std::exception_ptr last;
    for (int attempt = 0; attempt < config.max_attempts; ++attempt) {
        std::optional<double> pause;
        try {
            auto result = co_await func();
            if (breaker) breaker->record_success();
            co_return result;
        } catch (const std::exception& error) {
            last = std::current_exception();
            if (!config.is_retryable(error)) {
                if (breaker) breaker->record_failure();
                throw;
            }
            if (attempt < config.max_attempts - 1) {
                pause = config.calculate_delay(attempt);
                retry_detail::log_retry(name, error, *pause, attempt, config.max_attempts);
            } else {
                retry_detail::log_exhausted(name, error, config.max_attempts);
            }
        }
        if (pause) co_await sleep(*pause);
        if (breaker) breaker->record_failure();
    }
    if (last) std::rethrow_exception(last);
    retry_detail::no_result("");
}

// The blocking form: the pause holds the calling thread.
template <typename F>
auto retry_blocking(std::string name, F func, RetryConfig config = {}, CircuitBreaker* breaker = nullptr,
                    BlockingSleep sleep = [](double s) {
                        std::this_thread::sleep_for(std::chrono::duration<double>(s));
                    }) -> std::invoke_result_t<F> {
    retry_detail::check_breaker(breaker);
    std::exception_ptr last;
    for (int attempt = 0; attempt < config.max_attempts; ++attempt) {
        try {
            auto result = func();
            if (breaker) breaker->record_success();
            return result;
        } catch (const std::exception& error) {
            last = std::current_exception();
            if (!config.is_retryable(error)) {
                if (breaker) breaker->record_failure();
                throw;
            }
            if (attempt < config.max_attempts - 1) {
                const double pause = config.calculate_delay(attempt);
                retry_detail::log_retry(name, error, pause, attempt, config.max_attempts);
                sleep(pause);
            } else {
                retry_detail::log_exhausted(name, error, config.max_attempts);
            }
        }
        if (breaker) breaker->record_failure();
    }
    if (last) std::rethrow_exception(last);
    retry_detail::no_result("");
}

namespace retry_detail {
template <typename T>
struct is_awaitable : std::false_type {};
template <typename T, typename E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};
}  // namespace retry_detail

// The wrapper maker: `retry(config, breaker)` answers a function that wraps an operation without
// arguments under those settings, `auto fetch = retry(config)("fetch", op);`. An operation that answers
// an awaitable gets the asynchronous form (`co_await fetch()`), any other the blocking form, which holds
// its thread while it pauses. The settings are copied into the wrapper; the breaker is shared and must
// outlive it.
inline auto retry(RetryConfig config = {}, CircuitBreaker* circuit_breaker = nullptr) {
    return [config = std::move(config), circuit_breaker](std::string name, auto func) {
        return [config, circuit_breaker, name = std::move(name), func = std::move(func)]() {
            using Result = std::invoke_result_t<decltype(func)>;
            if constexpr (retry_detail::is_awaitable<Result>::value) {
                return retry_async(name, func, config, circuit_breaker);
            } else {
                return retry_blocking(name, func, config, circuit_breaker);
            }
        };
    };
}

}  // namespace tovalin::weixin
