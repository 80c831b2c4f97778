// A connection keeps the statements it compiled: the next prepare of the same text must behave as a
// freshly compiled one (reset, no value left bound), and a statement still in use is never shared.
#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "middleware/storage/sqlite_db.h"
#include "support/temp_home.h"

namespace tovalin::storage {
namespace {

class StatementCache : public test::TempHome {
protected:
    void SetUp() override {
        conn = std::make_unique<Connection>(Connection::open(home() / "t.db"));
        conn->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
                   "INSERT INTO t (name) VALUES ('a'), ('b'), ('c');");
    }
    std::vector<std::string> names(Statement& stmt) {
        std::vector<std::string> out;
        while (stmt.step()) out.push_back(stmt.is_null(0) ? "NULL" : stmt.column_text(0));
        return out;
    }
    std::unique_ptr<Connection> conn;
};

TEST_F(StatementCache, AStatementLeftMidwayComesBackResetWithNothingBound) {
    const char* sql = "SELECT name FROM t WHERE id >= coalesce(?, 1) ORDER BY id";
    sqlite3_stmt* compiled = nullptr;
    {
        auto stmt = conn->prepare(sql);
        stmt.bind(1, 2);
        ASSERT_TRUE(stmt.step());  // one row read, two left: the read is still open
        EXPECT_EQ(stmt.column_text(0), "b");
        compiled = sqlite3_next_stmt(conn->handle(), nullptr);
    }
    // The read the first one left open is over: a writer on the same file is not kept waiting by it.
    EXPECT_TRUE(sqlite3_get_autocommit(conn->handle()));
    EXPECT_EQ(sqlite3_stmt_busy(compiled), 0);

    auto again = conn->prepare(sql);
    EXPECT_EQ(sqlite3_next_stmt(conn->handle(), nullptr), compiled);  // the same compiled statement
    EXPECT_EQ(names(again), (std::vector<std::string>{"a", "b", "c"}));  // the parameter is NULL again
}

TEST_F(StatementCache, AStatementInUseIsNeverLentTwice) {
    const char* sql = "SELECT name FROM t WHERE id = ?";
    auto outer = conn->prepare(sql);
    outer.bind(1, 1);
    auto inner = conn->prepare(sql);
    inner.bind(1, 3);
    ASSERT_TRUE(outer.step());
    ASSERT_TRUE(inner.step());
    EXPECT_EQ(outer.column_text(0), "a");
    EXPECT_EQ(inner.column_text(0), "c");
}

TEST_F(StatementCache, WritesThroughACachedStatementStayCorrectAcrossTransactionsAndSchemaChanges) {
    const char* insert = "INSERT INTO t (name) VALUES (?)";
    for (const char* name : {"d", "e"}) {
        Transaction tx(*conn, TxMode::Immediate);
        conn->prepare(insert).bind(1, name).run();
        tx.commit();
    }
    {
        Transaction tx(*conn, TxMode::Immediate);
        conn->prepare(insert).bind(1, "rolled back").run();
    }
    conn->exec("ALTER TABLE t ADD COLUMN note TEXT DEFAULT 'n';");
    conn->prepare(insert).bind(1, "f").run();
    auto all = conn->prepare("SELECT name FROM t ORDER BY id");
    EXPECT_EQ(names(all), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST_F(StatementCache, AStatementMayOutliveItsConnection) {
    auto stmt = conn->prepare("SELECT name FROM t ORDER BY id");
    ASSERT_TRUE(stmt.step());
    conn.reset();  // closes; the lent statement is finalized when it goes, not before
    EXPECT_EQ(stmt.column_text(0), "a");
    EXPECT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_text(0), "b");
}

TEST_F(StatementCache, BadSqlIsReportedAndNotKept) {
    EXPECT_THROW(conn->prepare("SELECT nope FROM t"), DbError);
    EXPECT_THROW(conn->prepare("SELECT nope FROM t"), DbError);
    conn->exec("ALTER TABLE t ADD COLUMN nope TEXT;");
    auto stmt = conn->prepare("SELECT nope FROM t");
    EXPECT_TRUE(stmt.step());
}

}  // namespace
}  // namespace tovalin::storage
