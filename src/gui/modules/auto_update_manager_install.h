#pragma once
// The pieces of an update installation that do not need the manager: the installer scripts (pure
// functions from values to text), the macOS bundle search, the choice of the Linux privilege helper,
// the installer's environment and the detached launcher.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovalin::gui {

// A package that cannot be used as it is (no archive, a damaged archive, no program inside): the
// cache is cleared so that the next check downloads it afresh.
class CorruptPackageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The program in the folder is already the offered version or a newer one (another home or another
// installation put it there): the download is of no use and is cleared.
class NotNewerThanInstalledError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The new program in the package does not tell the version it was signed as, or fails its start check:
// it is refused, its download kept for the user to look at.
class NewProgramRefusedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Windows process-creation flags (the system's values).
inline constexpr std::uint32_t kDetachedProcess = 0x00000008;
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

struct LaunchRequest {
    std::vector<std::string> argv{};
    std::map<std::string, std::string> env{};  // the child's whole environment
    std::uint32_t windows_flags = 0;           // used on Windows only
};
// Starts an installer that outlives the application and is never waited for; throws when it cannot.
using DetachedLauncher = std::function<void(const LaunchRequest&)>;
// POSIX: a new session through the process layer, output discarded. Windows: CreateProcessW with the
// request's flags, no inherited handles.
DetachedLauncher default_detached_launcher();
// The publisher's signature check of a Windows installer (Authenticode, through WinVerifyTrust) on
// Windows; empty elsewhere.
std::function<bool(const std::filesystem::path&)> installer_signature_check();

// The environment an installer script gets: the process's own without the CA-bundle variables and
// the packaged executable's hand-over variables (they may point into the old program's files).
std::map<std::string, std::string> installer_environment(std::map<std::string, std::string> env);

// The installer scripts are files among the packaged resources (`update/<name>`): the text of one,
// read from there; throws std::runtime_error when it is missing or unreadable.
std::string load_script_template(std::string_view name);
// `text` with every placeholder (an upper-case name between at signs) replaced by its value written
// through `quote`, the one place a value is quoted; throws std::runtime_error for a placeholder
// without a value or a value the text does not ask for.
std::string fill_script_template(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values,
                                 const std::function<std::string(std::string_view)>& quote);

// Waits of the scripts: `poll` is the text given to sleep between two looks, the counts are looks.
struct ScriptTiming {
    std::string poll = "1";
    int exit_wait_polls = 30;    // for the running application to end
    int start_wait_polls = 30;   // for the restarted application to appear (macOS)
    std::string settle = "2";    // pause after the application ended (and after a forced kill)
    // For the restarted application to confirm a healthy start (health marker); at the default poll of
    // one second, well past the first frame and the few seconds of running the marker waits for.
    int health_wait_polls = 120;
    // For the unconfirmed new version to end once asked (then once forced).
    int end_wait_polls = 10;
    // For another installation into the same folder to finish (its whole run, health wait included).
    int lock_wait_polls = 200;
    // Seconds the program now in the folder (and the new program) has to tell its version.
    std::string version_wait = "10";
    // Seconds the new program has to pass its start check (--self-test).
    std::string self_test_wait = "30";
};

// The Linux script makes its own staging and backup names beside the program, and takes the lock
// `<program>.install-lock` (see linux_install_lock_file) for its whole run.
struct LinuxScriptValues {
    std::filesystem::path current_exe, new_exe, extract_dir, download_pkg, cache_meta, script_path;
    long app_pid = 0;
    ScriptTiming timing{};
    // The new version's health marker, the records left for the restored version after a rollback,
    // and the record of an installation that stopped before the new version ran (see
    // AutoUpdateManager); empty: none is written or waited for.
    std::filesystem::path health_marker{}, rollback_notice{}, skipped_version{}, install_notice{};
    std::string version{};
    // "<device>:<inode>" of the running application's file: a program under that identity needs no
    // asking for its version. Empty: every program in the folder is asked.
    std::string running_id{};
    // The record of the installation under way (see AutoUpdateManager::finish_cut_off_health_check).
    std::filesystem::path health_pending{};
    // The program that bounds the script's queries of a program where bubblewrap cannot (see
    // bounded_query_argv); empty: a session of their own.
    std::filesystem::path query_launcher{};
};

// The argument list that runs `argv` (a query of a program: its version, its start check) so that
// every process it starts ends with it, one that made a session of its own included: inside a PID
// namespace of bubblewrap's (`bwrap`, the program found to make one here) that dies with its parent,
// else under `launcher` (the application's launcher, which becomes the query's subreaper and ends what
// is left below it) when it is given, else as it is (the caller ends its process group).
std::vector<std::string> bounded_query_argv(std::vector<std::string> argv, const std::filesystem::path& bwrap,
                                            const std::filesystem::path& launcher);
// The launcher packaged with the application; empty when it is not there.
std::filesystem::path packaged_query_launcher();

// One mount as /proc/self/mountinfo lists it: its device, its mount point and its source as the kernel
// gives them (octal escapes undone).
struct MountEntry {
    unsigned long long dev_major = 0, dev_minor = 0;
    std::string mount_point, fs_type, source;
};
// The mounts of a mountinfo text, in its order (a later mount on the same point hides an earlier one);
// malformed lines are left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The program an installation replaces: the running program's own file `executable` (as
// /proc/self/exe names it), under the name it was started by (`invoked`) when that names the same
// file. The AppImage that `env`'s APPIMAGE names only when the running program lives in that image's
// own mount: APPDIR is a mount point in `mountinfo` (the text of /proc/self/mountinfo) whose source is
// the file APPIMAGE names (the same file, or the backing file of the loop device it names), and
// `executable` lies in that mount (below its mount point, on its device). Both variables are inherited
// by every child of a program that runs as an AppImage, so anything else is logged and ignored. Throws
// std::runtime_error with the reason when the running program's file is not known, or when it runs
// from APPDIR's mount while APPIMAGE names no file.
std::filesystem::path linux_program_to_replace(const std::filesystem::path& executable,
                                               const std::filesystem::path& invoked,
                                               const std::map<std::string, std::string>& env,
                                               std::string_view mountinfo);
// "<device>:<inode>" of the file `path` names (links followed), as stat -c '%d:%i' writes it; empty
// when there is none.
std::string file_identity(const std::filesystem::path& path);

std::filesystem::path linux_install_lock_file(const std::filesystem::path& program);
// Why the program at `program` cannot be replaced in place by this process, as the user is told;
// nullopt when it can: its name holds a program or nothing, a probe file can be made beside it, the
// program's file or its folder is writable, a folder with the sticky bit lets this account rename over
// the program, and the lock is a regular file that no other installation holds. The lock is opened
// without following a link and without waiting; anything else under its name is named in the answer
// ("<lock> is a FIFO, not the install lock").
std::optional<std::string> linux_install_folder_problem(const std::filesystem::path& program);
inline constexpr std::string_view kFolderNotWritable =
    "the program's folder cannot be written; install the new version with the system's package tool or run the "
    "installer with rights to that folder";
inline constexpr std::string_view kLockNotReadable =
    "the install lock beside the program belongs to another account and cannot be read by this one; ask that "
    "account to make it readable or to remove it";
inline constexpr std::string_view kStickyFolder =
    "the program's folder is shared (sticky) and the program's file belongs to another account, so it cannot be "
    "replaced; run the installation as that account";
#ifndef _WIN32
// "regular file", "folder", "FIFO", "link", "socket", "device" or "special file" for a stat mode.
std::string_view file_kind_name(unsigned mode);
#endif
// The version a program printed for "--version" (its first 4 KiB, 64 lines): in the first line that
// names the program or holds a single word, else in the first line that has one, the first word that
// is a version (brackets and trailing punctuation around it aside), or failing that the first word
// that starts with a release number followed by a label the comparison does not know ("3.0.0-nightly"
// stands as 3.0.0). The installer script reads it by the same rule.
std::optional<std::string> installed_version_from_output(std::string_view output);
// The installation does not go over a program in the folder that is not the running one and whose
// version cannot be read: it may be newer.
std::string version_unreadable_refusal(const std::filesystem::path& program);
// Why `offered` is not put over the `installed` program (the same or older); nullopt when it may be,
// or when the two cannot be ordered.
std::optional<std::string> installed_version_refusal(const std::string& offered, const std::string& installed);
inline constexpr std::string_view kInstallAlreadyRunning =
    "another installation into the program's folder is running; try again once it has finished";

// The seconds a freshly installed version runs after its first frame before it confirms its start.
inline constexpr int kHealthyRunSeconds = 5;
std::string linux_update_script(const LinuxScriptValues& v);

struct MacScriptValues {
    std::filesystem::path current_app, backup_app, new_app, extract_dir, download_pkg, cache_meta, script_path,
        log_path;
    long app_pid = 0;
    ScriptTiming timing{};
    std::string plist_buddy = "/usr/libexec/PlistBuddy";
};
std::string macos_update_script(const MacScriptValues& v);

// A `set "NAME=value"` line; throws std::runtime_error when the value holds a character that cmd
// would still interpret there (% " ^ & | < > or a line break).
std::string windows_set_line(std::string_view name, std::string_view value);

struct WindowsArchiveScriptValues {
    std::string app_dir, backup_dir, new_app_dir, extract_dir, download_pkg, cache_meta, script_path, exe_name;
};
// CRLF line ends.
std::string windows_archive_script(const WindowsArchiveScriptValues& v);

struct WindowsExeScriptValues {
    std::string current_exe, backup_exe, new_exe, cache_meta, script_path;
};
std::string windows_exe_script(const WindowsExeScriptValues& v);

// A bundle is a folder holding "Contents/MacOS"; its programs are made executable.
bool validate_macos_app_bundle(const std::filesystem::path& path);
// The first valid "*.app" below `folder` (a folder's own entries, sorted, before its subfolders'),
// skipping "__MACOSX".
std::optional<std::filesystem::path> find_macos_app_bundle(const std::filesystem::path& folder);

// The first of pkexec, kdesudo and gksudo on `path_value`, else "pkexec".
std::string find_graphical_privilege_helper(std::string_view path_value);

}  // namespace tovalin::gui
