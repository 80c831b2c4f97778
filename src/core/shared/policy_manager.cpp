/*
 * Decides whether a tool call may run: check() first charges the call to its tool's rate limit,
 * then asks the policies in the order they were registered and stops at the first refusal. The
 * constructor sets up the limits and registers the shell policy, so that one runs before those
 * added later. The call history in rate_limits_ changes with each admitted call, so check() is not
 * a mere query: asking twice uses two places.
 */
#include "core/shared/policy_manager.h"

#include <array>

#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace {

// Searched in the lower-cased command.
constexpr std::array<std::string_view, 29> kDangerousSubstrings = {
    "rm -rf /", "rm -rf /*", "mkfs", "dd if=", ":(){ :|:& };:", "format c:", "format d:", "rd /s /q c:\\",
    "rd /s /q \\",
    "sudo rm -rf", "chmod 777", "chmod -r 777", "> /dev/sda", "mv /* ", "rm -rf ~", "rm -rf $home", "shutdown",
    "reboot", "init 0", "init 6", "del /f /s /q", "rd /s /q", "reg delete", "bcdedit", "git push --force",
    "git push -f", "drop table", "drop database", "truncate table",
};

// Searched in the command as written; "." does not cross line breaks.
const std::vector<utils::Regex>& injection_patterns() {
    // Compiled once, on the first call, and shared by later ones.
    static const std::vector<utils::Regex> patterns = [] {
        std::vector<utils::Regex> v;
        for (const char* p : {R"(\$\(curl\s)", R"(`curl\s)", R"(base64\s.*\|\s*sh)", R"(base64\s.*\|\s*bash)",
                              R"(eval\s+["'])", R"(\|\s*sh\b)", R"(\|\s*bash\b)", R"(curl.*\|\s*(sh|bash))",
                              R"(wget.*\|\s*(sh|bash))"})
            v.emplace_back(p);
        v.emplace_back(R"(\\x[0-9a-f]{2})", utils::kIgnoreCase);
        return v;
    }();
    return patterns;
}

// Gives a command of any JSON type a searchable text. A list such as ["rm -rf /"] becomes its JSON
// text, in which the pattern is still found.
std::string py_str(const nlohmann::ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return utils::json_dumps(v);
}

}  // namespace

bool block_dangerous_bash(const std::string& action_name, const nlohmann::ordered_json& args) {
    if (action_name != "bash") return true;
    std::string command;
    if (args.is_object()) {
        auto it = args.find("command");
        if (it != args.end()) command = py_str(*it);
    }
    // The substrings are written in lower case, so "rm -rf $HOME" meets its entry only after
    // lowering; a new entry with a capital letter would never match.
    const std::string lower = utils::ascii_lower(command);
    for (auto s : kDangerousSubstrings)
        if (lower.find(s) != std::string::npos) return false;
    const std::string subject = utils::to_valid_utf8(command);
    for (const auto& re : injection_patterns())
        if (re.search(subject)) return false;
    return true;
}

PolicyManager::PolicyManager(std::optional<RateLimitOverrides> rate_limit_overrides, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
    RateLimitOverrides limits = {
        {"bash", {200, 60.0}}, {"file_create", {200, 6.0}}, {"edit_file_by_lines", {200, 6.0}}, {"fetch_webpage", {200, 60.0}}};
    // An override replaces the whole pair for its tool and leaves the other defaults standing. A
    // tool in neither list has no limit.
    if (rate_limit_overrides)
        for (const auto& [tool, limit] : *rate_limit_overrides) limits[tool] = limit;
    for (const auto& [tool, limit] : limits) rate_limits_[tool] = RateLimit{limit.first, limit.second};
    register_policy(block_dangerous_bash, "block_dangerous_bash");
}

void PolicyManager::register_policy(PolicyFunc policy, std::optional<std::string> name) {
    policies_.emplace_back(name.value_or("anonymous_policy"), std::move(policy));
}

bool PolicyManager::admit(RateLimit& limit) {
    const auto now = clock_();
    // A call leaves the window once it is exactly window_secs old: with 6.0 seconds, one admitted
    // at 0 no longer counts at 6. Calls are stored in time order, so dropping from the front is
    // enough.
    const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(limit.window_secs));
    while (!limit.calls.empty() && limit.calls.front() <= now - window) limit.calls.pop_front();
    // Refused calls are not recorded, so repeated attempts do not prolong the wait. A maximum of
    // zero or less refuses every call.
    if (static_cast<int>(limit.calls.size()) >= limit.max_calls) return false;
    limit.calls.push_back(now);
    return true;
}

PolicyResult PolicyManager::check(const std::string& action_name, const nlohmann::ordered_json& args) {
    // The place is taken before the policies run, so a call they refuse still counts against the
    // limit.
    if (auto it = rate_limits_.find(action_name); it != rate_limits_.end() && !admit(it->second)) {
        return {false, "Rate limit exceeded for '" + action_name + "' (" + std::to_string(it->second.max_calls) +
                           " calls per " + utils::json_dumps(nlohmann::ordered_json(it->second.window_secs)) + "s)"};
    }
    for (const auto& [name, policy] : policies_) {
        bool ok = false;
        try {
            ok = policy(action_name, args);
        } catch (const std::exception& e) {
            // A policy that throws counts as a refusal, and its message becomes part of the
            // reason.
            return {false, "Policy '" + name + "' raised exception: " + e.what()};
        } catch (...) {
            return {false, "Policy '" + name + "' raised exception: unknown error"};
        }
        if (!ok) return {false, "Policy '" + name + "' denied action '" + action_name + "'"};
    }
    return {true, ""};
}

}  // namespace tovalin::skill
