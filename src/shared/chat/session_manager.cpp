/*
 * Creates, reads, changes and deletes chat sessions through the storage service, answering
 * SessionInfo records, or nullopt when a session is not found. Most methods are a single service
 * call; update instead holds one database session across its steps, so that merging metadata and
 * writing it share a transaction.
 */
#include "shared/chat/session_manager.h"

namespace tovalin::chat {

SessionInfo SessionManager::create(const std::string& title, std::optional<std::string> description,
                                   std::optional<Json> metadata) {
    storage::SessionCreate data{.title = title, .description = std::move(description),
                                .meta_info = metadata && !metadata->is_null() ? *metadata : Json::object()};
    return SessionInfo::from_orm(_get_service()->create(data));
}

std::optional<SessionInfo> SessionManager::get(const std::string& session_id) {
    auto row = _get_service()->get(session_id);
    if (!row) return std::nullopt;
    return SessionInfo::from_orm(std::move(*row));
}

std::optional<SessionInfo> SessionManager::update(const std::string& session_id, std::optional<std::string> title,
                                                  std::optional<std::string> description,
                                                  std::optional<std::string> status, std::optional<Json> metadata) {
    auto service = _get_service();
    storage::SessionUpdate data{.title = std::move(title), .description = std::move(description),
                                .status = std::move(status), .meta_info = std::nullopt};
    auto db = service->session();
    if (metadata && !metadata->is_null()) {
        // Checked before begin_write, so bad metadata is refused without opening a write
        // transaction.
        if (!metadata->is_object()) throw storage::ValidationError("metadata: expected an object");
        // Must come before the read: otherwise another writer could change the metadata between
        // the read and the update, and the merge would overwrite that change.
        db.begin_write();
        auto current = service->_get(db, session_id);
        if (!current) return std::nullopt;
        Json merged = current->meta_info;
        // Merges top-level keys only: {"a":1,"b":{"x":1}} given {"b":{"y":2}} becomes
        // {"a":1,"b":{"y":2}}. A given null is stored as null and does not remove the key.
        for (const auto& [key, value] : metadata->items()) merged[key] = value;
        data.meta_info = std::move(merged);
    }
    auto row = service->_update(db, session_id, data);
    if (!row) return std::nullopt;
    return SessionInfo::from_orm(std::move(*row));
}

bool SessionManager::delete_(const std::string& session_id) { return _get_service()->delete_(session_id); }

std::vector<SessionInfo> SessionManager::list_recent(int limit) {
    auto rows = _get_service()->list_recent(limit);
    std::vector<SessionInfo> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(SessionInfo::from_orm(std::move(row)));
    return out;
}

bool SessionManager::exists(const std::string& session_id) { return get(session_id).has_value(); }

}  // namespace tovalin::chat
