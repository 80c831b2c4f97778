/*
 * Rebuilds text and tool calls from the chunks of a streamed reply and decides what may be passed
 * on. feed lets text through as it arrives but gathers call fragments until a finish reason comes;
 * finish_calls then turns them into calls. When the text holds raw tool markup or the arguments
 * stay broken, the returned step asks for a fallback instead, and finish_fallback completes the
 * stream from a whole response. The pending fields carry the finish reason, usage and any text
 * across that gap, so finish_fallback has to follow the step that asked for it.
 */
#include "middleware/llm/stream_assembler.h"

#include "middleware/llm/reply_parsing.h"
#include "middleware/llm/tool_call_cleaning.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::llm {

namespace {

std::shared_ptr<spdlog::logger> assembler_log() { return get_logger("middleware.llm.llm_client"); }

// Every form of raw tool-call text begins with one of "<", "[", "{", "functions." or the Qwen flower;
// text before the first of them cannot take part in a match. Scans from `from`, answers npos if none.
std::size_t first_tool_text_start(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<' || c == '[' || c == '{') return i;
        // Near the end of the text, compare sees fewer bytes than the marker and does not match;
        // the caller rescans the tail once more text is there.
        if (c == 'f' && text.compare(i, 10, "functions.") == 0) return i;
        if (c == '\xE2' && text.compare(i, 3, "\xE2\x9C\xBF") == 0) return i;
    }
    return std::string_view::npos;
}

LLMStreamChunk plain(std::optional<std::string> text, std::optional<std::string> finish, std::optional<Json> usage) {
    return LLMStreamChunk{.delta_content = std::move(text), .delta_tool_call = std::nullopt,
                          .finish_reason = std::move(finish), .usage = std::move(usage)};
}

}  // namespace

bool StreamAssembler::looks_like_tool_text_so_far() {
    // Once found, the start is kept and later calls test only the text from there on. "functions."
    // has 10 bytes, so at most 9 of them can end the previous piece: with 100 bytes scanned, the
    // search resumes at 91.
    if (tool_text_from_ == std::string::npos) {
        // Back up a little: "functions." may straddle two pieces.
        tool_text_from_ = first_tool_text_start(text_, scanned_ > 9 ? scanned_ - 9 : 0);
        scanned_ = text_.size();
        if (tool_text_from_ == std::string::npos) return false;
    }
    return looks_like_tool_call_text(std::string_view(text_).substr(tool_text_from_));
}

StreamAssembler::Step StreamAssembler::feed(const Json& chunk) {
    Step step;
    // Starts from the last usage seen, so a chunk without one still passes it on.
    std::optional<Json> usage = last_usage_;
    // Key tests come before each lookup because operator[] on a const Json requires the key to
    // exist. contains is false for a chunk that is not an object, so such a chunk ends in an empty
    // step.
    if (chunk.contains("usage") && chunk["usage"].is_object()) {
        usage = chunk["usage"];
        last_usage_ = usage;
    }
    // A chunk without choices may have carried the usage only.
    if (!chunk.contains("choices") || !chunk["choices"].is_array() || chunk["choices"].empty()) return step;
    const Json& choice = chunk["choices"][0];
    if (!choice.is_object()) return step;
    std::optional<std::string> finish;
    if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) {
        finish = choice["finish_reason"].get<std::string>();
        last_finish_ = finish;
    }
    const Json delta = choice.contains("delta") && choice["delta"].is_object() ? choice["delta"] : Json::object();
    if (delta.contains("tool_calls") && delta["tool_calls"].is_array()) {
        for (const auto& piece : delta["tool_calls"]) {
            if (!piece.is_object()) continue;
            const int index = piece.contains("index") && piece["index"].is_number_integer() ? piece["index"].get<int>() : 0;
            // Calls are told apart by index, with 0 assumed when none is given. Id and name are
            // replaced by a later non-empty value, whereas argument text is appended: the pieces
            // {"ci and ty":1} join into one object.
            auto& f = fragments_[index];
            if (piece.contains("id") && piece["id"].is_string() && !piece["id"].get_ref<const std::string&>().empty())
                f.id = piece["id"].get<std::string>();
            if (piece.contains("function") && piece["function"].is_object()) {
                const auto& fn = piece["function"];
                if (fn.contains("name") && fn["name"].is_string() && !fn["name"].get_ref<const std::string&>().empty())
                    f.name = fn["name"].get<std::string>();
                if (fn.contains("arguments") && fn["arguments"].is_string()) f.arguments += fn["arguments"].get<std::string>();
            }
        }
    }
    std::optional<std::string> text;
    if (delta.contains("content") && delta["content"].is_string() && !delta["content"].get_ref<const std::string&>().empty()) {
        text = delta["content"].get<std::string>();
        ++text_chunks_;
        text_chars_ += utils::cp_length(*text);
        text_ += *text;
    }

    // Nothing here resets raw_seen_, so after the first sign of markup no more text goes out
    // before the finish. text_ keeps growing regardless, because the check at the finish needs all
    // of it. Call fragments produce no chunk at this stage.
    if (!finish) {
        if (text && !raw_seen_) {
            if (looks_like_tool_text_so_far()) {
                raw_seen_ = true;
                SPDLOG_LOGGER_WARN(assembler_log(),
                                   "[LLM Stream] Raw tool tokens detected mid-stream at chunk {}, suppressing further content output",
                                   text_chunks_);
            } else {
                step.chunks.push_back(plain(text, std::nullopt, usage));
            }
        }
        return step;
    }

    SPDLOG_LOGGER_INFO(assembler_log(), "LLM stream: finish_reason={}, tool_calls_acc={}", *finish, fragments_.size());
    if (!fragments_.empty()) return finish_calls(std::move(text), *finish, std::move(usage));
    // fallback_done_ limits this request to one per stream; a later finish chunk goes out as an
    // ordinary one.
    if (!fallback_done_ && looks_like_tool_text_so_far()) {
        fallback_done_ = true;
        SPDLOG_LOGGER_WARN(assembler_log(), "Stream detected raw tool tokens, falling back to non-stream retry");
        pending_ = Fallback::raw_tool_text;
        pending_finish_ = finish;
        pending_usage_ = usage;
        step.fallback = pending_;
        return step;
    }
    step.chunks.push_back(plain(std::move(text), std::move(finish), std::move(usage)));
    return step;
}

StreamAssembler::Step StreamAssembler::finish_calls(std::optional<std::string> text, std::string finish,
                                                    std::optional<Json> usage) {
    Step step;
    std::vector<ToolCall> calls;
    bool repair_failed = false;
    for (const auto& [index, f] : fragments_) {
        SPDLOG_LOGGER_DEBUG(assembler_log(), "[LLM Stream] Tool call assembled: name={}, args_len={}, args={}", f.name,
                            utils::cp_length(f.arguments), f.arguments.empty() ? "(empty)" : utils::cp_cut(f.arguments, 200));
        Json arguments = Json::object();
        if (!f.arguments.empty()) {
            try {
                arguments = _parse_tool_args_with_repair(f.arguments);
            } catch (const std::exception&) {
                // One call beyond repair discards the whole set: the retry is to supply the calls
                // again, and emitting the good ones here as well would duplicate them.
                repair_failed = true;
                break;
            }
            // A call's arguments are a map; a repaired value of another kind carries none.
            if (!arguments.is_object()) arguments = Json::object();
        }
        calls.push_back(ToolCall{f.id.empty() ? generate_tool_call_id() : f.id, f.name, std::move(arguments)});
    }
    // Emitted once per stream: a provider that sends a second finish chunk must not run the tools twice.
    fragments_.clear();
    if (repair_failed) {
        SPDLOG_LOGGER_WARN(assembler_log(), "[LLM Stream] Failed to parse tool call args after repair, retrying via non-stream");
        pending_ = Fallback::broken_tool_arguments;
        pending_text_ = std::move(text);
        pending_finish_ = std::move(finish);
        pending_usage_ = std::move(usage);
        step.fallback = pending_;
        return step;
    }
    calls_assembled_ += calls.size();
    if (calls.empty()) {
        step.chunks.push_back(plain(std::move(text), std::move(finish), std::move(usage)));
        return step;
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        LLMStreamChunk out;
        out.delta_tool_call = std::move(calls[i]);
        out.finish_reason = finish;
        // Each call gets its own chunk with the finish reason, but text and usage go only with the
        // first. With two calls, repeating them would show the text twice and count the usage
        // twice.
        if (i == 0) {
            out.delta_content = text;
            out.usage = usage;
        }
        step.chunks.push_back(std::move(out));
    }
    return step;
}

std::vector<LLMStreamChunk> StreamAssembler::finish_fallback(const std::optional<LLMResponse>& whole) {
    std::vector<LLMStreamChunk> out;
    // The request is cleared before it is answered, so a second call returns no chunks.
    const Fallback kind = pending_;
    pending_ = Fallback::none;
    if (kind == Fallback::broken_tool_arguments) {
        // No response from the retry counts the same as a response without calls: the held text
        // then goes out with the stream's own finish reason.
        const std::vector<ToolCall> calls = whole ? whole->tool_calls : std::vector<ToolCall>{};
        calls_assembled_ += calls.size();
        if (calls.empty()) {
            out.push_back(plain(pending_text_, pending_finish_, pending_usage_));
            return out;
        }
        for (std::size_t i = 0; i < calls.size(); ++i) {
            LLMStreamChunk chunk;
            chunk.delta_tool_call = calls[i];
            chunk.finish_reason = pending_finish_;
            if (i == 0) {
                chunk.delta_content = pending_text_;
                chunk.usage = pending_usage_;
            }
            out.push_back(std::move(chunk));
        }
    } else if (kind == Fallback::raw_tool_text) {
        if (whole && whole->has_tool_calls()) {
            calls_assembled_ += whole->tool_calls.size();
            for (const auto& call : whole->tool_calls) {
                LLMStreamChunk chunk;
                chunk.delta_tool_call = call;
                // Raw markup can arrive under a finish reason that says nothing of tools, so the
                // stream's own reason is replaced here.
                chunk.finish_reason = std::string(FINISH_TOOL_CALLS);
                out.push_back(std::move(chunk));
            }
        } else {
            // Sent without text, because what was held back contains raw markup; only the finish
            // reason and usage are passed on.
            out.push_back(plain(std::nullopt, pending_finish_, pending_usage_));
        }
    }
    return out;
}

}  // namespace tovalin::llm
