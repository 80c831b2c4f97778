/*
 * Carries each platform request from an ApiRequest to checked JSON, with the access token handled
 * on the way. api_request calls send_once, which takes a token from the cache or the platform,
 * lets the subclass place it, builds the HTTP request and decodes the reply; an expired-token
 * reply leads to one repeat with a new token before check_reply judges the body. Downloads leave
 * that path early and go through a temporary file. token_ and expires_at_ are shared by all
 * requests of a client and change only under token_lock_. post_json stands apart, because fetching
 * a token cannot itself need one.
 */
#include "middleware/im/im_platform/client_base.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "middleware/im/fifo_async_lock.h"
#include "utils/net/http_status_error.h"
#include "utils/net/multipart.h"
#include "utils/net/transport_outcome.h"
#include "utils/text.h"

namespace tovalin::im::platform {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

double system_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Loads the whole file into memory. An empty file gives an empty string: copying nothing sets the
// fail bit of `out`, which is not tested, while `in` stays usable.
std::string read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
    return std::move(out).str();
}

// A file being written beside its final name; removed unless committed.
class PartFile {
public:
    explicit PartFile(fs::path target) : target_(std::move(target)) {
        part_ = target_;
        // The part file sits in the target's own directory, so the final rename does not cross
        // file systems. The random suffix keeps two transfers to one target from writing into the
        // same part file.
        part_ += ".part-" + utils::uuid4().substr(0, 8);
        out_.open(part_, std::ios::binary | std::ios::trunc);
        if (!out_) throw std::system_error(errno ? errno : EACCES, std::generic_category(), "cannot write " + target_.string());
    }
    // Runs on every failed transfer as well. The stream is closed before the removal, since some
    // systems refuse to delete an open file, and the error_code overload keeps the destructor from
    // throwing.
    ~PartFile() {
        if (committed_) return;
        out_.close();
        std::error_code ignored;
        fs::remove(part_, ignored);
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void write(std::string_view piece) {
        out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out_) throw std::system_error(EIO, std::generic_category(), "cannot write " + target_.string());
    }
    // Flushing and closing come first, so that a late write error such as a full disk shows up
    // before the target is replaced. committed_ is set last: if the rename throws, the destructor
    // still removes the part file.
    void commit() {
        out_.flush();
        out_.close();
        if (out_.fail()) throw std::system_error(EIO, std::generic_category(), "cannot write " + target_.string());
        fs::rename(part_, target_);
        committed_ = true;
    }

private:
    fs::path target_;
    fs::path part_;
    std::ofstream out_;
    bool committed_ = false;
};

}  // namespace

// Webhook-only mode needs a webhook and an incomplete pair of credentials: an id without a secret
// plus a webhook gives true, both credentials plus a webhook give false. All trailing slashes are
// dropped, because request paths start with their own.
PlatformClient::PlatformClient(std::string platform, std::string base_url, bool has_app_id, bool has_app_secret,
                               bool has_webhook)
    : platform_(std::move(platform)),
      base_url_(std::move(base_url)),
      webhook_only_(has_webhook && !(has_app_id && has_app_secret)),
      clock_(system_seconds),
      token_lock_(std::make_unique<FifoAsyncLock>()) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// Defined here and not in the header, because destroying the unique_ptr needs the complete
// FifoAsyncLock, which the header only forward-declares.
PlatformClient::~PlatformClient() = default;

void PlatformClient::require_app_credentials() const {
    if (webhook_only_) throw IMWebhookOnlyError(webhook_only_message());
}

// Uses the client's replaceable clock. The fraction of a millisecond is cut off: a clock at
// 12.3456 seconds gives "12345".
std::string PlatformClient::now_millis_text() const {
    return std::to_string(static_cast<long long>(now() * 1000.0));
}

asio::awaitable<std::string> PlatformClient::_get_token() {
    require_app_credentials();
    // The lock is held across the fetch. Callers that arrive meanwhile wait here, then find the
    // new token in the check below and do not fetch again.
    auto guard = co_await token_lock_->lock();
    // A token fetched at 1000 with a lifetime of 7200 expires at 8200 and is handed out while the
    // clock is below 8140. The margin leaves a request time to arrive before the token lapses.
    if (!token_.empty() && now() < expires_at_ - kTokenMargin) co_return token_;
    auto fetched = co_await fetch_token();
    token_ = std::move(fetched.token);
    expires_at_ = now() + fetched.expires_in.value_or(kDefaultTokenLifetime);
    co_return token_;
}

// Skips the cache check on purpose of its caller: the platform has refused the cached token,
// although by the clock it may still look valid.
asio::awaitable<void> PlatformClient::refresh_token() {
    auto guard = co_await token_lock_->lock();
    auto fetched = co_await fetch_token();
    token_ = std::move(fetched.token);
    expires_at_ = now() + fetched.expires_in.value_or(kDefaultTokenLifetime);
}

void PlatformClient::raise_if_passing_status(const net::HttpResponse& response) const {
    const int status = response.status;
    // Other statuses, 401 and 404 among them, return to the caller, so that the platform's own
    // error code in the body can be read first.
    if (status != 429 && (status < 500 || status > 599)) return;
    std::string text = platform_ + " HTTP " + std::to_string(status);
    if (const auto body = utils::trim(response.body); !body.empty()) text += ": " + utils::cp_truncate(body, 200);
    if (status == 429) throw IMRateLimitError(text, status, platform_);
    throw IMError(text, status, platform_);
}

asio::awaitable<std::string> PlatformClient::token_for_request(bool fresh) {
    try {
        // refresh_token has released the lock by the time it returns, so _get_token can take it
        // again and read the token just stored.
        if (fresh) co_await refresh_token();
        co_return co_await _get_token();
    } catch (const net::HttpError& e) {
        throw net::as_not_sent(e, platform_ + " access token request");
    }
}

asio::awaitable<ordered_json> PlatformClient::api_request(ApiRequest request) {
    const bool retry = request.retry;
    // The request is passed as a copy. authorize adds the token to that copy alone, so the repeat
    // below starts without the refused token.
    auto reply = co_await send_once(request);
    // A download has no JSON to examine, so neither the expired-token repeat nor check_reply
    // applies to it.
    if (request.download_to) co_return std::move(reply.body);
    if (retry && token_expired(reply.body)) {
        request.retry = false;
        reply = co_await send_once(std::move(request), /*fresh_token=*/true);
    }
    // The body is judged before the status, so a specific platform error wins over the plain HTTP
    // one.
    auto checked = check_reply(std::move(reply.body));
    // A refusal whose body names no error of the platform's is still a refusal.
    if (reply.status >= 400) throw IMError(platform_ + " HTTP " + std::to_string(reply.status), reply.status, platform_);
    co_return checked;
}

asio::awaitable<PlatformClient::Reply> PlatformClient::send_once(ApiRequest request, bool fresh_token) {
    const std::string token = co_await token_for_request(fresh_token);
    // Must come before the URL and headers are built below, since the token may be added to either
    // the query or the headers.
    authorize(request, token);

    net::HttpRequest http;
    http.method = request.method;
    http.url = net::with_query(base_url_ + request.path, request.query);
    http.headers = request.headers;
    http.total_timeout = kRequestTimeout;
    http.idle_timeout = kRequestTimeout;
    // The token rides along: it must not follow a redirect to another server.
    http.same_origin_redirects_only = true;

    if (request.download_to) {
        // The query may hold the token: the error names the address without it.
        co_await download(std::move(http), base_url_ + request.path, *request.download_to);
        co_return Reply{200, ordered_json::object()};
    }

    if (!request.form_fields.empty() || !request.form_files.empty()) {
        net::MultipartBuilder form;
        for (const auto& [name, value] : request.form_fields) form.add_field(name, value);
        for (const auto& file : request.form_files) {
            // Files are read at this point, once per attempt, so they must still exist if the
            // request is repeated with a new token.
            const std::string name = file.filename.empty() ? file.path.filename().string() : file.filename;
            form.add_file(file.field, name, file.content_type, read_file_bytes(file.path));
        }
        http.headers.emplace_back("Content-Type", form.content_type());
        http.body = std::move(form).finish();
    } else if (request.json) {
        http.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        http.body = utils::json_dumps(*request.json);
    }
    http.fresh_connection = request.fresh_connection;
    const auto response = co_await net::request(std::move(http));
    raise_if_passing_status(response);
    co_return Reply{response.status, decode_reply(response)};
}

asio::awaitable<void> PlatformClient::download(net::HttpRequest request, std::string shown_url, fs::path target) {
    // Written beside the target and renamed at the end, so a failed transfer leaves no half file.
    auto file = std::make_shared<PartFile>(target);
    net::PieceHandler sink = [file](std::string_view piece) { file->write(piece); };
    const auto response = co_await net::request_stream(std::move(request), std::move(sink));
    if (!response.ok()) throw net::HttpStatusError(response.status, shown_url, response.body);
    file->commit();
}

asio::awaitable<ordered_json> PlatformClient::post_json(std::string url, ordered_json body, std::chrono::seconds timeout,
                                                        net::HttpHeaders headers, bool fresh_connection) {
    net::HttpRequest http;
    http.method = "POST";
    http.url = std::move(url);
    http.headers = std::move(headers);
    http.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    http.body = utils::json_dumps(body);
    http.total_timeout = timeout;
    http.idle_timeout = timeout;
    http.same_origin_redirects_only = true;
    http.fresh_connection = fresh_connection;
    const auto response = co_await net::request(std::move(http));
    raise_if_passing_status(response);
    co_return decode_reply(response);
}

ordered_json PlatformClient::decode_reply(const net::HttpResponse& response) {
    return utils::json_parse_or_throw(response.body);
}

}  // namespace tovalin::im::platform
