/*
 * Turns three kinds of provider failure into a thrown ProviderError: an HTTP error status, a
 * transport exception and an error object found inside a reply. The status and body paths first
 * pull a message and a code out of the provider's JSON, then pick a kind from them, and finally
 * build a heading in front of the provider's words. The kind must be settled before the heading,
 * because the context-window marker depends on it. The transport path has no reply to read, so it
 * maps the exception's kind directly. Nothing is shared between calls.
 */
#include "middleware/llm/providers/provider_errors.h"

#include <optional>

#include "middleware/llm/llm_errors.h"
#include "utils/text.h"

namespace tovalin::llm::providers {

using Json = nlohmann::ordered_json;

// The default error handler of dump() throws on invalid UTF-8; here that would replace the
// provider error being reported with a JSON exception.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

// What could be read from an error reply; an empty string means the field was not found. The code
// serves classification, the message also ends up in the exception text.
struct ErrorText {
    std::string message;
    std::string code;
};

// Accepts {"error": {...}}, {"error": "text"} and a top-level {"message": "text"}, in that order.
// A body that does not parse becomes a null value, fails the object test and is quoted raw.
ErrorText error_text_of(std::string_view body) {
    ErrorText out;
    // Outside text: parsed depth-bounded, so a hostile reply cannot exhaust the stack.
    const auto parsed = utils::json_parse(body).value_or(Json());
    if (parsed.is_object()) {
        const Json* error = parsed.contains("error") ? &parsed["error"] : nullptr;
        if (error && error->is_object()) {
            if (auto m = error->find("message"); m != error->end() && m->is_string()) out.message = m->get<std::string>();
            // The first non-empty string wins, so "code" goes before "type". A numeric code is
            // passed over: {"code": 429, "type": "rate_limit"} yields "rate_limit".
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
    // Also reached when JSON was parsed but held no usable message, so the exception text still
    // shows what the provider sent.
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

// For example "openai error 400 (context window exceeded): ". A status of 0 means there was none,
// and the number is left out.
std::string error_heading(const ProviderRoute& route, int status, ProviderErrorKind kind, std::string_view code,
                          std::string_view message) {
    std::string heading = route.provider + " error";
    if (status > 0) heading += " " + std::to_string(status);
    // The marker is tied to bad_request, so a rate limit or authentication error keeps its plain
    // heading even if its text mentions the window.
    if (kind == ProviderErrorKind::bad_request && reports_context_overflow(code, message)) heading += " (context window exceeded)";
    return heading + ": ";
}

}  // namespace

[[noreturn]] void throw_status_error(const ProviderRoute& route, int status, const net::HttpHeaders& headers,
                                     std::string body) {
    auto text = error_text_of(body);
    auto kind = provider_error_kind_for_status(status, text.code, text.message);
    std::optional<double> retry_after;
    // The millisecond header is tried first and scaled to seconds: a parsed 1500 becomes 1.5. If
    // it is missing or does not parse, the plain header below is used.
    if (auto ms = net::find_header(headers, "retry-after-ms")) {
        if (auto v = parse_retry_after(*ms)) retry_after = *v / 1000.0;
    }
    if (!retry_after) {
        if (auto h = net::find_header(headers, "retry-after")) retry_after = parse_retry_after(*h);
    }
    // `text` owns copies of its strings, so moving the body into the exception leaves the message
    // intact.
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
        case K::invalid_request:
        case K::redirect_refused: kind = ProviderErrorKind::bad_request; break;
        case K::too_large:
        case K::other: kind = ProviderErrorKind::other; break;
    }
    // This first choice only holds for timeout and connection; the next line overwrites it for the
    // two remaining kinds.
    const char* what = kind == ProviderErrorKind::timeout ? " request timed out: " : " connection failed: ";
    if (kind == ProviderErrorKind::bad_request || kind == ProviderErrorKind::other) what = " request failed: ";
    throw ProviderError(kind, route.provider + what + e.what());
}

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
        // An integer code is read as an HTTP status and classified like a real one, with "type"
        // standing in for the textual code.
        if (error.contains("code") && error["code"].is_number_integer()) {
            int status = error["code"].get<int>();
            const std::string type = text_field("type");
            auto kind = provider_error_kind_for_status(status, type, text.message);
            throw ProviderError(kind, error_heading(route, status, kind, type, text.message) + text.message, status,
                                std::move(body));
        }
        detail_code = text_field("code");
        // The type is preferred for choosing the kind, while detail_code keeps the specific code
        // for the overflow check. With type "invalid_request_error" and code
        // "context_length_exceeded", the first selects the 400 rules and the second marks the
        // heading.
        text.code = error.contains("type") && error["type"].is_string() ? text_field("type") : detail_code;
        if (detail_code.empty()) detail_code = text.code;
    } else if (error.is_string()) {
        text.message = error.get<std::string>();
    }
    // Covers an error of another JSON type as well as an object without message text: the whole
    // value is quoted.
    if (text.message.empty()) text.message = json_text(error);
    ProviderErrorKind kind = ProviderErrorKind::other;
    if (text.code == "rate_limit_error") kind = ProviderErrorKind::rate_limit;
    else if (text.code == "authentication_error" || text.code == "permission_error") kind = ProviderErrorKind::authentication;
    else if (text.code == "invalid_request_error") kind = provider_error_kind_for_status(400, text.code, text.message);
    // Only an undecided kind is changed, which lets the heading carry the context-window marker
    // even when the error's type is not one matched above.
    if (kind == ProviderErrorKind::other && reports_context_overflow(detail_code, text.message)) kind = ProviderErrorKind::bad_request;
    throw ProviderError(kind, error_heading(route, 0, kind, detail_code, text.message) + text.message, 0, std::move(body));
}

}  // namespace tovalin::llm::providers
