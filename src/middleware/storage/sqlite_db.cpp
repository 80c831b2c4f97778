/*
 * Wraps SQLite handles so that they are released by scope and failures of opening, compiling,
 * binding, stepping and exec surface as DbError. A Connection opens the file, compiles SQL and
 * keeps the compiled statements in a cache; prepare lends one out as a Statement, whose destructor
 * hands it back reset. A caller binds values, steps through rows and reads columns, usually inside
 * a Transaction that rolls back unless commit succeeded. Cache and Statement share a slot with two
 * flags, which settles who finalizes the handle when either goes away first. A Transaction keeps a
 * reference to its Connection, so the Connection must outlive it and stay in place.
 */
#include "middleware/storage/sqlite_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstring>
#include <unordered_map>
#include <utility>

namespace tovalin::storage {

namespace {

std::string describe(const std::string& message, const std::string& path) {
    if (path.empty()) return "SQLite error: " + message;
    return "SQLite error on '" + path + "': " + message;
}

std::string db_file(sqlite3* db) {
    if (db == nullptr) return {};
    const char* name = sqlite3_db_filename(db, "main");
    return name != nullptr ? std::string(name) : std::string();
}

}  // namespace

// what() carries the text with the path built in, while sqlite_message() returns the bare SQLite
// message.
DbError::DbError(int code, int extended_code, const std::string& message, const std::string& path)
    : std::runtime_error(describe(message, path)),
      code_(code),
      extended_code_(extended_code),
      message_(message),
      path_(path) {}

// Compares the primary code, so unique, foreign key and other constraint failures match alike; the
// throwing code here masks with 0xff before it builds the error.
bool DbError::is_constraint() const { return code_ == SQLITE_CONSTRAINT; }
bool DbError::is_busy() const { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }

// The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067
// & 0xff gives 19, SQLITE_CONSTRAINT. A null db is accepted; the message then comes from rc alone
// and the path stays empty.
void raise_db_error(sqlite3* db, int rc) {
    const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // After an error on another statement the connection may report "not an error"; the code is the truth.
    if ((extended & 0xff) != (rc & 0xff)) message = sqlite3_errstr(rc);
    throw DbError(rc & 0xff, extended, message, db_file(db));
}

// ---- Statement ------------------------------------------------------------------------------------

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    // The length is passed along, so the view need not end in a NUL. SQL after the first statement
    // is ignored, because no tail pointer is asked for.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        // A constructor that throws gets no destructor call, so cleanup happens here; finalizing a
        // null handle does nothing.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        raise_db_error(db, rc);
    }
}

// Ownership record of one cached handle. The cache's map owns the slot and the handle, and a
// Statement only borrows them while lent is true. Once orphaned is set, that Statement owns both.
struct Statement::CachedSlot {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
    // The connection closed while the statement was lent: the Statement finalizes it and frees the slot.
    bool orphaned = false;
};

Statement::Statement(sqlite3* db, CachedSlot* slot) : db_(db), stmt_(slot->stmt), slot_(slot) { slot->lent = true; }

Statement::~Statement() { release(); }

// Ends this object's hold on the handle in one of three ways: finalize its own, finalize and free
// an orphaned slot, or return a cached one. Both pointers are nulled afterwards, so a second call
// or a moved-from object does nothing.
void Statement::release() noexcept {
    if (stmt_ == nullptr) return;
    if (slot_ == nullptr) {
        sqlite3_finalize(stmt_);
    } else if (slot_->orphaned) {
        sqlite3_finalize(stmt_);
        delete slot_;
    } else {
        // Back to the cache as if freshly prepared: no open read, no value of this caller's left bound.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        slot_->lent = false;
    }
    stmt_ = nullptr;
    slot_ = nullptr;
}

// The source is left with null pointers, so only the new object releases the handle or returns the
// slot.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The handle held so far must go back first, or its slot would stay marked as lent and
        // never be reused.
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        slot_ = std::exchange(other.slot_, nullptr);
    }
    return *this;
}

void Statement::fail(int rc) const { raise_db_error(db_, rc); }

Statement& Statement::bind_null(int index) {
    if (const int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) fail(rc);
    return *this;
}

// SQLite refuses to bind on a statement that was stepped and not reset since (SQLITE_MISUSE), and
// an index outside the parameters gives SQLITE_RANGE; both arrive as DbError. Returning *this lets
// binds be chained.
Statement& Statement::bind(int index, std::int64_t value) {
    if (const int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (const int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // away before step.
    const int rc =
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) fail(rc);
    return *this;
}

// An absent value becomes NULL, while a present but empty string is stored as ''.
Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
    // A zero-length blob must stay a blob, not become NULL: SQLite needs a non-null pointer for that.
    static const unsigned char empty = 0;
    const int rc = sqlite3_bind_blob64(stmt_, index, size == 0 ? &empty : data, size, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) fail(rc);
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Resetting before the throw ends the failed execution, so it holds no read open while the
    // exception travels. The bindings stay as they were.
    sqlite3_reset(stmt_);
    fail(rc);
}

void Statement::run() {
    while (step()) {
    }
}

// Also drops the bound values: a loop that reuses one statement must bind every parameter again,
// since those left out are NULL.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return {};
    // The byte count is asked for after the text call, so it measures the UTF-8 form just
    // produced, and text with embedded NULs keeps its full length.
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::column_view(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return {};
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> Statement::column_optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_text(column);
}

std::vector<unsigned char> Statement::column_blob(int column) const {
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back
    // empty here; column_optional_blob tells them apart by checking the column type first.
    if (data == nullptr || size == 0) return {};
    return std::vector<unsigned char>(data, data + size);
}

std::optional<std::vector<unsigned char>> Statement::column_optional_blob(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_blob(column);
}

// ---- Connection -----------------------------------------------------------------------------------

namespace {

// The history is readable by its owner only: a new database file is created 0600, and SQLite gives
// its -wal and -shm files the database file's mode.
void create_owner_only(const std::string& name) {
    if (name.empty() || name == ":memory:") return;
    // O_EXCL leaves an existing file and its mode alone. A failure is not reported here, because
    // the SQLite open that follows raises its own error if the file is unusable.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

// Masks the mode with 0700 when any group or other bit is set: 0644 has 044 of those and becomes
// 0600. Missing files, symbolic links (lstat does not follow them) and files of another user are
// skipped, and a failed chmod is ignored.
void restrict_to_owner(const std::filesystem::path& path) {
    const std::string name = path.string();
    if (name.empty() || name == ":memory:") return;
    for (const std::string& file : {name, name + "-wal", name + "-shm", name + "-journal"}) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
            ::chmod(file.c_str(), st.st_mode & 0700);
    }
}

Connection Connection::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const std::string name = path.string();
    // Must come before the SQLite open, which would otherwise create a missing file with its own
    // default mode.
    create_owner_only(name);
    // No URI names: a path from the configuration is a file name, never a set of open options.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // With SQLITE_OPEN_NOMUTEX SQLite does no locking on the connection, so callers must keep two
    // threads from using it at once.
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still return a handle that has to be closed; the message is copied
        // first because it belongs to that handle.
        const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw DbError(rc & 0xff, rc, message, name);
    }
    // From here on result codes may be extended ones, which is why errors are masked with 0xff to
    // get the primary code.
    sqlite3_extended_result_codes(db, 1);
    return Connection(db, name);
}

// The statements a connection compiled, by their text. Compiling is most of the cost of a short
// statement (an insert of one row), and the stores run the same few texts over and over.
struct Connection::StatementCache {
    // Nothing is evicted: once 64 texts are kept, any further text is compiled anew for each
    // caller and finalized with its Statement.
    static constexpr std::size_t kMaxStatements = 64;
    // Statements hold raw pointers to slots, so each slot lives in its own allocation that stays
    // put when the map rehashes.
    std::unordered_map<std::string, std::unique_ptr<Statement::CachedSlot>> slots;

    ~StatementCache() {
        for (auto& [sql, slot] : slots) {
            if (slot->lent) {
                slot->orphaned = true;
                (void)slot.release();  // the Statement that has it finalizes it
            } else {
                sqlite3_finalize(slot->stmt);
            }
        }
    }
};

Connection::Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

Connection::~Connection() { close(); }

// Statements refer to the SQLite handle and their slot, not to the Connection object, so those
// lent out stay usable after a move.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

void Connection::close() noexcept {
    // Idle statements are finalized before the handle closes. If some are still lent,
    // sqlite3_close_v2 defers the real close until the last of them is finalized, so a Statement
    // may outlive its Connection.
    cache_.reset();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// Stops at the first statement that fails; outside a transaction, the effects of those before it
// remain. The copy supplies the terminating NUL that sqlite3_exec needs.
void Connection::exec(std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        const std::string what = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw DbError(rc & 0xff, sqlite3_extended_errcode(db_), what, path_);
    }
}

// Lookup is by exact text, so a difference in spacing alone makes a separate entry.
Statement Connection::prepare(std::string_view sql) {
    if (!cache_) cache_ = std::make_unique<StatementCache>();
    const std::string key(sql);
    if (const auto it = cache_->slots.find(key); it != cache_->slots.end()) {
        if (!it->second->lent) return Statement(db_, it->second.get());
        return Statement(db_, sql);  // the cached one is in use (a query inside a loop over the same text)
    }
    Statement fresh(db_, sql);
    // Text holding only blanks or a comment compiles to a null handle, which is not worth a slot.
    if (cache_->slots.size() >= StatementCache::kMaxStatements || fresh.stmt_ == nullptr) return fresh;
    auto slot = std::make_unique<Statement::CachedSlot>();
    // The handle is taken out of fresh, whose destructor would otherwise finalize what the cache
    // now owns.
    slot->stmt = std::exchange(fresh.stmt_, nullptr);
    Statement lent(db_, slot.get());
    cache_->slots.emplace(key, std::move(slot));
    return lent;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// SQLite switches autocommit off at BEGIN and back on at COMMIT or ROLLBACK.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::set_busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

// ---- Transaction ----------------------------------------------------------------------------------

Transaction::Transaction(Connection& conn, TxMode mode) : conn_(conn) {
    // SQLite does not nest BEGIN, so this throws when a transaction is already open. No destructor
    // runs then, and the outer transaction is left untouched.
    conn_.exec(mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() { rollback(); }

void Transaction::commit() {
    if (!open_) return;
    // If COMMIT throws, for instance on a busy database, open_ is still true and the destructor
    // rolls back.
    conn_.exec("COMMIT");
    open_ = false;
}

void Transaction::rollback() noexcept {
    if (!open_) return;
    open_ = false;
    // SQLite may already have rolled back on its own (after SQLITE_FULL, SQLITE_IOERR ...).
    if (conn_.in_transaction()) {
        // The destructor ends up here, possibly while another exception is travelling, so a
        // failing ROLLBACK must not throw.
        try {
            conn_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

}  // namespace tovalin::storage
