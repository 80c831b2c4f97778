#pragma once
// Import-style module names to installable package specs; standard-library names map to nothing.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovalin::skill {

// The spec without version and extras: everything from the first "[", "=", "<", ">", "!" or "~" on
// removed, then trimmed.
std::string strip_version_extras(std::string_view spec);

// Whether the spec's name is a module of Python's standard library ("os", "json", "sqlite3"): there is
// nothing to install for it.
bool is_standard_library_module(std::string_view spec);

// The installable spec, or "" when there is nothing to install. "pptx>=1.0" -> "python-pptx>=1.0",
// "PIL" -> "Pillow", "sqlite3" and "os" (the standard library) -> "", a name without alias -> the
// trimmed spec as written. A text that
// starts with no name ("~/zz", "[x]", "~=1") is answered as written: it is no requirement, and the
// install's check refuses it.
std::string normalize_dependency_spec(std::string_view spec);
std::string normalize_dependency_name(std::string_view name);

// Why `spec` is not a plain requirement, or nullopt when it is one: a package name, optional extras
// ("[excel]") and optional version bounds ("==", ">=", "~=" ...; several joined by ","), as a package
// index serves them. A direct source ("name @ URL"), a URL, a path, an installer option (a leading
// "-"), an environment marker (";"), a name that ends like a wheel or a source archive
// ("x-1.0-py3-none-any.whl", "x.tar.gz") or anything else is refused: each of them lets the text
// choose where code comes from, or what the installer runs. The answer names the refused part.
std::optional<std::string> requirement_error(std::string_view spec);
// The same, and refused too when the text or its name names an entry (of any kind, a link
// included) of `working_folder`, the folder an installer would look in for a local package.
std::optional<std::string> requirement_error(std::string_view spec, const std::filesystem::path& working_folder);

// A copy of the alias table (lower-case import name -> spec; "" for the standard library).
std::map<std::string, std::string> get_dependency_aliases();

}  // namespace tovalin::skill
