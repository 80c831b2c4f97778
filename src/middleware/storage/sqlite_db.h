#pragma once
// A thin RAII layer over the SQLite C API: connections, prepared statements and transactions.
// Every failure becomes a DbError that names the database file, so a user can tell which file is bad.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tovalin::storage {

class DbError : public std::runtime_error {
public:
    DbError(int code, int extended_code, const std::string& message, const std::string& path);

    int code() const { return code_; }                    // primary result code (SQLITE_BUSY, ...)
    int extended_code() const { return extended_code_; }  // extended result code
    const std::string& path() const { return path_; }     // the database file ("" for in-memory)
    const std::string& sqlite_message() const { return message_; }

    bool is_constraint() const;
    bool is_busy() const;  // SQLITE_BUSY or SQLITE_LOCKED

private:
    int code_;
    int extended_code_;
    std::string message_;
    std::string path_;
};

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1, as in SQL.
    Statement& bind_null(int index);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind_blob(int index, const void* data, std::size_t size);

    // Runs to the next row: true when a row is ready, false when the statement is done.
    bool step();
    // Runs a statement that returns no rows (or whose rows do not matter) to its end.
    void run();
    void reset();

    bool is_null(int column) const;
    std::int64_t column_int(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;  // "" for NULL
    // The column's text without a copy ("" for NULL): valid until the next step, reset or column call
    // that converts the same column.
    std::string_view column_view(int column) const;
    std::optional<std::string> column_optional_text(int column) const;
    std::vector<unsigned char> column_blob(int column) const;
    std::optional<std::vector<unsigned char>> column_optional_blob(int column) const;

    // One compiled statement kept by its connection for the next prepare of the same text.
    struct CachedSlot;

private:
    friend class Connection;
    Statement(sqlite3* db, CachedSlot* slot);
    [[noreturn]] void fail(int rc) const;
    void release() noexcept;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    CachedSlot* slot_ = nullptr;  // set when stmt_ is lent by the connection's cache
};

class Connection {
public:
    // Opens (creating when missing) the file for reading and writing. Opening only fails when the
    // file cannot be opened at all; a file that is not a database fails on its first statement.
    static Connection open(const std::filesystem::path& path);

    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one or more statements that take no parameters.
    void exec(std::string_view sql);
    // A statement of the first SQL statement in `sql`. The connection keeps what it compiled: the next
    // prepare of the same text gets it back reset, with every parameter NULL, once the earlier
    // Statement is gone (while it lives, a second one is compiled for the caller).
    Statement prepare(std::string_view sql);

    std::int64_t changes() const;       // rows changed by the last INSERT/UPDATE/DELETE
    bool in_transaction() const;        // an explicit transaction is open
    void set_busy_timeout(int milliseconds);
    const std::string& path() const { return path_; }
    sqlite3* handle() const { return db_; }

private:
    struct StatementCache;

    Connection(sqlite3* db, std::string path);
    void close() noexcept;

    sqlite3* db_ = nullptr;
    std::string path_;
    std::unique_ptr<StatementCache> cache_;
};

enum class TxMode {
    Deferred,   // reads; takes the write lock only when it first writes
    Immediate,  // writes: takes the write lock at BEGIN, waiting out the busy time-out there
};

// A transaction that is rolled back when it goes out of scope without commit().
class Transaction {
public:
    Transaction(Connection& conn, TxMode mode);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();
    void rollback() noexcept;

private:
    Connection& conn_;
    bool open_ = true;
};

// Throws the DbError for result code `rc` on `db`.
[[noreturn]] void raise_db_error(sqlite3* db, int rc);

// Narrows a database file (and its -wal, -shm and -journal files) that others may read to its
// owner alone; a database an older version created 0644 is kept private from then on.
void restrict_to_owner(const std::filesystem::path& path);

}  // namespace tovalin::storage
