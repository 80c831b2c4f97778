/*
 * Checks logging from set-up to the lines that reach the file, standard error and added sinks.
 * Logging is state of the whole process: the first set-up wins, so the fixture resets it after
 * each test and a loop over settings does so after each round. Lines are flushed before they are
 * read back. Tests that depend on the date replace the logger's clock, and a set-up writes five
 * lines of its own, which the line counts include.
 */
#include "utils/logger.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "support/temp_home.h"
#include "utils/daily_file_sink.h"
#include "utils/paths.h"
#include "utils/regex.h"

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// A newline at the end of the text adds no empty line, which the line counts rely on.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class LoggerTest : public tovalin::test::TempHome {
protected:
    void TearDown() override {
        // Without the reset the next test's set-up would be refused as a second one. It comes
        // before the base tear-down because the open log file lies in the temporary home.
        tovalin::reset_logging_for_tests();
        TempHome::TearDown();
    }
    fs::path logs() const { return home() / "logs"; }
    // The day the log file is named after comes from the logger's clock: a fixed one keeps a run that
    // crosses midnight from naming two days.
    static system_clock::time_point noon() {
        // tm counts years from 1900 and months from 0, so month 2 is March. With tm_isdst at -1,
        // mktime works out daylight saving itself.
        std::tm tm{};
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 10;
        tm.tm_hour = 12;
        tm.tm_isdst = -1;
        return system_clock::from_time_t(std::mktime(&tm));
    }
    static std::function<system_clock::time_point()> fixed_clock() { return [] { return noon(); }; }
    // Must name the same day as noon(), as the expected file names are built from it.
    std::string today() const { return "2026-03-10"; }
    std::vector<std::string> file_lines() {
        // Reading without the flush could miss lines that have not reached the file yet.
        tovalin::flush_logs();
        return lines_of(tovalin::test::read_file(tovalin::current_log_file()));
    }
};

TEST_F(LoggerTest, FileLinesHaveTheDocumentedLayoutAndSetUpReportsItself) {
    ASSERT_TRUE(tovalin::setup_logger({.log_dir = logs(), .file_level = "INFO", .clock = fixed_clock()}));
    // The logging call has to stay on the very next line, because its number is compared with the
    // one in the log.
    const int line = __LINE__ + 1;
    SPDLOG_LOGGER_INFO(tovalin::get_logger("tests.layout"), "[MSG] hello {} {{literal}}", 42);
    SPDLOG_LOGGER_DEBUG(tovalin::get_logger("tests.layout"), "not in the file at INFO");

    EXPECT_EQ(tovalin::current_log_file(), logs() / ("app_" + today() + ".log"));
    const auto lines = file_lines();
    // Five set-up lines and the hello line; the debug line is filtered out.
    ASSERT_EQ(lines.size(), 6u);
    const std::vector<std::string> setup_messages = {
        "Logger initialized",
        "Log directory: " + logs().string(),
        "Log file: " + (logs() / ("app_" + today() + ".log")).string(),
        "Console level: DEBUG, File level: INFO",
        "Rotation: 00:00, Retention: 30 days",
    };
    // The groups are the level in eight characters, the origin and the message. The origin may not
    // contain a bar, so it ends at the next separator.
    const tovalin::utils::Regex layout(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \| (.{8}) \| ([^|]*) \| (.*)$)");
    for (std::size_t i = 0; i < setup_messages.size(); ++i) {
        const auto m = layout.fullmatch(lines[i]);
        ASSERT_TRUE(m) << lines[i];
        EXPECT_EQ(m->str(1), "INFO    ");
        EXPECT_EQ(m->str(3), setup_messages[i]);
    }
    const auto m = layout.fullmatch(lines[5]);
    ASSERT_TRUE(m) << lines[5];
    EXPECT_EQ(m->str(1), "INFO    ");
    // The origin is logger name, function and line; TestBody is the method GoogleTest generates
    // for a test's body.
    EXPECT_EQ(m->str(2), "tests.layout:TestBody:" + std::to_string(line));
    EXPECT_EQ(m->str(3), "[MSG] hello 42 {literal}");

    struct stat st {};
    ::stat(tovalin::current_log_file().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, LevelNamesAreUpperCaseAndPadded) {
    // The level is given in lower case here and must be accepted as well.
    ASSERT_TRUE(tovalin::setup_logger({.log_dir = logs(), .file_level = "debug"}));
    auto log = tovalin::get_logger("tests.levels");
    SPDLOG_LOGGER_DEBUG(log, "d");
    SPDLOG_LOGGER_WARN(log, "w");
    SPDLOG_LOGGER_ERROR(log, "e");
    SPDLOG_LOGGER_CRITICAL(log, "c");
    std::vector<std::string> levels;
    // The time stamp takes 23 characters and " | " another 3, so the level starts at position 26.
    for (const auto& l : file_lines()) levels.push_back(l.substr(26, 8));
    // Takes the last four, since the set-up lines come first in the file.
    EXPECT_EQ(std::vector<std::string>(levels.end() - 4, levels.end()),
              (std::vector<std::string>{"DEBUG   ", "WARNING ", "ERROR   ", "CRITICAL"}));
}

TEST_F(LoggerTest, OnlyTheFirstSetUpCounts) {
    ASSERT_TRUE(tovalin::setup_logger({.log_dir = logs(), .file_level = "INFO"}));
    // The refused second set-up must change neither level nor folder, nor create the folder it
    // names.
    EXPECT_FALSE(tovalin::setup_logger({.log_dir = home() / "other", .file_level = "DEBUG"}));
    SPDLOG_LOGGER_DEBUG(tovalin::get_logger("tests.once"), "still filtered");
    EXPECT_EQ(file_lines().size(), 5u);
    EXPECT_FALSE(fs::exists(home() / "other"));
    EXPECT_EQ(tovalin::get_logs_path(), logs());
}

TEST_F(LoggerTest, FileNamesFollowTheGivenName) {
    // With daily on, the date goes before the last extension, which becomes .log: a.b.txt gives
    // a.b_2026-03-10.log. With daily off the name is used as it stands, and an empty name means
    // app.
    struct Case {
        const char* log_file;
        bool daily;
        std::string expected;
    };
    const std::string d = today();
    const Case cases[] = {
        {"", true, "app_" + d + ".log"},
        {"agent.log", true, "agent_" + d + ".log"},
        {"agent", true, "agent_" + d + ".log"},
        {"a.b.txt", true, "a.b_" + d + ".log"},
        {"", false, "app.log"},
        {"plain.txt", false, "plain.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_file);
        ASSERT_TRUE(tovalin::setup_logger(
            {.log_dir = logs(), .log_file = c.log_file, .daily_separate = c.daily, .clock = fixed_clock()}));
        EXPECT_EQ(tovalin::current_log_file(), logs() / c.expected);
        // Lets the next round count as a first set-up.
        tovalin::reset_logging_for_tests();
    }
    EXPECT_EQ(tovalin::get_log_path("x.log"), tovalin::utils::PathManager::get_logs_dir() / "x.log");
}

TEST_F(LoggerTest, BadSettingsAreRefusedAndLeaveLoggingAsItWas) {
    EXPECT_THROW(tovalin::setup_logger({.log_dir = logs(), .file_level = "VERBOSE"}), std::invalid_argument);
    EXPECT_THROW(tovalin::setup_logger({.log_dir = logs(), .rotation = "25:00"}), std::invalid_argument);
    EXPECT_THROW(tovalin::setup_logger({.log_dir = logs(), .retention = "a month"}), std::invalid_argument);
    EXPECT_THROW(tovalin::setup_logger({.log_dir = logs(), .compression = "rar"}), std::invalid_argument);
    EXPECT_FALSE(tovalin::is_logger_set_up());
    // The settings are checked before anything is created on disk.
    EXPECT_FALSE(fs::exists(logs()));
    // A refused attempt does not use up the one set-up that counts.
    EXPECT_TRUE(tovalin::setup_logger({.log_dir = logs()}));
}

TEST_F(LoggerTest, BeforeSetUpLinesGoToStandardError) {
    testing::internal::CaptureStderr();
    SPDLOG_LOGGER_WARN(tovalin::get_logger("tests.early"), "early warning");
    SPDLOG_LOGGER_DEBUG(tovalin::get_logger("tests.early"), "early debug");
    tovalin::flush_logs();
    const std::string err = testing::internal::GetCapturedStderr();
    // WARNING is padded to eight characters, which makes two spaces before the bar. On the console
    // a dash comes before the message.
    EXPECT_NE(err.find("WARNING  | tests.early:TestBody:"), std::string::npos) << err;
    EXPECT_NE(err.find(" - early warning"), std::string::npos) << err;
    EXPECT_EQ(err.find("early debug"), std::string::npos) << err;
}

TEST_F(LoggerTest, ConsoleTakesDebugWhileTheFileKeepsItsLevel) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(tovalin::setup_logger({.log_dir = logs(), .file_level = "INFO", .enable_console = true}));
    SPDLOG_LOGGER_DEBUG(tovalin::get_logger("tests.console"), "debug for the console");
    // Flushed while standard error is still captured, or the line could arrive after the capture
    // has ended.
    tovalin::flush_logs();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("DEBUG    | tests.console:TestBody:"), std::string::npos) << err;
    EXPECT_NE(err.find(" - debug for the console"), std::string::npos) << err;
    // The same line must be missing from the file, whose own level is INFO.
    for (const auto& l : file_lines()) EXPECT_EQ(l.find("debug for the console"), std::string::npos);
}

TEST_F(LoggerTest, ThePlainLoggerWritesBareWarningsOnlyToStandardError) {
    ASSERT_TRUE(tovalin::setup_logger({.log_dir = logs()}));
    // Starts after the set-up, so the captured text can be compared as a whole.
    testing::internal::CaptureStderr();
    auto plain = tovalin::get_plain_logger("config");
    SPDLOG_LOGGER_INFO(plain, "配置加载成功");
    SPDLOG_LOGGER_WARN(plain, "用户配置验证警告: {}", "bad");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "用户配置验证警告: bad\n");
    // Still the five set-up lines: nothing from the plain logger reaches the file.
    EXPECT_EQ(file_lines().size(), 5u);
}

TEST_F(LoggerTest, ManyThreadsLogWholeLines) {
    ASSERT_TRUE(tovalin::setup_logger({.log_dir = logs()}));
    constexpr int kThreads = 6, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            auto log = tovalin::get_logger("tests.thread" + std::to_string(t));
            for (int i = 0; i < kLines; ++i) SPDLOG_LOGGER_INFO(log, "thread {} line {} {}", t, i, std::string(100, 'x'));
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = file_lines();
    // 5 + 6 * 500 = 3005 lines.
    ASSERT_EQ(lines.size(), 5u + kThreads * kLines);
    // Holds the line number expected next from each thread.
    std::vector<int> next(kThreads, 0);
    // A single digit stands for the thread, so kThreads may not go above 10. Matching the whole
    // line makes two lines run together fail.
    const tovalin::utils::Regex shape(R"(.* \| tests\.thread(\d):.* \| thread (\d) line (\d+) x{100}$)");
    for (std::size_t i = 5; i < lines.size(); ++i) {
        const auto m = shape.fullmatch(lines[i]);
        ASSERT_TRUE(m) << lines[i];
        const int t = std::stoi(m->str(1));
        // The increment after the comparison moves on to the next number, so a lost, repeated or
        // swapped line fails. The order between threads is left open.
        EXPECT_EQ(std::stoi(m->str(3)), next[t]++);  // each thread's lines in its own order
    }
}

TEST_F(LoggerTest, AProcessRunningAcrossMidnightLogsIntoTheNewDaysFile) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 4;
    tm.tm_mday = 20;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
    tm.tm_isdst = -1;
    // The time is shared with the clock function, which keeps its own reference, and is atomic
    // because the logger may ask for it from another thread. It starts at 23:59:58 on 20 May.
    auto now = std::make_shared<std::atomic<std::time_t>>(std::mktime(&tm));
    ASSERT_TRUE(tovalin::setup_logger(
        {.log_dir = logs(), .clock = [now] { return system_clock::from_time_t(now->load()); }}));
    SPDLOG_LOGGER_INFO(tovalin::get_logger("tests.midnight"), "before midnight");
    // Has the first line written while the clock still shows the old day.
    tovalin::flush_logs();
    // Five seconds later it is 00:00:03 on 21 May.
    now->store(now->load() + 5);
    SPDLOG_LOGGER_INFO(tovalin::get_logger("tests.midnight"), "after midnight");
    const auto lines = file_lines();
    EXPECT_EQ(tovalin::current_log_file(), logs() / "app_2026-05-21.log");
    // The set-up lines and the first message stayed in the old day's file, so the new one holds a
    // single line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("after midnight"), std::string::npos);
    // The change of day also packs the old file and removes the plain one.
    EXPECT_TRUE(fs::exists(logs() / "app_2026-05-20.log.zip"));
    EXPECT_FALSE(fs::exists(logs() / "app_2026-05-20.log"));
}

TEST_F(LoggerTest, ExtraSinksSeeLinesAtTheirOwnLevel) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // Prints the bare message, so the output can be compared exactly.
    sink->set_pattern("%v");
    sink->set_level(spdlog::level::warn);
    // No set-up has run here: added sinks work without one.
    tovalin::add_log_sink(sink);
    SPDLOG_LOGGER_INFO(tovalin::get_logger("tests.extra"), "info");
    SPDLOG_LOGGER_ERROR(tovalin::get_logger("tests.extra"), "error");
    tovalin::flush_logs();
    // The sink writes into a local stream by reference, so it has to be detached before that
    // stream goes. The flush before it lets the error line arrive first.
    tovalin::remove_log_sink(sink);
    SPDLOG_LOGGER_ERROR(tovalin::get_logger("tests.extra"), "after removal");
    tovalin::flush_logs();
    EXPECT_EQ(out.str(), "error\n");
}

}  // namespace

namespace {

// A child process forked to run a program calls exit() when the exec fails; the flush registered for
// exit must not wait there for a writer thread the child does not have.
TEST_F(LoggerTest, AForkedChildThatExitsDoesNotHang) {
    // Logged and flushed before the fork, so the logger is already at work in the parent when the
    // child is made.
    SPDLOG_LOGGER_INFO(tovalin::get_logger("tests.fork"), "before fork");
    tovalin::flush_logs();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);  // only fires if the child hangs
        SPDLOG_LOGGER_INFO(tovalin::get_logger("tests.fork"), "in the child");
        // Uses exit and not _exit, because the exit handlers are what is being tested.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that hangs is killed by the alarm's signal and then does not count as exited.
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

namespace {

TEST_F(LoggerTest, WithoutAFolderTheLogsGoToThePerUserLogsFolder) {
    ASSERT_TRUE(tovalin::setup_logger({.clock = fixed_clock()}));
    const fs::path expected = tovalin::utils::PathManager::get_logs_dir();
    EXPECT_EQ(tovalin::get_logs_path(), expected);
    EXPECT_EQ(tovalin::current_log_file(), expected / ("app_" + today() + ".log"));
    // A prefix test: the default folder must lie in the temporary home, or the test would write
    // into the user's real logs.
    EXPECT_EQ(expected.string().rfind(home().string(), 0), 0u) << "outside the test's home: " << expected;
}

}  // namespace
