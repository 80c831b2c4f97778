/*
 * Shortens chat history by having a model summarise it, either one message or a whole list. Both
 * entry points first decide whether there is anything to shorten, then put the text into a single
 * user message and pass it to a shared helper that makes the call. The helper turns a failed call
 * into an empty string, and the entry points then answer the input they were given. Token counts
 * decide whether a single message is shortened; for a list they are only reported back.
 */
#include "core/tovalin_r/core/context/compaction.h"

#include <exception>
#include <stdexcept>

#include "core/tovalin_r/core/context/context_files.h"
#include "core/tovalin_r/core/prompts/templates.h"
#include "core/tovalin_r/phases/cancellation.h"
#include "middleware/llm/llm_client.h"
#include "utils/logger.h"
#include "utils/text.h"
#include "utils/token_counter.h"

namespace tovalin::agent {

namespace {

// The logger is fetched at the first call and kept, so no logging setup has to exist during static
// initialisation.
std::shared_ptr<spdlog::logger> compaction_log() {
    static const auto logger = get_logger("core.tovalin_r.core.context.compaction");
    return logger;
}

constexpr std::string_view kCompressSystem =
    "You are a precise summarizer. Compress the following message while preserving all key facts, data and "
    "intent. Return ONLY the compressed text.";
// The [TOOL_RESULT] label named here must match the tag that compact_messages writes before tool
// messages, or the instruction refers to nothing in the prompt.
constexpr std::string_view kCompactSystem =
    "You are a precise summarizer. Return only the essential information. CRITICAL: Preserve [TOOL_RESULT] "
    "content as completely as possible.";

// Strings come back raw, without the quotes a JSON dump would add, and null gives empty text, so a
// call without arguments prints as "name()".
std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return utils::json_dumps(value);
}

}  // namespace

OneShotCompletion default_one_shot_completion() {
    // The lambda captures nothing and takes its parameters by value, so the coroutine's own frame
    // holds all it needs across the suspension.
    return [](std::optional<std::string> system, Json messages,
              std::optional<std::int64_t> max_tokens) -> boost::asio::awaitable<std::string> {
        co_return co_await llm::chat_completions_async(std::move(system), std::move(messages), max_tokens);
    };
}

std::string serialize_tool_calls(const Json& tool_calls) {
    std::string out;
    if (!tool_calls.is_array()) return out;
    bool first = true;
    for (const auto& call : tool_calls) {
        // An element that is not an object still gets an entry, "unknown()", so the number of
        // calls stays visible.
        std::string name = "unknown";
        Json arguments;
        if (call.is_object()) {
            // Both shapes are read: name and arguments nested under "function", which win, or
            // placed directly on the call. {"function": {"name": "grep", "arguments": "{}"}} gives
            // "grep({})".
            const Json* function = call.contains("function") && call["function"].is_object() ? &call["function"] : nullptr;
            if (function && function->contains("name") && !(*function)["name"].is_null()) {
                name = text_of((*function)["name"]);
            } else if (call.contains("name") && !call["name"].is_null()) {
                name = text_of(call["name"]);
            }
            // Unlike the name, a null nested value is taken as it is and does not fall back to the
            // outer key.
            if (function && function->contains("arguments")) {
                arguments = (*function)["arguments"];
            } else if (call.contains("arguments")) {
                arguments = call["arguments"];
            }
        }
        if (!first) out += "; ";
        out += name + "(" + text_of(arguments) + ")";
        first = false;
    }
    return out;
}

// One summary from the model, trimmed. Empty when the call failed or answered nothing, which the
// caller answers by keeping its input (an empty summary would throw the input away); a cancelled call
// is passed on.
static boost::asio::awaitable<std::string> one_summary(OneShotCompletion llm, std::string system, Json request,
                                                std::int64_t summary_tokens, std::string what) {
    std::exception_ptr failure;
    std::string summary;
    try {
        std::optional<std::string> system_text = std::move(system);
        std::optional<std::int64_t> max_tokens = summary_tokens;
        std::string answer = co_await llm(std::move(system_text), std::move(request), max_tokens);
        summary = std::string(utils::trim(answer));
        // An empty answer joins the failure path, so it is logged like a failed call.
        if (summary.empty()) throw std::runtime_error("the model answered an empty summary");
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return summary;
    // A cancellation must leave here before the logging below, or the cancelled run would carry on
    // as if only the summary had failed.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(compaction_log(), "{} failed, keeping original: {}", what, e.what());
    } catch (...) {
        SPDLOG_LOGGER_WARN(compaction_log(), "{} failed, keeping original", what);
    }
    co_return std::string();
}

boost::asio::awaitable<Json> compress_message(Json message, std::int64_t max_msg_tokens, std::int64_t summary_tokens,
                                              std::string model, OneShotCompletion llm) {
    if (!message.is_object() || !message.contains("content") || !message["content"].is_string()) co_return message;
    const std::string content = message["content"].get<std::string>();
    if (content.empty()) co_return message;
    const auto tokens = utils::count_tokens(content, model);
    // The limit itself still passes: with a maximum of 500, a message of 500 tokens is kept and
    // one of 501 is summarised.
    if (static_cast<std::int64_t>(tokens) <= max_msg_tokens) co_return message;

    const std::string role = message.contains("role") && message["role"].is_string() ? message["role"].get<std::string>() : "user";
    SPDLOG_LOGGER_INFO(compaction_log(), "Compress: role={} tokens={} > {}", role, tokens, max_msg_tokens);
    if (!llm) llm = default_one_shot_completion();

    // Named arguments: g++ 12 destroys temporaries of a co_await operand twice.
    Json request = Json::array({Json{{"role", "user"}, {"content", content}}});
    std::string system(kCompressSystem);
    std::string what = "compress_message";
    const std::string summary = co_await one_summary(llm, std::move(system), std::move(request), summary_tokens, std::move(what));
    if (summary.empty()) co_return message;
    // Working on a copy keeps the other keys, such as role and tool_call_id, so a shortened tool
    // message still answers its call.
    Json compressed = message;
    compressed["content"] = "[compressed from " + role + "]\n" + summary;
    SPDLOG_LOGGER_INFO(compaction_log(), "Compress: {} -> {} tokens", tokens, utils::count_tokens(compressed["content"].get<std::string>(), model));
    co_return compressed;
}

boost::asio::awaitable<std::pair<Json, std::size_t>> compact_messages(Json messages, std::int64_t summary_tokens,
                                                                      std::string scratchpad_path,
                                                                      std::string plan_status, std::string model,
                                                                      OneShotCompletion llm) {
    if (!messages.is_array()) messages = Json::array();
    // A leading system message is set aside and never summarised, so the standing instructions
    // survive word for word.
    std::optional<Json> system;
    std::size_t first = 0;
    if (!messages.empty() && messages[0].is_object() && messages[0].value("role", "") == "system") {
        system = messages[0];
        first = 1;
    }
    // With nothing after the system message, the list goes back without a model call.
    if (first >= messages.size()) co_return std::pair{messages, utils::count_tokens_messages(messages, model)};

    std::string context;
    for (std::size_t i = first; i < messages.size(); ++i) {
        const Json& m = messages[i];
        if (!m.is_object()) continue;
        const std::string role = m.contains("role") && m["role"].is_string() ? m["role"].get<std::string>() : "unknown";
        const std::string tag = role == "tool" ? "TOOL_RESULT" : role;
        const std::string content = m.contains("content") ? utils::content_text(m["content"], " ") : std::string();
        // Calls come before the text of the same message. An assistant message saying "Looking"
        // that calls grep with {} becomes "[TOOL_CALLS]: grep({})" and then "[assistant]:
        // Looking". Testing content separately keeps calls whose message has no text.
        if (role == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty()) {
            if (!context.empty()) context += '\n';
            context += "[TOOL_CALLS]: " + serialize_tool_calls(m["tool_calls"]);
        }
        if (!content.empty()) {
            if (!context.empty()) context += '\n';
            context += "[" + tag + "]: " + content;
        }
    }
    // Without a plan status the heading is dropped too, so the prompt does not ask the model to
    // preserve an empty section.
    const std::string plan_section =
        plan_status.empty() ? std::string() : "# Plan Execution Status (MUST preserve in summary)\n" + plan_status;

    if (!llm) llm = default_one_shot_completion();
    const std::string prompt = utils::format_named(
        prompts::SUMMARIZE_CONVERSATION_PROMPT,
        {{"max_tokens", std::to_string(summary_tokens)}, {"plan_status", plan_section}, {"context", context}});
    Json request = Json::array({Json{{"role", "user"}, {"content", prompt}}});
    std::string compact_system(kCompactSystem);
    std::string what = "compact_messages";
    const std::string summary =
        co_await one_summary(llm, std::move(compact_system), std::move(request), summary_tokens, std::move(what));
    if (summary.empty()) co_return std::pair{messages, utils::count_tokens_messages(messages, model)};

    // The marker has an opening bracket only; the optional archive path goes inside it and the "]"
    // below closes it. The escaped bytes are a UTF-8 em dash.
    std::string hint(HISTORY_SUMMARY_MARKER);
    if (!scratchpad_path.empty()) hint += " \xE2\x80\x94 完整记录已归档: " + scratchpad_path;
    hint += "]";
    Json result = Json::array();
    // The result holds at most two messages: 20 messages with a leading system message become 2,
    // and without one they become 1.
    if (system) result.push_back(*system);
    result.push_back(Json{{"role", "system"}, {"content", hint + "\n" + summary}});
    // Counted before the return statement moves the list away.
    const auto tokens = utils::count_tokens_messages(result, model);
    SPDLOG_LOGGER_INFO(compaction_log(), "Compact: {} -> {} msgs, tokens -> {}", messages.size(), result.size(), tokens);
    co_return std::pair{std::move(result), tokens};
}

}  // namespace tovalin::agent
