#pragma once
// How many model tokens a text or a chat-message list takes. The count comes from the BPE tokenizer of
// the model's encoding (bpe_tokenizer.h); whenever that cannot count (its rank data missing), from the
// character-class estimate. Neither function ever throws.

#include <cstddef>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovalin::utils {

class BpeTokenizer;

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

// A bounded memory of BPE counts, keyed by the exact text counted (never by a hash alone, so two
// texts can never share a count). A conversation is counted again on every model call, each time
// with one or two messages more; the memory makes the messages already counted cost a lookup.
// Least recently used texts go first once either bound is reached; a text larger than an eighth of
// the byte bound is counted but not kept. Thread-safe; the count itself runs outside the lock.
class TokenCountMemo {
public:
    TokenCountMemo(std::size_t max_entries, std::size_t max_text_bytes);
    ~TokenCountMemo();
    TokenCountMemo(const TokenCountMemo&) = delete;
    TokenCountMemo& operator=(const TokenCountMemo&) = delete;

    // bpe.count(text). Counts are kept per tokenizer: a different tokenizer empties the memory.
    std::size_t count(const std::shared_ptr<const BpeTokenizer>& bpe, std::string_view text);

    std::size_t entries() const;
    std::size_t text_bytes() const;  // the bytes of the texts kept
    std::size_t hits() const;
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The memory that count_tokens and count_tokens_messages use, one per encoding.
TokenCountMemo& token_count_memo(std::string_view encoding);

}  // namespace tovalin::utils
