#include "gui/widgets/workspace_index.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "utils/text.h"

namespace tovalin::gui {

namespace fs = std::filesystem;

namespace {

bool separator(char c) { return c == '_' || c == '-' || c == ' ' || c == '\t'; }

// Calls `emit` with each keyword of an entry whose lower-cased name is `lower`, as views into it,
// each once: the name, for a file its stem and the stem's words.
template <typename Emit>
void for_each_keyword(std::string_view lower, bool is_directory, Emit&& emit) {
    if (lower.empty() || lower.front() == '.') return;
    emit(lower);
    if (is_directory) return;
    const auto dot = lower.rfind('.');
    const std::string_view stem = dot == std::string_view::npos || dot == 0 ? lower : lower.substr(0, dot);
    if (stem.size() != lower.size()) emit(stem);
    // The words of the stem from `from` on, each given to `visit` with its start.
    auto words = [stem](std::size_t from, std::size_t until, auto&& visit) {
        std::size_t i = from;
        while (i < until) {
            while (i < until && separator(stem[i])) ++i;
            std::size_t j = i;
            while (j < until && !separator(stem[j])) ++j;
            if (j > i && !visit(stem.substr(i, j - i), i)) return;
            i = j;
        }
    };
    words(0, stem.size(), [&](std::string_view word, std::size_t start) {
        if (utils::cp_length(word) < 2 || word == lower || word == stem) return true;
        // Names hold few words: a look at the earlier ones keeps each word once.
        bool earlier = false;
        words(0, start, [&](std::string_view other, std::size_t) {
            earlier = other == word;
            return !earlier;
        });
        if (!earlier) emit(word);
        return true;
    });
}

}  // namespace

std::vector<std::string> entry_keywords(const std::string& name, bool is_directory) {
    std::vector<std::string> out;
    const std::string lower = utils::ascii_lower(name);
    for_each_keyword(lower, is_directory, [&](std::string_view keyword) { out.emplace_back(keyword); });
    return out;
}

WorkspaceIndex::WorkspaceIndex(fs::path root) : root_(std::move(root)) {}

namespace {

// Keyword → its number, open addressing over the keywords' own text: one probe array and no node per
// keyword, since a large workspace has as many distinct keywords as files.
class KeywordTable {
public:
    KeywordTable(const std::string& text, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& keywords)
        : text_(text), keywords_(keywords), slots_(1u << 16, 0), mask_(slots_.size() - 1) {}

    // The number of `word`, or kAbsent with the slot to fill remembered for add().
    static constexpr std::uint32_t kAbsent = UINT32_MAX;
    std::uint32_t find(std::string_view word, std::size_t hash) {
        std::size_t i = hash & mask_;
        while (const std::uint32_t slot = slots_[i]) {
            const std::uint32_t k = slot - 1;
            if (hashes_[k] == hash) {
                const auto [offset, length] = keywords_[k];
                if (std::string_view(text_).substr(offset, length) == word) return k;
            }
            i = (i + 1) & mask_;
        }
        free_ = i;
        return kAbsent;
    }
    // Records keyword `k` (the next number, already appended to the text) in the slot find() left.
    void add(std::uint32_t k, std::size_t hash) {
        hashes_.push_back(hash);
        slots_[free_] = k + 1;
        if (hashes_.size() * 2 > slots_.size()) grow();
    }

private:
    void grow() {
        slots_.assign(slots_.size() * 2, 0);
        mask_ = slots_.size() - 1;
        for (std::uint32_t k = 0; k < hashes_.size(); ++k) {
            std::size_t i = hashes_[k] & mask_;
            while (slots_[i]) i = (i + 1) & mask_;
            slots_[i] = k + 1;
        }
    }

    const std::string& text_;
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& keywords_;
    std::vector<std::size_t> hashes_;
    std::vector<std::uint32_t> slots_;
    std::size_t mask_;
    std::size_t free_ = 0;
};

// The entry's own name within its path, without allocating where the path is narrow text.
std::string_view own_name(const fs::path& path, std::string& buffer) {
    if constexpr (std::is_same_v<fs::path::value_type, char>) {
        const std::string& native = path.native();
        const auto slash = native.find_last_of('/');
        return std::string_view(native).substr(slash == std::string::npos ? 0 : slash + 1);
    } else {
        buffer = path.filename().string();
        return buffer;
    }
}

}  // namespace

WorkspaceIndex::Index WorkspaceIndex::walk() const {
    Index index;
    KeywordTable table(index.text, index.keywords);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (keyword, entry) in visiting order
    std::string lower;
    std::string name_buffer;
    const std::hash<std::string_view> hasher;
    std::error_code ec;
    // Directory links are not followed: a link to "/" or a loop would index the whole disk or never end.
    fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    while (!ec && it != end) {
        const fs::directory_entry& entry = *it;
        const std::string_view name = own_name(entry.path(), name_buffer);
        if (!name.empty() && name.front() != '.') {
            std::error_code type_ec;
            const bool is_dir = entry.is_directory(type_ec);
            lower.assign(name);
            for (char& c : lower) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            const auto id = static_cast<std::uint32_t>(index.entry_start.size());
            index.entry_start.push_back(static_cast<std::uint32_t>(index.entry_text.size()));
            index.entry_text.append(entry.path().string());
            for_each_keyword(lower, is_dir, [&](std::string_view keyword) {
                const std::size_t hash = hasher(keyword);
                std::uint32_t k = table.find(keyword, hash);
                if (k == KeywordTable::kAbsent) {
                    k = static_cast<std::uint32_t>(index.keywords.size());
                    index.keywords.emplace_back(static_cast<std::uint32_t>(index.text.size()),
                                                static_cast<std::uint32_t>(keyword.size()));
                    index.text.append(keyword);
                    table.add(k, hash);
                }
                pairs.emplace_back(k, id);
            });
        }
        it.increment(ec);
    }
    index.entry_start.push_back(static_cast<std::uint32_t>(index.entry_text.size()));
    // Counting sort of the pairs by keyword keeps each keyword's entries in visiting order.
    const std::size_t n = index.keywords.size();
    index.posting_start.assign(n + 1, 0);
    for (const auto& [k, id] : pairs) ++index.posting_start[k + 1];
    for (std::size_t k = 0; k < n; ++k) index.posting_start[k + 1] += index.posting_start[k];
    index.postings.resize(pairs.size());
    std::vector<std::uint32_t> next(index.posting_start.begin(), index.posting_start.end() - 1);
    for (const auto& [k, id] : pairs) index.postings[next[k]++] = id;
    return index;
}

void WorkspaceIndex::build() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
    }
    Index index = walk();
    std::lock_guard lock(mutex_);
    // Dropped while walking: this walk may predate a deletion, so it is not kept.
    if (generation == generation_) index_ = std::move(index);
}

void WorkspaceIndex::drop() {
    std::lock_guard lock(mutex_);
    ++generation_;
    index_ = {};
    cache_.clear();
}

std::size_t WorkspaceIndex::keyword_count() const {
    std::lock_guard lock(mutex_);
    return index_.keywords.size();
}

std::size_t WorkspaceIndex::cached_queries() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

std::vector<fs::path> WorkspaceIndex::search(const std::string& query) {
    bool indexed = false;
    {
        std::lock_guard lock(mutex_);
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (it->first != query) continue;
            cache_.splice(cache_.end(), cache_, it);
            return cache_.back().second;
        }
        indexed = !index_.keywords.empty();
    }
    // The walk runs without the lock: a drop meanwhile only discards an index that is about to be
    // replaced.
    if (!indexed) build();
    std::lock_guard lock(mutex_);
    if (index_.keywords.empty()) return {};
    std::vector<fs::path> results;
    std::unordered_set<std::uint32_t> seen;
    const std::string_view text = index_.text;
    for (std::size_t k = 0; k < index_.keywords.size(); ++k) {
        const auto [offset, length] = index_.keywords[k];
        if (text.substr(offset, length).find(query) == std::string_view::npos) continue;
        for (auto i = index_.posting_start[k]; i < index_.posting_start[k + 1]; ++i) {
            const auto id = index_.postings[i];
            if (seen.insert(id).second) {
                const std::string_view path = std::string_view(index_.entry_text)
                                                  .substr(index_.entry_start[id], index_.entry_start[id + 1] - index_.entry_start[id]);
                results.emplace_back(path);
            }
        }
        if (results.size() >= kMaxResults) break;
    }
    if (results.size() > kMaxResults) results.resize(kMaxResults);
    cache_.emplace_back(query, results);
    if (cache_.size() > kCacheSize) cache_.pop_front();
    return results;
}

}  // namespace tovalin::gui
