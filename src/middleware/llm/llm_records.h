#pragma once
// The records of the LLM access layer: what the client answers (one reply, or a stream of pieces) and
// the tool calls a model asks for. Every JSON form keeps insertion order (ordered_json), because these
// maps end up in prompts, stored records and peers' requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::llm {

using Json = nlohmann::ordered_json;

// Finish reasons. Providers may send others as they are (for example "tool_use").
inline constexpr std::string_view FINISH_STOP = "stop";
inline constexpr std::string_view FINISH_TOOL_CALLS = "tool_calls";
inline constexpr std::string_view FINISH_LENGTH = "length";
inline constexpr std::string_view FINISH_CONTENT_FILTER = "content_filter";

// Whether the model stopped to call tools ("tool_use" is the Anthropic reason left untranslated).
inline bool is_tool_finish(const std::optional<std::string>& reason) {
    return reason && (*reason == FINISH_TOOL_CALLS || *reason == "tool_use");
}

// A provider reply (chat-completions shape) may keep the provider's own, untranslated reply under this
// key (text or object); tool calls that the translation lost are looked for there.
inline constexpr std::string_view RAW_ORIGINAL_RESPONSE_KEY = "original_response";

// "tc_" + the first 12 lower-case hex digits of a random UUID4: the id of a call the provider left
// without one.
std::string generate_tool_call_id();

// One tool call the model asked for.
struct ToolCall {
    std::string id;
    std::string name;            // may be empty when the provider sent none
    Json arguments = Json::object();  // always an object

    // {"id", "name", "arguments"}
    Json to_dict() const;
    // The inverse of to_dict; a missing or non-object `arguments` gives {}, a missing id a generated one.
    static ToolCall from_dict(const Json& value);

    bool operator==(const ToolCall&) const = default;
};

enum class ContentType { text, tool_call, image };
std::string_view to_string(ContentType type);              // "text", "tool_call", "image"
std::optional<ContentType> content_type_from_string(std::string_view text);

// A typed content block. Offered for callers that want one; no reply of this system fills it.
struct ContentBlock {
    ContentType type = ContentType::text;
    std::optional<std::string> content;
    std::optional<ToolCall> tool_call;
    Json metadata = Json::object();

    // {"type", "content", "tool_call", "metadata"}; absent values are null.
    Json to_dict() const;
};

// One complete reply of the LLM client.
struct LLMResponse {
    std::optional<std::string> content;
    std::vector<ContentBlock> content_blocks;
    std::vector<ToolCall> tool_calls;
    Json usage = Json::object();  // prompt_tokens, completion_tokens, total_tokens as the provider gave them
    std::optional<std::string> model;  // the client's configured model, not the provider's echo
    std::optional<std::string> finish_reason;
    Json raw_response;  // the provider's reply as received, for diagnostics

    bool has_tool_calls() const { return !tool_calls.empty(); }
    // `content`, or "" when there is none.
    std::string text() const { return content.value_or(std::string{}); }

    // {"content", "content_blocks", "tool_calls", "usage", "model", "finish_reason"}; absent values are
    // null. The raw reply is left out: it is diagnostics, not part of the answer.
    Json to_dict() const;
};

// One piece of a streamed reply. A tool call arrives whole, never as a fragment.
struct LLMStreamChunk {
    std::optional<std::string> delta_content;
    std::optional<ToolCall> delta_tool_call;
    std::optional<std::string> finish_reason;  // present on the last pieces only
    std::optional<Json> usage;

    bool is_finished() const { return finish_reason.has_value(); }
    // usage["total_tokens"] when the usage carries an integer there.
    std::optional<std::int64_t> total_tokens() const;

    // {"delta_content", "delta_tool_call", "finish_reason", "usage"}; absent values are null.
    Json to_dict() const;
};

// A chat message as a record. The system itself passes messages as plain maps in the chat-completions
// shape; this is offered for callers that prefer a record.
struct Message {
    std::string role;  // "system", "user", "assistant" or "tool"
    Json content;      // text, or a list of content-part maps
    std::optional<std::string> name;
    std::vector<ToolCall> tool_calls;
    std::optional<std::string> tool_call_id;

    // {"role", "content"} plus "name" when set, "tool_calls" when not empty, "tool_call_id" when set.
    Json to_dict() const;
};

}  // namespace tovalin::llm
