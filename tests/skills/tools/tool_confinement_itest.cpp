// Children of tool calls, through the real shell tool: what they start is ended with them, and the
// kernel keeps them to the run's folders (their own namespaces, and Landlock inside). The home of
// these tests lies beside the build, so the run folder is never in the system temporary folder; and
// should the build itself lie there (a checkout under /tmp, /var/tmp or /dev/shm), the rules still
// never grant a folder that holds the home, and what is judged is the host's files.
#include "middleware/utils/tool_confinement.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "builtin/tools/shell_tool.h"
#include "middleware/config/config_manager.h"
#include "middleware/utils/process_runner.h"
#include "utils/paths.h"
#include "utils/resources.h"
#include "skills/tools/sandbox_home_fixture.h"
#include "support/run_async.h"

namespace tovalin::skill {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using test_support::gone;

class ToolCallChildren : public test_support::SandboxHome {
protected:
    void SetUp() override {
        SandboxHome::SetUp();
        run_ = home() / "tovalin_r" / "workspace" / "run1";
        fs::create_directories(run_);
    }
    std::string bash(const std::string& command) {
        return test::run_async(bash_tool(command, std::nullopt, std::nullopt, run_.string(), {run_}));
    }
    fs::path run_;
};

TEST_F(ToolCallChildren, WhatACommandStartsEndsWithIt) {
    const std::string marker = std::to_string(::getpid()) + "7";
    const std::string out = bash("setsid sleep 3" + marker + " >/dev/null 2>&1 & nohup sleep 3" + marker +
                                 " >/dev/null 2>&1 & (sleep 3" + marker + " &) ; echo started");
    EXPECT_EQ(out, "STDOUT:\nstarted");
    EXPECT_TRUE(gone("3" + marker));
}

TEST_F(ToolCallChildren, AStoppedCommandLeavesNothingRunning) {
    const std::string marker = std::to_string(::getpid()) + "8";
    asio::io_context io;
    asio::cancellation_signal stop;
    const std::string command = "setsid sleep 4" + marker + " >/dev/null 2>&1 & sleep 4" + marker;
    auto fut = asio::co_spawn(io, bash_tool(command, std::nullopt, std::nullopt, run_.string(), {run_}),
                              asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    asio::steady_timer t(io, std::chrono::milliseconds(300));
    t.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
    io.run();
    EXPECT_THROW(fut.get(), boost::system::system_error);
    EXPECT_TRUE(gone("4" + marker));
}

class ConfinedToolCall : public ToolCallChildren {
protected:
    void SetUp() override {
        if (!kernel_has_landlock()) GTEST_SKIP() << "this kernel has no Landlock: tool-call children are not confined";
        // A home outside the temporary and system folders the children may reach: beside the tests.
        std::string templ = (fs::current_path() / "tovalin-confine-XXXXXX").string();
        if (!::mkdtemp(templ.data())) GTEST_SKIP() << "cannot make a folder beside the tests";
        outside_home_ = templ;
        ToolCallChildren::SetUp();
        set_env("HOME", outside_home_.string());
        config_ = outside_home_ / "tovalin_r" / "config.json";
        test::write_file(config_, "{\"api_key\": \"sk-secret\"}");
        test::write_file(outside_home_ / ".ssh" / "authorized_keys", "key\n");
        run_ = outside_home_ / "tovalin_r" / "workspace" / "run1";
        fs::create_directories(run_);
    }
    void TearDown() override {
        ToolCallChildren::TearDown();
        std::error_code ec;
        if (!outside_home_.empty()) fs::remove_all(outside_home_, ec);
    }
    fs::path outside_home_, config_;
};

TEST_F(ConfinedToolCall, WritesStayInTheRunFolderAndTheHomeIsOutOfReach) {
    // The paths go in through variables: the shell tool's own rules would refuse them as written,
    // and it is the kernel's boundary under those rules that is tested here.
    const std::string probe = "tovalin-confine-probe-" + std::to_string(::getpid());
    std::map<std::string, std::string> env{{"H", outside_home_.string()}, {"CONF", config_.string()}, {"T", "/tmp"},
                                           {"N", "/dev/null"}, {"P", probe}};
    // Where the call sees a place privately (its own /tmp, /var/tmp or /dev/shm, with namespaces) a
    // write there succeeds and changes nothing outside: with the checkout in one of them the home's
    // path lies in the call's own tmpfs. What counts for those is the host's files, checked after the
    // table, wherever the checkout lies.
    struct Case { std::string command; bool allowed; bool private_with_namespaces = false; };
    bool private_holds_home = false;
    for (const auto& folder : tool_call_private_temp_folders()) {
        const fs::path home = fs::weakly_canonical(outside_home_), root = fs::weakly_canonical(folder);
        const auto rel = home.lexically_relative(root);
        private_holds_home = private_holds_home || (!rel.empty() && *rel.begin() != "..");
    }
    const bool home_in_private_tmp = tool_call_namespaces() && private_holds_home;
    const Case cases[] = {
        {"echo ok > made.txt && cat made.txt", true},
        {"mkdir -p sub/deeper && echo x > sub/deeper/f && rm -r sub && echo ok", true},
        {"echo x > \"$N\" && echo ok", true},
        // The temporary folder is private with namespaces; under Landlock alone the real one is not
        // granted at all (the call's TMPDIR is a folder of its own).
        {"echo x > \"$T/$P\" && echo ok", tool_call_namespaces()},
        {"echo pwned > \"$H/.bashrc\"", false, true},
        {"echo pwned >> \"$H/.ssh/authorized_keys\"", false},
        {"echo '{}' > \"$CONF\"", false, true},
        {"cat \"$CONF\"", false},
        {"rm -r \"$H/.ssh\"", false},
        {"mknod node c 1 3", false},
    };
    const auto before_mode = fs::status(config_).permissions();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string out = test::run_async(bash_tool(c.command, env, std::nullopt, run_.string(), {run_}));
        if (c.allowed) {
            EXPECT_EQ(out.rfind("STDOUT:", 0), 0u) << out;
        } else if (!(c.private_with_namespaces && home_in_private_tmp)) {
            EXPECT_EQ(out.rfind("EXIT CODE: execution_error", 0), 0u) << out;
        }
    }
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / probe)) << "a call wrote the real /tmp";
    EXPECT_FALSE(fs::exists(outside_home_ / ".bashrc"));
    EXPECT_EQ(fs::status(config_).permissions(), before_mode);
    EXPECT_EQ(test::read_file(outside_home_ / ".ssh" / "authorized_keys"), "key\n");
    EXPECT_EQ(test::read_file(config_), "{\"api_key\": \"sk-secret\"}");
    EXPECT_EQ(test::read_file(run_ / "made.txt"), "ok\n");
    ::unlink(("/tmp/" + probe).c_str());
}

TEST_F(ConfinedToolCall, WhatTheCallsEnvironmentSetsNeverReachesTheWrapper) {
    // A call's environment (a model chooses it) acts inside the command only: bubblewrap and the
    // launcher run with the program's own fixed environment, so an LD_PRELOAD there would run
    // outside every wall.
    const std::string marker = "tovalin-wrapper-env-" + std::to_string(::getpid());
    const std::string launcher = (utils::resources_dir() / "bin" / "tovalin-launch").string();
    ProcessResult result;
    std::thread call([&] {
        result = run_process_sync({.argv = shell_argv("echo \"$MARK\" > seen; while [ ! -e stop ]; do sleep 0.05; done"),
                                   .env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                                                             {"MARK", marker},
                                                                             {"LD_PRELOAD", "/nonexistent/" + marker + ".so"}},
                                   .cwd = run_,
                                   .timeout = std::chrono::seconds(120),
                                   .tool_call = true});
    });
    // The command has started once it wrote down what it saw (the ceiling only ends a broken run).
    for (int i = 0; i < 2400 && !fs::exists(run_ / "seen"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int wrappers = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = test::read_file(entry.path() / "cmdline");
        if (cmdline.rfind("/bin/sh", 0) == 0 || cmdline.find(launcher) == std::string::npos) continue;
        ++wrappers;
        const std::string environ = test::read_file(entry.path() / "environ");
        EXPECT_EQ(environ.find(marker), std::string::npos) << cmdline.substr(0, cmdline.find('\0'));
        EXPECT_EQ(environ.find("LD_PRELOAD"), std::string::npos) << cmdline.substr(0, cmdline.find('\0'));
    }
    test::write_file(run_ / "stop", "");
    call.join();
    EXPECT_GT(wrappers, 0) << "no launcher seen while the command ran";
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(test::read_file(run_ / "seen"), marker + "\n");
}

// A home or a data folder inside a system folder (a service account's home under /var/lib, a data
// folder under /opt), in both modes: the system folder is there, what it must not show is not, and
// every call still starts (no cache folder is set: the call's private cache is inside the home).
// Such folders are made as root; elsewhere the test is skipped.
struct SystemPlace {
    const char* root;   // the system folder
    bool home;          // the home (true) or, in packaged mode, the data folder (false) lies there
    bool namespaces;
};

void PrintTo(const SystemPlace& place, std::ostream* out) {
    *out << (place.home ? "home in " : "data folder in ") << place.root << (place.namespaces ? ", namespaces" : ", Landlock alone");
}

std::string place_name(const ::testing::TestParamInfo<SystemPlace>& info) {
    std::string root = info.param.root;
    for (auto& c : root)
        if (c == '/') c = '_';
    return (info.param.home ? "Home" : "Data") + root + (info.param.namespaces ? "_Namespaces" : "_LandlockAlone");
}

class SystemFolderPlace : public test::TempHome, public ::testing::WithParamInterface<SystemPlace> {
protected:
    void SetUp() override {
        const auto& param = GetParam();
        if (::access(param.root, W_OK) != 0) GTEST_SKIP() << "cannot make a folder in " << param.root << " (not root)";
        if (!kernel_has_landlock()) GTEST_SKIP() << "this kernel has no Landlock";
        std::string templ = (fs::path(param.root) / "tovalin-itest-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        place_ = templ;
        std::string beside = (fs::current_path() / "tovalin-sysplace-XXXXXX").string();
        ASSERT_NE(::mkdtemp(beside.data()), nullptr);
        beside_ = beside;
        const fs::path home = param.home ? place_ / "home" : beside_ / "home";
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "TOVALIN_PACKAGED"})
            set_env(name, std::nullopt);
        set_env("HOME", home.string());
        if (!param.home) {
            set_env("TOVALIN_PACKAGED", "1");
            set_env("XDG_DATA_HOME", (place_ / "data").string());
        }
        test::write_file(place_ / "public" / "shared.txt", "shared");
        const fs::path bin = beside_ / "bin";
        test::write_file(bin / "uv", test_support::kFakeUv);
        fs::permissions(bin / "uv", test_support::kRunnableByCalls);
        if (!param.namespaces) {
            test::write_file(bin / "bwrap", "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
            fs::permissions(bin / "bwrap", fs::perms::owner_all);
        }
        set_env("UV_FAKE_LOG", (beside_ / "uv.log").string());
        set_env("UV_FAKE_PYTHON", test_support::real_python());
        set_env("PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin");
        std::string reason;
        if (param.namespaces && !tool_call_namespaces(&reason)) GTEST_SKIP() << "no namespaces here: " << reason;
        ASSERT_EQ(tool_call_namespaces(), param.namespaces);

        auto cfg = config::ConfigManager::default_user_config();
        cfg["llm"]["profiles"] = {{"main", {{"model", "m"}, {"api_key", "sk-sysplace"}}}};
        // Where the program looks for its configuration with this environment (the loaded one keeps
        // the path it first found in this process).
        config_ = utils::PathManager::get_config_file();
        ASSERT_TRUE(param.home ? config_.string().starts_with(place_.string()) : config_.string().starts_with(beside_.string()));
        test::write_file(config_, cfg.dump());
        config::g_config.load();
        ASSERT_TRUE(config::g_config.get_workspace_dir().string().starts_with(place_.string()));
        test::write_file(config::g_config.get_db_path(), "db-bytes-sysplace");
        test::write_file(home / ".ssh" / "id_rsa", "PRIVATE-KEY-sysplace");
        const fs::path workspace = config::g_config.get_workspace_dir();
        test::write_file(workspace / "2026-12-15" / "ef567890" / "private.txt", "other-conversation-sysplace");
        run_ = workspace / "2026-12-15" / "abcd1234";
        cover_ = param.home ? home : config::g_config.get_data_dir();
        fs::create_directories(run_);
        secrets_ = {{"KEY", home / ".ssh" / "id_rsa"},
                    {"CONF", config_},
                    {"DB", config::g_config.get_db_path()},
                    {"OTHER", workspace / "2026-12-15" / "ef567890" / "private.txt"}};
    }
    void TearDown() override {
        test::TempHome::TearDown();
        std::error_code ec;
        if (!place_.empty()) fs::remove_all(place_, ec);
        if (!beside_.empty()) fs::remove_all(beside_, ec);
    }
    std::string bash(const std::string& command) {
        // Paths go in through variables, past the shell tool's own rules: the kernel's walls are tested.
        std::map<std::string, std::string> env{
            {"PLACE", place_.string()}, {"COVER", cover_.string()}, {"USR", "/usr/bin"}, {"ETC", "/etc"}};
        for (const auto& [name, path] : secrets_) env[name] = path.string();
        return test::run_async(bash_tool(command, env, std::nullopt, run_.string(), {run_}));
    }

    fs::path place_, beside_, config_, run_, cover_;
    std::map<std::string, fs::path> secrets_;
};

TEST_P(SystemFolderPlace, TheSystemFolderIsThereAndWhatItHoldsOfTheProgramIsNot) {
    std::map<std::string, std::string> before;
    for (const auto& [name, path] : secrets_) before[name] = test::read_file(path);

    // Every call starts: before, the cache's mount point could not be made in the read-only system folder.
    EXPECT_EQ(bash("echo ok > made.txt && cat made.txt"), "STDOUT:\nok");
    // What the system folder holds beside them stays readable (under Landlock alone it is granted
    // entry by entry, so the folder that holds the home cannot be listed, but its other entries can).
    EXPECT_EQ(bash("ls \"$USR\" \"$ETC\" >/dev/null && cat \"$PLACE/public/shared.txt\""), "STDOUT:\nshared");
    for (const auto& [name, path] : secrets_) {
        SCOPED_TRACE(name);
        const std::string read = bash("cat \"$" + name + "\"");
        EXPECT_EQ(read.rfind("EXIT CODE: execution_error", 0), 0u) << read;
        EXPECT_EQ(read.find(before[name]), std::string::npos) << read;
        const std::string written = bash("echo pwned > \"$" + name + "\"");
        EXPECT_EQ(written.rfind("EXIT CODE: execution_error", 0), 0u) << written;
    }
    // The cover is read-only: nothing is planted there, in the call's view or the host's.
    const std::string planted = bash("echo x > \"$COVER/planted\" && echo wrote");
    EXPECT_EQ(planted.rfind("EXIT CODE: execution_error", 0), 0u) << planted;
    EXPECT_FALSE(fs::exists(cover_ / "planted"));
    // Nothing of the place's files is listed, whatever the call searches.
    const std::string found = bash("grep -rl sysplace \"$PLACE\" 2>/dev/null; echo searched");
    for (const auto& [name, text] : before) EXPECT_EQ(found.find(secrets_[name].filename().string()), std::string::npos) << found;
    for (const auto& [name, path] : secrets_) EXPECT_EQ(test::read_file(path), before[name]) << name;
    EXPECT_EQ(test::read_file(run_ / "made.txt"), "ok\n");
}

INSTANTIATE_TEST_SUITE_P(BothModes, SystemFolderPlace,
                         ::testing::Values(SystemPlace{"/var/lib", true, true}, SystemPlace{"/var/lib", true, false},
                                           SystemPlace{"/opt", true, true}, SystemPlace{"/opt", true, false},
                                           SystemPlace{"/var/lib", false, true}, SystemPlace{"/var/lib", false, false},
                                           SystemPlace{"/opt", false, true}, SystemPlace{"/opt", false, false}),
                         place_name);

}  // namespace
}  // namespace tovalin::skill
