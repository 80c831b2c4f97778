/*
 * Hands run events to sinks and turns them into stored records. An event enters through emit,
 * which awaits the sinks one after another. PersistenceSink keeps one RunAccumulator per open run
 * id, folds events into it and calls its callback when the run finishes. ToolTranscriptSink
 * remembers a call's start until its result arrives, then writes two records. The functions in
 * between wrap other callback shapes into the awaitable ones these sinks expect.
 */
#include "core/tovalin_r/core/protocol/pipeline.h"

#include <exception>

#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::agent {

namespace {

// The pipeline writes through a plain logger of its own: its warnings reach standard error.
std::shared_ptr<spdlog::logger> plain_log() {
    static const auto logger = get_plain_logger("core.tovalin_r.core.protocol.pipeline");
    return logger;
}

// A missing key and a value that is not text both give an empty string, so callers treat empty as
// "not there".
std::string text_of(const Event& event, const char* key) {
    const auto it = event.find(key);
    if (it == event.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Moves both ends inward past ASCII whitespace and copies what is left: "\n a b " becomes "a b",
// and text of whitespace alone becomes empty.
std::string strip(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && is_space(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

// ---- RunAccumulator -------------------------------------------------------------------------------

void RunAccumulator::consume(const Event& event) {
    const auto type = event_type(event);
    if (!type) return;
    switch (*type) {
        case AGUIEventType::TEXT_MESSAGE_START: {
            const auto it = event.find("messageId");
            current_message_id = (it != event.end() && it->is_string()) ? std::optional(it->get<std::string>())
                                                                         : std::nullopt;
            // Pieces of a message that never got its end event are dropped here, so they cannot
            // leak into the new message.
            buffer_.clear();
            break;
        }
        case AGUIEventType::TEXT_MESSAGE_CONTENT: {
            const auto it = event.find("delta");
            if (it == event.end() || it->is_null()) break;
            // A delta that is not text is kept as its JSON form, so the number 42 adds "42".
            std::string delta = it->is_string() ? it->get<std::string>() : utils::json_dumps(*it);
            if (!delta.empty()) buffer_.push_back(std::move(delta));
            break;
        }
        case AGUIEventType::TEXT_MESSAGE_END: {
            std::string text;
            for (const auto& piece : buffer_) text += piece;
            buffer_.clear();
            // Messages are joined by a newline: "Hello" and " world" in one message, then "Bye" in
            // the next, give "Hello world\nBye". A single message is kept exactly as sent;
            // stripping starts with the second, and then covers the whole joined text. An empty
            // message leaves final_text alone.
            if (!text.empty()) final_text = final_text.empty() ? text : strip(final_text + "\n" + text);
            current_message_id.reset();
            break;
        }
        case AGUIEventType::RUN_FINISHED: {
            status = RunStatus::FINISHED;
            // A non-empty `outputText` replaces whatever the messages added up to; an empty or
            // missing one keeps the joined text.
            if (auto output = text_of(event, "outputText"); !output.empty()) final_text = std::move(output);
            const auto it = event.find("usage");
            // Null and an empty object both count as no usage, which leaves the optional unset.
            if (it != event.end() && !it->is_null() && !it->empty()) usage = *it;
            break;
        }
        case AGUIEventType::RUN_ERROR:
            status = RunStatus::ERROR;
            break;
        default:
            break;
    }
}

// ---- pipeline -------------------------------------------------------------------------------------

boost::asio::awaitable<void> AGUIEventSink::handle(Event) { co_return; }

void AGUIEventPipeline::add_sink(std::shared_ptr<AGUIEventSink> sink) {
    // Null sinks are refused here because emit dereferences every entry without a check.
    if (sink) sinks_.push_back(std::move(sink));
}

boost::asio::awaitable<void> AGUIEventPipeline::emit(Event event) {
    // A copy of the list: a sink that adds a sink while handling does not see this event twice.
    const auto sinks = sinks_;
    // handle takes its event by value, so each sink works on its own copy and cannot alter what
    // the next one receives.
    for (const auto& sink : sinks) co_await sink->handle(event);
}

RunEventSink AGUIEventPipeline::as_run_sink() {
    return [this](Event event) -> boost::asio::awaitable<void> { co_await emit(std::move(event)); };
}

// ---- persistence ----------------------------------------------------------------------------------

PersistCallback persist_text_only(std::function<boost::asio::awaitable<void>(std::string)> callback) {
    // An empty function must stay an empty PersistCallback: wrapped in a lambda it would look
    // callable to the check in PersistenceSink and throw when called. The other adapters keep the
    // same rule.
    if (!callback) return nullptr;
    // The coroutine reads `callback` from the closure, so the returned PersistCallback has to live
    // until the awaitable has completed.
    return [callback = std::move(callback)](std::string text, std::optional<Json>) -> boost::asio::awaitable<void> {
        co_await callback(std::move(text));
    };
}

PersistCallback persist_sync(std::function<void(std::string, std::optional<Json>)> callback) {
    if (!callback) return nullptr;
    return [callback = std::move(callback)](std::string text, std::optional<Json> usage) -> boost::asio::awaitable<void> {
        callback(std::move(text), std::move(usage));
        co_return;
    };
}

PersistCallback persist_sync_text_only(std::function<void(std::string)> callback) {
    if (!callback) return nullptr;
    return [callback = std::move(callback)](std::string text, std::optional<Json>) -> boost::asio::awaitable<void> {
        callback(std::move(text));
        co_return;
    };
}

PersistenceSink::PersistenceSink(PersistCallback callback) : callback_(std::move(callback)) {}

boost::asio::awaitable<void> PersistenceSink::handle(Event event) {
    const std::string run_id = text_of(event, "runId");
    if (run_id.empty()) co_return;
    // Without this, a late event of a failed run would open a new accumulator, and a late
    // RUN_FINISHED could still store text.
    if (failed_runs_.count(run_id) != 0) co_return;

    auto it = runs_.find(run_id);
    // Whichever event comes first opens the run; RUN_STARTED is not required. The thread id is
    // taken from that first event.
    if (it == runs_.end()) {
        RunAccumulator acc;
        acc.run_id = run_id;
        acc.thread_id = text_of(event, "threadId");
        it = runs_.emplace(run_id, std::move(acc)).first;
    }
    // Folding comes before the type checks below, so the `outputText` and usage of RUN_FINISHED
    // are already in the accumulator when the callback gets them.
    it->second.consume(event);

    const auto type = event_type(event);
    // An event of unknown type leaves `type` empty, which equals neither value compared here, so
    // it passes through without effect.
    if (type == AGUIEventType::RUN_ERROR) {
        runs_.erase(it);
        failed_runs_.insert(run_id);
        co_return;
    }
    if (type == AGUIEventType::RUN_FINISHED) {
        // Take the run out before the callback: it is over whatever the callback does.
        RunAccumulator finished = std::move(it->second);
        runs_.erase(it);
        if (callback_ && !finished.final_text.empty()) {
            co_await callback_(std::move(finished.final_text), std::move(finished.usage));
        }
    }
}

// ---- tool transcript ------------------------------------------------------------------------------

ToolTranscriptPersister transcript_persister_sync(
    std::function<void(std::string, std::string, std::string, std::optional<std::string>, std::optional<Json>)>
        persister) {
    if (!persister) return nullptr;
    return [persister = std::move(persister)](std::string role, std::string title, std::string content,
                                              std::optional<std::string> tool_call_id,
                                              std::optional<Json> tool_calls) -> boost::asio::awaitable<void> {
        persister(std::move(role), std::move(title), std::move(content), std::move(tool_call_id),
                  std::move(tool_calls));
        co_return;
    };
}

ToolTranscriptSink::ToolTranscriptSink(ToolTranscriptPersister persister) : persister_(std::move(persister)) {}

boost::asio::awaitable<void> ToolTranscriptSink::handle(Event event) {
    const auto type = event_type(event);
    if (!type) co_return;
    if (*type == AGUIEventType::RUN_FINISHED || *type == AGUIEventType::RUN_ERROR) {
        // Calls still waiting for a result when a run ends are forgotten.
        pending_.clear();
        co_return;
    }
    if (*type == AGUIEventType::TOOL_CALL_START) {
        const auto args = event.find("arguments");
        // A second start with the same call id overwrites the first. Missing or null arguments
        // become an empty object, so the stored call still has arguments to show.
        pending_[text_of(event, "toolCallId")] = {text_of(event, "toolName"),
                                                  args != event.end() && !args->is_null() ? *args : Json::object()};
        co_return;
    }
    if (*type != AGUIEventType::TOOL_CALL_RESULT) co_return;

    const std::string call_id = text_of(event, "toolCallId");
    const std::string tool_name = text_of(event, "toolName");
    // Stays unset when no start was seen for this call id; both records are then still written,
    // the assistant one without a call list.
    std::optional<Json> tool_calls;
    if (auto it = pending_.find(call_id); it != pending_.end()) {
        // These names refer into the map entry, so the erase has to come after their last use.
        const auto& [name, args] = it->second;
        // Arguments travel as JSON text with non-ASCII kept; a value that is not a map keeps its text.
        const std::string arguments = args.is_object() ? utils::json_dumps(args)
                                      : args.is_string() ? args.get<std::string>()
                                                         : utils::json_dumps(args);
        Json call = Json::object();
        call["id"] = call_id;
        call["type"] = "function";
        call["function"] = Json::object();
        call["function"]["name"] = name;
        call["function"]["arguments"] = arguments;
        // The list holds just this one call. Its `id` equals the tool-call id given to the result
        // record below, which is what ties the two together.
        tool_calls = Json::array({call});
        pending_.erase(it);
    }
    // The call is stored before its result, and persist swallows exceptions from the persister, so
    // a failed first write does not prevent the second. The titles use the name from the result
    // event, while the call itself carries the name from the start event.
    co_await persist("assistant", "tool_call: " + tool_name, "", std::nullopt, std::move(tool_calls));
    co_await persist("tool", "result: " + tool_name, text_of(event, "result"), call_id, std::nullopt);
}

boost::asio::awaitable<void> ToolTranscriptSink::persist(std::string role, std::string title, std::string content,
                                                         std::optional<std::string> tool_call_id,
                                                         std::optional<Json> tool_calls) {
    if (!persister_) co_return;
    std::string failure;
    try {
        // role and title are copied, not moved, because the warning below still needs them.
        co_await persister_(role, title, std::move(content), std::move(tool_call_id), std::move(tool_calls));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) {
        plain_log()->warn("Failed to persist tool transcript (role={}, title={}): {}", role, title, failure);
    }
}

}  // namespace tovalin::agent
