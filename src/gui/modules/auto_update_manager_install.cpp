#include "gui/modules/auto_update_manager_install.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "core/utils/shlex.h"
#include "gui/modules/auto_update_manager.h"
#include "gui/modules/auto_update_manager_verify.h"
#include "utils/safe_extract.h"
#include "utils/text.h"
#include "middleware/utils/process_runner.h"
#include "utils/logger.h"

#ifdef _WIN32
// No min/max macros, and no GDI: its ERROR macro would hide UpdateStatus::ERROR.
#define NOMINMAX
#define NOGDI
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
#endif

namespace tovalin::gui {

namespace fs = std::filesystem;
using skill::shlex_quote;

namespace {

auto install_log() { return tovalin::get_logger("gui.modules.auto_update_manager"); }

std::string q(const fs::path& p) { return shlex_quote(p.string()); }

std::string join_lines(const std::vector<std::string>& lines, std::string_view eol) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += eol;
    }
    return out;
}

// Deletes the path held by a script variable, never when the variable is empty.
std::string guarded_rm(std::string_view var) {
    return "if [ -n \"${" + std::string(var) + "}\" ]; then rm -rf -- \"${" + std::string(var) + "}\" 2>/dev/null || true; fi";
}

}  // namespace

#ifdef _WIN32
// The only system-specific code of the installation: starting a detached installer and checking the
// publisher's signature of a Windows installer. Windows builds only.
namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) throw std::runtime_error("Invalid UTF-8 in an installer argument");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// One argument written so that the child's command-line parser reads it back unchanged.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

void launch_windows(const LaunchRequest& request) {
    std::wstring command;
    for (const auto& arg : request.argv) {
        if (!command.empty()) command.push_back(L' ');
        command += quote_argument(widen(arg));
    }
    // NAME=value entries, each ended by a NUL, then a final NUL; the map keeps them sorted.
    std::wstring environment;
    for (const auto& [name, value] : request.env) {
        environment += widen(name) + L"=" + widen(value);
        environment.push_back(L'\0');
    }
    environment.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const DWORD flags = static_cast<DWORD>(request.windows_flags) | CREATE_UNICODE_ENVIRONMENT;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, /*bInheritHandles=*/FALSE, flags,
                        environment.data(), nullptr, &startup, &info)) {
        throw std::runtime_error("CreateProcessW failed: error " + std::to_string(GetLastError()));
    }
    install_log()->info("[AutoUpdate] Installer started detached: pid={}", static_cast<long>(info.dwProcessId));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

bool authenticode_valid(const fs::path& file) {
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = file.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (status != ERROR_SUCCESS) install_log()->error("[AutoUpdate] Signature check failed for {}: {}", file.string(), status);
    return status == ERROR_SUCCESS;
}

}  // namespace

DetachedLauncher default_detached_launcher() { return [](const LaunchRequest& request) { launch_windows(request); }; }

std::function<bool(const fs::path&)> installer_signature_check() { return authenticode_valid; }
#else
DetachedLauncher default_detached_launcher() {
    return [](const LaunchRequest& request) {
        skill::ProcessSpec spec;
        spec.argv = request.argv;
        spec.env = request.env;
        const long pid = skill::spawn_detached(spec);
        install_log()->info("[AutoUpdate] Installer started detached: pid={}", pid);
    };
}

// Installers for this system are checked by their checksum and signature only (see install_update).
std::function<bool(const fs::path&)> installer_signature_check() { return {}; }
#endif

std::map<std::string, std::string> installer_environment(std::map<std::string, std::string> env) {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "_MEIPASS2",
                             "_PYI_APPLICATION_HOME_DIR", "_PYI_ARCHIVE_FILE", "_PYI_PARENT_PROCESS_LEVEL",
                             "_PYI_SPLASH_IPC", "PYTHONHOME", "PYTHONPATH"})
        env.erase(name);
    return env;
}

// ---- Linux ------------------------------------------------------------------------------------------

std::string linux_update_script(const LinuxScriptValues& v) {
    const auto& t = v.timing;
    const std::string poll = "sleep " + t.poll;
    std::vector<std::string> l = {
        "#!/bin/bash",
        "set -u",
        "CURRENT_EXE=" + q(v.current_exe),
        "BACKUP_EXE=" + q(v.backup_exe),
        "NEW_EXE=" + q(v.new_exe),
        "EXTRACT_DIR=" + q(v.extract_dir),
        "DOWNLOAD_PKG=" + q(v.download_pkg),
        "CACHE_META=" + q(v.cache_meta),
        "SCRIPT_PATH=" + q(v.script_path),
        "APP_PID=" + std::to_string(v.app_pid),
        "HEALTH_MARKER=" + q(v.health_marker),
        "ROLLBACK_NOTICE=" + q(v.rollback_notice),
        "SKIPPED_VERSION=" + q(v.skipped_version),
        "NEW_VERSION=" + shlex_quote(v.version),
        // The new program is written under this name beside the old one and renamed over it, so the
        // program's own name holds a whole program at every moment, whenever this script is stopped.
        "STAGED_EXE=\"${CURRENT_EXE}.updating\"",
        "BACKUP_TMP=\"${BACKUP_EXE}.tmp\"",
        "BACKED_UP=0",
        "NEW_PID=0",
        "WATCH_SESSION=0",
        "",
        "cleanup_temp() {",
        "    " + guarded_rm("EXTRACT_DIR"),
        "    " + guarded_rm("DOWNLOAD_PKG"),
        "    " + guarded_rm("CACHE_META"),
        "    " + guarded_rm("STAGED_EXE"),
        "    " + guarded_rm("BACKUP_TMP"),
        "    " + guarded_rm("SCRIPT_PATH"),
        "}",
        "",
        // An exited program whose parent has not reaped it still answers kill -0; where the init
        // process does not reap orphans (containers), it would never count as gone.
        "app_running() {",
        "    [ \"$1\" -gt 0 ] || return 1",
        "    kill -0 \"$1\" 2>/dev/null || return 1",
        "    { read -r line <\"/proc/$1/stat\"; } 2>/dev/null || return 0",
        "    state=\"${line##*) }\"",
        "    [ \"${state%% *}\" != \"Z\" ]",
        "}",
        "",
        // The live processes of the session the new version was started in: the program and whatever
        // it started, even once they outlive it, and nothing else (another copy of the program, under
        // another home or user, runs in a session of its own).
        "session_pids() {",
        "    [ \"$WATCH_SESSION\" -eq 1 ] && [ \"$NEW_PID\" -gt 0 ] || return 0",
        "    for stat in /proc/[0-9]*/stat; do",
        "        { read -r line <\"$stat\"; } 2>/dev/null || continue",
        "        set -- ${line##*) }",
        "        if [ \"${4:-}\" = \"$NEW_PID\" ] && [ \"${1:-Z}\" != \"Z\" ]; then",
        "            pid=\"${stat#/proc/}\"",
        "            echo \"${pid%/stat}\"",
        "        fi",
        "    done",
        "}",
        "",
        "new_alive() {",
        "    app_running \"$NEW_PID\" || [ -n \"$(session_pids)\" ]",
        "}",
        "",
        // Ends the new version and everything it started: asked first, then forced.
        "end_new() {",
        "    [ \"$NEW_PID\" -gt 0 ] || return 0",
        "    for sig in TERM KILL; do",
        "        kill -\"$sig\" -- \"-$NEW_PID\" 2>/dev/null || true",
        "        kill -\"$sig\" \"$NEW_PID\" 2>/dev/null || true",
        "        for pid in $(session_pids); do kill -\"$sig\" \"$pid\" 2>/dev/null || true; done",
        "        n=0",
        "        while new_alive && [ \"$n\" -lt " + std::to_string(t.end_wait_polls) + " ]; do",
        "            " + poll,
        "            n=$((n + 1))",
        "        done",
        "        new_alive || return 0",
        "    done",
        "}",
        "",
        "rollback() {",
        "    end_new",
        "    if [ \"$BACKED_UP\" -eq 1 ] && [ -e \"$BACKUP_EXE\" ]; then",
        // Still the same file when the new one never took its place.
        "        if [ \"$CURRENT_EXE\" -ef \"$BACKUP_EXE\" ]; then",
        "            " + guarded_rm("BACKUP_EXE"),
        "        else",
        "            mv -f -- \"$BACKUP_EXE\" \"$CURRENT_EXE\" || exit 1",
        "        fi",
        "        chmod 755 -- \"$CURRENT_EXE\" 2>/dev/null || true",
        // The restored version tells the user once and no longer offers this one by itself.
        "        if [ -n \"$ROLLBACK_NOTICE\" ]; then printf '%s\\n' \"$NEW_VERSION\" >\"$ROLLBACK_NOTICE\" 2>/dev/null || true; fi",
        "        if [ -n \"$SKIPPED_VERSION\" ]; then printf '%s\\n' \"$NEW_VERSION\" >\"$SKIPPED_VERSION\" 2>/dev/null || true; fi",
        "        \"$CURRENT_EXE\" --updated-rollback </dev/null >/dev/null 2>&1 &",
        "    fi",
        "    cleanup_temp",
        "    exit 1",
        "}",
        "",
        "waited=0",
        "while app_running \"$APP_PID\"; do",
        "    if [ \"$waited\" -ge " + std::to_string(t.exit_wait_polls) + " ]; then",
        "        cleanup_temp",
        "        exit 1",
        "    fi",
        "    " + poll,
        "    waited=$((waited + 1))",
        "done",
        "",
        "if [ ! -f \"$NEW_EXE\" ]; then rollback; fi",
        guarded_rm("BACKUP_EXE"),
        // The backup is a second name of the old program (a copy where the folder takes no links); the
        // old program keeps its own name until the rename below.
        "if [ -e \"$CURRENT_EXE\" ]; then",
        "    if ! ln -- \"$CURRENT_EXE\" \"$BACKUP_EXE\" 2>/dev/null; then",
        "        cp -p -- \"$CURRENT_EXE\" \"$BACKUP_TMP\" && mv -f -- \"$BACKUP_TMP\" \"$BACKUP_EXE\" || rollback",
        "    fi",
        "    BACKED_UP=1",
        "fi",
        "cp -f -- \"$NEW_EXE\" \"$STAGED_EXE\" || rollback",
        "chmod 755 -- \"$STAGED_EXE\" || rollback",
        "if [ ! -x \"$STAGED_EXE\" ]; then rollback; fi",
        "sync -- \"$STAGED_EXE\" 2>/dev/null || true",
        "mv -f -- \"$STAGED_EXE\" \"$CURRENT_EXE\" || rollback",
        "",
        guarded_rm("HEALTH_MARKER"),
        // In a session of its own (setsid does not fork here: a background job of this script is no
        // process-group leader), so the new version's pid names its session.
        "if command -v setsid >/dev/null 2>&1; then",
        "    setsid \"$CURRENT_EXE\" --updated </dev/null >/dev/null 2>&1 &",
        "    NEW_PID=$!",
        "    WATCH_SESSION=1",
        "else",
        "    \"$CURRENT_EXE\" --updated </dev/null >/dev/null 2>&1 &",
        "    NEW_PID=$!",
        "fi",
        "",
        // Started is not enough: the backup is kept until the new version confirms a healthy start. A
        // version that ends before that, or has not confirmed within the bound (one that hangs before
        // its first frame), is ended and replaced by the old one again. Without a marker to wait for,
        // being up after the first look is taken as a start.
        "tries=0",
        "while :; do",
        "    " + poll,
        "    tries=$((tries + 1))",
        "    if [ -n \"$HEALTH_MARKER\" ] && [ -e \"$HEALTH_MARKER\" ]; then break; fi",
        "    if ! new_alive; then",
        // It may have confirmed just before it ended.
        "        if [ -n \"$HEALTH_MARKER\" ] && [ -e \"$HEALTH_MARKER\" ]; then break; fi",
        "        rollback",
        "    fi",
        "    if [ -z \"$HEALTH_MARKER\" ]; then break; fi",
        "    if [ \"$tries\" -ge " + std::to_string(t.health_wait_polls) + " ]; then rollback; fi",
        "done",
        guarded_rm("HEALTH_MARKER"),
        "",
        guarded_rm("BACKUP_EXE"),
        "cleanup_temp",
        "exit 0",
    };
    return join_lines(l, "\n");
}

// ---- macOS ------------------------------------------------------------------------------------------

std::string macos_update_script(const MacScriptValues& v) {
    const auto& t = v.timing;
    std::vector<std::string> l = {
        "#!/bin/bash",
        "unset _MEIPASS2 _PYI_SPLASH_IPC 2>/dev/null || true",
        "set -u",
        "CURRENT_APP=" + q(v.current_app),
        "BACKUP_APP=" + q(v.backup_app),
        "NEW_APP=" + q(v.new_app),
        "EXTRACT_DIR=" + q(v.extract_dir),
        "DOWNLOAD_PKG=" + q(v.download_pkg),
        "CACHE_META=" + q(v.cache_meta),
        "SCRIPT_PATH=" + q(v.script_path),
        "LOG_PATH=" + q(v.log_path),
        "PLIST_BUDDY=" + shlex_quote(v.plist_buddy),
        "APP_PID=" + std::to_string(v.app_pid),
        "",
        "log() {",
        "    printf '%s [AutoUpdate] %s\\n' \"$(date '+%Y-%m-%d %H:%M:%S')\" \"$1\" >>\"$LOG_PATH\" 2>/dev/null || true",
        "}",
        "",
        "clean_env_open() {",
        "    env -i HOME=\"${HOME:-}\" PATH=\"${PATH:-}\" USER=\"${USER:-}\" SHELL=\"${SHELL:-}\" "
        "TMPDIR=\"${TMPDIR:-/tmp}\" open -n \"$1\" >/dev/null 2>&1",
        "}",
        "",
        "cleanup_temp() {",
        "    " + guarded_rm("EXTRACT_DIR"),
        "    " + guarded_rm("DOWNLOAD_PKG"),
        "    " + guarded_rm("CACHE_META"),
        "    " + guarded_rm("SCRIPT_PATH"),
        "}",
        "",
        "BACKED_UP=0",
        "rollback() {",
        "    log \"Update failed, starting rollback\"",
        "    if [ \"$BACKED_UP\" -eq 1 ] && [ -d \"$BACKUP_APP\" ]; then",
        "        " + guarded_rm("CURRENT_APP"),
        "        if ! mv -f -- \"$BACKUP_APP\" \"$CURRENT_APP\"; then",
        "            log \"Rollback move failed: $BACKUP_APP -> $CURRENT_APP\"",
        "            exit 1",
        "        fi",
        "        log \"Rollback complete\"",
        "        clean_env_open \"$CURRENT_APP\" || true",
        "    fi",
        "    cleanup_temp",
        "    exit 1",
        "}",
        "",
        "fail() {",
        "    log \"$1\"",
        "    rollback",
        "}",
        "",
        "fix_permissions() {",
        "    xattr -rd com.apple.quarantine \"$1\" >/dev/null 2>&1 || true",
        "    if [ -d \"$1/Contents/MacOS\" ]; then",
        "        for f in \"$1\"/Contents/MacOS/*; do",
        "            if [ -f \"$f\" ]; then chmod 755 -- \"$f\" 2>/dev/null || true; fi",
        "        done",
        "    fi",
        "}",
        "",
        "team_id() {",
        "    codesign -dv --verbose=2 \"$1\" 2>&1 | sed -n 's/^TeamIdentifier=//p' | head -n 1",
        "}",
        "",
        "log \"Update script started\"",
        "log \"CURRENT_APP=$CURRENT_APP\"",
        "log \"NEW_APP=$NEW_APP\"",
        "log \"APP_PID=$APP_PID\"",
        "",
        "waited=0",
        "while kill -0 \"$APP_PID\" 2>/dev/null; do",
        "    if [ \"$waited\" -ge " + std::to_string(t.exit_wait_polls) + " ]; then",
        "        log \"Timeout waiting for app process to exit, force killing app pid\"",
        "        kill -9 \"$APP_PID\" 2>/dev/null || true",
        "        sleep " + t.settle,
        "        break",
        "    fi",
        "    sleep " + t.poll,
        "    waited=$((waited + 1))",
        "done",
        "log \"All processes exited (waited ${waited}s)\"",
        "sleep " + t.settle,
        "",
        // This program is not unpacked into temporary folders when it starts, so there are no stale
        // ones to remove here (a name pattern would risk other programs' folders).
        "if [ ! -d \"$NEW_APP\" ] || [ ! -d \"$NEW_APP/Contents/MacOS\" ]; then fail \"New app bundle invalid\"; fi",
        "if ! codesign --verify --deep --strict \"$NEW_APP\" >/dev/null 2>&1; then",
        "    fail \"New app bundle signature invalid\"",
        "fi",
        "CURRENT_TEAM=\"$(team_id \"$CURRENT_APP\")\"",
        "NEW_TEAM=\"$(team_id \"$NEW_APP\")\"",
        "if [ -z \"$NEW_TEAM\" ] || [ \"$NEW_TEAM\" != \"$CURRENT_TEAM\" ]; then",
        "    fail \"New app bundle team identifier mismatch: ${NEW_TEAM:-none} != ${CURRENT_TEAM:-none}\"",
        "fi",
        "fix_permissions \"$NEW_APP\"",
        guarded_rm("BACKUP_APP"),
        "",
        "PARENT_DIR=\"$(dirname -- \"$CURRENT_APP\")\"",
        "if [ ! -w \"$PARENT_DIR\" ]; then fail \"Current app parent directory is not writable: $PARENT_DIR\"; fi",
        "",
        "if [ -e \"$CURRENT_APP\" ]; then",
        "    if ! mv -f -- \"$CURRENT_APP\" \"$BACKUP_APP\"; then",
        "        fail \"Failed to move current app to backup: $CURRENT_APP -> $BACKUP_APP\"",
        "    fi",
        "    BACKED_UP=1",
        "    log \"Moved current app to backup\"",
        "fi",
        "if ! mv -f -- \"$NEW_APP\" \"$CURRENT_APP\"; then",
        "    fail \"Failed to move new app into place: $NEW_APP -> $CURRENT_APP\"",
        "fi",
        "log \"Moved new app into place\"",
        "fix_permissions \"$CURRENT_APP\"",
        "",
        "EXEC_NAME=\"$(\"$PLIST_BUDDY\" -c 'Print :CFBundleExecutable' \"$CURRENT_APP/Contents/Info.plist\" 2>/dev/null || true)\"",
        "EXEC_PATH=\"$CURRENT_APP/Contents/MacOS/$EXEC_NAME\"",
        "if [ -z \"$EXEC_NAME\" ] || [ ! -x \"$EXEC_PATH\" ]; then fail \"Executable not found: $EXEC_PATH\"; fi",
        "log \"Executable: $EXEC_PATH\"",
        "",
        "log \"Launching new app bundle via LaunchServices...\"",
        "unset _MEIPASS2 2>/dev/null || true",
        "if ! clean_env_open \"$CURRENT_APP\"; then fail \"Failed to launch app bundle with open -n\"; fi",
        "log \"LaunchServices accepted app relaunch request\"",
        "",
        "found=0",
        "tries=0",
        "while [ \"$tries\" -lt " + std::to_string(t.start_wait_polls) + " ]; do",
        "    sleep " + t.poll,
        "    tries=$((tries + 1))",
        "    if pgrep -f -- \"$(printf '%s' \"$EXEC_PATH\" | sed 's/[][\\\\.^$|?*+(){}]/\\\\&/g')\" >/dev/null 2>&1; then",
        "        log \"App process found after ${tries}s\"",
        "        found=1",
        "        break",
        "    fi",
        "done",
        "if [ \"$found\" -ne 1 ]; then fail \"Timed out waiting for relaunched app process\"; fi",
        "",
        "log \"New app launched successfully\"",
        guarded_rm("BACKUP_APP"),
        "cleanup_temp",
        "log \"Update finished successfully\"",
        "exit 0",
    };
    return join_lines(l, "\n");
}

// ---- Windows ----------------------------------------------------------------------------------------

std::string windows_set_line(std::string_view name, std::string_view value) {
    if (value.find_first_of("%\"^&|<>\r\n") != std::string_view::npos)
        throw std::runtime_error("Unsafe character in installer path: " + std::string(value));
    return "set \"" + std::string(name) + "=" + std::string(value) + "\"";
}

namespace {

const std::vector<std::string> kDeleteFileRetry = {
    ":delete_file_retry",
    "if not exist \"%~1\" exit /b 0",
    "for /l %%i in (1,1,5) do (",
    "    del /f /q \"%~1\" >nul 2>&1",
    "    if not exist \"%~1\" exit /b 0",
    "    timeout /t 1 /nobreak >nul",
    ")",
    "exit /b 1",
};

const std::vector<std::string> kDeleteDirRetry = {
    ":delete_dir_retry",
    "if not exist \"%~1\" exit /b 0",
    "for /l %%i in (1,1,5) do (",
    "    rmdir /s /q \"%~1\" >nul 2>&1",
    "    if not exist \"%~1\" exit /b 0",
    "    timeout /t 1 /nobreak >nul",
    ")",
    "exit /b 1",
};

const std::vector<std::string> kCleanEnvironment = {
    "set \"_MEIPASS2=\"",
    "set \"_PYI_ARCHIVE_FILE=\"",
    "set \"_PYI_APPLICATION_HOME_DIR=\"",
    "set \"_PYI_PARENT_PROCESS_LEVEL=\"",
    "set \"_PYI_SPLASH_IPC=\"",
    "set \"PYINSTALLER_RESET_ENVIRONMENT=1\"",
    "set \"PYTHONHOME=\"",
    "set \"PYTHONPATH=\"",
    "set \"SSL_CERT_FILE=\"",
    "set \"SSL_CERT_DIR=\"",
    "set \"REQUESTS_CA_BUNDLE=\"",
    "set \"CURL_CA_BUNDLE=\"",
};

void append(std::vector<std::string>& to, const std::vector<std::string>& lines) {
    to.insert(to.end(), lines.begin(), lines.end());
}

}  // namespace

std::string windows_archive_script(const WindowsArchiveScriptValues& v) {
    std::vector<std::string> l = {"@echo off", "setlocal"};
    l.push_back(windows_set_line("APP_DIR", v.app_dir));
    l.push_back(windows_set_line("BACKUP_DIR", v.backup_dir));
    l.push_back(windows_set_line("NEW_APP_DIR", v.new_app_dir));
    l.push_back(windows_set_line("EXTRACT_DIR", v.extract_dir));
    l.push_back(windows_set_line("DOWNLOAD_PKG", v.download_pkg));
    l.push_back(windows_set_line("CACHE_META", v.cache_meta));
    l.push_back(windows_set_line("SCRIPT_PATH", v.script_path));
    l.push_back(windows_set_line("EXE_NAME", v.exe_name));
    l.push_back("goto main");
    append(l, kDeleteFileRetry);
    append(l, kDeleteDirRetry);
    append(l, {
                  ":main",
                  "timeout /t 3 /nobreak >nul",
                  "call :delete_dir_retry \"%BACKUP_DIR%\"",
                  "move \"%APP_DIR%\" \"%BACKUP_DIR%\" >nul 2>&1",
                  "if errorlevel 1 (",
                  "    echo [AutoUpdate] Failed to move app dir to backup",
                  "    goto launch",
                  ")",
                  "move \"%NEW_APP_DIR%\" \"%APP_DIR%\" >nul 2>&1",
                  "if errorlevel 1 (",
                  "    echo [AutoUpdate] Failed to move new app, rolling back...",
                  "    move \"%BACKUP_DIR%\" \"%APP_DIR%\" >nul 2>&1",
                  "    goto launch",
                  ")",
                  "if not exist \"%APP_DIR%\\%EXE_NAME%\" (",
                  "    echo [AutoUpdate] New app invalid, rolling back...",
                  "    call :delete_dir_retry \"%APP_DIR%\"",
                  "    move \"%BACKUP_DIR%\" \"%APP_DIR%\" >nul 2>&1",
                  "    goto launch",
                  ")",
                  "call :delete_dir_retry \"%BACKUP_DIR%\"",
                  ":launch",
              });
    append(l, kCleanEnvironment);
    append(l, {
                  "if exist \"%APP_DIR%\\%EXE_NAME%\" (",
                  "    start \"\" \"%APP_DIR%\\%EXE_NAME%\"",
                  ") else if exist \"%BACKUP_DIR%\\%EXE_NAME%\" (",
                  "    start \"\" \"%BACKUP_DIR%\\%EXE_NAME%\"",
                  ")",
                  ":cleanup",
                  "call :delete_dir_retry \"%EXTRACT_DIR%\"",
                  "call :delete_file_retry \"%DOWNLOAD_PKG%\"",
                  "call :delete_file_retry \"%CACHE_META%\"",
                  "(goto) 2>nul & del /f /q \"%SCRIPT_PATH%\"",
              });
    return join_lines(l, "\r\n");
}

std::string windows_exe_script(const WindowsExeScriptValues& v) {
    std::vector<std::string> l = {"@echo off", "setlocal"};
    l.push_back(windows_set_line("CURRENT_EXE", v.current_exe));
    l.push_back(windows_set_line("BACKUP_EXE", v.backup_exe));
    l.push_back(windows_set_line("NEW_EXE", v.new_exe));
    l.push_back(windows_set_line("CACHE_META", v.cache_meta));
    l.push_back(windows_set_line("SCRIPT_PATH", v.script_path));
    l.push_back("goto main");
    append(l, kDeleteFileRetry);
    append(l, {
                  ":main",
                  "timeout /t 5 /nobreak >nul",
                  "call :delete_file_retry \"%BACKUP_EXE%\"",
                  "move /y \"%CURRENT_EXE%\" \"%BACKUP_EXE%\" >nul 2>&1",
                  "if errorlevel 1 (",
                  "    echo [AutoUpdate] Failed to backup old exe",
                  "    goto launch",
                  ")",
                  "move /y \"%NEW_EXE%\" \"%CURRENT_EXE%\" >nul 2>&1",
                  "if errorlevel 1 (",
                  "    echo [AutoUpdate] Failed to move new exe, rolling back...",
                  "    move /y \"%BACKUP_EXE%\" \"%CURRENT_EXE%\" >nul 2>&1",
                  "    goto launch",
                  ")",
                  "if not exist \"%CURRENT_EXE%\" (",
                  "    echo [AutoUpdate] New exe missing, rolling back...",
                  "    move /y \"%BACKUP_EXE%\" \"%CURRENT_EXE%\" >nul 2>&1",
                  "    goto launch",
                  ")",
                  "call :delete_file_retry \"%BACKUP_EXE%\"",
                  ":launch",
              });
    append(l, kCleanEnvironment);
    append(l, {
                  "if exist \"%CURRENT_EXE%\" (",
                  "    start \"\" \"%CURRENT_EXE%\"",
                  ") else if exist \"%BACKUP_EXE%\" (",
                  "    start \"\" \"%BACKUP_EXE%\"",
                  ")",
                  ":cleanup",
                  "call :delete_file_retry \"%NEW_EXE%\"",
                  "call :delete_file_retry \"%CACHE_META%\"",
                  "(goto) 2>nul & del /f /q \"%SCRIPT_PATH%\"",
              });
    return join_lines(l, "\r\n");
}

// ---- bundles and helpers ----------------------------------------------------------------------------

bool validate_macos_app_bundle(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return false;
    const auto macos = path / "Contents" / "MacOS";
    if (!fs::is_directory(macos, ec)) return false;
    for (const auto& entry : fs::directory_iterator(macos, ec)) {
        std::error_code ignored;
        if (entry.is_regular_file(ignored))
            fs::permissions(entry.path(), fs::perms(0755), fs::perm_options::add, ignored);
    }
    return true;
}

std::optional<fs::path> find_macos_app_bundle(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    std::vector<fs::path> subfolders;
    for (const auto& p : entries) {
        const auto name = p.filename().string();
        if (name == "__MACOSX") continue;
        if (fs::is_symlink(p, ec)) continue;
        if (name.ends_with(".app") && validate_macos_app_bundle(p)) return p;
        if (fs::is_directory(p, ec)) subfolders.push_back(p);
    }
    for (const auto& sub : subfolders)
        if (auto found = find_macos_app_bundle(sub)) return found;
    return std::nullopt;
}

std::string find_graphical_privilege_helper(std::string_view path_value) {
    for (const char* name : {"pkexec", "kdesudo", "gksudo"})
        if (skill::find_program(name, path_value)) return name;
    install_log()->warn("[AutoUpdate] No graphical privilege helper found, falling back to pkexec");
    return "pkexec";
}

}  // namespace tovalin::gui

// ---- the manager's installation ---------------------------------------------------------------------

namespace tovalin::gui {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTranslocatedInstall =
    "macOS 已将当前应用放在 App Translocation 隔离路径中运行，无法执行原地更新。请先将 Tovalin-R.app 移动到 "
    "/Applications 或 ~/Applications，并从新位置重新打开一次后再更新。";

void write_script(const fs::path& path, const std::string& text) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) throw std::runtime_error("Cannot write installer script: " + path.string());
    }
    fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
}

bool contains_any_lower(std::string text, std::initializer_list<std::string_view> words) {
    text = utils::ascii_lower(text);
    for (auto w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

bool is_tar_gz(const std::string& lower_name) {
    return lower_name.ends_with(".tar.gz") || lower_name.ends_with(".tgz");
}

void extract_zip_or_clear(const fs::path& package, const fs::path& destination, bool unknown_type) {
    try {
        utils::safe_extract(package, destination, utils::ArchiveFormat::zip);
    } catch (const utils::ArchiveError& e) {
        if (unknown_type) throw CorruptPackageError("Cannot extract update package: " + package.string());
        throw CorruptPackageError(std::string("Cannot extract zip package: ") + e.what());
    }
}

}  // namespace

std::optional<fs::path> AutoUpdateManager::_find_macos_app_bundle(const fs::path& folder) const {
    return find_macos_app_bundle(folder);
}

bool AutoUpdateManager::_validate_macos_app_bundle(const fs::path& path) const {
    return validate_macos_app_bundle(path);
}

std::string AutoUpdateManager::_find_graphical_privilege_helper() const {
    const auto env = environment_ ? *environment_ : skill::current_environment();
    const auto it = env.find("PATH");
    return find_graphical_privilege_helper(it == env.end() ? std::string_view{} : std::string_view(it->second));
}

asio::awaitable<bool> AutoUpdateManager::install_update(std::function<void()> on_complete) {
    // Two ways lead here for one version (the ready card and the settings confirmation); a second
    // installer would swap the program under the first. Once one has been launched the application
    // ends, so the flag is only cleared by a failure.
    if (installing_) {
        install_log()->warn("[AutoUpdate] Install refused: an installation is already running");
        _notify_error("An installation is already running");
        co_return false;
    }
    if (!has_cached_update()) {
        _notify_error("No update to install");
        co_return false;
    }
    installing_ = true;
    _set_status(UpdateStatus::INSTALLING);
    const fs::path package = cache_->download_path;
    const std::string version = cache_->version;
    install_log()->info("[AutoUpdate] Installing: {}", version);

    // Only the release that was offered, and only above the running version: whoever answers the
    // update check cannot roll the program back. With a pinned key the signature below vouches that
    // the package is this version.
    std::optional<std::string> refused;
    const std::string running = _get_current_version();
    if (current_update_ && current_update_->version != version) {
        refused = "the package is version " + version + ", the offer " + current_update_->version;
    } else {
        try {
            if (compare_versions(version, running) <= 0)
                refused = "version " + version + " is not newer than the running " + running;
        } catch (const InvalidVersion&) {
            refused = "version " + version + " cannot be compared with the running " + running;
        }
    }
    if (refused) {
        install_log()->error("[AutoUpdate] Install refused: {}", *refused);
        clear_cache();
        installing_ = false;
        _set_status(UpdateStatus::ERROR);
        _notify_error("Install failed: " + *refused);
        co_return false;
    }

    // The package may have changed on disk since it was downloaded: check it again before any of it
    // is unpacked or started.
    const auto check =
        verify_package(package, cache_->checksum, cache_->signature, pinned_public_key(), release_of(version));
    if (!check.ok) {
        install_log()->error("[AutoUpdate] Install failed: Verification failed ({})", check.reason);
        clear_cache();
        installing_ = false;
        _set_status(UpdateStatus::ERROR);
        _notify_error("Install failed: Verification failed");
        co_return false;
    }

    std::string error;
    bool clear = false;
    try {
        bool launched = false;
        if (platform_.system == "darwin") launched = co_await _install_macos(package, version);
        else if (platform_.system == "windows") launched = co_await _install_windows(package, version);
        else if (platform_.system == "linux") launched = co_await _install_linux(package, version);
        else throw std::runtime_error("Unsupported: " + platform_.system);
        if (launched) {
            install_log()->info("[AutoUpdate] Installer script launched successfully for {}; final replacement/cleanup "
                           "will be handled by the script",
                           version);
            if (on_complete) on_complete();
            co_return true;
        }
        error = "Installer was not launched";
    } catch (const CorruptPackageError& e) {
        error = e.what();
        clear = true;
    } catch (const utils::ArchiveError& e) {
        error = e.what();  // a refused member: the package is kept for inspection
    } catch (const std::runtime_error& e) {
        error = e.what();
        clear = contains_any_lower(error, {"zip", "extract", "corrupt"});
    } catch (const std::exception& e) {
        error = e.what();
    }
    install_log()->error("[AutoUpdate] Install failed: {}", error);
    installing_ = false;
    if (clear) {
        clear_cache();
        install_log()->info("[AutoUpdate] Cleared corrupted cache after archive error");
    }
    _set_status(UpdateStatus::ERROR);
    _notify_error("Install failed: " + error);
    co_return false;
}

asio::awaitable<bool> AutoUpdateManager::_install_linux(fs::path package, std::string version) {
    install_log()->info("[AutoUpdate] Linux install: {}", version);
    const fs::path extract_dir = temp_dir_ / ("extract_" + version);
    try {
        fs::create_directories(extract_dir);
        const auto name = utils::ascii_lower(package.filename().string());
        const auto env = installer_environment(environment_ ? *environment_ : skill::current_environment());
        std::optional<fs::path> new_exe;
        if (name.ends_with(".zip")) {
            install_log()->info("[AutoUpdate] Extracting ZIP");
            extract_zip_or_clear(package, extract_dir, false);
        } else if (is_tar_gz(name)) {
            install_log()->info("[AutoUpdate] Extracting TAR.GZ");
            utils::safe_extract(package, extract_dir, utils::ArchiveFormat::tar_gz);
        } else if (name.ends_with(".appimage")) {
            install_log()->info("[AutoUpdate] Staging AppImage");
            const auto staged = extract_dir / package.filename();
            fs::copy_file(package, staged, fs::copy_options::overwrite_existing);
            fs::permissions(staged, fs::perms(0755), fs::perm_options::replace);
            new_exe = staged;
        } else if (name.ends_with(".deb") || name.ends_with(".rpm")) {
            const bool deb = name.ends_with(".deb");
            install_log()->info(deb ? "[AutoUpdate] Installing DEB" : "[AutoUpdate] Installing RPM");
            launcher_(LaunchRequest{
                {_find_graphical_privilege_helper(), deb ? "dpkg" : "rpm", deb ? "-i" : "-Uvh", package.string()}, env});
            co_return true;
        } else {
            throw std::runtime_error("Unsupported format: " + package.extension().string());
        }

        if (!new_exe) {
            std::vector<fs::path> candidates;
            for (const auto& entry : fs::recursive_directory_iterator(extract_dir)) {
                if (entry.is_regular_file() && utils::ascii_lower(entry.path().filename().string()) == "tovalin-r")
                    candidates.push_back(entry.path());
            }
            std::sort(candidates.begin(), candidates.end());
            if (candidates.empty()) throw std::runtime_error("Executable not found in update package");
            new_exe = candidates.front();
        }

        fs::path current = platform_.invoked_executable.empty() ? platform_.executable : platform_.invoked_executable;
        if (const auto it = env.find("APPIMAGE"); it != env.end() && !it->second.empty()) current = it->second;
        install_log()->info("[AutoUpdate] Current: {}", current.string());

        LinuxScriptValues values;
        values.current_exe = current;
        values.backup_exe = fs::path(current.string() + ".backup");
        values.new_exe = *new_exe;
        values.extract_dir = extract_dir;
        values.download_pkg = package;
        values.cache_meta = cache_metadata_file();
        values.script_path = temp_dir_ / ("update_" + version + ".sh");
        values.app_pid = platform_.pid;
        values.timing = script_timing_;
        values.health_marker = health_marker_file();
        values.rollback_notice = rollback_notice_file();
        values.skipped_version = skipped_version_file();
        values.version = version;
        write_script(values.script_path, linux_update_script(values));
        install_log()->info("[AutoUpdate] Launching Linux update script: {}", values.script_path.string());
        launcher_(LaunchRequest{{"bash", values.script_path.string()}, env});
        co_return true;
    } catch (const std::exception& e) {
        install_log()->error("[AutoUpdate] Linux error: {}", e.what());
        std::error_code ignored;
        fs::remove_all(extract_dir, ignored);
        throw;
    }
}

asio::awaitable<bool> AutoUpdateManager::_install_macos(fs::path package, std::string version) {
    install_log()->info("[AutoUpdate] macOS install: {}", version);
    const fs::path extract_dir = temp_dir_ / ("extract_" + version);
    try {
        fs::create_directories(extract_dir);
        const auto file_name = package.filename().string();
        const auto env = installer_environment(environment_ ? *environment_ : skill::current_environment());
        if (package.extension() == ".zip") {
            install_log()->info("[AutoUpdate] Extracting ZIP");
            extract_zip_or_clear(package, extract_dir, false);
        } else if (file_name.ends_with(".tar.gz") || file_name.ends_with(".tgz")) {
            install_log()->info("[AutoUpdate] Extracting TAR.GZ");
            utils::safe_extract(package, extract_dir, utils::ArchiveFormat::tar_gz);
        } else if (package.extension() == ".dmg") {
            install_log()->info("[AutoUpdate] Opening DMG");
            launcher_(LaunchRequest{{"open", package.string()}, env});
            co_return true;
        } else {
            install_log()->warn("[AutoUpdate] Unknown type: {}, trying ZIP extraction", package.extension().string());
            extract_zip_or_clear(package, extract_dir, true);
        }

        std::error_code ignored;
        fs::remove_all(extract_dir / "__MACOSX", ignored);

        const auto new_app = _find_macos_app_bundle(extract_dir);
        if (!new_app) throw CorruptPackageError("No valid .app bundle found in extracted package");
        install_log()->info("[AutoUpdate] New app: {}", new_app->string());

        const auto current_app = get_current_app_bundle_path();
        if (!current_app) throw std::runtime_error("Current app not found (running outside .app bundle?)");
        install_log()->info("[AutoUpdate] Current app: {}", current_app->string());
        if (_is_macos_app_translocated(*current_app)) throw std::runtime_error(std::string(kTranslocatedInstall));

        MacScriptValues values;
        values.current_app = *current_app;
        values.backup_app = current_app->parent_path() / (current_app->stem().string() + ".backup_bundle");
        values.new_app = *new_app;
        values.extract_dir = extract_dir;
        values.download_pkg = package;
        values.cache_meta = cache_metadata_file();
        values.script_path = temp_dir_ / ("update_" + version + ".sh");
        values.log_path = temp_dir_ / ("update_" + version + ".log");
        values.app_pid = platform_.pid;
        values.timing = script_timing_;
        values.plist_buddy = plist_buddy_;
        write_script(values.script_path, macos_update_script(values));
        install_log()->info("[AutoUpdate] Launching macOS update script: {}", values.script_path.string());
        launcher_(LaunchRequest{{"bash", values.script_path.string()}, env});
        co_return true;
    } catch (const std::exception& e) {
        install_log()->error("[AutoUpdate] macOS error: {}", e.what());
        std::error_code ignored;
        fs::remove_all(extract_dir, ignored);
        throw;
    }
}

asio::awaitable<bool> AutoUpdateManager::_install_windows(fs::path package, std::string version) {
    install_log()->info("[AutoUpdate] Windows install: {}", version);
    const fs::path extract_dir = temp_dir_ / ("extract_" + version);
    try {
        fs::create_directories(extract_dir);
        const auto suffix = utils::ascii_lower(package.extension().string());
        const auto env = installer_environment(environment_ ? *environment_ : skill::current_environment());
        const auto script_path = temp_dir_ / ("update_" + version + ".bat");
        const auto signed_ok = [&](const fs::path& file) {
            if (platform_.authenticode_check && !platform_.authenticode_check(file))
                throw std::runtime_error("Installer signature check failed: " + file.string());
        };
        if (suffix == ".zip") {
            install_log()->info("[AutoUpdate] Extracting ZIP");
            extract_zip_or_clear(package, extract_dir, false);
            const fs::path app_dir = platform_.executable.parent_path();
            const fs::path backup_dir = app_dir.parent_path() / (app_dir.filename().string() + ".backup");
            install_log()->info("[AutoUpdate] App directory: {}", app_dir.string());
            std::vector<fs::path> folders;
            for (const auto& entry : fs::directory_iterator(extract_dir))
                if (entry.is_directory()) folders.push_back(entry.path());
            std::sort(folders.begin(), folders.end());
            const fs::path new_app_dir = folders.empty() ? extract_dir : folders.front();
            WindowsArchiveScriptValues values{app_dir.string(),      backup_dir.string(),
                                              new_app_dir.string(),  extract_dir.string(),
                                              package.string(),      cache_metadata_file().string(),
                                              script_path.string(),  platform_.executable.filename().string()};
            write_script(script_path, windows_archive_script(values));
            launcher_(LaunchRequest{{"cmd", "/c", script_path.string()}, env, kCreateNoWindow});
            co_return true;
        }
        if (suffix == ".exe") {
            install_log()->info("[AutoUpdate] Replacing exe via batch script");
            signed_ok(package);
            const fs::path staged = temp_dir_ / ("new_" + version + ".exe");
            const fs::path current = platform_.executable;
            WindowsExeScriptValues values{current.string(), current.string() + ".backup", staged.string(),
                                          cache_metadata_file().string(), script_path.string()};
            const auto text = windows_exe_script(values);  // refuses unsafe paths before anything moves
            fs::rename(package, staged);
            install_log()->info("[AutoUpdate] Staged new exe: {}", staged.string());
            write_script(script_path, text);
            launcher_(LaunchRequest{{"cmd", "/c", script_path.string()}, env, kDetachedProcess | kCreateNoWindow});
            co_return true;
        }
        if (suffix == ".msi") {
            install_log()->info("[AutoUpdate] Running MSI installer");
            signed_ok(package);
            launcher_(LaunchRequest{{"msiexec", "/i", package.string(), "/quiet"}, env, kCreateNoWindow});
            co_return true;
        }
        throw std::runtime_error("Unsupported format: " + package.extension().string());
    } catch (const std::exception& e) {
        install_log()->error("[AutoUpdate] Windows error: {}", e.what());
        std::error_code ignored;
        fs::remove_all(extract_dir, ignored);
        throw;
    }
}

}  // namespace tovalin::gui
