/*
 * Runs shell commands and Python code against a virtual environment managed by uv, and reports
 * each run as a SandboxExecutionOutcome. get_sandbox() reads the settings and hands them to
 * UvLocalSandbox::create(), which accepts a ready environment or builds one under a file lock. The
 * shell and Python paths then assemble a variable set with build_env(), start a child through
 * run_process(), and turn its exit code and output into a result. State shared between processes
 * is the environment folder, its lock file and a record folder beside it. Builds and installs
 * change the environment only while a VenvLock is held, whereas ordinary runs take no lock.
 */
#include "middleware/sandbox/uv_sandbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "middleware/config/config_manager.h"
#include "middleware/utils/platform_utils.h"
#include "middleware/utils/process_runner.h"
#include "middleware/utils/run_folder.h"
#include "middleware/sandbox/dependency_aliases.h"
#include "utils/digest.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto sandbox_log() { return get_logger("middleware.sandbox.uv_sandbox"); }

// Limits how much of a child's output is quoted inside an error message. The result field is not
// cut by it, so a long standard output can still be returned whole beside a shortened message.
constexpr std::size_t kQuoteChars = 2000;

// Seconds as Python prints the number it was given: 30 -> "30", 0.5 -> "0.5".
std::string seconds_text(double s) {
    // A whole number survives the round trip through long long and is printed without a decimal
    // part. For 0.5 the cast gives 0, the comparison fails, and the JSON writer prints the
    // fraction.
    if (s == static_cast<double>(static_cast<long long>(s))) return std::to_string(static_cast<long long>(s));
    return utils::json_dumps(nlohmann::ordered_json(s));
}

// The cast drops fractions of a millisecond: 0.5 gives 500 ms, 1.9996 gives 1999 ms, and anything
// positive below 0.001 gives 0.
std::chrono::milliseconds to_ms(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

// Only a leading "~" that stands alone or is followed by "/" is replaced: with HOME=/home/u, "~/x"
// loses two characters and becomes /home/u/x. Another user's form such as "~bob/x" comes back
// unchanged, as does any path when HOME is not set.
fs::path expand_user(const fs::path& p) {
    const std::string s = p.string();
    if (s == "~" || s.rfind("~/", 0) == 0) {
        const char* home = std::getenv("HOME");
        if (home) return fs::path(home) / s.substr(s.size() > 1 ? 2 : 1);
    }
    return p;
}

// Lets a run that printed nothing report an absent result rather than an empty string.
std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// Tells a cancelled coroutine from a real failure. The catch blocks that turn exceptions into
// outcomes test this first and rethrow, because a swallowed cancellation would look to the caller
// like a finished run.
bool is_operation_aborted(const std::exception& e) {
    auto* se = dynamic_cast<const boost::system::system_error*>(&e);
    return se && se->code() == asio::error::operation_aborted;
}

// The error's kind as the message shows it ("FileNotFoundError: ...").
std::string error_kind(const std::exception& e) {
    // The first matching type wins. A spawn error whose code is ENOENT is shown as a missing file,
    // and any other spawn code as a plain OSError.
    if (auto* spawn = dynamic_cast<const ProcessSpawnError*>(&e))
        return spawn->code().value() == ENOENT ? "FileNotFoundError" : "OSError";
    if (dynamic_cast<const fs::filesystem_error*>(&e)) return "OSError";
    if (dynamic_cast<const SandboxError*>(&e)) return "SandboxError";
    return "RuntimeError";
}

std::string describe(const std::exception& e) { return error_kind(e) + ": " + e.what(); }

// The environment is written by installs (and by every call of the package installer skill): what
// the program reads there is read without following a link, without waiting on a FIFO, and only when
// it is small. Anything else reads as nothing.
constexpr std::size_t kMarkerCap = 64u << 10;

std::optional<std::string> read_text(const fs::path& p) { return utils::read_untrusted_file(p, kMarkerCap); }

// Replaces `p` in one step (a temporary beside it, then a rename), so a shell run that starts the
// shim while another sandbox rewrites it never finds it half written or without its mode. The
// environment is written by installs: a link standing at the temporary's name, or the folder being
// a link, is never written through.
void replace_file(const fs::path& p, std::string_view text, fs::perms mode) {
    // The process id in the name keeps two processes that replace the same file from sharing a
    // temporary.
    const fs::path tmp = p.string() + ".tmp" + std::to_string(::getpid());
    auto fail = [&](int err) { return fs::filesystem_error("cannot write", p, std::error_code(err, std::generic_category())); };
    // The later steps work relative to this descriptor, so renaming or swapping the folder's path
    // in between cannot send them elsewhere. O_NOFOLLOW covers the last component only: a link
    // there makes the open fail, while links higher up are still followed.
    const int dir = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) throw fail(errno);
    // A temporary left by an interrupted run would make the O_EXCL open below fail, so the name is
    // cleared first. The result of the unlink is ignored because usually nothing is there.
    const std::string name = tmp.filename().string();
    ::unlinkat(dir, name.c_str(), 0);
    // O_EXCL guarantees a file made by this call. It starts as owner-only and gets its final mode
    // once the text is complete.
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Kept before close(), which may overwrite errno.
        const int err = errno;
        ::close(dir);
        throw fail(err);
    }
    bool ok = true;
    // One write() may take only part of the text, so the loop continues from what was accepted. An
    // interrupted call is repeated, and a return of zero or any other error ends the loop with ok
    // false.
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // fchmod is used because the mode given to open is reduced by the umask. The system call
    // stands left of "&& ok" here and on the next line, so both run even after a failed write and
    // the descriptor does not leak. The rename has ok on the left and is skipped after a failure,
    // which leaves the old file in place.
    ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(dir, name.c_str(), dir, p.filename().c_str()) == 0;
    // Read before the cleanup below can change it.
    const int err = errno;
    if (!ok) ::unlinkat(dir, name.c_str(), 0);
    ::close(dir);
    // A failure that left errno at 0 is reported as EIO, since an error code of 0 would read as
    // success.
    if (!ok) throw fail(err ? err : EIO);
}

// Exclusive use of the environment: an flock on a descriptor of our own, taken without blocking the
// loop (polled with a growing delay). Released when the object goes.
class VenvLock {
public:
    // Takes over the descriptor, which the destructor unlocks and closes. The caller must not
    // close it as well.
    explicit VenvLock(int fd) : fd_(fd) {}
    // A copy would unlock and close the same descriptor a second time, so the lock moves around
    // only inside its unique_ptr.
    VenvLock(const VenvLock&) = delete;
    VenvLock& operator=(const VenvLock&) = delete;
    ~VenvLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }

    // Tries the lock, sleeps on a timer and tries again, so the event loop stays free meanwhile.
    // Each call opens the file for itself, and flock treats separate opens as rivals even within
    // one process, so two coroutines exclude each other too. For the same reason a holder that
    // calls this again for the same environment waits for itself until max_wait runs out. Failure
    // is a SandboxError, never a null pointer.
    static asio::awaitable<std::unique_ptr<VenvLock>> acquire(fs::path venv, std::chrono::milliseconds max_wait) {
        // The lock for /data/venv is /data/venv.lock, beside the folder, so removing the
        // environment to rebuild it does not remove the lock being held.
        const fs::path file = venv.string() + ".lock";
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        // O_CLOEXEC keeps a spawned uv from inheriting the descriptor. Otherwise, if the program
        // died, a child still running would go on holding the lock.
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) throw SandboxError("Cannot open the environment lock " + file.string() + ": " + std::strerror(errno));
        auto lock = std::make_unique<VenvLock>(fd);  // closes the descriptor on every way out
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto delay = std::chrono::milliseconds(2);
        const auto deadline = std::chrono::steady_clock::now() + max_wait;
        // The first try comes before any wait or deadline check, so a free lock is taken at once
        // even with a max_wait of zero.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // EWOULDBLOCK means another holder has the lock and EINTR means a signal arrived; both
            // are worth another try. Any other error would repeat, so it ends the wait.
            if (errno != EWOULDBLOCK && errno != EINTR)
                throw SandboxError("Cannot lock " + file.string() + ": " + std::strerror(errno));
            if (std::chrono::steady_clock::now() > deadline)
                throw SandboxError("Timed out waiting for the environment lock " + file.string());
            timer.expires_after(delay);
            co_await timer.async_wait(asio::use_awaitable);
            // The pauses run 2, 4, 8 and so on up to 128 ms, then stay at 200 ms: short waits end
            // quickly and long ones cost few wakeups.
            delay = std::min(delay * 2, std::chrono::milliseconds(200));
        }
        co_return lock;
    }

private:
    int fd_;
};

// A configuration that cannot be read counts the same as one without an environment folder, so
// build_env() goes on without the environment's variables.
std::optional<fs::path> configured_venv() {
    try {
        auto venv = config::g_config.paths().venv_dir;
        if (venv) return expand_user(*venv);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

SandboxExecutionOutcome failure(std::optional<std::string> result, std::string error, std::optional<SandboxErrorType> type,
                                std::string skill_name, std::vector<std::string> artifacts = {}) {
    SandboxExecutionOutcome o;
    o.success = false;
    o.result = std::move(result);
    o.error = std::move(error);
    o.error_type = type;
    o.skill_name = std::move(skill_name);
    o.artifacts = std::move(artifacts);
    return o;
}

}  // namespace

// The paths and limits are read from a single snapshot, so a configuration change during this call
// cannot mix old and new values among them. With no configured folder, venv_dir keeps its default,
// and create() refuses one that is unset or empty.
SandboxSettings SandboxSettings::from_global_config() {
    auto& cfg = config::g_config;
    const auto snap = cfg.snapshot();
    SandboxSettings s;
    if (snap->paths.venv_dir) s.venv_dir = expand_user(*snap->paths.venv_dir);
    s.python_version = snap->skills.execution.uv_python_version;
    s.workspace_dir = snap->paths.workspace_dir.value_or(cfg.get_workspace_dir());
    s.timeout_sec = static_cast<double>(snap->skills.execution.timeout_sec);
    s.pip_install_timeout_sec = static_cast<double>(snap->skills.execution.pip_install_timeout_sec);
    s.config_env = get_config_env_vars(&cfg);
    return s;
}

// Builds the variables in layers where a later one replaces an earlier one: the base environment,
// the configuration's variables, the virtual environment's, then extra. With use_sandbox and no
// venv_path the configured environment is looked up, and its interpreter replaces any
// python_executable passed in.
EnvMap build_env(const std::optional<EnvMap>& extra, bool use_sandbox, std::optional<fs::path> venv_path,
                 std::optional<fs::path> python_executable, bool full_system_env, const std::optional<EnvMap>& config_env) {
    if (use_sandbox && !venv_path) {
        if (auto venv = configured_venv()) {
            python_executable = venv_python(*venv);
            venv_path = *venv;
        }
    }
    // The base is either the program's whole environment or only its whitelisted part. Callers
    // that start tool code pass false, so that other variables of the program do not reach it.
    EnvMap env = full_system_env ? current_environment() : filter_env_by_whitelist();
    for (const auto& [k, v] : config_env ? *config_env : get_config_env_vars()) env[k] = v;
    // Both paths are needed; with just one of them the environment's variables and its PATH entry
    // are left out.
    if (venv_path && python_executable) {
        env["VIRTUAL_ENV"] = venv_path->string();
        env["UV_PYTHON"] = python_executable->string();
        std::string previous;
        // PATH may be absent from the chosen base, in which case the program's own is used.
        // Without that the child would find only what lies in the environment's bin folder.
        if (auto it = env.find("PATH"); it != env.end()) {
            previous = it->second;
        } else if (const char* p = std::getenv("PATH")) {
            previous = p;
        }
        env["PATH"] = venv_bin_dir(*venv_path).string() + ":" + previous;
    }
    // Applied after the environment's variables, so a PATH given here replaces the one that starts
    // with the environment's bin folder. It still goes through the filter below.
    if (extra)
        for (const auto& [k, v] : *extra) env[k] = v;
    // Absolute folders only: an empty or relative entry means the child's working folder, which for
    // a tool call is a folder it writes.
    if (auto it = env.find("PATH"); it != env.end()) it->second = absolute_search_path(it->second);
    return env;
}

std::string platform_dependency_spec(const std::string& spec, utils::Platform platform) {
    // On Windows "python-magic==0.4.27" becomes "python-magic-bin", without the version, which
    // belongs to the other package. The second test leaves a spec already naming python-magic-bin
    // as written, including its version.
    if (platform == utils::Platform::Windows && spec.rfind("python-magic", 0) == 0 && spec.rfind("python-magic-bin", 0) != 0)
        return "python-magic-bin";
    return spec;
}

// Only stores the paths. create() is what makes sure that the environment behind them exists.
UvLocalSandbox::UvLocalSandbox(SandboxSettings settings, fs::path uv, fs::path venv, fs::path python)
    : settings_(std::move(settings)), uv_(std::move(uv)), venv_(std::move(venv)), python_(std::move(python)) {}

namespace {

// The program's own record of the environment (its Python version, the version asked for when it was
// made, what each skill's dependencies installed) lives beside it, in a folder no tool call is given:
// an install may write anything inside the environment, so nothing there decides what the program does.
fs::path state_dir(const fs::path& venv) {
    // Trailing separators are stripped so that /data/venv/ and /data/venv share one record folder,
    // /data/venv.state. Otherwise the file name would be empty and the folder would land inside
    // the environment.
    fs::path v = venv.lexically_normal();
    while (v.has_relative_path() && v.filename().empty()) v = v.parent_path();
    return v.parent_path() / (v.filename().string() + ".state");
}

// The marker names the Python version the environment really has; the version asked for when it
// was made is kept beside it, so a fallback to another interpreter is not taken for a changed setting
// at every start.
fs::path version_marker(const fs::path& venv) { return state_dir(venv) / "python-version"; }
fs::path requested_marker(const fs::path& venv) { return state_dir(venv) / "python-version-requested"; }

// Writes one record of the state folder (made owner-only when missing).
void write_state(const fs::path& file, std::string_view text) {
    std::error_code ec;
    // create_directories() returns true only when it made a folder, so the permissions of one that
    // already exists are left alone.
    if (fs::create_directories(file.parent_path(), ec))
        fs::permissions(file.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
    replace_file(file, text, fs::perms::owner_read | fs::perms::owner_write);
}

// "3.11" from the environment's pyvenv.cfg ("version = 3.11.2", or uv's "version_info = 3.12.1").
std::optional<std::string> created_version(const fs::path& venv) {
    // Reduces the version to its first two parts: in "3.11.2" the second dot is at index 4, so the
    // first four characters, "3.11", are returned. "3.12" and "3" come back whole. The first line
    // with either key decides, and an unreadable file or one without such a key gives nothing.
    const auto text = read_text(venv / "pyvenv.cfg");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = utils::trimmed(std::string_view(line).substr(0, eq));
        if (key != "version" && key != "version_info") continue;
        const std::string value = utils::trimmed(std::string_view(line).substr(eq + 1));
        const auto first = value.find('.');
        if (first == std::string::npos) return value;
        const auto second = value.find('.', first + 1);
        return value.substr(0, second);
    }
    return std::nullopt;
}

// Why the environment must be (re)made, or nothing when its version is the one wanted.
std::optional<std::string> recreate_reason(const fs::path& venv, const std::string& version, bool log) {
    // The log flag lets venv_ready() probe silently, while create() asks again under the lock and
    // logs the cause. The callers here only test whether a reason is present, not which one it is.
    std::error_code ec;
    if (!fs::is_directory(venv, ec)) {
        if (log) SPDLOG_LOGGER_INFO(sandbox_log(), "Virtual environment not found at {}", venv.string());
        return "missing";
    }
    const auto old = read_text(version_marker(venv));
    if (!old) {
        if (log) SPDLOG_LOGGER_INFO(sandbox_log(), "Version marker not found, recreating venv");
        return "no_marker";
    }
    if (utils::trimmed(*old) == version) return std::nullopt;
    // Suppose 3.13 was asked for and uv fell back to 3.12: the markers then hold 3.12 and 3.13. A
    // start that wants 3.13 fails the first comparison but matches here, and the environment
    // stays. Changing the setting to 3.11 matches neither, so it is rebuilt.
    if (const auto requested = read_text(requested_marker(venv)); requested && utils::trimmed(*requested) == version)
        return std::nullopt;
    if (log) SPDLOG_LOGGER_INFO(sandbox_log(), "Python version changed: {} -> {}", utils::trimmed(*old), version);
    return "version";
}

// Looks for pip's package folder both directly under lib/site-packages and one level deeper, as in
// lib/python3.11/site-packages. No interpreter is started for this.
bool pip_installed(const fs::path& venv) {
    std::error_code ec;
    for (const fs::path& lib : {venv / "lib", venv / "Lib"}) {
        if (fs::is_directory(lib / "site-packages" / "pip", ec)) return true;
        // The error code replaces exceptions: a lib folder that is missing or cannot be read gives
        // no iterations and counts as holding no pip.
        for (fs::directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec))
            if (fs::is_directory(it->path() / "site-packages" / "pip", ec)) return true;
    }
    return false;
}

// Everything a construction would make is already there.
bool venv_ready(const fs::path& venv, const fs::path& python, const std::string& version) {
    // Runs without the lock and changes nothing, so a finished environment costs neither a wait
    // nor a uv process. A false answer is only a hint that create() checks again once it holds the
    // lock.
    std::error_code ec;
    if (recreate_reason(venv, version, false)) return false;
    if (!fs::exists(python, ec) || !pip_installed(venv)) return false;
    const fs::path shim = pip_shim_path(venv);
    // A shim that is missing or unreadable gives no text and so compares unequal, as does one
    // written for another interpreter path. Either sends create() to the locked part, which writes
    // it again.
    return read_text(shim) == pip_shim_content(python);
}

}  // namespace

// Finds uv, checks the settings and returns early when venv_ready() agrees. Otherwise it takes the
// lock, rebuilds the environment if there is a reason to, rewrites the pip shim and installs pip.
// Problems with uv, the folder, the lock or the interpreter are thrown as SandboxError; a pip
// install that reports failure is only logged.
asio::awaitable<std::unique_ptr<UvLocalSandbox>> UvLocalSandbox::create(SandboxSettings settings) {
    auto uv = find_program("uv");
    if (!uv) throw SandboxError("uv is not installed. Please install uv first:\n  " + uv_install_hint());
    SPDLOG_LOGGER_INFO(sandbox_log(), "Using uv: {}", uv->string());
    if (!settings.venv_dir || settings.venv_dir->empty()) throw SandboxError("venv_dir is not configured");
    const fs::path venv = expand_user(*settings.venv_dir);
    const std::string version = settings.python_version;
    const fs::path python = venv_python(venv);

    // Made before the environment is known to exist because install_locked(), called further down,
    // is a member and needs these paths.
    std::unique_ptr<UvLocalSandbox> sandbox(new UvLocalSandbox(settings, *uv, venv, python));
    if (venv_ready(venv, python, version)) {
        SPDLOG_LOGGER_DEBUG(sandbox_log(), "Sandbox venv ready: {}", venv.string());
        co_return sandbox;
    }
    {
        // Held to the end of this block, so another process sees the environment either untouched
        // by this build or with its markers, shim and pip step done, once it gets the lock itself.
        auto lock = co_await VenvLock::acquire(venv, settings.lock_wait);
        std::error_code ec;
        // Asked again because another process may have finished the same build while this one
        // waited. Without the second check, its fresh environment would be deleted.
        if (recreate_reason(venv, version, true)) {
            fs::remove_all(venv, ec);
            // This step gets the program's full environment, with true as the fifth argument,
            // whereas install_locked() and the runs pass only the whitelisted part.
            ProcessSpec spec{.argv = {uv->string(), "venv", venv.string(), "--python", version},
                             .env = build_env(std::nullopt, false, std::nullopt, std::nullopt, true, settings.config_env),
                             .timeout = settings.venv_create_timeout};
            ProcessResult r;
            try {
                r = co_await run_process(std::move(spec));
            } catch (const ProcessSpawnError& e) {
                throw SandboxError(std::string("Failed to create venv: ") + e.what());
            }
            if (r.timed_out)
                throw SandboxError("Failed to create venv: timed out after " +
                                   seconds_text(static_cast<double>(settings.venv_create_timeout.count()) / 1000.0) + "s");
            if (r.exit_code != 0) throw SandboxError("Failed to create venv: " + utils::to_valid_utf8(r.err));
            // The marker holds the version the environment really got: a uv that fell back to
            // another interpreter still exits 0.
            const std::string actual = created_version(venv).value_or(version);
            if (actual != version)
                SPDLOG_LOGGER_WARN(sandbox_log(), "Python {} is not available; the environment at {} uses Python {}", version,
                                   venv.string(), actual);
            // The actual version is written last. For a first build, a stop between the two writes
            // leaves python-version missing, which recreate_reason() reports as "no_marker", so
            // the next start builds again.
            write_state(requested_marker(venv), version);
            write_state(version_marker(venv), actual);
            // The environment's own marker, for tools that look for it; the program never reads it.
            replace_file(venv / ".python-version", actual,
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        }
        // Also covers an environment that was not rebuilt: its folder and markers can be in order
        // while the interpreter is gone.
        if (!fs::exists(python, ec)) throw SandboxError("Python executable not found at " + python.string());

        // Needs the execute bits, since a shell starts the shim as a command. It is rewritten on
        // each pass through here, even when the environment itself was kept.
        replace_file(pip_shim_path(venv), pip_shim_content(python), static_cast<fs::perms>(0755));
        std::vector<std::string> pip{"pip"};
        // Calls install_locked() directly because the lock is already held; install_python_deps()
        // would try to take it a second time and wait for itself.
        auto installed = co_await sandbox->install_locked(std::move(pip), 60);
        if (installed.first) {
            SPDLOG_LOGGER_INFO(sandbox_log(), "Installed pip into venv");
        } else {
            SPDLOG_LOGGER_WARN(sandbox_log(), "Could not install pip into venv (non-fatal): {}", installed.second);
        }
    }
    SPDLOG_LOGGER_INFO(sandbox_log(), "Sandbox venv ready: {}", venv.string());
    co_return sandbox;
}

fs::path environment_state_dir(const fs::path& venv) { return state_dir(venv); }

// Gives both markers the same value, as for an environment made without a fallback.
// recreate_reason() then accepts an existing folder for exactly this version.
void record_environment_version(const fs::path& venv, const std::string& version) {
    write_state(requested_marker(venv), version);
    write_state(version_marker(venv), version);
}

fs::path skill_deps_record(const fs::path& venv, const std::string& skill_name) {
    // The hash turns any skill name into a file name of 16 hex digits, so a name containing "/" or
    // ".." cannot point outside the skill-deps folder.
    return state_dir(venv) / "skill-deps" / utils::sha256_hex(skill_name).substr(0, 16);
}

// Compares the wanted list with the skill's record and installs only when they differ. Returns
// true with an empty text, or false with a message for the user.
asio::awaitable<std::pair<bool, std::string>> UvLocalSandbox::ensure_skill_dependencies(std::string skill_name,
                                                                                        std::vector<std::string> deps) {
    if (deps.empty()) co_return std::pair<bool, std::string>{true, ""};
    // Sorting and removing duplicates gives one text per set: {"b", "a", "b"} and {"a", "b"} both
    // become "a\nb\n", so reordering a skill's list does not start an install.
    std::sort(deps.begin(), deps.end());
    deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
    std::string wanted;
    for (const auto& d : deps) wanted += d + "\n";
    const fs::path record = skill_deps_record(venv_, skill_name);
    // A record that cannot be read holds no value and never equals the text, so a first call goes
    // on to install.
    if (read_text(record) == wanted) co_return std::pair<bool, std::string>{true, ""};
    SPDLOG_LOGGER_INFO(sandbox_log(), "Installing the dependencies of skill '{}': {}", skill_name,
                       utils::json_dumps(nlohmann::ordered_json(deps)));
    auto installed = co_await install_python_deps(deps, settings_.pip_install_timeout_sec);
    if (!installed.first) {
        std::string names;
        for (const auto& d : deps) names += (names.empty() ? "" : ", ") + d;
        co_return std::pair<bool, std::string>{
            false, "Cannot install the dependencies of skill '" + skill_name + "' (" + names + "): " + installed.second};
    }
    try {
        // Written only after a successful install, so a failed one is tried again on the next
        // call. Failing to write it is merely logged: the packages are installed, and the cost is
        // a repeated install later.
        write_state(record, wanted);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(sandbox_log(), "Cannot record the dependencies of skill '{}': {}", skill_name, e.what());
    }
    co_return std::pair<bool, std::string>{true, ""};
}

// Trims the specs, drops blank ones, adapts them to the platform and checks them before taking the
// lock: {" ", "requests "} leaves just "requests". The timeout, in seconds, limits the install
// alone; the wait for the lock has its own limit in the settings. A refusal or failed install is
// returned as false, but a lock that cannot be had is thrown as SandboxError.
asio::awaitable<std::pair<bool, std::string>> UvLocalSandbox::install_python_deps(std::vector<std::string> deps, double timeout) {
    if (deps.empty()) co_return std::pair<bool, std::string>{true, ""};
    std::vector<std::string> specs;
    for (const auto& d : deps) {
        std::string n = utils::trimmed(d);
        if (!n.empty()) specs.push_back(platform_dependency_spec(n, utils::current_platform()));
    }
    if (specs.empty()) co_return std::pair<bool, std::string>{true, ""};
    // Every install the program starts takes requirement names only: each is checked before anything
    // runs, so one refused spec installs nothing.
    for (const auto& spec : specs)
        if (auto refused = requirement_error(spec)) {
            SPDLOG_LOGGER_WARN(sandbox_log(), "{}", *refused);
            co_return std::pair<bool, std::string>{false, *refused};
        }
    // The lock object must live until the install below has finished, so it is kept in a named
    // variable across the co_await.
    auto lock = co_await VenvLock::acquire(venv_, settings_.lock_wait);
    auto result = co_await install_locked(std::move(specs), timeout);
    co_return result;
}

// The caller must hold the VenvLock and must have checked the specs, because neither is done here.
// Spawn errors, timeouts and nonzero exits come back as false with a text.
asio::awaitable<std::pair<bool, std::string>> UvLocalSandbox::install_locked(std::vector<std::string> specs, double timeout) {
    // Naming the interpreter makes uv install into this environment rather than one it finds by
    // itself.
    std::vector<std::string> argv = {uv_.string(), "pip", "install", "--python", python_.string()};
    argv.insert(argv.end(), specs.begin(), specs.end());
    // uv runs the environment's interpreter, which loads whatever an earlier install left in
    // site-packages: the install runs as a tool call that may write the environment, with the
    // whitelisted environment only (never the program's keys).
    ProcessSpec spec{.argv = std::move(argv),
                     .env = build_env(std::nullopt, false, std::nullopt, std::nullopt, false, settings_.config_env),
                     .timeout = to_ms(timeout),
                     .tool_call = true,
                     .installs = true,
                     .venv = venv_};
    ProcessResult r;
    try {
        r = co_await run_process(std::move(spec));
    } catch (const ProcessSpawnError& e) {
        co_return std::pair<bool, std::string>{false, e.what()};
    }
    if (r.timed_out) co_return std::pair<bool, std::string>{false, "Dependency install timed out after " + seconds_text(timeout) + "s"};
    if (r.exit_code != 0) {
        // When uv printed nothing but blanks, the exit code is reported instead; a longer text is
        // cut to its first part for the message.
        std::string err = utils::trimmed(utils::to_valid_utf8(r.err));
        if (err.empty()) co_return std::pair<bool, std::string>{false, "uv pip install failed (code " + std::to_string(r.exit_code) + ")"};
        co_return std::pair<bool, std::string>{false, utils::cp_truncate(err, 500, "...")};
    }
    SPDLOG_LOGGER_INFO(sandbox_log(), "Dependencies installed successfully");
    co_return std::pair<bool, std::string>{true, ""};
}

// Runs one command line with the environment's bin folder first on PATH, unless extra_env brings
// its own PATH. Exceptions other than cancellation become an INTERNAL_ERROR outcome, so callers
// need not catch them.
asio::awaitable<SandboxExecutionOutcome> UvLocalSandbox::execute_shell(std::string command, std::optional<EnvMap> extra_env,
                                                                       std::optional<fs::path> work_dir, double timeout,
                                                                       bool collect_artifacts, std::string session_id,
                                                                       ToolCallOptions call) {
    std::vector<std::string> artifacts;
    try {
        EnvMap env = build_env(extra_env, false, venv_, python_, false, settings_.config_env);
        // The installer skill runs the program's own uv, named by its path: a search of PATH could
        // meet a planted one.
        if (call.installs) env["TOVALIN_UV"] = uv_.string();
        fs::path cwd = work_dir.value_or(fs::path());
        FileSnapshot before;
        fs::path workspace;
        if (collect_artifacts) {
            // With artifact collection the workspace replaces work_dir as the working folder,
            // since that is the folder compared before and after. weakly_canonical() accepts a
            // path whose end does not exist yet, so it can run ahead of the creation below.
            workspace = fs::weakly_canonical(fs::absolute(expand_user(settings_.workspace_dir)));
            fs::create_directories(workspace);
            before = ArtifactManager::snapshot_files(workspace);
            cwd = workspace;
        }
        ProcessSpec spec{.argv = shell_argv(std::move(command)), .env = std::move(env), .cwd = cwd,
                         .stdin_text = std::move(call.stdin_text), .timeout = to_ms(timeout), .tool_call = true,
                         .installs = call.installs, .readable = std::move(call.readable), .venv = venv_};
        ProcessResult r = co_await run_process(std::move(spec));
        // Returns before artifacts are collected, so files written by a command that ran out of
        // time are not listed.
        if (r.timed_out)
            co_return failure(std::nullopt, "Command timed out after " + seconds_text(timeout) + "s", SandboxErrorType::TIMEOUT, "shell");
        // A stray undecodable byte is shown replaced, as for Python runs; it does not fail the command.
        const std::string out = utils::trimmed(utils::to_valid_utf8(r.out));
        const std::string err = utils::trimmed(utils::to_valid_utf8(r.err));
        // Done before the exit code is looked at, so a failed command also reports the files it
        // left.
        if (collect_artifacts) artifacts = ArtifactManager::collect_local_artifacts(workspace, before, "shell", session_id);
        // The exit code alone decides here. Unlike run(), the text is not searched for error
        // markers, as a command may well print such words and succeed.
        if (r.exit_code == 0) {
            SandboxExecutionOutcome ok;
            ok.success = true;
            ok.result = out;
            ok.skill_name = "shell";
            ok.artifacts = std::move(artifacts);
            co_return ok;
        }
        co_return failure(non_empty(out),
                          "Command failed with code " + std::to_string(r.exit_code) + "\nSTDERR:\n" + utils::cp_cut(err, kQuoteChars),
                          SandboxErrorType::EXECUTION_ERROR, "shell", std::move(artifacts));
    } catch (const std::exception& e) {
        if (is_operation_aborted(e)) throw;
        co_return failure(std::nullopt, describe(e), SandboxErrorType::INTERNAL_ERROR, "shell");
    }
}

// Runs one prepared command and judges it by exit code and then by its text. Failures leave
// error_type unset for run_code() to fill in. Only spawn errors are caught; anything else passes
// up to the caller's handler.
asio::awaitable<SandboxExecutionOutcome> UvLocalSandbox::run(std::vector<std::string> cmd, fs::path cwd,
                                                             std::optional<std::string> pythonpath, double timeout,
                                                             std::optional<std::string> skill_name, std::optional<EnvMap> extra_env,
                                                             std::vector<fs::path> readable) {
    EnvMap env = build_env(std::nullopt, false, venv_, python_, false, settings_.config_env);
    if (pythonpath) env["PYTHONPATH"] = *pythonpath;
    // Applied last, so a PYTHONPATH given by the caller replaces the one set just above.
    if (extra_env)
        for (const auto& [k, v] : *extra_env) env[k] = v;
    const std::string name = skill_name.value_or("");
    ProcessSpec spec{.argv = std::move(cmd), .env = std::move(env), .cwd = std::move(cwd), .timeout = to_ms(timeout),
                     .tool_call = true, .readable = std::move(readable), .venv = venv_};
    ProcessResult r;
    try {
        r = co_await run_process(std::move(spec));
    } catch (const ProcessSpawnError& e) {
        co_return failure(std::nullopt, describe(e), std::nullopt, name);
    }
    if (r.timed_out) co_return failure(std::nullopt, "Execution timed out after " + seconds_text(timeout) + "s", std::nullopt, name);
    const std::string out = utils::trimmed(utils::to_valid_utf8(r.out));
    const std::string err = utils::trimmed(utils::to_valid_utf8(r.err));
    if (r.exit_code != 0) {
        std::string msg = "Process exited with code " + std::to_string(r.exit_code) + ".";
        if (!out.empty()) msg += "\nSTDOUT:\n" + utils::cp_cut(out, kQuoteChars);
        if (!err.empty()) msg += "\nSTDERR:\n" + utils::cp_cut(err, kQuoteChars);
        co_return failure(non_empty(out), msg, std::nullopt, name);
    }
    // A script can catch its own exception, print the trace and still exit with 0, so a marker in
    // the error stream makes the run a failure. The standard output is kept as the result.
    if (has_error_marker(err))
        co_return failure(non_empty(out), "Execution stderr indicates error:\n" + utils::cp_cut(err, kQuoteChars), std::nullopt, name);
    // Here the suspicious text is the output itself. It goes into the error message, and the
    // result stays empty so that nobody takes it for an answer.
    if (has_error_marker(out))
        co_return failure(std::nullopt, "Execution output indicates error:\n" + utils::cp_cut(out, kQuoteChars), std::nullopt, name);
    SandboxExecutionOutcome ok;
    ok.success = true;
    ok.result = out;
    ok.skill_name = name;
    co_return ok;
}

// Checks and prepares the work folder, installs the dependencies, copies the skill's sources, then
// starts the code from a separate runner file and collects what it wrote. Each stage returns its
// own failure outcome with an error_detail, so a later stage runs only when the earlier ones
// succeeded.
asio::awaitable<SandboxExecutionOutcome> UvLocalSandbox::run_code(std::string code, std::string name, std::vector<std::string> deps,
                                                                  std::string session_id, std::optional<fs::path> source_dir,
                                                                  std::optional<fs::path> work_dir, std::optional<EnvMap> extra_env,
                                                                  std::vector<fs::path> readable) {
    if (session_id.empty()) session_id = "default";
    // Refused before anything is created or installed. The detail marks the error as not
    // retryable, because the same call would fail in the same way.
    if (!work_dir || work_dir->empty()) {
        auto o = failure(std::nullopt, "run_code requires explicit work_dir (@ROOT/run_dir).", SandboxErrorType::INPUT_INVALID, name);
        o.error_detail = nlohmann::ordered_json{{"category", "path"},
                                                {"message", "Missing work_dir for python execution"},
                                                {"hint", "Pass per-run @ROOT as work_dir."},
                                                {"retryable", false}};
        co_return o;
    }
    fs::path work;
    try {
        // Taken as named, never through a link: the run folder is written by tool calls.
        work = fs::absolute(*work_dir).lexically_normal();
        // Tested before the folder is created, because create_directories() accepts a link to an
        // existing folder without complaint.
        if (fs::is_symlink(work))
            throw fs::filesystem_error("the work folder is a link", work, std::make_error_code(std::errc::too_many_symbolic_link_levels));
        fs::create_directories(work);
    } catch (const std::exception& e) {
        auto o = failure(std::nullopt, describe(e) + "\n", SandboxErrorType::INTERNAL_ERROR, name);
        o.error_detail = nlohmann::ordered_json{{"message", *o.error}};
        co_return o;
    }
    if (!deps.empty()) {
        SPDLOG_LOGGER_INFO(sandbox_log(), "Installing dependencies for '{}': {}", name, utils::json_dumps(nlohmann::ordered_json(deps)));
        // A name that is also a file the call left in its folder is refused here, before anything is
        // installed (the install itself runs in an empty folder).
        std::optional<std::string> refused;
        for (const auto& d : deps)
            if (!utils::trimmed(d).empty() && (refused = requirement_error(d, work))) break;
        // Starts as a failure carrying the refusal, so a refused name and a failed install share
        // the error path below. The install replaces this value only when nothing was refused.
        std::pair<bool, std::string> installed{false, refused.value_or("")};
        if (!refused) installed = co_await install_python_deps(deps, settings_.pip_install_timeout_sec);
        if (!installed.first) {
            const std::string& message = installed.second;
            SPDLOG_LOGGER_ERROR(sandbox_log(), "Failed to install dependencies for '{}': {}", name, message);
            auto o = failure(std::nullopt, "Failed to install dependencies: " + message, SandboxErrorType::DEPENDENCY_ERROR, name);
            o.error_detail = nlohmann::ordered_json{{"deps", deps}, {"message", message}};
            co_return o;
        }
    }
    try {
        std::error_code ec;
        if (source_dir && fs::is_directory(*source_dir, ec)) {
            const fs::path dest = work / "skill";
            // The old copy is removed first; otherwise files since deleted from the source would
            // still be importable from an earlier run.
            fs::remove_all(dest);
            fs::create_directories(dest);
            for (auto it = fs::recursive_directory_iterator(*source_dir); it != fs::recursive_directory_iterator(); ++it) {
                // For a source folder /s/demo, the file /s/demo/lib/a.py has the relative path
                // lib/a.py and lands in skill/lib/a.py under the work folder.
                const fs::path rel = fs::relative(it->path(), *source_dir);
                if (it->is_directory() && !it->is_symlink()) {
                    if (it->path().filename() == "__pycache__") {
                        // Keeps the iterator from entering the folder. The continue alone would
                        // skip only the folder's own entry and then visit what is inside it.
                        it.disable_recursion_pending();
                        continue;
                    }
                    fs::create_directories(dest / rel);
                } else if (it->path().extension() != ".pyc") {
                    fs::create_directories((dest / rel).parent_path());
                    fs::copy(it->path(), dest / rel, fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
                }
            }
        }
        // Taken after the folder is prepared and right before the run, so files that were already
        // there and keep their modification time are not reported as written by the code.
        const FileSnapshot before = ArtifactManager::snapshot_files(work);
        // The runner lives in a folder of the program's own, which the child may read only: nothing a
        // tool call left in the run folder (a link named like it) decides where the code is written.
        const ProgramScratch scratch;
        // The scratch object stays in scope until the co_await below has finished, since the
        // interpreter reads the runner from its folder.
        scratch.write_file("__runner__.py", code);
        const fs::path runner = scratch.path() / "__runner__.py";
        SPDLOG_LOGGER_INFO(sandbox_log(), "Sandbox executing '{}' in {}", name, work.string());
        std::vector<std::string> argv{python_.string(), runner.string()};
        // The runner lies outside the work folder, so its folder has to be listed for the child to
        // be able to open it.
        readable.push_back(scratch.path());
        // Python puts the script's own folder on its import path, which here is the scratch
        // folder. Passing the work folder as PYTHONPATH is what lets the code import modules lying
        // there, including the copied skill folder.
        auto outcome = co_await run(std::move(argv), work, work.string(), settings_.timeout_sec, name, extra_env,
                                    std::move(readable));
        if (!outcome.success) {
            // run() leaves the class open, and a nonzero exit, a timeout, a marker or a failed
            // start are all filed under this one. No artifacts are collected for a failed run.
            outcome.error_type = SandboxErrorType::EXECUTION_ERROR;
            outcome.error_detail = nlohmann::ordered_json{{"message", outcome.error.value_or("")}};
            co_return outcome;
        }
        outcome.artifacts = ArtifactManager::collect_local_artifacts(work, before, name, session_id);
        SPDLOG_LOGGER_INFO(sandbox_log(), "Sandbox success for '{}'", name);
        co_return outcome;
    } catch (const std::exception& e) {
        if (is_operation_aborted(e)) throw;
        auto o = failure(std::nullopt, describe(e) + "\n", SandboxErrorType::INTERNAL_ERROR, name);
        o.error_detail = nlohmann::ordered_json{{"message", *o.error}};
        co_return o;
    }
}

asio::awaitable<std::unique_ptr<UvLocalSandbox>> get_sandbox(std::optional<std::chrono::milliseconds> max_lock_wait) {
    auto settings = SandboxSettings::from_global_config();
    // The argument can only shorten the configured wait: with 60 s configured, passing 30 s gives
    // 30 s and passing 90 s leaves 60 s.
    if (max_lock_wait) settings.lock_wait = std::min(settings.lock_wait, *max_lock_wait);
    auto sandbox = co_await UvLocalSandbox::create(std::move(settings));
    co_return sandbox;
}

asio::awaitable<SandboxExecutionOutcome> execute_shell(std::string command, std::optional<EnvMap> extra_env,
                                                       std::optional<fs::path> work_dir, double timeout, bool use_sandbox,
                                                       bool collect_artifacts, std::string session_id,
                                                       ToolCallOptions call) {
    if (use_sandbox) {
        // The command's timeout also caps the wait for the lock, and the two are counted
        // separately: a call with 30 s may wait up to 30 s for the lock and then run for 30 s.
        // This stands outside the try block, so an environment that cannot be set up reaches the
        // caller as an exception, not as an outcome.
        auto sandbox = co_await get_sandbox(to_ms(timeout));
        auto outcome = co_await sandbox->execute_shell(std::move(command), std::move(extra_env), std::move(work_dir), timeout,
                                                       collect_artifacts, std::move(session_id), std::move(call));
        co_return outcome;
    }
    try {
        ProcessSpec spec{.argv = shell_argv(std::move(command)), .cwd = work_dir.value_or(fs::path()),
                         .stdin_text = std::move(call.stdin_text), .timeout = to_ms(timeout)};
        ProcessResult r = co_await run_process(std::move(spec));
        if (r.timed_out)
            co_return failure(std::nullopt, "Command timed out after " + seconds_text(timeout) + "s", SandboxErrorType::TIMEOUT, "shell");
        if (r.exit_code == 0) {
            SandboxExecutionOutcome ok;
            ok.success = true;
            ok.result = utils::trimmed(utils::to_valid_utf8(r.out));
            ok.skill_name = "shell";
            co_return ok;
        }
        co_return failure(non_empty(utils::trimmed(utils::to_valid_utf8(r.out))),
                          "Command failed with code " + std::to_string(r.exit_code) + "\nSTDERR:\n" + utils::to_valid_utf8(r.err),
                          SandboxErrorType::EXECUTION_ERROR, "shell");
    } catch (const std::exception& e) {
        // Cancellation passes through here as well; other exceptions become an outcome, as in the
        // sandboxed variant.
        if (is_operation_aborted(e)) throw;
        co_return failure(std::nullopt, describe(e), SandboxErrorType::INTERNAL_ERROR, "shell");
    }
}

asio::awaitable<SandboxExecutionOutcome> execute_python(std::string code, std::vector<std::string> deps, std::string session_id) {
    auto sandbox = co_await get_sandbox();
    auto outcome = co_await sandbox->run_code(std::move(code), "python_exec", std::move(deps), std::move(session_id));
    co_return outcome;
}

}  // namespace tovalin::skill
