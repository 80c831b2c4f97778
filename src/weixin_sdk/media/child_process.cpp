/*
 * Starts a child with fork and exec, collects its two output streams and waits for its end under a
 * deadline. Everything after the fork runs on a private io_context in the calling thread: pipe
 * reads, the exit watch and the timer share a few locals, and the loop returns when no work is
 * left. Process id handling sets the order: the group is killed before the child is reaped,
 * because a reaped id may be given out again. The PATH lookup gives callers the program to pass
 * in.
 */
#include "weixin_sdk/media/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "utils/paths.h"

extern char** environ;

namespace tovalin::weixin::media {

namespace asio = boost::asio;

namespace {

// What a decoder may see of our environment.
constexpr std::array kPassedEnv = {"PATH", "HOME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE"};

// Sole owner of a descriptor, with -1 for none. It can be neither copied nor moved, so no
// descriptor is closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to a new owner; the -1 left behind keeps the destructor from closing
    // it.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Blocks until the child has ended, retrying when a signal interrupts the wait. Afterwards the id
// is free for reuse, so callers record the reaping in `exited`.
void reap(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::array<Fd, 2> make_pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a stray
    // write end would hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    return {Fd(fds[0]), Fd(fds[1])};
}

// Appends what arrives on one pipe until it closes, keeping at most `limit` bytes.
void drain(asio::posix::stream_descriptor& pipe, std::string& into, std::size_t limit,
           std::shared_ptr<std::array<char, 8192>> buffer, std::function<void()> on_closed) {
    pipe.async_read_some(asio::buffer(*buffer),
                         [&pipe, &into, limit, buffer, on_closed](boost::system::error_code ec, std::size_t n) {
                             // Reading goes on past the limit and drops the surplus, since a full
                             // pipe would block the child. With a limit of 10000, two reads of
                             // 8192 bytes append 8192 and then 1808.
                             if (n > 0 && into.size() < limit) into.append(buffer->data(), std::min(n, limit - into.size()));
                             if (ec) {
                                 on_closed();
                                 return;
                             }
                             drain(pipe, into, limit, buffer, on_closed);
                         });
}

}  // namespace

ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout, std::size_t max_output, ChildLimits limits) {
    auto out_pipe = make_pipe();
    auto err_pipe = make_pipe();

    std::vector<std::string> env_text;
    for (const char* name : kPassedEnv)
        if (const char* value = std::getenv(name))
            env_text.push_back(std::string(name) + "=" + (std::string_view(name) == "PATH" ? utils::absolute_search_path(value) : value));
    // Pointers are taken only once the strings are all in place, as a growing vector would move
    // them. Both arrays are built before the fork because the child must not allocate.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text = args;
    if (argv_text.empty()) argv_text.push_back(program.string());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    auto exec_report = make_pipe();  // carries the errno of a failed exec; closes on a successful one
    const pid_t parent = ::getpid();
    const int out_fd = out_pipe[1].get(), err_fd = err_pipe[1].get(), report_fd = exec_report[1].get();
    const rlim_t memory = static_cast<rlim_t>(limits.max_memory_bytes);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "cannot start " + program.string());
    if (pid == 0) {
        // The child: only calls that are safe between fork and exec in a threaded process.
        // Its own process group, so a time-out ends whatever the decoder started too; default signal
        // handling and no blocked signals, whatever this process uses; killed with its parent, so a
        // decoder never outlives the program that waits for it.
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Exec resets caught signals but leaves ignored ones ignored, so SIGPIPE is restored by
        // hand.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, in which case no death signal would
        // ever come.
        if (::getppid() != parent) ::_exit(127);
        if (memory > 0) {
            const rlimit cap{memory, memory};
            ::setrlimit(RLIMIT_DATA, &cap);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        // The copies on 0, 1 and 2 lack the close-on-exec flag and survive exec, while the
        // original pipe ends close.
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
            const int e = errno;
            (void)!::write(report_fd, &e, sizeof e);
            ::_exit(127);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        const int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
        ::_exit(127);
    }
    // The parent must drop its write ends, or neither the output pipes nor the exec report would
    // ever reach end of file.
    out_pipe[1].reset();
    err_pipe[1].reset();
    exec_report[1].reset();
    int exec_errno = 0;
    ssize_t got = 0;
    // Waits until exec closes the pipe (0 bytes) or an errno arrives. By then the child has run
    // setpgid, so killing the group `-pid` works from here on.
    while ((got = ::read(exec_report[0].get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        int status = 0;
        reap(pid, status);
        throw std::system_error(exec_errno, std::generic_category(), "cannot start " + program.string());
    }

    ChildResult result;
    bool exited = false;
    int status = 0;
    // Should anything below throw, the child must not outlive the call or stay unreaped.
    struct Reaper {
        pid_t pid;
        bool& exited;
        int& status;
        ~Reaper() {
            if (exited) return;
            ::kill(-pid, SIGKILL);
            reap(pid, status);
        }
    } reaper{pid, exited, status};

    asio::io_context io;
    asio::posix::stream_descriptor out(io, out_pipe[0].release());
    asio::posix::stream_descriptor err(io, err_pipe[0].release());
    asio::steady_timer deadline(io);
    asio::steady_timer poll(io);
    // The run is finished when this is 0 and the child is reaped, in whichever order the two
    // happen.
    int open_pipes = 2;

    auto finish_if_done = [&] {
        if (exited && open_pipes == 0) {
            // A pending timer would keep io.run() going until it expired.
            deadline.cancel();
            poll.cancel();
        }
    };
    // Called once the child has ended but before it is reaped, so its id cannot name another group yet.
    auto on_exit = [&] {
        // Whatever the child left running in its group would hold the pipes open.
        ::kill(-pid, SIGKILL);
        reap(pid, status);
        exited = true;
        finish_if_done();
    };
    auto on_pipe_closed = [&] {
        --open_pipes;
        finish_if_done();
    };
    drain(out, result.out, max_output, std::make_shared<std::array<char, 8192>>(), on_pipe_closed);
    drain(err, result.err, max_output, std::make_shared<std::array<char, 8192>>(), on_pipe_closed);

    // The exit is awaited on a process descriptor where the kernel has one; otherwise by polling.
    std::optional<asio::posix::stream_descriptor> pid_fd;
    if (const long fd = ::syscall(SYS_pidfd_open, pid, 0); fd >= 0) pid_fd.emplace(io, static_cast<int>(fd));
    std::function<void()> watch_exit = [&] {
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped for on_exit. With WNOHANG a running child also
        // yields 0, so the zeroed si_pid tells the two cases apart.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            on_exit();
            return;
        }
        if (pid_fd) {
            pid_fd->async_wait(asio::posix::stream_descriptor::wait_read, [&](boost::system::error_code ec) {
                if (!ec) watch_exit();
            });
        } else {
            poll.expires_after(std::chrono::milliseconds(10));
            poll.async_wait([&](boost::system::error_code ec) {
                if (!ec) watch_exit();
            });
        }
    };
    watch_exit();

    deadline.expires_after(timeout);
    deadline.async_wait([&](boost::system::error_code ec) {
        if (ec) return;
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        out.close();
        err.close();
        // The child may already be reaped while a process outside its group still holds a pipe
        // open.
        if (!exited) {
            reap(pid, status);
            exited = true;
        }
        poll.cancel();
        if (pid_fd) pid_fd->close();
    });

    io.run();
    // A child that exited before the time-out keeps its own status, so callers test timed_out
    // first.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    if (name.empty()) return std::nullopt;
    // A name with a slash is taken as a path and PATH is not searched.
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path p(name);
        if (::access(p.c_str(), X_OK) == 0) return p;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    const std::string folders = utils::absolute_search_path(path);
    std::string_view rest(folders);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        // For "/usr/bin:/bin" the first round tries /usr/bin and leaves "/bin"; the second finds
        // no colon, takes the whole rest and stops.
        const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / name;
        std::error_code ec;
        // Folders can pass the X_OK test too, hence the check for a regular file.
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace tovalin::weixin::media
