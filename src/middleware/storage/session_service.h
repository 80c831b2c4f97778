#pragma once
// Sessions: one row of table `sessions` per chat session.

#include <optional>
#include <string>
#include <vector>

#include "middleware/storage/base_service.h"
#include "middleware/storage/models.h"

namespace tovalin::storage {

class SessionService : public BaseService {
public:
    using BaseService::BaseService;

    SessionRead create(const SessionCreate& data) const;
    std::optional<SessionRead> get(const std::string& session_id) const;
    // Sets the given fields (metadata replaces the stored object) and always moves `updated_at`.
    std::optional<SessionRead> update(const std::string& session_id, const SessionUpdate& data) const;
    // Deletes the session and its conversations; false when there was none.
    bool delete_(const std::string& session_id) const;
    // Latest `updated_at` first.
    std::vector<SessionRead> list_recent(int limit = 20) const;
    std::vector<SessionRead> list_by_status(const std::string& status, int limit = 100) const;

    SessionRead _create(DbSession& db, const SessionCreate& data) const;
    std::optional<SessionRead> _get(DbSession& db, const std::string& session_id) const;
    std::optional<SessionRead> _update(DbSession& db, const std::string& session_id, const SessionUpdate& data) const;
    bool _delete(DbSession& db, const std::string& session_id) const;
    std::vector<SessionRead> _list_recent(DbSession& db, int limit) const;
    std::vector<SessionRead> _list_by_status(DbSession& db, const std::string& status, int limit) const;
};

}  // namespace tovalin::storage
