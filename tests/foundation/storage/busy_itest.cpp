// A write lock another connection holds longer than the busy time-out: the write fails with SQLite's
// busy error, stores nothing, and the session's counters stay those of the rows that were stored.

#include <gtest/gtest.h>

#include "middleware/storage/conversation_service.h"
#include "middleware/storage/session_service.h"
#include "storage_fixture.h"

namespace tovalin::storage {
namespace {

class BusyDatabaseTest : public test::StorageTest {};

TEST_F(BusyDatabaseTest, AWriteLockHeldPastTheBusyTimeOutFailsTheWriteAndKeepsTheCounters) {
    // An engine that waits 50 ms for a lock, over the fixture's file.
    auto impatient = std::make_shared<DatabaseManager>();
    impatient->init(db_url_from_path(db_path()), false, 50);
    SessionService sessions(impatient);
    ConversationService conversations(impatient);
    const auto session = sessions.create({.title = "locked"}).id;
    ConversationCreate first{.session_id = session, .role = "user", .title = "t", .content = "before"};
    first.tokens = 5;
    conversations.create(first);

    auto holder = raw();
    holder.exec("BEGIN IMMEDIATE");  // the write lock, held by another connection
    ConversationCreate second{.session_id = session, .role = "assistant", .title = "t", .content = "blocked"};
    second.tokens = 7;
    try {
        conversations.create(second);
        ADD_FAILURE() << "written under another's write lock";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.is_busy()) << e.what();
        EXPECT_EQ(e.path(), db_path().string());
    }
    holder.exec("ROLLBACK");

    auto stored = sessions.get(session);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->conversation_count, 1);
    EXPECT_EQ(stored->total_tokens, 5);
    EXPECT_EQ(scalar("SELECT count(*) FROM conversations"), 1);

    // Once the lock is gone the same engine writes again, and counts right.
    conversations.create(second);
    stored = sessions.get(session);
    EXPECT_EQ(stored->conversation_count, 2);
    EXPECT_EQ(stored->total_tokens, 12);
}

}  // namespace
}  // namespace tovalin::storage
