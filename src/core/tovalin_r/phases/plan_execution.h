#pragma once
// The body of a planned run: walks the plan step by step, each stay on a step a bounded tool-calling
// loop whose calls of one reply run concurrently, tracks failures, irrelevant skills and repeated calls,
// reflects at each step boundary (stay, move on, replan, finish) and ends with the final answer or one
// of the early endings.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/tovalin_r/core/protocol/events.h"
#include "core/tovalin_r/core/protocol/run_emitter.h"
#include "core/tovalin_r/phases/run_state.h"

namespace tovalin::llm {
class LLMClient;
}

namespace tovalin::agent {

class ContextManager;
struct SessionContext;

// Runs one agent tool call; the answer is the tool result text. An exception is a failed call.
using ToolExecutor = std::function<boost::asio::awaitable<std::string>(std::string tool_name, Json args)>;

struct PlanExecutionOptions {
    std::shared_ptr<llm::LLMClient> llm{};
    ToolExecutor execute_tool{};
    Json tool_schemas = Json::array();
    SessionContext* session_ctx = nullptr;
    ContextManager* context_manager = nullptr;
    std::string user_content{};
    std::int64_t max_iter = 100;
    std::int64_t context_tokens = 0;
};

// `state` must outlive the awaited run.
boost::asio::awaitable<void> run_plan_execution(AgentRunState* state, RunEmitter emitter, RunEventSink sink,
                                                PlanExecutionOptions options);

// All system messages, then the last `keep` others; leading tool messages whose assistant call was cut
// off are dropped too, since providers refuse a tool message without its call.
Json cut_messages(const Json& messages, std::size_t keep);

// The model's text as the user sees it: empty for leaked tool-call markup; else blanks collapsed,
// sanitised and without a leading "Final Answer:".
std::string visible_text(std::string_view reply_text);

// The plan lines the context manager keeps while compacting the run's messages.
std::string plan_status_text(const AgentRunState& state);

}  // namespace tovalin::agent
