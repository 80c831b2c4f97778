/*
 * Checks the account manager against real files: the registry's format and permissions, the choice
 * of an account, context tokens, awkward ids, damaged files and concurrent writers. A manager
 * loads its state when it is constructed and afterwards works from its own memory, so several
 * cases write through one manager and then build another on the same directory to prove that the
 * state reached the disk. The fixture gives each case a fresh directory, and the last suite covers
 * the default managers and the conversion of a single account.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "utils/text.h"
#include "weixin/log_capture.h"
#include "weixin_sdk/account.h"
#include "weixin_sdk/client.h"
#include "weixin_sdk/exceptions.h"

namespace fs = std::filesystem;

namespace tovalin::weixin {
namespace {

// The state directory sits one level below a unique parent, so a file that escapes by one ".."
// still lands where a test can look for it and TearDown removes it. SetUp creates nothing on disk:
// the manager has to make the directory itself.
class AccountTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = fs::temp_directory_path() / ("wx-accounts-" + utils::uuid4()) / "state"; }
    void TearDown() override { fs::remove_all(dir_.parent_path()); }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // `st` starts zeroed, so a missing file gives mode 0 and fails the comparison instead of
    // yielding garbage.
    static unsigned mode(const fs::path& p) {
        struct stat st{};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    fs::path dir_;
};

TEST_F(AccountTest, RegistryFileFormatAndPermissions) {
    test::SdkLogCapture log;
    WeixinAccountManager m(dir_);
    EXPECT_EQ(mode(dir_), 0700u);
    // The id passed to register_account() wins over the one in the struct, as the check after the
    // call shows.
    WeixinAccount a("ignored");
    a.name = "机器人";
    a.token = "BOT-TOKEN-SECRET";
    a.route_tag = 7;
    m.register_account("bot-1", a);
    EXPECT_EQ(m.get_account("bot-1")->account_id, "bot-1");
    const auto text = read(m.accounts_file());
    // The comparison is exact, so it pins the key order, the two-space indent, the name written as
    // plain UTF-8 and the absence of a final newline.
    EXPECT_EQ(text,
              "{\n  \"bot-1\": {\n    \"account_id\": \"bot-1\",\n    \"name\": \"机器人\",\n    \"enabled\": true,\n"
              "    \"base_url\": \"" + std::string(DEFAULT_BASE_URL) + "\",\n    \"cdn_base_url\": \"" +
                  std::string(CDN_BASE_URL) +
                  "\",\n    \"token\": \"BOT-TOKEN-SECRET\",\n    \"route_tag\": 7,\n    \"configured\": false\n  }\n}");
    EXPECT_EQ(mode(m.accounts_file()), 0600u);

    m.set_context_token("bot-1", "u1", "CTX-SECRET");
    EXPECT_EQ(mode(dir_ / "accounts"), 0700u);
    EXPECT_EQ(mode(m.tokens_file("bot-1")), 0600u);
    EXPECT_EQ(read(m.tokens_file("bot-1")), "{\n  \"u1\": \"CTX-SECRET\"\n}");
    m.set_context_token("bot-1", "u1", "CTX-SECRET-2");  // replaced files stay owner-only
    EXPECT_EQ(mode(m.tokens_file("bot-1")), 0600u);
    // The two entries are the registry file and the accounts directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);  // no temporary left
    // The bot token and both context tokens contain this word, so one search covers them all.
    EXPECT_EQ(log.joined().find("SECRET"), std::string::npos);
    EXPECT_TRUE(log.contains("Set context token: bot-1:u1"));
}

TEST_F(AccountTest, RegisteringKeepsOrderAndResolvePicksTheUsableOne) {
    WeixinAccountManager m(dir_);
    // The inner try checks the message and rethrows, so that EXPECT_THROW can check the type as
    // well.
    EXPECT_THROW(
        {
            try {
                m.resolve_account();
            } catch (const WeixinError& e) {
                EXPECT_STREQ(e.what(), "No accounts registered. Use register_account() to add an account.");
                throw;
            }
        },
        WeixinError);
    m.register_account("a");
    m.register_account("b");
    m.register_account("c");
    WeixinAccount replaced("x");
    replaced.enabled = false;
    // Registering a known id replaces its data but keeps its place, so "a" stays first although it
    // is now disabled.
    m.register_account("a", replaced);
    EXPECT_EQ(m.list_accounts(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(m.resolve_account().account_id, "a");  // nothing usable: the first, whatever its flags

    // After these two updates "a" is disabled, "b" is configured but disabled, and only "c" is
    // both enabled and configured, so "c" is chosen although it comes last. The unknown key is
    // ignored.
    m.update_account("c", {{"configured", true}, {"bogus", 1}});
    m.update_account("b", {{"configured", true}, {"enabled", false}});
    EXPECT_EQ(m.resolve_account().account_id, "c");
    // An account asked for by id is returned even when it is disabled, as "b" is here.
    EXPECT_EQ(m.resolve_account(std::string("b")).account_id, "b");
    EXPECT_EQ(m.resolve_account(std::string("")).account_id, "c");
    EXPECT_THROW(m.resolve_account(std::string("zz")), WeixinError);
    EXPECT_THROW(m.update_account("zz", {{"name", "n"}}), WeixinError);

    WeixinAccountManager again(dir_);
    EXPECT_EQ(again.list_accounts(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(again.get_account("a")->enabled);
    EXPECT_TRUE(again.get_account("c")->configured);

    // A name that is no field changes nothing but still rewrites the file.
    const auto before = fs::last_write_time(m.accounts_file());
    // Set back by an hour so that the rewrite shows even where file times are coarse.
    fs::last_write_time(m.accounts_file(), before - std::chrono::hours(1));
    m.update_account("a", {{"bogus", true}});
    EXPECT_GT(fs::last_write_time(m.accounts_file()), before - std::chrono::hours(1));
}

TEST_F(AccountTest, ContextTokensSurviveAndClear) {
    {
        WeixinAccountManager m(dir_);
        m.register_account("a");
        m.set_context_token("a", "u1", "t1");
        m.set_context_token("b", "u1", "t2");  // b is not registered: its tokens are kept all the same
        m.set_context_token("a", "u2", "t3");
        EXPECT_EQ(m.find_accounts_by_context_token("u1"), (std::vector<std::string>{"a", "b"}));
    }
    // The first manager is gone, so these tokens can only come from the files, including those of
    // the unregistered "b".
    WeixinAccountManager m(dir_);
    EXPECT_EQ(m.get_context_token("a", "u1"), "t1");
    EXPECT_EQ(m.get_context_token("b", "u1"), "t2");
    EXPECT_FALSE(m.get_context_token("a", "nobody"));
    m.clear_context_tokens("a");
    EXPECT_FALSE(m.get_context_token("a", "u2"));
    // Clearing leaves a file with an empty object, while unregistering, checked below, deletes the
    // file.
    EXPECT_EQ(read(m.tokens_file("a")), "{}");
    m.register_account("b");
    m.unregister_account("b");
    EXPECT_FALSE(fs::exists(dir_ / "accounts" / "b.tokens.json"));
    EXPECT_FALSE(m.get_context_token("b", "u1"));
    m.unregister_account("never");  // nothing happens
}

TEST_F(AccountTest, HostileIdsNeverBecomePaths) {
    // The explicit length keeps the NUL and the character after it; a plain literal would end at
    // "nul".
    const std::vector<std::string> hostile = {"../escape", "a/b", "a\\b", "..", std::string("nul\0x", 5), "tab\tid"};
    {
        WeixinAccountManager m(dir_);
        for (const auto& id : hostile) {
            SCOPED_TRACE(id);
            m.register_account(id);
            m.set_context_token(id, "u", "t-" + id);
            EXPECT_EQ(m.tokens_file(id).parent_path(), dir_ / "accounts");
        }
        // These two ids are refused outright, one for being empty and one for not being valid
        // UTF-8: a lone 0xE9 byte starts a sequence that never continues.
        for (const std::string& bad : {std::string(), std::string("latin1-\xe9")}) {
            EXPECT_THROW(m.register_account(bad), WeixinError);
            EXPECT_THROW(m.set_context_token(bad, "u", "t"), WeixinError);
            EXPECT_THROW(m.clear_context_tokens(bad), WeixinError);
        }
    }
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.tokens.json"));
    // One file per id, six in all, proves that no two ids share a file name, not even "a/b" and
    // "a\\b", which differ only in the separator.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "accounts"), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(hostile.size()));
    WeixinAccountManager after(dir_);
    // The original ids must come back unchanged after a reload, and each must still find its own
    // token.
    EXPECT_EQ(after.list_accounts(), hostile);
    for (const auto& id : hostile) EXPECT_EQ(after.get_context_token(id, "u"), "t-" + id) << id;
    EXPECT_TRUE(is_safe_account_id("bot-1@im.bot"));
    EXPECT_TRUE(is_safe_account_id("中文"));
}

TEST_F(AccountTest, AnUnreadableRegistryIsSetAsideNotOverwritten) {
    test::SdkLogCapture log;
    fs::create_directories(dir_);
    std::ofstream(dir_ / "accounts.json") << "{\"a\": {\"account_id\": \"a\", \"token\": \"KEEP\"}, broken";
    WeixinAccountManager m(dir_);
    EXPECT_TRUE(m.list_accounts().empty());
    EXPECT_TRUE(log.contains("Failed to load accounts: "));
    // This save writes a new accounts.json; the damaged one must by then have been moved aside, or
    // the token in it would be lost.
    m.register_account("fresh");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().filename().string().rfind("accounts.json.corrupt-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(read(aside[0]).find("KEEP"), std::string::npos);

    // A bad entry (an unknown key) fails the load the same way.
    std::ofstream(dir_ / "accounts.json") << R"({"a": {"account_id": "a", "colour": "red"}})";
    WeixinAccountManager bad(dir_);
    EXPECT_TRUE(bad.list_accounts().empty());

    // A broken token file is skipped; the others still load.
    fs::create_directories(dir_ / "accounts");
    std::ofstream(dir_ / "accounts" / "x.tokens.json") << "[";
    std::ofstream(dir_ / "accounts" / "y.tokens.json") << R"({"u": "t"})";
    WeixinAccountManager tokens(dir_);
    EXPECT_EQ(tokens.get_context_token("y", "u"), "t");
    EXPECT_TRUE(log.contains("Failed to load tokens from "));
}

TEST_F(AccountTest, ConcurrentWritersLeaveWholeFiles) {
    fs::create_directories(dir_);
    // Made before any writer runs, so each holds only its own twenty accounts.
    std::vector<std::unique_ptr<WeixinAccountManager>> managers;
    for (int t = 0; t < 4; ++t) managers.push_back(std::make_unique<WeixinAccountManager>(dir_));
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // Each thread has a manager of its own, so the writers meet only in the files. All four
        // write the same token file, which makes a torn or mixed write show up as broken JSON.
        writers.emplace_back([&managers, t] {
            auto& m = *managers[static_cast<std::size_t>(t)];
            for (int i = 0; i < 20; ++i) {
                m.register_account("w" + std::to_string(t) + "-" + std::to_string(i));
                m.set_context_token("shared", "u" + std::to_string(t), std::string(200, 'x'));
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_TRUE(utils::json_parse(read(dir_ / "accounts.json")).has_value());
    EXPECT_TRUE(utils::json_parse(read(dir_ / "accounts" / "shared.tokens.json")).has_value());
    WeixinAccountManager after(dir_);
    // Twenty and not eighty: a save writes the manager's whole registry from memory and replaces
    // the file without merging.
    EXPECT_EQ(after.list_accounts().size(), 20u);  // the last writer's whole registry
    std::size_t files = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
    EXPECT_EQ(files, 2u);
}

TEST(WeixinAccountDefaults, DefaultManagersAreIndependentAndLiveInHome) {
    auto a = get_default_account_manager();
    auto b = get_default_account_manager();
    EXPECT_EQ(a.state_dir().filename(), ".weixin_sdk");
    a.register_account("only-a");
    // `b` was made before the registration and does not see it, so the two share no state in
    // memory.
    EXPECT_TRUE(b.list_accounts().empty());
    // The id is required, and a value of the wrong type, such as a string for `enabled`, is
    // refused rather than converted.
    EXPECT_THROW(WeixinAccount::from_dict({{"name", "n"}}), WeixinError);
    EXPECT_THROW(WeixinAccount::from_dict({{"account_id", "a"}, {"enabled", "yes"}}), WeixinError);
    const auto round = WeixinAccount::from_dict(WeixinAccount("z").to_dict());
    EXPECT_EQ(round.to_dict(), WeixinAccount("z").to_dict());
}

}  // namespace
}  // namespace tovalin::weixin
