#pragma once
// The workspace drawer's search: an inverted index from name keywords to the entries below the
// workspace folder, built on demand, and a small cache of recent queries. Thread-safe: the search
// runs off the GUI thread while the drawer may drop the index.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovalin::gui {

// The keywords of one entry: its lower-cased name; for a file also the name without its last suffix
// and that stem's words (split at "_", "-" and blanks) of at least two characters. None for a name
// starting with ".".
std::vector<std::string> entry_keywords(const std::string& name, bool is_directory);

class WorkspaceIndex {
public:
    static constexpr std::size_t kMaxResults = 20;
    static constexpr std::size_t kCacheSize = 10;

    explicit WorkspaceIndex(std::filesystem::path root);

    // Entries whose name contains `query` (lower-cased and trimmed by the caller), at most 20; builds
    // the index when it is empty.
    std::vector<std::filesystem::path> search(const std::string& query);
    // Drops the index and the cached queries (their results may name deleted entries).
    void drop();
    void build();
    std::size_t keyword_count() const;
    std::size_t cached_queries() const;

private:
    // Flat arrays, so that building allocates little: the entries' paths, the keywords' text in
    // visiting order of their first use, and for keyword k the numbers of its entries at
    // postings[posting_start[k] .. posting_start[k + 1]).
    struct Index {
        std::string entry_text;                   // the entries' paths, one after another
        std::vector<std::uint32_t> entry_start;   // entry i is entry_text[entry_start[i] .. entry_start[i + 1])
        std::string text;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> keywords;  // offset and length in `text`
        std::vector<std::uint32_t> posting_start;
        std::vector<std::uint32_t> postings;
    };
    Index walk() const;

    std::filesystem::path root_;
    mutable std::mutex mutex_;
    Index index_;
    std::uint64_t generation_ = 0;  // raised by every drop
    std::list<std::pair<std::string, std::vector<std::filesystem::path>>> cache_;  // oldest first
};

}  // namespace tovalin::gui
