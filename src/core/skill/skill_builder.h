#pragma once
// Writes a skill folder from a Skill: the playbook layout (script plus a generated SKILL.md) or the
// knowledge layout (SKILL.md around the content).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/skill/skill_records.h"

namespace tovalin::skill {

struct BuiltSkill {
    std::filesystem::path skill_dir;
    Skill skill;
    std::map<std::string, std::filesystem::path> files_created;  // "SKILL.md", "scripts/x.py" -> path
};

using CheckResult = std::pair<bool, std::optional<std::string>>;

class SkillBuilder {
public:
    // Throws SkillValidationError "Invalid skill name: {error}" / "Invalid skill description: {error}"
    // on the playbook path, and for a name or reference file name that cannot be a single file name
    // (checked before anything is written); file-system errors pass through.
    static BuiltSkill build(const Skill& skill, const std::filesystem::path& target_dir);

    static CheckResult validate_name(std::string_view name);
    static CheckResult validate_description(std::string_view description);

    // Not blank, not a front matter, and parses as Python.
    static bool is_python_code(std::string_view code);
};

}  // namespace tovalin::skill
