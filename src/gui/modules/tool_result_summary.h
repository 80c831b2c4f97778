#pragma once
// The short, readable body of a finished tool card: what an agent tool answered (its result JSON text
// with ok, status, summary, skill_name, output, error_code ..., or "Error: {message}" when the tool
// raised) turned into a few lines, and whether the card shows an error. Pure functions.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::gui {

using ordered_json = nlohmann::ordered_json;

struct ToolResultDisplay {
    std::string text;     // the summary lines joined by "\n"
    bool parsed = false;  // whether the result was JSON text
};

// `result` is normally text; anything else is shown in its Python text form.
ToolResultDisplay format_tool_result_for_display(std::string_view tool_name, const ordered_json& result);

// True for a text starting with "Error:", or a parsed object whose `ok` is exactly false or whose
// status is error, failed, blocked or timeout.
bool is_error_tool_result(const ordered_json& result, bool parsed);

// The parts, each answering lines.
bool looks_like_skill_execution_result(const ordered_json& data);
std::vector<std::string> format_skill_execution_layers(const ordered_json& data);
std::vector<std::string> extract_skill_doc_preview(std::string_view text);
std::vector<std::string> format_skill_list_preview(const ordered_json& list);
std::vector<std::string> format_dict_output_preview(const ordered_json& map);

// Trimmed, cut to `max_chars` code points, "..." appended when anything was cut.
std::string cut_text(std::string_view text, std::size_t max_chars);

}  // namespace tovalin::gui
