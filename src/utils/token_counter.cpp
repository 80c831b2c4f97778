#include "utils/token_counter.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "utils/bpe_tokenizer.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::utils {

namespace {

// Overhead of the chat-completions framing: each message is wrapped in a few control tokens, and the
// reply is primed with a few more.
constexpr std::size_t kTokensPerMessage = 3;
constexpr std::size_t kTokensPerName = 1;
constexpr std::size_t kTokensPerToolCall = 3;
constexpr std::size_t kReplyPriming = 3;

template <typename Json>
std::string text_form(const Json& value) {
    if (value.is_string()) return value.template get<std::string>();
    if (value.is_null()) return "";
    return json_dumps(value);
}

template <typename Json>
const Json* function_part(const Json& call) {
    if (!call.is_object()) return nullptr;
    auto it = call.find("function");
    if (it == call.end() || !it->is_object()) return nullptr;
    return &*it;
}

template <typename Json>
std::size_t estimate_messages(const Json& messages) {
    if (messages.is_null()) return 0;
    auto one = [](const Json& message) -> std::size_t {
        std::size_t total = 4;
        if (!message.is_object()) return total;
        if (auto content = message.find("content"); content != message.end()) {
            if (content->is_string()) {
                total += estimate_tokens(content->template get_ref<const std::string&>());
            } else if (content->is_array()) {
                for (const auto& part : *content) {
                    if (!part.is_object() || part.value("type", Json()) != "text") continue;
                    if (auto text = part.find("text"); text != part.end() && text->is_string()) {
                        total += estimate_tokens(text->template get_ref<const std::string&>());
                    }
                }
            }
        }
        if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
            for (const auto& call : *calls) {
                const Json* fn = function_part(call);
                if (fn == nullptr) continue;
                total += estimate_tokens(text_form(fn->value("name", Json())));
                total += estimate_tokens(text_form(fn->value("arguments", Json())));
                total += kTokensPerToolCall;
            }
        }
        return total;
    };
    if (!messages.is_array()) return one(messages);
    std::size_t total = 0;
    for (const auto& message : messages) total += one(message);
    return total;
}

// True when both values have the same text form: the same types all the way down (an integer 1 and a
// float 1.0 are told apart), floats with the same bits (0.0 and -0.0 are told apart), object keys in
// the same order.
template <typename Json>
bool same_text_form(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return true;
        case Json::value_t::boolean:
            return a.template get<bool>() == b.template get<bool>();
        case Json::value_t::number_integer:
            return a.template get<std::int64_t>() == b.template get<std::int64_t>();
        case Json::value_t::number_unsigned:
            return a.template get<std::uint64_t>() == b.template get<std::uint64_t>();
        case Json::value_t::number_float: {
            const double x = a.template get<double>(), y = b.template get<double>();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case Json::value_t::string:
            return a.template get_ref<const std::string&>() == b.template get_ref<const std::string&>();
        case Json::value_t::array:
        case Json::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
                if (a.is_object() && i.key() != j.key()) return false;
                if (!same_text_form(*i, *j)) return false;
            }
            return true;
        }
        case Json::value_t::binary:
            return a == b;
    }
    return false;
}

// The schema list offered with every call of a run rarely changes: its count is kept with a copy of
// the list, so that a call with the same list neither serialises nor counts it again.
template <typename Json>
struct ToolSchemaCount {
    std::mutex mutex;
    std::shared_ptr<const BpeTokenizer> tokenizer;
    Json tools;
    std::size_t count = 0;
};

template <typename Json>
ToolSchemaCount<Json>& tool_schema_count() {
    static ToolSchemaCount<Json> kept;
    return kept;
}

// The BPE count of each text through the encoding's memory.
struct MemoCounter {
    const std::shared_ptr<const BpeTokenizer>& bpe;
    TokenCountMemo& memo;
    std::size_t count(std::string_view text) const { return text.empty() ? 0 : memo.count(bpe, text); }
};

template <typename Json>
std::size_t tool_schema_tokens(const MemoCounter& bpe, const Json& tools) {
    auto& kept = tool_schema_count<Json>();
    {
        std::lock_guard lock(kept.mutex);
        if (kept.tokenizer == bpe.bpe && same_text_form(kept.tools, tools)) return kept.count;
    }
    const std::size_t n = bpe.count(json_dumps(tools));
    std::lock_guard lock(kept.mutex);
    kept.tokenizer = bpe.bpe;
    kept.tools = tools;
    kept.count = n;
    return n;
}

template <typename Json>
std::size_t bpe_messages(const MemoCounter& bpe, const Json& messages, const Json& tools) {
    auto one = [&](const Json& message) -> std::size_t {
        std::size_t total = kTokensPerMessage;
        if (!message.is_object()) return total + bpe.count(text_form(message));
        for (const auto& [key, value] : message.items()) {
            if (key == "content" && value.is_array()) {
                for (const auto& part : value) {
                    if (part.is_object() && part.value("type", Json()) == "text") {
                        total += bpe.count(text_form(part.value("text", Json())));
                    }
                }
            } else if (key == "tool_calls" && value.is_array()) {
                for (const auto& call : value) {
                    const Json* fn = function_part(call);
                    if (fn == nullptr) continue;
                    total += bpe.count(text_form(fn->value("name", Json())));
                    total += bpe.count(text_form(fn->value("arguments", Json())));
                    total += kTokensPerToolCall;
                }
            } else if (value.is_string()) {
                total += bpe.count(value.template get_ref<const std::string&>());
                if (key == "name") total += kTokensPerName;
            }
        }
        return total;
    };
    std::size_t total = kReplyPriming;
    if (messages.is_array()) {
        for (const auto& message : messages) total += one(message);
    } else {
        total += one(messages);
    }
    if (tools.is_array() && !tools.empty()) total += tool_schema_tokens(bpe, tools);
    return total;
}

bool is_empty_list(const auto& messages) {
    return messages.is_null() || (messages.is_array() && messages.empty());
}

std::atomic<bool> g_warned{false};

template <typename Json>
std::size_t count_messages(const Json& messages, std::string_view model, const Json& tools) noexcept {
    try {
        if (is_empty_list(messages)) return 0;
        try {
            const std::string_view encoding = encoding_for_model(model);
            const auto bpe = load_encoding(encoding);
            return bpe_messages(MemoCounter{bpe, token_count_memo(encoding)}, messages, tools);
        } catch (const std::exception& e) {
            // The estimate may be the only counter there is; say so once, not on every call.
            if (!g_warned.exchange(true)) {
                SPDLOG_LOGGER_WARN(get_logger("utils.token_counter"),
                                   "[TokenCounter] token counter failed ({}), using the character estimate", e.what());
            }
        }
        return estimate_messages(messages);
    } catch (...) {
        return 0;
    }
}

// Per encoding: the texts of one long conversation fit with room to spare (a 100k-token window holds
// well under a megabyte of text).
constexpr std::size_t kMemoEntries = 8192;
constexpr std::size_t kMemoTextBytes = std::size_t{8} << 20;

}  // namespace

struct TokenCountMemo::Impl {
    struct Entry {
        std::string text;
        std::size_t count;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    std::size_t max_entries;
    std::size_t max_text_bytes;
    mutable std::mutex mutex;
    std::shared_ptr<const BpeTokenizer> tokenizer;  // held, so that its address names no other one
    std::list<Entry> recent;                        // most recently used first
    // Keys view the texts in `recent`, whose nodes never move.
    std::unordered_map<std::string_view, std::list<Entry>::iterator, TextHash, std::equal_to<>> index;
    std::size_t bytes = 0;
    std::size_t hits = 0;

    void forget_all() {
        index.clear();
        recent.clear();
        bytes = 0;
    }

    void evict_to_fit(std::size_t incoming) {
        while (!recent.empty() && (recent.size() + 1 > max_entries || bytes + incoming > max_text_bytes)) {
            index.erase(std::string_view(recent.back().text));
            bytes -= recent.back().text.size();
            recent.pop_back();
        }
    }
};

TokenCountMemo::TokenCountMemo(std::size_t max_entries, std::size_t max_text_bytes)
    : impl_(std::make_unique<Impl>()) {
    impl_->max_entries = std::max<std::size_t>(max_entries, 1);
    impl_->max_text_bytes = max_text_bytes;
}

TokenCountMemo::~TokenCountMemo() = default;

std::size_t TokenCountMemo::count(const std::shared_ptr<const BpeTokenizer>& bpe, std::string_view text) {
    Impl& m = *impl_;
    const bool keepable = text.size() <= m.max_text_bytes / 8;
    if (keepable) {
        std::lock_guard lock(m.mutex);
        if (m.tokenizer == bpe) {
            if (auto it = m.index.find(text); it != m.index.end()) {
                m.recent.splice(m.recent.begin(), m.recent, it->second);
                ++m.hits;
                return it->second->count;
            }
        }
    }
    const std::size_t n = bpe->count(text);
    if (!keepable) return n;
    std::lock_guard lock(m.mutex);
    if (m.tokenizer != bpe) {
        m.forget_all();
        m.tokenizer = bpe;
    }
    if (m.index.find(text) != m.index.end()) return n;  // another thread counted it meanwhile
    m.evict_to_fit(text.size());
    m.recent.push_front(Impl::Entry{std::string(text), n});
    m.index.emplace(std::string_view(m.recent.front().text), m.recent.begin());
    m.bytes += text.size();
    return n;
}

std::size_t TokenCountMemo::entries() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recent.size();
}

std::size_t TokenCountMemo::text_bytes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->bytes;
}

std::size_t TokenCountMemo::hits() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->hits;
}

void TokenCountMemo::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->forget_all();
    impl_->tokenizer.reset();
    impl_->hits = 0;
}

TokenCountMemo& token_count_memo(std::string_view encoding) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<TokenCountMemo>, std::less<>> memos;
    std::lock_guard lock(mutex);
    auto it = memos.find(encoding);
    if (it == memos.end()) {
        it = memos.emplace(std::string(encoding), std::make_unique<TokenCountMemo>(kMemoEntries, kMemoTextBytes)).first;
    }
    return *it->second;
}

std::size_t estimate_tokens(std::string_view text) {
    std::size_t ascii = 0, cjk = 0, other = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char b = *p;
        if (b < 0x80) {
            ++ascii;
            ++p;
            continue;
        }
        // Decode one code point; a byte that starts no valid sequence counts as one other character.
        std::size_t len = 0;
        char32_t cp = 0;
        if ((b & 0xE0) == 0xC0) len = 2, cp = b & 0x1F;
        else if ((b & 0xF0) == 0xE0) len = 3, cp = b & 0x0F;
        else if ((b & 0xF8) == 0xF0) len = 4, cp = b & 0x07;
        bool ok = len != 0 && static_cast<std::size_t>(end - p) >= len;
        for (std::size_t i = 1; ok && i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (!ok) {
            ++other;
            ++p;
            continue;
        }
        p += len;
        if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3000 && cp <= 0x303F)) ++cjk;
        else ++other;
    }
    const double estimate = static_cast<double>(ascii) / 3.5 + static_cast<double>(cjk) * 1.8 +
                            static_cast<double>(other) / 1.5;
    return static_cast<std::size_t>(estimate);
}

std::size_t estimate_message_tokens(const nlohmann::ordered_json& messages) { return estimate_messages(messages); }
std::size_t estimate_message_tokens(const nlohmann::json& messages) { return estimate_messages(messages); }

std::size_t count_tokens(std::string_view text, std::string_view model) {
    if (text.empty()) return 0;
    try {
        const std::string_view encoding = encoding_for_model(model);
        return token_count_memo(encoding).count(load_encoding(encoding), text);
    } catch (...) {
        return estimate_tokens(text);
    }
}

std::size_t count_tokens_messages(const nlohmann::ordered_json& messages, std::string_view model,
                                  const nlohmann::ordered_json& tools) {
    return count_messages(messages, model, tools);
}

std::size_t count_tokens_messages(const nlohmann::json& messages, std::string_view model, const nlohmann::json& tools) {
    return count_messages(messages, model, tools);
}

}  // namespace tovalin::utils
