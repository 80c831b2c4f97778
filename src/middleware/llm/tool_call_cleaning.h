#pragma once
// Tool-call markup that a model wrote into its text instead of returning structured tool calls: control
// tokens, XML-like tags, bracket tags and JSON objects of several model families. One function tells
// whether a text holds such markup, the other removes it before the text is shown or stored.
//
// Model output is untrusted input to these patterns: matching is bounded (utils::Regex), and a match
// that would run away counts as no match, so a hostile text is left as it is rather than hanging.

#include <string>
#include <string_view>

#include "utils/regex.h"

namespace tovalin::llm {

// The compiled patterns, shared by every thread.
const utils::Regex& _RE_CONTROL_TOKEN();
const utils::Regex& _RE_FUNCTION_TAG();
const utils::Regex& _RE_TOOL_CALL_TAG();
const utils::Regex& _RE_BRACKET_TOOL_TAG();
const utils::Regex& _RE_XML_TOOL_TAG();
const utils::Regex& _RE_KIMI_FUNC_REF();
const utils::Regex& _RE_MISTRAL_TOOL();
const utils::Regex& _RE_QWEN_LEGACY();
const utils::Regex& _RE_TOOL_CALL_JSON();
const utils::Regex& _RE_TOOL_CALL_JSON_BLOCK();
const utils::Regex& _RE_FULL_TOOL_BLOCK();
const utils::Regex& _RE_XML_TOOL_BLOCK();
const utils::Regex& _RE_BRACKET_TOOL_BLOCK();
const utils::Regex& _RE_KIMI_FUNC_CALL();

// True when the text holds tool-call markup of any known form; false for empty text.
bool looks_like_tool_call_text(std::string_view content);

// Removes tool-call markup: whole blocks first, then single calls, then stray tags, then control
// tokens. White space around what was removed is left as it stands (callers trim if they want to).
// Empty content comes back as it came. Bytes that are not valid UTF-8 come back as U+FFFD.
std::string sanitize_content(std::string_view content);

// The chat renderer's name for sanitize_content, used on each streamed piece.
inline std::string strip_control_tokens(std::string_view content) { return sanitize_content(content); }

}  // namespace tovalin::llm
