/*
 * Checks the tables that create_tables makes, the constraints SQLite enforces on them, and the
 * reading and writing of JSON columns. The schema cases ask SQLite's own catalogue over raw
 * connections to the fixture's database, so they compare what is in the file and not what the
 * model code says. The JSON cases need no database: they compare the text reader with the column
 * reader and with the general parser.
 */
#include <gtest/gtest.h>

#include <set>

#include "middleware/storage/models.h"
#include "utils/text.h"
#include "storage_fixture.h"

namespace tovalin::storage {
namespace {

class ModelsTest : public test::StorageTest {
protected:
    // Returns each column as its name and type in table order, with " NOT NULL" added where the
    // flag is set: id gives "VARCHAR(36) NOT NULL", while the nullable description gives plain
    // "TEXT".
    std::vector<std::pair<std::string, std::string>> columns(const std::string& table) {
        auto conn = raw();
        auto stmt = conn.prepare("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?)");
        stmt.bind(1, table);
        std::vector<std::pair<std::string, std::string>> out;
        while (stmt.step()) {
            // A NULL dflt_value means that the column declares no default, so an insert that
            // leaves out a NOT NULL column fails.
            EXPECT_TRUE(stmt.is_null(3)) << table << "." << stmt.column_text(0) << " has a default";
            out.emplace_back(stmt.column_text(0), stmt.column_text(1) + (stmt.column_int(2) ? " NOT NULL" : ""));
        }
        return out;
    }
    std::set<std::string> indexes(const std::string& table) {
        auto conn = raw();
        // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE have no sql text, so the
        // last condition leaves only those created by a CREATE INDEX statement.
        auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL");
        stmt.bind(1, table);
        std::set<std::string> out;
        while (stmt.step()) out.insert(stmt.column_text(0));
        return out;
    }
    void exec(const std::string& sql) { raw().exec(sql); }
};

TEST_F(ModelsTest, TablesHaveTheDeclaredColumnsAndIndexes) {
    using Cols = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(columns("sessions"),
              (Cols{{"id", "VARCHAR(36) NOT NULL"}, {"title", "VARCHAR(255) NOT NULL"}, {"description", "TEXT"},
                    {"status", "VARCHAR(32) NOT NULL"}, {"meta_info", "JSON NOT NULL"},
                    {"conversation_count", "INTEGER NOT NULL"}, {"total_tokens", "INTEGER NOT NULL"},
                    {"created_at", "DATETIME NOT NULL"}, {"updated_at", "DATETIME NOT NULL"}}));
    EXPECT_EQ(columns("conversations"),
              (Cols{{"id", "VARCHAR(36) NOT NULL"}, {"session_id", "VARCHAR(36) NOT NULL"},
                    {"sequence", "INTEGER NOT NULL"}, {"role", "VARCHAR(32) NOT NULL"},
                    {"title", "VARCHAR(255) NOT NULL"}, {"content", "TEXT"}, {"content_detail", "JSON"},
                    {"tool_calls", "JSON"}, {"tool_call_id", "VARCHAR(64)"}, {"meta_info", "JSON NOT NULL"},
                    {"tokens", "INTEGER NOT NULL"}, {"created_at", "DATETIME NOT NULL"},
                    {"updated_at", "DATETIME NOT NULL"}}));
    EXPECT_EQ(columns("skills").size(), 16u);
    EXPECT_EQ(indexes("sessions"), (std::set<std::string>{"idx_session_status", "idx_session_created", "idx_session_updated"}));
    EXPECT_EQ(indexes("conversations"), (std::set<std::string>{"idx_conversation_session", "idx_conversation_sequence",
                                                               "idx_conversation_role", "idx_conversation_updated"}));
    EXPECT_EQ(indexes("skills"), (std::set<std::string>{"idx_skill_name", "idx_skill_status", "idx_skill_source",
                                                        "idx_skill_category", "idx_skill_created"}));

    auto conn = raw();
    // The words table, from and to are SQL keywords and must be quoted to be read as column names.
    auto fk = conn.prepare("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('conversations')");
    ASSERT_TRUE(fk.step());
    EXPECT_EQ(fk.column_text(0), "sessions");
    EXPECT_EQ(fk.column_text(1), "session_id");
    EXPECT_EQ(fk.column_text(2), "id");
    EXPECT_EQ(fk.column_text(3), "CASCADE");
    // (session_id, sequence) is deliberately not unique.
    auto unique = conn.prepare("SELECT \"unique\" FROM pragma_index_list('conversations') WHERE name = 'idx_conversation_sequence'");
    ASSERT_TRUE(unique.step());
    // Two messages of one session may share a sequence number as far as the database is concerned;
    // it will not reject the second.
    EXPECT_EQ(unique.column_int(0), 0);
}

TEST_F(ModelsTest, CreatingTwiceChangesNothingAndKeepsAnOlderTable) {
    // The conversations table goes first because its rows refer to sessions. The old sessions
    // table can then take the freed name.
    exec("DROP TABLE conversations; DROP TABLE sessions;");
    // A sessions table from an older install, without total_tokens and without indexes.
    exec("CREATE TABLE sessions (id VARCHAR(36) NOT NULL PRIMARY KEY, title VARCHAR(255) NOT NULL, description TEXT, "
         "status VARCHAR(32) NOT NULL, meta_info JSON NOT NULL, conversation_count INTEGER NOT NULL, "
         "created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL)");
    // Joins the sql of all schema entries into one string. Sorting by name makes two snapshots
    // comparable whatever order the entries were created in.
    const auto schema_of = [&] {
        auto conn = raw();
        auto stmt = conn.prepare("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)");
        stmt.step();
        return stmt.column_text(0);
    };
    create_tables(manager()->engine());
    const auto first = schema_of();
    create_tables(manager()->engine());
    EXPECT_EQ(schema_of(), first);
    // Eight columns are those of the old table: the missing total_tokens was not added.
    // create_tables makes missing tables but does not alter one that exists.
    EXPECT_EQ(columns("sessions").size(), 8u);
    // An existing table gets no indexes either, while conversations, dropped above and made anew,
    // has its own.
    EXPECT_TRUE(indexes("sessions").empty());
    EXPECT_FALSE(indexes("conversations").empty());
}

TEST_F(ModelsTest, ConstraintsHold) {
    const char* now = "'2026-01-01 00:00:00.000000'";
    // Builds an insert in which only the id varies, so a second row can clash on nothing but the
    // fixed name.
    auto skill = [&](const std::string& id) {
        return "INSERT INTO skills (id, name, version, status, source_type, tags, meta_info, created_at, updated_at) "
               "VALUES ('" + id + "', 'same_name', '0.2.0', 'active', 'local', '[]', '{}', " + now + ", " + now + ")";
    };
    exec(skill("a"));
    // The ids differ, so the refusal comes from the uniqueness of the skill's name.
    EXPECT_THROW(exec(skill("b")), DbError);
    // A conversation must name an existing session.
    EXPECT_THROW(exec(std::string("INSERT INTO conversations VALUES ('c', 'nobody', 1, 'user', 't', 'x', NULL, NULL, "
                                  "NULL, '{}', 0, ") + now + ", " + now + ")"),
                 DbError);
}

TEST_F(ModelsTest, ColumnViewReadsTextInPlaceAndNullAsEmpty) {
    auto conn = raw();
    auto stmt = conn.prepare("SELECT 'héllo', NULL, '', 42");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_view(0), "héllo");
    EXPECT_EQ(stmt.column_view(1), "");
    // A NULL and an empty string give the same empty view; is_null is the way to tell them apart.
    EXPECT_TRUE(stmt.is_null(1));
    EXPECT_EQ(stmt.column_view(2), "");
    EXPECT_FALSE(stmt.is_null(2));
    // The integer 42 is converted to text by SQLite when it is read this way.
    EXPECT_EQ(stmt.column_view(3), "42");
}

TEST(JsonColumns, ReadNullLikeValuesAsEmptyAndWritePythonForm) {
    EXPECT_EQ(parse_json_column(std::nullopt), std::nullopt);
    // The JSON text null, a missing column and text that does not parse all give no value, so a
    // reader cannot tell them apart and need not handle an exception.
    EXPECT_EQ(parse_json_column("null"), std::nullopt);
    EXPECT_EQ(parse_json_column("{not json"), std::nullopt);
    EXPECT_EQ(parse_json_column("[1, 2]"), Json::parse("[1,2]"));
    // The text form reads a column in place; it answers as the column form does.
    for (const char* text : {"null", "{not json", "[1, 2]", "{}", "[]", R"({"a": {"b": [1]}})"}) {
        EXPECT_EQ(parse_json_text(text), parse_json_column(std::string(text))) << text;
    }
    EXPECT_EQ(json_column_text(Json::parse(R"({"b": 1, "a": "中"})")), R"({"b": 1, "a": "\u4e2d"})");
}

// The value with every number's kind spelled out: == takes 1, 1u and 1.0 as equal, a reader must not.
std::string typed(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            std::string out = "{";
            // Dumping the key as JSON quotes and escapes it, and members are followed down to any
            // depth. {"a": 1, "b": [2.5]} becomes {"a":u1,"b":[f2.5,],}; the trailing commas do no
            // harm, as the result is only compared.
            for (const auto& [key, member] : value.items()) out += Json(key).dump() + ":" + typed(member) + ",";
            return out + "}";
        }
        case Json::value_t::array: {
            std::string out = "[";
            for (const auto& item : value) out += typed(item) + ",";
            return out + "]";
        }
        // The parser stores 3 as unsigned, -7 as a signed integer and 12.5 as a float, so these
        // come out as u3, i-7 and f12.5.
        case Json::value_t::number_unsigned: return "u" + value.dump();
        case Json::value_t::number_integer: return "i" + value.dump();
        case Json::value_t::number_float: return "f" + value.dump();
        // Strings, booleans and null have one kind each, so their plain dump is already
        // unambiguous.
        default: return value.dump();
    }
}

// A column of plain members is read by a reader of its own, everything else by the general parser:
// over texts of both kinds, and texts on the border between them, the value is the general parser's.
TEST(JsonColumns, FlatObjectsReadAsTheGeneralParserReadsThem) {
    const char* texts[] = {
        R"({"timestamp": "2026-12-14T10:00:00", "model_name": "gpt-x"})",
        R"({"steps": 3, "duration_seconds": 12.5, "tokens": -7, "ok": true, "no": false, "gone": null})",
        R"(  {"a":1,"b":0,"c":-0,"d":1e3,"e":1E-2,"f":0.5,"g":123456789012345678} )",
        R"({"big": 12345678901234567890, "huge": 1e400, "neg": -9223372036854775808})",
        R"({"cn": "\u4e2d\u6587", "esc": "a\"b\\c\/d\n\t\r\b\f", "nul": "\u0000x"})",
        R"({"pair": "\ud83d\ude00", "lone": "x"})",
        R"({"raw": "中文 ✓"})",
        "{\"bad\": \"\xff\"}",
        "{\"ctl\": \"a\tb\"}",
        R"({"a": 1, "a": 2})",
        R"({"nested": {"b": [1, 2]}, "after": 1})",
        R"({"list": [1]})",
        R"({"a": 01})",
        R"({"a": 1.})",
        R"({"a": .5})",
        R"({"a": -})",
        R"({"a": tru})",
        R"({"a": 1,})",
        R"({"a" 1})",
        R"({"a": 1} x)",
        R"({"a": "\x"})",
        R"({"a": "\u12"})",
        R"({"a": "open)",
        R"({)",
        R"({})",
        R"( { } )",
        R"([1, {"a": 2}])",
        R"("text")",
        "\xEF\xBB\xBF{\"bom\": 1}",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto general = utils::json_parse(text);
        const auto read = parse_json_text(text);
        // The general parser returns a null value for the text null, where the column reader
        // returns nothing, so both count as absent. A mismatch stops the test before either value
        // is dereferenced.
        ASSERT_EQ(read.has_value(), general.has_value() && !general->is_null());
        if (read) {
            // Comparing the typed text also catches a number read as the wrong kind, such as 1e3
            // taken for the integer 1000.
            EXPECT_EQ(typed(*read), typed(*general));
        }
    }
}

}  // namespace
}  // namespace tovalin::storage
