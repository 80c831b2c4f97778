// Background embedding of new messages: a real vector store file and a fake embeddings service on
// 127.0.0.1, driven by an event loop of the test's own.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "../storage/storage_fixture.h"
#include "middleware/llm/embedding_client.h"
#include "middleware/storage/vector_storage.h"
#include "shared/chat/chat_manager.h"
#include "support/fake_embeddings.h"

namespace tovalin::chat {
namespace {

// Sets up ChatManager with everything embedding needs: a client aimed at the fake server, a vector
// store in the test's database file and the executor of io_. Nothing runs io_ in the background,
// so embedding work waits until a test calls io_.run() and then happens on the test's own thread.
class ChatEmbeddingTest : public test::StorageTest {
protected:
    void SetUp() override {
        // The base set-up comes first because manager(), used at the end of this method, belongs
        // to it.
        StorageTest::SetUp();
        ASSERT_TRUE(storage::SQLITE_VEC_AVAILABLE());
        store_ = std::make_shared<storage::VectorStorage>(home() / "tovalin.db", std::nullopt, "conversation_embeddings",
                                                          "conversation_id");
        store_->init();
        llm::EmbeddingClientConfig config;
        config.base_url = server_.url("/v1");
        client_ = std::make_shared<llm::EmbeddingClient>(config);
        ChatManager::initialize(manager(), client_, store_, io_.get_executor());
    }
    void TearDown() override {
        // ChatManager is static and outlives the fixture. Initialising it again without arguments,
        // before the base tears down, keeps this test's client, store and executor from carrying
        // over into the next test.
        ChatManager::initialize();
        StorageTest::TearDown();
    }

    test::FakeHttpServer server_;
    boost::asio::io_context io_;
    std::shared_ptr<storage::VectorStorage> store_;
    std::shared_ptr<llm::EmbeddingClient> client_;
};

TEST_F(ChatEmbeddingTest, OnlyUserAndAssistantTextIsEmbedded) {
    test::serve_embeddings(server_, 4);
    const auto session = ChatManager::create_session().id;
    const auto user = ChatManager::create_conversation(session, "user", "t", "hello there");
    const auto assistant = ChatManager::create_conversation(session, "assistant", "t", "general kenobi");
    ChatManager::create_conversation(session, "tool", "result: x", "tool output");
    ChatManager::create_conversation(session, "assistant", "tool_call: x", "");
    ChatManager::create_conversation(session, "system", "t", "system text");
    // run() returns once the loop has no work left, so the checks below see finished embeddings.
    // The tests call it once each; an io_context that has run dry needs restart() before it can
    // run again.
    io_.run();

    EXPECT_EQ(store_->list_names(), (std::set<std::string>{user.id, assistant.id}));
    EXPECT_EQ(store_->load(user.id), test::fake_embedding("hello there", 4));
    // Five rows were created but only the user text and the assistant text reach the server, one
    // request for each. The tool, empty tool-call and system rows cost no request.
    EXPECT_EQ(server_.request_count(), 2u);
    // Deleting a message leaves its vector.
    ChatManager::delete_conversation(user.id);
    EXPECT_TRUE(store_->load(user.id));
}

TEST_F(ChatEmbeddingTest, AFailedEmbeddingOnlyLogs) {
    // The only scripted reply is a 503, so the embedding fails after the message row has been
    // stored. The row must survive and no vector may appear.
    server_.enqueue(test::kEmbeddingsPath, test::ScriptedReply::json({{"error", "down"}}, 503));
    const auto session = ChatManager::create_session().id;
    const auto row = ChatManager::create_conversation(session, "user", "t", "hello");
    io_.run();
    EXPECT_TRUE(ChatManager::get_conversation(row.id));
    EXPECT_TRUE(store_->list_names().empty());
}

TEST_F(ChatEmbeddingTest, InitializeWithoutEmbeddingSwitchesItOff) {
    test::serve_embeddings(server_, 4);
    // This second initialize replaces the set-up with one that has a manager alone. The server is
    // still ready to answer, so a count of zero means that nothing was asked.
    ChatManager::initialize(manager());
    const auto session = ChatManager::create_session().id;
    ChatManager::create_conversation(session, "user", "t", "hello");
    io_.run();
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ChatEmbeddingTest, PartOfWhatEmbeddingNeedsIsRefusedNotSilentlySwitchedOff) {
    test::serve_embeddings(server_, 4);
    // Returns the text of the refusal, or "accepted" when nothing was thrown, so an unexpected
    // success shows up as a failed search below. The auto parameters let a call pass a bare
    // nullptr in place of the client or the store.
    const auto try_initialize = [&](auto client, auto store, std::optional<boost::asio::any_io_executor> executor) {
        try {
            ChatManager::initialize(manager(), client, store, executor);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    // Each call leaves out one of the three parts, and the message has to name the missing one.
    EXPECT_NE(try_initialize(client_, store_, std::nullopt).find("executor"), std::string::npos);
    EXPECT_NE(try_initialize(client_, nullptr, io_.get_executor()).find("vector storage"), std::string::npos);
    EXPECT_NE(try_initialize(nullptr, store_, io_.get_executor()).find("embedding client"), std::string::npos);

    // The managers set up before stay in place, embedding included.
    const auto session = ChatManager::create_session().id;
    const auto row = ChatManager::create_conversation(session, "user", "t", "hello");
    io_.run();
    EXPECT_EQ(store_->list_names(), std::set<std::string>{row.id});
}

}  // namespace
}  // namespace tovalin::chat
