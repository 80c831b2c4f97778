/*
 * Gathers log records in memory so that a test can search them. The sink is attached to the
 * loggers on construction and stores each record as a line under the base sink's mutex. Readers
 * flush the log queue first and then search a copy, while the timed wait sleeps on a condition
 * variable that the sink signals for every new record.
 */
#include "support/log_capture.h"

#include <condition_variable>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "utils/logger.h"

namespace tovalin::test {
namespace {

bool has_line(const std::vector<LogLine>& lines, std::string_view fragment, spdlog::level::level_enum level) {
    for (const auto& line : lines)
        if (line.level >= level && line.text.find(fragment) != std::string::npos) return true;
    return false;
}

}  // namespace

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::vector<LogLine> records;  // guarded by the base sink's mutex while writing; read after a flush
    std::condition_variable written;

    std::vector<LogLine> snapshot() {
        std::lock_guard lock(mutex_);
        return records;
    }
    // The predicate runs under the mutex before the first sleep, so a line stored earlier returns
    // true at once, and none can slip in between check and sleep.
    bool wait_for(std::string_view fragment, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return written.wait_until(lock, deadline, [&] { return has_line(records, fragment, spdlog::level::trace); });
    }
    void reset() {
        std::lock_guard lock(mutex_);
        records.clear();
    }

protected:
    // The base sink calls this with its mutex held, so no lock is taken here.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                           std::string(msg.payload.data(), msg.payload.size())});
        written.notify_all();
    }
    void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    sink_->set_level(spdlog::level::trace);
    add_log_sink(sink_);
}

LogCapture::~LogCapture() {
    // Flushing comes before removal, so that lines still queued reach the sink while it is
    // attached.
    flush_logs();
    remove_log_sink(sink_);
}

std::vector<LogLine> LogCapture::lines() const {
    flush_logs();
    return sink_->snapshot();
}

bool LogCapture::contains(std::string_view fragment, spdlog::level::level_enum level) const {
    return has_line(lines(), fragment, level);
}

std::size_t LogCapture::count(std::string_view fragment) const {
    std::size_t n = 0;
    for (const auto& line : lines())
        if (line.text.find(fragment) != std::string::npos) ++n;
    return n;
}

bool LogCapture::wait_for(std::string_view fragment, std::chrono::milliseconds timeout) const {
    return sink_->wait_for(fragment, std::chrono::steady_clock::now() + timeout);
}

void LogCapture::clear() {
    // Without the flush, a line logged before the call could arrive after the reset and count as
    // new.
    flush_logs();
    sink_->reset();
}

}  // namespace tovalin::test
