/*
 * Turns the JSON text a tool answers with into the few lines its card shows, and decides whether
 * that answer counts as an error. format_tool_result_for_display parses the text, picks a headline
 * from `summary` or the tool's name, hands `output` to one formatter chosen by tool name and
 * shape, then adds the error code or a fallback line. The formatters return vectors of lines,
 * which it joins at the end. Lookups go through member and summary_text, so a missing key or a
 * value that is not an object reads as absent. No state is kept between calls except the compiled
 * regexes of the document preview.
 */
#include "gui/modules/tool_result_summary.h"

#include <algorithm>
#include <cctype>

#include "gui/i18n/i18n.h"
#include "gui/i18n/py_format.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::gui {
namespace {

// str(data.get(key) or "").strip()
std::string summary_text(const ordered_json& data, std::string_view key) {
    if (!data.is_object()) return {};
    const auto it = data.find(std::string(key));
    // A key holding null, false, 0 or "" reads like an absent one, so callers only need to test
    // for an empty string.
    if (it == data.end() || !py_truthy(*it)) return {};
    return py_strip(py_str(*it));
}

// The pointer goes into `data`, so it is valid only while that object lives unchanged. Null means
// the key is absent or `data` is no object; a key that is present with a JSON null gives a
// non-null pointer, which callers test separately.
const ordered_json* member(const ordered_json& data, std::string_view key) {
    if (!data.is_object()) return nullptr;
    const auto it = data.find(std::string(key));
    return it == data.end() ? nullptr : &*it;
}

std::string ascii_lower(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which the bytes of non-ASCII UTF-8 text are where char is signed.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

using utils::join;

bool is_number_or_bool(const ordered_json& v) { return v.is_number() || v.is_boolean(); }

// The first `limit` entries' text forms joined with the list separator, and " ..." when the list is longer.
std::string first_names(const ordered_json& list, std::size_t limit) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < list.size() && i < limit; ++i) names.push_back(py_str(list[i]));
    // With a limit of 3, five entries give three names and " ...", while exactly three give no
    // mark.
    return join(names, t("tool_summary.name_separator")) + (list.size() > limit ? " ..." : "");
}

// The trimmed `name` texts of the objects among the first `limit` entries, empty ones left out.
std::vector<std::string> object_names(const ordered_json& list, std::size_t limit) {
    std::vector<std::string> names;
    // The limit counts the entries looked at, not the names found: with a limit of 5 and two
    // nameless objects among the first five, three names come back even if a sixth entry has one.
    for (std::size_t i = 0; i < list.size() && i < limit; ++i) {
        if (!list[i].is_object()) continue;
        std::string name = summary_text(list[i], "name");
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

std::string key_list(const ordered_json& object, std::size_t limit) {
    std::vector<std::string> keys;
    // ordered_json iterates in insertion order, so the keys appear as they stood in the tool's
    // answer.
    for (const auto& [key, value] : object.items()) {
        if (keys.size() == limit) break;
        keys.push_back(key);
    }
    return join(keys, t("tool_summary.name_separator")) + (object.size() > limit ? " ..." : "");
}

ordered_json vars(std::initializer_list<std::pair<const char*, ordered_json>> items) {
    ordered_json out = ordered_json::object();
    for (const auto& [k, v] : items) out[k] = v;
    return out;
}

}  // namespace

std::string cut_text(std::string_view text, std::size_t max_chars) {
    // Trimming comes before cutting, so surrounding whitespace neither uses up the limit nor
    // causes the dots.
    return utils::cp_truncate(py_strip(text), max_chars, "...");
}

// Accepts two shapes: a wrapper with skill_name, ok and status together, or an `output` object
// with either of the two keys an execution leaves. Only the presence of the keys counts, so a null
// value is enough.
bool looks_like_skill_execution_result(const ordered_json& data) {
    if (!data.is_object()) return false;
    if (data.contains("skill_name") && data.contains("ok") && data.contains("status")) return true;
    const ordered_json* output = member(data, "output");
    return output && output->is_object() &&
           (output->contains("execution_summary") || output->contains("final_response"));
}

// Works in two passes: the preferred keys first, in the fixed order of kPreferred and with their
// contents, then the remaining keys in the map's own order, where lists and objects are reduced to
// their sizes. The six-line limit is tested only in the second pass, so seven filled preferred
// keys give seven lines and nothing after them.
std::vector<std::string> format_dict_output_preview(const ordered_json& map) {
    std::vector<std::string> lines;
    if (!map.is_object()) return lines;
    static constexpr std::string_view kPreferred[] = {"final_response", "summary", "message", "content",
                                                      "result",         "error",   "status"};
    std::vector<std::string> shown;
    for (const auto key : kPreferred) {
        const ordered_json* value = member(map, key);
        if (!value || value->is_null()) continue;
        // Recorded before it is known whether a line results, so an empty preferred value such as
        // "result": [] stays out of the second pass too, instead of coming back as "result:
        // list[0]".
        shown.emplace_back(key);
        const std::string k(key);
        if (value->is_string()) {
            const std::string text = py_strip(value->get<std::string>());
            if (!text.empty()) lines.push_back(k + ": " + cut_text(text, 220));
        } else if (is_number_or_bool(*value)) {
            lines.push_back(k + ": " + py_str(*value));
        } else if (value->is_array() && !value->empty()) {
            std::vector<std::string> items;
            // Four items of at most 60 characters each are shown; a list of five ends in ", ...]".
            for (std::size_t i = 0; i < value->size() && i < 4; ++i) items.push_back(cut_text(py_str((*value)[i]), 60));
            lines.push_back(k + ": [" + join(items, ", ") + (value->size() > 4 ? ", ..." : "") + "]");
        } else if (value->is_object() && !value->empty()) {
            lines.push_back(k + ": {" + key_list(*value, 6) + "}");
        }
    }
    for (const auto& [key, value] : map.items()) {
        if (lines.size() >= 6) break;
        if (std::find(shown.begin(), shown.end(), key) != shown.end()) continue;
        if (value.is_string()) {
            const std::string text = py_strip(value.get<std::string>());
            if (!text.empty()) lines.push_back(key + ": " + cut_text(text, 120));
        } else if (is_number_or_bool(value)) {
            lines.push_back(key + ": " + py_str(value));
        } else if (value.is_array()) {
            lines.push_back(key + ": list[" + std::to_string(value.size()) + "]");
        } else if (value.is_object()) {
            lines.push_back(key + ": dict[" + std::to_string(value.size()) + "]");
        }
    }
    // Reached when the map has keys but none gave a line, as with {"a": null, "b": " "}: naming
    // the fields "a" and "b" still tells the reader that something came back. An empty map gives
    // no lines.
    if (lines.empty() && !map.empty()) lines.push_back(t("tool_summary.output_fields", std::nullopt, {{"fields", key_list(map, 6)}}));
    return lines;
}

// Builds the lines from the most telling to the least: skill name, final response, turn and call
// counts, artifact, files, recent steps, and last a preview of the raw output in whatever room is
// left.
std::vector<std::string> format_skill_execution_layers(const ordered_json& data) {
    std::vector<std::string> lines;
    if (const std::string name = summary_text(data, "skill_name"); !name.empty()) lines.push_back(t("tool_summary.skill", std::nullopt, {{"name", name}}));

    const ordered_json* output = member(data, "output");
    if (output && output->is_object()) {
        if (const std::string response = summary_text(*output, "final_response"); !response.empty()) {
            lines.push_back(t("tool_summary.result", std::nullopt, {{"text", cut_text(response, 220)}}));
        }
        const ordered_json* summary = member(*output, "execution_summary");
        if (summary && summary->is_object()) {
            std::vector<std::string> process;
            // Tested against null and not for truthiness, so a count of 0 is still shown.
            if (const auto* turns = member(*summary, "turn_count"); turns && !turns->is_null()) {
                process.push_back(t("tool_summary.turns", std::nullopt, {{"value", py_str(*turns)}}));
            }
            if (const auto* calls = member(*summary, "tool_calls"); calls && !calls->is_null()) {
                process.push_back(t("tool_summary.tool_calls", std::nullopt, {{"value", py_str(*calls)}}));
            }
            if (!process.empty()) lines.push_back(t("tool_summary.process", std::nullopt, {{"items", join(process, t("tool_summary.separator"))}}));
            if (const auto* artifact = member(*summary, "primary_artifact"); artifact && py_truthy(*artifact)) {
                lines.push_back(t("tool_summary.artifact", std::nullopt, {{"value", py_str(*artifact)}}));
            }
            for (const auto& [key, label] : {std::pair{"created_files", "tool_summary.created_files"}, std::pair{"updated_files", "tool_summary.updated_files"}}) {
                const auto* files = member(*summary, key);
                if (files && files->is_array() && !files->empty()) lines.push_back(t(label, std::nullopt, {{"files", first_names(*files, 3)}}));
            }
            const auto* observations = member(*summary, "recent_observations");
            if (observations && observations->is_array() && !observations->empty()) {
                lines.push_back(t("tool_summary.recent_steps"));
                // Takes the first four in list order; an entry that is no object uses up one of
                // the four places.
                for (std::size_t i = 0; i < observations->size() && i < 4; ++i) {
                    const ordered_json& obs = (*observations)[i];
                    if (!obs.is_object()) continue;
                    std::vector<std::string> parts;
                    if (auto tool = summary_text(obs, "tool"); !tool.empty()) parts.push_back(tool);
                    // exec_status wins over status, which is read only when the first is missing
                    // or blank.
                    std::string status = summary_text(obs, "exec_status");
                    if (status.empty()) status = summary_text(obs, "status");
                    if (!status.empty()) parts.push_back(status);
                    if (auto signal = summary_text(obs, "task_signal"); !signal.empty()) parts.push_back("signal=" + signal);
                    const std::string prefix = parts.empty() ? std::string("executor_step") : join(parts, " | ");
                    const std::string obs_summary = summary_text(obs, "summary");
                    // An observation with tool "grep", status "ok" and summary "3 hits" becomes "-
                    // grep | ok: 3 hits"; without any of the parts the prefix is "executor_step".
                    lines.push_back(obs_summary.empty() ? "- " + prefix : "- " + prefix + ": " + cut_text(obs_summary, 90));
                }
            }
        }
        for (const auto& line : format_dict_output_preview(*output)) {
            // The layers above add at most 11 lines (name, result, process, artifact, two file
            // lines, the steps heading and four steps), so a preview line always has room under
            // this limit of 12.
            if (lines.size() >= 12) break;
            std::string entry = t("tool_summary.output", std::nullopt, {{"line", line}});
            if (std::find(lines.begin(), lines.end(), entry) == lines.end()) lines.push_back(std::move(entry));
        }
    }
    // Happens when skill_name is blank and `output` is absent, not an object, or empty. The caller
    // therefore gets at least one line.
    if (lines.empty()) lines.push_back(t("tool_summary.skill_done"));
    return lines;
}

// Picks the name, description, first heading and required parameters out of a skill document by
// regex, without parsing its front matter. Each part is optional, and the lines keep this order
// whatever the order in the document.
std::vector<std::string> extract_skill_doc_preview(std::string_view raw) {
    std::vector<std::string> lines;
    const std::string text = py_strip(raw);
    if (text.empty()) return lines;
    static const utils::Regex name_re(R"(\nname:\s*([^\n]+))");
    static const utils::Regex desc_re(R"(\ndescription:\s*([^\n]+))");
    // Matches a top-level heading only: in "## Usage" the first # is followed by another one and
    // not by whitespace.
    static const utils::Regex title_re(R"(^#\s+(.+)$)", utils::kMultiline);
    // Captures the run of "- item" lines below "required:"; item_re then takes the text after each
    // dash. A list written on the same line, as in "required: [a, b]", does not match.
    static const utils::Regex required_re(R"(required:\s*\n((?:\s*-\s*[^\n]+\n?)*))");
    static const utils::Regex item_re(R"(-\s*([^\n]+))");

    // Both patterns start with a line break to match only at the start of a line. The added one
    // lets them also find a key on the very first line, which has none before it.
    const std::string with_break = "\n" + text;
    if (auto m = name_re.search(with_break)) {
        lines.push_back(t("chat.skill_name", std::nullopt, vars({{"name", py_strip(m->str(1))}})));
    }
    if (auto m = desc_re.search(with_break)) {
        lines.push_back(t("chat.skill_desc", std::nullopt, vars({{"desc", cut_text(m->str(1), 140)}})));
    }
    if (auto m = title_re.search(text)) {
        lines.push_back(t("chat.skill_title", std::nullopt, vars({{"title", py_strip(m->str(1))}})));
    }
    if (auto m = required_re.search(text)) {
        const std::string block = m->str(1);
        std::vector<std::string> params;
        for (const auto& item : item_re.find_all(block)) {
            std::string p = py_strip(item.str(1));
            if (!p.empty()) params.push_back(std::move(p));
        }
        if (!params.empty()) {
            // Eight parameters give the first six and " ...". Taking the minimum keeps the end
            // iterator inside the vector for shorter lists.
            std::vector<std::string> shown(params.begin(), params.begin() + std::min<std::size_t>(params.size(), 6));
            const std::string joined = join(shown, t("tool_summary.name_separator")) + (params.size() > 6 ? " ..." : "");
            lines.push_back(t("chat.required_params", std::nullopt, vars({{"params", joined}})));
        }
    }
    if (lines.empty()) lines.push_back(cut_text(text, 220));
    return lines;
}

std::vector<std::string> format_skill_list_preview(const ordered_json& list) {
    std::vector<std::string> lines;
    const std::size_t count = list.is_array() ? list.size() : 0;
    // The count line is given even for zero. The number goes in twice, once to choose the plural
    // form and once as the value to print.
    lines.push_back(tp("chat.skill_count", static_cast<long long>(count), vars({{"count", count}})));
    if (count == 0) return lines;
    const auto names = object_names(list, 8);
    if (!names.empty()) {
        lines.push_back(t("chat.skill_name", std::nullopt, vars({{"name", join(names, t("tool_summary.name_separator")) + (count > 8 ? " ..." : "")}})));
    }
    return lines;
}

// Returns early for what cannot be summarised: a result that is not text, blank text, text that is
// no JSON (all with parsed false), and JSON that is no object, such as "[1, 2]", which is shown
// raw with parsed true. From then on `output` and `error_code` point into `parsed`, which lives
// until the return.
ToolResultDisplay format_tool_result_for_display(std::string_view tool_name, const ordered_json& result) {
    if (!result.is_string()) return {py_str(result), false};
    const std::string& raw = result.get_ref<const std::string&>();
    const std::string trimmed = py_strip(raw);
    if (trimmed.empty()) return {"", false};
    const auto parsed = utils::json_parse(trimmed);
    if (!parsed) return {raw, false};
    if (!parsed->is_object()) return {raw, true};
    const ordered_json& data = *parsed;

    const std::string summary = summary_text(data, "summary");
    const ordered_json* output = member(data, "output");
    const std::string status = ascii_lower(summary_text(data, "status"));
    const ordered_json* error_code = member(data, "error_code");
    const bool has_error_code = error_code && py_truthy(*error_code);

    std::vector<std::string> lines;
    const std::string lowered = ascii_lower(summary);
    // The two stock summaries say little, so read_skill, skill_list and skill_install get the
    // chance of a better headline first. For another tool the last branch still shows them: "Skill
    // executed" then appears as it stands.
    if (!summary.empty() && lowered != "skill executed" && lowered != "skill document loaded") {
        lines.push_back(summary);
    } else if (tool_name == "read_skill") {
        const std::string name = summary_text(data, "skill_name");
        lines.push_back(name.empty() ? t("tool_summary.doc_read") : t("tool_summary.doc_read_name", std::nullopt, {{"name", name}}));
    } else if (tool_name == "skill_list") {
        lines.push_back(summary.empty() ? t("tool_summary.list_loaded") : summary);
    } else if (tool_name == "skill_install") {
        lines.push_back(summary.empty() ? t("tool_summary.install_done") : summary);
    } else if (!summary.empty()) {
        lines.push_back(summary);
    }

    auto append = [&](const std::vector<std::string>& more) { lines.insert(lines.end(), more.begin(), more.end()); };
    // The first matching branch takes the output alone, so the order matters: the tests by tool
    // name stand before those by shape, or the document text of read_skill would be shown as plain
    // text cut to 240 characters.
    if (tool_name == "read_skill" && output && output->is_string()) {
        append(extract_skill_doc_preview(output->get<std::string>()));
    } else if (tool_name == "skill_list" && output && output->is_array()) {
        append(format_skill_list_preview(*output));
    } else if (looks_like_skill_execution_result(data)) {
        append(format_skill_execution_layers(data));
    } else if (output && output->is_string()) {
        const std::string text = py_strip(output->get<std::string>());
        // Compared before cutting, so an output that merely repeats the summary is not shown
        // twice.
        if (!text.empty() && text != summary) lines.push_back(cut_text(text, 240));
    } else if (output && output->is_array() && !output->empty()) {
        const std::size_t count = output->size();
        // The first entry decides whether the list counts as named. If no usable name is found
        // among the first five after all, the plain count is shown.
        const bool named = (*output)[0].is_object() && (*output)[0].contains("name");
        const auto names = named ? object_names(*output, 5) : std::vector<std::string>{};
        if (!names.empty()) {
            lines.push_back(tp("tool_summary.items_named", static_cast<long long>(count), {{"names", join(names, t("tool_summary.name_separator")) + (count > 5 ? " ..." : "")}}));
        } else {
            lines.push_back(tp("tool_summary.items", static_cast<long long>(count)));
        }
    } else if (output && output->is_object()) {
        append(format_dict_output_preview(*output));
    }

    if (has_error_code) lines.push_back(t("chat.error_code", std::nullopt, vars({{"code", py_str(*error_code)}})));
    // An answer of {"status": "OK"} gives no line above and ends as "status=ok"; an empty object
    // ends as the general completion text.
    if (lines.empty()) {
        std::vector<std::string> parts;
        if (!status.empty()) parts.push_back("status=" + status);
        if (has_error_code) parts.push_back("error_code=" + py_str(*error_code));
        lines.push_back(parts.empty() ? t("chat.execution_complete") : join(parts, ", "));
    }
    return {join(lines, "\n"), true};
}

// With `parsed` false only the "Error:" prefix can make this true, since the JSON is not looked at
// then.
bool is_error_tool_result(const ordered_json& result, bool parsed) {
    if (result.is_string() && result.get_ref<const std::string&>().rfind("Error:", 0) == 0) return true;
    if (!result.is_string() || !parsed) return false;
    const auto data = utils::json_parse(py_strip(result.get<std::string>()));
    if (!data || !data->is_object()) return false;
    // Only a boolean false counts here, not 0 or "false". An `ok` of true does not settle the
    // matter either: {"ok": true, "status": "Failed"} is an error through its status.
    if (const auto* ok = member(*data, "ok"); ok && ok->is_boolean() && !ok->get<bool>()) return true;
    const auto* status = member(*data, "status");
    if (!status) return false;
    const std::string s = ascii_lower(py_str(*status));
    return s == "error" || s == "failed" || s == "blocked" || s == "timeout";
}

}  // namespace tovalin::gui
