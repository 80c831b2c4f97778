#pragma once
// Platform facts for running Python and shells: the virtual-environment layout, the `pip` shim,
// executable bits, shell detection and the `uv` install hint. The Windows forms are pure functions
// of a platform argument, so they are testable here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/paths.h"

namespace tovalin::skill {

using utils::Platform;

// "bin" and "python", or on Windows "Scripts" and "python.exe".
std::filesystem::path venv_bin_dir(const std::filesystem::path& venv_path, Platform platform = utils::current_platform());
std::filesystem::path venv_python(const std::filesystem::path& venv_path, Platform platform = utils::current_platform());

// <bin>/pip (POSIX) or <bin>/pip.bat (Windows), and its text running `<python> -m pip`.
std::filesystem::path pip_shim_path(const std::filesystem::path& venv_path, Platform platform = utils::current_platform());
std::string pip_shim_content(const std::filesystem::path& python_path, Platform platform = utils::current_platform());

// Mode 0755 on POSIX systems; nothing elsewhere. False when the mode could not be set.
bool chmod_executable(const std::filesystem::path& path, Platform platform = utils::current_platform());

bool has_bash();
bool has_powershell();

// One command line that installs uv: PowerShell's installer when PowerShell is present, else the
// shell installer through curl.
std::string uv_install_hint(std::optional<bool> powershell = std::nullopt);
// "nohup ... &" when bash is present, else "start /b ...".
std::string background_hint(std::optional<bool> bash = std::nullopt);
// The python3 this program would run (the first on PATH), or empty.
std::filesystem::path python_executable();
std::filesystem::path temp_dir();

// ".py", then ".bat", ".cmd", ".ps1" when PATHEXT lists them (any case), or ".sh" when PATHEXT is
// unset or empty.
std::vector<std::string> script_extensions(const std::optional<std::string>& pathext);
const std::vector<std::string>& SCRIPT_EXTENSIONS();

}  // namespace tovalin::skill
