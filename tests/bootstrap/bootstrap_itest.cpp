// The start-up sequence against a temporary home: real config files, a real SQLite file, the shipped
// uv stand-in run as a child process.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "bootstrap.h"
#include "middleware/config/config_manager.h"
#include "middleware/storage/database.h"
#include "middleware/storage/sqlite_db.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace fs = std::filesystem;
using namespace tovalin;
using namespace tovalin::test;

namespace {

// Counts matches that do not overlap, because each search resumes behind the last hit. The text to
// look for must not be empty, or the position would not move and the loop would not end.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

// Returns what the shell command writes to standard output. Standard error is not captured and the
// exit status is dropped, so a command that could not be started looks the same as one that
// printed nothing.
std::string run_command(const std::string& cmd) {
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    // Longer lines arrive in pieces of up to 255 characters and are joined again in out.
    char buf[256];
    while (pipe && fgets(buf, sizeof buf, pipe)) out += buf;
    if (pipe) pclose(pipe);
    return out;
}

class BootstrapTest : public TempHome {
protected:
    void SetUp() override {
        // The gateway is the IM subsystem's; here a starter that only records its call.
        app::set_gateway_starter([this] { ++gateway_starts; });
        // getenv points into the environment, which the call changes, so the value is copied into
        // a string first.
        set_env("PATH", std::string(std::getenv("PATH")));
    }
    // These settings live outside the fixture and would carry over into the next test. The starter
    // also holds this, so it has to be replaced before the fixture is destroyed. The base class
    // comes last.
    void TearDown() override {
        app::reset_bootstrap_for_tests();
        app::set_bootstrap_environment({});
        app::set_gateway_starter({});
        TempHome::TearDown();
    }
    fs::path config_file() const { return config::g_config.user_config_path(); }

    int gateway_starts = 0;
};

TEST_F(BootstrapTest, FreshHomeGetsConfigFoldersTablesAndTheSummaryInOrder) {
    LogCapture logs;
    auto& manager = app::bootstrap_sync(/*background_skill_sync=*/true);
    // The skills are copied on another thread; without the join the checks on files and log lines
    // below would race with it.
    app::join_background_skill_sync();
    ASSERT_TRUE(manager.is_loaded());

    const auto user = utils::json_parse(read_file(config_file()));
    ASSERT_TRUE(user);
    EXPECT_EQ((*user)["gateway"]["enabled"], true);
    EXPECT_TRUE(user->contains("version"));
    for (const auto& dir : {manager.get_workspace_dir(), manager.get_skills_path(), manager.get_db_dir(),
                            manager.get_logs_dir()})
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
    // The data folder and the history are their owner's only.
    EXPECT_EQ(fs::status(manager.get_data_dir()).permissions(), fs::perms::owner_all);
    // Masking with perms::all drops everything outside the permission bits, leaving read and write
    // for the owner and nothing for anyone else.
    EXPECT_EQ(fs::status(manager.get_db_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The database file is opened separately and asked for the skills table, so this shows what
    // the start left on disk.
    storage::Connection conn = storage::open_database_connection(manager.get_db_path());
    auto stmt = conn.prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='skills'");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_int(0), 1);

    // The summary keeps its order.
    const char* order[] = {"config dir ready", "config file ready", "config migrated", "detected changes: 1",
                           "db version:", "workspace dir ready", "db path ready", "db url:", "skills dir ready",
                           "logs dir ready", "all singletons initialized: OK", "config validation: OK",
                           "all phases completed successfully"};
    std::vector<std::string> texts;
    for (const auto& l : logs.lines()) texts.push_back(l.text);
    // The position moves forward but stays on a line that matched, so one log line may satisfy two
    // neighbouring entries, while an entry logged too early is not found.
    std::size_t at = 0;
    for (const char* want : order) {
        SCOPED_TRACE(want);
        while (at < texts.size() && texts[at].find(want) == std::string::npos) ++at;
        // Reaching the end means the wanted text did not come after the previous one; the trace
        // above names which text it was.
        ASSERT_LT(at, texts.size());
    }
    EXPECT_EQ(gateway_starts, 1);
    EXPECT_TRUE(logs.contains("[bootstrap] uv found (bundled): "));
    // The background synchronisation put the shipped skills into the user's skills folder.
    EXPECT_TRUE(logs.contains("[bootstrap] background skill sync completed successfully"));
    for (const char* name : {"docx", "pdf", "skill-creator", "web-search", "xlsx"})
        EXPECT_TRUE(fs::is_regular_file(manager.get_skills_path() / name / "SKILL.md")) << name;

    // A second start in one process: the user file is already merged, and the skill sync runs once.
    const std::string before = read_file(config_file());
    // Messages of the first start must go, or "config migrated" would still be found below.
    logs.clear();
    app::bootstrap_sync(true);
    // The whole text is compared, so even a rewrite that only changed the formatting would fail.
    EXPECT_EQ(read_file(config_file()), before);
    EXPECT_FALSE(logs.contains("[bootstrap] config migrated"));
    EXPECT_TRUE(logs.contains("[bootstrap] phase 7: skill sync already running/skipped"));
}

TEST_F(BootstrapTest, DeferredSkillSyncWaitsForItsStartAndRunsOnce) {
    LogCapture logs;
    // The deferral must be set before the start, because phase 7 otherwise launches the
    // synchronisation itself.
    app::defer_skill_sync();
    auto& manager = app::bootstrap_sync(/*background_skill_sync=*/true);
    // The scheduling message appears even when the work is held back, so it does not prove that a
    // thread is running.
    EXPECT_TRUE(logs.contains("[bootstrap] phase 7: scheduling skill sync in background thread..."));
    EXPECT_TRUE(logs.contains("[bootstrap] all phases completed successfully"));
    // Held back: nothing runs until the window's first frame starts it. A first run waits for it
    // meanwhile, up to its limit.
    app::join_background_skill_sync();
    // The join has returned although no synchronisation took place: with a deferral pending there
    // is no thread to wait for.
    EXPECT_FALSE(logs.contains("[bootstrap] background skill sync completed successfully"));
    EXPECT_FALSE(fs::exists(manager.get_skills_path() / "pdf" / "SKILL.md"));
    EXPECT_TRUE(app::skill_sync_pending());
    // The wait gives up after 50 ms with false. It does not start the held-back work, which is why
    // the skills are still missing at this point.
    EXPECT_FALSE(run_async(app::wait_for_skill_sync(std::chrono::milliseconds(50))));
    EXPECT_TRUE(logs.contains("[bootstrap] skill sync still running after 50 ms; the run goes on without waiting"));

    app::start_deferred_skill_sync();
    app::start_deferred_skill_sync();  // a second call does nothing
    // The run that waited finds the skills in place, without anyone joining the thread.
    EXPECT_TRUE(run_async(app::wait_for_skill_sync(std::chrono::seconds(120))));
    // Checked before the join below, so it is the wait alone that makes the files available.
    EXPECT_TRUE(fs::is_regular_file(manager.get_skills_path() / "pdf" / "SKILL.md"));
    EXPECT_FALSE(app::skill_sync_pending());
    // Joining before the log is read makes sure that the thread's last messages are in it.
    app::join_background_skill_sync();
    EXPECT_TRUE(logs.contains("[bootstrap] background skill sync completed successfully"));
    std::size_t completed = 0;
    // Each matching line adds one. A total of one shows that the second start call did not copy
    // the skills again.
    for (const auto& l : logs.lines()) completed += l.text.find("background skill sync completed") != std::string::npos;
    EXPECT_EQ(completed, 1u);

    // A start without a deferral pending changes nothing; a run waits for nothing.
    logs.clear();
    app::start_deferred_skill_sync();
    app::join_background_skill_sync();
    EXPECT_FALSE(logs.contains("background skill sync"));
    // Nothing is pending, so the wait succeeds at once even with a limit of zero.
    EXPECT_TRUE(run_async(app::wait_for_skill_sync(std::chrono::milliseconds(0))));
    EXPECT_FALSE(logs.contains("waiting for the skill sync"));
}

TEST_F(BootstrapTest, DeferredGatewayStartWaitsForItsStartAndRunsOnce) {
    app::defer_gateway_start();
    app::bootstrap_sync();
    // The start has gone through all its phases by now, so a count of zero shows that the gateway
    // was held back and not merely late.
    EXPECT_EQ(gateway_starts, 0);
    app::start_deferred_gateway();
    app::start_deferred_gateway();  // a second call does nothing
    EXPECT_EQ(gateway_starts, 1);

    // Held back and failing: still only the warning, when it runs.
    app::reset_bootstrap_for_tests();
    // This replaces the counting starter, so gateway_starts no longer changes in the rest of the
    // test.
    app::set_gateway_starter([] { throw std::runtime_error("port 8765 in use"); });
    LogCapture logs;
    app::defer_gateway_start();
    EXPECT_NO_THROW(app::bootstrap_sync());
    // With the start deferred, the starter has not run yet and there is no failure to report.
    EXPECT_FALSE(logs.contains("[bootstrap] Gateway 启动失败"));
    // The exception must not reach this caller either, as it is no longer inside the start-up
    // sequence that catches it in the direct case.
    EXPECT_NO_THROW(app::start_deferred_gateway());
    EXPECT_TRUE(logs.contains("[bootstrap] Gateway 启动失败（可能未配置）: port 8765 in use", spdlog::level::warn));
}

TEST_F(BootstrapTest, BrokenUserFileIsLeftUntouchedAndEndsTheStart) {
    // The doubled comma makes this invalid JSON, so loading has to fail.
    const std::string broken = "{\"llm\": {\"active_profile\": \"x\",,}\n";
    write_file(config_file(), broken);
    // The critical message goes to standard error, not to the log, so the capture must begin
    // before the start and be read after the throw.
    testing::internal::CaptureStderr();
    EXPECT_THROW(app::bootstrap_sync(), config::ConfigLoadError);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[bootstrap] CRITICAL ERROR: ConfigLoadError: 配置加载失败: "), std::string::npos) << err;
    EXPECT_NE(err.find("[bootstrap] traceback: \n"), std::string::npos);
    // The user's text must survive byte for byte, so that a typing mistake does not cost them
    // their settings.
    EXPECT_EQ(read_file(config_file()), broken);
    // The failure ends the start before the gateway phase is reached.
    EXPECT_EQ(gateway_starts, 0);
}

TEST_F(BootstrapTest, MigrationFolderAbsentMeansUpToDateAndBrokenIsFatal) {
    {
        // A folder that does not exist is not an error: there is nothing to apply, the version is
        // reported as None and the start goes on.
        app::set_bootstrap_environment({.migration_folder = home() / "no-migrations", .uv_search_roots = {}});
        LogCapture logs;
        app::bootstrap_sync();
        EXPECT_TRUE(logs.contains("[bootstrap] db version: None (up to date)"));
    }
    const fs::path broken = home() / "broken-migrations";
    write_file(broken / "migrations.json", "{\"script_location\": \"versions\"}");
    // The first script is valid and the second is not, so the failure comes from the SQL and not
    // from a folder or file that could not be found.
    write_file(broken / "versions" / "0001_init.sql", "CREATE TABLE schema_probe (id INTEGER);\n");
    write_file(broken / "versions" / "0002_bad.sql", "THIS IS NOT SQL;\n");
    app::set_bootstrap_environment({.migration_folder = broken, .uv_search_roots = {}});
    LogCapture logs;
    testing::internal::CaptureStderr();
    // A try block is used instead of EXPECT_THROW because the message is checked too; the
    // ADD_FAILURE covers a start that returns normally.
    try {
        app::bootstrap_sync();
        ADD_FAILURE() << "a broken migration must end the start";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can only match at the very beginning, so this tests for a prefix;
        // the reason that follows it is left open.
        EXPECT_EQ(std::string(e.what()).rfind("数据库迁移失败: ", 0), 0u) << e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[bootstrap] CRITICAL ERROR: "), std::string::npos);
    EXPECT_TRUE(logs.contains("[bootstrap] db migration needed: "));
    EXPECT_TRUE(logs.contains("[bootstrap] db migration failed: "));
}

TEST_F(BootstrapTest, NoUvAnywherePrintsTheBannerOnceAndFails) {
    // The one search root does not exist, so no shipped uv can be found and the lookup depends on
    // PATH.
    app::set_bootstrap_environment({.migration_folder = {}, .uv_search_roots = std::vector<fs::path>{home() / "nothing-here"}});
    // The system folders stay on PATH, so a uv installed there would defeat the test. The next
    // line checks for that and stops with a clear message.
    set_env("PATH", (home() / "empty-bin").string() + ":/usr/bin:/bin");
    ASSERT_TRUE(run_command("command -v uv").empty()) << "this machine has a uv on /usr/bin";
    testing::internal::CaptureStderr();
    try {
        app::bootstrap_sync();
        ADD_FAILURE() << "a missing uv must end the start";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "uv is not installed");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The error passes through more than one level on its way out, and the banner must not be
    // printed again on the way.
    EXPECT_EQ(count_of(err, "UV NOT INSTALLED"), 1u);
    // The line breaks belong to the rule, so joining rule, title and rule gives a line of 70
    // signs, the title on its own line, and another 70 signs.
    const std::string rule = "\n" + std::string(70, '=') + "\n";
    EXPECT_NE(err.find(rule + "UV NOT INSTALLED" + rule), std::string::npos);
    EXPECT_NE(err.find("[bootstrap] CRITICAL ERROR: runtime_error: uv is not installed"), std::string::npos);
}

TEST_F(BootstrapTest, ShippedUvGoesFirstOnPathOnceAndHandsOffToARealUv) {
    // A "real" uv on PATH; the shipped stand-in must pass every call through to it.
    const fs::path real_bin = home() / "real-bin";
    // The script prints its own arguments, so the output later shows both that it was reached and
    // what it was given.
    write_file(real_bin / "uv", "#!/bin/sh\necho \"real-uv $*\"\n");
    // The file needs the execute permission, or the lookup on PATH would pass over it.
    fs::permissions(real_bin / "uv", fs::perms::owner_all);
    set_env("PATH", real_bin.string() + ":/usr/bin:/bin");

    const fs::path bundled_bin = utils::resources_dir() / "bin";
    ASSERT_TRUE(fs::exists(bundled_bin / "uv"));
    app::_check_uv_installation();
    const std::string path_after = std::getenv("PATH");
    // The shipped folder goes in front and the previous value follows unchanged.
    EXPECT_EQ(path_after, bundled_bin.string() + ":" + real_bin.string() + ":/usr/bin:/bin");
    // The check may run more than once in a process, so a second call must notice the folder and
    // not add it again.
    app::_check_uv_installation();
    EXPECT_EQ(std::string(std::getenv("PATH")), path_after);

    EXPECT_EQ(run_command("uv --version"), "real-uv --version\n");
}

TEST_F(BootstrapTest, SystemUvIsUsedWhenNoneIsShipped) {
    const fs::path real_bin = home() / "real-bin";
    write_file(real_bin / "uv", "#!/bin/sh\nexit 0\n");
    fs::permissions(real_bin / "uv", fs::perms::owner_all);
    set_env("PATH", real_bin.string() + ":/usr/bin:/bin");
    // An explicit empty list of roots leaves no place to look for a shipped copy, so the lookup
    // falls back to PATH.
    app::set_bootstrap_environment({.migration_folder = {}, .uv_search_roots = std::vector<fs::path>{}});
    LogCapture logs;
    app::_check_uv_installation();
    EXPECT_TRUE(logs.contains("[bootstrap] uv found (system): " + (real_bin / "uv").string()));
    // Nothing is put in front this time, because the uv that was found is already reachable.
    EXPECT_EQ(std::string(std::getenv("PATH")), real_bin.string() + ":/usr/bin:/bin");
}

TEST_F(BootstrapTest, FailingGatewayStartIsOnlyAWarning) {
    // Here the starter fails inside the start itself. The gateway is optional, so the start must
    // still return normally and leave a warning.
    app::set_gateway_starter([] { throw std::runtime_error("port 8765 in use"); });
    LogCapture logs;
    EXPECT_NO_THROW(app::bootstrap_sync());
    EXPECT_TRUE(logs.contains("[bootstrap] Gateway 启动失败（可能未配置）: port 8765 in use", spdlog::level::warn));
}

TEST_F(BootstrapTest, DotenvFillsOnlyUnsetVariables) {
    // This one is set beforehand and must win over the file. The others are removed, so that
    // values inherited from the surrounding environment cannot hide what the file gives.
    set_env("TOVALIN_T_KEEP", "from-env");
    set_env("TOVALIN_T_PLAIN", std::nullopt);
    set_env("TOVALIN_T_QUOTED", std::nullopt);
    set_env("TOVALIN_T_EXPORT", std::nullopt);
    set_env("TOVALIN_T_SINGLE", std::nullopt);
    const fs::path env_file = home() / ".env";
    // The lines cover the separate rules: spaces around '=' and a trailing comment are dropped
    // from a plain value, double quotes keep '#' and turn \n into a line break, single quotes keep
    // the text as written, a leading export is skipped, and a line without '=' is passed over.
    write_file(env_file,
               "# comment\n"
               "TOVALIN_T_KEEP=from-file\n"
               "TOVALIN_T_PLAIN = plain value # trailing comment\n"
               "TOVALIN_T_QUOTED=\"a # not a comment\\nline two\"\n"
               "export TOVALIN_T_EXPORT=exported\n"
               "TOVALIN_T_SINGLE='$HOME stays'\n"
               "not a pair\n");
    app::load_dotenv(env_file);
    EXPECT_STREQ(std::getenv("TOVALIN_T_KEEP"), "from-env");
    EXPECT_STREQ(std::getenv("TOVALIN_T_PLAIN"), "plain value");
    EXPECT_STREQ(std::getenv("TOVALIN_T_QUOTED"), "a # not a comment\nline two");
    EXPECT_STREQ(std::getenv("TOVALIN_T_EXPORT"), "exported");
    EXPECT_STREQ(std::getenv("TOVALIN_T_SINGLE"), "$HOME stays");
    // A missing file gives an empty result and does not throw, so callers need not check for it
    // first.
    EXPECT_TRUE(app::load_dotenv(home() / "missing.env").empty());
}

}  // namespace
