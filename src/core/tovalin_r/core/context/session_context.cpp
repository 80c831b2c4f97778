/*
 * Collects what a session has done so far and renders it as text for the prompt or as a one-line
 * summary. Tool calls are condensed into action records, which add_action appends in order, while
 * the goal and the plan steps are set by their own methods. to_prompt_section and to_summary only
 * read this data, so their output reflects the moment of the call. The free functions supply text
 * shortening and facts about the project folder and the operating system.
 */
#include "core/tovalin_r/core/context/session_context.h"

#include <algorithm>
#include <array>
#include <utility>

#include <sys/utsname.h>

#include "core/tovalin_r/core/context/context_files.h"
#include "utils/text.h"

namespace tovalin::agent {

namespace fs = std::filesystem;

// The dots count towards the limit: with a limit of 100, a text of 101 code points becomes 97 of
// them plus three dots. The limit must be at least 3, because the subtraction is unsigned and
// would wrap around.
std::string cut_with_dots(std::string_view text, std::size_t limit) {
    if (utils::cp_length(text) <= limit) return std::string(text);
    return utils::cp_cut(text, limit - 3) + "...";
}

std::string detect_project_type(const fs::path& folder) {
    // Python first: a repository with both a requirements file and package.json is a Python project.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kMarkers{{
        {"pyproject.toml", "python"},
        {"setup.py", "python"},
        {"requirements.txt", "python"},
        {"package.json", "node"},
        {"Cargo.toml", "rust"},
        {"go.mod", "go"},
        {"pom.xml", "java"},
        {"build.gradle", "java"},
        {"Gemfile", "ruby"},
        {"composer.json", "php"},
    }};
    // The first marker found decides, so the order of the table is a priority order. Only the
    // folder itself is searched, not its subfolders, and a path that cannot be checked counts as
    // absent.
    for (const auto& [file, type] : kMarkers) {
        std::error_code ec;
        if (fs::exists(folder / std::string(file), ec)) return std::string(type);
    }
    return {};
}

// Joins system name and machine type, for example "Linux x86_64"; a failed call gives an empty
// string.
std::string os_info() {
    struct utsname names {};
    if (::uname(&names) != 0) return {};
    return std::string(names.sysname) + " " + names.machine;
}

ActionRecord ActionRecord::from_tool_call(std::string_view tool_name, const Json& args, std::string_view result,
                                          bool success) {
    ActionRecord record;
    record.tool_name = std::string(tool_name);
    // Only execute_skill calls carry a skill name. For other tools it stays empty, which
    // to_prompt_section takes as the sign to show the tool name and to_summary as the sign to skip
    // the record.
    if (tool_name == "execute_skill" && args.is_object() && args.contains("skill_name")) {
        const auto& value = args["skill_name"];
        record.skill_name = value.is_string() ? value.get<std::string>() : value.is_null() ? "" : utils::json_dumps(value);
    }
    // A string is used as it is, since writing it as JSON would add quotes and escapes to the
    // summary.
    const std::string args_text = args.is_string() ? args.get<std::string>() : utils::json_dumps(args);
    record.args_summary = cut_with_dots(args_text, 100);
    record.result_summary = cut_with_dots(result, 200);
    record.success = success;
    record.timestamp = epoch_seconds();
    return record;
}

// The turn is counted before the test, so only the first message sets the goal; later ones just
// raise the count. An empty first message leaves the goal empty for good as far as this method
// goes.
void SessionContext::update_goal(std::string_view user_msg) {
    ++turn_count;
    if (turn_count == 1) session_goal = cut_with_dots(utils::trim(user_msg), GOAL_MAX_LENGTH);
}

// The statuses are sized before the steps are moved away, because the moved-from vector no longer
// has a reliable size. Both vectors must keep the same length, as the index of a step is also the
// index of its status.
void SessionContext::set_plan(std::vector<std::string> steps) {
    _plan_statuses.assign(steps.size(), PlanStepStatus::PENDING);
    _plan_steps = std::move(steps);
}

// An index outside the plan is ignored. The negative test comes first, since the cast would turn
// -1 into a huge number.
void SessionContext::mark_step_done(std::int64_t idx) {
    if (idx < 0 || static_cast<std::size_t>(idx) >= _plan_statuses.size()) return;
    _plan_statuses[static_cast<std::size_t>(idx)] = PlanStepStatus::DONE;
}

// Only PENDING steps count, so a plan whose remaining steps are all in progress, done or failed is
// not active.
bool SessionContext::has_active_plan() const {
    return !_plan_steps.empty() &&
           std::any_of(_plan_statuses.begin(), _plan_statuses.end(), [](auto s) { return s == PlanStepStatus::PENDING; });
}

void SessionContext::add_action(ActionRecord record) { action_history.push_back(std::move(record)); }

// Gathers lines and joins them at the end; an empty entry becomes the blank line between two
// parts. A plan text passed in replaces the stored steps entirely, so the prompt never shows two
// plans.
std::string SessionContext::to_prompt_section(std::string_view external_plan_section) const {
    std::vector<std::string> lines{"## Session State"};
    if (!environment.project_type.empty()) lines.push_back("Project type: " + environment.project_type);
    if (environment.git_branch) {
        std::string line = "Git branch: " + *environment.git_branch;
        if (!environment.git_dirty_files.empty()) {
            line += " (" + std::to_string(environment.git_dirty_files.size()) + " uncommitted changes)";
        }
        lines.push_back(std::move(line));
    }
    if (!session_goal.empty()) {
        lines.emplace_back();
        lines.push_back("Current goal: " + session_goal);
    }
    if (!external_plan_section.empty()) {
        lines.emplace_back();
        lines.emplace_back(external_plan_section);
    } else if (!_plan_steps.empty()) {
        lines.emplace_back();
        lines.emplace_back("Task plan:");
        for (std::size_t i = 0; i < _plan_steps.size(); ++i) {
            std::string_view marker = "[ ]";
            if (i < _plan_statuses.size()) {
                switch (_plan_statuses[i]) {
                    case PlanStepStatus::IN_PROGRESS: marker = "[~]"; break;
                    case PlanStepStatus::DONE: marker = "[x]"; break;
                    case PlanStepStatus::FAILED: marker = "[!]"; break;
                    case PlanStepStatus::PENDING: break;
                }
            }
            lines.push_back("  " + std::string(marker) + " " + _plan_steps[i]);
        }
    }
    if (!action_history.empty()) {
        lines.emplace_back();
        lines.push_back("Recent actions (" + std::to_string(action_history.size()) + " total):");
        // Shows only the newest records, oldest of them first, while the heading gives the full
        // count. The comparison keeps the unsigned subtraction from wrapping when the history is
        // short.
        const std::size_t from = action_history.size() > RECENT_ACTIONS_DISPLAY ? action_history.size() - RECENT_ACTIONS_DISPLAY : 0;
        for (std::size_t i = from; i < action_history.size(); ++i) {
            const auto& a = action_history[i];
            lines.push_back("  - " + (a.skill_name.empty() ? a.tool_name : a.skill_name) + ": " +
                            (a.success ? "OK" : "FAIL") + " \xE2\x80\x94 " + utils::cp_cut(a.result_summary, 80));
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// Joins the parts that have content with " | ", for example "Fix the build | Skills: filesystem |
// Actions: 2/3 succeeded".
std::string SessionContext::to_summary() const {
    std::vector<std::string> parts;
    if (!session_goal.empty()) parts.push_back(utils::cp_cut(session_goal, 100));
    std::vector<std::string> skills;  // first seen first, so the line is the same on every call
    for (const auto& a : action_history) {
        if (!a.skill_name.empty() && std::find(skills.begin(), skills.end(), a.skill_name) == skills.end()) {
            skills.push_back(a.skill_name);
        }
    }
    if (!skills.empty()) {
        std::string line = "Skills: ";
        // Lists at most five skills, those used earliest; further ones are dropped without a mark.
        for (std::size_t i = 0; i < skills.size() && i < 5; ++i) line += (i ? ", " : "") + skills[i];
        parts.push_back(std::move(line));
    }
    if (!action_history.empty()) {
        const auto ok = std::count_if(action_history.begin(), action_history.end(), [](const auto& a) { return a.success; });
        parts.push_back("Actions: " + std::to_string(ok) + "/" + std::to_string(action_history.size()) + " succeeded");
    }
    if (parts.empty()) return "Empty session";
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " | " : "") + parts[i];
    return out;
}

}  // namespace tovalin::agent
