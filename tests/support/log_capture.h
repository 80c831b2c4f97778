#pragma once
// Collects the log lines written while it lives (every logger), so a test can check that a failure
// was reported with its text.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace tovalin::test {

struct LogLine {
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far (waits for the log queue).
    std::vector<LogLine> lines() const;
    // Whether a line of at least `level` contains `fragment`.
    bool contains(std::string_view fragment, spdlog::level::level_enum level = spdlog::level::trace) const;
    std::size_t count(std::string_view fragment) const;
    // Waits until a line contains `fragment`; false when `timeout` passes first.
    bool wait_for(std::string_view fragment, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();

    struct Sink;

private:
    std::shared_ptr<Sink> sink_;
};

}  // namespace tovalin::test
