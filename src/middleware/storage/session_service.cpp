/*
 * Stores, reads, changes and deletes chat sessions in the sessions table. Each public method opens
 * a database session through _with_session and passes it to the underscore method of the same
 * name, which holds the SQL. Writes call begin_write first and end in a commit; creating and
 * updating then read the row back through _get. The reading methods share one SELECT text and one
 * row reader, which must agree on the column order.
 */
#include "middleware/storage/session_service.h"

#include "middleware/storage/row_codec.h"
#include "middleware/storage/storage_utils.h"

namespace tovalin::storage {

namespace {

// read_session picks these columns by position, so a change in their order must be made there too.
// The text ends in a space so that a WHERE or ORDER BY can be appended.
constexpr const char* kSessionColumns =
    "SELECT id, title, description, status, meta_info, conversation_count, total_tokens, created_at, updated_at "
    "FROM sessions ";

// The statement must stand on a row, that is, its last step must have answered true.
SessionRead read_session(const Statement& stmt) {
    SessionRead row;
    row.id = stmt.column_text(0);
    row.title = stmt.column_text(1);
    row.description = stmt.column_optional_text(2);
    row.status = stmt.column_text(3);
    row.meta_info = detail::read_object(stmt, 4);
    row.conversation_count = stmt.column_int(5);
    row.total_tokens = stmt.column_int(6);
    row.created_at = detail::read_time(stmt, 7);
    row.updated_at = detail::read_time(stmt, 8);
    return row;
}

std::vector<SessionRead> read_sessions(Statement& stmt) {
    std::vector<SessionRead> rows;
    while (stmt.step()) rows.push_back(read_session(stmt));
    return rows;
}

}  // namespace

SessionRead SessionService::_create(DbSession& db, const SessionCreate& data) const {
    // Checked before begin_write, so wrong metadata starts no write.
    detail::require_object(data.meta_info, "meta_info");
    const std::string id = utils::uuid4();
    db.begin_write();
    auto stmt = db.prepare(
        "INSERT INTO sessions (id, title, description, status, meta_info, conversation_count, total_tokens, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 0, 0, ?, ?)");
    // A new session starts as active. Both counters are literal zeros in the SQL and take no
    // placeholder, which is why the two times are parameters 6 and 7 although they are columns 8
    // and 9.
    stmt.bind(1, id).bind(2, data.title).bind(3, data.description).bind(4, SessionStatus::ACTIVE);
    stmt.bind(5, json_column_text(data.meta_info));
    stmt.bind(6, detail::time_text(get_east_8_time())).bind(7, detail::time_text(get_east_8_time()));
    stmt.run();
    db.commit();
    return *_get(db, id);
}

std::optional<SessionRead> SessionService::_get(DbSession& db, const std::string& session_id) const {
    auto stmt = db.prepare(std::string(kSessionColumns) + "WHERE id = ?");
    stmt.bind(1, session_id);
    if (!stmt.step()) return std::nullopt;
    return read_session(stmt);
}

std::optional<SessionRead> SessionService::_update(DbSession& db, const std::string& session_id,
                                                   const SessionUpdate& data) const {
    if (data.meta_info) detail::require_object(*data.meta_info, "meta_info");
    db.begin_write();
    // COALESCE keeps a column whose field was not given; the statement never changes shape.
    auto stmt = db.prepare(
        "UPDATE sessions SET title = COALESCE(?, title), description = COALESCE(?, description), "
        "status = COALESCE(?, status), meta_info = COALESCE(?, meta_info), updated_at = ? WHERE id = ?");
    // An empty field is bound as NULL. With only status given as paused, the parameters are NULL,
    // NULL, paused, NULL, and the other three columns keep their values. For the same reason a
    // description cannot be set back to NULL here.
    stmt.bind(1, data.title).bind(2, data.description).bind(3, data.status);
    stmt.bind(4, json_column_text(data.meta_info));
    stmt.bind(5, detail::time_text(get_east_8_time())).bind(6, session_id);
    stmt.run();
    // SQLite counts a matched row as changed even if its values stay the same, so an update
    // without any field still succeeds on an existing session. Only an unknown id leaves nothing
    // changed.
    if (!db.commit_if_changed()) return std::nullopt;
    return _get(db, session_id);
}

// Both deletes share one write transaction, so other connections do not see a session that has
// lost only its conversations.
bool SessionService::_delete(DbSession& db, const std::string& session_id) const {
    db.begin_write();
    // The foreign key cascades too; deleting the conversations here keeps that true for any connection.
    auto conversations = db.prepare("DELETE FROM conversations WHERE session_id = ?");
    conversations.bind(1, session_id).run();
    auto stmt = db.prepare("DELETE FROM sessions WHERE id = ?");
    stmt.bind(1, session_id).run();
    return db.commit_if_changed();
}

// In SQLite a limit of 0 gives no rows and a negative one means no limit.
std::vector<SessionRead> SessionService::_list_recent(DbSession& db, int limit) const {
    auto stmt = db.prepare(std::string(kSessionColumns) + "ORDER BY updated_at DESC LIMIT ?");
    stmt.bind(1, limit);
    return read_sessions(stmt);
}

// The status is compared as plain text, so an unknown one gives an empty list and not an error.
std::vector<SessionRead> SessionService::_list_by_status(DbSession& db, const std::string& status, int limit) const {
    auto stmt = db.prepare(std::string(kSessionColumns) + "WHERE status = ? ORDER BY updated_at DESC LIMIT ?");
    stmt.bind(1, status).bind(2, limit);
    return read_sessions(stmt);
}

// The work is done on a session passed in, so code that already holds a DbSession can call _create
// directly and need not open another.
SessionRead SessionService::create(const SessionCreate& data) const {
    return _with_session([&](DbSession& db) { return _create(db, data); });
}

std::optional<SessionRead> SessionService::get(const std::string& session_id) const {
    return _with_session([&](DbSession& db) { return _get(db, session_id); });
}

std::optional<SessionRead> SessionService::update(const std::string& session_id, const SessionUpdate& data) const {
    return _with_session([&](DbSession& db) { return _update(db, session_id, data); });
}

bool SessionService::delete_(const std::string& session_id) const {
    return _with_session([&](DbSession& db) { return _delete(db, session_id); });
}

std::vector<SessionRead> SessionService::list_recent(int limit) const {
    return _with_session([&](DbSession& db) { return _list_recent(db, limit); });
}

std::vector<SessionRead> SessionService::list_by_status(const std::string& status, int limit) const {
    return _with_session([&](DbSession& db) { return _list_by_status(db, status, limit); });
}

}  // namespace tovalin::storage
