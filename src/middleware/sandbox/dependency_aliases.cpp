#include "middleware/sandbox/dependency_aliases.h"

#include <cctype>

#include "utils/text.h"

namespace tovalin::skill {

namespace {

const std::map<std::string, std::string>& aliases() {
    static const std::map<std::string, std::string> table = {
        {"pptx", "python-pptx"},   {"docx", "python-docx"}, {"xlsx", "openpyxl"},         {"sklearn", "scikit-learn"},
        {"yaml", "PyYAML"},        {"dotenv", "python-dotenv"}, {"cv2", "opencv-python"}, {"pil", "Pillow"},
        {"bs4", "beautifulsoup4"}, {"dateutil", "python-dateutil"}, {"crypto", "pycryptodome"}, {"jwt", "PyJWT"},
        {"sqlite3", ""},
    };
    return table;
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; }
bool version_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '*' || c == '+' || c == '!' || c == '_' || c == '-';
}
bool blank(char c) { return c == ' ' || c == '\t'; }

// A name as package indexes take it: letters and digits at both ends, ".", "_" and "-" inside.
std::size_t read_name(std::string_view s, std::size_t at) {
    std::size_t end = at;
    while (end < s.size() && name_char(s[end])) ++end;
    while (end > at && !std::isalnum(static_cast<unsigned char>(s[end - 1]))) --end;
    return end;
}

std::size_t skip_blanks(std::string_view s, std::size_t at) {
    while (at < s.size() && blank(s[at])) ++at;
    return at;
}

// The length of a version bound's operator at `at`, or 0.
std::size_t read_operator(std::string_view s, std::size_t at) {
    for (std::string_view op : {"===", "~=", "==", "!=", "<=", ">=", "<", ">"})
        if (s.substr(at, op.size()) == op) return op.size();
    return 0;
}

// Whether `s` is exactly: name [extras] [bounds], bounds possibly in parentheses.
bool plain_requirement(std::string_view s) {
    std::size_t at = read_name(s, 0);
    if (at == 0) return false;
    at = skip_blanks(s, at);
    if (at < s.size() && s[at] == '[') {
        at = skip_blanks(s, at + 1);
        while (at < s.size() && s[at] != ']') {
            const std::size_t end = read_name(s, at);
            if (end == at) return false;
            at = skip_blanks(s, end);
            if (at < s.size() && s[at] == ',') at = skip_blanks(s, at + 1);
        }
        if (at >= s.size()) return false;
        at = skip_blanks(s, at + 1);
    }
    if (at == s.size()) return true;
    const bool parenthesised = s[at] == '(';
    if (parenthesised) at = skip_blanks(s, at + 1);
    for (;;) {
        const std::size_t op = read_operator(s, at);
        if (op == 0) return false;
        at = skip_blanks(s, at + op);
        const std::size_t start = at;
        while (at < s.size() && version_char(s[at])) ++at;
        if (at == start) return false;
        at = skip_blanks(s, at);
        if (at < s.size() && s[at] == ',') {
            at = skip_blanks(s, at + 1);
            continue;
        }
        break;
    }
    if (parenthesised) {
        if (at >= s.size() || s[at] != ')') return false;
        at = skip_blanks(s, at + 1);
    }
    return at == s.size();
}

}  // namespace

std::optional<std::string> requirement_error(std::string_view raw) {
    const std::string spec = utils::trimmed(raw);
    const auto refused = [&](const std::string& part, std::string_view what) {
        return "Refused dependency '" + spec + "': '" + part + "' is " + std::string(what) +
               "; only a package name with optional extras and version bounds (e.g. 'requests>=2.31') can be installed";
    };
    if (spec.empty()) return "Refused dependency '': an empty requirement";
    if (spec.front() == '-') return refused(spec, "an installer option");
    if (const auto at = spec.find('@'); at != std::string::npos) return refused(spec.substr(at), "a direct source (name @ URL)");
    if (spec.find("://") != std::string::npos || spec.rfind("git+", 0) == 0 || spec.rfind("file:", 0) == 0)
        return refused(spec, "a URL");
    if (spec.find_first_of("/\\") != std::string::npos || spec.front() == '.' || spec.front() == '~')
        return refused(spec, "a path");
    if (const auto semi = spec.find(';'); semi != std::string::npos) return refused(spec.substr(semi), "an environment marker");
    if (!plain_requirement(spec)) return refused(spec, "not a package requirement");
    return std::nullopt;
}

std::string strip_version_extras(std::string_view spec) {
    auto cut = spec.find_first_of("[=<>!~");
    return utils::trimmed(spec.substr(0, cut));
}

std::string normalize_dependency_spec(std::string_view spec) {
    const std::string trimmed = utils::trimmed(spec);
    if (trimmed.empty()) return {};
    const std::string base = strip_version_extras(trimmed);
    if (base.empty()) return {};
    const std::string key = utils::ascii_lower(base);
    std::string result = base;
    if (auto it = aliases().find(key); it != aliases().end()) {
        if (it->second.empty()) return {};
        result = it->second;
    }
    if (result == base) return trimmed;
    const std::string suffix = trimmed.rfind(base, 0) == 0 ? trimmed.substr(base.size()) : std::string();
    return result + suffix;
}

std::string normalize_dependency_name(std::string_view name) { return normalize_dependency_spec(name); }

std::map<std::string, std::string> get_dependency_aliases() { return aliases(); }

}  // namespace tovalin::skill
