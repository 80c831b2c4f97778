#include "utils/bpe_tokenizer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <stdexcept>

#include "utils/file_io.h"
#include "utils/regex.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace tovalin::utils {

namespace {

constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();

// Pieces up to this many bytes merge with a plain scan over the pairs (fast for the short pieces that
// make up almost all text); longer ones (a run of thousands of letters) use a heap, which keeps them
// from turning quadratic. Both pick the same pair: the lowest rank, the leftmost on ties.
constexpr std::size_t kScanLimit = 96;

std::uint64_t hash_bytes(const char* p, std::size_t n) {
    std::uint64_t h = static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ull;
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        // The last one to seven bytes, read in fixed-size pieces (a copy of a variable length is a call
        // into the C library, on the hottest path there is). Given n, the word still names the bytes.
        std::uint64_t w;
        if (n >= 4) {
            std::uint32_t first, last;
            std::memcpy(&first, p, 4);
            std::memcpy(&last, p + n - 4, 4);
            w = first | (static_cast<std::uint64_t>(last) << 32);
        } else {
            const auto* b = reinterpret_cast<const unsigned char*>(p);
            w = b[0] | (static_cast<std::uint64_t>(b[n / 2]) << 8) | (static_cast<std::uint64_t>(b[n - 1]) << 16);
        }
        h = (h ^ w) * 0x94D049BB133111EBull;
        h ^= h >> 29;
    }
    return h ^ (h >> 32);
}

// Token bytes -> rank. The bytes of every token lie in one block, in file order; a token's index
// is its place in the file. The open-addressing slots hold the index with a few bits of the hash
// above it, so that a probe rarely has to compare bytes that cannot match.
class RankTable {
public:
    // Fills the table from the rank lines (see for_each_rank_token). A first pass counts the tokens
    // and their bytes, so that the second decodes each token straight into its final place and every
    // array is allocated once, at its final size.
    void load(std::string_view lines);

    // After load: there is always an empty slot, which ends every probe.
    std::uint32_t find(const char* p, std::size_t n) const {
        const std::uint64_t h = hash_bytes(p, n);
        const std::uint32_t tag = tag_of(h);
        std::size_t s = slot_of(h);
        for (;;) {
            const std::uint32_t slot = slots_[s];
            if (slot == 0) return kNoRank;
            if ((slot >> index_bits_) == tag) {
                const std::uint32_t i = (slot & index_mask_) - 1;
                const std::uint32_t begin = offsets_[i];
                if (offsets_[i + 1] - begin == n && std::memcmp(bytes_.data() + begin, p, n) == 0) return rank_of(i);
            }
            if (++s == slots_.size()) s = 0;
        }
    }

    std::string_view bytes_of(std::uint32_t rank) const {
        std::uint32_t i = rank;
        if (ranks_.empty()) {
            if (rank >= size()) return {};
        } else {
            // The last token given this rank, as a later line overrides an earlier one.
            auto it = std::upper_bound(by_rank_.begin(), by_rank_.end(), rank,
                                       [&](std::uint32_t r, std::uint32_t index) { return r < ranks_[index]; });
            if (it == by_rank_.begin() || ranks_[*(it - 1)] != rank) return {};
            i = *(it - 1);
        }
        return std::string_view(bytes_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]);
    }

    std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }

private:
    std::uint32_t rank_of(std::uint32_t index) const { return ranks_.empty() ? index : ranks_[index]; }
    std::uint32_t tag_of(std::uint64_t h) const { return static_cast<std::uint32_t>(h >> (32 + index_bits_)); }
    std::size_t slot_of(std::uint64_t h) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(h)) * slots_.size()) >> 32);
    }

    std::vector<char> bytes_;
    std::vector<std::uint32_t> offsets_;  // token i is bytes_[offsets_[i], offsets_[i + 1])
    std::vector<std::uint32_t> slots_;    // 0: empty; else tag << index_bits_ | (index + 1)
    std::vector<std::uint32_t> ranks_;    // index -> rank; empty when every token's rank is its index
    std::vector<std::uint32_t> by_rank_;  // indexes ordered by rank (file order among equal ranks)
    unsigned index_bits_ = 0;
    std::uint32_t index_mask_ = 0;
};

// 0..63 for the characters of base64, 0xFF for any other byte.
constexpr auto kBase64Values = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(0xFF);
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return values;
}();

// The token without its '=' padding (two at most, as base64 pads). A token is always preceded by a
// space in the text, so the byte before it can be read.
const char* unpadded_end(const char* begin, const char* end) {
    end -= end[-1] == '=';
    end -= end[-1] == '=';
    return end > begin ? end : begin;
}

// The bytes a base64 token decodes to: six bits for each character before its padding, whole bytes
// only (bits left over are dropped).
std::size_t base64_decoded_size(const char* begin, const char* end) {
    return static_cast<std::size_t>(unpadded_end(begin, end) - begin) * 6 / 8;
}

// Decodes the token into `out`, which has room for base64_decoded_size bytes; false for a character
// outside base64 ('=' included) before the padding.
bool base64_decode_into(const char* begin, const char* end, char* out) {
    end = unpadded_end(begin, end);
    auto value = [](char c) -> std::uint32_t { return kBase64Values[static_cast<unsigned char>(c)]; };
    std::uint32_t bad = 0;
    const char* p = begin;
    for (; end - p >= 4; p += 4) {
        const std::uint32_t a = value(p[0]), b = value(p[1]), c = value(p[2]), d = value(p[3]);
        bad |= a | b | c | d;
        const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
        out[0] = static_cast<char>(bits >> 16);
        out[1] = static_cast<char>(bits >> 8);
        out[2] = static_cast<char>(bits);
        out += 3;
    }
    if (end - p == 3) {
        const std::uint32_t a = value(p[0]), b = value(p[1]), c = value(p[2]);
        bad |= a | b | c;
        const std::uint32_t bits = (a << 12) | (b << 6) | c;
        out[0] = static_cast<char>(bits >> 10);
        out[1] = static_cast<char>(bits >> 2);
    } else if (end - p == 2) {
        const std::uint32_t a = value(p[0]), b = value(p[1]);
        bad |= a | b;
        out[0] = static_cast<char>(((a << 6) | b) >> 4);
    } else if (end - p == 1) {
        bad |= value(p[0]);
    }
    return (bad & 0x80) == 0;
}

// The first space at or after `p`, or `end`.
const char* next_space(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ull;
        constexpr std::uint64_t kHigh = 0x8080808080808080ull;
        for (; end - p >= 8; p += 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            const std::uint64_t x = word ^ (kOnes * ' ');
            // The lowest flagged byte is the first space: a false flag can only follow a true one.
            if (const std::uint64_t spaces = (x - kOnes) & ~x & kHigh) return p + (std::countr_zero(spaces) >> 3);
        }
    }
    while (p < end && *p != ' ') ++p;
    return p;
}

// Rank lines are "<marker> <first rank> <token> <token> ...", separated by "\n": the base64 tokens
// take consecutive ranks from the first. A line without a space holds nothing; empty fields between
// tokens are skipped. Calls on_token(rank, begin, end) for each token in file order.
template <typename OnToken>
void for_each_rank_token(std::string_view lines, OnToken&& on_token) {
    const char* p = lines.data();
    const char* const end = p + lines.size();
    while (p < end) {
        const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (line_end == nullptr) line_end = end;
        const char* q = static_cast<const char*>(std::memchr(p, ' ', static_cast<std::size_t>(line_end - p)));
        if (q != nullptr) {
            ++q;
            const char* const digits = q;
            std::uint64_t rank = 0;
            for (; q < line_end && *q != ' '; ++q) {
                if (*q < '0' || *q > '9' || rank > kNoRank) throw std::runtime_error("bad rank offset in rank file");
                rank = rank * 10 + static_cast<unsigned>(*q - '0');
            }
            if (q == digits) throw std::runtime_error("bad rank offset in rank file");
            while (q < line_end) {
                const char* const token = ++q;  // past the space
                q = next_space(q, line_end);
                if (q == token) continue;
                if (rank >= kNoRank) throw std::runtime_error("bad token in rank file");
                on_token(static_cast<std::uint32_t>(rank++), token, q);
            }
        }
        p = line_end + 1;
    }
}

void RankTable::load(std::string_view lines) {
    std::size_t count = 0;
    std::size_t total_bytes = 0;
    bool rank_is_index = true;
    for_each_rank_token(lines, [&](std::uint32_t rank, const char* begin, const char* end) {
        rank_is_index = rank_is_index && rank == count;
        total_bytes += base64_decoded_size(begin, end);
        ++count;
    });
    // The size cap of the file keeps both far below what the 32-bit offsets and slots can hold.
    index_bits_ = static_cast<unsigned>(std::bit_width(count));
    if (index_bits_ > 24 || total_bytes > std::numeric_limits<std::uint32_t>::max()) {
        throw std::runtime_error("rank file holds too many tokens");
    }
    index_mask_ = (std::uint32_t{1} << index_bits_) - 1;

    bytes_.resize(total_bytes);
    offsets_.resize(count + 1);
    // Two thirds full: a miss ends within a few neighbouring slots, nearly always on the tags alone.
    slots_.assign(count + count / 2 + 1, 0);
    if (!rank_is_index) ranks_.resize(count);

    // A token is hashed a few tokens after it is decoded (its bytes are then no longer in flight
    // to memory), and goes into its slot a few tokens after that, with the slot fetched into the
    // cache meanwhile: the slots are far larger than a core's cache, and a load that waits for memory
    // on every token spends most of its time waiting.
    constexpr std::uint32_t kLag = 8;
    std::array<std::uint64_t, kLag> hashes{};
    auto hash = [&](std::uint32_t index) {
        const std::uint64_t h = hash_bytes(bytes_.data() + offsets_[index], offsets_[index + 1] - offsets_[index]);
        hashes[index % kLag] = h;
        __builtin_prefetch(slots_.data() + slot_of(h), 1);
    };
    auto insert = [&](std::uint32_t index) {
        const std::uint64_t h = hashes[index % kLag];
        const std::uint32_t tag = tag_of(h);
        const std::string_view bytes(bytes_.data() + offsets_[index], offsets_[index + 1] - offsets_[index]);
        std::size_t s = slot_of(h);
        for (std::uint32_t slot; (slot = slots_[s]) != 0;) {
            // A token given before keeps its first rank and its one slot (so that a file repeating a
            // token many times cannot grow one long run of slots).
            if ((slot >> index_bits_) == tag) {
                const std::uint32_t other = (slot & index_mask_) - 1;
                if (bytes == std::string_view(bytes_.data() + offsets_[other], offsets_[other + 1] - offsets_[other])) return;
            }
            if (++s == slots_.size()) s = 0;
        }
        slots_[s] = (tag << index_bits_) | (index + 1);
    };
    std::uint32_t index = 0;
    std::uint32_t at = 0;
    for_each_rank_token(lines, [&](std::uint32_t rank, const char* begin, const char* end) {
        const auto n = static_cast<std::uint32_t>(base64_decoded_size(begin, end));
        if (n == 0 || !base64_decode_into(begin, end, bytes_.data() + at)) {
            throw std::runtime_error("bad token in rank file");
        }
        at += n;
        offsets_[index + 1] = at;
        if (!rank_is_index) ranks_[index] = rank;
        if (index >= 2 * kLag) insert(index - 2 * kLag);
        if (index >= kLag) hash(index - kLag);
        ++index;
    });
    // The last tokens: those not hashed yet are hashed just before they go in.
    const std::uint32_t hashed = index > kLag ? index - kLag : 0;
    for (std::uint32_t i = index > 2 * kLag ? index - 2 * kLag : 0; i < index; ++i) {
        if (i >= hashed) hash(i);
        insert(i);
    }
    if (!rank_is_index) {
        by_rank_.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) by_rank_[i] = i;
        std::stable_sort(by_rank_.begin(), by_rank_.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return ranks_[a] < ranks_[b]; });
    }
}

// The rank files carry the split pattern in JavaScript's dialect, where \s also takes U+FEFF (which
// PCRE2's Unicode \s does not): spell the class out so that both split a text the same way.
std::string pcre_pattern_from_js(std::string_view js) {
    static constexpr std::string_view kSpace = R"(\t\n\x{0B}\f\r\p{Z}\x{FEFF})";
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < js.size(); ++i) {
        const char c = js[i];
        if (c == '\\' && i + 1 < js.size()) {
            const char next = js[++i];
            if (next == 's') {
                if (in_class) out += kSpace;
                else out += "[" + std::string(kSpace) + "]";
            } else if (next == 'S' && !in_class) {
                out += "[^" + std::string(kSpace) + "]";
            } else if (next == 'S') {
                throw std::runtime_error("unsupported \\S inside a character class in the split pattern");
            } else {
                out += c;
                out += next;
            }
            continue;
        }
        if (c == '[' && !in_class) in_class = true;
        else if (c == ']' && in_class) in_class = false;
        out += c;
    }
    return out;
}

// ---- Reading the rank file -------------------------------------------------------------------------
//
// The file is a JavaScript module around one JSON object. The object is read in place: the split
// pattern and the special tokens are decoded (they are short), the multi-megabyte "bpe_ranks" string
// is handed on as a view of the file text itself. The whole object is still checked as JSON, so a
// truncated or damaged file is refused, not half read.

[[noreturn]] void malformed(std::size_t at, std::string_view what) {
    throw std::runtime_error("not a rank file (" + std::string(what) + " at byte " + std::to_string(at) + ")");
}

// A string value: its text between the quotes, escapes left as they are.
struct JsonString {
    std::string_view raw;
    bool escaped = false;
    std::size_t at = 0;  // where its opening quote is in the file
};

// Whether any of the eight bytes of `word` is '"', '\\' or a control character: the bytes a scan
// through a string must stop at.
bool word_has_stop(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
    return (has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\')) | below_space) != 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class JsonReader {
public:
    // `text` is the object's text; `base` its offset in the file, for the messages.
    JsonReader(std::string_view text, std::size_t base) : text_(text), base_(base) {}

    bool at_end() {
        skip_space();
        return pos_ == text_.size();
    }

    char peek() {
        skip_space();
        if (pos_ == text_.size()) fail("unexpected end");
        return text_[pos_];
    }

    void expect(char c) {
        if (peek() != c) fail(std::string("'") + c + "' expected");
        ++pos_;
    }

    // Whether the next character is `c`, taken if so.
    bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }

    JsonString string() {
        if (peek() != '"') fail("string expected");
        JsonString out;
        out.at = base_ + pos_;
        const std::size_t begin = ++pos_;
        const char* const data = text_.data();
        for (;;) {
            while (pos_ + 8 <= text_.size()) {
                std::uint64_t word;
                std::memcpy(&word, data + pos_, 8);
                if (word_has_stop(word)) break;
                pos_ += 8;
            }
            if (pos_ == text_.size()) fail("unterminated string");
            const char c = data[pos_];
            if (c == '"') break;
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
            if (c == '\\') {
                out.escaped = true;
                if (++pos_ == text_.size()) fail("unterminated string");
                const char e = data[pos_];
                if (e == 'u') {
                    for (int k = 1; k <= 4; ++k) {
                        if (pos_ + k >= text_.size() || hex_value(data[pos_ + k]) < 0) fail("bad \\u escape");
                    }
                    pos_ += 4;
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    fail("bad escape");
                }
            }
            ++pos_;
        }
        out.raw = text_.substr(begin, pos_ - begin);
        ++pos_;  // the closing quote
        if (!is_valid_utf8(out.raw)) malformed(out.at, "invalid UTF-8 in a string");
        return out;
    }

    // The string's text with its escapes resolved (string() has checked their form).
    static std::string decode(const JsonString& s) {
        if (!s.escaped) return std::string(s.raw);
        std::string out;
        out.reserve(s.raw.size());
        for (std::size_t i = 0; i < s.raw.size(); ++i) {
            const char c = s.raw[i];
            if (c != '\\') {
                out += c;
                continue;
            }
            const char e = s.raw[++i];
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = hex4(s.raw, i + 1);
                    i += 4;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) malformed(s.at, "lone surrogate in a string");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (i + 6 >= s.raw.size() || s.raw[i + 1] != '\\' || s.raw[i + 2] != 'u') {
                            malformed(s.at, "lone surrogate in a string");
                        }
                        const std::uint32_t low = hex4(s.raw, i + 3);
                        if (low < 0xDC00 || low > 0xDFFF) malformed(s.at, "lone surrogate in a string");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    }
                    append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default: out += e; break;  // '"', '\\', '/'
            }
        }
        return out;
    }

    // A number. Its value when it is a plain non-negative integer below kNoRank, else nullopt.
    std::optional<std::uint32_t> number() {
        skip_space();
        const std::size_t begin = pos_;
        bool plain = true;
        if (pos_ < text_.size() && text_[pos_] == '-') {
            plain = false;
            ++pos_;
        }
        std::uint64_t value = 0;
        const std::size_t digits = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (value <= kNoRank) value = value * 10 + static_cast<unsigned>(text_[pos_] - '0');
            ++pos_;
        }
        if (pos_ == digits || (text_[digits] == '0' && pos_ - digits > 1)) fail_at(begin, "bad number");
        if (pos_ < text_.size() && text_[pos_] == '.') {
            plain = false;
            if (!skip_digits()) fail_at(begin, "bad number");
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            plain = false;
            if (pos_ + 1 < text_.size() && (text_[pos_ + 1] == '+' || text_[pos_ + 1] == '-')) ++pos_;
            if (!skip_digits()) fail_at(begin, "bad number");
        }
        if (!plain || value >= kNoRank) return std::nullopt;
        return static_cast<std::uint32_t>(value);
    }

    // Passes over any value; `depth` is the nesting it sits at.
    void skip_value(std::size_t depth) {
        const char c = peek();
        if (c == '"') {
            string();
        } else if (c == '{' || c == '[') {
            if (depth >= kMaxJsonDepth) fail("nested too deep");
            const char close = c == '{' ? '}' : ']';
            ++pos_;
            if (take(close)) return;
            do {
                if (c == '{') {
                    string();
                    expect(':');
                }
                skip_value(depth + 1);
            } while (take(','));
            expect(close);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            number();
        } else {
            for (std::string_view word : {"true", "false", "null"}) {
                if (text_.substr(pos_, word.size()) == word) {
                    pos_ += word.size();
                    return;
                }
            }
            fail("unexpected character");
        }
    }

    [[noreturn]] void fail(std::string_view what) const { fail_at(pos_, what); }
    [[noreturn]] void fail_at(std::size_t pos, std::string_view what) const { malformed(base_ + pos, what); }

private:
    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t')) {
            ++pos_;
        }
    }

    // The digits after the character at pos_ ('.', 'e', a sign); false when there are none.
    bool skip_digits() {
        const std::size_t begin = ++pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ > begin;
    }

    static std::uint32_t hex4(std::string_view s, std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<std::uint32_t>(hex_value(s[at + k]));
        return v;
    }

    std::string_view text_;
    std::size_t base_;
    std::size_t pos_ = 0;
};

// What the loader takes from the rank file's object. A key given twice counts with its last value.
struct RankFileParts {
    std::optional<std::string> pat_str;   // set when a string
    std::optional<JsonString> bpe_ranks;  // set when a string
    std::map<std::string, std::uint32_t> special_tokens;
};

RankFileParts read_rank_file(std::string_view text) {
    // The module's object: from the first '{' to the last '}'.
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        throw std::runtime_error("not a rank file (no object)");
    }
    JsonReader json(text.substr(open, close - open + 1), open);
    RankFileParts parts;
    json.expect('{');
    if (!json.take('}')) {
        do {
            const std::string key = json.decode(json.string());
            json.expect(':');
            const char c = json.peek();
            if (key == "pat_str" || key == "bpe_ranks") {
                std::optional<JsonString> value;
                if (c == '"') value = json.string();
                else json.skip_value(1);
                if (key == "bpe_ranks") parts.bpe_ranks = value;
                else parts.pat_str = value ? std::optional<std::string>(json.decode(*value)) : std::nullopt;
            } else if (key == "special_tokens" && c == '{') {
                // Name -> rank; values other than a rank are passed over.
                parts.special_tokens.clear();
                json.expect('{');
                if (!json.take('}')) {
                    do {
                        std::string name = json.decode(json.string());
                        json.expect(':');
                        const char v = json.peek();
                        std::optional<std::uint32_t> rank;
                        if (v == '-' || (v >= '0' && v <= '9')) rank = json.number();
                        else json.skip_value(2);
                        if (rank) parts.special_tokens[std::move(name)] = *rank;
                        else parts.special_tokens.erase(name);
                    } while (json.take(','));
                    json.expect('}');
                }
            } else {
                if (key == "special_tokens") parts.special_tokens.clear();
                json.skip_value(1);
            }
        } while (json.take(','));
        json.expect('}');
    }
    if (!json.at_end()) json.fail("text after the object");
    if (!parts.pat_str || !parts.bpe_ranks) {
        throw std::runtime_error("not a rank file (pat_str and bpe_ranks expected)");
    }
    return parts;
}

// Rank files are a few megabytes; this leaves room for larger vocabularies and refuses anything else.
constexpr std::size_t kMaxRankFileBytes = std::size_t{32} << 20;

// The rank file's text, in pages of its own that go back to the system when it is dropped: a few
// megabytes read once at start-up must not stay behind as a free block in a malloc arena.
class RankFileText {
public:
    explicit RankFileText(const fs::path& path) {
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd) {
            if (errno == ENOENT || errno == ENOTDIR) throw std::runtime_error("token rank file not found: " + path.string());
            throw std::runtime_error("cannot open token rank file " + path.string() + ": " + std::strerror(errno));
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            throw std::runtime_error("cannot read token rank file " + path.string() + ": " + std::strerror(errno));
        }
        if (!S_ISREG(st.st_mode)) throw std::runtime_error("token rank file " + path.string() + " is not a regular file");
        if (static_cast<std::uint64_t>(st.st_size) > kMaxRankFileBytes) {
            throw std::runtime_error("token rank file " + path.string() + " is larger than " +
                                     std::to_string(kMaxRankFileBytes) + " bytes");
        }
        const auto capacity = static_cast<std::size_t>(st.st_size);
        if (capacity == 0) return;
        void* pages = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) throw std::runtime_error("no memory to read token rank file " + path.string());
        pages_ = Pages(static_cast<char*>(pages), Unmap{capacity});
        // A file that grows meanwhile is read up to the size it had; one that shrinks, to its end.
        while (size_ < capacity) {
            const ssize_t n = ::read(fd.get(), pages_.get() + size_, capacity - size_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error("cannot read token rank file " + path.string() + ": " + std::strerror(errno));
            if (n == 0) break;
            size_ += static_cast<std::size_t>(n);
        }
    }

    std::string_view text() const { return {pages_.get(), size_}; }

private:
    struct Unmap {
        std::size_t size;
        void operator()(char* p) const { ::munmap(p, size); }
    };
    using Pages = std::unique_ptr<char, Unmap>;
    Pages pages_{nullptr, Unmap{0}};
    std::size_t size_ = 0;
};

}  // namespace

struct BpeTokenizer::Impl {
    RankTable ranks;
    std::unique_ptr<Regex> split;
    std::map<std::uint32_t, std::string> special;  // rank -> text, for decode

    std::uint32_t rank(const char* p, std::size_t n) const { return ranks.find(p, n); }

    // Calls emit(start, end) for each token of the piece, in order.
    template <typename Emit>
    void merge_scan(const char* p, std::size_t n, Emit&& emit) const {
        thread_local std::vector<std::pair<std::size_t, std::uint32_t>> parts;
        parts.clear();
        std::uint32_t min_rank = kNoRank;
        std::size_t min_i = 0;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const std::uint32_t r = rank(p + i, 2);
            if (r < min_rank) {
                min_rank = r;
                min_i = i;
            }
            parts.emplace_back(i, r);
        }
        parts.emplace_back(n - 1, kNoRank);
        parts.emplace_back(n, kNoRank);
        // The rank of the part at i joined with the next one, before parts[i + 1] goes.
        auto joined_rank = [&](std::size_t i) {
            if (i + 3 < parts.size()) return rank(p + parts[i].first, parts[i + 3].first - parts[i].first);
            return kNoRank;
        };
        while (min_rank != kNoRank) {
            const std::size_t i = min_i;
            if (i > 0) parts[i - 1].second = joined_rank(i - 1);
            parts[i].second = joined_rank(i);
            parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            min_rank = kNoRank;
            for (std::size_t j = 0; j + 1 < parts.size(); ++j) {
                if (parts[j].second < min_rank) {
                    min_rank = parts[j].second;
                    min_i = j;
                }
            }
        }
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) emit(parts[k].first, parts[k + 1].first);
    }

    template <typename Emit>
    void merge_heap(const char* p, std::size_t n, Emit&& emit) const {
        // Boundaries 0..n form a linked list; a pair is the two parts that start at `start` and end at
        // `end`. Entries go stale as merges move boundaries and are skipped when popped.
        struct Pair {
            std::uint32_t rank;
            std::size_t start;
            std::size_t end;
            bool operator>(const Pair& o) const { return rank != o.rank ? rank > o.rank : start > o.start; }
        };
        std::vector<std::size_t> next(n + 1), prev(n + 1);
        std::vector<char> alive(n + 1, 1);
        for (std::size_t i = 0; i <= n; ++i) {
            next[i] = i + 1;
            prev[i] = i == 0 ? 0 : i - 1;
        }
        std::priority_queue<Pair, std::vector<Pair>, std::greater<Pair>> heap;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const std::uint32_t r = rank(p + i, 2);
            if (r != kNoRank) heap.push({r, i, i + 2});
        }
        while (!heap.empty()) {
            const Pair top = heap.top();
            heap.pop();
            if (!alive[top.start]) continue;
            const std::size_t mid = next[top.start];
            if (mid >= n || next[mid] != top.end) continue;
            alive[mid] = 0;
            next[top.start] = top.end;
            prev[top.end] = top.start;
            if (top.start > 0) {
                const std::size_t before = prev[top.start];
                const std::uint32_t r = rank(p + before, top.end - before);
                if (r != kNoRank) heap.push({r, before, top.end});
            }
            if (top.end < n) {
                const std::size_t after = next[top.end];
                const std::uint32_t r = rank(p + top.start, after - top.start);
                if (r != kNoRank) heap.push({r, top.start, after});
            }
        }
        for (std::size_t b = 0; b < n; b = next[b]) emit(b, next[b]);
    }

    template <typename Emit>
    void encode_piece(const char* p, std::size_t n, MergeStrategy strategy, Emit&& emit) const {
        if (n == 0) return;
        if (strategy == MergeStrategy::automatic) {
            const std::uint32_t whole = rank(p, n);
            if (whole != kNoRank) {
                emit(whole);
                return;
            }
            strategy = n <= kScanLimit ? MergeStrategy::scan : MergeStrategy::heap;
        }
        auto to_rank = [&](std::size_t a, std::size_t b) {
            const std::uint32_t r = rank(p + a, b - a);
            if (r != kNoRank) emit(r);  // every single byte has a rank, so nothing is lost here
        };
        if (strategy == MergeStrategy::scan || n < 2) merge_scan(p, n, to_rank);
        else merge_heap(p, n, to_rank);
    }

    template <typename Emit>
    void encode(std::string_view text, Emit&& emit) const {
        std::string repaired;
        if (!is_valid_utf8(text)) {
            repaired = to_valid_utf8(text);
            text = repaired;
        }
        // The split pattern covers every character, so the pieces are contiguous. Should matching stop
        // early all the same (a match limit on an enormous run), the rest still counts, as one piece.
        std::size_t covered = 0;
        split->for_each_span(text, [&](std::size_t start, std::size_t end) {
            if (start > covered) encode_piece(text.data() + covered, start - covered, MergeStrategy::automatic, emit);
            encode_piece(text.data() + start, end - start, MergeStrategy::automatic, emit);
            covered = end;
        });
        if (covered < text.size()) {
            encode_piece(text.data() + covered, text.size() - covered, MergeStrategy::automatic, emit);
        }
    }
};

BpeTokenizer::BpeTokenizer() : impl_(std::make_unique<Impl>()) {}
BpeTokenizer::~BpeTokenizer() = default;

std::unique_ptr<BpeTokenizer> BpeTokenizer::from_text(std::string_view text) {
    RankFileParts parts = read_rank_file(text);
    std::unique_ptr<BpeTokenizer> tokenizer(new BpeTokenizer());
    Impl& impl = *tokenizer->impl_;
    try {
        impl.split = std::make_unique<Regex>(pcre_pattern_from_js(*parts.pat_str));
    } catch (const RegexError& e) {
        throw std::runtime_error(std::string("bad split pattern: ") + e.what());
    }
    // The rank lines are read straight from the file text; only a file that spells them with escapes
    // (never the packaged ones) has them decoded into a copy first.
    const JsonString& ranks = *parts.bpe_ranks;
    if (ranks.escaped) {
        impl.ranks.load(JsonReader::decode(ranks));
    } else {
        impl.ranks.load(ranks.raw);
    }
    if (impl.ranks.size() < 256) throw std::runtime_error("rank file holds too few tokens");
    for (unsigned b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        if (impl.rank(&byte, 1) == kNoRank) throw std::runtime_error("rank file lacks single bytes");
    }
    for (const auto& [name, rank] : parts.special_tokens) impl.special[rank] = name;
    return tokenizer;
}

std::unique_ptr<BpeTokenizer> BpeTokenizer::from_file(const fs::path& path) {
    const RankFileText file(path);
    try {
        return from_text(file.text());
    } catch (const std::exception& e) {
        throw std::runtime_error(path.string() + ": " + e.what());
    }
}

std::vector<std::uint32_t> BpeTokenizer::encode(std::string_view text) const {
    std::vector<std::uint32_t> out;
    impl_->encode(text, [&](std::uint32_t r) { out.push_back(r); });
    return out;
}

std::size_t BpeTokenizer::count(std::string_view text) const {
    std::size_t n = 0;
    impl_->encode(text, [&](std::uint32_t) { ++n; });
    return n;
}

std::string BpeTokenizer::decode(const std::vector<std::uint32_t>& tokens) const {
    std::string out;
    for (std::uint32_t t : tokens) {
        const auto bytes = impl_->ranks.bytes_of(t);
        if (!bytes.empty()) {
            out += bytes;
        } else if (auto it = impl_->special.find(t); it != impl_->special.end()) {
            out += it->second;
        }
    }
    return out;
}

std::size_t BpeTokenizer::vocabulary_size() const { return impl_->ranks.size(); }

std::vector<std::uint32_t> BpeTokenizer::encode_piece(std::string_view piece, MergeStrategy strategy) const {
    std::vector<std::uint32_t> out;
    impl_->encode_piece(piece.data(), piece.size(), strategy, [&](std::uint32_t r) { out.push_back(r); });
    return out;
}

std::string_view encoding_for_model(std::string_view model) {
    if (const auto slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
    const std::string name = ascii_lower(model);
    auto starts = [&](std::string_view prefix) { return name.rfind(prefix, 0) == 0; };
    if (starts("gpt-4o") || starts("chatgpt-4o") || starts("gpt-4.1") || starts("gpt-4.5") || starts("gpt-5")) {
        return "o200k_base";
    }
    // The o-series: "o1", "o3-mini", "o4-mini-2025-04-16" ...
    if (name.size() >= 2 && name[0] == 'o' && name[1] >= '1' && name[1] <= '9') {
        std::size_t i = 1;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
        if (i == name.size() || name[i] == '-') return "o200k_base";
    }
    return "cl100k_base";
}

namespace {

struct EncodingCache {
    std::mutex mutex;
    fs::path dir;  // empty: the resources folder
    std::map<std::string, std::shared_ptr<const BpeTokenizer>, std::less<>> loaded;
    std::map<std::string, std::string, std::less<>> failed;
};

EncodingCache& cache() {
    static EncodingCache c;
    return c;
}

}  // namespace

std::shared_ptr<const BpeTokenizer> load_encoding(std::string_view encoding) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (auto it = c.loaded.find(encoding); it != c.loaded.end()) return it->second;
    if (auto it = c.failed.find(encoding); it != c.failed.end()) throw std::runtime_error(it->second);
    const std::string name(encoding);
    try {
        if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
            throw std::runtime_error("unknown encoding '" + name + "'");
        }
        const fs::path dir = c.dir.empty() ? resources_dir() / "tiktoken" : c.dir;
        std::shared_ptr<const BpeTokenizer> tokenizer = BpeTokenizer::from_file(dir / (name + ".js"));
        c.loaded.emplace(name, tokenizer);
        return tokenizer;
    } catch (const std::exception& e) {
        c.failed.emplace(name, e.what());
        throw;
    }
}

void set_encoding_dir_for_tests(const fs::path& dir) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.dir = dir;
    c.loaded.clear();
    c.failed.clear();
}

}  // namespace tovalin::utils
