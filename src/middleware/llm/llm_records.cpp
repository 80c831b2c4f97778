/*
 * Converts the LLM records to JSON, and tool calls and content types back from it. The larger
 * records build their output from the smaller ones: a response calls to_dict on its blocks and
 * tool calls, and a block does so on its own tool call. Reading is lenient, so wrongly typed input
 * is replaced by defaults and not reported. Keys come out in the order they are assigned, so
 * moving an assignment changes the serialised text.
 */
#include "middleware/llm/llm_records.h"

#include "utils/text.h"

namespace tovalin::llm {

namespace {

// Keeps "absent" and "empty" apart: nullopt becomes null, while an empty string stays "".
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::string generate_tool_call_id() {
    std::string hex;
    for (char c : utils::uuid4()) {
        // Dashes are skipped, so the 12 digits come from the first two groups of the UUID:
        // "1b4e28ba-2fa1-..." gives "tc_1b4e28ba2fa1".
        if (c != '-') hex += c;
        if (hex.size() == 12) break;
    }
    return "tc_" + hex;
}

Json ToolCall::to_dict() const {
    Json out = Json::object();
    out["id"] = id;
    out["name"] = name;
    // The field is public and can hold any JSON, so the object rule is enforced again on the way
    // out.
    out["arguments"] = arguments.is_object() ? arguments : Json::object();
    return out;
}

// Never rejects its input: a value that is not an object still yields a call with a fresh id, an
// empty name and {} arguments. Because ids are generated at random, reading the same id-less value
// twice gives two different calls.
ToolCall ToolCall::from_dict(const Json& value) {
    ToolCall call;
    if (!value.is_object()) {
        call.id = generate_tool_call_id();
        return call;
    }
    const auto id = value.find("id");
    // An empty string or a non-string id counts as missing. The type check must come before
    // get_ref, which throws on a type mismatch.
    call.id = (id != value.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
                  ? id->get<std::string>()
                  : generate_tool_call_id();
    const auto name = value.find("name");
    if (name != value.end() && name->is_string()) call.name = name->get<std::string>();
    const auto args = value.find("arguments");
    if (args != value.end() && args->is_object()) call.arguments = *args;
    return call;
}

std::string_view to_string(ContentType type) {
    switch (type) {
        case ContentType::text: return "text";
        case ContentType::tool_call: return "tool_call";
        case ContentType::image: return "image";
    }
    return "text";
}

// Matches exactly and by case, so "Text" gives nullopt; the caller decides what an unknown type
// means.
std::optional<ContentType> content_type_from_string(std::string_view text) {
    if (text == "text") return ContentType::text;
    if (text == "tool_call") return ContentType::tool_call;
    if (text == "image") return ContentType::image;
    return std::nullopt;
}

Json ContentBlock::to_dict() const {
    Json out = Json::object();
    out["type"] = std::string(to_string(type));
    out["content"] = optional_text(content);
    out["tool_call"] = tool_call ? tool_call->to_dict() : Json(nullptr);
    out["metadata"] = metadata.is_object() ? metadata : Json::object();
    return out;
}

// All six keys are written even when empty: no tool calls gives [], not a missing key.
Json LLMResponse::to_dict() const {
    Json out = Json::object();
    out["content"] = optional_text(content);
    Json blocks = Json::array();
    for (const auto& b : content_blocks) blocks.push_back(b.to_dict());
    out["content_blocks"] = std::move(blocks);
    Json calls = Json::array();
    for (const auto& c : tool_calls) calls.push_back(c.to_dict());
    out["tool_calls"] = std::move(calls);
    out["usage"] = usage;
    out["model"] = optional_text(model);
    out["finish_reason"] = optional_text(finish_reason);
    return out;
}

std::optional<std::int64_t> LLMStreamChunk::total_tokens() const {
    if (!usage || !usage->is_object()) return std::nullopt;
    const auto it = usage->find("total_tokens");
    // Only a JSON integer counts; 12.0 and "12" both give nullopt.
    if (it == usage->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

Json LLMStreamChunk::to_dict() const {
    Json out = Json::object();
    out["delta_content"] = optional_text(delta_content);
    out["delta_tool_call"] = delta_tool_call ? delta_tool_call->to_dict() : Json(nullptr);
    out["finish_reason"] = optional_text(finish_reason);
    out["usage"] = usage ? *usage : Json(nullptr);
    return out;
}

// Unlike the other records, optional keys are left out here when unset, not written as null.
Json Message::to_dict() const {
    Json out = Json::object();
    out["role"] = role;
    out["content"] = content;
    if (name) out["name"] = *name;
    if (!tool_calls.empty()) {
        Json calls = Json::array();
        for (const auto& c : tool_calls) calls.push_back(c.to_dict());
        out["tool_calls"] = std::move(calls);
    }
    if (tool_call_id) out["tool_call_id"] = *tool_call_id;
    return out;
}

}  // namespace tovalin::llm
