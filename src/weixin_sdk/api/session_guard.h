#pragma once
// Pauses a bot account after the server has reported its session as expired (error code -14), so that
// the client stops calling the interface with a dead token for a while. Pauses live in memory only.
// Thread-safe; no operation suspends, so a guard may be shared by the clients of one or more loops.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tovalin::weixin {

class SessionGuard {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::int64_t SESSION_EXPIRED_CODE = -14;

    explicit SessionGuard(double pause_duration_seconds = 3600, Clock clock = {});

    bool is_paused(const std::string& account_id);
    void pause(const std::string& account_id);
    bool resume(const std::string& account_id);
    // Whole seconds left (fraction dropped), or nullopt when there is no pause or it has ended.
    std::optional<std::int64_t> get_remaining_pause_time(const std::string& account_id);
    // -14 pauses the account and answers true; any other code answers false.
    bool check_session_error(std::int64_t error_code, const std::string& account_id);
    std::map<std::string, std::int64_t> get_all_paused_accounts();
    void clear_all();

    double pause_duration_seconds() const { return pause_duration_seconds_; }

private:
    std::chrono::system_clock::time_point now() const;

    double pause_duration_seconds_;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, std::chrono::system_clock::time_point> paused_until_;
};

}  // namespace tovalin::weixin
