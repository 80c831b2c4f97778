#pragma once
// Temporary reader of skill folders until the shared SKILL.md reader lands (then replaced by it).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/skill/skill_records.h"

namespace tovalin::skill {

class SkillLoader {
public:
    explicit SkillLoader(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }
    std::optional<Skill> load(std::string_view name) const;
    Skill load_from_dir(const std::filesystem::path& skill_dir, bool full = true) const;

private:
    std::filesystem::path root_;
};

struct SkillBuilder {
    void build(const Skill& skill, const std::filesystem::path& target_dir) const;
};

}  // namespace tovalin::skill
