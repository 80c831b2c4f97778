/*
 * Builds scripted replies in the wire formats of two chat APIs and queues them on a local HTTP
 * server, each under its class's kPath. Streamed replies take one route: JSON payloads are dumped
 * to text, wrapped as SSE events, joined or cut by sse_pieces and packed into a ScriptedReply by
 * sse_reply. The static builders only return JSON and touch no server, so a test can alter their
 * result before queuing it. After the client has run, bodies() parses what the server recorded on
 * that same path.
 */
#include "support/fake_llm_servers.h"

namespace tovalin::test {

using json = nlohmann::ordered_json;

// Renders each event first and cuts afterwards, so a cut ignores event borders: it can fall inside
// a CRLF pair, a field name or a multi-byte character. With split 4, the 10 bytes of "data: {}"
// plus two LFs become pieces of 4, 4 and 2. The `done` option is not read here; the OpenAI side
// adds its end marker as an ordinary event.
std::vector<std::string> sse_pieces(const std::vector<SseEventText>& events, const SseOptions& options) {
    const std::string eol = options.crlf ? "\r\n" : "\n";
    std::vector<std::string> per_event;
    for (const auto& e : events) {
        std::string text;
        // A line starting with a colon is an SSE comment. The blank line after it keeps it apart
        // from the event that follows.
        if (options.keep_alive) text += ": keep-alive" + eol + eol;
        if (!e.event.empty()) text += "event: " + e.event + eol;
        // The second line end makes the blank line that dispatches the event. Data goes on a
        // single "data:" line, so a line break inside it would start a new field.
        text += "data: " + e.data + eol + eol;
        per_event.push_back(std::move(text));
    }
    if (options.split == 0) return per_event;
    std::string all;
    for (const auto& t : per_event) all += t;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < all.size(); i += options.split) out.push_back(all.substr(i, options.split));
    return out;
}

// `end` is passed on to the server, which lets one set of events finish normally or break off
// without changing its text.
ScriptedReply sse_reply(const std::vector<SseEventText>& events, const SseOptions& options) {
    ScriptedReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    reply.chunks = sse_pieces(events, options);
    reply.end = options.end;
    return reply;
}

namespace {

// A body that is not valid JSON becomes a discarded value instead of an exception. It keeps its
// place in the list, so entry i still belongs to the i-th request on this path.
std::vector<json> bodies_of(const FakeHttpServer& server, const char* path) {
    std::vector<json> out;
    for (const auto& r : server.requests())
        if (r.path == path) out.push_back(json::parse(r.body, nullptr, /*allow_exceptions=*/false));
    return out;
}

}  // namespace

// ---- OpenAI-compatible ----------------------------------------------------------------------------

void FakeOpenAIServer::reply(json completion) { enqueue(ScriptedReply::json(std::move(completion))); }

// Takes the default usage of completion(): 10 prompt and 5 completion tokens, 15 in total.
void FakeOpenAIServer::reply_text(std::string content, std::string finish_reason) {
    reply(completion(std::move(content), {}, std::move(finish_reason)));
}

// dump() without an indent writes one line and escapes line breaks within strings, so each chunk
// fits the single data line of its event.
void FakeOpenAIServer::reply_stream(const std::vector<json>& chunks, SseOptions options) {
    std::vector<std::string> data;
    for (const auto& c : chunks) data.push_back(c.dump());
    reply_raw_stream(data, options);
}

// Events carry no name, as this API sends bare data lines. The end marker is added here, so
// reply_stream gets it too; set `done` to false for a stream that stops without one.
void FakeOpenAIServer::reply_raw_stream(const std::vector<std::string>& data, SseOptions options) {
    std::vector<SseEventText> events;
    for (const auto& d : data) events.push_back({"", d});
    if (options.done) events.push_back({"", "[DONE]"});
    enqueue(sse_reply(events, options));
}

// An empty code is sent as JSON null, not as "". The retry_after text goes into the header
// unchanged, so it can be seconds, a date or something a client cannot parse.
void FakeOpenAIServer::reply_error(int status, std::string message, std::string type, std::optional<std::string> retry_after,
                                   std::string code) {
    json error{{"message", std::move(message)}, {"type", std::move(type)}, {"param", nullptr},
               {"code", code.empty() ? json(nullptr) : json(code)}};
    auto reply = ScriptedReply::json({{"error", error}}, status);
    if (retry_after) reply.headers.emplace_back("Retry-After", *retry_after);
    enqueue(std::move(reply));
}

std::vector<json> FakeOpenAIServer::bodies() const { return bodies_of(server_, kPath); }

json FakeOpenAIServer::usage(int prompt, int completion) {
    return {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
}

// No content gives a null "content", which differs from an empty string; this is the usual form of
// a reply made of tool calls alone. The "tool_calls" key is left out when there are none, instead
// of being an empty list.
json FakeOpenAIServer::completion(std::optional<std::string> content, const std::vector<json>& tool_calls,
                                  std::string finish_reason, json usage) {
    json message{{"role", "assistant"}, {"content", content ? json(*content) : json(nullptr)}};
    if (!tool_calls.empty()) {
        json calls = json::array();
        for (const auto& c : tool_calls) {
            // Missing ids and names become empty strings. Arguments travel as JSON text inside a
            // string, hence the default is the text "{}" and not an object. The contains() check
            // is needed because operator[] on a const object must not be given an absent key.
            calls.push_back({{"id", c.value("id", "")},
                             {"type", "function"},
                             {"function", {{"name", c.value("name", "")}, {"arguments", c.contains("arguments") ? c["arguments"] : json("{}")}}}});
        }
        message["tool_calls"] = std::move(calls);
    }
    return {{"id", "chatcmpl-fake"},
            {"object", "chat.completion"},
            {"created", 1700000000},
            {"model", "fake-model"},
            {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish_reason}}})},
            {"usage", usage}};
}

// Common frame of the streamed chunks with a choice. The finish reason stays null until
// finish_chunk sets it, and the fixed id and time make the output the same on each run.
static json chunk_with(json delta, json finish = nullptr) {
    return {{"id", "chatcmpl-fake"},
            {"object", "chat.completion.chunk"},
            {"created", 1700000000},
            {"model", "fake-model"},
            {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

json FakeOpenAIServer::text_chunk(std::string text) { return chunk_with({{"content", std::move(text)}}); }

// Absent parts are omitted, not sent as null, so one call can be spread over chunks. For example,
// a first chunk with index 0, id, name and arguments `{"x"` followed by one with only index 0 and
// `:1}` adds up to `{"x":1}`. Leaving out the index gives a chunk that the client must assign to a
// call by other means.
json FakeOpenAIServer::tool_chunk(std::optional<int> index, std::optional<std::string> id, std::optional<std::string> name,
                                  std::optional<std::string> arguments) {
    json call = json::object();
    if (index) call["index"] = *index;
    // The type travels with the id, so continuation chunks without an id lack both.
    if (id) call["id"] = *id, call["type"] = "function";
    json fn = json::object();
    if (name) fn["name"] = *name;
    if (arguments) fn["arguments"] = *arguments;
    call["function"] = std::move(fn);
    // json::array states the one-element list outright; bare braces around a single json value can
    // also be read as a copy of that value.
    return chunk_with({{"tool_calls", json::array({call})}});
}

// The delta is an empty object, so this chunk adds no text. Null usage leaves the key out, which
// suits tests that send usage in a chunk of its own.
json FakeOpenAIServer::finish_chunk(std::string finish_reason, json usage) {
    auto chunk = chunk_with(json::object(), std::move(finish_reason));
    if (!usage.is_null()) chunk["usage"] = std::move(usage);
    return chunk;
}

json FakeOpenAIServer::usage_chunk(json usage) {
    return {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"model", "fake-model"},
            {"choices", json::array()}, {"usage", std::move(usage)}};
}

// ---- Anthropic Messages ---------------------------------------------------------------------------

void FakeAnthropicServer::reply(json message) { server_.enqueue(kPath, ScriptedReply::json(std::move(message))); }

// Each name goes on the "event:" line, while the data carries its own "type"; nothing here makes
// the two agree, so a test can make them differ. The `done` option has no effect on this path.
void FakeAnthropicServer::reply_events(const std::vector<std::pair<std::string, json>>& events, SseOptions options) {
    std::vector<SseEventText> out;
    for (const auto& [name, data] : events) out.push_back({name, data.dump()});
    server_.enqueue(kPath, sse_reply(out, options));
}

void FakeAnthropicServer::reply_error(int status, std::string type, std::string message, std::optional<std::string> retry_after) {
    auto reply = ScriptedReply::json({{"type", "error"}, {"error", {{"type", std::move(type)}, {"message", std::move(message)}}}}, status);
    if (retry_after) reply.headers.emplace_back("retry-after", *retry_after);
    server_.enqueue(kPath, std::move(reply));
}

std::vector<json> FakeAnthropicServer::bodies() const { return bodies_of(server_, kPath); }

json FakeAnthropicServer::message(json content, std::string stop_reason, int input_tokens, int output_tokens) {
    return {{"id", "msg_fake"},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-fake"},
            {"content", std::move(content)},
            {"stop_reason", std::move(stop_reason)},
            {"stop_sequence", nullptr},
            {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}};
}

// Order matters: message_start, then each block as start, deltas and stop, then message_delta and
// message_stop. Two text pieces plus one tool with two argument pieces give 1 + 5 + 4 + 2 = 12
// events, the ping included.
std::vector<std::pair<std::string, json>> FakeAnthropicServer::stream_events(const std::vector<std::string>& text,
                                                                            const std::vector<StreamedTool>& tools,
                                                                            std::string stop_reason) {
    std::vector<std::pair<std::string, json>> events;
    events.emplace_back("message_start",
                        json{{"type", "message_start"},
                             {"message", {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-fake"},
                                          {"content", json::array()}, {"stop_reason", nullptr},
                                          {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}});
    // Counts content blocks, not events. All text pieces share block 0 and the tools follow from
    // 1; with no text the first tool is block 0.
    int index = 0;
    if (!text.empty()) {
        events.emplace_back("content_block_start", json{{"type", "content_block_start"}, {"index", index},
                                                        {"content_block", {{"type", "text"}, {"text", ""}}}});
        // Falls inside the open text block and carries no index, so a client has to pass over it
        // without ending the block.
        events.emplace_back("ping", json{{"type", "ping"}});
        for (const auto& piece : text)
            events.emplace_back("content_block_delta", json{{"type", "content_block_delta"}, {"index", index},
                                                            {"delta", {{"type", "text_delta"}, {"text", piece}}}});
        events.emplace_back("content_block_stop", json{{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    for (const auto& tool : tools) {
        // The input starts as an empty object, and the pieces below are fragments of JSON text
        // that parse only once joined. A tool without pieces gets no delta and keeps the empty
        // input.
        events.emplace_back("content_block_start",
                            json{{"type", "content_block_start"}, {"index", index},
                                 {"content_block", {{"type", "tool_use"}, {"id", tool.id}, {"name", tool.name}, {"input", json::object()}}}});
        for (const auto& piece : tool.argument_pieces)
            events.emplace_back("content_block_delta", json{{"type", "content_block_delta"}, {"index", index},
                                                            {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
        events.emplace_back("content_block_stop", json{{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    // The stop reason arrives here, after having been null in message_start. The output count of 7
    // likewise follows the 1 given at the start.
    events.emplace_back("message_delta", json{{"type", "message_delta"},
                                              {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                              {"usage", {{"output_tokens", 7}}}});
    events.emplace_back("message_stop", json{{"type", "message_stop"}});
    return events;
}

}  // namespace tovalin::test
