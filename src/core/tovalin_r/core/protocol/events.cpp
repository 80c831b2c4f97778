/*
 * Builds event records and reads their type back. build_event writes the type as text and
 * event_type parses that text again, so both rest on the same table behind to_string and
 * agui_event_type_from_string. The remaining helpers supply ids, timestamps, plan steps and tool
 * names for the payloads.
 */
#include "core/tovalin_r/core/protocol/events.h"

#include "utils/text.h"

namespace tovalin::agent {

std::string new_run_id() { return utils::uuid4(); }

std::string utc_now_iso() { return utils::iso8601_utc_now(); }

Event build_event(AGUIEventType type, std::string_view run_id, std::string_view thread_id, const Json& payload) {
    Event event = Json::object();
    event["type"] = std::string(to_string(type));
    event["runId"] = std::string(run_id);
    event["threadId"] = std::string(thread_id);
    event["timestamp"] = utc_now_iso();
    // Assigning a key that already exists changes its value but not its position, so a payload
    // holding `timestamp` replaces the one set above. A payload that is not an object adds
    // nothing.
    if (payload.is_object()) {
        for (const auto& [key, value] : payload.items()) event[key] = value;
    }
    return event;
}

std::optional<AGUIEventType> event_type(const Event& event) {
    if (!event.is_object()) return std::nullopt;
    const auto it = event.find("type");
    if (it == event.end() || !it->is_string()) return std::nullopt;
    return agui_event_type_from_string(it->get_ref<const std::string&>());
}

Json plan_step_map(std::int64_t step_id, std::string_view action, std::string_view expected_output,
                   const std::optional<std::string>& skill_name, std::string_view skill_request,
                   const std::vector<std::int64_t>& input_from) {
    Json step = Json::object();
    step["step_id"] = step_id;
    step["action"] = std::string(action);
    step["expected_output"] = std::string(expected_output);
    // The key is written even without a skill, as null, so a step has the same six keys either
    // way.
    step["skill_name"] = skill_name ? Json(*skill_name) : Json(nullptr);
    step["skill_request"] = std::string(skill_request);
    step["input_from"] = input_from;
    return step;
}

std::string tool_display_name(std::string_view tool_name, const Json& arguments) {
    if (tool_name != "execute_skill") return std::string(tool_name);
    if (!arguments.is_object()) return "execute_skill";
    const auto it = arguments.find("skill_name");
    if (it == arguments.end()) return "execute_skill";
    if (it->is_string()) return it->get<std::string>();
    return utils::json_dumps(*it);
}

}  // namespace tovalin::agent
