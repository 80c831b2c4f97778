#pragma once
// The one object through which the application looks for a newer version of itself, downloads and
// verifies the package and remembers a finished download across restarts.
//
// The manager lives on one event loop (the window's agent loop) and every operation is called there;
// other threads reach it through post(). Listeners are called synchronously inside the operation that
// changes the state, in registration order; a listener that is a Qt object is registered with
// add_qt_listener and gets each notification on its own thread, with a snapshot of the manager's state
// taken when the notification was sent; remove such a listener (on the manager's loop) before the
// object is destroyed. A check or download that is suspended refers to the manager: destroy the
// manager only once its loop has stopped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gui/modules/auto_update_manager_install.h"
#include "gui/modules/auto_update_manager_records.h"
#include "gui/modules/auto_update_manager_verify.h"

class QObject;

namespace tovalin::config {
class ConfigManager;
}
namespace tovalin::skill {
struct ProcessSpec;
}

namespace tovalin::gui {

// The callbacks of one listener; each may be empty.
struct CallbackGroup {
    std::function<void(UpdateStatus)> on_status_change{};
    // The manager's live record: read it during the call, keep a copy if needed later.
    std::function<void(const DownloadProgress&)> on_progress{};
    std::function<void(const UpdateInfo&)> on_download_complete{};
    std::function<void(const std::string&)> on_error{};
};
using ListenerHandle = std::shared_ptr<const CallbackGroup>;

// The outcome of an installation, told by the version that runs after it.
struct InstallNotice {
    std::string version;  // empty when the record did not hold a plain version
    // Empty: the new version was started and did not confirm a healthy start, so the old one was put
    // back and the version is no longer offered by itself. Otherwise what stopped the installation
    // before the new version ran, one of kInstallFailureCauses ("unknown" for anything else).
    std::string cause{};
    // For the cause "newer": the version found in the program's folder, the same as or newer than
    // `version`; for "mismatch": the version the new program told instead of `version` (empty when
    // the record did not hold a version).
    std::string installed{};
    // With an empty cause: the installer was stopped during the new version's health check, and the
    // next start put the old version back (the process that tells it may still be the new one).
    bool interrupted = false;
};
inline constexpr std::string_view kInstallFailureCauses[] = {
    "folder",     "copy",       "staged",      "missing",    "locked",      "busy",      "newer",
    "program",    "sticky",     "lock_link",   "lock_fifo",  "lock_folder", "lock_other", "lock_access",
    "unreadable", "moved",      "self_test",   "mismatch",   "no_version",  "record",    "replaced"};

// Why an offered version is not installed over the running one (not newer, or not comparable with
// it); nullopt when it may be. The check, the resume and the installation ask the same question.
std::optional<std::string> version_refusal(const std::string& offered, const std::string& running);

// The manager's state as it was when a notification was sent, for listeners on another thread.
struct UpdateSnapshot {
    UpdateStatus status = UpdateStatus::IDLE;
    bool is_auto_check = false;
    bool is_force_update = false;
    std::optional<UpdateInfo> current_update{};
    // Sent with the error of a check the application started by itself (not one the user asked for).
    bool error_in_auto_check = false;
};

struct QtCallbackGroup {
    std::function<void(const UpdateSnapshot&, UpdateStatus)> on_status_change{};
    std::function<void(const UpdateSnapshot&, const DownloadProgress&)> on_progress{};
    std::function<void(const UpdateSnapshot&, const UpdateInfo&)> on_download_complete{};
    std::function<void(const UpdateSnapshot&, const std::string&)> on_error{};
};

// The operations the window's update interfaces call are virtual, so that their flows can be driven
// by a scripted manager.
class AutoUpdateManager {
public:
    // What the manager needs to know about the running program.
    struct Platform {
        std::string system;   // "linux", "darwin", "windows"
        std::string machine;  // as the system reports it: "x86_64", "arm64", ...
        std::filesystem::path executable;
        long pid = 0;
        bool packaged = false;
        std::string xattr_program = "xattr";  // reads the macOS quarantine attribute
        // The program file as it was started (links not resolved); empty: `executable`. Used as the
        // program's name only when it names the same file as `executable`.
        std::filesystem::path invoked_executable{};
        // A name whose stat gives the running program's own file even once its path holds another
        // ("/proc/self/exe"); empty: `executable`.
        std::filesystem::path running_file{};
        // The mount table the AppImage check reads (/proc/self/mountinfo's form); empty: none.
        std::filesystem::path mountinfo{};
        // Started by an installer to prove a healthy start ("--updated").
        bool started_by_installer = false;
        // Checks the publisher's signature of a Windows installer before it is launched; empty accepts
        // (there is no such signature on the other systems).
        std::function<bool(const std::filesystem::path&)> authenticode_check{};

        static Platform current();
    };
    using Clock = std::function<double()>;  // seconds since the epoch
    using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

    // When a download gives up (tests make these short).
    struct DownloadLimits {
        // A server that sends less than this on average within any stretch of the window (60 KiB in
        // any 60 s by default), however it spreads its bytes, drips: it is left.
        std::size_t floor_bytes_per_second = 1024;
        std::chrono::milliseconds floor_window{60'000};
        // The whole transfer may take `overall_base` plus the offered size (the largest package when
        // none is offered) at `overall_bytes_per_second`.
        std::chrono::seconds overall_base{600};
        std::size_t overall_bytes_per_second = 16 * 1024;
    };

    struct Options {
        Platform platform = Platform::current();
        DownloadLimits download_limits{};
        Clock clock{};                           // empty: the system clock
        Sleep sleep{};                           // empty: a timer on the manager's loop
        std::filesystem::path home{};            // empty: the user's home folder
        config::ConfigManager* config = nullptr; // nullptr: g_config
        DetachedLauncher launcher{};             // empty: default_detached_launcher()
        ScriptTiming script_timing{};
        std::string plist_buddy = "/usr/libexec/PlistBuddy";
        // The environment installers start with (before the CA-bundle and hand-over variables are
        // dropped); nullopt: the process's own.
        std::optional<std::map<std::string, std::string>> environment{};
    };

    static constexpr std::chrono::seconds STARTUP_CHECK_DELAY{10};
    static constexpr std::string_view MACOS_APP_TRANSLOCATION_MARKER = "/AppTranslocation/";

    // Creates the updates folders (a failure propagates), removes stale macOS backup bundles and loads
    // cache.json.
    explicit AutoUpdateManager(boost::asio::any_io_executor executor);
    AutoUpdateManager(boost::asio::any_io_executor executor, Options options);
    virtual ~AutoUpdateManager();
    AutoUpdateManager(const AutoUpdateManager&) = delete;
    AutoUpdateManager& operator=(const AutoUpdateManager&) = delete;

    boost::asio::any_io_executor executor() const { return executor_; }
    // Runs `fn` on the manager's loop (from any thread).
    void post(std::function<void(AutoUpdateManager&)> fn);

    const std::filesystem::path& cache_dir() const { return cache_dir_; }  // ~/tovalin_r/updates
    const std::filesystem::path& temp_dir() const { return temp_dir_; }    // ~/tovalin_r/temp/updates
    std::filesystem::path cache_metadata_file() const { return cache_dir_ / "cache.json"; }
    // Written by a freshly installed version once it has run healthily (see confirm_healthy_start).
    static constexpr std::string_view HEALTH_MARKER_NAME = "started_ok";
    std::filesystem::path health_marker_file() const { return cache_dir_ / HEALTH_MARKER_NAME; }
    // Written by the installer when it put the old version back: the version that failed, told to the
    // user once (the notice) and never offered again by an automatic check (the skip record).
    std::filesystem::path rollback_notice_file() const { return cache_dir_ / "rolled_back"; }
    std::filesystem::path skipped_version_file() const { return cache_dir_ / "skipped_version"; }
    // Written by the installer when it stopped before the new version ran: that version and a word
    // for what failed (see InstallNotice); the version stays on offer.
    std::filesystem::path install_notice_file() const { return cache_dir_ / "install_failed"; }
    // Written by the installer while the new version's health check runs (see
    // finish_cut_off_health_check); left behind only when the installer was stopped during it.
    std::filesystem::path health_pending_file() const { return cache_dir_ / "health_pending"; }

    // ---- state ---------------------------------------------------------------------------------------

    UpdateStatus status() const { return status_; }
    bool is_auto_check() const { return is_auto_check_; }
    const std::optional<UpdateInfo>& current_update() const { return current_update_; }
    const DownloadProgress& progress() const { return progress_; }
    bool is_force_update() const { return current_update_ && current_update_->force_update; }
    UpdateSnapshot snapshot() const;

    // The settings section works on these directly.
    const std::optional<UpdateCache>& cache() const { return cache_; }
    void set_current_update(std::optional<UpdateInfo> info) { current_update_ = std::move(info); }
    void set_auto_check(bool value) { is_auto_check_ = value; }
    // True only while the error of a failed automatic check is being told to the listeners.
    bool error_in_auto_check() const { return error_in_auto_check_; }
    // Whether an update service address is configured at all (without one no check ever happens).
    bool update_service_configured() const;
    // What an installer left to tell since the last call, once; nullopt when nothing. A health check
    // its installer did not finish is finished first.
    std::optional<InstallNotice> take_install_notice();
    // A health check whose installer was stopped before its end (the record it left, its lock free):
    // a version that confirmed keeps its place and the backup goes; one that did not is replaced by the
    // backup, recorded as rolled back and no longer offered by itself. Left alone while the installer
    // still runs, or while this process is the new version on the start it was given to prove itself.
    void finish_cut_off_health_check();
    // An installation runs from the first step of install_update until it answers.
    bool installing() const { return installing_; }
    // Finishes an installation whose new version confirmed its start after its installer stopped: the
    // marker, the record, the package, its cache record and the unpacked files of `version` go.
    void finish_confirmed_install(const std::string& version);
    // Records that the unconfirmed `version` was replaced by the previous one after its installer
    // stopped: told once and no longer offered by itself (kept in this process when it cannot be
    // written).
    void record_cut_off_rollback(const std::string& version);

    // ---- listeners -----------------------------------------------------------------------------------

    ListenerHandle add_listener(CallbackGroup group);
    // A Qt object's listener: each notification is delivered by a queued call with `context` as the
    // context object, so it runs on the object's thread and is dropped when the object is gone.
    ListenerHandle add_qt_listener(QObject* context, QtCallbackGroup group);
    // A handle that is not registered is ignored.
    void remove_listener(const ListenerHandle& handle);

    void _set_status(UpdateStatus status);
    void _notify_progress();
    void _notify_error(const std::string& message);
    void _notify_download_complete(const UpdateInfo& info);
    // ERROR and the error notification of a failed check (its request or its answer).
    void _fail_check(const std::string& message);

    // ---- cache and configuration ---------------------------------------------------------------------

    void _load_cache();
    void _save_cache();
    void clear_cache();
    std::string _get_current_version() const;
    // One field of the freshly reloaded `ota` section; `default_value` when it is missing or the
    // configuration cannot be loaded.
    virtual nlohmann::ordered_json get_ota_config_value(std::string_view key,
                                                nlohmann::ordered_json default_value = nullptr) const;

    // ---- check ---------------------------------------------------------------------------------------

    void _mark_checked();
    bool _is_within_check_interval() const;
    virtual bool _is_cache_stale() const;
    virtual bool has_cached_update();
    bool has_partial_cache();
    // The start-up cycle: waits STARTUP_CHECK_DELAY, then uses a cached download, resumes a partial one
    // or asks the update service.
    virtual boost::asio::awaitable<void> start_auto_check();
    boost::asio::awaitable<std::optional<UpdateInfo>> check_for_update();
    virtual boost::asio::awaitable<std::optional<UpdateInfo>> manual_check_for_update();
    boost::asio::awaitable<void> _resume_partial_download();
    // Removes the package files of the updates folder (partial downloads of versions no longer
    // offered) other than `keep` and the cached download's.
    void _remove_stale_packages(const std::optional<std::filesystem::path>& keep);

    std::optional<std::filesystem::path> get_current_app_bundle_path() const;
    virtual std::optional<std::string> get_macos_update_block_reason() const;
    bool _is_macos_app_translocated(const std::filesystem::path& bundle) const;
    boost::asio::awaitable<std::string> _read_macos_quarantine(std::optional<std::filesystem::path> bundle);
    boost::asio::awaitable<nlohmann::ordered_json> get_runtime_environment_info();
    boost::asio::awaitable<void> log_runtime_environment_info();
    void _cleanup_stale_runtime_artifacts();

    // ---- download ------------------------------------------------------------------------------------

    // True: downloaded and verified, already downloaded, or another download is running.
    virtual boost::asio::awaitable<bool> download_update(std::optional<UpdateInfo> info = std::nullopt, bool resume = true);
    boost::asio::awaitable<bool> _do_download(UpdateInfo info, bool resume);
    void _finish_download(const std::filesystem::path& package, const UpdateInfo& info);
    // The checksum, and the signature when a key is pinned (see auto_update_manager_verify.h).
    bool _verify_checksum(const std::filesystem::path& package, const UpdateInfo& info) const;
    bool _is_valid_archive(const std::filesystem::path& package) const;
    // Throw utils::ArchiveError on a refused or damaged member.
    void _safe_extract_zip(const std::filesystem::path& zip, const std::filesystem::path& destination) const;
    void _safe_extract_tar(const std::filesystem::path& tar, const std::filesystem::path& destination) const;
    std::string _get_platform_extension() const;
    // The package file for a version and download address (throws for an ending that is refused).
    std::filesystem::path package_path(const UpdateInfo& info) const;

    void pause_download();
    void resume_download();
    virtual void cancel_download();

    // ---- installation --------------------------------------------------------------------------------

    // Verifies the cached package again, prepares it and launches the detached installer; true means
    // only that it was launched (the application must then end). `on_complete` runs after the launch.
    virtual boost::asio::awaitable<bool> install_update(std::function<void()> on_complete = {});
    // True when the installer was launched; throw on any failure before that.
    boost::asio::awaitable<bool> _install_macos(std::filesystem::path package, std::string version);
    boost::asio::awaitable<bool> _install_windows(std::filesystem::path package, std::string version);
    boost::asio::awaitable<bool> _install_linux(std::filesystem::path package, std::string version);
    // The version the program at `program` tells for "--version" within the script timing's
    // version_wait (read as the installer reads it); nullopt when it tells none (no program, no
    // answer in time, no version in it).
    boost::asio::awaitable<std::optional<std::string>> installed_program_version(
        std::filesystem::path program, std::map<std::string, std::string> env);
    // The new program at `program` proves what it is before the application hands over to it: it
    // tells `version` to "--version" and passes its start check ("--self-test"); the reason it does
    // not, as the user is told; nullopt when it does.
    boost::asio::awaitable<std::optional<std::string>> new_program_refusal(
        std::filesystem::path program, std::string version, std::map<std::string, std::string> env);
    // `argv` as a bounded query (see bounded_query_argv), bubblewrap tried once per manager.
    boost::asio::awaitable<std::vector<std::string>> query_argv(std::vector<std::string> argv);
    // The bounded query of `program` with one argument ("--version", "--self-test"), with its time-out
    // and output caps.
    boost::asio::awaitable<skill::ProcessSpec> query_spec(std::filesystem::path program, std::string argument,
                                                          std::map<std::string, std::string> env);
    std::optional<std::filesystem::path> _find_macos_app_bundle(const std::filesystem::path& folder) const;
    bool _validate_macos_app_bundle(const std::filesystem::path& path) const;
    std::string _find_graphical_privilege_helper() const;

private:
    void _emit(std::string_view event, const std::function<void(const CallbackGroup&)>& call);
    double now() const;
    nlohmann::ordered_json system_update_setting(std::string_view key) const;
    bool allow_loopback_http() const;
    std::optional<std::string> pinned_public_key() const;
    // The system as the update service names it ("mac", "linux", "windows").
    std::string platform_name() const;
    ReleaseFacts release_of(const std::string& version) const { return {version, platform_name()}; }
    boost::asio::awaitable<nlohmann::ordered_json> request_offer(std::string url, bool with_arch);

    boost::asio::any_io_executor executor_;
    Platform platform_;
    Clock clock_;
    Sleep sleep_;
    DetachedLauncher launcher_;
    DownloadLimits download_limits_;
    ScriptTiming script_timing_;
    std::string plist_buddy_;
    std::optional<std::map<std::string, std::string>> environment_;
    config::ConfigManager* config_;
    std::filesystem::path cache_dir_;
    std::filesystem::path temp_dir_;

    UpdateStatus status_ = UpdateStatus::IDLE;
    std::optional<UpdateInfo> current_update_{};
    DownloadProgress progress_{};
    std::function<void()> cancel_download_task_{};  // set while a download task runs
    bool cancelled_ = false;
    bool paused_ = false;
    std::optional<UpdateCache> cache_{};
    bool is_auto_check_ = false;
    bool error_in_auto_check_ = false;
    bool installing_ = false;
    // bubblewrap where it makes a PID namespace here, tried once (empty path: it does not).
    std::optional<std::filesystem::path> bwrap_{};
    // What a full disk kept finish_cut_off_health_check from writing: told and skipped in this process.
    std::optional<InstallNotice> unwritten_notice_{};
    std::string unwritten_skip_{};
    // has_cached_update's archive test, remembered for the file it was made on.
    struct VerifiedPackage {
        std::filesystem::path path;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type mtime{};
        std::string checksum;
        bool valid = false;
    };
    std::optional<VerifiedPackage> verified_package_{};
    bool package_is_valid_archive(const std::filesystem::path& package);
    double last_check_time_ = 0.0;
    std::vector<std::shared_ptr<const CallbackGroup>> listeners_{};
    std::shared_ptr<bool> alive_;
};

// For the window's first frame. A version its installer started ("--updated") confirms a healthy
// start kHealthyRunSeconds later by writing the health marker in `home`'s updates folder (empty: the
// user's home); the installer keeps the old version until then and puts it back if this one ends first.
void confirm_healthy_start_later(QObject* context, std::filesystem::path home = {});

}  // namespace tovalin::gui
