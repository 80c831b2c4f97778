#pragma once
// Reads a skill folder (SKILL.md, scripts/, references/) into a Skill.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/skill/skill_records.h"

namespace tovalin::skill {

// "Missing SKILL.md in {skill_dir}".
class SkillFileNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The usual limits of a SKILL.md front matter. A skill's name and description go into every plan
// and every system prompt: an installed skill past them is shown cut, a new one is refused.
inline constexpr std::size_t kMaxSkillNameChars = 64;
inline constexpr std::size_t kMaxSkillDescriptionChars = 1024;

// What a read does with a name or description past those limits.
enum class OverLimit { cut, refuse };

class SkillLoader {
public:
    explicit SkillLoader(std::filesystem::path skills_root);

    // The skill called `name` (any case style), read fully from its folder (folder_of); nullopt when
    // no folder holds it. A kebab-case folder of the name whose SKILL.md is missing or broken raises
    // the error of load_from_dir.
    std::optional<Skill> load(std::string_view name) const;

    using Folders = std::vector<std::pair<std::string, std::filesystem::path>>;
    // load(name) over a listing of skill_folders() taken before: many names read in a row take one
    // listing, not one per name (each lists and stats every folder).
    std::optional<Skill> load(std::string_view name, const Folders& folders) const;

    // One folder per skill name: the skill folders (holding a SKILL.md) in folder-name order, each
    // with the name its front matter gives; the first folder of a name wins and a later one is
    // skipped with a warning naming both. Folders that fail to read are skipped with a warning.
    std::vector<std::pair<std::string, std::filesystem::path>> skill_folders() const;

    // The same folders with each skill's description: one read of each SKILL.md's front matter serves
    // both (a folder whose SKILL.md kept its time and size since the last listing is not read again).
    struct FolderSummary {
        std::string name;
        std::filesystem::path dir;
        std::string description;
    };
    std::vector<FolderSummary> skill_summaries() const;

    // The folder holding the skill called `name` (any case style) by the rule of skill_folders.
    std::optional<std::filesystem::path> folder_of(std::string_view name) const;
    // The same among the folders of a listing taken before.
    static std::optional<std::filesystem::path> folder_among(const Folders& folders, std::string_view name);

    // Throws SkillFileNotFoundError without SKILL.md; SkillValidationError (a value error) for a
    // missing or broken front matter, text that is not UTF-8, or a field of the wrong kind.
    // With `full` false, `files` and `references` stay empty. A name or description past its limit
    // is cut (in characters) or, with OverLimit::refuse, a SkillValidationError that says which.
    static Skill load_from_dir(const std::filesystem::path& skill_dir, bool full = true, OverLimit over = OverLimit::cut);

    // load_from_dir(skill_dir, true) without the texts (content, files and references left empty): what
    // a listing of the skills shows. Throws as load_from_dir does. A folder read before, every entry of
    // whose tree kept its kind, inode, size and times since, is not read again; a folder holding a link
    // or a special file is read every time.
    Skill load_head(const std::filesystem::path& skill_dir) const;

    const std::filesystem::path& root() const { return root_; }

private:
    // What skill_folders read last, per folder: kept while the folder's SKILL.md keeps its time and
    // size, so a lookup by name costs a listing and a stat per folder, not a read of every SKILL.md.
    // Shared by every loader of the same skills folder in the process (the start-up's synchronisation
    // and the agent's listing read the same folders).
    struct FolderCache;
    static std::shared_ptr<FolderCache> shared_cache(const std::filesystem::path& root);

    std::filesystem::path root_;
    std::shared_ptr<FolderCache> cache_;
};

}  // namespace tovalin::skill
