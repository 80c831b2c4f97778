/*
 * Sends chat-completions requests to a provider and returns whole replies or streams of chunks. A
 * request is first resolved to a route (provider, address, API style, model name), then a body is
 * built in that style, then headers, key and time-outs are added. completion waits for the whole
 * reply, while open_completion_stream returns a CompletionStream whose next() is called until it
 * gives nullopt. The route's style also decides how the answer is read, so Anthropic replies and
 * events pass through the translation code and callers see one shape. Transport, status and body
 * errors are handed to the shared throwing helpers together with the route.
 */
#include "middleware/llm/providers/provider.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <boost/asio/use_awaitable.hpp>

#include "middleware/llm/llm_errors.h"
#include "middleware/llm/llm_records.h"
#include "middleware/llm/providers/model_registry.h"
#include "middleware/llm/providers/provider_errors.h"
#include "utils/logger.h"
#include "utils/net/http_client.h"
#include "utils/text.h"

namespace tovalin::llm::providers {

namespace {

constexpr std::string_view kProviderMissing =
    "LLM Provider NOT provided. Pass in the LLM provider you are trying to call. You passed model=";

std::shared_ptr<spdlog::logger> logger() { return get_logger("middleware.llm.providers"); }

std::string without_trailing_slash(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

// A field that is missing or not a string reads as empty, so callers need one test for "not
// given".
std::string request_text(const Json& request, const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// This is the idle limit, and the total limit is derived from it when the request sets none. Zero,
// negative, infinite and non-numeric values fall back to 120 seconds.
double timeout_seconds(const Json& request) {
    auto it = request.find("timeout");
    if (it != request.end() && it->is_number()) {
        double seconds = it->get<double>();
        if (std::isfinite(seconds) && seconds > 0) return seconds;
    }
    return 120.0;
}

double total_timeout_seconds(const Json& request) {
    auto it = request.find("total_timeout");
    if (it != request.end() && it->is_number()) {
        double seconds = it->get<double>();
        if (std::isfinite(seconds) && seconds > 0) return seconds;
    }
    return total_timeout_for(timeout_seconds(request));
}

std::string api_key_for(const Json& request, const ProviderRoute& route) {
    // An empty "api_key" counts as none. The environment is asked at each request, so a changed
    // variable takes effect without a restart. An empty result leaves it to the caller whether a
    // key is needed.
    auto key = request_text(request, "api_key");
    if (!key.empty()) return key;
    if (const auto& info = provider_info(route); !info.key_variable.empty()) {
        if (const char* value = std::getenv(std::string(info.key_variable).c_str())) return value;
    }
    return {};
}

net::HttpRequest http_request_for(const Json& request, const ProviderRoute& route, const Json& body) {
    net::HttpRequest http;
    http.method = "POST";
    http.url = route.url;
    http.body = json_text(body);
    const double seconds = timeout_seconds(request);
    // Seconds may be fractional: 1.5 becomes 1500 ms.
    const auto limit = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
    http.idle_timeout = limit;
    http.total_timeout = std::chrono::milliseconds(static_cast<long long>(total_timeout_seconds(request) * 1000.0));
    // Connecting gets at most 30 seconds: with the default of 120 the limit is 30, with a time-out
    // of 10 it is 10.
    http.connect_timeout = std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(30));
    http.headers.emplace_back("Content-Type", "application/json");
    // The key travels in a header (x-api-key, a profile's own) that curl would carry to any host a
    // redirect names.
    http.same_origin_redirects_only = true;
    const auto key = api_key_for(request, route);
    // The provider's own address refuses every call without a key: say so before sending any.
    if (const auto& info = provider_info(route); key.empty() && route.default_address && !info.key_variable.empty()) {
        throw ProviderError(ProviderErrorKind::authentication,
                            "No API key: the profile has none and " + std::string(info.key_variable) + " is not set");
    }
    if (!key.empty()) {
        if (provider_info(route).auth == AuthHeader::x_api_key) http.headers.emplace_back("x-api-key", key);
        else http.headers.emplace_back("Authorization", "Bearer " + key);
    }
    // The Messages API refuses a request that does not name its version.
    if (route.style == ApiStyle::anthropic_messages) http.headers.emplace_back("anthropic-version", "2023-06-01");
    // Reads the finished body rather than the request, so a "stream" set through extra_body counts
    // too.
    if (body.value("stream", false)) http.headers.emplace_back("Accept", "text/event-stream");
    // Runs after the built-in headers so that the caller's own can replace them. Names are
    // compared without regard to case, so "authorization" removes "Authorization" instead of being
    // sent beside it. Values that are not strings are sent as JSON text.
    if (auto it = request.find("extra_headers"); it != request.end() && it->is_object()) {
        for (const auto& item : it->items()) {
            const auto& name = item.key();
            const auto& value = item.value();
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

bool is_openai_reasoning_model(std::string_view model) {
    // Matches by prefix, so "o3-mini" and "gpt-5-mini" count too. It expects the model name
    // without a provider in front: "openai/o3-mini" would not match.
    for (std::string_view prefix : {"o1", "o3", "o4", "gpt-5"})
        if (model.starts_with(prefix)) return true;
    return false;
}

}  // namespace

ProviderRoute resolve_route(std::string_view model, std::string_view base_url) {
    // The provider is looked for in three steps: the part before the first slash, the model table,
    // and last, if an address is given, an OpenAI-compatible endpoint. The first step that finds
    // one wins.
    ProviderRoute route;
    const ProviderInfo* info = nullptr;
    // Only the first slash splits, so "openrouter/vendor/model" gives the model "vendor/model". If
    // the part before it names no provider, the name stays whole for the steps below.
    if (auto slash = model.find('/'); slash != std::string_view::npos) {
        info = find_provider(model.substr(0, slash));
        if (info) route.api_model = std::string(model.substr(slash + 1));
    }
    if (!info) {
        // Comes before the address check, so a model in the table keeps its provider's style even
        // at a custom address.
        if (auto known = lookup_model(model)) {
            info = find_provider(known->provider);
            route.api_model = std::string(model);
        }
    }
    if (!info && !base_url.empty()) {
        info = find_provider("openai");
        route.api_model = std::string(model);
    }
    // An empty model name is refused too, so "openai/" ends here although its provider is found.
    if (!info || route.api_model.empty()) {
        throw ProviderError(ProviderErrorKind::bad_request, std::string(kProviderMissing) + std::string(model), 400);
    }
    route.provider = std::string(info->name);
    route.style = info->style;
    // Tells whether the caller left the address open, not whether the URLs match. The key check
    // and the stream usage option depend on it.
    route.default_address = base_url.empty();
    const std::string base = without_trailing_slash(base_url.empty() ? info->default_base : base_url);
    if (route.style == ApiStyle::anthropic_messages) {
        // Users give addresses with more or less of the path, so just the missing tail is added: a
        // base ending in "/v1/" loses its slash and then gets "/messages", and one without "/v1"
        // gets "/v1/messages".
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
    // An empty or built-in provider name adds nothing to what the model name says, so the ordinary
    // resolution applies and provider_model is not used.
    if (provider.empty() || find_provider(provider)) return resolve_route(model, base_url);
    // A provider the user added: an OpenAI-compatible endpoint at the profile's own address, which
    // knows the model by the name the user gave it. Re-splitting "provider/model" would lose a model
    // name that holds a "/" of its own, or keep the provider's name in it.
    if (base_url.empty() || provider_model.empty()) {
        throw ProviderError(ProviderErrorKind::bad_request, std::string(kProviderMissing) + std::string(model), 400);
    }
    // The first resolution fills the route, then the fields that may have been guessed from the
    // name are set again. For provider_model "openai/x" it would leave "x" and OpenAI's name,
    // while this endpoint knows the model as "openai/x". The style is reset as well, since a name
    // from the model table could have selected Anthropic's.
    ProviderRoute route = resolve_route(provider_model, base_url);
    route.provider = std::string(provider);
    route.api_model = std::string(provider_model);
    route.style = ApiStyle::chat_completions;
    const std::string base = without_trailing_slash(base_url);
    route.url = ends_with(base, "/chat/completions") ? base : base + "/chat/completions";
    return route;
}

Json build_chat_completions_body(const Json& request, const ProviderRoute& route) {
    // Works on a copy because the taking variant empties the request it is given.
    Json copy = request;
    return take_chat_completions_body(copy, route);
}

// Leaves the request usable for its control fields alone: messages and the ordinary parameters are
// moved out, whereas what is_control_field names stays and is read again afterwards, here and by
// http_request_for.
Json take_chat_completions_body(Json& request, const ProviderRoute& route) {
    Json body = Json::object();
    body["model"] = route.api_model;
    if (auto it = request.find("messages"); it != request.end()) body["messages"] = std::move(*it);
    else body["messages"] = Json::array();
    // This loop depends on is_control_field covering "model" and "messages". Otherwise the routed
    // model name would be overwritten by the caller's, and the messages by the emptied value left
    // after the move.
    for (auto& [key, value] : request.items()) {
        if (is_control_field(key)) continue;
        body[key] = std::move(value);
    }
    const bool stream = request.value("stream", false);
    if (stream) {
        body["stream"] = true;
        // These providers send the usage of a stream only when asked, in a last chunk without choices.
        // (Not sent to other endpoints, which may refuse the field.)
        if (provider_info(route).stream_usage_option && route.default_address && !body.contains("stream_options")) {
            body["stream_options"] = {{"include_usage", true}};
        }
    }
    if (request.value("drop_params", false)) {
        // OpenAI refuses parallel_tool_calls without tools, and its reasoning models refuse the
        // sampling parameters and the old name of the reply limit.
        if (!body.contains("tools") || body["tools"].empty()) body.erase("parallel_tool_calls");
        if (provider_info(route).dropped == DroppedParameters::openai_reasoning &&
            is_openai_reasoning_model(route.api_model)) {
            if (body.contains("max_tokens")) {
                // A max_completion_tokens the caller set wins over max_tokens; the old name is
                // removed in both cases.
                if (!body.contains("max_completion_tokens")) body["max_completion_tokens"] = body["max_tokens"];
                body.erase("max_tokens");
            }
            // A temperature of exactly 1.0 may stay, while 0.7 or a value that is not a number is
            // removed.
            if (body.contains("temperature") && !(body["temperature"].is_number() && body["temperature"].get<double>() == 1.0))
                body.erase("temperature");
            for (const char* key : {"top_p", "presence_penalty", "frequency_penalty", "logprobs", "top_logprobs", "logit_bias"})
                body.erase(key);
        }
    }
    // Comes after the dropping, so a parameter given in extra_body is sent even if the same name
    // was just removed.
    if (auto it = request.find("extra_body"); it != request.end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) body[key] = value;
    }
    return body;
}

namespace asio = boost::asio;

namespace {

// "base_url" wins, and "api_base" is read when it is missing or empty.
std::string base_url_of(const Json& request) {
    auto base = request_text(request, "base_url");
    return base.empty() ? request_text(request, "api_base") : base;
}

ProviderRoute route_of(const Json& request) {
    return resolve_route(request_text(request, "model"), base_url_of(request), request_text(request, "provider"),
                         request_text(request, "provider_model"));
}

// Copies what it needs and leaves the request intact, unlike the path completion takes for chat
// completions.
Json body_for(const Json& request, const ProviderRoute& route) {
    return route.style == ApiStyle::anthropic_messages ? build_anthropic_body(request, route)
                                                       : build_chat_completions_body(request, route);
}

Json parse_reply(const ProviderRoute& route, const std::string& body) {
    // Broken JSON becomes null and so falls into the same error as a reply that is an array or a
    // string.
    auto reply = utils::json_parse(body).value_or(Json());
    if (!reply.is_object()) {
        throw ProviderError(ProviderErrorKind::other,
                            route.provider + " returned a reply that is not a JSON object: " +
                                utils::cp_truncate(utils::to_valid_utf8(body), 200),
                            200, body);
    }
    // Some servers report a failure in a body sent with a success status. A null "error" is no
    // failure, and a reply that also has choices is still used.
    if (reply.contains("error") && !reply["error"].is_null() && !reply.contains("choices")) {
        throw_body_error(route, reply["error"], body);
    }
    return route.style == ApiStyle::anthropic_messages ? anthropic_reply_to_chat(reply) : reply;
}

// A whole reply given where a stream was asked for (some servers ignore "stream"), as chunks.
std::vector<Json> reply_as_chunks(const Json& reply) {
    // The whole reply becomes one chunk made from its first choice. A reply without choices gives
    // no chunks, so the stream ends without a value.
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
        // Iterates by value because each call gets an index, which streamed calls need so that
        // readers can tell them apart; a whole reply has none. Entries that are not objects are
        // skipped and use up no number.
        for (auto call : message["tool_calls"]) {
            if (!call.is_object()) continue;
            call["index"] = index++;
            calls.push_back(std::move(call));
        }
        delta["tool_calls"] = std::move(calls);
    }
    // "stop" stands in just for a missing finish_reason; a null one is kept as null.
    auto chunk = chat_chunk(id, model, std::move(delta), choice.contains("finish_reason") ? choice["finish_reason"] : Json("stop"));
    if (reply.contains("usage")) chunk["usage"] = reply["usage"];
    out.push_back(std::move(chunk));
    return out;
}

}  // namespace

asio::awaitable<Json> completion(Json request) {
    // Overrides what the caller set, since this path reads the answer as one JSON object.
    request["stream"] = false;
    const auto route = route_of(request);
    // The conversation and the tool schemas move into the body rather than being copied; the control
    // fields that the transfer reads (address, key, time-out, headers) stay in the request.
    const Json body = route.style == ApiStyle::anthropic_messages ? build_anthropic_body(request, route)
                                                                  : take_chat_completions_body(request, route);
    auto http = http_request_for(request, route, body);
    net::HttpResponse response;
    try {
        response = co_await net::request(std::move(http));
    } catch (const net::HttpError& e) {
        throw_transport_error(route, e);
    }
    // Checked before parsing, because error statuses may come with bodies that are not JSON.
    if (!response.ok()) throw_status_error(route, response.status, response.headers, std::move(response.body));
    co_return parse_reply(route, response.body);
}

// State of one open stream. Bytes go from http into parser, events from there through handle into
// ready, and next() hands out what ready holds. The two flags differ: done_seen stops the
// translation of events, ended stops the reading of the body.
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
        // Anthropic streams have no "[DONE]" marker; message_stop plays that part through the
        // translator's finished flag.
        if (route.style == ApiStyle::anthropic_messages) {
            for (auto& chunk : anthropic.translate(event)) ready.push_back(std::move(chunk));
            done_seen = anthropic.finished();
            return;
        }
        const std::string_view data = utils::trim(event.data);
        // Tested before parsing, as the marker is not JSON and would otherwise be logged as a
        // broken chunk.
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
        // An error can arrive after the stream began with a success status, so it has to be found
        // in the events. It comes either as an "error" field in the chunk or as an event of that
        // name, whose whole data is then the error.
        if (chunk.contains("error") && !chunk["error"].is_null()) throw_body_error(route, chunk["error"], event.data);
        if (event.event == "error") throw_body_error(route, chunk, event.data);
        ready.push_back(std::move(chunk));
    }
};

// These members are defined here because unique_ptr needs the complete Impl to destroy it, and
// Impl is defined in this source file.
CompletionStream::CompletionStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompletionStream::CompletionStream(CompletionStream&&) noexcept = default;
CompletionStream& CompletionStream::operator=(CompletionStream&&) noexcept = default;
CompletionStream::~CompletionStream() = default;

asio::awaitable<std::optional<Json>> CompletionStream::next() {
    auto& s = *impl_;
    // A loop, because one piece of the body may complete no event, or just events that give no
    // chunk; it reads on until there is something to return or the body ends.
    for (;;) {
        // Queued chunks go out before ended is looked at, so those from the last piece, or from a
        // whole reply queued in advance, are not lost. Once the queue is empty and the body has
        // ended, further calls keep returning nullopt.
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
            // Tells the parser that no more bytes will come before its events are taken below;
            // ended is set now, but the loop still handles those last events.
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
        // The stream is held in an optional so that it can be created inside the try block and
        // still be used after it.
        stream.emplace(co_await net::open_stream(std::move(http)));
    } catch (const net::HttpError& e) {
        throw_transport_error(route, e);
    }
    // Compares the start of the header, so "application/json; charset=utf-8" counts too. An event
    // stream has another content type and goes on to the last line.
    const bool whole_json = stream->header("content-type").value_or("").starts_with("application/json");
    if (stream->status() < 200 || stream->status() >= 300 || whole_json) {
        std::string body;
        bool complete = true;
        try {
            // Error bodies and whole replies are read to the end here, so a failure shows when the
            // stream is opened and not at the first next().
            body = co_await stream->read_all();
        } catch (const net::HttpError&) {
            complete = false;  // the status tells enough
        }
        // The status is judged before completeness: a refused request keeps its status error even
        // if the body was cut short, whereas a cut success reply is reported as a connection
        // failure.
        if (stream->status() < 200 || stream->status() >= 300)
            throw_status_error(route, stream->status(), stream->headers(), std::move(body));
        if (!complete) throw ProviderError(ProviderErrorKind::connection, route.provider + " connection failed: reply cut short");
        auto impl = std::make_unique<CompletionStream::Impl>(route, std::move(*stream));
        for (auto& chunk : reply_as_chunks(parse_reply(route, body))) impl->ready.push_back(std::move(chunk));
        // The body has been read already, so next() must hand out the queued chunks and not ask
        // the HTTP stream again.
        impl->ended = true;
        co_return CompletionStream(std::move(impl));
    }
    co_return CompletionStream(std::make_unique<CompletionStream::Impl>(route, std::move(*stream)));
}

}  // namespace tovalin::llm::providers
