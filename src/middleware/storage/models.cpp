/*
 * Creates the application's missing tables and converts JSON values to and from column text. The
 * create_tables overload for an engine leases a connection and hands it to the other, which walks
 * the list from tables() inside one write transaction. On reading, parse_json_column sorts out SQL
 * NULL and passes the rest to parse_json_text, which tries two fixed texts, then FlatObjectReader,
 * then the general parser, and stops at the first that answers. The json_column_text pair goes the
 * other way, and what it writes is meant to be read back by this path.
 */
#include "middleware/storage/models.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "middleware/storage/database.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::storage {

namespace {

// A JSON object whose members are plain values (strings, numbers, true, false, null), what the JSON
// columns nearly always hold, read in one pass without the general parser. Anything else (nesting, a
// repeated key, a surrogate escape, a number the general parser must judge, text that is not JSON)
// gives nullopt, and the general parser reads the text instead: both make the same value of it, member
// order and number types included.
class FlatObjectReader {
public:
    // Keeps a view, not a copy, so the text must outlive the reader.
    explicit FlatObjectReader(std::string_view text) : t_(text) {}

    // Works once per reader, since the cursor i_ starts at 0 and is not reset. For {"a": 1} it
    // takes the brace, reads the key a, takes the colon, reads 1 and ends at the closing brace. A
    // failure at any step drops the members read so far, so the caller gets a whole object or
    // nothing.
    std::optional<Json> read() {
        space();
        if (!take('{')) return std::nullopt;
        Json out = Json::object();
        // Members go straight into the underlying ordered map. Its emplace looks for the key first
        // and reports false when it is there, which is how a repeated key is noticed.
        auto& members = out.get_ref<Json::object_t&>();
        space();
        // A closing brace is not enough: end() also demands that only white space follows, so {} x
        // is refused.
        if (take('}')) return end() ? std::optional<Json>(std::move(out)) : std::nullopt;
        while (true) {
            std::string key;
            Json value;
            if (!string(key)) return std::nullopt;
            space();
            if (!take(':')) return std::nullopt;
            space();
            if (!plain_value(value)) return std::nullopt;
            if (!members.emplace(std::move(key), std::move(value)).second) return std::nullopt;  // a repeated key
            space();
            if (take('}')) return end() ? std::optional<Json>(std::move(out)) : std::nullopt;
            if (!take(',')) return std::nullopt;
            // The next round must find a quote here, so a trailing comma as in {"a":1,} is refused
            // by string().
            space();
        }
    }

private:
    // Moves the cursor only on a match, so callers can try one character after another at the same
    // place. At the end of the text it answers false.
    bool take(char c) {
        if (i_ < t_.size() && t_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
    }
    bool end() {
        space();
        return i_ == t_.size();
    }
    // Near the end of the text substr gives a shorter piece, which compares unequal. What follows
    // the word is not looked at here: for truex the literal matches, and read() then refuses the x
    // because it wants a comma or a brace.
    bool literal(std::string_view word) {
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // Decodes a quoted string by copying whole runs of bytes between escapes. For "ab\ncd" it
    // appends ab on reaching the backslash, then a line feed, then cd at the closing quote. The
    // cursor ends just past that quote.
    bool string(std::string& out) {
        if (!take('"')) return false;
        std::size_t run = i_;  // start of the bytes not yet copied
        bool plain_ascii = true;
        while (i_ < t_.size()) {
            // As unsigned, bytes from 0x80 up compare as large numbers; a signed char would make
            // them negative and the test below 0x20 would refuse them.
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                out.append(t_.substr(run, i_ - run));
                ++i_;
                // UTF-8 is checked only if a raw byte above 0x7F was seen. Escapes need no check,
                // as the code below encodes them itself and refuses surrogates.
                return plain_ascii || utils::is_valid_utf8(out);
            }
            if (c < 0x20) return false;
            if (c >= 0x80) plain_ascii = false;
            if (c != '\\') {
                ++i_;
                continue;
            }
            out.append(t_.substr(run, i_ - run));
            // A backslash as the last byte has no escape letter after it.
            if (++i_ >= t_.size()) return false;
            const char e = t_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    // Checked once for all four digits, so the loop can read them without testing
                    // the end again.
                    if (i_ + 4 > t_.size()) return false;
                    for (int k = 0; k < 4; ++k) {
                        const char h = t_[i_++];
                        // Each digit shifts the earlier ones up by four bits: 00e9 gives 0, 0, 0xE
                        // and then 0xE9.
                        cp <<= 4;
                        if (h >= '0' && h <= '9') cp |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned>(h - 'A' + 10);
                        else return false;
                    }
                    if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // pairs are left to the general parser
                    // Encodes the code point as UTF-8 in one, two or three bytes; four hex digits
                    // reach 0xFFFF at most, so no fourth byte is needed. 0xE9 becomes C3 A9, and
                    // 0x20AC becomes E2 82 AC.
                    if (cp < 0x80) {
                        out += static_cast<char>(cp);
                    } else if (cp < 0x800) {
                        out += static_cast<char>(0xC0 | (cp >> 6));
                        out += static_cast<char>(0x80 | (cp & 0x3F));
                    } else {
                        out += static_cast<char>(0xE0 | (cp >> 12));
                        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (cp & 0x3F));
                    }
                    break;
                }
                default: return false;
            }
            // The next run starts after the whole escape, so its raw characters are not copied as
            // well.
            run = i_;
        }
        return false;
    }

    // Succeeds only if it moved past at least one digit, which is what refuses texts such as 1.
    // and 1e.
    bool digits() {
        const std::size_t from = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
        return i_ > from;
    }

    // A number in JSON's grammar: an integer of up to 18 digits is stored as the general parser
    // stores it (unsigned when not negative), one with a fraction or an exponent as a double.
    bool number(Json& out) {
        const std::size_t from = i_;
        const bool negative = take('-');
        // A leading zero must stand alone before a fraction or exponent: 0 and 0.5 pass, 01 is
        // refused.
        if (take('0')) {
            if (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') return false;
        } else if (!digits()) {
            return false;
        }
        bool integer = true;
        if (take('.')) {
            integer = false;
            if (!digits()) return false;
        }
        // The exponent may have one sign or none; a second one is left for digits() to refuse.
        if (take('e') || take('E')) {
            integer = false;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        const char* first = t_.data() + from;
        const char* last = t_.data() + i_;
        if (integer) {
            // The sign is not counted, so -12 has two digits. The largest 18-digit number is below
            // the signed 64-bit limit of about 9.2e18, so the conversions below cannot overflow.
            if (i_ - from - (negative ? 1 : 0) > 18) return false;
            if (negative) {
                std::int64_t v = 0;
                if (std::from_chars(first, last, v).ec != std::errc{}) return false;
                out = v;
            } else {
                std::uint64_t v = 0;
                if (std::from_chars(first, last, v).ec != std::errc{}) return false;
                out = v;
            }
            return true;
        }
        double v = 0;
        const auto r = std::from_chars(first, last, v);
        // A value outside the range of a double, such as 1e999, is reported as an error here and
        // so goes to the general parser. The end pointer must also match, so that no part of the
        // number is dropped.
        if (r.ec != std::errc{} || r.ptr != last) return false;
        out = v;
        return true;
    }

    // The first byte picks the type. Whatever is not a quote, t, f or n goes to number(), which
    // also refuses an opening brace or bracket, and so nested values.
    bool plain_value(Json& out) {
        if (i_ >= t_.size()) return false;
        switch (t_[i_]) {
            case '"': {
                std::string text;
                if (!string(text)) return false;
                out = std::move(text);
                return true;
            }
            // The value is set before the word is checked; on a mismatch read() throws it away.
            case 't': out = true; return literal("true");
            case 'f': out = false; return literal("false");
            case 'n': out = nullptr; return literal("null");
            default: return number(out);
        }
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

// The name must equal the one inside the CREATE statement, because table_exists searches for it.
// If they differed, the table would not be found once created, and running CREATE again would
// fail.
struct TableDdl {
    const char* name;
    const char* create;
    std::vector<const char*> indexes;
};

// Column types as the application has always declared them; no DEFAULT clauses: the storage layer
// writes every value itself.
const std::vector<TableDdl>& tables() {
    // Built on the first call and shared afterwards. A column added here must also be added to the
    // SELECT, INSERT and reading code of its service, which address columns by position.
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

// The schema query gives one row if the table exists and none otherwise, so the result of the
// first step is the answer.
bool table_exists(Connection& conn, const char* name) {
    auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    stmt.bind(1, name);
    return stmt.step();
}

}  // namespace

void create_tables(Connection& conn) {
    // An immediate transaction takes SQLite's write lock before the first check, so no other
    // connection can create a table between the check and the CREATE.
    Transaction tx(conn, TxMode::Immediate);
    for (const auto& table : tables()) {
        // Skips the indexes too: one missing from an existing table is not added here.
        if (table_exists(conn, table.name)) continue;
        conn.exec(table.create);
        for (const char* index : table.indexes) conn.exec(index);
        SPDLOG_LOGGER_DEBUG(get_logger("middleware.storage.models"), "Created table {}", table.name);
    }
    tx.commit();
}

// The lease is held until the function returns, and so past the commit.
void create_tables(Engine& engine) {
    auto lease = engine.connect();
    create_tables(*lease);
}

std::string json_column_text(const Json& value) { return utils::json_dumps(value, {.ensure_ascii = true}); }

// An empty optional and a JSON null differ here: the first stays empty, the second becomes the
// text null, which parse_json_text later reads as empty.
std::optional<std::string> json_column_text(const std::optional<Json>& value) {
    if (!value) return std::nullopt;
    return json_column_text(*value);
}

std::optional<Json> parse_json_column(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_json_text(*text);
}

// The order goes from cheapest to most general and does not change the result. {"a":1} is answered
// by the flat reader; {"a":[1]} fails there at the bracket and is read again from the start by the
// general parser.
std::optional<Json> parse_json_text(std::string_view text) {
    // The common values of unset columns, without a parser run.
    if (text == "{}") return Json::object();
    if (text == "[]") return Json::array();
    if (auto flat = FlatObjectReader(text).read()) return flat;
    auto read = utils::json_parse(text);
    if (!read) {
        SPDLOG_LOGGER_WARN(get_logger("middleware.storage.models"), "Unreadable JSON column value ignored");
        return std::nullopt;
    }
    // Only the general parser can give a null at the top level, since the flat reader answers
    // objects alone.
    if (read->is_null()) return std::nullopt;
    return read;
}

}  // namespace tovalin::storage
