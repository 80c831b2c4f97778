/*
 * Turns HTTP exchanges with a JSON service into ApiResponse values. post and get only pack their
 * arguments for _request, which builds the address and headers, awaits net::request and hands the
 * reply to map_reply; a 401 is answered before that, without its body. Standard exceptions thrown
 * along the way become failures in _request, except a cancelled operation, which is rethrown. The
 * awaitables start only when awaited and read the client's base address and timeout while running,
 * so the client must outlive them.
 */
#include "utils/http_client.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "utils/event_bus.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::utils {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

auto logger() { return tovalin::get_logger("utils.http_client"); }

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "é" gives "%C3%A9", and a
// space gives "%20", not "+". The percent sign is escaped too, so text that is already encoded
// would be encoded twice.
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps both table indexes between 0 and 15; with a signed char a byte of
    // 0x80 or more would be negative and c >> 4 would index before the table.
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string code_text(const ordered_json* code) {
    if (!code) return "null";
    if (code->is_string()) return code->get<std::string>();
    return json_dumps(*code);
}

ApiResponse failure(std::string msg, int status = 0, ordered_json data = nullptr) {
    return ApiResponse{false, std::move(msg), std::move(data), status};
}

}  // namespace

HttpClient::HttpClient(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(strip_trailing_slashes(std::move(base_url))), timeout_(timeout) {}

// An empty path or a relative one such as "v1/me" gets no base address; _request then refuses it
// because it holds no "://".
std::string HttpClient::url_for(std::string_view path) const {
    if (!path.empty() && path.front() == '/') return base_url_ + std::string(path);
    return std::string(path);
}

// An empty optional sends no body, while an optional that holds JSON null still sends one.
asio::awaitable<ApiResponse> HttpClient::post(std::string path, std::optional<ordered_json> json,
                                              net::HttpHeaders headers) {
    std::string method = "POST";
    auto request = _request(std::move(method), std::move(path), std::move(json), std::nullopt, std::move(headers));
    co_return co_await std::move(request);
}

// The map gives the query its order, sorted by key, and allows one value per key.
asio::awaitable<ApiResponse> HttpClient::get(std::string path, std::optional<std::map<std::string, std::string>> params,
                                             net::HttpHeaders headers) {
    std::string method = "GET";
    auto request = _request(std::move(method), std::move(path), std::nullopt, std::move(params), std::move(headers));
    co_return co_await std::move(request);
}

ApiResponse HttpClient::map_reply(int status, std::string_view body) {
    // A 422 is read before the envelope rules: its message is looked for at detail[0].msg, so
    // {"detail":[{"msg":"too short"}]} fails with "too short". Other shapes, unparsable text
    // included, fall through to the fixed validation message.
    if (status == 422) {
        const auto parsed = json_parse(body);
        if (parsed && parsed->is_object()) {
            const auto detail = parsed->find("detail");
            if (detail != parsed->end() && detail->is_array() && !detail->empty() && detail->front().is_object()) {
                const auto msg = detail->front().find("msg");
                if (msg != detail->front().end() && msg->is_string()) return failure(msg->get<std::string>(), 422);
            }
        }
        return failure(std::string(kValidationFailedMessage), 422);
    }
    std::string parse_error;
    const auto parsed = json_parse(body, &parse_error);
    if (!parsed) return failure("响应解析失败（HTTP " + std::to_string(status) + "）", status);
    if (!parsed->is_object()) {
        throw std::runtime_error("reply body is JSON but not an object (" + std::string(parsed->type_name()) + ")");
    }
    const auto code_it = parsed->find("code");
    const ordered_json* code = code_it == parsed->end() ? nullptr : &*code_it;
    std::string msg;
    if (const auto m = parsed->find("msg"); m != parsed->end() && !m->is_null()) {
        msg = m->is_string() ? m->get<std::string>() : json_dumps(*m);
    }
    ordered_json data = parsed->value("data", ordered_json(nullptr));
    // The envelope's code alone decides: HTTP 200 with code 500 is a failure, and so is the text
    // "200", because the code must be a number. A failure keeps data, so the caller can still read
    // details sent with it.
    if (code && code->is_number() && *code == 200) return ApiResponse{true, std::move(msg), std::move(data), status};
    if (msg.empty()) msg = "业务错误（code=" + code_text(code) + "）";
    return failure(std::move(msg), status, std::move(data));
}

asio::awaitable<ApiResponse> HttpClient::_request(std::string method, std::string path,
                                                  std::optional<ordered_json> json,
                                                  std::optional<std::map<std::string, std::string>> params,
                                                  net::HttpHeaders headers) {
    // Held for the whole call: clang 14 destroys the logger temporaries of this coroutine's switch
    // cases wrongly (a control block that was never made), so none is made here.
    const auto log = logger();
    std::string url = url_for(path);
    if (params && !params->empty()) {
        std::string query;
        for (const auto& [key, value] : *params) {
            query += (query.empty() ? "" : "&") + percent_encode(key) + "=" + percent_encode(value);
        }
        // A path that already has a query is extended: "/list?x=1" with a=2 becomes
        // "/list?x=1&a=2".
        url += (url.find('?') == std::string::npos ? "?" : "&") + query;
    }
    const std::string shown_url = without_url_credentials(url);
    try {
        // Thrown inside the try, so the caller gets a failed ApiResponse with status 0, not an
        // exception.
        if (url.find("://") == std::string::npos) {
            throw std::invalid_argument("Request URL is missing an 'http://' or 'https://' protocol: '" + shown_url + "'");
        }
        net::HttpRequest request;
        // method is copied, not moved, because the log lines after the transfer still use it.
        request.method = method;
        request.url = url;
        request.headers = std::move(headers);
        if (json) {
            request.body = json_dumps(*json, {.ensure_ascii = false});
            if (!net::find_header(request.headers, "content-type")) {
                request.headers.emplace_back("Content-Type", "application/json");
            }
        }
        if (!net::find_header(request.headers, "accept")) request.headers.emplace_back("Accept", "application/json");
        request.connect_timeout = timeout_;
        request.idle_timeout = timeout_;
        // A 3xx reply is not followed but goes to map_reply, so the caller's headers are sent only
        // to the address asked for.
        request.follow_redirects = false;
        request.max_body_bytes = 8u * 1024 * 1024;

        auto transfer = net::request(std::move(request));
        const net::HttpResponse reply = co_await std::move(transfer);
        log->info("[HttpClient] {} {} → {}", method, shown_url, reply.status);

        if (reply.status == 401) {
            // The inner try keeps a throwing subscriber from replacing the expired-login result
            // with its own error text.
            try {
                publish(EventType::AUTH_REQUIRED, nullptr, "HttpClient");
            } catch (const std::exception& e) {
                log->warn("[HttpClient] Failed to emit AUTH_REQUIRED: {}", e.what());
            }
            co_return failure(std::string(kAuthExpiredMessage), 401);
        }
        co_return map_reply(reply.status, reply.body);
    } catch (const net::HttpError& e) {
        switch (e.kind()) {
            case net::HttpError::Kind::timeout:
                log->warn("[HttpClient] {} {} timed out", method, shown_url);
                co_return failure(std::string(kTimeoutMessage));
            case net::HttpError::Kind::connection:
            case net::HttpError::Kind::tls:
                log->error("[HttpClient] {} {} connect error: {}", method, shown_url, e.what());
                co_return failure(std::string(kConnectFailedMessage));
            default:
                log->error("[HttpClient] {} {} unexpected error: {}", method, shown_url, e.what());
                co_return failure(e.what());
        }
    } catch (const boost::system::system_error& e) {
        // The caller's own task was cancelled: that is the caller's business, not a failed request.
        if (e.code() == asio::error::operation_aborted) throw;
        log->error("[HttpClient] {} {} unexpected error: {}", method, shown_url, e.what());
        co_return failure(e.what());
    } catch (const std::exception& e) {
        // Also reached by the missing-protocol error above and by map_reply's throw for a
        // non-object body.
        log->error("[HttpClient] {} {} unexpected error: {}", method, shown_url, e.what());
        co_return failure(e.what());
    }
}

}  // namespace tovalin::utils
