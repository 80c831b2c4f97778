/*
 * Tests the upgrade of a database through numbered SQL scripts, from a migrations folder built
 * afresh in each case's temporary home. A case writes the configuration and its scripts, asks
 * check_migration_status what is pending, calls run_auto_upgrade, and then reads the tables and
 * the stored revision over separate connections. The configuration must exist before an upgrade
 * can run. Refused and failed upgrades are followed by a check that the database was left as it
 * was.
 */
#include <gtest/gtest.h>

#include "middleware/storage/database.h"
#include "middleware/storage/migrations.h"
#include "support/temp_home.h"

namespace tovalin::storage {
namespace {

class MigrationsTest : public test::TempHome {
protected:
    // The base set-up runs first because the paths are built from home(). Only names are prepared
    // here; neither the folder's contents nor the database exist yet.
    void SetUp() override {
        TempHome::SetUp();
        folder_ = home() / "migrations";
        db_ = home() / "tovalin_r.db";
        url_ = db_url_from_path(db_);
    }
    void configure() { test::write_file(folder_ / kMigrationConfigFile, R"({"script_location": "versions"})"); }
    void script(const std::string& name, const std::string& sql) { test::write_file(folder_ / "versions" / name, sql); }
    // Opens a connection of its own, so it sees committed state only. The names come back sorted,
    // which lets the tests compare whole lists.
    std::vector<std::string> tables() {
        auto conn = open_database_connection(db_);
        auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
        std::vector<std::string> out;
        while (stmt.step()) out.push_back(stmt.column_text(0));
        return out;
    }
    std::optional<std::string> stored() {
        auto conn = open_database_connection(db_);
        return read_current_revision(conn);
    }

    std::filesystem::path folder_, db_;
    std::string url_;
};

// Without the configuration file the status check quietly reports nothing to do, while an explicit
// upgrade throws and names the file it lacks.
TEST_F(MigrationsTest, WithoutConfigurationNothingIsAttempted) {
    auto status = check_migration_status(url_, folder_);
    EXPECT_FALSE(status.needs_upgrade);
    EXPECT_EQ(status.current, std::nullopt);
    EXPECT_EQ(status.head, std::nullopt);
    try {
        run_auto_upgrade(url_, folder_);
        FAIL() << "expected an error";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.path1(), folder_ / kMigrationConfigFile);
        EXPECT_NE(std::string(e.what()).find((folder_ / kMigrationConfigFile).string()), std::string::npos);
    }
}

TEST_F(MigrationsTest, AnEmptyRevisionFolderIsUpToDateAndChangesNothing) {
    configure();
    auto status = check_migration_status(url_, folder_);
    EXPECT_FALSE(status.needs_upgrade);
    EXPECT_EQ(status.current, std::nullopt);
    EXPECT_EQ(status.head, std::nullopt);
    run_auto_upgrade(url_, folder_);
    // Not even schema_version is created when there is no script to apply.
    EXPECT_TRUE(tables().empty());
}

TEST_F(MigrationsTest, TheShippedFolderHasAConfigurationAndNoRevisions) {
    EXPECT_TRUE(std::filesystem::is_regular_file(migration_folder() / kMigrationConfigFile)) << migration_folder();
    EXPECT_TRUE(list_revisions(migration_folder()).empty());
}

TEST_F(MigrationsTest, UpgradesApplyPendingScriptsInNumberOrder) {
    configure();
    script("0001_first.sql", "CREATE TABLE a (x INTEGER);");
    script("0002_second.sql", "INSERT INTO a VALUES (1); CREATE TABLE b (y TEXT);");
    test::write_file(folder_ / "versions" / "notes.txt", "not a script");

    // The head is the number as written in the last script's name, leading zeros included.
    // notes.txt sits in the same folder and does not count as a revision.
    auto status = check_migration_status(url_, folder_);
    EXPECT_TRUE(status.needs_upgrade);
    EXPECT_EQ(status.current, std::nullopt);
    EXPECT_EQ(status.head, "0002");
    run_auto_upgrade(url_, folder_);
    EXPECT_EQ(stored(), "0002");
    EXPECT_EQ(tables(), (std::vector<std::string>{"a", "b", "schema_version"}));
    EXPECT_FALSE(check_migration_status(url_, folder_).needs_upgrade);

    // Only the new script runs on the next upgrade (a second INSERT from 0002 would show as two rows).
    script("0010_third.sql", "CREATE TABLE c (z TEXT);");
    EXPECT_TRUE(check_migration_status(url_, folder_).needs_upgrade);
    run_auto_upgrade(url_, folder_);
    EXPECT_EQ(stored(), "0010");
    auto conn = open_database_connection(db_);
    auto count = conn.prepare("SELECT COUNT(*) FROM a");
    count.step();
    // Script 0002 inserted one row in the first upgrade; running it again would make this 2.
    EXPECT_EQ(count.column_int(0), 1);
}

// Pending scripts stand or fall together. 0001 is valid and runs first, yet its table a is gone as
// well once 0002 fails, and no revision is recorded.
TEST_F(MigrationsTest, AFailingScriptLeavesTheDatabaseAsItWas) {
    configure();
    script("0001_ok.sql", "CREATE TABLE a (x INTEGER);");
    script("0002_broken.sql", "CREATE TABLE b (y TEXT); THIS IS NOT SQL;");
    EXPECT_THROW(run_auto_upgrade(url_, folder_), DbError);
    EXPECT_TRUE(tables().empty());
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(MigrationsTest, ADatabaseFromANewerVersionIsNotTouched) {
    configure();
    script("0001_first.sql", "CREATE TABLE a (x INTEGER);");
    {
        auto conn = open_database_connection(db_);
        conn.exec("CREATE TABLE schema_version (version_num VARCHAR(32) NOT NULL PRIMARY KEY);"
                  "INSERT INTO schema_version VALUES ('0007'); CREATE TABLE future (x);");
    }
    // The stored 0007 differs from the head 0001, which counts as needing an upgrade. Only
    // run_auto_upgrade finds that no script here matches 0007 and refuses.
    EXPECT_TRUE(check_migration_status(url_, folder_).needs_upgrade);
    try {
        run_auto_upgrade(url_, folder_);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("'0007'"), std::string::npos) << e.what();
    }
    EXPECT_EQ(stored(), "0007");
    EXPECT_EQ(tables(), (std::vector<std::string>{"future", "schema_version"}));
}

TEST_F(MigrationsTest, AnUnreadableDatabaseAsksForAnUpgradeThatFailsNamingTheFile) {
    configure();
    const std::string junk = "definitely not a database, but some user's precious file";
    test::write_file(db_, junk);
    auto status = check_migration_status(url_, folder_);
    EXPECT_TRUE(status.needs_upgrade);
    EXPECT_EQ(status.current, std::nullopt);
    // No script exists in this case, so "head" is a fixed word and not a revision number. It comes
    // with needs_upgrade so that the caller goes on to the upgrade, where the real error appears.
    EXPECT_EQ(status.head, "head");
    try {
        run_auto_upgrade(url_, folder_);
        FAIL() << "expected an error";
    } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find(db_.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(test::read_file(db_), junk);
}

TEST_F(MigrationsTest, TwoScriptsWithOneNumberAreRefused) {
    configure();
    script("0001_a.sql", "SELECT 1;");
    // The names differ as text, but 0001 and 1 are the same number, so the order of the two
    // scripts would be undecided.
    script("1_b.sql", "SELECT 1;");
    EXPECT_THROW(list_revisions(folder_), std::runtime_error);
}

}  // namespace
}  // namespace tovalin::storage
