#pragma once
// The stored messages ("conversations") of a chat session, and the model-context history built from them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "middleware/storage/conversation_service.h"
#include "shared/chat/chat_records.h"
#include "shared/chat/service_manager.h"

namespace tovalin::llm {
class EmbeddingClient;
}
namespace tovalin::storage {
class VectorStorage;
}

namespace tovalin::chat {

// The line put before an answer for the model when it was not delivered ("not_delivered") or may not
// have been ("unknown"); empty for any other mark. The model otherwise takes the answer for said.
std::string delivery_note(std::string_view delivery);

class ConversationManager : public ServiceManager<storage::ConversationService> {
public:
    using ServiceManager::ServiceManager;

    // Switches on the background embedding of new user and assistant messages into `vector_storage`.
    // The embedding runs detached on `executor` (the loop of the thread that creates conversations);
    // a failure is only logged.
    void set_embedding(std::shared_ptr<llm::EmbeddingClient> client, std::shared_ptr<storage::VectorStorage> vector_storage,
                       boost::asio::any_io_executor executor);

    // Stores the message at the session's next sequence; starts its embedding when that is switched on,
    // the role is "user" or "assistant" and the content is not empty, without waiting for it.
    ConversationInfo create(const std::string& session_id, const std::string& role, const std::string& title,
                            const std::string& content, std::optional<Json> meta_info = std::nullopt,
                            std::int64_t tokens = 0, std::optional<Json> tool_calls = std::nullopt,
                            std::optional<std::string> tool_call_id = std::nullopt);
    // Stores the rows (session_id, role, title, content, meta_info) in one transaction, all or none;
    // none is embedded. Answers their ids.
    std::vector<std::string> create_many(const std::vector<storage::ConversationCreate>& rows);
    // Replaces the metadata of the named rows and stores `rows`, in one transaction, all or none.
    std::vector<std::string> mark_and_create_many(const std::vector<std::pair<std::string, Json>>& marks,
                                                  const std::vector<storage::ConversationCreate>& rows);
    std::optional<ConversationInfo> get(const std::string& conversation_id);
    // A given meta_info replaces the stored object whole.
    std::optional<ConversationInfo> update(const std::string& conversation_id,
                                           std::optional<std::string> title = std::nullopt,
                                           std::optional<std::string> content = std::nullopt,
                                           std::optional<Json> meta_info = std::nullopt);
    bool delete_(const std::string& conversation_id);
    std::vector<ConversationInfo> list_by_session(const std::string& session_id, int limit = 1000,
                                                  bool exclude_tool = true);
    // The session's newest `limit` records, oldest first; `exclude_tool` leaves out "tool" rows.
    std::vector<ConversationInfo> list_latest(const std::string& session_id, int limit, bool exclude_tool);
    // How many of the session's records a reader is shown (user messages and non-blank answers).
    std::int64_t count_shown(const std::string& session_id);
    // The newest `limit` messages of every role, oldest first, each as {role, content, conversation_id,
    // tokens} plus tool_call_id and tool_calls when the row has non-empty ones.
    std::vector<Json> get_history(const std::string& session_id, int limit = 100);
    // The newest `limit` rows of every role as stored, oldest first.
    std::vector<storage::ConversationRead> latest_rows(const std::string& session_id, int limit);
    // Among the newest `limit` rows, the answers marked as not delivered or of unknown delivery that
    // name the agent run that wrote them: run id -> "not_delivered" or "unknown".
    std::map<std::string, std::string> answer_delivery_marks(const std::string& session_id, int limit);

private:
    void embed_in_background(const std::string& conversation_id, const std::string& content);

    std::mutex embedding_mutex_;
    std::shared_ptr<llm::EmbeddingClient> embedding_client_;
    std::shared_ptr<storage::VectorStorage> vector_storage_;
    std::optional<boost::asio::any_io_executor> executor_;
};

}  // namespace tovalin::chat
