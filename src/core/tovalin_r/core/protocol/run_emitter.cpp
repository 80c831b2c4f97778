/*
 * Builds the payload of each kind of run event and passes it to the adapter together with the run
 * and thread ids fixed at construction. The operations fill an ordered object, so the order of the
 * assignments is the order of the keys in the record. They change no state: keeping starts,
 * contents and ends in sequence, and reusing the same message or call id across them, is up to the
 * producer.
 */
#include "core/tovalin_r/core/protocol/run_emitter.h"

#include <stdexcept>
#include <utility>

namespace tovalin::agent {

RunEmitter::RunEmitter(std::string run_id, std::string thread_id, std::shared_ptr<const ProtocolAdapter> adapter)
    : run_id_(std::move(run_id)), thread_id_(std::move(thread_id)), adapter_(std::move(adapter)) {
    // Tests the member, since the parameter has been moved from by now. With this check make can
    // dereference the adapter freely.
    if (!adapter_) throw std::invalid_argument("RunEmitter needs a protocol adapter");
}

// The one way to the adapter for all operations, so the run and thread ids need not be repeated in
// them.
Event RunEmitter::make(PhaseSignalType signal, const Json& payload) const {
    return adapter_->translate(signal, run_id_, thread_id_, payload);
}

Event RunEmitter::run_started(std::string_view input_text) const {
    // The double braces form an object with one pair, such as {"inputText": "hi"}, not an array.
    return make(PhaseSignalType::RUN_STARTED, {{"inputText", std::string(input_text)}});
}

Event RunEmitter::run_finished(std::string_view output_text, AgentFinishReason reason, std::optional<Json> usage,
                               std::optional<std::int64_t> context_tokens) const {
    Json payload = Json::object();
    payload["outputText"] = std::string(output_text);
    payload["reason"] = std::string(to_string(reason));
    // RunAccumulator treats this null as no usage reported, so it reaches the storage callback as
    // nullopt.
    payload["usage"] = usage ? std::move(*usage) : Json(nullptr);
    if (context_tokens) payload["contextTokens"] = *context_tokens;
    return make(PhaseSignalType::RUN_FINISHED, payload);
}

Event RunEmitter::run_error(std::string_view message) const {
    // PersistenceSink drops the run on this event and ignores what follows under the same run id.
    return make(PhaseSignalType::RUN_ERROR, {{"message", std::string(message)}});
}

Event RunEmitter::intent_recognized(std::string_view mode, std::string_view task) const {
    Json payload = Json::object();
    payload["mode"] = std::string(mode);
    payload["task"] = std::string(task);
    return make(PhaseSignalType::INTENT_RECOGNIZED, payload);
}

Event RunEmitter::plan_generated(std::string_view goal, const Json& steps, bool replan, const Json& extra) const {
    Json payload = Json::object();
    payload["goal"] = std::string(goal);
    // Anything that is not an array becomes an empty one, so consumers can iterate over `steps`
    // unchecked.
    payload["steps"] = steps.is_array() ? steps : Json::array();
    if (replan) payload["replan"] = true;
    if (extra.is_object()) {
        // Copied last, so an extra key named `goal`, `steps` or `replan` replaces the value set
        // above while keeping its place.
        for (const auto& [key, value] : extra.items()) payload[key] = value;
    }
    return make(PhaseSignalType::PLAN_GENERATED, payload);
}

Event RunEmitter::step_started(std::int64_t step, std::string_view name) const {
    Json payload = Json::object();
    payload["step"] = step;
    payload["name"] = std::string(name);
    return make(PhaseSignalType::STEP_STARTED, payload);
}

Event RunEmitter::step_finished(std::int64_t step, StepStatus status) const {
    Json payload = Json::object();
    payload["step"] = step;
    payload["status"] = std::string(to_string(status));
    return make(PhaseSignalType::STEP_FINISHED, payload);
}

Event RunEmitter::text_message_start(std::string_view message_id, std::string_view role) const {
    Json payload = Json::object();
    payload["messageId"] = std::string(message_id);
    payload["role"] = std::string(role);
    return make(PhaseSignalType::TEXT_MESSAGE_START, payload);
}

// Carries only the new piece of text. RunAccumulator appends the pieces in order of arrival and
// joins them when the end event comes.
Event RunEmitter::text_delta(std::string_view message_id, std::string_view delta) const {
    Json payload = Json::object();
    payload["messageId"] = std::string(message_id);
    payload["delta"] = std::string(delta);
    return make(PhaseSignalType::TEXT_MESSAGE_CONTENT, payload);
}

Event RunEmitter::text_message_end(std::string_view message_id) const {
    return make(PhaseSignalType::TEXT_MESSAGE_END, {{"messageId", std::string(message_id)}});
}

// The call id must be the one later given to tool_call_result: ToolTranscriptSink looks the name
// and arguments up by it when the result arrives.
Event RunEmitter::tool_call_start(std::int64_t step, std::string_view call_id, std::string_view name,
                                  const Json& args) const {
    Json payload = Json::object();
    payload["step"] = step;
    payload["toolCallId"] = std::string(call_id);
    payload["toolName"] = std::string(name);
    payload["arguments"] = args;
    return make(PhaseSignalType::TOOL_CALL_START, payload);
}

Event RunEmitter::tool_call_result(std::int64_t step, std::string_view call_id, std::string_view name,
                                   std::string_view result) const {
    Json payload = Json::object();
    payload["step"] = step;
    payload["toolCallId"] = std::string(call_id);
    payload["toolName"] = std::string(name);
    payload["result"] = std::string(result);
    return make(PhaseSignalType::TOOL_CALL_RESULT, payload);
}

Event RunEmitter::reflection_result(std::string_view decision, std::string_view reason,
                                    std::optional<std::int64_t> completed_step_id,
                                    std::optional<std::string> next_step_hint) const {
    Json payload = Json::object();
    payload["decision"] = std::string(decision);
    payload["reason"] = std::string(reason);
    // Both optional values are always written, as null when absent, so the record keeps its four
    // payload keys.
    payload["completedStepId"] = completed_step_id ? Json(*completed_step_id) : Json(nullptr);
    payload["nextStepHint"] = next_step_hint ? Json(std::move(*next_step_hint)) : Json(nullptr);
    return make(PhaseSignalType::REFLECTION_RESULT, payload);
}

Event RunEmitter::user_input_requested(std::string_view question) const {
    return make(PhaseSignalType::USER_INPUT_REQUESTED, {{"question", std::string(question)}});
}

// Each call gives a different id; take one per message and pass it to the start, every delta and
// the end.
std::string RunEmitter::new_message_id() const { return new_run_id(); }

}  // namespace tovalin::agent
