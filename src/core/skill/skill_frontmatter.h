#pragma once
// The YAML front matter of SKILL.md: reading it into JSON with the scalar types a YAML 1.1 reader
// gives (quoted scalars stay text), and writing block-style YAML that reads back to the same values.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovalin::skill {

using ordered_json = nlohmann::ordered_json;

class FrontMatterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FrontMatter {
    std::optional<std::string> yaml;  // the text between the opening and closing "---" lines; nullopt: none
    std::string body;                 // what follows the closing line
};

// Splits a SKILL.md text: the first line must be "---" (trailing blanks allowed), the front matter
// ends at the next line of three or more dashes.
FrontMatter split_front_matter(std::string_view text);

// YAML text to JSON. Throws FrontMatterError with the reader's message for broken YAML, more than
// 20000 nodes (alias expansion included) or nesting deeper than 64 levels.
ordered_json yaml_to_json(std::string_view yaml);

// Block-style YAML of a map whose values are text, lists of text or such maps; keys in insertion
// order, non-ASCII kept, no trailing line break. Texts another reader would take for a number, a
// boolean or null are quoted.
std::string json_to_yaml(const ordered_json& map);

}  // namespace tovalin::skill
