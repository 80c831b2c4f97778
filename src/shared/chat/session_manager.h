#pragma once
// Chat sessions for the window, the agent and the IM bridges.

#include <optional>
#include <string>
#include <vector>

#include "middleware/storage/session_service.h"
#include "shared/chat/chat_records.h"
#include "shared/chat/service_manager.h"

namespace tovalin::chat {

class SessionManager : public ServiceManager<storage::SessionService> {
public:
    using ServiceManager::ServiceManager;

    SessionInfo create(const std::string& title = "New Session", std::optional<std::string> description = std::nullopt,
                       std::optional<Json> metadata = std::nullopt);
    std::optional<SessionInfo> get(const std::string& session_id);
    // Given metadata is merged over the stored object (given keys win, other stored keys stay); the read,
    // merge and write happen in one write transaction, so a concurrent change is not lost.
    std::optional<SessionInfo> update(const std::string& session_id, std::optional<std::string> title = std::nullopt,
                                      std::optional<std::string> description = std::nullopt,
                                      std::optional<std::string> status = std::nullopt,
                                      std::optional<Json> metadata = std::nullopt);
    bool delete_(const std::string& session_id);
    std::vector<SessionInfo> list_recent(int limit = 20);
    bool exists(const std::string& session_id);
};

}  // namespace tovalin::chat
