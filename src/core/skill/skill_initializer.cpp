#include "core/skill/skill_initializer.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include <openssl/evp.h>

#include "core/skill/embedding_generator.h"
#include "core/skill/skill_gateway.h"
#include "core/skill/skill_storage.h"
#include "core/skill/skill_store.h"
#include "core/utils/name_case.h"
#include "middleware/llm/embedding_client.h"
#include "utils/digest.h"
#include "utils/file_io.h"
#include "utils/folder_copy.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace tovalin::skill {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("core.skill.skill_initializer"); }

constexpr std::size_t kHashBlock = 1048576;

// The digests of one fingerprint's files, read in blocks of kHashBlock bytes through one block and one
// digest context (a fresh, zeroed megabyte for each file cost more than the hashing itself).
class FileHasher {
public:
    FileHasher() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free), block_(new char[kHashBlock]) {
        if (!ctx_) throw std::runtime_error("sha256 unavailable");
    }

    // (bytes read, lower-case hex SHA-256) of the regular file `file` (a link is followed).
    std::pair<std::uintmax_t, std::string> operator()(const fs::path& file) {
        const utils::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("cannot read " + file.string());
        if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 unavailable");
        std::uintmax_t size = 0;
        for (;;) {
            const ssize_t got = ::read(fd.get(), block_.get(), kHashBlock);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::runtime_error("read error on " + file.string());
            if (got == 0) break;
            EVP_DigestUpdate(ctx_.get(), block_.get(), static_cast<std::size_t>(got));
            size += static_cast<std::uintmax_t>(got);
        }
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len);
        return {size, utils::to_hex(digest.data(), len)};
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
    std::unique_ptr<char[]> block_;
};

// A source skill: a direct, non-hidden subfolder that holds SKILL.md.
std::vector<std::string> source_skills(const fs::path& source) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(source, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        if (!entry.is_directory(ec)) continue;
        if (!fs::is_regular_file(entry.path() / "SKILL.md", ec)) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string join_names(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += ", ";
        out += s;
    }
    return out;
}

ordered_json names_json(const std::set<std::string>& names) {
    ordered_json out = ordered_json::array();
    for (const auto& n : names) out.push_back(n);
    return out;
}

// A skill that replaces something (a user copy, or whatever else holds its name) is copied into a
// hidden folder of the skills folder first and swapped into place once whole: a copy that fails
// part-way (or a process killed during it) never takes the place of what was there, and a listing
// never meets a half-copied skill. The folder is named after the process that owns it, so that a
// later start can tell a leftover from a copy still running.
constexpr std::string_view kStagingPrefix = ".tovalin-sync-";

class StagingFolder {
public:
    explicit StagingFolder(int target_fd) : target_fd_(target_fd) {
        static std::atomic<unsigned> counter{0};
        name_ = std::string(kStagingPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (::mkdirat(target_fd_, name_.c_str(), 0700) != 0) {
            int error = errno;
            // This process never used the name before (the number is its own and only grows): what holds
            // it was left by an earlier process that had the same id, killed during a copy. It goes (a
            // link as the link itself, never what it leads to) and the folder is made afresh.
            std::error_code ec;
            if (error == EEXIST) {
                if (!utils::remove_folder_entry(target_fd_, name_, ec)) error = ec.value();
                else error = ::mkdirat(target_fd_, name_.c_str(), 0700) == 0 ? 0 : errno;
            }
            if (error != 0)
                throw fs::filesystem_error("cannot create the staging folder", fs::path(name_),
                                           std::error_code(error, std::generic_category()));
        }
        fd_ = utils::FileDescriptor(::openat(target_fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd_) {
            const int error = errno;
            ::unlinkat(target_fd_, name_.c_str(), AT_REMOVEDIR);
            throw fs::filesystem_error("cannot open the staging folder", fs::path(name_),
                                       std::error_code(error, std::generic_category()));
        }
    }
    ~StagingFolder() {
        fd_.close();
        std::error_code ec;
        if (!utils::remove_folder_entry(target_fd_, name_, ec))
            SPDLOG_LOGGER_WARN(logger(), "Cannot remove the staging folder {}: {}", name_, ec.message());
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    int fd() const { return fd_.get(); }

private:
    int target_fd_;
    std::string name_;
    utils::FileDescriptor fd_;
};

// The staging folders of processes that ended before they removed them (killed during a copy).
void remove_stale_staging_folders(int target_fd) {
    const int fd = ::openat(target_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const auto entries = utils::read_folder_entries(fd);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (!entry.name.starts_with(kStagingPrefix)) continue;
        const std::string_view rest = std::string_view(entry.name).substr(kStagingPrefix.size());
        pid_t owner = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), owner);
        if (error != std::errc() || owner <= 0 || end == rest.data() + rest.size() || *end != '-') continue;
        if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno == EPERM) continue;
        std::error_code ec;
        if (!utils::remove_folder_entry(target_fd, entry.name, ec))
            SPDLOG_LOGGER_WARN(logger(), "Cannot remove the staging folder {}: {}", entry.name, ec.message());
    }
}

// Copies `source` to the entry `name` of the skills folder. A free name is copied to directly, its
// SKILL.md last: a listing takes a folder for a skill only once SKILL.md is in it, so a copy cut off
// part-way is no skill (and is replaced at the next start for the SKILL.md it lacks). Anything else
// (a folder, a file, a FIFO, a link: never followed) is replaced by a copy made in the staging folder,
// swapped in one step where the file system can, so the skill is never missing. The staging folder
// is made by the first copy that needs it.
void install_copy(const fs::path& source, int target_fd, std::optional<StagingFolder>& staging_folder, const std::string& name,
                  bool free_name) {
    if (free_name) {
        try {
            utils::copy_folder_into(source, target_fd, name, "SKILL.md");
            return;
        } catch (const fs::filesystem_error& e) {
            // Taken since it was found free: replaced like anything else.
            if (e.code() != std::errc::file_exists) throw;
        }
    }
    auto fail = [&](const char* step, int error) {
        throw fs::filesystem_error(step, source, std::error_code(error, std::generic_category()));
    };
    if (!staging_folder) staging_folder.emplace(target_fd);
    const int staging = staging_folder->fd();
    std::error_code ec;
    utils::copy_folder_into(source, staging, name);
    if (::renameat2(staging, name.c_str(), target_fd, name.c_str(), RENAME_NOREPLACE) == 0) return;
    int error = errno;
    if (error == EEXIST) {
        if (::renameat2(staging, name.c_str(), target_fd, name.c_str(), RENAME_EXCHANGE) == 0) {
            // The old entry now has the copy's staging name.
            if (!utils::remove_folder_entry(staging, name, ec))
                SPDLOG_LOGGER_WARN(logger(), "Cannot remove the replaced copy of {}: {}", name, ec.message());
            return;
        }
        error = errno;
    }
    if (error == EINVAL || error == ENOSYS) {
        // A file system without the atomic forms: the old entry goes first.
        if (!utils::remove_folder_entry(target_fd, name, ec)) {
            error = ec.value();
            utils::remove_folder_entry(staging, name, ec);
            fail("cannot remove the old copy of", error);
        }
        if (::renameat(staging, name.c_str(), target_fd, name.c_str()) == 0) return;
        error = errno;
    }
    utils::remove_folder_entry(staging, name, ec);
    fail("cannot put in place the copy of", error);
}

// What a later start compares instead of two fingerprints: the kind, device, inode, size and times of
// every file a fingerprint covers (SKILL.md and everything below scripts/), in path order. A file whose
// inode, size and times (its change time included, which no program can set back) are the ones of a
// fingerprint taken before holds the same bytes; a file added or removed changes the list. None for a
// tree holding a link or a special file, whose target can change without the tree changing.
std::optional<std::string> stat_stamp(const fs::path& skill_dir, std::int64_t settled_before_ns) {
    std::vector<std::pair<std::string, struct stat>> entries;
    struct stat st {};
    if (::lstat((skill_dir / "SKILL.md").c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return std::nullopt;
        entries.emplace_back("SKILL.md", st);
    } else if (errno != ENOENT) {
        return std::nullopt;
    }
    const fs::path scripts = skill_dir / "scripts";
    if (::lstat(scripts.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return std::nullopt;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(scripts, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) return std::nullopt;
            if (::lstat(it->path().c_str(), &st) != 0) return std::nullopt;
            if (S_ISDIR(st.st_mode)) continue;
            if (!S_ISREG(st.st_mode)) return std::nullopt;
            entries.emplace_back(it->path().lexically_relative(skill_dir).generic_string(), st);
        }
        if (ec) return std::nullopt;
    } else if (errno != ENOENT) {
        return std::nullopt;
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& [rel, s] : entries) {
        const std::int64_t ctime_ns = static_cast<std::int64_t>(s.st_ctim.tv_sec) * 1'000'000'000 + s.st_ctim.tv_nsec;
        // A file changed within the clock tick of the stamp may change again in that tick keeping its
        // times: such a tree is compared by its bytes until it has settled.
        if (ctime_ns >= settled_before_ns) return std::nullopt;
        text += rel;
        text += '\0';
        for (const std::int64_t v : {static_cast<std::int64_t>(s.st_dev), static_cast<std::int64_t>(s.st_ino),
                                     static_cast<std::int64_t>(s.st_size),
                                     static_cast<std::int64_t>(s.st_mtim.tv_sec) * 1'000'000'000 + s.st_mtim.tv_nsec, ctime_ns})
            text += std::to_string(v) + ' ';
        text += '\n';
    }
    return text;
}

// The change times of files written within this much before a stamp are not trusted to tell a later
// change (the kernel's coarse clock ticks every few milliseconds).
constexpr std::int64_t kStampSettledNs = 20'000'000;

std::int64_t settled_before_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec - kStampSettledNs;
}

// The pairs (source skill, user copy) last found to hold the same fingerprint, each with their two
// stamps: a later start whose stamps are the same neither hashes nor copies that skill.
class SyncStamps {
public:
    explicit SyncStamps(fs::path file) : file_(std::move(file)) {
        if (file_.empty()) return;
        constexpr std::size_t kMaxBytes = 4u << 20;
        const auto text = utils::read_regular_file(file_, kMaxBytes);
        const auto parsed = text ? utils::json_parse(*text) : std::nullopt;
        if (!parsed || !parsed->is_object()) return;
        for (const auto& [key, value] : parsed->items())
            if (value.is_string()) known_.emplace(key, value.get<std::string>());
        saved_ = known_;
    }

    static std::string key(const fs::path& source, const fs::path& copy) { return source.string() + "\n" + copy.string(); }
    // The two stamps themselves, compared whole (a digest would ask the crypto library to start up).
    static std::optional<std::string> digest(const fs::path& source, const fs::path& copy, std::int64_t settled_before_ns) {
        auto from = stat_stamp(source, settled_before_ns);
        if (!from) return std::nullopt;
        const auto to = stat_stamp(copy, settled_before_ns);
        if (!to) return std::nullopt;
        return std::move(*from) + '\x01' + *to;
    }

    bool same(const std::string& key, const std::optional<std::string>& digest) const {
        if (!digest) return false;
        const auto it = known_.find(key);
        return it != known_.end() && it->second == *digest;
    }
    void keep(const std::string& key, const std::optional<std::string>& digest) {
        if (digest) known_[key] = *digest;
        else known_.erase(key);
    }
    // Only the skills of `source` that were kept again stay: a skill that left the source goes.
    void forget_others_of(const fs::path& source, const std::set<std::string>& kept) {
        const std::string prefix = source.string() + "/";
        for (auto it = known_.begin(); it != known_.end();)
            it = it->first.starts_with(prefix) && !kept.count(it->first) ? known_.erase(it) : std::next(it);
    }

    void save() {
        if (file_.empty() || known_ == saved_) return;
        ordered_json out = ordered_json::object();
        for (const auto& [key, value] : known_) out[key] = value;
        std::string error;
        std::error_code ec;
        fs::create_directories(file_.parent_path(), ec);  // the database's folder, made as the database makes it
        // Lost at a crash, the stamps only cost the next start a comparison of the bytes.
        if (utils::write_private_atomic(file_, out.dump(), &error, utils::Flush::none))
            saved_ = known_;
        else
            SPDLOG_LOGGER_DEBUG(logger(), "Cannot save the skill sync stamps: {}", error);
    }

private:
    fs::path file_;
    std::map<std::string, std::string> known_, saved_;
};

}  // namespace

SkillFingerprint skill_fingerprint(const fs::path& skill_dir) {
    SkillFingerprint fp;
    FileHasher hash;
    std::error_code ec;
    const fs::path md = skill_dir / "SKILL.md";
    if (fs::is_regular_file(md, ec)) fp["SKILL.md"] = hash(md);
    const fs::path scripts = skill_dir / "scripts";
    if (fs::is_directory(scripts, ec)) {
        for (auto it = fs::recursive_directory_iterator(scripts, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            const std::string rel = it->path().lexically_relative(skill_dir).generic_string();
            fp[rel] = hash(it->path());
        }
    }
    return fp;
}

SkillInitializer::SkillInitializer(SkillConfig config, std::optional<fs::path> start_dir)
    : config_(std::move(config)), builtin_dir_(config_.builtin_skills_dir) {
    std::error_code ec;
    const fs::path start = start_dir ? *start_dir : fs::current_path(ec);
    if (!start.empty()) workspace_dir_ = find_workspace_skills_dir(start);
}

std::optional<fs::path> SkillInitializer::find_workspace_skills_dir(const fs::path& start) {
    std::error_code ec;
    fs::path dir = fs::absolute(start, ec);
    if (ec) return std::nullopt;
    for (;; dir = dir.parent_path()) {
        const bool marked = fs::exists(dir / "CMakeLists.txt", ec) || fs::exists(dir / ".git", ec) ||
                            fs::exists(dir / "src" / "bootstrap.cpp", ec);
        if (marked && fs::is_directory(dir / "workspace" / "skills", ec)) return dir / "workspace" / "skills";
        if (dir == dir.parent_path()) return std::nullopt;
    }
}

std::vector<std::string> SkillInitializer::sync_builtin_skills() {
    return sync_folder(builtin_dir_.empty() ? std::nullopt : std::optional<fs::path>(builtin_dir_), "builtin");
}

std::vector<std::string> SkillInitializer::sync_workspace_skills() { return sync_folder(workspace_dir_, "workspace"); }

// Beside the database, in the program's own data: not in the skills folder, whose entries are the user's.
fs::path SkillInitializer::stamp_file() const {
    if (config_.db_path.empty() || !config_.db_path.has_parent_path()) return {};
    return config_.db_path.parent_path() / "skill_sync_stamps.json";
}

std::vector<std::string> SkillInitializer::sync_folder(const std::optional<fs::path>& source, const std::string& label) {
    std::error_code ec;
    const fs::path target = config_.skills_dir;
    if (!source || !fs::is_directory(*source, ec)) {
        SPDLOG_LOGGER_DEBUG(logger(), "No {} skills dir at {}, skip sync", label, source ? source->string() : "None");
        return {};
    }
    if (fs::exists(target, ec) && fs::equivalent(*source, target, ec)) {
        SPDLOG_LOGGER_DEBUG(logger(), "{} skills dir is the skills dir itself ({}), skip sync", label, target.string());
        return {};
    }
    fs::create_directories(target);

    SyncStamps stamps(stamp_file());
    const std::int64_t settled_before = settled_before_now();
    std::set<std::string> kept;
    std::size_t by_stamp = 0, by_bytes = 0;
    std::vector<std::pair<std::string, std::string>> to_copy;  // name, reason
    for (const auto& name : source_skills(*source)) {
        const fs::path dst = target / name;
        const std::string key = SyncStamps::key(*source / name, dst);
        kept.insert(key);
        const auto digest = SyncStamps::digest(*source / name, dst, settled_before);
        if (stamps.same(key, digest)) {
            ++by_stamp;
            continue;
        }
        ++by_bytes;
        std::string reason;
        try {
            if (!fs::exists(dst, ec)) {
                reason = "missing";
            } else if (!fs::is_regular_file(dst / "SKILL.md", ec)) {
                reason = "no_skill_md";
            } else if (skill_fingerprint(*source / name) != skill_fingerprint(dst)) {
                reason = label + "_updated";
            }
        } catch (const std::exception& e) {
            // An unreadable user copy is replaced like a changed one.
            reason = label + "_updated";
        }
        // Equal now: the next start compares the stamps taken before the fingerprints (a change since
        // gives a file a later change time).
        stamps.keep(key, reason.empty() ? digest : std::nullopt);
        if (!reason.empty()) to_copy.emplace_back(name, reason);
    }
    stamps.forget_others_of(*source, kept);
    stamps.save();
    SPDLOG_LOGGER_DEBUG(logger(), "{} skills: {} unchanged by their stamps, {} compared by their bytes", label, by_stamp,
                        by_bytes);

    if (to_copy.empty()) return {};
    std::vector<std::string> copied;
    const utils::FileDescriptor target_fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int open_error = errno;
    if (target_fd) remove_stale_staging_folders(target_fd.get());
    std::optional<StagingFolder> staging;
    for (const auto& [name, reason] : to_copy) {
        const fs::path dst = target / name;
        try {
            if (!target_fd) throw fs::filesystem_error("cannot open folder", target, std::error_code(open_error, std::generic_category()));
            install_copy(*source / name, target_fd.get(), staging, name, reason == "missing");
            SPDLOG_LOGGER_DEBUG(logger(), "Synced {} skill: {} \u2192 {} ({})", label, name, dst.string(), reason);
            copied.push_back(name);
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(logger(), "Failed to copy {} skill {}: {}", label, name, e.what());
        }
    }
    return copied;
}

boost::asio::awaitable<ordered_json> SkillInitializer::initialize(std::shared_ptr<SkillStore> store, bool sync_builtin,
                                                                  bool sync_workspace) {
    ordered_json result;
    std::vector<std::string> builtin_synced, workspace_synced;

    if (sync_builtin) {
        SPDLOG_LOGGER_INFO(logger(), "[SkillInitializer] Step 1: syncing builtin skills...");
        builtin_synced = sync_builtin_skills();
        if (!builtin_synced.empty())
            SPDLOG_LOGGER_INFO(logger(), "[SkillInitializer] Synced {} builtin skill(s): {}", builtin_synced.size(),
                               join_names(builtin_synced));
        else
            SPDLOG_LOGGER_INFO(logger(), "[SkillInitializer] All builtin skills are up to date");
    }
    if (sync_workspace) {
        SPDLOG_LOGGER_INFO(logger(), "[SkillInitializer] Step 2: syncing workspace skills...");
        workspace_synced = sync_workspace_skills();
        if (!workspace_synced.empty())
            SPDLOG_LOGGER_INFO(logger(), "[SkillInitializer] Synced {} workspace skill(s): {}", workspace_synced.size(),
                               join_names(workspace_synced));
        else
            SPDLOG_LOGGER_INFO(logger(), "[SkillInitializer] All workspace skills are up to date");
    }

    // Step 3: the three sides by snake_case name; vectors keep the id they were stored under.
    SPDLOG_LOGGER_INFO(logger(), "[SkillInitializer] Step 3: checking alignment (file/db/vector)...");
    const auto& files = store->file_storage();
    const auto& db = store->db_storage();
    const auto& vectors = store->vector_storage();
    std::set<std::string> file_names, db_names, vector_names;
    std::map<std::string, std::string> vector_stored;
    // One listing of the skills folder serves the names here and the rows of step 5 (each SKILL.md read
    // once).
    std::error_code listing_error;
    const auto summaries = fs::is_directory(files->skills_dir(), listing_error) ? files->loader().skill_summaries()
                                                                               : std::vector<SkillLoader::FolderSummary>{};
    for (const auto& summary : summaries) file_names.insert(to_snake_case(summary.name));
    if (db) for (const auto& n : db->list_names()) db_names.insert(to_snake_case(n));
    if (vectors && vectors->is_ready()) {
        for (const auto& n : vectors->list_names()) {
            const std::string snake = to_snake_case(n);
            vector_names.insert(snake);
            vector_stored.emplace(snake, n);
        }
    }
    std::set<std::string> missing_in_db, missing_in_vector, orphan_in_db, orphan_in_vector;
    for (const auto& n : file_names) {
        if (!db_names.count(n)) missing_in_db.insert(n);
        if (!vector_names.count(n)) missing_in_vector.insert(n);
    }
    for (const auto& n : db_names) if (!file_names.count(n)) orphan_in_db.insert(n);
    for (const auto& n : vector_names) if (!file_names.count(n)) orphan_in_vector.insert(n);
    ordered_json alignment;
    alignment["file_count"] = file_names.size();
    alignment["db_count"] = db_names.size();
    alignment["vector_count"] = vector_names.size();
    alignment["missing_in_db"] = names_json(missing_in_db);
    alignment["missing_in_vector"] = names_json(missing_in_vector);
    alignment["orphan_in_db"] = names_json(orphan_in_db);
    alignment["orphan_in_vector"] = names_json(orphan_in_vector);
    SPDLOG_LOGGER_INFO(logger(),
                       "[SkillInitializer] Alignment diff: missing_in_db={}, missing_in_vector={}, orphan_in_db={}, "
                       "orphan_in_vector={}",
                       missing_in_db.size(), missing_in_vector.size(), orphan_in_db.size(), orphan_in_vector.size());

    SPDLOG_LOGGER_INFO(logger(), "[SkillInitializer] Step 4: removing orphaned records from DB/Vector...");
    std::vector<std::string> orphans_cleaned;
    for (const auto& n : orphan_in_db) {
        db->delete_(n);
        orphans_cleaned.push_back(n);
    }
    for (const auto& n : orphan_in_vector) {
        vectors->delete_(vector_stored.at(n));
        if (!orphan_in_db.count(n)) orphans_cleaned.push_back(n);
    }
    if (!orphans_cleaned.empty())
        SPDLOG_LOGGER_INFO(logger(), "[SkillInitializer] Cleaned up {} orphaned skill(s): {}", orphans_cleaned.size(),
                           join_names(orphans_cleaned));
    else
        SPDLOG_LOGGER_INFO(logger(), "[SkillInitializer] No orphaned skills found");

    SPDLOG_LOGGER_INFO(logger(), "[SkillInitializer] Step 5: repairing missing DB records from file system...");
    // The listing of step 3 for every name read below: read by name alone, each skill took a listing and
    // a stat of every folder (a first start with 200 workspace skills spent most of its synchronisation
    // there).
    SkillLoader::Folders folders;
    for (const auto& summary : summaries) folders.emplace_back(summary.name, summary.dir);
    auto load_from_file = [&](const std::string& name) -> std::optional<Skill> {
        std::optional<Skill> skill;
        try {
            skill = files->load(name, folders);
        } catch (const std::exception&) {
            skill.reset();
        }
        if (!skill) SPDLOG_LOGGER_WARN(logger(), "[SkillInitializer] Failed to load skill '{}' from file", name);
        return skill;
    };
    // A row needs the skill's name, description and folder, which the listing of step 3 read already
    // (each SKILL.md once): the missing rows are written from it, all in one transaction.
    int db_synced = 0;
    if (db && !missing_in_db.empty()) {
        std::map<std::string, const SkillLoader::FolderSummary*> by_name;
        for (const auto& summary : summaries) by_name.emplace(to_snake_case(summary.name), &summary);
        std::vector<std::pair<std::string, Skill>> rows;
        for (const auto& n : missing_in_db) {
            const auto found = by_name.find(n);
            if (found == by_name.end()) {
                SPDLOG_LOGGER_WARN(logger(), "[SkillInitializer] Failed to load skill '{}' from file", n);
                continue;
            }
            Skill skill;
            skill.name = found->second->name;
            skill.description = found->second->description;
            skill.source_dir = found->second->dir.string();
            rows.emplace_back(n, std::move(skill));
        }
        db_synced = db->save_all(rows);
    }
    SPDLOG_LOGGER_INFO(logger(), "[SkillInitializer] Repaired {} missing DB record(s)", db_synced);

    SPDLOG_LOGGER_INFO(logger(), "[SkillInitializer] Step 6: repairing missing vector embeddings...");
    try {
        if (db) {
            db->close();
            db->init();
        }
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(logger(), "Failed to refresh DB connection: {}", e.what());
    }
    int vector_synced = 0;
    const auto& embedder = store->embedding_generator();
    // A generator without an embedding service answers nothing for any skill: asking it for each one
    // would read every skill's files again only to warn once per skill.
    const bool service = embedder && embedder->client() && !embedder->client()->config().base_url.empty();
    if (!embedder || !embedder->is_ready() || !vectors || !service) {
        SPDLOG_LOGGER_WARN(logger(), "[SkillInitializer] Embedding generator not available, skip vector repair");
    } else {
        for (const auto& n : missing_in_vector) {
            auto skill = load_from_file(n);
            if (!skill) continue;
            try {
                auto vec = co_await embedder->generate(skill->to_embedding_text());
                if (vec) {
                    vectors->save(n, *vec);
                    ++vector_synced;
                }
            } catch (const std::exception& e) {
                SPDLOG_LOGGER_WARN(logger(), "Failed to generate embedding for skill '{}': {}", n, e.what());
            }
        }
    }
    SPDLOG_LOGGER_INFO(logger(), "[SkillInitializer] Repaired {} missing vector embedding(s)", vector_synced);

    result["builtin_synced"] = builtin_synced;
    result["workspace_synced"] = workspace_synced;
    result["refreshed"] = db_synced + vector_synced;
    result["db_synced"] = db_synced;
    result["orphans_cleaned"] = orphans_cleaned;
    result["vector_synced"] = vector_synced;
    result["alignment"] = std::move(alignment);
    SPDLOG_LOGGER_INFO(logger(), "[SkillInitializer] Skill initialization completed: {} local skills",
                       file_names.size());
    co_return result;
}

boost::asio::awaitable<std::unique_ptr<SkillGateway>> init_skill_system(std::optional<SkillConfig> config) {
    // No conditional expression here: g++ 12 destroys its temporary twice inside a coroutine.
    if (!config) config.emplace(SkillConfig::from_global_config());
    // The options are passed as a named object: g++ 12 destroys a coroutine's defaulted class-type
    // argument twice.
    std::optional<SkillConfig> gateway_config(*config);
    SkillGatewayOptions options;
    std::unique_ptr<SkillGateway> gateway = co_await SkillGateway::from_config(std::move(gateway_config), std::move(options));
    SkillInitializer initializer(*config);
    std::shared_ptr<SkillStore> store = gateway->skill_store();
    const ordered_json result = co_await initializer.initialize(std::move(store), true, true);
    const std::size_t builtin = result.at("builtin_synced").size();
    const std::size_t workspace = result.at("workspace_synced").size();
    const int refreshed = result.at("refreshed").get<int>();
    const int db_synced = result.at("db_synced").get<int>();
    const auto log = get_logger("bootstrap");
    SPDLOG_LOGGER_INFO(log, "Skill system initialized: builtin={}, workspace={}, refreshed={}, db_synced={}", builtin,
                       workspace, refreshed, db_synced);
    co_return gateway;
}

}  // namespace tovalin::skill
