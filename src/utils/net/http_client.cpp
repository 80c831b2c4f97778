#include "utils/net/http_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "utils/logger.h"
#include "utils/text.h"

namespace asio = boost::asio;

namespace tovalin::net {

namespace {

using Clock = std::chrono::steady_clock;

// A completion parked until its transfer has news; type-erased because coroutine handlers are
// move-only. It holds work on the caller's executor so that its loop does not run out while waiting.
struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(boost::system::error_code ec) = 0;
    std::weak_ptr<HttpStream::State> state;  // whose transfer to abort when the waiter is abandoned
};

template <typename Handler>
struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler h)
        : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}

    void complete(boost::system::error_code ec) override {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), w = std::move(work), ec]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec);
        });
    }

    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

// The waiters parked by the coroutines of one execution context (an event loop). A transfer's loop
// posts a completion only while the context is alive: when the context is destroyed (or shut down)
// with transfers still open, it takes back its waiters and destroys them itself, while it can still
// take the coroutines' frames apart, and a transfer that ends later finds nothing to post.
struct WaiterGate {
    std::mutex mutex;
    bool open = true;
    std::uint64_t next_key = 1;
    std::unordered_map<std::uint64_t, std::unique_ptr<Waiter>> waiters;

    // The waiter's key, or 0 when the context is already shutting down (the waiter is then dropped).
    std::uint64_t park(std::unique_ptr<Waiter> waiter) {
        std::unique_lock lock(mutex);
        if (!open) {
            lock.unlock();
            waiter.reset();
            return 0;
        }
        const auto key = next_key++;
        waiters.emplace(key, std::move(waiter));
        return key;
    }

    // Hands the waiter's completion to its loop if the context has not taken it back.
    void release(std::uint64_t key, boost::system::error_code ec) {
        std::lock_guard lock(mutex);
        auto it = waiters.find(key);
        if (it == waiters.end()) return;
        auto waiter = std::move(it->second);
        waiters.erase(it);
        // Posted under the lock: the context cannot finish shutting down in between.
        waiter->complete(ec);
    }
};

void abort_transfer(const std::shared_ptr<HttpStream::State>& state);

class Loop;

std::mutex g_settings_mutex;
std::string g_default_ca_bundle;  // guarded by g_settings_mutex

}  // namespace

// What a transfer's loop and the awaiting coroutine share about it (they may run on different threads).
struct HttpStream::State {
    std::mutex mutex;
    std::uint64_t id = 0;
    bool head = false;
    int status = 0;
    HttpHeaders headers;
    std::string effective_url;
    std::string data;  // received and not yet taken
    bool finished = false;
    std::exception_ptr error;
    std::uint64_t events = 0;  // bumped on every change, so a waiter knows whether it missed one
    std::weak_ptr<Loop> loop;          // that runs the transfer
    std::shared_ptr<WaiterGate> gate;  // of the loop that parked the waiter
    std::uint64_t waiter = 0;          // its key there; 0: nobody waits
    unsigned waiter_wants = 0;  // the changes that wake the waiter: each wake-up is a turn of its loop

    static constexpr unsigned kHead = 1, kData = 2, kDone = 4;

    void notify_locked(unsigned what) {
        ++events;
        if (waiter && (what & waiter_wants)) gate->release(std::exchange(waiter, 0), {});
    }
    bool done_locked() const { return finished || error != nullptr; }
};

namespace {

using State = HttpStream::State;

// Finished transfers leave their handles here for the next request: a handle is reset to the default
// options on its way back (nothing of one request reaches the next), and curl keeps its caches.
class EasyHandlePool {
public:
    CURL* take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                CURL* e = idle_.back();
                idle_.pop_back();
                return e;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* e) {
        curl_easy_reset(e);
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < kKept) {
                idle_.push_back(e);
                return;
            }
        }
        curl_easy_cleanup(e);
    }

    void clear() {
        std::vector<CURL*> idle;
        {
            std::lock_guard lock(mutex_);
            idle.swap(idle_);
        }
        for (CURL* e : idle) curl_easy_cleanup(e);
    }

private:
    static constexpr std::size_t kKept = 16;
    std::mutex mutex_;
    std::vector<CURL*> idle_;
};

EasyHandlePool g_easy_handles;

// A failed TLS handshake, certificate check or trust store.
bool tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return true;
        default:
            return false;
    }
}

struct Transfer {
    std::shared_ptr<State> state;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string body;
    std::function<std::size_t(char*, std::size_t)> body_source;
    std::string source_error;  // why body_source aborted the transfer
    HttpHeaders headers;  // of the response being received
    bool has_location = false;
    std::string location;
    bool same_origin_only = false;
    std::string refused_redirect;  // the target of a refused cross-origin redirect
    bool head_sent = false;
    // curl's own repeat of a request on a fresh connection, after the kept-alive connection it was
    // written on closed without a reply, is refused unless the request may be repeated.
    bool repeatable = true;
    bool repeat_refused = false;
    int requests_started = 0;    // each time curl is about to write the request (a redirect starts another)
    int statuses_seen = 0;       // status lines received, interim and redirect replies included
    int statuses_at_request = 0;  // ... when the last request started
    bool follow = true;
    bool too_large = false;
    std::size_t received = 0;
    std::size_t max_body = 0;
    std::chrono::milliseconds idle_timeout{0};
    Clock::time_point last_activity;
    // The floor: at least `floor_bytes` within every `floor_window` since `started`. The body's
    // arrivals of the last window, gathered into slots of a 64th of it (each stamped with its latest
    // arrival, so a slot leaves the window no earlier than its bytes would), and their sum.
    std::size_t floor_bytes = 0;
    Clock::duration floor_window{0};
    Clock::time_point started;
    std::deque<std::pair<Clock::time_point, std::size_t>> arrivals;
    std::size_t in_window = 0;
    char errbuf[CURL_ERROR_SIZE] = {};

    void count_arrival(Clock::time_point now, std::size_t bytes) {
        if (floor_bytes == 0) return;
        if (!arrivals.empty() && now - arrivals.back().first < floor_window / 64) {
            arrivals.back().first = now;
            arrivals.back().second += bytes;
        } else {
            arrivals.emplace_back(now, bytes);
        }
        in_window += bytes;
    }

    // When the bytes of the last window fall below the floor if nothing more arrives: `now` or
    // earlier means they already have. None without a floor.
    std::optional<Clock::time_point> floor_deadline(Clock::time_point now) {
        if (floor_bytes == 0) return std::nullopt;
        while (!arrivals.empty() && arrivals.front().first <= now - floor_window) {
            in_window -= arrivals.front().second;
            arrivals.pop_front();
        }
        const auto first_full_window = started + floor_window;
        if (in_window < floor_bytes) return std::max(first_full_window, now);
        // The sum drops below the floor when the slot that keeps it above leaves the window.
        std::size_t left = in_window;
        for (const auto& [when, bytes] : arrivals) {
            left -= bytes;
            if (left < floor_bytes) return std::max(first_full_window, when + floor_window);
        }
        return first_full_window;
    }

    // Where a transfer that ends with `code` stopped. Before curl was about to write its request
    // nothing of it went out; a send error before any reply means it never went out whole.
    TransportPhase phase_for(CURLcode code) const {
        if (requests_started == 0) {
            if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) return TransportPhase::resolve;
            if (tls_failure(code)) return TransportPhase::tls;
            curl_off_t connected = 0, resolved = 0;
            curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
            if (connected > 0) return TransportPhase::tls;
            curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &resolved);
            return resolved > 0 ? TransportPhase::connect : TransportPhase::resolve;
        }
        if (code == CURLE_SEND_ERROR && statuses_seen == statuses_at_request) return TransportPhase::send;
        return TransportPhase::receive;
    }

    ~Transfer() {
        if (easy) g_easy_handles.give_back(easy);
        if (header_list) curl_slist_free_all(header_list);
    }

    void send_head() {
        if (head_sent) return;
        head_sent = true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        char* url = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
        std::lock_guard lock(state->mutex);
        state->head = true;
        state->status = static_cast<int>(code);
        state->headers = headers;
        state->effective_url = url ? url : "";
        state->notify_locked(State::kHead);
    }
};

HttpError error_from_curl(CURLcode code, const char* detail, TransportPhase phase) {
    std::string message = curl_easy_strerror(code);
    // curl's detail may quote the address, user and password included.
    if (detail && *detail) message += ": " + utils::without_url_credentials(detail);
    using K = HttpError::Kind;
    if (tls_failure(code)) return {K::tls, message, phase};
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return {K::timeout, message, phase};
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_WEIRD_SERVER_REPLY:
            return {K::connection, message, phase};
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return {K::invalid_request, message, phase};
        default:
            return {K::other, message, phase};
    }
}

// scheme://host:port of an address, `location` resolved against `base` when given; "" when unparsable.
std::string origin_of(const char* base, const std::string& location) {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string origin;
    bool ok = curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK;
    if (ok && !location.empty()) ok = curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK;
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        origin = utils::ascii_lower(scheme) + "://" + utils::ascii_lower(host) + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return origin;
}

// The redirect target as text, resolved against `base` (credentials left out).
std::string resolved_target(const char* base, const std::string& location) {
    CURLU* u = curl_url();
    if (!u) return location;
    std::string out = location;
    char* full = nullptr;
    if (curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK && curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK)
        out = full;
    curl_free(full);
    curl_url_cleanup(u);
    return utils::without_url_credentials(out);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    t->last_activity = Clock::now();
    if (t->head_sent) return len;  // trailers of a chunked body
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {  // a new response (after a redirect or an interim 1xx)
        ++t->statuses_seen;
        t->headers.clear();
        t->has_location = false;
        t->location.clear();
        return len;
    }
    line = utils::trim(line);
    if (line.empty()) {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        const bool redirect_followed = t->follow && code >= 300 && code < 400 && t->has_location;
        if (redirect_followed && t->same_origin_only) {
            char* url = nullptr;
            curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
            const char* base = url ? url : "";
            const std::string from = origin_of(base, {});
            if (from.empty() || origin_of(base, t->location) != from) {
                t->refused_redirect = resolved_target(base, t->location);
                return 0;  // anything but len makes curl stop the transfer
            }
        }
        if (code >= 200 && !redirect_followed) t->send_head();
        return len;
    }
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto name = utils::trim(line.substr(0, colon));
        auto value = utils::trim(line.substr(colon + 1));
        if (utils::ascii_iequals(name, "location")) {
            t->has_location = true;
            t->location = std::string(value);
        }
        t->headers.emplace_back(std::string(name), std::string(value));
    }
    return len;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    t->last_activity = Clock::now();
    t->count_arrival(t->last_activity, len);
    t->send_head();
    t->received += len;
    if (t->received > t->max_body) {
        t->too_large = true;
        return 0;  // anything but len makes curl stop the transfer
    }
    std::lock_guard lock(t->state->mutex);
    t->state->data.append(data, len);
    t->state->notify_locked(State::kData);
    return len;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = Clock::now();
    try {
        return t->body_source(buffer, size * count);
    } catch (const std::exception& e) {
        t->source_error = e.what();
        if (t->source_error.empty()) t->source_error = "The request body could not be produced";
    } catch (...) {
        t->source_error = "The request body could not be produced";
    }
    return CURL_READFUNC_ABORT;
}

// curl is about to write the request, on a new connection or a kept-alive one.
int on_request_start(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    // Started again with no reply to the one before: curl is repeating a request whose connection
    // closed after it was written. The peer may have it already.
    if (t->requests_started > 0 && t->statuses_seen == t->statuses_at_request && !t->repeatable) {
        t->repeat_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++t->requests_started;
    t->statuses_at_request = t->statuses_seen;
    return CURL_PREREQFUNC_OK;
}

void fail_transfer(Transfer& t, std::exception_ptr error) {
    std::lock_guard lock(t.state->mutex);
    t.state->error = std::move(error);
    t.state->notify_locked(State::kDone);
}

std::exception_ptr shutdown_error(const Transfer& t) {
    return std::make_exception_ptr(
        HttpError(HttpError::Kind::shutdown, "HTTP client shut down", t.phase_for(CURLE_ABORTED_BY_CALLBACK)));
}

void complete_transfer(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
        t.send_head();
        std::lock_guard lock(t.state->mutex);
        t.state->finished = true;
        t.state->notify_locked(State::kDone);
    } else if (t.repeat_refused) {
        fail_transfer(t, std::make_exception_ptr(HttpError(
                             HttpError::Kind::connection,
                             "The connection closed after the request was written, without a reply; it is not sent again",
                             TransportPhase::receive)));
    } else if (!t.source_error.empty()) {
        // The body stopped partway: the request never went out whole.
        const auto phase = t.requests_started == 0 ? t.phase_for(code) : TransportPhase::send;
        fail_transfer(t, std::make_exception_ptr(HttpError(HttpError::Kind::other, t.source_error, phase)));
    } else if (!t.refused_redirect.empty()) {
        fail_transfer(t, std::make_exception_ptr(HttpError(HttpError::Kind::redirect_refused,
                                                           "Redirect to another server refused: " + t.refused_redirect,
                                                           TransportPhase::receive)));
    } else if (t.too_large) {
        fail_transfer(t, std::make_exception_ptr(HttpError(HttpError::Kind::too_large,
                                                           "Response body larger than " + std::to_string(t.max_body) + " bytes",
                                                           TransportPhase::receive)));
    } else {
        fail_transfer(t, std::make_exception_ptr(error_from_curl(code, t.errbuf, t.phase_for(code))));
    }
}

std::atomic<std::size_t> g_active{0};

class Loop;
std::mutex g_loops_mutex;
std::vector<std::weak_ptr<Loop>> g_loops;  // every context's loop, for shutdown()

// One of curl's sockets, watched by the context's reactor. curl owns the descriptor: it is released,
// never closed, when curl stops using it.
struct Socket {
    explicit Socket(const asio::any_io_executor& io) : descriptor(io) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT
    bool reading = false, writing = false;  // a wait is in flight
    bool released = false;
};

// Runs the transfers started on one execution context, on that context: curl names the sockets and the
// moment it wants to be woken for, and the context's own reactor waits for them, so a reply reaches its
// coroutine with no other thread involved. Every call into the multi handle and every use of the I/O
// objects below happens under `mutex_`: a context run by several threads, or a transfer dropped from
// another thread, never meets curl half-way through a call.
class Loop : public std::enable_shared_from_this<Loop> {
public:
    explicit Loop(const asio::any_io_executor& io) : io_(io) {
        timer_.emplace(io);
        idle_timer_.emplace(io);
    }

    ~Loop() {
        if (multi_) curl_multi_cleanup(multi_);
    }

    // Throws HttpError when the transfer cannot start; otherwise its outcome reaches its state.
    void add(std::unique_ptr<Transfer> t) {
        std::lock_guard lock(mutex_);
        if (closed_) throw HttpError(HttpError::Kind::shutdown, "HTTP client shut down");
        if (!multi_) open_multi();
        const auto now = Clock::now();
        t->last_activity = now;
        t->started = now;
        // The loop opens and closes the connections' sockets itself, so it knows a socket curl stops
        // watching from one it closes: a kept-alive connection stays registered with the reactor
        // between transfers instead of leaving it and coming back for each one. (A connection keeps
        // the functions it was opened with; the loop outlives its multi handle, hence its connections.)
        curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETFUNCTION, &Loop::open_socket);
        curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &Loop::close_socket);
        curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
        if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK)
            throw HttpError(HttpError::Kind::other, curl_multi_strerror(rc));
        if (t->idle_timeout.count() > 0) arm_idle(now + t->idle_timeout);
        if (auto floor = t->floor_deadline(now)) arm_idle(*floor);
        transfers_.emplace(t->state->id, std::move(t));
        ++g_active;
    }

    // Drops a transfer at once: its connection is closed, since the reply was not read to its end.
    void abort(std::uint64_t id) {
        std::unique_ptr<Transfer> t;
        std::lock_guard lock(mutex_);
        t = take(id);
    }

    // Fails every running transfer with HttpError(shutdown) and closes the cached connections. A loop
    // closed `for_good` (its context is going away) takes no more transfers and lets go of its I/O
    // objects; otherwise the next transfer opens a new multi handle.
    void close(bool for_good) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            auto transfers = std::move(transfers_);
            transfers_.clear();
            for (auto& [id, t] : transfers) {
                curl_multi_remove_handle(multi_, t->easy);
                --g_active;
                fail_transfer(*t, shutdown_error(*t));
            }
            transfers.clear();
            if (multi_) curl_multi_cleanup(multi_);
            multi_ = nullptr;
            for (auto& [fd, s] : sockets_) release(*s);
            sockets_.clear();
            opened_.clear();
            ++timer_generation_;
            ++idle_generation_;
            idle_due_.reset();
            timer_armed_ = false;
            timer_->cancel();
            idle_timer_->cancel();
            if (!for_good) return;
            closed_ = true;
            timer_.reset();
            idle_timer_.reset();
        }
        std::lock_guard lock(g_loops_mutex);
        std::erase_if(g_loops, [this](const std::weak_ptr<Loop>& w) {
            auto l = w.lock();
            return !l || l.get() == this;
        });
    }

private:
    void open_multi() {
        multi_ = curl_multi_init();
        if (!multi_) throw HttpError(HttpError::Kind::other, "Could not create a transfer");
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }

    // Removes a transfer from curl and from the count (under the lock); null when it already left.
    std::unique_ptr<Transfer> take(std::uint64_t id) {
        auto it = transfers_.find(id);
        if (it == transfers_.end()) return nullptr;
        auto t = std::move(it->second);
        transfers_.erase(it);
        curl_multi_remove_handle(multi_, t->easy);
        --g_active;
        if (transfers_.empty()) {
            ++idle_generation_;
            idle_due_.reset();
            idle_timer_->cancel();
        }
        return t;
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        static_cast<Loop*>(user)->socket_changed(fd, what);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        static_cast<Loop*>(user)->timer_changed(timeout_ms);
        return 0;
    }

    static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
        const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
        if (fd != CURL_SOCKET_BAD) static_cast<Loop*>(user)->opened_.insert(fd);
        return fd;
    }

    static int close_socket(void* user, curl_socket_t fd) {
        auto* loop = static_cast<Loop*>(user);
        loop->opened_.erase(fd);
        if (auto it = loop->sockets_.find(fd); it != loop->sockets_.end()) {
            release(*it->second);
            loop->sockets_.erase(it);
        }
        return ::close(fd);
    }

    // curl's sockets are looked up by descriptor: curl may reuse a number once it closed the socket.
    void socket_changed(curl_socket_t fd, int what) {
        auto it = sockets_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it == sockets_.end()) return;
            if (opened_.contains(fd)) {
                // A connection put aside for the next transfer: no more waits, but it stays registered
                // until close_socket().
                it->second->wanted = 0;
                boost::system::error_code ignored;
                it->second->descriptor.cancel(ignored);
                return;
            }
            release(*it->second);
            sockets_.erase(it);
            return;
        }
        if (it == sockets_.end()) {
            auto s = std::make_shared<Socket>(io_);
            boost::system::error_code ec;
            s->descriptor.assign(fd, ec);
            if (ec) {
                // curl will not hear of this socket again: its transfer ends by its time-outs.
                SPDLOG_LOGGER_WARN(logger(), "HTTP client cannot watch a connection: {}", ec.message());
                return;
            }
            s->fd = fd;
            it = sockets_.emplace(fd, std::move(s)).first;
        }
        it->second->wanted = what;
        watch(it->second);
    }

    static void release(Socket& s) {
        s.released = true;
        (void)s.descriptor.release();  // cancels the waits in flight; curl closes the descriptor itself
    }

    void watch(const std::shared_ptr<Socket>& s) {
        if ((s->wanted & CURL_POLL_IN) && !s->reading) {
            s->reading = true;
            s->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                     [self = shared_from_this(), s](boost::system::error_code ec) {
                                         self->on_ready(s, CURL_CSELECT_IN, ec);
                                     });
        }
        if ((s->wanted & CURL_POLL_OUT) && !s->writing) {
            s->writing = true;
            s->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                     [self = shared_from_this(), s](boost::system::error_code ec) {
                                         self->on_ready(s, CURL_CSELECT_OUT, ec);
                                     });
        }
    }

    void on_ready(const std::shared_ptr<Socket>& s, int event, boost::system::error_code ec) {
        std::lock_guard lock(mutex_);
        (event == CURL_CSELECT_IN ? s->reading : s->writing) = false;
        if (s->released || !multi_) return;
        if (ec == asio::error::operation_aborted) {  // set aside meanwhile; curl may want it again already
            watch(s);
            return;
        }
        const int poll = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
        if (!ec && !(s->wanted & poll)) return;  // curl has stopped waiting for this since
        int running = 0;
        curl_multi_socket_action(multi_, s->fd, ec ? CURL_CSELECT_ERR : event, &running);
        finish_done();
        if (!s->released) watch(s);
    }

    void timer_changed(long timeout_ms) {
        if (!timer_) return;
        const auto generation = ++timer_generation_;
        if (timer_armed_) {
            timer_armed_ = false;
            timer_->cancel();
        }
        if (timeout_ms < 0) return;
        // Never acted on inside the callback: curl must not be called back into from its own call.
        // "At once" (every new transfer) is a turn of the loop, without setting the reactor's clock.
        if (timeout_ms == 0) {
            asio::post(io_, [self = shared_from_this(), generation] { self->on_timer_due(generation); });
            return;
        }
        timer_armed_ = true;
        timer_->expires_after(std::chrono::milliseconds(timeout_ms));
        timer_->async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
            if (!ec) self->on_timer_due(generation);
        });
    }

    void on_timer_due(std::uint64_t generation) {
        std::lock_guard lock(mutex_);
        if (generation != timer_generation_ || !multi_) return;
        timer_armed_ = false;
        int running = 0;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        finish_done();
    }

    void finish_done() {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            const CURLcode code = msg->data.result;  // the message dies with the handle's removal
            Transfer* raw = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
            if (!raw) continue;
            // Leave the active count right before the caller can see the outcome.
            if (auto t = take(raw->state->id)) complete_transfer(*t, code);
        }
    }

    // A silent peer, and one that stays below the floor however it spreads its bytes, are caught here.
    // The timer runs for the earliest deadline a transfer started with; activity only moves deadlines
    // later (a later piece, more bytes in the window), so it is checked (and set again) when it fires.
    void arm_idle(Clock::time_point deadline) {
        if (idle_due_ && *idle_due_ <= deadline) return;
        idle_due_ = deadline;
        const auto generation = ++idle_generation_;
        idle_timer_->expires_at(deadline);
        idle_timer_->async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
            if (!ec) self->on_idle_due(generation);
        });
    }

    void on_idle_due(std::uint64_t generation) {
        std::lock_guard lock(mutex_);
        if (generation != idle_generation_ || !idle_timer_) return;
        idle_due_.reset();
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        std::vector<std::uint64_t> idle, slow;
        const auto plan = [&](Clock::time_point deadline) {
            if (!next || deadline < *next) next = deadline;
        };
        for (auto& [id, t] : transfers_) {
            if (t->idle_timeout.count() > 0) {
                const auto deadline = t->last_activity + t->idle_timeout;
                if (deadline <= now) {
                    idle.push_back(id);
                    continue;
                }
                plan(deadline);
            }
            if (auto floor = t->floor_deadline(now)) {
                if (*floor <= now) slow.push_back(id);
                else plan(*floor);
            }
        }
        for (auto id : idle) {
            auto t = take(id);
            if (!t) continue;
            const double seconds = static_cast<double>(t->idle_timeout.count()) / 1000.0;
            char text[96];
            std::snprintf(text, sizeof text, "Read timed out: no data received for %.1f s", seconds);
            fail_transfer(*t, std::make_exception_ptr(
                                  HttpError(HttpError::Kind::timeout, text, t->phase_for(CURLE_OPERATION_TIMEDOUT))));
        }
        for (auto id : slow) {
            auto t = take(id);
            if (!t) continue;
            const double seconds = std::chrono::duration<double>(t->floor_window).count();
            char text[160];
            std::snprintf(text, sizeof text, "Operation too slow: fewer than %zu bytes received within %.1f s",
                          t->floor_bytes, seconds);
            fail_transfer(*t, std::make_exception_ptr(
                                  HttpError(HttpError::Kind::timeout, text, t->phase_for(CURLE_OPERATION_TIMEDOUT))));
        }
        if (next && !transfers_.empty()) arm_idle(*next);
    }

    static std::shared_ptr<spdlog::logger> logger() { return get_logger("utils.net.http_client"); }

    const asio::any_io_executor io_;
    std::mutex mutex_;
    CURLM* multi_ = nullptr;
    bool closed_ = false;
    std::optional<asio::steady_timer> timer_;       // curl's own time-outs
    std::uint64_t timer_generation_ = 0;            // a wait of an older generation is stale
    bool timer_armed_ = false;
    std::optional<asio::steady_timer> idle_timer_;  // silent peers
    std::optional<Clock::time_point> idle_due_;
    std::uint64_t idle_generation_ = 0;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
    std::unordered_set<curl_socket_t> opened_;  // by open_socket(), not yet closed
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
};

// What the client keeps per execution context (an event loop): the waiters its coroutines parked, and
// the loop that runs the transfers they started.
class LoopService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit LoopService(asio::execution_context& context)
        : asio::execution_context::service(context), gate(std::make_shared<WaiterGate>()) {}

    const std::shared_ptr<WaiterGate> gate;

    // The context's loop, made on first use with the executor of the coroutine that asks; null once the
    // context is shutting down.
    std::shared_ptr<Loop> loop(const asio::any_io_executor& ex) {
        std::lock_guard lock(mutex_);
        if (!loop_ && !shut_down_) {
            // The loop's timers and socket waits must not count as work: a loop with nothing to do
            // lets its context's run() return.
            loop_ = std::make_shared<Loop>(asio::prefer(ex, asio::execution::outstanding_work.untracked));
            std::lock_guard registry(g_loops_mutex);
            g_loops.push_back(loop_);
        }
        return loop_;
    }

private:
    // Runs from the context's destructor (before its scheduler goes): the abandoned transfers are
    // dropped and their coroutines destroyed on the scheduler's own shutdown path; transfers of this
    // context awaited from elsewhere fail with HttpError(shutdown).
    void shutdown() override {
        std::unordered_map<std::uint64_t, std::unique_ptr<Waiter>> abandoned;
        {
            std::lock_guard lock(gate->mutex);
            gate->open = false;
            abandoned.swap(gate->waiters);
        }
        for (auto& [key, waiter] : abandoned)
            if (auto state = waiter->state.lock()) abort_transfer(state);
        std::shared_ptr<Loop> loop;
        {
            std::lock_guard lock(mutex_);
            shut_down_ = true;
            loop = loop_;
        }
        if (loop) loop->close(true);
        abandoned.clear();
    }

    std::mutex mutex_;
    std::shared_ptr<Loop> loop_;
    bool shut_down_ = false;
};

asio::execution_context::id LoopService::id;


template <typename Executor>
std::shared_ptr<WaiterGate> gate_of(const Executor& ex) {
    return asio::use_service<LoopService>(asio::query(ex, asio::execution::context)).gate;
}

std::atomic<std::uint64_t> g_next_id{1};

void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // A process that never called shutdown() still closes its connections on its way out, before
        // the TLS library's own exit handler (registered by the line above, so run after this one)
        // tears down what they use.
        std::atexit([] { net::shutdown(); });
    });
}

void abort_transfer(const std::shared_ptr<State>& state) {
    std::shared_ptr<Loop> loop;
    {
        std::lock_guard lock(state->mutex);
        if (state->done_locked()) return;
        state->error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
        loop = state->loop.lock();
    }
    if (loop) loop->abort(state->id);
}

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The trust store for a request: the request's own, the process default, the bundle variables that
// the start-up sequence and users set, else curl's built-in system store.
std::string ca_bundle_for(const HttpRequest& request) {
    if (!request.ca_bundle.empty()) return request.ca_bundle;
    {
        std::lock_guard lock(g_settings_mutex);
        if (!g_default_ca_bundle.empty()) return g_default_ca_bundle;
    }
    for (const char* name : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
        auto path = env_text(name);
        std::error_code ec;
        if (!path.empty() && std::filesystem::is_regular_file(path, ec)) return path;
    }
    return {};
}

// The methods whose repeat changes nothing a single request would not (RFC 9110's idempotent ones).
bool repeatable_method(const std::string& method) {
    for (const char* m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
        if (utils::ascii_iequals(method, m)) return true;
    return false;
}

std::unique_ptr<Transfer> make_transfer(HttpRequest request, std::shared_ptr<State> state) {
    if (request.url.empty()) throw HttpError(HttpError::Kind::invalid_request, "Request URL is empty");
    auto t = std::make_unique<Transfer>();
    t->state = std::move(state);
    t->easy = g_easy_handles.take();
    if (!t->easy) throw HttpError(HttpError::Kind::other, "Could not create a transfer");
    t->body = std::move(request.body);
    t->body_source = std::move(request.body_source);
    t->follow = request.follow_redirects;
    t->same_origin_only = request.same_origin_redirects_only;
    t->max_body = request.max_body_bytes;
    t->idle_timeout = request.idle_timeout;
    t->repeatable = request.repeatable.value_or(repeatable_method(request.method));

    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Addresses come from settings and peers: nothing but HTTP(S), also after a redirect.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.total_timeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    // curl's own low-speed check averages over a few seconds, so a burst now and then resets it: the
    // floor is counted over its whole window here (see Loop::on_idle_due).
    if (request.low_speed_bytes > 0 && request.low_speed_time.count() > 0) {
        t->floor_window = request.low_speed_time;
        const double per_window =
            static_cast<double>(request.low_speed_bytes) * std::chrono::duration<double>(request.low_speed_time).count();
        t->floor_bytes = static_cast<std::size_t>(std::max(1.0, per_window));
    }
    if (request.receive_buffer_bytes > 0)
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer_bytes));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Tovalin-R");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto ca = ca_bundle_for(request); !ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    if (auto dir = env_text("SSL_CERT_DIR"); !dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, dir.c_str());
    if (!request.proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, request.proxy.c_str());
    else if (request.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

    // Without this curl waits for a "100 Continue" that many servers never send.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's form for a header sent with an empty value ("Name:" would remove it).
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    const std::string method = utils::ascii_lower(request.method);
    if (method == "get") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "head") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "post") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (t->body_source) {
            if (method == "post") curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
            curl_easy_setopt(e, CURLOPT_READDATA, t.get());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_source_size));
        } else if (method == "post" || !t->body.empty()) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        }
    }

    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_request_start);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    if (request.fresh_connection) {
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    return t;
}

// Starts the transfer on the loop of the caller's execution context.
void start_transfer(HttpRequest request, const std::shared_ptr<State>& state, const asio::any_io_executor& ex) {
    init_curl();
    auto loop = asio::use_service<LoopService>(asio::query(ex, asio::execution::context)).loop(ex);
    if (!loop) throw HttpError(HttpError::Kind::shutdown, "HTTP client shut down");
    state->id = g_next_id++;
    state->loop = loop;
    loop->add(make_transfer(std::move(request), state));
}

// Waits until the state changed after `seen`. Cancelling the wait aborts the transfer.
template <typename Token>
auto async_wait_change(std::shared_ptr<State> state, std::uint64_t seen, unsigned wants, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<State> state, std::uint64_t seen, unsigned wants) {
            std::unique_lock lock(state->mutex);
            if (state->events != seen) {
                lock.unlock();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, asio::append(std::move(handler), boost::system::error_code{}));
                return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<State>(state)](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    auto s = weak.lock();
                    if (!s) return;
                    std::uint64_t waiter = 0;
                    std::shared_ptr<WaiterGate> gate;
                    {
                        std::lock_guard guard(s->mutex);
                        waiter = std::exchange(s->waiter, 0);
                        gate = s->gate;
                    }
                    abort_transfer(s);
                    if (waiter) gate->release(waiter, asio::error::operation_aborted);
                });
            }
            using H = std::decay_t<decltype(handler)>;
            auto waiter = std::make_unique<WaiterImpl<H>>(std::move(handler));
            waiter->state = state;
            state->gate = gate_of(waiter->work.get_executor());
            state->waiter = state->gate->park(std::move(waiter));
            state->waiter_wants = wants | State::kDone;
        },
        token, std::move(state), seen, wants);
}

// Aborts the transfer of a coroutine that ends without handing it on: by an error, a cancellation, or
// by being destroyed unfinished (its loop went away while the completion was queued there).
struct TransferOwner {
    std::shared_ptr<State> state;
    ~TransferOwner() {
        if (state) abort_transfer(state);
    }
};

// One turn of "look, else wait": answers true when `ready` holds (under the state's lock).
template <typename Ready>
asio::awaitable<void> wait_until(std::shared_ptr<State> state, unsigned wants, Ready ready) {
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(state->mutex);
            if (ready(*state)) co_return;
            if (state->error) std::rethrow_exception(state->error);
            seen = state->events;
        }
        auto [ec] = co_await async_wait_change(state, seen, wants, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            abort_transfer(state);
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
}

}  // namespace

const char* to_string(TransportPhase phase) {
    switch (phase) {
        case TransportPhase::none: return "none";
        case TransportPhase::resolve: return "resolve";
        case TransportPhase::connect: return "connect";
        case TransportPhase::tls: return "tls";
        case TransportPhase::send: return "send";
        case TransportPhase::receive: return "receive";
    }
    return "none";
}

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (utils::ascii_iequals(key, name)) return std::string_view(value);
    return std::nullopt;
}

HttpStream::HttpStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
    if (this != &other) {
        if (state_) abort_transfer(state_);
        state_ = std::move(other.state_);
        status_ = other.status_;
        headers_ = std::move(other.headers_);
        effective_url_ = std::move(other.effective_url_);
    }
    return *this;
}

HttpStream::~HttpStream() {
    if (state_) abort_transfer(state_);
}

asio::awaitable<std::optional<std::string>> HttpStream::next() {
    auto state = state_;
    co_await wait_until(state, State::kData, [](State& s) { return !s.data.empty() || s.finished; });
    std::lock_guard lock(state->mutex);
    if (!state->data.empty()) {
        std::string out;
        out.swap(state->data);
        co_return out;
    }
    co_return std::nullopt;
}

asio::awaitable<bool> HttpStream::next(std::string& buffer) {
    auto state = state_;
    buffer.clear();
    co_await wait_until(state, State::kData, [](State& s) { return !s.data.empty() || s.finished; });
    std::lock_guard lock(state->mutex);
    if (state->data.empty()) co_return false;
    // The emptied buffer keeps its capacity and becomes the one the transfer appends to.
    buffer.swap(state->data);
    co_return true;
}

asio::awaitable<std::string> HttpStream::read_all() {
    std::string body;
    while (auto piece = co_await next()) body += *piece;
    co_return body;
}

asio::awaitable<HttpStream> open_stream(HttpRequest request) {
    auto state = std::make_shared<State>();
    start_transfer(std::move(request), state, co_await asio::this_coro::executor);
    TransferOwner owner{state};
    co_await wait_until(state, State::kHead, [](State& s) { return s.head; });
    HttpStream stream(std::exchange(owner.state, nullptr));
    std::lock_guard lock(state->mutex);
    stream.status_ = state->status;
    stream.headers_ = state->headers;
    stream.effective_url_ = state->effective_url;
    co_return stream;
}

asio::awaitable<HttpResponse> request(HttpRequest request) {
    // Waits for the end in one go: every wake-up is a hop between threads, and a whole reply needs
    // only the last one.
    auto state = std::make_shared<State>();
    start_transfer(std::move(request), state, co_await asio::this_coro::executor);
    TransferOwner owner{state};
    co_await wait_until(state, State::kDone, [](State& s) { return s.finished; });
    std::lock_guard lock(state->mutex);
    HttpResponse response;
    response.status = state->status;
    response.headers = std::move(state->headers);
    response.effective_url = std::move(state->effective_url);
    response.body = std::move(state->data);
    co_return response;
}

asio::awaitable<HttpResponse> request_stream(HttpRequest request, PieceHandler on_piece) {
    auto stream = co_await open_stream(std::move(request));
    HttpResponse response;
    response.status = stream.status();
    response.headers = stream.headers();
    response.effective_url = stream.effective_url();
    if (!response.ok()) {
        response.body = co_await stream.read_all();
        co_return response;
    }
    while (auto piece = co_await stream.next()) {
        if (on_piece) on_piece(*piece);
    }
    co_return response;
}

std::string default_ca_bundle() {
    return ca_bundle_for(HttpRequest{});
}

void set_default_ca_bundle(std::string path) {
    std::lock_guard lock(g_settings_mutex);
    g_default_ca_bundle = std::move(path);
}

void shutdown() {
    std::vector<std::shared_ptr<Loop>> loops;
    {
        std::lock_guard lock(g_loops_mutex);
        for (const auto& weak : g_loops)
            if (auto loop = weak.lock()) loops.push_back(std::move(loop));
    }
    for (const auto& loop : loops) loop->close(false);
    g_easy_handles.clear();
}

std::size_t active_transfers() { return g_active; }

}  // namespace tovalin::net
