#include "middleware/storage/models.h"

#include "middleware/storage/database.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::storage {

namespace {

struct TableDdl {
    const char* name;
    const char* create;
    std::vector<const char*> indexes;
};

// Column types as the application has always declared them; no DEFAULT clauses: the storage layer
// writes every value itself.
const std::vector<TableDdl>& tables() {
    static const std::vector<TableDdl> ddl = {
        {"sessions",
         "CREATE TABLE sessions (\n"
         "\tid VARCHAR(36) NOT NULL, \n"
         "\ttitle VARCHAR(255) NOT NULL, \n"
         "\tdescription TEXT, \n"
         "\tstatus VARCHAR(32) NOT NULL, \n"
         "\tmeta_info JSON NOT NULL, \n"
         "\tconversation_count INTEGER NOT NULL, \n"
         "\ttotal_tokens INTEGER NOT NULL, \n"
         "\tcreated_at DATETIME NOT NULL, \n"
         "\tupdated_at DATETIME NOT NULL, \n"
         "\tPRIMARY KEY (id)\n"
         ")",
         {"CREATE INDEX idx_session_status ON sessions (status)",
          "CREATE INDEX idx_session_created ON sessions (created_at)",
          "CREATE INDEX idx_session_updated ON sessions (updated_at)"}},
        {"conversations",
         "CREATE TABLE conversations (\n"
         "\tid VARCHAR(36) NOT NULL, \n"
         "\tsession_id VARCHAR(36) NOT NULL, \n"
         "\tsequence INTEGER NOT NULL, \n"
         "\trole VARCHAR(32) NOT NULL, \n"
         "\ttitle VARCHAR(255) NOT NULL, \n"
         "\tcontent TEXT, \n"
         "\tcontent_detail JSON, \n"
         "\ttool_calls JSON, \n"
         "\ttool_call_id VARCHAR(64), \n"
         "\tmeta_info JSON NOT NULL, \n"
         "\ttokens INTEGER NOT NULL, \n"
         "\tcreated_at DATETIME NOT NULL, \n"
         "\tupdated_at DATETIME NOT NULL, \n"
         "\tPRIMARY KEY (id), \n"
         "\tFOREIGN KEY(session_id) REFERENCES sessions (id) ON DELETE CASCADE\n"
         ")",
         {"CREATE INDEX idx_conversation_session ON conversations (session_id)",
          "CREATE INDEX idx_conversation_sequence ON conversations (session_id, sequence)",
          "CREATE INDEX idx_conversation_role ON conversations (role)",
          "CREATE INDEX idx_conversation_updated ON conversations (updated_at)"}},
        {"skills",
         "CREATE TABLE skills (\n"
         "\tid VARCHAR(36) NOT NULL, \n"
         "\tname VARCHAR(128) NOT NULL, \n"
         "\tdisplay_name VARCHAR(255), \n"
         "\tdescription TEXT, \n"
         "\tversion VARCHAR(32) NOT NULL, \n"
         "\tauthor VARCHAR(128), \n"
         "\tstatus VARCHAR(32) NOT NULL, \n"
         "\tsource_type VARCHAR(32) NOT NULL, \n"
         "\tsource_url VARCHAR(512), \n"
         "\tlocal_path VARCHAR(512), \n"
         "\tembedding BLOB, \n"
         "\ttags JSON NOT NULL, \n"
         "\tcategory VARCHAR(64), \n"
         "\tmeta_info JSON NOT NULL, \n"
         "\tcreated_at DATETIME NOT NULL, \n"
         "\tupdated_at DATETIME NOT NULL, \n"
         "\tPRIMARY KEY (id), \n"
         "\tUNIQUE (name)\n"
         ")",
         {"CREATE INDEX idx_skill_name ON skills (name)",
          "CREATE INDEX idx_skill_status ON skills (status)",
          "CREATE INDEX idx_skill_source ON skills (source_type)",
          "CREATE INDEX idx_skill_category ON skills (category)",
          "CREATE INDEX idx_skill_created ON skills (created_at)"}},
    };
    return ddl;
}

bool table_exists(Connection& conn, const char* name) {
    auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    stmt.bind(1, name);
    return stmt.step();
}

}  // namespace

void create_tables(Connection& conn) {
    Transaction tx(conn, TxMode::Immediate);
    for (const auto& table : tables()) {
        if (table_exists(conn, table.name)) continue;
        conn.exec(table.create);
        for (const char* index : table.indexes) conn.exec(index);
        SPDLOG_LOGGER_DEBUG(get_logger("middleware.storage.models"), "Created table {}", table.name);
    }
    tx.commit();
}

void create_tables(Engine& engine) {
    auto lease = engine.connect();
    create_tables(*lease);
}

std::string json_column_text(const Json& value) { return utils::json_dumps(value, {.ensure_ascii = true}); }

std::optional<std::string> json_column_text(const std::optional<Json>& value) {
    if (!value) return std::nullopt;
    return json_column_text(*value);
}

std::optional<Json> parse_json_column(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_json_text(*text);
}

std::optional<Json> parse_json_text(std::string_view text) {
    // The common values of unset columns, without a parser run.
    if (text == "{}") return Json::object();
    if (text == "[]") return Json::array();
    auto read = utils::json_parse(text);
    if (!read) {
        SPDLOG_LOGGER_WARN(get_logger("middleware.storage.models"), "Unreadable JSON column value ignored");
        return std::nullopt;
    }
    if (read->is_null()) return std::nullopt;
    return read;
}

}  // namespace tovalin::storage
