// The shell tool: its own command check, and real commands run in a work folder.
#include "builtin/tools/shell_tool.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/shared/tools_facade.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "skills/tools/sandbox_home_fixture.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;
using test::run_async;

TEST(ShellCommandCheck, RefusesDestructiveTraversalAndSystemPaths) {
    struct Case { const char* command; const char* reason; };
    const Case cases[] = {
        {"rm -rf /", "Command rejected: matched dangerous pattern `rm\\s+-rf\\s+/[^\\s]*`."},
        {"RM  -RF   /srv/data", "Command rejected: matched dangerous pattern `rm\\s+-rf\\s+/[^\\s]*`."},
        {"rm -rf ~", "Command rejected: matched dangerous pattern `rm\\s+-rf\\s+~`."},
        {"echo x > /etc/hosts", "Command rejected: matched dangerous pattern `>\\s*/etc/\\w+`."},
        {"cat x >/usr/lib64/y", "Command rejected: matched dangerous pattern `>\\s*/usr/\\w+`."},
        {"cat ../../../etc/passwd", "Command rejected: path traversal (`../../../`) is not allowed."},
        {"ls /etc", "Command rejected: references protected system path `/etc`."},
        {"cat '/ETC/passwd'", "Command rejected: references protected system path `/etc`."},
        {"X=/tmp/a ./run", "Command rejected: references protected system path `/tmp`."},
        {"type C:\\x & dir \\usr\\share", "Command rejected: references protected system path `/usr`."},
        {"python3 /home/someone/else.py", "Command rejected: references protected system path `/home`."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(check_shell_command(c.command).value_or("allowed"), c.reason);
    }
    for (auto ok : {"ls -la", "rm -rf build", "cat ../a.txt", "echo /etcetera", "ls ./etc", "echo a/tmp/b", "grep x /optional"}) {
        SCOPED_TRACE(ok);
        EXPECT_FALSE(check_shell_command(ok));
    }
}

TEST(ShellCommandCheck, PathsInsideTheRunsFoldersAreNotSystemPaths) {
    const std::vector<fs::path> roots = {"/home/u/tovalin_r/workspace/2026-12-14/ab12cd34", "/home/u/tovalin_r/skills"};
    EXPECT_FALSE(check_shell_command("python3 '/home/u/tovalin_r/skills/pdf/scripts/run.py' --out out.pdf", roots));
    EXPECT_FALSE(check_shell_command("cd /home/u/tovalin_r/workspace/2026-12-14/ab12cd34 && ls", roots));
    // Leaving a root by ".." or naming another folder under /home is still refused.
    EXPECT_TRUE(check_shell_command("cat /home/u/tovalin_r/skills/../../.ssh/id_rsa", roots));
    EXPECT_TRUE(check_shell_command("ls /home/u/tovalin_r/skills_other", roots));
    EXPECT_TRUE(check_shell_command("ls /home/u/tovalin_r/skills /etc", roots));
    // Destructive patterns apply inside the roots too.
    EXPECT_TRUE(check_shell_command("rm -rf /home/u/tovalin_r/skills/x", roots));
}

TEST(ShellAnswer, FormatsSuccessFailureAndTruncation) {
    EXPECT_EQ(format_shell_answer({.success = true, .result = ""}), "SUCCESS: (No output)");
    EXPECT_EQ(format_shell_answer({.success = true, .result = "hi"}), "STDOUT:\nhi");
    EXPECT_EQ(format_shell_answer({.success = false, .result = std::nullopt, .error = "boom", .error_type = "timeout"}),
              "EXIT CODE: timeout\nSTDOUT:\n\nSTDERR:\nboom");
    EXPECT_EQ(format_shell_answer({.success = false, .error = "e"}), "EXIT CODE: 1\nSTDOUT:\n\nSTDERR:\ne");
    const std::string big(60000, 'x');
    EXPECT_EQ(format_shell_answer({.success = true, .result = big}), "STDOUT:\n" + std::string(50000, 'x') + "\n... [STDOUT TRUNCATED]");
    const std::string wide(50001, 'x');
    EXPECT_EQ(format_shell_answer({.success = false, .result = "o", .error = wide, .error_type = "execution_error"}),
              "EXIT CODE: execution_error\nSTDOUT:\no\nSTDERR:\n" + std::string(50000, 'x') + "\n... [STDERR TRUNCATED]");
}

class ShellToolTest : public test_support::SandboxHome {
protected:
    std::string bash(const std::string& command, std::vector<fs::path> roots = {}) {
        return run_async(bash_tool(command, std::nullopt, std::nullopt, home().string(), std::move(roots)));
    }
};

TEST_F(ShellToolTest, RunsCommandsInTheWorkFolder) {
    EXPECT_EQ(bash("pwd"), "STDOUT:\n" + home().string());
    EXPECT_EQ(bash("true"), "SUCCESS: (No output)");
    const std::string failed = bash("echo out; echo err >&2; exit 2");
    EXPECT_EQ(failed.rfind("EXIT CODE: execution_error\nSTDOUT:\nout\nSTDERR:\n", 0), 0u) << failed;
    EXPECT_NE(failed.find("Command failed with code 2"), std::string::npos);
    const std::string big = bash("python3 -c \"print('a' * 60000, end='')\"");
    EXPECT_TRUE(big == "STDOUT:\n" + std::string(50000, 'a') + "\n... [STDOUT TRUNCATED]") << big.substr(0, 200);
}

TEST_F(ShellToolTest, RefusalsAreThreeLinesAndRunNothing) {
    EXPECT_EQ(bash("touch made && ls /etc"),
              "ERR: bash command blocked by policy\nReason: Command rejected: references protected system path `/etc`.\n"
              "Hint: Use paths under @ROOT (workspace), and avoid system paths or traversal patterns.");
    EXPECT_FALSE(fs::exists(home() / "made"));
}

TEST_F(ShellToolTest, ARunFolderUnderTheHomeFolderIsUsable) {
    // The test's home lies under /tmp, itself a protected path: only the allowed roots make it usable.
    // (The home itself is never a run's folder: a tool call's child may not reach it.)
    const fs::path root = home() / "run";
    test::write_file(root / "skill" / "run.sh", "echo ran");
    const std::string script = (root / "skill" / "run.sh").string();
    EXPECT_EQ(bash("bash '" + script + "'").rfind("ERR: bash command blocked by policy", 0), 0u);
    EXPECT_EQ(run_async(bash_tool("bash '" + script + "'", std::nullopt, std::nullopt, root.string(), {root})), "STDOUT:\nran");
    EXPECT_EQ(run_async(execute_tool("bash", {{"command", "bash " + script}, {"work_dir", root.string()}},
                                     ToolCallContext{.env = {}, .allowed_roots = {root}})),
              "STDOUT:\nran");
}

TEST_F(ShellToolTest, ACancelledCallEndsInsteadOfAnsweringAnError) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::cancellation_signal stop;
    auto result = asio::co_spawn(io, bash_tool("sleep 30", std::nullopt, std::nullopt, home().string()),
                                 asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    asio::steady_timer timer(io, std::chrono::milliseconds(200));
    timer.async_wait([&](auto) { stop.emit(asio::cancellation_type::terminal); });
    io.run();
    try {
        const std::string answer = result.get();
        ADD_FAILURE() << "answered: " << answer;
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

class ShellToolWithoutConfig : public test::TempHome {};

TEST_F(ShellToolWithoutConfig, NoWorkingFolderIsAnErrText) {
    // No work folder given and no configuration loaded: the tool answers, it does not throw.
    EXPECT_EQ(run_async(bash_tool("ls")).rfind("ERR: bash execution failed: ", 0), 0u);
}

}  // namespace
}  // namespace tovalin::skill
