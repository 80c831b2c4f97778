/*
 * Turns status, kind and signal words into palette names, icon names and translated texts, and
 * reads a skill's JSON result into the panel under its steps. The functions keep no state, and
 * words they don't know get a neutral look instead of an error. The JSON helpers accept a value of
 * any type, so build_skill_result_panel() can probe a result of unknown shape step by step.
 */
#include "gui/widgets/skill_cards.h"

#include "gui/i18n/i18n.h"
#include "gui/i18n/py_format.h"
#include "utils/text.h"

namespace tovalin::gui {
namespace {

// Returns a pointer into `data`, valid only while `data` lives unchanged. A non-object gives
// nullptr just as a missing key does, but a member holding JSON null gives a non-null pointer, so
// callers test the value too.
const ordered_json* find_member(const ordered_json& data, std::string_view key) {
    if (!data.is_object()) return nullptr;
    const auto it = data.find(std::string(key));
    return it == data.end() ? nullptr : &*it;
}

bool truthy_member(const ordered_json& data, std::string_view key) {
    const auto* v = find_member(data, key);
    return v && py_truthy(*v);
}

// Names at most three files, then adds a note with the total. For five files the first three are
// named and the count passed on is 5, not the 2 left out.
std::string files_text(const ordered_json& files) {
    std::string out;
    for (std::size_t i = 0; i < files.size() && i < 3; ++i) out += (i ? ", " : "") + py_str(files[i]);
    if (files.size() > 3) out += t("chat.files_more", std::nullopt, {{"count", files.size()}});
    return out;
}

}  // namespace

ColorPair system_message_colors(std::string_view kind) {
    if (kind == "info") return {"BLUE_400", "BLUE_900"};
    if (kind == "success") return {"GREEN_400", "GREEN_900"};
    if (kind == "warning") return {"ORANGE_400", "ORANGE_900"};
    if (kind == "error") return {"RED_400", "RED_900"};
    return {"GREY_400", "GREY_900"};
}

SkillCallLook skill_call_look(std::string_view status) {
    if (status == "running") return {"hourglass_empty", "ORANGE", "ORANGE"};
    if (status == "success") return {"check_circle", "GREEN", "GREEN"};
    if (status == "error") return {"error", "RED", "RED"};
    return {"handyman", "GREY", "WHITE"};
}

std::string skill_call_title(std::string_view skill_name) { return t("chat.using_skill", std::nullopt, {{"name", std::string(skill_name)}}); }

std::optional<std::string> skill_call_result_text(std::string_view status, const std::optional<std::string>& result) {
    // An empty string counts as no result, so a success without output gets no empty box.
    if (status != "success" || !result || result->empty()) return std::nullopt;
    return utils::cp_truncate(*result, 300, "...");
}

std::optional<std::string> skill_call_error_text(std::string_view status, const std::optional<std::string>& result) {
    if (status != "error") return std::nullopt;
    // Unlike a success, a failure always has a line to show, even without a result.
    if (!result || result->empty()) return t("chat.skill_failed");
    return t("chat.skill_error", std::nullopt, {{"error", *result}});
}

std::optional<SignalBadge> signal_badge(std::string_view signal) {
    // Tested first because an empty signal would otherwise end up as the "?" badge. The word
    // "none" is a real signal and gets its own red badge.
    if (signal.empty()) return std::nullopt;
    if (signal == "strong") return SignalBadge{t("chat.signal.strong"), "GREEN_700", "GREEN_200"};
    if (signal == "medium") return SignalBadge{t("chat.signal.medium"), "BLUE_700", "BLUE_200"};
    if (signal == "weak") return SignalBadge{t("chat.signal.weak"), "GREY_700", "GREY_200"};
    if (signal == "none") return SignalBadge{t("chat.signal.none"), "RED_700", "RED_200"};
    return SignalBadge{"?", "GREY_700", "GREY_200"};
}

std::string step_status_color(std::string_view status) {
    if (status == "success") return "GREEN_400";
    if (status == "error") return "RED_400";
    if (status == "running") return "ORANGE_400";
    return "GREY_400";
}

std::string step_status_icon(std::string_view status) {
    if (status == "success") return "check_circle";
    if (status == "error") return "error";
    // "running" lands here too: it has a colour of its own in step_status_color() but shares this
    // icon with unknown words.
    return "radio_button_unchecked";
}

std::string step_summary_text(std::string_view summary) { return utils::cp_truncate(summary, 80, "..."); }

std::string steps_subtitle(std::size_t count) { return tp("chat.steps_count", static_cast<long long>(count)); }
std::string steps_final_title(std::size_t count) { return tp("chat.steps_final_title", static_cast<long long>(count)); }

// Accepts two layouts: details nested under `output`, or lying beside `execution_summary` at the
// top level. For example, {"success": true, "output": {"final_response": "ok",
// "execution_summary": {"turn_count": 3}}} gives success, the response "ok" and one stat line with
// the value 3.
SkillResultPanel build_skill_result_panel(const ordered_json& result) {
    SkillResultPanel panel;
    panel.success = truthy_member(result, "success") || truthy_member(result, "ok");

    const ordered_json* output = nullptr;
    // An `output` that is empty or not an object does not end the search: the flat layout is tried
    // next. If that fails as well, the response and the stats stay empty.
    if (const auto* out = find_member(result, "output"); out && out->is_object() && !out->empty()) {
        output = out;
    } else if (find_member(result, "execution_summary")) {
        output = &result;
    }
    if (output) {
        if (const auto* response = find_member(*output, "final_response"); response && py_truthy(*response)) {
            panel.final_response = py_str(*response);
        }
        const auto* summary = find_member(*output, "execution_summary");
        if (summary && summary->is_object() && !summary->empty()) {
            // Tested for null and not for truth, so a count of 0 is still listed.
            if (const auto* v = find_member(*summary, "turn_count"); v && !v->is_null()) {
                panel.stats.push_back(t("chat.stats.turns", std::nullopt, {{"value", py_str(*v)}}));
            }
            if (const auto* v = find_member(*summary, "tool_calls"); v && !v->is_null()) {
                panel.stats.push_back(t("chat.stats.tool_calls", std::nullopt, {{"value", py_str(*v)}}));
            }
            if (const auto* v = find_member(*summary, "primary_artifact"); v && py_truthy(*v)) {
                panel.stats.push_back(t("chat.stats.artifact", std::nullopt, {{"value", py_str(*v)}}));
            }
            // files_text() reads by index, so anything but a filled array is passed over.
            if (const auto* v = find_member(*summary, "created_files"); v && v->is_array() && !v->empty()) {
                panel.stats.push_back(t("chat.stats.created", std::nullopt, {{"files", files_text(*v)}}));
            }
            if (const auto* v = find_member(*summary, "updated_files"); v && v->is_array() && !v->empty()) {
                panel.stats.push_back(t("chat.stats.updated", std::nullopt, {{"files", files_text(*v)}}));
            }
        }
    }
    // Looks at `success` alone, at the top level: a result with `ok` true and an error text gets
    // panel.success true and the error as well.
    if (!truthy_member(result, "success")) {
        if (const auto* error = find_member(result, "error"); error && py_truthy(*error)) panel.error = py_str(*error);
    }
    return panel;
}

}  // namespace tovalin::gui
