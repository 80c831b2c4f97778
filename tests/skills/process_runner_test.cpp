// The process layer against real children: /bin/sh, its grandchildren and python3.
#include "middleware/utils/process_runner.h"
#include "middleware/utils/run_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/run_async.h"
#include "support/temp_home.h"

namespace tovalin::skill {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProcessResult sh(const std::string& command, std::chrono::milliseconds timeout = 0ms, fs::path cwd = {}) {
    return test::run_async(run_process({.argv = shell_argv(command), .env = std::nullopt, .cwd = cwd, .timeout = timeout}));
}

// The pid a child wrote into `file`, once it is there.
pid_t read_pid(const fs::path& file) {
    pid_t pid = 0;
    // The file may be there before its line is: wait for the number itself.
    for (int i = 0; i < 2000 && pid <= 0; ++i) {
        std::ifstream in(file);
        if (!(in >> pid)) pid = 0;
        if (pid <= 0) std::this_thread::sleep_for(5ms);
    }
    return pid;
}

// Gone or a zombie: a killed grandchild is re-parented, and whoever reaps it may take its time.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) return true;
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

class ProcessRunner : public test::TempHome {};

TEST_F(ProcessRunner, SeparatesOutputsAndReportsExitStatus) {
    auto r = sh("printf out; printf err >&2; exit 3");
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.timed_out);

    auto killed = sh("kill -TERM $$");
    EXPECT_EQ(killed.exit_code, -1);
    EXPECT_EQ(killed.term_signal, SIGTERM);
}

TEST_F(ProcessRunner, BothPipesFilledAtOnceDoNotStall) {
    // 1 MiB on each stream, interleaved: a reader that drained only one pipe would deadlock here.
    auto r = test::run_async(run_process(
        {.argv = {"python3", "-c",
                  "import sys\nfor _ in range(256):\n sys.stdout.write('o'*4096); sys.stderr.write('e'*4096)\n"},
         .timeout = 60s}));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), 1u << 20);
    EXPECT_EQ(r.err.size(), 1u << 20);
}

TEST_F(ProcessRunner, EndlessOutputKeepsItsHeadAndTailOnly) {
    // 40 MiB on standard output: the first and last bytes are kept, the middle is only counted.
    ProcessSpec spec{.argv = shell_argv("printf START; head -c 41943040 /dev/zero | tr '\\0' x; printf END"),
                     .capture_head = 1u << 20, .capture_tail = 4096};
    auto r = test::run_async(run_process(std::move(spec)));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), (1u << 20) + 4096);
    EXPECT_EQ(r.out.substr(0, 5), "START");
    EXPECT_EQ(r.out.substr(r.out.size() - 3), "END");
    EXPECT_EQ(r.out_dropped, 5u + 41943040u + 3u - (1u << 20) - 4096u);
    EXPECT_EQ(r.err_dropped, 0u);
}

TEST_F(ProcessRunner, UsesExactlyTheGivenEnvironmentAndFolder) {
    set_env("TOVALIN_TEST_SECRET", "hunter2");
    auto r = test::run_async(run_process({.argv = {"/usr/bin/env"}, .env = std::map<std::string, std::string>{{"ONLY", "this"}},
                                          .cwd = home()}));
    EXPECT_EQ(r.out, "ONLY=this\n");

    auto pwd = sh("pwd -P", 0ms, home());
    EXPECT_EQ(pwd.out, fs::canonical(home()).string() + "\n");

    auto inherited = sh("echo $TOVALIN_TEST_SECRET");
    EXPECT_EQ(inherited.out, "hunter2\n");  // nullopt env inherits the process environment
}

TEST_F(ProcessRunner, StandardInputIsTheGivenText) {
    auto r = test::run_async(run_process({.argv = shell_argv("cat"), .stdin_text = "line one\nline two\n"}));
    EXPECT_EQ(r.out, "line one\nline two\n");
    // A child that reads none of a large input ends all the same (the input waits in a file, not a pipe).
    auto unread = test::run_async(run_process({.argv = {"/bin/true"}, .stdin_text = std::string(8u << 20, 'x')}));
    EXPECT_EQ(unread.exit_code, 0);
    auto none = sh("cat; echo end");
    EXPECT_EQ(none.out, "end\n");
}

// The folder a tool call's child is bound to travels as a descriptor: none of it reaches the command.
TEST_F(ProcessRunner, AToolCallsCommandGetsNoDescriptorOfItsFolder) {
    const fs::path work = home() / "work";
    fs::create_directories(work);
    auto r = test::run_async(run_process({.argv = shell_argv("ls -l /proc/self/fd; true"),
                                          .cwd = work, .tool_call = true}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find(work.string()), std::string::npos) << r.out;
    // A working folder that is a link is refused, not followed.
    fs::create_directory_symlink(home(), home() / "link");
    EXPECT_THROW(test::run_async(run_process({.argv = {"/bin/true"}, .cwd = home() / "link", .tool_call = true})), ProcessSpawnError);
}

// Started in a folder inside a run's held folder, a call may write the whole run folder.
TEST_F(ProcessRunner, AToolCallInASubfolderWritesItsWholeRunFolder) {
    const auto held = RunFolder::pin(home() / "ws" / "run");
    fs::create_directories(held->path() / "sub");
    auto r = test::run_async(run_process({.argv = shell_argv("pwd; echo up > ../up.txt && echo here > here.txt"),
                                          .cwd = held->path() / "sub", .tool_call = true}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, (held->path() / "sub").string() + "\n");
    EXPECT_TRUE(fs::exists(held->path() / "up.txt"));
    EXPECT_TRUE(fs::exists(held->path() / "sub" / "here.txt"));
    // A folder inside that a call turned into a link is refused.
    fs::create_directory_symlink(home(), held->path() / "away");
    EXPECT_THROW(test::run_async(run_process({.argv = {"/bin/true"}, .cwd = held->path() / "away", .tool_call = true})),
                 ProcessSpawnError);
}

TEST_F(ProcessRunner, OnlyTheStandardStreamsAreInherited) {
    const int opened = ::open("/dev/null", O_RDONLY);
    const int leaked = ::fcntl(opened, F_DUPFD, 100);  // deliberately without close-on-exec
    ::close(opened);
    ASSERT_GE(leaked, 100);
    auto r = sh("ls /proc/self/fd");
    ::close(leaked);
    EXPECT_EQ(r.out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << r.out;
}

TEST_F(ProcessRunner, ProgramNamesAreLookedUpOnTheChildPath) {
    fs::create_directories(home() / "bin");
    test::write_file(home() / "bin" / "hello-tool", "#!/bin/sh\necho from-tool\n");
    fs::permissions(home() / "bin" / "hello-tool", fs::perms::owner_all);
    auto r = test::run_async(run_process(
        {.argv = {"hello-tool"}, .env = std::map<std::string, std::string>{{"PATH", (home() / "bin").string() + ":/bin"}}}));
    EXPECT_EQ(r.out, "from-tool\n");
}

TEST_F(ProcessRunner, StartFailuresAreErrorsNamingTheCause) {
    try {
        test::run_async(run_process({.argv = {"no-such-program-xyz"}}));
        FAIL() << "expected a spawn error";
    } catch (const ProcessSpawnError& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-program-xyz"), std::string::npos);
    }
    try {
        test::run_async(run_process({.argv = {"/bin/true"}, .cwd = home() / "missing"}));
        FAIL() << "expected a spawn error";
    } catch (const ProcessSpawnError& e) {
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
    }
    EXPECT_THROW(test::run_async(run_process({.argv = {}})), ProcessSpawnError);
}

TEST_F(ProcessRunner, TimeOutEndsTheWholeGroupWithTheOutputSoFar) {
    // The grandchild keeps the pipes open; only killing the group lets the run end.
    const fs::path pid_file = home() / "grandchild.pid";
    auto r = sh("echo started; sleep 30 & echo $! > '" + pid_file.string() + "'; wait", 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_TRUE(process_gone(read_pid(pid_file)));
}

TEST_F(ProcessRunner, ChildThatIgnoresTermIsStillEnded) {
    auto r = sh("trap '' TERM INT; sleep 30", 200ms);
    EXPECT_TRUE(r.timed_out);
}

TEST_F(ProcessRunner, CancellationThroughTheSlotEndsTheGroup) {
    const fs::path pid_file = home() / "child.pid";
    asio::io_context io;
    asio::cancellation_signal stop;
    auto fut = asio::co_spawn(io, run_process({.argv = shell_argv("sleep 30 & echo $! > '" + pid_file.string() + "'; wait")}),
                              asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    asio::steady_timer t(io, 100ms);
    t.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
    io.run();
    try {
        fut.get();
        FAIL() << "expected operation_aborted";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_TRUE(process_gone(read_pid(pid_file)));
}

TEST_F(ProcessRunner, LoserOfARaceWithATimerIsEnded) {
    using namespace asio::experimental::awaitable_operators;
    const fs::path pid_file = home() / "race.pid";
    auto work = [&]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        ProcessSpec spec{.argv = shell_argv("echo $$ > '" + pid_file.string() + "'; exec sleep 30")};
        auto child = run_process(std::move(spec));
        auto tick = timer.async_wait(asio::use_awaitable);
        auto winner = co_await (std::move(child) || std::move(tick));
        co_return static_cast<int>(winner.index());
    };
    EXPECT_EQ(test::run_async(work()), 1);
    EXPECT_TRUE(process_gone(read_pid(pid_file)));
}

TEST_F(ProcessRunner, ALoopThatGoesAwayTakesItsChildrenWithIt) {
    const fs::path pid_file = home() / "orphan.pid";
    {
        asio::io_context io;
        asio::co_spawn(io, run_process({.argv = shell_argv("echo $$ > '" + pid_file.string() + "'; exec sleep 30")}),
                       asio::detached);
        io.run_for(100ms);
    }  // the loop is destroyed with the run still pending
    EXPECT_TRUE(process_gone(read_pid(pid_file)));
}

TEST_F(ProcessRunner, ManyChildrenAtOnceOnOneLoop) {
    asio::io_context io;
    std::vector<std::future<ProcessResult>> futures;
    for (int i = 0; i < 20; ++i)
        futures.push_back(asio::co_spawn(io, run_process({.argv = shell_argv("echo " + std::to_string(i))}), asio::use_future));
    io.run();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(futures[static_cast<std::size_t>(i)].get().out, std::to_string(i) + "\n");
}

TEST_F(ProcessRunner, ALoopRunByManyThreads) {
    asio::io_context io;
    std::vector<std::future<ProcessResult>> futures;
    for (int i = 0; i < 40; ++i)
        futures.push_back(asio::co_spawn(io, run_process({.argv = {"/bin/echo", std::to_string(i)}}), asio::use_future));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 40; ++i) EXPECT_EQ(futures[static_cast<std::size_t>(i)].get().out, std::to_string(i) + "\n");
}

TEST_F(ProcessRunner, SyncFormRunsOnItsOwnLoop) {
    auto r = run_process_sync({.argv = {"/bin/echo", "hi"}});
    EXPECT_EQ(r.out, "hi\n");
}

TEST(FindProgram, SearchesEachPathEntry) {
    EXPECT_EQ(find_program("sh", "/nonexistent:/bin"), fs::path("/bin/sh"));
    EXPECT_FALSE(find_program("sh", "/nonexistent"));
    EXPECT_EQ(find_program("/bin/sh", ""), fs::path("/bin/sh"));
    EXPECT_FALSE(find_program("", "/bin"));
}

// An empty or relative entry is whatever folder the lookup runs in (a tool call's run folder): never
// searched, and never passed on to a child.
TEST_F(ProcessRunner, OnlyAbsoluteFoldersOfAPathAreSearchedOrPassedOn) {
    const fs::path here = home() / "cwd";
    test::write_file(here / "planted", "#!/bin/sh\necho planted\n");
    fs::permissions(here / "planted", fs::perms::owner_all);
    test::write_file(here / "bin" / "planted", "#!/bin/sh\necho planted\n");
    fs::permissions(here / "bin" / "planted", fs::perms::owner_all);
    const fs::path saved = fs::current_path();
    fs::current_path(here);
    EXPECT_FALSE(find_program("planted", ":bin:.:./bin:"));
    EXPECT_EQ(find_program("planted", ".:" + (here / "bin").string()), here / "bin" / "planted");
    fs::current_path(saved);
    EXPECT_EQ(absolute_search_path(":/a::b:./c:/d/:"), "/a:/d/");
    EXPECT_EQ(absolute_search_path(""), "");

    // A child started with its own environment gets the absolute folders only, and a program named
    // without a folder is not looked up in its working folder.
    ProcessSpec spec{.argv = {"/bin/sh", "-c", "echo \"$PATH\"; planted"},
                     .env = std::map<std::string, std::string>{{"PATH", ":.:bin:/usr/bin:/bin"}},
                     .cwd = here};
    const ProcessResult r = run_process_sync(spec);
    EXPECT_EQ(r.out, "/usr/bin:/bin\n");
    EXPECT_NE(r.exit_code, 0);
    ProcessSpec by_name{.argv = {"planted"}, .env = std::map<std::string, std::string>{{"PATH", ":/usr/bin"}}, .cwd = here};
    EXPECT_THROW(run_process_sync(by_name), ProcessSpawnError);
}

}  // namespace
}  // namespace tovalin::skill
