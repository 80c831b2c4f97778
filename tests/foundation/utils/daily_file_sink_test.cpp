#include "utils/daily_file_sink.h"

#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "support/file_mode.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using tovalin::test::mode_of;
using std::chrono::system_clock;
using namespace tovalin::utils;

namespace {

// A local wall-clock instant, whatever the machine's time zone.
system_clock::time_point local_at(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
}

struct FakeClock {
    std::shared_ptr<std::atomic<system_clock::rep>> now = std::make_shared<std::atomic<system_clock::rep>>(0);
    void set(system_clock::time_point t) { now->store(t.time_since_epoch().count()); }
    LogClock fn() const {
        auto n = now;
        return [n] { return system_clock::time_point(system_clock::duration(n->load())); };
    }
};

// The entries of a zip archive, name -> content, read back with libarchive.
std::map<std::string, std::string> read_zip(const fs::path& path) {
    std::map<std::string, std::string> out;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
        ADD_FAILURE() << "not a readable archive: " << path << ": " << archive_error_string(a);
        archive_read_free(a);
        return out;
    }
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        std::string content;
        char buf[4096];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(n, 0) << archive_error_string(a);
        out[archive_entry_pathname(entry)] = content;
    }
    archive_read_free(a);
    return out;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

class DailyFileSinkTest : public tovalin::test::TempHome {
protected:
    fs::path dir() const { return home() / "logs"; }

    std::shared_ptr<spdlog::logger> make_logger(DailyFileSinkOptions options) {
        options.folder = dir();
        options.clock = clock.fn();
        sink = std::make_shared<DailyFileSink>(std::move(options));
        sink->set_pattern("%v");
        return std::make_shared<spdlog::logger>("t", sink);
    }

    FakeClock clock;
    std::shared_ptr<DailyFileSink> sink;
};

TEST_F(DailyFileSinkTest, CrossingMidnightStartsTheNewDaysFileAndZipsTheOld) {
    clock.set(local_at(2026, 3, 10, 23, 59, 59));
    auto log = make_logger({});
    log->info("last line of the 10th");
    EXPECT_EQ(sink->current_path(), dir() / "app_2026-03-10.log");

    clock.set(local_at(2026, 3, 11, 0, 0, 0));
    log->info("first line of the 11th");
    EXPECT_EQ(sink->current_path(), dir() / "app_2026-03-11.log");
    EXPECT_EQ(tovalin::test::read_file(dir() / "app_2026-03-11.log"), "first line of the 11th\n");

    EXPECT_EQ(names_in(dir()), (std::set<std::string>{"app_2026-03-10.log.zip", "app_2026-03-11.log"}));
    const auto zip = read_zip(dir() / "app_2026-03-10.log.zip");
    ASSERT_EQ(zip.size(), 1u);
    EXPECT_EQ(zip.at("app_2026-03-10.log"), "last line of the 10th\n");
    if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
        const std::string cmd = "unzip -tq '" + (dir() / "app_2026-03-10.log.zip").string() + "' >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "unzip -t rejects the archive";
    }
    EXPECT_EQ(mode_of(dir() / "app_2026-03-11.log"), 0600u);
    EXPECT_EQ(mode_of(dir() / "app_2026-03-10.log.zip"), 0600u);

    // No second rotation until the next midnight.
    clock.set(local_at(2026, 3, 11, 23, 0, 0));
    log->info("later on the 11th");
    EXPECT_EQ(names_in(dir()).size(), 2u);
}

// A logs folder removed while the process runs (someone clearing old logs) comes back at the next
// rotation instead of every later line being lost.
TEST_F(DailyFileSinkTest, ALogsFolderRemovedWhileRunningIsMadeAgainAtRotation) {
    clock.set(local_at(2026, 3, 10, 23, 0, 0));
    auto log = make_logger({});
    log->info("before the folder went");
    fs::remove_all(dir());

    clock.set(local_at(2026, 3, 11, 0, 0, 1));
    testing::internal::CaptureStderr();
    log->info("first line of the 11th");
    clock.set(local_at(2026, 3, 11, 8, 0, 0));
    log->info("later on the 11th");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sink->current_path(), dir() / "app_2026-03-11.log");
    EXPECT_EQ(tovalin::test::read_file(dir() / "app_2026-03-11.log"), "first line of the 11th\nlater on the 11th\n");
    EXPECT_EQ(mode_of(dir() / "app_2026-03-11.log"), 0600u);
}

// When the day's file cannot be opened at rotation, the lines of that moment are lost, but the sink
// tries again on the next line rather than waiting for the next day.
TEST_F(DailyFileSinkTest, AFailedOpenAtRotationIsRetriedOnTheNextLine) {
    clock.set(local_at(2026, 3, 10, 23, 0, 0));
    auto log = make_logger({});
    log->info("on the 10th");
    // A directory squatting on the next day's name makes opening it fail.
    fs::create_directory(dir() / "app_2026-03-11.log");

    clock.set(local_at(2026, 3, 11, 0, 0, 1));
    testing::internal::CaptureStderr();
    log->info("lost: the file cannot be opened");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("app_2026-03-11.log"), std::string::npos) << err;

    fs::remove(dir() / "app_2026-03-11.log");
    clock.set(local_at(2026, 3, 11, 0, 5, 0));
    log->info("written once the name is free");
    EXPECT_EQ(tovalin::test::read_file(dir() / "app_2026-03-11.log"), "written once the name is free\n");
}

TEST_F(DailyFileSinkTest, AProcessAsleepForDaysWakesIntoTodaysFile) {
    clock.set(local_at(2026, 3, 10, 12, 0, 0));
    auto log = make_logger({});
    log->info("a");
    clock.set(local_at(2026, 3, 14, 9, 30, 0));
    log->info("b");
    EXPECT_EQ(sink->current_path(), dir() / "app_2026-03-14.log");
    EXPECT_EQ(names_in(dir()), (std::set<std::string>{"app_2026-03-10.log.zip", "app_2026-03-14.log"}));
}

TEST_F(DailyFileSinkTest, StartUpCompressesPastDaysAndRemovesThoseBeyondRetention) {
    using tovalin::test::write_file;
    write_file(dir() / "app_2026-02-07.log", "31 days old\n");       // beyond 30 days: removed
    write_file(dir() / "app_2026-02-06.log.zip", "old archive");      // removed
    write_file(dir() / "app_2026-02-08.log", "30 days old\n");        // kept, compressed
    write_file(dir() / "app_2026-03-09.log", "yesterday\n");          // compressed
    write_file(dir() / "app_2026-03-08.log.zip", "already an archive");  // left as it is
    write_file(dir() / "app_2026-03-10.log", "earlier today\n");      // today's file: appended to
    write_file(dir() / "notes.txt", "not ours");
    write_file(dir() / "app_2026-13-45.log", "not a date");
    write_file(dir() / "other_2020-01-01.log", "another stem");
    write_file(dir() / "app_2020-01-01.log.bak", "another extension");
    fs::permissions(dir() / "app_2026-03-10.log", fs::perms(0644));

    clock.set(local_at(2026, 3, 10, 8, 0, 0));
    auto log = make_logger({});
    log->info("now");

    EXPECT_EQ(names_in(dir()), (std::set<std::string>{"app_2026-02-08.log.zip", "app_2026-03-09.log.zip",
                                                        "app_2026-03-08.log.zip", "app_2026-03-10.log", "notes.txt",
                                                        "app_2026-13-45.log", "other_2020-01-01.log",
                                                        "app_2020-01-01.log.bak"}));
    EXPECT_EQ(read_zip(dir() / "app_2026-02-08.log.zip").at("app_2026-02-08.log"), "30 days old\n");
    EXPECT_EQ(tovalin::test::read_file(dir() / "app_2026-03-08.log.zip"), "already an archive");
    EXPECT_EQ(tovalin::test::read_file(dir() / "app_2026-03-10.log"), "earlier today\nnow\n");
    EXPECT_EQ(mode_of(dir() / "app_2026-03-10.log"), 0600u);  // tightened: the log holds prompts
}

TEST_F(DailyFileSinkTest, ADayWrittenAgainAfterItsArchiveGetsASecondArchive) {
    using tovalin::test::write_file;
    write_file(dir() / "app_2026-03-09.log.zip", "first archive");
    write_file(dir() / "app_2026-03-09.log", "written again\n");
    clock.set(local_at(2026, 3, 10, 8, 0, 0));
    make_logger({});
    EXPECT_EQ(tovalin::test::read_file(dir() / "app_2026-03-09.log.zip"), "first archive");
    EXPECT_EQ(read_zip(dir() / "app_2026-03-09.log.1.zip").at("app_2026-03-09.log"), "written again\n");
    EXPECT_FALSE(fs::exists(dir() / "app_2026-03-09.log"));
}

TEST_F(DailyFileSinkTest, RetentionZeroAndNoCompressionKeepPlainFiles) {
    tovalin::test::write_file(dir() / "app_2020-01-01.log", "ancient\n");
    clock.set(local_at(2026, 3, 10, 8, 0, 0));
    DailyFileSinkOptions options;
    options.retention = std::chrono::days(0);
    options.compress = false;
    auto log = make_logger(options);
    clock.set(local_at(2026, 3, 11, 0, 0, 1));
    log->info("x");
    EXPECT_EQ(names_in(dir()),
              (std::set<std::string>{"app_2020-01-01.log", "app_2026-03-10.log", "app_2026-03-11.log"}));
}

TEST_F(DailyFileSinkTest, ASingleUndatedFileMovesItsPastDayOutAtRotation) {
    clock.set(local_at(2026, 3, 10, 22, 0, 0));
    DailyFileSinkOptions options;
    options.dated = false;
    options.stem = "agent";
    options.extension = ".txt";
    auto log = make_logger(options);
    log->info("day one");
    EXPECT_EQ(sink->current_path(), dir() / "agent.txt");
    clock.set(local_at(2026, 3, 11, 0, 0, 5));
    log->info("day two");
    EXPECT_EQ(tovalin::test::read_file(dir() / "agent.txt"), "day two\n");
    EXPECT_EQ(read_zip(dir() / "agent_2026-03-10.txt.zip").at("agent_2026-03-10.txt"), "day one\n");
}

TEST_F(DailyFileSinkTest, RotationTimeOtherThanMidnight) {
    clock.set(local_at(2026, 3, 10, 5, 0, 0));
    DailyFileSinkOptions options;
    options.rotation_time = std::chrono::hours(6);
    auto log = make_logger(options);
    clock.set(local_at(2026, 3, 10, 5, 59, 59));
    log->info("before six");
    EXPECT_EQ(sink->current_path(), dir() / "app_2026-03-10.log");
    clock.set(local_at(2026, 3, 10, 6, 0, 0));
    log->info("after six");
    // Same local date: the day's file goes on.
    EXPECT_EQ(tovalin::test::read_file(dir() / "app_2026-03-10.log"), "before six\nafter six\n");
}

TEST(NextLocalTime, IsStrictlyAfter) {
    const auto midnight = local_at(2026, 3, 11, 0, 0, 0);
    EXPECT_EQ(next_local_time(local_at(2026, 3, 10, 23, 59, 59), std::chrono::minutes(0)), midnight);
    EXPECT_EQ(next_local_time(midnight, std::chrono::minutes(0)), local_at(2026, 3, 12, 0, 0, 0));
    EXPECT_EQ(local_date(local_at(2026, 12, 31, 23, 59, 59)), "2026-12-31");
}

TEST_F(DailyFileSinkTest, AnUnwritableFolderIsAnError) {
    tovalin::test::write_file(home() / "blocker", "a file, not a folder");
    DailyFileSinkOptions options;
    options.folder = home() / "blocker" / "logs";
    EXPECT_ANY_THROW(DailyFileSink{options});
}

}  // namespace
