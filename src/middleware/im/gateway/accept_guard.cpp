#include "middleware/im/gateway/accept_guard.h"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/logger.h"

namespace tovalin::im {

namespace asio = boost::asio;

namespace {

auto accept_log() {
    static auto logger = get_logger("middleware.im.gateway.accept");
    return logger;
}

}  // namespace

AcceptBackoff::AcceptBackoff(std::string what, std::chrono::milliseconds first, std::chrono::milliseconds longest)
    : what_(std::move(what)), first_(first), longest_(longest), delay_(first) {}

bool AcceptBackoff::out_of_resources(boost::system::error_code ec) {
    if (ec.category() != boost::system::system_category()) return false;
    const int value = ec.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

asio::awaitable<void> AcceptBackoff::failed(boost::system::error_code ec) {
    ++failures_;
    const auto at = now();
    auto [it, first_time] = logged_.try_emplace(ec.value());
    if (first_time || at - it->second.at >= std::chrono::minutes(1)) {
        if (it->second.unlogged > 0) {
            SPDLOG_LOGGER_WARN(accept_log(), "Accepting {} failed: {} ({} more times in the last minute)", what_, ec.message(),
                               it->second.unlogged);
        } else {
            SPDLOG_LOGGER_WARN(accept_log(), "Accepting {} failed: {}", what_, ec.message());
        }
        it->second.at = at;
        it->second.unlogged = 0;
    } else {
        ++it->second.unlogged;
    }
    if (!out_of_resources(ec)) co_return;
    SPDLOG_LOGGER_DEBUG(accept_log(), "Accept paused for {} ms ({})", delay_.count(), what_);
    asio::steady_timer pause(co_await asio::this_coro::executor, delay_);
    delay_ = std::min(delay_ * 2, longest_);
    boost::system::error_code wait_error;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
}

std::size_t PendingConnections::unread_bytes(const Handle& h) const {
    if (!unread_is_busy_) return 0;
    int unread = 0;
    if (::ioctl(h.native_handle, FIONREAD, &unread) != 0 || unread < 0) return 0;
    return static_cast<std::size_t>(unread);
}

bool PendingConnections::idle(const Handle& h) const {
    if (h.busy || h.reading) return false;
    return unread_bytes(h) == 0;
}

bool PendingConnections::past_answer(const Handle& h) const {
    if (!h.answered || h.busy || h.reading) return false;
    // A kept-alive connection whose next request has come (unread as yet) is a request again.
    return h.draining || idle(h);
}

bool PendingConnections::stalled(const Handle& h, Clock::time_point at) const {
    return stall_grace_.count() > 0 && !h.busy && at - h.since >= stall_grace_;
}

std::list<PendingConnections::Handle>::const_iterator PendingConnections::victim(Clock::time_point at,
                                                                                 const std::function<bool(const Handle&)>& which) const {
    if (peer_share_ > 0) {
        // One past its answer holds its slot without progress: the one answered longest ago first.
        auto found = handles_.end();
        for (auto it = handles_.begin(); it != handles_.end(); ++it)
            if (which(*it) && past_answer(*it) && (found == handles_.end() || it->since < found->since)) found = it;
        if (found != handles_.end()) return found;
        // The oldest silent one that has had the grace to speak (a newcomer's request may be a moment
        // behind its connection).
        found = std::find_if(handles_.begin(), handles_.end(),
                                  [&](const Handle& h) { return which(h) && at - h.since >= progress_grace_ && this->idle(h); });
        if (found != handles_.end()) return found;
        // Then, among requests under way past the grace, the one that has sent the fewest bytes per
        // second since its first byte. Bytes that have come and wait unread count: a request sent
        // whole, which a busy server has not read yet, is not a slow one.
        double slowest = 0;
        for (auto it = handles_.begin(); it != handles_.end(); ++it) {
            if (!which(*it) || it->busy || it->draining) continue;
            const auto began = it->first_byte != Clock::time_point{} ? it->first_byte : it->since;
            const auto age = at - began;
            if (age < progress_grace_) continue;
            const double seconds = std::max(0.001, std::chrono::duration<double>(age).count());
            // Bytes waiting unread are looked at only while nothing has been read (a newcomer the
            // server has not yet come to): a look costs a system call, and a scan runs at each accept.
            const std::size_t unread = it->bytes == 0 ? unread_bytes(*it) : 0;
            const double rate = static_cast<double>(it->bytes + unread) / seconds;
            if (found == handles_.end() || rate < slowest) {
                found = it;
                slowest = rate;
            }
        }
        if (found != handles_.end()) return found;
        // Last, a silent one still within the grace, the oldest first.
        return std::find_if(handles_.begin(), handles_.end(), [&](const Handle& h) { return which(h) && this->idle(h); });
    }
    // The oldest silent one first.
    auto found = std::find_if(handles_.begin(), handles_.end(), [&](const Handle& h) { return which(h) && this->idle(h); });
    if (found != handles_.end()) return found;
    // The one whose request began longest ago and is still not read whole.
    for (auto it = handles_.begin(); it != handles_.end(); ++it)
        if (which(*it) && stalled(*it, at) && (found == handles_.end() || it->since < found->since)) found = it;
    return found;
}

std::list<PendingConnections::Handle>::iterator PendingConnections::victim(Clock::time_point at,
                                                                           const std::function<bool(const Handle&)>& which) {
    const auto found = std::as_const(*this).victim(at, which);
    return handles_.erase(found, found);  // the same position, mutable
}

void PendingConnections::push_out(std::list<Handle>::iterator it, Clock::time_point at) {
    // Shut down, not closed: the handler still owns the descriptor and closes it itself.
    ::shutdown(it->native_handle, SHUT_RDWR);
    if (dropped_++ == 0) SPDLOG_LOGGER_WARN(accept_log(), "More than {} connections wait to authenticate; dropping the oldest", cap_);
    if (it->reading)
        SPDLOG_LOGGER_DEBUG(accept_log(), "Dropped a connection whose request is still unfinished after {} ms ({} bytes)",
                            std::chrono::duration_cast<std::chrono::milliseconds>(at - it->since).count(), it->bytes);
    handles_.erase(it);
}

bool PendingConnections::would_admit(const std::string& peer) const {
    const auto at = now();
    const auto any = [](const Handle&) { return true; };
    if (peer_share_ > 0 && !peer.empty()) {
        const auto mine = [&](const Handle& h) { return h.peer == peer; };
        if (static_cast<std::size_t>(std::count_if(handles_.begin(), handles_.end(), mine)) >= peer_share_)
            return victim(at, mine) != handles_.end();
    }
    return cap_ == 0 || handles_.size() < cap_ || victim(at, any) != handles_.end();
}

PendingConnections::Entry PendingConnections::add(int native_handle, const std::string& peer) {
    const auto at = now();
    const auto refuse = [&] {
        ::shutdown(native_handle, SHUT_RDWR);
        if (dropped_++ == 0) SPDLOG_LOGGER_WARN(accept_log(), "More than {} connections wait to authenticate; dropping the oldest", cap_);
        return ++next_;  // not recorded: its handler ends at its first read
    };
    if (peer_share_ > 0 && !peer.empty()) {
        // A peer at its share makes room among its own.
        const auto mine = [&](const Handle& h) { return h.peer == peer; };
        if (static_cast<std::size_t>(std::count_if(handles_.begin(), handles_.end(), mine)) >= peer_share_) {
            const auto own = victim(at, mine);
            if (own == handles_.end()) return refuse();
            push_out(own, at);
        }
    }
    while (cap_ > 0 && handles_.size() >= cap_) {
        const auto any = victim(at, [](const Handle&) { return true; });
        if (any == handles_.end()) return refuse();
        push_out(any, at);
    }
    handles_.push_back({.entry = ++next_, .native_handle = native_handle, .since = at, .peer = peer});
    return next_;
}

void PendingConnections::progress(Entry entry, std::size_t bytes) {
    for (auto& h : handles_) {
        if (h.entry != entry) continue;
        if (h.first_byte == Clock::time_point{}) h.first_byte = now();
        h.bytes += bytes;
    }
}

void PendingConnections::set_busy(Entry entry, bool busy) {
    for (auto& h : handles_) {
        if (h.entry != entry) continue;
        h.busy = busy;
        h.reading = false;
        if (!busy) {
            h.since = now();
            h.bytes = 0;
            h.first_byte = {};
        }
    }
}

void PendingConnections::set_answered(Entry entry, bool draining) {
    for (auto& h : handles_) {
        if (h.entry != entry) continue;
        h.busy = false;
        h.reading = false;
        h.answered = true;
        h.draining = draining;
        h.since = now();
        h.bytes = 0;
        h.first_byte = {};
    }
}

void PendingConnections::set_reading(Entry entry) {
    for (auto& h : handles_) {
        if (h.entry != entry) continue;
        h.busy = false;
        h.answered = false;
        h.draining = false;
        h.reading = true;
        h.since = now();
    }
}

std::size_t PendingConnections::busy() const {
    return static_cast<std::size_t>(
        std::count_if(handles_.begin(), handles_.end(), [](const Handle& h) { return h.busy || h.reading; }));
}

void PendingConnections::remove(Entry entry) {
    handles_.remove_if([entry](const Handle& h) { return h.entry == entry; });
}

void raise_descriptor_limit() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
            SPDLOG_LOGGER_INFO(accept_log(), "Open descriptor limit raised from {} to {}", before, limit.rlim_cur);
    });
}

std::string listen_error_text(const std::string& host, std::uint16_t port, const std::string& setting,
                              boost::system::error_code ec) {
    if (ec == asio::error::address_in_use)
        return "port " + std::to_string(port) + " on " + host + " is in use; change " + setting;
    if (ec == asio::error::access_denied)
        return "not allowed to listen on " + host + ":" + std::to_string(port) + "; change " + setting;
    return "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
}

}  // namespace tovalin::im
