#pragma once
// The reporter of a run: streams the model's final reply as one text message, cleans leaked tool-call
// markup out of it, recovers from an empty or unusable reply (one plain-text retry, then fixed texts),
// always closes the text message and the run, and stores the session's one-line description.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/tovalin_r/core/protocol/events.h"
#include "core/tovalin_r/core/protocol/run_emitter.h"

namespace tovalin::llm {
class LLMClient;
}

namespace tovalin::agent {

class AgentRunState;
class ContextManager;
struct SessionContext;

extern const std::string_view EMPTY_REPLY_FALLBACK;
extern const std::string_view TOOL_CALL_REPLY_FALLBACK;
extern const std::string_view PLAIN_TEXT_RETRY_INSTRUCTION;

// Text with a leading "Final Answer:" (and the blanks after it) removed.
std::string strip_final_answer_prefix(std::string_view text);

struct FinalAnswerOptions {
    Json tools = nullptr;
    std::int64_t step = 1;
    std::optional<Json> step_usage{};
    SessionContext* session_ctx = nullptr;
    // Gets the closing "assistant" block event with the final text.
    ContextManager* context_manager = nullptr;
    std::optional<std::int64_t> context_tokens{};
    const AgentRunState* state = nullptr;
};

// STEP_FINISHED(finalize), a text message with the answer, RUN_FINISHED(final_answer_generated). Never
// raises into the run, except when the run is cancelled.
boost::asio::awaitable<void> stream_and_finalize(Json messages, std::shared_ptr<llm::LLMClient> llm, RunEmitter emitter,
                                                 RunEventSink sink, FinalAnswerOptions options);

std::string to_enriched_summary(const SessionContext* session_ctx, const AgentRunState* state = nullptr);
// Stores the description as the session's in the chat store; logs and ignores any failure.
void persist_session_summary(const SessionContext* session_ctx, const AgentRunState* state = nullptr);

}  // namespace tovalin::agent
