// The account registry and the cursor store against hostile ids and hostile files: one file-name form
// of an id everywhere, files that are no regular files, leftovers of killed writers, folder modes.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

#include "utils/text.h"
#include "weixin/log_capture.h"
#include "weixin_sdk/account.h"
#include "weixin_sdk/exceptions.h"
#include "weixin_sdk/private_file.h"
#include "weixin_sdk/storage/sync_buffer.h"

namespace fs = std::filesystem;

namespace tovalin::weixin {
namespace {

// Gives each test a root folder of its own under a random name. The root itself is not created, so
// a test can check how the managers create it; a test that plants files first makes the folders it
// needs. TearDown removes the random parent and with it all that a test left.
class StateFiles : public ::testing::Test {
protected:
    void SetUp() override { dir_ = fs::temp_directory_path() / ("wx-state-" + utils::uuid4()) / "state"; }
    void TearDown() override { fs::remove_all(dir_.parent_path()); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    // The permission bits alone, without the file type. If stat fails the zeroed struct gives 0,
    // which does not match an expected 0700.
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }

    fs::path dir_;
};

// Ids that used to collide: a separator inside an id, ids that differ only in characters the old
// forms replaced, and ids too long for a file name.
TEST_F(StateFiles, EveryIdRoundTripsThroughRegistryTokensAndCursorsAfterARestart) {
    // "a%2Fb" is what percent-escaping would make of "a/b", so the escape character has to be
    // escaped as well. The two ids of x differ only after 300 characters, so cutting them short
    // would merge them. The id of q ends in three 3-byte characters, 129 bytes in all.
    const std::vector<std::string> ids = {
        "a", "a:b", "a_b", "a\\b", "a\nb", "a/b", "a%2Fb", ".a", std::string(300, 'x'),
        std::string(300, 'x') + "y", std::string(120, 'q') + "字字字", "中文:用户",
    };
    {
        // The inner scope destroys these managers, so the ones built after it can answer only from
        // what was written to disk.
        WeixinAccountManager registry(dir_);
        SyncBufferManager cursors(dir_);
        for (const auto& id : ids) {
            registry.register_account(id);
            registry.set_context_token(id, "user:1", "ctx-" + id);
            cursors.save_cursor(id, "cursor-" + id);
        }
        // Clearing one account leaves the account whose id starts with its id and a ':'.
        registry.clear_context_tokens("a");
        EXPECT_EQ(registry.get_context_token("a:b", "user:1"), "ctx-a:b");
    }
    WeixinAccountManager registry(dir_);
    SyncBufferManager cursors(dir_);
    // The registry also keeps the order in which the ids were registered.
    EXPECT_EQ(registry.list_accounts(), ids);
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        // The tokens of "a" were cleared above, and this must hold after a restart too. Its cursor
        // is kept apart and survives.
        EXPECT_EQ(registry.get_context_token(id, "user:1"), id == "a" ? std::nullopt : std::optional("ctx-" + id));
        EXPECT_EQ(cursors.load_cursor(id), "cursor-" + id);
        // 255 bytes is the usual limit for one file name on Linux.
        EXPECT_LE(registry.tokens_file(id).filename().string().size(), 255u);
        EXPECT_LE(cursors.cursor_path(id).filename().string().size(), 255u);
    }
    EXPECT_EQ(cursors.list_cursors().size(), ids.size());
    std::vector<std::string> expected;
    for (const auto& id : ids)
        if (id != "a") expected.push_back(id);
    auto found = registry.find_accounts_by_context_token("user:1");  // in the order files were listed
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    // The user id must match as a whole: "1" is just the part of "user:1" after the colon.
    EXPECT_TRUE(registry.find_accounts_by_context_token("1").empty());

    // Ids that no JSON file can hold faithfully are refused alike everywhere.
    const std::string latin1 = "caf\xe9";
    // A lone 0xe9 is not valid UTF-8. Saving throws, with a different exception type in the cursor
    // store, while loading a cursor simply finds none.
    EXPECT_THROW(registry.register_account(latin1), WeixinError);
    EXPECT_THROW(registry.set_context_token(latin1, "u", "t"), WeixinError);
    EXPECT_THROW(cursors.save_cursor(latin1, "c"), std::invalid_argument);
    EXPECT_FALSE(cursors.load_cursor(latin1));
}

TEST_F(StateFiles, FilesNamedTheOldWayAreStillRead) {
    fs::create_directories(dir_ / "accounts");
    fs::create_directories(dir_ / "cursors");
    write(dir_ / "accounts" / "a:b.tokens.json", R"({"u1": "old-token"})");
    // The old cursor name put '_' in place of the ':', so a_b.json could stand for several ids.
    // The account_id inside settles which one it belongs to.
    write(dir_ / "cursors" / "a_b.json", R"({"cursor": "old-cursor", "account_id": "a:b", "timestamp": 1})");
    WeixinAccountManager registry(dir_);
    SyncBufferManager cursors(dir_);
    EXPECT_EQ(registry.get_context_token("a:b", "u1"), "old-token");
    EXPECT_EQ(cursors.load_cursor("a:b"), "old-cursor");
    EXPECT_FALSE(cursors.load_cursor("a_b")) << "an old file answers only for the id it records";
    EXPECT_FALSE(cursors.load_cursor("a\\b"));

    // The next save writes the escaped name and drops the old one.
    registry.set_context_token("a:b", "u2", "new");
    cursors.save_cursor("a:b", "new-cursor");
    EXPECT_FALSE(fs::exists(dir_ / "accounts" / "a:b.tokens.json"));
    EXPECT_FALSE(fs::exists(dir_ / "cursors" / "a_b.json"));
    WeixinAccountManager again(dir_);
    // u1 was known from the old file alone, so its token must have been carried into the new file
    // before the old one was dropped.
    EXPECT_EQ(again.get_context_token("a:b", "u1"), "old-token");
    EXPECT_EQ(again.get_context_token("a:b", "u2"), "new");
    EXPECT_EQ(cursors.load_cursor("a:b"), "new-cursor");
}

// A FIFO or a device where a state file belongs must neither block a reader nor feed it without end.
TEST_F(StateFiles, AFifoOrADeviceAtAStatePathIsRefusedWithoutBlocking) {
    test::SdkLogCapture log;
    fs::create_directories(dir_ / "accounts");
    fs::create_directories(dir_ / "cursors");
    // Opening a FIFO for reading normally waits until a writer comes, and here none does.
    // /dev/zero opens at once but never reaches an end.
    ASSERT_EQ(::mkfifo((dir_ / "accounts.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir_ / "accounts" / "a.tokens.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir_ / "cursors" / "a.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir_ / "cursors" / "b.json");
    // A regular file beside the bad ones, to show that loading goes on past them.
    write(dir_ / "accounts" / "c.tokens.json", R"({"u": "t"})");

    // Run where a blocked open or an endless read shows as a time-out rather than a hung test.
    auto done = std::async(std::launch::async, [&] {
        WeixinAccountManager registry(dir_);
        SyncBufferManager cursors(dir_);
        EXPECT_TRUE(registry.list_accounts().empty());
        EXPECT_EQ(registry.get_context_token("c", "u"), "t");
        EXPECT_FALSE(registry.get_context_token("a", "u"));
        EXPECT_FALSE(cursors.load_cursor("a"));
        EXPECT_FALSE(cursors.load_cursor("b"));
        EXPECT_FALSE(cursors.cursor_exists("b"));
        EXPECT_TRUE(cursors.list_cursors().empty());
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Rethrows here whatever the managers threw in the other thread, which would otherwise go
    // unnoticed.
    done.get();
    EXPECT_TRUE(log.contains("Failed to load accounts: "));
    EXPECT_TRUE(log.contains("Failed to load tokens from "));
}

TEST_F(StateFiles, FoldersAreOwnerOnlyAndStaleStagingFilesGo) {
    // Nothing exists at dir_ yet, so building the cursor store creates both the root and its own
    // folder.
    SyncBufferManager cursors(dir_);
    EXPECT_EQ(mode(dir_), 0700u);
    EXPECT_EQ(mode(dir_ / "cursors"), 0700u);
    WeixinAccountManager registry(dir_);
    registry.set_context_token("a", "u", "t");
    EXPECT_EQ(mode(dir_ / "accounts"), 0700u);

    // What writers killed between writing and renaming leave behind, holding secrets.
    const std::vector<fs::path> stale = {dir_ / "accounts.json.stage-0a1b2c3d", dir_ / "accounts.json.stage-0a1b2c3d.tmp",
                                         dir_ / "accounts" / "a.tokens.json.stage-deadbeef",
                                         dir_ / "cursors" / "a.json.stage-12345678.tmp"};
    // The files are dated ten minutes back because age decides: the young file below has a name of
    // the same form and must stay.
    for (const auto& path : stale) {
        write(path, R"({"token": "BOT-SECRET"})");
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(10));
    }
    const auto young = dir_ / "accounts.json.stage-feedf00d";
    write(young, "{}");
    // Just as old as the stale ones, but "notours" is not eight hex digits, so its name alone has
    // to save it.
    const auto unrelated = dir_ / "accounts.json.stage-notours";
    write(unrelated, "{}");
    fs::last_write_time(unrelated, fs::file_time_type::clock::now() - std::chrono::minutes(10));

    // Building the managers is what sweeps the leftovers, in the root as well as in both
    // subfolders.
    WeixinAccountManager reloaded(dir_);
    SyncBufferManager cursors_again(dir_);
    for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(young)) << "a writer may still be at work";
    EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(StateFiles, CorruptRegistriesSetAsideInOneSecondKeepTheirOwnCopies) {
    test::SdkLogCapture log;
    fs::create_directories(dir_);
    // The three rounds normally fall within one second, so a copy named by the second alone would
    // be overwritten by the next.
    for (const char* content : {"{first broken", "{second broken", "{third broken"}) {
        write(dir_ / "accounts.json", content);
        WeixinAccountManager m(dir_);
        EXPECT_TRUE(m.list_accounts().empty());
    }
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(dir_)) {
        if (e.path().filename().string().rfind("accounts.json.corrupt-", 0) == 0) kept.push_back(read(e.path()));
    }
    // A folder is listed in no fixed order, so the copies are sorted before they are compared.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"{first broken", "{second broken", "{third broken"}));
}

TEST(WeixinIdFileStem, DecodesWhatItEncodesAndHashesOnlyLongIds) {
    // Short ids must come back unchanged, including those with a leading dot, a control character,
    // or the characters '%' and '~'.
    for (const char* id : {"bot-1", "a:b", "a%b", ".x", "tab\tid", "中文", "~tilde"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(id_from_file_stem(id_file_stem(id)), id);
    }
    const std::string long_id(500, 'z');
    EXPECT_LE(id_file_stem(long_id).size(), 120u);
    // A hash cannot be turned back into the id, so the answer is nothing rather than a wrong id.
    // Two long ids that differ in their last character still get different stems.
    EXPECT_FALSE(id_from_file_stem(id_file_stem(long_id)));
    EXPECT_NE(id_file_stem(long_id), id_file_stem(long_id + "z"));
    EXPECT_TRUE(is_staging_file_name("accounts.json.stage-0a1b2c3d"));
    EXPECT_TRUE(is_staging_file_name("x.tokens.json.stage-0a1b2c3d.tmp"));
    EXPECT_FALSE(is_staging_file_name("x.tokens.json"));
    // Seven hex digits, one short of the eight that a staging name needs.
    EXPECT_FALSE(is_staging_file_name("x.stage-0a1b2c3"));
}

}  // namespace
}  // namespace tovalin::weixin
