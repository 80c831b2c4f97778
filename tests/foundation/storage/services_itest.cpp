// Concurrency and crash safety against a real database file: several threads with their own
// connections, and a writer process killed with SIGKILL in the middle of its writes.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "middleware/storage/conversation_service.h"
#include "middleware/storage/session_service.h"
#include "storage_fixture.h"

namespace tovalin::storage {
namespace {

// Threads in one test share manager(), while raw() and scalar() open a connection of their own and
// so see committed data only.
class ServicesConcurrencyTest : public test::StorageTest {};

// 8 threads add 40 rows each to one session. The 320 rows must be numbered 1 to 320, and the
// session's counters must match them.
TEST_F(ServicesConcurrencyTest, ConcurrentCreatesGetUniqueGapFreeSequences) {
    SessionService sessions(manager());
    ConversationService conversations(manager());
    const auto session = sessions.create({.title = "busy"}).id;
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                try {
                    // No sequence is given, so the service has to pick the next one while other
                    // threads are picking theirs.
                    ConversationCreate data{.session_id = session, .role = "user", .title = "t", .content = "c"};
                    data.tokens = t + 1;
                    conversations.create(data);
                } catch (...) {
                    // An exception that leaves a thread function ends the whole process, so a
                    // failure is counted here and checked after the join.
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    std::vector<std::int64_t> seen;
    // The limit lies well above the 320 rows, so the listing is not cut short.
    for (const auto& row : conversations.list_by_session(session, 10000)) seen.push_back(row.sequence);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
    // Rows come back in sequence order. A repeated number or a gap would shift the later
    // positions, so comparing with i + 1 catches both.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<std::int64_t>(i + 1));
    auto stored = *sessions.get(session);
    EXPECT_EQ(stored.conversation_count, kThreads * kEach);
    // Thread t stores t + 1 tokens per row: 40 * (1 + 2 + ... + 8) = 40 * 36 = 1440. A lost
    // counter update would leave the total short.
    EXPECT_EQ(stored.total_tokens, kEach * (kThreads * (kThreads + 1) / 2));
}

// Many rows in one transaction: each at its session's next place, beside a concurrent single writer,
// and a bad row among them stores none.
TEST_F(ServicesConcurrencyTest, ManyRowsInOneTransactionAreAllOrNone) {
    SessionService sessions(manager());
    ConversationService conversations(manager());
    const auto a = sessions.create({.title = "a"}).id;
    const auto b = sessions.create({.title = "b"}).id;
    conversations.create({.session_id = a, .role = "user", .title = "t", .content = "first"});
    std::vector<ConversationCreate> rows;
    // Odd i goes to session a and even i to b, 150 rows each, so one call has to number two
    // sessions side by side.
    for (int i = 0; i < 300; ++i)
        rows.push_back({.session_id = i % 2 ? a : b, .role = "user", .title = "t", .content = "m" + std::to_string(i)});
    // This writer adds to session a while create_many runs. The checks below hold whichever of the
    // two gets the write lock first.
    std::thread single([&] {
        for (int i = 0; i < 20; ++i) conversations.create({.session_id = a, .role = "user", .title = "t", .content = "single"});
    });
    EXPECT_EQ(conversations.create_many(rows).size(), rows.size());
    single.join();
    for (const auto& session : {a, b}) {
        const auto listed = conversations.list_by_session(session, 10000);
        for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].sequence, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(sessions.get(session)->conversation_count, static_cast<std::int64_t>(listed.size()));
    }
    EXPECT_EQ(sessions.get(a)->conversation_count, 1 + 150 + 20);
    EXPECT_EQ(sessions.get(b)->conversation_count, 150);

    auto bad = rows;
    // Row 150 sits in the middle of the set and carries an array where an object is required. The
    // 150 good rows before it must not be stored either.
    bad[150].meta_info = Json::array();
    EXPECT_THROW(conversations.create_many(bad), std::exception);
    EXPECT_EQ(sessions.get(b)->conversation_count, 150);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations"), 1 + 300 + 20);
}

// The counters are compared with a count and a sum taken from the rows themselves, so an insert or
// delete that missed its counter would show.
TEST_F(ServicesConcurrencyTest, CountersMatchTheRowsAfterConcurrentInsertsAndDeletes) {
    SessionService sessions(manager());
    ConversationService conversations(manager());
    const auto session = sessions.create({.title = "mixed"}).id;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::string> mine;
            for (int i = 0; i < 30; ++i) {
                ConversationCreate data{.session_id = session, .role = "assistant", .title = "t", .content = "c"};
                // t stays below 7, so no two rows get the same token number. Taking the wrong
                // row's tokens off the total would therefore change the sum.
                data.tokens = 7 * (i + 1) + t;
                mine.push_back(conversations.create(data).id);
                if (i % 3 == 2) {  // delete every third row again, an older one
                    // At i = 2 the list holds rows 0, 1 and 2, and row 1 goes. The thread's newest
                    // row stays, so deletes also hit places below the top.
                    conversations.delete_(mine[mine.size() - 2]);
                    mine.erase(mine.end() - 2);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto stored = *sessions.get(session);
    EXPECT_EQ(stored.conversation_count, scalar("SELECT COUNT(*) FROM conversations WHERE session_id = '" + session + "'"));
    EXPECT_EQ(stored.total_tokens, scalar("SELECT SUM(tokens) FROM conversations WHERE session_id = '" + session + "'"));
    // Each thread adds 30 rows and deletes 10, which leaves 20.
    EXPECT_EQ(stored.conversation_count, 6 * 20);
}

TEST_F(ServicesConcurrencyTest, ConcurrentMetadataMergesInOneUnitOfWorkLoseNothing) {
    SessionService sessions(manager());
    const auto session = sessions.create({.title = "meta"}).id;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                auto db = sessions.session();
                // The write transaction starts before the read. Otherwise two threads could read
                // the same meta_info, and the later update, which replaces it whole, would drop
                // the other's key.
                db.begin_write();
                auto current = sessions._get(db, session);
                Json merged = current->meta_info;
                merged["k" + std::to_string(t) + "_" + std::to_string(i)] = i;
                sessions._update(db, session, {.meta_info = merged});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 8 threads with 10 distinct keys each make 80.
    EXPECT_EQ(sessions.get(session)->meta_info.size(), 80u);
}

// Reads whole lines from a pipe.
std::vector<std::string> read_lines(int fd, std::size_t wanted) {
    std::vector<std::string> lines;
    // Holds the start of a line whose newline comes with a later read. Text still without a
    // newline at the end is dropped.
    std::string partial;
    char buffer[4096];
    // The count is checked between reads only, so more lines than wanted may come back. End of
    // file or a read error gives fewer.
    while (lines.size() < wanted) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                lines.push_back(partial);
                partial.clear();
            } else {
                partial.push_back(buffer[i]);
            }
        }
    }
    return lines;
}

TEST_F(ServicesConcurrencyTest, AWriterKilledMidWayLeavesEveryCommittedRow) {
    const auto session = SessionService(manager()).create({.title = "crash"}).id;
    // SQLite connections must not be carried across a fork, so the parent lets go of its engine
    // first.
    manager()->dispose();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The writer: its own engine on the same file; reports each committed id, then keeps writing.
        ::close(fds[0]);
        // The child must not run on into the rest of the test program, so exceptions stop here and
        // the block ends in _exit.
        try {
            auto own = std::make_shared<DatabaseManager>();
            own->init(db_url_from_path(db_path()));
            ConversationService conversations(own);
            for (;;) {
                ConversationCreate data{.session_id = session, .role = "user", .title = "t",
                                        .content = std::string(2000, 'x')};
                data.tokens = 1;
                // The id is reported only after create has returned, so a reported id stands for a
                // committed row.
                const std::string line = conversations.create(data).id + "\n";
                if (::write(fds[1], line.data(), line.size()) < 0) break;
            }
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now, so if the child dies early the read ends
    // instead of waiting forever.
    const auto committed = read_lines(fds[0], 300);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    // Ended by the signal, not by its own _exit(1), which would mean that the writer had failed
    // before the kill.
    ASSERT_TRUE(WIFSIGNALED(status));
    // One read may bring a few more reports than asked for; every one of them names a committed row.
    ASSERT_GE(committed.size(), 300u);

    auto reopened = std::make_shared<DatabaseManager>();
    reopened->init(db_url_from_path(db_path()));
    ConversationService conversations(reopened);
    for (const auto& id : committed) EXPECT_TRUE(conversations.get(id)) << id;
    auto conn = raw();
    auto check = conn.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column_text(0), "ok");
    // Counters agree with the rows the writer got to commit, even the ones after the last report.
    const auto stored = *SessionService(reopened).get(session);
    // The kill can fall between a commit and its report, so the counter is compared with the table
    // and not with the number of reported ids.
    EXPECT_EQ(stored.conversation_count, scalar("SELECT COUNT(*) FROM conversations"));
    EXPECT_GE(stored.conversation_count, 300);
}

}  // namespace
}  // namespace tovalin::storage
