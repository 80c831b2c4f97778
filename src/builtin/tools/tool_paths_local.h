#pragma once
// Path-argument shape check and the names listings skip, as the file tools use them.
// TODO(skills): switch to the execution-support utilities once they are on main.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "utils/text.h"

namespace tovalin::skill::local {

inline constexpr std::array<std::string_view, 10> kIgnoreDirs = {
    ".git", ".tox", ".idea", ".venv", ".gitignore", ".mypy_cache", ".pytest_cache", "venv", "__pycache__", "node_modules"};

inline bool is_ignored_dir_name(std::string_view name) {
    for (auto n : kIgnoreDirs)
        if (n == name) return true;
    return false;
}

inline std::optional<std::string> path_arg_error(std::string_view path) {
    if (path.find('\n') != std::string_view::npos || path.find('\r') != std::string_view::npos)
        return "ERR: Path must not contain newlines. Provide a valid file path, not file content.";
    const auto first = path.find_first_not_of(" \t\f\v");
    if (first != std::string_view::npos && path[first] == '#')
        return "ERR: Path looks like Markdown content. Provide a file path, not content.";
    if (utils::cp_length(path) > 4096) return "ERR: Path is too long. Provide a valid file path, not content.";
    return std::nullopt;
}

}  // namespace tovalin::skill::local
