#include "utils/bpe_tokenizer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <queue>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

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
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * 0x94D049BB133111EBull;
        h ^= h >> 29;
    }
    return h ^ (h >> 32);
}

// Token bytes -> rank, open addressing over one block of bytes.
class RankTable {
public:
    void add(std::string_view bytes, std::uint32_t rank) {
        entries_.push_back({static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(bytes.size()), rank});
        arena_.append(bytes);
    }

    void build() {
        std::size_t size = 1;
        while (size < entries_.size() * 2) size <<= 1;
        mask_ = size - 1;
        slots_.assign(size, 0);
        std::uint32_t max_rank = 0;
        for (std::uint32_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            std::size_t s = hash_bytes(arena_.data() + e.offset, e.length) & mask_;
            while (slots_[s] != 0) s = (s + 1) & mask_;
            slots_[s] = i + 1;
            max_rank = std::max(max_rank, e.rank);
        }
        by_rank_.assign(static_cast<std::size_t>(max_rank) + 1, kNoRank);
        for (std::uint32_t i = 0; i < entries_.size(); ++i) by_rank_[entries_[i].rank] = i;
    }

    std::uint32_t find(const char* p, std::size_t n) const {
        std::size_t s = hash_bytes(p, n) & mask_;
        for (;;) {
            const std::uint32_t slot = slots_[s];
            if (slot == 0) return kNoRank;
            const Entry& e = entries_[slot - 1];
            if (e.length == n && std::memcmp(arena_.data() + e.offset, p, n) == 0) return e.rank;
            s = (s + 1) & mask_;
        }
    }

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

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool base64_decode(std::string_view in, std::string& out) {
    out.clear();
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        const int v = base64_value(c);
        if (v < 0) return false;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return !out.empty();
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
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        throw std::runtime_error("not a rank file (no object)");
    }
    const auto data = json_parse_unordered(text.substr(open, close - open + 1)).value_or(nlohmann::json());
    if (!data.is_object() || !data.contains("pat_str") || !data["pat_str"].is_string() ||
        !data.contains("bpe_ranks") || !data["bpe_ranks"].is_string()) {
        throw std::runtime_error("not a rank file (pat_str and bpe_ranks expected)");
    }
    std::unique_ptr<BpeTokenizer> tokenizer(new BpeTokenizer());
    Impl& impl = *tokenizer->impl_;
    try {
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
    for (unsigned b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        if (impl.rank(&byte, 1) == kNoRank) throw std::runtime_error("rank file lacks single bytes");
    }
    if (data.contains("special_tokens") && data["special_tokens"].is_object()) {
        for (const auto& [name, value] : data["special_tokens"].items()) {
            if (value.is_number_unsigned()) impl.special[value.get<std::uint32_t>()] = name;
        }
    }
    return tokenizer;
}

std::unique_ptr<BpeTokenizer> BpeTokenizer::from_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("token rank file not found: " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    try {
        return from_text(ss.str());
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
