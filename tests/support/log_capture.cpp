#include "support/log_capture.h"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "utils/logger.h"

namespace tovalin::test {

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::vector<LogLine> records;  // guarded by the base sink's mutex while writing; read after a flush

    std::vector<LogLine> snapshot() {
        std::lock_guard lock(mutex_);
        return records;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        records.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                           std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    sink_->set_level(spdlog::level::trace);
    add_log_sink(sink_);
}

LogCapture::~LogCapture() {
    flush_logs();
    remove_log_sink(sink_);
}

std::vector<LogLine> LogCapture::lines() const {
    flush_logs();
    return sink_->snapshot();
}

bool LogCapture::contains(std::string_view fragment, spdlog::level::level_enum level) const {
    for (const auto& line : lines())
        if (line.level >= level && line.text.find(fragment) != std::string::npos) return true;
    return false;
}

std::size_t LogCapture::count(std::string_view fragment) const {
    std::size_t n = 0;
    for (const auto& line : lines())
        if (line.text.find(fragment) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    flush_logs();
    sink_->reset();
}

}  // namespace tovalin::test
