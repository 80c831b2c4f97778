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

WorkspaceIndex::Keywords WorkspaceIndex::walk() const {
    Keywords keywords;
    std::unordered_map<std::string, std::size_t> position;
    std::error_code ec;
    // Directory links are not followed: a link to "/" or a loop would index the whole disk or never end.
    fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    while (!ec && it != end) {
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        const bool is_dir = entry.is_directory(type_ec);
        for (auto& keyword : entry_keywords(entry.path().filename().string(), is_dir)) {
            auto [pos, inserted] = position.try_emplace(keyword, keywords.size());
            if (inserted) keywords.emplace_back(keyword, std::vector<fs::path>{});
            auto& paths = keywords[pos->second].second;
            if (paths.empty() || paths.back() != entry.path()) paths.push_back(entry.path());
        }
        it.increment(ec);
    }
    return keywords;
}

void WorkspaceIndex::build() {
    Keywords keywords = walk();
    std::lock_guard lock(mutex_);
    keywords_ = std::move(keywords);
}

void WorkspaceIndex::drop() {
    std::lock_guard lock(mutex_);
    keywords_.clear();
    cache_.clear();
}

std::size_t WorkspaceIndex::keyword_count() const {
    std::lock_guard lock(mutex_);
    return keywords_.size();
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
        indexed = !keywords_.empty();
    }
    // The walk runs without the lock: a drop meanwhile only discards an index that is about to be
    // replaced.
    if (!indexed) build();
    std::lock_guard lock(mutex_);
    if (keywords_.empty()) return {};
    std::vector<fs::path> results;
    std::unordered_set<std::string> seen;
    for (const auto& [keyword, paths] : keywords_) {
        if (keyword.find(query) == std::string::npos) continue;
        for (const auto& p : paths) {
            if (seen.insert(p.string()).second) results.push_back(p);
        }
        if (results.size() >= kMaxResults) break;
    }
    if (results.size() > kMaxResults) results.resize(kMaxResults);
    cache_.emplace_back(query, results);
    if (cache_.size() > kCacheSize) cache_.pop_front();
    return results;
}

}  // namespace tovalin::gui
