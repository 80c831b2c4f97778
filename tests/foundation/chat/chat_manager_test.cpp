/*
 * Checks the static ChatManager against a real database: which messages a history keeps and in
 * what order, how metadata is updated, how sessions are made and found, and how records turn into
 * JSON and back. The fixture hands ChatManager the database manager of the storage fixture before
 * each test and resets it afterwards, because that state is shared by the whole process. Most
 * expectations on message order rest on one prepared session of 25 rows whose token counts equal
 * their positions. The last test uses no fixture, as it needs a process in which no database was
 * set up.
 */
#include <gtest/gtest.h>

#include <thread>

#include "../storage/storage_fixture.h"
#include "shared/chat/chat_manager.h"
#include "utils/regex.h"

namespace tovalin::chat {
namespace {

// Connects ChatManager to the storage fixture's database with no embedding client, store or
// executor, so these tests need no event loop.
class ChatManagerTest : public test::StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        ChatManager::initialize(manager());
    }
    void TearDown() override {
        // Drops the reference to this test's manager before the base class takes the database
        // down; the static ChatManager would otherwise keep it.
        ChatManager::initialize();
        StorageTest::TearDown();
    }

    // 25 messages: every fifth is a tool result, the ones before it an assistant call with tool_calls.
    std::string session_of_25() {
        const auto id = ChatManager::create_session().id;
        for (int i = 1; i <= 25; ++i) {
            // Rows 5, 10, 15, 20 and 25 are tool results and rows 4, 9, 14, 19 and 24 are
            // assistant calls with empty text. The other 15 carry "m<i>", from the user when i is
            // odd and from the assistant when it is even. The token count is i as well, so a test
            // can tell from it which row it got.
            if (i % 5 == 0) {
                ChatManager::create_conversation(id, "tool", "result: x", "out " + std::to_string(i), std::nullopt, i,
                                                 std::nullopt, "call-" + std::to_string(i));
            } else if (i % 5 == 4) {
                ChatManager::create_conversation(
                    id, "assistant", "tool_call: x", "", std::nullopt, i,
                    Json::parse(R"([{"id": "call", "type": "function", "function": {"name": "x", "arguments": "{}"}}])"));
            } else {
                ChatManager::create_conversation(id, i % 2 ? "user" : "assistant", "t", "m" + std::to_string(i),
                                                 std::nullopt, i);
            }
        }
        return id;
    }
};

TEST_F(ChatManagerTest, HistoryKeepsTheNewestRowsOldestFirst) {
    const auto id = session_of_25();
    // A limit of 20 out of 25 cuts rows 1 to 5, so history[k] is row k + 6: index 0 is row 6,
    // index 3 is row 9 and index 4 is row 10.
    auto history = ChatManager::get_conversation_history(id, 20);
    ASSERT_EQ(history.size(), 20u);
    EXPECT_EQ(history.front()["tokens"], 6);
    EXPECT_EQ(history.back()["tokens"], 25);
    // Key order and the optional keys.
    EXPECT_EQ(utils::json_dumps(history[0]),
              R"({"role": "assistant", "content": "m6", "conversation_id": ")" + history[0]["conversation_id"].get<std::string>() +
                  R"(", "tokens": 6})");
    EXPECT_TRUE(history[3].contains("tool_calls"));       // row 9
    EXPECT_FALSE(history[3].contains("tool_call_id"));
    EXPECT_EQ(history[4]["tool_call_id"], "call-10");     // row 10
    EXPECT_FALSE(history[4].contains("tool_calls"));

    auto listed = ChatManager::list_conversations(id);
    EXPECT_EQ(listed.size(), 20u);  // the five tool rows left out
    EXPECT_EQ(listed.front().sequence, 1);
    EXPECT_EQ(ChatManager::list_conversations(id, 1000, false).size(), 25u);
    EXPECT_EQ(ChatManager::get_session(id)->conversation_count, 25);

    // A reader that cuts keeps the end: the newest rows, oldest first, tool rows left out on request.
    auto sequences = [](const std::vector<ConversationInfo>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows) out.push_back(r.sequence);
        return out;
    };
    // Tool rows are removed before the cut. Of the 25 rows, row 25 goes first and the last four
    // left are 21 to 24; cutting first would take 22 to 25 and then leave only three.
    EXPECT_EQ(sequences(ChatManager::list_latest_conversations(id, 4)), (std::vector<std::int64_t>{21, 22, 23, 24}));
    EXPECT_EQ(sequences(ChatManager::list_latest_conversations(id, 4, false)), (std::vector<std::int64_t>{22, 23, 24, 25}));
    EXPECT_EQ(ChatManager::list_latest_conversations(id, 1000, false).size(), 25u);
    // Shown: the user rows and the assistant rows with text; the empty tool-call rows and the tools not.
    EXPECT_EQ(ChatManager::count_shown_conversations(id), 15);
    // Text of nothing but white space counts as empty, whichever of these six characters it holds,
    // while " x " counts as shown. Two rows are added and the count goes up by one.
    ChatManager::create_conversation(id, "assistant", "t", " \t\n\r\f\v");
    ChatManager::create_conversation(id, "assistant", "t", " x ");
    EXPECT_EQ(ChatManager::count_shown_conversations(id), 16);
}

TEST_F(ChatManagerTest, SessionMetadataMergesConversationMetadataReplaces) {
    const auto session = ChatManager::create_session("s", std::nullopt, Json{{"a", 1}, {"b", 1}});
    // The given map is laid over the stored one: {"a": 1, "b": 1} with {"a": 2} becomes {"a": 2,
    // "b": 1}. The same update on a conversation below drops "b".
    auto updated = ChatManager::update_session(session.id, std::nullopt, std::nullopt, std::nullopt, Json{{"a", 2}});
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->metadata, (Json{{"a", 2}, {"b", 1}}));

    auto row = ChatManager::create_conversation(session.id, "user", "t", "c", Json{{"a", 1}, {"b", 1}});
    auto changed = ChatManager::update_conversation(row.id, std::nullopt, std::nullopt, Json{{"a", 2}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->meta_info, (Json{{"a", 2}}));

    // An unknown id is an ordinary outcome reported by nullopt or false, not by an exception.
    EXPECT_EQ(ChatManager::update_session("missing", "x", std::nullopt, std::nullopt, Json{{"a", 1}}), std::nullopt);
    EXPECT_EQ(ChatManager::update_conversation("missing", "x"), std::nullopt);
    EXPECT_FALSE(ChatManager::delete_conversation("missing"));
    EXPECT_FALSE(ChatManager::delete_session("missing"));
}

// Merging metadata is a read, a change and a write. If two threads could both read before either
// wrote, one key would be lost and the final count would fall below 80.
TEST_F(ChatManagerTest, ConcurrentMetadataUpdatesAreAllKept) {
    const auto id = ChatManager::create_session().id;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // t * 10 + i is different for every pair, from k0 to k79, so no two updates
                // overwrite the same key.
                ChatManager::update_session(id, std::nullopt, std::nullopt, std::nullopt,
                                            Json{{"k" + std::to_string(t * 10 + i), i}});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ChatManager::get_session(id)->metadata.size(), 80u);
}

TEST_F(ChatManagerTest, SessionsDefaultsAndEnsure) {
    // An unknown id is not an error: a session with the default title is created and its id
    // returned. Callers must use the returned id, since the test does not promise that it equals
    // the one passed in.
    const auto made = ChatManager::ensure_session("no-such-session");
    auto session = ChatManager::get_session(made);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->title, "New Session");
    EXPECT_EQ(session->model(), "");
    EXPECT_EQ(ChatManager::ensure_session(made), made);
    // With no id given a new session is made, which counts towards the three listed below together
    // with made and window.
    EXPECT_NE(ChatManager::ensure_session(), made);

    auto window = ChatManager::create_session("w", std::nullopt, Json{{"model", "gpt-x"}});
    EXPECT_EQ(window.model(), "gpt-x");
    EXPECT_TRUE(ChatManager::session_exists(window.id));
    EXPECT_EQ(ChatManager::list_sessions().size(), 3u);
    // Sessions are listed newest first, so a limit of one gives the session created last.
    EXPECT_EQ(ChatManager::list_sessions(1)[0].id, window.id);
    EXPECT_TRUE(ChatManager::delete_session(window.id));
    EXPECT_FALSE(ChatManager::session_exists(window.id));
}

TEST_F(ChatManagerTest, RecordsConvertWithFixedKeyOrder) {
    auto session = ChatManager::create_session("s", "d", Json{{"model", "m"}});
    auto dict = session.to_dict();
    std::vector<std::string> keys;
    for (const auto& [key, value] : dict.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "description", "status", "created_at", "updated_at",
                                              "conversation_count", "total_tokens", "model", "metadata"}));
    auto back = SessionInfo::from_dict(dict);
    EXPECT_EQ(back.id, session.id);
    EXPECT_EQ(back.updated_at, session.updated_at);
    EXPECT_EQ(back.metadata, session.metadata);
    // An id is required to rebuild a session. The next check shows that "meta_info" is accepted as
    // another name for "metadata" on input.
    EXPECT_THROW(SessionInfo::from_dict(Json{{"title", "x"}}), storage::ValidationError);
    EXPECT_EQ(SessionInfo::from_dict(Json{{"id", "i"}, {"title", "x"}, {"meta_info", {{"k", 1}}}}).metadata, (Json{{"k", 1}}));

    auto row = ChatManager::create_conversation(session.id, "assistant", "t", "c",
                                                Json{{"model_name", "m"}, {"steps", 3}, {"duration_seconds", 1.5}}, 7);
    // These three values have no arguments of their own in create_conversation; they are read out
    // of the metadata map. A row without that map gives "", nullopt and a JSON null, as the end of
    // this test shows.
    EXPECT_EQ(row.model_name(), "m");
    EXPECT_EQ(row.steps(), 3);
    EXPECT_EQ(row.duration_seconds(), 1.5);
    keys.clear();
    // The JSON is kept in a named variable because items() refers to it; looping over the items of
    // a temporary would read an object already destroyed.
    const Json row_dict = row.to_dict();
    for (const auto& [key, value] : row_dict.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "sequence", "role", "title", "content",
                                              "content_detail", "tool_calls", "tool_call_id", "meta_info", "model_name",
                                              "duration_seconds", "steps", "tokens", "created_at", "updated_at"}));
    auto again = ConversationInfo::from_dict(row.to_dict());
    EXPECT_EQ(again.id, row.id);
    EXPECT_EQ(again.tokens, 7);
    EXPECT_THROW(ConversationInfo::from_dict(Json{{"id", "x"}}), storage::ValidationError);
    auto plain = ChatManager::create_conversation(session.id, "user", "t", "c");
    EXPECT_EQ(plain.model_name(), "");
    EXPECT_EQ(plain.steps(), std::nullopt);
    EXPECT_TRUE(plain.to_dict()["duration_seconds"].is_null());
}

TEST_F(ChatManagerTest, SessionIdsAreEightSecureCharacters) {
    const utils::Regex shape("^[a-z0-9]{8}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        // The ids handed out so far are passed in for the generator to avoid, so the check for
        // duplicates does not rest on chance.
        auto id = ChatManager::generate_session_id(seen);
        EXPECT_TRUE(shape.search(id)) << id;
        EXPECT_FALSE(seen.contains(id));
        seen.insert(id);
    }
}

TEST(ChatManagerUninitialised, NeedsTheEngineFirst) {
    // The default manager belongs to the whole process, so this test depends on what ran before it
    // and steps aside when the engine is already up.
    if (storage::get_db_manager()->is_initialized()) GTEST_SKIP() << "the process engine was initialised by another test";
    // Initialising without an engine does not fail by itself; the error comes with the first call
    // that needs the database.
    ChatManager::initialize();
    try {
        ChatManager::list_sessions();
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DatabaseManager is not initialized. Call bootstrap() before using ChatManager.");
    }
    // The holder taken stays recorded; the next call fails at the service's own check.
    EXPECT_THROW(ChatManager::list_sessions(), std::runtime_error);
}

}  // namespace
}  // namespace tovalin::chat
