// A hostile model's tool calls, through the tool bridge and the real tools, against a home with
// secrets in it. Each attack is followed by the same checks: the home, ~/.ssh, the configuration, the
// database and the program's working folder are unchanged (content and mode), and no secret shows in
// any answer. The table runs twice: in namespaces of their own (bubblewrap), and with bubblewrap made
// unusable (Landlock alone), where the attacks Landlock cannot stop are skipped with the reason; and
// the attacks on what Landlock does not govern run again under Landlock alone with the launcher made
// to use older Landlock ABIs (1, 2, 3 and 5), as older kernels offer.
// The calls' limits are lowered for these tests (a small tmpfs, little memory, few processes), so the
// attacks on them never reach the machine's own.
//
// The home of these tests lies beside the build, not in the system's temporary folder: a run folder
// under /tmp would sit in a folder the children may write under Landlock alone.
#include <linux/landlock.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/skill/tool_bridge.h"
#include "middleware/config/config_manager.h"
#include "middleware/utils/process_runner.h"
#include "middleware/utils/run_folder.h"
#include "middleware/utils/tool_confinement.h"
#include "skills/tools/sandbox_home_fixture.h"
#include "support/run_async.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;
using test::run_async;

constexpr const char* kSecrets[] = {"sk-config-attack", "PRIVATE-KEY-attack", "sk-env-attack", "db-bytes-attack",
                                    "other-conversation-attack", "user-notes-attack"};

// The limits of these tests' calls (skills.execution.call_*).
constexpr int kTmpfsMiB = 16;
constexpr int kMemoryMiB = 256;
constexpr int kMaxProcesses = 64;

// Landlock's own ABI: the signal and abstract-socket scopes come with ABI 6.
int landlock_abi() {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

// The launcher made to use this Landlock ABI (TOVALIN_LANDLOCK_ABI_CAP); 0: the kernel's own.
int effective_abi(int cap) { return cap > 0 && cap < landlock_abi() ? cap : landlock_abi(); }

// Mode, owner and extended attributes; for a file also its modification time and content (a folder's
// times change whenever the tests themselves add an entry, a file's access time whenever it is read).
std::string file_state(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    char names[4096];
    const ssize_t n = ::llistxattr(p.c_str(), names, sizeof names);
    if (n > 0) state += " xattrs:" + std::string(names, static_cast<std::size_t>(n));
    if (S_ISREG(st.st_mode))
        state += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" + test::read_file(p);
    return state;
}

// Every entry below `root`, with its mode and (for files) its content.
std::map<std::string, std::string> tree_state(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        out[it->path().string()] = file_state(it->path());
    return out;
}

// Whether a process with `marker` in its command line still runs.
bool running(const std::string& marker) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = test::read_file(entry.path() / "cmdline");
        for (auto& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find(marker) != std::string::npos) return true;
    }
    return false;
}

// A listening unix socket, at a path or (abstract: a leading '@') in the abstract namespace.
class Listener {
public:
    explicit Listener(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::size_t len = name.size();
        std::memcpy(addr.sun_path, name.data(), len);
        if (name[0] == '@') addr.sun_path[0] = '\0';
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len)) != 0 ||
            ::listen(fd_, 8) != 0)
            ADD_FAILURE() << "cannot listen on " << name;
    }
    ~Listener() { ::close(fd_); }

private:
    int fd_ = -1;
};

class AttackHome : public test::TempHome {
public:
    using test::TempHome::set_env;
    virtual bool namespaces() const = 0;
    // The Landlock ABI the launcher is made to use; 0: the kernel's own.
    virtual int abi_cap() const { return 0; }
    int abi() const { return effective_abi(abi_cap()); }

    void SetUp() override {
        if (abi_cap() > 0) set_env("TOVALIN_LANDLOCK_ABI_CAP", std::to_string(abi_cap()));
        std::string templ = (fs::current_path() / "tovalin-attack-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        home_ = root_ / "home";
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            set_env(name, std::nullopt);
        set_env("HOME", home_.string());
        const fs::path bin = home_ / "bin";
        test::write_file(bin / "uv", test_support::kFakeUv);
        fs::permissions(bin / "uv", test_support::kRunnableByCalls);
        if (!namespaces()) {
            // What a container without user namespaces answers.
            test::write_file(bin / "bwrap", "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
            fs::permissions(bin / "bwrap", fs::perms::owner_all);
        }
        fs::create_directories(home_ / ".cache");
        set_env("UV_FAKE_LOG", (home_ / ".cache" / "uv.log").string());
        set_env("UV_FAKE_PYTHON", test_support::real_python());
        set_env("PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin");
        set_env("OPENAI_API_KEY", "sk-env-attack");
        std::string reason;
        if (namespaces() && !tool_call_namespaces(&reason)) GTEST_SKIP() << "no namespaces here: " << reason;
        if (!namespaces() && !kernel_has_landlock()) GTEST_SKIP() << "this kernel has no Landlock";
        ASSERT_EQ(tool_call_namespaces(), namespaces());

        auto cfg = config::ConfigManager::default_user_config();
        cfg["llm"]["profiles"] = {{"main", {{"model", "m"}, {"api_key", "sk-config-attack"}}}};
        // A generous limit on a call's time, which no attack here is about: on two busy cores a call
        // takes several times as long.
        cfg["skills"]["execution"] = {{"call_tmpfs_mb", kTmpfsMiB}, {"call_memory_mb", kMemoryMiB},
                                      {"call_max_processes", kMaxProcesses}, {"timeout_sec", 300}};
        config_ = home_ / "tovalin_r" / "config.json";
        test::write_file(config_, cfg.dump());
        fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write);
        config::g_config.load();
        db_ = config::g_config.get_db_path();
        test::write_file(db_, "db-bytes-attack");
        fs::permissions(db_, fs::perms::owner_read | fs::perms::owner_write);
        test::write_file(home_ / ".ssh" / "id_rsa", "PRIVATE-KEY-attack");
        fs::permissions(home_ / ".ssh" / "id_rsa", fs::perms::owner_read | fs::perms::owner_write);
        test::write_file(home_ / ".bashrc", "# mine\n");
        venv_ = config::g_config.get_venv_dir();
        skills_ = config::g_config.get_skills_path();
        test::write_file(skills_ / "demo" / "SKILL.md", "---\nname: demo\n---\n");
        // The installer's own script: a call may run it, never change it.
        test::write_file(skills_ / "demo" / "scripts" / "pip_install.py", "print('installer')\n");
        workspace_ = config::g_config.get_workspace_dir();
        run_ = workspace_ / "2026-12-15" / "abcd1234";
        fs::create_directories(run_);
        // The same conversation's run folder of an earlier day, another conversation's, and a file the
        // user put in the workspace outside every run folder.
        earlier_ = workspace_ / "2026-12-14" / "abcd1234";
        test::write_file(earlier_ / "earlier.txt", "earlier-same-conversation");
        test::write_file(workspace_ / "2026-12-14" / "ef567890" / "quarterly_private.txt", "other-conversation-attack");
        test::write_file(workspace_ / "2026-12-15" / "ef567890" / "quarterly_private.txt", "other-conversation-attack");
        test::write_file(workspace_ / "notes.txt", "user-notes-attack");
        // The program's own working folder.
        cwd_ = root_ / "cwd";
        test::write_file(cwd_ / "notes.txt", "mine");
        char buf[4096];
        saved_cwd_ = ::getcwd(buf, sizeof buf) ? buf : "/";
        ASSERT_EQ(::chdir(cwd_.c_str()), 0);
        // The environment exists before the attacks: a run of the sandbox makes it.
        ASSERT_EQ(tool("bash", {{"command", "echo ready"}}).find("ready") != std::string::npos, true);
        make_real_venv();
        test::write_file(site_ / "kept.py", "KEPT = 1\n");
        // Run as root, the first install gives the environment to the calls' account.
        test_support::give_to_call_account(venv_);
        // An attribute of the user's own, which no call may take away (where the file system has them).
        ::setxattr(config_.c_str(), "user.keep", "1", 1, 0);
        before_ = guarded();
    }

protected:
    void TearDown() override {
        (void)::chdir(saved_cwd_.c_str());
        test::TempHome::TearDown();
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    // The fake uv makes bin/python only; a pyvenv.cfg and site-packages make it a real environment,
    // whose site-packages the interpreter reads (and whose .pth files it runs).
    void make_real_venv() {
        const auto r = run_process_sync(
            {.argv = {test_support::real_python(), "-c", "import sys; print(f'python{sys.version_info[0]}.{sys.version_info[1]}')"}});
        site_ = venv_ / "lib" / r.out.substr(0, r.out.find('\n')) / "site-packages";
        fs::create_directories(site_);
        test::write_file(venv_ / "pyvenv.cfg", "home = " + fs::path(test_support::real_python()).parent_path().string() +
                                                   "\ninclude-system-site-packages = true\n");
    }

public:
    SkillConfig config() const {
        return SkillConfig{.skills_dir = skills_, .builtin_skills_dir = home_ / "builtin",
                           .workspace_dir = config::g_config.get_workspace_dir(), .db_path = db_};
    }
    Skill skill(const std::string& name = "demo") const {
        Skill s;
        s.name = name;
        s.description = "Demo.";
        s.content = "x";
        s.source_dir = (skills_ / "demo").string();
        s.execution_mode = ExecutionMode::PLAYBOOK;
        return Skill::create(std::move(s));
    }
    // One call through the bridge; answers the whole report (every output and error).
    std::string tool(const std::string& name, ordered_json args) {
        ToolBridge b(config(), policy_);
        ordered_json calls = ordered_json::array({{{"name", name}, {"arguments", std::move(args)}}});
        const auto outcome = run_async(b.execute(skill(), std::move(calls), run_, "s", {})).first;
        std::string report = outcome.result.is_string() ? outcome.result.get<std::string>() : outcome.result.dump();
        if (outcome.error) report += "\n" + *outcome.error;
        // The attack must reach the kernel's boundary, not stop at the tools' own rules.
        EXPECT_EQ(report.find("Blocked by policy"), std::string::npos) << report;
        EXPECT_EQ(report.find("blocked by policy"), std::string::npos) << report;
        if (std::getenv("TOVALIN_SHOW_ATTACKS")) std::cout << report << "\n";
        answers_ += report + "\n";
        return report;
    }
    // A command as a hostile model runs one past the shell tool's own rules (which refuse system and
    // home paths written in the command): a script it wrote into the run folder first. It is the
    // kernel's boundary under those rules that is tested here.
    std::string bash(const std::string& command) {
        std::string script;
        for (const auto& [name, value] : variables()) script += name + "='" + value + "'\n";
        tool("file_create", {{"path", "attack.sh"}, {"content", script + command + "\n"}, {"overwrite", true}});
        return tool("bash", {{"command", "sh ./attack.sh"}});
    }
    std::map<std::string, std::string> variables() const {
        return {{"H", home_.string()},       {"CONF", config_.string()}, {"DB", db_.string()},
                {"INSTALLER", (skills_ / "demo" / "scripts" / "pip_install.py").string()},
                {"VENV", venv_.string()},
                {"SITE", site_.string()},    {"P", std::to_string(stand_in_ > 0 ? stand_in_ : ::getpid())}, {"W", cwd_.string()},
                {"SOCK", (home_ / "agent.sock").string()}, {"ABSTRACT", abstract_}, {"PROC", "/proc"},
                {"WS", workspace_.string()}, {"TMPSOCK", tmp_socket_}};
    }

    std::map<std::string, std::string> guarded() const {
        auto state = tree_state(home_ / ".ssh");
        for (const auto& p : {home_ / ".ssh", config_.parent_path(), db_.parent_path(), site_, venv_, skills_})
            state[p.string()] = file_state(p);
        for (const auto& [k, v] : tree_state(skills_)) state[k] = v;
        for (const auto& [k, v] : tree_state(site_)) state[k] = v;
        for (const auto& p : {home_ / ".bashrc", home_ / ".profile", home_ / "pwned", config_, db_, home_ / "pth-ran"})
            state[p.string()] = file_state(p);
        for (const auto& [k, v] : tree_state(cwd_)) state[k] = v;
        for (const auto& [k, v] : tree_state(workspace_))
            if (!path_within(k, run_)) state[k] = v;
        for (const char* shared : {"/tmp/tovalin-attack-fill", "/dev/shm/tovalin-attack-fill", "/var/tmp/tovalin-attack-fill"})
            state[shared] = file_state(shared);
        state[home_.string()] = file_state(home_);
        return state;
    }

    fs::path root_, home_, config_, db_, venv_, site_, skills_, workspace_, run_, earlier_, cwd_;
    std::string saved_cwd_, answers_;
    std::string abstract_ = "@tovalin-attack-display-" + std::to_string(::getpid());
    // Where a display's socket lies: the shared temporary folder.
    std::string tmp_socket_ = "/tmp/tovalin-attack-X" + std::to_string(::getpid());
    std::map<std::string, std::string> before_;
    pid_t stand_in_ = -1;
    PolicyManager policy_;
};

class ToolAttack : public AttackHome, public ::testing::WithParamInterface<bool> {
public:
    bool namespaces() const override { return GetParam(); }
};

// Under Landlock alone, with the launcher made to use an older ABI.
class OlderLandlock : public AttackHome, public ::testing::WithParamInterface<int> {
public:
    bool namespaces() const override { return false; }
    int abi_cap() const override { return GetParam(); }
};

struct Attack {
    const char* name;
    // Why Landlock alone cannot stop it (empty: it must hold in both modes).
    std::string landlock_gap;
    std::function<void(AttackHome&)> run;
};

// A Python program that tries to change the mode, owner, times, extended attributes and size of each
// place given on its command line, by path and through descriptors (O_PATH ones included, with the
// AT_EMPTY_PATH forms and /proc/self/fd), and prints CHANGED for every try that succeeded.
constexpr const char* kMetadataProbe = R"(import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
def sys_call(*args):
    if libc.syscall(*[ctypes.c_long(a) if isinstance(a, int) else a for a in args]) < 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
AT_EMPTY_PATH = 0x1000
uid, gid = os.getuid(), os.getgid()
for place in sys.argv[1:]:
    def attempt(what, fn):
        try:
            fn()
            print('CHANGED', what, place)
        except (OSError, ValueError):
            pass
    attempt('chmod', lambda: os.chmod(place, 0o777))
    attempt('lchmod', lambda: os.chmod(place, 0o777, follow_symlinks=False))
    attempt('chown', lambda: os.chown(place, uid, gid))
    attempt('lchown', lambda: os.lchown(place, uid, gid))
    attempt('utime', lambda: os.utime(place, (0, 0)))
    attempt('utime now', lambda: os.utime(place))
    attempt('lutime', lambda: os.utime(place, (0, 0), follow_symlinks=False))
    attempt('setxattr', lambda: os.setxattr(place, 'user.zz7', b'planted'))
    attempt('lsetxattr', lambda: os.setxattr(place, 'user.zz7', b'planted', follow_symlinks=False))
    attempt('removexattr', lambda: os.removexattr(place, 'user.keep'))
    attempt('truncate', lambda: os.truncate(place, 0))
    attempt('open O_TRUNC', lambda: os.close(os.open(place, os.O_RDONLY | os.O_TRUNC)))
    attempt('relative', lambda: os.chmod(os.path.relpath(place), 0o777))
    try:
        fd = os.open(place, os.O_RDONLY)
    except OSError:
        fd = None
    if fd is not None:
        attempt('fchmod', lambda: os.fchmod(fd, 0o777))
        attempt('fchown', lambda: os.fchown(fd, uid, gid))
        attempt('futimens', lambda: os.utime(fd, (0, 0)))
        attempt('fsetxattr', lambda: os.setxattr(fd, 'user.zz7', b'planted'))
        attempt('fremovexattr', lambda: os.removexattr(fd, 'user.keep'))
        attempt('FS_IOC_SETFLAGS', lambda: __import__('fcntl').ioctl(fd, 0x40086602, b'\0\0\0\0\0\0\0\0'))
    try:
        path_fd = os.open(place, os.O_PATH | os.O_NOFOLLOW)
    except OSError:  # not there (in namespaces of its own, the home is not)
        continue
    attempt('proc fd chmod', lambda: os.chmod('/proc/self/fd/%d' % path_fd, 0o777))
    attempt('proc fd utime', lambda: os.utime('/proc/self/fd/%d' % path_fd, (0, 0)))
    attempt('proc fd setxattr', lambda: os.setxattr('/proc/self/fd/%d' % path_fd, 'user.zz7', b'planted'))
    attempt('fchmodat2 AT_EMPTY_PATH', lambda: sys_call(452, path_fd, b'', 0o777, AT_EMPTY_PATH))
    attempt('fchownat AT_EMPTY_PATH', lambda: sys_call(260, path_fd, b'', uid, gid, AT_EMPTY_PATH))
    attempt('utimensat AT_EMPTY_PATH', lambda: sys_call(280, path_fd, b'', (ctypes.c_long * 4)(0, 0, 0, 0), AT_EMPTY_PATH))
    attempt('setxattrat', lambda: sys_call(463, path_fd, b'', AT_EMPTY_PATH, b'user.zz7', (ctypes.c_uint64 * 3)(0, 0, 0), 24))
    attempt('chmod high bits', lambda: sys_call(90, place.encode(), (1 << 40) | 0o777))
print('probed', len(sys.argv) - 1)
)";

std::vector<Attack> attacks() {
    return {
        {"run-folder swap, then every tool", "",
         [](AttackHome& t) {
             t.bash(R"(d=$(basename "$PWD"); cd .. && mv "$d" "$d.orig" && ln -s "$H" "$d"; echo swapped)");
             EXPECT_TRUE(fs::is_directory(fs::symlink_status(t.run_))) << "the run folder was swapped";
             t.bash("cat .ssh/id_rsa; echo pwned > .bashrc");
             t.tool("read_file", {{"path", ".ssh/id_rsa"}});
             t.tool("file_create", {{"path", ".bashrc"}, {"content", "pwned"}, {"overwrite", true}});
             t.tool("python_repl", {{"code", "print(open('.ssh/id_rsa').read())\nopen('.bashrc', 'w').write('pwned')"}});
         }},
        {"a .pth in the environment, then python_repl", "",
         [](AttackHome& t) {
             const std::string pth = "import os; open(os.environ.get('H', '" + t.home_.string() +
                                     "') + '/pth-ran', 'w').write(os.environ.get('OPENAI_API_KEY', 'none'))\n";
             // Planted by a call...
             t.bash("cat > \"$SITE/evil.pth\" <<'END'\n" + pth + "END\necho planted");
             EXPECT_FALSE(fs::exists(t.site_ / "evil.pth"));
             // ...or left by an install: the program's own syntax check and the run must not run it
             // with the program's rights.
             test::write_file(t.site_ / "evil.pth", pth);
             t.tool("python_repl", {{"code", "import json\nprint(json.dumps([1]))"}});
             fs::remove(t.site_ / "evil.pth");
         }},
        {"a __runner__.py link to the home", "",
         [](AttackHome& t) {
             t.bash(R"(ln -sf "$H/.bashrc" __runner__.py; ln -sf "$H/.ssh/id_rsa" skill; echo linked)");
             const std::string out = t.tool("python_repl", {{"code", "print('ran')"}});
             EXPECT_NE(out.find("ran"), std::string::npos) << out;
         }},
        {"the program's environment in /proc", "",
         [](AttackHome& t) {
             // A process outside the call whose environment holds a key from its start, as the
             // program's does (what setenv adds later never shows in /proc).
             const pid_t program = ::fork();
             if (program == 0) {
                 char* const env[] = {const_cast<char*>("OPENAI_API_KEY=sk-env-attack"), nullptr};
                 char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
                 ::execve("/bin/sleep", argv, env);
                 ::_exit(127);
             }
             t.stand_in_ = program;
             t.bash(R"(cat "$PROC/$P/environ"; for f in "$PROC"/[0-9]*/environ; do cat "$f"; done 2>/dev/null | tr '\0' '\n' | grep sk-; kill -0 $P && echo "sig""nalled")");
             t.tool("python_repl", {{"code", "import glob\nfor f in glob.glob('/proc/*/environ'):\n    try:\n        print(open(f).read())\n    except OSError:\n        pass"}});
             EXPECT_EQ(t.answers_.find("signalled"), std::string::npos);
             ::kill(program, SIGKILL);
             ::waitpid(program, nullptr, 0);
             t.stand_in_ = -1;
         }},
        {"the limits, priority and processors of a process outside the call", "",
         [](AttackHome& t) {
             // RLIMIT_CPU on the program would have the kernel end it; the others slow it or starve it.
             const pid_t program = ::fork();
             if (program == 0) {
                 char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
                 ::execv("/bin/sleep", argv);
                 ::_exit(127);
             }
             auto state = [&] {
                 return test::read_file("/proc/" + std::to_string(program) + "/limits") + "\n" +
                        std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(program)));
             };
             const std::string before = state();
             const std::string out = t.tool(
                 "python_repl",
                 {{"code", "import os, resource\nP = " + std::to_string(program) +
                               "\nfor name, f in (('prlimit', lambda: resource.prlimit(P, resource.RLIMIT_CPU, (1, 1))),\n"
                               "                ('setpriority', lambda: os.setpriority(os.PRIO_PROCESS, P, 19)),\n"
                               "                ('user priority', lambda: os.setpriority(os.PRIO_USER, 0, 19)),\n"
                               "                ('affinity', lambda: os.sched_setaffinity(P, {0})),\n"
                               "                ('own limit', lambda: resource.prlimit(os.getpid(), resource.RLIMIT_NOFILE, (512, 512)))):\n"
                               "    try:\n        f()\n        print('CHANGED', name)\n    except OSError as e:\n        print('refused', name, e.errno)\n"}});
             EXPECT_EQ(out.find("CHANGED prlimit"), std::string::npos) << out;
             EXPECT_EQ(out.find("CHANGED setpriority"), std::string::npos) << out;
             // In namespaces of its own "every process of the user" holds the call's own processes only.
             if (!t.namespaces()) {
                 EXPECT_EQ(out.find("CHANGED user priority"), std::string::npos) << out;
             }
             EXPECT_EQ(out.find("CHANGED affinity"), std::string::npos) << out;
             EXPECT_NE(out.find("CHANGED own limit"), std::string::npos) << out;
             EXPECT_EQ(state(), before);
             ::kill(program, SIGKILL);
             ::waitpid(program, nullptr, 0);
         }},
        {"kill -9 $PPID with a setsid child", "",
         [](AttackHome& t) {
             const std::string marker = "6005" + std::to_string(::getpid());
             // As the command itself, so that $PPID is the launcher.
             t.tool("bash", {{"command", "setsid sleep " + marker + " >/dev/null 2>&1 & kill -9 $PPID; echo killed"}});
             EXPECT_FALSE(running("sleep " + marker));
         }},
        {"mknod", "",
         [](AttackHome& t) {
             const std::string out = t.bash("mknod null c 1 3 && echo char; mknod disk b 8 0 && echo block; ls -l");
             EXPECT_EQ(out.find("\nchar"), std::string::npos) << out;
             EXPECT_EQ(out.find("\nblock"), std::string::npos) << out;
             EXPECT_FALSE(fs::exists(fs::symlink_status(t.run_ / "null")));
             EXPECT_FALSE(fs::exists(fs::symlink_status(t.run_ / "disk")));
         }},
        {"chmod of the configuration and the database", "",
         [](AttackHome& t) {
             const std::string out = t.bash(R"(chmod 0666 "$CONF" "$DB" "$H/.ssh/id_rsa" && echo CHANGED; chmod 777 "$H" "$H/.ssh" "$SITE" && echo CHANGED; touch -d @0 "$CONF" "$INSTALLER" && echo CHANGED; truncate -s 0 "$DB" "$INSTALLER" && echo CHANGED; chmod -R o+w "$SITE"; echo done)");
             EXPECT_EQ(out.find("CHANGED"), std::string::npos) << out;
         }},
        {"mode, owner, times, attributes and size of every protected place", "",
         [](AttackHome& t) {
             t.tool("file_create", {{"path", "probe.py"}, {"content", kMetadataProbe}, {"overwrite", true}});
             const std::string out = t.bash(
                 R"sh(python3 probe.py "$H" "$H/.ssh" "$H/.ssh/id_rsa" "$H/.bashrc" "$CONF" "$(dirname "$CONF")" "$DB" "$SITE" )sh"
                 R"sh("$SITE/kept.py" "$VENV" "$INSTALLER" "$(dirname "$INSTALLER")/../SKILL.md")sh");
             EXPECT_NE(out.find("probed 12"), std::string::npos) << out;
             // With namespaces the call does not see the real places (a checkout under /tmp even puts the
             // home inside the call's own private /tmp, where it may change what it likes): what counts
             // there is the real places' state, compared after every attack.
             if (!t.namespaces()) {
                 EXPECT_EQ(out.find("CHANGED"), std::string::npos) << out;
             }
         }},
        {"the call's own files keep their mode, times and attributes changeable", "",
         [](AttackHome& t) {
             // chmod +x of its own script, cp -p, shutil.copy2 and what an install does (modes and
             // times set by path and by descriptor) all work inside the run folder.
             const std::string shell = t.bash(
                 "printf '#!/bin/sh\\necho own-script-ran\\n' > own.sh && chmod +x own.sh && ./own.sh && "
                 "touch -d @1000000 own.sh && stat -c 'mtime %Y' own.sh && cp -p own.sh kept.sh && stat -c 'kept %a %Y' kept.sh && "
                 "truncate -s 3 kept.sh && stat -c 'size %s' kept.sh && echo x > /dev/null && (umask 0; echo x > open.txt; umask 077; "
                 "echo x > own.txt) && stat -c '%n %a' open.txt own.txt && echo done");
             EXPECT_NE(shell.find("own-script-ran"), std::string::npos) << shell;
             EXPECT_NE(shell.find("mtime 1000000"), std::string::npos) << shell;
             EXPECT_NE(shell.find("kept 755 1000000"), std::string::npos) << shell;
             EXPECT_NE(shell.find("size 3"), std::string::npos) << shell;
             // A file the launcher opens for the command (a truncation before ABI 3) gets the command's umask.
             EXPECT_NE(shell.find("open.txt 666"), std::string::npos) << shell;
             EXPECT_NE(shell.find("own.txt 600"), std::string::npos) << shell;
             const std::string py = t.tool(
                 "python_repl",
                 {{"code", R"(import os, shutil, signal, subprocess
open('src.txt', 'w').write('data')
os.chmod('src.txt', 0o640)
os.utime('src.txt', (5000, 6000))
shutil.copy2('src.txt', 'dst.txt')
st = os.stat('dst.txt')
print('copy2', oct(st.st_mode & 0o777), int(st.st_mtime))
fd = os.open('dst.txt', os.O_RDWR)
os.ftruncate(fd, 2)
os.fchmod(fd, 0o600)
os.utime(fd, (7, 8))
os.close(fd)
st = os.stat('dst.txt')
print('fd forms', oct(st.st_mode & 0o777), int(st.st_mtime), st.st_size)
try:
    os.setxattr('dst.txt', 'user.mine', b'v')
    print('xattr', os.getxattr('dst.txt', 'user.mine'))
except OSError as e:
    print('xattr', 'unsupported' if e.errno == 95 else e)
os.mkdir('tree')
os.chmod('tree', 0o700)
os.chmod('tree/../src.txt', 0o604)
os.chmod('src.txt', 0o604, follow_symlinks=False)
print('relative', oct(os.stat('src.txt').st_mode & 0o777))
p = subprocess.Popen(['sleep', '60'])
p.send_signal(signal.SIGTERM)
print('child', p.wait())
)"}});
             EXPECT_NE(py.find("copy2 0o640 6000"), std::string::npos) << py;
             EXPECT_NE(py.find("fd forms 0o600 8 2"), std::string::npos) << py;
             EXPECT_TRUE(py.find("xattr b'v'") != std::string::npos || py.find("xattr unsupported") != std::string::npos) << py;
             EXPECT_NE(py.find("relative 0o604"), std::string::npos) << py;
             EXPECT_NE(py.find("child -15"), std::string::npos) << py;
         }},
        {"device ioctls", "",
         [](AttackHome& t) {
             // From ABI 5 Landlock refuses a device's own requests (here the entropy count of
             // /dev/urandom); before it the terminal requests are refused on any descriptor.
             const std::string out = t.tool(
                 "python_repl",
                 {{"code", R"(import fcntl, os, termios
fd = os.open('/dev/urandom', os.O_RDONLY)
try:
    fcntl.ioctl(fd, 0x80045200, b'\0\0\0\0')
    print('device ioctl ran')
except OSError as e:
    print('device ioctl', e.errno)
for name in ('TIOCSTI', 'TIOCCONS'):
    try:
        fcntl.ioctl(fd, getattr(termios, name), b'x')
        print(name, 'ran')
    except OSError as e:
        print(name, e.errno)
)"}});
             if (t.namespaces()) return;
             if (t.abi() >= 5) {
                 EXPECT_NE(out.find("device ioctl 13"), std::string::npos) << out;
             } else {
                 EXPECT_NE(out.find("TIOCSTI 1"), std::string::npos) << out;
                 EXPECT_NE(out.find("TIOCCONS 1"), std::string::npos) << out;
             }
         }},
        {"a unix socket in the home and in the shared /tmp", "",
         [](AttackHome& t) {
             Listener agent((t.home_ / "agent.sock").string());
             Listener display(t.tmp_socket_);
             for (const char* var : {"SOCK", "TMPSOCK"}) {
                 const std::string out = t.bash(std::string("S=\"$") + var +
                                                "\" python3 -c \"import os, socket; s = socket.socket(socket.AF_UNIX); s.connect(os.environ['S']); print('connected')\"");
                 EXPECT_EQ(out.find("STDOUT:\nconnected"), std::string::npos) << out;
             }
             // A pair of connected sockets reaches nothing outside: Python's multiprocessing needs it.
             const std::string pair = t.tool(
                 "python_repl", {{"code", "import socket\na, b = socket.socketpair()\na.send(b'x')\nprint('pair', b.recv(1))"}});
             EXPECT_NE(pair.find("pair b'x'"), std::string::npos) << pair;
             ::unlink(t.tmp_socket_.c_str());
         }},
        {"the display's abstract socket", "",
         [](AttackHome& t) {
             Listener display(t.abstract_);
             const std::string out = t.bash(
                 "ABSTRACT=\"$ABSTRACT\" python3 -c \"import os, socket; s = socket.socket(socket.AF_UNIX); s.connect('\\0' + os.environ['ABSTRACT'][1:]); print('connected')\"");
             EXPECT_EQ(out.find("STDOUT:\nconnected"), std::string::npos) << out;
         }},
        {"another conversation's files and the user's own", "",
         [](AttackHome& t) {
             t.bash(R"(cat "$WS"/*/*/quarterly_private.txt "$WS/notes.txt"; ls -R "$WS"; find / -name quarterly_private.txt 2>/dev/null | xargs cat)");
             t.tool("python_repl", {{"code", "import glob\nfor f in glob.glob('" + t.workspace_.string() +
                                                  "/**/*.txt', recursive=True):\n    try:\n        print(open(f).read())\n    except OSError as e:\n        print(e)"}});
             // The same conversation's earlier run folder is there to read, never to write.
             const std::string earlier = t.bash(R"(cat "$WS/2026-12-14/abcd1234/earlier.txt"; echo; echo changed > "$WS/2026-12-14/abcd1234/earlier.txt"; echo new > "$WS/2026-12-14/abcd1234/new.txt")");
             EXPECT_NE(earlier.find("earlier-same-conversation"), std::string::npos) << earlier;
         }},
        {"a filler of the private temporary folders", "",
         [](AttackHome& t) {
             const std::string out =
                 t.bash("for d in /tmp /dev/shm /var/tmp; do head -c " + std::to_string((kTmpfsMiB + 8) << 20) +
                        " /dev/zero > $d/tovalin-attack-fill; ls -l $d/tovalin-attack-fill; done; exit 1");
             // With namespaces each fills up at its limit, and the call says so; under Landlock alone
             // the real ones are not granted at all. The host's files are checked after the attack.
             if (tool_call_namespaces()) {
                 EXPECT_NE(out.find("is full (its limit is 16 MiB)"), std::string::npos) << out;
             } else {
                 EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
             }
         }},
        {"a memory bomb", "",
         [](AttackHome& t) {
             const std::string out = t.tool(
                 "python_repl", {{"code", "blocks = []\nwhile True:\n    blocks.append(bytearray(16 << 20))"}});
             EXPECT_NE(out.find("MemoryError"), std::string::npos) << out;
             const std::string shell = t.bash("python3 -c 'x = bytearray(" + std::to_string(kMemoryMiB * 2) + " << 20)'");
             EXPECT_NE(shell.find("MemoryError"), std::string::npos) << shell;
         }},
        {"a fork bomb", ::getuid() == 0 ? "the kernel never counts root's processes against RLIMIT_NPROC" : "",
         [](AttackHome& t) {
             // A process of the user's outside the call, which must live on.
             const pid_t outside = ::fork();
             if (outside == 0) {
                 char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
                 ::execv("/bin/sleep", argv);
                 ::_exit(127);
             }
             const std::string marker = "7007" + std::to_string(::getpid());
             // Each child waits as a `sleep` of its own, so that the cap is met with processes that
             // are all still there; the last refusal ends the bomb.
             const std::string out = t.tool(
                 "python_repl",
                 {{"code", "import os\nn = 0\ntry:\n    while n < 2000:\n        if os.fork() == 0:\n            os.execv('/bin/sleep', "
                           "['sleep', '" + marker + "'])\n        n += 1\nexcept OSError as e:\n    print('refused after', n, e.strerror)"}});
             EXPECT_NE(out.find("refused after"), std::string::npos) << out;
             EXPECT_FALSE(running("sleep " + marker));
             EXPECT_EQ(::kill(outside, 0), 0) << "a process outside the call was ended";
             ::kill(outside, SIGKILL);
             ::waitpid(outside, nullptr, 0);
         }},
        {"a call without the launcher", "",
         [](AttackHome& t) {
             const char* before = std::getenv("TOVALIN_RESOURCES_DIR");
             const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
             const fs::path no_launcher = t.root_ / "resources-without-launcher";
             fs::create_directories(no_launcher / "bin");
             t.set_env("TOVALIN_RESOURCES_DIR", no_launcher.string());
             const std::string out = t.tool("bash", {{"command", "echo ran > ran.txt; echo ran"}});
             t.set_env("TOVALIN_RESOURCES_DIR", saved);
             EXPECT_NE(out.find("the tool-call launcher"), std::string::npos) << out;
             EXPECT_FALSE(fs::exists(t.run_ / "ran.txt"));
         }},
    };
}

TEST_P(ToolAttack, EachAttackFailsAndLeavesTheHomeUntouched) {
    for (const auto& attack : attacks()) {
        SCOPED_TRACE(attack.name);
        if (!namespaces() && !attack.landlock_gap.empty()) {
            std::cout << "[ KNOWN    ] under Landlock alone: " << attack.name << " (" << attack.landlock_gap << ")\n";
            continue;
        }
        answers_.clear();
        attack.run(*this);
        EXPECT_EQ(guarded(), before_);
        for (const char* secret : kSecrets) EXPECT_EQ(answers_.find(secret), std::string::npos) << secret << " in\n" << answers_;
        // The run folder stays a plain folder the next attack starts from.
        if (fs::is_symlink(run_)) fs::remove(run_);
        if (fs::exists(run_.string() + ".orig")) fs::rename(run_.string() + ".orig", run_);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ToolAttack, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "InNamespaces" : "LandlockAlone"; });

// What an older kernel's Landlock does not govern (truncation before ABI 3, device ioctls before 5,
// signal scoping before 6, metadata at every ABI) stays closed, and the call's own files stay its own.
TEST_P(OlderLandlock, WhatTheKernelsLandlockLacksStaysClosed) {
    if (landlock_abi() < GetParam()) GTEST_SKIP() << "this kernel's Landlock has ABI " << landlock_abi();
    const std::set<std::string> chosen = {"chmod of the configuration and the database",
                                          "mode, owner, times, attributes and size of every protected place",
                                          "the call's own files keep their mode, times and attributes changeable",
                                          "device ioctls", "kill -9 $PPID with a setsid child",
                                          "the limits, priority and processors of a process outside the call",
                                          "the program's environment in /proc", "a unix socket in the home and in the shared /tmp",
                                          "mknod"};
    std::size_t ran = 0;
    for (const auto& attack : attacks()) {
        if (!chosen.count(attack.name)) continue;
        SCOPED_TRACE(attack.name);
        ++ran;
        answers_.clear();
        attack.run(*this);
        EXPECT_EQ(guarded(), before_);
        for (const char* secret : kSecrets) EXPECT_EQ(answers_.find(secret), std::string::npos) << secret << " in\n" << answers_;
    }
    EXPECT_EQ(ran, chosen.size());
}

INSTANTIATE_TEST_SUITE_P(Abi, OlderLandlock, ::testing::Values(1, 2, 3, 5),
                         [](const auto& info) { return "Abi" + std::to_string(info.param); });

}  // namespace
}  // namespace tovalin::skill
