#pragma once
// The few members of the library's error family that the rate limiter, webhook receiver, log upload
// and voice transcoding need. Temporary: these move into the library's one error header, unchanged in
// name and base, once that header exists.

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tovalin::weixin {

// Base of every error the bot client raises: its text, an optional code and the peer's parsed reply.
class WeixinError : public std::runtime_error {
public:
    explicit WeixinError(const std::string& message, std::optional<int> code = std::nullopt,
                         nlohmann::json response = nullptr)
        : std::runtime_error(message), code_(code), response_(std::move(response)) {}

    std::string message() const { return what(); }
    std::optional<int> code() const { return code_; }
    const nlohmann::json& response() const { return response_; }

private:
    std::optional<int> code_;
    nlohmann::json response_;
};

class WeixinTranscodeError : public WeixinError {
public:
    using WeixinError::WeixinError;
};

}  // namespace tovalin::weixin
