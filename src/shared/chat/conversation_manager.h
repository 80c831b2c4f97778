#pragma once
// The stored messages ("conversations") of a chat session, and the model-context history built from them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "middleware/storage/conversation_service.h"
#include "shared/chat/chat_records.h"
#include "shared/chat/service_manager.h"

namespace tovalin::chat {

class ConversationManager : public ServiceManager<storage::ConversationService> {
public:
    using ServiceManager::ServiceManager;

    // Stores the message at the session's next sequence.
    ConversationInfo create(const std::string& session_id, const std::string& role, const std::string& title,
                            const std::string& content, std::optional<Json> meta_info = std::nullopt,
                            std::int64_t tokens = 0, std::optional<Json> tool_calls = std::nullopt,
                            std::optional<std::string> tool_call_id = std::nullopt);
    std::optional<ConversationInfo> get(const std::string& conversation_id);
    // A given meta_info replaces the stored object whole.
    std::optional<ConversationInfo> update(const std::string& conversation_id,
                                           std::optional<std::string> title = std::nullopt,
                                           std::optional<std::string> content = std::nullopt,
                                           std::optional<Json> meta_info = std::nullopt);
    bool delete_(const std::string& conversation_id);
    std::vector<ConversationInfo> list_by_session(const std::string& session_id, int limit = 1000,
                                                  bool exclude_tool = true);
    // The newest `limit` messages of every role, oldest first, each as {role, content, conversation_id,
    // tokens} plus tool_call_id and tool_calls when the row has non-empty ones.
    std::vector<Json> get_history(const std::string& session_id, int limit = 100);
};

}  // namespace tovalin::chat
