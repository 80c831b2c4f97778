/*
 * Checks how durations are sorted into sums and printed, how a manager keeps them per account, and
 * how scopes and pipeline stages feed that manager. Records are kept only while the account is
 * enabled, so the tests enable it first and then count entries in its trace. The last test covers
 * the separate process-wide switch, which also sets the library's log level.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "weixin/log_capture.h"
#include "weixin_sdk/messaging/debug_mode.h"

namespace tovalin::weixin {
namespace {

TEST(WeixinDebugTiming, OperationsFallIntoTheirCategories) {
    // The member pointer names the sum that has to receive the duration.
    struct Case { const char* operation; double TimingTrace::*sum; };
    // "sending" and "llm_call_2" begin with known names but count as processing, so those names
    // are not matched as prefixes.
    const Case cases[] = {
        {"platform_receive", &TimingTrace::platform_ms}, {"receive", &TimingTrace::platform_ms},
        {"send", &TimingTrace::platform_ms},             {"ai_generation", &TimingTrace::ai_ms},
        {"llm_call", &TimingTrace::ai_ms},               {"db_query", &TimingTrace::processing_ms},
        {"sending", &TimingTrace::processing_ms},        {"llm_call_2", &TimingTrace::processing_ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        TimingTrace trace;
        trace.add_record(c.operation, 5.0);
        EXPECT_EQ(trace.*(c.sum), 5.0);
        // The total is still 5.0, so the record went into one sum only.
        EXPECT_EQ(trace.platform_ms + trace.ai_ms + trace.processing_ms, 5.0);
    }
}

TEST(WeixinDebugTiming, FormatShowsOnlyPositiveSumsWithOneDecimal) {
    TimingTrace trace;
    trace.add_record("platform_send", 12.34);
    trace.add_record("ai_reply", 1000);
    EXPECT_EQ(trace.format(), "platform: 12.3ms, ai: 1000.0ms");
    // Recorded last but printed in the middle: the order of the sums is fixed. The double nearest
    // to 0.05 lies slightly above it, so one decimal gives 0.1.
    trace.add_record("parse", 0.05);
    EXPECT_EQ(trace.format(), "platform: 12.3ms, processing: 0.1ms, ai: 1000.0ms");

    TimingTrace zero;
    zero.add_record("platform_send", 0);
    EXPECT_EQ(zero.format(), "no timing data");
}

TEST(WeixinDebugTiming, ManagerRecordsOnlyWhileEnabled) {
    DebugModeManager m;
    m.record_timing("a", "send", 3);
    EXPECT_TRUE(m.get_timing_trace("a").empty());
    EXPECT_EQ(m.format_timing_trace("a"), "no timing data");
    EXPECT_EQ(m.inject_debug_info("a", "Hi"), "Hi");

    m.enable("a");
    // Enabled without any records still adds a footer, whereas a disabled account gets its text
    // back unchanged.
    EXPECT_EQ(m.inject_debug_info("a", "Hi"), "Hi\n\n[Debug] no timing data");
    m.record_timing("a", "send", 3);
    EXPECT_EQ(m.get_timing_trace("a").size(), 1u);
    EXPECT_EQ(m.get_timing_trace("a")[0]["operation"], "send");
    EXPECT_EQ(m.get_debug_footer("a"), "\n\n[Debug] platform: 3.0ms");

    m.enable("a");  // enabling again keeps the trace
    EXPECT_EQ(m.get_timing_trace("a").size(), 1u);
    // The returned value is the new state, so false means the account is now off.
    EXPECT_FALSE(m.toggle("a"));  // disabling discards it
    EXPECT_TRUE(m.toggle("a"));
    EXPECT_TRUE(m.get_timing_trace("a").empty());

    m.record_timing("a", "send", 1);
    m.clear_timing_trace("a");
    EXPECT_EQ(m.format_timing_trace("a"), "no timing data");
    // Clearing drops the records but leaves the account enabled.
    EXPECT_EQ(m.get_all_enabled(), std::vector<std::string>{"a"});
}

TEST(WeixinDebugTiming, TimingContextRecordsEvenWhenTheScopeThrows) {
    DebugModeManager m;
    m.enable("a");
    // The record has to be made while the stack unwinds, since the throw skips any explicit
    // finish.
    EXPECT_THROW(
        {
            TimingContext scope(m, "a", "platform_send");
            throw std::runtime_error("boom");
        },
        std::runtime_error);
    ASSERT_EQ(m.get_timing_trace("a").size(), 1u);
    EXPECT_GE(m.get_timing_trace("a")[0]["duration_ms"].get<double>(), 0.0);
    {
        auto scope = timing_context(m, "a", "db_query");
        EXPECT_GE(scope.finish(), 0.0);
        EXPECT_EQ(scope.duration_ms(), scope.finish());  // a second finish records nothing new
    }
    // One record from the throwing scope and one from the finished scope, whose destructor adds no
    // other.
    EXPECT_EQ(m.get_timing_trace("a").size(), 2u);
}

TEST(WeixinDebugTiming, PipelineStagesNeedABeginAndDebugOn) {
    test::SdkLogCapture log;
    DebugModeManager m;
    MessagePipelineTracer off(m, "a", "m1");
    // With the account off, both calls leave no duration behind.
    off.stage_begin("parse");
    off.stage_end("parse");
    EXPECT_FALSE(off.get_stage_duration("parse"));

    m.enable("a");
    MessagePipelineTracer tracer(m, "a", "m1");
    // An end without a begin is logged and otherwise ignored, so no made-up duration enters the
    // trace.
    tracer.stage_end("parse");
    EXPECT_TRUE(log.contains("Stage 'parse' ended without begin for message m1"));
    EXPECT_TRUE(m.get_timing_trace("a").empty());

    tracer.stage_begin("parse");
    tracer.stage_end("parse");
    const double first = *tracer.get_stage_duration("parse");
    tracer.stage_end("parse");  // measured again from the same begin
    // Both measurements share one begin, so the later one cannot be shorter.
    EXPECT_GE(*tracer.get_stage_duration("parse"), first);
    // The trace gains a record at each end, while the tracer keeps just the latest duration per
    // stage name: two records, one duration.
    EXPECT_EQ(m.get_timing_trace("a").size(), 2u);
    EXPECT_EQ(tracer.get_all_durations().size(), 1u);
    tracer.clear();
    EXPECT_TRUE(tracer.get_all_durations().empty());
}

// The switch is process-wide: the test sets the state it starts from and restores the level it found,
// so it passes whatever ran before it in the same process.
TEST(WeixinDebugMode, ProcessSwitchSetsTheLibraryLevel) {
    auto& mode = DebugMode::instance();
    // Must be read before the switch is used, because toggling overwrites the level.
    const auto previous = sdk_log_level();
    mode.set(false);
    // Starts from a level that neither state of the switch sets, so the later check can tell
    // "info" from a restored level.
    set_sdk_log_level(spdlog::level::warn);
    EXPECT_FALSE(is_debug());
    EXPECT_TRUE(mode.toggle());
    EXPECT_TRUE(is_debug());
    EXPECT_EQ(sdk_log_level(), spdlog::level::debug);
    EXPECT_FALSE(mode.toggle());
    EXPECT_EQ(sdk_log_level(), spdlog::level::info);  // not back to warnings
    EXPECT_TRUE(mode.set(true));
    EXPECT_FALSE(mode.set(false));
    EXPECT_FALSE(is_debug());
    set_sdk_log_level(previous);
}

}  // namespace
}  // namespace tovalin::weixin
