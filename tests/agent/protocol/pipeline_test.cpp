// The consumer side: folding a run into its final text, storing it only for a finished run, and the
// two chat records each tool call leaves.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tovalin_r/core/protocol/protocol.h"
#include "support/run_async.h"

namespace tovalin::agent {
namespace {

using test::run_async;

// Feeds hand-built event sequences to the sinks that consume a run and reads back what they pass
// to their callbacks. RunEmitter makes the events, feed() hands them over one at a time, and
// lambdas write into vectors or counters local to the test. All events of one emitter carry the
// same run id, so a test that needs separate runs makes separate emitters. The last tests put
// sinks behind AGUIEventPipeline and check their order, a failure in one of them, and the function
// it gives to producers.
RunEmitter emitter_for(std::string run_id = new_run_id()) {
    return RunEmitter(std::move(run_id), "s1", std::make_shared<AGUIProtocolAdapter>());
}

// Start, deltas and end share one message id, which is what ties them together: {"Hel", "lo"}
// becomes four events. It adds no RUN_STARTED or RUN_FINISHED, so callers put those around the
// result themselves.
std::vector<Event> text_message(const RunEmitter& e, std::vector<std::string> deltas) {
    const auto id = e.new_message_id();
    std::vector<Event> events{e.text_message_start(id)};
    for (auto& d : deltas) events.push_back(e.text_delta(id, d));
    events.push_back(e.text_message_end(id));
    return events;
}

// The events are taken by value so that they live in the coroutine frame across suspensions, while
// the sink is only referenced and must outlive the call. Each event is fully handled before the
// next is passed on, and an exception from handle() leaves the rest unsent.
boost::asio::awaitable<void> feed(AGUIEventSink& sink, std::vector<Event> events) {
    for (auto& event : events) co_await sink.handle(std::move(event));
}

struct Stored {
    std::string text;
    std::optional<Json> usage;
};

// A non-empty outputText decides the final text. Otherwise the non-empty messages are joined with
// a newline, so "A", "" and "B" give "A\nB" without a blank line. Trimming applies to the joined
// text: "  A" and "B  \n" join to "  A\nB  \n" and end as "A\nB", while a single message is kept
// as it came.
TEST(RunAccumulator, FinalTextIsOutputTextOrTheJoinedMessages) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> messages;
        std::string output_text;
        std::string expected;
    };
    const Case cases[] = {
        {"two messages, empty outputText", {{"Hel", "lo"}, {"world"}}, "", "Hello\nworld"},
        {"outputText wins", {{"Hello"}, {"world"}}, "Final", "Final"},
        {"empty deltas and empty messages add nothing", {{"", "A"}, {""}, {"B"}}, "", "A\nB"},
        {"the join is trimmed as a whole", {{"  A"}, {"B  \n"}}, "", "A\nB"},
        {"a single message keeps its blanks", {{"  A  "}}, "", "  A  "},
        {"nothing at all", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = emitter_for();
        RunAccumulator acc;
        for (const auto& m : c.messages) {
            for (const auto& event : text_message(e, m)) acc.consume(event);
        }
        // The end event has closed the last message, so no id may be left open before the run
        // finishes.
        EXPECT_FALSE(acc.current_message_id.has_value());
        // The final text is read only after this event, because outputText arrives with it.
        acc.consume(e.run_finished(c.output_text, AgentFinishReason::FINAL_ANSWER));
        EXPECT_EQ(acc.status, RunStatus::FINISHED);
        EXPECT_EQ(acc.final_text, c.expected);
    }
}

TEST(RunAccumulator, TakesOnlyANonEmptyUsageAndMarksErrors) {
    const auto e = emitter_for();
    RunAccumulator acc;
    // An empty object counts as no usage, so the optional stays unset instead of holding {}.
    acc.consume(e.run_finished("x", AgentFinishReason::FINAL_ANSWER, Json::object()));
    EXPECT_FALSE(acc.usage.has_value());
    // The same accumulator takes a second RUN_FINISHED here, which shows that the empty usage did
    // not block a later real one.
    acc.consume(e.run_finished("x", AgentFinishReason::FINAL_ANSWER, Json{{"total_tokens", 5}}));
    EXPECT_EQ((*acc.usage)["total_tokens"], 5);

    // A fresh accumulator, so that the ERROR status comes from this one event and not from what
    // the first one consumed.
    RunAccumulator failed;
    failed.consume(e.run_error("boom"));
    EXPECT_EQ(failed.status, RunStatus::ERROR);
}

TEST(PersistenceSink, StoresTheFinalTextAndUsageOnceTheRunFinishes) {
    std::vector<Stored> stored;
    // The lambda writes to a local by reference, so the vector has to be declared before the sink
    // and outlive it.
    PersistenceSink sink(persist_sync([&](std::string text, std::optional<Json> usage) {
        stored.push_back({std::move(text), std::move(usage)});
    }));
    const auto e = emitter_for();
    auto events = text_message(e, {"Hello"});
    events.insert(events.begin(), e.run_started("hi"));
    run_async(feed(sink, events));
    // The message is complete at this point but the run is not: the sink holds its text under one
    // open run and has not called back.
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(sink.open_runs(), 1u);

    // outputText is empty, so "Hello" can only come from the events fed in the earlier call. The
    // sink keeps its state between calls until the run finishes.
    run_async(feed(sink, {e.run_finished("", AgentFinishReason::FINAL_ANSWER, Json{{"total_tokens", 12}})}));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "Hello");
    EXPECT_EQ((*stored[0].usage)["total_tokens"], 12);
    // Finishing also drops the run's entry, so finished runs do not pile up in the sink.
    EXPECT_EQ(sink.open_runs(), 0u);
}

TEST(PersistenceSink, SkipsEmptyRunsFailedRunsAndEventsWithoutRunId) {
    int calls = 0;
    PersistenceSink sink(persist_sync_text_only([&](std::string) { ++calls; }));

    const auto empty = emitter_for();
    // This run finishes normally but has neither messages nor outputText, so there is nothing to
    // store.
    run_async(feed(sink, {empty.run_started("hi"), empty.run_finished("", AgentFinishReason::FINAL_ANSWER)}));
    EXPECT_EQ(calls, 0);

    // A failed run's closing RUN_FINISHED carries "Error: ..." text; nothing of the run is stored.
    const auto failed = emitter_for();
    auto events = text_message(failed, {"partial"});
    // The error comes before the closing RUN_FINISHED. That later event has a non-empty text and
    // would be stored if it could turn the failed run back into a finished one.
    events.push_back(failed.run_error("model down"));
    events.push_back(failed.run_finished("Error: model down", AgentFinishReason::ERROR));
    run_async(feed(sink, events));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(sink.open_runs(), 0u);

    // Text and reason would do for storing; only the missing runId makes the sink pass over this
    // event.
    Event anonymous = failed.run_finished("text", AgentFinishReason::FINAL_ANSWER);
    anonymous.erase("runId");
    run_async(feed(sink, {anonymous}));
    EXPECT_EQ(calls, 0);
}

// The accumulated text is kept per run id, so events of two runs may arrive mixed on one sink.
TEST(PersistenceSink, KeepsInterleavedRunsApart) {
    std::vector<std::string> stored;
    PersistenceSink sink(persist_text_only([&](std::string text) -> boost::asio::awaitable<void> {
        stored.push_back(std::move(text));
        // This keyword makes the lambda a coroutine; without it the body would have to return an
        // awaitable itself.
        co_return;
    }));
    const auto a = emitter_for("run-a");
    const auto b = emitter_for("run-b");
    const auto ma = a.new_message_id();
    const auto mb = b.new_message_id();
    // Run a opens its message first but run b finishes first. Texts are stored in the order of
    // finishing, hence "from b" before "from a".
    run_async(feed(sink, {a.text_message_start(ma), b.text_message_start(mb), a.text_delta(ma, "from a"),
                          b.text_delta(mb, "from b"), b.text_message_end(mb), a.text_message_end(ma),
                          b.run_finished("", AgentFinishReason::FINAL_ANSWER),
                          a.run_finished("", AgentFinishReason::FINAL_ANSWER)}));
    EXPECT_EQ(stored, (std::vector<std::string>{"from b", "from a"}));
}

// The exception passes through handle(), feed() and run_async to the caller, unlike in
// ToolTranscriptSink, which swallows it. A lone RUN_FINISHED with text is enough to reach the
// callback; no RUN_STARTED is needed.
TEST(PersistenceSink, ACallbackErrorReachesTheCaller) {
    PersistenceSink sink(persist_sync_text_only([](std::string) { throw std::runtime_error("disk full"); }));
    const auto e = emitter_for();
    EXPECT_THROW(run_async(feed(sink, {e.run_finished("x", AgentFinishReason::FINAL_ANSWER)})), std::runtime_error);
}

// One call of the transcript callback. The assistant record may carry tool_calls and the tool
// record carries tool_call_id, so both are optional.
struct Record {
    std::string role, title, content;
    std::optional<std::string> tool_call_id;
    std::optional<Json> tool_calls;
};

TEST(ToolTranscriptSink, StoresTheCallAndItsResultAsTwoRecords) {
    std::vector<Record> records;
    ToolTranscriptSink sink(transcript_persister_sync(
        [&](std::string role, std::string title, std::string content, std::optional<std::string> id,
            std::optional<Json> calls) { records.push_back({role, title, content, id, calls}); }));
    const auto e = emitter_for();
    const Json args = {{"skill_name", "pdf"}, {"request", "读取报告"}};
    // The arguments come with the start event and the output with the result event; the call id
    // "c1" joins the two.
    run_async(feed(sink, {e.tool_call_start(1, "c1", "pdf", args), e.tool_call_result(1, "c1", "pdf", R"({"ok": true})")}));

    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].role, "assistant");
    EXPECT_EQ(records[0].title, "tool_call: pdf");
    EXPECT_EQ(records[0].content, "");
    EXPECT_FALSE(records[0].tool_call_id.has_value());
    ASSERT_TRUE(records[0].tool_calls.has_value());
    // tool_calls is an array even for one call. Its arguments field is JSON text rather than a
    // nested object, with the keys in the order they were given.
    const Json& call = (*records[0].tool_calls)[0];
    EXPECT_EQ(call["id"], "c1");
    EXPECT_EQ(call["type"], "function");
    EXPECT_EQ(call["function"]["name"], "pdf");
    // Chinese text stays as it is in the JSON text of the arguments.
    EXPECT_EQ(call["function"]["arguments"], R"({"skill_name": "pdf", "request": "读取报告"})");

    EXPECT_EQ(records[1].role, "tool");
    EXPECT_EQ(records[1].title, "result: pdf");
    EXPECT_EQ(records[1].content, R"({"ok": true})");
    EXPECT_EQ(records[1].tool_call_id, "c1");
    EXPECT_FALSE(records[1].tool_calls.has_value());
    // The result settles the call, so the sink no longer holds its start.
    EXPECT_EQ(sink.pending_calls(), 0u);
}

TEST(ToolTranscriptSink, AResultWithoutItsStartStillStoresBothRecords) {
    std::vector<Record> records;
    ToolTranscriptSink sink(transcript_persister_sync(
        [&](std::string role, std::string title, std::string content, std::optional<std::string> id,
            std::optional<Json> calls) { records.push_back({role, title, content, id, calls}); }));
    const auto e = emitter_for();
    run_async(feed(sink, {e.tool_call_result(3, "c9", "search_skill", "Error: timeout")}));
    ASSERT_EQ(records.size(), 2u);
    // The arguments are known only from the start event. Without it the assistant record is still
    // written, to keep the pair complete, but has no tool_calls.
    EXPECT_FALSE(records[0].tool_calls.has_value());
    EXPECT_EQ(records[1].content, "Error: timeout");
}

TEST(ToolTranscriptSink, NonMapArgumentsKeepTheirTextAndRunEndsForgetPendingCalls) {
    std::vector<Record> records;
    ToolTranscriptSink sink(transcript_persister_sync(
        [&](std::string role, std::string title, std::string content, std::optional<std::string> id,
            std::optional<Json> calls) { records.push_back({role, title, content, id, calls}); }));
    const auto e = emitter_for();
    // The arguments are a JSON string here, not an object. Their text is stored as it is; dumping
    // it again would add quotes around it.
    run_async(feed(sink, {e.tool_call_start(1, "c1", "x", Json("raw text")), e.tool_call_result(1, "c1", "x", "r")}));
    EXPECT_EQ((*records[0].tool_calls)[0]["function"]["arguments"], "raw text");

    // A start without its result stays pending, waiting for an event that may never come.
    run_async(feed(sink, {e.tool_call_start(1, "c2", "x", Json::object())}));
    EXPECT_EQ(sink.pending_calls(), 1u);
    // The end of the run clears it, here through an error, so that abandoned calls do not collect
    // in the sink.
    run_async(feed(sink, {e.run_error("boom")}));
    EXPECT_EQ(sink.pending_calls(), 0u);
}

TEST(ToolTranscriptSink, AFailingPersisterIsOnlyAWarning) {
    int attempts = 0;
    ToolTranscriptSink sink([&](std::string, std::string, std::string, std::optional<std::string>,
                                std::optional<Json>) -> boost::asio::awaitable<void> {
        ++attempts;
        throw std::runtime_error("database locked");
        // Never reached, but it makes the lambda a coroutine, so the exception is thrown while the
        // sink awaits the call.
        co_return;
    });
    const auto e = emitter_for();
    EXPECT_NO_THROW(run_async(feed(sink, {e.tool_call_start(1, "c1", "pdf", Json::object()),
                                          e.tool_call_result(1, "c1", "pdf", "r")})));
    EXPECT_EQ(attempts, 2);  // the second record is still tried after the first failed
}

// Appends "name:TYPE" to a log shared by several sinks, so one vector shows the order across all
// of them. The log is held by reference and must outlive the sink.
class RecordingSink : public AGUIEventSink {
public:
    RecordingSink(std::vector<std::string>& log, std::string name, bool fail = false)
        : log_(log), name_(std::move(name)), fail_(fail) {}
    boost::asio::awaitable<void> handle(Event event) override {
        // Logged before the throw, so a failing sink still shows that the event reached it.
        log_.push_back(name_ + ":" + event["type"].get<std::string>());
        if (fail_) throw std::runtime_error("sink failed");
        co_return;
    }

private:
    std::vector<std::string>& log_;
    std::string name_;
    bool fail_;
};

TEST(AGUIEventPipeline, HandsEachEventToTheSinksInOrderAndStopsAtAFailingSink) {
    std::vector<std::string> log;
    AGUIEventPipeline pipeline;
    pipeline.add_sink(std::make_shared<RecordingSink>(log, "a"));
    pipeline.add_sink(std::make_shared<RecordingSink>(log, "b"));
    const auto e = emitter_for();
    run_async(pipeline.emit(e.run_started("x")));
    EXPECT_EQ(log, (std::vector<std::string>{"a:RUN_STARTED", "b:RUN_STARTED"}));

    log.clear();
    AGUIEventPipeline failing;
    failing.add_sink(std::make_shared<RecordingSink>(log, "a", true));
    failing.add_sink(std::make_shared<RecordingSink>(log, "b"));
    // The pipeline lets the exception out of emit() and does not go on to "b", so the log holds
    // only the entry of "a".
    EXPECT_THROW(run_async(failing.emit(e.run_error("x"))), std::runtime_error);
    EXPECT_EQ(log, (std::vector<std::string>{"a:RUN_ERROR"}));
}

// A producer hands its events to a RunEventSink; the pipeline's own sink feeds every sink of it, so the
// caller's persistence sink stores what the run produced.
TEST(AGUIEventPipeline, ServesAsTheRunsSink) {
    std::vector<std::string> stored;
    AGUIEventPipeline pipeline;
    pipeline.add_sink(std::make_shared<PersistenceSink>(persist_sync_text_only([&](std::string t) { stored.push_back(t); })));
    const RunEventSink sink = pipeline.as_run_sink();
    const auto e = emitter_for();
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // all it uses while suspended.
    const auto producer = [](RunEventSink to, std::vector<Event> events) -> boost::asio::awaitable<void> {
        for (auto& event : events) co_await to(std::move(event));
    };
    auto events = text_message(e, {"answer"});
    events.insert(events.begin(), e.run_started("q"));
    // With an empty outputText, "answer" can be stored only if the message events went through the
    // pipeline too, not just the last one.
    events.push_back(e.run_finished("", AgentFinishReason::FINAL_ANSWER));
    run_async(producer(sink, events));
    EXPECT_EQ(stored, (std::vector<std::string>{"answer"}));
}

}  // namespace
}  // namespace tovalin::agent
