// The sidebar's date groups: which group a creation day falls in relative to an injected today, how
// stored UTC+8 times become local days, and the order of groups and of sessions within them.
#include <gtest/gtest.h>

#include "gui/widgets/session_sidebar.h"
#include "utils/text.h"

namespace tovalin::gui {
namespace {

chat::SessionInfo session(std::string id, std::optional<std::string> created) {
    chat::SessionInfo s;
    s.id = std::move(id);
    s.title = s.id;
    if (created) s.created_at = utils::parse_stored(*created);
    return s;
}

TEST(SessionGrouping, DayFallsInTheFirstGroupThatFits) {
    struct Case {
        const char* today;
        const char* day;  // "" for none
        TimePeriod expected;
    };
    const Case cases[] = {
        {"2026-12-16", "2026-12-16", TimePeriod::today},        // a Wednesday
        {"2026-12-16", "2026-12-15", TimePeriod::yesterday},
        {"2026-12-16", "2026-12-14", TimePeriod::this_week},    // Monday of the week
        {"2026-12-16", "2026-12-13", TimePeriod::this_month},   // Sunday before
        {"2026-12-16", "2026-12-01", TimePeriod::this_month},
        {"2026-12-16", "2026-11-30", TimePeriod::earlier},
        {"2026-12-16", "2026-12-20", TimePeriod::this_week},    // a clock ahead still counts from Monday
        // Yesterday wins over the month and week it lies in.
        {"2026-12-01", "2026-12-01", TimePeriod::today},
        {"2026-12-01", "2026-11-30", TimePeriod::yesterday},
        {"2026-12-14", "2026-12-13", TimePeriod::yesterday},    // Monday: yesterday was last week
        {"2026-12-14", "2026-12-12", TimePeriod::this_month},
        {"2027-01-01", "2026-12-31", TimePeriod::yesterday},
        {"2027-01-01", "2026-12-30", TimePeriod::this_week},    // the week began in December
        {"2027-01-01", "2026-12-27", TimePeriod::earlier},
        {"2026-12-16", "", TimePeriod::earlier},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.today) + " / " + c.day);
        const QDate today = QDate::fromString(c.today, Qt::ISODate);
        std::optional<QDate> day;
        if (*c.day) day = QDate::fromString(c.day, Qt::ISODate);
        EXPECT_EQ(time_period_of(day, today), c.expected);
    }
}

TEST(SessionGrouping, StoredTimesAreReadAsUtcPlus8AndShownInTheLocalZone) {
    const auto created = utils::parse_stored("2026-12-16 07:30:00");  // 2026-12-15 23:30 UTC
    ASSERT_TRUE(created);
    EXPECT_EQ(local_created_date(created, QTimeZone::utc()), QDate(2026, 12, 15));
    EXPECT_EQ(local_created_date(created, QTimeZone("Asia/Shanghai")), QDate(2026, 12, 16));
    EXPECT_EQ(local_created_date(created, QTimeZone("America/New_York")), QDate(2026, 12, 15));
    EXPECT_EQ(local_created_date(std::nullopt, QTimeZone::utc()), std::nullopt);

    // In UTC the session made at 07:30 Beijing time on the 16th belongs to yesterday's group.
    const auto groups = group_by_time_period({session("a", "2026-12-16 07:30:00")}, QDate(2026, 12, 16),
                                             QTimeZone::utc());
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].period, TimePeriod::yesterday);
}

TEST(SessionGrouping, GroupsInFixedOrderNewestFirstUndatedLast) {
    const QDate today(2026, 12, 16);
    const auto groups = group_by_time_period(
        {
            session("old-undated", std::nullopt),
            session("early", "2026-10-01 12:00:00"),
            session("today-morning", "2026-12-16 09:00:00"),
            session("earlier-newer", "2026-11-02 12:00:00"),
            session("today-noon", "2026-12-16 12:00:00"),
            session("yesterday", "2026-12-15 12:00:00"),
        },
        today, QTimeZone("Asia/Shanghai"));
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].period, TimePeriod::today);
    EXPECT_EQ(groups[1].period, TimePeriod::yesterday);
    EXPECT_EQ(groups[2].period, TimePeriod::earlier);
    ASSERT_EQ(groups[0].sessions.size(), 2u);
    EXPECT_EQ(groups[0].sessions[0].id, "today-noon");
    EXPECT_EQ(groups[0].sessions[1].id, "today-morning");
    ASSERT_EQ(groups[2].sessions.size(), 3u);
    EXPECT_EQ(groups[2].sessions[0].id, "earlier-newer");
    EXPECT_EQ(groups[2].sessions[1].id, "early");
    EXPECT_EQ(groups[2].sessions[2].id, "old-undated");
    EXPECT_TRUE(group_by_time_period({}, today).empty());
}

}  // namespace
}  // namespace tovalin::gui
