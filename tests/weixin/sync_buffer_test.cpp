/*
 * Runs the cursor store against real files in a fresh temporary folder and checks both what its
 * calls answer and what they leave on disk. A save turns the account id into a file name, writes a
 * JSON record and renames it into the "cursors" folder; loading, listing, deleting and clearing
 * then work from those files. Several tests therefore plant or damage files behind the store's
 * back, or count folder entries to catch temporary files. The store has to be built before files
 * are planted, because its constructor creates the folder they go into.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "utils/text.h"
#include "weixin/log_capture.h"
#include "weixin_sdk/storage/sync_buffer.h"

namespace fs = std::filesystem;

namespace tovalin::weixin {
namespace {

// Every test gets its own state folder, so a count of directory entries sees just what that test
// wrote.
class SyncBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("wx-cursors-" + utils::uuid4());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // next read sees the whole text.
    void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

    fs::path dir_;
};

TEST_F(SyncBufferTest, SafeIdEscapesUnsafeCharactersSoNoTwoIdsShareAName) {
    struct Case { std::string id; std::string safe; };
    // An escape is "%" and two upper-case hex digits of the byte: "/" is 0x2F and becomes "%2F".
    // The percent sign must be escaped too, or the ids "a/b" and "a%2Fb" would end up with one
    // name. Valid multi-byte characters pass unchanged, while a lone 0xFF byte, which is not
    // UTF-8, is escaped.
    const Case cases[] = {
        {"bot-1", "bot-1"},
        {"wxid_a@im.bot", "wxid_a@im.bot"},
        {"a/b:c", "a%2Fb%3Ac"},
        {"a_b_c", "a_b_c"},
        {R"(x\y<z>"q"|?*)", "x%5Cy%3Cz%3E%22q%22%7C%3F%2A"},
        {std::string("a\x01") + "b\x1f", "a%01b%1F"},
        {".hidden", "%2Ehidden"},
        {"50%~", "50%25%7E"},
        {"bad\xff", "bad%FF"},
        {"", "_"},
        {"中文", "中文"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(SyncBufferManager::safe_id(c.id), c.safe);
    }
}

TEST_F(SyncBufferTest, SaveWritesTheRecordOwnerOnlyAndListsBySafeId) {
    SyncBufferManager store(dir_);
    store.save_cursor("a/b:c", "first");
    store.save_cursor("a/b:c", "游标-second");
    const auto path = dir_ / "cursors" / "a%2Fb%3Ac.json";
    ASSERT_TRUE(fs::exists(path));
    const auto text = read(path);
    EXPECT_EQ(text.rfind("{\n  \"cursor\": \"\\u6e38\\u6807-second\",\n  \"account_id\": \"a/b:c\",\n  \"timestamp\": ", 0), 0u);
    EXPECT_NE(text.back(), '\n');
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits that stat returns in the same field, leaving only the
    // permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600);

    auto meta = store.get_cursor_metadata("a/b:c");
    ASSERT_TRUE(meta);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR((*meta)["timestamp"].get<double>(), static_cast<double>(now), 5);
    EXPECT_EQ(store.load_cursor("a/b:c"), "游标-second");
    // Listing answers the escaped name, not the original id, although the record itself holds
    // "a/b:c". A second save to the same id replaced the first, hence one entry.
    EXPECT_EQ(store.list_cursors(), (std::vector<std::pair<std::string, std::string>>{{"a%2Fb%3Ac", "游标-second"}}));
    EXPECT_EQ(fs::directory_iterator(dir_ / "cursors") == fs::directory_iterator(), false);
    // Only the cursor file: the write left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "cursors"), fs::directory_iterator()), 1);
}

TEST_F(SyncBufferTest, EmptyArgumentsAreRefusedAndLoseNothing) {
    SyncBufferManager store(dir_);
    store.save_cursor("acct", "keep");
    // A try block instead of EXPECT_THROW lets the message be compared; FAIL returns from the test
    // if nothing is thrown.
    try {
        store.save_cursor("acct", "");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "cursor cannot be empty");
    }
    try {
        store.save_cursor("", "c");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "account_id cannot be empty");
    }
    // The refused save with an empty cursor must not have touched the record stored before it.
    EXPECT_EQ(store.load_cursor("acct"), "keep");
    EXPECT_FALSE(store.load_cursor(""));
    EXPECT_FALSE(store.delete_cursor(""));
    EXPECT_FALSE(store.cursor_exists(""));
    EXPECT_FALSE(store.get_cursor_metadata(""));
}

TEST_F(SyncBufferTest, CorruptFilesCountAsAbsent) {
    test::SdkLogCapture log;
    SyncBufferManager store(dir_);
    write(dir_ / "cursors" / "broken.json", "{not json");
    write(dir_ / "cursors" / "nocursor.json", R"({"account_id": "x"})");
    write(dir_ / "cursors" / "ok.json", R"({"cursor": "c1", "account_id": "ok", "timestamp": 1})");
    write(dir_ / "cursors" / "notes.txt", "ignored");
    EXPECT_FALSE(store.load_cursor("broken"));
    EXPECT_FALSE(store.cursor_exists("broken"));
    EXPECT_FALSE(store.get_cursor_metadata("broken"));
    // This file is valid JSON without a cursor. Loading finds nothing and listing skips it, yet it
    // still counts as existing, unlike the unparsable one.
    EXPECT_FALSE(store.load_cursor("nocursor"));
    EXPECT_TRUE(store.cursor_exists("nocursor"));
    EXPECT_EQ(store.list_cursors(), (std::vector<std::pair<std::string, std::string>>{{"ok", "c1"}}));
    EXPECT_TRUE(log.contains("Skipping corrupted cursor file: "));
    EXPECT_TRUE(log.contains("Corrupted cursor file "));
    EXPECT_TRUE(fs::exists(dir_ / "cursors" / "broken.json"));  // never deleted by a read

    // A lone 0xE9 byte is not valid UTF-8. This kind of damage is raised to the caller instead of
    // being treated as an absent cursor.
    write(dir_ / "cursors" / "latin1.json", "{\"cursor\": \"\xe9\"}");
    EXPECT_THROW(store.load_cursor("latin1"), CursorDecodeError);
}

TEST_F(SyncBufferTest, DeleteAndClearCountWhatTheyRemove) {
    SyncBufferManager store(dir_);
    EXPECT_FALSE(store.delete_cursor("none"));
    EXPECT_EQ(store.clear_all_cursors(), 0);
    store.save_cursor("a", "1");
    store.save_cursor("b", "2");
    // What a save killed before its rename leaves: neither listed nor counted as a cursor.
    const auto leftover = dir_ / "cursors" / "a.json.stage-0badc0de";
    write(leftover, R"({"cursor": "left", "account_id": "a", "timestamp": 1})");
    EXPECT_EQ(store.list_cursors().size(), 2u);
    EXPECT_TRUE(store.delete_cursor("a"));
    EXPECT_FALSE(store.cursor_exists("a"));
    EXPECT_EQ(store.clear_all_cursors(), 1);
    EXPECT_TRUE(store.list_cursors().empty());
    // The next manager removes it once it is stale.
    SyncBufferManager fresh(dir_);
    // Building a manager sweeps old staging files but keeps recent ones, which might belong to a
    // save still in progress. Setting the file's time back five minutes puts it past the limit for
    // the next manager.
    EXPECT_TRUE(fs::exists(leftover));
    fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    SyncBufferManager later(dir_);
    EXPECT_FALSE(fs::exists(leftover));

    fs::remove_all(dir_ / "cursors");
    EXPECT_TRUE(store.list_cursors().empty());
    EXPECT_EQ(store.clear_all_cursors(), 0);
    store.save_cursor("a", "again");  // the folder comes back
    EXPECT_EQ(store.load_cursor("a"), "again");
}

TEST_F(SyncBufferTest, LongIdsFitTheFileSystemAndNeverCollide) {
    SyncBufferManager store(dir_);
    // The shared 300 characters already exceed the 255-byte name limit asserted below, so simply
    // cutting the ids would give both the same name.
    const std::string common(300, 'x');
    const std::string id1 = common + "-one", id2 = common + "-two";
    store.save_cursor(id1, "c1");
    store.save_cursor(id2, "c2");
    EXPECT_EQ(store.load_cursor(id1), "c1");
    EXPECT_EQ(store.load_cursor(id2), "c2");
    EXPECT_LE(store.cursor_path(id1).filename().string().size(), 255u);
    EXPECT_NE(store.cursor_path(id1), store.cursor_path(id2));
    // Multi-byte ids are cut at a character boundary.
    const std::string wide(150, 'a');
    std::string han;
    for (int i = 0; i < 100; ++i) han += "字";
    store.save_cursor(wide + han, "c3");
    EXPECT_TRUE(utils::is_valid_utf8(store.cursor_path(wide + han).filename().string()));
    EXPECT_EQ(store.load_cursor(wide + han), "c3");
}

TEST_F(SyncBufferTest, WriteFailureIsRaisedAndLeavesNoTemporaryFile) {
    test::SdkLogCapture log;
    SyncBufferManager store(dir_);
    store.save_cursor("other", "keep");
    // A folder in the way of the target makes the final rename fail, whoever runs the test.
    fs::create_directories(dir_ / "cursors" / "acct.json" / "inside");
    EXPECT_THROW(store.save_cursor("acct", "new"), fs::filesystem_error);
    EXPECT_TRUE(log.contains("Failed to save cursor for account acct: "));
    EXPECT_EQ(store.load_cursor("other"), "keep");
    // The two entries are other.json and the folder acct.json; the iterator does not descend into
    // "inside". A leftover staging file would make three.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "cursors"), fs::directory_iterator()), 2);
}

TEST_F(SyncBufferTest, ConcurrentWritersLeaveAWholeFile) {
    SyncBufferManager store(dir_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) store.save_cursor("acct", "cursor-" + std::to_string(t) + "-" + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    auto cursor = store.load_cursor("acct");
    ASSERT_TRUE(cursor);
    // Which of the 100 saves lands last is undetermined, so only the common start of the value is
    // checked. Mixed or half-written content would fail to parse or lose that start.
    EXPECT_EQ(cursor->rfind("cursor-", 0), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "cursors"), fs::directory_iterator()), 1);
}

TEST_F(SyncBufferTest, StateFolderResolvesTheHomeMark) {
    SyncBufferManager store("~/wx-state");
    EXPECT_TRUE(store.cursors_dir().is_absolute());
    // The expected path is canonicalised as well, so a home folder reached through a symbolic link
    // still compares equal.
    EXPECT_EQ(store.state_dir(), fs::weakly_canonical(fs::path(std::getenv("HOME")) / "wx-state"));
    EXPECT_TRUE(fs::is_directory(store.cursors_dir()));
}

}  // namespace
}  // namespace tovalin::weixin
