/*
 * Measures how long the steps of message handling take for each account and keeps a process-wide
 * debug switch. TimingContext and MessagePipelineTracer take durations and hand them to
 * DebugModeManager::record_timing, which drops them unless the account is enabled and otherwise
 * adds them to that account's TimingTrace. The trace sums them into three groups, which the
 * manager formats as a footer for replies. Both timing helpers hold a pointer to the manager, so
 * it must outlive them. DebugMode is separate: it keeps one global flag and the SDK log level in
 * step under a mutex.
 */
#include "weixin_sdk/messaging/debug_mode.h"

#include <fmt/format.h>

#include "weixin_sdk/log.h"

namespace tovalin::weixin {

namespace {

auto debug_mode_log() { return sdk_logger("messaging.debug_mode"); }

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Wall-clock time, used for the timestamp of a record. Durations use the steady clock in
// elapsed_ms, because a clock adjustment could otherwise make them wrong or negative.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Keeps the single record and adds its duration to exactly one of three sums. "send" with 12 ms
// counts as platform, "llm_call" with 800 ms as ai, and "parse" with 3 ms falls through to
// processing. The short names must match in full; only "platform_" and "ai_" work as prefixes.
void TimingTrace::add_record(const std::string& operation, double duration_ms) {
    records.push_back({operation, duration_ms, now_seconds()});
    if (starts_with(operation, "platform_") || operation == "receive" || operation == "send") {
        platform_ms += duration_ms;
    } else if (starts_with(operation, "ai_") || operation == "llm_call") {
        ai_ms += duration_ms;
    } else {
        processing_ms += duration_ms;
    }
}

void TimingTrace::clear() {
    platform_ms = processing_ms = ai_ms = 0.0;
    records.clear();
}

// Groups appear in a fixed order and those with no time are left out: sums of 12, 0 and 800 give
// "platform: 12.0ms, ai: 800.0ms". If all three are zero the fallback text is used, even when
// records exist.
std::string TimingTrace::format() const {
    std::string text;
    auto part = [&](const char* name, double ms) {
        if (ms <= 0) return;
        if (!text.empty()) text += ", ";
        text += fmt::format("{}: {:.1f}ms", name, ms);
    };
    part("platform", platform_ms);
    part("processing", processing_ms);
    part("ai", ai_ms);
    return text.empty() ? "no timing data" : text;
}

DebugModeManager::DebugModeManager() { SPDLOG_LOGGER_DEBUG(debug_mode_log(), "DebugModeManager initialized"); }

// Enabling an account that is already on changes nothing and keeps its timings.
void DebugModeManager::enable(const std::string& account_id) {
    enabled_.insert(account_id);
    SPDLOG_LOGGER_INFO(debug_mode_log(), "Debug mode enabled for account: {}", account_id);
}

void DebugModeManager::disable(const std::string& account_id) {
    enabled_.erase(account_id);
    // Dropping the trace too means a later enable starts from empty timings.
    traces_.erase(account_id);
    SPDLOG_LOGGER_INFO(debug_mode_log(), "Debug mode disabled for account: {}", account_id);
}

bool DebugModeManager::is_enabled(const std::string& account_id) const { return enabled_.contains(account_id); }

// Answers the new state, which /toggle-debug reports back.
bool DebugModeManager::toggle(const std::string& account_id) {
    if (is_enabled(account_id)) {
        disable(account_id);
        return false;
    }
    enable(account_id);
    return true;
}

// Answers a copy, so a caller may enable or disable accounts while walking the list.
std::vector<std::string> DebugModeManager::get_all_enabled() const { return {enabled_.begin(), enabled_.end()}; }

void DebugModeManager::record_timing(const std::string& account_id, const std::string& operation, double duration_ms) {
    // Must come before the lookup below, whose operator[] creates a missing trace; otherwise
    // accounts that are off would collect entries.
    if (!is_enabled(account_id)) return;
    traces_[account_id].add_record(operation, duration_ms);
    SPDLOG_LOGGER_DEBUG(debug_mode_log(), "Timing recorded for {}/{}: {:.2f}ms", account_id, operation, duration_ms);
}

nlohmann::json DebugModeManager::get_timing_trace(const std::string& account_id) const {
    nlohmann::json list = nlohmann::json::array();
    auto it = traces_.find(account_id);
    // An account without a trace and one whose trace was cleared both answer an empty array.
    if (it == traces_.end()) return list;
    for (const auto& r : it->second.records) {
        list.push_back({{"operation", r.operation}, {"duration_ms", r.duration_ms}, {"timestamp", r.timestamp}});
    }
    return list;
}

void DebugModeManager::clear_timing_trace(const std::string& account_id) {
    auto it = traces_.find(account_id);
    if (it == traces_.end()) return;
    // Empties the trace but leaves the account enabled, so recording goes on from zero.
    it->second.clear();
    SPDLOG_LOGGER_DEBUG(debug_mode_log(), "Timing trace cleared for account: {}", account_id);
}

std::string DebugModeManager::format_timing_trace(const std::string& account_id) const {
    auto it = traces_.find(account_id);
    if (it == traces_.end() || it->second.records.empty()) return "no timing data";
    return it->second.format();
}

// Empty when the account is off; otherwise a blank line and then, for example, "[Debug] platform:
// 12.0ms".
std::string DebugModeManager::get_debug_footer(const std::string& account_id) const {
    if (!is_enabled(account_id)) return "";
    return "\n\n[Debug] " + format_timing_trace(account_id);
}

std::string DebugModeManager::inject_debug_info(const std::string& account_id, const std::string& response) const {
    if (!is_enabled(account_id)) return response;
    return response + get_debug_footer(account_id);
}

TimingContext::TimingContext(DebugModeManager& debug_manager, std::string account_id, std::string operation)
    : manager_(&debug_manager),
      account_id_(std::move(account_id)),
      operation_(std::move(operation)),
      start_(std::chrono::steady_clock::now()) {}

// Records the operation when the scope ends, also when it is left by an exception, unless finish
// was already called.
TimingContext::~TimingContext() {
    try {
        finish();
    } catch (...) {
        // A destructor must not throw; a failed log line loses nothing that matters.
    }
}

double TimingContext::finish() {
    // start_ doubles as the "still running" mark. Once it is reset, further calls answer the
    // stored duration and record nothing, so an explicit finish followed by the destructor gives
    // one record. It is reset before recording, so a throw there cannot lead to a second try.
    if (!start_) return duration_ms_;
    duration_ms_ = elapsed_ms(*start_);
    start_.reset();
    manager_->record_timing(account_id_, operation_, duration_ms_);
    return duration_ms_;
}

TimingContext timing_context(DebugModeManager& debug_manager, std::string account_id, std::string operation) {
    // The object is built directly in the caller's variable, with no temporary whose destructor
    // would record too early. The result must be kept in a named variable for the timing to cover
    // the scope.
    return TimingContext(debug_manager, std::move(account_id), std::move(operation));
}

MessagePipelineTracer::MessagePipelineTracer(DebugModeManager& debug_manager, std::string account_id,
                                             std::string message_id)
    : manager_(&debug_manager), account_id_(std::move(account_id)), message_id_(std::move(message_id)) {}

void MessagePipelineTracer::stage_begin(const std::string& stage) {
    if (!manager_->is_enabled(account_id_)) return;
    // Beginning a stage again restarts its clock.
    starts_[stage] = std::chrono::steady_clock::now();
    SPDLOG_LOGGER_DEBUG(debug_mode_log(), "Pipeline stage '{}' began for message {}", stage, message_id_);
}

void MessagePipelineTracer::stage_end(const std::string& stage) {
    if (!manager_->is_enabled(account_id_)) return;
    auto it = starts_.find(stage);
    // This also happens when debug mode was switched on between begin and end, since stage_begin
    // stores nothing while the account is off.
    if (it == starts_.end()) {
        SPDLOG_LOGGER_WARN(debug_mode_log(), "Stage '{}' ended without begin for message {}", stage, message_id_);
        return;
    }
    const double duration = elapsed_ms(it->second);
    // Kept here for this message as the latest duration of the stage, while the manager's trace
    // collects every ended stage across the account's messages.
    durations_[stage] = duration;
    manager_->record_timing(account_id_, stage, duration);
    SPDLOG_LOGGER_DEBUG(debug_mode_log(), "Pipeline stage '{}' ended for message {}: {:.2f}ms", stage, message_id_, duration);
}

// nullopt marks a stage that has not been ended and recorded, as distinct from one that took 0 ms.
std::optional<double> MessagePipelineTracer::get_stage_duration(const std::string& stage) const {
    auto it = durations_.find(stage);
    if (it == durations_.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, double> MessagePipelineTracer::get_all_durations() const { return durations_; }

// Forgets only this tracer's stages; what was already passed to the manager stays in the account's
// trace.
void MessagePipelineTracer::clear() {
    starts_.clear();
    durations_.clear();
}

DebugMode& DebugMode::instance() {
    static DebugMode mode;  // made once, thread-safely
    return mode;
}

// Reads the atomic flag without the mutex, so checks stay cheap and never wait for a switch in
// progress.
bool DebugMode::is_enabled() const { return enabled_.load(); }

bool DebugMode::enable() {
    // Held across both changes so that two threads switching at once cannot leave the flag on with
    // the log level at info, or the reverse.
    std::lock_guard lock(mutex_);
    enabled_ = true;
    set_sdk_log_level(spdlog::level::debug);
    SPDLOG_LOGGER_INFO(debug_mode_log(), "Debug mode enabled");
    return true;
}

bool DebugMode::disable() {
    std::lock_guard lock(mutex_);
    enabled_ = false;
    set_sdk_log_level(spdlog::level::info);
    SPDLOG_LOGGER_INFO(debug_mode_log(), "Debug mode disabled");
    return false;
}

bool DebugMode::toggle() {
    // The flag is read and flipped under one lock, so two simultaneous toggles cancel out instead
    // of both seeing the same old state. enable and disable are not called from here because they
    // lock mutex_ themselves.
    std::lock_guard lock(mutex_);
    const bool now = !enabled_.load();
    enabled_ = now;
    set_sdk_log_level(now ? spdlog::level::debug : spdlog::level::info);
    if (now) {
        SPDLOG_LOGGER_INFO(debug_mode_log(), "Debug mode enabled (via toggle)");
    } else {
        SPDLOG_LOGGER_INFO(debug_mode_log(), "Debug mode disabled (via toggle)");
    }
    return now;
}

// Answers the resulting state, as enable answers true and disable false.
bool DebugMode::set(bool enabled) { return enabled ? enable() : disable(); }

bool is_debug() { return DebugMode::instance().is_enabled(); }

}  // namespace tovalin::weixin
