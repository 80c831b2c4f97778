#include "core/skill/skill_loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "builtin/tools/tool_security.h"
#include "core/skill/skill_frontmatter.h"
#include "core/utils/name_case.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {

auto loader_log() { return get_logger("core.skill.skill_loader"); }

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + p.string());
    return ss.str();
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
// the skill folder once links are followed (a link out of a downloaded skill is not read).
std::vector<fs::path> direct_files(const fs::path& dir, const fs::path& skill_dir, std::initializer_list<std::string_view> exts) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (!it->is_regular_file(ec)) continue;
        const std::string ext = p.extension().string();
        if (std::find(exts.begin(), exts.end(), ext) == exts.end()) continue;
        if (!is_path_within(p, skill_dir)) {
            SPDLOG_LOGGER_WARN(loader_log(), "Skipping '{}': it points outside the skill folder", p.string());
            continue;
        }
        out.push_back(p);
    }
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    return out;
}

}  // namespace

struct SkillLoader::FolderCache {
    struct Entry {
        std::int64_t mtime_ns = 0;
        std::int64_t size = 0;
        std::optional<std::string> name;  // none: the folder failed to read
        std::string description;
    };
    std::mutex mutex;
    std::map<fs::path, Entry> entries;
};

SkillLoader::SkillLoader(fs::path skills_root)
    : root_(std::move(skills_root)), cache_(std::make_shared<FolderCache>()) {}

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
        fs::path dir;
        std::int64_t mtime_ns;
        std::int64_t size;
    };
    std::vector<Found> dirs;
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_directory(fec)) continue;
        struct stat st {};
        if (::stat((it->path() / "SKILL.md").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        dirs.push_back({it->path(), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                        static_cast<std::int64_t>(st.st_size)});
    }
    std::sort(dirs.begin(), dirs.end(), [](const Found& a, const Found& b) { return a.dir.filename() < b.dir.filename(); });

    std::lock_guard lock(cache_->mutex);
    std::map<fs::path, FolderCache::Entry> seen;
    std::vector<FolderSummary> out;
    std::map<std::string, std::size_t> taken;
    for (const auto& found : dirs) {
        FolderCache::Entry entry{found.mtime_ns, found.size, std::nullopt, {}};
        const auto cached = cache_->entries.find(found.dir);
        if (cached != cache_->entries.end() && cached->second.mtime_ns == found.mtime_ns && cached->second.size == found.size &&
            cached->second.name) {
            entry = cached->second;
        } else {
            try {
                Skill skill = load_from_dir(found.dir, false);
                entry.name = std::move(skill.name);
                entry.description = std::move(skill.description);
            } catch (const std::exception& e) {
                SPDLOG_LOGGER_WARN(loader_log(), "Failed to load skill from '{}': {}", found.dir.filename().string(), e.what());
            }
        }
        seen[found.dir] = entry;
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
    cache_->entries = std::move(seen);
    return out;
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
    const fs::path md = skill_dir / "SKILL.md";
    std::error_code ec;
    if (!fs::is_regular_file(md, ec)) throw SkillFileNotFoundError("Missing SKILL.md in " + skill_dir.string());

    // A skill's instructions go into every prompt of its runs: a file past this size is no skill.
    constexpr std::uintmax_t kMaxSkillFileBytes = 1u << 20;
    if (const auto size = fs::file_size(md, ec); !ec && size > kMaxSkillFileBytes)
        throw SkillValidationError("Invalid SKILL.md: " + md.string() + " is larger than 1 MiB (" + std::to_string(size) + " bytes)");

    std::string content;
    try {
        content = read_bytes(md);
    } catch (const std::exception& e) {
        throw SkillFileNotFoundError(std::string("Missing SKILL.md in ") + skill_dir.string() + ": " + e.what());
    }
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
        for (const auto& p : direct_files(skill_dir / "scripts", skill_dir, {".py"}))
            s.files[p.filename().string()] = read_utf8(p);
        if (!s.files.empty() && !s.files.count("__init__.py")) s.files["__init__.py"] = "";
        for (const auto& p : direct_files(skill_dir / "references", skill_dir, {".md", ".txt", ".rst"})) {
            try {
                std::string text = read_utf8(p);
                if (!is_blank(text)) s.references[p.filename().string()] = std::move(text);
            } catch (const std::exception& e) {
                SPDLOG_LOGGER_WARN(loader_log(), "Failed to read reference file '{}': {}", p.filename().string(), e.what());
            }
        }
    }

    s.version = 0;
    s.source_dir = skill_dir.string();
    return Skill::create(std::move(s));
}

}  // namespace tovalin::skill
