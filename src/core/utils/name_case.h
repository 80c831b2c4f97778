#pragma once
// Skill names in their two forms: snake_case in records, database rows and vector ids, kebab-case as
// folder names. Every name comparison goes through to_snake_case and every folder lookup through
// to_kebab_case; a name becomes a folder only after is_safe_skill_folder_name.

#include <string>
#include <string_view>

namespace tovalin::skill {

// PDFProcessing -> pdf_processing, getWeather -> get_weather, my-skill -> my_skill. Only ASCII capitals
// are split off; blanks, dots and other characters stay; the result is lower-cased (Unicode too).
std::string to_snake_case(std::string_view name);
std::string to_kebab_case(std::string_view name);
std::string to_pascal_case(std::string_view name);
// Throws std::invalid_argument for an empty name.
std::string to_camel_case(std::string_view name);
// The heading of a written SKILL.md: "pdf-processing" -> "Pdf Processing", "user-id" -> "User".
std::string to_title(std::string_view kebab_name);

// Whether the kebab-case form of `name` can be used as one folder inside the skills folder: not
// empty, no "/", "\", "..", NUL, and no leading "." (so neither absolute nor hidden nor a parent).
bool is_safe_skill_folder_name(std::string_view name);

// What two names are compared by when the question is whether they name the same skill: the name
// as a reader sees it (invisible characters dropped, look-alike letters as the letter they pass for,
// lower case), without the blanks, dashes, underscores, dots and other punctuation between its words.
// "Skill Creator", "SKILL_CREATOR", "skill-creator", "skillcreator", "skill‑creator" (a non-breaking
// hyphen) and "uv.pip.іnstall" (a Cyrillic letter) against "uv-pip-install" are one skill each, as a
// reader of a skill list (the planner, the user) takes them.
std::string skill_name_key(std::string_view name);

}  // namespace tovalin::skill
