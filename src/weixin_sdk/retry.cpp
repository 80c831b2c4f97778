/*
 * Decides whether a failed operation is tried again, how long to pause first, and when to refuse
 * calls for a while. The retry templates in the header drive it: they ask check_breaker once, test
 * a caught exception with is_retryable, take the pause from calculate_delay and report the outcome
 * to the breaker. The breaker leaves OPEN for HALF_OPEN when its state is read, not by a timer, so
 * can_execute must come before record_success for a recovery to be counted.
 */
#include "weixin_sdk/retry.h"

#include <chrono>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovalin::weixin {

namespace asio = boost::asio;

bool is_error_kind(const std::exception& error, ErrorKind kind) {
    // The kinds are not exclusive: one exception can match several of them, and one from outside
    // the SDK's hierarchy matches none. A new kind needs a case here and a name in from_json.
    switch (kind) {
        case ErrorKind::Error: return dynamic_cast<const WeixinError*>(&error) != nullptr;
        case ErrorKind::API: return dynamic_cast<const WeixinAPIError*>(&error) != nullptr;
        case ErrorKind::Auth: return dynamic_cast<const WeixinAuthError*>(&error) != nullptr;
        case ErrorKind::Timeout: return dynamic_cast<const WeixinTimeoutError*>(&error) != nullptr;
        case ErrorKind::Config: return dynamic_cast<const WeixinConfigError*>(&error) != nullptr;
        case ErrorKind::SessionExpired: return dynamic_cast<const WeixinSessionExpiredError*>(&error) != nullptr;
        case ErrorKind::SessionPaused: return dynamic_cast<const WeixinSessionPausedError*>(&error) != nullptr;
        case ErrorKind::Transcode: return dynamic_cast<const WeixinTranscodeError*>(&error) != nullptr;
    }
    return false;
}

double uniform01() {
    // One engine per thread, seeded once, so concurrent callers share no generator state and need
    // no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

bool RetryConfig::is_retryable(const std::exception& error) const {
    if (const auto* api = dynamic_cast<const WeixinAPIError*>(&error)) {
        // Tested before the kinds, so a code of 503 is retried even when retryable_exceptions is
        // empty, while 404 depends on the list.
        if (api->code() && *api->code() != 0 && *api->code() >= 500 && *api->code() <= 599) return true;
    }
    for (auto kind : retryable_exceptions)
        if (is_error_kind(error, kind)) return true;
    return false;
}

double RetryConfig::calculate_delay(int attempt) const {
    // With the defaults, attempt 0 gives 1 s, attempt 3 gives 8 s, and attempt 5 gives 32 s, cut
    // to 30 s.
    double delay = std::min(base_delay * std::pow(exponential_base, attempt), max_delay);
    // The cap comes first, so 30 s turns into something from 15 s up to just under 45 s. An empty
    // random falls back to uniform01, because calling an empty std::function throws.
    if (jitter) delay *= 0.5 + (random ? random() : uniform01());
    return delay;
}

RetryConfig RetryConfig::from_json(const nlohmann::json& settings) {
    RetryConfig config;
    if (!settings.is_object()) return config;
    // value() supplies the default when the key is absent; a present value of the wrong type, null
    // included, throws the JSON library's type_error.
    config.max_attempts = settings.value("max_attempts", config.max_attempts);
    config.base_delay = settings.value("base_delay", config.base_delay);
    config.max_delay = settings.value("max_delay", config.max_delay);
    config.exponential_base = settings.value("exponential_base", config.exponential_base);
    config.jitter = settings.value("jitter", config.jitter);
    if (auto it = settings.find("retryable_exceptions"); it != settings.end() && it->is_array()) {
        static const std::pair<const char*, ErrorKind> kNames[] = {
            {"WeixinError", ErrorKind::Error},
            {"WeixinAPIError", ErrorKind::API},
            {"WeixinAuthError", ErrorKind::Auth},
            {"WeixinTimeoutError", ErrorKind::Timeout},
            {"WeixinConfigError", ErrorKind::Config},
            {"WeixinSessionExpiredError", ErrorKind::SessionExpired},
            {"WeixinSessionPausedError", ErrorKind::SessionPaused},
            {"WeixinTranscodeError", ErrorKind::Transcode},
        };
        // A given list replaces the default kinds rather than adding to them; an empty array
        // leaves just the 5xx rule.
        config.retryable_exceptions.clear();
        for (const auto& name : *it) {
            // dump() gives a non-string entry a readable form, so 5 is reported as the unknown
            // kind "5".
            const std::string text = name.is_string() ? name.get<std::string>() : name.dump();
            bool found = false;
            for (const auto& [known, kind] : kNames) {
                if (text == known) {
                    config.retryable_exceptions.push_back(kind);
                    found = true;
                }
            }
            if (!found) throw std::invalid_argument("unknown error kind in retryable_exceptions: " + text);
        }
    }
    return config;
}

const char* to_string(CircuitState state) {
    switch (state) {
        case CircuitState::CLOSED: return "closed";
        case CircuitState::OPEN: return "open";
        case CircuitState::HALF_OPEN: return "half_open";
    }
    return "closed";
}

double monotonic_seconds() {
    // The clock's zero point is arbitrary: compare two readings, and do not store one across
    // restarts.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

CircuitBreaker::CircuitBreaker(int failure_threshold, double recovery_timeout, int half_open_max_calls,
                               MonotonicClock clock)
    : failure_threshold_(failure_threshold),
      recovery_timeout_(recovery_timeout),
      half_open_max_calls_(half_open_max_calls),
      clock_(clock ? std::move(clock) : MonotonicClock(monotonic_seconds)) {}

CircuitState CircuitBreaker::state() {
    // With a timeout of 60 and a last failure at 100, the breaker stays OPEN at 159 and turns
    // HALF_OPEN at 160. failure_count_ is kept until the breaker closes.
    if (state_ == CircuitState::OPEN && last_failure_time_ && clock_() - *last_failure_time_ >= recovery_timeout_) {
        state_ = CircuitState::HALF_OPEN;
        half_open_successes_ = 0;
        SPDLOG_LOGGER_INFO(retry_detail::logger(), "Circuit breaker transitioning to HALF_OPEN");
    }
    return state_;
}

bool CircuitBreaker::can_execute() {
    switch (state()) {
        case CircuitState::CLOSED: return true;
        case CircuitState::OPEN: return false;
        // Trial calls pass until enough successes are recorded; the last one closes the breaker,
        // and a single failure reopens it.
        case CircuitState::HALF_OPEN: return half_open_successes_ < half_open_max_calls_;
    }
    return false;
}

void CircuitBreaker::record_success() {
    if (state_ == CircuitState::HALF_OPEN) {
        if (++half_open_successes_ >= half_open_max_calls_) {
            state_ = CircuitState::CLOSED;
            failure_count_ = 0;
            SPDLOG_LOGGER_INFO(retry_detail::logger(), "Circuit breaker CLOSED after successful recovery");
        }
    } else if (state_ == CircuitState::CLOSED) {
        // A success takes back one failure instead of clearing the count: after 4 failures and 1
        // success the count is 3, so 2 more failures reach a threshold of 5.
        failure_count_ = std::max(0, failure_count_ - 1);
    }
}

void CircuitBreaker::record_failure() {
    ++failure_count_;
    // Stamped in every state, so a failure reported while already OPEN restarts the recovery wait.
    last_failure_time_ = clock_();
    if (state_ == CircuitState::HALF_OPEN) {
        state_ = CircuitState::OPEN;
        SPDLOG_LOGGER_WARN(retry_detail::logger(), "Circuit breaker OPEN after half-open failure");
    } else if (state_ == CircuitState::CLOSED && failure_count_ >= failure_threshold_) {
        state_ = CircuitState::OPEN;
        SPDLOG_LOGGER_WARN(retry_detail::logger(), "Circuit breaker OPEN after {} failures", failure_count_);
    }
}

void CircuitBreaker::reset() {
    state_ = CircuitState::CLOSED;
    failure_count_ = 0;
    last_failure_time_.reset();
    half_open_successes_ = 0;
}

asio::awaitable<void> sleep_seconds(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The cast is needed because a duration in double does not convert implicitly to the clock's
    // integer ticks. A negative pause counts as zero.
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, seconds))));
    co_await timer.async_wait(asio::use_awaitable);
}

namespace retry_detail {

std::shared_ptr<spdlog::logger> logger() { return sdk_logger("retry"); }

void check_breaker(CircuitBreaker* breaker) {
    // Asking can itself move the breaker to HALF_OPEN. The retry templates call this outside their
    // try block, so a refusal is neither retried nor recorded as a failure by them.
    if (breaker && !breaker->can_execute()) throw WeixinAPIError("Circuit breaker is OPEN, request rejected");
}

void no_result(const std::string& label) {
    // The templates get here when max_attempts is zero or less, since then no attempt ran and
    // there is no exception to rethrow.
    if (label.empty()) throw std::runtime_error("Retry logic error: no exception but no result");
    throw std::runtime_error("Retry logic error for " + label + ": no exception but no result");
}

void log_retry(const std::string& name, const std::exception& error, double delay, int attempt, int max_attempts) {
    // attempt counts from zero, so the first failure of three shows as "attempt 1/3".
    SPDLOG_LOGGER_WARN(logger(), "Retryable error in {}: {}. Retrying in {:.2f}s (attempt {}/{})", name, error.what(),
                       delay, attempt + 1, max_attempts);
}

void log_exhausted(const std::string& name, const std::exception& error, int max_attempts) {
    SPDLOG_LOGGER_ERROR(logger(), "All {} attempts failed for {}: {}", max_attempts, name, error.what());
}

}  // namespace retry_detail

}  // namespace tovalin::weixin
