#pragma once
// The package installer skill's calls. The skill exists to write the shared Python environment, which
// every other call only reads, so what may write it is narrow: its own installer script with
// requirement names, run by the program as a command it rebuilds word by word (nothing of the model's
// shell text is left to the shell). Every other call of the skill reads the environment only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/skill/skill_records.h"

namespace tovalin::skill {

// The skill's name as written in its folder; records carry its snake_case form.
inline constexpr std::string_view kPackageInstallerSkill = "uv-pip-install";
// Its installer script, inside the skill's folder.
inline constexpr std::string_view kPackageInstallerScript = "scripts/pip_install.py";

// Whether the skill whose folder is `skill_folder` is the package installer. The role belongs to the
// built-in skill's own folder, never to a name: the skills folder's copy of the built-in installer
// (or the built-in folder itself), holding its SKILL.md and scripts as the program ships them.
bool is_package_installer(const std::optional<std::filesystem::path>& skill_folder, const SkillConfig& config);

struct InstallerCommand {
    // The command to run with the environment writable (each word quoted), when the call is the
    // installer script with requirement names.
    std::optional<std::string> command{};
    // Why a call of the installer script is refused (a URL, a path, an option, a shell word).
    std::optional<std::string> refused{};
};

// Reads a `bash` command of the installer skill: "python[3] <script> [--check] [--timeout N] REQ...",
// the script named relative to the skill's folder or by its absolute path there; the command rebuilt
// names it by its absolute path. A requirement that names an entry of `working_folder` (the call's
// folder, where the model's files are) is refused. A command that does not start the script, or any
// command when the skill's folder is unknown, answers neither field (it runs as any other call, the
// environment read-only).
InstallerCommand installer_command(std::string_view command, const std::optional<std::filesystem::path>& skill_root,
                                   const std::optional<std::filesystem::path>& working_folder = std::nullopt);

}  // namespace tovalin::skill
