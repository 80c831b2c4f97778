#pragma once
// The errors of the LLM access layer.
//
// Two layers meet here:
// - `ProviderError` is what the provider layer throws when a provider call fails: its kind, the HTTP
//   status, the provider's own error text and Retry-After. It is raw material, never seen by callers
//   of the LLM client.
// - The `LLMException` family is what callers see. `_parse_error` (llm_retry.h) maps any failure, a
//   `ProviderError` included, onto it; the `retryable` flag drives the retry and the circuit breaker.
//
// Every LLMException carries `message` (also its what()), `model` (optional) and `retryable`.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tovalin::llm {

class LLMException : public std::runtime_error {
public:
    explicit LLMException(std::string message, std::optional<std::string> model = std::nullopt,
                          bool retryable = false);

    const std::string& message() const { return message_; }
    const std::optional<std::string>& model() const { return model_; }
    bool retryable() const { return retryable_; }
    // The provider's or the transport's own words about the failure ("Incorrect API key provided",
    // "Connection refused"), when known: what a user can act on beside the short message.
    const std::string& provider_message() const { return provider_message_; }
    void set_provider_message(std::string text) { provider_message_ = std::move(text); }

    // Throws a copy of this error with its dynamic type kept (for code that holds a base reference).
    [[noreturn]] virtual void raise() const { throw *this; }

private:
    std::string message_;
    std::optional<std::string> model_;
    bool retryable_ = false;
    std::string provider_message_{};
};

class LLMTimeoutError : public LLMException {
public:
    explicit LLMTimeoutError(std::string message = "LLM request timeout", std::optional<std::string> model = std::nullopt)
        : LLMException(std::move(message), std::move(model), true) {}
    [[noreturn]] void raise() const override { throw *this; }
};

class LLMRateLimitError : public LLMException {
public:
    explicit LLMRateLimitError(std::string message = "Rate limit exceeded", std::optional<std::string> model = std::nullopt,
                               std::optional<double> retry_after = std::nullopt)
        : LLMException(std::move(message), std::move(model), true), retry_after_(retry_after) {}

    // Seconds the provider asked us to wait, when it said.
    const std::optional<double>& retry_after() const { return retry_after_; }
    [[noreturn]] void raise() const override { throw *this; }

private:
    std::optional<double> retry_after_;
};

class LLMConnectionError : public LLMException {
public:
    explicit LLMConnectionError(std::string message = "Connection error", std::optional<std::string> model = std::nullopt)
        : LLMException(std::move(message), std::move(model), true) {}
    [[noreturn]] void raise() const override { throw *this; }
};

class LLMAuthenticationError : public LLMException {
public:
    explicit LLMAuthenticationError(std::string message = "Authentication failed",
                                    std::optional<std::string> model = std::nullopt)
        : LLMException(std::move(message), std::move(model), false) {}
    [[noreturn]] void raise() const override { throw *this; }
};

class LLMContentFilterError : public LLMException {
public:
    explicit LLMContentFilterError(std::string message = "Content filtered", std::optional<std::string> model = std::nullopt)
        : LLMException(std::move(message), std::move(model), false) {}
    [[noreturn]] void raise() const override { throw *this; }
};

// The request does not fit the model's window; the agent answers it by cutting its messages.
class LLMContextWindowError : public LLMException {
public:
    explicit LLMContextWindowError(std::string message = "Context window exceeded",
                                   std::optional<std::string> model = std::nullopt)
        : LLMException(std::move(message), std::move(model), false) {}
    [[noreturn]] void raise() const override { throw *this; }
};

// ---- provider failures ----------------------------------------------------------------------------

// What kind of failure a provider call ended in. The provider layer decides the kind (usually from the
// HTTP status, see `provider_error_kind_for_status`); `other` leaves the decision to the text rules of
// the mapping.
enum class ProviderErrorKind {
    timeout,         // connect or read time-out
    rate_limit,      // 429
    connection,      // refused, reset, DNS, TLS, a stream cut mid-way
    authentication,  // 401, 403
    content_policy,  // the provider refused the content
    bad_request,     // 400 and its kin: malformed request, context too long, unknown provider
    other,           // anything else (404, 5xx, unreadable replies...)
};

std::string_view to_string(ProviderErrorKind kind);

// Thrown by the provider layer. what() is the text the mapping reads: the provider's error message,
// which should keep the provider's own words (for example "This model's maximum context length is
// 8192 tokens"), since the context-window and missing-provider rules look for them. A model string
// whose provider is unknown (and no base address given) is a `bad_request` whose message contains
// "LLM Provider NOT provided": the mapping turns it into the configuration hint users see.
class ProviderError : public std::runtime_error {
public:
    ProviderError(ProviderErrorKind kind, std::string message, int status_code = 0, std::string body = {},
                  std::optional<double> retry_after = std::nullopt);

    ProviderErrorKind kind() const { return kind_; }
    int status_code() const { return status_code_; }           // 0 when there was no HTTP reply
    const std::string& body() const { return body_; }          // the reply body as received, may be empty
    const std::optional<double>& retry_after() const { return retry_after_; }  // seconds

private:
    ProviderErrorKind kind_;
    int status_code_ = 0;
    std::string body_;
    std::optional<double> retry_after_;
};

// The kind of an HTTP error reply. `error_code` and `message` are the provider's error code and text
// when the body had them: a 400 whose code or text names a content policy is `content_policy`.
ProviderErrorKind provider_error_kind_for_status(int status_code, std::string_view error_code = {},
                                                 std::string_view message = {});

// Seconds to wait from a Retry-After header: delta-seconds ("120", "1.5") or an HTTP date
// ("Wed, 21 Oct 2026 07:28:00 GMT", measured from `now`). nullopt for anything else; never negative.
std::optional<double> parse_retry_after(std::string_view header,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tovalin::llm
