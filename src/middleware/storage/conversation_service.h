#pragma once
// Conversations: the stored messages of a session, with the upkeep of the session's counters.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "middleware/storage/base_service.h"
#include "middleware/storage/models.h"

namespace tovalin::storage {

class ConversationService : public BaseService {
public:
    using BaseService::BaseService;

    // Stores the row at the given or next sequence and recounts the session, all in one write
    // transaction: concurrent creates in one session get distinct, gap-free sequence numbers.
    ConversationRead create(const ConversationCreate& data) const;
    // Stores every row, in order, in one write transaction (each at its session's next sequence) and
    // recounts their sessions: all are stored or none. Answers the ids.
    std::vector<std::string> create_many(const std::vector<ConversationCreate>& rows) const;
    // Replaces the metadata of the named rows (id, object) and stores `rows`, all in one write
    // transaction: all or none. Answers the new rows' ids.
    std::vector<std::string> mark_and_create_many(const std::vector<std::pair<std::string, Json>>& marks,
                                                  const std::vector<ConversationCreate>& rows) const;
    std::optional<ConversationRead> get(const std::string& conversation_id) const;
    // Sets the given fields (metadata replaces the stored object); no recount.
    std::optional<ConversationRead> update(const std::string& conversation_id, const ConversationUpdate& data) const;
    // Deletes the row and recounts its session in the same transaction; false when there was none.
    bool delete_(const std::string& conversation_id) const;
    // The session's first `limit` rows in ascending sequence; `exclude_tool` leaves out role "tool".
    std::vector<ConversationRead> list_by_session(const std::string& session_id, int limit = 1000,
                                                  bool exclude_tool = false) const;
    // The same rows handed to `take` one by one as they are read (so a caller that makes records of its
    // own keeps no second list), after `expect` (when given) has been told how many at most to make
    // room for; answers how many there were.
    std::size_t each_by_session(const std::string& session_id, int limit, bool exclude_tool,
                                const std::function<void(std::size_t)>& expect,
                                const std::function<void(ConversationRead&&)>& take) const;
    // The session's last `limit` rows (highest sequences), in ascending sequence; `exclude_tool` leaves
    // out role "tool".
    std::vector<ConversationRead> list_latest_by_session(const std::string& session_id, int limit,
                                                         bool exclude_tool = false) const;
    // How many of the session's rows a reader is shown: every "user" row and every "assistant" row
    // whose content holds more than blanks (tool records and empty answers are never drawn).
    std::int64_t count_shown_by_session(const std::string& session_id) const;
    std::int64_t get_next_sequence(const std::string& session_id) const;

    ConversationRead _create(DbSession& db, const ConversationCreate& data) const;
    // The insert of _create inside the caller's write transaction; answers the new id.
    std::string _insert(DbSession& db, const ConversationCreate& data) const;
    std::vector<std::string> _insert_many(DbSession& db, const std::vector<ConversationCreate>& rows) const;
    std::optional<ConversationRead> _get(DbSession& db, const std::string& conversation_id) const;
    std::optional<ConversationRead> _update(DbSession& db, const std::string& conversation_id,
                                            const ConversationUpdate& data) const;
    bool _delete(DbSession& db, const std::string& conversation_id) const;
    std::vector<ConversationRead> _list_by_session(DbSession& db, const std::string& session_id, int limit,
                                                   bool exclude_tool) const;
    // Reads those rows for `take`, after telling `expect` how many to make room for.
    void _each_by_session(DbSession& db, const std::string& session_id, int limit, bool exclude_tool,
                          const std::function<void(std::size_t)>& expect,
                          const std::function<void(ConversationRead&&)>& take) const;
    std::vector<ConversationRead> _list_latest_by_session(DbSession& db, const std::string& session_id,
                                                          int limit, bool exclude_tool) const;
    std::int64_t _get_next_sequence(DbSession& db, const std::string& session_id) const;
    // Stores the session's row count and token sum in its counters; `updated_at` stays.
    void _recount(DbSession& db, const std::string& session_id) const;
};

}  // namespace tovalin::storage
