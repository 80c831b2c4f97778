#pragma once
// Import-style module names to installable package specs; standard-library names map to nothing.

#include <map>
#include <string>
#include <string_view>

namespace tovalin::skill {

// The spec without version and extras: everything from the first "[", "=", "<", ">", "!" or "~" on
// removed, then trimmed.
std::string strip_version_extras(std::string_view spec);

// The installable spec, or "" when there is nothing to install. "pptx>=1.0" -> "python-pptx>=1.0",
// "PIL" -> "Pillow", "sqlite3" -> "", a name without alias -> the trimmed spec as written.
std::string normalize_dependency_spec(std::string_view spec);
std::string normalize_dependency_name(std::string_view name);

// A copy of the alias table (lower-case import name -> spec; "" for the standard library).
std::map<std::string, std::string> get_dependency_aliases();

}  // namespace tovalin::skill
