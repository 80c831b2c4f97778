/*
 * Decides what happens after a provider call fails. The retry loop passes each failure to
 * next_retry_step, which maps it with _parse_error and answers either the error to raise or a
 * delay. Around that loop the circuit breaker calls admit before the work and on_success or
 * on_failure after it, so one request counts once however many attempts it took. The breaker's
 * state, counters and failure time are shared between calls and are read and written under its
 * mutex.
 */
#include "middleware/llm/llm_retry.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::llm {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = get_logger("middleware.llm.llm_retry");
    return logger;
}

constexpr std::string_view kProviderMissingMarker = "LLM Provider NOT provided";

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Expects text already in lower case. "this model's maximum context length is 8192 tokens" matches
// through "context" plus "length".
bool is_context_window_text(const std::string& lowered) {
    if (contains(lowered, "context") &&
        (contains(lowered, "window") || contains(lowered, "length") || contains(lowered, "limit"))) {
        return true;
    }
    std::string squeezed;
    for (char c : lowered) {
        if (c != ' ') squeezed += c;
    }
    return contains(squeezed, "contextwindowexceeded");
}

std::string provider_missing_message(const std::optional<std::string>& model) {
    return "模型配置错误: " + model.value_or("None") +
           "\n\n请使用正确的 provider/model 格式，例如:\n- openai/gpt-4\n- anthropic/claude-3-opus\n"
           "- openrouter/claude-3.5-sonnet\n- ollama_chat/llama3";
}

// Rules for a failure known only by its text.
std::exception_ptr map_by_text(const std::string& text, const std::optional<std::string>& model) {
    const std::string t = utils::ascii_lower(text);
    if (contains(t, "timeout")) return std::make_exception_ptr(LLMTimeoutError("LLM request timeout", model));
    if (contains(t, "rate limit") || contains(t, "429"))
        return std::make_exception_ptr(LLMRateLimitError("Rate limit exceeded", model));
    if (contains(t, "connection") || contains(t, "network"))
        return std::make_exception_ptr(LLMConnectionError("Connection error", model));
    if (contains(t, "authentication") || contains(t, "401") || contains(t, "403"))
        return std::make_exception_ptr(LLMAuthenticationError("Authentication failed", model));
    if (contains(t, "content filter") || contains(t, "moderation"))
        return std::make_exception_ptr(LLMContentFilterError("Content filtered", model));
    if (is_context_window_text(t))
        return std::make_exception_ptr(LLMContextWindowError("Context window exceeded", model));
    return std::make_exception_ptr(LLMException(text, model, true));
}

// Takes the error by value under its concrete type, because make_exception_ptr stores the static
// type. A parameter of type LLMException would slice off the subclass, and later handlers and
// casts would miss it.
template <typename Error>
std::exception_ptr with_provider_message(Error error, std::string text) {
    error.set_provider_message(std::move(text));
    return std::make_exception_ptr(std::move(error));
}

std::exception_ptr map_provider_error(const ProviderError& e, const std::optional<std::string>& model) {
    switch (e.kind()) {
        case ProviderErrorKind::timeout: return std::make_exception_ptr(LLMTimeoutError("LLM request timeout", model));
        case ProviderErrorKind::rate_limit:
            // Retry-After must travel with the error, since retry_delay and next_retry_step read
            // it from there.
            return std::make_exception_ptr(LLMRateLimitError("Rate limit exceeded", model, e.retry_after()));
        case ProviderErrorKind::connection: return with_provider_message(LLMConnectionError("Connection error", model), e.what());
        case ProviderErrorKind::authentication:
            return with_provider_message(LLMAuthenticationError("Authentication failed", model), e.what());
        case ProviderErrorKind::content_policy:
            return std::make_exception_ptr(LLMContentFilterError("Content filtered", model));
        case ProviderErrorKind::bad_request: {
            const std::string text = e.what();
            // The marker is compared in its original case, so this test uses the text before it is
            // lower-cased.
            if (contains(text, kProviderMissingMarker))
                return std::make_exception_ptr(LLMException(provider_missing_message(model), model, false));
            if (is_context_window_text(utils::ascii_lower(text)))
                return with_provider_message(LLMContextWindowError("Context window exceeded", model), text);
            // Not retryable, unlike the fallback of map_by_text: a request reported as bad is
            // raised on its first failure.
            return std::make_exception_ptr(LLMException(text, model, false));
        }
        case ProviderErrorKind::other: break;
    }
    // Reached for kind `other`, where only the text is left to judge by. A message such as
    // "internal server error" matches no rule there and so becomes retryable.
    return map_by_text(e.what(), model);
}

}  // namespace

std::string_view to_string(CircuitBreakerState state) {
    switch (state) {
        case CircuitBreakerState::CLOSED: return "closed";
        case CircuitBreakerState::OPEN: return "open";
        case CircuitBreakerState::HALF_OPEN: return "half-open";
    }
    return "closed";
}

bool is_cancellation(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so null is answered first.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Handlers run from specific to general. LLMException, ProviderError and both system_error types
// also derive from std::exception, so moving that handler up would reduce them to their text and
// lose the kind, the status and Retry-After. A null pointer gives a retryable "Unknown error".
std::exception_ptr _parse_error(std::exception_ptr error, const std::optional<std::string>& model) {
    if (!error) return std::make_exception_ptr(LLMException("Unknown error", model, true));
    try {
        std::rethrow_exception(error);
    } catch (const LLMException&) {
        // Returning the original pointer keeps the dynamic type and its extra fields, so mapping
        // an already mapped error changes nothing.
        return error;
    } catch (const ProviderError& e) {
        return map_provider_error(e, model);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) return error;
        return with_provider_message(LLMConnectionError("Connection error", model), e.what());
    } catch (const std::system_error& e) {
        return with_provider_message(LLMConnectionError("Connection error", model), e.what());
    } catch (const std::exception& e) {
        return map_by_text(e.what(), model);
    } catch (...) {
        return map_by_text("Unknown error", model);
    }
}

double retry_delay(const RetryConfig& config, int attempt, const LLMException& error) {
    // `attempt` counts from 0. With the defaults the waits are 1, 2 and 4 seconds; attempt 6 would
    // give 64 and is cut to 60.
    double delay = std::min(config.base_delay * std::pow(config.exponential_base, attempt), config.max_delay);
    if (const auto* rate = dynamic_cast<const LLMRateLimitError*>(&error); rate && rate->retry_after()) {
        const double after = *rate->retry_after();
        // Retry-After can only lengthen the wait, and may take it past max_delay: at attempt 1 a
        // value of 20 gives max(2, 20) = 20. A non-finite value is ignored, as it could not be
        // turned into a timer duration.
        if (std::isfinite(after)) delay = std::max(delay, after);
    }
    return delay;
}

Sleeper asio_sleeper() {
    // The lambda captures nothing, so the coroutine does not depend on the closure staying alive.
    // The duration and the timer live in the coroutine's own frame until the wait ends.
    return [](std::chrono::duration<double> duration) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // Fractional seconds do not convert implicitly to the clock's integer ticks, hence the
        // cast.
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
}

namespace detail {

RetryStep next_retry_step(std::exception_ptr failure, int attempt, const RetryConfig& config,
                          const std::optional<std::string>& model) {
    // Checked before the mapping, so a cancelled call leaves with its own exception and is neither
    // logged nor retried.
    if (is_cancellation(failure)) return {failure, std::nullopt};
    const std::exception_ptr mapped = _parse_error(failure, model);
    try {
        std::rethrow_exception(mapped);
    } catch (const LLMException& e) {
        // With max_retries = 3, attempts 0, 1 and 2 may be followed by another, and attempt 3
        // raises: four calls in all.
        if (!e.retryable() || attempt >= config.max_retries) return {mapped, std::nullopt};
        const auto* rate = dynamic_cast<const LLMRateLimitError*>(&e);
        // The comparison is strict: with the default limit, 600 seconds is still waited for and
        // 601 gives up. Without this test retry_delay would accept the longer wait, since
        // max_delay does not cap Retry-After.
        if (rate && rate->retry_after() && *rate->retry_after() > config.max_retry_after) {
            SPDLOG_LOGGER_WARN(log(), "LLM rate limit asks to wait {:.1f}s (more than {:.1f}s), giving up: {}",
                               *rate->retry_after(), config.max_retry_after, e.message());
            return {mapped, std::nullopt};
        }
        const double delay = retry_delay(config, attempt, e);
        SPDLOG_LOGGER_WARN(log(), "LLM call failed (attempt {}/{}), retrying in {:.1f}s: {}", attempt + 1,
                           config.max_retries + 1, delay, e.message());
        return {mapped, delay};
    } catch (...) {
        return {mapped, std::nullopt};
    }
}

}  // namespace detail

// ---- circuit breaker ------------------------------------------------------------------------------

CircuitBreaker::CircuitBreaker(CircuitBreakerConfig config, Clock clock)
    : config_(config), clock_(std::move(clock)) {
    // An empty std::function throws when called, so a default is installed here and the other
    // methods can use clock_ unchecked. An injected clock must also answer in seconds, the unit of
    // recovery_timeout.
    if (!clock_) {
        clock_ = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    }
}

// Runs before the try block in call(), so a refusal thrown here is not itself counted as a
// failure. The returned flag must reach on_failure, which needs it to know whether a slot can be
// given back.
bool CircuitBreaker::admit() {
    std::lock_guard lock(mutex_);
    if (state_ == CircuitBreakerState::OPEN) {
        const double now = clock_();
        // The wait must be exceeded, not just reached: after a failure at 100 with a timeout of
        // 30, a call at 130 is refused and one at 130.1 is let in.
        if (!last_failure_time_ || now - *last_failure_time_ > config_.recovery_timeout) {
            state_ = CircuitBreakerState::HALF_OPEN;
            half_open_calls_ = 0;
            SPDLOG_LOGGER_INFO(log(), "Circuit breaker entering half-open state");
        } else {
            throw LLMConnectionError("Circuit breaker is open");
        }
    }
    // Not an else branch: the call that has just moved the breaker to half-open falls through to
    // here and takes the first slot.
    if (state_ == CircuitBreakerState::HALF_OPEN) {
        if (half_open_calls_ >= config_.half_open_max_calls) throw LLMConnectionError("Circuit breaker half-open limit reached");
        ++half_open_calls_;
        return true;
    }
    return false;
}

// Clearing the count on every success means that, while closed, only failures with no success
// between them add up to the threshold. In half-open, a single success closes the breaker.
void CircuitBreaker::on_success() {
    std::lock_guard lock(mutex_);
    failures_ = 0;
    if (state_ == CircuitBreakerState::HALF_OPEN) {
        state_ = CircuitBreakerState::CLOSED;
        half_open_calls_ = 0;
        SPDLOG_LOGGER_INFO(log(), "Circuit breaker closed");
    }
}

// Expects a non-null failure, as call() passes, because it is rethrown to read its type. The flag
// tells a half-open probe from a call admitted while closed that ends later and holds no slot to
// return.
void CircuitBreaker::on_failure(const std::exception_ptr& failure, bool half_open_slot) {
    // Counting is the default: an exception that is not an LLMException stays counted, while a
    // non-retryable one, such as failed authentication, does not.
    bool counted = !is_cancellation(failure);
    if (counted) {
        try {
            std::rethrow_exception(failure);
        } catch (const LLMException& e) {
            counted = e.retryable();
        } catch (...) {
        }
    }
    std::lock_guard lock(mutex_);
    if (!counted) {
        // A call that ended without a verdict on the provider gives its half-open slot back; otherwise
        // three such calls would leave the breaker refusing everything for good.
        if (half_open_slot && state_ == CircuitBreakerState::HALF_OPEN && half_open_calls_ > 0) --half_open_calls_;
        return;
    }
    ++failures_;
    // Also updated while the breaker is open, so a late failure of a call admitted earlier
    // restarts the recovery wait.
    last_failure_time_ = clock_();
    // Entering half-open does not clear failures_. With a threshold of 5 and a count of 5, one
    // failed probe makes 6 and opens the breaker again at once.
    if (failures_ >= config_.failure_threshold && state_ != CircuitBreakerState::OPEN) {
        state_ = CircuitBreakerState::OPEN;
        SPDLOG_LOGGER_WARN(log(), "Circuit breaker opened after {} failures", failures_);
    }
}

// Each getter takes the lock by itself, so values from two getters may belong to different moments
// and should not be combined into one decision.
CircuitBreakerState CircuitBreaker::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

int CircuitBreaker::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

std::optional<double> CircuitBreaker::last_failure_time() const {
    std::lock_guard lock(mutex_);
    return last_failure_time_;
}

int CircuitBreaker::half_open_calls() const {
    std::lock_guard lock(mutex_);
    return half_open_calls_;
}

}  // namespace tovalin::llm
