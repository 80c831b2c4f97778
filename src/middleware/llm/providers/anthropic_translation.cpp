/*
 * Translates between the chat-completions shape and Anthropic's Messages API. build_anthropic_body
 * turns a request into blocks, turns and renamed parameters; anthropic_reply_to_chat does the way
 * back for a whole reply, and AnthropicStreamTranslator does it event by event. The whole reply
 * and the stream share the mapping of stop reasons and usage, so a caller sees the same finish
 * reasons and token counts either way. The translator keeps the id, model, usage and tool
 * numbering of one message, so a stream needs its own instance and its events in order.
 */
#include "middleware/llm/providers/anthropic_translation.h"

#include <algorithm>
#include <optional>

#include "middleware/llm/llm_errors.h"
#include "middleware/llm/llm_records.h"
#include "middleware/llm/providers/provider_errors.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::llm::providers {

namespace {

std::shared_ptr<spdlog::logger> translation_log() { return get_logger("middleware.llm.providers"); }

ProviderRoute anthropic_route() {
    ProviderRoute route;
    route.provider = "anthropic";
    route.style = ApiStyle::anthropic_messages;
    return route;
}

// A stop reason without a counterpart here is handed on under its own name, so callers may meet
// finish reasons that are not chat-completions ones.
std::string anthropic_finish(std::string_view stop_reason) {
    if (stop_reason == "end_turn" || stop_reason == "stop_sequence" || stop_reason == "pause_turn") return "stop";
    if (stop_reason == "max_tokens") return "length";
    if (stop_reason == "tool_use") return "tool_calls";
    if (stop_reason == "refusal") return "content_filter";
    return std::string(stop_reason);
}

Json anthropic_usage(const Json& usage) {
    // Anthropic counts cached tokens apart from input_tokens, while prompt_tokens covers the whole
    // prompt, so the three are added. With 100 input, 2000 read from the cache, 300 written to it
    // and 50 output, the result is 2400 prompt, 50 completion and 2450 total tokens.
    const auto input = usage.value("input_tokens", std::int64_t{0}) + usage.value("cache_read_input_tokens", std::int64_t{0}) +
                       usage.value("cache_creation_input_tokens", std::int64_t{0});
    const auto output = usage.value("output_tokens", std::int64_t{0});
    return Json{{"prompt_tokens", input}, {"completion_tokens", output}, {"total_tokens", input + output}};
}


// An OpenAI content part as an Anthropic block (text and images; anything else is left out).
std::optional<Json> anthropic_block(const Json& part) {
    if (part.is_string()) return Json{{"type", "text"}, {"text", part}};
    if (!part.is_object()) return std::nullopt;
    const auto type = part.value("type", "");
    if (type == "text") return Json{{"type", "text"}, {"text", part.value("text", "")}};
    if (type == "image_url") {
        std::string url;
        if (part.contains("image_url")) {
            const auto& image = part["image_url"];
            url = image.is_string() ? image.get<std::string>() : image.value("url", "");
        }
        // A data URL is cut at its first semicolon and first comma: in
        // "data:image/png;base64,AAAA" they stand at 14 and 21, so the media type is the 9
        // characters from 5, "image/png", and the data starts at 22. Without both marks in that
        // order the part is left out.
        if (url.starts_with("data:")) {
            auto semi = url.find(';');
            auto comma = url.find(',');
            if (semi == std::string::npos || comma == std::string::npos || semi > comma) return std::nullopt;
            return Json{{"type", "image"},
                        {"source", {{"type", "base64"}, {"media_type", url.substr(5, semi - 5)}, {"data", url.substr(comma + 1)}}}};
        }
        if (!url.empty()) return Json{{"type", "image"}, {"source", {{"type", "url"}, {"url", url}}}};
        return std::nullopt;
    }
    // These types are taken to be Anthropic blocks already and go through unchanged, so a caller
    // can mix them with chat-completions parts.
    if (type == "image" || type == "tool_use" || type == "tool_result" || type == "document") return part;
    return std::nullopt;
}

// The block's "input" has to be an object where chat completions carry JSON text. Missing, broken
// or non-object arguments become an empty object, so the call itself is kept.
Json parse_arguments_object(const Json& arguments) {
    if (arguments.is_object()) return arguments;
    if (arguments.is_string()) {
        auto parsed = utils::json_parse(arguments.get<std::string>());
        if (parsed && parsed->is_object()) return *parsed;
    }
    return Json::object();
}

}  // namespace

// The choice is built at index 0, and a null finish_reason marks a chunk that does not end the
// reply. Usage is not set here; callers add it to the chunk they get back.
Json chat_chunk(const std::string& id, const std::string& model, Json delta, Json finish_reason) {
    return Json{{"id", id},
                {"object", "chat.completion.chunk"},
                {"model", model},
                {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}})}};
}

Json build_anthropic_body(const Json& request, const ProviderRoute& route) {
    Json body = Json::object();
    body["model"] = route.api_model;
    std::string system;
    Json messages = Json::array();
    auto append = [&messages](const std::string& role, Json blocks) {
        // A message whose parts were all left out adds no turn. Since this check comes before the
        // merge, its neighbours can then meet: user, empty assistant, user ends as one user turn.
        if (blocks.empty()) return;
        // The Messages API wants user and assistant turns to alternate: merge neighbours of one role.
        if (!messages.empty() && messages.back()["role"] == role) {
            for (auto& b : blocks) messages.back()["content"].push_back(std::move(b));
        } else {
            messages.push_back(Json{{"role", role}, {"content", std::move(blocks)}});
        }
    };
    const Json empty = Json::array();
    // Both sides of the choice are const lvalues, so this binds a reference and does not copy the
    // conversation. That is why the empty array is a named variable that outlives the loop.
    const Json& input = request.contains("messages") && request["messages"].is_array() ? request["messages"] : empty;
    for (const auto& m : input) {
        if (!m.is_object()) continue;
        const auto role = m.value("role", "user");
        const Json content = m.contains("content") ? m["content"] : Json(nullptr);
        // System text leaves the message list wherever it stands, and the parts are joined in
        // order with a blank line between them. The turns before and after it may therefore be
        // merged.
        if (role == "system") {
            auto text = utils::content_text(content);
            if (!text.empty()) system += (system.empty() ? "" : "\n\n") + text;
            continue;
        }
        Json blocks = Json::array();
        // The Messages API has no tool role: results are blocks in a user turn, tied to their call
        // by tool_use_id. Several results in a row merge through append into a single user turn,
        // as the API expects after parallel calls, and user text that follows joins them.
        if (role == "tool") {
            blocks.push_back(Json{{"type", "tool_result"},
                                  {"tool_use_id", m.value("tool_call_id", "")},
                                  {"content", utils::content_text(content)}});
            append("user", std::move(blocks));
            continue;
        }
        if (content.is_string()) {
            if (!content.get<std::string>().empty()) blocks.push_back(Json{{"type", "text"}, {"text", content}});
        } else if (content.is_array()) {
            for (const auto& part : content)
                if (auto block = anthropic_block(part)) blocks.push_back(std::move(*block));
        }
        // Calls go after the text blocks of the same turn. An assistant message with null content
        // but with calls still yields a turn, because its blocks are not empty.
        if (role == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array()) {
            for (const auto& call : m["tool_calls"]) {
                if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) continue;
                const auto& fn = call["function"];
                // The fallback id is generated on each pass, as value() evaluates its default
                // first, but it is used just for calls that carry no "id".
                blocks.push_back(Json{{"type", "tool_use"},
                                      {"id", call.value("id", generate_tool_call_id())},
                                      {"name", fn.value("name", "")},
                                      {"input", parse_arguments_object(fn.contains("arguments") ? fn["arguments"] : Json())}});
            }
        }
        // A role other than assistant ends as user, since system and tool were handled above and
        // the API takes no further roles here.
        append(role == "assistant" ? "assistant" : "user", std::move(blocks));
    }
    if (!system.empty()) body["system"] = system;
    body["messages"] = std::move(messages);
    // The Messages API requires max_tokens, so 4096 stands in when the request has none or holds
    // something that is not an integer. The parameter loop below skips the key to keep this value.
    body["max_tokens"] = request.contains("max_tokens") && request["max_tokens"].is_number_integer() ? request["max_tokens"]
                                                                                                     : Json(4096);
    // drop_params decides what happens to values that do not fit: set, they are clamped or left
    // out; not set, they are sent as given and the provider judges them.
    const bool drop = request.value("drop_params", false);
    for (const auto& [key, value] : request.items()) {
        if (is_control_field(key) || key == "max_tokens") continue;
        // With dropping on, 1.5 is sent as 1.0 and 0.7 stays 0.7; with dropping off, 1.5 is sent
        // as it is.
        if (key == "temperature") {
            // The Messages API takes 0..1 where chat completions take 0..2.
            body["temperature"] = drop && value.is_number() ? Json(std::clamp(value.get<double>(), 0.0, 1.0)) : value;
        } else if (key == "top_p" || key == "top_k" || key == "metadata") {
            body[key] = value;
        } else if (key == "stop") {
            // The Messages API takes a list of stop sequences, so a single string is wrapped in an
            // array.
            body["stop_sequences"] = value.is_string() ? Json::array({value}) : value;
        } else if (key == "tools") {
            Json tools = Json::array();
            for (const auto& tool : value) {
                if (!tool.is_object()) continue;
                // Takes both the chat-completions wrapper with a "function" object and a tool that
                // has its name and parameters at the top level.
                const Json& fn = tool.contains("function") && tool["function"].is_object() ? tool["function"] : tool;
                Json out{{"name", fn.value("name", "")}};
                if (fn.contains("description")) out["description"] = fn["description"];
                // input_schema is required, so a function declared without parameters gets the
                // schema of an object with no properties.
                out["input_schema"] = fn.contains("parameters") && fn["parameters"].is_object()
                                          ? fn["parameters"]
                                          : Json{{"type", "object"}, {"properties", Json::object()}};
                tools.push_back(std::move(out));
            }
            // A list left empty is not sent at all.
            if (!tools.empty()) body["tools"] = std::move(tools);
        } else if (key == "tool_choice") {
            // "required" is called "any" on this side, and an object naming a function becomes a
            // choice of type "tool". A value in another form, such as one already in Anthropic's
            // shape, is kept when dropping is off and left out when it is on.
            if (value == "auto") body["tool_choice"] = {{"type", "auto"}};
            else if (value == "required" || value == "any") body["tool_choice"] = {{"type", "any"}};
            else if (value == "none") body["tool_choice"] = {{"type", "none"}};
            else if (value.is_object() && value.contains("function") && value["function"].is_object())
                body["tool_choice"] = {{"type", "tool"}, {"name", value["function"].value("name", "")}};
            else if (!drop) body["tool_choice"] = value;
        } else if (!drop) {
            body[key] = value;
        } else {
            SPDLOG_LOGGER_DEBUG(translation_log(), "Dropping parameter '{}' not accepted by {}", key, route.provider);
        }
    }
    if (request.value("stream", false)) body["stream"] = true;
    // Applied last so that its entries win over what was built above, max_tokens and messages
    // included.
    if (auto it = request.find("extra_body"); it != request.end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) body[key] = value;
    }
    return body;
}

Json anthropic_reply_to_chat(const Json& reply) {
    // Text blocks are joined without a separator and tool_use blocks become calls, their input
    // dumped to JSON text as chat completions have it. Blocks of other types are skipped here and
    // remain readable in the raw reply stored at the end.
    std::string text;
    bool has_text = false;
    Json tool_calls = Json::array();
    if (reply.contains("content") && reply["content"].is_array()) {
        for (const auto& block : reply["content"]) {
            if (!block.is_object()) continue;
            const auto type = block.value("type", "");
            if (type == "text") {
                text += block.value("text", "");
                has_text = true;
            } else if (type == "tool_use") {
                tool_calls.push_back(Json{{"id", block.value("id", "")},
                                          {"type", "function"},
                                          {"function",
                                           {{"name", block.value("name", "")},
                                            {"arguments", json_text(block.contains("input") ? block["input"] : Json::object())}}}});
            }
        }
    }
    // Null content means that there was no text block, as in a reply made of calls alone; a text
    // block with empty text still gives an empty string.
    Json message{{"role", "assistant"}, {"content", has_text ? Json(text) : Json(nullptr)}};
    if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
    Json finish = reply.contains("stop_reason") && reply["stop_reason"].is_string()
                      ? Json(anthropic_finish(reply["stop_reason"].get<std::string>()))
                      : Json(nullptr);
    Json out{{"id", reply.value("id", "")},
             {"object", "chat.completion"},
             {"model", reply.value("model", "")},
             {"choices", Json::array({Json{{"index", 0}, {"message", std::move(message)}, {"finish_reason", std::move(finish)}}})}};
    out["usage"] = anthropic_usage(reply.contains("usage") && reply["usage"].is_object() ? reply["usage"] : Json::object());
    out[std::string(RAW_ORIGINAL_RESPONSE_KEY)] = reply;
    return out;
}

std::vector<Json> AnthropicStreamTranslator::translate(const SseEvent& event) {
    std::vector<Json> out;
    auto data = utils::json_parse(event.data).value_or(Json());
    // A broken event is logged, cut short, and gives no chunks, so one bad line does not end the
    // stream. The translator's state is left as it was.
    if (!data.is_object()) {
        SPDLOG_LOGGER_WARN(translation_log(), "Skipping a stream event that is not a JSON object: {}", utils::cp_truncate(event.data, 200));
        return out;
    }
    // The SSE event name stands in when the data has no "type" of its own.
    const std::string type = data.value("type", event.event);
    if (type == "error") {
        throw_body_error(anthropic_route(), data.contains("error") ? data["error"] : data, event.data);
    }
    if (type == "message_start" && data.contains("message") && data["message"].is_object()) {
        const auto& message = data["message"];
        // Later events do not repeat the id and model, so they are kept here for the chunks that
        // follow. The usage is kept for message_delta, which may report output tokens alone.
        id_ = message.value("id", "");
        model_ = message.value("model", "");
        if (message.contains("usage") && message["usage"].is_object()) usage_ = message["usage"];
        out.push_back(chat_chunk(id_, model_, Json{{"role", "assistant"}, {"content", ""}}));
    } else if (type == "content_block_start" && data.contains("content_block")) {
        const auto index = data.value("index", 0);
        const auto& block = data["content_block"];
        // Anthropic numbers content blocks of every kind, chat completions number the calls alone.
        // With blocks text, tool_use, tool_use the table becomes -1, 0, 1, so a fragment for block
        // 2 goes to call 1. New slots start at -1, meaning no call.
        if (index >= 0 && static_cast<std::size_t>(index) >= tool_index_of_block_.size())
            tool_index_of_block_.resize(static_cast<std::size_t>(index) + 1, -1);
        if (block.value("type", "") == "tool_use" && index >= 0) {
            const int tool = tools_++;
            tool_index_of_block_[static_cast<std::size_t>(index)] = tool;
            // The first chunk of a call carries its id and name with empty arguments. Fragments
            // that follow repeat just the index, and the reader appends their text.
            out.push_back(chat_chunk(id_, model_,
                                     Json{{"tool_calls", Json::array({Json{{"index", tool},
                                                                           {"id", block.value("id", "")},
                                                                           {"type", "function"},
                                                                           {"function", {{"name", block.value("name", "")}, {"arguments", ""}}}}})}}));
        } else if (block.value("type", "") == "text" && !block.value("text", "").empty()) {
            out.push_back(chat_chunk(id_, model_, Json{{"content", block["text"]}}));
        }
    } else if (type == "content_block_delta" && data.contains("delta") && data["delta"].is_object()) {
        const auto index = data.value("index", 0);
        const auto& delta = data["delta"];
        const auto kind = delta.value("type", "");
        // Text needs no block number, as text deltas all go into the one content string. An
        // argument fragment is passed on just when its block was opened as tool_use; for other
        // blocks, and for other kinds of delta, no chunk comes out.
        if (kind == "text_delta") {
            out.push_back(chat_chunk(id_, model_, Json{{"content", delta.value("text", "")}}));
        } else if (kind == "input_json_delta" && index >= 0 && static_cast<std::size_t>(index) < tool_index_of_block_.size() &&
                   tool_index_of_block_[static_cast<std::size_t>(index)] >= 0) {
            out.push_back(chat_chunk(
                id_, model_,
                Json{{"tool_calls", Json::array({Json{{"index", tool_index_of_block_[static_cast<std::size_t>(index)]},
                                                      {"function", {{"arguments", delta.value("partial_json", "")}}}}})}}));
        }
    } else if (type == "message_delta") {
        // Merged key by key so that the input counts from message_start survive. After
        // input_tokens 25 and output_tokens 1 there, an update with output_tokens 15 leaves 25 and
        // 15, reported as a total of 40. The new value replaces the old one because these counts
        // are cumulative.
        if (data.contains("usage") && data["usage"].is_object()) {
            for (const auto& [key, value] : data["usage"].items()) usage_[key] = value;
        }
        Json finish = nullptr;
        if (data.contains("delta") && data["delta"].is_object() && data["delta"].contains("stop_reason") &&
            data["delta"]["stop_reason"].is_string()) {
            finish = anthropic_finish(data["delta"]["stop_reason"].get<std::string>());
        }
        // The finish reason and the usage travel together in a chunk with an empty delta, so
        // readers must accept a choice that adds no text.
        auto chunk = chat_chunk(id_, model_, Json::object(), std::move(finish));
        chunk["usage"] = anthropic_usage(usage_);
        out.push_back(std::move(chunk));
    } else if (type == "message_stop") {
        // Gives no chunk of its own; it sets the flag that the stream reader checks through
        // finished() to ignore later events.
        finished_ = true;
    }
    return out;
}

}  // namespace tovalin::llm::providers
