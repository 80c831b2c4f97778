// Installing a downloaded update: the script generators (checked by bash and shellcheck, and the Linux
// script run for real against a temporary folder), and install_update on each system through an
// injected platform and a launcher that records what it would start.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "gui/modules/auto_update_manager.h"
#include "gui/modules/auto_update_manager_install.h"
#include "middleware/config/config_manager.h"
#include "middleware/utils/process_runner.h"
#include "core/utils/shlex.h"
#include "support/log_capture.h"
#include "support/poll_until.h"
#include "support/temp_home.h"
#include "utils/digest.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace tovalin::gui {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

void run_python(const fs::path& folder, const std::string& code, const std::vector<std::string>& args) {
    fs::create_directories(folder);
    const auto script = folder / "make.py";
    test::write_file(script, code);
    skill::ProcessSpec spec;
    spec.argv = {"/usr/bin/python3", script.string()};
    for (const auto& a : args) spec.argv.push_back(a);
    const auto r = skill::run_process_sync(spec);
    if (r.exit_code != 0) throw std::runtime_error("python failed: " + r.err);
}

// The start of a dummy program: "--version" is answered as the real program answers it, and the start
// check ("--self-test") passes after sizing a file of 64 KiB, as the real one's engine sizes the memory
// files it maps (a file size limit meant for the version's answer would end it).
std::string version_answer(const std::string& version) {
    return "#!/bin/sh\nif [ \"$*\" = --version ]; then echo 'Tovalin-R " + version +
           "'; exit 0; fi\nif [ \"$*\" = --self-test ]; then f=\"$(/usr/bin/mktemp)\" && /usr/bin/head -c 65536 /dev/zero > "
           "\"$f\" && /usr/bin/rm -f \"$f\" && exit 0; exit 1; fi\n";
}

// A zip holding small programs (and their folders) under the given names: each a program of `version`
// that passes its checks.
void make_zip(const fs::path& out, const std::vector<std::string>& members, const std::string& version = "2.0") {
    std::vector<std::string> args{out.string(), version_answer(version)};
    args.insert(args.end(), members.begin(), members.end());
    run_python(out.parent_path() / "zipmaker", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name in sys.argv[3:]:
        info = zipfile.ZipInfo(name); info.external_attr = 0o755 << 16
        z.writestr(info, sys.argv[2])
)", args);
}

// A tar.gz holding one program, `member`, with the text `text`.
void make_tar_of(const fs::path& out, const std::string& member, const std::string& text) {
    run_python(out.parent_path() / "tarmaker_of", R"(
import sys, tarfile, io
data = sys.argv[3].encode()
with tarfile.open(sys.argv[1], "w:gz") as t:
    info = tarfile.TarInfo(sys.argv[2]); info.size = len(data); info.mode = 0o755
    t.addfile(info, io.BytesIO(data))
)", {out.string(), member, text});
}

void make_tar(const fs::path& out, const std::vector<std::string>& members, const std::string& version = "2.0") {
    std::vector<std::string> args{out.string(), version_answer(version)};
    args.insert(args.end(), members.begin(), members.end());
    run_python(out.parent_path() / "tarmaker", R"(
import sys, tarfile, io
with tarfile.open(sys.argv[1], "w:gz") as t:
    for name in sys.argv[3:]:
        data = sys.argv[2].encode()
        info = tarfile.TarInfo(name); info.size = len(data); info.mode = 0o755
        t.addfile(info, io.BytesIO(data))
)", args);
}

// Bounded so that a script that waits for ever fails its test instead of hanging it; the bound is far
// above what a run takes on busy cores.
skill::ProcessResult run(std::vector<std::string> argv) {
    skill::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.timeout = std::chrono::seconds(90);
    return skill::run_process_sync(spec);
}

// A process that is not our child (its parent shell has exited). Where the init process does not reap
// orphans it stays a zombie after it ends, which the script must count as exited.
long detached_sleep(const std::string& seconds) {
    const auto r = run({"/bin/sh", "-c", "sleep " + seconds + " </dev/null >/dev/null 2>&1 & echo $!"});
    return std::stol(r.out);
}

// The names an installation made beside the program for its staged copy and its backup.
std::vector<std::string> run_files(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("tovalin-r.backup.") || name.starts_with("tovalin-r.new.")) found.push_back(name);
    }
    return found;
}

class Install : public test::TempHome {
public:
    void SetUp() override {
        platform_.system = "linux";
        platform_.machine = "x86_64";
        platform_.executable = home() / "opt" / "tovalin-r";
        platform_.pid = 4242;
        fs::create_directories(platform_.executable.parent_path());
    }
    void TearDown() override {
        manager_.reset();
        config_.reset();
        test::TempHome::TearDown();
    }

    fs::path updates() const { return home() / "tovalin_r" / "updates"; }
    fs::path temp() const { return home() / "tovalin_r" / "temp" / "updates"; }

    // Writes cache.json for `package` (already in the updates folder) and makes the manager.
    AutoUpdateManager& make(const fs::path& package, const std::string& version = "2.0") {
        UpdateCache cache;
        cache.version = version;
        cache.download_path = package;
        cache.checksum = utils::sha256_hex(test::read_file(package));
        cache.timestamp = "2026-12-14T00:00:00";
        test::write_file(updates() / "cache.json", cache_file_text(cache));
        config_ = std::make_unique<config::ConfigManager>(home() / "user" / "config.json",
                                                           config::ConfigResources::packaged());
        AutoUpdateManager::Options options;
        options.platform = platform_;
        options.home = home();
        options.config = config_.get();
        if (!real_launcher_) options.launcher = [this](const LaunchRequest& r) { launched_.push_back(r); };
        options.environment = environment_;
        options.script_timing = timing_;
        manager_ = std::make_unique<AutoUpdateManager>(io_.get_executor(), options);
        manager_->add_listener({.on_error = [this](const std::string& e) { errors_.push_back(e); }});
        return *manager_;
    }

    bool install() {
        auto future = asio::co_spawn(io_, manager_->install_update([this] { ++completed_; }), asio::use_future);
        io_.restart();
        io_.run();
        return future.get();
    }

    asio::io_context io_;
    AutoUpdateManager::Platform platform_;
    std::map<std::string, std::string> environment_{{"PATH", "/nonexistent"}, {"HOME", "/h"}};
    std::unique_ptr<config::ConfigManager> config_;
    std::unique_ptr<AutoUpdateManager> manager_;
    bool real_launcher_ = false;
    ScriptTiming timing_{};
    std::vector<LaunchRequest> launched_;
    std::vector<std::string> errors_;
    int completed_ = 0;
};

// ---- the scripts as text -----------------------------------------------------------------------------

TEST(InstallScripts, PosixScriptsParseAndQuoteHostileValues) {
    test::ScopedHome home;
    const fs::path odd = home.path() / "we ird 'q\" $HOME `x`";
    LinuxScriptValues lv{odd / "tovalin-r", odd / "new", odd / "ex", odd / "p.tar.gz", odd / "cache.json",
                         odd / "u.sh", 77, {}};
    lv.health_marker = odd / "started_ok";
    lv.install_notice = odd / "install_failed";
    lv.version = "2.0 $(touch x)";
    MacScriptValues mv{odd / "Old.app", odd / "Old.backup_bundle", odd / "ex" / "New.app", odd / "ex",
                       odd / "p.zip", odd / "cache.json", odd / "u.sh", odd / "u.log", 77, {}, "/usr/libexec/PlistBuddy"};
    const std::pair<const char*, std::string> scripts[] = {{"linux", linux_update_script(lv)},
                                                          {"macos", macos_update_script(mv)}};
    for (const auto& [name, text] : scripts) {
        SCOPED_TRACE(name);
        const auto file = home.path() / (std::string(name) + ".sh");
        test::write_file(file, text);
        const auto syntax = run({"bash", "-n", file.string()});
        EXPECT_EQ(syntax.exit_code, 0) << syntax.err;
        const auto lint = run({"shellcheck", "-s", "bash", "-S", "warning", file.string()});
        EXPECT_EQ(lint.exit_code, 0) << lint.out;
        EXPECT_EQ(text.find("\r"), std::string::npos);
        // Every deletion is of a quoted value behind a guard, never of a word the shell would split.
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("rm -") == std::string::npos) continue;
            EXPECT_TRUE(line.find("rm -rf -- \"$1\"") != std::string::npos ||
                        line.find("rm -f -- \"$part\"") != std::string::npos ||
                        line.find("rm -f -- \"$f\"") != std::string::npos ||
                        line.find("rm -f -- \"$out\"") != std::string::npos)
                << line;
        }
    }
    // The values reach the script as one shell word each.
    EXPECT_NE(scripts[0].second.find("CURRENT_EXE=" + skill::shlex_quote((odd / "tovalin-r").string())),
              std::string::npos);
}

TEST(InstallScripts, MacScriptChecksTheSignatureBeforeItSwapsAndRemovesQuarantineAfter) {
    const auto text = macos_update_script({"/A/Old.app", "/A/Old.backup_bundle", "/T/ex/New.app", "/T/ex", "/T/p.zip",
                                           "/C/cache.json", "/T/u.sh", "/T/u.log", 5, {}, "/usr/libexec/PlistBuddy"});
    const auto verify = text.find("codesign --verify --deep --strict \"$NEW_APP\"");
    const auto team = text.find("team identifier mismatch");
    const auto quarantine = text.find("fix_permissions \"$NEW_APP\"");
    const auto swap = text.find("mv -f -- \"$CURRENT_APP\" \"$BACKUP_APP\"");
    ASSERT_NE(verify, std::string::npos);
    EXPECT_LT(verify, team);
    EXPECT_LT(team, quarantine);
    EXPECT_LT(quarantine, swap);
    EXPECT_LT(text.find("Timeout waiting for app process to exit"), text.find("New app bundle invalid"));
}

TEST(InstallScripts, WindowsScriptsUseCrlfSanitisedSetLinesAndTheirStepOrder) {
    const auto archive = windows_archive_script({"C:\\App", "C:\\App.backup", "C:\\T\\ex\\App", "C:\\T\\ex",
                                                 "C:\\U\\update_2.0.zip", "C:\\U\\cache.json", "C:\\T\\update_2.0.bat",
                                                 "Tovalin-R.exe"});
    EXPECT_EQ(archive.find('\n'), archive.find("\r\n") + 1);
    EXPECT_EQ(archive.find("\n\n"), std::string::npos);
    EXPECT_EQ(std::count(archive.begin(), archive.end(), '\n'), std::count(archive.begin(), archive.end(), '\r'));
    EXPECT_NE(archive.find("set \"APP_DIR=C:\\App\"\r\n"), std::string::npos);
    EXPECT_NE(archive.find("set \"EXE_NAME=Tovalin-R.exe\"\r\n"), std::string::npos);
    std::vector<std::size_t> order;
    for (const char* step : {"timeout /t 3 /nobreak", "call :delete_dir_retry \"%BACKUP_DIR%\"",
                             "move \"%APP_DIR%\" \"%BACKUP_DIR%\"", "move \"%NEW_APP_DIR%\" \"%APP_DIR%\"",
                             "New app invalid, rolling back", ":launch", "set \"SSL_CERT_FILE=\"",
                             "start \"\" \"%APP_DIR%\\%EXE_NAME%\"", ":cleanup", "\"%CACHE_META%\""})
        order.push_back(archive.find(step, order.empty() ? 0 : order.back()));
    for (auto at : order) EXPECT_NE(at, std::string::npos);

    const auto exe = windows_exe_script({"C:\\App\\T.exe", "C:\\App\\T.exe.backup", "C:\\T\\new_2.0.exe",
                                         "C:\\U\\cache.json", "C:\\T\\update_2.0.bat"});
    EXPECT_NE(exe.find("timeout /t 5 /nobreak"), std::string::npos);
    EXPECT_EQ(exe.find(":delete_dir_retry"), std::string::npos);
    EXPECT_LT(exe.find("New exe missing, rolling back"), exe.find(":launch"));

    for (const char* bad : {"C:\\a%PATH%", "C:\\a\"b", "C:\\a^b", "C:\\a&b", "C:\\a|b", "C:\\a<b", "C:\\a>b", "C:\\a\nb"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(windows_set_line("APP_DIR", bad), std::runtime_error);
        EXPECT_THROW(windows_exe_script({bad, "C:\\b", "C:\\n", "C:\\c", "C:\\s"}), std::runtime_error);
    }
}

// ---- the Linux script, run for real --------------------------------------------------------------------

class LinuxScriptRun : public test::TempHome {
public:
    void SetUp() override {
        dir_ = home() / "inst all";
        fs::create_directories(dir_ / "ex");
        args_ = dir_ / "args.txt";
        program(dir_ / "tovalin-r", "old", true);
        test::write_file(dir_ / "p.tar.gz", "pkg");
        test::write_file(dir_ / "cache.json", "{}");
    }
    // A dummy program that tells its version as the real one does and otherwise records its name and
    // arguments; `stays` keeps it running for longer than the script's first look at it takes on a busy
    // machine.
    void program(const fs::path& path, const std::string& name, bool stays, const std::string& version = "0.1") {
        fs::remove(path);  // a fresh file: a copy started before may still be reading the old one
        test::write_file(path, version_answer(version) + "echo \"" + name + " $*\" >> " +
                                   skill::shlex_quote(args_.string()) + "\n" + (stays ? "sleep 10\n" : ""));
        fs::permissions(path, fs::perms(0755));
    }
    skill::ProcessResult run_script(long pid, int exit_polls = 40) {
        LinuxScriptValues v{dir_ / "tovalin-r", dir_ / "ex" / "tovalin-r", dir_ / "ex",
                            dir_ / "p.tar.gz", dir_ / "cache.json", dir_ / "update_2.0.sh", pid,
                            ScriptTiming{"0.05", exit_polls, 10, "0"}};
        test::write_file(v.script_path, linux_update_script(v));
        return run({"bash", v.script_path.string()});
    }
    std::string recorded() const { return fs::exists(args_) ? test::read_file(args_) : ""; }
    // The unpacked new program `text`, and the download and cache record the installation removes.
    void offer(const std::string& text) {
        fs::create_directories(dir_ / "ex");
        fs::remove(dir_ / "ex" / "tovalin-r");
        test::write_file(dir_ / "ex" / "tovalin-r", text);
        fs::permissions(dir_ / "ex" / "tovalin-r", fs::perms(0755));
        test::write_file(dir_ / "p.tar.gz", "pkg");
        test::write_file(dir_ / "cache.json", "{}");
    }

    fs::path dir_;
    fs::path args_;
};

TEST_F(LinuxScriptRun, SwapsRestartsWithUpdatedAndCleansUp) {
    program(dir_ / "ex" / "tovalin-r", "new", true);
    const auto r = run_script(detached_sleep("0.3"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The script sees the new program's process, which may not have written its line yet.
    EXPECT_TRUE(test::poll_until([&] { return !recorded().empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(recorded(), "new --updated\n");
    EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("new"), std::string::npos);
    for (const char* gone : {"ex", "p.tar.gz", "cache.json", "update_2.0.sh"}) EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
    EXPECT_TRUE(run_files(dir_).empty());
}

TEST_F(LinuxScriptRun, AnExitedAppNobodyHasReapedCountsAsGone) {
    // Our own child, ended and not yet waited for: a zombie whatever the init process does.
    pid_t zombie = 0;
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(::posix_spawnp(&zombie, "true", nullptr, nullptr, argv, environ), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    program(dir_ / "ex" / "tovalin-r", "new", true);
    const auto r = run_script(zombie, 3);
    ::waitpid(zombie, nullptr, 0);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(test::poll_until([&] { return !recorded().empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(recorded(), "new --updated\n");
}

TEST_F(LinuxScriptRun, ANewProgramThatNeverStartsIsRolledBack) {
    program(dir_ / "ex" / "tovalin-r", "new", false);
    // It ends at once without confirming its start. Watched for a marker, the script sees it gone
    // however late it looks (without one, a program still ending at the first look would pass).
    LinuxScriptValues v{dir_ / "tovalin-r", dir_ / "ex" / "tovalin-r", dir_ / "ex", dir_ / "p.tar.gz",
                        dir_ / "cache.json", dir_ / "update_2.0.sh", 0x7ffffff0,  // no such process
                        ScriptTiming{"0.05", 40, 10, "0", 400}};
    v.health_marker = home() / "started_ok";
    test::write_file(v.script_path, linux_update_script(v));
    const auto r = run({"bash", v.script_path.string()});
    EXPECT_EQ(r.exit_code, 1);
    const auto got = recorded();
    EXPECT_NE(got.find("new --updated\n"), std::string::npos);
    // The restored old program is started in the background; it may still be writing.
    EXPECT_TRUE(test::poll_until([&] { return recorded().find("old") != std::string::npos; }, std::chrono::seconds(60))) << recorded();
    EXPECT_NE(recorded().find("old --updated-rollback"), std::string::npos);
    EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("old"), std::string::npos);
    EXPECT_TRUE(run_files(dir_).empty());
    EXPECT_FALSE(fs::exists(dir_ / "p.tar.gz"));
}

// The new version starts, runs for a while without confirming a healthy start and crashes: the old
// version is put back and started, the user is told once, and an automatic check passes that version
// by while a manual one still offers it.
TEST_F(LinuxScriptRun, ANewVersionThatCrashesAfterStartIsRolledBackAndNotOfferedAgain) {
    const auto updates = home() / "tovalin_r" / "updates";
    fs::create_directories(updates);
    // Crashes after 3 s (well within the health wait of 40 polls of 0.2 s) without writing the marker.
    test::write_file(dir_ / "ex" / "tovalin-r", version_answer("2.0") + "echo \"new $*\" >> " + skill::shlex_quote(args_.string()) +
                                                 "\nsleep 3\nexit 139\n");
    fs::permissions(dir_ / "ex" / "tovalin-r", fs::perms(0755));
    LinuxScriptValues v{dir_ / "tovalin-r", dir_ / "ex" / "tovalin-r", dir_ / "ex",
                        dir_ / "p.tar.gz", dir_ / "cache.json", dir_ / "update_2.0.sh", 0x7ffffff0,
                        ScriptTiming{"0.2", 3, 10, "0", 40}};
    v.health_marker = updates / "started_ok";
    v.rollback_notice = updates / "rolled_back";
    v.skipped_version = updates / "skipped_version";
    v.version = "2.0";
    test::write_file(v.script_path, linux_update_script(v));
    const auto r = run({"bash", v.script_path.string()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(test::poll_until([&] { return recorded().find("old") != std::string::npos; }, std::chrono::seconds(60))) << recorded();
    EXPECT_NE(recorded().find("new --updated\n"), std::string::npos);
    EXPECT_NE(recorded().find("old --updated-rollback"), std::string::npos);
    EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("old"), std::string::npos);
    for (const char* gone : {"p.tar.gz", "cache.json"}) EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
    EXPECT_TRUE(run_files(dir_).empty());

    // The restored version, as the window starts it.
    config::ConfigManager config(home() / "user" / "config.json", config::ConfigResources::packaged());
    AutoUpdateManager::Options options;
    options.home = home();
    options.config = &config;
    asio::io_context io;
    AutoUpdateManager m(io.get_executor(), options);
    const auto notice = m.take_install_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->version, "2.0");
    EXPECT_EQ(notice->cause, "");                     // it ran and failed
    EXPECT_EQ(m.take_install_notice(), std::nullopt);  // told once
    EXPECT_EQ(test::read_file(updates / "skipped_version"), "2.0\n");
}

// A version that confirms its start keeps its place, and the backup goes.
TEST_F(LinuxScriptRun, ANewVersionThatConfirmsItsStartIsKept) {
    const auto marker = home() / "started_ok";
    test::write_file(dir_ / "ex" / "tovalin-r", version_answer("2.0") + "echo \"new $*\" >> " + skill::shlex_quote(args_.string()) +
                                                 "\nsleep 0.5\necho 2.0 > " + skill::shlex_quote(marker.string()) +
                                                 "\nsleep 1\n");
    fs::permissions(dir_ / "ex" / "tovalin-r", fs::perms(0755));
    LinuxScriptValues v{dir_ / "tovalin-r", dir_ / "ex" / "tovalin-r", dir_ / "ex",
                        dir_ / "p.tar.gz", dir_ / "cache.json", dir_ / "update_2.0.sh", 0x7ffffff0,
                        ScriptTiming{"0.05", 3, 40, "0", 400}};
    v.health_marker = marker;
    v.rollback_notice = home() / "rolled_back";
    v.skipped_version = home() / "skipped_version";
    v.version = "2.0";
    test::write_file(v.script_path, linux_update_script(v));
    const auto r = run({"bash", v.script_path.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("new"), std::string::npos);
    for (const char* gone : {"p.tar.gz", "cache.json"}) EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
    EXPECT_TRUE(run_files(dir_).empty());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(home() / "rolled_back"));
    EXPECT_EQ(recorded().find("old"), std::string::npos);
}

TEST_F(LinuxScriptRun, AMissingNewProgramRestartsTheOldOneAndAStillRunningAppStays) {
    {
        const auto r = run_script(0x7ffffff0);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("old"), std::string::npos);
        // Nothing was replaced, and the user is not left without a program.
        EXPECT_TRUE(test::poll_until([&] { return recorded() == "old --updated-rollback\n"; }, std::chrono::seconds(60)));
        EXPECT_TRUE(run_files(dir_).empty());
    }
    fs::remove(args_);
    test::write_file(dir_ / "p.tar.gz", "pkg");
    test::write_file(dir_ / "cache.json", "{}");
    program(dir_ / "ex" / "tovalin-r", "new", true);
    const long pid = detached_sleep("30");
    const auto r = run_script(pid, 3);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(recorded(), "");
    EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("old"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "p.tar.gz"));
    EXPECT_FALSE(fs::exists(dir_ / "cache.json"));
}

// A process that is alive: not gone, and not a zombie nobody has reaped.
bool alive(long pid) {
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(") ");
    return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// Whether any process matches: `matches` is asked with each process's pid and /proc folder.
bool any_process(const std::function<bool(long, const fs::path&)>& matches) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (matches(std::stol(name), entry.path())) return true;
    }
    return false;
}

// Whether a process whose command line holds `token` as an argument is alive (not a zombie).
bool process_with_argument_alive(const std::string& token) {
    return any_process([&](long pid, const fs::path& dir) {
        std::ifstream in(dir / "cmdline");
        const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
        return cmdline.find(std::string(1, '\0') + token + std::string(1, '\0')) != std::string::npos && alive(pid);
    });
}

// Whether any process of process group `group` still runs (a zombie has ended). A group killed at once
// does not end at once: a member inside a system call (a rename, a write) finishes it first, and only
// then dies, so a test that looks at the files once the leader has gone may see them change after.
bool group_alive(long group) {
    return any_process([&](long, const fs::path& dir) {
        std::ifstream in(dir / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto close = stat.rfind(") ");
        if (close == std::string::npos) return false;
        // After the name: state, parent, group.
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long parent = 0, pgrp = 0;
        return fields >> state >> parent >> pgrp && pgrp == group && state != "Z";
    });
}

// The pid a fake program renamed into `file` whole (a line of digits); 0, with `seen` saying what stands
// there, for anything else.
long read_pid(const fs::path& file, std::string& seen) {
    if (!fs::exists(file)) {
        seen = "no file " + file.string();
        return 0;
    }
    const auto raw = test::read_file(file);
    const auto text = std::string(utils::trim(raw));
    seen = file.string() + " holds \"" + raw.substr(0, 40) + "\"";
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stol(text);
}
long read_pid(const fs::path& file) {
    std::string seen;
    return read_pid(file, seen);
}

// The script with a health marker and the records a rollback leaves, as the manager writes it.
LinuxScriptValues watched_values(const fs::path& dir, const fs::path& records, ScriptTiming timing) {
    LinuxScriptValues v{dir / "tovalin-r", dir / "ex" / "tovalin-r", dir / "ex",
                        dir / "p.tar.gz", dir / "cache.json", dir / "update_2.0.sh", 0x7ffffff0, timing};
    v.health_marker = records / "started_ok";
    v.rollback_notice = records / "rolled_back";
    v.skipped_version = records / "skipped_version";
    v.version = "2.0";
    v.query_launcher = packaged_query_launcher();  // where bubblewrap cannot bound the queries
    return v;
}

// Another copy of the program (another home, another user) whose command line holds the same path must
// not pass for the new version: the crash of the one the script started is rolled back.
TEST_F(LinuxScriptRun, AnotherProcessHoldingTheProgramPathDoesNotHideACrash) {
    const auto path = dir_ / "tovalin-r";
    const auto other = run({"/bin/sh", "-c", "/usr/bin/python3 -c 'import time; time.sleep(60)' " +
                                                 skill::shlex_quote(path.string()) + " </dev/null >/dev/null 2>&1 & echo $!"});
    const long other_pid = std::stol(other.out);
    ASSERT_TRUE(alive(other_pid));
    test::write_file(dir_ / "ex" / "tovalin-r", version_answer("2.0") + "echo \"new $*\" >> " + skill::shlex_quote(args_.string()) +
                                                 "\nsleep 0.3\nexit 139\n");
    fs::permissions(dir_ / "ex" / "tovalin-r", fs::perms(0755));
    const auto v = watched_values(dir_, home(), ScriptTiming{"0.05", 3, 10, "0", 200});
    test::write_file(v.script_path, linux_update_script(v));
    const auto r = run({"bash", v.script_path.string()});
    ::kill(static_cast<pid_t>(other_pid), SIGKILL);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(test::read_file(path).find("old"), std::string::npos);
    EXPECT_EQ(test::read_file(home() / "rolled_back"), "2.0\n");
    EXPECT_TRUE(run_files(dir_).empty());
    EXPECT_TRUE(test::poll_until([&] { return recorded().find("old --updated-rollback") != std::string::npos; }, std::chrono::seconds(60)));
}

// A new version that never confirms (it hangs before its first frame) is ended, with what it started,
// and the old one put back and started; the user is told once.
TEST_F(LinuxScriptRun, ANewVersionThatHangsIsEndedAndRolledBack) {
    const auto pid_file = dir_ / "new.pid";
    const auto child_file = dir_ / "child.pid";
    test::write_file(dir_ / "ex" / "tovalin-r",
                     version_answer("2.0") + "echo \"new $*\" >> " + skill::shlex_quote(args_.string()) + "\nsleep 300 &\necho $! > " +
                         skill::shlex_quote(child_file.string() + ".part") + "\nmv " + skill::shlex_quote(child_file.string() + ".part") +
                         " " + skill::shlex_quote(child_file.string()) + "\necho $$ > " + skill::shlex_quote(pid_file.string() + ".part") +
                         "\nmv " + skill::shlex_quote(pid_file.string() + ".part") + " " + skill::shlex_quote(pid_file.string()) +
                         "\nwait\n");
    fs::permissions(dir_ / "ex" / "tovalin-r", fs::perms(0755));
    // The bound (200 polls of 0.05 s) passes long before the hanging program would end by itself, and
    // long after it has told its pids on a busy machine.
    const auto v = watched_values(dir_, home(), ScriptTiming{"0.05", 3, 10, "0", 200, 20});
    test::write_file(v.script_path, linux_update_script(v));
    const auto r = run({"bash", v.script_path.string()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::string seen_pid, seen_child;
    const long pid = read_pid(pid_file, seen_pid), child = read_pid(child_file, seen_child);
    ASSERT_GT(pid, 0) << "the new program never told its pid: " << seen_pid;
    ASSERT_GT(child, 0) << "the new program never told its child's pid: " << seen_child;
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(alive(child));
    EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("old"), std::string::npos);
    EXPECT_EQ(test::read_file(home() / "rolled_back"), "2.0\n");
    EXPECT_TRUE(test::poll_until([&] { return recorded().find("old --updated-rollback") != std::string::npos; }, std::chrono::seconds(60)));
}

// The script stopped at the worst moment (the new program half copied): the program's own name still
// holds a whole program that starts. Ended by a signal it can answer, it removes its staged copy on its
// way out; killed, it leaves it, and the next installation removes it.
TEST_F(LinuxScriptRun, StoppedWhileCopyingTheProgramStillStartsAndNoCopyStays) {
    for (const int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig == SIGKILL ? "killed" : "terminated");
        fs::remove(args_);
        // The old program is larger than a pipe's buffer, so a cut copy of it would show.
        std::string old_program =
            version_answer("0.1") + "echo \"old $*\" >> " + skill::shlex_quote(args_.string()) + "\nexit 0\n";
        old_program += "#" + std::string(200'000, 'o') + "\n";
        test::write_file(dir_ / "tovalin-r", old_program);
        fs::permissions(dir_ / "tovalin-r", fs::perms(0755));
        fs::create_directories(dir_ / "ex");
        program(dir_ / "ex" / "tovalin-r", "new", true, "2.0");
        test::write_file(dir_ / "p.tar.gz", "pkg");
        test::write_file(dir_ / "cache.json", "{}");
        // A cp that copies the new program halfway, says so and stops there (as a slow disk would).
        const auto bin = home() / "bin";
        const auto copying = home() / "copying";
        fs::remove(copying);
        test::write_file(bin / "cp", "#!/bin/bash\nlast=\"${!#}\"\nsrc=\"${*: -2:1}\"\nif [ \"$src\" = " +
                                         skill::shlex_quote((dir_ / "ex" / "tovalin-r").string()) +
                                         " ]; then\n  head -c 10 \"$src\" > \"$last\"\n  : > " +
                                         skill::shlex_quote(copying.string()) + "\n  exec sleep 300\nfi\nexec /bin/cp \"$@\"\n");
        fs::permissions(bin / "cp", fs::perms(0755));
        const auto v = watched_values(dir_, home(), ScriptTiming{"0.05", 3, 10, "0", 40});
        test::write_file(v.script_path, linux_update_script(v));
        skill::ProcessSpec spec;
        spec.argv = {"bash", v.script_path.string()};
        spec.env = std::map<std::string, std::string>{{"PATH", bin.string() + ":/usr/bin:/bin"}};
        const long script = skill::spawn_detached(spec);  // a session of its own: its group is its pid
        ASSERT_TRUE(test::poll_until([&] { return fs::exists(copying); }, std::chrono::seconds(60)));
        EXPECT_EQ(run_files(dir_).size(), 1u);  // the staged copy
        ::kill(-static_cast<pid_t>(script), sig);
        ASSERT_TRUE(test::poll_until([&] { return !group_alive(script); }, std::chrono::seconds(60)));
        EXPECT_EQ(test::read_file(dir_ / "tovalin-r"), old_program);
        const auto started = run({(dir_ / "tovalin-r").string(), "--check"});
        EXPECT_EQ(started.exit_code, 0) << started.err;
        EXPECT_EQ(recorded(), "old --check\n");
        EXPECT_EQ(run_files(dir_).size(), sig == SIGKILL ? 1u : 0u);

        // The next installation (into a folder a killed one left copies in) installs and leaves none.
        test::write_file(dir_ / "p.tar.gz", "pkg");
        test::write_file(dir_ / "cache.json", "{}");
        auto next = v;
        next.health_marker.clear();  // being up after one look will do
        test::write_file(next.script_path, linux_update_script(next));
        const auto r = run({"bash", next.script_path.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(run_files(dir_).empty());
        EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("new"), std::string::npos);
        EXPECT_TRUE(test::poll_until([&] { return recorded().find("new --updated") != std::string::npos; }, std::chrono::seconds(60)));
    }
}

// ---- attacks on the Linux script ---------------------------------------------------------------------------

// Whatever stands at the names older installers used beside the program (a link out of the folder,
// a dangling link, a FIFO, a second name of an outside file, a folder) is neither written through,
// moved nor waited on: the program becomes the new regular file and the outside file is untouched.
TEST_F(LinuxScriptRun, WhateverStandsAtTheOldStagingAndBackupNamesIsLeftAlone) {
    const auto outside = home() / "outside" / "target";
    const auto old_names = {dir_ / "tovalin-r.updating", dir_ / "tovalin-r.backup"};
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"symlink", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
        {"dangling symlink", [&](const fs::path& at) { fs::create_symlink(home() / "nowhere", at); }},
        {"fifo", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"hard link", [&](const fs::path& at) { fs::create_hard_link(outside, at); }},
        {"folder", [&](const fs::path& at) { fs::create_directories(at / "inside"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(outside, "outside content\n");
        fs::permissions(outside, fs::perms(0600));
        program(dir_ / "tovalin-r", "old", true);
        program(dir_ / "ex" / "tovalin-r", "new", true);
        test::write_file(dir_ / "p.tar.gz", "pkg");
        test::write_file(dir_ / "cache.json", "{}");
        for (const auto& at : old_names) c.plant(at);
        const auto r = run_script(0x7ffffff0, 3);  // bounded: a hang shows as a killed run, not as 0
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_FALSE(fs::is_symlink(dir_ / "tovalin-r"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "tovalin-r")));
        EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("new"), std::string::npos);
        EXPECT_EQ(test::read_file(outside), "outside content\n");
        EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, fs::perms(0600));
        for (const auto& at : old_names) EXPECT_TRUE(fs::exists(fs::symlink_status(at))) << at;
        EXPECT_TRUE(run_files(dir_).empty());
        for (const auto& at : old_names) fs::remove_all(at);
        fs::remove(args_);
        fs::create_directories(dir_ / "ex");
    }
}

// A folder no write reaches, even root's (the immutable attribute when this runs as root, else the
// mode); false where neither holds.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(fs::path dir) : dir_(std::move(dir)) {
        if (::geteuid() == 0) {
            immutable_ = run({"chattr", "+i", dir_.string()}).exit_code == 0;
        } else {
            fs::permissions(dir_, fs::perms(0555));
        }
        const auto probe = dir_ / "probe";
        std::ofstream(probe) << "x";
        effective_ = !fs::exists(probe);
        std::error_code ec;
        fs::remove(probe, ec);
    }
    ~ReadOnlyFolder() {
        if (immutable_) run({"chattr", "-i", dir_.string()});
        else fs::permissions(dir_, fs::perms(0755));
    }
    bool effective() const { return effective_; }

private:
    fs::path dir_;
    bool immutable_ = false;
    bool effective_ = false;
};

// A failure before the new version ran (a full disk during the copy, a folder that takes no new file,
// no new program) restarts the old program and leaves a notice naming what failed; the version is not
// recorded as one that did not start.
TEST_F(LinuxScriptRun, AFailureBeforeTheNewVersionRanRestartsTheOldOneAndSaysWhatFailed) {
    const auto records = home() / "records";
    fs::create_directories(records);
    // Larger than the file size limit the full-disk case runs under.
    std::string big = version_answer("2.0") + "echo \"new $*\" >> " + skill::shlex_quote(args_.string()) + "\nexit 0\n";
    big += "#" + std::string(3u << 20, 'n') + "\n";
    struct Case {
        const char* name;
        const char* cause;
    };
    for (const Case c : {Case{"disk full during the copy", "copy"}, Case{"folder not writable", "folder"},
                         Case{"no new program", "missing"}}) {
        SCOPED_TRACE(c.name);
        test::write_file(args_, "");  // there already when the folder is closed
        for (const char* record : {"started_ok", "rolled_back", "skipped_version", "install_failed"})
            fs::remove(records / record);
        program(dir_ / "tovalin-r", "old", false);
        fs::create_directories(dir_ / "ex");
        fs::remove(dir_ / "ex" / "tovalin-r");
        if (std::string(c.cause) != "missing") {
            test::write_file(dir_ / "ex" / "tovalin-r", big);
            fs::permissions(dir_ / "ex" / "tovalin-r", fs::perms(0755));
        }
        test::write_file(dir_ / "p.tar.gz", "pkg");
        test::write_file(dir_ / "cache.json", "{}");
        auto v = watched_values(dir_, records, ScriptTiming{"0.05", 3, 10, "0", 40});
        v.install_notice = records / "install_failed";
        test::write_file(v.script_path, linux_update_script(v));
        std::optional<ReadOnlyFolder> read_only;
        std::string prefix;
        if (std::string(c.cause) == "folder") {
            // The script itself lies elsewhere: only the program's folder is closed.
            const auto script = home() / "u.sh";
            fs::rename(v.script_path, script);
            v.script_path = script;
            read_only.emplace(dir_);
            if (!read_only->effective()) GTEST_SKIP() << "no way to make a folder read-only here";
        }
        if (std::string(c.cause) == "copy") prefix = "ulimit -f 1024; ";  // a disk with 1 MiB free
        const auto r = run({"bash", "-c", prefix + "exec bash " + skill::shlex_quote(v.script_path.string())});
        read_only.reset();
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(test::read_file(dir_ / "tovalin-r").find("new"), std::string::npos);
        EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("old"), std::string::npos);
        EXPECT_TRUE(test::poll_until([&] { return recorded() == "old --updated-rollback\n"; }, std::chrono::seconds(60))) << recorded();
        EXPECT_EQ(test::read_file(records / "install_failed"), std::string("2.0\n") + c.cause + "\n");
        EXPECT_FALSE(fs::exists(records / "rolled_back"));
        EXPECT_FALSE(fs::exists(records / "skipped_version"));
        EXPECT_TRUE(run_files(dir_).empty());
        // As the restored version reads it.
        config::ConfigManager config(home() / "user" / "config.json", config::ConfigResources::packaged());
        AutoUpdateManager::Options options;
        options.home = records / "h";
        options.config = &config;
        asio::io_context io;
        AutoUpdateManager m(io.get_executor(), options);
        fs::copy_file(records / "install_failed", m.install_notice_file(), fs::copy_options::overwrite_existing);
        const auto notice = m.take_install_notice();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->version, "2.0");
        EXPECT_EQ(notice->cause, c.cause);
        EXPECT_FALSE(fs::exists(m.skipped_version_file()));
    }
}

// Two homes share one install folder. A installs a version that crashes a moment after its start; B
// installs a good one while A's waits for it. One at a time works in the folder, and each puts back
// only the backup it made: the program ends as the old one or the good one, never the crasher.
TEST_F(LinuxScriptRun, TwoInstallsIntoOneFolderNeverLeaveTheCrasher) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        fs::remove(args_);
        program(dir_ / "tovalin-r", "old", false);
        struct Home {
            fs::path records, ex;
            LinuxScriptValues values;
        };
        std::vector<Home> homes;
        for (const char* name : {"a", "b"}) {
            Home h;
            h.records = home() / "homes" / name;
            h.ex = dir_ / (std::string("ex_") + name);
            fs::create_directories(h.records);
            fs::create_directories(h.ex);
            for (const char* record : {"started_ok", "rolled_back", "skipped_version", "install_failed"})
                fs::remove(h.records / record);
            h.values = watched_values(dir_, h.records, ScriptTiming{"0.05", 3, 20, "0", 200, 20, 2000});
            h.values.new_exe = h.ex / "tovalin-r";
            h.values.extract_dir = h.ex;
            h.values.download_pkg = h.records / "p.tar.gz";
            h.values.cache_meta = h.records / "cache.json";
            h.values.script_path = h.records / "update.sh";
            h.values.install_notice = h.records / "install_failed";
            test::write_file(h.values.download_pkg, "pkg");
            homes.push_back(std::move(h));
        }
        // A's version (the newer one, so that it is put over B's) crashes after a second without
        // confirming; B's confirms in its own home.
        homes[0].values.version = "2.1";
        test::write_file(homes[0].values.new_exe, version_answer("2.1") + "echo \"crasher $*\" >> " + skill::shlex_quote(args_.string()) +
                                                      "\nsleep 1\nexit 139\n");
        test::write_file(homes[1].values.new_exe,
                         version_answer("2.0") + "echo \"good $*\" >> " + skill::shlex_quote(args_.string()) + "\nsleep 0.3\necho 2.0 > " +
                             skill::shlex_quote(homes[1].values.health_marker.string()) + "\nsleep 1\n");
        for (auto& h : homes) {
            fs::permissions(h.values.new_exe, fs::perms(0755));
            test::write_file(h.values.script_path, linux_update_script(h.values));
        }
        skill::ProcessResult a, b;
        std::thread first([&] { a = run({"bash", homes[0].values.script_path.string()}); });
        // B starts while A's crasher runs (round 0) or right with A (the others).
        if (round == 0) {
            EXPECT_TRUE(test::poll_until([&] { return recorded().find("crasher") != std::string::npos; }, std::chrono::seconds(60)));
        }
        std::thread second([&] { b = run({"bash", homes[1].values.script_path.string()}); });
        first.join();
        second.join();
        EXPECT_EQ(a.exit_code, 1) << a.err;
        EXPECT_EQ(b.exit_code, 0) << b.err;
        const auto program_text = test::read_file(dir_ / "tovalin-r");
        EXPECT_EQ(program_text.find("crasher"), std::string::npos) << program_text;
        EXPECT_NE(program_text.find("good"), std::string::npos) << program_text;
        EXPECT_EQ(test::read_file(homes[0].records / "rolled_back"), "2.1\n");
        EXPECT_FALSE(fs::exists(homes[1].records / "rolled_back"));
        EXPECT_TRUE(run_files(dir_).empty());
    }
}

// ---- what the folder holds now ---------------------------------------------------------------------------

// The same runs, in a suite of their own: what the program's folder holds when the script takes it.
class LinuxScriptFolder : public LinuxScriptRun {};

// The script orders versions as the application does (it decides alone, under the lock, whether the
// program now in the folder is newer): its comparison, cut from the packaged script, against
// compare_versions on a table of pairs.
TEST(InstallScripts, TheScriptOrdersVersionsAsTheApplicationDoes) {
    const auto text = load_script_template("linux_update.sh");
    const auto from = text.find("strip_zeros() {");
    const auto to = text.find("remove_if_set() {");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::vector<std::pair<std::string, std::string>> pairs{
        {"9.9.10", "9.9.9"},    {"1.0", "1.0.0"},         {"1.0", "1.0.1"},       {"1.0rc1", "1.0"},
        {"1.0.dev1", "1.0a1"},  {"1.0a1", "1.0b1"},       {"1.0b2", "1.0c1"},     {"1.0.post1", "1.0"},
        {"1.0-1", "1.0.post1"}, {"1.0.post1.dev2", "1.0.post1"}, {"1.0+abc", "1.0"}, {"1.0+1", "1.0+abc"},
        {"1.0+a.1", "1.0+a"},   {"1!0.1", "9.0"},         {"v2.0", "2.0"},        {"1.0RC2", "1.0rc10"},
        {"1.0.dev2", "1.0.dev10"}, {"010.1", "9.1"},      {"0.2.0", "0.10.0"},    {"2.0", "2.0.0.0.1"},
        {"1.0a", "1.0a0"},      {"1.0+B", "1.0+a"},       {"1.0rc1.post1", "1.0rc1"},
    };
    std::string driver = std::string(text.substr(from, to - from)) +
                         "\nwhile [ \"$#\" -ge 2 ]; do if order_versions \"$1\" \"$2\"; then echo \"$ORDER\"; else echo none; fi; shift 2; done\n";
    std::vector<std::string> argv{"bash", "-c", driver, "compare"};
    for (const auto& [a, b] : pairs) {
        argv.push_back(a);
        argv.push_back(b);
        argv.push_back(b);
        argv.push_back(a);
    }
    for (const auto& bad : {"dev-build", "1..0"}) {
        argv.push_back(bad);
        argv.push_back("1.0");
    }
    const auto r = run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    for (const auto& [a, b] : pairs) {
        for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
            ASSERT_TRUE(std::getline(lines, line));
            EXPECT_EQ(line, std::to_string(compare_versions(x, y))) << x << " vs " << y;
        }
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, "none");
    }
}

// A dummy program's start that answers "--version" with `text` (lines and all).
std::string answering(const std::string& text) {
    return "#!/bin/sh\nif [ \"$*\" = --version ]; then printf '%s\\n' " + skill::shlex_quote(text) + "; exit 0; fi\n";
}

// The program now in the folder decides: a version that is not newer than it is not put over it (the
// installation stops, starts what is there and says which version it found), in whatever form it
// tells its version; a program that is not the running one and tells no version that can be read
// may be newer, and is not replaced either. Only an older one is. Nothing it leaves running holds the
// installer, and the running program's own file is not asked.
TEST_F(LinuxScriptFolder, AVersionNotNewerThanTheProgramInTheFolderIsNotPutOverIt) {
    const auto records = home() / "records";
    fs::create_directories(records);
    const auto asked = home() / "asked";
    // What the queries leave running is known by these arguments (a PID namespace renumbers pids).
    const std::string detached = "300." + std::to_string(::getpid()) + "1", in_session = "300." + std::to_string(::getpid()) + "2";
    struct Case {
        const char* name;
        std::string installed_start;  // the program's answer to --version
        std::string notice;           // what the installation leaves to tell; empty: it replaced the program
        bool running = false;         // the file is the running application's own
    };
    const std::string long_label = "10.0.0+" + std::string(70, 'a');
    const Case cases[] = {
        {"newer in the folder", version_answer("9.9.10"), "newer\n9.9.10"},
        {"the same, written otherwise", version_answer("9.9.9.0"), "newer\n9.9.9.0"},
        {"older in the folder", version_answer("9.9.8"), ""},
        {"an epoch", version_answer("1!1.0"), "newer\n1!1.0"},
        {"a build in brackets", answering("Tovalin-R 10.0.0 (build 77)"), "newer\n10.0.0"},
        {"a nightly", version_answer("10.0.0-nightly"), "newer\n10.0.0"},
        {"a snapshot", version_answer("10.0.0-SNAPSHOT"), "newer\n10.0.0"},
        {"a date and a hash", version_answer("2025.12.17-abc123"), "newer\n2025.12.17"},
        {"a pre-release with build metadata", version_answer("10.0.0rc1+build.5"), "newer\n10.0.0rc1+build.5"},
        {"the version on a later line", answering("Loading Qt 6.4.2\nTovalin-R\n10.0.0"), "newer\n10.0.0"},
        {"a version of more than 64 characters", version_answer(long_label), "newer\n" + long_label},
        {"an older pre-release", version_answer("9.9.9rc1"), ""},
        {"no version told", "#!/bin/sh\nif [ \"$*\" = --version ]; then exit 0; fi\n", "unreadable"},
        {"not a version", version_answer("dev-build"), "unreadable"},
        {"no answer in time", "#!/bin/sh\nif [ \"$*\" = --version ]; then exec sleep 60; fi\n", "unreadable"},
        {"ignores TERM", "#!/bin/bash\nif [ \"$*\" = --version ]; then trap '' TERM; sleep 60; fi\n", "unreadable"},
        {"crashes", "#!/bin/sh\nif [ \"$*\" = --version ]; then kill -SEGV $$; fi\n", "unreadable"},
        // It answers, and leaves a child of a session of its own holding its output open.
        {"leaves a detached child on its output",
         "#!/bin/sh\nif [ \"$*\" = --version ]; then echo 'Tovalin-R 9.9.10'; setsid sleep " + detached + " & exit 0; fi\n",
         "newer\n9.9.10"},
        // It answers, and leaves a child in its own session behind.
        {"leaves a child in its session",
         "#!/bin/sh\nif [ \"$*\" = --version ]; then echo 'Tovalin-R 9.9.10'; sleep " + in_session + " & exit 0; fi\n",
         "newer\n9.9.10"},
        {"the running program's own file",
         "#!/bin/sh\nif [ \"$*\" = --version ]; then : > " + skill::shlex_quote(asked.string()) + "; exec sleep 60; fi\n",
         "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(args_);
        fs::remove(asked);
        fs::remove(records / "install_failed");
        fs::remove(dir_ / "tovalin-r");
        test::write_file(dir_ / "tovalin-r", c.installed_start + "echo \"installed $*\" >> " + skill::shlex_quote(args_.string()) + "\n");
        fs::permissions(dir_ / "tovalin-r", fs::perms(0755));
        fs::create_directories(dir_ / "ex");
        program(dir_ / "ex" / "tovalin-r", "offered", true, "9.9.9");
        test::write_file(dir_ / "p.tar.gz", "pkg");
        test::write_file(dir_ / "cache.json", "{}");
        auto v = watched_values(dir_, records, ScriptTiming{"0.05", 3, 10, "0", 40});
        v.health_marker.clear();
        v.version = "9.9.9";
        v.install_notice = records / "install_failed";
        v.timing.version_wait = "0.5";
        if (c.running) v.running_id = file_identity(dir_ / "tovalin-r");
        test::write_file(v.script_path, linux_update_script(v));
        const auto r = run({"bash", v.script_path.string()});
        EXPECT_FALSE(r.timed_out);
        const bool replaced = c.notice.empty();
        EXPECT_EQ(r.exit_code, replaced ? 0 : 1) << r.err;
        const auto text = test::read_file(dir_ / "tovalin-r");
        EXPECT_EQ(text.find("offered") != std::string::npos, replaced) << text;
        if (!replaced) {
            EXPECT_EQ(test::read_file(records / "install_failed"), "9.9.9\n" + c.notice + "\n");
            EXPECT_TRUE(test::poll_until([&] { return recorded() == "installed --updated-rollback\n"; })) << recorded();
            EXPECT_FALSE(fs::exists(dir_ / "p.tar.gz"));
        } else {
            EXPECT_FALSE(fs::exists(records / "install_failed"));
            EXPECT_TRUE(test::poll_until([&] { return recorded() == "offered --updated\n"; })) << recorded();
        }
        EXPECT_EQ(fs::exists(asked), false);
        EXPECT_TRUE(run_files(dir_).empty());
    }
    // Both end with their query, the one in a session of its own too.
    EXPECT_TRUE(test::poll_until([&] { return !process_with_argument_alive(detached) && !process_with_argument_alive(in_session); },
                                 std::chrono::seconds(60)));
}

// The script reads a program's answer to "--version" as the application does: its reading, cut from
// the packaged script, against installed_version_from_output on a table of answers.
TEST(InstallScripts, TheScriptReadsVersionsAsTheApplicationDoes) {
    const auto text = load_script_template("linux_update.sh");
    const auto from = text.find("strip_zeros() {");
    const auto to = text.find("remove_if_set() {");
    const auto read_from = text.find("VERSION_FOUND=\"\"\nread_version_output() {");
    const auto read_to = text.find("# How queries of a program are bounded");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    ASSERT_NE(read_from, std::string::npos);
    ASSERT_NE(read_to, std::string::npos);
    const std::vector<std::string> answers{
        "Tovalin-R 3.0.0",           "Tovalin-R 1!1.0",        "Tovalin-R 3.0.0 (build 77)",
        "Tovalin-R 3.0.0-nightly",   "Tovalin-R 3.0.0-SNAPSHOT", "Tovalin-R 2025.12.17-abc123",
        "Loading Qt 6.4.2\nTovalin-R\n3.0.0", "warn: x\nTovalin-R version 3.0.0-rc.1+build.5.",
        "Tovalin-R 3.0.0+" + std::string(80, 'b'), "dev-build", "", "*\n?", "Tovalin-R (v2.0)",
        "Qt 6.4.2", "Tovalin-R 2.0 built with Qt 6.4.2", "Tovalin-R\r\n2.0\r\n", "x\n\n\n4.5 and more",
        "Tovalin-R 3.0.0-", "Tovalin-R [3.0.0], rev 1", "tovalin-r 1.0.post2.dev3 x", "Tovalin-R " + std::string(300, '1'),
    };
    std::string driver = std::string(text.substr(from, to - from)) +
                         std::string(text.substr(read_from, read_to - read_from)) +
                         "\nf=$(mktemp)\nfor a in \"$@\"; do printf '%s' \"$a\" > \"$f\"; if read_version_output \"$f\"; then "
                         "echo \"=$VERSION_FOUND\"; else echo none; fi; done\nrm -f \"$f\"\n";
    std::vector<std::string> argv{"bash", "-c", driver, "read"};
    argv.insert(argv.end(), answers.begin(), answers.end());
    const auto r = run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer);
        ASSERT_TRUE(std::getline(lines, line));
        const auto expected = installed_version_from_output(answer);
        EXPECT_EQ(line, expected ? "=" + *expected : "none");
    }
    EXPECT_EQ(installed_version_from_output("Tovalin-R 3.0.0 (build 77)"), "3.0.0");
    EXPECT_EQ(installed_version_from_output("Tovalin-R 1!1.0"), "1!1.0");
    EXPECT_EQ(installed_version_from_output("Tovalin-R 3.0.0-nightly"), "3.0.0");
    EXPECT_EQ(installed_version_from_output("Loading Qt 6.4.2\nTovalin-R\n3.0.0"), "3.0.0");
    EXPECT_EQ(installed_version_from_output("dev-build"), std::nullopt);
}

// Two homes share one program folder and each was offered a different version: whichever installs
// first, and whether the second starts after the first has finished or together with it, the folder
// ends with the newest version offered.
TEST_F(LinuxScriptFolder, TwoInstallsOfDifferentVersionsAlwaysEndWithTheNewest) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        fs::remove(args_);
        program(dir_ / "tovalin-r", "old", false, "0.2.0");
        struct Home {
            std::string version;
            fs::path records;
            LinuxScriptValues values;
        };
        std::vector<Home> homes;
        for (const std::string version : {"9.9.10", "9.9.9"}) {
            Home h{version, home() / "homes" / version, {}};
            const auto ex = dir_ / ("ex_" + version);
            fs::create_directories(h.records);
            fs::create_directories(ex);
            for (const char* record : {"started_ok", "rolled_back", "skipped_version", "install_failed"})
                fs::remove(h.records / record);
            h.values = watched_values(dir_, h.records, ScriptTiming{"0.05", 3, 20, "0", 200, 20, 2000});
            h.values.new_exe = ex / "tovalin-r";
            h.values.extract_dir = ex;
            h.values.download_pkg = h.records / "p.tar.gz";
            h.values.cache_meta = h.records / "cache.json";
            h.values.script_path = h.records / "update.sh";
            h.values.install_notice = h.records / "install_failed";
            h.values.version = version;
            test::write_file(h.values.download_pkg, "pkg");
            // Confirms its start in its own home.
            test::write_file(h.values.new_exe, version_answer(version) + "echo \"" + version + " $*\" >> " +
                                                   skill::shlex_quote(args_.string()) + "\nsleep 0.2\necho ok > " +
                                                   skill::shlex_quote(h.values.health_marker.string()) + "\nsleep 0.5\n");
            fs::permissions(h.values.new_exe, fs::perms(0755));
            test::write_file(h.values.script_path, linux_update_script(h.values));
            homes.push_back(std::move(h));
        }
        // Rounds 0 and 1: one after the other (the newer first, then the older first); 2 and 3: together.
        auto& first = homes[round % 2];
        auto& second = homes[1 - round % 2];
        skill::ProcessResult a, b;
        if (round < 2) {
            a = run({"bash", first.values.script_path.string()});
            b = run({"bash", second.values.script_path.string()});
        } else {
            std::thread t([&] { a = run({"bash", first.values.script_path.string()}); });
            b = run({"bash", second.values.script_path.string()});
            t.join();
        }
        const auto told = run({(dir_ / "tovalin-r").string(), "--version"});
        EXPECT_EQ(told.out, "Tovalin-R 9.9.10\n");
        EXPECT_EQ(homes[0].values.version, "9.9.10");
        // The newer one always installs; the older one installs only when it comes first.
        const auto older_notice = homes[1].records / "install_failed";
        if (fs::exists(older_notice)) {
            EXPECT_EQ(test::read_file(older_notice), "9.9.9\nnewer\n9.9.10\n");
        } else {
            EXPECT_EQ((&first == &homes[1] ? a : b).exit_code, 0);
        }
        EXPECT_EQ((&first == &homes[0] ? a : b).exit_code, 0);
        if (round == 0) {
            EXPECT_TRUE(fs::exists(older_notice));
        } else if (round == 1) {
            EXPECT_FALSE(fs::exists(older_notice));
        }
        EXPECT_FALSE(fs::exists(homes[0].records / "install_failed"));
        EXPECT_TRUE(run_files(dir_).empty());
    }
}

// Whatever stands at the lock's name (a FIFO, a link out of the folder, a dangling link, a folder) is
// neither waited on nor followed: the installation stops at once with a cause that names it, the old
// program is started again, and nothing is made or changed through the name.
TEST_F(LinuxScriptFolder, WhatStandsAtTheLockNameIsNamedAndNeverWaitedOn) {
    const auto records = home() / "records";
    fs::create_directories(records);
    const auto lock = linux_install_lock_file(dir_ / "tovalin-r");
    const auto outside = home() / "outside" / "target";
    const auto nowhere = home() / "nowhere";
    struct Case {
        const char* name;
        const char* cause;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"fifo", "lock_fifo", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"symlink", "lock_link", [&] { fs::create_symlink(outside, lock); }},
        {"dangling symlink", "lock_link", [&] { fs::create_symlink(nowhere, lock); }},
        {"folder", "lock_folder", [&] { fs::create_directories(lock / "inside"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(args_);
        fs::remove(records / "install_failed");
        test::write_file(outside, "outside content\n");
        program(dir_ / "tovalin-r", "old", false);
        fs::create_directories(dir_ / "ex");
        program(dir_ / "ex" / "tovalin-r", "new", false, "2.0");
        test::write_file(dir_ / "p.tar.gz", "pkg");
        test::write_file(dir_ / "cache.json", "{}");
        c.plant();
        auto v = watched_values(dir_, records, ScriptTiming{"0.05", 3, 10, "0", 40});
        v.install_notice = records / "install_failed";
        test::write_file(v.script_path, linux_update_script(v));
        const auto r = run({"bash", v.script_path.string()});  // bounded: a wait shows as a time-out
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(test::read_file(records / "install_failed"), std::string("2.0\n") + c.cause + "\n");
        EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("old"), std::string::npos);
        EXPECT_TRUE(test::poll_until([&] { return recorded() == "old --updated-rollback\n"; })) << recorded();
        EXPECT_EQ(test::read_file(outside), "outside content\n");
        EXPECT_FALSE(fs::exists(nowhere));
        EXPECT_TRUE(fs::exists(fs::symlink_status(lock)));  // left as it was
        EXPECT_TRUE(run_files(dir_).empty());
        fs::remove_all(lock);
    }
}

// A FIFO put at the lock's name between the script's look at it and its open (the open then waits for a
// writer): the watch on the open ends it, and the installation stops with that cause, the old program
// started again. The race is made certain by opening the FIFO in the lock's place.
TEST_F(LinuxScriptFolder, AFifoSwappedInAtTheLockWhileItIsOpenedStopsTheInstallation) {
    const auto records = home() / "records";
    fs::create_directories(records);
    const auto fifo = home() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    program(dir_ / "ex" / "tovalin-r", "new", false, "2.0");
    auto v = watched_values(dir_, records, ScriptTiming{"0.05", 3, 10, "0", 40});
    v.install_notice = records / "install_failed";
    auto text = linux_update_script(v);
    const std::string open = "exec 9<\"$LOCK_FILE\"; }";
    const auto at = text.find(open);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, open.size(), "exec 9<" + skill::shlex_quote(fifo.string()) + "; }");
    test::write_file(v.script_path, text);
    const auto r = run({"bash", v.script_path.string()});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(test::read_file(records / "install_failed"), "2.0\nlock_fifo\n");
    EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("old"), std::string::npos);
    EXPECT_TRUE(test::poll_until([&] { return recorded() == "old --updated-rollback\n"; })) << recorded();
    EXPECT_TRUE(run_files(dir_).empty());
}

// Copies that killed installations left under this script's own names are removed by the next one;
// anything else near those names (a link, a FIFO, a folder, a name of another pattern) is not its own
// and stays, and a second name of an outside file loses only that name.
TEST_F(LinuxScriptFolder, CopiesLeftByKilledInstallationsAreRemovedAndNothingElse) {
    const auto outside = home() / "outside" / "target";
    test::write_file(outside, "outside content\n");
    program(dir_ / "ex" / "tovalin-r", "new", true);
    const std::string whole_copy = test::read_file(dir_ / "tovalin-r");
    const auto at = [&](const char* name) { return dir_ / name; };
    for (const char* name : {"tovalin-r.backup.Ab3dE6gH", "tovalin-r.new.00000000", "tovalin-r.new.zZ9yY8xX"})
        test::write_file(at(name), whole_copy);
    fs::create_hard_link(outside, at("tovalin-r.backup.HardLnk1"));
    const std::vector<std::string> kept{"tovalin-r.backup.LinkLink", "tovalin-r.new.FifoFifo", "tovalin-r.new.Folder00",
                                        "tovalin-r.new.short", "tovalin-r.backup.toolong123"};
    fs::create_symlink(outside, at("tovalin-r.backup.LinkLink"));
    ASSERT_EQ(::mkfifo(at("tovalin-r.new.FifoFifo").c_str(), 0600), 0);
    fs::create_directories(at("tovalin-r.new.Folder00") / "inside");
    test::write_file(at("tovalin-r.new.short"), whole_copy);
    test::write_file(at("tovalin-r.backup.toolong123"), whole_copy);
    const auto r = run_script(0x7ffffff0, 3);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto left = run_files(dir_);
    std::sort(left.begin(), left.end());
    auto expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(test::read_file(outside), "outside content\n");
    EXPECT_TRUE(fs::is_directory(at("tovalin-r.new.Folder00") / "inside"));
    EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("new"), std::string::npos);
}

// The script itself, run by an ordinary account over a program root owns in a shared sticky folder:
// it stops before anything moves, says why, and the program stays whole.
TEST(InstallScriptsAsAnotherAccount, AStickyFolderWhoseProgramIsAnotherAccountsStopsWithThatCause) {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of another account needs root";
    if (run({"setpriv", "--version"}).exit_code != 0) GTEST_SKIP() << "no setpriv";
    char base[] = "/tmp/tovalin-sticky-script-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    const fs::path root(base);
    fs::permissions(root, fs::perms(0755));
    const auto shared = root / "shared";
    const auto own = root / "own";  // the account's home: its records, package and extraction folder
    fs::create_directories(shared);
    fs::create_directories(own / "ex");
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string old_program = version_answer("0.1") + "exit 0\n";
    test::write_file(shared / "tovalin-r", old_program);
    fs::permissions(shared / "tovalin-r", fs::perms(0755));
    test::write_file(own / "ex" / "tovalin-r", version_answer("2.0") + "sleep 2\n");
    fs::permissions(own / "ex" / "tovalin-r", fs::perms(0755));
    test::write_file(own / "p.tar.gz", "pkg");
    LinuxScriptValues v{shared / "tovalin-r", own / "ex" / "tovalin-r", own / "ex", own / "p.tar.gz",
                        own / "cache.json", own / "update.sh", 0x7ffffff0, ScriptTiming{"0.05", 3, 10, "0", 40}};
    v.install_notice = own / "install_failed";
    v.version = "2.0";
    test::write_file(v.script_path, linux_update_script(v));
    ASSERT_EQ(run({"chown", "-R", "65534:65534", own.string()}).exit_code, 0);
    const auto r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", v.script_path.string()});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(test::read_file(own / "install_failed"), "2.0\nsticky\n");
    EXPECT_EQ(test::read_file(shared / "tovalin-r"), old_program);
    EXPECT_TRUE(run_files(shared).empty());
    std::error_code ec;
    fs::remove_all(root, ec);
}

// The program's folder is moved away and a link to another folder put under its path while the
// installer waits for the application to end: the installation stops with that cause, nothing is made
// in the link's target, and the lock, the program and its folder stay as they were.
TEST_F(LinuxScriptFolder, AFolderSwappedWhileTheInstallerWaitsStopsIt) {
    args_ = home() / "args.txt";  // outside the folder that moves
    program(dir_ / "tovalin-r", "old", true);
    const auto records = home() / "records";
    fs::create_directories(records);
    program(dir_ / "ex" / "tovalin-r", "new", false, "2.0");
    const auto elsewhere = home() / "elsewhere";
    fs::create_directories(elsewhere);
    const std::string other_program = version_answer("0.1") + "echo \"elsewhere $*\" >> " + skill::shlex_quote(args_.string()) + "\n";
    test::write_file(elsewhere / "tovalin-r", other_program);
    fs::permissions(elsewhere / "tovalin-r", fs::perms(0755));
    // The package and the extraction lie outside the folder that moves.
    const auto own = home() / "own";
    fs::create_directories(own);
    fs::rename(dir_ / "ex", own / "ex");
    auto v = watched_values(dir_, records, ScriptTiming{"0.05", 600, 10, "0", 40});
    v.new_exe = own / "ex" / "tovalin-r";
    v.extract_dir = own / "ex";
    v.download_pkg = own / "p.tar.gz";
    v.cache_meta = own / "cache.json";
    v.script_path = own / "update.sh";
    v.install_notice = records / "install_failed";
    test::write_file(v.download_pkg, "pkg");
    const long app = detached_sleep("60");
    v.app_pid = app;
    test::write_file(v.script_path, linux_update_script(v));
    skill::ProcessSpec spec;
    spec.argv = {"bash", v.script_path.string()};
    const long script = skill::spawn_detached(spec);
    // The script has entered the folder once its lock is there.
    ASSERT_TRUE(test::poll_until([&] { return fs::exists(linux_install_lock_file(dir_ / "tovalin-r")); }));
    const auto moved = home() / "moved";
    fs::rename(dir_, moved);
    fs::create_directory_symlink(elsewhere, dir_);
    ::kill(static_cast<pid_t>(app), SIGKILL);
    ASSERT_TRUE(test::poll_until([&] { return !alive(script); }, std::chrono::seconds(60)));
    EXPECT_EQ(test::read_file(records / "install_failed"), "2.0\nmoved\n");
    EXPECT_EQ(test::read_file(elsewhere / "tovalin-r"), other_program);
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(elsewhere)) made.push_back(entry.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{"tovalin-r"});
    EXPECT_NE(test::read_file(moved / "tovalin-r").find("old"), std::string::npos);
    EXPECT_TRUE(run_files(moved).empty());
    // The program that was running is started again from the folder it ran in.
    EXPECT_TRUE(test::poll_until([&] { return recorded() == "old --updated-rollback\n"; })) << recorded();
    fs::remove(dir_);
    fs::rename(moved, dir_);
}

// A tool on the script's PATH that stops the script at one step: when its arguments (or, for `mv`, the
// record it renames into place) match, it says it was reached (after doing its work when `then_stop`)
// and waits there to be killed; otherwise it is the real tool.
void plant_stop(const fs::path& bin, const std::string& tool, const std::string& match, const fs::path& reached,
                bool then_stop = false) {
    const std::string real = "/usr/bin/" + tool;
    std::string test = "[[ \"$*\" == *" + skill::shlex_quote(match) + "* ]]";
    if (tool == "mv" && match.rfind("record:", 0) == 0)
        test = "[ \"$(sed -n 6p \"${*: -2:1}\" 2>/dev/null)\" = " + skill::shlex_quote(match.substr(7)) + " ]";
    fs::remove_all(bin);
    test::write_file(bin / tool, "#!/bin/bash\nif " + test + "; then\n" + (then_stop ? "  " + real + " \"$@\"\n" : "") +
                                     "  : > " + skill::shlex_quote(reached.string()) + "\n  exec sleep 300\nfi\nexec " + real +
                                     " \"$@\"\n");
    fs::permissions(bin / tool, fs::perms(0755));
}

// The installer killed (with the new version, as a power loss would) at every step, the renames
// included: the program's name holds a whole program that starts, and what the installer recorded is
// finished by the next start. Before the new version ran the old one stays and the user is told the
// installation stopped; during the health check the old one stays (the new one never took the name),
// is told as rolled back and the version no longer offered by itself; once the new version confirmed,
// the next start gives it the name. Either way the record, the staged copy and, once a version is
// confirmed or rolled back, the package and cache.json go; the next installation then installs.
TEST_F(LinuxScriptFolder, KilledAtEveryStepTheProgramIsWholeAndTheNextStartFinishesTheRecord) {
    const auto updates = home() / "tovalin_r" / "updates";
    fs::create_directories(updates);
    config::ConfigManager config(home() / "user" / "config.json", config::ConfigResources::packaged());
    const std::string old_program = version_answer("0.1") + "echo \"old $*\" >> " + skill::shlex_quote(args_.string()) + "\n";
    const auto new_pid = dir_ / "new.pid";
    const auto confirms = dir_ / "confirms";
    // Started by the installer, it tells its pid, confirms its start when asked to, and waits.
    const std::string new_program =
        version_answer("2.0") + "if [ \"$*\" = --updated ]; then\n  echo $$ > " + skill::shlex_quote(new_pid.string() + ".part") +
        "\n  mv " + skill::shlex_quote(new_pid.string() + ".part") + " " + skill::shlex_quote(new_pid.string()) +
        "\n  if [ -e " + skill::shlex_quote(confirms.string()) + " ]; then echo 2.0 > " +
        skill::shlex_quote((updates / "started_ok").string() + ".part") + " && /usr/bin/mv " +
        skill::shlex_quote((updates / "started_ok").string() + ".part") + " " +
        skill::shlex_quote((updates / "started_ok").string()) + "; fi\n  exec sleep 300\nfi\n";
    enum class Then { nothing_recorded, stopped, rolled_back, completed };
    struct Step {
        const char* name;
        const char* tool;  // "" : the health wait itself
        const char* match;
        bool confirms;
        bool then_stop;
        Then then;
    };
    const Step steps[] = {
        {"asking the program in the folder", "timeout", "--version", false, false, Then::nothing_recorded},
        {"writing the first record", "mv", "record:staging", false, false, Then::nothing_recorded},
        {"copying the new program", "cp", "tovalin-r.new.", false, false, Then::stopped},
        {"asking the new program", "timeout", "tovalin-r.new.", false, false, Then::stopped},
        {"the new program's start check", "timeout", "--self-test", false, false, Then::stopped},
        {"recording the health check", "mv", "record:checking", false, false, Then::stopped},
        {"the health wait", "", "", false, false, Then::rolled_back},
        {"recording the confirmation", "mv", "record:confirmed", true, false, Then::completed},
        {"the rename", "mv", "./tovalin-r", true, false, Then::completed},
        {"just after the rename", "mv", "./tovalin-r", true, true, Then::completed},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        fs::remove(args_);
        for (const char* record : {"started_ok", "rolled_back", "skipped_version", "install_failed", "health_pending"})
            fs::remove(updates / record);
        for (const auto& name : run_files(dir_)) fs::remove(dir_ / name);
        fs::remove(new_pid);
        fs::remove(confirms);
        if (step.confirms) test::write_file(confirms, "");
        fs::remove(dir_ / "tovalin-r");
        test::write_file(dir_ / "tovalin-r", old_program);
        fs::permissions(dir_ / "tovalin-r", fs::perms(0755));
        offer(new_program);
        // The download as the manager keeps it.
        const auto package = updates / "update_2.0.tar.gz";
        test::write_file(package, "pkg");
        UpdateCache cache;
        cache.version = "2.0";
        cache.download_path = package;
        cache.timestamp = "2026-12-14T00:00:00";
        test::write_file(updates / "cache.json", cache_file_text(cache));
        auto v = watched_values(dir_, updates, ScriptTiming{"0.05", 3, 10, "0", 100000});
        v.download_pkg = package;
        v.cache_meta = updates / "cache.json";
        v.health_pending = updates / "health_pending";
        v.install_notice = updates / "install_failed";
        test::write_file(v.script_path, linux_update_script(v));
        const auto bin = home() / "bin";
        const auto reached = home() / "reached";
        fs::remove(reached);
        if (*step.tool) plant_stop(bin, step.tool, step.match, reached, step.then_stop);
        else fs::remove_all(bin);
        skill::ProcessSpec spec;
        spec.argv = {"bash", v.script_path.string()};
        spec.env = std::map<std::string, std::string>{{"PATH", bin.string() + ":/usr/bin:/bin"}};
        const long script = skill::spawn_detached(spec);
        if (*step.tool) {
            ASSERT_TRUE(test::poll_until([&] { return fs::exists(reached); }, std::chrono::seconds(60)));
        } else {
            ASSERT_TRUE(test::poll_until([&] { return read_pid(new_pid) > 0; }, std::chrono::seconds(60)));
        }
        // The power goes: the installer and the new version end at once.
        ::kill(-static_cast<pid_t>(script), SIGKILL);
        ASSERT_TRUE(test::poll_until([&] { return !group_alive(script); }, std::chrono::seconds(60)));
        if (const long pid = read_pid(new_pid); pid > 0) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            ASSERT_TRUE(test::poll_until([&] { return !alive(pid); }, std::chrono::seconds(60)));
        }
        const auto held = test::read_file(dir_ / "tovalin-r");
        EXPECT_TRUE(held == old_program || held == new_program) << held.substr(0, 80);
        const auto told = run({(dir_ / "tovalin-r").string(), "--version"});
        EXPECT_EQ(told.exit_code, 0);

        // The next start.
        AutoUpdateManager::Options options;
        options.home = home();
        options.config = &config;
        asio::io_context io;
        AutoUpdateManager next(io.get_executor(), options);
        const auto notice = next.take_install_notice();
        EXPECT_FALSE(fs::exists(v.health_pending));
        EXPECT_TRUE(run_files(dir_).empty() || step.then == Then::nothing_recorded);
        switch (step.then) {
            case Then::nothing_recorded:
                EXPECT_FALSE(notice);
                EXPECT_EQ(test::read_file(dir_ / "tovalin-r"), old_program);
                break;
            case Then::stopped:
                ASSERT_TRUE(notice);
                EXPECT_EQ(notice->version, "2.0");
                EXPECT_EQ(notice->cause, "unknown");
                EXPECT_EQ(test::read_file(dir_ / "tovalin-r"), old_program);
                EXPECT_TRUE(next.cache());  // still on offer
                break;
            case Then::rolled_back:
                ASSERT_TRUE(notice);
                EXPECT_EQ(notice->version, "2.0");
                EXPECT_EQ(notice->cause, "");
                EXPECT_TRUE(notice->interrupted);
                EXPECT_EQ(test::read_file(dir_ / "tovalin-r"), old_program);
                EXPECT_EQ(test::read_file(next.skipped_version_file()), "2.0\n");
                EXPECT_FALSE(next.cache());
                EXPECT_FALSE(fs::exists(package));
                break;
            case Then::completed:
                EXPECT_FALSE(notice);
                EXPECT_EQ(test::read_file(dir_ / "tovalin-r"), new_program);
                EXPECT_FALSE(next.cache());
                EXPECT_FALSE(fs::exists(package));
                EXPECT_FALSE(fs::exists(updates / "cache.json"));
                EXPECT_FALSE(fs::exists(updates / "started_ok"));
                break;
        }
        EXPECT_TRUE(run({(dir_ / "tovalin-r").string(), "--version"}).exit_code == 0);

        // The next installation leaves no copy, whatever the killed one left.
        if (step.then != Then::completed) {
            fs::remove_all(bin);
            test::write_file(confirms, "");
            test::write_file(package, "pkg");
            test::write_file(v.script_path, linux_update_script(v));
            const auto r = run({"bash", v.script_path.string()});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_TRUE(run_files(dir_).empty());
            EXPECT_EQ(test::read_file(dir_ / "tovalin-r"), new_program);
            EXPECT_FALSE(fs::exists(v.health_pending));
            EXPECT_FALSE(fs::exists(package));
            if (const long pid = read_pid(new_pid); pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
}

// While the installer runs, the next start leaves its check alone; the new version, running from its
// staged copy for the check, leaves it alone too until it has confirmed, and the start after the
// installer stopped finishes it from the marker.
TEST_F(LinuxScriptFolder, AHealthCheckUnderWayIsLeftToItsInstaller) {
    const auto updates = home() / "tovalin_r" / "updates";
    fs::create_directories(updates);
    const std::string old_program = version_answer("0.1") + "echo \"old $*\" >> " + skill::shlex_quote(args_.string()) + "\n";
    config::ConfigManager config(home() / "user" / "config.json", config::ConfigResources::packaged());
    for (const bool installer_alive : {true, false}) {
        SCOPED_TRACE(installer_alive ? "installer alive" : "the new version's own start");
        fs::remove(args_);
        for (const char* record : {"started_ok", "rolled_back", "skipped_version", "install_failed", "health_pending"})
            fs::remove(updates / record);
        fs::remove(dir_ / "tovalin-r");
        test::write_file(dir_ / "tovalin-r", old_program);
        fs::permissions(dir_ / "tovalin-r", fs::perms(0755));
        const auto new_pid = dir_ / "new.pid";
        fs::remove(new_pid);
        offer(version_answer("2.0") + "echo $$ > " + skill::shlex_quote(new_pid.string()) + "\nexec sleep 300\n");
        auto v = watched_values(dir_, updates, ScriptTiming{"0.05", 3, 10, "0", 100000});
        v.health_pending = updates / "health_pending";
        test::write_file(v.script_path, linux_update_script(v));
        skill::ProcessSpec spec;
        spec.argv = {"bash", v.script_path.string()};
        const long script = skill::spawn_detached(spec);
        ASSERT_TRUE(test::poll_until([&] { return read_pid(new_pid) > 0 && fs::exists(v.health_pending); },
                                     std::chrono::seconds(60)));
        const auto staged = run_files(dir_);
        ASSERT_EQ(staged.size(), 1u);
        EXPECT_EQ(test::read_file(dir_ / "tovalin-r"), old_program);  // the name is not taken before it confirms
        if (!installer_alive) {
            ::kill(-static_cast<pid_t>(script), SIGKILL);
            ASSERT_TRUE(test::poll_until([&] { return !group_alive(script); }, std::chrono::seconds(60)));
        }
        AutoUpdateManager::Options options;
        options.home = home();
        options.config = &config;
        if (!installer_alive) {
            options.platform.started_by_installer = true;
            options.platform.running_file = dir_ / staged[0];
        }
        asio::io_context io;
        AutoUpdateManager next(io.get_executor(), options);
        EXPECT_FALSE(next.take_install_notice());
        EXPECT_TRUE(fs::exists(dir_ / staged[0]));
        EXPECT_TRUE(fs::exists(v.health_pending));
        EXPECT_EQ(test::read_file(dir_ / "tovalin-r"), old_program);
        if (installer_alive) {
            // It rolls back by itself once the new version is gone, and the record goes with its check.
            ::kill(static_cast<pid_t>(read_pid(new_pid)), SIGKILL);
            ASSERT_TRUE(test::poll_until([&] { return !alive(script); }, std::chrono::seconds(60)));
            EXPECT_EQ(test::read_file(dir_ / "tovalin-r"), old_program);
            EXPECT_FALSE(fs::exists(v.health_pending));
            EXPECT_TRUE(run_files(dir_).empty());
        } else {
            // Confirmed later: the start after that gives it the name.
            test::write_file(updates / "started_ok", "2.0\n");
            AutoUpdateManager later(io.get_executor(), AutoUpdateManager::Options{.home = home(), .config = &config});
            EXPECT_FALSE(later.take_install_notice());
            EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("sleep 300"), std::string::npos);
            EXPECT_TRUE(run_files(dir_).empty());
            EXPECT_FALSE(fs::exists(v.health_pending));
            ::kill(static_cast<pid_t>(read_pid(new_pid)), SIGKILL);
        }
    }
}

// A record left by an earlier installer (the new version took the name first, the backup marked kept is
// the way back) is still finished: an unconfirmed version is replaced by the backup.
TEST_F(LinuxScriptFolder, ARecordOfAnEarlierInstallerIsStillFinished) {
    const auto updates = home() / "tovalin_r" / "updates";
    fs::create_directories(updates);
    config::ConfigManager config(home() / "user" / "config.json", config::ConfigResources::packaged());
    const auto backup = dir_ / "tovalin-r.backup.AbCd1234";
    test::write_file(backup, "old program");
    test::write_file(backup.string() + ".kept", "");
    test::write_file(dir_ / "tovalin-r", "new program");
    test::write_file(updates / "health_pending", "2.0\n" + (dir_ / "tovalin-r").string() + "\n" + backup.string() + "\n" +
                                                     file_identity(backup) + "\n" + file_identity(dir_ / "tovalin-r") + "\n");
    asio::io_context io;
    AutoUpdateManager next(io.get_executor(), AutoUpdateManager::Options{.home = home(), .config = &config});
    const auto notice = next.take_install_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->version, "2.0");
    EXPECT_TRUE(notice->interrupted);
    EXPECT_EQ(test::read_file(dir_ / "tovalin-r"), "old program");
    EXPECT_FALSE(fs::exists(backup.string() + ".kept"));
    EXPECT_FALSE(fs::exists(updates / "health_pending"));
}

// The new program proves what it is before it runs as the application: signed as 2.0 but telling 0.1.0,
// telling no version, failing its start check, or hanging in it, it is refused. The old program keeps
// its name and is started again, the user is told why (naming both versions), the version is no longer
// offered by itself, and its download stays for the user to look at (its cache record goes).
TEST_F(LinuxScriptFolder, ANewProgramThatIsNotWhatItWasSignedAsOrCannotStartIsRefused) {
    const auto updates = home() / "tovalin_r" / "updates";
    fs::create_directories(updates);
    config::ConfigManager config(home() / "user" / "config.json", config::ConfigResources::packaged());
    const std::string recorder = "echo \"new $*\" >> " + skill::shlex_quote(args_.string()) + "\n";
    struct Case {
        const char* name;
        std::string program;
        const char* cause;
        const char* told;
    };
    const Case cases[] = {
        {"signed as 2.0, telling 0.1.0", version_answer("0.1.0") + recorder, "mismatch", "0.1.0"},
        {"telling no version", "#!/bin/sh\n[ \"$*\" = --version ] && exit 0\n" + recorder, "no_version", ""},
        {"failing its start check",
         "#!/bin/sh\n[ \"$*\" = --version ] && echo 'Tovalin-R 2.0' && exit 0\n"
         "[ \"$*\" = --self-test ] && echo 'module QtQuick is not installed' >&2 && exit 1\n" +
             recorder,
         "self_test", ""},
        {"hanging in its start check", "#!/bin/sh\n[ \"$*\" = --version ] && echo 'Tovalin-R 2.0' && exit 0\n"
                                       "[ \"$*\" = --self-test ] && exec sleep 300\n" + recorder,
         "self_test", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(args_);
        for (const char* record : {"started_ok", "rolled_back", "skipped_version", "install_failed", "health_pending"})
            fs::remove(updates / record);
        program(dir_ / "tovalin-r", "old", false);
        offer(c.program);
        auto v = watched_values(dir_, updates, ScriptTiming{"0.05", 3, 10, "0", 200});
        v.timing.self_test_wait = "1";
        v.health_pending = updates / "health_pending";
        v.install_notice = updates / "install_failed";
        test::write_file(v.script_path, linux_update_script(v));
        const auto r = run({"bash", v.script_path.string()});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(test::poll_until([&] { return recorded().find("old --updated-rollback") != std::string::npos; },
                                     std::chrono::seconds(60)))
            << recorded();
        EXPECT_EQ(recorded().find("new --updated"), std::string::npos);
        EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("old"), std::string::npos);
        EXPECT_TRUE(fs::exists(dir_ / "p.tar.gz"));  // kept for the user
        EXPECT_FALSE(fs::exists(dir_ / "cache.json"));
        EXPECT_TRUE(run_files(dir_).empty());
        EXPECT_FALSE(fs::exists(v.health_pending));
        EXPECT_EQ(test::read_file(updates / "skipped_version"), "2.0\n");
        asio::io_context io;
        AutoUpdateManager next(io.get_executor(), AutoUpdateManager::Options{.home = home(), .config = &config});
        const auto notice = next.take_install_notice();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->version, "2.0");
        EXPECT_EQ(notice->cause, c.cause);
        EXPECT_EQ(notice->installed, c.told);
    }
}

// Files of `folder` (not below it) that are empty.
std::vector<std::string> empty_files(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file() && entry.file_size() == 0) found.push_back(entry.path().filename().string());
    return found;
}

// Records that cannot be written (a full disk; here a folder stands at their names) are never left
// empty or cut: a rollback whose notices cannot be written keeps the record of its check, and the next
// start tells the version that failed by name (and skips it for as long as it runs) all the same. A
// disk with no room at all stops the installation before anything is made, and leaves no empty file.
TEST_F(LinuxScriptFolder, RecordsThatCannotBeWrittenAreNeverLeftEmptyAndTheVersionIsStillNamed) {
    const auto updates = home() / "tovalin_r" / "updates";
    fs::create_directories(updates);
    config::ConfigManager config(home() / "user" / "config.json", config::ConfigResources::packaged());
    for (const char* blocked : {"rolled_back", "skipped_version"}) test::write_file(updates / blocked / "x", "");
    // It starts and ends without confirming.
    offer(version_answer("2.0") + "sleep 0.3\nexit 1\n");
    auto v = watched_values(dir_, updates, ScriptTiming{"0.05", 3, 10, "0", 200});
    v.health_pending = updates / "health_pending";
    v.install_notice = updates / "install_failed";
    test::write_file(v.script_path, linux_update_script(v));
    const auto r = run({"bash", v.script_path.string()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(test::poll_until([&] { return recorded().find("old --updated-rollback") != std::string::npos; },
                                 std::chrono::seconds(60)));
    EXPECT_NE(test::read_file(dir_ / "tovalin-r").find("old"), std::string::npos);
    EXPECT_TRUE(fs::exists(v.health_pending));
    EXPECT_EQ(empty_files(updates), std::vector<std::string>{});
    asio::io_context io;
    AutoUpdateManager next(io.get_executor(), AutoUpdateManager::Options{.home = home(), .config = &config});
    const auto notice = next.take_install_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->version, "2.0");
    EXPECT_TRUE(notice->interrupted);
    EXPECT_FALSE(next.take_install_notice());
    EXPECT_FALSE(fs::exists(v.health_pending));
    EXPECT_EQ(empty_files(updates), std::vector<std::string>{});

    // No room at all (writes fail as on a full disk): nothing is made, the old program starts again
    // (it says so by making a folder, which takes no room the limit counts).
    const auto started = home() / "old-started";
    test::write_file(dir_ / "tovalin-r", version_answer("0.1") + "mkdir " + skill::shlex_quote(started.string()) + "\n");
    fs::permissions(dir_ / "tovalin-r", fs::perms(0755));
    test::write_file(dir_ / "p.tar.gz", "pkg");
    test::write_file(dir_ / "cache.json", "{}");
    test::write_file(v.script_path, linux_update_script(v));
    const auto full = run({"bash", "-c", "trap '' XFSZ; ulimit -f 0; exec bash " + skill::shlex_quote(v.script_path.string())});
    EXPECT_EQ(full.exit_code, 1) << full.err;
    EXPECT_TRUE(test::poll_until([&] { return fs::exists(started); }, std::chrono::seconds(60)));
    EXPECT_TRUE(run_files(dir_).empty());
    EXPECT_EQ(empty_files(updates), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(v.health_pending));
}

// Every query of a program is bounded: a "--version" that prints 1 GB after its line is stopped by the
// file size limit at 4 KiB (its writer ends), and one that starts a daemon in a session of its own
// leaves nothing running once the query has ended. The decision is still read from the first line.
TEST_F(LinuxScriptFolder, AVersionQueryKeepsAtMost4KiBAndLeavesNothingRunning) {
    const std::string token = "301." + std::to_string(::getpid());
    const auto status = dir_ / "status";
    const auto tmp = home() / "tmp";
    fs::create_directories(tmp);
    // The program in the folder is not the running one, so it is asked.
    test::write_file(dir_ / "tovalin-r", "#!/bin/bash\nif [ \"$*\" = --version ]; then\n  setsid sleep " + token +
                                             " </dev/null >/dev/null 2>&1 &\n  echo 'Tovalin-R 0.1'\n  head -c 1073741824 /dev/zero\n"
                                             "  echo \"head=$?\" > " + skill::shlex_quote(status.string()) + "\n  exit 0\nfi\n");
    fs::permissions(dir_ / "tovalin-r", fs::perms(0755));
    program(dir_ / "ex" / "tovalin-r", "new", true, "2.0");
    auto v = watched_values(dir_, home(), ScriptTiming{"0.05", 3, 10, "0", 40});
    v.health_marker.clear();
    test::write_file(v.script_path, linux_update_script(v));
    skill::ProcessSpec spec;
    spec.argv = {"bash", v.script_path.string()};
    spec.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"TMPDIR", tmp.string()}};
    spec.timeout = std::chrono::seconds(90);
    const auto r = skill::run_process_sync(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(test::poll_until([&] { return recorded().find("new --updated") != std::string::npos; }));
    // head was ended by the file size limit (SIGXFSZ), not by the time-out.
    EXPECT_EQ(test::read_file(status), "head=" + std::to_string(128 + SIGXFSZ) + "\n");
    EXPECT_TRUE(test::poll_until([&] { return !process_with_argument_alive(token); }, std::chrono::seconds(60)));
    EXPECT_TRUE(fs::is_empty(tmp));
}

// A folder under /tmp that root and an ordinary account both reach, removed at the end.
class SharedRoot {
public:
    SharedRoot() {
        char base[] = "/tmp/tovalin-accounts-XXXXXX";
        if (::mkdtemp(base) == nullptr) throw std::runtime_error("mkdtemp");
        root_ = base;
        fs::permissions(root_, fs::perms(0755));
    }
    ~SharedRoot() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& path() const { return root_; }

private:
    fs::path root_;
};

constexpr uid_t kOtherAccount = 65534;

// The script run as the ordinary account, its own folder (records, package, extraction) its own.
skill::ProcessResult run_as_other(const fs::path& script) {
    return run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", script.string()});
}

// One account's installation into a folder it shares with others leaves a lock that every other account
// can take (even one made under umask 077), and the look before the application ends asks what the
// script needs: read access. A lock another account keeps unreadable stops the installation with that
// cause, in the script and in the look, and the program stays whole.
TEST(InstallScriptsAsAnotherAccount, ALockMadeByOneAccountNeverBlocksAnother) {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of another account needs root";
    if (run({"setpriv", "--version"}).exit_code != 0) GTEST_SKIP() << "no setpriv";
    SharedRoot root;
    const auto shared = root.path() / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    test::write_file(shared / "tovalin-r", version_answer("0.1") + "exit 0\n");
    fs::permissions(shared / "tovalin-r", fs::perms(0755));
    const auto lock = linux_install_lock_file(shared / "tovalin-r");
    // One installation, of `version`, from `own` (the account's home) as root or as the other account.
    const auto install = [&](const std::string& name, const std::string& version, bool as_other) {
        const auto own = root.path() / name;
        fs::create_directories(own / "ex");
        test::write_file(own / "ex" / "tovalin-r", version_answer(version) + "sleep 1\n");
        fs::permissions(own / "ex" / "tovalin-r", fs::perms(0755));
        test::write_file(own / "p.tar.gz", "pkg");
        LinuxScriptValues v{shared / "tovalin-r", own / "ex" / "tovalin-r", own / "ex", own / "p.tar.gz",
                            own / "cache.json", own / "update.sh", 0x7ffffff0, ScriptTiming{"0.05", 3, 10, "0", 40}};
        v.install_notice = own / "install_failed";
        v.version = version;
        test::write_file(v.script_path, linux_update_script(v));
        if (as_other) {
            EXPECT_EQ(run({"chown", "-R", "65534:65534", own.string()}).exit_code, 0);
            return std::pair{run_as_other(v.script_path), own};
        }
        // Root under the strictest umask: the lock it makes is still readable to the others.
        return std::pair{run({"bash", "-c", "umask 077; exec bash " + skill::shlex_quote(v.script_path.string())}), own};
    };
    // The look, as the other account (a child that gave up root): 0 no problem, 1 the unreadable lock.
    const auto look_as_other = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherAccount, kOtherAccount, kOtherAccount) != 0 ||
                ::setresuid(kOtherAccount, kOtherAccount, kOtherAccount) != 0)
                ::_exit(3);
            const auto problem = linux_install_folder_problem(shared / "tovalin-r");
            ::_exit(!problem ? 0 : *problem == kLockNotReadable ? 1 : 2);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    auto [first, first_home] = install("root-home", "2.0", false);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    struct stat st{};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0444, 0444u);
    EXPECT_EQ(look_as_other(), 0);
    auto [second, second_home] = install("other-home", "3.0", true);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_FALSE(fs::exists(second_home / "install_failed"));
    EXPECT_EQ(run({(shared / "tovalin-r").string(), "--version"}).out, "Tovalin-R 3.0\n");
    // And back: root installs over the other account's program and lock.
    auto [third, third_home] = install("root-home-2", "4.0", false);
    EXPECT_EQ(third.exit_code, 0) << third.err;
    EXPECT_EQ(run({(shared / "tovalin-r").string(), "--version"}).out, "Tovalin-R 4.0\n");

    // A lock root keeps to itself (an older installer's, made under umask 077).
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    EXPECT_EQ(look_as_other(), 1);
    const std::string before = test::read_file(shared / "tovalin-r");
    auto [refused, refused_home] = install("other-home-2", "5.0", true);
    EXPECT_FALSE(refused.timed_out);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_EQ(test::read_file(refused_home / "install_failed"), "5.0\nlock_access\n");
    EXPECT_EQ(test::read_file(shared / "tovalin-r"), before);
    EXPECT_TRUE(run_files(shared).empty());
}

// The clean-up removes only what is its own: staged copies and backups of this account that are not
// kept on purpose. Another account's (in a folder both may write, or a sticky one as root) and a
// backup marked as kept stay, whatever they hold.
TEST(InstallScriptsAsAnotherAccount, LeftoversOfAnotherAccountOrKeptOnPurposeStay) {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of another account needs root";
    SharedRoot root;
    for (const unsigned mode : {01777u, 0777u}) {
        SCOPED_TRACE(mode);
        const auto shared = root.path() / ("shared" + std::to_string(mode));
        const auto own = root.path() / ("own" + std::to_string(mode));
        fs::create_directories(shared);
        fs::create_directories(own / "ex");
        ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
        test::write_file(shared / "tovalin-r", version_answer("0.1") + "exit 0\n");
        fs::permissions(shared / "tovalin-r", fs::perms(0755));
        const std::string data = "the only copy of something\n";
        const std::vector<std::string> kept{"tovalin-r.backup.AAAAAAAA", "tovalin-r.new.BBBBBBBB", "tovalin-r.backup.KeptKept"};
        for (const auto& name : kept) test::write_file(shared / name, data);
        ASSERT_EQ(::chown((shared / kept[0]).c_str(), kOtherAccount, kOtherAccount), 0);
        ASSERT_EQ(::chown((shared / kept[1]).c_str(), kOtherAccount, kOtherAccount), 0);
        test::write_file(shared / (kept[2] + ".kept"), "");
        test::write_file(shared / "tovalin-r.new.MineMine", data);  // root's own leftover: removed
        test::write_file(own / "ex" / "tovalin-r", version_answer("2.0") + "sleep 1\n");
        fs::permissions(own / "ex" / "tovalin-r", fs::perms(0755));
        test::write_file(own / "p.tar.gz", "pkg");
        LinuxScriptValues v{shared / "tovalin-r", own / "ex" / "tovalin-r", own / "ex", own / "p.tar.gz",
                            own / "cache.json", own / "update.sh", 0x7ffffff0, ScriptTiming{"0.05", 3, 10, "0", 40}};
        v.version = "2.0";
        test::write_file(v.script_path, linux_update_script(v));
        const auto r = run({"bash", v.script_path.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        for (const auto& name : kept) EXPECT_EQ(test::read_file(shared / name), data) << name;
        EXPECT_FALSE(fs::exists(shared / "tovalin-r.new.MineMine"));
        EXPECT_EQ(run({(shared / "tovalin-r").string(), "--version"}).out, "Tovalin-R 2.0\n");
    }
}

// ---- install_update ----------------------------------------------------------------------------------

TEST_F(Install, LinuxTarIsSearchedCaseInsensitivelyAndTheScriptLaunchedWithACleanEnvironment) {
    environment_["SSL_CERT_FILE"] = "/mnt/old/cert.pem";
    environment_["CURL_CA_BUNDLE"] = "/mnt/old/ca";
    const auto pkg = updates() / "update_2.0.tar.gz";
    fs::create_directories(updates());
    make_tar(pkg, {"sub/dir/TOVALIN-R", "sub/readme"});
    auto& m = make(pkg);
    EXPECT_TRUE(install());
    EXPECT_EQ(completed_, 1);
    EXPECT_EQ(m.status(), UpdateStatus::INSTALLING);
    ASSERT_EQ(launched_.size(), 1u);
    const auto script = temp() / "update_2.0.sh";
    EXPECT_EQ(launched_[0].argv, (std::vector<std::string>{"bash", script.string()}));
    EXPECT_FALSE(launched_[0].env.contains("SSL_CERT_FILE"));
    EXPECT_FALSE(launched_[0].env.contains("CURL_CA_BUNDLE"));
    EXPECT_EQ(launched_[0].env.at("HOME"), "/h");
    const auto text = test::read_file(script);
    EXPECT_NE(text.find("NEW_EXE=" + (temp() / "extract_2.0" / "sub" / "dir" / "TOVALIN-R").string()), std::string::npos);
    EXPECT_NE(text.find("APP_PID=4242"), std::string::npos);
    EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(fs::exists(updates() / "cache.json"));  // the script removes it
}

// The ready card and the settings confirmation both lead here: the second request finds the first
// running (or already launched, the application about to end) and starts no second installer.
TEST_F(Install, ASecondInstallIsRefusedWhileOneRuns) {
    const auto pkg = updates() / "update_2.0.tar.gz";
    fs::create_directories(updates());
    make_tar(pkg, {"tovalin-r"});
    auto& m = make(pkg);
    auto first = asio::co_spawn(io_, m.install_update(), asio::use_future);
    auto second = asio::co_spawn(io_, m.install_update(), asio::use_future);
    io_.run();
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(second.get());
    EXPECT_EQ(launched_.size(), 1u);
    EXPECT_EQ(errors_, std::vector<std::string>{"An installation is already running"});
    EXPECT_TRUE(m.installing());
}

// The program's folder takes no new file (a system-wide installation), or another installation holds
// it: the window is told so while the application still runs, nothing is launched, and the download
// stays for another try.
TEST_F(Install, AProgramThatCannotBeReplacedNowIsFoundOutBeforeTheApplicationEnds) {
    fs::create_directories(updates());
    const auto pkg = updates() / "update_2.0.tar.gz";
    make_tar(pkg, {"tovalin-r"});
    test::write_file(platform_.executable, "old");
    const auto refused = [&](std::string_view why) {
        auto& m = make(pkg);
        errors_.clear();
        EXPECT_FALSE(install());
        EXPECT_EQ(errors_, std::vector<std::string>{"Install failed: " + std::string(why)});
        EXPECT_TRUE(launched_.empty());
        EXPECT_EQ(m.status(), UpdateStatus::ERROR);
        EXPECT_FALSE(m.installing());
        EXPECT_TRUE(m.cache());
        EXPECT_TRUE(fs::exists(pkg));
        EXPECT_FALSE(fs::exists(temp() / "extract_2.0"));
        EXPECT_EQ(test::read_file(platform_.executable), "old");
    };
    {
        SCOPED_TRACE("read-only folder");
        ReadOnlyFolder read_only(platform_.executable.parent_path());
        if (!read_only.effective()) GTEST_SKIP() << "no way to make a folder read-only here";
        refused(kFolderNotWritable);
    }
    {
        SCOPED_TRACE("another installation holds the folder");
        const int fd = ::open(linux_install_lock_file(platform_.executable).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        refused(kInstallAlreadyRunning);
        ::close(fd);
    }
    make(pkg);
    EXPECT_TRUE(install());
    EXPECT_EQ(launched_.size(), 1u);
}

// Another home may have put a newer program into the folder since this process started: before it
// ends, the application asks the program in the folder for its version and installs nothing over the
// same or a newer one (the download is of no use and goes), nor over a program that is not the running
// one and tells no version that can be read (it may be newer; the download stays). An older program
// is replaced, and the running program's own file is not asked at all.
TEST_F(Install, AVersionNotNewerThanTheProgramInTheFolderIsRefusedBeforeTheApplicationEnds) {
    timing_.version_wait = "0.5";
    fs::create_directories(updates());
    // The file the running application was started from, gone from the folder's name since.
    const auto running = home() / "running" / "tovalin-r";
    test::write_file(running, "running");
    const auto asked = home() / "asked";
    struct Case {
        const char* name;
        std::string program;
        std::optional<std::string> refusal;
        bool clears_download = false;
        bool is_running = false;
    };
    const std::string unreadable = version_unreadable_refusal(platform_.executable);
    const Case cases[] = {
        {"newer", version_answer("9.9.10"),
         "version 9.9.10 is already installed in the program's folder, and 9.9.9 is not newer; restart the "
         "application to run 9.9.10", true},
        {"the same", version_answer("9.9.9"),
         "version 9.9.9 is already installed in the program's folder, and 9.9.9 is not newer; restart the "
         "application to run 9.9.9", true},
        {"a nightly of a newer release", version_answer("10.0.0-nightly"),
         "version 10.0.0 is already installed in the program's folder, and 9.9.9 is not newer; restart the "
         "application to run 10.0.0", true},
        {"older", version_answer("0.1"), std::nullopt},
        {"no answer in time", "#!/bin/sh\nexec /bin/sleep 60\n", unreadable},
        {"not a program", "plain text", unreadable},
        {"the running program's own file",
         "#!/bin/sh\n: > " + skill::shlex_quote(asked.string()) + "\nexec /bin/sleep 60\n", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launched_.clear();
        errors_.clear();
        fs::remove(asked);
        fs::remove(platform_.executable);
        test::write_file(platform_.executable, c.program);
        fs::permissions(platform_.executable, fs::perms(0755));
        platform_.running_file = c.is_running ? platform_.executable : running;
        const auto pkg = updates() / "update_9.9.9.tar.gz";
        make_tar(pkg, {"tovalin-r"}, "9.9.9");
        auto& m = make(pkg, "9.9.9");
        const bool launched = install();
        if (c.refusal) {
            EXPECT_FALSE(launched);
            EXPECT_EQ(errors_, std::vector<std::string>{"Install failed: " + *c.refusal});
            EXPECT_TRUE(launched_.empty());
            EXPECT_EQ(m.status(), UpdateStatus::ERROR);
            EXPECT_EQ(!m.cache(), c.clears_download);
            EXPECT_EQ(!fs::exists(pkg), c.clears_download);
            EXPECT_FALSE(fs::exists(temp() / "extract_9.9.9"));
        } else {
            EXPECT_TRUE(launched);
            EXPECT_EQ(launched_.size(), 1u);
            EXPECT_TRUE(errors_.empty());
            const auto script = test::read_file(temp() / "update_9.9.9.sh");
            EXPECT_NE(script.find("RUNNING_ID=" + skill::shlex_quote(file_identity(platform_.running_file)) + "\n"),
                      std::string::npos);
        }
        EXPECT_FALSE(fs::exists(asked));
        EXPECT_EQ(test::read_file(platform_.executable), c.program);
    }
}

// Whatever stands at the lock's name is named, never waited on and never followed: the window is told
// while the application still runs, nothing is launched, the download stays, and once the name is
// cleared the installation goes ahead.
TEST_F(Install, WhatStandsAtTheLockNameIsNamedAndTheApplicationKeepsRunning) {
    fs::create_directories(updates());
    const auto pkg = updates() / "update_2.0.tar.gz";
    make_tar(pkg, {"tovalin-r"});
    test::write_file(platform_.executable, "old");
    const auto lock = linux_install_lock_file(platform_.executable);
    const auto outside = home() / "outside" / "target";
    const auto nowhere = home() / "nowhere";
    test::write_file(outside, "outside content\n");
    struct Case {
        const char* kind;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"link", [&] { fs::create_symlink(outside, lock); }},
        {"link", [&] { fs::create_symlink(nowhere, lock); }},
        {"folder", [&] { fs::create_directories(lock / "inside"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        c.plant();
        auto& m = make(pkg);
        errors_.clear();
        EXPECT_FALSE(install());
        EXPECT_EQ(errors_, std::vector<std::string>{"Install failed: " + lock.string() + " is a " + c.kind +
                                                    ", not the install lock"});
        EXPECT_TRUE(launched_.empty());
        EXPECT_EQ(m.status(), UpdateStatus::ERROR);
        EXPECT_FALSE(m.installing());
        EXPECT_TRUE(m.cache());
        EXPECT_EQ(test::read_file(outside), "outside content\n");
        EXPECT_FALSE(fs::exists(nowhere));
        fs::remove_all(lock);
    }
    make(pkg);
    EXPECT_TRUE(install());
    EXPECT_EQ(launched_.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
}

// In a shared folder with the sticky bit the kernel lets only the owner of the program's file or of
// the folder rename over the program: the look before the application ends asks the same, as an
// ordinary account (a child process that gave up root).
TEST(InstallFolder, AStickyFolderIsRefusedUnlessTheProgramOrTheFolderIsTheAccounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of another account needs root";
    char base[] = "/tmp/tovalin-sticky-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    const fs::path root(base);
    fs::permissions(root, fs::perms(0755));
    const auto dir = root / "shared";
    fs::create_directories(dir);
    const auto program = dir / "tovalin-r";
    test::write_file(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms(0755));
    constexpr uid_t kOther = 65534;
    // 0: no problem, 1: the sticky refusal, 2: another answer.
    const auto look_as_other = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) ::_exit(3);
            const auto problem = linux_install_folder_problem(program);
            ::_exit(!problem ? 0 : *problem == kStickyFolder ? 1 : 2);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    struct Case {
        const char* name;
        unsigned mode;
        uid_t folder_owner, program_owner;
        int expected;
    };
    for (const Case c : {Case{"sticky, both root's", 01777, 0, 0, 1}, Case{"sticky, the program the account's", 01777, 0, kOther, 0},
                         Case{"sticky, the folder the account's", 01777, kOther, 0, 0},
                         Case{"not sticky", 0777, 0, 0, 0}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(dir.c_str(), c.folder_owner, c.folder_owner), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(program.c_str(), c.program_owner, c.program_owner), 0);
        EXPECT_EQ(look_as_other(), c.expected);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

// The whole way through install_update with the real launcher: the script written from the packaged
// file runs detached, as after the application's end, against real files. A good version is installed
// and started; a crashing one is rolled back and told, by the version that runs next, as one that did
// not start.
TEST_F(Install, TheLaunchedScriptInstallsAGoodVersionAndRollsBackACrashingOne) {
    real_launcher_ = true;
    platform_.pid = 0x7ffffff0;  // the application has ended
    environment_["PATH"] = "/usr/bin:/bin";
    timing_ = ScriptTiming{"0.05", 3, 10, "0", 200, 20, 400};
    const auto args = home() / "args.txt";
    const auto marker = updates() / "started_ok";
    fs::create_directories(updates());
    for (const bool good : {true, false}) {
        SCOPED_TRACE(good ? "good" : "crashing");
        fs::remove(args);
        test::write_file(platform_.executable, "#!/bin/sh\necho \"old $*\" >> " + skill::shlex_quote(args.string()) + "\n");
        fs::permissions(platform_.executable, fs::perms(0755));
        const std::string body =
            good ? version_answer("2.0") + "echo \"good $*\" >> " + skill::shlex_quote(args.string()) + "\nsleep 0.2\necho 2.0 > " +
                       skill::shlex_quote(marker.string()) + "\nsleep 0.5\n"
                 : version_answer("2.0") + "echo \"crasher $*\" >> " + skill::shlex_quote(args.string()) + "\nsleep 0.3\nexit 139\n";
        const auto pkg = updates() / "update_2.0.tar.gz";
        make_tar_of(pkg, "app/tovalin-r", body);
        make(pkg);
        EXPECT_TRUE(install());
        const auto script = temp() / "update_2.0.sh";
        EXPECT_TRUE(test::poll_until([&] { return !fs::exists(script); }, std::chrono::seconds(60)));
        const auto text = test::read_file(platform_.executable);
        EXPECT_NE(text.find(good ? "good" : "old"), std::string::npos) << text;
        EXPECT_TRUE(run_files(platform_.executable.parent_path()).empty());
        EXPECT_FALSE(fs::exists(pkg));
        EXPECT_FALSE(fs::exists(updates() / "cache.json"));
        const auto expected = good ? std::string("good --updated") : std::string("old --updated-rollback");
        EXPECT_TRUE(test::poll_until([&] {
            return fs::exists(args) && test::read_file(args).find(expected) != std::string::npos;
        }));
        manager_.reset();
        AutoUpdateManager::Options options;
        options.home = home();
        options.config = config_.get();
        asio::io_context io;
        AutoUpdateManager next(io.get_executor(), options);
        const auto notice = next.take_install_notice();
        if (good) {
            EXPECT_FALSE(notice);
        } else {
            ASSERT_TRUE(notice);
            EXPECT_EQ(notice->version, "2.0");
            EXPECT_EQ(notice->cause, "");
            EXPECT_EQ(test::read_file(next.skipped_version_file()), "2.0\n");
        }
    }
}

// A path as mountinfo writes it (blanks and backslashes escaped).
std::string mount_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == ' ') out += "\\040";
        else if (c == '\\') out += "\\134";
        else out.push_back(c);
    }
    return out;
}

// A mountinfo line (the kernel's format) for a mount of `source` at `point`, on the device that `on`
// lies on.
std::string mount_line(int id, const fs::path& point, const std::string& type, const std::string& source,
                       const fs::path& on) {
    struct stat st{};
    EXPECT_EQ(::stat(on.c_str(), &st), 0) << on;
    const auto escape = mount_escape;
    return std::to_string(id) + " 1 " + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + " / " +
           escape(point.string()) + " ro,nosuid,nodev,relatime shared:" + std::to_string(id) + " - " + escape(type) + " " +
           escape(source) + " ro,user_id=0,group_id=0\n";
}

// The system's own mounts first, as a real table has them.
const std::string kSystemMounts =
    "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "28 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
    "garbage line\n";

// APPIMAGE and APPDIR are believed only when the running program lives in that AppImage's own mount:
// APPDIR a mount point (the last mount there) made from the file APPIMAGE names, with the program
// below it on its device. Anything else (a folder that merely holds the program, a link to it, the
// mount of another image, a mount hidden by a later one) leaves the running program's own file.
TEST(InstallFolder, AnAppImageIsBelievedOnlyFromItsOwnMount) {
    test::ScopedHome home;
    const auto base = home.path();
    const auto exe = base / "opt" / "tovalin-r";
    test::write_file(exe, "program");
    const auto other = base / "other" / "Editor.AppImage";
    test::write_file(other, "another program");
    const auto ours = base / "Apps" / "Tovalin R.AppImage";
    test::write_file(ours, "our image");
    const auto mount = base / "mnt" / ".mount_Tovalin R";
    const auto inside = mount / "usr" / "bin" / "tovalin-r";
    test::write_file(inside, "inside");
    fs::create_directories(base / "links");
    fs::create_symlink(exe.parent_path(), base / "links" / "opt");
    const auto own_mount = kSystemMounts + mount_line(40, mount, "fuse.Tovalin R.AppImage", ours.string(), inside);
    struct Case {
        const char* name;
        fs::path executable;
        std::map<std::string, std::string> env;
        std::string mountinfo;
        std::optional<fs::path> replaced;  // nullopt: refused
    };
    const std::vector<Case> cases = {
        {"no variables", exe, {}, own_mount, exe},
        {"APPDIR is the home that holds the program", exe, {{"APPIMAGE", other.string()}, {"APPDIR", base.string()}}, own_mount, exe},
        {"APPDIR is the program's own folder", exe, {{"APPIMAGE", other.string()}, {"APPDIR", exe.parent_path().string()}},
         own_mount, exe},
        {"APPDIR is a link to the program's folder", exe,
         {{"APPIMAGE", other.string()}, {"APPDIR", (base / "links" / "opt").string()}}, own_mount, exe},
        {"APPDIR is listed but the program is outside it", exe, {{"APPIMAGE", ours.string()}, {"APPDIR", mount.string()}},
         own_mount, exe},
        {"the mount is made from another image", inside, {{"APPIMAGE", other.string()}, {"APPDIR", mount.string()}},
         own_mount, inside},
        {"the mount is on another device", inside, {{"APPIMAGE", ours.string()}, {"APPDIR", mount.string()}},
         kSystemMounts + "40 1 0:99 / " + mount_escape(mount.string()) + " ro shared:40 - fuse.x " +
             mount_escape(ours.string()) + " ro\n",
         inside},
        {"a later mount hides the image's", inside, {{"APPIMAGE", ours.string()}, {"APPDIR", mount.string()}},
         own_mount + mount_line(41, mount, "tmpfs", "tmpfs", inside), inside},
        {"no mount table", inside, {{"APPIMAGE", ours.string()}, {"APPDIR", mount.string()}}, "", inside},
        {"its own image's mount", inside, {{"APPIMAGE", ours.string()}, {"APPDIR", mount.string()}}, own_mount, ours},
        {"its own image's mount, APPDIR named through a link", inside,
         {{"APPIMAGE", ours.string()}, {"APPDIR", (mount / "usr" / "..").string()}}, own_mount, ours},
        {"inside its mount with no APPIMAGE", inside, {{"APPDIR", mount.string()}}, own_mount, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.replaced) {
            EXPECT_THROW(linux_program_to_replace(c.executable, {}, c.env, c.mountinfo), std::runtime_error);
            continue;
        }
        EXPECT_EQ(linux_program_to_replace(c.executable, {}, c.env, c.mountinfo), *c.replaced);
    }
    const auto mounts = parse_mountinfo(own_mount);
    ASSERT_EQ(mounts.size(), 3u);  // the garbage line is left out
    EXPECT_EQ(mounts[2].mount_point, mount.string());
    EXPECT_EQ(mounts[2].source, ours.string());
    EXPECT_EQ(mounts[2].fs_type, "fuse.Tovalin R.AppImage");
}

// Through the installation: with APPIMAGE and APPDIR inherited from another program (APPDIR the home,
// the program's folder or a link to it), the program replaced is the running one, and the other file
// is neither asked, locked nor copied beside. This program's own AppImage is replaced when the mount
// table shows it runs from that image's mount; where it runs from a mount whose image is not named,
// the installation is refused.
TEST_F(Install, OnlyTheRunningProgramOrItsOwnAppImageIsReplaced) {
    const auto other = home() / "otherdir" / "Editor.AppImage";
    const auto ours = home() / "Apps" / "Tovalin-R.AppImage";
    const auto asked = home() / "asked";
    const std::string other_text = "#!/bin/sh\n: > " + skill::shlex_quote(asked.string()) + "\necho 'Editor 9.9.9'\n";
    test::write_file(other, other_text);
    fs::permissions(other, fs::perms(0755));
    test::write_file(ours, version_answer("1.0"));
    fs::permissions(ours, fs::perms(0755));
    const auto mount = home() / "mnt" / ".mount_Tovali";
    fs::create_directories(mount / "usr" / "bin");
    const auto running_in_mount = mount / "usr" / "bin" / "tovalin-r";
    test::write_file(running_in_mount, "inside");
    test::write_file(platform_.executable, version_answer("1.0"));
    fs::permissions(platform_.executable, fs::perms(0755));
    fs::create_directories(home() / "links");
    fs::create_symlink(platform_.executable.parent_path(), home() / "links" / "opt");
    platform_.mountinfo = home() / "mountinfo";
    test::write_file(platform_.mountinfo, kSystemMounts + mount_line(40, mount, "fuse.Tovalin-R.AppImage", ours.string(),
                                                                     running_in_mount));
    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        bool inside_mount;
        std::optional<fs::path> replaced;  // nullopt: refused
    };
    const Case cases[] = {
        {"APPIMAGE inherited from another program", {{"APPIMAGE", other.string()}}, false, platform_.executable},
        {"APPIMAGE and APPDIR of another program",
         {{"APPIMAGE", other.string()}, {"APPDIR", (home() / "mnt" / ".mount_Editor").string()}}, false,
         platform_.executable},
        {"APPDIR the home", {{"APPIMAGE", other.string()}, {"APPDIR", home().string()}}, false, platform_.executable},
        {"APPDIR the program's folder",
         {{"APPIMAGE", other.string()}, {"APPDIR", platform_.executable.parent_path().string()}}, false,
         platform_.executable},
        {"APPDIR a link to the program's folder",
         {{"APPIMAGE", other.string()}, {"APPDIR", (home() / "links" / "opt").string()}}, false, platform_.executable},
        {"this program's own AppImage", {{"APPIMAGE", ours.string()}, {"APPDIR", mount.string()}}, true, ours},
        {"inside a mount whose AppImage is not named", {{"APPDIR", mount.string()}}, true, std::nullopt},
    };
    fs::create_directories(updates());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launched_.clear();
        errors_.clear();
        auto saved_platform = platform_;
        auto saved_env = environment_;
        for (const auto& [k, v] : c.vars) environment_[k] = v;
        if (c.inside_mount) platform_.executable = running_in_mount;
        const auto pkg = updates() / "update_2.0.AppImage";
        test::write_file(pkg, version_answer("2.0"));
        make(pkg);
        const bool launched = install();
        platform_ = saved_platform;
        environment_ = saved_env;
        if (!c.replaced) {
            EXPECT_FALSE(launched);
            EXPECT_EQ(errors_, std::vector<std::string>{
                                   "Install failed: the program runs from inside an AppImage whose file is not known "
                                   "(APPIMAGE does not name one)"});
            continue;
        }
        ASSERT_TRUE(launched) << (errors_.empty() ? "" : errors_.front());
        const auto staged = temp() / "extract_2.0" / "update_2.0.AppImage";
        EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, fs::perms(0755));
        const auto text = test::read_file(temp() / "update_2.0.sh");
        EXPECT_NE(text.find("CURRENT_EXE=" + skill::shlex_quote(c.replaced->string()) + "\n"), std::string::npos);
        EXPECT_NE(text.find("NEW_EXE=" + staged.string()), std::string::npos);
        // Nothing is made beside a file that is not the one replaced.
        for (const auto& entry : fs::directory_iterator(other.parent_path()))
            EXPECT_EQ(entry.path(), other) << "made beside another program";
    }
    EXPECT_EQ(test::read_file(other), other_text);
    EXPECT_FALSE(fs::exists(asked));
}

// The window's queries of a program are bounded too: the program in the folder (not the running one)
// that prints 1 GB after its version and starts a daemon in a session of its own is read right, and the
// daemon ends with the query; so does one the new program starts from its start check.
TEST_F(Install, TheWindowsQueriesOfAProgramLeaveNothingRunning) {
    const std::string token = "302." + std::to_string(::getpid());
    const auto running = home() / "running";
    test::write_file(running, "the running program's own file, elsewhere");
    platform_.running_file = running;
    test::write_file(platform_.executable, "#!/bin/bash\nif [ \"$*\" = --version ]; then\n  setsid sleep " + token +
                                               " </dev/null >/dev/null 2>&1 &\n  echo 'Tovalin-R 1.0'\n"
                                               "  head -c 1073741824 /dev/zero\nfi\n");
    fs::permissions(platform_.executable, fs::perms(0755));
    fs::create_directories(updates());
    const auto pkg = updates() / "update_2.0.tar.gz";
    make_tar_of(pkg, "tovalin-r", "#!/bin/sh\n[ \"$*\" = --version ] && echo 'Tovalin-R 2.0' && exit 0\nsetsid sleep " +
                                      token + "1 </dev/null >/dev/null 2>&1 &\nexit 0\n");
    make(pkg);
    EXPECT_TRUE(install()) << (errors_.empty() ? "" : errors_.front());
    EXPECT_EQ(launched_.size(), 1u);
    EXPECT_TRUE(test::poll_until([&] { return !process_with_argument_alive(token); }, std::chrono::seconds(60)));
    EXPECT_TRUE(test::poll_until([&] { return !process_with_argument_alive(token + "1"); }, std::chrono::seconds(60)));
}

// Through the installation: a new program that is not the version it was signed as (signed as 2.0,
// telling 0.1.0) or fails its start check is refused while the application still runs, with a message
// that names both; its download is kept for the user to look at, and an automatic check no longer
// offers it.
TEST_F(Install, ANewProgramThatIsNotWhatItWasSignedAsIsRefusedBeforeTheApplicationEnds) {
    test::write_file(platform_.executable, version_answer("1.0"));
    fs::permissions(platform_.executable, fs::perms(0755));
    fs::create_directories(updates());
    struct Case {
        const char* name;
        std::string program;
        std::string error;
    };
    const Case cases[] = {
        {"telling 0.1.0", version_answer("0.1.0"),
         "the new program in the package says it is version 0.1.0, but the package is signed as version 2.0"},
        {"failing its start check", "#!/bin/sh\n[ \"$*\" = --version ] && echo 'Tovalin-R 2.0'\nexit 1\n",
         "the new program in the package (version 2.0) did not pass its start check"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        launched_.clear();
        fs::remove(updates() / "skipped_version");
        const auto pkg = updates() / "update_2.0.AppImage";
        test::write_file(pkg, c.program);
        make(pkg);
        EXPECT_FALSE(install());
        EXPECT_TRUE(launched_.empty());
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0], "Install failed: " + c.error + "; the download is kept at " + pkg.string());
        EXPECT_TRUE(fs::exists(pkg));
        EXPECT_FALSE(fs::exists(updates() / "cache.json"));
        EXPECT_EQ(test::read_file(updates() / "skipped_version"), "2.0\n");
        EXPECT_EQ(manager_->status(), UpdateStatus::ERROR);
    }
}

// The name the program was started by is kept only when it names the running program's own file.
TEST(InstallFolder, TheProgramIsNamedAsItWasStartedOnlyWhenThatNameIsItsOwn) {
    test::ScopedHome home;
    const auto exe = home.path() / "opt" / "tovalin-r";
    test::write_file(exe, "program");
    const auto link = home.path() / "bin" / "tovalin-r";
    fs::create_directories(link.parent_path());
    fs::create_symlink(exe, link);
    const auto other = home.path() / "other" / "tovalin-r";
    test::write_file(other, "another program");
    const std::map<std::string, std::string> env;
    EXPECT_EQ(linux_program_to_replace(exe, link, env, kSystemMounts), link);
    EXPECT_EQ(linux_program_to_replace(exe, other, env, kSystemMounts), exe);
    EXPECT_EQ(linux_program_to_replace(exe, home.path() / "missing", env, kSystemMounts), exe);
    EXPECT_EQ(linux_program_to_replace(exe, {}, env, kSystemMounts), exe);
    EXPECT_THROW(linux_program_to_replace({}, link, env, kSystemMounts), std::runtime_error);
    EXPECT_EQ(file_identity(link), file_identity(exe));
    EXPECT_NE(file_identity(other), file_identity(exe));
    EXPECT_EQ(file_identity(home.path() / "missing"), "");
}

TEST_F(Install, LinuxDistributionPackagesGoToTheGraphicalHelperAsArgumentLists) {
    const auto stubs = home() / "stubs";
    for (const char* helper : {"kdesudo", "gksudo"}) {
        test::write_file(stubs / helper, "#!/bin/sh\n");
        fs::permissions(stubs / helper, fs::perms(0755));
    }
    struct Case {
        const char* ending;
        std::string path;
        std::vector<std::string> tail;
        const char* helper;
    };
    const Case cases[] = {
        {".deb", stubs.string(), {"dpkg", "-i"}, "kdesudo"},
        {".rpm", stubs.string(), {"rpm", "-Uvh"}, "kdesudo"},
        {".deb", "/nonexistent", {"dpkg", "-i"}, "pkexec"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ending) + " " + c.helper);
        launched_.clear();
        environment_["PATH"] = c.path;
        fs::create_directories(updates());
        const auto pkg = updates() / (std::string("update_2.0") + c.ending);
        test::write_file(pkg, "package");
        auto& m = make(pkg);
        test::LogCapture logs;
        EXPECT_TRUE(install());
        ASSERT_EQ(launched_.size(), 1u);
        std::vector<std::string> want{c.helper};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        want.push_back(pkg.string());
        EXPECT_EQ(launched_[0].argv, want);
        EXPECT_TRUE(fs::exists(pkg));  // nothing removes the cache after a distribution package
        EXPECT_TRUE(m.cache().has_value());
        EXPECT_EQ(logs.contains("[AutoUpdate] No graphical privilege helper found, falling back to pkexec"),
                  std::string(c.helper) == "pkexec");
    }
}

TEST_F(Install, FailuresAreReportedAndClearTheCacheOnlyForUnusablePackages) {
    struct Case {
        const char* name;
        std::string system;
        std::string file;
        std::vector<std::string> zip_members;
        std::string error;
        bool cache_cleared;
    };
    const Case cases[] = {
        {"plain gz", "linux", "update_2.0.gz", {}, "Install failed: Unsupported format: .gz", false},
        {"tar without program", "linux", "update_2.0.tar.gz", {}, "Install failed: Executable not found in update package", false},
        {"zip without bundle", "darwin", "update_2.0.zip", {"x/readme.txt"}, "Install failed: No valid .app bundle found in extracted package", true},
        {"no zip at all", "darwin", "update_2.0.pkg", {}, "", true},
        {"windows unknown", "windows", "update_2.0.txt", {}, "Install failed: Unsupported format: .txt", false},
        {"unsupported system", "plan9", "update_2.0.tar.gz", {}, "Install failed: Unsupported: plan9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        launched_.clear();
        platform_.system = c.system;
        platform_.executable = home() / "Apps" / "Old.app" / "Contents" / "MacOS" / "prog";
        fs::create_directories(platform_.executable.parent_path());
        fs::create_directories(updates());
        const auto pkg = updates() / c.file;
        if (!c.zip_members.empty()) make_zip(pkg, c.zip_members);
        else if (c.file.ends_with(".gz")) make_tar(pkg, {"docs/readme"});  // a real archive, badly named
        else test::write_file(pkg, "not an archive");
        auto& m = make(pkg);
        EXPECT_FALSE(install());
        EXPECT_EQ(m.status(), UpdateStatus::ERROR);
        ASSERT_EQ(errors_.size(), 1u);
        if (!c.error.empty()) EXPECT_EQ(errors_[0], c.error);
        else EXPECT_EQ(errors_[0], "Install failed: Cannot extract update package: " + pkg.string());
        EXPECT_EQ(m.cache().has_value(), !c.cache_cleared);
        EXPECT_TRUE(launched_.empty());
        EXPECT_FALSE(fs::exists(temp() / "extract_2.0"));
    }
}

TEST_F(Install, APackageChangedAfterItsDownloadIsRefused) {
    fs::create_directories(updates());
    const auto pkg = updates() / "update_2.0.tar.gz";
    make_tar(pkg, {"TOVALIN-R"});
    auto& m = make(pkg);
    make_tar(pkg, {"TOVALIN-R", "extra"});  // changed on disk
    EXPECT_FALSE(install());
    EXPECT_EQ(errors_, (std::vector<std::string>{"Install failed: Verification failed"}));
    EXPECT_FALSE(m.cache().has_value());
    EXPECT_TRUE(launched_.empty());
    EXPECT_FALSE(fs::exists(temp() / "extract_2.0"));

    // Nothing cached: nothing to install.
    errors_.clear();
    EXPECT_FALSE(install());
    EXPECT_EQ(errors_, (std::vector<std::string>{"No update to install"}));
}

// ---- macOS through an injected platform -------------------------------------------------------------------

TEST_F(Install, MacFindsTheBundleInSearchOrderAfterRemovingMACOSX) {
    platform_.system = "darwin";
    platform_.executable = home() / "Apps" / "Old.app" / "Contents" / "MacOS" / "prog";
    fs::create_directories(platform_.executable.parent_path());
    fs::create_directories(updates());
    const auto pkg = updates() / "update_2.0.zip";
    make_zip(pkg, {"__MACOSX/Fake.app/Contents/MacOS/prog", "z/Deep.app/Contents/MacOS/prog", "B.app/Contents/MacOS/prog",
                   "Half.app/Contents/readme"});
    auto& m = make(pkg);
    EXPECT_TRUE(install());
    ASSERT_EQ(launched_.size(), 1u);
    EXPECT_EQ(launched_[0].argv, (std::vector<std::string>{"bash", (temp() / "update_2.0.sh").string()}));
    const auto extract = temp() / "extract_2.0";
    EXPECT_FALSE(fs::exists(extract / "__MACOSX"));
    const auto text = test::read_file(temp() / "update_2.0.sh");
    EXPECT_NE(text.find("NEW_APP=" + (extract / "B.app").string() + "\n"), std::string::npos);
    EXPECT_NE(text.find("CURRENT_APP=" + (home() / "Apps" / "Old.app").string() + "\n"), std::string::npos);
    EXPECT_NE(text.find("BACKUP_APP=" + (home() / "Apps" / "Old.backup_bundle").string() + "\n"), std::string::npos);
    EXPECT_TRUE((fs::status(extract / "B.app" / "Contents" / "MacOS" / "prog").permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    EXPECT_TRUE(m.cache().has_value());

    // With only the nested bundle, that one is found.
    EXPECT_EQ(find_macos_app_bundle(extract).value(), extract / "B.app");
    fs::remove_all(extract / "B.app");
    EXPECT_EQ(find_macos_app_bundle(extract).value(), extract / "z" / "Deep.app");
}

TEST_F(Install, MacDiskImageIsOpenedAndATranslocatedBundleKeepsTheCache) {
    platform_.system = "darwin";
    platform_.executable = home() / "Apps" / "Old.app" / "Contents" / "MacOS" / "prog";
    fs::create_directories(platform_.executable.parent_path());
    fs::create_directories(updates());
    const auto dmg = updates() / "update_2.0.dmg";
    test::write_file(dmg, "disk image");
    auto& m = make(dmg);
    EXPECT_TRUE(install());
    ASSERT_EQ(launched_.size(), 1u);
    EXPECT_EQ(launched_[0].argv, (std::vector<std::string>{"open", dmg.string()}));
    EXPECT_TRUE(m.cache().has_value());

    launched_.clear();
    platform_.executable = home() / "AppTranslocation" / "X" / "d" / "Old.app" / "Contents" / "MacOS" / "prog";
    fs::create_directories(platform_.executable.parent_path());
    const auto zip = updates() / "update_2.0.zip";
    make_zip(zip, {"New.app/Contents/MacOS/prog"});
    auto& again = make(zip);
    EXPECT_FALSE(install());
    ASSERT_FALSE(errors_.empty());
    EXPECT_NE(errors_.back().find("App Translocation"), std::string::npos);
    EXPECT_TRUE(again.cache().has_value());
    EXPECT_TRUE(launched_.empty());
}

// ---- Windows through an injected platform ------------------------------------------------------------------

TEST_F(Install, WindowsArchiveExeAndMsiLaunchWithTheirFlags) {
    platform_.system = "windows";
    platform_.executable = home() / "App" / "Tovalin-R.exe";
    fs::create_directories(updates());
    const auto zip = updates() / "update_2.0.zip";
    make_zip(zip, {"zeta/Tovalin-R.exe", "alpha/Tovalin-R.exe"});
    make(zip);
    EXPECT_TRUE(install());
    ASSERT_EQ(launched_.size(), 1u);
    const auto bat = temp() / "update_2.0.bat";
    EXPECT_EQ(launched_[0].argv, (std::vector<std::string>{"cmd", "/c", bat.string()}));
    EXPECT_EQ(launched_[0].windows_flags, kCreateNoWindow);
    EXPECT_NE(test::read_file(bat).find("set \"NEW_APP_DIR=" + (temp() / "extract_2.0" / "alpha").string() + "\"\r\n"),
              std::string::npos);

    launched_.clear();
    const auto exe = updates() / "update_2.0.exe";
    test::write_file(exe, "MZ");
    make(exe);
    EXPECT_TRUE(install());
    ASSERT_EQ(launched_.size(), 1u);
    EXPECT_EQ(launched_[0].windows_flags, kDetachedProcess | kCreateNoWindow);
    EXPECT_FALSE(fs::exists(exe));
    EXPECT_TRUE(fs::exists(temp() / "new_2.0.exe"));

    launched_.clear();
    const auto msi = updates() / "update_2.0.msi";
    test::write_file(msi, "msi");
    int checked = 0;
    platform_.authenticode_check = [&](const fs::path&) { return ++checked > 1; };
    auto& refused = make(msi);
    EXPECT_FALSE(install());  // the first check fails: nothing is launched
    EXPECT_TRUE(launched_.empty());
    EXPECT_EQ(refused.status(), UpdateStatus::ERROR);
    make(msi);
    EXPECT_TRUE(install());
    ASSERT_EQ(launched_.size(), 1u);
    EXPECT_EQ(launched_[0].argv, (std::vector<std::string>{"msiexec", "/i", msi.string(), "/quiet"}));
    EXPECT_EQ(launched_[0].windows_flags, kCreateNoWindow);
}

TEST_F(Install, WindowsRefusesAPathThatCmdWouldInterpret) {
    platform_.system = "windows";
    platform_.executable = home() / "A%USERNAME%pp" / "Tovalin-R.exe";
    fs::create_directories(updates());
    const auto exe = updates() / "update_2.0.exe";
    test::write_file(exe, "MZ");
    auto& m = make(exe);
    EXPECT_FALSE(install());
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_TRUE(errors_[0].starts_with("Install failed: Unsafe character in installer path"));
    EXPECT_TRUE(fs::exists(exe));  // not moved out of the cache
    EXPECT_TRUE(m.cache().has_value());
    EXPECT_TRUE(launched_.empty());
}

}  // namespace
}  // namespace tovalin::gui

namespace tovalin::gui {
namespace {

// ---- the macOS script, run under bash with stub system programs ------------------------------------------

class MacScriptRun : public test::TempHome {
public:
    void SetUp() override {
        dir_ = home() / "Apps $x 'q'";
        temp_ = home() / "temp";
        stubs_ = home() / "stubs";
        calls_ = home() / "calls.txt";
        bundle(dir_ / "Old.app", "old");
        bundle(temp_ / "ex" / "New.app", "new");
        test::write_file(temp_ / "p.zip", "pkg");
        test::write_file(temp_ / "cache.json", "{}");
        const auto log = skill::shlex_quote(calls_.string());
        stub("xattr", "echo \"xattr $*\" >> " + log);
        stub("open", "echo \"open $* FOO=${FOO:-unset}\" >> " + log);
        stub("pgrep", "[ -f " + skill::shlex_quote((home() / "running").string()) + " ]");
        stub("codesign",
             "case \"$1\" in --verify) [ ! -f " + skill::shlex_quote((home() / "badsig").string()) +
                 " ];; *) echo TeamIdentifier=TEAM1 >&2;; esac");
        stub("PlistBuddy", "echo prog");
    }
    void bundle(const fs::path& app, const std::string& marker) {
        test::write_file(app / "Contents" / "MacOS" / "prog", "#!/bin/sh\n# " + marker + "\n");
        test::write_file(app / "Contents" / "Info.plist", "<plist/>");
    }
    void stub(const std::string& name, const std::string& body) {
        test::write_file(stubs_ / name, "#!/bin/sh\n" + body + "\n");
        fs::permissions(stubs_ / name, fs::perms(0755));
    }
    skill::ProcessResult run_script(long pid, int exit_polls = 20) {
        MacScriptValues v{dir_ / "Old.app", dir_ / "Old.backup_bundle", temp_ / "ex" / "New.app", temp_ / "ex",
                          temp_ / "p.zip", temp_ / "cache.json", temp_ / "update_2.0.sh", temp_ / "update_2.0.log", pid,
                          ScriptTiming{"0.02", exit_polls, 5, "0"}, (stubs_ / "PlistBuddy").string()};
        test::write_file(v.script_path, macos_update_script(v));
        skill::ProcessSpec spec;
        spec.argv = {"bash", v.script_path.string()};
        spec.env = std::map<std::string, std::string>{{"PATH", stubs_.string() + ":/usr/bin:/bin"},
                                                      {"HOME", home().string()}, {"FOO", "leak"}};
        spec.timeout = std::chrono::seconds(20);
        return skill::run_process_sync(spec);
    }
    std::string log() const { return fs::exists(temp_ / "update_2.0.log") ? test::read_file(temp_ / "update_2.0.log") : ""; }
    std::string calls() const { return fs::exists(calls_) ? test::read_file(calls_) : ""; }
    std::string installed() const { return test::read_file(dir_ / "Old.app" / "Contents" / "MacOS" / "prog"); }

    fs::path dir_, temp_, stubs_, calls_;
};

TEST_F(MacScriptRun, ForcesTheOldAppToEndSwapsAndRelaunchesCleanly) {
    test::write_file(home() / "running", "");
    const long pid = detached_sleep("30");
    const auto r = run_script(pid, 3);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_EQ(r.exit_code, 0) << log();
    const auto text = log();
    EXPECT_NE(text.find("[AutoUpdate] Timeout waiting for app process to exit, force killing app pid"), std::string::npos);
    EXPECT_NE(text.find("[AutoUpdate] Update finished successfully"), std::string::npos);
    EXPECT_NE(installed().find("new"), std::string::npos);
    EXPECT_NE(calls().find("open -n " + (dir_ / "Old.app").string() + " FOO=unset"), std::string::npos);
    EXPECT_NE(calls().find("xattr -rd com.apple.quarantine"), std::string::npos);
    for (const auto& gone : {dir_ / "Old.backup_bundle", temp_ / "ex", temp_ / "p.zip", temp_ / "cache.json",
                             temp_ / "update_2.0.sh"})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_TRUE(fs::exists(temp_ / "update_2.0.log"));
}

TEST_F(MacScriptRun, ANewAppThatNeverAppearsIsRolledBackAndABadSignatureSwapsNothing) {
    {
        const auto r = run_script(0x7ffffff0);  // pgrep finds nothing
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(log().find("Timed out waiting for relaunched app process"), std::string::npos);
        EXPECT_NE(log().find("Rollback complete"), std::string::npos);
        EXPECT_NE(installed().find("old"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir_ / "Old.backup_bundle"));
        EXPECT_FALSE(fs::exists(temp_ / "p.zip"));
    }
    fs::remove(temp_ / "update_2.0.log");
    fs::remove(calls_);
    bundle(temp_ / "ex" / "New.app", "new");
    test::write_file(home() / "badsig", "");
    test::write_file(home() / "running", "");
    const auto r = run_script(0x7ffffff0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(log().find("New app bundle signature invalid"), std::string::npos);
    EXPECT_NE(installed().find("old"), std::string::npos);
    EXPECT_EQ(calls().find("open"), std::string::npos);   // nothing restarted: the old app was never moved
    EXPECT_EQ(calls().find("xattr"), std::string::npos);  // quarantine stays on the refused bundle
}

TEST(DetachedLauncher, StartsTheInstallerInASessionOfItsOwn) {
    test::ScopedHome home;
    const auto out = home.path() / "out.txt";
    LaunchRequest request;
    request.argv = {"/bin/sh", "-c", "echo $$ $(ps -o sid= -p $$) > " + skill::shlex_quote((out.string() + ".tmp")) +
                                          " && mv " + skill::shlex_quote(out.string() + ".tmp") + " " +
                                          skill::shlex_quote(out.string())};
    request.env = {{"PATH", "/usr/bin:/bin"}};
    default_detached_launcher()(request);
    for (int i = 0; i < 500 && !fs::exists(out); ++i) run({"sleep", "0.01"});
    ASSERT_TRUE(fs::exists(out));
    std::istringstream words(test::read_file(out));
    long pid = 0, sid = 0;
    words >> pid >> sid;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pid, sid);
}

}  // namespace
}  // namespace tovalin::gui
