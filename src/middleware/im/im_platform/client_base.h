#pragma once
// What the three platform API clients share: the webhook-only mode, the access token cached until 60
// seconds before it expires (fetched under one asynchronous lock per client), and the authenticated
// request, each client's single road to its REST API. A client fills in the platform's own parts: how
// a token is fetched, where it goes in a request, which reply code means "token expired", and how error
// codes map to the IMError kinds.
//
// Every request opens its own transfer through the shared HTTP client; nothing is pooled. A client is
// used on one event loop.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "middleware/im/im_platform/types.h"
#include "utils/net/http_client.h"
#include "utils/net/url.h"

namespace tovalin::im {
class FifoAsyncLock;
}

namespace tovalin::im::platform {

// A file part of a multipart upload, read from disk when the request is sent.
struct FormFile {
    std::string field;
    std::filesystem::path path;
    std::string content_type = "application/octet-stream";
    std::string filename{};  // empty: the file's own name
};

// One call of a platform's REST API.
struct ApiRequest {
    std::string method = "GET";
    std::string path{};  // appended to the base address; ids inside it go through net::path_segment
    net::QueryParams query{};
    std::optional<ordered_json> json{};
    // A multipart body when any form field or file is given (it takes the place of `json`).
    std::vector<std::pair<std::string, std::string>> form_fields{};
    std::vector<FormFile> form_files{};
    // Set: the reply body is streamed to this file (an error status raises net::HttpStatusError).
    std::optional<std::filesystem::path> download_to{};
    // Repeat once with a new token when the platform says the token expired.
    bool retry = true;
    net::HttpHeaders headers{};
    // A send the platform cannot tell from its repeat (no identity of its own): on a connection of its
    // own, so that a kept-alive connection closing under it cannot leave its fate unknown.
    bool fresh_connection = false;
};

// A fetched access token and the lifetime the platform states for it.
struct AccessToken {
    std::string token;
    std::optional<double> expires_in{};  // seconds; none: 7200
};

class PlatformClient : public IMPlatform {
public:
    // Seconds since the Unix epoch (tests inject their own).
    using Clock = std::function<double()>;

    static constexpr double kTokenMargin = 60.0;
    static constexpr double kDefaultTokenLifetime = 7200.0;
    static constexpr std::chrono::seconds kTokenTimeout{15};
    static constexpr std::chrono::seconds kRequestTimeout{30};
    static constexpr std::chrono::seconds kWebhookTimeout{15};

    ~PlatformClient() override;

    std::string platform_name() const override { return platform_; }
    bool webhook_only() const { return webhook_only_; }
    const std::string& base_url() const { return base_url_; }
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    // The cached token while it has more than 60 seconds left, else a new one (under the token lock).
    // In webhook-only mode: IMWebhookOnlyError.
    boost::asio::awaitable<std::string> _get_token() override;

protected:
    // `base_url` loses its trailing "/". Webhook-only mode holds when a webhook address is set and the
    // app credentials are not both set.
    PlatformClient(std::string platform, std::string base_url, bool has_app_id, bool has_app_secret,
                   bool has_webhook);

    // The platform's token call (15-second limit); raises IMAuthError when refused.
    virtual boost::asio::awaitable<AccessToken> fetch_token() = 0;
    // The IMWebhookOnlyError text of the platform.
    virtual std::string webhook_only_message() const = 0;
    // Puts the token where the platform wants it (a header or a query parameter).
    virtual void authorize(ApiRequest& request, const std::string& token) const = 0;
    // Whether a decoded reply says the token has expired.
    virtual bool token_expired(const ordered_json& reply) const = 0;
    // Maps the platform's error codes to the IMError kinds; answers the reply when it is a success.
    virtual ordered_json check_reply(ordered_json reply) const = 0;

    // The authenticated request. A reply with status 429 raises IMRateLimitError and a 5xx IMError with
    // the status as its code (both worth trying again); another error status raises the platform's
    // error from its body, else IMError with the status. Transport failures, the status error of
    // downloads, JSON decoding errors and file errors pass through unchanged, except that a failed
    // token request is the failure of a request never sent (net::as_not_sent).
    boost::asio::awaitable<ordered_json> api_request(ApiRequest request);

    // Raises IMWebhookOnlyError in webhook-only mode.
    void require_app_credentials() const;
    double now() const { return clock_(); }
    // Local time in milliseconds since the epoch, as decimal text (sent messages the platform does not echo).
    std::string now_millis_text() const;

    // A JSON POST without a token (token fetch, webhook): the reply decoded as JSON, except that a 429
    // or a 5xx raises as api_request says (a body there is often no JSON, or no word of the platform's).
    boost::asio::awaitable<ordered_json> post_json(std::string url, ordered_json body,
                                                   std::chrono::seconds timeout, net::HttpHeaders headers = {},
                                                   bool fresh_connection = false);
    // Raises IMRateLimitError for a 429 and IMError for a 5xx (the status as its code).
    void raise_if_passing_status(const net::HttpResponse& response) const;
    // A reply's body as JSON; a body that is not JSON raises the decoder's error (nlohmann parse_error).
    static ordered_json decode_reply(const net::HttpResponse& response);

private:
    boost::asio::awaitable<void> refresh_token();
    // The token for a request; a failure of the token's own transfer is one of a request never sent.
    boost::asio::awaitable<std::string> token_for_request(bool fresh);
    struct Reply {
        int status = 0;
        ordered_json body;
    };
    // `fresh_token`: the cached token was refused; a new one is fetched first.
    boost::asio::awaitable<Reply> send_once(ApiRequest request, bool fresh_token = false);
    boost::asio::awaitable<void> download(net::HttpRequest request, std::string shown_url,
                                         std::filesystem::path target);

    std::string platform_;
    std::string base_url_;
    bool webhook_only_ = false;
    Clock clock_;
    std::string token_;
    double expires_at_ = 0;
    std::unique_ptr<FifoAsyncLock> token_lock_;
};

}  // namespace tovalin::im::platform
