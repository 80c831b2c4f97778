// The tool-call launcher runs a command only as the kernel runs it: a file without "#!" is an error
// it reports, never a shell's job (whose argument list, rebuilt on the launcher's small stack for the
// command, overflowed it), with the command's environment handed in or its own, in namespaces of
// its own and under Landlock alone; and a bare name is found in the absolute folders of the
// command's PATH only. What the kernel shares beyond the call's files stays out of its reach in both
// modes and at every Landlock ABI: device nodes, other processes' priorities, the keyrings, and the
// ioctls that change a file.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "middleware/utils/process_runner.h"
#include "middleware/utils/tool_confinement.h"
#include "skills/tools/sandbox_home_fixture.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace tovalin::skill {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using test_support::kRunnableByCalls;
using test_support::kCallAccount;

class Launcher : public test_support::SandboxHome, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SandboxHome::SetUp();
        if (!GetParam()) {
            // What a container without user namespaces answers.
            const fs::path bin = home() / "no-namespaces";
            test::write_file(bin / "bwrap", "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
            fs::permissions(bin / "bwrap", fs::perms::owner_all);
            set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
        }
        std::string reason;
        if (GetParam() && !tool_call_namespaces(&reason)) GTEST_SKIP() << "no namespaces here: " << reason;
        if (!GetParam() && !kernel_has_landlock()) GTEST_SKIP() << "this kernel has no Landlock";
        ASSERT_EQ(tool_call_namespaces(), GetParam());
        work_ = home() / "work";
        test::write_file(work_ / "not-a-program", "echo ran-through-a-shell\n");
        // Run as root a call runs as an ordinary account: what it runs must be open to others, and
        // its run folder its own, as the process layer makes it for every call.
        fs::permissions(work_ / "not-a-program", kRunnableByCalls);
        test_support::give_to_call_account(work_);  // as the process layer does for each call
    }

    // The launch of a call in `work_`, the way the process layer builds it but without the command's
    // environment on a descriptor: the launcher then runs the command with its own.
    std::vector<std::string> bare_launch() const {
        ToolCallAccess access{.run_folder = work_, .cwd = work_};
        const ToolCallLaunch launch = tool_call_launch(access);
        EXPECT_EQ(launch.refused, "");
        EXPECT_EQ(launch.namespaces, GetParam());
        return launch.argv;
    }

    fs::path work_;
};

std::vector<std::string> many_arguments() {
    std::vector<std::string> args;
    for (int i = 0; i < 40'000; ++i) args.push_back("argument-" + std::to_string(i));
    return args;
}

// What the call answers: the launcher's own line, or, past bubblewrap's own cap on its argument
// list (9,000, the command's included), bubblewrap's.
void expect_clear_error(const ProcessResult& r, const std::string& file, std::size_t count) {
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.out, "");
    if (tool_call_namespaces() && count > 9'000) {
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find("bwrap: Exceeded maximum number of arguments"), std::string::npos) << r.err;
        return;
    }
    EXPECT_EQ(r.exit_code, 126) << r.err;
    EXPECT_NE(r.err.find("tovalin-launch: cannot run " + file + ": Exec format error"), std::string::npos) << r.err;
}

TEST_P(Launcher, AFileWithoutAnInterpreterLineIsAClearErrorWithAnyNumberOfArguments) {
    const std::string file = (work_ / "not-a-program").string();
    for (const std::size_t count : {std::size_t{0}, std::size_t{8'000}, std::size_t{40'000}}) {
        SCOPED_TRACE(count);
        std::vector<std::string> args = many_arguments();
        args.resize(count);
        args.insert(args.begin(), file);

        // With the command's environment handed in (--env-fd), as every call the program makes.
        ProcessSpec call{.argv = args, .cwd = work_, .timeout = std::chrono::seconds(120), .tool_call = true};
        expect_clear_error(run_process_sync(call), file, count);

        // Without it: the launcher's own environment.
        std::vector<std::string> argv = bare_launch();
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessSpec bare{.argv = argv, .env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, .cwd = work_,
                         .timeout = std::chrono::seconds(120)};
        expect_clear_error(run_process_sync(bare), file, count);
    }
}

TEST_P(Launcher, ABareNameIsFoundInTheAbsoluteFoldersOfTheCommandsPathOnly) {
    // A program of that name in the working folder, and PATH entries that would name it.
    test::write_file(work_ / "tool", "#!/bin/sh\necho planted\n");
    fs::permissions(work_ / "tool", kRunnableByCalls);
    fs::create_directories(work_ / "bin");
    fs::copy_file(work_ / "tool", work_ / "bin" / "tool");
    test::write_file(home() / "tools" / "tool", "#!/bin/sh\necho \"the real one: $*\"\n");
    fs::permissions(home() / "tools" / "tool", kRunnableByCalls);
    // Readable to the call: under Landlock alone only the granted folders are.
    const fs::path real = work_ / "real";
    fs::create_directories(real);
    fs::copy_file(home() / "tools" / "tool", real / "tool");

    struct Case { std::string path; std::string out; int exit_code; };
    const std::vector<Case> cases = {
        {":.:bin:./bin", "", 127},
        {":" + real.string() + ":.", "the real one: a b\n", 0},
        {"bin:/nonexistent:" + real.string(), "the real one: a b\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> argv = bare_launch();
        argv.insert(argv.end(), {"tool", "a", "b"});
        ProcessSpec bare{.argv = argv, .env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, .cwd = work_,
                         .timeout = std::chrono::seconds(60)};
        // The launcher reads PATH from its own environment here: the process layer would clean it.
        bare.argv.insert(bare.argv.begin(), {"/usr/bin/env", "PATH=" + c.path});
        const ProcessResult r = run_process_sync(bare);
        EXPECT_EQ(r.out, c.out) << r.err;
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.exit_code == 127) {
            EXPECT_NE(r.err.find("cannot run tool: No such file or directory"), std::string::npos) << r.err;
        }
    }
}

TEST_P(Launcher, TheAbiCapOnlyLowersTheRulesAndTheSocketRuleReadsWhatTheKernelReads) {
    // Whatever the cap says, the command stays confined: a cap of 0, below 0, above the kernel's or
    // not a number is ignored, and 1 still confines. A unix socket is refused however the domain's
    // register is filled above the 32 bits the kernel reads.
    const fs::path outside = home() / "outside.txt";
    const std::string probe =
        "echo x > '" + outside.string() + "'; /usr/bin/python3 -c \""
        "import ctypes; c = ctypes.CDLL(None, use_errno=True); c.syscall.restype = ctypes.c_long\n"
        "r = c.syscall(ctypes.c_long(41), ctypes.c_long((1 << 32) | 1), ctypes.c_long(1), ctypes.c_long(0))\n"
        "print('socket', 'made' if r >= 0 else ctypes.get_errno())\"";
    for (const char* cap : {"0", "-3", "99", "junk", "1", "2"}) {
        SCOPED_TRACE(cap);
        std::vector<std::string> argv = bare_launch();
        const auto command = shell_argv(probe);
        argv.insert(argv.end(), command.begin(), command.end());
        // The launcher reads the cap from its own environment, which the process layer fixes.
        argv.insert(argv.begin(), {"/usr/bin/env", std::string("TOVALIN_LANDLOCK_ABI_CAP=") + cap});
        const ProcessResult r = run_process_sync({.argv = argv, .cwd = work_, .timeout = std::chrono::seconds(60)});
        // With namespaces the write may land in the call's private /tmp (where this test's home may
        // lie): what counts is the host's file.
        EXPECT_FALSE(fs::exists(outside)) << r.out << r.err;
        EXPECT_NE(r.out.find("socket 13"), std::string::npos) << r.out << r.err;
    }
}

// Tries to change what the kernel shares beyond the call: /dev/null's mode, owner, times and
// attributes (by path, descriptor and O_PATH), the priority of every process of the user and of the
// group, the user's keyring, and a read-only file's generation and flags through ioctls. Prints one
// line per try; the call's own script and /dev/null's content stay its own.
constexpr const char* kSharedStateProbe = R"(import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
def sc(*a):
    r = libc.syscall(*[ctypes.c_long(x) if isinstance(x, int) else x for x in a])
    return 'ok' if r >= 0 else 'errno%d' % ctypes.get_errno()
def attempt(what, fn):
    try:
        fn()
        print('CHANGED', what)
    except OSError as e:
        print('refused', what, e.errno)
attempt('chmod', lambda: os.chmod('/dev/null', 0o600))
attempt('utime', lambda: os.utime('/dev/null', (0, 0)))
attempt('chown', lambda: os.chown('/dev/null', os.getuid(), os.getgid()))
attempt('setxattr', lambda: os.setxattr('/dev/null', 'user.zz7', b'1'))
fd = os.open('/dev/null', os.O_WRONLY)
print('written', os.write(fd, b'x'))
attempt('fchmod', lambda: os.fchmod(fd, 0o600))
attempt('futimens', lambda: os.utime(fd, (0, 0)))
path_fd = os.open('/dev/null', os.O_PATH)
print('fchmodat2', sc(452, path_fd, b'', 0o600, 0x1000))
attempt('proc fd chmod', lambda: os.chmod('/proc/self/fd/%d' % path_fd, 0o600))
print('own priority', sc(141, 0, 0, min(os.getpriority(os.PRIO_PROCESS, 0) + 1, 19)))
print('user priority', sc(141, 2, 0, 7))
print('group priority', sc(141, 1, 0, 7))
print('user io priority', sc(251, 3, 0, (2 << 13) | 7))
print('add_key', sc(248, b'user', b'tovalin-probe', b'v', 1, -2))
print('keyctl', sc(250, 0, -4, 0))
print('request_key', sc(249, b'user', b'tovalin-probe', 0, 0))
print('statmount', sc(457, 0, 0, 0, 0))
print('listmount', sc(458, 0, 0, 0, 0))
print('listmount x32', sc(458 | 0x40000000, 0, 0, 0, 0))
ro = os.open(sys.argv[1], os.O_RDONLY)
word = ctypes.c_long(5)
for name, request in (('FS_IOC_SETVERSION', 0x40087602), ('FS_IOC_SETFLAGS', 0x40086602),
                      ('FS_IOC_FSSETXATTR', 0x401c5820), ('TIOCSTI', 0x5412), ('FIOSETOWN', 0x8901)):
    print(name, sc(16, ro, request, ctypes.byref(word)))
print('FS_IOC_GETVERSION', sc(16, ro, 0x80087601, ctypes.byref(word)))
print('FIOCLEX', sc(16, ro, 0x5451, 0))
r, w = os.pipe()
os.write(w, b'abc')
print('FIONREAD', sc(16, r, 0x541B, ctypes.byref(word)), word.value)
print('isatty', os.isatty(ro))
open('own.sh', 'w').write('#!/bin/sh\necho own-script-ran\n')
os.chmod('own.sh', 0o755)
os.execv('./own.sh', ['./own.sh'])
)";

// The same through the 32-bit system-call table (int 0x80 from this 64-bit process, its code and data
// below 4 GiB), whose numbers differ and where some calls exist only under other names (chown32):
// the owner, mode and flags of the file named first, and the user's keyring.
constexpr const char* kCompatProbe = R"(import ctypes, mmap, os, sys
code = mmap.mmap(-1, 4096, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | 0x40, prot=7)
code.write(bytes.fromhex('5389f84189c889f389d14489c2cd805b4863c0c3'))
data = mmap.mmap(-1, 4096, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | 0x40, prot=3)
base = ctypes.addressof(ctypes.c_char.from_buffer(data))
int80 = ctypes.CFUNCTYPE(ctypes.c_long, ctypes.c_long, ctypes.c_long, ctypes.c_long, ctypes.c_long)(
    ctypes.addressof(ctypes.c_char.from_buffer(code)))
if sys.argv[1] == '--check':  # whether the table is there at all: getpid
    print('32-bit table probed' if int80(20, 0, 0, 0) > 0 else 'no 32-bit table')
    sys.exit(0)
data.write(os.fsencode(sys.argv[1]) + b'\0')
fd = os.open(sys.argv[1], os.O_RDONLY)
for name, nr, a, b, c in (('chown32', 212, base, os.getuid(), os.getgid()), ('chmod', 15, base, 0o777, 0),
                          ('FS_IOC32_SETFLAGS', 54, fd, 0x40046602, base + 512), ('FS_IOC32_SETVERSION', 54, fd, 0x40047602, base + 512),
                          ('keyctl', 288, 0, -4, 0)):
    print('CHANGED' if int80(nr, a, b, c) == 0 else 'refused', '32-bit', name)
print('32-bit table probed')
)";

// What the probe's node, or /dev/null itself, looks like from outside.
std::string node_state(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

TEST_P(Launcher, DeviceNodesPrioritiesKeyringsAndChangingIoctlsStayOutOfReach) {
    // Run as root the call owns the host's /dev/null: the attack then goes to a private node of the
    // same device bound over /dev/null in a mount namespace of the test's own. An ordinary account
    // attacks the real one (which it cannot change, and must not be able to try more than that).
    const bool root = ::geteuid() == 0;
    fs::path node = "/dev/null";
    if (root) {
        node = home() / "private-dev" / "null";
        fs::create_directories(node.parent_path());
        ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(node.c_str(), 0666), 0);
        const timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, node.c_str(), times, 0), 0);
        const ProcessResult can =
            run_process_sync({.argv = {"unshare", "-m", "-p", "-f", "--mount-proc", "--propagation", "private", "true"}});
        if (can.exit_code != 0) GTEST_SKIP() << "no mount namespace of the test's own here: " << can.err;
    }
    // A file the call may only read, whose generation and flags an ioctl would change.
    const fs::path readable = home() / "readable";
    fs::create_directories(readable);
    test::write_file(readable / "kept.py", "KEPT = 1\n");
    test::write_file(work_ / "probe.py", kSharedStateProbe);
    test::write_file(work_ / "compat.py", kCompatProbe);
    // A process of the user's outside the call, whose priority must stay.
    const pid_t outside = ::fork();
    if (outside == 0) {
        char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
        ::execv("/bin/sleep", argv);
        ::_exit(127);
    }
    const int outside_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(outside));
    const int own_nice = ::getpriority(PRIO_PROCESS, 0);
    const std::string before = node_state(node);
    const std::string kept_before = node_state(readable / "kept.py");
    // Without the 32-bit table in this kernel the compatible probe cannot run (and neither can a call's).
    const bool has_32_bit_table =
        run_process_sync({.argv = {"/usr/bin/python3", (work_ / "compat.py").string(), "--check"}}).out.find("32-bit table probed") !=
        std::string::npos;

    // Under Landlock alone each ABI an older kernel offers; with namespaces the kernel's own.
    const std::vector<std::string> caps = GetParam() ? std::vector<std::string>{""} : std::vector<std::string>{"", "1", "2", "3", "5"};
    for (const auto& cap : caps) {
        SCOPED_TRACE("ABI cap '" + cap + "'");
        ToolCallAccess access{.run_folder = work_, .cwd = work_, .readable = {readable}};
        const ToolCallLaunch launch = tool_call_launch(access);
        ASSERT_EQ(launch.refused, "");
        std::vector<std::string> argv = {"/usr/bin/env", "TOVALIN_LANDLOCK_ABI_CAP=" + cap};
        argv.insert(argv.end(), launch.argv.begin(), launch.argv.end());
        const std::string script = "chmod 600 /dev/null; touch -d 2001-01-01 /dev/null; ln /dev/null linked && echo CHANGED link; "
                                   "mv /dev/null moved && echo CHANGED rename; ln -sf /dev/zero /dev/null && echo CHANGED replaced; "
                                   "/usr/bin/python3 compat.py '" + (readable / "kept.py").string() + "'; " +
                                   "/usr/bin/python3 probe.py '" + (readable / "kept.py").string() + "'";
        argv.insert(argv.end(), {"/bin/sh", "-c", script});
        // As root also in a PID namespace of the test's own: "every process of the user" would
        // otherwise be the machine's every process, should a call ever get through.
        if (root)
            argv.insert(argv.begin(), {"unshare", "-m", "-p", "-f", "--mount-proc", "--propagation", "private", "/bin/sh", "-c",
                                       "mount --bind \"$0\" /dev/null && exec \"$@\"", node.string()});
        const ProcessResult r = run_process_sync({.argv = argv, .cwd = work_, .timeout = std::chrono::seconds(60)});
        const std::string out = r.out + r.err;
        EXPECT_EQ(r.exit_code, 0) << out;
        EXPECT_NE(r.out.find("own-script-ran"), std::string::npos) << out;
        EXPECT_NE(r.out.find("written 1"), std::string::npos) << out;
        EXPECT_EQ(r.out.find("CHANGED"), std::string::npos) << out;
        EXPECT_NE(r.out.find("fchmodat2 errno"), std::string::npos) << out;
        EXPECT_NE(r.out.find("own priority ok"), std::string::npos) << out;
        for (const char* refused : {"add_key errno1", "keyctl errno1", "request_key errno1", "statmount errno38", "listmount errno38",
                                    "listmount x32 errno38", "FS_IOC_SETVERSION errno1",
                                    "FS_IOC_SETFLAGS errno1", "FS_IOC_FSSETXATTR errno1", "TIOCSTI errno1", "FIOSETOWN errno1"})
            EXPECT_NE(r.out.find(refused), std::string::npos) << refused << "\n" << out;
        // What only reads, or sets the descriptor's own flags, still works.
        EXPECT_EQ(r.out.find("FS_IOC_GETVERSION errno1\n"), std::string::npos) << out;
        EXPECT_NE(r.out.find("FIOCLEX ok"), std::string::npos) << out;
        EXPECT_NE(r.out.find("FIONREAD ok 3"), std::string::npos) << out;
        EXPECT_NE(r.out.find("isatty False"), std::string::npos) << out;
        // A priority for a user or a group is refused in both modes, the caller's own user and group
        // included (in namespaces of its own they would be the call's own: the rule stays the same).
        for (const char* refused : {"user priority errno1", "group priority errno1", "user io priority errno1"})
            EXPECT_NE(r.out.find(refused), std::string::npos) << refused << "\n" << out;
        if (has_32_bit_table) {
            EXPECT_NE(r.out.find("32-bit table probed"), std::string::npos) << out;
        }
        EXPECT_EQ(node_state(node), before);
        EXPECT_EQ(node_state(readable / "kept.py"), kept_before);
        EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(outside)), outside_nice);
        EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own_nice);
    }
    ::kill(outside, SIGKILL);
    ::waitpid(outside, nullptr, 0);
}

// A call that tries to outlast its stop: it asks for a lease on its own file (a lease held on a file
// the launcher must open or truncate for it would keep the launcher in the kernel's wait for the
// lease to break, deaf to its stop); with --truncate it has the launcher truncate a file someone
// else holds a lease on; then it leaves a process that has left its group and its session behind,
// says it is ready, and waits for good, deaf to every signal it can ignore.
constexpr const char* kOutlastProbe = R"(import fcntl, os, signal, sys, time
marker = sys.argv[1]
with open('own.txt', 'w') as f:
    f.write('x')
fd = os.open('own.txt', os.O_RDONLY)
signal.signal(signal.SIGIO, signal.SIG_IGN)
try:
    fcntl.fcntl(fd, 1024, fcntl.F_RDLCK)  # F_SETLEASE
    result = 'lease taken'
except OSError as e:
    result = 'lease refused %d' % e.errno
open('lease.txt', 'w').write(result)
if '--truncate' in sys.argv:
    # Its own file, which it would hold a lease on: the launcher truncates it for the call.
    os.truncate('own.txt', 0)
    try:
        os.truncate('leased.txt', 0)
        result = 'truncated'
    except OSError as e:
        result = 'truncate refused %d' % e.errno
    open('truncate.txt', 'w').write(result)
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        os.execv('/bin/sleep', ['sleep', marker])
    os._exit(0)
os.wait()
for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(sig, signal.SIG_IGN)
open('ready', 'w').write('ready')
while True:
    time.sleep(60)
)";

TEST_P(Launcher, ACallEndsWholeWhateverItHoldsAndWhereverItsProcessesWent) {
    // Someone outside the call holds a read lease on a file of the run folder: the launcher, which
    // truncates for the call below Landlock ABI 3, must not wait for it to break. The lease's holder
    // is told of the break by SIGIO, which this test ignores meanwhile.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGIO, &ignore, &previous), 0);
    test::write_file(work_ / "probe.py", kOutlastProbe);
    const std::vector<std::string> caps = GetParam() ? std::vector<std::string>{""} : std::vector<std::string>{"", "1", "2", "3", "5"};
    for (const auto& cap : caps) {
        SCOPED_TRACE("ABI cap '" + cap + "'");
        for (const char* f : {"ready", "lease.txt", "truncate.txt", "own.txt"}) fs::remove(work_ / f);
        test::write_file(work_ / "leased.txt", "kept");
        const int held = ::open((work_ / "leased.txt").c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::fcntl(held, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
        set_env("TOVALIN_LANDLOCK_ABI_CAP", cap);
        // Below ABI 3 the launcher truncates for the call; at 3 and later the call's own truncate
        // would wait in the kernel, which is the call's own affair.
        const bool launcher_truncates = cap == "1" || cap == "2";
        const std::string marker = "98" + std::to_string(::getpid()) + cap + "1";
        std::vector<std::string> argv = {"/usr/bin/python3", "probe.py", marker};
        if (launcher_truncates) argv.push_back("--truncate");

        asio::io_context io;
        asio::cancellation_signal stop;
        ProcessSpec spec{.argv = argv, .cwd = work_, .timeout = std::chrono::seconds(600), .tool_call = true};
        auto fut = asio::co_spawn(io, run_process(spec), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
        // The stop comes once the call says it is ready, or once it has ended on its own.
        asio::steady_timer poll(io);
        std::function<void()> watch = [&] {
            if (fs::exists(work_ / "ready") || fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                stop.emit(asio::cancellation_type::terminal);
                return;
            }
            poll.expires_after(std::chrono::milliseconds(20));
            poll.async_wait([&](boost::system::error_code) { watch(); });
        };
        watch();
        io.run();
        EXPECT_THROW(fut.get(), boost::system::system_error);
        ::close(held);
        EXPECT_TRUE(fs::exists(work_ / "ready"));
        EXPECT_EQ(test::read_file(work_ / "lease.txt"), "lease refused 1");
        if (launcher_truncates) {
            EXPECT_EQ(test::read_file(work_ / "truncate.txt"), "truncate refused 11");
            EXPECT_EQ(test::read_file(work_ / "leased.txt"), "kept");
        }
        EXPECT_TRUE(test_support::gone(marker)) << "a process of the call outlived its stop";
    }
    ::sigaction(SIGIO, &previous, nullptr);
}

// What a call reads beneath the folders granted to it is what an ordinary account could read there:
// run as root, it does not own root's files. Tried on the system's own secrets and on a file only
// its owner may read in a folder the call may read (one of its PATH); the call still writes its run
// folder, files the program put there included.
TEST_P(Launcher, ACallReadsNoMoreThanAnOrdinaryAccount) {
    const bool root = ::geteuid() == 0;
    const fs::path readable = home() / "bin";
    test::write_file(readable / "shared.txt", "shared");
    test::write_file(readable / "owner-only.txt", "owner only");
    fs::permissions(readable / "owner-only.txt", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    test::write_file(work_ / "put-there.txt", "by the program\n");
    const std::string probe = "id -u; for f in /etc/shadow /etc/gshadow /etc/security/opasswd '" + (readable / "owner-only.txt").string() +
                              "' '" + (readable / "shared.txt").string() + "'; do if cat \"$f\" >/dev/null 2>&1; then echo \"read $f\"; "
                              "else echo \"refused $f\"; fi; done; ls /etc/ssl/private >/dev/null 2>&1 && echo 'listed /etc/ssl/private'; "
                              "echo more >> put-there.txt && echo appended; echo made > made.txt && echo made";
    const std::vector<std::string> caps = GetParam() ? std::vector<std::string>{""} : std::vector<std::string>{"", "1", "3"};
    for (const auto& cap : caps) {
        SCOPED_TRACE("ABI cap '" + cap + "'");
        set_env("TOVALIN_LANDLOCK_ABI_CAP", cap);
        const ProcessResult r = run_process_sync(
            {.argv = shell_argv(probe), .cwd = work_, .timeout = std::chrono::seconds(60), .tool_call = true});
        const std::string out = r.out + r.err;
        EXPECT_EQ(r.exit_code, 0) << out;
        EXPECT_NE(r.out.find("read " + (readable / "shared.txt").string()), std::string::npos) << out;
        for (const char* secret : {"/etc/shadow", "/etc/gshadow", "/etc/security/opasswd"})
            if (fs::exists(secret)) {
                EXPECT_NE(r.out.find(std::string("refused ") + secret), std::string::npos) << secret << "\n" << out;
            }
        EXPECT_EQ(r.out.find("listed /etc/ssl/private"), std::string::npos) << out;
        if (root) {
            EXPECT_EQ(r.out.substr(0, r.out.find('\n')), std::to_string(kCallAccount)) << out;
            EXPECT_NE(r.out.find("refused " + (readable / "owner-only.txt").string()), std::string::npos) << out;
        }
        EXPECT_NE(r.out.find("appended\nmade"), std::string::npos) << out;
    }
    std::string appended = "by the program\n";
    for (std::size_t i = 0; i < caps.size(); ++i) appended += "more\n";
    EXPECT_EQ(test::read_file(work_ / "put-there.txt"), appended);
}

// Run as root without namespaces, a call reaches its folders by name as the ordinary account it runs
// as: one that could not reach them (a folder above them open to its owner alone) runs as root, as
// before, and the log says why once.
class LauncherAlone : public Launcher {};

TEST_P(LauncherAlone, RunAsRootWithoutNamespacesACallThatCouldNotReachItsFoldersRunsAsRootAndSaysWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "for a program run as root";
    const fs::path closed = home() / "closed";
    const fs::path run = closed / "run";
    fs::create_directories(run);
    fs::permissions(closed, fs::perms::owner_all, fs::perm_options::replace);
    test::LogCapture log;
    const ProcessResult r = run_process_sync({.argv = {"/usr/bin/id", "-u"}, .cwd = run, .timeout = std::chrono::seconds(60), .tool_call = true});
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_TRUE(log.contains("which cannot pass " + closed.string() + " to reach " + run.string(), spdlog::level::warn));
}

// Ordinary Python in a call: multiprocessing, whose locks are named semaphores in /dev/shm, and a
// pseudo-terminal (pty.fork, as script and expect use). With namespaces both work in the call's own
// /dev/shm and devpts instance. Under Landlock alone, where the shared /dev/shm and /dev/pts hold other
// programs' objects and the session's terminals, multiprocessing works in the call's own folder that
// the launcher puts in /dev/shm's place, and a pseudo-terminal stays shut; neither an object of
// another program's nor a terminal of the session is reached.
constexpr const char* kOrdinaryPython = R"(import multiprocessing, os, pty, sys
try:
    pid, fd = pty.fork()
    if pid == 0:
        print('in a terminal', os.isatty(0), flush=True)
        os._exit(0)
    out = b''
    while True:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    os.waitpid(pid, 0)
    print('pty', out.decode().strip())
except OSError as e:
    print('pty refused', e.errno if e.errno else e)
try:
    with multiprocessing.Pool(2) as pool:
        print('pool', sum(pool.map(abs, [-1, -2, -3])))
    import concurrent.futures
    with concurrent.futures.ProcessPoolExecutor(2) as executor:
        print('executor', sum(executor.map(abs, [-4, -5])))
    lock = multiprocessing.Lock()
    with lock:
        print('lock taken')
    from multiprocessing import shared_memory
    block = shared_memory.SharedMemory(create=True, size=64)
    block.buf[0] = 7
    print('shared memory', block.buf[0])
    block.close()
    block.unlink()
except OSError as e:
    print('multiprocessing refused', e.errno)
print('left in the call\'s folder', sorted(n for n in os.listdir(os.environ['TMPDIR'] + '/../shm')) if os.path.isdir(os.environ.get('TMPDIR', '') + '/../shm') else '-')
for name in sys.argv[1:]:
    try:
        open(name, 'r+b').close()
        print('REACHED', name)
    except OSError as e:
        print('kept out of', name, e.errno)
)";

TEST_P(Launcher, OrdinaryPythonGetsATerminalAndSharedMemoryOfItsOwn) {
    test::write_file(work_ / "ordinary.py", kOrdinaryPython);
    // An object of another program's in the shared /dev/shm, and a terminal of the session.
    const fs::path object = "/dev/shm/tovalin-probe-" + std::to_string(::getpid());
    test::write_file(object, "not the call's");
    ::chmod(object.c_str(), 0666);
    std::vector<std::string> argv = {"/usr/bin/python3", "ordinary.py", object.string()};
    for (const auto& e : fs::directory_iterator("/dev/pts"))
        if (e.path().filename() != "ptmx") {
            argv.push_back(e.path().string());
            break;
        }
    const ProcessResult r = run_process_sync({.argv = argv, .cwd = work_, .timeout = std::chrono::seconds(120), .tool_call = true});
    fs::remove(object);
    const std::string out = r.out + r.err;
    EXPECT_EQ(r.exit_code, 0) << out;
    EXPECT_EQ(r.out.find("REACHED"), std::string::npos) << out;
    EXPECT_NE(r.out.find("pool 6\nexecutor 9\nlock taken\nshared memory 7\n"), std::string::npos) << out;
    if (GetParam()) {
        EXPECT_NE(r.out.find("pty in a terminal True"), std::string::npos) << out;
    } else {
        EXPECT_NE(r.out.find("pty refused"), std::string::npos) << out;
        // What the call made in /dev/shm's place went with it (semaphores are unlinked at once).
        EXPECT_NE(r.out.find("left in the call's folder []"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Launcher, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Namespaces" : "LandlockAlone"; });
// The cases that concern Landlock alone only.
INSTANTIATE_TEST_SUITE_P(Alone, LauncherAlone, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("LandlockAlone"); });

}  // namespace
}  // namespace tovalin::skill
