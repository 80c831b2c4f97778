#include "middleware/im/gateway/accept_guard.h"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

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

bool PendingConnections::idle(const Handle& h) const {
    if (h.busy || h.reading) return false;
    if (!unread_is_busy_) return true;
    int unread = 0;
    return ::ioctl(h.native_handle, FIONREAD, &unread) != 0 || unread == 0;
}

bool PendingConnections::stalled(const Handle& h, Clock::time_point at) const {
    return stall_grace_.count() > 0 && !h.busy && at - h.since >= stall_grace_;
}

PendingConnections::Entry PendingConnections::add(int native_handle) {
    const auto at = now();
    while (cap_ > 0 && handles_.size() >= cap_) {
        auto victim = std::find_if(handles_.begin(), handles_.end(), [this](const Handle& h) { return this->idle(h); });
        bool stall = false;
        if (victim == handles_.end()) {
            // The one whose request began longest ago and is still not read whole.
            for (auto it = handles_.begin(); it != handles_.end(); ++it)
                if (stalled(*it, at) && (victim == handles_.end() || it->since < victim->since)) victim = it;
            stall = victim != handles_.end();
        }
        // Shut down, not closed: the handler still owns the descriptor and closes it itself.
        ::shutdown(victim == handles_.end() ? native_handle : victim->native_handle, SHUT_RDWR);
        if (dropped_++ == 0) SPDLOG_LOGGER_WARN(accept_log(), "More than {} connections wait to authenticate; dropping the oldest", cap_);
        if (stall) SPDLOG_LOGGER_DEBUG(accept_log(), "Dropped a connection whose request is still unfinished after {} ms",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(at - victim->since).count());
        if (victim == handles_.end()) return ++next_;  // not recorded: its handler ends at its first read
        handles_.erase(victim);
    }
    handles_.push_back({++next_, native_handle, false, false, at});
    return next_;
}

void PendingConnections::set_busy(Entry entry, bool busy) {
    for (auto& h : handles_) {
        if (h.entry != entry) continue;
        h.busy = busy;
        h.reading = false;
        if (!busy) h.since = now();
    }
}

void PendingConnections::set_reading(Entry entry) {
    for (auto& h : handles_) {
        if (h.entry != entry) continue;
        h.busy = false;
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
