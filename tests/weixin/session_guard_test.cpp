/*
 * Drives SessionGuard from a clock the tests move by hand, so an hour's pause ends at once and the
 * seconds left can be checked exactly.
 */
#include <gtest/gtest.h>

#include "weixin/log_capture.h"
#include "weixin_sdk/api/session_guard.h"

namespace tovalin::weixin {
namespace {

using namespace std::chrono;

struct Clock {
    system_clock::time_point now = system_clock::time_point(seconds(1'800'000'000));
    // The returned function keeps a pointer to this object and reads now at each call, so the
    // Clock must outlive the guard and must not move; the tests declare it before the guard.
    SessionGuard::Clock fn() { return [this] { return now; }; }
};

TEST(WeixinSessionGuard, PauseEndsAfterItsDurationAndIsRemoved) {
    test::SdkLogCapture log;
    Clock clock;
    SessionGuard guard(3600, clock.fn());
    EXPECT_FALSE(guard.check_session_error(-13, "a"));
    EXPECT_FALSE(guard.is_paused("a"));
    EXPECT_TRUE(guard.check_session_error(-14, "a"));
    EXPECT_TRUE(log.contains("Paused account a for 3600s (until 2027-01-15T09:00:00)"));
    EXPECT_TRUE(guard.is_paused("a"));
    clock.now += milliseconds(1500);
    EXPECT_EQ(guard.get_remaining_pause_time("a"), 3598);  // fraction dropped
    // 1.5 s + 3598.5 s is 3600 s, so the pause counts as over at the very moment it is due to end.
    clock.now += seconds(3598) + milliseconds(500);
    EXPECT_FALSE(guard.is_paused("a"));
    EXPECT_TRUE(log.contains("Auto-resumed account a after pause duration"));
    EXPECT_FALSE(guard.get_remaining_pause_time("a"));
    EXPECT_TRUE(guard.get_all_paused_accounts().empty());
}

TEST(WeixinSessionGuard, ResumeClearAndListing) {
    test::SdkLogCapture log;
    Clock clock;
    SessionGuard guard(100, clock.fn());
    guard.pause("a");
    clock.now += seconds(50);
    guard.pause("b");
    EXPECT_EQ(guard.get_all_paused_accounts(), (std::map<std::string, std::int64_t>{{"a", 50}, {"b", 100}}));
    // At 110 s the 100 s of a are over, while b was paused at 50 s and has 40 s left.
    clock.now += seconds(60);
    EXPECT_EQ(guard.get_all_paused_accounts(), (std::map<std::string, std::int64_t>{{"b", 40}}));
    EXPECT_TRUE(log.contains("Auto-resumed account a (get_all_paused_accounts)"));
    EXPECT_TRUE(guard.resume("b"));
    EXPECT_FALSE(guard.resume("b"));
    guard.pause("c");
    guard.pause("d");
    guard.clear_all();
    // b was resumed before this, so the count is c and d.
    EXPECT_TRUE(log.contains("Cleared all 2 paused accounts"));
    EXPECT_FALSE(guard.is_paused("c"));
}

}  // namespace
}  // namespace tovalin::weixin
