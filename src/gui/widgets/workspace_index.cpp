#include "gui/widgets/workspace_index.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "utils/text.h"

namespace tovalin::gui {

namespace fs = std::filesystem;

std::vector<std::string> entry_keywords(const std::string& name, bool is_directory) {
    if (name.empty() || name.front() == '.') return {};
    std::vector<std::string> out;
    const std::string lower = utils::ascii_lower(name);
    out.push_back(lower);
    if (!is_directory) {
        const auto dot = lower.rfind('.');
        const std::string stem = dot == std::string::npos || dot == 0 ? lower : lower.substr(0, dot);
        if (stem != lower) out.push_back(stem);
        std::string word;
        auto flush = [&]() {
            if (utils::cp_length(word) >= 2 && std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
            word.clear();
        };
        for (char c : stem) {
            if (c == '_' || c == '-' || c == ' ' || c == '\t') {
                flush();
            } else {
                word += c;
            }
        }
        flush();
    }
    return out;
}

WorkspaceIndex::WorkspaceIndex(fs::path root) : root_(std::move(root)) {}

namespace {

// Keyword texts live in fixed blocks that never move, so the lookup table can hold views of them.
class TextBlocks {
public:
    std::string_view add(std::string_view text) {
        if (blocks_.empty() || used_ + text.size() > kBlock) {
            blocks_.push_back(std::make_unique<char[]>(std::max(kBlock, text.size())));
            used_ = 0;
        }
        char* at = blocks_.back().get() + used_;
        std::copy(text.begin(), text.end(), at);
        used_ += text.size();
        return {at, text.size()};
    }

private:
    static constexpr std::size_t kBlock = 1 << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0;
};

}  // namespace

WorkspaceIndex::Index WorkspaceIndex::walk() const {
    Index index;
    TextBlocks blocks;
    std::unordered_map<std::string_view, std::uint32_t> position;
    std::vector<std::string_view> order;                               // keywords by first use
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;        // (keyword, entry) in visiting order
    position.reserve(1u << 16);
    std::error_code ec;
    // Directory links are not followed: a link to "/" or a loop would index the whole disk or never end.
    fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    while (!ec && it != end) {
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        const bool is_dir = entry.is_directory(type_ec);
        const auto words = entry_keywords(entry.path().filename().string(), is_dir);
        if (!words.empty()) {
            const auto id = static_cast<std::uint32_t>(index.entries.size());
            index.entries.push_back(entry.path().string());
            for (const auto& keyword : words) {
                auto found = position.find(keyword);
                if (found == position.end()) {
                    const auto k = static_cast<std::uint32_t>(order.size());
                    const std::string_view stored = blocks.add(keyword);
                    order.push_back(stored);
                    found = position.emplace(stored, k).first;
                }
                pairs.emplace_back(found->second, id);
            }
        }
        it.increment(ec);
    }
    // Counting sort of the pairs by keyword keeps each keyword's entries in visiting order.
    const std::size_t n = order.size();
    index.posting_start.assign(n + 1, 0);
    for (const auto& [k, id] : pairs) ++index.posting_start[k + 1];
    for (std::size_t k = 0; k < n; ++k) index.posting_start[k + 1] += index.posting_start[k];
    index.postings.resize(pairs.size());
    std::vector<std::uint32_t> next(index.posting_start.begin(), index.posting_start.end() - 1);
    for (const auto& [k, id] : pairs) index.postings[next[k]++] = id;
    std::size_t total = 0;
    for (const auto& w : order) total += w.size();
    index.text.reserve(total);
    index.keywords.reserve(n);
    for (const auto& w : order) {
        index.keywords.emplace_back(static_cast<std::uint32_t>(index.text.size()), static_cast<std::uint32_t>(w.size()));
        index.text.append(w);
    }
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
            if (seen.insert(id).second) results.emplace_back(index_.entries[id]);
        }
        if (results.size() >= kMaxResults) break;
    }
    if (results.size() > kMaxResults) results.resize(kMaxResults);
    cache_.emplace_back(query, results);
    if (cache_.size() > kCacheSize) cache_.pop_front();
    return results;
}

}  // namespace tovalin::gui
