#pragma once
// The named loggers every module uses. Log through the SPDLOG_LOGGER_* macros so that the function and
// line of the call site reach the line:
//   SPDLOG_LOGGER_INFO(tovalin::get_logger("middleware.llm.llm_client"), "[LLM] ready: {}", model);
//
// Every logger writes through one queue served by a background thread, so no thread waits on the disk.
// Until setup_logger() runs, lines go to standard error (INFO and up); setup_logger() replaces that by
// the daily log file and, when asked, a coloured console sink. File lines look like
//   2026-12-14 22:25:08.123 | INFO     | middleware.llm.llm_client:async_chat:88 | [LLM] ready: gpt-4o

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tovalin {

// The logger of one module (its dotted name shows in every line). Safe from any thread; usable before
// logging is set up. The empty name gives the shared logger, whose lines show the calling source file.
std::shared_ptr<spdlog::logger> get_logger(std::string_view name);

// A plain logger that is never connected to the application's sinks: WARNING and above reach standard
// error as the bare message text, lower levels are dropped. Used by the configuration manager and the
// event bus.
std::shared_ptr<spdlog::logger> get_plain_logger(std::string_view name);

// Whether any sink would write a line of this level: lets costly records (the debug trace) be skipped
// whole when nothing would show them.
bool log_level_wanted(spdlog::level::level_enum level);

struct LoggerSetup {
    std::filesystem::path log_dir{};  // the logs folder (created with its parents); empty: the per-user one
    std::string log_file{};          // empty: "app"; a name's last extension is dropped when dated
    std::string console_level = "DEBUG";
    std::string file_level = "INFO";
    std::string rotation = "00:00";     // local time of day, "HH:MM"
    std::string retention = "30 days";  // "<n> days" or "<n> day"
    std::string compression = "zip";    // "zip", or "" for none
    bool daily_separate = true;         // one file per day: <name>_<YYYY-MM-DD>.log
    bool enable_console = false;
    std::function<std::chrono::system_clock::time_point()> clock{};  // tests: drives rotation
};

// Installs the sinks once per process: later calls change nothing and answer false. Throws
// std::invalid_argument for a level, rotation, retention or compression it does not know, and
// std::system_error when the log file cannot be opened; logging is then left as it was.
bool setup_logger(const LoggerSetup& setup);

bool is_logger_set_up();

// Level names as the lines show them: DEBUG, INFO, WARNING, ERROR, CRITICAL (and TRACE).
std::string_view level_name(spdlog::level::level_enum level);
// Parses a level name in any case (WARN is WARNING); throws std::invalid_argument for an unknown one.
spdlog::level::level_enum parse_level(std::string_view name);

// The logs folder set up, or before set-up the per-user logs folder.
std::filesystem::path get_logs_path();
// `log_name` in the logs folder, or today's "app_<YYYY-MM-DD>.log" when no name is given.
std::filesystem::path get_log_path(std::string_view log_name = {});
// The file the daily sink writes to now (empty before setup).
std::filesystem::path current_log_file();

// Waits until every line logged before the call has reached its sinks, then flushes them. Runs at
// normal process exit too.
void flush_logs();

// Extra sinks beside the installed ones (the window's log view, tests). The sink sees every line
// that passes its own level.
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The line layout: the file's (milliseconds, " | " before the message) or the console's (seconds,
// " - " before the message, ANSI colours when `colour`).
std::unique_ptr<spdlog::formatter> make_line_formatter(bool console, bool colour);

// Tests only: removes the installed sinks and forgets that setup ran, back to the standard error
// default.
void reset_logging_for_tests();

}  // namespace tovalin
