/*
 * Stores and looks up skills, by id, by unique name, by category or by status. Public methods run
 * the underscore method of the same name inside _with_session; save_local has its SQL and its loop
 * in the lambda itself. One SELECT text serves the full-row queries, and read_skill turns a row
 * into a record without the embedding, which only _get_with_embedding adds. insert_skill is shared
 * by _create and save_local and leaves the transaction to them, so begin_write must come before it
 * and the commit after it.
 */
#include "middleware/storage/skill_service.h"

#include "middleware/storage/row_codec.h"
#include "middleware/storage/storage_utils.h"

namespace tovalin::storage {

namespace {

// read_skill uses positions 0 to 14 and _get_with_embedding position 15, so a new column must not
// shift these without changing both. The closing space lets a WHERE be appended.
constexpr const char* kSkillColumns =
    "SELECT id, name, display_name, description, version, author, status, source_type, source_url, local_path, "
    "tags, category, meta_info, created_at, updated_at, embedding FROM skills ";

// Keeps what is usable: ["a", 1, "b"] gives a and b, while NULL, unreadable text or a value that
// is not a list gives no tags.
std::vector<std::string> read_tags(const Statement& stmt, int column) {
    std::vector<std::string> tags;
    auto value = parse_json_column(stmt.column_optional_text(column));
    if (!value || !value->is_array()) return tags;
    for (const auto& tag : *value) {
        if (tag.is_string()) tags.push_back(tag.get<std::string>());
    }
    return tags;
}

// Needs a statement standing on a row. The embedding at position 15 is left out, so lists of
// skills do not copy it.
SkillRead read_skill(const Statement& stmt) {
    SkillRead row;
    row.id = stmt.column_text(0);
    row.name = stmt.column_text(1);
    row.display_name = stmt.column_optional_text(2);
    row.description = stmt.column_optional_text(3);
    row.version = stmt.column_text(4);
    row.author = stmt.column_optional_text(5);
    row.status = stmt.column_text(6);
    row.source_type = stmt.column_text(7);
    row.source_url = stmt.column_optional_text(8);
    row.local_path = stmt.column_optional_text(9);
    row.tags = read_tags(stmt, 10);
    row.category = stmt.column_optional_text(11);
    row.meta_info = detail::read_object(stmt, 12);
    row.created_at = detail::read_time(stmt, 13);
    row.updated_at = detail::read_time(stmt, 14);
    return row;
}

std::string tags_text(const std::vector<std::string>& tags) {
    // Starting from an explicit array matters for an empty list: a default Json is null and would
    // be stored as the text null, whereas this gives [].
    Json list = Json::array();
    for (const auto& tag : tags) list.push_back(tag);
    return json_column_text(list);
}

std::vector<SkillRead> read_skills(Statement& stmt) {
    std::vector<SkillRead> rows;
    while (stmt.step()) rows.push_back(read_skill(stmt));
    return rows;
}

// Inserts the row inside the caller's write transaction; answers its new id.
std::string insert_skill(DbSession& db, const SkillCreate& data) {
    // save_local comes here without passing through _create, so this is the check for its rows. It
    // then throws inside the open transaction, before the commit.
    detail::require_object(data.meta_info, "meta_info");
    const std::string id = utils::uuid4();
    auto stmt = db.prepare(
        "INSERT INTO skills (id, name, display_name, description, version, author, status, source_type, "
        "source_url, local_path, embedding, tags, category, meta_info, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The parameter numbers follow the column list of the INSERT. The status is fixed to active,
    // as SkillCreate has no field for it.
    stmt.bind(1, id).bind(2, data.name).bind(3, data.display_name).bind(4, data.description);
    stmt.bind(5, data.version).bind(6, data.author).bind(7, SkillStatus::ACTIVE).bind(8, data.source_type);
    stmt.bind(9, data.source_url).bind(10, data.local_path);
    // A skill without an embedding stores NULL, which _get_with_embedding reads back as an empty
    // optional.
    if (data.embedding) {
        stmt.bind_blob(11, data.embedding->data(), data.embedding->size());
    } else {
        stmt.bind_null(11);
    }
    stmt.bind(12, tags_text(data.tags)).bind(13, data.category).bind(14, json_column_text(data.meta_info));
    stmt.bind(15, detail::time_text(get_east_8_time())).bind(16, detail::time_text(get_east_8_time()));
    stmt.run();
    return id;
}

}  // namespace

SkillRead SkillService::_create(DbSession& db, const SkillCreate& data) const {
    // Checked here as well as in insert_skill, so that wrong metadata is refused before the write
    // begins.
    detail::require_object(data.meta_info, "meta_info");
    db.begin_write();
    const std::string id = insert_skill(db, data);
    db.commit();
    return *_get(db, id);
}

// Writes all rows in one transaction, matching them to stored skills by name. If a exists and b
// does not, saving both updates a, inserts b and returns 2: the result counts the rows given, not
// the new ones. An empty list returns 0.
int SkillService::save_local(const std::vector<SkillCreate>& rows) const {
    return _with_session([&](DbSession& db) {
        db.begin_write();
        for (const auto& row : rows) {
            // The lookup comes after begin_write, so no other writer can add the same name before
            // the insert. It also sees rows inserted earlier in this loop: a name given twice is
            // inserted once and then updated, which keeps it clear of the UNIQUE constraint on
            // name.
            if (const auto existing = _get_by_name(db, row.name)) {
                // An existing skill takes only a new description, if one is given, and a new time.
                // Status, tags, version and metadata stay, so a disabled skill is still disabled
                // afterwards.
                auto stmt = db.prepare("UPDATE skills SET description = COALESCE(?, description), updated_at = ? WHERE id = ?");
                stmt.bind(1, row.description).bind(2, detail::time_text(get_east_8_time())).bind(3, existing->id);
                stmt.run();
            } else {
                insert_skill(db, row);
            }
        }
        // Reached only when every row has gone through; an exception in the loop skips it.
        db.commit();
        return static_cast<int>(rows.size());
    });
}

std::optional<SkillRead> SkillService::_get(DbSession& db, const std::string& skill_id) const {
    auto stmt = db.prepare(std::string(kSkillColumns) + "WHERE id = ?");
    stmt.bind(1, skill_id);
    if (!stmt.step()) return std::nullopt;
    return read_skill(stmt);
}

// Finds a skill whatever its status, which save_local relies on to notice disabled ones. The name
// must match exactly, including upper and lower case. As names are unique, one step is enough.
std::optional<SkillRead> SkillService::_get_by_name(DbSession& db, const std::string& name) const {
    auto stmt = db.prepare(std::string(kSkillColumns) + "WHERE name = ?");
    stmt.bind(1, name);
    if (!stmt.step()) return std::nullopt;
    return read_skill(stmt);
}

// Name, source, path, author and embedding are not part of the statement, so they cannot be
// changed through this method.
std::optional<SkillRead> SkillService::_update(DbSession& db, const std::string& skill_id,
                                               const SkillUpdate& data) const {
    if (data.meta_info) detail::require_object(*data.meta_info, "meta_info");
    db.begin_write();
    auto stmt = db.prepare(
        "UPDATE skills SET display_name = COALESCE(?, display_name), description = COALESCE(?, description), "
        "version = COALESCE(?, version), status = COALESCE(?, status), tags = COALESCE(?, tags), "
        "category = COALESCE(?, category), meta_info = COALESCE(?, meta_info), updated_at = ? WHERE id = ?");
    stmt.bind(1, data.display_name).bind(2, data.description).bind(3, data.version).bind(4, data.status);
    // No tags given binds NULL and keeps the stored list; an empty list binds [] and clears it.
    stmt.bind(5, data.tags ? std::optional<std::string>(tags_text(*data.tags)) : std::nullopt);
    stmt.bind(6, data.category);
    stmt.bind(7, json_column_text(data.meta_info));
    stmt.bind(8, detail::time_text(get_east_8_time())).bind(9, skill_id);
    stmt.run();
    // The time is set in every update, so an existing skill counts as changed even if no other
    // field was given; an unknown id gives an empty answer.
    if (!db.commit_if_changed()) return std::nullopt;
    return _get(db, skill_id);
}

bool SkillService::_delete(DbSession& db, const std::string& skill_id) const {
    db.begin_write();
    auto stmt = db.prepare("DELETE FROM skills WHERE id = ?");
    stmt.bind(1, skill_id).run();
    return db.commit_if_changed();
}

// SQLite's default order compares bytes, so Zeta comes before alpha. A negative limit means no
// limit.
std::vector<SkillRead> SkillService::_list_active(DbSession& db, int limit) const {
    auto stmt = db.prepare(std::string(kSkillColumns) + "WHERE status = ? ORDER BY name ASC LIMIT ?");
    stmt.bind(1, SkillStatus::ACTIVE).bind(2, limit);
    return read_skills(stmt);
}

// Returns all matches without a limit. Skills whose category is NULL are not found by any
// category, since NULL equals nothing in SQL.
std::vector<SkillRead> SkillService::_list_by_category(DbSession& db, const std::string& category) const {
    auto stmt = db.prepare(std::string(kSkillColumns) + "WHERE category = ? AND status = ? ORDER BY name ASC");
    stmt.bind(1, category).bind(2, SkillStatus::ACTIVE);
    return read_skills(stmt);
}

std::optional<SkillWithEmbedding> SkillService::_get_with_embedding(DbSession& db, const std::string& name) const {
    auto stmt = db.prepare(std::string(kSkillColumns) + "WHERE name = ?");
    stmt.bind(1, name);
    if (!stmt.step()) return std::nullopt;
    SkillWithEmbedding row;
    // Fills the SkillRead part of the larger record through its base, so the column positions are
    // kept in read_skill alone. The embedding is then taken from the same row, before the
    // statement moves on.
    static_cast<SkillRead&>(row) = read_skill(stmt);
    row.embedding = stmt.column_optional_blob(15);
    return row;
}

// Includes skills that are not active, and reads just the name column, so no JSON or time is
// parsed.
std::set<std::string> SkillService::_list_all_names(DbSession& db) const {
    auto stmt = db.prepare("SELECT name FROM skills");
    std::set<std::string> names;
    while (stmt.step()) names.insert(stmt.column_text(0));
    return names;
}

// As in the wrappers below, the session lasts for this one call; several steps that belong
// together need the underscore methods on one shared session.
SkillRead SkillService::create(const SkillCreate& data) const {
    return _with_session([&](DbSession& db) { return _create(db, data); });
}
std::optional<SkillRead> SkillService::get(const std::string& skill_id) const {
    return _with_session([&](DbSession& db) { return _get(db, skill_id); });
}
std::optional<SkillRead> SkillService::get_by_name(const std::string& name) const {
    return _with_session([&](DbSession& db) { return _get_by_name(db, name); });
}
std::optional<SkillRead> SkillService::update(const std::string& skill_id, const SkillUpdate& data) const {
    return _with_session([&](DbSession& db) { return _update(db, skill_id, data); });
}
bool SkillService::delete_(const std::string& skill_id) const {
    return _with_session([&](DbSession& db) { return _delete(db, skill_id); });
}
std::vector<SkillRead> SkillService::list_active(int limit) const {
    return _with_session([&](DbSession& db) { return _list_active(db, limit); });
}
std::vector<SkillRead> SkillService::list_by_category(const std::string& category) const {
    return _with_session([&](DbSession& db) { return _list_by_category(db, category); });
}
std::optional<SkillWithEmbedding> SkillService::get_with_embedding(const std::string& name) const {
    return _with_session([&](DbSession& db) { return _get_with_embedding(db, name); });
}
std::set<std::string> SkillService::list_all_names() const {
    return _with_session([&](DbSession& db) { return _list_all_names(db); });
}

}  // namespace tovalin::storage
