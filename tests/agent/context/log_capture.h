/*
 * Attaches an in-memory sink to the logger for the object's lifetime, so a test can read through
 * text() what was logged in between.
 */
#pragma once
// Collects the application's log lines of WARNING and above while it lives.
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "utils/logger.h"

namespace tovalin::test {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)) {
        sink_->set_pattern("%v");
        sink_->set_level(spdlog::level::warn);
        tovalin::add_log_sink(sink_);
    }
    ~LogCapture() { tovalin::remove_log_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        // Lines may still be buffered; without the flush the text could lack the newest.
        tovalin::flush_logs();
        return lines_.str();
    }

private:
    // Declared before the sink, which writes into it by reference.
    std::ostringstream lines_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace tovalin::test
