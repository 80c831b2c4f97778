#pragma once
// QR-code sign-in of a bot: ask the interface for a login QR code, let the user scan and confirm it in
// the mobile app, and read the bot token from the status long poll. Requests carry no bot token.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "weixin_sdk/retry.h"

namespace tovalin::weixin {

enum class LoginStatus { WAIT, SCANNED, CONFIRMED, EXPIRED, UNKNOWN };
// "wait", "scaned" (the platform's spelling), "confirmed", "expired", "unknown"
const char* to_string(LoginStatus status);

struct QRCodeResponse {
    std::string qr_url;  // the text to draw as the QR code
    std::string ticket;  // passed to poll_status
};

struct LoginResult {
    std::string bot_token;
    std::string ilink_bot_id;
    std::string user_id;
};

struct QRLoginOptions {
    // Test seams: the pause between tries and polls, the monotonic clock of the overall deadline, and
    // where the terminal flow prints.
    AsyncSleep sleep{};
    MonotonicClock clock{};
    std::ostream* out = nullptr;  // standard output when null
};

class QRLoginManager {
public:
    static constexpr const char* DEFAULT_BOT_TYPE = "3";
    static constexpr const char* CLIENT_VERSION = "1";
    static constexpr int QR_LONG_POLL_TIMEOUT_MS = 35000;

    explicit QRLoginManager(std::string base_url, QRLoginOptions options = {});
    ~QRLoginManager();
    QRLoginManager(const QRLoginManager&) = delete;
    QRLoginManager& operator=(const QRLoginManager&) = delete;

    const std::string& base_url() const { return base_url_; }

    boost::asio::awaitable<QRCodeResponse> fetch_qr_code(std::optional<std::string> bot_type = std::nullopt);
    // (CONFIRMED, {bot_token, ilink_bot_id, user_id, baseurl}); (UNKNOWN, the whole reply); else no data.
    boost::asio::awaitable<std::pair<LoginStatus, std::optional<nlohmann::ordered_json>>> poll_status(std::string qrcode);
    void display_qr(const std::string& qr_url);
    // The terminal flow: show a QR code, poll until confirmed, refresh an expired code a few times.
    boost::asio::awaitable<LoginResult> start_login(double timeout_seconds = 300, int max_qr_refreshes = 3,
                                                    double poll_interval = 1.0);

    // One GET with up to three tries (time-outs and transport failures only). A reply that is not
    // JSON is answered as {"text": reply}. timeout_ms 0 means 30 seconds.
    boost::asio::awaitable<nlohmann::ordered_json> request(std::string endpoint,
                                                           std::vector<std::pair<std::string, std::string>> params,
                                                           int timeout_ms = 0);

    void open();
    // Ends the session: requests in flight on it fail as network errors.
    void close();
    bool is_open() const { return session_ != nullptr; }

    struct Session;

private:
    boost::asio::awaitable<void> pause(double seconds);
    double now() const;
    std::ostream& out() const;

    std::string base_url_;
    QRLoginOptions options_;
    std::shared_ptr<Session> session_;
};

}  // namespace tovalin::weixin
