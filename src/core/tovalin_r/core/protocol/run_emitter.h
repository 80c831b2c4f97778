#pragma once
// The builder of one run's events. Bound to the run id, the session (thread) id and an adapter; every
// operation answers a new record and emits nothing itself: the producer hands the record on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/tovalin_r/core/protocol/adapter.h"

namespace tovalin::agent {

class RunEmitter {
public:
    RunEmitter(std::string run_id, std::string thread_id, std::shared_ptr<const ProtocolAdapter> adapter);

    const std::string& run_id() const { return run_id_; }
    const std::string& thread_id() const { return thread_id_; }

    Event run_started(std::string_view input_text) const;
    // `usage` is always written (null when absent); `contextTokens` only when given.
    Event run_finished(std::string_view output_text, AgentFinishReason reason, std::optional<Json> usage = std::nullopt,
                       std::optional<std::int64_t> context_tokens = std::nullopt) const;
    Event run_error(std::string_view message) const;
    Event intent_recognized(std::string_view mode, std::string_view task) const;
    // `replan` is written only when true; `extra` keys (an object) follow it.
    Event plan_generated(std::string_view goal, const Json& steps, bool replan = false,
                         const Json& extra = Json::object()) const;
    Event step_started(std::int64_t step, std::string_view name) const;
    Event step_finished(std::int64_t step, StepStatus status) const;
    Event text_message_start(std::string_view message_id, std::string_view role = "assistant") const;
    Event text_delta(std::string_view message_id, std::string_view delta) const;
    Event text_message_end(std::string_view message_id) const;
    Event tool_call_start(std::int64_t step, std::string_view call_id, std::string_view name, const Json& args) const;
    Event tool_call_result(std::int64_t step, std::string_view call_id, std::string_view name,
                           std::string_view result) const;
    Event reflection_result(std::string_view decision, std::string_view reason,
                            std::optional<std::int64_t> completed_step_id = std::nullopt,
                            std::optional<std::string> next_step_hint = std::nullopt) const;
    Event user_input_requested(std::string_view question) const;

    std::string new_message_id() const;

private:
    Event make(PhaseSignalType signal, const Json& payload) const;

    std::string run_id_;
    std::string thread_id_;
    std::shared_ptr<const ProtocolAdapter> adapter_;
};

}  // namespace tovalin::agent
