/*
 * Derives virtual-environment paths, shim text and hints for a given platform, and probes the host
 * for shells and Python. The path and text builders only compose strings and never check that
 * anything exists, while the probes search through find_program again on each call. Only the
 * script extension list is cached.
 */
#include "middleware/utils/platform_utils.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "middleware/utils/process_runner.h"

namespace tovalin::skill {

namespace fs = std::filesystem;

fs::path venv_bin_dir(const fs::path& venv_path, Platform platform) {
    return venv_path / (platform == Platform::Windows ? "Scripts" : "bin");
}

fs::path venv_python(const fs::path& venv_path, Platform platform) {
    return venv_bin_dir(venv_path, platform) / (platform == Platform::Windows ? "python.exe" : "python");
}

fs::path pip_shim_path(const fs::path& venv_path, Platform platform) {
    return venv_bin_dir(venv_path, platform) / (platform == Platform::Windows ? "pip.bat" : "pip");
}

// Both forms forward the caller's arguments unchanged; the quoted "$@" keeps an argument with
// spaces in one piece. On POSIX, exec replaces the shell, so the caller gets pip's own exit status
// and signals reach Python directly.
std::string pip_shim_content(const fs::path& python_path, Platform platform) {
    if (platform == Platform::Windows) return "@echo off\n\"" + python_path.string() + "\" -m pip %*\n";
    return "#!/bin/sh\nexec \"" + python_path.string() + "\" -m pip \"$@\"\n";
}

bool chmod_executable(const fs::path& path, Platform platform) {
    if (platform == Platform::Windows) return true;
    return ::chmod(path.c_str(), 0755) == 0;
}

bool has_bash() { return find_program("bash").has_value(); }
bool has_powershell() { return find_program("pwsh").has_value() || find_program("powershell").has_value(); }

std::string uv_install_hint(std::optional<bool> powershell) {
    // value_or evaluates its argument first, so the search runs even when the caller supplies an
    // answer.
    if (powershell.value_or(has_powershell()))
        return "powershell -ExecutionPolicy ByPass -c \"irm https://astral.sh/uv/install.ps1 | iex\"";
    return "curl -LsSf https://astral.sh/uv/install.sh | sh";
}

std::string background_hint(std::optional<bool> bash) { return bash.value_or(has_bash()) ? "nohup ... &" : "start /b ..."; }

fs::path python_executable() { return find_program("python3").value_or(fs::path()); }

fs::path temp_dir() {
    std::error_code ec;
    // The error_code overload reports an unusable temporary folder without throwing, which lets
    // /tmp stand in.
    auto p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

std::vector<std::string> script_extensions(const std::optional<std::string>& pathext) {
    std::vector<std::string> out{".py"};
    if (!pathext || pathext->empty()) {
        out.push_back(".sh");
        return out;
    }
    std::string lower = *pathext;
    // Taking unsigned char matters: tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::vector<std::string> listed;
    std::size_t start = 0;
    // With <=, a trailing ';' yields one last empty entry, which matches no extension; start then
    // passes the size and the loop ends.
    while (start <= lower.size()) {
        auto end = lower.find(';', start);
        if (end == std::string::npos) end = lower.size();
        listed.push_back(lower.substr(start, end - start));
        start = end + 1;
    }
    // This list fixes the order, not PATHEXT: ".PS1;.EXE;.BAT" gives .py, .bat, .ps1.
    for (const char* ext : {".bat", ".cmd", ".ps1"})
        if (std::find(listed.begin(), listed.end(), ext) != listed.end()) out.push_back(ext);
    return out;
}

const std::vector<std::string>& SCRIPT_EXTENSIONS() {
    // PATHEXT is read once, on the first call; later changes to it go unnoticed.
    static const std::vector<std::string> exts = [] {
        const char* v = std::getenv("PATHEXT");
        return script_extensions(v ? std::optional<std::string>(v) : std::nullopt);
    }();
    return exts;
}

}  // namespace tovalin::skill
