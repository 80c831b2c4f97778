#pragma once
// Per-account debug mode with timing traces, scoped timers, per-message stage timing, and the
// process-wide debug switch that raises the client library's log level.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::weixin {

struct TimingRecord {
    std::string operation;
    double duration_ms = 0.0;
    double timestamp = 0.0;  // wall clock, seconds since the Unix epoch
};

// The measurements of one account since it was last cleared, summed by category.
struct TimingTrace {
    double platform_ms = 0.0;
    double processing_ms = 0.0;
    double ai_ms = 0.0;
    std::vector<TimingRecord> records;

    void add_record(const std::string& operation, double duration_ms);
    void clear();
    // "platform: 12.3ms, ai: 1000.0ms" over the sums above zero, or "no timing data".
    std::string format() const;
};

// Used on the event loop of the client that owns it; takes no lock.
class DebugModeManager {
public:
    DebugModeManager();

    void enable(const std::string& account_id);
    // Also discards the account's trace, so switching on again starts empty.
    void disable(const std::string& account_id);
    bool is_enabled(const std::string& account_id) const;
    bool toggle(const std::string& account_id);
    std::vector<std::string> get_all_enabled() const;

    void record_timing(const std::string& account_id, const std::string& operation, double duration_ms);
    // Maps with "operation", "duration_ms" and "timestamp", in order of adding.
    nlohmann::json get_timing_trace(const std::string& account_id) const;
    void clear_timing_trace(const std::string& account_id);
    std::string format_timing_trace(const std::string& account_id) const;
    // "" with debug off, else "\n\n[Debug] " and the formatted trace.
    std::string get_debug_footer(const std::string& account_id) const;
    std::string inject_debug_info(const std::string& account_id, const std::string& response) const;

private:
    std::set<std::string> enabled_;
    std::map<std::string, TimingTrace> traces_;
};

// Times a scope: the clock is read on construction; `finish()` (or the destructor, also when the scope
// ends by an exception) records the elapsed milliseconds with the manager.
class TimingContext {
public:
    TimingContext(DebugModeManager& debug_manager, std::string account_id, std::string operation);
    ~TimingContext();
    TimingContext(const TimingContext&) = delete;
    TimingContext& operator=(const TimingContext&) = delete;

    double finish();
    double duration_ms() const { return duration_ms_; }

private:
    DebugModeManager* manager_;
    std::string account_id_;
    std::string operation_;
    std::optional<std::chrono::steady_clock::time_point> start_;
    double duration_ms_ = 0.0;
};

// The same measurement in function form: `auto scope = timing_context(manager, account, "db_query");`
TimingContext timing_context(DebugModeManager& debug_manager, std::string account_id, std::string operation);

// Named stages of one message.
class MessagePipelineTracer {
public:
    MessagePipelineTracer(DebugModeManager& debug_manager, std::string account_id, std::string message_id);

    void stage_begin(const std::string& stage);
    // Measures from the stage's stored begin, which stays stored: a second end measures from it again.
    void stage_end(const std::string& stage);
    std::optional<double> get_stage_duration(const std::string& stage) const;
    std::map<std::string, double> get_all_durations() const;
    void clear();

private:
    DebugModeManager* manager_;
    std::string account_id_;
    std::string message_id_;
    std::map<std::string, std::chrono::steady_clock::time_point> starts_;
    std::map<std::string, double> durations_;
};

// The process-wide debug switch. Switching on sets the library loggers to DEBUG; switching off sets
// them to INFO (not back to the level they had before).
class DebugMode {
public:
    static DebugMode& instance();

    bool is_enabled() const;
    bool enable();
    bool disable();
    bool toggle();
    bool set(bool enabled);

private:
    DebugMode() = default;
    mutable std::mutex mutex_;
    std::atomic<bool> enabled_{false};
};

bool is_debug();

}  // namespace tovalin::weixin
