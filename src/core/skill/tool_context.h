#pragma once
// The path context of one tool-bridge batch: the run folder (what "@ROOT" means), the skill's folder
// and the folders a model's paths may name.

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/skill/skill_records.h"

namespace tovalin::skill {

// A path value that cannot be resolved ("Path is empty", "Invalid path ...").
class ToolPathError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A path that resolves outside every allowed root.
class ToolPathDenied : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ToolContext {
public:
    // The skill's folder is its source_dir, else the first existing folder of the skills folder named
    // after the skill (as written, then in kebab case). The run folder is made absolute and created.
    static ToolContext from_skill(const SkillConfig& config, const Skill& skill,
                                  std::optional<std::filesystem::path> workspace_dir = std::nullopt,
                                  const std::string& session_id = "");

    ToolContext(std::filesystem::path workspace_dir, std::optional<std::filesystem::path> skill_root,
                std::vector<std::filesystem::path> extra_roots = {});

    // "@ROOT" and "@ROOT/..." name the run folder; a relative path is taken inside the run folder
    // (without repeating the run folder's own last components); the result is absolute with links and
    // ".." resolved and must lie inside an allowed root. Throws ToolPathError or ToolPathDenied.
    std::filesystem::path resolve_path(const std::string& raw) const;
    // The same resolution without the allowed-roots test (throws ToolPathError only).
    std::filesystem::path resolve_anywhere(const std::string& raw) const;
    // Whether an absolute, resolved path lies inside one of the allowed roots (true without roots).
    bool inside_allowed_roots(const std::filesystem::path& resolved) const;

    const std::filesystem::path& workspace_dir() const { return workspace_dir_; }
    const std::filesystem::path& root_dir() const { return root_dir_; }
    const std::optional<std::filesystem::path>& skill_root() const { return skill_root_; }
    const std::vector<std::filesystem::path>& allow_roots() const { return allow_roots_; }

private:
    std::filesystem::path workspace_dir_;
    std::filesystem::path root_dir_;
    std::optional<std::filesystem::path> skill_root_;
    std::vector<std::filesystem::path> allow_roots_;
    std::map<std::string, std::filesystem::path> aliases_;  // "@name" -> folder; none are defined yet
};

}  // namespace tovalin::skill
