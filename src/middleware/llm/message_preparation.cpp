/*
 * Brings a chat history into one shape before it goes to a provider. _prepare_messages first
 * normalises contents, tool calls and late system messages, then repairs assistant turns that hold
 * neither text nor calls, and then, without tools, turns tool results into user text and strips
 * the calls. The order matters: the second pass judges emptiness on contents that are already
 * strings, and the third works on the turns the second has left.
 */
#include "middleware/llm/message_preparation.h"

#include <string>
#include <string_view>

#include "utils/text.h"

namespace tovalin::llm {

namespace {

bool is_blank(std::string_view text) {
    // The lambda takes unsigned char because std::isspace is undefined for negative char values,
    // which UTF-8 bytes can be. Empty text counts as blank.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// The provider layer's own chatter stays at warnings unless someone lowers it on purpose.

// Tool-call arguments as JSON text: an object as it is, anything unusable as "{}".
std::string arguments_text(const Json& arguments) {
    // Text is parsed and dumped again rather than passed on, so broken JSON and JSON of another
    // kind both end as "{}": "[1]" parses but is no object.
    if (arguments.is_object()) return utils::json_dumps(arguments);
    if (arguments.is_string()) {
        const auto& text = arguments.get_ref<const std::string&>();
        if (is_blank(text)) return "{}";
        auto parsed = utils::json_parse(text);
        if (parsed && parsed->is_object()) return utils::json_dumps(*parsed);
    }
    return "{}";
}

Json normalise_tool_calls(const Json& calls) {
    Json out = Json::array();
    if (!calls.is_array()) return out;
    for (const auto& call : calls) {
        if (!call.is_object()) continue;
        // A call without a function object has no arguments to repair, so it goes through
        // unchanged, while entries that are not objects are dropped.
        if (!call.contains("function") || !call["function"].is_object()) {
            out.push_back(call);
            continue;
        }
        Json copy = call;
        copy["function"]["arguments"] = arguments_text(call["function"].contains("arguments") ? call["function"]["arguments"] : Json());
        out.push_back(std::move(copy));
    }
    return out;
}

bool has_calls(const Json& message) {
    return message.contains("tool_calls") && message["tool_calls"].is_array() && !message["tool_calls"].empty();
}

bool has_text(const Json& message) {
    return message.contains("content") && message["content"].is_string() && !message["content"].get_ref<const std::string&>().empty();
}

std::string text_of(const Json& message) {
    return message.contains("content") && message["content"].is_string() ? message["content"].get<std::string>() : std::string();
}

}  // namespace

Json _prepare_messages(const Json& messages, bool has_tools) { return _prepare_messages(Json(messages), has_tools); }

Json _prepare_messages(Json&& messages, bool has_tools) {
    // 1-2: one shape for every message.
    Json normalised = Json::array();
    if (messages.is_array()) {
        std::size_t position = 0;
        for (auto& original : messages) {
            if (!original.is_object()) continue;  // not a message at all
            Json m = std::move(original);
            // Whatever comes in, content is a string after this chain; the get<std::string>() for
            // a late system message below would throw on anything else.
            if (auto content = m.find("content"); content == m.end() || content->is_null()) {
                m["content"] = "";
            } else if (content->is_array()) {
                *content = utils::content_text(*content, " ", utils::ContentParts::every_part);
            } else if (!content->is_string()) {
                *content = utils::json_dumps(*content);
            }
            if (m.contains("tool_calls")) {
                if (m["tool_calls"].is_null()) m.erase("tool_calls");
                else m["tool_calls"] = normalise_tool_calls(m["tool_calls"]);
            }
            // The test is on position, not on earlier system messages: in the order user, system,
            // the system message becomes a user note even though it is the first of its role.
            if (m.value("role", "") == "system" && position > 0) {
                m = Json{{"role", "user"}, {"content", "[System]: " + m["content"].get<std::string>()}};
            }
            normalised.push_back(std::move(m));
            ++position;
        }
    }

    // 3: an assistant turn with neither text nor calls cannot be sent; its tool results become one note.
    Json repaired = Json::array();
    for (std::size_t i = 0; i < normalised.size(); ++i) {
        Json& m = normalised[i];
        if (m.value("role", "") == "assistant" && !has_text(m) && !has_calls(m)) {
            std::vector<std::string> results;
            // The results belong to a turn that is being removed, so they are taken along with it:
            // i moves past each one and the outer loop does not meet it again. Without results the
            // turn just disappears.
            while (i + 1 < normalised.size() && normalised[i + 1].value("role", "") == "tool") {
                results.push_back(utils::cp_cut(text_of(normalised[i + 1]), 500));
                ++i;
            }
            if (!results.empty()) {
                std::string note = "[Tool Result]\n";
                for (std::size_t k = 0; k < results.size(); ++k) note += (k ? "\n---\n" : "") + results[k];
                repaired.push_back(Json{{"role", "user"}, {"content", note}});
            }
            continue;
        }
        if (m.value("role", "") == "assistant" && !has_text(m) && has_calls(m)) m["content"] = nullptr;
        repaired.push_back(std::move(m));
    }
    if (has_tools) return repaired;

    // 4: without tool schemas a provider refuses tool messages and tool calls.
    Json plain = Json::array();
    for (auto& m : repaired) {
        if (m.value("role", "") == "tool") {
            if (has_text(m)) plain.push_back(Json{{"role", "user"}, {"content", "[Tool Result]: " + text_of(m)}});
            continue;
        }
        m.erase("tool_calls");
        // A turn that held calls and no text has null content by now, so with its calls erased
        // nothing is left to send.
        if (m.value("role", "") == "assistant" && !has_text(m)) continue;
        plain.push_back(std::move(m));
    }
    return plain;
}

}  // namespace tovalin::llm
