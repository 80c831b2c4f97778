/*
 * Turns path arguments of tool calls into resolved paths and decides whether they may be used.
 * Containment answers rest on resolve_lexically_and_links: is_path_within resolves both sides and
 * then compares them part by part, and resolve_path and coerce_path_to_root hold their result
 * against the allowed roots that way. The two differ on a path outside: the first throws
 * PathAccessDenied, the second moves the name into the work folder. The only state kept between
 * calls is the constant name list.
 */
#include "builtin/tools/tool_security.h"

#include <algorithm>

#include "utils/text.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

const std::vector<std::string>& IGNORE_DIRS() {
    static const std::vector<std::string> dirs = {".git", ".tox", ".idea", ".venv", ".gitignore", ".mypy_cache",
                                                  ".pytest_cache", "venv", "__pycache__", "node_modules"};
    return dirs;
}

bool is_ignored_name(const std::string& name) {
    const auto& ignored = IGNORE_DIRS();
    return std::find(ignored.begin(), ignored.end(), name) != ignored.end();
}

std::optional<std::string> validate_path_arg(const nlohmann::ordered_json& path) {
    if (!path.is_string()) return "ERR: Path must be a string.";
    const auto& s = path.get_ref<const std::string&>();
    if (s.find_first_of("\r\n") != std::string::npos)
        return "ERR: Path must not contain newlines. Provide a valid file path, not file content.";
    // Leading blanks are skipped first, so "  # Title" is refused while "notes#1.md" passes. An
    // empty or blank text finds no first character and is accepted here.
    auto first = s.find_first_not_of(" \t\f\v");
    if (first != std::string::npos && s[first] == '#')
        return "ERR: Path looks like Markdown content. Provide a file path, not content.";
    if (utils::cp_length(s) > 4096) return "ERR: Path is too long. Provide a valid file path, not content.";
    return std::nullopt;
}

fs::path resolve_lexically_and_links(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    // Neither file system failure throws: without an absolute form the path is used as given, and
    // without a canonical one "." and ".." are folded by text alone, links unresolved.
    if (ec) abs = p;
    fs::path r = fs::weakly_canonical(abs, ec);
    if (ec) return abs.lexically_normal();
    return r;
}

bool is_path_within(const fs::path& child, const fs::path& parent) {
    const fs::path c = resolve_lexically_and_links(child);
    const fs::path p = resolve_lexically_and_links(parent);
    auto ci = c.begin();
    // Both paths advance together: "/work/a" lies in "/work", but "/work2/a" fails at "work2"
    // against "work". A child that runs out of parts first is above the parent, so it fails too.
    for (auto pi = p.begin(); pi != p.end(); ++pi, ++ci) {
        if (pi->empty() && std::next(pi) == p.end()) break;  // a trailing separator
        if (ci == c.end() || *ci != *pi) return false;
    }
    return true;
}

std::vector<fs::path> build_allow_roots(const fs::path& workspace_dir, const std::optional<fs::path>& skill_root,
                                        const std::vector<fs::path>& extra_roots) {
    std::vector<fs::path> out;
    auto add = [&](const fs::path& p) {
        fs::path r = resolve_lexically_and_links(p);
        if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    };
    add(workspace_dir);
    if (skill_root) add(*skill_root);
    for (const auto& e : extra_roots) add(e);
    return out;
}

fs::path resolve_path(const std::string& raw, const fs::path& workspace_dir, const std::optional<fs::path>& base_dir,
                      const std::optional<std::vector<fs::path>>& allow_roots, bool path_validation_enabled) {
    fs::path p(raw);
    if (p.is_relative()) p = base_dir.value_or(workspace_dir) / p;
    // Resolved before the check, so ".." parts and links are judged by where they lead.
    fs::path resolved = resolve_lexically_and_links(p);
    if (path_validation_enabled) {
        const auto roots = allow_roots.value_or(std::vector<fs::path>{workspace_dir});
        const bool inside = std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return is_path_within(resolved, r); });
        if (!inside) throw PathAccessDenied("Access denied: Path '" + raw + "' is outside allowed roots.");
    }
    return resolved;
}

fs::path coerce_path_to_root(const nlohmann::ordered_json& raw, const fs::path& work_dir,
                             const std::optional<std::vector<fs::path>>& allow_roots) {
    const std::string given = raw.is_string() ? raw.get<std::string>() : raw.is_null() ? std::string("None") : utils::json_dumps(raw);
    std::string text(utils::trim(given));
    if (text.empty()) text.assign(1, '.');
    try {
        fs::path p(text);
        if (p.is_relative()) p = work_dir / p;
        const fs::path resolved = resolve_lexically_and_links(p);
        const auto roots = allow_roots.value_or(std::vector<fs::path>{work_dir});
        for (const auto& r : roots)
            if (is_path_within(resolved, r)) return resolved;
        // With work folder "/a/w" and no other roots, "/etc/hosts" becomes "/a/w/hosts". For ".."
        // the text gives no usable name, so the resolved "/a" supplies it: "/a/w/a".
        fs::path name = fs::path(text).filename();
        if (name.empty() || name == "." || name == "..") name = resolved.filename();
        if (name.empty() || name == "." || name == "..") name = "file";
        return resolve_lexically_and_links(work_dir) / name;
    } catch (const std::exception&) {
        return work_dir;
    }
}

}  // namespace tovalin::skill
