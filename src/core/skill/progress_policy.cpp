/*
 * Keeps a running count of turns without progress and the limit it is measured against, both
 * updated by each observed call. The limit follows the latest tool's category, while the extra
 * turns earned by observation tools carry over to the other categories.
 */
#include "core/skill/progress_policy.h"

#include <algorithm>

#include "core/skill/react_state.h"

namespace tovalin::skill {

namespace {

std::string text_argument(const nlohmann::json& arguments, const char* key) {
    if (!arguments.is_object()) return {};
    const auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void ProgressPolicy::observe(std::string_view tool_name, std::string_view task_signal, const nlohmann::json& arguments) {
    const std::string_view category = tool_category(tool_name);
    const int base = category == "observation" ? kObservationLimit : category == "effect" ? kEffectLimit : kOtherLimit;
    const bool progress = task_signal == "medium" || task_signal == "strong";
    // A first strong "grep" gives 4 + 1 = 5; a "bash" call after it gets 2 + 1 = 3.
    if (progress && category == "observation" && base + extra_turns_ < kLimitCap) ++extra_turns_;
    limit_ = std::min(base + extra_turns_, kLimitCap);

    if (progress) {
        no_progress_ = 0;
    } else {
        no_progress_ += task_signal == "weak" ? 1 : 2;
    }

    if (tool_name == "search_web" || tool_name == "fetch_webpage") {
        const std::string key = text_argument(arguments, tool_name == "search_web" ? "query" : "url");
        // This runs after the reset, so a repeated query with a strong signal leaves the count at
        // 1.
        if (!key.empty() && !seen_.insert(std::string(tool_name) + '\n' + key).second) ++no_progress_;
    }
}

}  // namespace tovalin::skill
