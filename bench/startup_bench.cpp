// Start-up of the program the user starts, on an X server, each run a fresh process over a fresh home
// (its caches too: Qt's shader cache is in ~/.cache), the two kinds interleaved on the same server:
//   app   tovalin-r, the desktop program as built, over a fresh user folder (its first start: the
//         configuration written, 9 shipped and 200 workspace skills waiting to be synchronised), up to
//         the first frame of its main window, then up to the first frame that shows the chat ready to
//         type into (the start-up overlay gone), then 5 s idle
//   bare  a bare Qt Quick Controls window (Material style) up to its first frame (for it, the ready
//         frame too), in a program of its own that links Qt alone (bare_qt_window, beside this one),
//         then 5 s idle
// Like for like: both kinds are drawn by the same renderer, once in software (QT_QUICK_BACKEND=software)
// and once in OpenGL (QSG_RHI_BACKEND=opengl), each named to both (the program honours a named back end);
// a back end named from outside is the only renderer then. The program alone draws in software where
// OpenGL would only be the CPU; comparing it so with a bare window in OpenGL would flatter it, and no
// line here does.
//   base  with --baseline=PATH, an earlier build of the desktop program (PATH, a copy of a release
//         build's tovalin-r made before a change), started exactly as app, over a home of its own: the
//         program as it was, measured in the same run
// Goals, in each renderer: app within 1.5x of bare in time to the ready frame, and in CPU time (all
// threads) from the start to 5 s after it; resident memory 5 s after the ready frame (RSS, and PSS, which
// shares the libraries' pages among the processes that map them) within 1.3x. With --baseline the goals
// are instead: app's time to the ready frame and its CPU time to 5 s after it each at least a third below
// base's (ratio <= 0.67), and app's RSS 5 s after the ready frame within 1.3x of bare's; the lines against
// bare for the time and the CPU are shown beside, with no goal. The time to the first frame and the
// memory at it are shown too.
//
// Both are measured from outside, alike: the time from the start of the process to the line Qt's scene
// graph writes once a frame is on the screen (the logging category qt.scenegraph.time.renderloop, on
// standard error), and at that line the process's resident memory and CPU time (all threads) from
// /proc, read while the process is stopped. The app's ready frame is the first frame line after its log
// line "[INIT] GUI initialized successfully!" (written when the overlay is taken down), or the first frame
// itself when that line came before it (the chat was ready before the window first showed). It then runs on
// for 5 s (its standard error still read), is stopped again for its CPU time and memory
// (/proc/<pid>/stat, status and smaps_rollup) and killed.
//
// With --later each kind is measured at a later start instead: every process of a kind runs over the
// same home, which one unmeasured start before the runs has filled (configuration, database, skills
// synchronised, and Qt's and the graphics driver's shader caches in ~/.cache), as every start after the
// user's first finds it.
//
// The benchmark, its X server and its children run in a network namespace of their own where it can make
// one (as root): another copy of the program on the machine would otherwise hold the IM gateway's ports,
// and the program measured would show the failure as a notice, drawing frames that are no part of its start.
// The X server is an Xvfb of this program's own, with the renderer Qt picks there unless
// QT_QUICK_BACKEND says otherwise; on the first free display number, or on the one given by --display=N
// (or STARTUP_BENCH_DISPLAY=N), where the run stops if that display is taken. Run from a release build:
//   build/release/bench/startup_bench [--display=N] [--later] [--baseline=PATH] [runs]   (default 10 of each kind)

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "workspace_checkout.h"

extern char** environ;

// The program measured, named by the build; the benchmarks' compile-only check builds no program.
#ifndef TOVALIN_APP_PATH
#define TOVALIN_APP_PATH ""
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kFrameLimit = std::chrono::seconds(120);
constexpr auto kIdle = std::chrono::seconds(5);

// The render loop of a line of qt.scenegraph.time.renderloop that reports a frame on the screen, if it
// is one. Each of Qt's loops words it its own way: the software loop "Frame rendered with 'software'
// renderloop in …", the basic loop "[gui thread] syncAndRender: frame rendered in …", the threaded one
// (Qt's choice on an X server with OpenGL) "[render thread …] syncAndRender: frame rendered in …". The
// threaded loop also logs that line, every figure zero, for a pass it skipped because the window was not
// ready yet: that pass showed nothing.
std::optional<std::string> frame_loop(const std::string& line) {
    constexpr std::string_view kSoftware = "Frame rendered with '";
    if (const auto at = line.find(kSoftware); at != std::string::npos) {
        const auto from = at + kSoftware.size();
        return line.substr(from, line.find('\'', from) - from);
    }
    constexpr std::string_view kSync = "syncAndRender: frame rendered in ";
    const auto at = line.find(kSync);
    if (at == std::string::npos) return std::nullopt;
    if (line.find("in 0ms, sync=0, render=0, swap=0", at) != std::string::npos) return std::nullopt;
    return std::string(line.find("[render thread") != std::string::npos ? "threaded" : "basic");
}

// A child whose standard error this program reads (standard output goes to /dev/null).
struct Child {
    pid_t pid = -1;
    int err = -1;  // read end of the child's standard error
};

// Descriptors other than the three standard ones are closed in the child unless opened without
// close-on-exec.
std::optional<Child> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Child child;
    const int rc = ::posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), std::strerror(rc));
        return std::nullopt;
    }
    child.err = pipe_fds[0];
    return child;
}

void end(Child& child, int signal = SIGTERM) {
    if (child.pid > 0) {
        ::kill(child.pid, signal);
        int status = 0;
        // A child that does not end on SIGTERM within five seconds is killed.
        for (int i = 0; i < 500 && ::waitpid(child.pid, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
        if (::waitpid(child.pid, &status, WNOHANG) == 0) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, &status, 0);
        }
        child.pid = -1;
    }
    if (child.err >= 0) ::close(child.err);
    child.err = -1;
}

// The line the app logs once the chat is ready to type into (the start-up overlay taken down).
constexpr std::string_view kReadyLine = "[INIT] GUI initialized successfully!";

// Reads the child's standard error until a line reports a frame (answered with its render loop), the
// stream ends or the limit passes (nothing). With `after`, only a frame after a line holding it counts.
// `buffer` keeps what was read past the frame line for the next call.
std::optional<std::string> read_until_frame(const Child& child, Clock::time_point deadline, std::string* seen = nullptr,
                                            std::string_view after = {}, std::string* pending = nullptr) {
    std::string local;
    std::string& buffer = pending ? *pending : local;
    bool armed = after.empty();
    char chunk[4096];
    // Lines already read in an earlier call come first.
    for (auto eol = buffer.find('\n'); eol != std::string::npos; eol = buffer.find('\n')) {
        std::string line = buffer.substr(0, eol);
        buffer.erase(0, eol + 1);
        if (!armed) {
            armed = line.find(after) != std::string::npos;
            continue;
        }
        if (auto loop = frame_loop(line)) return loop;
        if (seen) *seen += line + "\n";
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{child.err, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
        const ssize_t n = ::read(child.err, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (auto eol = buffer.find('\n'); eol != std::string::npos; eol = buffer.find('\n')) {
            std::string line = buffer.substr(0, eol);
            buffer.erase(0, eol + 1);
            if (seen) *seen += line + "\n";
            if (!armed) {
                armed = line.find(after) != std::string::npos;
                continue;
            }
            if (auto loop = frame_loop(line)) return loop;
        }
    }
}

// Moves this process (and so the X server and every child it starts after) into a network namespace of
// its own with its loopback up: a copy of the program already running on the machine holds the IM
// gateway's ports, and a start that finds them taken shows a notice whose frames would be timed too.
// Answers false where namespaces cannot be made (not root, no user namespaces): the run goes on as it is.
bool own_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    ::close(s);
    return up;
}

struct Sample {
    double ms = 0;
    double cpu_ms = 0;
    double rss_mib = 0;       // at the first frame
    double ready_ms = 0;      // to the frame with the chat ready (the bare window: its first frame)
    double idle_cpu_ms = 0;   // from the start to 5 s after the ready frame
    double idle_rss_mib = 0;  // 5 s after the ready frame
    double idle_pss_mib = 0;
    std::string loop;  // Qt's render loop ("basic", "threaded", "software")
};

// A process's proportional set size (its private pages, and each shared page divided among the
// processes that map it), in MiB; negative when it cannot be read.
double pss_mib(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    while (rollup >> key) {
        if (key == "Pss:") {
            long kib = -1;
            rollup >> kib;
            return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
        }
        rollup.ignore(4096, '\n');
    }
    return -1;
}

// Reads and drops what the child writes on standard error until `until` (its frame lines keep coming:
// a full pipe would stall it).
void drain_until(const Child& child, Clock::time_point until) {
    char chunk[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return;
        pollfd p{child.err, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        if (::read(child.err, chunk, sizeof chunk) <= 0) {
            // The stream ended (the child closed it or ended): wait out the rest.
            std::this_thread::sleep_until(until);
            return;
        }
    }
}

// Resident memory and CPU time (all threads) of a running process.
bool process_figures(pid_t pid, Sample& out) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long rss_kib = -1;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> rss_kib;
            break;
        }
        status.ignore(4096, '\n');
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces) start at its closing parenthesis.
    const auto close = text.rfind(')');
    if (rss_kib < 0 || close == std::string::npos) return false;
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < text.size()) {
        const auto space = text.find(' ', at);
        fields.push_back(text.substr(at, space == std::string::npos ? std::string::npos : space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    if (fields.size() < 13) return false;  // utime and stime are the 14th and 15th fields of the line
    const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    out.cpu_ms = ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    out.rss_mib = static_cast<double>(rss_kib) / 1024.0;
    return true;
}

// One fresh child over its home (`fresh`: emptied first, no configuration, no cache) up to its first
// frame, where it is stopped for its figures; then (with `ready_after`) up to its ready frame; then 5 s
// on, stopped again for its CPU time and memory, and killed.
bool run_once(const std::vector<std::string>& command, const std::vector<std::string>& env, const fs::path& home,
              bool fresh, std::string_view ready_after, Sample& out) {
    const std::string& program = command.front();
    if (fresh)
        for (const char* folder : {"tovalin_r", ".cache", ".config", ".local"}) fs::remove_all(home / folder);
    const auto start = Clock::now();
    auto child = spawn(command, env);
    if (!child) return false;
    std::string seen;
    std::string pending;
    const auto loop = read_until_frame(*child, start + kFrameLimit, &seen, {}, &pending);
    const auto frame = Clock::now();
    out.ms = std::chrono::duration<double, std::milli>(frame - start).count();
    if (loop) ::kill(child->pid, SIGSTOP);
    bool measured = loop && process_figures(child->pid, out);
    if (loop) {
        out.loop = *loop;
    } else {
        std::fprintf(stderr, "%s showed no frame; its last output:\n%s\n", program.c_str(),
                     seen.substr(seen.size() > 4000 ? seen.size() - 4000 : 0).c_str());
    }
    auto ready = frame;
    // A program whose chat was ready before its first frame showed it ready in that frame.
    const bool ready_first = !ready_after.empty() && seen.find(ready_after) != std::string::npos;
    if (measured && !ready_after.empty() && !ready_first) {
        ::kill(child->pid, SIGCONT);
        std::string later;
        measured = read_until_frame(*child, start + kFrameLimit, &later, ready_after, &pending).has_value();
        ready = Clock::now();
        if (!measured)
            std::fprintf(stderr, "%s showed no frame after '%.*s'; its last output:\n%s\n", program.c_str(),
                         static_cast<int>(ready_after.size()), ready_after.data(),
                         later.substr(later.size() > 4000 ? later.size() - 4000 : 0).c_str());
        else
            ::kill(child->pid, SIGSTOP);
    }
    out.ready_ms = std::chrono::duration<double, std::milli>(ready - start).count();
    if (measured) {
        // The work after the ready frame, then idle: the memory the user's machine keeps giving it.
        ::kill(child->pid, SIGCONT);
        drain_until(*child, ready + kIdle);
        ::kill(child->pid, SIGSTOP);
        Sample idle;
        out.idle_pss_mib = pss_mib(child->pid);
        measured = process_figures(child->pid, idle) && out.idle_pss_mib >= 0;
        out.idle_rss_mib = idle.rss_mib;
        out.idle_cpu_ms = idle.cpu_ms;
        if (!measured) std::fprintf(stderr, "%s ended within %lld s of its ready frame\n", program.c_str(),
                                    static_cast<long long>(kIdle.count()));
    }
    end(*child, SIGKILL);
    return measured;
}

// A private X server; its display (":N") once it accepts clients.
struct Xvfb {
    Child server;
    std::string display;

    // `number_wanted` empty: the first free display.
    bool start(const std::string& number_wanted) {
        // The write end stays open across the spawn (no close-on-exec) and is closed here right after.
        int fds[2];
        if (::pipe(fds) != 0) return false;
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<std::string> argv = {"Xvfb"};
        if (!number_wanted.empty()) argv.push_back(":" + number_wanted);
        const std::string fd = std::to_string(fds[1]);
        for (const char* arg : {"-displayfd", fd.c_str(), "-screen", "0", "1280x860x24", "-nolisten", "tcp", "-noreset"})
            argv.emplace_back(arg);
        auto child = spawn(argv, env);
        ::close(fds[1]);
        if (!child) {
            ::close(fds[0]);
            return false;
        }
        server = *child;
        // Xvfb writes the display number once it listens.
        std::string number;
        char c;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 30'000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return false;
        display = ":" + number;
        return true;
    }
    ~Xvfb() { end(server); }
};

std::vector<double> field(const std::vector<Sample>& samples, double Sample::*member) {
    std::vector<double> out;
    for (const auto& s : samples) out.push_back(s.*member);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 10;
    bool later = false;
    std::string display_number;
    std::string baseline;
    if (const char* env = std::getenv("STARTUP_BENCH_DISPLAY"); env && *env) display_number = env;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--display=", 0) == 0) {
            display_number = arg.substr(10);
        } else if (arg == "--later") {
            later = true;
        } else if (arg.rfind("--baseline=", 0) == 0) {
            baseline = fs::absolute(arg.substr(11)).lexically_normal().string();
        } else {
            runs = std::max(1, std::atoi(arg.c_str()));
        }
    }
    if (!display_number.empty() && display_number.front() == ':') display_number.erase(0, 1);
    if (!display_number.empty() &&
        display_number.find_first_not_of("0123456789") != std::string::npos) {
        std::fprintf(stderr, "--display wants a display number (N or :N), not '%s'\n", display_number.c_str());
        return 2;
    }
    const fs::path here = fs::absolute(argv[0]).lexically_normal().parent_path();
    const std::string bare = (here / "bare_qt_window").string();
    const std::string app = TOVALIN_APP_PATH;
    for (const auto& program : {bare, app}) {
        if (!fs::exists(program)) {
            std::fprintf(stderr, "%s is missing: build the targets bare_qt_window and tovalin-r\n", program.c_str());
            return 1;
        }
    }
    if (!baseline.empty() && ::access(baseline.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "--baseline: %s is no program\n", baseline.c_str());
        return 1;
    }
    const bool isolated = own_network();
    Xvfb x;
    if (!x.start(display_number)) {
        if (display_number.empty())
            std::fprintf(stderr, "cannot start Xvfb (scripts/setup.sh installs it)\n");
        else
            std::fprintf(stderr, "cannot start Xvfb on display :%s (taken?)\n", display_number.c_str());
        return 1;
    }

    tovalin::bench::TempBenchFolder root("startup");
    tovalin::bench::prepare_checkout(root.path() / "checkout", 200);
    // The children's environment: this one's, with a home of their own (see env_for), the X server and
    // Qt's line at each frame.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        if (name == "HOME" || name.rfind("XDG_", 0) == 0 || name == "DISPLAY" || name == "QT_QPA_PLATFORM" ||
            name == "QT_LOGGING_RULES" || name == "WAYLAND_DISPLAY" || name == "TOVALIN_PACKAGED")
            continue;
        env.push_back(entry);
    }
    for (const std::string& entry : {"DISPLAY=" + x.display, std::string("QT_QPA_PLATFORM=xcb"),
                                     std::string("QT_LOGGING_RULES=qt.scenegraph.time.renderloop.debug=true")})
        env.push_back(entry);
    // The packaged files the build gathers, as scripts/run.sh hands them to the program.
    if (!std::getenv("TOVALIN_RESOURCES_DIR"))
        env.push_back("TOVALIN_RESOURCES_DIR=" + (here.parent_path() / "resources").string());
    fs::current_path(root.path() / "checkout");

    const std::string load_before = tovalin::bench::load_average();
    // Like for like: the program and the bare window drawn by the same renderer, once in software and
    // once in OpenGL (each named to both, which the program honours), interleaved. A back end named from
    // outside (QT_QUICK_BACKEND or QSG_RHI_BACKEND) is the only renderer then.
    struct Renderer {
        std::string name;
        std::vector<std::string> env;
        std::vector<Sample> app, bare, base;
    };
    // A home for each kind in each renderer: a later start finds its own kind's files there, and a
    // first start has it emptied before each run.
    const auto home_of = [&](std::size_t renderer, const char* kind) {
        return root.path() / ("home-" + std::to_string(renderer) + "-" + kind);
    };
    const auto env_for = [](std::vector<std::string> env, const fs::path& home) {
        const std::string h = home.string();
        for (const std::string& entry :
             {"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config", "XDG_DATA_HOME=" + h + "/.local/share",
              "XDG_STATE_HOME=" + h + "/.local/state", "XDG_CACHE_HOME=" + h + "/.cache"})
            env.push_back(entry);
        return env;
    };
    std::vector<Renderer> renderers;
    if (std::getenv("QT_QUICK_BACKEND") || std::getenv("QSG_RHI_BACKEND")) {
        renderers.push_back({"as named outside", env, {}, {}, {}});
    } else {
        renderers.push_back({"software", env, {}, {}, {}});
        renderers.back().env.emplace_back("QT_QUICK_BACKEND=software");
        renderers.push_back({"OpenGL", env, {}, {}, {}});
        renderers.back().env.emplace_back("QSG_RHI_BACKEND=opengl");
    }
    // Interleaved, so that a change of the machine's load falls on every kind alike. A later start's
    // homes are filled by one start of each kind before the runs (run -1, not counted).
    for (int i = later ? -1 : 0; i < runs; ++i) {
        for (std::size_t k = 0; k < renderers.size(); ++k) {
            auto& r = renderers[k];
            const bool fresh = !later || i < 0;
            const fs::path bare_home = home_of(k, "bare"), app_home = home_of(k, "app"), base_home = home_of(k, "base");
            fs::create_directories(bare_home);
            fs::create_directories(app_home);
            fs::create_directories(base_home);
            Sample a, b, c;
            if (!run_once({bare, "--stay"}, env_for(r.env, bare_home), bare_home, fresh, {}, b) ||
                !run_once({app}, env_for(r.env, app_home), app_home, fresh, kReadyLine, a) ||
                (!baseline.empty() && !run_once({baseline}, env_for(r.env, base_home), base_home, fresh, kReadyLine, c))) {
                fs::current_path(fs::temp_directory_path());
                return 1;
            }
            if (i < 0) continue;
            r.bare.push_back(b);
            r.app.push_back(a);
            if (!baseline.empty()) r.base.push_back(c);
        }
    }
    fs::current_path(fs::temp_directory_path());

    using tovalin::bench::median;
    std::printf("runs: %d of each kind, %s, interleaved, on Xvfb %s, %s; load average before: %s, after: %s\n", runs,
                later ? "each a later start (a home filled by an earlier start of its kind)"
                      : "each a first start (a fresh home)",
                x.display.c_str(),
                isolated ? "in a network namespace of their own"
                         : "sharing the machine's network (a running copy of the program holding the IM gateway's "
                           "ports shows a notice: compare with care)",
                load_before.c_str(), tovalin::bench::load_average().c_str());
    bool met = true;
    for (const auto& r : renderers) {
        const auto& app_runs = r.app;
        const auto& bare_runs = r.bare;
        std::printf("\ndrawn in %s (render loop: app '%s', bare '%s'):\n", r.name.c_str(), app_runs.front().loop.c_str(),
                    bare_runs.front().loop.c_str());
        const auto by_ms = [](const Sample& l, const Sample& m) { return l.ms < m.ms; };
        const auto by_ready = [](const Sample& l, const Sample& m) { return l.ready_ms < m.ready_ms; };
        const auto [app_min, app_max] = std::minmax_element(app_runs.begin(), app_runs.end(), by_ms);
        const auto [bare_min, bare_max] = std::minmax_element(bare_runs.begin(), bare_runs.end(), by_ms);
        const auto [ready_min, ready_max] = std::minmax_element(app_runs.begin(), app_runs.end(), by_ready);
        std::printf("  first frame, min-max: app %.0f-%.0f ms, bare %.0f-%.0f ms; chat ready, min-max: app %.0f-%.0f ms\n",
                    app_min->ms, app_max->ms, bare_min->ms, bare_max->ms, ready_min->ready_ms, ready_max->ready_ms);
        const auto line = [&](const char* what, double Sample::*member, const char* unit, double at_most) {
            return tovalin::bench::print_goal_line("  " + r.name + ": " + what, "tovalin-r",
                                                   median(field(app_runs, member)), "bare",
                                                   median(field(bare_runs, member)), unit, at_most);
        };
        const bool against_base = !r.base.empty();
        // The program now against the program as it was (--baseline), both started alike over homes of
        // their own, interleaved with the bare window.
        const auto base_line = [&](const char* what, double Sample::*member, const char* unit, double at_most) {
            return tovalin::bench::print_goal_line("  " + r.name + ": " + what + " (vs the program before the change)",
                                                   "tovalin-r", median(field(app_runs, member)), "baseline tovalin-r",
                                                   median(field(r.base, member)), unit, at_most);
        };
        line("CPU time up to the first frame (all threads)", &Sample::cpu_ms, "ms", 0);
        line("first frame", &Sample::ms, "ms", 0);
        line("resident memory (RSS) at the first frame", &Sample::rss_mib, "MiB", 0);
        met = line("first frame with the chat ready", &Sample::ready_ms, "ms", against_base ? 0 : 1.5) && met;
        met = line("CPU time from the start to 5 s after the ready frame (all threads)", &Sample::idle_cpu_ms, "ms",
                   against_base ? 0 : 1.5) && met;
        met = line("resident memory (RSS) 5 s after the ready frame", &Sample::idle_rss_mib, "MiB", 1.3) && met;
        met = line("proportional memory (PSS) 5 s after the ready frame", &Sample::idle_pss_mib, "MiB",
                   against_base ? 0 : 1.3) && met;
        if (against_base) {
            base_line("first frame", &Sample::ms, "ms", 0);
            met = base_line("first frame with the chat ready", &Sample::ready_ms, "ms", 0.67) && met;
            met = base_line("CPU time from the start to 5 s after the ready frame (all threads)", &Sample::idle_cpu_ms,
                            "ms", 0.67) && met;
            base_line("resident memory (RSS) 5 s after the ready frame", &Sample::idle_rss_mib, "MiB", 0);
        }
    }
    std::printf("\nlike-for-like goals, %s: %s [load %s]\n", later ? "later start" : "first start",
                met ? "all met" : "NOT all met", tovalin::bench::load_average().c_str());
    return 0;
}
