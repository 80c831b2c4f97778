/*
 * Stores and reads the rows of the conversations table and keeps the row count and token total in
 * the sessions table in step with them. Public methods open one unit of work and mostly hand it to
 * an underscore-named counterpart that runs the SQL on it. Inserts and deletes take the write
 * lock, change rows, call _recount and then commit, so rows and totals become visible together.
 * _insert, _insert_many and _recount leave the commit to their caller. Full-row reads share one
 * column list and one row reader.
 */
#include "middleware/storage/conversation_service.h"

#include <algorithm>

#include "middleware/storage/row_codec.h"
#include "middleware/storage/storage_utils.h"

namespace tovalin::storage {

namespace {

// read_conversation picks these columns by position, so a column added, dropped or moved here
// needs the same change there. The trailing space lets callers append their WHERE clause directly.
constexpr const char* kConversationColumns =
    "SELECT id, session_id, sequence, role, title, content, content_detail, tool_calls, tool_call_id, meta_info, "
    "tokens, created_at, updated_at FROM conversations ";

// Every member made in place (a default-made record would make an empty meta_info only to drop it).
ConversationRead read_conversation(const Statement& stmt) {
    return ConversationRead{.id = stmt.column_text(0),
                            .session_id = stmt.column_text(1),
                            .sequence = stmt.column_int(2),
                            .role = stmt.column_text(3),
                            .title = stmt.column_text(4),
                            .content = stmt.column_optional_text(5),
                            .content_detail = detail::read_optional_json(stmt, 6),
                            .tool_calls = detail::read_optional_json(stmt, 7),
                            .tool_call_id = stmt.column_optional_text(8),
                            .meta_info = detail::read_object(stmt, 9),
                            .tokens = stmt.column_int(10),
                            .created_at = detail::read_time(stmt, 11),
                            .updated_at = detail::read_time(stmt, 12)};
}

// An absent value and a JSON null are both stored as SQL NULL, so the column never holds the text
// "null".
std::optional<std::string> optional_json_text(const std::optional<Json>& value) {
    if (!value || value->is_null()) return std::nullopt;
    return json_column_text(*value);
}

// Room for the rows a list will answer: a long session is read into one allocation instead of a
// vector that grows (and is copied) a dozen times.
std::size_t expected_rows(DbSession& db, const std::string& session_id, int limit) {
    // Small limits skip the COUNT query: a limit of 50 reserves 50 places even for a session of 3
    // rows. A limit of 200 on a session of 120 rows gives 120.
    constexpr int kSmall = 64;
    if (limit >= 0 && limit <= kSmall) return static_cast<std::size_t>(limit);
    auto count = db.prepare("SELECT COUNT(*) FROM conversations WHERE session_id = ?");
    count.bind(1, session_id);
    count.step();
    const auto rows = static_cast<std::size_t>(count.column_int(0));
    // A negative limit means no limit, as in SQLite's LIMIT, so the whole count is used. Tool rows
    // are counted too, so the answer can exceed what a list without them returns; it is only a
    // size to reserve.
    return limit < 0 ? rows : std::min(rows, static_cast<std::size_t>(limit));
}

}  // namespace

// One more than the session's largest sequence, or 1 for a session without rows. Gaps stay
// unfilled: with 1, 2 and 5 stored the next is 6. The result holds only as long as no other writer
// can insert, which is why _insert calls this after begin_write.
std::int64_t ConversationService::_get_next_sequence(DbSession& db, const std::string& session_id) const {
    auto stmt = db.prepare("SELECT COALESCE(MAX(sequence), 0) + 1 FROM conversations WHERE session_id = ?");
    stmt.bind(1, session_id);
    stmt.step();
    return stmt.column_int(0);
}

// Recomputes both totals from the stored rows instead of adding or subtracting, so it is right
// after any mix of inserts and deletes and can be repeated without harm. It must run after the row
// change and in the same transaction. SUM over no rows is NULL, which COALESCE turns into 0.
void ConversationService::_recount(DbSession& db, const std::string& session_id) const {
    auto stmt = db.prepare(
        "UPDATE sessions SET "
        "conversation_count = (SELECT COUNT(*) FROM conversations WHERE session_id = ?1), "
        "total_tokens = (SELECT COALESCE(SUM(tokens), 0) FROM conversations WHERE session_id = ?1) "
        "WHERE id = ?1");
    // ?1 appears three times in the statement but is one parameter, so a single bind fills all of
    // them.
    stmt.bind(1, session_id).run();
}

std::string ConversationService::_insert(DbSession& db, const ConversationCreate& data) const {
    // The JSON shapes are checked before the lock is requested, so a malformed single row is
    // refused without holding up other writers.
    detail::require_object(data.meta_info, "meta_info");
    detail::require_optional_object(data.content_detail, "content_detail");
    detail::require_list_of_objects(data.tool_calls, "tool_calls");
    const std::string id = utils::uuid4();
    // The write lock is taken before the largest sequence is read, so no other writer can take the
    // same number between the read and the insert.
    db.begin_write();
    // A sequence given by the caller is stored as it is, without looking for an equal one in the
    // session; the lists order such ties by rowid.
    const std::int64_t sequence = data.sequence ? *data.sequence : _get_next_sequence(db, data.session_id);
    auto stmt = db.prepare(
        "INSERT INTO conversations (id, session_id, sequence, role, title, content, content_detail, tool_calls, "
        "tool_call_id, meta_info, tokens, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    stmt.bind(1, id).bind(2, data.session_id).bind(3, sequence).bind(4, data.role).bind(5, data.title);
    stmt.bind(6, data.content);
    stmt.bind(7, optional_json_text(data.content_detail)).bind(8, optional_json_text(data.tool_calls));
    stmt.bind(9, data.tool_call_id).bind(10, json_column_text(data.meta_info)).bind(11, data.tokens);
    stmt.bind(12, detail::time_text(get_east_8_time())).bind(13, detail::time_text(get_east_8_time()));
    stmt.run();
    return id;
}

// Commits by itself, so it ends the unit of work of a caller that runs several operations on one
// session. The row is read back to return what was stored, including the generated id and the
// sequence chosen in _insert.
ConversationRead ConversationService::_create(DbSession& db, const ConversationCreate& data) const {
    const std::string id = _insert(db, data);
    _recount(db, data.session_id);
    db.commit();
    return *_get(db, id);
}

// All rows are stored or none: an exception at a later row leaves before the commit, and the
// session's end rolls back the earlier ones.
std::vector<std::string> ConversationService::create_many(const std::vector<ConversationCreate>& rows) const {
    return _with_session([&](DbSession& db) {
        std::vector<std::string> ids = _insert_many(db, rows);
        // With no rows, _insert never ran and no transaction was opened, so there is nothing to
        // commit.
        if (db.in_transaction()) db.commit();
        return ids;
    });
}

// Replaces the meta_info of existing rows and adds new rows in one transaction, so readers never
// see the marks without the new rows. Each mark overwrites the whole meta_info rather than merging
// into it, and an id that matches no row is passed over silently.
std::vector<std::string> ConversationService::mark_and_create_many(const std::vector<std::pair<std::string, Json>>& marks,
                                                                   const std::vector<ConversationCreate>& rows) const {
    // Every mark is checked before the session is opened, so a bad one stops the call before
    // anything is written.
    for (const auto& [id, meta] : marks) detail::require_object(meta, "meta_info");
    return _with_session([&](DbSession& db) {
        db.begin_write();
        const std::string now = detail::time_text(get_east_8_time());
        for (const auto& [id, meta] : marks) {
            auto stmt = db.prepare("UPDATE conversations SET meta_info = ?, updated_at = ? WHERE id = ?");
            stmt.bind(1, json_column_text(meta)).bind(2, now).bind(3, id);
            stmt.run();
        }
        // This calls begin_write again for each row, inside the transaction already open here. The
        // marks need no recount of their own, as they change neither the number of rows nor their
        // tokens.
        std::vector<std::string> ids = _insert_many(db, rows);
        if (db.in_transaction()) db.commit();
        return ids;
    });
}

// The rows in their order, each session's counts brought up to date once.
std::vector<std::string> ConversationService::_insert_many(DbSession& db, const std::vector<ConversationCreate>& rows) const {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    std::vector<std::string> sessions;
    for (const auto& row : rows) {
        ids.push_back(_insert(db, row));
        // Rows for sessions A, B, A give three ids but only two recounts.
        if (std::find(sessions.begin(), sessions.end(), row.session_id) == sessions.end()) sessions.push_back(row.session_id);
    }
    for (const auto& session : sessions) _recount(db, session);
    return ids;
}

std::optional<ConversationRead> ConversationService::_get(DbSession& db, const std::string& conversation_id) const {
    auto stmt = db.prepare(std::string(kConversationColumns) + "WHERE id = ?");
    stmt.bind(1, conversation_id);
    if (!stmt.step()) return std::nullopt;
    return read_conversation(stmt);
}

// COALESCE keeps the stored value where NULL is bound, so an absent title or content stays
// unchanged and cannot be cleared to NULL this way; an empty string does replace it. Tokens are
// not touched, so no recount is needed.
std::optional<ConversationRead> ConversationService::_update(DbSession& db, const std::string& conversation_id,
                                                             const ConversationUpdate& data) const {
    if (data.meta_info) detail::require_object(*data.meta_info, "meta_info");
    db.begin_write();
    auto stmt = db.prepare(
        "UPDATE conversations SET title = COALESCE(?, title), content = COALESCE(?, content), "
        "meta_info = COALESCE(?, meta_info), updated_at = ? WHERE id = ?");
    stmt.bind(1, data.title).bind(2, data.content);
    stmt.bind(3, json_column_text(data.meta_info));
    stmt.bind(4, detail::time_text(get_east_8_time())).bind(5, conversation_id);
    stmt.run();
    // updated_at is set on any matching row, so no change means that the id does not exist.
    if (!db.commit_if_changed()) return std::nullopt;
    return _get(db, conversation_id);
}

bool ConversationService::_delete(DbSession& db, const std::string& conversation_id) const {
    db.begin_write();
    auto find = db.prepare("SELECT session_id FROM conversations WHERE id = ?");
    find.bind(1, conversation_id);
    if (!find.step()) {
        // Nothing was changed; the rollback ends the transaction and gives up the write lock.
        db.rollback();
        return false;
    }
    // The session id is copied out before the delete, because _recount needs it once the row is
    // gone.
    const std::string session_id = find.column_text(0);
    // The lookup stopped on its row and is still active; the reset ends it before that row is
    // deleted and the transaction commits.
    find.reset();
    auto stmt = db.prepare("DELETE FROM conversations WHERE id = ?");
    stmt.bind(1, conversation_id).run();
    _recount(db, session_id);
    db.commit();
    return true;
}

// Hands rows to `take` one at a time in ascending order, without collecting them, while the
// statement is still open on this session. `expect` may be empty; otherwise it is called once,
// before the first row, with a size that is only an estimate.
void ConversationService::_each_by_session(DbSession& db, const std::string& session_id, int limit, bool exclude_tool,
                                           const std::function<void(std::size_t)>& expect,
                                           const std::function<void(ConversationRead&&)>& take) const {
    // One text per kind of list, so the connection's prepared statement is taken again each time.
    static const std::string all = std::string(kConversationColumns) +
                                   "WHERE session_id = ? ORDER BY sequence ASC, rowid ASC LIMIT ?";
    static const std::string without_tool = std::string(kConversationColumns) +
                                            "WHERE session_id = ? AND role != 'tool' ORDER BY sequence ASC, rowid ASC LIMIT ?";
    // rowid orders rows that share a sequence number by insertion.
    auto stmt = db.prepare(exclude_tool ? without_tool : all);
    // The limit applies after the role filter, so a limit of 10 without tool rows still yields up
    // to 10 other rows.
    stmt.bind(1, session_id).bind(2, limit);
    if (expect) expect(expected_rows(db, session_id, limit));
    while (stmt.step()) take(read_conversation(stmt));
}

std::vector<ConversationRead> ConversationService::_list_by_session(DbSession& db, const std::string& session_id,
                                                                    int limit, bool exclude_tool) const {
    std::vector<ConversationRead> rows;
    _each_by_session(
        db, session_id, limit, exclude_tool, [&](std::size_t count) { rows.reserve(count); },
        [&](ConversationRead&& row) { rows.push_back(std::move(row)); });
    return rows;
}

// Answers the last `limit` rows, whereas _list_by_session answers the first ones.
std::vector<ConversationRead> ConversationService::_list_latest_by_session(DbSession& db,
                                                                          const std::string& session_id,
                                                                          int limit, bool exclude_tool) const {
    // Read newest first through the (session_id, sequence) index, so the limit cuts the oldest rows.
    static const std::string all = std::string(kConversationColumns) +
                                   "WHERE session_id = ? ORDER BY sequence DESC, rowid DESC LIMIT ?";
    static const std::string without_tool = std::string(kConversationColumns) +
                                            "WHERE session_id = ? AND role != 'tool' ORDER BY sequence DESC, rowid DESC LIMIT ?";
    auto stmt = db.prepare(exclude_tool ? without_tool : all);
    stmt.bind(1, session_id).bind(2, limit);
    std::vector<ConversationRead> rows;
    rows.reserve(expected_rows(db, session_id, limit));
    while (stmt.step()) rows.push_back(read_conversation(stmt));
    // Callers get ascending order as from the other list: with sequences 1 to 5 and a limit of 2,
    // the query yields 5, 4 and the result is 4, 5.
    std::reverse(rows.begin(), rows.end());
    return rows;
}

std::vector<ConversationRead> ConversationService::list_latest_by_session(const std::string& session_id, int limit,
                                                                          bool exclude_tool) const {
    return _with_session([&](DbSession& db) { return _list_latest_by_session(db, session_id, limit, exclude_tool); });
}

// User rows count whatever their content, even NULL or blank. Assistant rows count only with some
// non-blank text, so one that carries just tool calls is left out, as are rows of other roles.
std::int64_t ConversationService::count_shown_by_session(const std::string& session_id) const {
    return _with_session([&](DbSession& db) {
        // The blanks are those the window trims: space, tab, line feed, vertical tab, form feed, return.
        auto stmt = db.prepare(
            "SELECT COUNT(*) FROM conversations WHERE session_id = ? AND (role = 'user' OR (role = 'assistant' "
            "AND content IS NOT NULL AND trim(content, ' ' || char(9, 10, 11, 12, 13)) != ''))");
        stmt.bind(1, session_id);
        stmt.step();
        return static_cast<std::int64_t>(stmt.column_int(0));
    });
}

ConversationRead ConversationService::create(const ConversationCreate& data) const {
    return _with_session([&](DbSession& db) { return _create(db, data); });
}

std::optional<ConversationRead> ConversationService::get(const std::string& conversation_id) const {
    return _with_session([&](DbSession& db) { return _get(db, conversation_id); });
}

std::optional<ConversationRead> ConversationService::update(const std::string& conversation_id,
                                                            const ConversationUpdate& data) const {
    return _with_session([&](DbSession& db) { return _update(db, conversation_id, data); });
}

bool ConversationService::delete_(const std::string& conversation_id) const {
    return _with_session([&](DbSession& db) { return _delete(db, conversation_id); });
}

std::vector<ConversationRead> ConversationService::list_by_session(const std::string& session_id, int limit,
                                                                   bool exclude_tool) const {
    return _with_session([&](DbSession& db) { return _list_by_session(db, session_id, limit, exclude_tool); });
}

// Returns how many rows were passed to `take`, which can be fewer than the size announced to
// `expect`. An exception from `take` ends the reading and reaches the caller.
std::size_t ConversationService::each_by_session(const std::string& session_id, int limit, bool exclude_tool,
                                                 const std::function<void(std::size_t)>& expect,
                                                 const std::function<void(ConversationRead&&)>& take) const {
    return _with_session([&](DbSession& db) {
        std::size_t count = 0;
        _each_by_session(db, session_id, limit, exclude_tool, expect, [&](ConversationRead&& row) {
            ++count;
            take(std::move(row));
        });
        return count;
    });
}

// The number is not reserved: no write lock is held, so another writer may use it before the
// caller does. Leaving ConversationCreate's sequence unset lets _insert choose one under the lock.
std::int64_t ConversationService::get_next_sequence(const std::string& session_id) const {
    return _with_session([&](DbSession& db) { return _get_next_sequence(db, session_id); });
}

}  // namespace tovalin::storage
