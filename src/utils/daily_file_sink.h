#pragma once
// The log file sink: one file per local day, rotated at a fixed local time (midnight by default), old
// days compressed to zip and removed after the retention period. It writes straight to the file
// descriptor on the logger's background thread, so a line is on disk (in the OS cache) as soon as the
// queue has served it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace tovalin::utils {

using LogClock = std::function<std::chrono::system_clock::time_point()>;

struct DailyFileSinkOptions {
    std::filesystem::path folder{};
    // Files are named <stem>_<YYYY-MM-DD><extension>; the date is the local day the file was opened.
    std::string stem = "app";
    std::string extension = ".log";
    // false: a single file <stem><extension>; at rotation its content moves to the dated name.
    bool dated = true;
    std::chrono::minutes rotation_time{0};  // local time of day, from midnight
    std::chrono::days retention{30};        // 0 keeps every file
    bool compress = true;                   // zip the files of past days
    LogClock clock{};                       // empty: the system clock
};

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens (appending to) the current day's file, created readable by the owner only, and tidies the
    // folder: past days compressed, files beyond the retention removed. Throws std::system_error when
    // the file cannot be opened.
    explicit DailyFileSink(DailyFileSinkOptions options);
    ~DailyFileSink() override;

    std::filesystem::path current_path();

    // The file name for a local date "YYYY-MM-DD" (the dated form, whatever `dated` says).
    static std::string dated_name(const DailyFileSinkOptions& options, const std::string& date);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    std::chrono::system_clock::time_point now() const;
    void open_for(std::chrono::system_clock::time_point now);
    void rotate(std::chrono::system_clock::time_point now);
    void tidy(std::chrono::system_clock::time_point now);

    DailyFileSinkOptions options_;
    std::filesystem::path path_;
    std::string date_;  // local date the open file belongs to
    int fd_ = -1;
    std::chrono::system_clock::time_point next_rotation_;
};

// Local calendar date of `t` as "YYYY-MM-DD".
std::string local_date(std::chrono::system_clock::time_point t);

// The first moment strictly after `t` at which the local clock shows `time_of_day`.
std::chrono::system_clock::time_point next_local_time(std::chrono::system_clock::time_point t,
                                                      std::chrono::minutes time_of_day);

// Compresses `file` into a zip archive `archive` holding one entry named after the file, created
// readable by the owner only. Throws std::runtime_error on failure (the archive is then removed).
void zip_file(const std::filesystem::path& file, const std::filesystem::path& archive);

}  // namespace tovalin::utils
