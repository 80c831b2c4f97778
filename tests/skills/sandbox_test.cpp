// The sandbox against real child processes, with a fake `uv` that records its calls and makes a
// light environment whose interpreter is the machine's own python3.
#include "middleware/sandbox/uv_sandbox.h"
#include "middleware/sandbox/dependency_aliases.h"

#include "core/skill/sandbox_error_type.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "middleware/utils/platform_utils.h"
#include "middleware/utils/process_runner.h"
#include "support/run_async.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace tovalin::skill {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::run_async;

// Appends one line per call with the arguments joined by blanks, which is what calls() reads back.
// The UV_FAKE_* variables steer it, so a test sets them before the sandbox call they should
// affect. "venv" can sleep, fail with a message on standard error, leave out the interpreter link
// while still exiting 0, or write a pyvenv.cfg with a chosen version. "pip" installs nothing: it
// can sleep, print to standard error and exit with a chosen code. Any other command exits with 9.
const char* kFakeUv = R"(#!/bin/sh
echo "$*" >> "$UV_FAKE_LOG"
case "$1" in
  venv)
    [ -n "$UV_FAKE_VENV_SLEEP" ] && sleep "$UV_FAKE_VENV_SLEEP"
    if [ -n "$UV_FAKE_VENV_FAIL" ]; then echo "$UV_FAKE_VENV_FAIL" >&2; exit 1; fi
    mkdir -p "$2/bin"
    [ -n "$UV_FAKE_PYTHON" ] && ln -sf "$UV_FAKE_PYTHON" "$2/bin/python"
    [ -n "$UV_FAKE_PYVENV" ] && printf 'home = /usr/bin\nversion = %s\n' "$UV_FAKE_PYVENV" > "$2/pyvenv.cfg"
    exit 0 ;;
  pip)
    [ -n "$UV_FAKE_PIP_SLEEP" ] && sleep "$UV_FAKE_PIP_SLEEP"
    [ -n "$UV_FAKE_PIP_STDERR" ] && printf '%s' "$UV_FAKE_PIP_STDERR" >&2
    exit ${UV_FAKE_PIP_EXIT:-0} ;;
esac
exit 9
)";

// The interpreter behind python3 (not a version manager's shim).
std::string real_python() {
    // The static runs python3 once per process and keeps the answer. The first call comes from
    // SetUp before PATH is narrowed, so python3 is looked up on the machine's own PATH; later
    // tests reuse the result.
    static const std::string exe = [] {
        auto r = run_process_sync({.argv = {"python3", "-c", "import sys; print(sys.executable)"}});
        // print ends its line with a newline, which must not become part of the path.
        return r.out.substr(0, r.out.find('\n'));
    }();
    return exe;
}

class Sandbox : public test::TempHome {
protected:
    // Lays out a home in which the fake uv is found first on PATH, then fills settings_ without
    // building anything. The environment does not exist until a test calls make(), so a test can
    // still change settings_ or the variables before that.
    void SetUp() override {
        bin_ = home() / "bin";
        test::write_file(bin_ / "uv", kFakeUv);
        // Open to others: run as root, a call (an install) runs it as an ordinary account.
        fs::permissions(bin_ / "uv", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        // In the cache folder: an install, which runs as a tool call, may write there.
        log_ = home() / ".cache" / "uv.log";
        // The script appends to the log with >>, which creates the file but not its folder.
        fs::create_directories(log_.parent_path());
        set_env("UV_FAKE_LOG", log_.string());
        set_env("UV_FAKE_PYTHON", real_python());
        // The fake uv comes first. The two system folders stay because the script needs tools such
        // as mkdir, ln and sleep.
        set_env("PATH", bin_.string() + ":/usr/bin:/bin");
        settings_.venv_dir = home() / "data" / ".venv";
        settings_.python_version = "3.11";
        settings_.workspace_dir = home() / "ws";
    }

    // Reads settings_ as they are at the call, so a changed setting takes effect with the next
    // make() and not in a sandbox already built. A failed construction raises SandboxError through
    // run_async.
    std::unique_ptr<UvLocalSandbox> make() { return run_async(UvLocalSandbox::create(settings_)); }

    // One string per uv call, in call order. A missing log means no call was made and gives an
    // empty vector, so a test may delete the log to start counting afresh.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        if (!fs::exists(log_)) return out;
        std::istringstream in(test::read_file(log_));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The blank after "venv" ties the match to the subcommand at the start of the line; the pip
    // lines also mention the environment's path but do not start that way.
    std::size_t venv_calls() const {
        auto c = calls();
        return static_cast<std::size_t>(std::count_if(c.begin(), c.end(), [](const std::string& l) { return l.rfind("venv ", 0) == 0; }));
    }
    // Dereferences the optional, so settings_.venv_dir must stay set. The test for a missing
    // venv_dir clears it on a copy.
    fs::path venv() const { return *settings_.venv_dir; }

    fs::path bin_;
    fs::path log_;
    SandboxSettings settings_;
};

TEST_F(Sandbox, CreatesTheEnvironmentOnceAndFollowsTheMarker) {
    auto sb = make();
    // Checks the exact command lines and that there are just two. The fake pip puts nothing into
    // the environment, so pip still counts as missing and each later make() asks for it again.
    EXPECT_EQ(calls(), (std::vector<std::string>{"venv " + venv().string() + " --python 3.11",
                                                 "pip install --python " + (venv() / "bin" / "python").string() + " pip"}));
    EXPECT_EQ(test::read_file(venv() / ".python-version"), "3.11");
    EXPECT_EQ(sb->python_executable(), venv() / "bin" / "python");
    EXPECT_EQ(test::read_file(venv() / "bin" / "pip"), pip_shim_content(venv() / "bin" / "python"));
    // The pip shim has to be executable, and the comparison covers all permission bits.
    EXPECT_EQ(fs::status(venv() / "bin" / "pip").permissions() & fs::perms::all, static_cast<fs::perms>(0755));

    make();  // reused: only pip is asked for again
    EXPECT_EQ(venv_calls(), 1u);

    test::write_file(environment_state_dir(venv()) / "python-version", "3.11\n");  // compared trimmed
    make();
    EXPECT_EQ(venv_calls(), 1u);
    // The environment's own marker is written by installs: the program never goes by it.
    test::write_file(venv() / ".python-version", "2.7");
    make();
    EXPECT_EQ(venv_calls(), 1u);

    // A file that must vanish with the rebuild. The fake's mkdir -p would leave it in place, so
    // its absence shows that the old folder was removed before uv ran.
    test::write_file(venv() / "stale.txt", "old");
    settings_.python_version = "3.12";
    make();
    EXPECT_EQ(venv_calls(), 2u);
    EXPECT_FALSE(fs::exists(venv() / "stale.txt"));
    EXPECT_EQ(test::read_file(venv() / ".python-version"), "3.12");

    // Without the program's own record of the version the environment cannot be matched to the
    // setting, so it is made again even though its interpreter is there.
    fs::remove(environment_state_dir(venv()) / "python-version");
    make();
    EXPECT_EQ(venv_calls(), 3u);
}

TEST_F(Sandbox, AReadyEnvironmentIsUsedWithoutTheLockAndInstallsNothing) {
    make();
    // pip in the environment: everything a construction would make is there.
    fs::create_directories(venv() / "lib" / "python3.11" / "site-packages" / "pip");
    // Empties the record, so that the check on calls() below sees just what the next construction
    // does.
    fs::remove(log_);

    // Another process holds the environment's lock (a stalled install).
    const std::string lock_file = venv().string() + ".lock";
    // flock belongs to the open file, not to the process, so this separate descriptor shuts the
    // sandbox out just as another process would.
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // Short, so that a construction that does try for the lock fails after 100 ms and does not
    // hang the test.
    settings_.lock_wait = std::chrono::milliseconds(100);
    auto sb = make();
    EXPECT_EQ(sb->python_executable(), venv() / "bin" / "python");
    EXPECT_TRUE(calls().empty());  // no pip install, no venv
    fs::create_directories(settings_.workspace_dir);
    // A shell run in a ready environment must not need the lock either; it is still held here.
    const auto shell = run_async(sb->execute_shell("echo ready", std::nullopt, settings_.workspace_dir, 30));
    EXPECT_TRUE(shell.success) << shell.error.value_or("");

    // An environment that needs work waits for the lock no longer than the caller's time-out.
    fs::remove_all(venv() / "lib");
    // With lib gone, the pip folder is gone too and the environment is no longer complete, so
    // construction has to take the lock. ADD_FAILURE sits inside the try to catch the case where
    // make() returns although the lock is held.
    try {
        make();
        ADD_FAILURE() << "a held lock was taken";
    } catch (const SandboxError& e) {
        EXPECT_NE(std::string(e.what()).find("Timed out waiting for the environment lock"), std::string::npos) << e.what();
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

TEST_F(Sandbox, TheMarkerHoldsTheVersionTheEnvironmentGot) {
    // uv fell back to the interpreter there is and still exited 0.
    set_env("UV_FAKE_PYVENV", "3.11.2");
    test::LogCapture logs;
    // Asks for 3.12 while the fake reports 3.11.2 in pyvenv.cfg. The marker gets major and minor
    // only, hence "3.11".
    settings_.python_version = "3.12";
    make();
    EXPECT_EQ(test::read_file(venv() / ".python-version"), "3.11");
    EXPECT_TRUE(logs.contains("Python 3.12 is not available; the environment at " + venv().string() + " uses Python 3.11"));
    // The same setting keeps the environment; a changed one makes it again.
    make();
    // The environment holds 3.11 and the setting says 3.12, yet it is kept. The deciding match is
    // therefore with the version that was asked for; comparing the setting with the version
    // obtained would rebuild at each start.
    EXPECT_EQ(venv_calls(), 1u);
    settings_.python_version = "3.13";
    make();
    // The request changed from 3.12 to 3.13, which is enough for a rebuild even though the fake
    // would again deliver 3.11.
    EXPECT_EQ(venv_calls(), 2u);
}

TEST_F(Sandbox, ConstructionFailuresSayWhy) {
    // Turns the outcome into text, so each case is one comparison. "no error" makes a construction
    // that wrongly succeeds show up as a mismatch. Only SandboxError is caught: any other
    // exception type escapes and fails the test.
    auto message = [&](SandboxSettings s) -> std::string {
        try {
            run_async(UvLocalSandbox::create(std::move(s)));
        } catch (const SandboxError& e) {
            return e.what();
        }
        return "no error";
    };
    SandboxSettings no_venv = settings_;
    no_venv.venv_dir.reset();
    EXPECT_EQ(message(no_venv), "venv_dir is not configured");

    set_env("UV_FAKE_VENV_FAIL", "No interpreter found for Python 9.9");
    // The trailing newline comes from the script's echo: uv's standard error is passed on
    // untrimmed.
    EXPECT_EQ(message(settings_), "Failed to create venv: No interpreter found for Python 9.9\n");
    EXPECT_FALSE(fs::exists(venv() / ".python-version"));  // the marker only follows a success

    set_env("UV_FAKE_VENV_FAIL", std::nullopt);
    set_env("UV_FAKE_VENV_SLEEP", "30");
    SandboxSettings hasty = settings_;
    // The fake sleeps for 30 seconds, so a quick end here shows that the limit was enforced. 300
    // ms appears in the message as 0.3s.
    hasty.venv_create_timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(message(hasty), "Failed to create venv: timed out after 0.3s");
    set_env("UV_FAKE_VENV_SLEEP", std::nullopt);

    // Set to empty, not removed: the script then skips the link but still exits 0, so the missing
    // interpreter has to be found by a check made after uv reports success.
    set_env("UV_FAKE_PYTHON", "");
    EXPECT_EQ(message(settings_), "Python executable not found at " + (venv() / "bin" / "python").string());

    // A marked environment without an interpreter stays broken until its folder goes.
    set_env("UV_FAKE_PYTHON", real_python());
    // The fake could make the link again, but the version record already matches, so uv venv is
    // not run and the same error returns. The call to rfind with position 0 is a prefix test.
    EXPECT_EQ(message(settings_).rfind("Python executable not found at ", 0), 0u);
    fs::remove_all(venv());
    set_env("UV_FAKE_PIP_EXIT", "1");  // pip for the shim is not essential
    EXPECT_NO_THROW(make());

    // Leaves out the folder with the fake, and expects that the two system folders hold no uv.
    set_env("PATH", "/usr/bin:/bin");
    EXPECT_EQ(message(settings_).rfind("uv is not installed. Please install uv first:\n  curl -LsSf ", 0), 0u);
}

TEST_F(Sandbox, DependencyInstalls) {
    auto sb = make();
    // Construction has already made calls of its own, so the check for "uv not started" compares
    // with this count and not with 0.
    const auto before = calls().size();
    EXPECT_EQ(run_async(sb->install_python_deps({})), (std::pair<bool, std::string>{true, ""}));
    // Specs that are blank after trimming count as no specs at all, so uv is not started with
    // empty arguments.
    EXPECT_EQ(run_async(sb->install_python_deps({" ", ""})), (std::pair<bool, std::string>{true, ""}));
    EXPECT_EQ(calls().size(), before);  // nothing to install: uv is not started

    // The specs go to uv as the caller normalised them (the executor and the Python tool map import
    // names through the dependency aliases).
    EXPECT_TRUE(run_async(sb->install_python_deps({" PyYAML", "requests==2.31.0", "opencv-python>=4"})).first);
    // The leading blank of " PyYAML" is gone and the order is kept. The specs follow the
    // interpreter path, so packages land in this environment.
    EXPECT_EQ(calls().back(), "pip install --python " + sb->python_executable().string() + " PyYAML requests==2.31.0 opencv-python>=4");

    set_env("UV_FAKE_PIP_EXIT", "1");
    set_env("UV_FAKE_PIP_STDERR", "  " + std::string(600, 'e') + "\n");
    // Standard error is trimmed first and then cut: of the 600 letters, 500 remain, followed by
    // "...".
    EXPECT_EQ(run_async(sb->install_python_deps({"x"})), (std::pair<bool, std::string>{false, std::string(500, 'e') + "..."}));
    set_env("UV_FAKE_PIP_STDERR", std::nullopt);
    set_env("UV_FAKE_PIP_EXIT", "3");
    // With nothing on standard error the message falls back to the exit code.
    EXPECT_EQ(run_async(sb->install_python_deps({"x"})).second, "uv pip install failed (code 3)");
    set_env("UV_FAKE_PIP_EXIT", std::nullopt);
    set_env("UV_FAKE_PIP_SLEEP", "30");
    EXPECT_EQ(run_async(sb->install_python_deps({"x"}, 0.3)).second, "Dependency install timed out after 0.3s");

    // The platform is an argument, so both branches run on any machine. On Windows the name is
    // swapped and its version bound dropped; a spec that already names the -bin package keeps its
    // bound, and Linux leaves the spec alone.
    EXPECT_EQ(platform_dependency_spec("python-magic>=0.4", utils::Platform::Windows), "python-magic-bin");
    EXPECT_EQ(platform_dependency_spec("python-magic-bin==1", utils::Platform::Windows), "python-magic-bin==1");
    EXPECT_EQ(platform_dependency_spec("python-magic>=0.4", utils::Platform::Linux), "python-magic>=0.4");
}

TEST_F(Sandbox, ShellRunsReportOutputsAndFailures) {
    auto sb = make();
    auto ok = run_async(sb->execute_shell("echo '  hi  '"));
    EXPECT_TRUE(ok.success);
    // Blanks and the newline around the output are trimmed from the result.
    EXPECT_EQ(ok.result, "hi");
    EXPECT_EQ(ok.skill_name, "shell");

    // The format prints a zero padded to 2500 digits, and the expected error keeps 2000 of them,
    // so the text is cut to that length. Nothing went to standard output, which gives an empty
    // optional and not an empty string.
    auto failed = run_async(sb->execute_shell("printf '%02500d' 0 >&2; exit 3"));
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.result, std::nullopt);
    EXPECT_EQ(failed.error, "Command failed with code 3\nSTDERR:\n" + std::string(2000, '0'));
    EXPECT_EQ(failed.error_type, SandboxErrorType::EXECUTION_ERROR);

    // One sleep runs in the background and one in the foreground. Ending just the shell would
    // leave its children running, with the output still held open.
    auto timed = run_async(sb->execute_shell("sleep 30 & sleep 30", std::nullopt, std::nullopt, 0.3));
    EXPECT_EQ(timed.error, "Command timed out after 0.3s");
    EXPECT_EQ(timed.error_type, SandboxErrorType::TIMEOUT);

    // A working folder that does not exist is reported in the outcome and raises nothing to the
    // caller.
    auto nowhere = run_async(sb->execute_shell("true", std::nullopt, home() / "missing"));
    EXPECT_EQ(nowhere.error_type, SandboxErrorType::INTERNAL_ERROR);
    EXPECT_EQ(nowhere.error->rfind("FileNotFoundError: ", 0), 0u) << *nowhere.error;

    // One undecodable byte in the output of a command that succeeded is shown replaced.
    auto binary = run_async(sb->execute_shell("printf 'a\\377b'"));
    EXPECT_TRUE(binary.success) << binary.error.value_or("");
    // The literal is split because a hex escape takes every hex digit that follows: "\xBDb" would
    // be read as one escape. The three bytes are the UTF-8 form of the replacement character
    // U+FFFD.
    EXPECT_EQ(binary.result, "a\xEF\xBF\xBD" "b");
}

TEST_F(Sandbox, ShellEnvironmentIsTheWhitelistPlusTheEnvironment) {
    set_env("SECRET_TOKEN", "do-not-leak");
    set_env("PIP_INDEX_URL", "http://127.0.0.1:9/simple");
    // Must be set before make(), which hands the settings to the sandbox.
    settings_.config_env = {{"MY_API_KEY", "from-config"}};
    auto sb = make();
    auto r = run_async(sb->execute_shell("env"));
    // ASSERT, because the result is dereferenced next.
    ASSERT_TRUE(r.success) << r.error.value_or("");
    const std::string env = *r.result;
    // A variable of the parent that is not on the list must not reach the child, while
    // PIP_INDEX_URL, set in the same way, does.
    EXPECT_EQ(env.find("SECRET_TOKEN"), std::string::npos);
    EXPECT_NE(env.find("PIP_INDEX_URL=http://127.0.0.1:9/simple"), std::string::npos);
    EXPECT_NE(env.find("MY_API_KEY=from-config"), std::string::npos);
    EXPECT_NE(env.find("VIRTUAL_ENV=" + venv().string()), std::string::npos);
    EXPECT_NE(env.find("UV_PYTHON=" + sb->python_executable().string()), std::string::npos);
    // The environment's bin folder comes before the parent's PATH, so its python and pip are found
    // ahead of the system's.
    EXPECT_NE(env.find("PATH=" + (venv() / "bin").string() + ":" + bin_.string()), std::string::npos);

    // A PATH given by the caller replaces the built one entirely, the environment's bin folder
    // included. echo is built into the shell, so the command does not depend on that PATH.
    auto replaced = run_async(sb->execute_shell("echo $PATH", EnvMap{{"PATH", "/bin"}}));
    EXPECT_EQ(replaced.result, "/bin");

    // With the fifth argument true, the parent's whole environment is taken over and not just the
    // listed variables.
    const EnvMap full = build_env(std::nullopt, false, std::nullopt, std::nullopt, true, EnvMap{});
    EXPECT_EQ(full.at("SECRET_TOKEN"), "do-not-leak");
    // The caller's PATH wins even when an environment folder is passed as well.
    const EnvMap with_extra = build_env(EnvMap{{"PATH", "/x"}}, false, venv(), venv() / "bin" / "python", false, EnvMap{});
    EXPECT_EQ(with_extra.at("PATH"), "/x");

    // Empty and relative entries name the child's working folder: they are left out, wherever the
    // PATH came from.
    set_env("PATH", ":" + bin_.string() + "::.:bin:/usr/bin:");
    // The PATH set above splits into "", bin_, "", ".", "bin", "/usr/bin" and "". Only the two
    // absolute entries survive, behind the environment's bin folder.
    EXPECT_EQ(build_env(std::nullopt, false, venv(), venv() / "bin" / "python", false, EnvMap{}).at("PATH"),
              (venv() / "bin").string() + ":" + bin_.string() + ":/usr/bin");
    EXPECT_EQ(build_env(std::nullopt, false, std::nullopt, std::nullopt, true, EnvMap{}).at("PATH"), bin_.string() + ":/usr/bin");
    // The same filter applies to a PATH given by the caller: of "x", "/y" and "", only "/y" is
    // left.
    EXPECT_EQ(build_env(EnvMap{{"PATH", "x:/y:"}}, false, std::nullopt, std::nullopt, false, EnvMap{}).at("PATH"), "/y");
}

TEST_F(Sandbox, ShellArtifactsComeFromTheWorkspace) {
    auto sb = make();
    // Exists before the run and is left unchanged, so it must not appear among the artifacts.
    test::write_file(settings_.workspace_dir / "old.txt", "old");
    auto r = run_async(sb->execute_shell("echo new > made.txt; mkdir -p d && echo x > d/deep.txt", std::nullopt, home(), 300, true));
    ASSERT_TRUE(r.success) << r.error.value_or("");
    // Artifact paths are reported with links resolved, so the expected ones are built from the
    // canonical folder; a temporary folder reached through a link would otherwise not match.
    const fs::path ws = fs::canonical(settings_.workspace_dir);
    // The list is sorted by path: "d/deep.txt" comes before "made.txt" although it was written
    // later.
    EXPECT_EQ(r.artifacts, (std::vector<std::string>{(ws / "d" / "deep.txt").string(), (ws / "made.txt").string()}));
    EXPECT_FALSE(fs::exists(home() / "made.txt"));  // run in the workspace, not in work_dir

    // Links the call plants (to files of the home, to a folder outside) are no artifacts: only the
    // run folder's own regular files are, and no link is followed to find them.
    test::write_file(home() / ".bashrc", "secret");
    fs::create_directories(home() / "outside");
    test::write_file(home() / "outside" / "inner.txt", "secret");
    // Plants a link to a file, a link to a folder, a dangling link and a named pipe, then writes
    // one regular file. The pipe matters because opening one for reading can block until a writer
    // appears.
    const std::string plant = "ln -s '" + (home() / ".bashrc").string() + "' bashrc; ln -s '" + (home() / "outside").string() +
                              "' out; ln -s missing dangling; mkfifo pipe; echo y > own.txt";
    auto planted = run_async(sb->execute_shell(plant, std::nullopt, home(), 300, true));
    ASSERT_TRUE(planted.success) << planted.error.value_or("");
    // Files from the first run are absent as well: an artifact is something the current run made.
    EXPECT_EQ(planted.artifacts, (std::vector<std::string>{(ws / "own.txt").string()}));
}

TEST_F(Sandbox, PythonRuns) {
    // Generous for the ordinary runs, so a loaded machine cannot turn them into time-outs; the time-out case
    // below gets a sandbox of its own with a short limit.
    settings_.timeout_sec = 30;
    auto sb = make();
    const fs::path work = home() / "run";

    auto missing = run_async(sb->run_code("print(1)", "calc"));
    // The work folder has no default: without one the code is refused as wrong input instead of
    // being run somewhere else.
    EXPECT_EQ(missing.error, "run_code requires explicit work_dir (@ROOT/run_dir).");
    EXPECT_EQ(missing.error_type, SandboxErrorType::INPUT_INVALID);
    // Compares the dumped text, so the order of the keys counts: "message" stands before "hint",
    // which a JSON type that sorts its keys would turn round.
    EXPECT_EQ(missing.error_detail->dump(),
              R"({"category":"path","message":"Missing work_dir for python execution","hint":"Pass per-run @ROOT as work_dir.","retryable":false})");
    EXPECT_EQ(missing.skill_name, "calc");

    // A module beside the code. Importing it shows that the run folder is on the import path
    // although the runner itself lives elsewhere.
    test::write_file(work / "helper.py", "VALUE = 41\n");
    // Covers three things at once: the import of helper gives 41 + 1 = 42, the relative out.txt
    // lands in the work folder, and the extra variable reaches the process. Hence the result "42
    // e".
    auto ok = run_async(sb->run_code("import helper, os\nopen('out.txt', 'w').write('x')\nprint(helper.VALUE + 1, os.environ['EXTRA'])\n",
                                     "calc", {}, "", std::nullopt, work, EnvMap{{"EXTRA", "e"}}));
    ASSERT_TRUE(ok.success) << ok.error.value_or("");
    EXPECT_EQ(ok.result, "42 e");
    const fs::path w = fs::canonical(work);
    std::vector<std::string> outside_cache;  // the interpreter's own byte-code cache counts too
    for (const auto& a : ok.artifacts)
        if (a.find("/__pycache__/") == std::string::npos) outside_cache.push_back(a);
    // The runner lives in a folder of the program's own: the run folder gets only what the code wrote.
    EXPECT_EQ(outside_cache, (std::vector<std::string>{(w / "out.txt").string()}));
    EXPECT_FALSE(fs::exists(work / "__runner__.py"));

    auto quiet = run_async(sb->run_code("pass", "calc", {}, "", std::nullopt, work));
    // out.txt and helper.py are still in the folder, but this run wrote nothing, so they are not
    // reported again.
    EXPECT_EQ(quiet.artifacts, (std::vector<std::string>{}));

    struct Case { const char* code; std::optional<std::string> result; std::string error; };
    // The first three cases exit with code 0 and fail on their text alone. A marker on standard
    // output voids the result, even in the harmless "no error found"; a marker on standard error
    // keeps the output as the result. The fourth fails by its exit code and quotes both streams.
    // The last starts a child of its own and runs into the time limit.
    const Case cases[] = {
        {"print('Error: disk full')", std::nullopt, "Execution output indicates error:\nError: disk full"},
        {"print('no error found')", std::nullopt, "Execution output indicates error:\nno error found"},
        {"import sys\nprint('partial')\nsys.stderr.write('Traceback (most recent call last): x')",
         "partial", "Execution stderr indicates error:\nTraceback (most recent call last): x"},
        {"import sys\nprint('out')\nsys.stderr.write('bad')\nsys.exit(2)", "out",
         "Process exited with code 2.\nSTDOUT:\nout\nSTDERR:\nbad"},
        {"import subprocess, time\nsubprocess.Popen(['sleep', '30'])\ntime.sleep(30)", std::nullopt,
         "Execution timed out after 0.5s"},
    };
    // sb keeps the 30 seconds it was built with; just the sandbox made next gets half a second.
    settings_.timeout_sec = 0.5;
    auto hasty = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The expected message decides which sandbox runs the case, so a new time-out case has to
        // start with the same words.
        const bool times_out = c.error.rfind("Execution timed out", 0) == 0;
        auto r = run_async((times_out ? hasty : sb)->run_code(c.code, "calc", {}, "", std::nullopt, work));
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.error, c.error);
        // A time-out in run_code is reported as EXECUTION_ERROR too, unlike execute_shell, which
        // answers TIMEOUT.
        EXPECT_EQ(r.error_type, SandboxErrorType::EXECUTION_ERROR);
        EXPECT_EQ(r.error_detail->at("message"), c.error);
    }
}

TEST_F(Sandbox, ProcessRunsAnswerEveryFailure) {
    auto sb = make();
    const fs::path work = home() / "run";
    fs::create_directories(work);
    // An interpreter that cannot be started gives an outcome with an error text and no error type.
    // run() leaves the type empty here, where execute_shell sets INTERNAL_ERROR for a missing
    // folder.
    auto r = run_async(sb->run({(home() / "no-such-interpreter").string(), "x.py"}, work, std::nullopt, 5, "calc"));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error->rfind("FileNotFoundError: ", 0), 0u) << *r.error;
    EXPECT_EQ(r.error_type, std::nullopt);
    // The third argument reaches the child as PYTHONPATH, and the last map is added to its
    // environment.
    auto env = run_async(sb->run({"/usr/bin/env"}, work, "/py/path", 5, "calc", EnvMap{{"EXTRA", "1"}}));
    EXPECT_NE(env.result->find("PYTHONPATH=/py/path"), std::string::npos);
    EXPECT_NE(env.result->find("EXTRA=1"), std::string::npos);
}

TEST_F(Sandbox, PythonRunDependenciesAndSkillFolder) {
    auto sb = make();
    const fs::path work = home() / "run";
    set_env("UV_FAKE_PIP_EXIT", "1");
    set_env("UV_FAKE_PIP_STDERR", "ERROR: No matching distribution found for nothere");
    // The failed install ends the call before the code runs. The error quotes uv's text, and the
    // detail lists every requested dependency as given, not only the one that failed.
    auto dep = run_async(sb->run_code("print(1)", "calc", {"nothere", "sqlite3"}, "", std::nullopt, work));
    EXPECT_EQ(dep.error, "Failed to install dependencies: ERROR: No matching distribution found for nothere");
    EXPECT_EQ(dep.error_type, SandboxErrorType::DEPENDENCY_ERROR);
    EXPECT_EQ(dep.error_detail->dump(),
              R"({"deps":["nothere","sqlite3"],"message":"ERROR: No matching distribution found for nothere"})");
    EXPECT_FALSE(fs::exists(work / "__runner__.py"));
    // The text for standard error stays set, which does not matter: the run below has no
    // dependencies, so pip is not called.
    set_env("UV_FAKE_PIP_EXIT", std::nullopt);

    const fs::path src = home() / "skills" / "calc";
    test::write_file(src / "scripts" / "tool.py", "def answer():\n    return 7\n");
    // Compiled files in the source must not be carried into the run folder.
    test::write_file(src / "scripts" / "tool.pyc", "junk");
    test::write_file(src / "scripts" / "__pycache__" / "tool.cpython-311.pyc", "junk");
    // A leftover under the name the skill folder gets in the run folder. It has to go, or code
    // could import files the skill no longer has.
    test::write_file(work / "skill" / "stale.txt", "from an earlier run");
    // The source folder is called "calc", but the code imports from "skill": the copy has a fixed
    // name whatever the skill is called.
    auto r = run_async(sb->run_code("from skill.scripts.tool import answer\nprint(answer())", "calc", {}, "", src, work));
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.result, "7");
    EXPECT_FALSE(fs::exists(work / "skill" / "stale.txt"));
    // Only the loose .pyc is checked. The import in this run may itself write byte code into
    // scripts/__pycache__, so that folder says nothing about the copy.
    EXPECT_FALSE(fs::exists(work / "skill" / "scripts" / "tool.pyc"));
    EXPECT_TRUE(fs::exists(work / "skill" / "scripts" / "tool.py"));
}

TEST_F(Sandbox, ConcurrentConstructionsCreateTheEnvironmentOnce) {
    // Keeps the first creation busy for 0.3 seconds, so that the other constructions arrive while
    // it is under way.
    set_env("UV_FAKE_VENV_SLEEP", "0.3");
    asio::io_context io;
    // Both coroutines share one thread. Waiting for the environment lock must therefore not block
    // the loop, or the holder could never go on and release it.
    auto a = asio::co_spawn(io, UvLocalSandbox::create(settings_), asio::use_future);
    auto b = asio::co_spawn(io, UvLocalSandbox::create(settings_), asio::use_future);
    std::thread other([&] { make(); });  // a second thread with its own loop
    io.run();
    // Joined before the checks, so that the third construction is finished and its uv calls are in
    // the log.
    other.join();
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    // Three constructions, one creation: whoever gets the lock later has to look again and find
    // the environment made.
    EXPECT_EQ(venv_calls(), 1u);
}

TEST_F(Sandbox, CancellingARunEndsItsChildren) {
    auto sb = make();
    const fs::path work = home() / "run";
    asio::io_context io;
    asio::cancellation_signal stop;
    // The slot ties the signal to this run, so emitting it asks the coroutine to stop. The signal
    // is declared before the future and outlives the loop.
    auto fut = asio::co_spawn(io, sb->run_code("import time\ntime.sleep(30)", "calc", {}, "", std::nullopt, work),
                              asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    asio::steady_timer t(io, std::chrono::milliseconds(200));
    // Fires after 200 ms, well within the 30 seconds the code would sleep.
    t.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
    // Returns only when no work is left on the loop, so the cancelled run has to finish its
    // clean-up before the future is read.
    io.run();
    EXPECT_THROW(fut.get(), boost::system::system_error);
}

TEST_F(Sandbox, ShellWithoutTheSandbox) {
    // The counterpart of the sandboxed case above: here the command sees the parent's own
    // variables.
    set_env("SECRET_TOKEN", "visible");
    auto r = run_async(execute_shell("echo $SECRET_TOKEN; echo oops >&2; exit 4", std::nullopt, home(), 300, false));
    // Output printed before a failing exit is still reported as the result, and trimmed.
    EXPECT_EQ(r.result, "visible");
    // The newline after "oops" stays, while the sandboxed shell cuts long error text.
    EXPECT_EQ(r.error, "Command failed with code 4\nSTDERR:\noops\n");  // standard error in full
    auto timed = run_async(execute_shell("sleep 30", std::nullopt, std::nullopt, 0.2, false));
    EXPECT_EQ(timed.error, "Command timed out after 0.2s");
    EXPECT_EQ(timed.error_type, SandboxErrorType::TIMEOUT);
}

TEST(SandboxRecords, ErrorMarkersAndOutcomeJson) {
    for (const char* t : {"ERROR: x", "an error occurred", "Traceback (most recent call last)", "Exception: y",
                          "FAILED: z", "fatal: not a git repository"})
        EXPECT_TRUE(has_error_marker(t)) << t;
    // Near misses: the marker is not a plain search for "error". "errors" and "terror-free"
    // contain it inside a longer word, and the bare word "error" with nothing around it does not
    // count either, while "an error occurred" does.
    for (const char* t : {"errors were 0", "all good", "error", "terror-free"}) EXPECT_FALSE(has_error_marker(t)) << t;
    EXPECT_EQ(to_text(SandboxErrorType::DEPENDENCY_ERROR), "dependency_error");
    EXPECT_EQ(to_error_type(SandboxErrorType::POLICY_BLOCKED), ErrorType::POLICY_BLOCKED);
    SandboxExecutionOutcome o{.success = true, .result = "r", .skill_name = "shell"};
    // All keys are present, with null for each empty optional and an empty list for no artifacts,
    // so a reader can rely on the same shape for success and failure.
    EXPECT_EQ(o.to_json().dump(),
              R"({"success":true,"result":"r","error":null,"error_type":null,"error_detail":null,"skill_name":"shell","artifacts":[]})");
    // The folder name is the skill, the session and eight further characters. Only the length is
    // compared: 8 for "calc_s1_" plus 8 makes 16.
    EXPECT_EQ(ArtifactManager::get_sandbox_dir("/w", "calc", "s1").filename().string().size(), std::string("calc_s1_").size() + 8);
}

}  // namespace
}  // namespace tovalin::skill

namespace tovalin::skill {
namespace {

TEST(RequirementSpecs, OnlyNamesExtrasAndVersionBoundsPass) {
    // Accepted forms: dotted and underscored names, extras, one or more bounds with or without
    // brackets, blanks around the spec, and version suffixes such as rc1, post1, a local "+cpu" or
    // an epoch "1!".
    for (const char* ok : {"requests", "PyYAML", "zope.interface", "python_dateutil", "a", "pandas[excel]", "pandas[excel, xml]>=2",
                           "pandas[excel] >= 2.0", "requests==2.31.0", "numpy>=1.26,<2", "numpy (>=1.26, <2)", "pkg~=1.4.2",
                           "pkg===1.0", "torch==2.1.0+cpu", "pkg!=1.*", "  padded  ", "ruamel.yaml.clib", "backports.lzma",
                           "pkg>=1.0rc1", "pkg==2.0.post1.dev3", "pkg>=1!2.0", "pkg>=1.0a1", "Pkg==1.0RC1"})
        EXPECT_EQ(requirement_error(ok), std::nullopt) << ok;

    // "refused" is a part of the expected message, so an entry can check just the reason or the
    // quoted text as well. A null pointer marks a spec that must pass.
    struct Case { const char* spec; const char* refused; };
    const Case refused[] = {
        {"zzevil @ http://h/z.whl", "'@ http://h/z.whl' is a direct source (name @ URL)"},
        {"zzevil@file:///tmp/z", "'@file:///tmp/z' is a direct source"},
        {"https://h/z.whl", "'https://h/z.whl' is a URL"},
        {"git+ssh://h/r.git", "'git+ssh://h/r.git' is a URL"},
        {"file:z.whl", "'file:z.whl' is a URL"},
        {"./pkg", "'./pkg' is a path"},
        {"../pkg", "'../pkg' is a path"},
        {"/abs/pkg", "'/abs/pkg' is a path"},
        {"pkg/sub", "'pkg/sub' is a path"},
        {"dist\\pkg.whl", "is a path"},
        {"~/pkg", "'~/pkg' is a path"},
        {"-e .", "'-e .' is an installer option"},
        {"--index-url=http://h", "is an installer option"},
        {"-rreqs.txt", "is an installer option"},
        {"pkg; python_version<'3'", "'; python_version<'3'' is an environment marker"},
        {"pkg --pre", "'pkg --pre' is not a package requirement"},
        {"pkg==", "is not a package requirement"},
        {"pkg[", "is not a package requirement"},
        {"pkg $(id)", "is not a package requirement"},
        {"-", "is an installer option"},
        {"", "an empty requirement"},
        // Names pip and uv would open as a wheel or a source archive, whatever their case.
        {"zzevil-1.0-py3-none-any.whl", "'zzevil-1.0-py3-none-any.whl' is a file name (a wheel or a source archive)"},
        {"zzevil-1.0.tar.gz", "'zzevil-1.0.tar.gz' is a file name"},
        {"zzevil-1.0.zip", "'zzevil-1.0.zip' is a file name"},
        {"zzevil-1.0.tgz", "'zzevil-1.0.tgz' is a file name"},
        {"zzevil-1.0.tar.bz2", "is a file name"},
        {"zzevil-1.0.tar.xz", "is a file name"},
        {"zzevil-1.0.tar", "is a file name"},
        {"zzevil.egg", "is a file name"},
        {"ZZEVIL-1.0-PY3-NONE-ANY.WHL", "is a file name"},
        {"zzevil-1.0.whl[x]==1", "'zzevil-1.0.whl' is a file name"},
        // Outside the grammar: versions that are no versions, blanks and characters of other scripts.
        {"pkg==1.0 ", nullptr},
        {"pkg==abc", "is not a package requirement"},
        {"pkg>=1.0,", "is not a package requirement"},
        {"pkg>=1.0 <2", "is not a package requirement"},
        {"pkg\t==1", nullptr},
        {"pkg\xc2\xa0==1", "is not a package requirement"},
        {"p\xc3\xa4kg", "is not a package requirement"},
        {"\xc5\xbfix", "is not a package requirement"},           // a long s, which folds to "s"
        {"pkg==1.0\xe2\x84\xaa", "is not a package requirement"},  // a Kelvin sign, which folds to "k"
        {"pkg extra", "is not a package requirement"},
        {"pkg[a b]", "is not a package requirement"},
        {"pkg.", "is not a package requirement"},
        {"(pkg)", "is not a package requirement"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.spec);
        const auto error = requirement_error(c.spec);
        if (!c.refused) {
            EXPECT_EQ(error, std::nullopt);  // cases beside the refused ones that must still pass
            continue;
        }
        // ASSERT, as the next line dereferences the message. It leaves the test at the first
        // refused spec that gets through, and SCOPED_TRACE names that spec.
        ASSERT_TRUE(error);
        EXPECT_NE(error->find(c.refused), std::string::npos) << *error;
    }
}

TEST(RequirementSpecs, ANameThatIsAnEntryOfTheWorkingFolderIsRefused) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("requirement-folder-" + std::to_string(::getpid()));
    fs::create_directories(folder / "zzevil");
    // The temporary stream is closed at the end of the statement, so the file exists before the
    // first check.
    std::ofstream(folder / "requests==2.31") << "x";
    // The link's target does not exist. A check that follows links would report no such entry, so
    // the entry itself has to be looked at.
    fs::create_symlink("/nonexistent", folder / "numpy");
    // Covers the bare name, the name in front of a bound, the whole spec as a file name, and the
    // name in front of extras. "requests==2.31" is refused for the file of exactly that name;
    // there is no entry called "requests", which is why "requests==2.32" passes below.
    for (const char* spec : {"zzevil", "zzevil>=1", "requests==2.31", "numpy[x]"}) {
        SCOPED_TRACE(spec);
        const auto error = requirement_error(spec, folder);
        ASSERT_TRUE(error);
        EXPECT_NE(error->find("names an entry of the working folder"), std::string::npos) << *error;
    }
    EXPECT_EQ(requirement_error("requests==2.32", folder), std::nullopt);
    EXPECT_EQ(requirement_error("pandas", folder), std::nullopt);
    EXPECT_NE(requirement_error("x.whl", folder), std::nullopt);  // the checks without a folder still hold
    fs::remove_all(folder);
}

}  // namespace
}  // namespace tovalin::skill
