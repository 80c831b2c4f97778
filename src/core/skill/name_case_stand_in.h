/*
 * Turns a skill name into its snake_case or kebab-case form and tests whether a name can serve as
 * one folder's name. The kebab form is made from the snake form, so both split words at the same
 * places.
 */
#pragma once
// Temporary stand-in for the shared name-case helpers until they land; removed then.

#include <string>
#include <string_view>

#include "utils/regex.h"

namespace tovalin::skill {

inline std::string to_snake_case(std::string_view name) {
    static const utils::Regex acronym(R"(([A-Z]+)([A-Z][a-z]))");
    static const utils::Regex lower_upper(R"(([a-z0-9])([A-Z]))");
    // Acronyms are split before lower-to-upper borders: "HTTPServer" becomes "HTTP_Server" here,
    // then "http_server" below.
    std::string s = acronym.sub(name, "\\1_\\2");
    s = lower_upper.sub(s, "\\1_\\2");
    for (auto& c : s) {
        if (c == '-') c = '_';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

inline std::string to_kebab_case(std::string_view name) {
    std::string s = to_snake_case(name);
    for (auto& c : s)
        if (c == '_') c = '-';
    return s;
}

// The limit of 255 counts bytes, not characters.
inline bool is_safe_skill_folder_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    for (const char c : name)
        if (c == '/' || c == '\\' || c == '\0' || c == ':') return false;
    return true;
}

}  // namespace tovalin::skill
