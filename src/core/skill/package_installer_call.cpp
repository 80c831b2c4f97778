/*
 * Decides whether a skill folder holds the shipped installer, and turns a command line into the
 * one to run in its place. The folder test compares resolved paths first and fingerprints of the
 * contents last. The command test splits the text into words, checks that they start the script,
 * then copies each accepted word into a new string. Its answer holds a command, a refusal or
 * neither, but not both.
 */
#include "core/skill/package_installer_call.h"

#include <vector>

#include "core/skill/skill_initializer.h"
#include "core/utils/name_case.h"
#include "core/utils/shlex.h"
#include "middleware/sandbox/dependency_aliases.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {

// The comparison is on normalised path text and reads no disk, so "./scripts/pip_install.py"
// matches too. Without a skill root only the relative form can match.
bool names_script(const std::string& word, const std::optional<fs::path>& skill_root) {
    const fs::path given = fs::path(word).lexically_normal();
    if (given == fs::path(kPackageInstallerScript)) return true;
    return skill_root && given == (*skill_root / kPackageInstallerScript).lexically_normal();
}

bool all_digits(std::string_view s) {
    // An empty text is no number, so "--timeout=" falls through to the requirement check.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

bool is_package_installer(const std::optional<fs::path>& skill_folder, const SkillConfig& config) {
    if (!skill_folder || skill_folder->empty() || config.builtin_skills_dir.empty()) return false;
    const fs::path shipped = config.builtin_skills_dir / kPackageInstallerSkill;
    std::error_code ec;
    if (!fs::is_regular_file(shipped / "SKILL.md", ec)) return false;
    // Links and ".." are resolved before the comparison, so another spelling of the same folder
    // still matches.
    const fs::path folder = fs::weakly_canonical(*skill_folder, ec);
    if (ec) return false;
    const bool own_folder = (!config.skills_dir.empty() && folder == fs::weakly_canonical(config.skills_dir / kPackageInstallerSkill, ec)) ||
                            folder == fs::weakly_canonical(shipped, ec);
    if (!own_folder) return false;
    try {
        // What an import or anything else left in the copy's place is not the program's installer.
        return skill_fingerprint(folder) == skill_fingerprint(shipped);
    } catch (const std::exception&) {
        // A folder whose fingerprint cannot be taken counts as not being the installer.
        return false;
    }
}

InstallerCommand installer_command(std::string_view command, const std::optional<fs::path>& skill_root,
                                   const std::optional<fs::path>& working_folder) {
    std::vector<std::string> words;
    try {
        words = shlex_split(command);
    } catch (const ShlexError&) {
        return {};
    }
    if (!skill_root || words.size() < 2 || (words[0] != "python" && words[0] != "python3") || !names_script(words[1], skill_root))
        return {};
    InstallerCommand out;
    std::string rebuilt = words[0];
    // The script of the skill's own folder, by its full path: the install runs in an empty folder
    // of its own, and a script of that name in the run folder is never the one that runs.
    rebuilt += " " + shlex_quote((*skill_root / kPackageInstallerScript).lexically_normal().string());
    bool any_requirement = false;
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--check") {
            rebuilt += " --check";
        } else if (w == "--timeout" && i + 1 < words.size() && all_digits(words[i + 1])) {
            // The increment also consumes the number, so the loop does not read it again as a
            // requirement.
            rebuilt += " --timeout " + words[++i];
        } else if (w.rfind("--timeout=", 0) == 0 && all_digits(std::string_view(w).substr(10))) {
            rebuilt += " " + w;
        } else if (auto error = working_folder ? requirement_error(w, *working_folder) : requirement_error(w)) {
            // The first word refused ends the reading; the partly rebuilt command is dropped and
            // only the reason is returned.
            out.refused = *error;
            return out;
        } else {
            rebuilt += " " + shlex_quote(w);
            any_requirement = true;
        }
    }
    // Options alone are refused: "--check" by itself never sets the flag.
    if (!any_requirement) {
        out.refused = "The package installer needs at least one requirement (a package name with optional extras and "
                      "version bounds)";
        return out;
    }
    out.command = std::move(rebuilt);
    return out;
}

}  // namespace tovalin::skill
