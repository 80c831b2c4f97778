#include "middleware/utils/process_runner.h"

#include "middleware/utils/run_folder.h"
#include "middleware/utils/tool_confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

extern char** environ;

namespace tovalin::skill {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;

ProcessSpawnError::ProcessSpawnError(int errno_value, const std::string& what)
    : std::system_error(errno_value, std::generic_category(), what) {}

std::vector<std::string> shell_argv(std::string command) { return {"/bin/sh", "-c", std::move(command)}; }

namespace {

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Whether the child has exited, without reaping it: the zombie keeps its pid (and so its process
// group id) from being reused until we are done signalling the group.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

struct Spawned {
    pid_t pid = -1;
    Fd out;
    Fd err;
    bool launcher = false;  // pid is the tool-call launcher, which ends its tree when asked
    // Under Landlock alone: the call's own temporary and cache folder, removed once it has ended.
    std::shared_ptr<ProgramScratch> own_folder{};
    // An install's empty working folder, removed once it has ended.
    std::shared_ptr<ProgramScratch> work_folder{};
};

// The program to start (looked up on the child's own PATH when it names no folder) and the child's
// environment as "NAME=value" entries (empty when the child inherits ours).
struct ChildImage {
    fs::path exe;
    std::vector<std::string> env_entries;
};

ChildImage resolve_child(const ProcessSpec& spec) {
    const std::string& program = spec.argv.front();
    ChildImage image;
    std::optional<std::string> child_path;
    if (spec.env) {
        image.env_entries.reserve(spec.env->size());
        for (const auto& [k, v] : *spec.env) {
            image.env_entries.push_back(k + "=" + v);
            if (k == "PATH") child_path = v;
        }
    } else if (const char* p = ::getenv("PATH")) {
        child_path = p;
    }
    if (program.find('/') != std::string::npos) {
        image.exe = program;
    } else {
        auto found = find_program(program, child_path.value_or(""));
        if (!found) throw ProcessSpawnError(ENOENT, "program not found: " + program);
        image.exe = *found;
    }
    return image;
}

// posix_spawn's file actions and attributes for one child, released together. Every child reads
// /dev/null, gets only the three standard streams (whatever other libraries left open without
// close-on-exec: a held pipe end would keep some other run's output open), no blocked signals, and
// default handling of the signals a parent commonly ignores (SIGPIPE above all): ignored dispositions
// would otherwise survive exec. An output descriptor of -1 sends that stream to /dev/null.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

    // `pass_fd` (>= 0) becomes the child's descriptor 3, `env_fd` (>= 0) its descriptor 4; both must be
    // above 4 here, so that neither move overwrites the other.
    SpawnSetup(int out_fd, int err_fd, const fs::path& cwd, short flags, int pass_fd = -1, int in_fd = -1, int env_fd = -1) {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
        else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        for (const auto& [fd, target] : {std::pair{out_fd, 1}, std::pair{err_fd, 2}}) {
            if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, target);
            else posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
        }
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
        if (env_fd >= 0) {
            if (pass_fd < 0) posix_spawn_file_actions_addclose(&actions, 3);
            posix_spawn_file_actions_adddup2(&actions, env_fd, 4);
        }
        posix_spawn_file_actions_addclosefrom_np(&actions, env_fd >= 0 ? 5 : pass_fd >= 0 ? 4 : 3);
        sigset_t mask;
        sigemptyset(&mask);
        posix_spawnattr_setsigmask(&attr, &mask);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ,
                        SIGTSTP, SIGTTIN, SIGTTOU})
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Starts `exe` with `args`; the child gets `env_entries` when `own_env`, else this process's
    // environment. `program` names it in the error.
    pid_t spawn(const std::string& program, const fs::path& exe, const std::vector<std::string>& args,
                std::vector<std::string>& env_entries, bool own_env) {
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        if (own_env) {
            envp.reserve(env_entries.size() + 1);
            for (auto& e : env_entries) envp.push_back(e.data());
            envp.push_back(nullptr);
        }
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), own_env ? envp.data() : environ);
        if (rc != 0) throw ProcessSpawnError(rc, "cannot start " + program + ": " + std::strerror(rc));
        return pid;
    }
};

// The standard input text as an unnamed file read from its start: the child reads it at its own pace
// and the program never waits on a pipe the child does not read.
Fd stdin_file(const std::optional<std::string>& text) {
    if (!text) return Fd();
    Fd fd(::memfd_create("stdin", MFD_CLOEXEC));
    if (fd.get() < 0) throw ProcessSpawnError(errno, "cannot hold the standard input: " + std::string(std::strerror(errno)));
    for (std::size_t done = 0; done < text->size();) {
        const ssize_t n = ::write(fd.get(), text->data() + done, text->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ProcessSpawnError(errno, "cannot hold the standard input: " + std::string(std::strerror(errno)));
        done += static_cast<std::size_t>(n);
    }
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

// A descriptor moved above the ones a child gets by number (0 to 4), close-on-exec.
Fd above_child_numbers(Fd fd) {
    if (fd.get() < 0 || fd.get() > 4) return fd;
    Fd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 5));
    if (moved.get() < 0) throw ProcessSpawnError(errno, "cannot pass a descriptor: " + std::string(std::strerror(errno)));
    return moved;
}

// The command's environment for the launcher, as NUL-separated entries in an unnamed file read from
// its start: never on a command line, and never the environment of bubblewrap or the launcher.
Fd environment_file(const std::vector<std::string>& entries) {
    std::string text;
    for (const auto& e : entries) {
        text += e;
        text.push_back('\0');
    }
    return above_child_numbers(stdin_file(text));
}

// Sets `name` in "NAME=value" entries.
void set_entry(std::vector<std::string>& entries, const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    entries.push_back(prefix + value);
}

// A child's PATH holds absolute folders only: an empty or relative entry is the child's working folder
// (for a tool call, a folder it writes), where a planted program would stand in for a real one.
void keep_absolute_search_path(std::vector<std::string>& entries) {
    for (auto& e : entries)
        if (e.rfind("PATH=", 0) == 0) e = "PATH=" + absolute_search_path(std::string_view(e).substr(5));
}

// Under Landlock alone: the call's own folder, with its temporary and cache folders, which its
// environment names in place of the shared ones (the real /tmp and ~/.cache are not granted).
std::shared_ptr<ProgramScratch> own_call_folder(std::vector<std::string>& env_entries, bool installs) {
    auto own = std::make_shared<ProgramScratch>();
    for (const char* sub : {"tmp", "cache", "shm"}) {
        std::error_code ec;
        fs::create_directory(own->path() / sub, ec);
        if (ec) throw ProcessSpawnError(ec.value(), "cannot make the call's private folder: " + ec.message());
    }
    const std::string tmp = (own->path() / "tmp").string();
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) set_entry(env_entries, name, tmp);
    // An install keeps the package caches of pip and uv where they are (granted to it alone).
    if (!installs) set_entry(env_entries, "XDG_CACHE_HOME", (own->path() / "cache").string());
    return own;
}

// Gives the folder `dir` (a descriptor of it) and what lies beneath it to `account`, as a call run as
// that account must own what it writes: never through a link, and never a file that has other names
// (a hard link elsewhere would give that file away as well). What the account owns already is left
// as it is.
void give_beneath(int dir, uid_t account, int depth = 0) {
    struct stat st {};
    if (::fstatat(dir, "", &st, AT_EMPTY_PATH) != 0 || !S_ISDIR(st.st_mode)) return;
    if (st.st_uid != account) ::fchownat(dir, "", account, account, AT_EMPTY_PATH);
    if (depth >= 64) return;
    Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing.get() < 0) return;
    DIR* d = ::fdopendir(listing.release());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        Fd entry(::openat(::dirfd(d), e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (entry.get() < 0 || ::fstat(entry.get(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) give_beneath(entry.get(), account, depth + 1);
        else if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid != account)
            ::fchownat(entry.get(), "", account, account, AT_EMPTY_PATH);
    }
    ::closedir(d);
}

Spawned spawn_child(const ProcessSpec& spec) {
    if (spec.argv.empty() || spec.argv.front().empty()) throw ProcessSpawnError(EINVAL, "no program to run");
    const std::string& program = spec.argv.front();
    auto [exe, env_entries] = resolve_child(spec);
    fs::path cwd = spec.cwd;
    // An install never starts where a call may have left files: a requirement naming one would be
    // installed from it, and `python -m pip` would import a planted `pip` from there.
    std::shared_ptr<ProgramScratch> work_folder;
    if (spec.tool_call && spec.installs) {
        try {
            work_folder = std::make_shared<ProgramScratch>();
        } catch (const std::system_error& e) {
            throw ProcessSpawnError(e.code().value(), "cannot start " + program + ": " + e.what());
        }
        cwd = work_folder->path();
    }
    if (!cwd.empty()) {
        std::error_code ec;
        if (!fs::is_directory(cwd, ec))
            throw ProcessSpawnError(ENOENT, "working folder does not exist: " + cwd.string());
    }

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw ProcessSpawnError(errno, "pipe: " + std::string(std::strerror(errno)));
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw ProcessSpawnError(errno, "pipe: " + std::string(std::strerror(errno)));
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    std::vector<std::string> full_argv;
    Fd folder;
    Fd environment;
    std::shared_ptr<ProgramScratch> own_folder;
    bool namespaces = false;
    if (spec.tool_call) {
        ToolCallAccess access{.installs = spec.installs, .readable = spec.readable, .venv = spec.venv};
        if (!cwd.empty()) {
            std::error_code ec;
            access.cwd = fs::absolute(cwd, ec).lexically_normal();
            // Inside a run's folder the call may write the whole run folder, bound from the held
            // descriptor; its working folder there is reached without any link a child left there.
            // Elsewhere (folders no tool call writes) the working folder is opened by name.
            const auto inside = open_in_held_run_folder(access.cwd);
            Fd start(inside ? *inside : ::open(access.cwd.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (start.get() < 0) {
                const int err = errno;
                throw ProcessSpawnError(err, "cannot start " + program + ": the working folder " + access.cwd.string() +
                                                 (err == ELOOP || err == ENOTDIR || err == EXDEV ? " is a link or leads outside the run folder"
                                                                                 : std::string(": ") + std::strerror(err)));
            }
            if (auto held = inside ? held_run_folder_of(access.cwd) : std::nullopt) {
                access.run_folder = held->path;
                folder.reset(held->fd);
            } else {
                access.run_folder = access.cwd;
                folder = std::move(start);
            }
            access.run_folder_fd = folder.get();
        }
        // The command's environment goes to the launcher through a descriptor; bubblewrap and the
        // launcher run with none of it.
        if (!spec.env)
            for (const auto& [k, v] : current_environment()) env_entries.push_back(k + "=" + v);
        keep_absolute_search_path(env_entries);
        if (!tool_call_namespaces()) {
            own_folder = own_call_folder(env_entries, spec.installs);
            access.private_folder = own_folder->path();
        }
        ToolCallLaunch launch = tool_call_launch(access);
        if (!launch.refused.empty()) throw ProcessSpawnError(EPERM, "cannot start " + program + ": " + launch.refused);
        // Run as root, the call runs as an ordinary account: what it writes, and the folders the
        // program hands it, become that account's.
        if (launch.call_account >= 0) {
            const auto account = static_cast<uid_t>(launch.call_account);
            if (folder.get() >= 0) give_beneath(folder.get(), account);
            for (const auto& p : launch.given) {
                Fd given(::open(p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (given.get() >= 0) give_beneath(given.get(), account);
            }
        }
        full_argv = std::move(launch.argv);
        full_argv.insert(full_argv.end() - 1, {"--env-fd", "4"});
        namespaces = launch.namespaces;
        if (!launch.pass_run_folder_fd) folder.reset();
        folder = above_child_numbers(std::move(folder));
        environment = environment_file(env_entries);
        env_entries = std::move(launch.env);  // the wrapper's own environment: fixed by the program
    } else if (spec.env) {
        keep_absolute_search_path(env_entries);
    }
    // A new process group, so the whole tree can be ended at once.
    Fd input = stdin_file(spec.stdin_text);
    SpawnSetup setup(out_w.get(), err_w.get(), cwd, POSIX_SPAWN_SETPGROUP, folder.get(), input.get(), environment.get());
    posix_spawnattr_setpgroup(&setup.attr, 0);

    const bool launcher = !full_argv.empty();
    if (launcher) {
        // The launcher starts the program itself: what posix_spawn would refuse is refused here.
        if (::access(exe.c_str(), F_OK) != 0) throw ProcessSpawnError(ENOENT, "cannot start " + program + ": " + std::strerror(ENOENT));
        if (!is_executable_file(exe)) throw ProcessSpawnError(EACCES, "cannot start " + program + ": " + std::strerror(EACCES));
        full_argv.push_back(exe.string());
        full_argv.insert(full_argv.end(), spec.argv.begin() + 1, spec.argv.end());
        exe = full_argv.front();
    } else {
        full_argv = spec.argv;
    }
    const pid_t pid = setup.spawn(program, exe, full_argv, env_entries, spec.env.has_value() || spec.tool_call);
    // In namespaces of its own, killing the group ends all of it (the namespace's init goes with
    // bubblewrap); the launcher alone is asked first, so that it ends what left the group.
    return Spawned{pid, std::move(out_r), std::move(err_r), launcher && !namespaces, std::move(own_folder), std::move(work_folder)};
}

// One output stream kept as its head and its tail; the middle is counted.
struct BoundedCapture {
    std::size_t head_limit;
    std::size_t tail_limit;
    std::string head;
    std::string tail;  // may hold up to twice tail_limit between compactions
    std::size_t dropped = 0;

    void append(const char* data, std::size_t n) {
        const std::size_t to_head = std::min(n, head_limit - std::min(head.size(), head_limit));
        head.append(data, to_head);
        data += to_head;
        n -= to_head;
        if (n == 0) return;
        if (tail_limit == 0) {
            dropped += n;
            return;
        }
        tail.append(data, n);
        if (tail.size() > 2 * tail_limit) {
            const std::size_t cut = tail.size() - tail_limit;
            dropped += cut;
            tail.erase(0, cut);
        }
    }
    std::string finish(std::size_t& dropped_out) {
        if (tail.size() > tail_limit) {
            dropped += tail.size() - tail_limit;
            tail.erase(0, tail.size() - tail_limit);
        }
        dropped_out = dropped;
        head += tail;
        std::string().swap(tail);
        return std::move(head);
    }
};

// The waiting caller's completion handler, type-erased; it completes on the handler's own executor.
struct Completion {
    virtual ~Completion() = default;
    virtual asio::cancellation_slot slot() = 0;
    virtual void complete(error_code ec, ProcessResult result) = 0;
};

template <typename H>
struct CompletionOf final : Completion {
    explicit CompletionOf(H h) : handler(std::move(h)) {}
    asio::cancellation_slot slot() override { return asio::get_associated_cancellation_slot(handler); }
    void complete(error_code ec, ProcessResult result) override {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), ec, r = std::move(result)]() mutable { std::move(h)(ec, std::move(r)); });
    }
    H handler;
};

// One running child: two pipe readers, the exit watch and the time-out, all on one strand of the
// caller's executor. The handler runs once all three have finished.
class Run : public std::enable_shared_from_this<Run> {
public:
    Run(asio::any_io_executor ex, Spawned child, const ProcessSpec& spec)
        : strand_(asio::make_strand(ex)),
          pid_(child.pid),
          out_(strand_, child.out.release()),
          err_(strand_, child.err.release()),
          timer_(strand_),
          poll_(strand_),
          backstop_(strand_),
          launcher_(child.launcher),
          own_folder_(std::move(child.own_folder)),
          work_folder_(std::move(child.work_folder)),
          timeout_(spec.timeout),
          out_capture_{spec.capture_head, spec.capture_tail, {}, {}, 0},
          err_capture_{spec.capture_head, spec.capture_tail, {}, {}, 0} {}

    ~Run() {
        if (!reaped_) {  // the loop went away before the child ended
            if (launcher_) {
                // The launcher ends what left the group; give it a moment before the group goes.
                ::kill(pid_, SIGTERM);
                for (int i = 0; i < 200 && !has_exited(pid_); ++i) ::usleep(5000);
            }
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void start(std::unique_ptr<Completion> handler) {
        handler_ = std::move(handler);
        auto slot = handler_->slot();
        if (slot.is_connected()) {
            slot.assign([weak = weak_from_this()](asio::cancellation_type) {
                if (auto self = weak.lock())
                    asio::post(self->strand_, [self] { self->end_group(/*cancelled=*/true); });
            });
        }
        asio::post(strand_, [self = shared_from_this()] { self->begin(); });
    }

private:
    void begin() {
        read(out_, out_buf_, out_capture_, out_done_);
        read(err_, err_buf_, err_capture_, err_done_);
        int fd = open_pidfd(pid_);
        if (fd >= 0) {
            pidfd_.emplace(strand_, fd);
            watch_exit();
        } else {
            poll_exit(std::chrono::milliseconds(2));
        }
        if (timeout_.count() > 0) {
            timer_.expires_after(timeout_);
            timer_.async_wait([self = shared_from_this()](error_code ec) {
                if (!ec && !self->finished_) {
                    self->result_.timed_out = true;
                    self->end_group(false);
                }
            });
        }
    }

    void read(asio::posix::stream_descriptor& pipe, std::array<char, 65536>& buf, BoundedCapture& sink, bool& done) {
        pipe.async_read_some(asio::buffer(buf), [self = shared_from_this(), &pipe, &buf, &sink, &done](error_code ec,
                                                                                                      std::size_t n) {
            sink.append(buf.data(), n);
            if (ec) {
                done = true;
                self->check_done();
            } else {
                self->read(pipe, buf, sink, done);
            }
        });
    }

    void watch_exit() {
        pidfd_->async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](error_code) {
            if (has_exited(self->pid_)) {
                self->exited_ = true;
                self->check_done();
            } else {
                self->watch_exit();
            }
        });
        // The exit may have come between opening the pidfd and queueing the wait; its readiness edge
        // would then be lost to another thread of the loop. Cancelling makes the handler look again.
        if (has_exited(pid_)) pidfd_->cancel();
    }

    void poll_exit(std::chrono::milliseconds delay) {
        poll_.expires_after(delay);
        poll_.async_wait([self = shared_from_this(), delay](error_code) {
            if (has_exited(self->pid_)) {
                self->exited_ = true;
                self->check_done();
            } else {
                self->poll_exit(std::min(delay * 2, std::chrono::milliseconds(50)));
            }
        });
    }

    void end_group(bool cancelled) {
        if (finished_) return;
        if (cancelled) cancelled_ = true;
        if (launcher_ && !killed_) {
            // The launcher ends its whole tree, those that left the group included, then exits; the
            // group is killed as well should it not do so within two seconds.
            killed_ = true;
            ::kill(pid_, SIGTERM);
            backstop_.expires_after(std::chrono::seconds(2));
            backstop_.async_wait([self = shared_from_this()](error_code ec) {
                if (!ec && !self->finished_ && !self->exited_) ::kill(-self->pid_, SIGKILL);
            });
            check_done();
            return;
        }
        killed_ = true;
        ::kill(-pid_, SIGKILL);
        check_done();
    }

    void check_done() {
        if (finished_) return;
        // Once the group has been killed and its leader is gone, stop waiting for the pipes: a process
        // that left the group (setsid) could otherwise hold them open forever.
        if (killed_ && exited_ && !(out_done_ && err_done_)) {
            error_code ignored;
            out_.close(ignored);
            err_.close(ignored);
            return;  // the readers finish with operation_aborted and call back
        }
        if (!(exited_ && out_done_ && err_done_)) return;
        finished_ = true;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        if (WIFEXITED(status)) {
            result_.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result_.exit_code = -1;
            result_.term_signal = WTERMSIG(status);
        }
        error_code ignored;
        timer_.cancel();
        poll_.cancel();
        backstop_.cancel();
        if (pidfd_) pidfd_->close(ignored);
        out_.close(ignored);
        err_.close(ignored);
        auto slot = handler_->slot();
        if (slot.is_connected()) slot.clear();
        result_.out = out_capture_.finish(result_.out_dropped);
        result_.err = err_capture_.finish(result_.err_dropped);
        error_code ec = cancelled_ ? error_code(asio::error::operation_aborted) : error_code();
        auto handler = std::move(handler_);
        handler->complete(ec, std::move(result_));
    }

    asio::strand<asio::any_io_executor> strand_;
    pid_t pid_;
    asio::posix::stream_descriptor out_;
    asio::posix::stream_descriptor err_;
    std::optional<asio::posix::stream_descriptor> pidfd_;
    asio::steady_timer timer_;
    asio::steady_timer poll_;
    asio::steady_timer backstop_;
    bool launcher_ = false;
    std::shared_ptr<ProgramScratch> own_folder_;  // removed with the run, after the child is gone
    std::shared_ptr<ProgramScratch> work_folder_;  // likewise
    std::chrono::milliseconds timeout_;
    std::array<char, 65536> out_buf_{};
    std::array<char, 65536> err_buf_{};
    BoundedCapture out_capture_;
    BoundedCapture err_capture_;
    ProcessResult result_;
    std::unique_ptr<Completion> handler_;
    bool out_done_ = false, err_done_ = false, exited_ = false;
    bool killed_ = false, cancelled_ = false, finished_ = false, reaped_ = false;
};

}  // namespace

long spawn_detached(const ProcessSpec& spec) {
    if (spec.argv.empty() || spec.argv.front().empty()) throw ProcessSpawnError(EINVAL, "no program to run");
    const std::string& program = spec.argv.front();
    auto [exe, env_entries] = resolve_child(spec);
    if (spec.env) keep_absolute_search_path(env_entries);

    // A session of its own, output to /dev/null: nothing ties the child to this process.
    SpawnSetup setup(-1, -1, spec.cwd, POSIX_SPAWN_SETSID);
    return static_cast<long>(setup.spawn(program, exe, spec.argv, env_entries, spec.env.has_value()));
}

asio::awaitable<ProcessResult> run_process(ProcessSpec spec) {
    auto ex = co_await asio::this_coro::executor;
    auto run = std::make_shared<Run>(ex, spawn_child(spec), spec);
    // From start() on, the Run is owned by its pending operations only, never by this frame: the Run
    // holds the handler that resumes this frame, and a loop destroyed mid-run must be able to free
    // both (ending the child on the way). The initiation is a named object: g++ 12 mishandles
    // temporaries with non-trivial destructors inside a co_await expression.
    std::shared_ptr<Run>* holder = &run;
    auto initiation = [holder](auto handler) {
        std::shared_ptr<Run> owner = std::move(*holder);
        owner->start(std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler)));
    };
    ProcessResult result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code, ProcessResult)>(
        initiation, asio::use_awaitable);
    co_return result;
}

ProcessResult run_process_sync(ProcessSpec spec) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, run_process(std::move(spec)), asio::use_future);
    io.run();
    return fut.get();
}

std::optional<fs::path> find_program(std::string_view program, std::string_view path_value) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string_view::npos) {
        fs::path p(program);
        return is_executable_file(p) ? std::optional<fs::path>(p) : std::nullopt;
    }
    const std::string folders = absolute_search_path(path_value);
    for (std::size_t start = 0; start < folders.size();) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        fs::path candidate = fs::path(folders.substr(start, end - start)) / std::string(program);
        start = end + 1;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> find_program(std::string_view program) {
    const char* path = ::getenv("PATH");
    return find_program(program, path ? std::string_view(path) : std::string_view("/usr/bin:/bin"));
}

std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

}  // namespace tovalin::skill
