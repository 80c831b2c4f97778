#pragma once
// From a provider's non-streaming reply (chat-completions shape) to an LLMResponse, with the tool calls
// that did not arrive in the structured field recovered: arguments that are broken JSON, calls left in
// content blocks or in the provider's own untranslated reply, and calls a model wrote into its text.
// What cannot be recovered is cleaned out of the text so that no caller shows raw markup.
//
// Everything here reads untrusted model output: nothing throws on odd shapes (an unknown field, a
// value of an unexpected type, an empty reply), and the work stays linear in the size of the text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "middleware/llm/llm_records.h"

namespace tovalin::llm {

// The reply shape read here:
//   {"choices": [{"message": {"content": text | [parts], "tool_calls": [{"id", "function": {"name",
//     "arguments"}}]}, "finish_reason": ...}], "usage": {...},
//    "original_response": the provider's own reply, text or object (optional, see RAW_ORIGINAL_RESPONSE_KEY)}
// `model` is the client's configured model; the provider's echo of it is not used.
LLMResponse _build_response_from_raw(const Json& raw, std::optional<std::string> model);

// ToolCalls from the structured field. An entry that cannot be read is skipped (with a warning); the
// others remain.
std::vector<ToolCall> _parse_tool_calls(const Json& raw_tool_calls);

// The arguments of one call from their text, repairing common damage (a missing closing brace, text
// around the object, single-quoted values, trailing commas). Throws nlohmann::json::parse_error when
// the text stays broken.
Json _parse_tool_args_with_repair(std::string_view args_raw);

// Tool calls from non-standard places: "tool_use" content blocks of the message, then of the provider's
// own reply, then calls written into the text (which win over the provider's blocks).
std::vector<ToolCall> _fallback_extract_tool_calls(const Json& message, const Json& raw);

// Tool calls written into text, in the first of these forms that gives any: <execute_skill> blocks,
// <tool_call> elements, <invoke> elements, [TOOL_CALLS] blocks, standalone JSON objects, KIMI's
// functions.NAME:INDEX form.
std::vector<ToolCall> _parse_raw_content_tool_calls(std::string_view content);

// One call from a JSON object text, or none.
std::optional<ToolCall> _try_parse_json_tool_call(std::string_view text);

// One call from the object that starts at byte `start` of `content`, its end found by counting braces
// (quoted text is not treated specially), or none.
std::optional<ToolCall> _try_parse_json_tool_call_at(std::string_view content, std::size_t start);

// A response without tool calls whose text holds raw tool-call markup comes back with that markup
// removed (content trimmed, none when nothing is left); any other response comes back unchanged.
LLMResponse _sanitize_response(LLMResponse response);

}  // namespace tovalin::llm
