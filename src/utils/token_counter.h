#pragma once
// How many model tokens a text or a chat-message list takes. The count comes from the BPE tokenizer of
// the model's encoding (bpe_tokenizer.h); whenever that cannot count (its rank data missing), from the
// character-class estimate. Neither function ever throws.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovalin::utils {

// 0 for the empty text.
std::size_t count_tokens(std::string_view text, std::string_view model = {});

// A list of chat-completions messages ({role, content, tool_calls, name, tool_call_id}); `tools` is the
// list of function schemas offered with them (null: none). 0 for an empty list. When the tokenizer
// cannot count, a warning is logged (once per process) and the message estimate is answered, which
// leaves the tool schemas out.
std::size_t count_tokens_messages(const nlohmann::ordered_json& messages, std::string_view model = {},
                                  const nlohmann::ordered_json& tools = nullptr);
std::size_t count_tokens_messages(const nlohmann::json& messages, std::string_view model = {},
                                  const nlohmann::json& tools = nullptr);

// The character-class estimate: ASCII characters 1/3.5 token each, CJK (U+4E00..U+9FFF and
// U+3000..U+303F) 1.8 each, every other character 1/1.5, truncated to a whole number.
std::size_t estimate_tokens(std::string_view text);

// Per message: its content's estimate (text, or the "text" parts of a list), plus for each tool call
// with a function part the estimates of its name and of its arguments' text plus 3, plus 4.
std::size_t estimate_message_tokens(const nlohmann::ordered_json& messages);
std::size_t estimate_message_tokens(const nlohmann::json& messages);

}  // namespace tovalin::utils
