#pragma once
// The consumer side of run events: a pipeline that hands each event to its sinks in order, the run
// accumulator that folds a run into its final text, a persistence sink that stores that text once the
// run has finished (never for a failed run), and a tool-transcript sink that stores each tool call and
// its result as two chat records.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/tovalin_r/core/protocol/events.h"

namespace tovalin::agent {

// Folds one run's events into its status, final text and usage.
struct RunAccumulator {
    std::string run_id;
    std::string thread_id;
    RunStatus status = RunStatus::RUNNING;
    std::string final_text;
    std::optional<Json> usage;
    std::optional<std::string> current_message_id;

    void consume(const Event& event);

private:
    std::vector<std::string> buffer_;
};

class AGUIEventSink {
public:
    virtual ~AGUIEventSink() = default;
    // Does nothing here; a sink overrides it. The pipeline awaits it before the next sink runs.
    virtual boost::asio::awaitable<void> handle(Event event);
};

class AGUIEventPipeline {
public:
    void add_sink(std::shared_ptr<AGUIEventSink> sink);
    // Awaits every sink's handle(event) in the order added. A sink's error leaves emit: later sinks do
    // not see that event.
    boost::asio::awaitable<void> emit(Event event);

    std::size_t sink_count() const { return sinks_.size(); }

    // A run-event sink that emits into this pipeline; the pipeline must outlive the run it is given to.
    RunEventSink as_run_sink();

private:
    std::vector<std::shared_ptr<AGUIEventSink>> sinks_;
};

// The storage callback: the final text and the run's usage (nullopt when the run reported none).
using PersistCallback = std::function<boost::asio::awaitable<void>(std::string final_text, std::optional<Json> usage)>;

// Adapters for the other shapes a caller may have: text only, and plain (not awaitable) functions.
PersistCallback persist_text_only(std::function<boost::asio::awaitable<void>(std::string final_text)> callback);
PersistCallback persist_sync(std::function<void(std::string final_text, std::optional<Json> usage)> callback);
PersistCallback persist_sync_text_only(std::function<void(std::string final_text)> callback);

class PersistenceSink : public AGUIEventSink {
public:
    explicit PersistenceSink(PersistCallback callback = nullptr);

    // Folds the event into its run; at RUN_FINISHED hands a non-empty final text to the callback
    // (whose errors are not caught). A run that reported RUN_ERROR is dropped and stores nothing.
    boost::asio::awaitable<void> handle(Event event) override;

    // Runs with an open accumulator (tests and diagnostics).
    std::size_t open_runs() const { return runs_.size(); }

private:
    PersistCallback callback_;
    std::map<std::string, RunAccumulator> runs_;
    std::set<std::string> failed_runs_;
};

// Stores one chat record: role, title, content, tool-call id and tool-call list.
using ToolTranscriptPersister =
    std::function<boost::asio::awaitable<void>(std::string role, std::string title, std::string content,
                                               std::optional<std::string> tool_call_id, std::optional<Json> tool_calls)>;

ToolTranscriptPersister transcript_persister_sync(
    std::function<void(std::string role, std::string title, std::string content,
                       std::optional<std::string> tool_call_id, std::optional<Json> tool_calls)>
        persister);

class ToolTranscriptSink : public AGUIEventSink {
public:
    explicit ToolTranscriptSink(ToolTranscriptPersister persister);

    // TOOL_CALL_START is remembered; TOOL_CALL_RESULT stores the assistant record with the call and
    // the tool record with the result. A failed write is a warning and never disturbs the run.
    boost::asio::awaitable<void> handle(Event event) override;

    std::size_t pending_calls() const { return pending_.size(); }

private:
    boost::asio::awaitable<void> persist(std::string role, std::string title, std::string content,
                                         std::optional<std::string> tool_call_id, std::optional<Json> tool_calls);

    ToolTranscriptPersister persister_;
    std::map<std::string, std::pair<std::string, Json>> pending_;
};

}  // namespace tovalin::agent
