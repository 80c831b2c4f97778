/*
 * Turns the path texts of tool arguments into absolute paths and tests them against the allowed
 * roots. from_skill finds the skill's folder and hands it to the constructor, which settles the
 * run folder first and derives the allowed roots from it; the resolving methods only read that
 * state. resolve_path is resolve_anywhere followed by the roots test, so code that calls
 * resolve_anywhere alone has to make that test itself.
 */
#include "core/skill/tool_context.h"

#include <algorithm>

#include "builtin/tools/tool_security.h"
#include "core/utils/name_case.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> context_log() { return get_logger("core.skill.tool_context"); }

// Uses the error_code form, so a folder that is missing or cannot be read counts as "no folder"
// and does not throw.
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The path's components without "." (as a path library reads "a/./b"); an empty path has none.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p) {
        // A trailing slash yields an empty last component; dropping it makes "a/b/" and "a/b"
        // compare equal. A ".." is kept as a component.
        if (part.empty() || part == ".") continue;
        out.push_back(part);
    }
    return out;
}

}  // namespace

ToolContext::ToolContext(fs::path workspace_dir, std::optional<fs::path> skill_root, std::vector<fs::path> extra_roots)
    : workspace_dir_(std::move(workspace_dir)), skill_root_(std::move(skill_root)) {
    std::error_code ec;
    root_dir_ = fs::absolute(workspace_dir_, ec).lexically_normal();
    // If no absolute form can be made, the folder is used as it was given.
    if (ec) root_dir_ = workspace_dir_;
    // Normalizing keeps a trailing slash, which shows as an empty file name: "/run/a/" becomes
    // "/run/a" here, while "/" is its own parent and stays.
    if (!root_dir_.empty() && root_dir_.filename().empty()) root_dir_ = root_dir_.parent_path();
    fs::create_directories(root_dir_, ec);
    // A failure here is only logged, so a constructed context does not prove that its run folder
    // exists.
    if (ec) context_log()->warn("Cannot create the run folder {}: {}", root_dir_.string(), ec.message());
    // Must come last, since it needs the final form of root_dir_.
    allow_roots_ = build_allow_roots(root_dir_, skill_root_, extra_roots);
}

ToolContext ToolContext::from_skill(const SkillConfig& config, const Skill& skill, std::optional<fs::path> workspace_dir,
                                    const std::string& session_id) {
    std::optional<fs::path> skill_root;
    try {
        if (skill.source_dir && !skill.source_dir->empty()) {
            // The given source_dir is taken without checking that it exists; only the lookup by
            // name below tests for a folder.
            skill_root = fs::path(*skill.source_dir);
        } else if (!config.skills_dir.empty()) {
            std::vector<std::string> names{skill.name};
            try {
                names.push_back(to_kebab_case(skill.name));
            } catch (const std::exception&) {
                // A name with no kebab form is looked up as written only.
            }
            for (const auto& name : names) {
                // A skill name becomes a folder only through the safe-folder-name check.
                if (!is_safe_skill_folder_name(name)) continue;
                if (is_folder(config.skills_dir / name)) {
                    skill_root = config.skills_dir / name;
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        context_log()->warn("Cannot look up the folder of skill '{}': {}", skill.name, e.what());
        // The context is still built after a failed lookup, just without a skill folder.
        skill_root.reset();
    }
    std::vector<fs::path> extra;
    // The whole skills folder is passed as a root, in addition to the folder of this skill.
    if (!config.skills_dir.empty()) extra.push_back(config.skills_dir);
    ToolContext context(workspace_dir.value_or(config.workspace_dir), skill_root, extra);
    context_log()->debug("Tool context for skill '{}' (session {}): root {}", skill.name, session_id, context.root_dir_.string());
    return context;
}

fs::path ToolContext::resolve_path(const std::string& raw) const {
    // The test needs the resolved form: whether "sub/../../x" leaves the run folder shows only
    // once ".." and links are worked out.
    const fs::path resolved = resolve_anywhere(raw);
    if (inside_allowed_roots(resolved)) return resolved;
    context_log()->warn("Path '{}' resolved outside the allowed roots: {}", raw, resolved.string());
    throw ToolPathDenied("Path '" + raw + "' (resolved: " + resolved.string() + ") is outside allowed roots");
}

bool ToolContext::inside_allowed_roots(const fs::path& resolved) const {
    if (allow_roots_.empty()) return true;
    for (const auto& root : allow_roots_)
        if (is_path_within(resolved, root)) return true;
    return false;
}

fs::path ToolContext::resolve_anywhere(const std::string& raw) const {
    const std::string value(utils::trim(raw));
    if (value.empty()) throw ToolPathError("Path is empty");
    // System calls that take C strings stop at a null byte, so the path opened could be shorter
    // than the path checked.
    if (value.find('\0') != std::string::npos) throw ToolPathError("Invalid path '" + raw + "': embedded null byte");
    fs::path candidate;
    if (value == "@ROOT") {
        candidate = root_dir_;
    } else if (value.rfind("@ROOT/", 0) == 0) {
        // relative_path drops leading slashes: "@ROOT//etc" leaves "/etc" after the six prefix
        // characters, which becomes "etc" under the run folder. Joined as it was, the absolute
        // "/etc" would replace the run folder.
        candidate = root_dir_ / fs::path(value.substr(6)).relative_path();
    } else if (value.front() == '@') {
        const auto slash = value.find('/');
        const auto alias = aliases_.find(value.substr(0, slash));
        // An unknown alias is treated as a plain name, so "@x/y" ends up as the folder "@x" inside
        // the run folder.
        candidate = alias == aliases_.end() ? fs::path(value)
                                            : (slash == std::string::npos ? alias->second : alias->second / value.substr(slash + 1));
    } else {
        candidate = fs::path(value);
    }
    if (candidate.is_relative()) {
        // "ab12cd34/out.txt" inside the run folder ".../ab12cd34" names out.txt itself: the longest run
        // of the relative path's first components that repeats the run folder's last ones is dropped.
        const auto root_parts = components(root_dir_);
        const auto rel_parts = components(candidate);
        std::size_t overlap = 0;
        // Counts down so that the longest repeat wins. With run folder /w/ab12 and "ab12/out.txt",
        // k = 2 compares (ab12, out.txt) with (w, ab12) and fails, then k = 1 matches ab12, and
        // the result is /w/ab12/out.txt.
        for (std::size_t k = std::min(root_parts.size(), rel_parts.size()); k > 0; --k) {
            if (std::equal(rel_parts.begin(), rel_parts.begin() + static_cast<std::ptrdiff_t>(k),
                           root_parts.end() - static_cast<std::ptrdiff_t>(k))) {
                overlap = k;
                break;
            }
        }
        fs::path joined = root_dir_;
        // When the whole relative path repeats the end of the run folder, nothing is appended and
        // the run folder itself is the result.
        for (std::size_t i = overlap; i < rel_parts.size(); ++i) joined /= rel_parts[i];
        candidate = joined;
    }
    fs::path resolved;
    try {
        resolved = resolve_lexically_and_links(candidate);
    } catch (const std::exception& e) {
        // Rethrown as ToolPathError, so that callers see one type for every path that cannot be
        // resolved.
        throw ToolPathError("Invalid path '" + raw + "': " + e.what());
    }
    return resolved;
}

}  // namespace tovalin::skill
