#pragma once
// Path checks shared by the file tools, the tool context and the policies: argument shape,
// containment by path components (never a string prefix), allowed roots, folders to skip.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::skill {

// Folder names that listings and searches skip.
const std::vector<std::string>& IGNORE_DIRS();
// Whether `name` is one of them.
bool is_ignored_name(const std::string& name);

// An "ERR: ..." text for an argument that looks like file content rather than a path, or nullopt.
std::optional<std::string> validate_path_arg(const nlohmann::ordered_json& path);

// Absolute with links resolved as far as the path exists (the rest kept as written).
std::filesystem::path resolve_lexically_and_links(const std::filesystem::path& p);

// Whether `child` is `parent` or lies below it, both resolved first.
bool is_path_within(const std::filesystem::path& child, const std::filesystem::path& parent);

// The workspace, the skill root and the extra roots, resolved, first occurrence of each kept.
std::vector<std::filesystem::path> build_allow_roots(const std::filesystem::path& workspace_dir,
                                                     const std::optional<std::filesystem::path>& skill_root = std::nullopt,
                                                     const std::vector<std::filesystem::path>& extra_roots = {});

// "Access denied: Path '{raw}' is outside allowed roots."
class PathAccessDenied : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `raw` under `base_dir` (default the workspace) when relative, resolved; with validation on, a
// result outside every allowed root (default: the workspace) throws PathAccessDenied.
std::filesystem::path resolve_path(const std::string& raw, const std::filesystem::path& workspace_dir,
                                   const std::optional<std::filesystem::path>& base_dir = std::nullopt,
                                   const std::optional<std::vector<std::filesystem::path>>& allow_roots = std::nullopt,
                                   bool path_validation_enabled = true);

// Never fails: a path inside the work folder or an allowed root. Outside ones become the work folder
// joined with their last name ("file" when there is none).
std::filesystem::path coerce_path_to_root(const nlohmann::ordered_json& raw, const std::filesystem::path& work_dir,
                                          const std::optional<std::vector<std::filesystem::path>>& allow_roots = std::nullopt);

}  // namespace tovalin::skill
