#pragma once
// Anthropic's Messages API in the chat-completions shape, both ways: the request body, a whole reply
// and the stream events.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "middleware/llm/providers/provider_table.h"
#include "middleware/llm/providers/sse_parser.h"

namespace tovalin::llm::providers {

using Json = nlohmann::ordered_json;

// The Messages request for a chat-completions request: system messages joined into "system", turns
// merged so roles alternate, tool calls and results as blocks, parameters renamed or (when dropping is
// asked) left out.
Json build_anthropic_body(const Json& request, const ProviderRoute& route);

// An Anthropic Messages reply in the chat-completions shape; the reply itself is kept under
// "original_response".
Json anthropic_reply_to_chat(const Json& reply);

// Turns Anthropic stream events into chat-completion chunks (tool-call fragments indexed by call).
class AnthropicStreamTranslator {
public:
    // Zero or more chunks for one event; an "error" event throws ProviderError.
    std::vector<Json> translate(const SseEvent& event);
    bool finished() const { return finished_; }

private:
    std::string id_;
    std::string model_;
    Json usage_ = Json::object();
    std::vector<int> tool_index_of_block_;  // content block index -> tool-call index, or -1
    int tools_ = 0;
    bool finished_ = false;
};

// One chat-completion chunk holding `delta` (what the translator and a whole reply given as a stream
// are turned into).
Json chat_chunk(const std::string& id, const std::string& model, Json delta, Json finish_reason = nullptr);

}  // namespace tovalin::llm::providers
