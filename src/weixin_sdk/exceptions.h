#pragma once
// The client library's error family. Every error carries its message, an optional code and the parsed
// reply that caused it, when there was one.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tovalin::weixin {

// How a request that got no answer failed on the way: before anything was written (no connection
// could be made), after the request may have been written (a reset, a broken reply, a time-out after
// connecting: the server may have taken it), or in a way that trying again cannot mend (TLS, a bad
// address). `none`: the request got an answer, or the error is not about the way there.
enum class TransportFailure { none, not_written, may_have_arrived, final };

class WeixinError : public std::runtime_error {
public:
    explicit WeixinError(const std::string& message, std::optional<std::int64_t> code = std::nullopt,
                         nlohmann::ordered_json response = nullptr)
        : std::runtime_error(message), code_(code), response_(std::move(response)) {}

    const char* message() const noexcept { return what(); }
    const std::optional<std::int64_t>& code() const noexcept { return code_; }
    const nlohmann::ordered_json& response() const noexcept { return response_; }
    TransportFailure transport() const noexcept { return transport_; }
    void set_transport(TransportFailure failure) noexcept { transport_ = failure; }

private:
    std::optional<std::int64_t> code_;
    nlohmann::ordered_json response_;
    TransportFailure transport_ = TransportFailure::none;
};

class WeixinAPIError : public WeixinError {
public:
    using WeixinError::WeixinError;
};

class WeixinAuthError : public WeixinError {
public:
    using WeixinError::WeixinError;
};

class WeixinTimeoutError : public WeixinError {
public:
    using WeixinError::WeixinError;
};

class WeixinConfigError : public WeixinError {
public:
    using WeixinError::WeixinError;
};

class WeixinTranscodeError : public WeixinError {
public:
    using WeixinError::WeixinError;
};

class WeixinSessionExpiredError : public WeixinAuthError {
public:
    using WeixinAuthError::WeixinAuthError;
};

class WeixinSessionPausedError : public WeixinAuthError {
public:
    WeixinSessionPausedError(const std::string& message, std::optional<std::int64_t> code = std::nullopt,
                             nlohmann::ordered_json response = nullptr,
                             std::optional<std::int64_t> remaining_seconds = std::nullopt)
        : WeixinAuthError(message, code, std::move(response)), remaining_seconds_(remaining_seconds) {}

    const std::optional<std::int64_t>& remaining_seconds() const noexcept { return remaining_seconds_; }

private:
    std::optional<std::int64_t> remaining_seconds_;
};

}  // namespace tovalin::weixin
