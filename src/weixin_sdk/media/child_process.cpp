#include "weixin_sdk/media/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace tovalin::weixin::media {

namespace asio = boost::asio;

namespace {

// What a decoder may see of our environment.
constexpr std::array kPassedEnv = {"PATH", "HOME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE"};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

void reap(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::array<Fd, 2> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    return {Fd(fds[0]), Fd(fds[1])};
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Appends what arrives on one pipe until it closes, keeping at most `limit` bytes.
void drain(asio::posix::stream_descriptor& pipe, std::string& into, std::size_t limit,
           std::shared_ptr<std::array<char, 8192>> buffer, std::function<void()> on_closed) {
    pipe.async_read_some(asio::buffer(*buffer),
                         [&pipe, &into, limit, buffer, on_closed](boost::system::error_code ec, std::size_t n) {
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
                      std::chrono::milliseconds timeout, std::size_t max_output) {
    auto out_pipe = make_pipe();
    auto err_pipe = make_pipe();

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1].get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1].get(), 2);
    // Its own process group, so a time-out ends whatever the decoder started too; default signal
    // dispositions and no blocked signals, whatever this process uses.
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &no_signals);
    posix_spawnattr_setsigdefault(&setup.attr, &default_signals);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env_text;
    for (const char* name : kPassedEnv)
        if (const char* value = std::getenv(name)) env_text.push_back(std::string(name) + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text = args;
    if (argv_text.empty()) argv_text.push_back(program.string());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + program.string());
    out_pipe[1].reset();
    err_pipe[1].reset();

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
    int open_pipes = 2;

    auto finish_if_done = [&] {
        if (exited && open_pipes == 0) {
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
        if (!exited) {
            reap(pid, status);
            exited = true;
        }
        poll.cancel();
        if (pid_fd) pid_fd->close();
    });

    io.run();
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path p(name);
        if (::access(p.c_str(), X_OK) == 0) return p;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace tovalin::weixin::media
