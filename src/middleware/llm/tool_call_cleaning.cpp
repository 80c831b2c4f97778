#include "middleware/llm/tool_call_cleaning.h"

#include <array>

#include "utils/text.h"

namespace tovalin::llm {

using utils::kDotAll;
using utils::kIgnoreCase;
using utils::Regex;

namespace {

// The key sets of a JSON tool call: what names the tool, what holds its arguments.
const std::string kJsonNameKey = R"re("(?:name|tool|function|tool_name)")re";
const std::string kJsonArgsKey = R"re("(?:arguments|parameters|tool_input|input)")re";

}  // namespace

const Regex& _RE_CONTROL_TOKEN() {
    static const Regex re(R"(<\|[a-zA-Z_0-9\x{2581}]+\|>)");
    return re;
}

const Regex& _RE_FUNCTION_TAG() {
    static const Regex re(R"(</?function(?:=[a-zA-Z_]\w*)?>)");
    return re;
}

const Regex& _RE_TOOL_CALL_TAG() {
    static const Regex re(R"(</?tool_call>)");
    return re;
}

const Regex& _RE_BRACKET_TOOL_TAG() {
    static const Regex re(R"(\[/?TOOL_CALLS?\])", kIgnoreCase);
    return re;
}

const Regex& _RE_XML_TOOL_TAG() {
    static const Regex re(
        R"(</?(?:\w+:)?(?:tool_calls?|function_calls?|function|invoke|parameters?|arg|execute_skill|skill_name)\b[^>]*>)",
        kIgnoreCase);
    return re;
}

const Regex& _RE_KIMI_FUNC_REF() {
    static const Regex re(R"(functions\.[a-zA-Z_]\w*:\d+)");
    return re;
}

const Regex& _RE_MISTRAL_TOOL() {
    static const Regex re(R"(\[TOOL_CALLS\]\s*\[.*?\])", kDotAll);
    return re;
}

const Regex& _RE_QWEN_LEGACY() {
    static const Regex re("\u273fFUNCTION\u273f.*?(?:\u273fRESULT\u273f|$)", kDotAll);
    return re;
}

// {"name": "identifier", "arguments":  (the start of a call object, enough to recognise one)
const Regex& _RE_TOOL_CALL_JSON() {
    static const Regex re(R"(\{\s*)" + kJsonNameKey + R"(\s*:\s*"[a-zA-Z_]\w*"\s*,\s*)" + kJsonArgsKey + R"(\s*:)");
    return re;
}

// A whole call object: {"name": "...", then anything up to the brace that closes it. Its arguments may
// hold objects nested two levels below themselves. The runs are possessive and the alternatives start
// with different characters, so a text without the closing brace fails in linear time.
const Regex& _RE_TOOL_CALL_JSON_BLOCK() {
    static const Regex re(R"(\{\s*)" + kJsonNameKey +
                          R"(\s*:\s*"[^"]*"\s*,)"
                          R"((?:[^{}]++|\{(?:[^{}]++|\{(?:[^{}]++|\{[^{}]*+\})*+\})*+\})*+\})",
                          kDotAll);
    return re;
}

const Regex& _RE_FULL_TOOL_BLOCK() {
    static const Regex re(R"(<\|tool_calls_section_begin\|>.*?(?:<\|tool_calls_section_end\|>|$))", kDotAll);
    return re;
}

const Regex& _RE_XML_TOOL_BLOCK() {
    static const Regex re(
        R"(<(?:\w+:)?(?:tool_calls?|function_calls?|execute_skill)\b[^>]*>.*?)"
        R"((?:</(?:\w+:)?(?:tool_calls?|function_calls?|execute_skill)\s*>|$))",
        kDotAll | kIgnoreCase);
    return re;
}

const Regex& _RE_BRACKET_TOOL_BLOCK() {
    static const Regex re(R"(\[TOOL_CALLS?\].*?(?:\[/TOOL_CALLS?\]|$))", kDotAll | kIgnoreCase);
    return re;
}

const Regex& _RE_KIMI_FUNC_CALL() {
    static const Regex re(R"(functions\.[a-zA-Z_]\w*:\d+\s*(?:<\|tool_call_argument_begin\|>)?\s*)"
                          R"(\{[^{}]*(?:\{[^{}]*\}[^{}]*)*\}\s*(?:<\|tool_call_argument_end\|>)?)",
                          kDotAll);
    return re;
}

namespace {

// Patterns only match valid UTF-8; a text cut inside a character would otherwise hide its markup. The
// text is checked here once, not by each pattern again.
std::string_view valid_view(std::string_view content, std::string& storage) {
    if (utils::is_valid_utf8(content)) return content;
    storage = utils::to_valid_utf8(content);
    return storage;
}

}  // namespace

bool looks_like_tool_call_text(std::string_view content) {
    if (content.empty()) return false;
    std::string storage;
    const std::string_view text = valid_view(content, storage);
    static const std::array<const Regex*, 9> detectors = {
        &_RE_CONTROL_TOKEN(), &_RE_FUNCTION_TAG(),  &_RE_TOOL_CALL_TAG(),  &_RE_BRACKET_TOOL_TAG(), &_RE_XML_TOOL_TAG(),
        &_RE_TOOL_CALL_JSON(), &_RE_KIMI_FUNC_REF(), &_RE_MISTRAL_TOOL(), &_RE_QWEN_LEGACY(),
    };
    for (const Regex* re : detectors) {
        if (re->found_in_valid_utf8(text)) return true;
    }
    return false;
}

std::string sanitize_content(std::string_view content) {
    if (content.empty()) return std::string(content);
    std::string storage;
    std::string text(valid_view(content, storage));
    static const std::array<const Regex*, 12> removers = {
        &_RE_FULL_TOOL_BLOCK(), &_RE_XML_TOOL_BLOCK(), &_RE_BRACKET_TOOL_BLOCK(), &_RE_TOOL_CALL_JSON_BLOCK(),
        &_RE_MISTRAL_TOOL(),    &_RE_QWEN_LEGACY(),    &_RE_KIMI_FUNC_CALL(),     &_RE_FUNCTION_TAG(),
        &_RE_TOOL_CALL_TAG(),   &_RE_BRACKET_TOOL_TAG(), &_RE_XML_TOOL_TAG(),     &_RE_CONTROL_TOKEN(),
    };
    for (const Regex* re : removers) {
        // Most texts hold no markup: skip the copy that sub() makes.
        if (!re->found_in_valid_utf8(text)) continue;
        text = re->sub(text, std::string_view{});
    }
    return text;
}

}  // namespace tovalin::llm
