#pragma once
// The application's one HTTP client. A transfer runs on the event loop of the coroutine that starts it
// (libcurl's multi interface, its sockets and timers waited for by that loop), so callers never block
// their loop and a reply reaches them without a hop between threads. A caller with no loop of its own
// runs one for the call (an io_context on its thread).
//
//   auto reply = co_await net::request({.method = "POST", .url = url, .body = text});
//
// Cancelling the awaiting coroutine (its cancellation slot, or an `||` with a timer) aborts the transfer
// at once and closes its connection; the coroutine then sees boost::asio::error::operation_aborted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tovalin::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (any case).
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    HttpHeaders headers{};
    std::string body{};
    // A body made while it is sent, for uploads too large to hold in memory; used instead of `body`
    // when set. Called on the starting coroutine's loop with room for up to `size` bytes, it answers how many it
    // wrote (0 only once all `body_source_size` bytes are out); throwing aborts the transfer with that
    // error's text. A redirect that must send the body again fails the transfer.
    std::function<std::size_t(char* buffer, std::size_t size)> body_source{};
    std::uint64_t body_source_size = 0;
    std::chrono::milliseconds connect_timeout{10'000};
    // Longest silence allowed while waiting for the reply and between two received pieces. Zero: none.
    std::chrono::milliseconds idle_timeout{60'000};
    // Limit of the whole transfer. Zero: none (a long stream may run as long as it keeps talking).
    std::chrono::milliseconds total_timeout{0};
    // A transfer that receives fewer than `low_speed_bytes` a second on average within any stretch of
    // `low_speed_time` (counted from its start, over a sliding window) fails as timed out: a peer that
    // drips, or sends a burst now and then, keeps it alive without ever finishing. Zero: no floor.
    std::size_t low_speed_bytes = 0;
    std::chrono::milliseconds low_speed_time{0};
    // Bytes curl receives at a time (CURLOPT_BUFFERSIZE); zero: curl's default. Larger reads mean fewer
    // turns of the loop for a long download.
    std::size_t receive_buffer_bytes = 0;
    bool follow_redirects = true;
    long max_redirects = 10;
    // Trust store: empty means the process default (set_default_ca_bundle, else SSL_CERT_FILE or
    // REQUESTS_CA_BUNDLE from the environment, else the system's).
    std::string ca_bundle{};
    // Empty means the environment's proxy settings (http_proxy, https_proxy, all_proxy, no_proxy).
    std::string proxy{};
    // With no proxy given, connect directly whatever the environment's proxy settings say.
    bool no_proxy = false;
    // A redirect to another scheme, host or port fails the transfer (HttpError of kind
    // redirect_refused naming the target) instead of carrying the request's headers, credentials
    // among them, to a server they were not meant for.
    bool same_origin_redirects_only = false;
    // A body larger than this fails the transfer instead of exhausting memory.
    std::size_t max_body_bytes = 64u * 1024 * 1024;
    // Whether curl may send the request again on its own when a kept-alive connection it was written
    // on closes without a reply (curl's repeat on a fresh connection). Unset: only for the methods a
    // repeat cannot change anything with (GET, HEAD, PUT, DELETE, OPTIONS, TRACE). A request not
    // repeated fails instead, as HttpError(connection) in TransportPhase::receive: it may have arrived.
    std::optional<bool> repeatable{};
    // Sent on a connection opened for it and closed after it: a request that must not be repeated and
    // carries no identity its peer could drop a repeat by, so no kept-alive connection closing under it
    // leaves its fate unknown.
    bool fresh_connection = false;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers{};  // of the final response, after redirects
    std::string body{};
    std::string effective_url{};

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
    bool ok() const { return status >= 200 && status < 300; }
};

// Where a transfer that could not complete stopped. Before its request went out: finding the host,
// connecting, the TLS handshake (or a proxy's tunnel). `send`: while the request was being written, so
// it never went out whole. `receive`: after it was written, waiting for or reading the reply. `none`:
// not stopped on the way (an address or option refused before the start).
enum class TransportPhase { none, resolve, connect, tls, send, receive };

const char* to_string(TransportPhase phase);

// A transfer that could not complete. An HTTP error status is not an HttpError: it is a response.
class HttpError : public std::runtime_error {
public:
    enum class Kind { timeout, connection, tls, too_large, invalid_request, shutdown, redirect_refused, other };
    HttpError(Kind kind, const std::string& message, TransportPhase phase = TransportPhase::none)
        : std::runtime_error(message), kind_(kind), phase_(phase) {}
    Kind kind() const { return kind_; }
    TransportPhase phase() const { return phase_; }

private:
    Kind kind_;
    TransportPhase phase_;
};

// A response whose body is read piece by piece as it arrives (server-sent events, long downloads).
// Dropping the stream before its end aborts the transfer.
class HttpStream {
public:
    HttpStream(HttpStream&&) noexcept;
    HttpStream& operator=(HttpStream&&) noexcept;
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;
    ~HttpStream();

    int status() const { return status_; }
    const HttpHeaders& headers() const { return headers_; }
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers_, name); }
    const std::string& effective_url() const { return effective_url_; }

    // Everything received since the last call (at least one byte), or nullopt once the body has ended.
    // Throws HttpError when the transfer fails.
    boost::asio::awaitable<std::optional<std::string>> next();
    // The same into `buffer`, whose earlier contents are dropped; false once the body has ended. The
    // buffer's memory is handed to the transfer for the next pieces, so a caller that passes the same
    // buffer on every call keeps two blocks in circulation instead of growing a new one per piece.
    boost::asio::awaitable<bool> next(std::string& buffer);
    // The rest of the body, whole.
    boost::asio::awaitable<std::string> read_all();

    struct State;

private:
    friend boost::asio::awaitable<HttpStream> open_stream(HttpRequest request);
    explicit HttpStream(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    int status_ = 0;
    HttpHeaders headers_;
    std::string effective_url_;
};

// One request answered whole.
boost::asio::awaitable<HttpResponse> request(HttpRequest request);

// Starts a request and answers once the response's status and headers have arrived.
boost::asio::awaitable<HttpStream> open_stream(HttpRequest request);

// A streamed request: `on_piece` gets each received piece of a 2xx body, in order, on the caller's
// executor; any other status has its body collected whole into the answer, so the caller can read the
// peer's error. The answer's body is empty for a 2xx response.
using PieceHandler = std::function<void(std::string_view)>;
boost::asio::awaitable<HttpResponse> request_stream(HttpRequest request, PieceHandler on_piece);

// The trust store used when a request names none (the start-up sequence points it at the packaged bundle).
void set_default_ca_bundle(std::string path);
// The trust store a request naming none uses (for TLS connections made outside this client, such as a
// WebSocket): the default set above, else a bundle named by the environment; empty for the system's.
std::string default_ca_bundle();

// Stops every loop's transfers: running transfers fail with HttpError(shutdown) and the kept connections
// are closed. The application calls it before exiting and before it destroys the event loops that may
// still await a transfer (their coroutines are resumed on those loops); a later request works as before.
// An event loop destroyed with transfers still running drops them itself.
void shutdown();

// Transfers currently running on any loop (for tests: an aborted transfer leaves at once).
std::size_t active_transfers();

}  // namespace tovalin::net
