// The rank-file loader as it was before the in-place reader, kept unchanged as the baseline of the
// load benchmark: the whole file through a string stream, the object parsed into a JSON value (a copy
// of the multi-megabyte rank string), then lines split, offsets read with std::stoull, each token
// decoded into a string of its own and appended to a table that grows as it goes and is indexed at the
// end. It builds the same tables the tokenizer held, and keeps them, so that both loads do all their work.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::bench::previous_loader {

using tovalin::utils::json_parse_unordered;
using tovalin::utils::Regex;
using tovalin::utils::RegexError;

// Marks a missing rank both in `find` results and in `by_rank_`, so `from_text` rejects any token
// whose rank would reach this value.
constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();

inline std::uint64_t hash_bytes(const char* p, std::size_t n) {
    // Seeding with the length keeps inputs such as "a" and "a\0" apart, although the zero-padded
    // tail word below is the same for both.
    std::uint64_t h = static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ull;
    while (n >= 8) {
        std::uint64_t w;
        // Copying through memcpy lets `p` have any alignment, which a direct 64-bit read would
        // not.
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * 0x94D049BB133111EBull;
        h ^= h >> 29;
    }
    return h ^ (h >> 32);
}

// Maps token bytes to ranks through an open-addressing hash table, and ranks back to bytes through
// an array. Add every token first, then call `build` once; lookups work only after that.
class RankTable {
public:
    void add(std::string_view bytes, std::uint32_t rank) {
        // The offset must be taken before the append, since it is the arena's current end. Offsets
        // are 32 bits wide, so the arena has to stay below 4 GiB.
        entries_.push_back({static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(bytes.size()), rank});
        arena_.append(bytes);
    }

    void build() {
        // The power-of-two size lets `& mask_` replace a modulo, and at least twice the entry
        // count leaves free slots, without which the probe in `find` could loop forever. With 300
        // entries the size is 1024, as 512 is below 600.
        std::size_t size = 1;
        while (size < entries_.size() * 2) size <<= 1;
        mask_ = size - 1;
        slots_.assign(size, 0);
        std::uint32_t max_rank = 0;
        for (std::uint32_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            std::size_t s = hash_bytes(arena_.data() + e.offset, e.length) & mask_;
            while (slots_[s] != 0) s = (s + 1) & mask_;
            // Slots hold the entry index plus one because 0 means free. If the same bytes were
            // added twice, the earlier entry sits first on the probe path and `find` returns its
            // rank.
            slots_[s] = i + 1;
            max_rank = std::max(max_rank, e.rank);
        }
        // Sized by the largest rank rather than the number of tokens, so gaps in the numbering
        // stay at `kNoRank`.
        by_rank_.assign(static_cast<std::size_t>(max_rank) + 1, kNoRank);
        for (std::uint32_t i = 0; i < entries_.size(); ++i) by_rank_[entries_[i].rank] = i;
    }

    std::uint32_t find(const char* p, std::size_t n) const {
        std::size_t s = hash_bytes(p, n) & mask_;
        for (;;) {
            const std::uint32_t slot = slots_[s];
            if (slot == 0) return kNoRank;
            const Entry& e = entries_[slot - 1];
            // The length test comes first, so memcmp never reads past the stored token or the
            // caller's `n` bytes.
            if (e.length == n && std::memcmp(arena_.data() + e.offset, p, n) == 0) return e.rank;
            s = (s + 1) & mask_;
        }
    }

    // An unknown rank gives an empty view. The view points into the arena, so a later `add` may
    // invalidate it.
    std::string_view bytes_of(std::uint32_t rank) const {
        if (rank >= by_rank_.size() || by_rank_[rank] == kNoRank) return {};
        const Entry& e = entries_[by_rank_[rank]];
        return std::string_view(arena_).substr(e.offset, e.length);
    }

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t rank;
    };
    std::string arena_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint32_t> by_rank_;
    std::size_t mask_ = 0;
};

inline int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Collects six bits per character and emits a byte whenever eight are ready. "YQ==" gives 24 and
// 16, so the buffer is 1552 with 12 bits; shifting right by 4 yields 97, 'a'. Returns false for a
// foreign character and also for empty output, so no empty token enters the table.
inline bool base64_decode(std::string_view in, std::string& out) {
    out.clear();
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        const int v = base64_value(c);
        if (v < 0) return false;
        // Old high bits fall off the unsigned buffer harmlessly, since at most 7 pending bits are
        // still needed.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return !out.empty();
}

// Spells out JavaScript's whitespace set wherever `\s` or `\S` appears, so matching does not
// depend on PCRE's own definition. `\s+` becomes a bracketed set followed by `+`, while `[^\s]`
// receives the bare set inside its existing brackets.
inline std::string pcre_pattern_from_js(std::string_view js) {
    static constexpr std::string_view kSpace = R"(\t\n\x{0B}\f\r\p{Z}\x{FEFF})";
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < js.size(); ++i) {
        const char c = js[i];
        if (c == '\\' && i + 1 < js.size()) {
            const char next = js[++i];
            if (next == 's') {
                if (in_class) out += kSpace;
                else out.append("[").append(kSpace).append("]");
            } else if (next == 'S' && !in_class) {
                out.append("[^").append(kSpace).append("]");
            } else if (next == 'S') {
                // A negated set cannot be spliced into the middle of another class as plain text,
                // so the pattern is refused rather than mistranslated.
                throw std::runtime_error("unsupported \\S inside a character class in the split pattern");
            } else {
                // Escapes are copied as a pair, so an escaped bracket such as `\[` never reaches
                // the class tracking below.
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

struct Tables {
    RankTable ranks;
    std::unique_ptr<Regex> split;
    std::map<std::uint32_t, std::string> special;
};

inline std::unique_ptr<Tables> from_text(std::string_view text) {
    // Cutting from the first brace to the last drops any text wrapped around the object, as in `x
    // = {...};`.
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        throw std::runtime_error("not a rank file (no object)");
    }
    const auto data = json_parse_unordered(text.substr(open, close - open + 1)).value_or(nlohmann::json());
    // A failed parse became null above and stops at the first test. Each `contains` must precede
    // its `[]`, because indexing a const JSON object with a missing key is undefined.
    if (!data.is_object() || !data.contains("pat_str") || !data["pat_str"].is_string() ||
        !data.contains("bpe_ranks") || !data["bpe_ranks"].is_string()) {
        throw std::runtime_error("not a rank file (pat_str and bpe_ranks expected)");
    }
    auto tokenizer = std::make_unique<Tables>();
    Tables& impl = *tokenizer;
    try {
        // Regex errors are rethrown as runtime_error, the type the other format checks here use.
        impl.split = std::make_unique<Regex>(pcre_pattern_from_js(data["pat_str"].get<std::string>()));
    } catch (const RegexError& e) {
        throw std::runtime_error(std::string("bad split pattern: ") + e.what());
    }

    // Lines of "<marker> <first rank> <token> <token> ...": the tokens take consecutive ranks.
    const std::string& ranks = data["bpe_ranks"].get_ref<const std::string&>();
    std::string bytes;
    std::size_t line_start = 0;
    while (line_start < ranks.size()) {
        std::size_t line_end = ranks.find('\n', line_start);
        if (line_end == std::string::npos) line_end = ranks.size();
        std::string_view line(ranks.data() + line_start, line_end - line_start);
        line_start = line_end + 1;
        if (line.empty()) continue;
        std::size_t field = 0;
        std::uint64_t rank = 0;
        std::size_t pos = 0;
        // For "! 100 YQ== Yg==", field 0 is skipped, field 1 sets the rank to 100, then "a" takes
        // 100 and "b" takes 101. Empty fields from doubled or trailing spaces use up no rank.
        while (pos <= line.size()) {
            std::size_t space = line.find(' ', pos);
            if (space == std::string_view::npos) space = line.size();
            const std::string_view token = line.substr(pos, space - pos);
            pos = space + 1;
            if (field == 1) {
                if (token.empty() || token.find_first_not_of("0123456789") != std::string_view::npos) {
                    throw std::runtime_error("bad rank offset in rank file");
                }
                rank = std::stoull(std::string(token));
            } else if (field >= 2 && !token.empty()) {
                if (!base64_decode(token, bytes) || rank >= kNoRank) throw std::runtime_error("bad token in rank file");
                impl.ranks.add(bytes, static_cast<std::uint32_t>(rank++));
            }
            ++field;
        }
    }
    if (impl.ranks.size() < 256) throw std::runtime_error("rank file holds too few tokens");
    impl.ranks.build();
    // Every single byte needs a rank so that any input can be split down to known tokens. This
    // uses `find`, so it must follow `build`.
    for (unsigned b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        if (impl.ranks.find(&byte, 1) == kNoRank) throw std::runtime_error("rank file lacks single bytes");
    }
    if (data.contains("special_tokens") && data["special_tokens"].is_object()) {
        for (const auto& [name, value] : data["special_tokens"].items()) {
            // Entries whose id is not an unsigned integer are skipped without an error; if two
            // names share an id, the later one stays.
            if (value.is_number_unsigned()) impl.special[value.get<std::uint32_t>()] = name;
        }
    }
    return tokenizer;
}

inline std::unique_ptr<Tables> from_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("token rank file not found: " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    // The temporary string lives until `from_text` returns, and the tables keep their own copies
    // of the bytes. An empty file ends in the "no object" error.
    return from_text(ss.str());
}

}  // namespace tovalin::bench::previous_loader
