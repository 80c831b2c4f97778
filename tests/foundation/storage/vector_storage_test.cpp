/*
 * Checks the vector store against real database files: saving, loading, deleting, listing and
 * searching by cosine similarity. A store works only after init() or from_config() has opened it
 * and the sqlite-vec extension was found; otherwise save throws and the reads answer empty.
 * Several tests turn on the dimension, which is fixed by the table once there is one. Others check
 * that a failed save leaves the old vector and no lock, and that the store and the engine can
 * write to the same file.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "middleware/storage/database.h"
#include "middleware/storage/vector_storage.h"
#include "support/temp_home.h"

namespace tovalin::storage {
namespace {

using Vec = std::vector<float>;

class VectorStorageTest : public test::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // The tests need the real extension, so a missing one fails here with a hint and not later
        // inside a test.
        ASSERT_TRUE(SQLITE_VEC_AVAILABLE()) << "scripts/setup.sh installs the sqlite-vec extension";
    }
    void TearDown() override {
        // The override is not tied to a test's lifetime. Cleared here, it cannot switch the
        // extension off for the next test, even when a check has failed.
        override_sqlite_vec_path(std::nullopt);
        TempHome::TearDown();
    }
    std::filesystem::path path() const { return home() / "tovalin.db"; }
};

// With no dimension given, the table cannot be made until a vector shows how long its rows are.
// The store is ready before that all the same.
TEST_F(VectorStorageTest, AStoreWithoutDimensionTakesItFromTheFirstSave) {
    VectorStorage store(path(), std::nullopt, "conversation_embeddings", "conversation_id");
    store.init();
    ASSERT_TRUE(store.is_ready());
    // No table yet: reads answer empty, search fails with the database's error.
    EXPECT_EQ(store.load("x"), std::nullopt);
    EXPECT_TRUE(store.list_names().empty());
    EXPECT_FALSE(store.delete_("x"));
    EXPECT_THROW(store.search(Vec{1, 0, 0}), DbError);

    store.save("c1", Vec{1, 2, 3});
    EXPECT_EQ(store.dimension(), 3);
    // The first save fixed the dimension at 3, so a vector of two values is refused and c2 does
    // not appear in the list.
    EXPECT_THROW(store.save("c2", Vec{1, 2}), DbError);
    EXPECT_EQ(store.list_names(), (std::set<std::string>{"c1"}));
}

TEST_F(VectorStorageTest, SaveReplacesLoadDeleteAndList) {
    VectorStorage store(path(), 3);
    store.init();
    store.save("a", Vec{1, 0, 0});
    store.save("a", Vec{0, 1, 0});
    store.save("b", Vec{0, 0, 1});
    // The second save under the same name took the place of the first, and the name is listed
    // once.
    EXPECT_EQ(store.load("a"), (Vec{0, 1, 0}));
    EXPECT_EQ(store.list_names(), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(store.delete_("a"));
    EXPECT_FALSE(store.delete_("a"));
    EXPECT_EQ(store.load("a"), std::nullopt);
    // A second init reopens and keeps what is stored.
    store.init();
    EXPECT_EQ(store.list_names(), (std::set<std::string>{"b"}));
    store.close();
    EXPECT_FALSE(store.is_ready());
    // After close, a save fails as a runtime_error about the store's state.
    EXPECT_THROW(store.save("c", Vec{1, 1, 1}), std::runtime_error);
}

// A score is 1 minus the cosine distance, so it runs from 1 for the same direction to -1 for the
// opposite one. Length does not count.
TEST_F(VectorStorageTest, SearchAnswersNearestFirstWithCosineScores) {
    VectorStorage store(path(), 2);
    store.init();
    store.save("same", Vec{1, 0});
    store.save("diagonal", Vec{1, 1});
    store.save("orthogonal", Vec{0, 1});
    store.save("opposite", Vec{-1, 0});
    store.save("near", Vec{1, 0.1f});

    auto hits = store.search(Vec{1, 0}, 10);
    ASSERT_EQ(hits.size(), 5u);
    EXPECT_EQ(hits[0].first, "same");
    EXPECT_NEAR(hits[0].second, 1.0, 1e-6);
    EXPECT_EQ(hits[1].first, "near");
    EXPECT_EQ(hits[2].first, "diagonal");
    // The cosine between (1, 0) and (1, 1) is 1 / sqrt(2), about 0.7071, which is 1 - 0.2929.
    EXPECT_NEAR(hits[2].second, 1.0 - 0.2929, 1e-4);
    EXPECT_NEAR(hits[3].second, 0.0, 1e-6);
    EXPECT_EQ(hits[4].first, "opposite");
    EXPECT_NEAR(hits[4].second, -1.0, 1e-6);

    auto three = store.search(Vec{1, 0}, 3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[2].first, "diagonal");
    EXPECT_TRUE(store.search(Vec{1, 0}, 0).empty());

    VectorStorage small(home() / "small.db", 2);
    small.init();
    small.save("a", Vec{1, 0});
    small.save("b", Vec{0, 1});
    // Asking for more hits than there are rows gives the rows there are.
    EXPECT_EQ(small.search(Vec{1, 0}, 3).size(), 2u);
}

TEST_F(VectorStorageTest, ATableReopenedWithAnotherDimensionKeepsItsOwn) {
    {
        VectorStorage store(path(), 4);
        store.init();
        store.save("a", Vec{1, 0, 0, 0});
    }
    // Whether the store is configured with 8 or with nothing, it must take over the 4 of the
    // existing table.
    for (const std::optional<int> configured : {std::optional<int>(8), std::optional<int>()}) {
        SCOPED_TRACE(configured ? *configured : 0);
        VectorStorage store(path(), configured);
        store.init();
        EXPECT_EQ(store.dimension(), 4);  // the table's, not the configured one
        // Eight values fit the configured dimension in the first round, but the table's 4 decides,
        // so the save is refused in both.
        EXPECT_THROW(store.save("b", Vec(8, 1.0f)), DbError);
        EXPECT_EQ(store.load("a"), (Vec{1, 0, 0, 0}));
        EXPECT_EQ(store.list_names(), std::set<std::string>{"a"});
        const auto hits = store.search(Vec{1, 0, 0, 0}, 1);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].first, "a");
    }
}

TEST_F(VectorStorageTest, AFailedSaveKeepsTheOldVectorAndReleasesTheLock) {
    VectorStorage store(path(), 3);
    store.init();
    store.save("a", Vec{1, 2, 3});
    // The delete succeeds, the insert is refused: the whole save must roll back.
    EXPECT_THROW(store.save("a", Vec{1, 2}), DbError);
    EXPECT_EQ(store.load("a"), (Vec{1, 2, 3}));
    // Another connection to the file gets the write lock at once.
    auto other = open_database_connection(path());
    // With no waiting time, a write lock left over from the failed save shows up as an error at
    // once.
    other.set_busy_timeout(0);
    other.exec("BEGIN IMMEDIATE; CREATE TABLE t (x); COMMIT;");
}

TEST_F(VectorStorageTest, SharesTheApplicationDatabaseWithTheEngine) {
    const auto db = home() / "db" / "tovalin_r.db";
    auto store = VectorStorage::from_config(db, std::nullopt);
    ASSERT_TRUE(store->is_ready());
    EXPECT_EQ(store->dimension(), 1536);
    EXPECT_EQ(store->table_name(), "skill_embeddings");
    DatabaseManager manager;
    manager.init(db_url_from_path(db));
    auto session = manager.session_factory()();
    // The engine writes through its own connection while the store has the file open. The commit
    // ends its write lock before the store saves.
    session.begin_write();
    session.conn().exec("CREATE TABLE other (x)");
    session.commit();
    // The length has to match the store's dimension of 1536, or the save would be refused.
    Vec v(1536, 0.5f);
    store->save("weather_report", v);
    EXPECT_EQ(store->load("weather_report"), v);
}

TEST_F(VectorStorageTest, WithoutTheExtensionTheStoreStaysOff) {
    // With this override the extension counts as not available, though it is installed.
    override_sqlite_vec_path(std::filesystem::path());
    EXPECT_FALSE(SQLITE_VEC_AVAILABLE());
    VectorStorage store(path(), 3);
    store.init();
    EXPECT_FALSE(store.is_ready());
    try {
        store.save("a", Vec{1, 2, 3});
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "VectorStorage not initialized");
    }
    // Reads and deletes answer as if the store were empty. Only save throws, because a vector
    // would otherwise be lost without notice.
    EXPECT_EQ(store.load("a"), std::nullopt);
    EXPECT_FALSE(store.delete_("a"));
    EXPECT_TRUE(store.list_names().empty());
    EXPECT_TRUE(store.search(Vec{1, 2, 3}).empty());
    // init gave up before it opened the database, so no file was made.
    EXPECT_FALSE(std::filesystem::exists(path()));
}

// SQL parameters can stand for values but not for table or column names, so these go into the text
// and are checked in the constructor.
TEST_F(VectorStorageTest, NamesSplicedIntoSqlMustBeIdentifiers) {
    for (const char* bad : {"", "x; DROP TABLE sessions", "a b", "1abc", "t\"", "emb-eddings"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(VectorStorage(path(), 3, bad), std::invalid_argument);
        // The id column's name is held to the same rule as the table's name.
        EXPECT_THROW(VectorStorage(path(), 3, "ok", bad), std::invalid_argument);
    }
    EXPECT_NO_THROW(VectorStorage(path(), 3, "conversation_embeddings", "conversation_id"));
}

}  // namespace
}  // namespace tovalin::storage
