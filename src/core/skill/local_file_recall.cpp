/*
 * Lists the skill folders on disk, keeps their loaded skills in a cache and ranks them against a
 * query with LexicalIndex. search() first compares directory_signature() with the stored one and
 * calls refresh_cache() on a difference; that runs scan(), which reuses unchanged entries, and
 * then rebuilds the index. cache_ and index_ must stay in the same order, because scores are
 * matched to skills by position. load_full_skill() stands apart and reads from disk without the
 * cache.
 */
#include "core/skill/local_file_recall.h"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include <openssl/evp.h>

#include "core/skill/lexical_rank.h"
#include "core/utils/name_case.h"
#include "utils/digest.h"
#include "utils/logger.h"

namespace tovalin::skill {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

std::shared_ptr<spdlog::logger> local_file_log() { return get_logger("core.skill.recall.local_file"); }

// Seconds since the epoch with exactly six decimals.
std::string mtime_text(std::int64_t ns) {
    // Drops the last three digits: 1700000000123456789 ns becomes "1700000000.123456". A remainder
    // takes the sign of its dividend, so the minus is removed from the fraction for times before
    // the epoch.
    const long long us = ns / 1000;
    char text[64];
    std::snprintf(text, sizeof text, "%lld.%06lld", us / 1'000'000, us % 1'000'000 < 0 ? -(us % 1'000'000) : us % 1'000'000);
    return text;
}

// One folder seen in a listing. When stat_ok is false, time and size stay 0 and stat_errno holds
// the reason for the caller to log.
struct SkillFolder {
    fs::path path;
    std::string name;
    std::int64_t mtime_ns = 0;  // of its SKILL.md
    std::int64_t size = 0;
    bool stat_ok = false;
    int stat_errno = 0;
};

// The skill folders (holding a SKILL.md) in name order, each with one stat of its SKILL.md.
std::vector<SkillFolder> skill_folders(const fs::path& root) {
    std::vector<SkillFolder> folders;
    std::error_code ec;
    // A root that cannot be opened sets ec and gives an empty iteration instead of an exception.
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        if (!entry.is_directory(ec)) continue;
        SkillFolder f{entry.path(), entry.path().filename().string()};
        struct stat st {};
        const auto md = (entry.path() / "SKILL.md").string();
        if (::stat(md.c_str(), &st) != 0) {
            // A folder without a SKILL.md is passed over silently, while other errors, such as
            // denied access, are kept so that scan() can warn about them.
            if (errno == ENOENT || errno == ENOTDIR) continue;  // not a skill folder
            f.stat_errno = errno;
        } else {
            f.stat_ok = true;
            f.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
            f.size = static_cast<std::int64_t>(st.st_size);
        }
        folders.push_back(std::move(f));
    }
    // Directory iteration has no defined order; sorting makes it repeatable which folder wins a
    // shared skill name.
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return folders;
}

std::string replace_all(std::string s, char from, char to) {
    std::replace(s.begin(), s.end(), from, to);
    return s;
}

}  // namespace

// loader_ is built from the member skills_dir_, so skills_dir_ must stay declared before it.
LocalFileRecall::LocalFileRecall(fs::path skills_dir) : skills_dir_(std::move(skills_dir)), loader_(skills_dir_) {}

std::unique_ptr<LocalFileRecall> LocalFileRecall::from_config(const SkillConfig& config) {
    return std::make_unique<LocalFileRecall>(fs::path(config.skills_dir));
}

awaitable<bool> LocalFileRecall::is_available() {
    std::error_code ec;
    co_return fs::is_directory(skills_dir_, ec);
}

std::string LocalFileRecall::directory_signature() const {
    std::error_code ec;
    // A missing folder gives the same signature as one without skill folders. The result is a
    // non-empty hash in both cases, which lets an empty signature_ mean that no scan has finished.
    if (!fs::is_directory(skills_dir_, ec)) return utils::md5_hex("");
    std::vector<std::string> parts;
    for (const auto& folder : skill_folders(skills_dir_)) {
        // A folder that cannot be read is left out, so the signature changes, and a rescan
        // follows, once it becomes readable.
        if (!folder.stat_ok) continue;
        parts.push_back(folder.name + ":" + mtime_text(folder.mtime_ns) + ":" + std::to_string(folder.size));
    }
    // The order by name is not yet the order of the entries: "a" sorts before "a-b", but "a:..."
    // sorts after "a-b:..." since '-' is less than ':'.
    std::sort(parts.begin(), parts.end());
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += "|";
        joined += parts[i];
    }
    return utils::md5_hex(joined);
}

std::vector<std::pair<std::string, LocalFileRecall::Entry>> LocalFileRecall::scan() {
    // These pointers reach into cache_, which must not change until the scan has returned its new
    // list.
    std::unordered_map<std::string, const Entry*> old;
    for (const auto& [key, entry] : cache_) old.emplace(key, &entry);
    std::vector<std::pair<std::string, Entry>> fresh;
    // Maps a key to its position in fresh; positions stay valid when the vector grows, pointers
    // would not.
    std::unordered_map<std::string, std::size_t> index;
    // One name, one folder: the first folder (by name) of a skill name wins, as everywhere else.
    auto put = [&](const std::string& key, Entry entry) {
        if (auto it = index.find(key); it != index.end()) {
            const auto& kept = fresh[it->second].second.skill;
            SPDLOG_LOGGER_WARN(local_file_log(), "Skill '{}' in {} is skipped: {} already holds a skill of that name", key,
                               entry.skill->source_dir.value_or(""), kept->source_dir.value_or(""));
        } else {
            index.emplace(key, fresh.size());
            fresh.emplace_back(key, std::move(entry));
        }
    };
    for (const auto& folder : skill_folders(skills_dir_)) {
        if (!folder.stat_ok) {
            SPDLOG_LOGGER_WARN(local_file_log(), "Failed to stat '{}': {}", (folder.path / "SKILL.md").string(), std::strerror(folder.stat_errno));
            continue;
        }
        // The cache is keyed by skill name, the lookup by folder name with underscores (pdf-tools
        // looks for pdf_tools). A skill whose name differs from that form is not found here and is
        // read again on each scan.
        const auto key = replace_all(folder.name, '-', '_');
        // Time and size show an unchanged file; source_dir rejects an entry that another folder
        // supplied under the same key.
        if (auto it = old.find(key); it != old.end() && it->second->mtime_ns == folder.mtime_ns && it->second->size == folder.size &&
                                     it->second->skill->source_dir == folder.path.string()) {
            put(key, *it->second);
            continue;
        }
        try {
            auto skill = std::make_shared<const Skill>(loader_.load_from_dir(folder.path, /*full=*/false));
            // Copied first, because the next line moves the pointer away while building the entry.
            const auto name = skill->name;
            put(name, Entry{std::move(skill), folder.mtime_ns, folder.size});
        } catch (const std::exception& e) {
            // One unreadable skill does not end the scan. Its folder still counts in the
            // signature, so it is tried again only when the signature changes.
            SPDLOG_LOGGER_WARN(local_file_log(), "Failed to load skill from '{}': {}", folder.path.string(), e.what());
        }
    }
    return fresh;
}

void LocalFileRecall::refresh_cache() {
    // A call made while a scan is running returns at once and leaves the cache as it stands.
    if (scanning_) {
        SPDLOG_LOGGER_DEBUG(local_file_log(), "Scan already in progress, skipping");
        return;
    }
    scanning_ = true;
    const auto started = std::chrono::steady_clock::now();
    try {
        // Assigned only after scan() has returned, so an exception in it keeps the old cache,
        // index and signature together.
        cache_ = scan();
        // The index can only grow, so it starts empty and is filled in cache order; search()
        // relies on scores[i] belonging to cache_[i].
        index_ = LexicalIndex();
        for (const auto& [key, entry] : cache_) index_.add(key, entry.skill->description);
        signature_ = directory_signature();
        last_scan_time_ = std::chrono::system_clock::now();
    } catch (...) {
        // Without this reset, one failed scan would make every later refresh return early.
        scanning_ = false;
        throw;
    }
    scanning_ = false;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    SPDLOG_LOGGER_DEBUG(local_file_log(), "[LOCAL_FILE_RECALL] Cache refreshed: {} skills in {:.1f}ms", cache_.size(), took.count());
}

// The count and options are ignored: every cached skill comes back, including those scoring 0.0,
// and cutting the list is left to the caller.
awaitable<std::vector<RecallCandidate>> LocalFileRecall::search(std::string query, int, nlohmann::json) {
    if (signature_.empty() || directory_signature() != signature_) refresh_cache();
    // Ranked by the words the request shares with each skill's name and description; skills with no
    // word in common keep folder order behind the others.
    const auto scores = index_.scores(query);
    std::vector<RecallCandidate> hits;
    hits.reserve(cache_.size());
    for (std::size_t i = 0; i < cache_.size(); ++i) {
        const auto& [key, entry] = cache_[i];
        hits.push_back(RecallCandidate{key, entry.skill->description, "local", scores[i], "local_file", entry.skill, {}});
    }
    // The stable sort keeps ties in cache order: scores 0.0, 0.4, 0.0, 1.0 give the fourth,
    // second, first and third skill.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    co_return hits;
}

awaitable<nlohmann::json> LocalFileRecall::get_stats() {
    const bool available = co_await is_available();
    nlohmann::json stats = {{"name", name()},
                            {"available", available},
                            {"skills_dir", skills_dir_.string()},
                            {"cached_skills", cache_.size()},
                            {"last_scan_time", nullptr}};
    // Stays null until a first refresh has succeeded.
    if (last_scan_time_)
        stats["last_scan_time"] =
            std::chrono::duration<double>(last_scan_time_->time_since_epoch()).count();
    co_return stats;
}

std::optional<Skill> LocalFileRecall::load_full_skill(const fs::path& skills_dir, const std::string& name) {
    SkillLoader loader(skills_dir);
    // The name is tried as given, then by its kebab form: "PdfTools" passes the first step
    // unchanged and becomes "pdf_tools" in the second. The first skill found is returned.
    for (const auto& candidate : {replace_all(name, '-', '_'), replace_all(to_kebab_case(name), '-', '_')}) {
        // The name may come from a model or a peer: it must name one folder inside the skills folder.
        if (!is_safe_skill_folder_name(to_kebab_case(candidate))) continue;
        if (auto skill = loader.load(candidate)) return skill;
    }
    return std::nullopt;
}

}  // namespace tovalin::skill
