#pragma once
// Every installed skill folder as a candidate, ranked by a lexical score of the request against its
// name and description (1.0 for the best match, 0.0 for no word in common), from a cache that is
// rebuilt only when the folder's signature (names, SKILL.md times and sizes) changes, re-reading only
// changed skills.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/skill/lexical_rank.h"
#include "core/skill/recall.h"
#include "core/skill/skill_loader.h"

namespace tovalin::skill {

class LocalFileRecall : public BaseRecall {
public:
    explicit LocalFileRecall(std::filesystem::path skills_dir);
    static std::unique_ptr<LocalFileRecall> from_config(const SkillConfig& config);

    std::string name() const override { return "local_file"; }
    boost::asio::awaitable<bool> is_available() override;
    boost::asio::awaitable<std::vector<RecallCandidate>> search(std::string query, int k, nlohmann::json options) override;
    boost::asio::awaitable<nlohmann::json> get_stats() override;

    // One skill read fully by name (pdf-tools, pdf_tools and PdfTools find the folder pdf-tools), or
    // nullopt. A name whose folder form is not one safe folder name is not found. A folder without a
    // readable SKILL.md raises the reader's error.
    static std::optional<Skill> load_full_skill(const std::filesystem::path& skills_dir, const std::string& name);

    // MD5 hex of the sorted "folder:mtime:size" entries of the skill folders ("" hashed when missing).
    std::string directory_signature() const;
    std::size_t cached_skills() const { return cache_.size(); }

private:
    struct Entry {
        std::shared_ptr<const Skill> skill;
        std::int64_t mtime_ns;
        std::int64_t size;
    };
    void refresh_cache();
    std::vector<std::pair<std::string, Entry>> scan();

    std::filesystem::path skills_dir_;
    SkillLoader loader_;
    std::vector<std::pair<std::string, Entry>> cache_;  // in scan order
    LexicalIndex index_;                                 // of cache_, in the same order
    std::string signature_;
    std::optional<std::chrono::system_clock::time_point> last_scan_time_;
    bool scanning_ = false;
};

}  // namespace tovalin::skill
