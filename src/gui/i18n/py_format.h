#pragma once
// Python's text forms and its two named-value formatting styles, for the interface's translation
// texts and summaries: `str(value)`, `repr(value)`, `text.format(**values)` and `text % values`.
// Values are JSON values (text, numbers, booleans, null, lists, objects in insertion order), written
// the way Python writes the matching built-in types (True, None, {'a': 1}).

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovalin::gui {

using ordered_json = nlohmann::ordered_json;

// A formatting failure, named like the Python exception it stands for: kind() is "KeyError",
// "ValueError", "TypeError" or "IndexError"; what() is the exception's text as Python prints it
// (a KeyError's text is the quoted key: 'name').
class PyFormatError : public std::runtime_error {
public:
    PyFormatError(std::string kind, const std::string& message)
        : std::runtime_error(message), kind_(std::move(kind)) {}
    const std::string& kind() const noexcept { return kind_; }

private:
    std::string kind_;
};

// str(value): text as it is, True/False, None, 12, 2.5, ['a', 1], {'k': None}.
std::string py_str(const ordered_json& value);
// repr(value): like py_str, but text is quoted and escaped ('it\'s' is written "it's").
std::string py_repr(const ordered_json& value);
// Python's type name of the value (str, int, float, bool, NoneType, list, dict).
std::string py_type_name(const ordered_json& value);

// text.strip(): Unicode white space (and the ASCII separators \x1c-\x1f) removed at both ends.
std::string py_strip(std::string_view text);
// Python's truth of a value: false for null, false, 0, 0.0, "", [] and {}.
bool py_truthy(const ordered_json& value);

// text.format(**values): "{name}", "{name!r}", "{name:>8}", "{{" and "}}". `values` must be an object.
// Throws PyFormatError as Python would raise (a missing name, a lone brace, a positional field ...).
std::string py_format(std::string_view text, const ordered_json& values);

// text % values with a mapping: "%(name)s", "%(count)d", "%(x).2f", "%%". Throws PyFormatError.
std::string py_percent(std::string_view text, const ordered_json& values);

}  // namespace tovalin::gui
