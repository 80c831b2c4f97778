#include "middleware/llm/providers/provider.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>

#include <boost/asio/use_awaitable.hpp>

#include "middleware/llm/llm_errors.h"
#include "middleware/llm/llm_records.h"
#include "middleware/llm/providers/model_registry.h"
#include "utils/logger.h"
#include "utils/net/http_client.h"
#include "utils/text.h"

namespace tovalin::llm::providers {

namespace {

constexpr std::string_view kProviderMissing =
    "LLM Provider NOT provided. Pass in the LLM provider you are trying to call. You passed model=";

struct ProviderInfo {
    std::string_view name;
    std::string_view default_base;
    std::string_view key_variable;  // read when the profile has no key
    ApiStyle style;
};

constexpr ProviderInfo kProviders[] = {
    {"openai", "https://api.openai.com/v1", "OPENAI_API_KEY", ApiStyle::chat_completions},
    {"openrouter", "https://openrouter.ai/api/v1", "OPENROUTER_API_KEY", ApiStyle::chat_completions},
    {"deepseek", "https://api.deepseek.com", "DEEPSEEK_API_KEY", ApiStyle::chat_completions},
    {"ollama", "http://localhost:11434/v1", "", ApiStyle::chat_completions},
    {"ollama_chat", "http://localhost:11434/v1", "", ApiStyle::chat_completions},
    {"anthropic", "https://api.anthropic.com", "ANTHROPIC_API_KEY", ApiStyle::anthropic_messages},
};

const ProviderInfo* find_provider(std::string_view name) {
    for (const auto& p : kProviders)
        if (p.name == name) return &p;
    return nullptr;
}

// Fields that steer the request; they never reach a provider's body.
const std::set<std::string, std::less<>> kControlFields = {
    "model", "messages", "stream", "timeout", "api_key", "base_url", "api_base", "extra_headers", "extra_body",
    "drop_params", "provider", "provider_model"};

std::shared_ptr<spdlog::logger> logger() { return get_logger("middleware.llm.providers"); }

std::string without_trailing_slash(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string request_text(const Json& request, const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double timeout_seconds(const Json& request) {
    auto it = request.find("timeout");
    if (it != request.end() && it->is_number()) {
        double seconds = it->get<double>();
        if (std::isfinite(seconds) && seconds > 0) return seconds;
    }
    return 120.0;
}

std::string api_key_for(const Json& request, const ProviderRoute& route) {
    auto key = request_text(request, "api_key");
    if (!key.empty()) return key;
    if (auto* info = find_provider(route.provider); info && !info->key_variable.empty()) {
        if (const char* value = std::getenv(std::string(info->key_variable).c_str())) return value;
    }
    return {};
}

net::HttpRequest http_request_for(const Json& request, const ProviderRoute& route, const Json& body) {
    net::HttpRequest http;
    http.method = "POST";
    http.url = route.url;
    http.body = json_text(body);
    const double seconds = timeout_seconds(request);
    const auto limit = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
    http.idle_timeout = limit;
    http.connect_timeout = std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(30));
    http.headers.emplace_back("Content-Type", "application/json");
    const auto key = api_key_for(request, route);
    if (route.style == ApiStyle::anthropic_messages) {
        if (!key.empty()) http.headers.emplace_back("x-api-key", key);
        http.headers.emplace_back("anthropic-version", "2023-06-01");
    } else if (!key.empty()) {
        http.headers.emplace_back("Authorization", "Bearer " + key);
    }
    if (body.value("stream", false)) http.headers.emplace_back("Accept", "text/event-stream");
    if (auto it = request.find("extra_headers"); it != request.end() && it->is_object()) {
        for (const auto& [name, value] : it->items()) {
            std::string text = value.is_string() ? value.get<std::string>() : json_text(value);
            auto same = [&](const auto& h) { return utils::ascii_iequals(h.first, name); };
            std::erase_if(http.headers, same);
            http.headers.emplace_back(name, std::move(text));
        }
    }
    return http;
}

// The provider's own words from an error body (OpenAI: {"error": {"message", "type", "code"}},
// Anthropic: {"type": "error", "error": {"type", "message"}}), else the body itself.
struct ErrorText {
    std::string message;
    std::string code;
};

ErrorText error_text_of(std::string_view body) {
    ErrorText out;
    // Outside text: parsed depth-bounded, so a hostile reply cannot exhaust the stack.
    const auto parsed = utils::json_parse(body).value_or(Json());
    if (parsed.is_object()) {
        const Json* error = parsed.contains("error") ? &parsed["error"] : nullptr;
        if (error && error->is_object()) {
            if (auto m = error->find("message"); m != error->end() && m->is_string()) out.message = m->get<std::string>();
            for (const char* key : {"code", "type"}) {
                auto c = error->find(key);
                if (c != error->end() && c->is_string() && out.code.empty()) out.code = c->get<std::string>();
            }
        } else if (error && error->is_string()) {
            out.message = error->get<std::string>();
        } else if (auto m = parsed.find("message"); m != parsed.end() && m->is_string()) {
            out.message = m->get<std::string>();
        }
    }
    if (out.message.empty()) out.message = utils::cp_truncate(utils::to_valid_utf8(body), 2000);
    return out;
}

// A request larger than the model's window is worded differently by each provider, and not always
// with the words the error mapping looks for (Anthropic: "prompt is too long: 210000 tokens > 200000
// maximum"; OpenAI's newer models: code "context_length_exceeded" with "Input tokens exceed the
// configured limit"). Such errors name the window in their text, so that callers get the
// context-window error they answer by shortening the conversation.
bool reports_context_overflow(std::string_view code, std::string_view message) {
    const std::string c = utils::ascii_lower(code);
    const std::string m = utils::ascii_lower(message);
    return c == "context_length_exceeded" || m.find("context_length_exceeded") != std::string::npos ||
           m.find("prompt is too long") != std::string::npos;
}

std::string error_heading(const ProviderRoute& route, int status, ProviderErrorKind kind, std::string_view code,
                          std::string_view message) {
    std::string heading = route.provider + " error";
    if (status > 0) heading += " " + std::to_string(status);
    if (kind == ProviderErrorKind::bad_request && reports_context_overflow(code, message)) heading += " (context window exceeded)";
    return heading + ": ";
}

[[noreturn]] void throw_status_error(const ProviderRoute& route, int status, const net::HttpHeaders& headers,
                                     std::string body) {
    auto text = error_text_of(body);
    auto kind = provider_error_kind_for_status(status, text.code, text.message);
    std::optional<double> retry_after;
    if (auto ms = net::find_header(headers, "retry-after-ms")) {
        if (auto v = parse_retry_after(*ms)) retry_after = *v / 1000.0;
    }
    if (!retry_after) {
        if (auto h = net::find_header(headers, "retry-after")) retry_after = parse_retry_after(*h);
    }
    throw ProviderError(kind, error_heading(route, status, kind, text.code, text.message) + text.message, status,
                        std::move(body), retry_after);
}

[[noreturn]] void throw_transport_error(const ProviderRoute& route, const net::HttpError& e) {
    using K = net::HttpError::Kind;
    ProviderErrorKind kind = ProviderErrorKind::other;
    switch (e.kind()) {
        case K::timeout: kind = ProviderErrorKind::timeout; break;
        case K::connection:
        case K::tls:
        case K::shutdown: kind = ProviderErrorKind::connection; break;
        case K::invalid_request: kind = ProviderErrorKind::bad_request; break;
        case K::too_large:
        case K::other: kind = ProviderErrorKind::other; break;
    }
    const char* what = kind == ProviderErrorKind::timeout ? " request timed out: " : " connection failed: ";
    if (kind == ProviderErrorKind::bad_request || kind == ProviderErrorKind::other) what = " request failed: ";
    throw ProviderError(kind, route.provider + what + e.what());
}

// An error object inside a 200 reply or a stream (OpenRouter and others report late failures so).
[[noreturn]] void throw_body_error(const ProviderRoute& route, const Json& error, std::string body) {
    // Fields of any JSON kind may be null or absent here: read only the texts.
    auto text_field = [&error](const char* key) {
        auto it = error.find(key);
        return it != error.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    ErrorText text;
    std::string detail_code;  // the provider's specific code ("context_length_exceeded"), when it gave one
    if (error.is_object()) {
        text.message = text_field("message");
        if (error.contains("code") && error["code"].is_number_integer()) {
            int status = error["code"].get<int>();
            const std::string type = text_field("type");
            auto kind = provider_error_kind_for_status(status, type, text.message);
            throw ProviderError(kind, error_heading(route, status, kind, type, text.message) + text.message, status,
                                std::move(body));
        }
        detail_code = text_field("code");
        text.code = error.contains("type") && error["type"].is_string() ? text_field("type") : detail_code;
        if (detail_code.empty()) detail_code = text.code;
    } else if (error.is_string()) {
        text.message = error.get<std::string>();
    }
    if (text.message.empty()) text.message = json_text(error);
    ProviderErrorKind kind = ProviderErrorKind::other;
    if (text.code == "rate_limit_error") kind = ProviderErrorKind::rate_limit;
    else if (text.code == "authentication_error" || text.code == "permission_error") kind = ProviderErrorKind::authentication;
    else if (text.code == "invalid_request_error") kind = provider_error_kind_for_status(400, text.code, text.message);
    if (kind == ProviderErrorKind::other && reports_context_overflow(detail_code, text.message)) kind = ProviderErrorKind::bad_request;
    throw ProviderError(kind, error_heading(route, 0, kind, detail_code, text.message) + text.message, 0, std::move(body));
}

ProviderRoute anthropic_route() {
    ProviderRoute route;
    route.provider = "anthropic";
    route.style = ApiStyle::anthropic_messages;
    return route;
}

bool is_openai_reasoning_model(std::string_view model) {
    for (std::string_view prefix : {"o1", "o3", "o4", "gpt-5"})
        if (model.starts_with(prefix)) return true;
    return false;
}

std::string anthropic_finish(std::string_view stop_reason) {
    if (stop_reason == "end_turn" || stop_reason == "stop_sequence" || stop_reason == "pause_turn") return "stop";
    if (stop_reason == "max_tokens") return "length";
    if (stop_reason == "tool_use") return "tool_calls";
    if (stop_reason == "refusal") return "content_filter";
    return std::string(stop_reason);
}

Json anthropic_usage(const Json& usage) {
    const auto input = usage.value("input_tokens", std::int64_t{0}) + usage.value("cache_read_input_tokens", std::int64_t{0}) +
                       usage.value("cache_creation_input_tokens", std::int64_t{0});
    const auto output = usage.value("output_tokens", std::int64_t{0});
    return Json{{"prompt_tokens", input}, {"completion_tokens", output}, {"total_tokens", input + output}};
}

Json make_chunk(const std::string& id, const std::string& model, Json delta, Json finish_reason = nullptr) {
    return Json{{"id", id},
                {"object", "chat.completion.chunk"},
                {"model", model},
                {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}})}};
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
    if (type == "image" || type == "tool_use" || type == "tool_result" || type == "document") return part;
    return std::nullopt;
}

Json parse_arguments_object(const Json& arguments) {
    if (arguments.is_object()) return arguments;
    if (arguments.is_string()) {
        auto parsed = utils::json_parse(arguments.get<std::string>());
        if (parsed && parsed->is_object()) return *parsed;
    }
    return Json::object();
}

}  // namespace

ProviderRoute resolve_route(std::string_view model, std::string_view base_url) {
    ProviderRoute route;
    const ProviderInfo* info = nullptr;
    if (auto slash = model.find('/'); slash != std::string_view::npos) {
        info = find_provider(model.substr(0, slash));
        if (info) route.api_model = std::string(model.substr(slash + 1));
    }
    if (!info) {
        if (auto known = lookup_model(model)) {
            info = find_provider(known->provider);
            route.api_model = std::string(model);
        }
    }
    if (!info && !base_url.empty()) {
        info = find_provider("openai");
        route.api_model = std::string(model);
    }
    if (!info || route.api_model.empty()) {
        throw ProviderError(ProviderErrorKind::bad_request, std::string(kProviderMissing) + std::string(model), 400);
    }
    route.provider = std::string(info->name);
    route.style = info->style;
    route.default_address = base_url.empty();
    const std::string base = without_trailing_slash(base_url.empty() ? info->default_base : base_url);
    if (route.style == ApiStyle::anthropic_messages) {
        if (ends_with(base, "/v1/messages")) route.url = base;
        else if (ends_with(base, "/v1")) route.url = base + "/messages";
        else route.url = base + "/v1/messages";
    } else {
        route.url = ends_with(base, "/chat/completions") ? base : base + "/chat/completions";
    }
    return route;
}

ProviderRoute resolve_route(std::string_view model, std::string_view base_url, std::string_view provider,
                            std::string_view provider_model) {
    if (provider.empty() || find_provider(provider)) return resolve_route(model, base_url);
    // A provider the user added: an OpenAI-compatible endpoint at the profile's own address, which
    // knows the model by the name the user gave it. Re-splitting "provider/model" would lose a model
    // name that holds a "/" of its own, or keep the provider's name in it.
    if (base_url.empty() || provider_model.empty()) {
        throw ProviderError(ProviderErrorKind::bad_request, std::string(kProviderMissing) + std::string(model), 400);
    }
    ProviderRoute route = resolve_route(provider_model, base_url);
    route.provider = std::string(provider);
    route.api_model = std::string(provider_model);
    route.style = ApiStyle::chat_completions;
    const std::string base = without_trailing_slash(base_url);
    route.url = ends_with(base, "/chat/completions") ? base : base + "/chat/completions";
    return route;
}

Json build_chat_completions_body(const Json& request, const ProviderRoute& route) {
    Json body = Json::object();
    body["model"] = route.api_model;
    body["messages"] = request.contains("messages") ? request["messages"] : Json::array();
    for (const auto& [key, value] : request.items()) {
        if (kControlFields.contains(key)) continue;
        body[key] = value;
    }
    const bool stream = request.value("stream", false);
    if (stream) {
        body["stream"] = true;
        // These providers send the usage of a stream only when asked, in a last chunk without choices.
        // (Not sent to other endpoints, which may refuse the field.)
        if ((route.provider == "openai" || route.provider == "openrouter" || route.provider == "deepseek") &&
            route.default_address && !body.contains("stream_options")) {
            body["stream_options"] = {{"include_usage", true}};
        }
    }
    if (request.value("drop_params", false)) {
        // OpenAI refuses parallel_tool_calls without tools, and its reasoning models refuse the
        // sampling parameters and the old name of the reply limit.
        if (!body.contains("tools") || body["tools"].empty()) body.erase("parallel_tool_calls");
        if (route.provider == "openai" && is_openai_reasoning_model(route.api_model)) {
            if (body.contains("max_tokens")) {
                if (!body.contains("max_completion_tokens")) body["max_completion_tokens"] = body["max_tokens"];
                body.erase("max_tokens");
            }
            if (body.contains("temperature") && !(body["temperature"].is_number() && body["temperature"].get<double>() == 1.0))
                body.erase("temperature");
            for (const char* key : {"top_p", "presence_penalty", "frequency_penalty", "logprobs", "top_logprobs", "logit_bias"})
                body.erase(key);
        }
    }
    if (auto it = request.find("extra_body"); it != request.end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) body[key] = value;
    }
    return body;
}

Json build_anthropic_body(const Json& request, const ProviderRoute& route) {
    Json body = Json::object();
    body["model"] = route.api_model;
    std::string system;
    Json messages = Json::array();
    auto append = [&messages](const std::string& role, Json blocks) {
        if (blocks.empty()) return;
        // The Messages API wants user and assistant turns to alternate: merge neighbours of one role.
        if (!messages.empty() && messages.back()["role"] == role) {
            for (auto& b : blocks) messages.back()["content"].push_back(std::move(b));
        } else {
            messages.push_back(Json{{"role", role}, {"content", std::move(blocks)}});
        }
    };
    const Json empty = Json::array();
    const Json& input = request.contains("messages") && request["messages"].is_array() ? request["messages"] : empty;
    for (const auto& m : input) {
        if (!m.is_object()) continue;
        const auto role = m.value("role", "user");
        const Json content = m.contains("content") ? m["content"] : Json(nullptr);
        if (role == "system") {
            auto text = utils::content_text(content);
            if (!text.empty()) system += (system.empty() ? "" : "\n\n") + text;
            continue;
        }
        Json blocks = Json::array();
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
        if (role == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array()) {
            for (const auto& call : m["tool_calls"]) {
                if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) continue;
                const auto& fn = call["function"];
                blocks.push_back(Json{{"type", "tool_use"},
                                      {"id", call.value("id", generate_tool_call_id())},
                                      {"name", fn.value("name", "")},
                                      {"input", parse_arguments_object(fn.contains("arguments") ? fn["arguments"] : Json())}});
            }
        }
        append(role == "assistant" ? "assistant" : "user", std::move(blocks));
    }
    if (!system.empty()) body["system"] = system;
    body["messages"] = std::move(messages);
    body["max_tokens"] = request.contains("max_tokens") && request["max_tokens"].is_number_integer() ? request["max_tokens"]
                                                                                                     : Json(4096);
    const bool drop = request.value("drop_params", false);
    for (const auto& [key, value] : request.items()) {
        if (kControlFields.contains(key) || key == "max_tokens") continue;
        if (key == "temperature") {
            // The Messages API takes 0..1 where chat completions take 0..2.
            body["temperature"] = drop && value.is_number() ? Json(std::clamp(value.get<double>(), 0.0, 1.0)) : value;
        } else if (key == "top_p" || key == "top_k" || key == "metadata") {
            body[key] = value;
        } else if (key == "stop") {
            body["stop_sequences"] = value.is_string() ? Json::array({value}) : value;
        } else if (key == "tools") {
            Json tools = Json::array();
            for (const auto& tool : value) {
                if (!tool.is_object()) continue;
                const Json& fn = tool.contains("function") && tool["function"].is_object() ? tool["function"] : tool;
                Json out{{"name", fn.value("name", "")}};
                if (fn.contains("description")) out["description"] = fn["description"];
                out["input_schema"] = fn.contains("parameters") && fn["parameters"].is_object()
                                          ? fn["parameters"]
                                          : Json{{"type", "object"}, {"properties", Json::object()}};
                tools.push_back(std::move(out));
            }
            if (!tools.empty()) body["tools"] = std::move(tools);
        } else if (key == "tool_choice") {
            if (value == "auto") body["tool_choice"] = {{"type", "auto"}};
            else if (value == "required" || value == "any") body["tool_choice"] = {{"type", "any"}};
            else if (value == "none") body["tool_choice"] = {{"type", "none"}};
            else if (value.is_object() && value.contains("function") && value["function"].is_object())
                body["tool_choice"] = {{"type", "tool"}, {"name", value["function"].value("name", "")}};
            else if (!drop) body["tool_choice"] = value;
        } else if (!drop) {
            body[key] = value;
        } else {
            SPDLOG_LOGGER_DEBUG(logger(), "Dropping parameter '{}' not accepted by {}", key, route.provider);
        }
    }
    if (request.value("stream", false)) body["stream"] = true;
    if (auto it = request.find("extra_body"); it != request.end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) body[key] = value;
    }
    return body;
}

Json anthropic_reply_to_chat(const Json& reply) {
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
    if (!data.is_object()) {
        SPDLOG_LOGGER_WARN(logger(), "Skipping a stream event that is not a JSON object: {}", utils::cp_truncate(event.data, 200));
        return out;
    }
    const std::string type = data.value("type", event.event);
    if (type == "error") {
        throw_body_error(anthropic_route(), data.contains("error") ? data["error"] : data, event.data);
    }
    if (type == "message_start" && data.contains("message") && data["message"].is_object()) {
        const auto& message = data["message"];
        id_ = message.value("id", "");
        model_ = message.value("model", "");
        if (message.contains("usage") && message["usage"].is_object()) usage_ = message["usage"];
        out.push_back(make_chunk(id_, model_, Json{{"role", "assistant"}, {"content", ""}}));
    } else if (type == "content_block_start" && data.contains("content_block")) {
        const auto index = data.value("index", 0);
        const auto& block = data["content_block"];
        if (index >= 0 && static_cast<std::size_t>(index) >= tool_index_of_block_.size())
            tool_index_of_block_.resize(static_cast<std::size_t>(index) + 1, -1);
        if (block.value("type", "") == "tool_use" && index >= 0) {
            const int tool = tools_++;
            tool_index_of_block_[static_cast<std::size_t>(index)] = tool;
            out.push_back(make_chunk(id_, model_,
                                     Json{{"tool_calls", Json::array({Json{{"index", tool},
                                                                           {"id", block.value("id", "")},
                                                                           {"type", "function"},
                                                                           {"function", {{"name", block.value("name", "")}, {"arguments", ""}}}}})}}));
        } else if (block.value("type", "") == "text" && !block.value("text", "").empty()) {
            out.push_back(make_chunk(id_, model_, Json{{"content", block["text"]}}));
        }
    } else if (type == "content_block_delta" && data.contains("delta") && data["delta"].is_object()) {
        const auto index = data.value("index", 0);
        const auto& delta = data["delta"];
        const auto kind = delta.value("type", "");
        if (kind == "text_delta") {
            out.push_back(make_chunk(id_, model_, Json{{"content", delta.value("text", "")}}));
        } else if (kind == "input_json_delta" && index >= 0 && static_cast<std::size_t>(index) < tool_index_of_block_.size() &&
                   tool_index_of_block_[static_cast<std::size_t>(index)] >= 0) {
            out.push_back(make_chunk(
                id_, model_,
                Json{{"tool_calls", Json::array({Json{{"index", tool_index_of_block_[static_cast<std::size_t>(index)]},
                                                      {"function", {{"arguments", delta.value("partial_json", "")}}}}})}}));
        }
    } else if (type == "message_delta") {
        if (data.contains("usage") && data["usage"].is_object()) {
            for (const auto& [key, value] : data["usage"].items()) usage_[key] = value;
        }
        Json finish = nullptr;
        if (data.contains("delta") && data["delta"].is_object() && data["delta"].contains("stop_reason") &&
            data["delta"]["stop_reason"].is_string()) {
            finish = anthropic_finish(data["delta"]["stop_reason"].get<std::string>());
        }
        auto chunk = make_chunk(id_, model_, Json::object(), std::move(finish));
        chunk["usage"] = anthropic_usage(usage_);
        out.push_back(std::move(chunk));
    } else if (type == "message_stop") {
        finished_ = true;
    }
    return out;
}

namespace asio = boost::asio;

namespace {

std::string base_url_of(const Json& request) {
    auto base = request_text(request, "base_url");
    return base.empty() ? request_text(request, "api_base") : base;
}

ProviderRoute route_of(const Json& request) {
    return resolve_route(request_text(request, "model"), base_url_of(request), request_text(request, "provider"),
                         request_text(request, "provider_model"));
}

Json body_for(const Json& request, const ProviderRoute& route) {
    return route.style == ApiStyle::anthropic_messages ? build_anthropic_body(request, route)
                                                       : build_chat_completions_body(request, route);
}

Json parse_reply(const ProviderRoute& route, const std::string& body) {
    auto reply = utils::json_parse(body).value_or(Json());
    if (!reply.is_object()) {
        throw ProviderError(ProviderErrorKind::other,
                            route.provider + " returned a reply that is not a JSON object: " +
                                utils::cp_truncate(utils::to_valid_utf8(body), 200),
                            200, body);
    }
    if (reply.contains("error") && !reply["error"].is_null() && !reply.contains("choices")) {
        throw_body_error(route, reply["error"], body);
    }
    return route.style == ApiStyle::anthropic_messages ? anthropic_reply_to_chat(reply) : reply;
}

// A whole reply given where a stream was asked for (some servers ignore "stream"), as chunks.
std::vector<Json> reply_as_chunks(const Json& reply) {
    std::vector<Json> out;
    const std::string id = reply.value("id", "");
    const std::string model = reply.value("model", "");
    if (!reply.contains("choices") || !reply["choices"].is_array() || reply["choices"].empty()) return out;
    const auto& choice = reply["choices"][0];
    const Json message = choice.contains("message") && choice["message"].is_object() ? choice["message"] : Json::object();
    Json delta = Json::object();
    if (message.contains("content") && message["content"].is_string()) delta["content"] = message["content"];
    if (message.contains("tool_calls") && message["tool_calls"].is_array()) {
        Json calls = Json::array();
        int index = 0;
        for (auto call : message["tool_calls"]) {
            if (!call.is_object()) continue;
            call["index"] = index++;
            calls.push_back(std::move(call));
        }
        delta["tool_calls"] = std::move(calls);
    }
    auto chunk = make_chunk(id, model, std::move(delta), choice.contains("finish_reason") ? choice["finish_reason"] : Json("stop"));
    if (reply.contains("usage")) chunk["usage"] = reply["usage"];
    out.push_back(std::move(chunk));
    return out;
}

}  // namespace

asio::awaitable<Json> completion(Json request) {
    request["stream"] = false;
    const auto route = route_of(request);
    auto http = http_request_for(request, route, body_for(request, route));
    net::HttpResponse response;
    try {
        response = co_await net::request(std::move(http));
    } catch (const net::HttpError& e) {
        throw_transport_error(route, e);
    }
    if (!response.ok()) throw_status_error(route, response.status, response.headers, std::move(response.body));
    co_return parse_reply(route, response.body);
}

struct CompletionStream::Impl {
    Impl(ProviderRoute r, net::HttpStream s) : route(std::move(r)), http(std::move(s)) {}

    ProviderRoute route;
    net::HttpStream http;
    SseParser parser;
    AnthropicStreamTranslator anthropic;
    std::deque<Json> ready;
    bool done_seen = false;  // "[DONE]" or message_stop: later events are ignored
    bool ended = false;      // the body has ended

    void handle(const SseEvent& event) {
        if (done_seen) return;
        if (route.style == ApiStyle::anthropic_messages) {
            for (auto& chunk : anthropic.translate(event)) ready.push_back(std::move(chunk));
            done_seen = anthropic.finished();
            return;
        }
        const std::string_view data = utils::trim(event.data);
        if (data == "[DONE]") {
            done_seen = true;
            return;
        }
        auto chunk = utils::json_parse(data).value_or(Json());
        if (!chunk.is_object()) {
            SPDLOG_LOGGER_WARN(logger(), "Skipping a stream chunk that is not a JSON object: {}",
                               utils::cp_truncate(utils::to_valid_utf8(data), 200));
            return;
        }
        if (chunk.contains("error") && !chunk["error"].is_null()) throw_body_error(route, chunk["error"], event.data);
        if (event.event == "error") throw_body_error(route, chunk, event.data);
        ready.push_back(std::move(chunk));
    }
};

CompletionStream::CompletionStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompletionStream::CompletionStream(CompletionStream&&) noexcept = default;
CompletionStream& CompletionStream::operator=(CompletionStream&&) noexcept = default;
CompletionStream::~CompletionStream() = default;

asio::awaitable<std::optional<Json>> CompletionStream::next() {
    auto& s = *impl_;
    for (;;) {
        if (!s.ready.empty()) {
            auto chunk = std::move(s.ready.front());
            s.ready.pop_front();
            co_return chunk;
        }
        if (s.ended) co_return std::nullopt;
        std::optional<std::string> piece;
        try {
            piece = co_await s.http.next();
        } catch (const net::HttpError& e) {
            throw_transport_error(s.route, e);
        }
        if (piece) {
            s.parser.feed(*piece);
        } else {
            s.parser.finish();
            s.ended = true;
        }
        for (const auto& event : s.parser.take()) s.handle(event);
    }
}

asio::awaitable<CompletionStream> open_completion_stream(Json request) {
    request["stream"] = true;
    const auto route = route_of(request);
    auto http = http_request_for(request, route, body_for(request, route));
    std::optional<net::HttpStream> stream;
    try {
        stream.emplace(co_await net::open_stream(std::move(http)));
    } catch (const net::HttpError& e) {
        throw_transport_error(route, e);
    }
    const bool whole_json = stream->header("content-type").value_or("").starts_with("application/json");
    if (stream->status() < 200 || stream->status() >= 300 || whole_json) {
        std::string body;
        bool complete = true;
        try {
            body = co_await stream->read_all();
        } catch (const net::HttpError&) {
            complete = false;  // the status tells enough
        }
        if (stream->status() < 200 || stream->status() >= 300)
            throw_status_error(route, stream->status(), stream->headers(), std::move(body));
        if (!complete) throw ProviderError(ProviderErrorKind::connection, route.provider + " connection failed: reply cut short");
        auto impl = std::make_unique<CompletionStream::Impl>(route, std::move(*stream));
        for (auto& chunk : reply_as_chunks(parse_reply(route, body))) impl->ready.push_back(std::move(chunk));
        impl->ended = true;
        co_return CompletionStream(std::move(impl));
    }
    co_return CompletionStream(std::make_unique<CompletionStream::Impl>(route, std::move(*stream)));
}

}  // namespace tovalin::llm::providers
