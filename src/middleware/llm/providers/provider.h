#pragma once
// The provider layer: one chat-completions request (as a JSON map) goes to the provider its
// "provider/model" string names, and comes back in the chat-completions shape whatever the provider
// speaks. Providers: any OpenAI-compatible endpoint (`openai/`, or any model with a `base_url`),
// OpenRouter, DeepSeek, Ollama (`ollama/`, `ollama_chat/`, through its OpenAI-compatible endpoint) and
// Anthropic's Messages API (`anthropic/`), translated both ways.
//
// Request fields read here: `model`, `messages`, `stream`, `timeout` (seconds: connect limit and the
// longest silence while reading), `total_timeout` (seconds the whole call may take, reply streamed in
// full; kTotalTimeoutFactor times `timeout` when absent), `api_key`, `base_url`, `extra_headers`, `extra_body` (merged into
// the body), `drop_params` (leave out parameters the provider is known to refuse), `provider` and
// `provider_model` (the provider a profile names and its model as typed there); every other field
// (`max_tokens`, `temperature`, `tools`, `tool_choice`...) is passed to the provider.
//
// Failures are thrown as ProviderError (middleware/llm/llm_errors.h) with the kind the LLM client's
// error mapping reads.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "middleware/llm/providers/anthropic_translation.h"
#include "middleware/llm/providers/provider_table.h"
#include "middleware/llm/providers/sse_parser.h"

namespace tovalin::llm::providers {

// A model call ends after this many times its silence limit (`timeout`) in all, however steadily the
// reply trickles in: a stream that never ends must not hold its caller, nor those queued behind it.
inline constexpr double kTotalTimeoutFactor = 5.0;
// The whole-call limit of a profile whose silence limit is `timeout_seconds`.
inline double total_timeout_for(double timeout_seconds) { return timeout_seconds * kTotalTimeoutFactor; }

// Where a model string goes: a known "provider/" prefix, else the model registry's provider, else an
// OpenAI-compatible `base_url`. Nothing of these: ProviderError(bad_request) whose text holds
// "LLM Provider NOT provided".
ProviderRoute resolve_route(std::string_view model, std::string_view base_url);

// The route of a request whose profile names its provider. A built-in provider (or none) is routed by
// the model string as above; any other provider is an OpenAI-compatible endpoint at `base_url` that gets
// `provider_model` (the profile's model as the user typed it) unchanged. Such a provider without a base
// address: the same ProviderError as above.
ProviderRoute resolve_route(std::string_view model, std::string_view base_url, std::string_view provider,
                            std::string_view provider_model);

// The request body for each style (exposed for tests).
Json build_chat_completions_body(const Json& request, const ProviderRoute& route);
// The same, moving the body's fields (messages, tools, sampling parameters) out of `request`; its
// control fields stay.
Json take_chat_completions_body(Json& request, const ProviderRoute& route);

// One non-streaming completion, answered in the chat-completions shape.
boost::asio::awaitable<Json> completion(Json request);

// A streaming completion: chat-completion chunks as they arrive.
class CompletionStream {
public:
    CompletionStream(CompletionStream&&) noexcept;
    CompletionStream& operator=(CompletionStream&&) noexcept;
    ~CompletionStream();  // an unfinished stream is aborted

    // The next chunk, or nullopt at the end. Malformed events are skipped (and logged); a provider's
    // error event or a broken transfer throws ProviderError.
    boost::asio::awaitable<std::optional<Json>> next();

    struct Impl;

private:
    friend boost::asio::awaitable<CompletionStream> open_completion_stream(Json request);
    explicit CompletionStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Sends a streaming request and answers once the provider has accepted it; an error status throws
// ProviderError with the provider's error text.
boost::asio::awaitable<CompletionStream> open_completion_stream(Json request);

}  // namespace tovalin::llm::providers
