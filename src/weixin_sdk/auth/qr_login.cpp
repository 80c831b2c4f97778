/*
 * Logs a bot in by showing a QR code in the terminal and polling the server until the scan is
 * confirmed. start_login drives it: fetch_qr_code yields a text to draw and a ticket, poll_status
 * asks about that ticket, and an expired code leads back to a new fetch. Both go through request,
 * which opens a session when needed, retries failed transfers and turns error replies into
 * exceptions. The session links running transfers with close(), which can end them early; it holds
 * no lock, so all of this belongs on one thread.
 */
#include "weixin_sdk/auth/qr_login.h"

#include <cctype>
#include <iostream>
#include <set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <qrencode.h>

#include "utils/logger.h"
#include "utils/net/http_client.h"
#include "utils/text.h"
#include "weixin_sdk/exceptions.h"

namespace tovalin::weixin {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ordered_json = nlohmann::ordered_json;

namespace {

// This module logs through the application's shared logging, under its own name.
auto qr_login_log() { return tovalin::get_logger("weixin_sdk.auth.qr_login"); }

// Percent-encodes each byte outside the unreserved set: a space becomes %20, the UTF-8 bytes C3 A9
// become %C3%A9. The byte must be unsigned, since a negative value is invalid for isalnum and
// would index outside the hex table.
std::string url_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The first present, non-empty text among `keys`.
// Key lists live outside the coroutines: g++ 12 cannot keep a braced list of literals in a frame.
const std::vector<const char*> kTicketKeys = {"qrcode", "qr_code"};
const std::vector<const char*> kTextKeys = {"qrcode_img_content", "qr_code_img_content"};
const std::vector<const char*> kExpiryKeys = {"expire_time", "expire", "ttl", "timeout"};
const std::vector<const char*> kErrmsgKeys = {"errmsg"};

// Works on a copy, so the caller's reply keeps the real values. Only top-level keys are masked; a
// name added to kTicketKeys or kTextKeys has to be added here too, or its value would be logged in
// full.
ordered_json redact_qr_fields(ordered_json reply) {
    if (reply.is_object()) {
        for (const char* key : {"qrcode", "qr_code", "qrcode_img_content", "qr_code_img_content"}) {
            if (reply.contains(key)) reply[key] = "<redacted>";
        }
    }
    return reply;
}

// Earlier names win. Values that are not text are dumped, so 300 gives "300" and 0 gives "0".
// Null, false and empty text count as absent, and the search goes on with the next name.
std::optional<std::string> first_text(const ordered_json& reply, const std::vector<const char*>& keys) {
    if (!reply.is_object()) return std::nullopt;
    for (const char* key : keys) {
        auto it = reply.find(key);
        if (it == reply.end() || it->is_null()) continue;
        std::string text = it->is_string() ? it->get<std::string>() : it->dump();
        if (!text.empty() && !(it->is_boolean() && !it->get<bool>())) return text;
    }
    return std::nullopt;
}

ordered_json value_or_null(const ordered_json& reply, const char* key) {
    auto it = reply.find(key);
    return it == reply.end() ? ordered_json(nullptr) : *it;
}

// Hands a failure back as a value. The || in request() waits for the first operation that
// succeeds, so a thrown error would leave it waiting on a timer that never expires.
asio::awaitable<std::pair<net::HttpResponse, std::exception_ptr>> login_transfer(net::HttpRequest request) {
    try {
        co_return std::pair{co_await net::request(std::move(request)), std::exception_ptr()};
    } catch (...) {
        co_return std::pair{net::HttpResponse{}, std::current_exception()};
    }
}

}  // namespace

const char* to_string(LoginStatus status) {
    switch (status) {
        case LoginStatus::WAIT: return "wait";
        // Spelled as in the server's reply that poll_status compares with.
        case LoginStatus::SCANNED: return "scaned";
        case LoginStatus::CONFIRMED: return "confirmed";
        case LoginStatus::EXPIRED: return "expired";
        case LoginStatus::UNKNOWN: return "unknown";
    }
    return "unknown";
}

// Each running request holds its own reference, so the session stays valid after close() has
// dropped the manager's. The raw pointers refer to timers inside coroutine frames and must be
// erased before those timers die.
struct QRLoginManager::Session {
    std::set<asio::steady_timer*> closers;
    bool closed = false;
};

QRLoginManager::QRLoginManager(std::string base_url, QRLoginOptions options) : options_(std::move(options)) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    base_url_ = std::move(base_url);
}

QRLoginManager::~QRLoginManager() { close(); }

void QRLoginManager::open() {
    if (!session_) session_ = std::make_shared<Session>();
}

// The session is moved out first, so a second call does nothing and a later request opens a new
// one. The closed flag is set before the timers are cancelled, because a woken request reads it to
// learn why its timer ended.
void QRLoginManager::close() {
    if (!session_) return;
    auto session = std::move(session_);
    session->closed = true;
    for (auto* closer : session->closers) closer->cancel();
}

asio::awaitable<void> QRLoginManager::pause(double seconds) {
    if (options_.sleep) {
        co_await options_.sleep(seconds);
    } else {
        co_await sleep_seconds(seconds);
    }
}

double QRLoginManager::now() const { return options_.clock ? options_.clock() : monotonic_seconds(); }

std::ostream& QRLoginManager::out() const { return options_.out ? *options_.out : std::cout; }

// Makes up to three attempts, pausing 1 and then 2 seconds after a failed transfer. A reply that
// arrived is final even if it is an error, so a 503 is not retried. With a limit of 30 seconds,
// three timeouts take about 93 seconds in all.
asio::awaitable<ordered_json> QRLoginManager::request(std::string endpoint,
                                                      std::vector<std::pair<std::string, std::string>> params,
                                                      int timeout_ms) {
    open();
    auto session = session_;
    if (endpoint.empty() || endpoint.front() != '/') endpoint.insert(endpoint.begin(), '/');
    const std::string url = base_url_ + endpoint;
    std::string full = url;
    for (std::size_t i = 0; i < params.size(); ++i) {
        full += (i == 0 ? "?" : "&") + url_encode(params[i].first) + "=" + url_encode(params[i].second);
    }
    const int limit_ms = timeout_ms > 0 ? timeout_ms : 30000;

    std::exception_ptr last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        net::HttpRequest get;
        get.method = "GET";
        get.url = full;
        get.headers = {{"iLink-App-ClientVersion", CLIENT_VERSION}, {"Accept", "application/json"}};
        get.connect_timeout = std::chrono::milliseconds(limit_ms);
        get.idle_timeout = std::chrono::milliseconds(0);
        get.total_timeout = std::chrono::milliseconds(limit_ms);

        // Never expires by itself; it completes when close() or the end of the race below cancels
        // it.
        asio::steady_timer closer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        session->closers.insert(&closer);
        // Also when the frame is destroyed without being resumed (its loop shut down with the request
        // pending): a later close() must not reach the freed timer.
        struct Unregister {
            Session& session;
            asio::steady_timer* closer;
            ~Unregister() { session.closers.erase(closer); }
        } unregister{*session, &closer};
        std::optional<net::HttpResponse> response;
        try {
            // The first to finish wins and the other is cancelled. Index 0 is the transfer, index
            // 1 the closer.
            auto outcome = co_await (login_transfer(std::move(get)) || closer.async_wait(asio::as_tuple(asio::use_awaitable)));
            session->closers.erase(&closer);
            if (outcome.index() == 1) {
                // The timer can also end because this coroutine itself is cancelled; that is
                // passed on as operation_aborted, not as a closed session.
                if (!session->closed) throw boost::system::system_error(asio::error::operation_aborted);
                throw WeixinAPIError("Network error: the login session was closed");
            }
            auto& [reply, failure] = std::get<0>(outcome);
            if (failure) std::rethrow_exception(failure);
            response = std::move(reply);
        } catch (const net::HttpError& e) {
            session->closers.erase(&closer);
            // The error is kept instead of thrown so that the next attempt can run; the caller
            // sees the one from the last attempt.
            if (e.kind() == net::HttpError::Kind::timeout) {
                last = std::make_exception_ptr(WeixinTimeoutError("Request timeout: " + url));
            } else {
                last = std::make_exception_ptr(WeixinAPIError(std::string("Network error: ") + e.what()));
            }
        } catch (...) {
            session->closers.erase(&closer);
            throw;
        }
        if (response) {
            if (response->status != 200) {
                const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response->status));
                throw WeixinAPIError(fmt::format("HTTP {}: {}", response->status, std::string_view(reason.data(), reason.size())),
                                     response->status);
            }
            ordered_json result;
            if (auto parsed = utils::json_parse(response->body)) {
                result = std::move(*parsed);
            } else {
                // A body that is not JSON becomes a "text" field. It is made valid UTF-8 first,
                // since nlohmann's dump throws on broken bytes by default.
                result = ordered_json::object();
                result["text"] = utils::to_valid_utf8(response->body);
            }
            // A missing, null or numerically zero ret means success. The text "0" is not equal to
            // the number 0 and therefore raises.
            if (result.is_object() && result.contains("ret") && !result["ret"].is_null() && result["ret"] != 0) {
                const auto& ret = result["ret"];
                std::string message;
                if (auto errmsg = first_text(result, kErrmsgKeys)) {
                    message = *errmsg;
                } else {
                    message = "API error: " + (ret.is_string() ? ret.get<std::string>() : ret.dump());
                }
                std::optional<std::int64_t> code;
                if (ret.is_number_integer()) code = ret.get<std::int64_t>();
                throw WeixinAPIError(message, code, result);
            }
            co_return result;
        }
        if (attempt < 2) co_await pause(attempt == 0 ? 1.0 : 2.0);
    }
    // Reached only after three failed transfers, each of which has set last, so it is not null
    // here.
    std::rethrow_exception(last);
}

asio::awaitable<QRCodeResponse> QRLoginManager::fetch_qr_code(std::optional<std::string> bot_type) {
    std::vector<std::pair<std::string, std::string>> params;
    params.emplace_back(std::string("bot_type"), bot_type.value_or(DEFAULT_BOT_TYPE));
    const ordered_json result = co_await request(std::string("/ilink/bot/get_bot_qrcode"), std::move(params), 30000);
    const ordered_json shown = redact_qr_fields(result);
    SPDLOG_LOGGER_INFO(qr_login_log(), "[QRLoginManager] fetch_qr_code response: {}", utils::json_dumps(shown));
    const auto ticket = first_text(result, kTicketKeys);
    const auto text = first_text(result, kTextKeys);
    if (auto expiry = first_text(result, kExpiryKeys)) {
        SPDLOG_LOGGER_INFO(qr_login_log(), "[QRLoginManager] QR code expire_time: {}", *expiry);
    }
    if (!ticket) {
        throw WeixinAPIError("Invalid QR code response: missing qrcode field. Response: " + utils::json_dumps(shown),
                             std::nullopt, result);
    }
    if (!text) {
        throw WeixinAPIError(
            "Invalid QR code response: missing qrcode_img_content field. Response: " + utils::json_dumps(shown),
            std::nullopt, result);
    }
    // Both members are text, so a swap would still compile: the text to draw comes first, the
    // ticket for polling second.
    co_return QRCodeResponse{*text, *ticket};
}

asio::awaitable<std::pair<LoginStatus, std::optional<ordered_json>>> QRLoginManager::poll_status(std::string qrcode) {
    std::vector<std::pair<std::string, std::string>> params;
    params.emplace_back(std::string("qrcode"), std::move(qrcode));
    const ordered_json result =
        co_await request(std::string("/ilink/bot/get_qrcode_status"), std::move(params), QR_LONG_POLL_TIMEOUT_MS);
    // Stays empty when the field is missing or not text, which ends as UNKNOWN below with the
    // whole reply as data.
    std::string status;
    if (result.is_object() && result.contains("status") && result["status"].is_string()) {
        status = utils::ascii_lower(result["status"].get<std::string>());
    }
    if (status == "wait") co_return std::pair{LoginStatus::WAIT, std::optional<ordered_json>()};
    if (status == "scaned") co_return std::pair{LoginStatus::SCANNED, std::optional<ordered_json>()};
    if (status == "expired") co_return std::pair{LoginStatus::EXPIRED, std::optional<ordered_json>()};
    if (status == "confirmed") {
        // Fields the server left out are stored as null, so start_login finds each key it looks up
        // and judges the value there.
        ordered_json data = ordered_json::object();
        data["bot_token"] = value_or_null(result, "bot_token");
        auto user = value_or_null(result, "ilink_user_id");
        data["ilink_bot_id"] = value_or_null(result, "ilink_bot_id");
        data["user_id"] = user.is_null() ? value_or_null(result, "user_id") : user;
        data["baseurl"] = value_or_null(result, "baseurl");
        co_return std::pair{LoginStatus::CONFIRMED, std::optional<ordered_json>(std::move(data))};
    }
    co_return std::pair{LoginStatus::UNKNOWN, std::optional<ordered_json>(result)};
}

void QRLoginManager::display_qr(const std::string& qr_url) {
    // The 1 after the text is the smallest version; the library picks a larger one when the text
    // needs it. It returns null when encoding fails, and then only the URL is printed.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(qr_url.c_str(), 1, QR_ECLEVEL_L, QR_MODE_8, 1), QRcode_free);
    auto& o = out();
    const std::string rule(50, '=');
    o << "\n" << rule << "\n       SCAN QR CODE TO LOGIN\n" << rule << "\n";
    if (code) {
        // Two module rows per text line, border of 2, dark modules drawn light (inverted colours).
        const int border = 2;
        const int size = code->width + 2 * border;
        // Coordinates include the border, which counts as light. Bit 0 of a module is its colour;
        // the other bits describe its role in the code.
        auto dark = [&](int x, int y) {
            x -= border;
            y -= border;
            if (x < 0 || y < 0 || x >= code->width || y >= code->width) return false;
            return (code->data[y * code->width + x] & 1) != 0;
        };
        // A light module prints as a block and a dark one as a blank, which suits light text on a
        // dark background. The smallest code is 21 modules wide, giving size 25 and 13 text lines;
        // the last line has no lower row, so it draws upper halves only.
        for (int y = 0; y < size; y += 2) {
            for (int x = 0; x < size; ++x) {
                const bool top = !dark(x, y);
                const bool bottom = y + 1 < size ? !dark(x, y + 1) : false;
                o << (top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ");
            }
            o << "\n";
        }
    }
    o << rule << "\nQR URL: " << qr_url << "\n" << rule << "\n\n";
    o.flush();
}

// The outer loop runs once per QR code, the inner one once per poll. The deadline is tested before
// each fetch and after each pause but not during a request, so a login can outlast timeout_seconds
// by the length of a poll.
asio::awaitable<LoginResult> QRLoginManager::start_login(double timeout_seconds, int max_qr_refreshes,
                                                         double poll_interval) {
    const double start = now();
    int refreshes = 0;
    auto check_deadline = [&] {
        if (now() - start > timeout_seconds) {
            close();
            throw WeixinTimeoutError(fmt::format("Login timeout after {} seconds", timeout_seconds));
        }
    };
    for (;;) {
        check_deadline();
        QRCodeResponse qr;
        std::string fetch_error;
        try {
            qr = co_await fetch_qr_code();
        } catch (const WeixinAPIError& e) {
            fetch_error = e.what();
        }
        // A code that cannot be fetched ends the login, while an API error in a poll below is only
        // reported and polling goes on after the usual pause.
        if (!fetch_error.empty()) {
            close();
            throw WeixinAuthError("Failed to fetch QR code: " + fetch_error);
        }
        display_qr(qr.qr_url);
        bool refresh = false;
        while (!refresh) {
            co_await pause(poll_interval);
            check_deadline();
            std::pair<LoginStatus, std::optional<ordered_json>> polled;
            std::string poll_error;
            try {
                polled = co_await poll_status(qr.ticket);
            } catch (const WeixinAPIError& e) {
                poll_error = e.what();
            }
            if (!poll_error.empty()) {
                out() << "Poll error: " << poll_error << ", retrying..." << std::endl;
                continue;
            }
            auto& status = polled.first;
            auto& data = polled.second;
            // A break leaves only the switch, so the same code is polled again unless refresh was
            // set.
            switch (status) {
                case LoginStatus::WAIT: out() << "Waiting for QR scan..." << std::endl; break;
                case LoginStatus::SCANNED: out() << "QR scanned, waiting for confirmation..." << std::endl; break;
                case LoginStatus::CONFIRMED: {
                    close();
                    if (!data) throw WeixinAuthError("Login confirmed but no data returned");
                    // Null and other values that are not text give an empty string. Token and bot
                    // id must not be empty; user_id may be.
                    auto text = [&](const char* key) {
                        const auto& v = (*data)[key];
                        return v.is_string() ? v.get<std::string>() : std::string();
                    };
                    if (text("bot_token").empty() || text("ilink_bot_id").empty()) {
                        throw WeixinAuthError("Login confirmed but missing bot_token or ilink_bot_id", std::nullopt, *data);
                    }
                    co_return LoginResult{text("bot_token"), text("ilink_bot_id"), text("user_id")};
                }
                case LoginStatus::EXPIRED:
                    // With max_qr_refreshes at 3, three expiries each bring a new code and the
                    // fourth ends the login, after four codes in all. At 0 the first expiry ends
                    // it.
                    if (++refreshes > max_qr_refreshes) {
                        close();
                        throw WeixinAuthError(fmt::format("QR code expired after {} refresh attempts", max_qr_refreshes));
                    }
                    out() << "QR expired, refreshing... (" << refreshes << "/" << max_qr_refreshes << ")" << std::endl;
                    refresh = true;
                    break;
                case LoginStatus::UNKNOWN: out() << "Unknown status: UNKNOWN, continuing..." << std::endl; break;
            }
        }
    }
}

}  // namespace tovalin::weixin
