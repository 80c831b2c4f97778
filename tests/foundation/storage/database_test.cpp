/*
 * Runs the engine holder, its sessions and the address codec against real SQLite files under a
 * temporary home. Most cases go from init with an address, through session_factory, to a session
 * that prepares statements on a connection; others call open_database_connection directly to build
 * or inspect a file. Managers are locals of their test, so no engine state passes between cases.
 * Where a file is refused or damaged, the tests look for its path in the error and compare its
 * bytes before and after.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "support/temp_home.h"

namespace tovalin::storage {
namespace {

using test::TempHome;

class DatabaseTest : public TempHome {};

TEST_F(DatabaseTest, UninitialisedManagerRefusesUse) {
    DatabaseManager manager;
    EXPECT_FALSE(manager.is_initialized());
    // The unary plus turns each captureless lambda into a plain function pointer. Two lambdas have
    // two different types, so without it the braced list would have no single element type to
    // deduce.
    for (auto use : {+[](DatabaseManager& m) { m.engine(); }, +[](DatabaseManager& m) { m.session_factory(); }}) {
        try {
            use(manager);
            FAIL() << "expected an error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "DatabaseManager is not initialized. Call init() first.");
        }
    }
}

// A second init is ignored without an error, so callers that initialise again get the engine that
// is already running.
TEST_F(DatabaseTest, SecondInitKeepsTheFirstAddress) {
    DatabaseManager manager;
    const auto first = home() / "first.db";
    const auto second = home() / "second.db";
    manager.init(db_url_from_path(first));
    manager.init(db_url_from_path(second));
    EXPECT_EQ(manager.db_url(), db_url_from_path(first));
    EXPECT_EQ(manager.engine().path(), first);
    // SQLite creates a missing file when it first writes to it, so the absent file backs up the
    // address checks: nothing was set up at the second address.
    EXPECT_FALSE(std::filesystem::exists(second));
}

TEST_F(DatabaseTest, FailedInitCanBeRetried) {
    DatabaseManager manager;
    // SQLite can create a missing database file but not the folders above it, so this address
    // cannot be opened.
    const auto missing_folder = home() / "no" / "such" / "folder" / "x.db";
    EXPECT_THROW(manager.init(db_url_from_path(missing_folder)), DbError);
    // The failed attempt must leave no half-made engine behind. If the manager counted as
    // initialised here, the next init would be ignored like any second one and the retry would do
    // nothing.
    EXPECT_FALSE(manager.is_initialized());
    manager.init(db_url_from_path(home() / "x.db"));
    EXPECT_TRUE(manager.is_initialized());
}

TEST_F(DatabaseTest, EveryConnectionHasForeignKeysWalAndNormalSync) {
    DatabaseManager manager;
    manager.init(db_url_from_path(home() / "app.db"));
    auto factory = manager.session_factory();
    // Two sessions at once: the second cannot reuse the first's connection, so it is a new one.
    auto a = factory();
    auto b = factory();
    // In SQLite foreign_keys and synchronous belong to the connection, while WAL mode is recorded
    // in the file. Checking only the first connection would miss a set-up that is not repeated for
    // later ones.
    for (DbSession* s : {&a, &b}) {
        auto fk = s->prepare("PRAGMA foreign_keys");
        ASSERT_TRUE(fk.step());
        EXPECT_EQ(fk.column_int(0), 1);
        auto journal = s->prepare("PRAGMA journal_mode");
        ASSERT_TRUE(journal.step());
        EXPECT_EQ(journal.column_text(0), "wal");
        auto sync = s->prepare("PRAGMA synchronous");
        ASSERT_TRUE(sync.step());
        EXPECT_EQ(sync.column_int(0), 1);  // NORMAL
    }
}

TEST_F(DatabaseTest, UncommittedWorkIsRolledBackWhenTheSessionEnds) {
    DatabaseManager manager;
    manager.init(db_url_from_path(home() / "app.db"));
    create_tables(manager.engine());
    auto factory = manager.session_factory();
    {
        // The inner block ends this session without a commit. Its destructor has to undo the
        // insert and give up the write lock taken by begin_write.
        auto db = factory();
        db.begin_write();
        db.conn().exec(
            "INSERT INTO sessions VALUES ('s', 't', NULL, 'active', '{}', 0, 0, '2026-01-01 00:00:00.000000', "
            "'2026-01-01 00:00:00.000000')");
    }
    auto db = factory();
    auto count = db.prepare("SELECT COUNT(*) FROM sessions");
    count.step();
    // The table was created before the abandoned session and still exists; only the row is gone.
    EXPECT_EQ(count.column_int(0), 0);
    // The lock was released too: a writer gets in without waiting.
    db.begin_write();
    db.commit();
}

TEST_F(DatabaseTest, DisposeClosesPooledConnectionsAndThoseLentOutWhenTheyComeBack) {
    DatabaseManager manager;
    manager.init(db_url_from_path(home() / "app.db"));
    auto factory = manager.session_factory();
    // A temporary table lives only as long as its connection: it tells whether a connection was reused.
    const auto reused = [&] {
        // Each call takes a session and gives it back on return, so the connection it used can
        // serve a later call.
        auto db = factory();
        auto stmt = db.prepare("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'");
        stmt.step();
        return stmt.column_int(0) == 1;
    };
    {
        // Kept open across the dispose below, so that one connection is lent out at that moment
        // while the one used by reused() has already been returned.
        auto lent = factory();
        lent.conn().exec("CREATE TEMP TABLE marker (x)");
        EXPECT_FALSE(reused());  // a second session takes another connection
        manager.dispose();
    }
    // Only the lent connection carried the marker. Finding none shows that it was not put back
    // into service when its session ended after the dispose.
    EXPECT_FALSE(reused());
    // After a dispose the pool serves again as before.
    {
        auto db = factory();
        db.conn().exec("CREATE TEMP TABLE marker (x)");
    }
    // The counterpart of the checks above: with no dispose in between, the marked connection is
    // handed out again. Without this, a pool that never reused anything would pass too.
    EXPECT_TRUE(reused());
}

TEST_F(DatabaseTest, TheHistoryFilesAreReadableByTheirOwnerOnly) {
    // Under mask 022 an ordinary new file would come out as 0644, so finding 0600 below shows that
    // opening the database narrows the mode itself. The old mask is put back at the end because it
    // belongs to the whole process.
    const mode_t old_mask = ::umask(022);
    const auto path = home() / "data" / "history.db";
    std::filesystem::create_directories(path.parent_path());
    {
        auto conn = open_database_connection(path);
        conn.exec("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('private');");
        // The -wal and -shm files exist while a WAL connection is in use and normally go when the
        // last one closes, so they are checked while conn is still open. The empty suffix stands
        // for the database file itself.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            struct stat st {};
            ASSERT_EQ(::stat((path.string() + suffix).c_str(), &st), 0) << suffix;
            // The mask 0777 drops the file-type bits that st_mode also holds and leaves the
            // permissions alone.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
        }
    }
    // A database an older version left open to others is narrowed when it is next opened.
    const auto old_db = home() / "old.db";
    { auto conn = open_database_connection(old_db); }
    ::chmod(old_db.c_str(), 0644);
    { auto conn = open_database_connection(old_db); }
    struct stat st {};
    ::stat(old_db.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::umask(old_mask);
}

TEST_F(DatabaseTest, AFileThatIsNotADatabaseIsNamedAndLeftUntouched) {
    struct Case {
        const char* label;
        std::string content;
    };
    const std::string page(4096, 'x');
    // The second case passes the length 16 so that the string keeps its closing NUL, which is part
    // of SQLite's magic text. With 84 bytes of 0xff it fills the 100-byte header: 16 + 84 = 100.
    // The file therefore looks like a database at first and fails only on the fields behind the
    // magic.
    const Case cases[] = {
        {"text file", "this is my shopping list, not a database\n" + page},
        {"damaged header", std::string("SQLite format 3\0", 16) + std::string(84, '\xff') + page},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The labels contain a space, so the path must also survive the trip through the address
        // and back to match e.path().
        const auto path = home() / (std::string(c.label) + ".db");
        test::write_file(path, c.content);
        DatabaseManager manager;
        try {
            manager.init(db_url_from_path(path));
            FAIL() << "expected an error";
        } catch (const DbError& e) {
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
            EXPECT_EQ(e.path(), path.string());
        }
        EXPECT_FALSE(manager.is_initialized());
        // Comparing inside EXPECT_TRUE keeps more than 4096 bytes of content out of the failure
        // message.
        EXPECT_TRUE(test::read_file(path) == c.content);
        EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
    }
}

TEST_F(DatabaseTest, ACorruptPageFailsItsQueryNamingTheFile) {
    const auto path = home() / "app.db";
    {
        // As the application leaves it: WAL mode, checkpointed when the last connection closed.
        auto conn = open_database_connection(path);
        create_tables(conn);
        // Two hundred rows make the table spill over several pages, which leaves something to
        // damage beyond the first one.
        for (int i = 0; i < 200; ++i) {
            auto stmt = conn.prepare(
                "INSERT INTO sessions VALUES (?, 'a title long enough to fill pages', NULL, 'active', '{}', 0, 0, "
                "'2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000')");
            stmt.bind(1, "id-" + std::to_string(i)).run();
        }
    }
    // The writing connection closed with the block above, so the rows are in the main file and not
    // in a write-ahead log.
    std::string bytes = test::read_file(path);
    ASSERT_GT(bytes.size(), 4096u * 4);
    // Overwrite every page after the schema page with noise.
    for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    // The noise repeats every 256 bytes, so each 4096-byte page starts with the low byte of 4096 *
    // 31 + 7, which is 7. That is not a valid SQLite b-tree page type, so a read of such a page is
    // reported as corruption.
    test::write_file(path, bytes);

    DatabaseManager manager;
    // The try covers init, prepare and step alike: whichever first meets a damaged page may throw,
    // and the error must name the file in each case.
    try {
        manager.init(db_url_from_path(path));
        auto db = manager.session_factory()();
        auto stmt = db.prepare("SELECT COUNT(*), MAX(title) FROM sessions");
        stmt.step();
        FAIL() << "expected an error";
    } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
    EXPECT_TRUE(test::read_file(path) == bytes);
}

TEST(DatabaseUrl, PathFromAddress) {
    struct Case {
        const char* url;
        const char* path;
    };
    // After the scheme and its "//" comes one separating slash, then the path. Four slashes
    // therefore give an absolute path in the sqlite forms and three a relative one. The file form
    // differs: its three slashes already give an absolute path, and %20 is decoded to a space.
    const Case cases[] = {
        {"sqlite+aiosqlite:////home/u/tovalin_r/db/tovalin_r.db", "/home/u/tovalin_r/db/tovalin_r.db"},
        {"sqlite:////tmp/x.db", "/tmp/x.db"},
        {"sqlite+aiosqlite:///relative.db", "relative.db"},
        {"/plain/path.db", "/plain/path.db"},
        {"file:///home/u/db/tovalin_r.db", "/home/u/db/tovalin_r.db"},
        {"file:///tmp/a%20b/x.db", "/tmp/a b/x.db"},
        {"sqlite+aiosqlite:////tmp/a b/ü.db", "/tmp/a b/ü.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(db_path_from_url(c.url), std::filesystem::path(c.path));
    }
    // The characters ?, # and % have a meaning of their own in an address, so they come back
    // intact only if encoding and decoding agree on them.
    for (const char* path : {"/x/y.db", "/tmp/a b/ü?.db", "/tmp/100%/#x.db"}) {
        EXPECT_EQ(db_path_from_url(db_url_from_path(path)), std::filesystem::path(path)) << path;
    }
    // A foreign scheme and an address without a path are both refused, not taken as file names.
    EXPECT_THROW(db_path_from_url("postgresql://host/db"), std::invalid_argument);
    EXPECT_THROW(db_path_from_url("sqlite://"), std::invalid_argument);
}

}  // namespace
}  // namespace tovalin::storage
