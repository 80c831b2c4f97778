// The tool-call launcher runs a command only as the kernel runs it: a file without "#!" is an error
// it reports, never a shell's job (whose argument list, rebuilt on the launcher's small stack for the
// command, overflowed it), with the command's environment handed in or its own, in namespaces of
// its own and under Landlock alone; and a bare name is found in the absolute folders of the
// command's PATH only.
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "middleware/utils/process_runner.h"
#include "middleware/utils/tool_confinement.h"
#include "skills/tools/sandbox_home_fixture.h"
#include "support/temp_home.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;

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
        fs::permissions(work_ / "not-a-program", fs::perms::owner_all);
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
    fs::permissions(work_ / "tool", fs::perms::owner_all);
    fs::create_directories(work_ / "bin");
    fs::copy_file(work_ / "tool", work_ / "bin" / "tool");
    test::write_file(home() / "tools" / "tool", "#!/bin/sh\necho \"the real one: $*\"\n");
    fs::permissions(home() / "tools" / "tool", fs::perms::owner_all);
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

INSTANTIATE_TEST_SUITE_P(Modes, Launcher, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Namespaces" : "LandlockAlone"; });

}  // namespace
}  // namespace tovalin::skill
