#pragma once
// Reading a built-in tool's answer: did the call fail, and if so which error type and detail describe
// it. Tools answer text with transport markers ("ERR:", "SUCCESS:", "INFO:", "STDOUT:", "EXIT CODE:") or,
// for the Python tool, a JSON object with `success`; failures are classified by an ordered rule table.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/skill/skill_records.h"

namespace tovalin::skill {

struct ClassifiedError {
    ErrorType type = ErrorType::EXECUTION_ERROR;
    ordered_json detail = ordered_json::object();
};

struct ToolResultProcessingOutput {
    std::optional<std::string> warning{};
    std::optional<ClassifiedError> classified_error{};
    std::string summary{};
    // {tool, retry_performed, warning, state, state_reason, classified_error}
    ordered_json decision_basis = ordered_json::object();
};

struct ExecutionState {
    std::string state;   // "failed", "succeeded" or "unknown"
    std::string reason;
};

class ToolResultProcessor {
public:
    // Runs a tool again (the HTTP retry of a shell command); the bridge passes its tool runner.
    using Runner = std::function<boost::asio::awaitable<ordered_json>(std::string tool_name, ordered_json args)>;

    static constexpr std::string_view kHttpWarning = "Non-fatal HTTP error detected (request failure).";

    // The final output (the retried one after an HTTP retry) and the record of the decision. An
    // exception of the retried run reaches the caller.
    boost::asio::awaitable<std::pair<ordered_json, ToolResultProcessingOutput>> process(std::string tool_name,
                                                                                       ordered_json tool_result,
                                                                                       ordered_json args,
                                                                                       Runner runner) const;

    static std::optional<ClassifiedError> classify(std::string_view tool_name, const ordered_json& tool_output);
    static ExecutionState assess_execution_state(const ordered_json& tool_output);
    static std::string summarize(std::string_view tool_name, const ordered_json& tool_output);

    // Nothing: ""; a text: itself; a record: its first non-blank text among error, message, stderr,
    // output, detail, else its JSON text; a list: its items' texts joined by line breaks.
    static std::string extract_text(const ordered_json& tool_output);
};

}  // namespace tovalin::skill
