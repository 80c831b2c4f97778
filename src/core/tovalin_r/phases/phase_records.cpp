/*
 * Turns the JSON replies of the judging model calls into typed records, and plans and steps back
 * into JSON for events. The from_json functions check that the value is an object, look keys up
 * through find and convert them with the strict or lenient readers below. A value that does not
 * fit throws std::invalid_argument through bad, and the exception leaves the whole record unread,
 * so a caller gets a complete record or none. The enum texts are defined once in to_string, and
 * the parsers search those same texts.
 */
#include "core/tovalin_r/phases/phase_records.h"

#include <cmath>
#include <stdexcept>

#include "utils/text.h"

namespace tovalin::agent {

namespace {

// Builds messages such as "steps: not a list". Being noreturn, it lets the readers end on a call
// to it without a return value.
[[noreturn]] void bad(std::string_view field, std::string_view what) {
    throw std::invalid_argument(std::string(field) + ": " + std::string(what));
}

// Treats an absent key and a null alike by answering nullptr. The pointer refers into `object`, so
// it holds only while that object lives unchanged.
const Json* find(const Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Accepts one optional sign and then digits alone: " -12 " gives -12, while "", "+-3" and "2.0"
// give nothing.
std::optional<std::int64_t> digits_to_int(std::string_view text) {
    std::string_view t = utils::trim(text);
    bool negative = false;
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // Eighteen digits reach at most 999999999999999999, which fits std::int64_t, so the
    // multiplication below cannot overflow.
    if (t.empty() || t.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Tries the integer, the float and the text form in turn; 2, 2.0 and "2" all give 2, and 2.5 is
// refused.
std::int64_t read_int(const Json& value, std::string_view field) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        double d = value.get<double>();
        // The bound lies just under 2^53 (about 9.007e15), up to which a double holds integers
        // exactly; the finite check comes first so that infinities and NaN are refused before the
        // cast.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) return static_cast<std::int64_t>(d);
        bad(field, "not an integer");
    }
    if (value.is_string()) {
        if (auto n = digits_to_int(value.get<std::string>())) return *n;
    }
    bad(field, "not an integer");
}

// Numbers other than the integers 0 and 1 fall through to the error, so 2 and the float 1.0 are
// refused.
bool read_bool(const Json& value, std::string_view field) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n == 0 || n == 1) return n == 1;
    }
    if (value.is_string()) {
        std::string t = utils::ascii_lower(utils::trim(value.get<std::string>()));
        if (t == "true" || t == "1") return true;
        if (t == "false" || t == "0") return false;
    }
    bad(field, "not a boolean");
}

std::string read_text(const Json& value, std::string_view field) {
    if (!value.is_string()) bad(field, "not a text");
    return value.get<std::string>();
}

// Fails on a missing or null key, but an empty text passes, so callers cannot take the result to
// be non-empty.
std::string required_text(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v) bad(key, "missing");
    return read_text(*v, key);
}

// Absent and null give an empty text; a present value of another type still throws instead of
// being dropped.
std::string optional_text(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    return v ? read_text(*v, key) : std::string{};
}

void require_object(const Json& value, std::string_view what) {
    if (!value.is_object()) bad(what, "not an object");
}

}  // namespace

// These spellings are also what intent_mode_from_string accepts, so changing one changes what is
// read from the model. The return after the switch covers a value outside the enumerators.
std::string_view to_string(IntentMode mode) {
    switch (mode) {
        case IntentMode::DIRECT: return "direct";
        case IntentMode::AGENTIC: return "agentic";
        case IntentMode::CONFIRM: return "confirm";
        case IntentMode::INTERRUPT: return "interrupt";
    }
    return "agentic";
}

// The comparison is exact and case-sensitive: "direct" matches, "Direct" does not.
std::optional<IntentMode> intent_mode_from_string(std::string_view text) {
    for (auto m : {IntentMode::DIRECT, IntentMode::AGENTIC, IntentMode::CONFIRM, IntentMode::INTERRUPT})
        if (to_string(m) == text) return m;
    return std::nullopt;
}

IntentResult IntentResult::from_json(const Json& value) {
    require_object(value, "intent");
    IntentResult r;
    if (const Json* m = find(value, "mode")) {
        // A mode the agent does not know is treated as a task to carry out.
        r.mode = m->is_string() ? intent_mode_from_string(m->get<std::string>()).value_or(IntentMode::AGENTIC)
                                : IntentMode::AGENTIC;
    }
    r.task = required_text(value, "task");
    r.task_summary = optional_text(value, "task_summary");
    if (const Json* s = find(value, "intent_shifted")) r.intent_shifted = read_bool(*s, "intent_shifted");
    r.ambiguity = optional_text(value, "ambiguity");
    r.clarification_question = optional_text(value, "clarification_question");
    return r;
}

// Checks types alone. Duplicate ids, or references to steps that do not exist, are accepted here,
// since one step cannot see its neighbours.
PlanStep PlanStep::from_json(const Json& value) {
    require_object(value, "step");
    PlanStep s;
    const Json* id = find(value, "step_id");
    if (!id) bad("step_id", "missing");
    s.step_id = read_int(*id, "step_id");
    s.action = required_text(value, "action");
    s.expected_output = optional_text(value, "expected_output");
    // A null or absent name leaves the optional unset, while an empty text sets it to an empty
    // string.
    if (const Json* n = find(value, "skill_name")) s.skill_name = read_text(*n, "skill_name");
    s.skill_request = optional_text(value, "skill_request");
    if (const Json* refs = find(value, "input_from")) {
        if (!refs->is_array()) bad("input_from", "not a list");
        for (const auto& ref : *refs) s.input_from.push_back(read_int(ref, "input_from"));
    }
    if (const Json* u = find(value, "requires_user_input")) s.requires_user_input = read_bool(*u, "requires_user_input");
    return s;
}

// An unset skill name is written as null, so the key is present either way. requires_user_input is
// left out here and added by to_json.
Json PlanStep::to_event_map() const {
    Json refs = Json::array();
    for (auto id : input_from) refs.push_back(id);
    return Json{{"step_id", step_id},
                {"action", action},
                {"expected_output", expected_output},
                {"skill_name", skill_name ? Json(*skill_name) : Json(nullptr)},
                {"skill_request", skill_request},
                {"input_from", refs}};
}

Json PlanStep::to_json() const {
    Json j = to_event_map();
    j["requires_user_input"] = requires_user_input;
    return j;
}

// A plan without steps is accepted and has an empty list, but one malformed step throws and so
// rejects the whole plan.
TaskPlan TaskPlan::from_json(const Json& value) {
    require_object(value, "plan");
    TaskPlan p;
    p.goal = required_text(value, "goal");
    if (const Json* steps = find(value, "steps")) {
        if (!steps->is_array()) bad("steps", "not a list");
        for (const auto& s : *steps) p.steps.push_back(PlanStep::from_json(s));
    }
    return p;
}

Json TaskPlan::to_event_payload() const {
    Json steps_json = Json::array();
    for (const auto& s : steps) steps_json.push_back(s.to_event_map());
    return Json{{"goal", goal}, {"steps", steps_json}};
}

std::string_view to_string(ReflectionDecision decision) {
    switch (decision) {
        case ReflectionDecision::CONTINUE: return "continue";
        case ReflectionDecision::IN_PROGRESS: return "in_progress";
        case ReflectionDecision::REPLAN: return "replan";
        case ReflectionDecision::FINALIZE: return "finalize";
        case ReflectionDecision::ASK_USER: return "ask_user";
    }
    return "continue";
}

std::optional<ReflectionDecision> reflection_decision_from_string(std::string_view text) {
    for (auto d : {ReflectionDecision::CONTINUE, ReflectionDecision::IN_PROGRESS, ReflectionDecision::REPLAN,
                   ReflectionDecision::FINALIZE, ReflectionDecision::ASK_USER})
        if (to_string(d) == text) return d;
    return std::nullopt;
}

// The decision has no default when read: missing, null or unknown values throw, unlike an unknown
// intent mode, which falls back.
ReflectionResult ReflectionResult::from_json(const Json& value) {
    require_object(value, "reflection");
    ReflectionResult r;
    const Json* d = find(value, "decision");
    if (!d) bad("decision", "missing");
    auto decision = reflection_decision_from_string(read_text(*d, "decision"));
    if (!decision) bad("decision", "unknown value " + d->get<std::string>());
    r.decision = *decision;
    r.reason = optional_text(value, "reason");
    if (const Json* h = find(value, "next_step_hint")) r.next_step_hint = read_text(*h, "next_step_hint");
    if (const Json* c = find(value, "completed_step_id")) {
        if (c->is_string()) {
            // "step 2" and the like: the first run of digits.
            const std::string text = c->get<std::string>();
            // For "step 12 of 30", first is 5 and last is 7, so the two characters "12" are
            // converted. When the digits run to the end, npos as the length takes the rest. A run
            // of more than 18 digits leaves the id unset.
            auto first = text.find_first_of("0123456789");
            if (first != std::string::npos) {
                auto last = text.find_first_not_of("0123456789", first);
                r.completed_step_id = digits_to_int(text.substr(first, last == std::string::npos ? last : last - first));
            }
        } else {
            r.completed_step_id = read_int(*c, "completed_step_id");
        }
    }
    r.ask_user_question = optional_text(value, "ask_user_question");
    return r;
}

}  // namespace tovalin::agent
