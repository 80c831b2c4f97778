#pragma once
// Fake LLM providers on 127.0.0.1 that speak the real wire formats: an OpenAI-compatible
// chat-completions server and an Anthropic Messages server. Replies are queued per test: whole
// replies, server-sent-event streams (with keep-alive comments, CRLF line ends, pieces cut at any
// byte, a stall or a cut at the end) and provider error bodies with their status and Retry-After.
// Both record the request bodies they received. Further routes (embeddings...) go through http().

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace tovalin::test {

struct SseOptions {
    bool crlf = false;        // end lines with CRLF instead of LF
    bool keep_alive = false;  // a ": keep-alive" comment before every event
    bool done = true;         // close with "data: [DONE]" (OpenAI form only)
    std::size_t split = 0;    // cut the stream text into pieces of this many bytes (0: one piece per event)
    ScriptedReply::End end = ScriptedReply::End::complete;
};

// One SSE event: an optional event name and its data text.
struct SseEventText {
    std::string event;
    std::string data;
};

// The stream text of `events`, cut into pieces as the options say.
std::vector<std::string> sse_pieces(const std::vector<SseEventText>& events, const SseOptions& options);
ScriptedReply sse_reply(const std::vector<SseEventText>& events, const SseOptions& options);

class FakeOpenAIServer {
public:
    static constexpr const char* kPath = "/v1/chat/completions";

    FakeOpenAIServer() = default;
    FakeHttpServer& http() { return server_; }
    std::string base_url() const { return server_.url("/v1"); }

    void reply(nlohmann::ordered_json completion);
    void reply_text(std::string content, std::string finish_reason = "stop");
    void reply_stream(const std::vector<nlohmann::ordered_json>& chunks, SseOptions options = {});
    // Data payloads sent as they are (for malformed chunks).
    void reply_raw_stream(const std::vector<std::string>& data, SseOptions options = {});
    void reply_error(int status, std::string message, std::string type = "invalid_request_error",
                     std::optional<std::string> retry_after = std::nullopt, std::string code = {});
    void enqueue(ScriptedReply reply) { server_.enqueue(kPath, std::move(reply)); }

    std::vector<nlohmann::ordered_json> bodies() const;

    static nlohmann::ordered_json usage(int prompt, int completion);
    // A chat.completion; `tool_calls` entries as {"id", "name", "arguments" (text)}.
    static nlohmann::ordered_json completion(std::optional<std::string> content, const std::vector<nlohmann::ordered_json>& tool_calls = {},
                                     std::string finish_reason = "stop", nlohmann::ordered_json usage = FakeOpenAIServer::usage(10, 5));
    static nlohmann::ordered_json text_chunk(std::string text);
    static nlohmann::ordered_json tool_chunk(std::optional<int> index, std::optional<std::string> id,
                                     std::optional<std::string> name, std::optional<std::string> arguments);
    static nlohmann::ordered_json finish_chunk(std::string finish_reason, nlohmann::ordered_json usage = nullptr);
    // A last chunk with usage and no choices.
    static nlohmann::ordered_json usage_chunk(nlohmann::ordered_json usage);

private:
    FakeHttpServer server_;
};

class FakeAnthropicServer {
public:
    static constexpr const char* kPath = "/v1/messages";

    FakeAnthropicServer() = default;
    FakeHttpServer& http() { return server_; }
    std::string base_url() const { return server_.url(); }

    // A whole Messages reply; `content` is its list of blocks.
    void reply(nlohmann::ordered_json message);
    void reply_events(const std::vector<std::pair<std::string, nlohmann::ordered_json>>& events, SseOptions options = {});
    void reply_error(int status, std::string type, std::string message,
                     std::optional<std::string> retry_after = std::nullopt);

    std::vector<nlohmann::ordered_json> bodies() const;

    static nlohmann::ordered_json message(nlohmann::ordered_json content, std::string stop_reason = "end_turn", int input_tokens = 10,
                                  int output_tokens = 5);
    // The events of a streamed reply: text pieces, then tool calls (name, id, argument pieces).
    struct StreamedTool {
        std::string id;
        std::string name;
        std::vector<std::string> argument_pieces;
    };
    static std::vector<std::pair<std::string, nlohmann::ordered_json>> stream_events(const std::vector<std::string>& text,
                                                                             const std::vector<StreamedTool>& tools,
                                                                             std::string stop_reason = "end_turn");

private:
    FakeHttpServer server_;
};

}  // namespace tovalin::test
