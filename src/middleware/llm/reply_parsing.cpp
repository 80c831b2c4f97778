/*
 * Converts a provider's JSON reply into an LLMResponse and looks for tool calls in progressively
 * looser places. _build_response_from_raw reads the first choice and hands its structured calls to
 * _parse_tool_calls; only when that gives none, and the finish reason or the text hints at a call,
 * does _fallback_extract_tool_calls search content blocks, the provider's own reply and the text.
 * _sanitize_response is a separate step for a response already built, since it acts only when no
 * calls were found. Nothing is kept between calls except constants such as compiled patterns and
 * the logger.
 */
#include "middleware/llm/reply_parsing.h"

#include <algorithm>
#include <array>
#include <map>

#include "middleware/llm/tool_call_cleaning.h"
#include "utils/logger.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::llm {

using utils::kDotAll;
using utils::kIgnoreCase;
using utils::Regex;

namespace {

const std::shared_ptr<spdlog::logger>& parsing_log() {
    static const auto logger = get_logger("middleware.llm.reply_parsing");
    return logger;
}

// Throws nlohmann's parse_error on bad JSON, and on JSON nested too deep: nothing a tool takes is
// nested so deep, and such a value would exhaust the stack of whoever prints it later.
Json parse_json(std::string_view text) { return utils::json_parse_or_throw(text); }

// Turns only nlohmann's own exceptions into an empty result; anything else, such as running out of
// memory, still reaches the caller.
std::optional<Json> try_parse_json(std::string_view text) {
    try {
        return parse_json(text);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// Whether a value counts as given: not null, false, zero or empty.
bool truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary: return !v.empty();
    }
    return false;
}

// The pointer refers into `object` and is good only while that lives unchanged. A key holding JSON
// null gives a non-null pointer, so callers test the type as well. A value that is not an object
// has no members here, which spares callers a check before asking.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> non_empty_text(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
    return std::nullopt;
}

// Takes an unsigned char so that UTF-8 bytes from 0x80 up do not turn negative. Besides the blank
// and tab to CR (0x09 to 0x0d), the separator controls 0x1c to 0x1f count as space.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// Length in bytes of a Unicode white-space character (beyond ASCII) at the start of `s`, or 0.
std::size_t unicode_space_at(std::string_view s) {
    static constexpr std::array<std::string_view, 17> spaces = {
        "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
        "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u3000"};
    for (const auto sp : spaces) {
        if (s.substr(0, sp.size()) == sp) return sp.size();
    }
    for (const std::string_view sp : {std::string_view("\u202f"), std::string_view("\u205f")}) {
        if (s.substr(0, sp.size()) == sp) return sp.size();
    }
    return 0;
}

std::size_t unicode_space_before(std::string_view s) {
    // The listed characters take two or three bytes in UTF-8, so only those suffix lengths are
    // tried. The match must fill the suffix: for a no-break space followed by "x", the three-byte
    // suffix yields 2, not 3, and the "x" is kept.
    for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n) {
        if (unicode_space_at(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

// White space trimmed from both ends, as models' texts mix in non-breaking and ideographic spaces.
std::string_view strip(std::string_view s) {
    // ASCII and Unicode spaces may alternate, so each pass removes one character and looks again.
    for (;;) {
        if (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        else if (const auto n = unicode_space_at(s)) s.remove_prefix(n);
        else break;
    }
    for (;;) {
        if (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        else if (const auto n = unicode_space_before(s)) s.remove_suffix(n);
        else break;
    }
    return s;
}

// A value written as text: JSON when it is JSON, else the text itself.
Json json_or_text(std::string_view text) {
    // With this, 5 becomes a number, true a boolean and Oslo a string; a value in double quotes
    // loses them, as it is valid JSON.
    const std::string_view trimmed = strip(text);
    if (auto v = try_parse_json(trimmed)) return std::move(*v);
    return std::string(trimmed);
}

// The call of one "tool_use" content block (Messages-API form): id, name, input.
ToolCall tool_use_block_call(const Json& block) {
    ToolCall call;
    call.id = non_empty_text(block, "id").value_or(generate_tool_call_id());
    if (const Json* name = member(block, "name"); name && name->is_string()) call.name = name->get<std::string>();
    if (const Json* input = member(block, "input")) {
        // Input may be an object or a string holding one. For other shapes the call is still
        // returned, with its arguments left as ToolCall initialises them.
        if (input->is_object()) {
            call.arguments = *input;
        } else if (input->is_string()) {
            auto parsed = try_parse_json(input->get_ref<const std::string&>());
            if (parsed && parsed->is_object()) call.arguments = std::move(*parsed);
        }
    }
    return call;
}

std::vector<ToolCall> tool_use_blocks(const Json& content) {
    std::vector<ToolCall> calls;
    if (!content.is_array()) return calls;
    // member answers null for a part that is not an object, so plain strings among the parts are
    // passed over.
    for (const auto& part : content) {
        const Json* type = member(part, "type");
        if (type && type->is_string() && type->get_ref<const std::string&>() == "tool_use") {
            calls.push_back(tool_use_block_call(part));
        }
    }
    return calls;
}

// The text of a content value: text as it is, a list of parts as their texts joined by "\n".
std::optional<std::string> content_text(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (content.is_array()) {
        // A list without text parts gives no content rather than an empty string, so a reply made
        // only of other blocks reads as having no text.
        if (utils::content_part_texts(content).empty()) return std::nullopt;
        return utils::content_text(content);
    }
    if (content.is_null()) return std::nullopt;
    // A provider that sends something else still has its answer shown rather than lost.
    return content.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string keys_of(const Json& object) {
    std::string out = "[";
    if (object.is_object()) {
        bool first = true;
        for (const auto& item : object.items()) {
            if (!first) out += ", ";
            out += "'" + item.key() + "'";
            first = false;
        }
    }
    return out + "]";
}

// An absent member and a JSON null are both reported as "null".
std::string_view type_name_of(const Json* value) { return value ? std::string_view(value->type_name()) : "null"; }

// ---- calls written into text ----------------------------------------------------------------------

const Regex& re_execute_skill() {
    // Built on the first call and then reused, as in the other pattern functions here; C++ makes
    // the initialisation of a local static thread-safe. The lazy group ends at the nearest closing
    // tag, and kDotAll lets a block span lines.
    static const Regex re(R"(<execute_skill>(.*?)</execute_skill>)", kDotAll | kIgnoreCase);
    return re;
}
const Regex& re_skill_name() {
    static const Regex re(R"(<skill_name>(.*?)</skill_name>)", kDotAll | kIgnoreCase);
    return re;
}
const Regex& re_parameters() {
    static const Regex re(R"(<parameters>(.*?)</parameters>)", kDotAll | kIgnoreCase);
    return re;
}
const Regex& re_tool_call_element() {
    static const Regex re(R"(<tool_call>\s*(.*?)\s*</tool_call>)", kDotAll | kIgnoreCase);
    return re;
}
const Regex& re_invoke() {
    // Group 1 is the tool name, with or without quotes and limited to word characters; group 2 is
    // the body that read_elements takes apart.
    static const Regex re(R"re(<invoke\s+name=["']?(\w+)["']?\s*>(.*?)</invoke>)re", kDotAll | kIgnoreCase);
    return re;
}
const Regex& re_invoke_parameter_open() {
    // Group 1 is the tag word and group 2 the argument name, so invoke_calls passes 2 as the key
    // group while pairing still goes by group 1.
    static const Regex re(R"re(<(parameter|arg)\s+name=["']?(\w+)["']?\s*>)re", kIgnoreCase);
    return re;
}
const Regex& re_bracket_block() {
    // The S is optional on each side separately, so [TOOL_CALLS] may be closed by [/TOOL_CALL].
    static const Regex re(R"(\[TOOL_CALLS?\]\s*(.*?)\s*\[/TOOL_CALLS?\])", kDotAll | kIgnoreCase);
    return re;
}
const Regex& re_json_call_start() {
    // Finds only the beginning of a candidate: the name key must come first in the object and have
    // a non-empty string value, so {"id": "1", "name": "f"} does not match. The pattern itself
    // contains )" and therefore needs the custom raw-string delimiter.
    static const Regex re(R"re(\{\s*"(?:name|tool|function|tool_name)"\s*:\s*"[^"]+?")re");
    return re;
}
const Regex& re_kimi_call() {
    // Reads text such as functions.get_time:0{"zone":"UTC"}, giving get_time, 0 and the object as
    // groups 1 to 3. The argument markers around the object are optional.
    static const Regex re(R"(functions\.([a-zA-Z_]\w*):(\d+)\s*(?:<\|tool_call_argument_begin\|>)?\s*)"
                          R"((\{.*?\})\s*(?:<\|tool_call_argument_end\|>)?)",
                          kDotAll);
    return re;
}

// A lazy "<open>(.*?)</close>" tried from every opening tag of a text without the closing tag reads to the
// end of the text each time: quadratic on a hostile text. No match can end after the last closing tag,
// so every reader works on the text up to there (empty when there is none), where each start succeeds
// at the nearest closing tag and the work stays linear.
std::string_view through_last(std::string_view text, const Regex& closing) {
    const auto closers = closing.find_all(text);
    return closers.empty() ? std::string_view{} : text.substr(0, closers.back().end());
}

const Regex& re_execute_skill_end() {
    static const Regex re(R"(</execute_skill>)", kIgnoreCase);
    return re;
}
const Regex& re_skill_name_end() {
    static const Regex re(R"(</skill_name>)", kIgnoreCase);
    return re;
}
const Regex& re_parameters_end() {
    static const Regex re(R"(</parameters>)", kIgnoreCase);
    return re;
}
const Regex& re_tool_call_end() {
    static const Regex re(R"(</tool_call>)", kIgnoreCase);
    return re;
}
const Regex& re_invoke_end() {
    static const Regex re(R"(</invoke>)", kIgnoreCase);
    return re;
}
const Regex& re_invoke_parameter_close() {
    static const Regex re(R"(</(parameter|arg)>)", kIgnoreCase);
    return re;
}
const Regex& re_bracket_end() {
    static const Regex re(R"(\[/TOOL_CALLS?\])", kIgnoreCase);
    return re;
}
const Regex& re_element_open() {
    static const Regex re(R"(<(\w+)>)");
    return re;
}
const Regex& re_element_close() {
    static const Regex re(R"(</(\w+)>)");
    return re;
}

using utils::ascii_lower;

// The elements "<tag ...>value</tag>" of a block, left to right, without overlap, as a lazy regex with a
// back-reference would find them: each opening tag pairs with the nearest closing tag of the same name
// (any letter case). The closing tags are indexed once, so a block full of unclosed tags costs one pass
// instead of one pass per tag. `opening` and `closing` capture the tag name in group 1; the argument's
// key is group `key_group` of `opening`. Each value is read as JSON when it is JSON, else as text.
void read_elements(std::string_view block, const Regex& opening, std::size_t key_group, const Regex& closing,
                   Json& arguments) {
    std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> closers;  // name -> (start, end)
    // find_all runs from left to right, so each list is in ascending order, as the binary search
    // below needs. Tag names are lowered here and at the lookup; the argument key keeps the case
    // it was written in.
    for (const auto& m : closing.find_all(block)) {
        closers[ascii_lower(*m.group(1))].emplace_back(m.start(), m.end());
    }
    if (closers.empty()) return;
    std::size_t consumed = 0;
    for (const auto& open : opening.find_all(block)) {
        // An opening tag inside a value already taken belongs to that value: <a><b>2</b></a> gives
        // one argument, a, with the text <b>2</b>.
        if (open.start() < consumed) continue;
        const auto it = closers.find(ascii_lower(*open.group(1)));
        if (it == closers.end()) continue;
        const auto& list = it->second;
        // Finds the first closing tag that starts at or after the end of the opening one; the zero
        // makes the search key sort before a real entry with that start. For <n>7</n>, open.end()
        // is 3 and the closing tag starts at 4, so the value is the one character between, stored
        // as the number 7.
        const auto close = std::lower_bound(list.begin(), list.end(), std::make_pair(open.end(), std::size_t{0}));
        if (close == list.end()) continue;
        // A repeated key overwrites the earlier value. Indexing by name requires `arguments` to be
        // null or an object.
        arguments[open.str(key_group)] = json_or_text(block.substr(open.end(), close->first - open.end()));
        consumed = close->second;
    }
}

// A block without a skill name gives no call, while one without parameters still does. The inner
// searches are cut with through_last again, because unclosed inner tags would cost as much as
// unclosed outer ones.
std::vector<ToolCall> execute_skill_calls(std::string_view content) {
    std::vector<ToolCall> calls;
    for (const auto& block : re_execute_skill().find_all(through_last(content, re_execute_skill_end()))) {
        const std::string_view inner = *block.group(1);
        const auto name = re_skill_name().search(through_last(inner, re_skill_name_end()));
        if (!name) continue;
        ToolCall call;
        call.id = generate_tool_call_id();
        call.name = std::string(strip(*name->group(1)));
        if (const auto params = re_parameters().search(through_last(inner, re_parameters_end()))) {
            read_elements(*params->group(1), re_element_open(), 1, re_element_close(), call.arguments);
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

// Serves both <tool_call> and [TOOL_CALLS]: group 1 of `re` must be the body, and a body counts
// only if it is one JSON object. A list of calls in brackets therefore gives nothing here, but its
// objects can still be picked up by standalone_json_calls later in the sequence.
std::vector<ToolCall> json_reader_calls(const Regex& re, const Regex& closing, std::string_view content) {
    std::vector<ToolCall> calls;
    for (const auto& m : re.find_all(through_last(content, closing))) {
        if (auto call = _try_parse_json_tool_call(*m.group(1))) calls.push_back(std::move(*call));
    }
    return calls;
}

std::vector<ToolCall> invoke_calls(std::string_view content) {
    std::vector<ToolCall> calls;
    for (const auto& m : re_invoke().find_all(through_last(content, re_invoke_end()))) {
        ToolCall call;
        call.id = generate_tool_call_id();
        call.name = m.str(1);
        read_elements(*m.group(2), re_invoke_parameter_open(), 2, re_invoke_parameter_close(), call.arguments);
        calls.push_back(std::move(call));
    }
    return calls;
}

// Standalone JSON objects. Brace counting from every candidate start would be quadratic on a hostile
// text (many starts, no closing brace), so the closing brace of every "{" is found in one pass (it is
// the same one counting would reach), and the text handed to the JSON reader is capped in total.
std::vector<ToolCall> standalone_json_calls(std::string_view content) {
    std::vector<ToolCall> calls;
    const auto starts = re_json_call_start().find_all(content);
    if (starts.empty()) return calls;
    std::vector<std::size_t> start_pos;
    start_pos.reserve(starts.size());
    // The positions are ascending, since matches come from left to right; the lookup of an opening
    // brace below relies on it.
    for (const auto& m : starts) start_pos.push_back(m.start());
    std::vector<std::size_t> close_pos(start_pos.size(), std::string_view::npos);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < content.size(); ++i) {
        // A stack pairs the braces: each "}" closes the latest open "{", and its position is kept
        // only if that brace is a candidate. In {"name":"f","arguments":{"a":1}} the brace at 30
        // closes the one at 24, which is no candidate, and the one at 31 closes 0, so the
        // candidate is 32 bytes long. Braces within quoted strings are counted too.
        if (content[i] == '{') {
            open.push_back(i);
        } else if (content[i] == '}' && !open.empty()) {
            const std::size_t o = open.back();
            open.pop_back();
            const auto it = std::lower_bound(start_pos.begin(), start_pos.end(), o);
            if (it != start_pos.end() && *it == o) close_pos[static_cast<std::size_t>(it - start_pos.begin())] = i;
        }
    }
    // Candidates can lie inside one another, so their lengths may add up to much more than the
    // text. A text of 1000 bytes allows 69536 bytes of parsing in total; the first candidate that
    // exceeds what remains ends the loop, and the calls found before it are kept.
    std::size_t budget = 4 * content.size() + 65536;
    for (std::size_t k = 0; k < start_pos.size(); ++k) {
        if (close_pos[k] == std::string_view::npos) continue;
        const std::size_t length = close_pos[k] - start_pos[k] + 1;
        if (length > budget) break;
        budget -= length;
        if (auto call = _try_parse_json_tool_call(content.substr(start_pos[k], length))) calls.push_back(std::move(*call));
    }
    return calls;
}

std::vector<ToolCall> kimi_calls(std::string_view content) {
    std::vector<ToolCall> calls;
    // The index in group 2 is not used: ids are generated, and calls keep the order of the text.
    // Arguments that are not a JSON object drop that call alone.
    for (const auto& m : re_kimi_call().find_all(content)) {
        auto args = try_parse_json(*m.group(3));
        if (!args || !args->is_object()) continue;
        ToolCall call;
        call.id = generate_tool_call_id();
        call.name = m.str(1);
        call.arguments = std::move(*args);
        calls.push_back(std::move(call));
    }
    return calls;
}

}  // namespace

// ---- arguments ------------------------------------------------------------------------------------

Json _parse_tool_args_with_repair(std::string_view args_raw) {
    // Text that is already valid is returned before a repair can touch it. It may be a list or a
    // number, so callers check for an object themselves.
    if (auto v = try_parse_json(args_raw)) return std::move(*v);

    std::string text(strip(args_raw));
    if (text.rfind('{', 0) != 0) {
        // Words before the first "{" are dropped, so args: {"a": 1} is read from its brace on.
        if (const auto brace = text.find('{'); brace != std::string::npos) text.erase(0, brace);
    }
    std::erase(text, '\r');
    text = std::string(strip(text));
    // One brace is added, and only when the text does not end in one: {"a": 1 becomes {"a": 1}.
    // Empty text turns into a lone "}" and ends in the exception below, so callers test for empty
    // arguments first.
    if (text.empty() || text.back() != '}') text += '}';
    if (auto v = try_parse_json(text)) return std::move(*v);

    // These rewrites do not know where double-quoted strings begin and end, so they wait until the
    // text has failed to parse twice. {'a': 'b',} becomes {"a":"b",} and then {"a":"b"}. A
    // single-quoted part must follow an opening bracket, comma or colon and precede a comma, colon
    // or closing bracket, which leaves the apostrophe in "it's" alone.
    static const Regex single_quoted(R"((?<=[\[{,:])\s*'([^']*?)'\s*(?=[,\]}\:]))");
    static const Regex trailing_comma(R"(,\s*})");
    text = single_quoted.sub(text, R"("\1")");
    text = trailing_comma.sub(text, "}");
    return parse_json(text);
}

// ---- structured calls -----------------------------------------------------------------------------

std::vector<ToolCall> _parse_tool_calls(const Json& raw_tool_calls) {
    std::vector<ToolCall> calls;
    if (!raw_tool_calls.is_array()) return calls;
    for (const auto& entry : raw_tool_calls) {
        const Json* function = member(entry, "function");
        // An entry without a function object is passed over silently; only an exception below is
        // logged.
        if (!function || !function->is_object()) continue;
        // The try sits inside the loop, so arguments beyond repair cost that entry alone and the
        // calls around it survive. The call is added last, so a half-filled one never reaches the
        // list.
        try {
            ToolCall call;
            if (const Json* args = member(*function, "arguments")) {
                // Blank argument text is kept away from the repair, which would throw on it and
                // lose a call that simply takes no arguments.
                if (args->is_object()) {
                    call.arguments = *args;
                } else if (args->is_string() && !strip(args->get_ref<const std::string&>()).empty()) {
                    Json repaired = _parse_tool_args_with_repair(args->get_ref<const std::string&>());
                    // The arguments of a call are a map; a model that sent a list or a number gets {}.
                    if (repaired.is_object()) call.arguments = std::move(repaired);
                }
            }
            call.id = non_empty_text(entry, "id").value_or(generate_tool_call_id());
            if (const Json* name = member(*function, "name"); name && name->is_string()) call.name = name->get<std::string>();
            calls.push_back(std::move(call));
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_WARN(parsing_log(), "Failed to parse tool_call: {}", e.what());
        }
    }
    return calls;
}

// ---- fallback -------------------------------------------------------------------------------------

std::vector<ToolCall> _fallback_extract_tool_calls(const Json& message, const Json& raw) {
    const Json* content = member(message, "content");
    if (content && content->is_array()) {
        // Blocks in the message itself settle the matter; neither the original reply nor the text
        // is then looked at.
        auto calls = tool_use_blocks(*content);
        if (!calls.empty()) return calls;
    }

    // Found before the text is read but returned last: these calls are used only if the text gives
    // none.
    std::vector<ToolCall> held_back;
    if (const Json* original = member(raw, RAW_ORIGINAL_RESPONSE_KEY)) {
        try {
            // The original may be JSON text or an already parsed value. Broken text throws here
            // and is only logged, so the search goes on with the message text.
            const Json parsed = original->is_string() ? parse_json(original->get_ref<const std::string&>()) : *original;
            if (const Json* blocks = member(parsed, "content")) held_back = tool_use_blocks(*blocks);
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_DEBUG(parsing_log(), "Fallback extraction from hidden_params failed: {}", e.what());
        }
    }

    if (content && content->is_string()) {
        const auto& text = content->get_ref<const std::string&>();
        if (looks_like_tool_call_text(text)) {
            auto calls = _parse_raw_content_tool_calls(text);
            if (!calls.empty()) {
                SPDLOG_LOGGER_INFO(parsing_log(), "Recovered {} tool calls from raw content text (Strategy 3)", calls.size());
                return calls;
            }
        }
    }
    return held_back;
}

// ---- calls in text --------------------------------------------------------------------------------

std::optional<ToolCall> _try_parse_json_tool_call(std::string_view text) {
    auto parsed = try_parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& obj = *parsed;

    std::optional<std::string> name;
    // The first key with a non-empty string wins. A value of another type is passed over, so an
    // object whose only such key is "function" with an object as its value names no tool.
    for (const std::string_view key : {"name", "tool", "function", "tool_name"}) {
        if ((name = non_empty_text(obj, key))) break;
    }
    if (!name) return std::nullopt;

    ToolCall call;
    call.name = std::move(*name);
    for (const std::string_view key : {"arguments", "parameters", "input", "tool_input"}) {
        const Json* v = member(obj, key);
        // An empty value does not settle the choice: with {"arguments": {}, "input": {"a": 1}} the
        // loop moves on to input. The first non-empty value does settle it, even when it yields no
        // object, because of the break below.
        if (!v || !truthy(*v)) continue;
        if (v->is_object()) {
            call.arguments = *v;
        } else if (v->is_string()) {
            auto args = try_parse_json(v->get_ref<const std::string&>());
            if (args && args->is_object()) call.arguments = std::move(*args);
        }
        break;
    }
    call.id = non_empty_text(obj, "id").value_or(generate_tool_call_id());
    return call;
}

// `start` must be the position of a "{". For {"a":{}} the depth runs 1, 2, 1, 0 and the text up to
// the last brace is parsed; if the depth never returns to zero there is no call.
std::optional<ToolCall> _try_parse_json_tool_call_at(std::string_view content, std::size_t start) {
    int depth = 0;
    for (std::size_t i = start; i < content.size(); ++i) {
        if (content[i] == '{') {
            ++depth;
        } else if (content[i] == '}') {
            if (--depth == 0) return _try_parse_json_tool_call(content.substr(start, i - start + 1));
        }
    }
    return std::nullopt;
}

std::vector<ToolCall> _parse_raw_content_tool_calls(std::string_view content) {
    if (content.empty()) return {};
    // `content` may be pointed at this string below, so it has to live as long as the whole
    // function.
    std::string storage;
    if (!utils::is_valid_utf8(content)) {
        storage = utils::to_valid_utf8(content);
        content = storage;
    }
    // The order decides which form wins, and forms are not mixed. The JSON inside a <tool_call>
    // element could also be found as a standalone object, so the wrapped forms are tried before
    // the bare one.
    if (auto calls = execute_skill_calls(content); !calls.empty()) return calls;
    if (auto calls = json_reader_calls(re_tool_call_element(), re_tool_call_end(), content); !calls.empty()) return calls;
    if (auto calls = invoke_calls(content); !calls.empty()) return calls;
    if (auto calls = json_reader_calls(re_bracket_block(), re_bracket_end(), content); !calls.empty()) return calls;
    if (auto calls = standalone_json_calls(content); !calls.empty()) return calls;
    return kimi_calls(content);
}

// ---- the response ---------------------------------------------------------------------------------

LLMResponse _build_response_from_raw(const Json& raw, std::optional<std::string> model) {
    LLMResponse response;
    response.model = std::move(model);
    response.raw_response = raw;

    const Json* choices = member(raw, "choices");
    if (choices && choices->is_array() && !choices->empty()) {
        const Json& choice = choices->front();
        // An empty object is used when the message is missing or of another type. Being static, it
        // outlives the pointer to it, and the reads below need no null check.
        static const Json no_message = Json::object();
        const Json* message = member(choice, "message");
        if (!message || !message->is_object()) message = &no_message;

        if (const Json* content = member(*message, "content")) response.content = content_text(*content);
        if (const Json* tool_calls = member(*message, "tool_calls")) response.tool_calls = _parse_tool_calls(*tool_calls);
        if (const Json* reason = member(choice, "finish_reason"); reason && reason->is_string()) {
            response.finish_reason = reason->get<std::string>();
        }

        // Recovery needs a sign that a call was meant, either the finish reason or markup in the
        // text; other answers skip the search. The content is left as it is even when calls are
        // recovered from it.
        const bool tool_finish = is_tool_finish(response.finish_reason);
        if (response.tool_calls.empty() &&
            (tool_finish || (response.content && looks_like_tool_call_text(*response.content)))) {
            auto recovered = _fallback_extract_tool_calls(*message, raw);
            if (!recovered.empty()) {
                SPDLOG_LOGGER_INFO(parsing_log(), "Recovered {} tool calls via fallback extraction", recovered.size());
                response.tool_calls = std::move(recovered);
            } else if (tool_finish) {
                // Only a tool finish is worth a warning, as text that merely looked like a call
                // may be an ordinary answer. Types and key names are logged, not the content.
                // Reading finish_reason here relies on is_tool_finish being false when it is
                // unset.
                SPDLOG_LOGGER_WARN(parsing_log(),
                                   "finish_reason={} but no tool_calls parsed. message.content type={}, "
                                   "message.tool_calls type={}, message attrs={}",
                                   *response.finish_reason, type_name_of(member(*message, "content")),
                                   type_name_of(member(*message, "tool_calls")), keys_of(*message));
            }
        }
    }

    // Read outside the choices branch, so a reply with no choices still reports its usage.
    if (const Json* usage = member(raw, "usage"); usage && usage->is_object()) response.usage = *usage;
    return response;
}

LLMResponse _sanitize_response(LLMResponse response) {
    // A response that has calls keeps its text as it is, markup included.
    if (response.has_tool_calls() || !response.content || response.content->empty() ||
        !looks_like_tool_call_text(*response.content)) {
        return response;
    }
    // strip returns a view, so the copy is made in the same expression, while the result of
    // sanitize_content still exists.
    const std::string cleaned(strip(sanitize_content(*response.content)));
    response.content = cleaned.empty() ? std::nullopt : std::optional<std::string>(cleaned);
    response.tool_calls.clear();
    return response;
}

}  // namespace tovalin::llm
