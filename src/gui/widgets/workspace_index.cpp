#include "gui/widgets/workspace_index.h"

#include <algorithm>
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

WorkspaceIndex::Index WorkspaceIndex::walk() const {
    Index index;
    auto& keywords = index.keywords;
    std::unordered_map<std::string, std::size_t> position;
    std::error_code ec;
    // Directory links are not followed: a link to "/" or a loop would index the whole disk or never end.
    fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    while (!ec && it != end) {
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        const bool is_dir = entry.is_directory(type_ec);
        auto words = entry_keywords(entry.path().filename().string(), is_dir);
        if (!words.empty()) {
            const auto id = static_cast<std::uint32_t>(index.entries.size());
            index.entries.push_back(entry.path());
            for (auto& keyword : words) {
                auto [pos, inserted] = position.try_emplace(keyword, keywords.size());
                if (inserted) keywords.emplace_back(std::move(keyword), std::vector<std::uint32_t>{});
                keywords[pos->second].second.push_back(id);
            }
        }
        it.increment(ec);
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
    for (const auto& [keyword, ids] : index_.keywords) {
        if (keyword.find(query) == std::string::npos) continue;
        for (const auto id : ids) {
            if (seen.insert(id).second) results.push_back(index_.entries[id]);
        }
        if (results.size() >= kMaxResults) break;
    }
    if (results.size() > kMaxResults) results.resize(kMaxResults);
    cache_.emplace_back(query, results);
    if (cache_.size() > kCacheSize) cache_.pop_front();
    return results;
}

}  // namespace tovalin::gui
