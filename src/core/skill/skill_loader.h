#pragma once
// Reads a skill folder (SKILL.md, scripts/, references/) into a Skill.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/skill/skill_records.h"

namespace tovalin::skill {

// "Missing SKILL.md in {skill_dir}".
class SkillFileNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SkillLoader {
public:
    explicit SkillLoader(std::filesystem::path skills_root);

    // The skill in the kebab-case folder of `name`; nullopt when there is no such folder or the name
    // is not a safe folder name. Errors of load_from_dir pass through.
    std::optional<Skill> load(std::string_view name) const;

    // Throws SkillFileNotFoundError without SKILL.md; SkillValidationError (a value error) for a
    // missing or broken front matter, text that is not UTF-8, or a field of the wrong kind.
    // With `full` false, `files` and `references` stay empty.
    static Skill load_from_dir(const std::filesystem::path& skill_dir, bool full = true);

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace tovalin::skill
