#include "core/skill/skill_loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <unordered_map>
#include <mutex>
#include <set>
#include <sstream>

#include "builtin/tools/tool_security.h"
#include "core/skill/skill_frontmatter.h"
#include "core/utils/name_case.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {

auto loader_log() { return get_logger("core.skill.skill_loader"); }

// Warnings load_from_dir wrote on this thread: a read that wrote one is not kept for the next listing,
// which must write it again.
thread_local std::uint64_t t_load_warnings = 0;

// A skill's script or reference: as much as a whole created skill may hold, at most.
constexpr std::size_t kMaxSkillTextBytes = 20u << 20;

// A FIFO put in the file's place does not block the read; anything but a regular file is refused.
std::string read_bytes(const fs::path& p) {
    std::string error;
    auto bytes = utils::read_regular_file(p, kMaxSkillTextBytes, &error);
    if (!bytes && errno == EFBIG) throw SkillValidationError("'" + p.string() + "' is larger than 20 MiB");
    if (!bytes) throw std::runtime_error(error);
    return std::move(*bytes);
}

std::string read_utf8(const fs::path& p) {
    std::string bytes = read_bytes(p);
    if (!utils::is_valid_utf8(bytes)) throw SkillValidationError("'" + p.string() + "' is not valid UTF-8 text");
    return bytes;
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Python's str() of a front-matter value.
std::string front_matter_text(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_null()) return "None";
    return utils::json_dumps(v);
}

bool meta_truthy(const ordered_json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    return true;
}

std::vector<std::string> allowed_tools_of(const ordered_json* v) {
    std::vector<std::string> out;
    if (!v) return out;
    if (v->is_string()) {
        std::istringstream words(v->get<std::string>());
        for (std::string w; words >> w;) out.push_back(w);
    } else if (v->is_array()) {
        for (const auto& e : *v) {
            std::string t = utils::trimmed(front_matter_text(e));
            if (!t.empty()) out.push_back(t);
        }
    }
    return out;
}

const ordered_json* find(const ordered_json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// The files directly inside `dir` whose extension is one of `exts`, in name order, that stay inside
// the skill folder once links are followed (a link out of a downloaded skill is not read). A file that
// is no link, in a folder that is no link, is inside without resolving its path.
std::vector<fs::path> direct_files(const fs::path& dir, const fs::path& skill_dir, std::initializer_list<std::string_view> exts) {
    std::vector<fs::path> out;
    std::error_code ec;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return out;
    const bool plain_dir = S_ISDIR(st.st_mode);
    if (!plain_dir && !fs::is_directory(dir, ec)) return out;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code lec;
        const bool link = it->is_symlink(lec) || lec;
        if (!it->is_regular_file(ec)) continue;
        const std::string ext = p.extension().string();
        if (std::find(exts.begin(), exts.end(), ext) == exts.end()) continue;
        if ((link || !plain_dir) && !is_path_within(p, skill_dir)) {
            SPDLOG_LOGGER_WARN(loader_log(), "Skipping '{}': it points outside the skill folder", p.string());
            ++t_load_warnings;
            continue;
        }
        out.push_back(p);
    }
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    return out;
}

// What a skill folder's tree is made of: each entry's relative path, kind, inode, size and times, the
// folder's own first. Two equal stamps are the same tree as far as a read of it can tell. None for a
// tree holding a link or a special file (what those point at can change without the tree changing),
// one past kMaxStampEntries entries, or one that cannot be read.
struct StampEntry {
    std::string path;
    dev_t dev;
    ino_t ino;
    mode_t mode;
    off_t size;
    std::int64_t mtime_ns;
    std::int64_t ctime_ns;
    bool operator==(const StampEntry&) const = default;
};
using TreeStamp = std::vector<StampEntry>;
constexpr std::size_t kMaxStampEntries = 256;
constexpr int kMaxStampDepth = 8;

StampEntry stamp_entry(std::string path, const struct stat& st) {
    return {std::move(path),
            st.st_dev,
            st.st_ino,
            st.st_mode,
            st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// The entries under the open folder `fd` (closed here), appended to `out`; false to give up.
bool stamp_folder(int fd, const std::string& prefix, int depth, TreeStamp& out) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    std::vector<std::pair<std::string, struct stat>> entries;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (out.size() + entries.size() >= kMaxStampEntries) return false;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
        entries.emplace_back(std::string(name), st);
    }
    if (errno != 0) return false;
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, st] : entries) {
        std::string path = prefix + name;
        out.push_back(stamp_entry(path, st));
        if (!S_ISDIR(st.st_mode)) continue;
        if (depth >= kMaxStampDepth) return false;
        const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0 || !stamp_folder(sub, path + "/", depth + 1, out)) return false;
    }
    return true;
}

// Whether the tree under `dir` is still the one `stamp` took, by a stat of each entry it recorded: a
// folder that kept its times kept its names (adding, removing or renaming an entry sets them), and
// each entry that kept its inode, size and times kept its content.
bool tree_unchanged(const TreeStamp& stamp, const fs::path& dir) {
    std::string path;
    for (const auto& e : stamp) {
        path.assign(dir.native());
        if (!e.path.empty()) path.append("/").append(e.path);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return false;
        const StampEntry now{{}, st.st_dev, st.st_ino, st.st_mode, st.st_size,
                             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                             static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
        if (now.dev != e.dev || now.ino != e.ino || now.mode != e.mode || now.size != e.size || now.mtime_ns != e.mtime_ns ||
            now.ctime_ns != e.ctime_ns)
            return false;
    }
    return true;
}

// A file changed within the clock tick of a stamp may change again in that tick, keeping its times
// (and, written over, its size): a tree with an entry changed this close to the stamp is read again
// next time. The times of an entry's change come from the kernel's coarse clock, whose tick is a few
// milliseconds.
constexpr std::int64_t kSettledNs = 20'000'000;

std::int64_t coarse_now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool tree_settled(const TreeStamp& stamp, std::int64_t now_ns) {
    return std::all_of(stamp.begin(), stamp.end(), [&](const StampEntry& e) { return e.ctime_ns < now_ns - kSettledNs; });
}

std::optional<TreeStamp> tree_stamp(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    TreeStamp stamp;
    stamp.push_back(stamp_entry(std::string(), st));
    if (!stamp_folder(fd, std::string(), 0, stamp)) return std::nullopt;
    return stamp;
}

// Whether the tree a stamp describes holds a file besides its SKILL.md: what is_playbook_folder walks
// the folder for, answered from the stamp's entries (all of them, none a link) without a second walk.
bool stamp_holds_playbook_file(const TreeStamp& stamp) {
    for (const auto& e : stamp) {
        if (!S_ISREG(e.mode) || e.path == "SKILL.md") continue;
        const auto slash = e.path.rfind('/');
        const std::string_view name = slash == std::string::npos ? std::string_view(e.path) : std::string_view(e.path).substr(slash + 1);
        if (!name.empty() && name.front() == '.') continue;
        return true;
    }
    return false;
}

// direct_files of the folder `sub` of a stamped tree, from the stamp: its entries are every entry of
// the tree, none a link, so no file of it can lead out of the skill folder.
std::vector<fs::path> stamped_files(const TreeStamp& stamp, const fs::path& skill_dir, std::string_view sub,
                                    std::initializer_list<std::string_view> exts) {
    std::vector<fs::path> out;
    for (const auto& e : stamp) {
        if (!S_ISREG(e.mode) || e.path.size() <= sub.size() + 1 || !e.path.starts_with(sub) || e.path[sub.size()] != '/') continue;
        const std::string_view name = std::string_view(e.path).substr(sub.size() + 1);
        if (name.find('/') != std::string_view::npos) continue;
        const std::string ext = fs::path(name).extension().string();
        if (std::find(exts.begin(), exts.end(), ext) == exts.end()) continue;
        out.push_back(skill_dir / sub / name);
    }
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    return out;
}

// What a read of a skill folder knows of the folder beside its SKILL.md.
struct FolderKnowledge {
    // The folder's tree as taken just before the read: its kind comes from it.
    const TreeStamp* stamp = nullptr;
    // Only the name and description are wanted (a listing): the folder's kind is not worked out.
    bool listing_only = false;
};

Skill read_skill_folder(const fs::path& skill_dir, bool full, OverLimit over, FolderKnowledge known);

}  // namespace

struct SkillLoader::FolderCache {
    struct Entry {
        std::int64_t mtime_ns = 0;
        std::int64_t size = 0;
        std::optional<std::string> name;  // none: the folder failed to read
        std::string description;
    };
    // A skill read fully, without its texts, and the tree it was read from.
    struct Head {
        TreeStamp stamp;
        Skill skill;
    };
    std::mutex mutex;
    // By folder path.
    std::unordered_map<std::string, Entry> entries;
    std::unordered_map<std::string, Head> heads;

    // `skill_dir` read fully, kept without its texts (what a listing shows of it) when it can be.
    Skill read_head(const fs::path& skill_dir, std::optional<TreeStamp> stamp, std::int64_t now_ns, bool locked);
    // What a listing reads of a folder, with the mutex held: the kept read of an unchanged folder, else
    // a full read, else (that failing) its front matter alone. `md_ctime_ns`: the change time of its
    // SKILL.md as the listing found it.
    Skill read_for_listing(const fs::path& skill_dir, std::int64_t md_ctime_ns);
};

// The cache of each skills folder, shared by the loaders of that folder alive in the process.
std::shared_ptr<SkillLoader::FolderCache> SkillLoader::shared_cache(const fs::path& root) {
    static std::mutex mutex;
    static std::map<fs::path, std::weak_ptr<SkillLoader::FolderCache>> caches;
    std::error_code ec;
    fs::path key = fs::absolute(root, ec);
    if (ec) key = root;
    key = key.lexically_normal();
    std::lock_guard lock(mutex);
    for (auto it = caches.begin(); it != caches.end();) it = it->second.expired() ? caches.erase(it) : std::next(it);
    auto& slot = caches[key];
    auto cache = slot.lock();
    if (!cache) {
        cache = std::make_shared<SkillLoader::FolderCache>();
        slot = cache;
    }
    return cache;
}

SkillLoader::SkillLoader(fs::path skills_root) : root_(std::move(skills_root)), cache_(shared_cache(root_)) {}

std::optional<Skill> SkillLoader::load(std::string_view name) const { return load(name, skill_folders()); }

std::optional<Skill> SkillLoader::load(std::string_view name, const Folders& folders) const {
    if (auto folder = folder_among(folders, name)) return load_from_dir(*folder, true);
    // Its own folder that cannot be read: the reader's error says why.
    if (!is_safe_skill_folder_name(name)) return std::nullopt;
    const fs::path dir = root_ / to_kebab_case(name);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    if (!fs::is_regular_file(dir / "SKILL.md", ec)) return load_from_dir(dir, true);
    try {
        load_from_dir(dir, false);
    } catch (const SkillValidationError&) {
        throw;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, fs::path>> SkillLoader::skill_folders() const {
    std::vector<std::pair<std::string, fs::path>> out;
    for (auto& summary : skill_summaries()) out.emplace_back(std::move(summary.name), std::move(summary.dir));
    return out;
}

std::vector<SkillLoader::FolderSummary> SkillLoader::skill_summaries() const {
    struct Found {
        std::string name;
        fs::path dir;
        std::int64_t mtime_ns;
        std::int64_t size;
        std::int64_t ctime_ns;
    };
    std::vector<Found> dirs;
    // One descriptor of the skills folder: each SKILL.md is found from it, not by a walk of the whole
    // path (a SKILL.md found through an entry makes the entry a folder, as a link to one is).
    if (const int root_fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); root_fd >= 0) {
        if (DIR* d = ::fdopendir(root_fd)) {
            std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
            std::string md;
            while (const dirent* e = ::readdir(d)) {
                const std::string_view name(e->d_name);
                if (name == "." || name == "..") continue;
                if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
                md.assign(name).append("/SKILL.md");
                struct stat st {};
                if (::fstatat(root_fd, md.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
                dirs.push_back({std::string(name), root_ / name,
                                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                                static_cast<std::int64_t>(st.st_size),
                                static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec});
            }
        } else {
            ::close(root_fd);
        }
    }
    std::sort(dirs.begin(), dirs.end(), [](const Found& a, const Found& b) { return a.name < b.name; });

    std::lock_guard lock(cache_->mutex);
    std::unordered_map<std::string, FolderCache::Entry> seen;
    std::vector<FolderSummary> out;
    std::map<std::string, std::size_t> taken;
    for (const auto& found : dirs) {
        FolderCache::Entry entry{found.mtime_ns, found.size, std::nullopt, {}};
        const auto cached = cache_->entries.find(found.dir.native());
        if (cached != cache_->entries.end() && cached->second.mtime_ns == found.mtime_ns && cached->second.size == found.size &&
            cached->second.name) {
            entry = cached->second;
        } else {
            try {
                Skill skill = cache_->read_for_listing(found.dir, found.ctime_ns);
                entry.name = std::move(skill.name);
                entry.description = std::move(skill.description);
            } catch (const std::exception& e) {
                SPDLOG_LOGGER_WARN(loader_log(), "Failed to load skill from '{}': {}", found.dir.filename().string(), e.what());
            }
        }
        seen[found.dir.native()] = entry;
        if (!entry.name) continue;
        const std::string& name = *entry.name;
        if (const auto it = taken.find(name); it != taken.end()) {
            SPDLOG_LOGGER_WARN(loader_log(), "Skill '{}' in {} is skipped: {} already holds a skill of that name", name,
                               found.dir.string(), out[it->second].dir.string());
            continue;
        }
        taken.emplace(name, out.size());
        out.push_back({name, found.dir, entry.description});
    }
    for (auto it = cache_->heads.begin(); it != cache_->heads.end();)
        it = seen.count(it->first) ? std::next(it) : cache_->heads.erase(it);
    cache_->entries = std::move(seen);
    return out;
}

Skill SkillLoader::FolderCache::read_head(const fs::path& skill_dir, std::optional<TreeStamp> stamp, std::int64_t now_ns,
                                          bool locked) {
    const std::uint64_t warnings = t_load_warnings;
    Skill skill = read_skill_folder(skill_dir, true, OverLimit::cut, FolderKnowledge{.stamp = stamp ? &*stamp : nullptr});
    skill.content.clear();
    skill.content.shrink_to_fit();
    skill.files.clear();
    skill.references.clear();
    // Kept for the next listing when the tree had settled before the stamp (a change since gives its
    // entry a later time, so the next stamp differs) and the read wrote no warning the next one would
    // have to write again.
    if (stamp && tree_settled(*stamp, now_ns) && warnings == t_load_warnings) {
        std::unique_lock lock(mutex, std::defer_lock);
        if (!locked) lock.lock();
        heads[skill_dir.native()] = Head{std::move(*stamp), skill};
    }
    return skill;
}

Skill SkillLoader::FolderCache::read_for_listing(const fs::path& skill_dir, std::int64_t md_ctime_ns) {
    // A listing is mostly followed by a full read of each skill (the skills shown in a prompt): a folder
    // that can be kept is read fully once for both. One that cannot, or whose full read fails (a script
    // that is no text), is listed by its front matter alone, as before.
    if (const auto it = heads.find(skill_dir.native()); it != heads.end() && tree_unchanged(it->second.stamp, skill_dir))
        return it->second.skill;
    const std::int64_t now_ns = coarse_now_ns();
    const FolderKnowledge front_matter_only{.listing_only = true};
    // A SKILL.md changed within the settling time makes its tree unsettled whatever else it holds: it
    // cannot be kept this time (a start's freshly copied skills), so neither its stamp nor a full read
    // would serve anything.
    if (md_ctime_ns >= now_ns - kSettledNs) return read_skill_folder(skill_dir, false, OverLimit::cut, front_matter_only);
    auto stamp = tree_stamp(skill_dir);
    if (!stamp) return read_skill_folder(skill_dir, false, OverLimit::cut, front_matter_only);
    try {
        return read_head(skill_dir, std::move(stamp), now_ns, true);
    } catch (const std::exception&) {
    }
    return read_skill_folder(skill_dir, false, OverLimit::cut, front_matter_only);
}

Skill SkillLoader::load_head(const fs::path& skill_dir) const {
    {
        std::lock_guard lock(cache_->mutex);
        if (const auto it = cache_->heads.find(skill_dir.native()); it != cache_->heads.end() && tree_unchanged(it->second.stamp, skill_dir))
            return it->second.skill;
    }
    const std::int64_t now_ns = coarse_now_ns();
    auto stamp = tree_stamp(skill_dir);
    return cache_->read_head(skill_dir, std::move(stamp), now_ns, false);
}

std::optional<fs::path> SkillLoader::folder_of(std::string_view name) const { return folder_among(skill_folders(), name); }

std::optional<fs::path> SkillLoader::folder_among(const Folders& folders, std::string_view name) {
    auto underscored = [](std::string s) {
        std::replace(s.begin(), s.end(), '-', '_');
        return s;
    };
    const std::set<std::string> wanted{underscored(std::string(name)), to_snake_case(name), underscored(to_kebab_case(name))};
    for (auto& [skill_name, dir] : folders)
        if (wanted.count(skill_name) || wanted.count(underscored(skill_name))) return dir;
    return std::nullopt;
}

Skill SkillLoader::load_from_dir(const fs::path& skill_dir, bool full, OverLimit over) {
    return read_skill_folder(skill_dir, full, over, FolderKnowledge{});
}

namespace {

Skill read_skill_folder(const fs::path& skill_dir, bool full, OverLimit over, FolderKnowledge known) {
    const fs::path md = skill_dir / "SKILL.md";
    struct stat found {};
    if (::stat(md.c_str(), &found) != 0 || !S_ISREG(found.st_mode))
        throw SkillFileNotFoundError("Missing SKILL.md in " + skill_dir.string());

    // A skill's instructions go into every prompt of its runs: a file past this size is no skill.
    constexpr std::size_t kMaxSkillFileBytes = 1u << 20;
    auto too_large = [&](std::uintmax_t size) {
        return SkillValidationError("Invalid SKILL.md: " + md.string() + " is larger than 1 MiB (" + std::to_string(size) + " bytes)");
    };
    if (static_cast<std::uintmax_t>(found.st_size) > kMaxSkillFileBytes) throw too_large(static_cast<std::uintmax_t>(found.st_size));

    // Read as a regular file within the cap whatever was put in its place since the stat.
    std::string error;
    auto bytes = utils::read_regular_file(md, kMaxSkillFileBytes, &error);
    if (!bytes && errno == EFBIG) throw too_large(kMaxSkillFileBytes + 1);
    if (!bytes) throw SkillFileNotFoundError("Missing SKILL.md in " + skill_dir.string() + ": " + error);
    std::string content = std::move(*bytes);
    if (!utils::is_valid_utf8(content))
        throw SkillValidationError("Invalid SKILL.md: failed to parse frontmatter in " + md.string() +
                                   ": the file is not valid UTF-8 text");

    // A file saved by a Windows editor (CRLF line ends, a UTF-8 byte-order mark) is the same skill.
    if (content.starts_with("\xEF\xBB\xBF")) content.erase(0, 3);
    if (content.find('\r') != std::string::npos) {
        std::string lf;
        lf.reserve(content.size());
        for (std::size_t i = 0; i < content.size(); ++i)
            if (!(content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n')) lf += content[i];
        content = std::move(lf);
    }
    const FrontMatter fm = split_front_matter(content);
    ordered_json meta;
    if (fm.yaml) {
        try {
            meta = yaml_to_json(*fm.yaml);
        } catch (const FrontMatterError& e) {
            throw SkillValidationError("Invalid SKILL.md: failed to parse frontmatter in " + md.string() + ": " + e.what());
        }
        if (!meta.is_null() && !meta.is_object())
            throw SkillValidationError("Invalid SKILL.md: failed to parse frontmatter in " + md.string() +
                                       ": the front matter is not a map");
    }
    if (!meta.is_object() || meta.empty())
        throw SkillValidationError("Invalid SKILL.md: missing frontmatter in " + md.string());

    Skill s;
    const ordered_json* name = find(meta, "name");
    const std::string raw_name = name && meta_truthy(*name) ? front_matter_text(*name) : skill_dir.filename().string();
    s.name = to_snake_case(raw_name);
    // The name becomes a folder, a database key and a prompt text: one that could name another
    // folder ("../../../etc/evil") or be cut short by a NUL is refused here, not only where a path is built.
    if (raw_name.find('\0') != std::string::npos || !is_safe_skill_folder_name(raw_name) || !is_safe_skill_folder_name(s.name))
        throw SkillValidationError("Invalid SKILL.md: unsafe skill name in " + md.string());
    if (const auto* d = find(meta, "description")) {
        if (!d->is_string()) throw SkillValidationError("description: expected a string");
        s.description = d->get<std::string>();
    }
    // A name or description past its limit: refused where a skill comes in, cut where one is already
    // installed (it stays usable, and shows no more than any other).
    auto limit = [&](std::string& text, std::size_t max_chars, const char* what) {
        const std::size_t length = utils::cp_length(text);
        if (length <= max_chars) return;
        if (over == OverLimit::refuse)
            throw SkillValidationError("Invalid SKILL.md: the skill's " + std::string(what) + " is " + std::to_string(length) +
                                       " characters long; a skill's " + what + " may have at most " +
                                       std::to_string(max_chars));
        SPDLOG_LOGGER_DEBUG(loader_log(), "The {} of the skill in '{}' is cut to {} characters", what, skill_dir.string(),
                            max_chars);
        text = utils::cp_cut(text, max_chars);
    };
    limit(s.name, kMaxSkillNameChars, "name");
    limit(s.description, kMaxSkillDescriptionChars, "description");
    s.content = content;

    ordered_json metadata = ordered_json::object();
    if (const auto* m = find(meta, "metadata"); m && m->is_object()) metadata = *m;

    if (const auto* deps = find(metadata, "dependencies"); deps && deps->is_array()) {
        std::set<std::string> unique;
        for (const auto& d : *deps) {
            if (!d.is_string()) throw SkillValidationError("dependencies: expected a list of strings");
            unique.insert(d.get<std::string>());
        }
        s.dependencies.assign(unique.begin(), unique.end());
    }
    if (const auto* mode = find(metadata, "execution_mode"); mode && !mode->is_null()) {
        if (!mode->is_string()) throw SkillValidationError("execution_mode: expected a string");
        s.execution_mode = execution_mode_from_text(mode->get<std::string>());
    }
    if (const auto* entry = find(metadata, "entry_script"); entry && !entry->is_null()) {
        if (!entry->is_string()) throw SkillValidationError("entry_script: expected a string");
        s.entry_script = entry->get<std::string>();
    }
    if (const auto* keys = find(metadata, "required_keys"); keys && meta_truthy(*keys)) {
        if (!keys->is_array()) throw SkillValidationError("required_keys: expected a list");
        for (const auto& k : *keys) {
            if (!k.is_string()) throw SkillValidationError("required_keys: expected a list of strings");
            s.required_keys.push_back(k.get<std::string>());
        }
    }
    if (const auto* params = find(metadata, "parameters"); params && !params->is_null()) {
        if (!params->is_object()) throw SkillValidationError("parameters: expected an object");
        s.parameters = *params;
    }
    s.allowed_tools = allowed_tools_of(find(metadata, "allowed-tools"));
    if (s.allowed_tools.empty()) s.allowed_tools = allowed_tools_of(find(meta, "allowed-tools"));

    if (full) {
        auto files_in = [&](const char* sub, std::initializer_list<std::string_view> exts) {
            return known.stamp ? stamped_files(*known.stamp, skill_dir, sub, exts) : direct_files(skill_dir / sub, skill_dir, exts);
        };
        for (const auto& p : files_in("scripts", {".py"}))
            s.files[p.filename().string()] = read_utf8(p);
        if (!s.files.empty() && !s.files.count("__init__.py")) s.files["__init__.py"] = "";
        for (const auto& p : files_in("references", {".md", ".txt", ".rst"})) {
            try {
                std::string text = read_utf8(p);
                if (!is_blank(text)) s.references[p.filename().string()] = std::move(text);
            } catch (const std::exception& e) {
                SPDLOG_LOGGER_WARN(loader_log(), "Failed to read reference file '{}': {}", p.filename().string(), e.what());
                ++t_load_warnings;
            }
        }
    }

    s.version = 0;
    s.source_dir = skill_dir.string();
    if (known.listing_only) return s;
    if (!s.execution_mode && known.stamp)
        s.execution_mode = stamp_holds_playbook_file(*known.stamp) ? ExecutionMode::PLAYBOOK : ExecutionMode::KNOWLEDGE;
    return Skill::create(std::move(s));
}

}  // namespace

}  // namespace tovalin::skill
