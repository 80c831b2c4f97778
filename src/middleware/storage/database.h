#pragma once
// The process's database engine: a small pool of SQLite connections to the application database, each
// prepared the same way (foreign keys on, WAL journal, normal synchronisation, a 5-second lock wait),
// and the units of work (DbSession) every storage operation runs in.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "middleware/storage/db_url.h"  // db_path_from_url, db_url_from_path
#include "middleware/storage/sqlite_db.h"

namespace tovalin::storage {

// How long a connection waits for another connection's lock before SQLite reports it busy.
inline constexpr int kBusyTimeoutMs = 5000;

// Opens `path` and prepares it as every connection of the application database is prepared. A file
// that is not a database (or whose header is damaged) fails here with a DbError naming the file;
// nothing is written to it.
Connection open_database_connection(const std::filesystem::path& path, bool echo = false,
                                    int busy_timeout_ms = kBusyTimeoutMs);


class Engine {
public:
    // Opens one connection at once, so a missing folder or a file that is not a database is reported
    // here, naming the file.
    // `busy_timeout_ms`: how long each of its connections waits for another's lock (tests shorten it).
    explicit Engine(std::filesystem::path path, bool echo = false, int busy_timeout_ms = kBusyTimeoutMs);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // A connection lent out of the pool for one unit of work; it goes back when the lease ends.
    class Lease {
    public:
        Lease(Engine* engine, std::unique_ptr<Connection> conn, std::uint64_t generation = 0)
            : engine_(engine), conn_(std::move(conn)), generation_(generation) {}
        ~Lease();
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Connection& operator*() const { return *conn_; }
        Connection* operator->() const { return conn_.get(); }

    private:
        Engine* engine_;
        std::unique_ptr<Connection> conn_;
        std::uint64_t generation_;
    };

    Lease connect();
    // Closes the idle connections; connections in use close when they come back.
    void dispose();

private:
    void give_back(std::unique_ptr<Connection> conn, std::uint64_t generation);

    std::filesystem::path path_;
    bool echo_;
    int busy_timeout_ms_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
    // Moves on at every dispose(): a connection lent out before it is closed when it comes back.
    std::uint64_t generation_ = 0;
};

// One unit of work: a pooled connection and at most one open transaction. Nothing is committed on
// its own: what is not committed when the session ends is rolled back.
class DbSession {
public:
    explicit DbSession(Engine::Lease lease) : lease_(std::move(lease)) {}
    ~DbSession();
    DbSession(DbSession&&) noexcept = default;
    DbSession& operator=(DbSession&&) = delete;
    DbSession(const DbSession&) = delete;
    DbSession& operator=(const DbSession&) = delete;

    Connection& conn() { return *lease_; }
    Statement prepare(std::string_view sql) { return lease_->prepare(sql); }

    // Opens a transaction unless one is open. Writers take the write lock at once (IMMEDIATE), so that
    // what they read before writing (the next sequence, a stored object) cannot change under them.
    void begin(TxMode mode = TxMode::Deferred);
    void begin_write() { begin(TxMode::Immediate); }
    void commit();
    void rollback() noexcept;
    // Commits when the last statement changed a row; otherwise rolls back and answers false, so that
    // an update or delete of a missing row writes nothing.
    bool commit_if_changed();
    bool in_transaction() const { return lease_->in_transaction(); }

private:
    Engine::Lease lease_;
};

class SessionFactory {
public:
    explicit SessionFactory(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
    DbSession operator()() const { return DbSession(engine_->connect()); }

private:
    std::shared_ptr<Engine> engine_;
};

class DatabaseManager {
public:
    // An uninitialised holder. The process uses the one of instance(); tests and tools may hold their own.
    DatabaseManager() = default;
    DatabaseManager(const DatabaseManager&) = delete;
    DatabaseManager& operator=(const DatabaseManager&) = delete;

    static std::shared_ptr<DatabaseManager> instance();
    // The process's instance, initialised with `db_url` (or the configured address when none is given)
    // unless it was initialised before, in which case the existing engine serves.
    static std::shared_ptr<DatabaseManager> from_config(std::optional<std::string> db_url = std::nullopt,
                                                        bool echo = false);

    // Initialises once; later calls return at once, whatever address they pass. A failure leaves the
    // holder uninitialised, so a later call tries again.
    void init(const std::string& db_url, bool echo = false, int busy_timeout_ms = kBusyTimeoutMs);
    bool is_initialized() const { return initialized_.load(std::memory_order_acquire); }

    Engine& engine() const;
    std::shared_ptr<Engine> shared_engine() const;
    SessionFactory session_factory() const;
    std::optional<std::string> db_url() const;

    void dispose();

    // Disposes the engine and goes back to uninitialised, so the next init() takes its address
    // (tests, between cases). Callers that still hold the old engine keep it working until they let go.
    void reset();

private:
    mutable std::mutex init_mutex_;
    std::atomic<bool> initialized_{false};
    std::shared_ptr<Engine> engine_;
    std::optional<std::string> db_url_;
};

std::shared_ptr<DatabaseManager> get_db_manager();

}  // namespace tovalin::storage
