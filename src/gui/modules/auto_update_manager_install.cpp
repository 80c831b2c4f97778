/*
 * Puts a downloaded update package in place of the running program on Linux, macOS and Windows.
 * install_update is the entry: it turns away a second run, settles an installation that was cut
 * off earlier, checks version and package again, then passes to one platform method. That method
 * unpacks or stages the package under temp_dir_, fills a script template or builds an installer
 * command, and gives it to launcher_, so the replacement is done by a detached process. On Linux
 * the process and the application meet again through small record files and a lock beside the
 * program, which finish_cut_off_health_check reads. The cached download, cache_, and the
 * installing_ flag are shared by these steps, and the kind of exception decides whether the
 * download is kept.
 */
#include "gui/modules/auto_update_manager_install.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "core/utils/shlex.h"
#include "gui/modules/auto_update_manager.h"
#include "gui/modules/auto_update_manager_records.h"
#include "gui/modules/auto_update_manager_verify.h"
#include "utils/file_io.h"
#include "utils/regex.h"
#include "utils/resources.h"
#include "utils/safe_extract.h"
#include "utils/text.h"
#include "middleware/utils/process_runner.h"
#include "utils/logger.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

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

}  // namespace

#ifdef _WIN32
// The only system-specific code of the installation: starting a detached installer and checking the
// publisher's signature of a Windows installer. Windows builds only.
namespace {

// Converts in two calls: the first has no output buffer and gives the length, the second fills a
// string of that length. The input size is passed explicitly, so no terminating NUL is counted.
// MB_ERR_INVALID_CHARS makes malformed UTF-8 fail, so an altered path is not passed on. Empty text
// returns early because the conversion reports an input length of zero as an error.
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
    // Without a blank or a quote the argument goes in as it stands, because backslashes are
    // literal there: C:\a\b stays C:\a\b. An empty argument has to take the quoted way, or it
    // would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (auto it = arg.begin();; ++it) {
        // A run of backslashes has a special meaning to the child's parser only when a quote
        // follows it, so the run is counted first and written once the next character is known.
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
            // Doubling keeps the backslashes and one more escapes the quote itself. For a\"b the
            // run is 1, so 1 * 2 + 1 = 3 backslashes stand before the quote.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

// Joins the arguments into the single string CreateProcessW takes. That call may write into its
// command buffer, hence the modifiable string. No application name is given, so the first word is
// looked up by the system's search order, which lets callers pass plain names such as cmd or
// msiexec. Throws when the process cannot be started.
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
    // Ends the whole block. With no entries the block is this NUL followed by the string's own
    // terminator.
    environment.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The environment block is made of wide characters; without this flag the system would read it
    // as ANSI text.
    const DWORD flags = static_cast<DWORD>(request.windows_flags) | CREATE_UNICODE_ENVIRONMENT;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, /*bInheritHandles=*/FALSE, flags,
                        environment.data(), nullptr, &startup, &info)) {
        throw std::runtime_error("CreateProcessW failed: error " + std::to_string(GetLastError()));
    }
    install_log()->info("[AutoUpdate] Installer started detached: pid={}", static_cast<long>(info.dwProcessId));
    // These handles are just this process's references to the installer. Closing them avoids a
    // leak and does not end the installer.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

// Asks WinTrust whether the file carries a valid Authenticode signature. No window is shown and
// revocation is checked for the whole certificate chain. Any status other than ERROR_SUCCESS is
// logged and counts as not valid.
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
    // The verify call left state data behind, which a second call with the close action has to
    // free. The verdict was saved in status before that, and the result of the closing call is
    // ignored.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (status != ERROR_SUCCESS) install_log()->error("[AutoUpdate] Signature check failed for {}: {}", file.string(), status);
    return status == ERROR_SUCCESS;
}

}  // namespace

DetachedLauncher default_detached_launcher() { return [](const LaunchRequest& request) { launch_windows(request); }; }

std::function<bool(const fs::path&)> installer_signature_check() { return authenticode_valid; }
#else
// Starts the request through spawn_detached and logs the pid it returns. The request's
// windows_flags have no use on this side.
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

// Takes the environment by value and returns it without the certificate, PyInstaller and Python
// variables. These can point into the running program's own files, where a different program would
// then look for its certificates or modules. Names that are not set are skipped. The same reduced
// environment serves the installer and the questions put to other copies of the program.
std::map<std::string, std::string> installer_environment(std::map<std::string, std::string> env) {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "_MEIPASS2",
                             "_PYI_APPLICATION_HOME_DIR", "_PYI_ARCHIVE_FILE", "_PYI_PARENT_PROCESS_LEVEL",
                             "_PYI_SPLASH_IPC", "PYTHONHOME", "PYTHONPATH"})
        env.erase(name);
    return env;
}

// ---- the scripts -----------------------------------------------------------------------------------

std::string load_script_template(std::string_view name) {
    const fs::path file = utils::resources_dir() / "update" / std::string(name);
    std::string error;
    auto text = utils::read_regular_file(file, &error);
    // A template that cannot be read ends the installation here, with the reader's reason, before
    // a script is written or launched.
    if (!text) throw std::runtime_error("Cannot read installer script: " + error);
    return std::move(*text);
}

// Replaces each @NAME@ in one pass from left to right. An inserted value is not scanned again, so
// a path that contains @NEW_EXE@ itself is left alone. Template and values must match both ways: a
// placeholder without a value throws, and so does a value without a placeholder. The quote
// function makes each value fit the language of the script and may throw as well.
std::string fill_script_template(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values,
                                 const std::function<std::string(std::string_view)>& quote) {
    // Each value is held with a mark that tells whether the template used it. std::less<> lets the
    // lookup below take a string_view without building a string. If a name is given twice, the
    // later value counts.
    std::map<std::string, std::pair<std::string, bool>, std::less<>> pending;
    for (const auto& [name, value] : values) pending[name] = {value, false};
    const auto is_name_char = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
    std::string out;
    out.reserve(text.size() + 1024);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t at = text.find('@', i);
        if (at == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, at - i));
        std::size_t end = at + 1;
        while (end < text.size() && is_name_char(text[end])) ++end;
        // A placeholder begins with a capital letter and is closed by a second '@'. In "@NEW_EXE@"
        // with at = 0 the scan stops at end = 8, the name is the 7 characters from index 1, and
        // reading goes on at index 9. The shell's "$@" has no name after the sign and stays
        // ordinary text.
        const bool placeholder = end > at + 1 && text[at + 1] >= 'A' && text[at + 1] <= 'Z' && end < text.size() &&
                                 text[end] == '@';
        if (!placeholder) {
            // Just the sign is copied and the search goes on right behind it, so in "@A @B@" the
            // first sign is kept as text and @B@ is still found.
            out.push_back('@');
            i = at + 1;
            continue;
        }
        const auto name = text.substr(at + 1, end - at - 1);
        const auto it = pending.find(name);
        if (it == pending.end()) throw std::runtime_error("Installer script needs a value for " + std::string(name));
        out += quote(it->second.first);
        // A placeholder may occur more than once; one use is enough to satisfy the check after the
        // loop.
        it->second.second = true;
        i = end + 1;
    }
    // A value that nothing asked for means the template and the code filling it have drifted
    // apart, so the script is refused.
    for (const auto& [name, entry] : pending)
        if (!entry.second) throw std::runtime_error("Installer script has no place for " + name);
    return out;
}

namespace {

// The quote function of the two bash scripts: a value becomes one shell word, whatever blanks or
// quotes it holds.
std::string shell_word(std::string_view value) { return shlex_quote(value); }

// A value of a `set "NAME=value"` line, refused when it holds a character cmd would still read there.
std::string cmd_value(std::string_view value) {
    // cmd expands percent signs even inside quotes, and a quote in the value would end the quoted
    // part, so such values are refused, not escaped. C:\Program Files (x86)\App passes,
    // C:\100%\App throws.
    if (value.find_first_of("%\"^&|<>\r\n") != std::string_view::npos)
        throw std::runtime_error("Unsafe character in installer path: " + std::string(value));
    return std::string(value);
}

std::string with_crlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // Existing carriage returns are dropped first, so a template saved with either line ending
        // gives the same result: both "a\r\n" and "a\n" become "a\r\n".
        if (c == '\r') continue;
        if (c == '\n') out += "\r\n";
        else out.push_back(c);
    }
    return out;
}

}  // namespace

// ---- Linux ------------------------------------------------------------------------------------------

fs::path linux_install_lock_file(const fs::path& program) { return fs::path(program.string() + ".install-lock"); }

#ifndef _WIN32
namespace {

// What stands at `path` itself, a link not followed, as the user is told: nullopt when nothing does.
std::optional<std::string> entry_kind(const fs::path& path) {
    struct stat st{};
    // Any failure of lstat counts as nothing there, including a folder that may not be searched.
    // The short word "file" is what callers compare with, unlike the "regular file" that
    // file_kind_name gives.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return std::string("link");
    if (S_ISREG(st.st_mode)) return std::string("file");
    return std::string(file_kind_name(st.st_mode));
}

}  // namespace

// Names the type bits of a mode for messages. "link" can only come out for a mode taken with
// lstat, since stat follows links. A mode of 0, as left by a failed call on a zeroed struct, ends
// as "special file".
std::string_view file_kind_name(unsigned mode) {
    if (S_ISREG(mode)) return "regular file";
    if (S_ISDIR(mode)) return "folder";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISLNK(mode)) return "link";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
    return "special file";
}
#endif

// Tells why the program cannot be replaced in its folder, or nullopt when no obstacle was found.
// The checks run in order: what stands at the name, whether a file can be made beside it, write
// access, the sticky bit, and the install lock. It creates the lock file if there is none and
// leaves it there. The answer holds for this moment only, as the lock is let go again on return.
std::optional<std::string> linux_install_folder_problem(const fs::path& program) {
#ifdef _WIN32
    (void)program;
    return std::nullopt;
#else
    // A bare file name has no parent path, and an empty folder would turn the probe's path into
    // another place, so the current folder is named explicitly.
    const fs::path folder = program.has_parent_path() ? program.parent_path() : fs::path(".");
    // The program's own name holds a program (a link to one is replaced like one) or nothing.
    if (const auto kind = entry_kind(program); kind && *kind != "file") {
        struct stat target{};
        const bool followed = ::stat(program.c_str(), &target) == 0;
        // A link to a folder is refused under the kind of its target. A link whose target is
        // missing passes, because then followed is false and nothing of another kind stands behind
        // it.
        if (*kind != "link" || (followed && !S_ISREG(target.st_mode))) {
            const std::string what = *kind == "link" ? std::string(file_kind_name(target.st_mode)) : *kind;
            install_log()->warn("[AutoUpdate] {} is a {}, not the program", program.string(), what);
            return program.string() + " is a " + what + ", not the program";
        }
    }
    // A file made beside the program, as the installer makes its staged copy and backup there.
    std::string probe = (folder / ".tovalin-r-probe-XXXXXX").string();
    // mkstemp writes the final name into the buffer, which is why probe is a modifiable string and
    // is used again for the unlink. Really creating a file also meets obstacles that permission
    // bits do not show, such as a used-up quota.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        install_log()->warn("[AutoUpdate] Cannot write the program's folder {}: {}", folder.string(), std::strerror(errno));
        return std::string(kFolderNotWritable);
    }
    ::close(fd);
    ::unlink(probe.c_str());
    // Either right is enough to pass. A program that does not exist fails the first test, so then
    // the folder's rights decide.
    if (::access(program.c_str(), W_OK) != 0 && ::access(folder.c_str(), W_OK | X_OK) != 0) {
        install_log()->warn("[AutoUpdate] Cannot replace the program {}", program.string());
        return std::string(kFolderNotWritable);
    }
    // In a folder with the sticky bit the kernel lets only the owner of the program's file, the
    // owner of the folder or a privileged process rename over the program.
    struct stat folder_st{}, program_st{};
    // For example, in a folder with mode 1777 owned by root, a program owned by uid 1000 cannot be
    // renamed over by uid 1001, so that account is refused; uid 1000 and root pass. lstat is used
    // because a rename acts on the entry itself, not on the target of a link.
    if (::stat(folder.c_str(), &folder_st) == 0 && (folder_st.st_mode & S_ISVTX) != 0 &&
        ::lstat(program.c_str(), &program_st) == 0 && ::geteuid() != 0 && program_st.st_uid != ::geteuid() &&
        folder_st.st_uid != ::geteuid()) {
        install_log()->warn("[AutoUpdate] {} is in a shared folder and belongs to another account", program.string());
        return std::string(kStickyFolder);
    }
    // Another installation into this folder holds its lock until its new version has proved itself.
    // The lock is opened without following a link and without waiting (a FIFO opened for reading
    // does not wait with O_NONBLOCK), and must be a regular file.
    const auto lock = linux_install_lock_file(program);
    const int lock_fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (lock_fd < 0) {
        // Saved at once, because entry_kind calls lstat, which may overwrite errno before it is
        // reported and compared below.
        const int error = errno;
        const auto kind = entry_kind(lock);
        if (kind && *kind != "file") {
            install_log()->warn("[AutoUpdate] {} is a {}, not the install lock", lock.string(), *kind);
            return lock.string() + " is a " + *kind + ", not the install lock";
        }
        install_log()->warn("[AutoUpdate] Cannot open the install lock {}: {}", lock.string(), std::strerror(error));
        // The lock is there and this account may not read it (the installer needs no more than that).
        if (kind && error == EACCES) return std::string(kLockNotReadable);
        return std::string(kFolderNotWritable);
    }
    struct stat lock_st{};
    // Looks at the descriptor and not at the path, so the answer is about the very file that was
    // opened, even if the name has been given to something else since.
    if (::fstat(lock_fd, &lock_st) != 0 || !S_ISREG(lock_st.st_mode)) {
        const std::string kind(file_kind_name(lock_st.st_mode));
        ::close(lock_fd);
        install_log()->warn("[AutoUpdate] {} is a {}, not the install lock", lock.string(), kind);
        return lock.string() + " is a " + kind + ", not the install lock";
    }
    // A lock this account made under a stricter umask is opened to the other accounts that install here.
    if (lock_st.st_uid == ::geteuid() && (lock_st.st_mode & 0444) != 0444)
        (void)::fchmod(lock_fd, (lock_st.st_mode & 07777) | 0444);
    // Only EWOULDBLOCK means that somebody else holds the lock; another error, as on a file system
    // without locks, does not stop the installation. If the lock was obtained here, closing the
    // descriptor gives it up, so the installer can take it.
    const bool busy = ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(lock_fd);
    if (busy) {
        install_log()->warn("[AutoUpdate] Another installation holds {}", lock.string());
        return std::string(kInstallAlreadyRunning);
    }
    return std::nullopt;
#endif
}

namespace {

// There is no separate parser: the text counts as a version when compare_versions can order it
// against "0" without throwing. The order itself is not used.
bool is_version(std::string_view text) {
    try {
        (void)compare_versions(text, "0");
        return true;
    } catch (const InvalidVersion&) {
        return false;
    }
}

}  // namespace

// Finds a version in what a program wrote for --version, which may be mixed with warnings. Only
// the first 4096 bytes and 64 lines are looked at. A first pass takes lines that name tovalin or
// hold a single word, and a second pass takes any line. Returns the word as written, without
// surrounding punctuation, or nullopt when nothing fits.
std::optional<std::string> installed_version_from_output(std::string_view output) {
    // Catches a release number with a suffix that is not part of a version. If "1.4.2-somebuild"
    // is not accepted as a whole, group 1 gives "1.4.2". The group needs a separator and a letter
    // or digit after it, and it is tried only after the whole word has failed.
    static const utils::Regex lead(R"(^([vV]?(?:[0-9]+!)?[0-9]+(?:\.[0-9]+)*)[-_+.~][0-9A-Za-z])");
    std::string text(output.substr(0, 4096));
    std::erase(text, '\0');
    std::erase(text, '\r');
    std::vector<std::string_view> lines;
    for (std::string_view rest(text); lines.size() < 64;) {
        const auto end = rest.find('\n');
        // When no newline is left, end is npos and substr takes the whole rest, so a last line
        // without a line end is kept too.
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // Splits at blanks and tabs, with runs of them counted as one. The words are views into text,
    // which outlives both passes.
    const auto words_of = [](std::string_view line) {
        std::vector<std::string_view> words;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            const std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        return words;
    };
    // Given "libfoo 2.0 loaded" and then "Tovalin-R 1.4.2", the first pass skips the first line,
    // which has three words and no program name, and finds 1.4.2 in the second. A single pass over
    // all lines would have answered 2.0.
    for (const bool named_pass : {true, false}) {
        for (const auto line : lines) {
            const auto words = words_of(line);
            if (named_pass && words.size() != 1 && utils::ascii_lower(std::string(line)).find("tovalin") == std::string::npos)
                continue;
            std::optional<std::string> led;
            for (auto word : words) {
                // Punctuation around the word is peeled off one character at a time, so "(1.4.2),"
                // becomes "1.4.2".
                while (!word.empty() && std::string_view("([{'\"").find(word.front()) != std::string_view::npos)
                    word.remove_prefix(1);
                while (!word.empty() && std::string_view(")]}'\",;:.").find(word.back()) != std::string_view::npos)
                    word.remove_suffix(1);
                if (word.empty() || word.size() > 256) continue;
                if (is_version(word)) return std::string(word);
                // Only the first such number of a line is remembered, and it is returned after the
                // whole line was read, so a complete version further along the same line is
                // preferred to it.
                if (!led) {
                    if (const auto m = lead.search(word); m && is_version(m->str(1))) led = m->str(1);
                }
            }
            if (led) return led;
        }
    }
    return std::nullopt;
}

std::string version_unreadable_refusal(const fs::path& program) {
    return "the program in the folder (" + program.string() +
           ") is not the running one and its version could not be read, so it may be newer; restart the "
           "application to run it, or replace it by hand";
}

// Gives the reason when the offer is not above what the folder holds; an equal version is refused
// too, as comparing 1.4.2 with 1.4.2 gives 0. nullopt lets the installation go on.
std::optional<std::string> installed_version_refusal(const std::string& offered, const std::string& installed) {
    try {
        if (compare_versions(offered, installed) <= 0)
            return "version " + installed + " is already installed in the program's folder, and " + offered +
                   " is not newer; restart the application to run " + installed;
    } catch (const InvalidVersion&) {
        // A version the offer cannot be ordered against says nothing about which is newer.
    }
    return std::nullopt;
}

// Builds the Linux script from its template. The names here and the placeholders in
// linux_update.sh form one contract: adding or removing one on a single side makes
// fill_script_template throw. Waits are given as a number of polls together with the length of one
// poll, so the real waiting time depends on both.
std::string linux_update_script(const LinuxScriptValues& v) {
    const auto& t = v.timing;
    const auto path = [](const fs::path& p) { return p.string(); };
    return fill_script_template(load_script_template("linux_update.sh"),
                                {
                                    {"CURRENT_EXE", path(v.current_exe)},
                                    {"NEW_EXE", path(v.new_exe)},
                                    {"EXTRACT_DIR", path(v.extract_dir)},
                                    {"DOWNLOAD_PKG", path(v.download_pkg)},
                                    {"CACHE_META", path(v.cache_meta)},
                                    {"SCRIPT_PATH", path(v.script_path)},
                                    {"APP_PID", std::to_string(v.app_pid)},
                                    {"HEALTH_MARKER", path(v.health_marker)},
                                    {"ROLLBACK_NOTICE", path(v.rollback_notice)},
                                    {"SKIPPED_VERSION", path(v.skipped_version)},
                                    {"INSTALL_NOTICE", path(v.install_notice)},
                                    {"NEW_VERSION", v.version},
                                    {"POLL", t.poll},
                                    {"EXIT_WAIT_POLLS", std::to_string(t.exit_wait_polls)},
                                    {"LOCK_WAIT_POLLS", std::to_string(t.lock_wait_polls)},
                                    {"HEALTH_WAIT_POLLS", std::to_string(t.health_wait_polls)},
                                    {"END_WAIT_POLLS", std::to_string(t.end_wait_polls)},
                                    {"VERSION_WAIT", t.version_wait},
                                    {"SELF_TEST_WAIT", t.self_test_wait},
                                    {"QUERY_LAUNCHER", path(v.query_launcher)},
                                    {"RUNNING_ID", v.running_id},
                                    {"HEALTH_PENDING", path(v.health_pending)},
                                },
                                shell_word);
}

// Names a file by device and inode, for example "2049:77". The identity stays with the file when
// it is renamed, and differs for another file existing at the same time under the old name. Links
// are followed. An empty result means unknown, so callers must rule it out before they compare two
// of them.
std::string file_identity(const fs::path& path) {
#ifdef _WIN32
    (void)path;
    return {};
#else
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
#endif
}

namespace {

// A mountinfo field with the kernel's octal escapes (\040 for a blank, \011, \012, \134) undone.
std::string unescape_mount_field(std::string_view field) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    std::size_t i = 0;
    while (i < field.size()) {
        // An escape is a backslash with three octal digits, and the size test keeps the look-ahead
        // inside the field. Anything shorter is copied as it is. \040 gives 0 * 64 + 4 * 8 + 0 =
        // 32, a blank. The result is not read again, so \134040 becomes the text \040 and not a
        // blank.
        if (field[i] == '\\' && field.size() - i >= 4 && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 4;
        } else {
            out.push_back(field[i]);
            ++i;
        }
    }
    return out;
}

// Accepts the text only when all of it is a number: from_chars stops at the first other character,
// so the end pointer is compared as well. "8x", an empty text, a sign and a number too large for
// the type give nullopt.
std::optional<unsigned long long> parse_number(std::string_view text) {
    unsigned long long value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Reads the text of a mountinfo table line by line and keeps the order of the lines, on which
// linux_program_to_replace relies to pick the last mount at a path. Lines that do not have the
// expected form are skipped, so one odd entry does not lose the others.
std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> mounts;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        // The limit covers a last line without a newline, where end + 1 would lie past the end of
        // the text.
        text.remove_prefix(std::min(end + 1, text.size()));
        std::vector<std::string_view> fields;
        for (std::size_t i = 0; i < line.size();) {
            const auto next = std::min(line.find(' ', i), line.size());
            if (next > i) fields.push_back(line.substr(i, next - i));
            i = next + 1;
        }
        // id, parent, major:minor, root, mount point, options, optional fields..., "-", type, source, options
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // The number of optional fields varies, so what follows is found from the "-" and not by a
        // fixed index. In "41 28 0:52 / /tmp/app ro - fuse.x /home/u/a.AppImage ro" there are 10
        // fields and the dash is at index 6, which gives device 0:52, mount point /tmp/app and the
        // source /home/u/a.AppImage.
        if (fields.size() < 10 || dash - fields.begin() < 6 || fields.end() - dash < 3) continue;
        const auto colon = fields[2].find(':');
        if (colon == std::string_view::npos) continue;
        const auto high = parse_number(fields[2].substr(0, colon)), low = parse_number(fields[2].substr(colon + 1));
        if (!high || !low) continue;
        MountEntry entry;
        entry.dev_major = *high;
        entry.dev_minor = *low;
        entry.mount_point = unescape_mount_field(fields[4]);
        entry.fs_type = unescape_mount_field(*(dash + 1));
        entry.source = unescape_mount_field(*(dash + 2));
        mounts.push_back(std::move(entry));
    }
    return mounts;
}

#ifndef _WIN32
namespace {

// The file a mount is made from: its source when that is a file, or the backing file of the loop
// device it names; empty when it is neither.
fs::path mount_source_file(const std::string& source) {
    // A source that is not an absolute path, such as "tmpfs", is only a label and must not be
    // looked up relative to the current folder.
    if (source.empty() || source.front() != '/') return {};
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0) return {};
    if (S_ISREG(st.st_mode)) return source;
    if (S_ISBLK(st.st_mode)) {
        // Uses st_rdev, the number of the device itself, not st_dev, the device its node is stored
        // on. For loop device 7:3 the path is /sys/dev/block/7:3/loop/backing_file. Other block
        // devices have no such file, so reading fails and the result is empty.
        const fs::path backing = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                                 std::to_string(minor(st.st_rdev)) + "/loop/backing_file";
        std::string error;
        if (const auto text = utils::read_untrusted_file(backing, 8192, &error)) {
            const auto name = utils::trim(*text);
            if (!name.empty()) return fs::path(std::string(name));
        }
    }
    return {};
}

// Compares device and inode, so two spellings of a path or a link to the file still agree. Testing
// one side for a regular file is enough, as both are the same inode when the rest holds. An empty
// path equals nothing.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa{}, sb{};
    return !a.empty() && !b.empty() && ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
           S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace
#endif

// Decides which file the update replaces. Inside an AppImage the executable lies in a mount, so
// the AppImage file must be replaced instead. APPDIR and APPIMAGE are inherited by child
// processes, though, and may belong to another program, so they count only when the executable,
// the mount and the file prove to belong together. Otherwise the name used to start the program is
// preferred, then the executable itself.
fs::path linux_program_to_replace(const fs::path& executable, const fs::path& invoked,
                                  const std::map<std::string, std::string>& env, std::string_view mountinfo) {
    if (executable.empty()) throw std::runtime_error("the running program's file cannot be found");
    const auto variable = [&](const char* name) {
        const auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    };
    std::error_code ec;
    const std::string appdir = variable("APPDIR"), appimage = variable("APPIMAGE");
#ifndef _WIN32
    if (!appdir.empty() || !appimage.empty()) {
        std::string why;
        // With an error code, canonical returns an empty path when APPDIR does not exist, and that
        // is tested below. Links are resolved so that the path can be compared with the mount
        // table.
        const auto mount_point = appdir.empty() ? fs::path() : fs::canonical(appdir, ec);
        const MountEntry* mount = nullptr;
        // Kept in a variable of its own because mount points into it.
        const auto mounts = parse_mountinfo(mountinfo);
        for (const auto& entry : mounts)
            if (!mount_point.empty() && entry.mount_point == mount_point.string()) mount = &entry;  // the last one shows
        struct stat running{};
        if (appdir.empty()) {
            why = "APPDIR is not set";
        } else if (mount_point.empty()) {
            why = "APPDIR " + appdir + " does not exist";
        } else if (!mount || mount_point == "/") {
            // An APPDIR that is an ordinary folder has no entry in the mount table. The root is
            // excluded because every absolute path lies below it.
            why = "APPDIR " + appdir + " is not a mount point of its own";
        } else if (!executable.string().starts_with(mount_point.string() + "/") ||
                   ::stat(executable.c_str(), &running) != 0 || major(running.st_dev) != mount->dev_major ||
                   minor(running.st_dev) != mount->dev_minor) {
            // Two things were compared: the path, with a trailing slash so that /tmp/app does not
            // match /tmp/app2, and the device number, which differs when another file system is
            // mounted further down on the way to the executable.
            why = "the program does not run from the mount at " + mount_point.string();
        } else if (appimage.empty() || !fs::is_regular_file(appimage, ec)) {
            // This one throws where the other cases fall through: the program does run from the
            // mount, so going on would name a file inside the image as the one to replace.
            throw std::runtime_error("the program runs from inside an AppImage whose file is not known (APPIMAGE "
                                     "does not name one)");
        } else if (!same_file(mount_source_file(mount->source), appimage)) {
            why = "the mount at " + mount_point.string() + " is made from " + mount->source + ", not from " + appimage;
        } else {
            // The running program is inside this AppImage's own mount: the AppImage file is what is replaced.
            return fs::path(appimage);
        }
        install_log()->warn("[AutoUpdate] APPIMAGE={} APPDIR={} are not this program's ({}): {}; they are ignored",
                            appimage, appdir, executable.string(), why);
    }
#else
    (void)mountinfo;
#endif
    // equivalent follows links, so when the program was started through a link to the executable,
    // the path of that link is returned and is what gets replaced. An error in the comparison
    // falls back to the executable.
    if (!invoked.empty() && fs::equivalent(invoked, executable, ec) && !ec) return invoked;
    return executable;
}

// Puts a wrapper in front of a program that is to be asked something, so that processes it leaves
// behind are bounded too. bwrap is preferred, then the packaged launcher; with neither, the
// command stays as it is. With the launcher /r/l, {"/opt/t", "--version"} becomes {"/r/l", "--",
// "/opt/t", "--version"}.
std::vector<std::string> bounded_query_argv(std::vector<std::string> argv, const fs::path& bwrap, const fs::path& launcher) {
    std::vector<std::string> prefix;
    // When a PID namespace ends, the kernel kills what is left in it. The whole root is bound with
    // its devices, so the program sees the same files as without the wrapper, and "--" keeps its
    // arguments from being read as options of bwrap.
    if (!bwrap.empty()) prefix = {bwrap.string(), "--unshare-pid", "--die-with-parent", "--dev-bind", "/", "/", "--"};
    else if (!launcher.empty()) prefix = {launcher.string(), "--"};
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    return argv;
}

fs::path packaged_query_launcher() {
    std::error_code ec;
    const fs::path launcher = utils::resources_dir() / "bin" / "tovalin-launch";
    // An empty path stands for no usable launcher, and bounded_query_argv then leaves it out.
    // Being there is not enough: this account must be allowed to execute it.
    return fs::is_regular_file(launcher, ec) && ::access(launcher.c_str(), X_OK) == 0 ? launcher : fs::path();
}

// ---- macOS ------------------------------------------------------------------------------------------

std::string macos_update_script(const MacScriptValues& v) {
    const auto& t = v.timing;
    const auto path = [](const fs::path& p) { return p.string(); };
    // As with the Linux script, the names must match the placeholders of macos_update.sh exactly,
    // or filling it throws. The property list tool is passed in as a value and not fixed in the
    // template.
    return fill_script_template(load_script_template("macos_update.sh"),
                                {
                                    {"CURRENT_APP", path(v.current_app)},
                                    {"BACKUP_APP", path(v.backup_app)},
                                    {"NEW_APP", path(v.new_app)},
                                    {"EXTRACT_DIR", path(v.extract_dir)},
                                    {"DOWNLOAD_PKG", path(v.download_pkg)},
                                    {"CACHE_META", path(v.cache_meta)},
                                    {"SCRIPT_PATH", path(v.script_path)},
                                    {"LOG_PATH", path(v.log_path)},
                                    {"PLIST_BUDDY", v.plist_buddy},
                                    {"APP_PID", std::to_string(v.app_pid)},
                                    {"POLL", t.poll},
                                    {"EXIT_WAIT_POLLS", std::to_string(t.exit_wait_polls)},
                                    {"START_WAIT_POLLS", std::to_string(t.start_wait_polls)},
                                    {"SETTLE", t.settle},
                                },
                                shell_word);
}

// ---- Windows ----------------------------------------------------------------------------------------

std::string windows_set_line(std::string_view name, std::string_view value) {
    // The quotes enclose name and value together, as in set "APP_DIR=C:\My App", so cmd does not
    // make them part of the value. cmd_value refuses a quote inside the value, which would break
    // this form.
    return "set \"" + std::string(name) + "=" + cmd_value(value) + "\"";
}

// cmd_value adds no quoting; it lets a value through unchanged or throws. Line ends are converted
// after filling, so they come out the same in all of the script.
std::string windows_archive_script(const WindowsArchiveScriptValues& v) {
    return with_crlf(fill_script_template(load_script_template("windows_update_archive.bat"),
                                          {
                                              {"APP_DIR", v.app_dir},
                                              {"BACKUP_DIR", v.backup_dir},
                                              {"NEW_APP_DIR", v.new_app_dir},
                                              {"EXTRACT_DIR", v.extract_dir},
                                              {"DOWNLOAD_PKG", v.download_pkg},
                                              {"CACHE_META", v.cache_meta},
                                              {"SCRIPT_PATH", v.script_path},
                                              {"EXE_NAME", v.exe_name},
                                          },
                                          cmd_value));
}

// Throws for a path cmd would misread. _install_windows builds this text before it moves the
// package for that reason.
std::string windows_exe_script(const WindowsExeScriptValues& v) {
    return with_crlf(fill_script_template(load_script_template("windows_update_exe.bat"),
                                          {
                                              {"CURRENT_EXE", v.current_exe},
                                              {"BACKUP_EXE", v.backup_exe},
                                              {"NEW_EXE", v.new_exe},
                                              {"CACHE_META", v.cache_meta},
                                              {"SCRIPT_PATH", v.script_path},
                                          },
                                          cmd_value));
}

// ---- bundles and helpers ----------------------------------------------------------------------------

bool validate_macos_app_bundle(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return false;
    // The folder of executables is what marks a bundle here; the name ending is tested by
    // find_macos_app_bundle.
    const auto macos = path / "Contents" / "MacOS";
    if (!fs::is_directory(macos, ec)) return false;
    // Unpacking can lose the execute bits, without which the new app would not start. Bits are
    // only added: a file with 0644 becomes 0755 and extra bits are kept. A failure here does not
    // change the answer.
    for (const auto& entry : fs::directory_iterator(macos, ec)) {
        std::error_code ignored;
        if (entry.is_regular_file(ignored))
            fs::permissions(entry.path(), fs::perms(0755), fs::perm_options::add, ignored);
    }
    return true;
}

// Looks at all entries of a folder before going into its subfolders, so a bundle near the top is
// preferred to one nested below a sibling. A folder that cannot be read gives no entries and so no
// bundle.
std::optional<fs::path> find_macos_app_bundle(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry.path());
    // The order in which a file system lists entries is not defined; sorting makes the choice the
    // same each time when a package holds several bundles.
    std::sort(entries.begin(), entries.end());
    std::vector<fs::path> subfolders;
    for (const auto& p : entries) {
        const auto name = p.filename().string();
        if (name == "__MACOSX") continue;
        // Links are not followed, so the search cannot run in a circle or leave the unpacked
        // folder.
        if (fs::is_symlink(p, ec)) continue;
        // A folder named .app that fails the check is not given up: it is then searched like any
        // other subfolder. The check also sets the execute bits of the bundle found.
        if (name.ends_with(".app") && validate_macos_app_bundle(p)) return p;
        if (fs::is_directory(p, ec)) subfolders.push_back(p);
    }
    for (const auto& sub : subfolders)
        if (auto found = find_macos_app_bundle(sub)) return found;
    return std::nullopt;
}

// Tries the helpers in order of preference on the given PATH value. It returns a name in any case,
// so the caller can build its command; when none was found, a missing pkexec shows up at the
// launch.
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

// Told to the user as the error text: macOS runs the app from an isolated App Translocation path
// where it cannot be updated in place, so it has to be moved to /Applications or ~/Applications
// and opened again from there first.
constexpr std::string_view kTranslocatedInstall =
    "macOS 已将当前应用放在 App Translocation 隔离路径中运行，无法执行原地更新。请先将 Tovalin-R.app 移动到 "
    "/Applications 或 ~/Applications，并从新位置重新打开一次后再更新。";

void write_script(const fs::path& path, const std::string& text) {
    {
        // Binary mode keeps the line ends as built; on Windows text mode would turn each "\r\n"
        // into "\r\r\n". The inner block closes the file before its permissions are set and before
        // a shell reads it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        // Buffered data may fail to reach the disk only now, for instance when it is full, so the
        // state is tested after the flush. A script cut short must not be launched.
        out.flush();
        if (!out) throw std::runtime_error("Cannot write installer script: " + path.string());
    }
    fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
}

// Only the text is lowered, so the words must be given in lower case.
bool contains_any_lower(std::string text, std::initializer_list<std::string_view> words) {
    text = utils::ascii_lower(text);
    for (auto w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

// A number of seconds given as text (the scripts' form) as a time-out; `fallback` when it is not one.
std::chrono::milliseconds seconds_of(const std::string& text, double fallback) {
    // stod reads a leading number and ignores what follows, so "1.5" gives 1500 ms and "10s" gives
    // 10000 ms. Text without a number, or with one out of range, throws and leaves the fallback in
    // place.
    double seconds = fallback;
    try {
        seconds = std::stod(text);
    } catch (const std::exception&) {
    }
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

bool is_tar_gz(const std::string& lower_name) {
    return lower_name.ends_with(".tar.gz") || lower_name.ends_with(".tgz");
}

// Turns a failed ZIP extraction into CorruptPackageError, for which install_update deletes the
// download. The TAR.GZ branches call safe_extract directly; their ArchiveError has a handler of
// its own that keeps the package.
void extract_zip_or_clear(const fs::path& package, const fs::path& destination, bool unknown_type) {
    try {
        utils::safe_extract(package, destination, utils::ArchiveFormat::zip);
    } catch (const utils::ArchiveError& e) {
        // The format was only guessed in this case, so the message names the package and not a ZIP
        // error that may mean nothing to the user.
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
    // The view points into env, which lives until the search has returned. A missing PATH is
    // passed as an empty one.
    return find_graphical_privilege_helper(it == env.end() ? std::string_view{} : std::string_view(it->second));
}

#ifndef _WIN32
namespace {

// "<device>:<inode>" of the entry itself (a link is not followed) when it is a regular file; empty
// otherwise.
std::string entry_identity(const fs::path& path) {
    // Unlike file_identity, this does not follow links: a link put in place of a recorded file
    // gives an empty identity and so is not taken for that file.
    struct stat st{};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// The guard before each delete or rename of a recorded file. An empty recorded identity matches
// nothing, not even a missing file whose identity is empty as well, so a blank field in the record
// cannot lead to a change on disk.
bool is_recorded(const fs::path& path, const std::string& id) { return !id.empty() && entry_identity(path) == id; }

}  // namespace
#endif

namespace {

// The first line of a small record file, trimmed; empty when there is none.
std::string record_first_line(const fs::path& file) {
    std::string error;
    const auto text = utils::read_untrusted_file(file, 4096, &error);
    if (!text) return {};
    const std::string_view view(*text);
    // Without a newline the whole text is the first line. A missing, an unreadable and a blank
    // file all come out as an empty string.
    return std::string(utils::trim(view.substr(0, std::min(view.find('\n'), view.size()))));
}

}  // namespace

// Cleans up after a version that has proved itself. The pending record goes last: if the process
// stops in between, the record is still there and the next call finds the case again. Repeating
// the steps does no harm, since removals of missing files are tolerated.
void AutoUpdateManager::finish_confirmed_install(const std::string& version) {
    std::error_code ec;
    fs::remove(health_marker_file(), ec);
    // The installer's own clean-up never ran: the package, its cache record and the unpacked files of
    // the version now installed are of no more use.
    if (cache_ && cache_->version == version) clear_cache();
    // The version becomes part of paths that are deleted, one of them with all its contents, so
    // only a text that passed this check may be put in.
    if (is_safe_version_text(version)) {
        fs::remove_all(temp_dir_ / ("extract_" + version), ec);
        fs::remove(temp_dir_ / ("update_" + version + ".sh"), ec);
    }
    fs::remove(health_pending_file(), ec);
}

// Notes that a version did not prove itself: its download goes, a notice for the user is written,
// and the version is marked as skipped. Both files must be written; otherwise the same facts are
// held in memory for this process.
void AutoUpdateManager::record_cut_off_rollback(const std::string& version) {
    if (cache_ && cache_->version == version) clear_cache();
    std::string write_error;
    // The installer may have written the notice before it was stopped: it is told once either way.
    const bool told = record_first_line(rollback_notice_file()) == version;
    // The first group is true when the notice already stands or can be written, and only then is
    // the skip mark tried. On failure write_error holds the message of the write that failed.
    const bool written =
        (told || utils::write_private_atomic(rollback_notice_file(), version + "\ninterrupted\n", &write_error)) &&
        utils::write_private_atomic(skipped_version_file(), version + "\n", &write_error);
    if (!written) {
        // A full disk: this process tells it all the same, and the version is not offered again in it.
        install_log()->error("[AutoUpdate] Cannot record the rollback of {}: {}", version, write_error);
        // The notice may have been written and only the skip mark have failed. It is removed so
        // that the user is not told twice, once from memory and once from the file.
        std::error_code ec;
        fs::remove(rollback_notice_file(), ec);
        unwritten_notice_ = InstallNotice{version, "", "", true};
        unwritten_skip_ = version;
    }
}

// Settles an installation whose installer stopped before its end. It reads the pending record,
// makes sure that no installer still holds the lock, then compares the files on disk with the
// recorded identities to finish the swap, undo it or drop its remains. The record is deleted once
// the case is settled. It stays while an installer may still run, while this start is the new
// version's trial, and when a rename failed, so the case is looked at again.
void AutoUpdateManager::finish_cut_off_health_check() {
#ifndef _WIN32
    const fs::path pending = health_pending_file();
    std::error_code ec;
    // Looks at the entry itself, so a link with no target counts as present and is dropped below
    // as unreadable; a plain exists would pass over it.
    if (!fs::exists(fs::symlink_status(pending, ec))) return;
    std::string error;
    const auto text = utils::read_untrusted_file(pending, 8192, &error);
    std::vector<std::string> lines;
    if (text) {
        std::string_view rest(*text);
        // Six lines are the longest form; anything after them is not read.
        while (!rest.empty() && lines.size() < 6) {
            const auto end = std::min(rest.find('\n'), rest.size());
            lines.emplace_back(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    }
    // Two forms: this installer's (the new version runs from a staged copy and takes the program's name
    // once it confirmed: version, program, staged copy, identities of the program it replaces and of the
    // copy, state) and that of earlier installers (the new version took the name first and the backup
    // was the way back: version, program, backup, identities of the backup and of the new program).
    const bool staged_form = lines.size() == 6 && (lines[5] == "staging" || lines[5] == "checking" || lines[5] == "confirmed");
    // Paths must be absolute, since they are renamed and deleted and the current folder may differ
    // at each start. The staged form may leave its copy's path empty. A record that fails is
    // removed, or it would be reported at each start.
    if (lines.size() < 5 || !is_safe_version_text(lines[0]) || lines[1].empty() || lines[1].front() != '/' ||
        (!staged_form && (lines[2].empty() || lines[2].front() != '/')) ||
        (staged_form && !lines[2].empty() && lines[2].front() != '/')) {
        install_log()->warn("[AutoUpdate] Dropping an unreadable health-check record {}", pending.string());
        fs::remove(pending, ec);
        return;
    }
    const std::string& version = lines[0];
    const fs::path program = lines[1];
    // The installer holds the lock for as long as it runs: while it does, the check is still its own.
    const auto lock = linux_install_lock_file(program);
    // Opened without O_CREAT: if there is no lock file, no installer can hold it, and the work
    // goes on with fd = -1. The flags keep a link from being followed and a FIFO from blocking.
    const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat lock_st{};
    // The tests run from left to right, so the lock is tried only on a regular file. Any failure
    // counts as an installer still at work: waiting for the next start costs little, while acting
    // beside a live installer could undo its work.
    if (fd >= 0 && (::fstat(fd, &lock_st) != 0 || !S_ISREG(lock_st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0)) {
        ::close(fd);
        install_log()->info("[AutoUpdate] The installation of {} is still running", version);
        return;
    }
    // Anything but a missing file leaves open whether an installer is running, so nothing is
    // touched and the record stays.
    if (fd < 0 && errno != ENOENT) {
        install_log()->warn("[AutoUpdate] Cannot look at the install lock {}: {}", lock.string(), std::strerror(errno));
        return;
    }
    // Holds the lock until the function returns by any path, so that no installer starts in this
    // folder while files are being renamed or deleted. Closing the descriptor gives up the lock;
    // with -1 there is nothing to close.
    struct LockRelease {
        int fd;
        ~LockRelease() {
            if (fd >= 0) ::close(fd);
        }
    } release{fd};
    const fs::path marker = health_marker_file();
    // In the staged form the marker counts only when it names this very version; a marker left by
    // another one proves nothing. The earlier form further down asks only whether the marker
    // exists.
    const bool marker_confirms = record_first_line(marker) == version;
    const auto running_identity =
        file_identity(platform_.running_file.empty() ? platform_.executable : platform_.running_file);

    if (staged_form) {
        const fs::path staged = lines[2];
        const std::string &old_id = lines[3], &new_id = lines[4], &state = lines[5];
        // Deletes the staged copy only while it is still the recorded file; anything else that has
        // taken its name is left alone.
        const auto drop_staged = [&] {
            if (is_recorded(staged, new_id)) ::unlink(staged.c_str());
        };
        // The new file already has the program's name, so the rename was done and just the
        // clean-up is missing. This comes before the state is looked at, because the state may not
        // have been updated after the rename.
        if (is_recorded(program, new_id)) {
            install_log()->info("[AutoUpdate] Version {} confirmed its start after its installer stopped", version);
            finish_confirmed_install(version);
            return;
        }
        if (state == "staging") {
            // Stopped before the new version ran: the program's name kept the old one.
            install_log()->warn("[AutoUpdate] The installation of {} stopped before its new version ran", version);
            drop_staged();
            std::string write_error;
            if (!utils::write_private_atomic(install_notice_file(), version + "\nunknown\n", &write_error)) {
                install_log()->error("[AutoUpdate] Cannot record the stopped installation: {}", write_error);
                // The notice could not be saved, so it is held in memory for this process.
                unwritten_notice_ = InstallNotice{version, "unknown", "", false};
            }
            fs::remove(pending, ec);
            return;
        }
        // Either sign is enough: the marker may have been written after the installer stopped, and
        // the state may say so when the marker is already gone.
        const bool confirmed = marker_confirms || state == "confirmed";
        // This very start is the one the new version was given to prove itself: it confirms later.
        if (!confirmed && platform_.started_by_installer && !new_id.empty() && running_identity == new_id) return;
        // An empty old identity means that no program stood there when the installation began, so
        // there must still be nothing. Otherwise the file must be the one recorded. This keeps the
        // rename below from overwriting something that was put there later.
        const bool program_unchanged = old_id.empty() ? !fs::exists(fs::symlink_status(program, ec)) : is_recorded(program, old_id);
        // All three must hold: the new version proved itself, its copy is still the recorded file,
        // and the program's name has not changed hands. The rename then replaces the program in
        // one step, so at no moment is the name empty.
        if (confirmed && is_recorded(staged, new_id) && program_unchanged) {
            // It proved itself and only its rename was cut off: the record above is the way back.
            if (::rename(staged.c_str(), program.c_str()) != 0) {
                install_log()->error("[AutoUpdate] Cannot put {} in place of {}: {}", staged.string(), program.string(),
                                     std::strerror(errno));
                return;  // tried again at the next start
            }
            install_log()->info("[AutoUpdate] Version {} confirmed its start after its installer stopped; it now holds {} "
                                "and runs from the next start",
                                version, program.string());
            finish_confirmed_install(version);
            return;
        }
        // From here on the staged copy is of no use. The three cases below differ in what they
        // say, and in that only an unconfirmed version is recorded as rolled back.
        drop_staged();
        if (!program_unchanged) {
            install_log()->warn("[AutoUpdate] The installation of {} was cut off and {} holds another program now",
                                version, program.string());
        } else if (confirmed) {
            install_log()->warn("[AutoUpdate] Version {} confirmed its start but its copy is gone; {} keeps the previous "
                                "version",
                                version, program.string());
        } else {
            install_log()->warn("[AutoUpdate] The health check of {} was cut off; {} kept the previous version", version,
                                program.string());
            // The new version had its chance and did not confirm, so the user is told and it is
            // marked as skipped. In the other two cases nothing speaks against the version itself.
            record_cut_off_rollback(version);
        }
        fs::remove(marker, ec);
        fs::remove(pending, ec);
        return;
    }

    // The earlier form, where the new program already has the program's name and the backup is the
    // old one. Going back therefore means a rename, while in the staged form it means just
    // deleting the copy.
    const fs::path backup = lines[2];
    const std::string &backup_id = lines[3], new_id = lines[4];
    // Removes the ".kept" file beside the backup, but only if it is a regular file of this
    // account. The path is built from the record, so what stands there is checked before it is
    // deleted.
    const auto drop_mark = [&] {
        const fs::path mark = backup.string() + ".kept";
        struct stat st{};
        if (::lstat(mark.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(mark.c_str());
    };
    if (fs::exists(marker, ec)) {
        install_log()->info("[AutoUpdate] Version {} confirmed its start after its installer stopped; its backup goes",
                            version);
        if (is_recorded(backup, backup_id)) ::unlink(backup.c_str());
        drop_mark();
        finish_confirmed_install(version);
        return;
    }
    // This very start is the one the new version was given to prove itself: it confirms later.
    if (platform_.started_by_installer && running_identity == new_id) return;
    if (!is_recorded(program, new_id)) {
        // Another version or installation has taken the program's name since: only our backup goes.
        install_log()->warn("[AutoUpdate] The health check of {} was cut off and {} holds another program now",
                            version, program.string());
        if (is_recorded(backup, backup_id)) ::unlink(backup.c_str());
        drop_mark();
        fs::remove(pending, ec);
        return;
    }
    // Without the recorded backup there is no way back, so the program in place stays and only the
    // record goes.
    if (!is_recorded(backup, backup_id)) {
        install_log()->warn("[AutoUpdate] The health check of {} was cut off and its backup {} is gone", version,
                            backup.string());
        fs::remove(pending, ec);
        return;
    }
    // Reached only when both files are the recorded ones and the new version did not confirm. One
    // rename puts the old program back and removes the new one, with no moment in which the name
    // is empty.
    if (::rename(backup.c_str(), program.c_str()) != 0) {
        install_log()->error("[AutoUpdate] Cannot put back {} over {}: {}", backup.string(), program.string(),
                             std::strerror(errno));
        return;  // tried again at the next start
    }
    drop_mark();
    install_log()->warn("[AutoUpdate] The health check of {} was cut off; the previous version was put back", version);
    record_cut_off_rollback(version);
    fs::remove(pending, ec);
#endif
}

// Runs one installation and returns true only when an installer was launched; on_complete is
// called just before that. Each failure ends with false, a message to the user and, once the
// installation has begun, installing_ cleared and the status ERROR. Exceptions of the platform
// method are sorted by type to decide what happens to the download.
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
    finish_cut_off_health_check();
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
    // When an offer is known the package must be exactly that release, and this is tested first.
    // Otherwise version_refusal compares it with the running version.
    if (current_update_ && current_update_->version != version) {
        refused = "the package is version " + version + ", the offer " + current_update_->version;
    } else {
        refused = version_refusal(version, running);
    }
    if (refused) {
        install_log()->error("[AutoUpdate] Install refused: {}", *refused);
        // A package refused for its version will not become acceptable later, so it is removed and
        // not found as a finished download again.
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
    // Nothing of the package has been unpacked or run yet. A package that fails is deleted, so the
    // next attempt has to download it anew.
    if (!check.ok) {
        install_log()->error("[AutoUpdate] Install failed: Verification failed ({})", check.reason);
        clear_cache();
        installing_ = false;
        _set_status(UpdateStatus::ERROR);
        _notify_error("Install failed: Verification failed");
        co_return false;
    }

    std::string error;
    // Set by the handlers that blame the package itself. The common end after the try block then
    // deletes the download; otherwise it stays for another attempt.
    bool clear = false;
    try {
        bool launched = false;
        if (platform_.system == "darwin") launched = co_await _install_macos(package, version);
        else if (platform_.system == "windows") launched = co_await _install_windows(package, version);
        else if (platform_.system == "linux") launched = co_await _install_linux(package, version);
        else throw std::runtime_error("Unsupported: " + platform_.system);
        // installing_ stays set on this path: the detached installer is at work now, and a second
        // call has to be refused until the application ends.
        if (launched) {
            install_log()->info("[AutoUpdate] Installer script launched successfully for {}; final replacement/cleanup "
                           "will be handled by the script",
                           version);
            if (on_complete) on_complete();
            co_return true;
        }
        error = "Installer was not launched";
    } catch (const CorruptPackageError& e) {
        // The handlers of specific types stand before the one for runtime_error because the first
        // that matches is taken; in a later place a type derived from it would not be reached.
        error = e.what();
        clear = true;
    } catch (const NewProgramRefusedError& e) {
        // The package stays where it is for the user; its cache record goes, so that it is not offered
        // as a finished download again.
        install_log()->error("[AutoUpdate] Install failed: {}", e.what());
        installing_ = false;
        std::error_code ec;
        fs::remove(cache_metadata_file(), ec);
        cache_.reset();
        _set_status(UpdateStatus::ERROR);
        _notify_error("Install failed: " + std::string(e.what()));
        co_return false;
    } catch (const NotNewerThanInstalledError& e) {
        // The program in the folder needs no package: the next start runs it.
        install_log()->error("[AutoUpdate] Install failed: {}", e.what());
        installing_ = false;
        clear_cache();
        _set_status(UpdateStatus::ERROR);
        _notify_error("Install failed: " + std::string(e.what()));
        co_return false;
    } catch (const utils::ArchiveError& e) {
        error = e.what();  // a refused member: the package is kept for inspection
    } catch (const std::runtime_error& e) {
        error = e.what();
        // Here just the text tells whether the archive was to blame. "Cannot extract update
        // package" holds "extract", so the download goes; "Executable not found in update package"
        // holds none of the words, so it stays.
        clear = contains_any_lower(error, {"zip", "extract", "corrupt"});
    } catch (const std::exception& e) {
        error = e.what();
    }
    install_log()->error("[AutoUpdate] Install failed: {}", error);
    // Cleared so that the user can try again.
    installing_ = false;
    if (clear) {
        clear_cache();
        install_log()->info("[AutoUpdate] Cleared corrupted cache after archive error");
    }
    _set_status(UpdateStatus::ERROR);
    _notify_error("Install failed: " + error);
    co_return false;
}

asio::awaitable<std::vector<std::string>> AutoUpdateManager::query_argv(std::vector<std::string> argv) {
    // bwrap_ has three states: no value means not tried yet, an empty path means tried and not
    // usable, and a path means usable. The trial runs at most once, unless it is cancelled.
    if (!bwrap_) {
        // Found on the application's own PATH: the query's environment is the installer's, which may
        // not name it.
        bwrap_ = fs::path();
        if (const auto found = skill::find_program("bwrap")) {
            // Finding the file does not show that it works, since a system may forbid new
            // namespaces. So a shell that does nothing is run with the same options as a real
            // query, and only exit code 0 counts.
            skill::ProcessSpec probe;
            probe.argv = {found->string(), "--unshare-pid", "--die-with-parent", "--dev-bind", "/", "/", "--", "/bin/sh", "-c", ":"};
            probe.timeout = std::chrono::seconds(10);
            try {
                if ((co_await skill::run_process(std::move(probe))).exit_code == 0) bwrap_ = *found;
            } catch (const boost::system::system_error&) {
                // Back to not tried: the empty path set above would otherwise be remembered as not
                // usable, although the trial was only cancelled.
                bwrap_.reset();
                throw;  // the caller's cancel
            } catch (const std::exception&) {
            }
        }
        if (bwrap_->empty())
            install_log()->warn("[AutoUpdate] bubblewrap cannot make a PID namespace here; queries of a program run "
                                "under the launcher's subreaper");
    }
    co_return bounded_query_argv(std::move(argv), *bwrap_, packaged_query_launcher());
}

// Prepares one question to a program: the wrapped command, the environment, and limits on output
// and time. The parameters are taken by value because the coroutine can suspend, and references
// could outlive what they refer to.
asio::awaitable<skill::ProcessSpec> AutoUpdateManager::query_spec(fs::path program, std::string argument,
                                                                   std::map<std::string, std::string> env) {
    // Worked out before the argument is moved into the list on the next line, after which it must
    // not be read.
    const bool self_test = argument == "--self-test";
    std::vector<std::string> argv{program.string(), std::move(argument)};
    skill::ProcessSpec spec;
    spec.argv = co_await query_argv(std::move(argv));
    spec.env = std::move(env);
    // The answer is read from its first 4 KiB; a failing start check's last words go to the log.
    spec.capture_head = 4096;
    spec.capture_tail = self_test ? 4096 : 0;
    // The limits come from the same timing texts that fill the Linux script, so both wait equally
    // long. The numbers 30 and 10 apply when the text is not a number.
    spec.timeout = self_test ? seconds_of(script_timing_.self_test_wait, 30) : seconds_of(script_timing_.version_wait, 10);
    co_return spec;
}

// Lets the unpacked program prove itself: it must tell its version, the version must be that of
// the package, and its start check must end with exit code 0. Returns the reason of the first
// failure, or nullopt when all three pass. The program file must be executable before the call.
asio::awaitable<std::optional<std::string>> AutoUpdateManager::new_program_refusal(
    fs::path program, std::string version, std::map<std::string, std::string> env) {
    // The environment is copied here because the start check below needs it again; there it is
    // moved.
    auto ask = co_await query_spec(program, "--version", env);
    std::optional<std::string> told;
    try {
        told = installed_version_from_output((co_await skill::run_process(std::move(ask))).out);
    } catch (const boost::system::system_error&) {
        // A system_error is passed on as the caller's cancel, and must not be taken for a fault of
        // the program. Other exceptions leave told empty, which the next test turns into a
        // refusal.
        throw;
    } catch (const std::exception& e) {
        install_log()->warn("[AutoUpdate] Cannot ask the new program for its version: {}", e.what());
    }
    std::optional<std::string> refusal;
    if (!told) {
        refusal = std::string("the new program in the package did not tell its version");
        co_return refusal;
    }
    bool same = false;
    try {
        // Compared as versions and not as text, so two spellings that compare_versions ranks equal
        // agree. If one of them cannot be read, same stays false and the program is refused.
        same = compare_versions(*told, version) == 0;
    } catch (const InvalidVersion&) {
    }
    if (!same) {
        refusal = "the new program in the package says it is version " + *told + ", but the package is signed as version " +
                  version;
        co_return refusal;
    }
    auto check = co_await query_spec(program, "--self-test", std::move(env));
    try {
        const auto result = co_await skill::run_process(std::move(check));
        // refusal has no value yet at this point, which means accepted.
        if (result.exit_code == 0) co_return refusal;
        install_log()->warn("[AutoUpdate] The new program's start check failed (status {}, signal {}{}): {}",
                            result.exit_code, result.term_signal, result.timed_out ? ", timed out" : "",
                            utils::trim(result.err));
    } catch (const boost::system::system_error&) {
        throw;
    } catch (const std::exception& e) {
        install_log()->warn("[AutoUpdate] Cannot run the new program's start check: {}", e.what());
    }
    // Reached when the check ended with another exit code, was stopped by a signal, ran out of
    // time or could not be started. The details are in the log; the user gets this one sentence.
    refusal = "the new program in the package (version " + version + ") did not pass its start check";
    co_return refusal;
}

// Asks the program already in the folder for its version. nullopt covers a name that is not a
// regular file, a program that cannot be run and one whose output holds no version. _install_linux
// takes that as a reason to stop, since the program could be newer than the offer.
asio::awaitable<std::optional<std::string>> AutoUpdateManager::installed_program_version(
    fs::path program, std::map<std::string, std::string> env) {
    std::error_code ec;
    if (!fs::is_regular_file(program, ec)) co_return std::nullopt;
    auto spec = co_await query_spec(program, "--version", std::move(env));
    try {
        const auto result = co_await skill::run_process(std::move(spec));
        // What it wrote counts whatever its end, as the installer reads it.
        auto version = installed_version_from_output(result.out);
        if (!version) install_log()->warn("[AutoUpdate] The program in the folder did not tell its version");
        co_return version;
    } catch (const boost::system::system_error&) {
        throw;  // the caller's cancel
    } catch (const std::exception& e) {
        install_log()->warn("[AutoUpdate] Cannot ask the program in the folder for its version: {}", e.what());
        co_return std::nullopt;
    }
}

// First finds the file to replace and checks its folder, then unpacks, tests the new program, and
// last writes and launches the script. What can fail is tried before the launch, while the
// application can still report it. DEB and RPM packages skip most of this, as the system's package
// tool places the files. Each failure is thrown on to install_update.
asio::awaitable<bool> AutoUpdateManager::_install_linux(fs::path package, std::string version) {
    install_log()->info("[AutoUpdate] Linux install: {}", version);
    const fs::path extract_dir = temp_dir_ / ("extract_" + version);
    try {
        const auto name = utils::ascii_lower(package.filename().string());
        const auto env = installer_environment(environment_ ? *environment_ : skill::current_environment());
        // With a DEB or RPM the package tool decides where files go, so no program path, folder or
        // installed version has to be examined.
        const bool in_place = !(name.ends_with(".deb") || name.ends_with(".rpm"));
        std::string mountinfo;
        if (in_place && !platform_.mountinfo.empty()) {
            std::string error;
            // At most 4 MiB of the table is read. Without it the text stays empty, no mount is
            // found, and an AppImage's variables cannot be confirmed.
            if (auto text = utils::read_untrusted_file(platform_.mountinfo, 4u << 20, &error)) mountinfo = std::move(*text);
            else install_log()->warn("[AutoUpdate] Cannot read the mount table {}: {}", platform_.mountinfo.string(), error);
        }
        const fs::path current = in_place ? linux_program_to_replace(platform_.executable, platform_.invoked_executable, env, mountinfo)
                                          : platform_.executable;
        // The running program's own file; an AppImage's file is always asked (its mount is what runs).
        const bool appimage = current != platform_.executable && current != platform_.invoked_executable;
        const std::string running_id =
            appimage ? std::string() : file_identity(platform_.running_file.empty() ? platform_.executable : platform_.running_file);
        // The application ends once the installer is launched: a program that cannot be replaced in
        // place is found out now, while it still runs and can say so.
        if (in_place) {
            if (auto problem = linux_install_folder_problem(current)) throw std::runtime_error(*problem);
            // What is in the folder now may be newer than this process (another home installed it);
            // the script asks again under the lock. The running program's own file needs no asking.
            std::error_code ec;
            // Compares the file now on disk with the one that is running. If another installation
            // has replaced it, the name is the same but the inode differs, and the program has to
            // be asked. An empty running_id, as for an AppImage, never counts as ours.
            const bool ours = !running_id.empty() && file_identity(current) == running_id;
            if (!ours && fs::exists(current, ec)) {
                const auto installed = co_await installed_program_version(current, env);
                if (!installed) throw std::runtime_error(version_unreadable_refusal(current));  // the download stays
                install_log()->info("[AutoUpdate] Installed in the folder: {}", *installed);
                if (auto refused = installed_version_refusal(version, *installed))
                    throw NotNewerThanInstalledError(*refused);
            }
        }
        // Made only after the folder and version checks, so a refusal there leaves nothing
        // unpacked.
        fs::create_directories(extract_dir);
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
            // Copied and not moved, because the download must remain: if the new program is
            // refused, the user is told that it is kept at its old path.
            fs::copy_file(package, staged, fs::copy_options::overwrite_existing);
            fs::permissions(staged, fs::perms(0755), fs::perm_options::replace);
            new_exe = staged;
        } else if (name.ends_with(".deb") || name.ends_with(".rpm")) {
            const bool deb = name.ends_with(".deb");
            install_log()->info(deb ? "[AutoUpdate] Installing DEB" : "[AutoUpdate] Installing RPM");
            // The command is, for example, pkexec dpkg -i with the package's path. No script is
            // written, and true only means that the tool was started; how it ends is not known
            // here.
            launcher_(LaunchRequest{
                {_find_graphical_privilege_helper(), deb ? "dpkg" : "rpm", deb ? "-i" : "-Uvh", package.string()}, env});
            co_return true;
        } else {
            throw std::runtime_error("Unsupported format: " + package.extension().string());
        }

        if (!new_exe) {
            // The program may lie at any depth of the archive, and its name is compared without
            // regard to case. Sorting makes the choice the same each time if there are several.
            std::vector<fs::path> candidates;
            for (const auto& entry : fs::recursive_directory_iterator(extract_dir)) {
                if (entry.is_regular_file() && utils::ascii_lower(entry.path().filename().string()) == "tovalin-r")
                    candidates.push_back(entry.path());
            }
            std::sort(candidates.begin(), candidates.end());
            if (candidates.empty()) throw std::runtime_error("Executable not found in update package");
            new_exe = candidates.front();
        }

        install_log()->info("[AutoUpdate] Current: {}", current.string());
        // Must come before the test below, which runs this file; an archive may not have kept the
        // execute bits.
        fs::permissions(*new_exe, fs::perms(0755), fs::perm_options::replace);
        // The new program proves what it is while this one still runs and can say why it refuses it;
        // the download stays for the user to look at, and an automatic check no longer offers it.
        if (auto refused = co_await new_program_refusal(*new_exe, version, env)) {
            std::string error;
            // A failed write is only logged, because the refusal that follows matters more to the
            // user.
            if (!utils::write_private_atomic(skipped_version_file(), version + "\n", &error))
                install_log()->error("[AutoUpdate] Cannot record the skipped version: {}", error);
            throw NewProgramRefusedError(*refused + "; the download is kept at " + package.string());
        }

        LinuxScriptValues values;
        values.current_exe = current;
        values.new_exe = *new_exe;
        values.extract_dir = extract_dir;
        values.download_pkg = package;
        values.cache_meta = cache_metadata_file();
        // finish_confirmed_install builds this name and that of the unpacked folder again from the
        // version in order to delete them, so a change here has to be made there too.
        values.script_path = temp_dir_ / ("update_" + version + ".sh");
        values.app_pid = platform_.pid;
        values.timing = script_timing_;
        values.health_marker = health_marker_file();
        values.rollback_notice = rollback_notice_file();
        values.skipped_version = skipped_version_file();
        values.install_notice = install_notice_file();
        values.version = version;
        values.running_id = running_id;
        values.health_pending = health_pending_file();
        values.query_launcher = packaged_query_launcher();
        write_script(values.script_path, linux_update_script(values));
        install_log()->info("[AutoUpdate] Launching Linux update script: {}", values.script_path.string());
        // The script is handed to bash as a file to read, so it also runs from a temporary folder
        // mounted without execute permission.
        launcher_(LaunchRequest{{"bash", values.script_path.string()}, env});
        co_return true;
    } catch (const std::exception& e) {
        install_log()->error("[AutoUpdate] Linux error: {}", e.what());
        std::error_code ignored;
        // Only the unpacked files go here; what happens to the package is decided by
        // install_update from the kind of exception. The bare throw passes on the original type,
        // which that choice depends on.
        fs::remove_all(extract_dir, ignored);
        throw;
    }
}

// Unpacks the package, finds the new bundle and the running one, and leaves the swap to a detached
// script. A DMG is only opened. As on Linux, a failure removes the unpacked files and is thrown on
// with its type unchanged.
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
            // The system opens the image and no script is written, so returning true here does not
            // mean that the app was replaced.
            launcher_(LaunchRequest{{"open", package.string()}, env});
            co_return true;
        } else {
            install_log()->warn("[AutoUpdate] Unknown type: {}, trying ZIP extraction", package.extension().string());
            // An unknown ending is tried as a ZIP; the last argument makes the error speak of the
            // package in general if that fails.
            extract_zip_or_clear(package, extract_dir, true);
        }

        std::error_code ignored;
        // Finder puts its metadata into this folder when it makes a ZIP; it is no part of the app.
        // A missing folder is no error.
        fs::remove_all(extract_dir / "__MACOSX", ignored);

        const auto new_app = _find_macos_app_bundle(extract_dir);
        // A package without a bundle can never be installed, so this type is thrown to have the
        // download deleted.
        if (!new_app) throw CorruptPackageError("No valid .app bundle found in extracted package");
        install_log()->info("[AutoUpdate] New app: {}", new_app->string());

        const auto current_app = get_current_app_bundle_path();
        if (!current_app) throw std::runtime_error("Current app not found (running outside .app bundle?)");
        install_log()->info("[AutoUpdate] Current app: {}", current_app->string());
        if (_is_macos_app_translocated(*current_app)) throw std::runtime_error(std::string(kTranslocatedInstall));

        MacScriptValues values;
        values.current_app = *current_app;
        // The backup stands beside the app, so moving the app there stays on one volume.
        // /Applications/Tovalin-R.app gives /Applications/Tovalin-R.backup_bundle, which does not
        // end in .app and so is not seen as a second application.
        values.backup_app = current_app->parent_path() / (current_app->stem().string() + ".backup_bundle");
        values.new_app = *new_app;
        values.extract_dir = extract_dir;
        values.download_pkg = package;
        values.cache_meta = cache_metadata_file();
        values.script_path = temp_dir_ / ("update_" + version + ".sh");
        // Kept outside the unpacked folder, so that the log does not vanish when that folder is
        // removed.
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

// Picks the way by the file ending, in lower case: a ZIP replaces the whole program folder through
// a batch script, an EXE replaces the single program file through another, and an MSI is given to
// msiexec. Each ends with a launch and returns true; any other ending throws.
asio::awaitable<bool> AutoUpdateManager::_install_windows(fs::path package, std::string version) {
    install_log()->info("[AutoUpdate] Windows install: {}", version);
    const fs::path extract_dir = temp_dir_ / ("extract_" + version);
    try {
        fs::create_directories(extract_dir);
        const auto suffix = utils::ascii_lower(package.extension().string());
        const auto env = installer_environment(environment_ ? *environment_ : skill::current_environment());
        const auto script_path = temp_dir_ / ("update_" + version + ".bat");
        // Used for the EXE and the MSI before they are staged or started. If platform_ has no
        // check function, the step is skipped.
        const auto signed_ok = [&](const fs::path& file) {
            if (platform_.authenticode_check && !platform_.authenticode_check(file))
                throw std::runtime_error("Installer signature check failed: " + file.string());
        };
        if (suffix == ".zip") {
            install_log()->info("[AutoUpdate] Extracting ZIP");
            extract_zip_or_clear(package, extract_dir, false);
            const fs::path app_dir = platform_.executable.parent_path();
            // A sibling of the program folder, not a folder inside it, because the whole folder is
            // swapped: C:\Apps\Tovalin gets C:\Apps\Tovalin.backup.
            const fs::path backup_dir = app_dir.parent_path() / (app_dir.filename().string() + ".backup");
            install_log()->info("[AutoUpdate] App directory: {}", app_dir.string());
            std::vector<fs::path> folders;
            for (const auto& entry : fs::directory_iterator(extract_dir))
                if (entry.is_directory()) folders.push_back(entry.path());
            std::sort(folders.begin(), folders.end());
            // Some archives wrap the program in a top folder and others hold the files directly.
            // The first folder by name is taken, and the unpacked folder itself when there is
            // none.
            const fs::path new_app_dir = folders.empty() ? extract_dir : folders.front();
            WindowsArchiveScriptValues values{app_dir.string(),      backup_dir.string(),
                                              new_app_dir.string(),  extract_dir.string(),
                                              package.string(),      cache_metadata_file().string(),
                                              script_path.string(),  platform_.executable.filename().string()};
            // Filling the script throws for a path that cmd would misread, and this happens before
            // anything is written or launched.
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
            // The package is moved, not copied, so from here on it no longer stands at its
            // download path. Signature and script text have been dealt with before, since a
            // failure in either should leave the download where it was.
            fs::rename(package, staged);
            install_log()->info("[AutoUpdate] Staged new exe: {}", staged.string());
            write_script(script_path, text);
            launcher_(LaunchRequest{{"cmd", "/c", script_path.string()}, env, kDetachedProcess | kCreateNoWindow});
            co_return true;
        }
        if (suffix == ".msi") {
            install_log()->info("[AutoUpdate] Running MSI installer");
            signed_ok(package);
            // msiexec does the whole installation itself, so no script is written. /quiet runs it
            // without windows or questions.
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
