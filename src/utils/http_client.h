#pragma once
// The account service's JSON client. Every request sends and receives JSON in the service's envelope
// ({"code", "msg", "data"}) and every outcome, transport failures included, comes back as one
// ApiResponse, so callers never catch anything but the cancellation of their own task. A 401 also
// publishes AUTH_REQUIRED on the event bus, synchronously, before the call returns.
//
// Only the method, the address and the status are logged: the sign-out request carries the token in
// its headers.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "utils/net/http_client.h"

namespace tovalin::utils {

struct ApiResponse {
    bool success = false;
    std::string msg{};
    nlohmann::ordered_json data = nullptr;
    int http_status = 0;  // 0 when no HTTP reply was received
};

inline constexpr std::string_view kAuthExpiredMessage = "登录已过期，请重新登录";
inline constexpr std::string_view kValidationFailedMessage = "参数校验失败";
inline constexpr std::string_view kTimeoutMessage = "请求超时，请检查网络连接";
inline constexpr std::string_view kConnectFailedMessage = "无法连接服务器，请检查网络或服务地址";

class HttpClient {
public:
    // `timeout` bounds each phase of a request: connecting, and every wait for the next piece of the reply.
    explicit HttpClient(std::string base_url = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    const std::string& base_url() const { return base_url_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    boost::asio::awaitable<ApiResponse> post(std::string path, std::optional<nlohmann::ordered_json> json = std::nullopt,
                                             net::HttpHeaders headers = {});
    boost::asio::awaitable<ApiResponse> get(std::string path,
                                            std::optional<std::map<std::string, std::string>> params = std::nullopt,
                                            net::HttpHeaders headers = {});

    // `base_url` + `path` for a path that begins with "/", else `path` unchanged.
    std::string url_for(std::string_view path) const;

    // The reply mapping for every status but 401 (which never reads the body). Throws
    // std::runtime_error for a body that is JSON but not an object.
    static ApiResponse map_reply(int status, std::string_view body);

private:
    boost::asio::awaitable<ApiResponse> _request(std::string method, std::string path,
                                                 std::optional<nlohmann::ordered_json> json,
                                                 std::optional<std::map<std::string, std::string>> params,
                                                 net::HttpHeaders headers);

    std::string base_url_;
    std::chrono::milliseconds timeout_;
};

}  // namespace tovalin::utils
