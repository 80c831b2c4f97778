#pragma once
// Turns a provider's chat-completion chunks into the stream callers see: text pieces as they come,
// tool-call fragments joined into whole calls at the finish, and raw tool-call text that a model wrote
// into its reply held back. When the stream's calls cannot be used (arguments that no repair parses, or
// tool calls written as text), it asks its owner for the whole-request answer and turns that into the
// closing chunks. No I/O: the streaming coroutine feeds it.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "middleware/llm/llm_records.h"

namespace tovalin::llm {

class StreamAssembler {
public:
    enum class Fallback {
        none,
        broken_tool_arguments,  // the stream's tool calls cannot be parsed
        raw_tool_text,          // the reply ended with tool calls written as text
    };

    struct Step {
        std::vector<LLMStreamChunk> chunks;  // for the sink now, in order
        // Set: the owner asks the same question without streaming and hands the answer (or nullopt
        // when that failed) to finish_fallback.
        Fallback fallback = Fallback::none;
    };

    // One chunk of the provider's stream.
    Step feed(const Json& chunk);

    // The closing chunks after a fallback that feed asked for.
    std::vector<LLMStreamChunk> finish_fallback(const std::optional<LLMResponse>& whole);

    // What the stream brought, for the closing log line and the debug trace.
    const std::string& text() const { return text_; }
    std::size_t text_chunks() const { return text_chunks_; }
    std::size_t text_chars() const { return text_chars_; }
    std::size_t calls_assembled() const { return calls_assembled_; }
    const std::optional<Json>& last_usage() const { return last_usage_; }
    const std::optional<std::string>& last_finish() const { return last_finish_; }

private:
    struct Fragment {
        std::string id;
        std::string name;
        std::string arguments;
    };

    bool looks_like_tool_text_so_far();
    Step finish_calls(std::optional<std::string> text, std::string finish, std::optional<Json> usage);

    std::map<int, Fragment> fragments_;  // by index, in index order
    std::optional<Json> last_usage_;
    std::optional<std::string> last_finish_;
    std::string text_;
    std::size_t text_chunks_ = 0;
    std::size_t text_chars_ = 0;
    std::size_t calls_assembled_ = 0;
    bool raw_seen_ = false;
    bool fallback_done_ = false;
    // The accumulated text is checked again after every piece, from the first place where tool-call
    // text could begin, and not at all before there is one.
    std::size_t tool_text_from_ = std::string::npos;
    std::size_t scanned_ = 0;
    // What a pending fallback closes with.
    Fallback pending_ = Fallback::none;
    std::optional<std::string> pending_text_;
    std::optional<std::string> pending_finish_;
    std::optional<Json> pending_usage_;
};

}  // namespace tovalin::llm
