/*
 * Keeps, per account, the moment its pause ends, in a map behind one mutex. pause() writes that
 * moment; the query methods compare it with the clock and remove an entry whose time has come, so
 * no timer or background task is needed. check_session_error() turns an expired-session code into
 * such a pause.
 */
#include "weixin_sdk/api/session_guard.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "weixin_sdk/log.h"

namespace tovalin::weixin {

namespace {

auto session_guard_log() { return sdk_logger("api.session_guard"); }

// ISO 8601 of a UTC moment without a zone: "2026-12-14T10:00:00[.ffffff]".
std::string iso_naive(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
    std::int64_t secs = micros / 1'000'000;
    std::int64_t frac = micros % 1'000'000;
    // A moment before 1970 leaves a negative remainder, so one second is borrowed to make the
    // fraction positive: -0.5 s becomes second -1 with fraction 500000.
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (frac) text += fmt::format(".{:06}", frac);
    return text;
}

// 59.9 gives 59. A pause with less than a second left gives 0, which callers must tell apart from
// the nullopt that means no pause.
std::int64_t whole_seconds(std::chrono::system_clock::duration d) {
    return static_cast<std::int64_t>(std::floor(std::chrono::duration<double>(d).count()));
}

}  // namespace

SessionGuard::SessionGuard(double pause_duration_seconds, Clock clock)
    : pause_duration_seconds_(pause_duration_seconds), clock_(std::move(clock)) {}

std::chrono::system_clock::time_point SessionGuard::now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

bool SessionGuard::is_paused(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    auto it = paused_until_.find(account_id);
    if (it == paused_until_.end()) return false;
    // The end moment itself already counts as over.
    if (now() >= it->second) {
        paused_until_.erase(it);
        SPDLOG_LOGGER_INFO(session_guard_log(), "Auto-resumed account {} after pause duration", account_id);
        return false;
    }
    return true;
}

void SessionGuard::pause(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    const auto end = now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::duration<double>(pause_duration_seconds_));
    // A repeated pause replaces the earlier end, so the full duration counts again from now.
    paused_until_[account_id] = end;
    SPDLOG_LOGGER_WARN(session_guard_log(), "Paused account {} for {}s (until {})", account_id, pause_duration_seconds_,
                       iso_naive(end));
}

// An entry whose time has passed but which no query has removed yet also answers true.
bool SessionGuard::resume(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    if (paused_until_.erase(account_id) == 0) return false;
    SPDLOG_LOGGER_INFO(session_guard_log(), "Manually resumed account {}", account_id);
    return true;
}

std::optional<std::int64_t> SessionGuard::get_remaining_pause_time(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    auto it = paused_until_.find(account_id);
    if (it == paused_until_.end()) return std::nullopt;
    const auto t = now();
    if (t >= it->second) {
        paused_until_.erase(it);
        return std::nullopt;
    }
    return whole_seconds(it->second - t);
}

// Takes no lock itself: pause() locks the mutex, which is not recursive, so holding it here as
// well would deadlock.
bool SessionGuard::check_session_error(std::int64_t error_code, const std::string& account_id) {
    if (error_code != SESSION_EXPIRED_CODE) return false;
    pause(account_id);
    return true;
}

std::map<std::string, std::int64_t> SessionGuard::get_all_paused_accounts() {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::int64_t> result;
    // One reading of the clock serves all entries, so the remaining times agree with each other.
    // erase() returns the next entry, which keeps the walk valid while entries are removed.
    const auto t = now();
    for (auto it = paused_until_.begin(); it != paused_until_.end();) {
        if (t >= it->second) {
            SPDLOG_LOGGER_INFO(session_guard_log(), "Auto-resumed account {} (get_all_paused_accounts)", it->first);
            it = paused_until_.erase(it);
        } else {
            result[it->first] = whole_seconds(it->second - t);
            ++it;
        }
    }
    return result;
}

void SessionGuard::clear_all() {
    std::lock_guard lock(mutex_);
    const auto count = paused_until_.size();
    paused_until_.clear();
    SPDLOG_LOGGER_INFO(session_guard_log(), "Cleared all {} paused accounts", count);
}

}  // namespace tovalin::weixin
