#pragma once
// The LLM compaction of the context layer: one oversized message summarised into a shorter one, and
// a whole message list folded into one summary message. Both never raise (a cancellation excepted):
// on any failure they answer their input unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tovalin::agent {

using Json = nlohmann::ordered_json;

// A one-shot completion: system text, messages and a reply limit in, the reply's text out (throws on
// failure). The default is the process-wide client's chat_completions_async; tests script their own.
using OneShotCompletion = std::function<boost::asio::awaitable<std::string>(
    std::optional<std::string> system, Json messages, std::optional<std::int64_t> max_tokens)>;

OneShotCompletion default_one_shot_completion();

// The first text of the history summary every compacted list starts with.
inline constexpr std::string_view HISTORY_SUMMARY_MARKER = "[历史摘要";

// "{name}({arguments})" per tool call, joined by "; ".
std::string serialize_tool_calls(const Json& tool_calls);

// A message whose text content has more than `max_msg_tokens` tokens comes back as
// "[compressed from {role}]\n" + the model's summary; any other message, or any failure, unchanged.
boost::asio::awaitable<Json> compress_message(Json message, std::int64_t max_msg_tokens, std::int64_t summary_tokens = 800,
                                              std::string model = {}, OneShotCompletion llm = nullptr);

// Folds every message after a leading system message into one "system" summary message that starts
// with HISTORY_SUMMARY_MARKER (naming `scratchpad_path` when one is given, where the original messages
// are archived). Answers the new list and its token count; on failure the input and its count.
boost::asio::awaitable<std::pair<Json, std::size_t>> compact_messages(Json messages, std::int64_t summary_tokens = 2000,
                                                                      std::string scratchpad_path = {},
                                                                      std::string plan_status = {},
                                                                      std::string model = {},
                                                                      OneShotCompletion llm = nullptr);

}  // namespace tovalin::agent
