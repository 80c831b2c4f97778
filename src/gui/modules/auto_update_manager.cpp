/*
 * Asks an update service for a newer version, downloads the offered package, verifies it and
 * records it in a cache that a later start can pick up. A check yields an offer; download_update()
 * then races _do_download() against a cancel timer, PackageWriter fills and hashes the file, and
 * _finish_download() saves the cache and announces the result. Fields such as status_, cache_ and
 * current_update_ are used without a lock, so calls belong on the manager's executor, where post()
 * brings them. Qt listeners receive queued calls with a snapshot of the state.
 */
#include "gui/modules/auto_update_manager.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "gui/modules/auto_update_manager_verify.h"
#include "middleware/config/config_manager.h"
#include "middleware/utils/process_runner.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/net/http_client.h"
#include "utils/net/http_status_error.h"
#include "utils/paths.h"
#include "utils/resources.h"
#include "utils/safe_extract.h"
#include "utils/text.h"
#include "version.h"

namespace tovalin::gui {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

auto logger() { return tovalin::get_logger("gui.modules.auto_update_manager"); }

// What the receiving loop hands to the package writer at a time.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;
// No package is larger than this, whatever the offer or the server says: a hostile or broken server
// cannot fill the disk.
constexpr std::int64_t kMaxPackageBytes = std::int64_t{4} << 30;
constexpr double kProgressInterval = 0.5;
constexpr std::chrono::seconds kCheckTimeout{10};
constexpr std::chrono::seconds kDownloadTimeout{300};
// curl's reads of a package: a few TLS records at a time rather than one.
constexpr std::size_t kReceiveBufferBytes = std::size_t{512} << 10;
// Counts passes of the request loop in _do_download(): redirects on passes 0 to 9 are followed,
// one on pass 10 fails. A restart after a refused range uses up a pass as well.
constexpr int kMaxRedirects = 10;
constexpr std::string_view kFallbackVersion = "0.2.0";
constexpr std::string_view kBlockedTranslocated =
    "当前处于隔离环境，无法升级。请将应用移到 Applications 后重新打开。";

// A failure of the check that is not a transport failure ("Check failed: ...").
struct CheckFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A Content-Length value: decimal digits only.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars takes neither leading spaces nor a sign for an unsigned value, and the end test
    // rejects trailing text. So "123" gives 123, while "", "12a", "-1" and a number beyond 64 bits
    // give nothing.
    if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// Cancelling an asio operation surfaces as this error. The handlers below rethrow it, so that a
// cancelled task is not reported to the listeners as a failed check or download.
bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// A missing or null field reads as "", but a value of another type throws, so a malformed reply
// fails the check instead of turning into an offer with gaps.
std::string text_field(const ordered_json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return "";
    if (!it->is_string()) throw CheckFailure(std::string("'") + key + "' is not a text");
    return it->get<std::string>();
}

// Keeps "not offered" apart from an empty text, a difference the plain text reader drops. The
// checksum and the signature are read this way and are handed to the verification as optionals.
std::optional<std::string> optional_text_field(const ordered_json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw CheckFailure(std::string("'") + key + "' is not a text");
    return it->get<std::string>();
}

// Just a JSON true counts. A missing field, the number 1 or the text "true" reads as false and
// raises no error.
bool bool_field(const ordered_json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_boolean() && it->get<bool>();
}

// Zero stands for a size that was not offered; the download tests `size > 0` before it relies on
// the value.
std::int64_t int_field(const ordered_json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) throw CheckFailure(std::string("'") + key + "' is not an integer");
    return it->get<std::int64_t>();
}

// The offer of the service's "data" (the full form of the check).
UpdateInfo offer_from(const ordered_json& data, const std::string& running) {
    UpdateInfo info;
    info.version = text_field(data, "latest_version");
    info.current_version = running;
    info.download_url = text_field(data, "download_url");
    info.release_notes = text_field(data, "description");
    info.force_update = bool_field(data, "force_update");
    info.published_at = text_field(data, "published_at");
    info.size = int_field(data, "size");
    info.checksum = optional_text_field(data, "checksum");
    info.signature = optional_text_field(data, "signature");
    return info;
}

// The first line of a small record file the installer writes; empty when there is none.
std::string read_first_line(const fs::path& file) {
    std::string error;
    const auto text = utils::read_regular_file(file, &error);
    if (!text) return "";
    const std::string_view view(*text);
    // find() returns npos when there is no line break, and the minimum then cuts at 200 bytes, so
    // a long or broken record cannot yield an endless line.
    return std::string(utils::trim(view.substr(0, std::min<std::size_t>(view.find('\n'), 200))));
}

// Both paths are made canonical as far as they exist, so ".." and links are resolved before the
// comparison. With the folder /u/updates, the path /u/updates/a.zip gives "a.zip" and passes, /u/x
// gives "../x" and fails, and the folder itself gives "." and fails. An error while resolving
// counts as outside.
bool lies_inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const auto p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const auto f = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    const auto rel = p.lexically_relative(f);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// Writes the package to its file and feeds its digests on a thread of its own, so that the loop that
// receives the body never waits for the disk or the hash: the two run side by side. Pieces gather in a
// block that is handed over whole once it holds kBlockSize bytes, and emptied blocks come back for
// reuse, so nothing is allocated per piece. At most kQueued blocks wait at a time: a disk slower than
// the network holds the loop back as a synchronous write would, instead of filling memory.
class PackageWriter {
public:
    PackageWriter(std::FILE* file, PackageDigester& digester, fs::path path)
        : file_(file), digester_(digester), path_(std::move(path)), thread_([this] { run(); }) {
        // The writer thread is already running here, but it does not touch block_, which belongs
        // to the receiving side, so no lock is needed.
        block_.reserve(kBlockSize);
    }
    // Everything appended reaches the file before the writer stops, so that a download cancelled at
    // any point keeps exactly the prefix it counted and can resume from there.
    ~PackageWriter() {
        // The last block is queued without waiting for room. run() leaves on closing_ only once
        // the queue is empty, so the join below returns after the remaining blocks are written,
        // unless an earlier write failed.
        std::unique_lock lock(mutex_);
        if (!block_.empty() && !error_) pending_.push_back(std::move(block_));
        closing_ = true;
        lock.unlock();
        changed_.notify_all();
        thread_.join();
    }
    PackageWriter(const PackageWriter&) = delete;
    PackageWriter& operator=(const PackageWriter&) = delete;

    // Throws the error that stopped the writing.
    void append(std::string_view piece) {
        while (!piece.empty()) {
            // Fills the block exactly to its size. With 1,000,000 bytes already in a block of
            // 1,048,576, a piece of 100,000 gives up 48,576 bytes, the full block is handed over,
            // and the remaining 51,424 start the next one.
            const std::size_t take = std::min(piece.size(), kBlockSize - block_.size());
            block_.append(piece.substr(0, take));
            piece.remove_prefix(take);
            if (block_.size() >= kBlockSize) hand_over();
        }
    }

    // Waits until everything appended is written and flushed to the file; throws the writer's error.
    void finish() {
        hand_over();
        std::unique_lock lock(mutex_);
        // writing_ covers the block that has left the queue but is not yet in the file. Testing
        // the queue alone could return while the last block is still being written and hashed, and
        // the caller would then read an unfinished digest.
        changed_.wait(lock, [&] { return (pending_.empty() && !writing_) || error_; });
        if (error_) std::rethrow_exception(error_);
        if (std::fflush(file_) != 0) {
            throw std::system_error(errno, std::generic_category(), "Cannot write " + path_.string());
        }
    }

    // Starts writing what was appended so far without waiting for a whole block.
    void hand_over() {
        std::unique_lock lock(mutex_);
        if (!block_.empty()) {
            // This wait blocks the calling thread, which is the receiving loop. Four blocks
            // queued, one being written and one being filled amount to about 6 MiB of package data
            // at most during a transfer. An error ends the wait too, since the writer thread then
            // takes no further blocks.
            changed_.wait(lock, [&] { return pending_.size() < kQueued || error_; });
            if (!error_) {
                pending_.push_back(std::move(block_));
                changed_.notify_all();
                // A moved-from string is valid but its content is unspecified, so it is emptied
                // before reuse. When an emptied block has come back, its buffer is taken instead
                // of allocating a new one.
                block_.clear();
                if (!spare_.empty()) {
                    block_ = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
        }
        if (error_) std::rethrow_exception(error_);
    }

private:
    static constexpr std::size_t kQueued = 4;

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !pending_.empty() || closing_; });
            // Closing ends the thread only when nothing is queued, whereas an error ends it at its
            // next wake-up. After a failed write no later block goes to the file, so data is not
            // placed behind a gap.
            if (pending_.empty() || error_) return;
            std::string block = std::move(pending_.front());
            pending_.pop_front();
            writing_ = true;
            // Writing and hashing happen without the lock, so the receiving side can queue further
            // blocks meanwhile. Only this thread feeds the digester at that time, and it takes
            // blocks from the front, which keeps the digest in file order.
            lock.unlock();
            std::exception_ptr error;
            if (std::fwrite(block.data(), 1, block.size(), file_) != block.size()) {
                error = std::make_exception_ptr(
                    std::system_error(errno, std::generic_category(), "Cannot write " + path_.string()));
            } else {
                digester_.update(block.data(), block.size());
            }
            // Emptying a string leaves its buffer allocated in practice, which is what makes the
            // spare blocks worth keeping. At most five are kept: the test lets one in while four
            // or fewer are there.
            block.clear();
            lock.lock();
            writing_ = false;
            if (error) error_ = error;
            if (spare_.size() <= kQueued) spare_.push_back(std::move(block));
            changed_.notify_all();
        }
    }

    // The stream and the digester are borrowed. Whoever makes a writer must keep both alive until
    // its destructor has joined the thread, because the last block may be written during that
    // join.
    std::FILE* file_;
    PackageDigester& digester_;
    const fs::path path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string block_;  // being filled by the loop
    std::deque<std::string> pending_;
    std::vector<std::string> spare_;
    bool writing_ = false;
    bool closing_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last: it starts once everything it uses is made
};

}  // namespace

// ---- construction ---------------------------------------------------------------------------------

AutoUpdateManager::Platform AutoUpdateManager::Platform::current() {
    Platform p;
    switch (utils::current_platform()) {
        case utils::Platform::MacOS: p.system = "darwin"; break;
        case utils::Platform::Windows: p.system = "windows"; break;
        default: p.system = "linux"; break;
    }
    struct utsname u {};
    if (uname(&u) == 0) p.machine = u.machine;
    std::error_code ec;
    p.executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) p.executable.clear();
    p.running_file = "/proc/self/exe";
    p.mountinfo = "/proc/self/mountinfo";
    // The instance is tested first because Qt builds the argument list from the application
    // object. Without one, the start counts as an ordinary one.
    p.started_by_installer =
        QCoreApplication::instance() && QCoreApplication::arguments().contains(QStringLiteral("--updated"));
    p.pid = static_cast<long>(::getpid());
    p.packaged = utils::PathManager::is_packaged_runtime();
    p.authenticode_check = installer_signature_check();
    return p;
}

AutoUpdateManager::AutoUpdateManager(asio::any_io_executor executor)
    : AutoUpdateManager(std::move(executor), Options{}) {}

AutoUpdateManager::AutoUpdateManager(asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)),
      platform_(std::move(options.platform)),
      clock_(std::move(options.clock)),
      sleep_(std::move(options.sleep)),
      launcher_(std::move(options.launcher)),
      download_limits_(options.download_limits),
      script_timing_(std::move(options.script_timing)),
      plist_buddy_(std::move(options.plist_buddy)),
      environment_(std::move(options.environment)),
      config_(options.config ? options.config : &config::g_config),
      alive_(std::make_shared<bool>(true)) {
    // Functions passed in the options take precedence; the gaps are filled with the real launcher,
    // clock and timer. The clock counts seconds since the epoch as a double, the unit in which the
    // check interval, the cache age and the transfer speed are computed.
    if (!launcher_) launcher_ = default_detached_launcher();
    if (!clock_) {
        clock_ = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    }
    if (!sleep_) {
        sleep_ = [](std::chrono::milliseconds delay) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay);
            co_await timer.async_wait(asio::use_awaitable);
        };
    }
    const fs::path home = options.home.empty() ? utils::PathManager::get_home_dir() : options.home;
    cache_dir_ = home / "tovalin_r" / "updates";
    temp_dir_ = home / "tovalin_r" / "temp" / "updates";
    // Creating the folders throws on failure, so a home folder that cannot be written makes the
    // construction fail instead of a later download.
    fs::create_directories(cache_dir_);
    fs::create_directories(temp_dir_);
    // These two come last because they depend on what was set above: the cleanup walks temp_dir_,
    // and loading the cache reads from cache_dir_ and asks clock_ for the time.
    _cleanup_stale_runtime_artifacts();
    _load_cache();
}

AutoUpdateManager::~AutoUpdateManager() { *alive_ = false; }

// Runs `fn` later on the executor, unless the manager is gone by then. The queued call holds only
// a weak reference to the flag, so it neither keeps the manager alive nor touches it after the
// destructor has cleared the flag. The test and the call are not atomic against destruction, so
// the manager must not be destroyed on another thread while the executor runs.
void AutoUpdateManager::post(std::function<void(AutoUpdateManager&)> fn) {
    asio::post(executor_, [this, alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
        auto held = alive.lock();
        if (held && *held) fn(*this);
    });
}

double AutoUpdateManager::now() const { return clock_(); }

UpdateSnapshot AutoUpdateManager::snapshot() const {
    return UpdateSnapshot{status_, is_auto_check_, is_force_update(), current_update_, error_in_auto_check_};
}

// ---- listeners ------------------------------------------------------------------------------------

ListenerHandle AutoUpdateManager::add_listener(CallbackGroup group) {
    // The pointer is the listener's identity. remove_listener() compares handles, so two groups
    // with the same callbacks stay separate and each handle removes just its own.
    auto handle = std::make_shared<const CallbackGroup>(std::move(group));
    listeners_.push_back(handle);
    return handle;
}

ListenerHandle AutoUpdateManager::add_qt_listener(QObject* context, QtCallbackGroup group) {
    auto shared = std::make_shared<QtCallbackGroup>(std::move(group));
    QPointer<QObject> target(context);
    // Each call is queued with the object as context: Qt runs it on the object's thread and drops it
    // when the object is destroyed before it runs.
    auto deliver = [target](std::function<void()> call) {
        // The pointer turns null when the object is destroyed, and nothing is queued for it from
        // then on. The listener entry itself stays in the list until remove_listener() is called.
        if (!target) return;
        QMetaObject::invokeMethod(target.data(), std::move(call), Qt::QueuedConnection);
    };
    CallbackGroup bridge;
    // A bridge is made only for callbacks that are set, so unused events queue nothing. The
    // snapshot is taken when the event is raised, not when the queued call runs, so the receiver
    // sees the state that belongs to the event even if the manager has moved on.
    if (shared->on_status_change) {
        bridge.on_status_change = [this, shared, deliver](UpdateStatus status) {
            deliver([shared, snap = snapshot(), status] { shared->on_status_change(snap, status); });
        };
    }
    if (shared->on_progress) {
        bridge.on_progress = [this, shared, deliver](const DownloadProgress& progress) {
            deliver([shared, snap = snapshot(), progress] { shared->on_progress(snap, progress); });
        };
    }
    if (shared->on_download_complete) {
        bridge.on_download_complete = [this, shared, deliver](const UpdateInfo& info) {
            deliver([shared, snap = snapshot(), info] { shared->on_download_complete(snap, info); });
        };
    }
    if (shared->on_error) {
        bridge.on_error = [this, shared, deliver](const std::string& message) {
            deliver([shared, snap = snapshot(), message] { shared->on_error(snap, message); });
        };
    }
    return add_listener(std::move(bridge));
}

void AutoUpdateManager::remove_listener(const ListenerHandle& handle) {
    std::erase(listeners_, handle);
}

void AutoUpdateManager::_emit(std::string_view event, const std::function<void(const CallbackGroup&)>& call) {
    // A listener may remove itself (or another) while it is called: walk a copy.
    const auto listeners = listeners_;
    for (const auto& group : listeners) {
        // Each listener is called in a try of its own, so one that throws is logged and the rest
        // still hear of the event. The copied handles also keep a group alive while it runs; a
        // group removed during the round is still called in that round.
        try {
            call(*group);
        } catch (const std::exception& e) {
            logger()->error("[AutoUpdate] Callback error ({}): {}", event, e.what());
        } catch (...) {
            logger()->error("[AutoUpdate] Callback error ({}): unknown error", event);
        }
    }
}

void AutoUpdateManager::_set_status(UpdateStatus status) {
    status_ = status;
    _emit("on_status_change", [status](const CallbackGroup& g) {
        if (g.on_status_change) g.on_status_change(status);
    });
    // Cleared after the listeners were called, so a snapshot taken for the final status still
    // tells whether the check started by itself. AVAILABLE leaves the flag set, because a download
    // belonging to the same automatic check may follow.
    if (status == UpdateStatus::IDLE || status == UpdateStatus::DOWNLOADED || status == UpdateStatus::ERROR ||
        status == UpdateStatus::CANCELLED) {
        is_auto_check_ = false;
    }
    logger()->info("[AutoUpdate] Status: {}", status_name(status));
}

void AutoUpdateManager::_notify_progress() {
    _emit("on_progress", [this](const CallbackGroup& g) {
        if (g.on_progress) g.on_progress(progress_);
    });
}

void AutoUpdateManager::_notify_error(const std::string& message) {
    logger()->error("[AutoUpdate] Error: {}", message);
    _emit("on_error", [&message](const CallbackGroup& g) {
        if (g.on_error) g.on_error(message);
    });
}

void AutoUpdateManager::_fail_check(const std::string& message) {
    // Told to the listeners with the failure: a check the application started by itself is not
    // worth a dialog (the user did not ask), one the user started is.
    error_in_auto_check_ = is_auto_check_;
    // The flag had to be copied before this call, which clears is_auto_check_ on ERROR. It is
    // reset after the message, so just the status change and the error of this one failure carry
    // it.
    _set_status(UpdateStatus::ERROR);
    _notify_error(message);
    error_in_auto_check_ = false;
}

void AutoUpdateManager::_notify_download_complete(const UpdateInfo& info) {
    _emit("on_download_complete", [&info](const CallbackGroup& g) {
        if (g.on_download_complete) g.on_download_complete(info);
    });
}

// ---- cache and configuration ------------------------------------------------------------------------

void AutoUpdateManager::_load_cache() {
    const auto file = cache_metadata_file();
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    try {
        std::string error;
        auto text = utils::read_regular_file(file, &error);
        if (!text) throw std::runtime_error(error);
        // The record goes into a local first and reaches cache_ after the path test. On any
        // failure the manager runs without a cache, while the record file stays on disk until it
        // is overwritten or cleared.
        auto cache = parse_cache_file(*text, local_isoformat(now()));
        // The path is later deleted and installed from: it must be one of our own package files.
        if (!lies_inside(cache.download_path, cache_dir_)) {
            throw std::runtime_error("download_path lies outside " + cache_dir_.string());
        }
        cache_ = std::move(cache);
        logger()->info("[AutoUpdate] Loaded cached: {}", cache_->version);
    } catch (const std::exception& e) {
        cache_.reset();
        logger()->warn("[AutoUpdate] Failed to load cache: {}", e.what());
    }
}

void AutoUpdateManager::_save_cache() {
    if (!cache_) return;
    std::string error;
    // A failed save is logged and leaves cache_ in use, so this run can still go on with the
    // package. The next start then finds no record of it, or the previous one.
    if (!utils::write_private_atomic(cache_metadata_file(), cache_file_text(*cache_), &error)) {
        logger()->error("[AutoUpdate] Failed to save cache: {}", error);
        return;
    }
    logger()->info("[AutoUpdate] Saved cache: {}", cache_->version);
}

void AutoUpdateManager::clear_cache() {
    try {
        // The package goes before its record. If its removal throws, both the record and cache_
        // remain, so the file is still known and a later call can try again.
        if (cache_ && fs::exists(cache_->download_path)) fs::remove(cache_->download_path);
        if (fs::exists(cache_metadata_file())) fs::remove(cache_metadata_file());
        cache_.reset();
        logger()->info("[AutoUpdate] Cache cleared");
    } catch (const std::exception& e) {
        logger()->error("[AutoUpdate] Failed to clear cache: {}", e.what());
    }
}

std::string AutoUpdateManager::_get_current_version() const {
    const std::string v(tovalin::version);
    // An empty version record falls back to kFallbackVersion, so there is still a version to send
    // to the service and to compare offers with.
    if (v.empty()) {
        logger()->error("[AutoUpdate] Failed to get version: empty version record");
        return std::string(kFallbackVersion);
    }
    logger()->info("[AutoUpdate] Current version: {} (from the version record)", v);
    return v;
}

// The default covers a missing key and a configuration that cannot be loaded. A key that is
// present with the value null is returned as null, not as the default.
ordered_json AutoUpdateManager::get_ota_config_value(std::string_view key, ordered_json default_value) const {
    try {
        const auto record = config_->load();
        const auto section = record->ota.to_json();
        auto it = section.find(std::string(key));
        if (it == section.end()) return default_value;
        return *it;
    } catch (const std::exception&) {
        return default_value;
    }
}

// Settings of the packaged system layer only: a user's file cannot relax them.
ordered_json AutoUpdateManager::system_update_setting(std::string_view key) const {
    try {
        const auto system = config_->load_system_config();
        // The key is looked up below "update", so "public_key" reads update.public_key. A missing
        // key and an unreadable configuration both end in null, which the two callers below treat
        // as not set.
        if (const auto* value = config::find_dotted(*system, "update." + std::string(key))) return *value;
    } catch (const std::exception& e) {
        logger()->warn("[AutoUpdate] Cannot read the system configuration: {}", e.what());
    }
    return nullptr;
}

bool AutoUpdateManager::allow_loopback_http() const {
    const auto value = system_update_setting("allow_loopback_http");
    // The setting must be a JSON true. The text "true" or the number 1 leaves plain HTTP to the
    // local host off, as does a configuration that cannot be read.
    return value.is_boolean() && value.get<bool>();
}

// An empty text counts as no key. The result decides in _do_download() which digests are computed
// and is passed on to the verification of the package.
std::optional<std::string> AutoUpdateManager::pinned_public_key() const {
    const auto value = system_update_setting("public_key");
    if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
    return std::nullopt;
}

// The service is told "mac" for "darwin"; other names go out in lower case, such as "linux".
std::string AutoUpdateManager::platform_name() const {
    return platform_.system == "darwin" ? "mac" : utils::ascii_lower(platform_.system);
}

bool AutoUpdateManager::update_service_configured() const {
    try {
        const auto ota = config_->load()->ota;
        return ota.url && !ota.url->empty();
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> version_refusal(const std::string& offered, const std::string& running) {
    try {
        if (compare_versions(offered, running) <= 0)
            return "version " + offered + " is not newer than the running " + running;
    } catch (const InvalidVersion& e) {
        return "version " + offered + " cannot be compared with the running " + running + " (" + e.what() + ")";
    }
    return std::nullopt;
}

std::optional<InstallNotice> AutoUpdateManager::take_install_notice() {
    finish_cut_off_health_check();
    std::error_code ec;
    std::optional<InstallNotice> notice;
    // A start that failed its health check outweighs a stopped installation recorded before it.
    for (const auto& file : {install_notice_file(), rollback_notice_file()}) {
        if (!fs::exists(file, ec)) continue;
        std::string error;
        const auto text = utils::read_untrusted_file(file, 4096, &error);
        // Removed before its content is judged, so even a malformed record does not come back at
        // every start.
        fs::remove(file, ec);
        // A record that cannot be read names no version: nothing is told from it.
        if (!text) {
            logger()->warn("[AutoUpdate] Dropping an unreadable installer record {}: {}", file.string(), error);
            continue;
        }
        InstallNotice found;
        if (text) {
            const std::string_view view(*text);
            // find() gives npos when the text is a single line; the minimum turns that into the
            // end of the text, which the tests below compare with.
            const auto first_end = std::min(view.find('\n'), view.size());
            found.version = std::string(utils::trim(view.substr(0, first_end)));
            if (file == install_notice_file()) {
                // Reads the second and third line. With no further line first_end equals the size,
                // and substr() from one past the end would throw, hence the empty view. As an
                // example, the lines "1.4.0", "newer" and "1.5.0" give the offered version 1.4.0,
                // the cause "newer" and the installed version 1.5.0, provided that cause is in the
                // known list.
                const auto rest = first_end < view.size() ? view.substr(first_end + 1) : std::string_view{};
                const auto cause_end = std::min(rest.find('\n'), rest.size());
                const auto cause = utils::trim(rest.substr(0, cause_end));
                // Replaced only by a cause from the known list, so free text in the record is not
                // passed on. It also guarantees that an installation record has a cause, by which
                // it differs from a rollback.
                found.cause = "unknown";
                for (auto known : kInstallFailureCauses)
                    if (cause == known) found.cause = std::string(known);
                const auto after = cause_end < rest.size() ? rest.substr(cause_end + 1) : std::string_view{};
                const auto detail = utils::trim(after.substr(0, std::min(after.find('\n'), after.size())));
                // Any version the comparison reads (an epoch, a long local label), nothing else.
                bool readable = detail.size() <= 256 && !detail.empty();
                if (readable) {
                    try {
                        (void)compare_versions(detail, "0");
                    } catch (const InvalidVersion&) {
                        readable = false;
                    }
                }
                // The third line is taken as a version for just these two causes. With another
                // cause, or a text the version comparison cannot read, `installed` stays unset.
                if ((found.cause == "newer" || found.cause == "mismatch") && readable) found.installed = std::string(detail);
            } else {
                // A rollback that the next start made after its installer was stopped says so.
                const auto rest = first_end < view.size() ? view.substr(first_end + 1) : std::string_view{};
                found.interrupted = utils::trim(rest.substr(0, std::min(rest.find('\n'), rest.size()))) == "interrupted";
            }
        }
        // An unusable version text is emptied, but the notice itself is kept: the user can still
        // be told that an installation failed, and the log shows "?" in place of the version.
        if (!is_safe_version_text(found.version)) found.version.clear();
        notice = std::move(found);
    }
    // Used only when neither file gave a notice. It is reset in either case, so a later call
    // cannot bring it up again beside a newer one.
    if (!notice && unwritten_notice_) notice = std::move(unwritten_notice_);
    unwritten_notice_.reset();
    if (notice) {
        // A rollback record sets no cause, while an installation record has at least "unknown", so
        // an empty cause tells the two apart.
        if (notice->cause.empty())
            logger()->warn("[AutoUpdate] The installer rolled back version {}", notice->version.empty() ? "?" : notice->version);
        else
            logger()->warn("[AutoUpdate] The installation of version {} stopped before it ran: {}",
                           notice->version.empty() ? "?" : notice->version, notice->cause);
    }
    return notice;
}

// ---- check ----------------------------------------------------------------------------------------

void AutoUpdateManager::_mark_checked() { last_check_time_ = now(); }

bool AutoUpdateManager::_is_within_check_interval() const {
    // A time of zero or less counts as never checked, and an interval of zero or less turns the
    // cooldown off. With an interval of 6 hours, a check made 5 hours ago is within it, since
    // 18,000 is less than 21,600 seconds.
    if (last_check_time_ <= 0) return false;
    const auto hours = config_->load()->ota.check_interval_hours;
    if (hours <= 0) return false;
    return now() - last_check_time_ < static_cast<double>(hours) * 3600.0;
}

bool AutoUpdateManager::_is_cache_stale() const {
    if (!cache_) return false;
    const auto when = parse_local_isoformat(cache_->timestamp);
    // A time that cannot be read makes the cache stale, so the service is asked again rather than
    // a package of unknown age being offered.
    if (!when) return true;
    // A package is kept for at least a day, however short the check interval: 6 hours give a limit
    // of 24, and 48 hours give 48.
    const auto hours = std::max<std::int64_t>(config_->load()->ota.check_interval_hours, 24);
    return now() - *when > static_cast<double>(hours) * 3600.0;
}

bool AutoUpdateManager::package_is_valid_archive(const fs::path& package) {
    // The archive test reads the whole package; it is made once for a given file and offered digest.
    std::error_code ec;
    const auto size = fs::file_size(package, ec);
    if (ec) return false;
    const auto mtime = fs::last_write_time(package, ec);
    if (ec) return false;
    // The digest is part of the key, so the same file is tested again when the cache record names
    // another one. A failed test is remembered as well; rewriting the file changes its size or
    // time and so brings a new test.
    const std::string checksum = cache_ && cache_->checksum ? *cache_->checksum : std::string();
    if (verified_package_ && verified_package_->path == package && verified_package_->size == size &&
        verified_package_->mtime == mtime && verified_package_->checksum == checksum) {
        return verified_package_->valid;
    }
    const bool valid = _is_valid_archive(package);
    verified_package_ = VerifiedPackage{package, size, mtime, checksum, valid};
    return valid;
}

// Tells whether a whole package is ready to install. It is more than a query: a file that is
// neither a whole archive nor a usable partial one is deleted together with its record.
bool AutoUpdateManager::has_cached_update() {
    if (!cache_ || cache_->installed) return false;
    if (status_ == UpdateStatus::DOWNLOADING) return false;
    std::error_code ec;
    if (!fs::exists(cache_->download_path, ec)) return false;
    if (!package_is_valid_archive(cache_->download_path)) {
        // A failed archive test may just mean that the transfer is unfinished. has_partial_cache()
        // decides by size, and its own archive test is normally answered from the remembered
        // result, so the package is not read twice.
        if (has_partial_cache()) {
            logger()->info("[AutoUpdate] Cached file is partial download, keeping for resume");
            return false;
        }
        logger()->warn("[AutoUpdate] Cached file is corrupted, clearing cache");
        clear_cache();
        return false;
    }
    return true;
}

bool AutoUpdateManager::has_partial_cache() {
    if (!cache_ || cache_->installed) return false;
    if (status_ == UpdateStatus::DOWNLOADING) return false;
    std::error_code ec;
    if (!fs::exists(cache_->download_path, ec)) return false;
    const auto size = static_cast<std::int64_t>(fs::file_size(cache_->download_path, ec));
    if (ec || size == 0) return false;
    // With a recorded total of 100 bytes, a file of 60 can be resumed, while a file of 100 that
    // fails the archive test is damaged and not partial. Without a recorded total, a non-empty
    // file that is no valid archive counts as partial.
    if (cache_->total_size > 0 && size >= cache_->total_size) return false;
    if (package_is_valid_archive(cache_->download_path)) return false;
    return true;
}

asio::awaitable<void> AutoUpdateManager::start_auto_check() {
    const auto ota = config_->load()->ota;
    if (!ota.url || ota.url->empty()) {
        logger()->info("[AutoUpdate] OTA not configured");
        co_return;
    }
    if (!ota.auto_check) {
        logger()->info("[AutoUpdate] Auto check disabled");
        co_return;
    }
    logger()->info("[AutoUpdate] Check in {}s", STARTUP_CHECK_DELAY.count());
    co_await sleep_(std::chrono::duration_cast<std::chrono::milliseconds>(STARTUP_CHECK_DELAY));
    // Tested after the delay, because a check made by the user during the wait also marks the time
    // and makes this one needless.
    if (_is_within_check_interval()) {
        logger()->info("[AutoUpdate] Auto-check skipped: within check_interval_hours cooldown");
        co_return;
    }
    // Set after the wait, so a check the user starts meanwhile is not taken for an automatic one.
    is_auto_check_ = true;
    if (cache_ && cache_->installed) {
        logger()->info("[AutoUpdate] Found stale installed cache, cleaning up");
        clear_cache();
    }
    if (has_cached_update()) {
        // A stale package is thrown away even though it is whole. check_for_update() at the end
        // then asks the service, which may by now offer something newer.
        if (_is_cache_stale()) {
            logger()->info("[AutoUpdate] Cached update is stale, re-checking");
            clear_cache();
        } else {
            logger()->info("[AutoUpdate] Found cached: {}", cache_->version);
            // The address stays empty: the package is already on disk, and the cache record does
            // not hold where it came from.
            UpdateInfo info{cache_->version, _get_current_version(), ""};
            info.force_update = cache_->force_update;
            info.checksum = cache_->checksum;
            info.signature = cache_->signature;
            // Set before the status changes, so the snapshot sent with DOWNLOADED already carries
            // this update.
            current_update_ = info;
            _set_status(UpdateStatus::DOWNLOADED);
            _mark_checked();
            _notify_download_complete(info);
            co_return;
        }
    }
    if (has_partial_cache()) {
        logger()->info("[AutoUpdate] Found partial cache: {}, downloaded={}, total={}", cache_->version,
                       cache_->downloaded_size, cache_->total_size);
        co_await _resume_partial_download();
        co_return;
    }
    co_await check_for_update();
}

asio::awaitable<ordered_json> AutoUpdateManager::request_offer(std::string url, bool with_arch) {
    // The address is judged before anything is sent. The reason travels as a CheckFailure and so
    // ends up in the message of the failed check.
    if (auto why = refused_url_reason(url, allow_loopback_http())) throw CheckFailure(*why);
    std::vector<std::pair<std::string, std::string>> params{
        {"current_version", _get_current_version()},
        {"platform", platform_name()},
    };
    // Only macOS sends its machine type, in lower case; other systems send the parameter empty.
    if (with_arch) params.emplace_back("arch", platform_.system == "darwin" ? utils::ascii_lower(platform_.machine) : "");
    net::HttpRequest request;
    request.url = url_with_query(url, params);
    request.connect_timeout = kCheckTimeout;
    request.idle_timeout = kCheckTimeout;
    // Only the address that was judged above is contacted: a redirect is not followed, and the
    // reply of that address itself is evaluated.
    request.follow_redirects = false;
    logger()->info("[AutoUpdate] Checking: {}", utils::without_url_credentials(request.url));
    auto reply = co_await net::request(request);
    logger()->info("[AutoUpdate] Response: {}", reply.body);
    if (!reply.ok()) throw net::HttpStatusError(reply.status, request.url, reply.body);
    std::string error;
    auto body = utils::json_parse(reply.body, &error);
    if (!body) throw CheckFailure("reply is not JSON: " + error);
    if (!body->is_object()) throw CheckFailure("reply is not a JSON object");
    co_return std::move(*body);
}

asio::awaitable<std::optional<UpdateInfo>> AutoUpdateManager::check_for_update() {
    // The status serves as the guard against a second check. Another call can enter on the same
    // loop while the first is suspended on the network; it gets the last known update and sends no
    // request.
    if (status_ == UpdateStatus::CHECKING) {
        logger()->info("[AutoUpdate] Already checking, skip duplicate check");
        co_return current_update_;
    }
    if (status_ == UpdateStatus::DOWNLOADING) {
        logger()->info("[AutoUpdate] Already downloading, skip check");
        co_return current_update_;
    }
    if (has_cached_update()) {
        if (_is_cache_stale()) {
            logger()->info("[AutoUpdate] Cached update is stale, clearing and re-checking");
            clear_cache();
        } else {
            logger()->info("[AutoUpdate] Has cached update: {}", cache_->version);
            _mark_checked();
            // An update that is already known is kept, because it may hold the address and release
            // notes that the cache record lacks. One built from the cache carries just the
            // version, the force flag, the checksum and the signature.
            if (!current_update_) {
                UpdateInfo info{cache_->version, _get_current_version(), ""};
                info.force_update = cache_->force_update;
                info.checksum = cache_->checksum;
                info.signature = cache_->signature;
                current_update_ = info;
            }
            co_return current_update_;
        }
    }
    _set_status(UpdateStatus::CHECKING);
    std::optional<UpdateInfo> offer;
    bool download = false;
    try {
        const auto ota = config_->load()->ota;
        if (!ota.url || ota.url->empty()) {
            logger()->info("[AutoUpdate] OTA not configured");
            _set_status(UpdateStatus::IDLE);
            co_return std::nullopt;
        }
        const auto envelope = co_await request_offer(*ota.url, /*with_arch=*/true);
        // Marked once a reply has arrived, whatever it says. A request that throws, for instance
        // without a network, does not start the cooldown, so the next automatic check is not held
        // back by it.
        _mark_checked();
        const auto code = envelope.find("code");
        // The envelope has a code of its own beside the HTTP status. It must be the integer 200; a
        // missing code or the text "200" is treated as an error of the service.
        if (code == envelope.end() || !code->is_number_integer() || code->get<std::int64_t>() != 200) {
            logger()->error("[AutoUpdate] OTA server error: {}", code == envelope.end() ? "None" : code->dump());
            _set_status(UpdateStatus::ERROR);
            co_return std::nullopt;
        }
        const auto data = envelope.find("data");
        if (data == envelope.end() || !data->is_object()) throw CheckFailure("reply has no 'data' object");
        if (!bool_field(*data, "update_available")) {
            logger()->info("[AutoUpdate] No updates");
            // With nothing on offer no package has to be kept for a resume, so every leftover
            // package except the cached one may go.
            _remove_stale_packages(std::nullopt);
            _set_status(UpdateStatus::IDLE);
            co_return std::nullopt;
        }
        const std::string running = _get_current_version();
        UpdateInfo info = offer_from(*data, running);
        // The version becomes part of file names: only a plain version text is accepted.
        if (info.version.empty() || info.download_url.empty() || !is_safe_version_text(info.version)) {
            logger()->error("[AutoUpdate] Invalid update info");
            _set_status(UpdateStatus::ERROR);
            co_return std::nullopt;
        }
        if (auto refused = version_refusal(info.version, running)) {
            // The installation would refuse it: it is not offered, so it is not downloaded either.
            logger()->warn("[AutoUpdate] Not offering {}: {}", info.version, *refused);
            logger()->info("[AutoUpdate] No newer version");
            _remove_stale_packages(std::nullopt);
            _set_status(UpdateStatus::IDLE);
            co_return std::nullopt;
        }
        if (is_auto_check_ && (info.version == read_first_line(skipped_version_file()) || info.version == unwritten_skip_)) {
            // The installer put the old version back after this one failed to start: only the user
            // asks for it again.
            logger()->info("[AutoUpdate] Not offering {} automatically: it was rolled back", info.version);
            _set_status(UpdateStatus::IDLE);
            co_return std::nullopt;
        }
        {
            // The offered version's partial file is kept for a resume; any other has no use.
            std::optional<fs::path> keep;
            try {
                keep = package_path(info);
            } catch (const std::exception&) {
            }
            _remove_stale_packages(keep);
        }
        logger()->info("[AutoUpdate] Available: {}", info.version);
        // Stored before the status is announced, so listeners told of AVAILABLE find the version
        // in their snapshot.
        current_update_ = info;
        _set_status(UpdateStatus::AVAILABLE);
        offer = info;
        // A block on macOS still returns the offer, so the user can be told of the version, but
        // leaves before a download is decided on. A forced update is held back as well.
        if (auto reason = get_macos_update_block_reason()) {
            logger()->warn("[AutoUpdate] Update available but download/install is blocked: {}", *reason);
            co_return offer;
        }
        if (info.force_update) {
            logger()->info("[AutoUpdate] force_update=True, downloading regardless of auto_download");
            download = true;
        } else {
            download = ota.auto_download;
        }
    } catch (const net::HttpError& e) {
        logger()->error("[AutoUpdate] Network error: {}", e.what());
        _fail_check(std::string("Network error: ") + e.what());
        co_return std::nullopt;
    } catch (const boost::system::system_error& e) {
        // This handler must stand before the general one, as the type derives from std::exception.
        // An aborted operation is passed on to the awaiting task; swallowing it would turn a
        // cancellation into an error message.
        if (is_aborted(e)) throw;
        logger()->error("[AutoUpdate] Check failed: {}", e.what());
        _fail_check(std::string("Check failed: ") + e.what());
        co_return std::nullopt;
    } catch (const std::exception& e) {
        logger()->error("[AutoUpdate] Check failed: {}", e.what());
        _fail_check(std::string("Check failed: ") + e.what());
        co_return std::nullopt;
    }
    // Awaited outside the try block, so an error that escapes the download is not reported as a
    // failed check. The offer is returned whether or not the download succeeds.
    if (download) co_await download_update(*offer);
    co_return offer;
}

asio::awaitable<std::optional<UpdateInfo>> AutoUpdateManager::manual_check_for_update() {
    // Clearing the flag has two effects: a failure is no longer marked as one of an automatic
    // check, and a version that was rolled back is offered again.
    is_auto_check_ = false;
    logger()->info("[AutoUpdate] Manual check triggered");
    co_return co_await check_for_update();
}

// Asks the service again before continuing, because the cache record holds no download address and
// the offer may have changed. An offer that is gone or no longer newer clears the partial file; a
// failed request leaves it for a later try.
asio::awaitable<void> AutoUpdateManager::_resume_partial_download() {
    if (!cache_) co_return;
    const auto ota = config_->load()->ota;
    if (!ota.url || ota.url->empty()) co_return;
    std::optional<UpdateInfo> next;
    bool resume = true;
    try {
        const auto envelope = co_await request_offer(*ota.url, /*with_arch=*/false);
        _mark_checked();
        const auto code = envelope.find("code");
        if (code == envelope.end() || !code->is_number_integer() || code->get<std::int64_t>() != 200) {
            logger()->error("[AutoUpdate] OTA server error: {}", code == envelope.end() ? "None" : code->dump());
            _set_status(UpdateStatus::ERROR);
            co_return;
        }
        const auto data = envelope.find("data");
        if (data == envelope.end() || !data->is_object()) throw CheckFailure("reply has no 'data' object");
        if (!bool_field(*data, "update_available")) {
            logger()->info("[AutoUpdate] No update available, clearing partial cache");
            clear_cache();
            _set_status(UpdateStatus::IDLE);
            co_return;
        }
        const std::string running = _get_current_version();
        UpdateInfo info;
        info.version = text_field(*data, "latest_version");
        info.current_version = running;
        info.download_url = text_field(*data, "download_url");
        info.release_notes = text_field(*data, "description");
        info.force_update = bool_field(*data, "force_update");
        info.checksum = optional_text_field(*data, "checksum");
        info.signature = optional_text_field(*data, "signature");
        if (!is_safe_version_text(info.version) || info.download_url.empty()) {
            logger()->error("[AutoUpdate] Invalid update info");
            _set_status(UpdateStatus::ERROR);
            co_return;
        }
        if (auto refused = version_refusal(info.version, running)) {
            // What the installation would refuse is not fetched, neither resumed nor afresh.
            logger()->warn("[AutoUpdate] Not offering {}: {}", info.version, *refused);
            logger()->info("[AutoUpdate] No update available, clearing partial cache");
            clear_cache();
            _set_status(UpdateStatus::IDLE);
            co_return;
        }
        // With 1.3.0 partly on disk and 1.4.0 on offer, the old bytes are of no use: the partial
        // package is deleted and the new one starts from zero. With equal versions `resume` stays
        // true and the file is continued.
        if (info.version != cache_->version) {
            logger()->info("[AutoUpdate] Server version {} != cached {}, restarting", info.version, cache_->version);
            clear_cache();
            current_update_ = info;
            _set_status(UpdateStatus::AVAILABLE);
            resume = false;
        } else {
            current_update_ = info;
            logger()->info("[AutoUpdate] Resuming partial download for {}", info.version);
        }
        next = info;
    } catch (const boost::system::system_error& e) {
        if (is_aborted(e)) throw;
        logger()->error("[AutoUpdate] Failed to resume partial download: {}", e.what());
        _fail_check(std::string("Resume download failed: ") + e.what());
        co_return;
    } catch (const std::exception& e) {
        logger()->error("[AutoUpdate] Failed to resume partial download: {}", e.what());
        _fail_check(std::string("Resume download failed: ") + e.what());
        co_return;
    }
    co_await download_update(*next, resume);
}

void AutoUpdateManager::_remove_stale_packages(const std::optional<fs::path>& keep) {
    std::vector<fs::path> stale;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cache_dir_, ec)) {
        if (!entry.path().filename().string().starts_with("update_")) continue;
        // Looks at the entry itself, so a link to a directory counts as a link and can be removed,
        // while a real directory is left alone. An entry whose state cannot be read is skipped.
        if (fs::is_directory(entry.symlink_status(ec)) || ec) continue;
        if (keep && entry.path() == *keep) continue;
        // The cached package is protected here whatever `keep` says, since its record would
        // otherwise point to a missing file. Paths are collected first and deleted afterwards, so
        // the folder does not change while it is being listed.
        if (cache_ && entry.path() == cache_->download_path) continue;
        stale.push_back(entry.path());
    }
    for (const auto& path : stale) {
        // A link is removed itself, never what it points to.
        if (fs::remove(path, ec)) logger()->info("[AutoUpdate] Removed stale package: {}", path.string());
    }
}

// ---- macOS environment ------------------------------------------------------------------------------

std::optional<fs::path> AutoUpdateManager::get_current_app_bundle_path() const {
    if (platform_.system != "darwin") return std::nullopt;
    std::error_code ec;
    // Walks up from the folder of the executable: /Applications/X.app/Contents/MacOS/x passes
    // MacOS and Contents and returns /Applications/X.app. The name alone is not enough, it must
    // also be a directory.
    for (fs::path p = platform_.executable.parent_path(); !p.empty(); p = p.parent_path()) {
        if (p.filename().string().ends_with(".app") && fs::is_directory(p, ec)) return p;
        // The parent of the root is the root itself, so without this test the loop would not end
        // for a program outside a bundle.
        if (p == p.root_path()) break;
    }
    return std::nullopt;
}

bool AutoUpdateManager::_is_macos_app_translocated(const fs::path& bundle) const {
    return bundle.string().find(MACOS_APP_TRANSLOCATION_MARKER) != std::string::npos;
}

std::optional<std::string> AutoUpdateManager::get_macos_update_block_reason() const {
    if (platform_.system != "darwin") return std::nullopt;
    auto bundle = get_current_app_bundle_path();
    if (bundle && _is_macos_app_translocated(*bundle)) return std::string(kBlockedTranslocated);
    return std::nullopt;
}

asio::awaitable<std::string> AutoUpdateManager::_read_macos_quarantine(std::optional<fs::path> bundle) {
    if (!bundle) co_return "";
    try {
        skill::ProcessSpec spec;
        spec.argv = {platform_.xattr_program, "-p", "com.apple.quarantine", bundle->string()};
        spec.timeout = std::chrono::seconds(5);
        auto result = co_await skill::run_process(spec);
        // A non-zero exit is also what a bundle without the attribute gives, so it is read as "not
        // quarantined" and not reported as an error. The result is used for the log and the
        // environment record.
        if (result.timed_out || result.exit_code != 0) co_return "";
        co_return std::string(utils::trim(result.out));
    } catch (const boost::system::system_error& e) {
        if (is_aborted(e)) throw;
        co_return "";
    } catch (const std::exception&) {
        co_return "";
    }
}

asio::awaitable<ordered_json> AutoUpdateManager::get_runtime_environment_info() {
    ordered_json info;
    info["platform"] = platform_.system;
    info["sys_executable"] = platform_.executable.string();
    info["packaged"] = platform_.packaged;
    if (platform_.system == "darwin") {
        auto bundle = get_current_app_bundle_path();
        info["app_bundle"] = bundle ? bundle->string() : "";
        info["app_translocated"] = bundle ? _is_macos_app_translocated(*bundle) : false;
        info["quarantine"] = co_await _read_macos_quarantine(bundle);
    }
    co_return info;
}

asio::awaitable<void> AutoUpdateManager::log_runtime_environment_info() {
    const auto info = co_await get_runtime_environment_info();
    logger()->info("[AutoUpdate] Runtime environment: platform={} packaged={} executable={}",
                   info["platform"].get<std::string>(), info["packaged"].get<bool>(),
                   info["sys_executable"].get<std::string>());
    // The bundle fields are filled only on macOS, so they may be read only there:
    // get<std::string>() on a missing field would throw.
    if (platform_.system == "darwin") {
        const auto bundle = info["app_bundle"].get<std::string>();
        logger()->info("[AutoUpdate] macOS app bundle: path={} translocated={} quarantine={}",
                       bundle.empty() ? "<none>" : bundle, info["app_translocated"].get<bool>(),
                       info["quarantine"].get<std::string>());
    }
}

void AutoUpdateManager::_cleanup_stale_runtime_artifacts() {
    if (platform_.system != "darwin") return;
    try {
        for (const auto& entry : fs::directory_iterator(temp_dir_)) {
            const auto name = entry.path().filename().string();
            if (name.ends_with(".backup.app") || name.ends_with(".backup_bundle")) {
                std::error_code ignored;
                fs::remove_all(entry.path(), ignored);
                logger()->info("[AutoUpdate] Removed stale backup app artifact: {}", entry.path().string());
            }
        }
    } catch (const std::exception& e) {
        logger()->warn("[AutoUpdate] Failed to cleanup stale artifacts: {}", e.what());
    }
}

// ---- download ---------------------------------------------------------------------------------------

std::string AutoUpdateManager::_get_platform_extension() const {
    return (platform_.system == "darwin" || platform_.system == "windows") ? ".zip" : ".tar.gz";
}

fs::path AutoUpdateManager::package_path(const UpdateInfo& info) const {
    // Repeated here although the checks test it too, because download_update() accepts an offer
    // from any caller and the version becomes part of a path. Version 1.4.0 with the extension
    // ".zip" gives update_1.4.0.zip in the cache folder.
    if (!is_safe_version_text(info.version)) throw std::runtime_error("Invalid update version: '" + info.version + "'");
    return cache_dir_ / ("update_" + info.version + package_extension(info.download_url, _get_platform_extension()));
}

asio::awaitable<bool> AutoUpdateManager::download_update(std::optional<UpdateInfo> info, bool resume) {
    // An offer passed in replaces the current one, even if the download is refused below. Without
    // one, the update found by the last check is used.
    if (info) current_update_ = info;
    if (!current_update_) {
        _notify_error("No update info");
        co_return false;
    }
    if (auto reason = get_macos_update_block_reason()) {
        _notify_error(*reason);
        co_return false;
    }
    // A copy, because current_update_ can be replaced by another call while this coroutine is
    // suspended.
    const UpdateInfo update = *current_update_;
    // A whole package of the same version is announced again without a transfer, so the caller
    // sees the same events as after a fresh download.
    if (has_cached_update() && cache_->version == update.version) {
        logger()->info("[AutoUpdate] Already downloaded: {}", update.version);
        _set_status(UpdateStatus::DOWNLOADED);
        _notify_download_complete(update);
        co_return true;
    }
    // A paused transfer is still running: a second one would write the same file.
    if (status_ == UpdateStatus::DOWNLOADING || cancel_download_task_) {
        logger()->info("[AutoUpdate] Already downloading, skip duplicate download");
        co_return true;
    }
    // Reset only after the guard above has let this call through; doing it earlier would undo the
    // cancel or pause of a transfer that is still running.
    cancelled_ = false;
    paused_ = false;
    // cancel_download() fires this timer; the race below then cancels the transfer at once, even while
    // it waits for the network.
    auto cancel = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    // The timer is set to the end of time, so it ends by being cancelled and not by expiring. The
    // hook holds it weakly and does nothing once the download is over.
    cancel_download_task_ = [weak = std::weak_ptr<asio::steady_timer>(cancel)] {
        if (auto timer = weak.lock()) timer->cancel();
    };
    bool ok = false;
    bool task_cancelled = false;
    try {
        auto transfer = _do_download(update, resume);
        // The timer is a parameter and not a capture, because parameters are copied into the
        // coroutine frame, while the lambda object itself is gone at the end of this statement.
        // as_tuple turns the cancelled wait into an ordinary result, so the waiter completes
        // normally and can win the race.
        auto waiter = [](std::shared_ptr<asio::steady_timer> timer) -> asio::awaitable<void> {
            co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        }(cancel);
        // The first to complete cancels the other. Index 0 means the transfer ended by itself,
        // with its own success or failure; index 1 means the timer was cancelled.
        auto result = co_await (std::move(transfer) || std::move(waiter));
        if (result.index() == 0) ok = std::get<0>(result);
        else task_cancelled = true;
    } catch (const boost::system::system_error& e) {
        // The aborted error of the transfer can also arrive here as an exception. It is treated
        // like a lost race, while other system errors pass on to the caller.
        if (!is_aborted(e)) throw;
        task_cancelled = true;
    }
    // A set hook marks a transfer as running, so it must be cleared before another download is let
    // in.
    cancel_download_task_ = nullptr;
    if (task_cancelled) {
        // The cancellation ends here: the caller's task goes on.
        co_await asio::this_coro::reset_cancellation_state();
        logger()->info("[AutoUpdate] Download task cancelled");
        _set_status(UpdateStatus::CANCELLED);
        co_return false;
    }
    co_return ok;
}

asio::awaitable<bool> AutoUpdateManager::_do_download(UpdateInfo info, bool resume) {
    fs::path path;
    std::string failure;
    try {
        _set_status(UpdateStatus::DOWNLOADING);
        // Assigned inside the try block after the status is set. If the name cannot be built, the
        // path stays empty and the cleanup after a failure has nothing to delete.
        path = package_path(info);
        logger()->info("[AutoUpdate] Download path: {}", path.string());
        progress_ = DownloadProgress{};
        progress_.total_size = info.size;
        progress_.start_time = progress_.last_update_time = now();

        if (info.size > kMaxPackageBytes) {
            throw std::runtime_error("offered size " + std::to_string(info.size) + " exceeds the limit of " +
                                     std::to_string(kMaxPackageBytes) + " bytes");
        }
        std::int64_t offset = 0;
        std::error_code ec;
        if (resume && fs::exists(path, ec)) {
            // The size of the file on disk is the position to continue from; that its bytes match
            // the package is established by the digests at the end.
            offset = static_cast<std::int64_t>(fs::file_size(path));
            // The file already holds as many bytes as offered, so no request is made. It is
            // verified by reading it from disk, since no digest was built up during a transfer. A
            // file that fails is deleted, so the next attempt starts from zero.
            if (info.size > 0 && offset >= info.size) {
                logger()->info("[AutoUpdate] Already complete");
                progress_.downloaded = offset;
                if (!_verify_checksum(path, info)) {
                    logger()->error("[AutoUpdate] Checksum failed");
                    fs::remove(path, ec);
                    _set_status(UpdateStatus::ERROR);
                    _notify_error("Verification failed");
                    co_return false;
                }
                _finish_download(path, info);
                co_return true;
            }
            logger()->info("[AutoUpdate] Resume from {}", offset);
            progress_.downloaded = offset;
        }

        // Bounded from the offered size, so that a server sending just above the floor still cannot
        // keep the update waiting for days.
        const auto expected = static_cast<std::uint64_t>(info.size > 0 ? info.size : kMaxPackageBytes);
        // The time allowed grows with the size. At a rate of 50,000 bytes per second, for
        // instance, an offer of 200,000,000 bytes adds 4,000 seconds to the base. A rate of zero
        // is raised to one to avoid dividing by zero.
        const auto overall_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
            download_limits_.overall_base +
            std::chrono::seconds(expected / std::max<std::size_t>(download_limits_.overall_bytes_per_second, 1)));
        // Redirects are followed here, one by one, so that every address is held to the same rule.
        const bool loopback_http = allow_loopback_http();
        std::string url = info.download_url;
        bool was_https = false;
        std::optional<net::HttpStream> stream;
        for (int hop = 0;; ++hop) {
            if (auto why = refused_url_reason(url, loopback_http)) throw std::runtime_error(*why);
            const bool https = utils::ascii_lower(url.substr(0, 6)) == "https:";
            // was_https stays set once an https address was used, so a later hop to http is
            // refused even after several redirects. A chain that starts with http may still move
            // up to https.
            if (was_https && !https) throw std::runtime_error("Refused redirect from https to http");
            was_https = was_https || https;
            net::HttpRequest request;
            request.url = url;
            request.headers = {{"User-Agent", "Tovalin-R/" + _get_current_version()}};
            // With 1,000 bytes on disk the header reads "bytes=1000-", which asks for everything
            // from the byte numbered 1000, the first one missing.
            if (offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
            request.connect_timeout = kDownloadTimeout;
            request.idle_timeout = kDownloadTimeout;
            request.follow_redirects = false;
            request.low_speed_bytes = download_limits_.floor_bytes_per_second;
            request.low_speed_time = download_limits_.floor_window;
            request.total_timeout = overall_limit;
            request.receive_buffer_bytes = kReceiveBufferBytes;
            // Stopped inside the transfer too, so that an endless body is not even buffered (the exact
            // limit, which depends on whether the range is honoured, is held below).
            request.max_body_bytes = static_cast<std::size_t>(info.size > 0 ? info.size : kMaxPackageBytes);
            stream.emplace(co_await net::open_stream(request));
            const int status = stream->status();
            const auto location = stream->header("Location");
            if (status >= 300 && status < 400 && location) {
                if (hop >= kMaxRedirects) throw std::runtime_error("Too many redirects");
                // Location may be relative, so it is resolved against the address that sent it.
                // The result goes through the same address rule at the top of the next pass.
                auto next = resolve_url(url, *location);
                if (!next) throw std::runtime_error("Invalid redirect address");
                url = *next;
                stream.reset();
                continue;
            }
            // The range starts at or past the end: the file on disk is not a prefix of this package
            // (or is already whole but its size was not offered). Fetch it again from the start
            // rather than failing on every retry.
            if (status == 416 && offset > 0) {
                logger()->warn("[AutoUpdate] Server refused the range, restarting download");
                // With the offset back at zero the next pass sends no Range header, and the file
                // is later opened for writing from the start.
                offset = 0;
                progress_.downloaded = 0;
                stream.reset();
                continue;
            }
            if (status < 200 || status >= 300) throw net::HttpStatusError(status, url, "");
            break;
        }

        const bool partial = stream->status() == 206;
        // A reply other than 206 carries the whole package. Appending it would put the kept prefix
        // in front of a full copy, so the offset goes back to zero, which makes the open below
        // truncate the file.
        if (offset > 0 && !partial) {
            logger()->warn("[AutoUpdate] Server does not support resume, restarting download");
            offset = 0;
            progress_.downloaded = 0;
        }
        // The most the whole file may hold: the offered size when there is one, and the size the server
        // announces, which must agree with it.
        std::int64_t limit = info.size > 0 ? info.size : kMaxPackageBytes;
        if (auto length = stream->header("Content-Length")) {
            const auto value = parse_length(*length);
            if (!value) throw std::runtime_error("Invalid Content-Length: " + std::string(*length));
            // Bounded before the sum, so that no announced value can wrap it.
            const std::uint64_t total = static_cast<std::uint64_t>(offset) + std::min(*value, std::uint64_t{1} << 62);
            // The length announced for a range covers only the rest. With 400 bytes on disk and
            // 600 announced the total is 1,000, and that is what has to equal the offer.
            if (info.size > 0 && total != static_cast<std::uint64_t>(info.size)) {
                throw std::runtime_error("the server announces " + std::to_string(total) + " bytes, the offer " +
                                         std::to_string(info.size));
            }
            if (total > static_cast<std::uint64_t>(limit)) {
                throw std::runtime_error("the server announces " + std::to_string(total) + " bytes, more than the limit of " +
                                         std::to_string(limit));
            }
            // From here on the announced total is the limit, so a body that goes on past its own
            // announcement is stopped as well.
            limit = static_cast<std::int64_t>(total);
            progress_.total_size = limit;
        } else if (info.size > 0) {
            progress_.total_size = info.size;
        }

        // The package is hashed as it is written (the kept prefix first), so the check after the
        // transfer costs no second read of the file.
        const auto public_key = pinned_public_key();
        // The key is read once and used both here and in the verification, so the digests that are
        // computed fit the check that is made with them.
        PackageDigester digester(digests_needed(info.checksum, public_key.has_value()));
        if (offset > 0) {
            std::string error;
            if (!digester.update_from_file(path, &error)) throw std::runtime_error(error);
        }
        // A resumed file is opened for appending, a fresh one is truncated. The prefix was hashed
        // just above, before the writer starts, so the digester sees the bytes in file order.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), offset > 0 ? "ab" : "wb"),
                                                            &std::fclose);
        if (!file) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
        // Blocks of a megabyte go to the disk as they are, without a copy into a buffer of the stream.
        std::setvbuf(file.get(), nullptr, _IONBF, 0);
        // Declared after the file and the digester, so it is destroyed before them. When the
        // function leaves early, its destructor writes out what is left while both still exist.
        PackageWriter writer(file.get(), digester, path);
        double last = now();
        std::int64_t since = 0;
        // Each arrival is counted at once (a slow server shows every byte it sends) and handed to the
        // writer a block at a time, each checked for a cancel or a pause: the stream hands over all
        // that came in since the last read, which on a fast link can be the whole package.
        std::string data;  // reused for every arrival
        while (co_await stream->next(data)) {
            for (std::string_view rest(data); !rest.empty();) {
                const std::string_view piece = rest.substr(0, kBlockSize);
                rest.remove_prefix(piece.size());
                const auto n = static_cast<std::int64_t>(piece.size());
                // Tested before the piece is written, so the file does not grow past the limit.
                // With a limit of 1,000 and 900 received, a piece of 200 ends the download.
                if (progress_.downloaded + n > limit) {
                    throw std::runtime_error("the package is larger than " + std::to_string(limit) + " bytes");
                }
                // Leaves without deleting the file. The writer's destructor still stores the
                // pieces counted so far, so a resume can continue from there.
                if (cancelled_) {
                    logger()->info("[AutoUpdate] Cancelled");
                    _set_status(UpdateStatus::CANCELLED);
                    co_return false;
                }
                if (paused_) {
                    // What has arrived is on disk while the transfer waits.
                    writer.hand_over();
                    _set_status(UpdateStatus::PAUSED);
                    while (paused_) {
                        // The pause is polled every half second, and the stream is not read
                        // meanwhile. A cancel during the pause returns without setting a status,
                        // since cancel_download() has already done so.
                        co_await sleep_(std::chrono::milliseconds(500));
                        if (cancelled_) co_return false;
                    }
                }
                // Restores the status after a pause. The test avoids telling the listeners of an
                // unchanged status for every piece.
                if (status_ != UpdateStatus::DOWNLOADING) _set_status(UpdateStatus::DOWNLOADING);
                writer.append(piece);
                progress_.downloaded += n;
                since += n;
                const double t = now();
                // The speed covers the stretch since the last notice, not the whole transfer:
                // 1,500,000 bytes in 0.5 seconds show as 3,000,000 per second. Notices come at
                // most every half second, so a fast link does not flood the listeners.
                if (t - last >= kProgressInterval) {
                    progress_.speed = static_cast<double>(since) / (t - last);
                    progress_.last_update_time = t;
                    _notify_progress();
                    last = t;
                    since = 0;
                }
            }
        }
        // Must come before the digest is read: it waits until the writer thread has written and
        // hashed the last block, and it raises a write error that would otherwise go unnoticed.
        writer.finish();
        // After finish() nothing is queued, so the writer's later destruction has nothing left to
        // write to the closed file. Closing it here also comes before the archive test reads the
        // package.
        file.reset();
        stream.reset();
        // A reply without Content-Length was held only to an upper limit, so a body that ended
        // early is caught here.
        if (info.size > 0 && progress_.downloaded != info.size) {
            throw std::runtime_error("the package has " + std::to_string(progress_.downloaded) + " bytes, the offer " +
                                     std::to_string(info.size));
        }

        // The digests are judged before the archive is opened, so a package that differs from the
        // offer is deleted without being parsed.
        const auto check = verify_digests(digester.finish(), info.checksum, info.signature, public_key,
                                          release_of(info.version));
        if (!check.ok) {
            logger()->error("[AutoUpdate] Package verification failed: {}", check.reason);
            logger()->error("[AutoUpdate] Checksum failed");
            fs::remove(path, ec);
            _set_status(UpdateStatus::ERROR);
            _notify_error("Verification failed");
            co_return false;
        }
        if (!_is_valid_archive(path)) {
            logger()->error("[AutoUpdate] Downloaded file is not a valid archive");
            fs::remove(path, ec);
            _set_status(UpdateStatus::ERROR);
            _notify_error("Downloaded file is corrupted, please retry");
            co_return false;
        }
        logger()->info("[AutoUpdate] Downloaded: {}", path.string());
        _finish_download(path, info);
        co_return true;
    } catch (const boost::system::system_error& e) {
        // An aborted transfer goes past the cleanup below, so its partial file stays on disk for a
        // resume. Other errors fall through and the file is deleted.
        if (is_aborted(e)) throw;
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Nothing of a failed transfer is kept: it was not verified, and may be whatever a server sent.
    if (!path.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
    }
    logger()->error("[AutoUpdate] Download failed: {}", failure);
    _set_status(UpdateStatus::ERROR);
    _notify_error("Download failed: " + failure);
    co_return false;
}

void AutoUpdateManager::_finish_download(const fs::path& package, const UpdateInfo& info) {
    std::error_code ec;
    const auto size = fs::file_size(package, ec);
    UpdateCache cache;
    cache.version = info.version;
    cache.download_path = package;
    cache.checksum = info.checksum;
    // A size that cannot be read is recorded as 0 and does not stop the download from being
    // announced as complete.
    cache.downloaded_size = ec ? 0 : static_cast<std::int64_t>(size);
    cache.total_size = progress_.total_size;
    cache.timestamp = local_isoformat(now());
    cache.installed = false;
    cache.force_update = info.force_update;
    cache.signature = info.signature;
    // The order matters to listeners: the record is in memory and a save has been attempted before
    // the status changes, and the completion comes last. A listener that reacts by installing
    // finds the package already in the cache.
    cache_ = std::move(cache);
    _save_cache();
    _set_status(UpdateStatus::DOWNLOADED);
    _notify_download_complete(info);
}

// Reads the whole package from disk, unlike the check after a transfer, which uses the digests
// gathered on the way. It serves the case where the file was already complete.
bool AutoUpdateManager::_verify_checksum(const fs::path& package, const UpdateInfo& info) const {
    const auto check = verify_package(package, info.checksum, info.signature, pinned_public_key(), release_of(info.version));
    if (!check.ok) logger()->error("[AutoUpdate] Package verification failed: {}", check.reason);
    return check.ok;
}

bool AutoUpdateManager::_is_valid_archive(const fs::path& package) const {
    const auto name = utils::ascii_lower(package.filename().string());
    std::optional<utils::ArchiveFormat> format;
    if (name.ends_with(".zip")) format = utils::ArchiveFormat::zip;
    else if (name.ends_with(".gz") || name.ends_with(".tgz")) format = utils::ArchiveFormat::tar_gz;
    // The format is taken from the file name, so "update_1.4.0.tar.gz" is tested as tar.gz. A file
    // with another extension has no test and counts as valid; for it the digests are the whole
    // verification.
    if (!format) return true;
    try {
        utils::verify_archive(package, *format);
        return true;
    } catch (const std::exception& e) {
        logger()->warn("[AutoUpdate] Archive validation failed: {}", e.what());
        return false;
    }
}

void AutoUpdateManager::_safe_extract_zip(const fs::path& zip, const fs::path& destination) const {
    utils::safe_extract(zip, destination, utils::ArchiveFormat::zip);
}

void AutoUpdateManager::_safe_extract_tar(const fs::path& tar, const fs::path& destination) const {
    utils::safe_extract(tar, destination, utils::ArchiveFormat::tar_gz);
}

void AutoUpdateManager::pause_download() {
    // Sets a flag and does not interrupt anything: the transfer loop notices it at the next piece
    // it handles. Outside a running download the call does nothing.
    if (status_ != UpdateStatus::DOWNLOADING) return;
    paused_ = true;
    _set_status(UpdateStatus::PAUSED);
    logger()->info("[AutoUpdate] Paused");
}

void AutoUpdateManager::resume_download() {
    if (status_ != UpdateStatus::PAUSED) return;
    // The waiting loop sees the cleared flag at its next poll, up to half a second later, although
    // the status changes at once.
    paused_ = false;
    _set_status(UpdateStatus::DOWNLOADING);
    logger()->info("[AutoUpdate] Resumed");
}

void AutoUpdateManager::cancel_download() {
    // The flag stops the loop at its next piece or poll, and the hook below cancels the race at
    // once, even while the network is silent. Clearing paused_ keeps a paused transfer from
    // waiting on.
    cancelled_ = true;
    paused_ = false;
    if (cancel_download_task_) cancel_download_task_();
    // Set here as well, so listeners hear of the cancel without waiting for the transfer to
    // unwind. An idle manager stays idle.
    if (status_ != UpdateStatus::CANCELLED && status_ != UpdateStatus::IDLE) _set_status(UpdateStatus::CANCELLED);
    logger()->info("[AutoUpdate] Cancelled");
}

void confirm_healthy_start_later(QObject* context, fs::path home) {
    // Only a start made with this argument has something to confirm; an ordinary start writes no
    // marker.
    if (!QCoreApplication::arguments().contains(QStringLiteral("--updated"))) return;
    if (home.empty()) home = utils::PathManager::get_home_dir();
    // The timer is tied to `context`: if that object is destroyed before the time is up, the call
    // is dropped and no marker is written. A run that ends early therefore does not count as
    // healthy.
    QTimer::singleShot(std::chrono::seconds(kHealthyRunSeconds), context, [home = std::move(home)] {
        // The folder must match the cache_dir_ that the manager derives from the same home folder.
        // The marker holds the running version followed by a line break.
        const auto marker = home / "tovalin_r" / "updates" / AutoUpdateManager::HEALTH_MARKER_NAME;
        std::string error;
        if (!utils::write_private_atomic(marker, std::string(tovalin::version) + "\n", &error)) {
            logger()->error("[AutoUpdate] Cannot confirm the updated start: {}", error);
            return;
        }
        logger()->info("[AutoUpdate] Updated version {} confirmed a healthy start", tovalin::version);
    });
}

}  // namespace tovalin::gui
