#pragma once
// How much a skill run may go on without progress, judged one observation at a time: the limit follows
// the kind of tool (reading and searching may take longer than acting), a medium or strong signal
// clears the count, a weak one raises it by 1 and none by 2, and a search or fetch repeated with the
// same query or address counts once more. Offered beside the executor's own stall notice.

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovalin::skill {

class ProgressPolicy {
public:
    static constexpr int kObservationLimit = 4;
    static constexpr int kEffectLimit = 2;
    static constexpr int kOtherLimit = 3;
    static constexpr int kLimitCap = 12;

    // One executed call: its tool, the observation's task signal ("none", "weak", "medium", "strong")
    // and the call's arguments.
    void observe(std::string_view tool_name, std::string_view task_signal, const nlohmann::json& arguments);

    int no_progress() const { return no_progress_; }
    int limit() const { return limit_; }
    // The run has gone the limit's number of turns without progress.
    bool exhausted() const { return no_progress_ >= limit_; }

private:
    int no_progress_ = 0;
    int limit_ = kOtherLimit;
    int extra_turns_ = 0;  // earned by medium or strong signals of observation tools
    std::set<std::string> seen_;
};

}  // namespace tovalin::skill
