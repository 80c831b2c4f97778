/*
 * Judges the output of one tool run and prepares what the bridge records and reports. process may
 * first repeat a bash command that met an HTTP client error; everything after that looks at the
 * output that remains. The output gets a state, then an error class only if that state is "failed"
 * and no warning was set, then a short summary. A boolean success field decides the state where
 * there is one, and otherwise the first characters of the text do. The rule table and its compiled
 * patterns are shared, built on first use and matched up by index, so both must keep the same
 * order.
 */
#include "core/skill/tool_result_processor.h"

#include <array>
#include <vector>

#include "utils/logger.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace asio = boost::asio;

namespace {

// The patterns are regular expression pieces, not plain words. The views point at string literals,
// which live as long as the program. retryable is only reported in the detail; nothing here
// repeats a call because of it.
struct ClassificationRule {
    int number;
    ErrorType type;
    std::vector<std::string_view> patterns;
    std::string_view category;
    std::string_view hint;
    bool retryable;
};

// Tried in order; the first rule with a matching pattern decides. Rule 3 comes before rules 4 and 5, so
// "module not found" and "file not found" read as a missing tool.
const std::vector<ClassificationRule>& rules() {
    // The position of a rule matters as much as its patterns: "read timed out, connection refused"
    // fits rules 1 and 7 and is reported as a timeout. A new rule with broad patterns takes
    // matches away from all the rules below it.
    static const std::vector<ClassificationRule> table = {
        {1, ErrorType::TIMEOUT,
         {R"(\btimeout\b)", "timed out", "deadline exceeded", "operation timed out", "read timed out"},
         "timeout", "Increase timeout, split task, or retry with lighter command.", true},
        {2, ErrorType::PERMISSION_DENIED,
         {"permission denied", "operation not permitted", "access denied", "eacces", "eperm", "authorization failed"},
         "permission", "Adjust file/path permissions or request a permitted execution path.", false},
        {3, ErrorType::TOOL_NOT_FOUND,
         {"command not found", "not found", "no such file or directory", "unknown command", "executable file not found"},
         "tool_not_found", "Check command/tool name, installation, and absolute path.", false},
        {4, ErrorType::DEPENDENCY_ERROR,
         {"module not found", "modulenotfounderror", "cannot import name", "importerror", "no matching distribution found",
          "failed building wheel", "unsatisfied requirement"},
         "dependency", "Install missing dependencies or pin compatible versions.", false},
        {5, ErrorType::RESOURCE_MISSING,
         {"file not found", "no such file", "does not exist", "cannot find", "not a directory"},
         "resource_missing", "Check path correctness and ensure required files exist.", false},
        {6, ErrorType::INPUT_INVALID,
         {"invalid argument", "unrecognized arguments?", "bad request", "invalid request", "validation error",
          "json decode error", "expecting value"},
         "input_invalid", "Validate tool arguments and data format before retrying.", false},
        {7, ErrorType::UNAVAILABLE,
         {"service unavailable", "temporarily unavailable", "connection refused", "network is unreachable",
          "name or service not known", "dns", "502 bad gateway", "503", "429", "rate limit", "too many requests"},
         "service_unavailable", "Retry with backoff or switch endpoint/network.", true},
        {8, ErrorType::ENVIRONMENT_ERROR,
         {"environment variable", "keyerror", "api[_ ]?key", "missing credentials", "not configured"},
         "environment", "Provide required environment variables and credentials.", false},
    };
    return table;
}

// One compiled alternation per rule.
const std::vector<utils::Regex>& compiled_rules() {
    // Built once, in the order of rules(); classify uses one index for both tables.
    static const std::vector<utils::Regex> compiled = [] {
        std::vector<utils::Regex> out;
        for (const auto& rule : rules()) {
            std::string alternation;
            // Patterns a and b become "(?:a)|(?:b)". The groups keep a pattern that has its own
            // alternatives or quantifiers in one piece.
            for (auto p : rule.patterns) alternation += (alternation.empty() ? "(?:" : "|(?:") + std::string(p) + ")";
            // The patterns are written in lower case and rely on this flag to match "Permission
            // denied" or "ImportError".
            out.emplace_back(alternation, utils::kIgnoreCase);
        }
        return out;
    }();
    return compiled;
}

// A string is returned without JSON quotes, so that prefixes and patterns meet the bare text;
// other values are dumped as JSON.
std::string text_form(const ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    return utils::json_dumps(value);
}

// substr shortens itself to what is there, so a text shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The JSON object a text holds, when it is one (after leading blanks it begins with "{").
std::optional<ordered_json> json_object_in(const ordered_json& output) {
    if (!output.is_string()) return std::nullopt;
    const std::string_view text = utils::trim(output.get_ref<const std::string&>());
    // This cheap look at the first character spares plain text, which may be very long, a parse
    // that is bound to fail.
    if (!starts_with(text, "{")) return std::nullopt;
    auto parsed = utils::json_parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

// The structured payload of a failed run: a record (or a JSON object text) whose `success` is false.
std::optional<ordered_json> structured_failure(const ordered_json& output) {
    std::optional<ordered_json> payload;
    if (output.is_object())
        payload = output;
    else
        payload = json_object_in(output);
    if (!payload) return std::nullopt;
    const auto it = payload->find("success");
    // Only a real boolean false counts. A missing success, or the text "false", gives no payload,
    // and classify goes on to the text rules.
    if (it == payload->end() || !it->is_boolean() || it->get<bool>()) return std::nullopt;
    return payload;
}

ErrorType structured_error_type(const ordered_json& value) {
    if (!value.is_string()) return ErrorType::EXECUTION_ERROR;
    const std::string lower = utils::ascii_lower(value.get<std::string>());
    // Only these six names are recognized, in any letter case; other names, and values that are
    // not text, become EXECUTION_ERROR.
    for (auto type : {ErrorType::DEPENDENCY_ERROR, ErrorType::TIMEOUT, ErrorType::INPUT_INVALID, ErrorType::RESOURCE_MISSING,
                      ErrorType::ENVIRONMENT_ERROR, ErrorType::UNAVAILABLE})
        if (lower == to_text(type)) return type;
    return ErrorType::EXECUTION_ERROR;
}

// Null, false, zero, an empty string and an empty list or object all count as "not given", so that
// such a filler does not hide the fallback value.
bool field_truthy(const ordered_json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_number()) return v.get<double>() != 0.0;
    return !v.empty();
}

// Builds the error from what the failed run says about itself, without the pattern rules. Each
// missing or empty field has a fallback, so the detail has the same keys whatever the payload
// holds.
ClassifiedError classify_structured(const ordered_json& payload) {
    const ordered_json type_value = payload.value("error_type", ordered_json());
    const ErrorType type = structured_error_type(type_value);
    const ordered_json source = payload.contains("error_detail") && payload["error_detail"].is_object()
                                    ? payload["error_detail"]
                                    : ordered_json::object();
    std::string category;
    // The detail's own category comes first, then the error_type text in lower case, then
    // "execution". An error_type outside the recognized names therefore still shows up here,
    // although the type itself is EXECUTION_ERROR.
    if (source.contains("category") && field_truthy(source["category"])) category = text_form(source["category"]);
    else if (type_value.is_string() && !type_value.get<std::string>().empty())
        category = utils::ascii_lower(type_value.get<std::string>());
    else category = "execution";
    std::string message;
    const ordered_json error = payload.value("error", ordered_json());
    const ordered_json result = payload.value("result", ordered_json());
    // With {"success": false, "error": "", "result": "boom"} the empty error is passed over and
    // the message is "boom". If neither field helps, the message stays empty.
    if (field_truthy(error)) message = text_form(error);
    else if (!result.is_null()) message = text_form(result);
    message = std::string(utils::trim(message));
    ordered_json detail = ordered_json::object();
    detail["tool"] = "python_repl";
    detail["category"] = category;
    detail["message"] = message;
    detail["hint"] = source.contains("hint") && field_truthy(source["hint"])
                         ? source["hint"]
                         : ordered_json("Inspect tool error and retry with corrected arguments/dependencies.");
    // Only a real boolean is accepted; a text such as "yes" counts as not retryable.
    detail["retryable"] = source.contains("retryable") && source["retryable"].is_boolean() ? source["retryable"].get<bool>()
                                                                                           : false;
    // The excerpt is the bounded form, while "message" keeps the full text.
    detail["raw_excerpt"] = utils::cp_cut(message, 500);
    detail["structured_error"] = payload;
    return {type, std::move(detail)};
}

}  // namespace

std::string ToolResultProcessor::extract_text(const ordered_json& out) {
    if (out.is_null()) return {};
    if (out.is_string()) return out.get<std::string>();
    if (out.is_object()) {
        // The order is the priority: a record with both "error" and "output" is read by its error.
        // Blank values are passed over, so {"error": " ", "stderr": "x"} gives "x". A record with
        // none of these texts is dumped whole.
        for (auto key : {"error", "message", "stderr", "output", "detail"}) {
            const auto it = out.find(key);
            if (it != out.end() && it->is_string() && !utils::trim(it->get_ref<const std::string&>()).empty())
                return it->get<std::string>();
        }
        return text_form(out);
    }
    if (out.is_array()) {
        std::string joined;
        // A flag is used instead of testing joined for emptiness, because the first item may
        // itself be empty: ["", "a"] has to give a line break and then "a".
        bool first = true;
        for (const auto& item : out) {
            if (!first) joined += '\n';
            joined += text_form(item);
            first = false;
        }
        return joined;
    }
    return text_form(out);
}

// Tries the surest sign first: a success field in JSON text, then one in a record, then the prefix
// of the text. The second part of each answer names the test that decided and ends up in the
// decision basis as state_reason.
ExecutionState ToolResultProcessor::assess_execution_state(const ordered_json& out) {
    if (auto object = json_object_in(out)) {
        const auto it = object->find("success");
        // A success that is not boolean decides nothing. JSON text of that kind falls through to
        // the prefix tests, matches none of them because it begins with "{", and ends as
        // "unknown".
        if (it != object->end() && it->is_boolean())
            return it->get<bool>() ? ExecutionState{"succeeded", "python_repl_structured_success"}
                                   : ExecutionState{"failed", "python_repl_structured_failure"};
    }
    if (out.is_object()) {
        const auto it = out.find("success");
        if (it != out.end() && it->is_boolean())
            return it->get<bool>() ? ExecutionState{"succeeded", "structured_success"}
                                   : ExecutionState{"failed", "structured_failure"};
    }
    // Only the text's start decides (a tool's answer may be megabytes of file): a string is not copied.
    const std::string copied = out.is_string() ? std::string() : extract_text(out);
    // The view points into out or into copied, which is why copied is a named variable that lives
    // to the end of the function.
    const std::string_view text = utils::trim(out.is_string() ? std::string_view(out.get_ref<const std::string&>())
                                                                : std::string_view(copied));
    // Sixteen bytes are enough, since the longest prefix tested below, "exit code:", has ten. A
    // longer prefix would need this number raised.
    const std::string lower = utils::ascii_lower(text.substr(0, 16));
    // Blank output is "unknown", not a failure, so process does not classify it.
    if (lower.empty()) return {"unknown", "empty_output"};
    if (starts_with(lower, "err:") || starts_with(lower, "error:")) return {"failed", "explicit_error_prefix"};
    if (starts_with(lower, "exit code:")) return {"failed", "explicit_exit_code"};
    if (starts_with(lower, "stdout:") || starts_with(lower, "success:")) return {"succeeded", "explicit_transport_success"};
    // "unknown" is not treated as an error either: text that says "file not found" somewhere,
    // without an error prefix, is not classified by process.
    return {"unknown", "transport_unknown"};
}

// Assumes that the output is already known to be a failure. It does not test this itself: any text
// that fits no rule comes back as EXECUTION_ERROR, and only empty text gives no error.
std::optional<ClassifiedError> ToolResultProcessor::classify(std::string_view tool_name, const ordered_json& out) {
    if (auto payload = structured_failure(out)) return classify_structured(*payload);
    const std::string text = extract_text(out);
    if (text.empty()) return std::nullopt;
    std::string message(utils::trim(text));
    // Six characters cover "error:", the longer of the two prefixes.
    const std::string lower_start = utils::ascii_lower(message.substr(0, 6));
    // The prefix is dropped from the message: "Error: command not found" becomes "command not
    // found". The first colon is the prefix's own, so colons later in the text are kept.
    if (starts_with(lower_start, "err:") || starts_with(lower_start, "error:"))
        message = std::string(utils::trim(std::string_view(message).substr(message.find(':') + 1)));
    const auto& table = rules();
    const auto& compiled = compiled_rules();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!compiled[i].search(message)) continue;
        const auto& rule = table[i];
        ordered_json detail = ordered_json::object();
        detail["tool"] = std::string(tool_name);
        detail["category"] = std::string(rule.category);
        detail["message"] = message;
        detail["hint"] = std::string(rule.hint);
        detail["retryable"] = rule.retryable;
        // Present only when a pattern matched, which sets these details apart from the fallback
        // below and from structured failures.
        detail["matched_rule"] = rule.number;
        detail["raw_excerpt"] = utils::cp_cut(message, 500);
        return ClassifiedError{rule.type, std::move(detail)};
    }
    // Asked only after the rules have failed, so "Exit code: 1" followed by "permission denied" is
    // reported under rule 2, and this category is left for exit codes without a known cause. The
    // type is EXECUTION_ERROR in both cases; only category and hint differ.
    const bool exit_code = starts_with(utils::ascii_lower(message.substr(0, 10)), "exit code:");
    ordered_json detail = ordered_json::object();
    detail["tool"] = std::string(tool_name);
    detail["category"] = exit_code ? "exit_code" : "execution";
    detail["message"] = message;
    detail["hint"] = exit_code ? "Inspect command output and exit code details."
                               : "Inspect tool output and adjust command/arguments.";
    detail["retryable"] = false;
    detail["raw_excerpt"] = utils::cp_cut(message, 500);
    return ClassifiedError{ErrorType::EXECUTION_ERROR, std::move(detail)};
}

std::string ToolResultProcessor::summarize(std::string_view tool_name, const ordered_json& out) {
    // Search results get a summary of their own: text is shortened like other output, a record
    // with a results list gives only the number of hits, and anything else a fixed phrase.
    if (tool_name == "search_web") {
        if (out.is_string()) return utils::cp_truncate(out.get<std::string>(), 200, "...");
        if (out.is_object() && out.contains("results") && out["results"].is_array())
            return "[搜索完成，返回 " + std::to_string(out["results"].size()) + " 条结果]";
        return "[搜索完成]";
    }
    // Of a string, only as much of its start as 200 characters can take is looked at (cut before a
    // character): the rest is never shown.
    const std::string copied = out.is_string() ? std::string() : extract_text(out);
    const std::string_view text = utils::trim(out.is_string() ? std::string_view(out.get_ref<const std::string&>())
                                                                : std::string_view(copied));
    if (!text.empty()) {
        // A UTF-8 character takes at most 4 bytes, so 200 characters need at most 800 and 1024
        // always hold more than that. The loop below steps back over continuation bytes (binary
        // 10xxxxxx), so the cut falls between two characters.
        std::size_t head = std::min<std::size_t>(text.size(), 1024);
        while (head < text.size() && head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
        return utils::cp_truncate(text.substr(0, head), 200, "...");
    }
    // Reached when the extracted text is blank. An empty list gives no text but is shown as "[]",
    // while null and an empty string end at "[no output]".
    if (!out.is_null()) {
        const std::string form = text_form(out);
        if (!form.empty()) return utils::cp_truncate(form, 200, "...");
    }
    return "[no output]";
}

asio::awaitable<std::pair<ordered_json, ToolResultProcessingOutput>> ToolResultProcessor::process(
    std::string tool_name, ordered_json tool_result, ordered_json args, Runner runner) const {
    ordered_json final_output = std::move(tool_result);
    bool retried = false;
    std::optional<std::string> warning;
    // Only bash output in text form is looked at for a retry; other tools and records go straight
    // to the assessment.
    if (tool_name == "bash" && final_output.is_string()) {
        const std::string lower = utils::ascii_lower(final_output.get_ref<const std::string&>());
        // Both phrases must occur, anywhere in the text and in any letter case.
        if (lower.find("http error") != std::string::npos && lower.find("client error") != std::string::npos) {
            const std::string command =
                args.is_object() && args.contains("command") ? text_form(args["command"]) : std::string();
            // A retry needs a command that mentions http, does not carry the marker yet, and a
            // runner to run it with. If one of these is missing, the output stays as it is and
            // gets a warning.
            if (command.find("http") != std::string::npos && command.find("__http_retry__") == std::string::npos && runner) {
                tovalin::get_logger("core.skill.tool_result_processor")->info("Retrying bash command after HTTP client error");
                // The marker goes into a copy, so args keeps the command as it was first given.
                ordered_json retry_args = args;
                // For the shell this is a variable assignment in front of the command. Here it is
                // the mark that keeps a command from being repeated twice, because the test above
                // looks for the same text.
                retry_args["command"] = "__http_retry__=1 " + command;
                // The second answer replaces the first and is not tested for HTTP errors again, so
                // there is at most one repeat for each call of process. An exception from the
                // runner passes through to the caller.
                final_output = co_await runner(tool_name, std::move(retry_args));
                retried = true;
            } else {
                warning = std::string(kHttpWarning);
            }
        }
    }
    ToolResultProcessingOutput output;
    output.warning = warning;
    const ExecutionState state = assess_execution_state(final_output);
    // A warning takes the place of an error class: the bridge then remembers no error for this
    // call, and the batch can still succeed even if the state is "failed".
    if (!warning && state.state == "failed") output.classified_error = classify(tool_name, final_output);
    output.summary = summarize(tool_name, final_output);
    // All keys are always written, with null for a missing warning or error class, so readers need
    // not tell "absent" from "none".
    output.decision_basis = ordered_json::object();
    output.decision_basis["tool"] = tool_name;
    output.decision_basis["retry_performed"] = retried;
    output.decision_basis["warning"] = warning ? ordered_json(*warning) : ordered_json();
    output.decision_basis["state"] = state.state;
    output.decision_basis["state_reason"] = state.reason;
    output.decision_basis["classified_error"] =
        output.classified_error ? ordered_json(std::string(to_text(output.classified_error->type))) : ordered_json();
    // final_output is moved only here, after the state, the error class and the summary have been
    // read from it.
    co_return std::pair{std::move(final_output), std::move(output)};
}

}  // namespace tovalin::skill
