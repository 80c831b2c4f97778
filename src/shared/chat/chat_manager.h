#pragma once
// The one entry to stored chat history for the window and the agent: class-level operations over a
// process-wide SessionManager and ConversationManager.
//
// The managers are created on first use over the process's database engine holder, or replaced by
// initialize(); they are held by shared pointers, so an operation that started on a manager finishes on
// it even when another thread replaces the managers meanwhile. Every operation is a short synchronous
// SQLite unit of work on the caller's thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/chat/chat_records.h"
#include "shared/chat/conversation_manager.h"
#include "shared/chat/session_manager.h"

namespace tovalin::chat {

// 8 characters of [a-z0-9] from a cryptographically secure source, not in `existing_ids`; after 100
// candidates a std::runtime_error.
std::string generate_session_id(const std::set<std::string>& existing_ids = {});

class ChatManager {
public:
    ChatManager() = delete;

    // Replaces both managers with new ones over `db_manager` (or the process's holder, taken at first
    // use). With an embedding client, a vector storage and an executor (the loop of the thread that
    // creates conversations), new user and assistant messages are embedded in the background on that
    // executor. Only some of the three: std::invalid_argument naming what is missing, and nothing changes.
    static void initialize(std::shared_ptr<storage::DatabaseManager> db_manager = nullptr,
                           std::shared_ptr<llm::EmbeddingClient> embedding_client = nullptr,
                           std::shared_ptr<storage::VectorStorage> vector_storage = nullptr,
                           std::optional<boost::asio::any_io_executor> executor = std::nullopt);

    static SessionInfo create_session(const std::string& title = "New Session",
                                      std::optional<std::string> description = std::nullopt,
                                      std::optional<Json> metadata = std::nullopt);
    static std::optional<SessionInfo> get_session(const std::string& session_id);
    static std::optional<SessionInfo> update_session(const std::string& session_id,
                                                     std::optional<std::string> title = std::nullopt,
                                                     std::optional<std::string> description = std::nullopt,
                                                     std::optional<std::string> status = std::nullopt,
                                                     std::optional<Json> metadata = std::nullopt);
    static bool delete_session(const std::string& session_id);
    static std::vector<SessionInfo> list_sessions(int limit = 20);
    static bool session_exists(const std::string& session_id);
    static std::string generate_session_id(const std::set<std::string>& existing_ids = {});
    // The given id when it names a stored session, else the id of a new "New Session".
    static std::string ensure_session(const std::optional<std::string>& session_id = std::nullopt);

    static ConversationInfo create_conversation(const std::string& session_id, const std::string& role,
                                                const std::string& title, const std::string& content,
                                                std::optional<Json> meta_info = std::nullopt, std::int64_t tokens = 0,
                                                std::optional<Json> tool_calls = std::nullopt,
                                                std::optional<std::string> tool_call_id = std::nullopt);
    static std::optional<ConversationInfo> get_conversation(const std::string& conversation_id);
    static std::optional<ConversationInfo> update_conversation(const std::string& conversation_id,
                                                               std::optional<std::string> title = std::nullopt,
                                                               std::optional<std::string> content = std::nullopt,
                                                               std::optional<Json> meta_info = std::nullopt);
    static bool delete_conversation(const std::string& conversation_id);
    static std::vector<ConversationInfo> list_conversations(const std::string& session_id, int limit = 1000,
                                                            bool exclude_tool = true);
    // The session's newest `limit` records, oldest first: a reader that must cut a long conversation
    // keeps its end, where the user's latest work is.
    static std::vector<ConversationInfo> list_latest_conversations(const std::string& session_id, int limit = 1000,
                                                                   bool exclude_tool = true);
    // How many records of the session the chat shows (user messages and non-blank answers), in all.
    static std::int64_t count_shown_conversations(const std::string& session_id);
    static std::vector<Json> get_conversation_history(const std::string& session_id, int limit = 100);
    // Run id -> delivery mark of the session's newest answers marked undelivered or unknown.
    static std::map<std::string, std::string> answer_delivery_marks(const std::string& session_id, int limit = 200);

    static std::shared_ptr<SessionManager> _session_manager();
    static std::shared_ptr<ConversationManager> _conversation_manager();
};

}  // namespace tovalin::chat
