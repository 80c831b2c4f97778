#pragma once
// The looks and texts of the cards a running reply shows: notices, tool calls and skill runs with
// their step rows and result panel. Colours are palette names (theme_palette.h), icons font names
// (material_icons.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::gui {

using ordered_json = nlohmann::ordered_json;

struct ColorPair {
    std::string text;
    std::string background;
};
// info, success, warning, error, system; anything else looks like system.
ColorPair system_message_colors(std::string_view kind);

struct SkillCallLook {
    std::string icon;
    std::string color;        // icon and left border
    std::string title_color;  // the title
};
// running, success, error; anything else is a grey handyman with a white title.
SkillCallLook skill_call_look(std::string_view status);
std::string skill_call_title(std::string_view skill_name);
// The result box of a successful call: the first 300 characters, "..." when longer; nullopt when
// there is nothing to show (not a success, or no result).
std::optional<std::string> skill_call_result_text(std::string_view status, const std::optional<std::string>& result);
// The error line of a failed call: "Error: {result}", or "Execution failed" without one.
std::optional<std::string> skill_call_error_text(std::string_view status, const std::optional<std::string>& result);

struct SignalBadge {
    std::string text;
    std::string background;
    std::string color;
};
// The badge of a step's signal (strong, medium, weak, none, anything else "?"); nullopt when empty.
std::optional<SignalBadge> signal_badge(std::string_view signal);
std::string step_status_color(std::string_view status);
std::string step_status_icon(std::string_view status);
// The step summary as a row shows it: the first 80 characters, "..." when longer.
std::string step_summary_text(std::string_view summary);

// What a finished skill card shows under its steps.
struct SkillResultPanel {
    bool success = false;
    std::string final_response;      // "" when none
    std::vector<std::string> stats;  // "执行轮次: 3", ... (shown as "• " lines)
    std::string error;               // "" when none
};
SkillResultPanel build_skill_result_panel(const ordered_json& result);

// Shown before the final result: the tile's title and subtitle.
std::string steps_subtitle(std::size_t count);
std::string steps_final_title(std::size_t count);

}  // namespace tovalin::gui
