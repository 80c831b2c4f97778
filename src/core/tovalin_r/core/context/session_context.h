#pragma once
// The agent's in-memory picture of one chat session, built without any model call: a snapshot of the
// local environment, the session's goal, a mirror of the current plan and the history of tool calls.
// It lives as long as the agent keeps the session and is never written to disk.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/tovalin_r/core/protocol/types.h"

namespace tovalin::agent {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t GOAL_MAX_LENGTH = 200;
inline constexpr std::size_t RECENT_ACTIONS_DISPLAY = 5;
inline constexpr std::size_t RECENT_ACTIONS_INTENT = 3;

// How the environment is probed. Defaults: the per-user workspace folder, `git` found on the PATH of
// this process, 5 seconds per command.
struct ProbeOptions {
    std::filesystem::path cwd{};
    // The search path for `git`; nullopt: this process's PATH.
    std::optional<std::string> search_path{};
    std::chrono::milliseconds timeout{5000};
};

struct EnvironmentSnapshot {
    std::string cwd{};
    std::optional<std::string> git_branch{};
    std::vector<std::string> git_dirty_files{};  // at most 10 lines of `git status --porcelain`
    std::string project_type{};
    std::string os_info{};

    // The workspace folder, its git branch and uncommitted files, its project type and the machine.
    // The two git commands run as child processes without a shell, each ended after the time-out; a
    // missing git, a time-out or a failure to start ends the probing with what was found so far. Never
    // throws (a cancellation excepted) and never blocks the loop.
    static boost::asio::awaitable<EnvironmentSnapshot> capture(ProbeOptions options = {});
};

// The type of the first marker file found in `folder` ("python", "node", "rust", "go", "java", "ruby",
// "php"), or "".
std::string detect_project_type(const std::filesystem::path& folder);

// The system name and the machine type, e.g. "Linux x86_64".
std::string os_info();

struct ActionRecord {
    std::string tool_name;
    std::string skill_name{};
    std::string args_summary{};    // at most 100 characters
    std::string result_summary{};  // at most 200 characters
    bool success = true;
    double timestamp = 0.0;

    static ActionRecord from_tool_call(std::string_view tool_name, const Json& args, std::string_view result,
                                       bool success = true);
};

struct SessionContext {
    std::string session_id;
    EnvironmentSnapshot environment{};
    std::string session_goal{};
    std::vector<ActionRecord> action_history{};
    std::int64_t turn_count = 0;
    std::vector<std::string> _plan_steps{};
    std::vector<PlanStepStatus> _plan_statuses{};

    // Counts the input; the first input of this context sets the goal (trimmed, at most 200 characters).
    void update_goal(std::string_view user_msg);
    // Replaces the plan: the step texts, each "pending".
    void set_plan(std::vector<std::string> steps);
    // Marks the step at `idx` (from 0) done; an index outside the list changes nothing.
    void mark_step_done(std::int64_t idx);
    bool has_active_plan() const;
    std::size_t plan_step_count() const { return _plan_steps.size(); }
    void add_action(ActionRecord record);

    // The "## Session State" section of the system prompt.
    std::string to_prompt_section(std::string_view external_plan_section = {}) const;
    // One line: goal, skills used, actions succeeded; "Empty session" when there is nothing.
    std::string to_summary() const;
};

// `text` when it has at most `limit` characters, else its first `limit - 3` and "...".
std::string cut_with_dots(std::string_view text, std::size_t limit);

}  // namespace tovalin::agent
