#include "middleware/sandbox/dependency_aliases.h"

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

}  // namespace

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
