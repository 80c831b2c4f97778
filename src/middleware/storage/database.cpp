#include "middleware/storage/database.h"

#include <sqlite3.h>

#include <stdexcept>

#include "middleware/config/config_manager.h"
#include "utils/logger.h"

namespace tovalin::storage {

namespace {

constexpr const char* kNotInitialized = "DatabaseManager is not initialized. Call init() first.";
constexpr std::size_t kMaxIdleConnections = 8;

std::shared_ptr<spdlog::logger> logger() { return get_logger("middleware.storage.database"); }

int echo_trace(unsigned type, void* /*ctx*/, void* stmt, void* /*sql*/) {
    // The statement text without its bound values: values may hold user text or secrets.
    if (type == SQLITE_TRACE_STMT) {
        SPDLOG_LOGGER_INFO(logger(), "{}", sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    }
    return 0;
}

}  // namespace

Connection open_database_connection(const std::filesystem::path& path, bool echo, int busy_timeout_ms) {
    Connection conn = Connection::open(path);
    conn.set_busy_timeout(busy_timeout_ms);
    if (echo) sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, echo_trace, nullptr);
    conn.exec("PRAGMA foreign_keys = ON;");
    // Reading the schema first makes a file that is not a database, or whose first page is damaged,
    // fail before the journal switch could write to its header.
    conn.exec("SELECT count(*) FROM sqlite_master;");
    restrict_to_owner(path);
    conn.exec("PRAGMA journal_mode = WAL;");
    conn.exec("PRAGMA synchronous = NORMAL;");
    // Reads go through a shared memory map instead of a per-connection 2 MB page cache: a pooled
    // connection then reads a long history without a read call (and a copy) per page.
    conn.exec("PRAGMA mmap_size = 268435456;");
    return conn;
}


// ---- Engine ---------------------------------------------------------------------------------------

Engine::Engine(std::filesystem::path path, bool echo, int busy_timeout_ms)
    : path_(std::move(path)), echo_(echo), busy_timeout_ms_(busy_timeout_ms) {
    idle_.push_back(std::make_unique<Connection>(open_database_connection(path_, echo_, busy_timeout_ms_)));
}

Engine::~Engine() = default;

Engine::Lease Engine::connect() {
    std::unique_ptr<Connection> conn;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
        if (!idle_.empty()) {
            conn = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (conn) {
        // A connection left in a transaction (should never happen) is not handed out again.
        if (!conn->in_transaction()) return Lease(this, std::move(conn), generation);
        conn.reset();
    }
    return Lease(this, std::make_unique<Connection>(open_database_connection(path_, echo_, busy_timeout_ms_)),
                 generation);
}

void Engine::give_back(std::unique_ptr<Connection> conn, std::uint64_t generation) {
    if (conn->in_transaction()) {
        try {
            conn->exec("ROLLBACK");
        } catch (...) {
            return;  // drop it
        }
    }
    std::lock_guard lock(mutex_);
    if (generation == generation_ && idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(conn));
}

void Engine::dispose() {
    std::vector<std::unique_ptr<Connection>> closing;
    std::lock_guard lock(mutex_);
    ++generation_;
    closing.swap(idle_);
}

Engine::Lease::~Lease() {
    if (engine_ != nullptr && conn_) engine_->give_back(std::move(conn_), generation_);
}

// ---- DbSession ------------------------------------------------------------------------------------

DbSession::~DbSession() { rollback(); }

void DbSession::begin(TxMode mode) {
    if (lease_->in_transaction()) return;
    lease_->exec(mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

void DbSession::commit() {
    if (lease_->in_transaction()) lease_->exec("COMMIT");
}

bool DbSession::commit_if_changed() {
    if (lease_->changes() == 0) {
        rollback();
        return false;
    }
    commit();
    return true;
}

void DbSession::rollback() noexcept {
    try {
        if (lease_->in_transaction()) lease_->exec("ROLLBACK");
    } catch (...) {
    }
}

// ---- DatabaseManager ------------------------------------------------------------------------------

std::shared_ptr<DatabaseManager> DatabaseManager::instance() {
    // Function-local statics are created once, safely from any thread.
    static const std::shared_ptr<DatabaseManager> the_instance = std::make_shared<DatabaseManager>();
    return the_instance;
}

std::shared_ptr<DatabaseManager> get_db_manager() { return DatabaseManager::instance(); }

void DatabaseManager::init(const std::string& db_url, bool echo, int busy_timeout_ms) {
    if (is_initialized()) return;
    std::lock_guard lock(init_mutex_);
    if (is_initialized()) return;
    auto engine = std::make_shared<Engine>(db_path_from_url(db_url), echo, busy_timeout_ms);
    engine_ = std::move(engine);
    db_url_ = db_url;
    initialized_.store(true, std::memory_order_release);
}

Engine& DatabaseManager::engine() const { return *shared_engine(); }

std::shared_ptr<Engine> DatabaseManager::shared_engine() const {
    if (!is_initialized()) throw std::runtime_error(kNotInitialized);
    return engine_;
}

SessionFactory DatabaseManager::session_factory() const { return SessionFactory(shared_engine()); }

std::optional<std::string> DatabaseManager::db_url() const {
    if (!is_initialized()) return std::nullopt;
    return db_url_;
}

void DatabaseManager::dispose() {
    if (is_initialized()) engine_->dispose();
}

void DatabaseManager::reset() {
    std::lock_guard lock(init_mutex_);
    if (!is_initialized()) return;
    engine_->dispose();
    initialized_.store(false, std::memory_order_release);
    engine_.reset();
    db_url_.reset();
}

}  // namespace tovalin::storage

namespace tovalin::storage {

std::shared_ptr<DatabaseManager> DatabaseManager::from_config(std::optional<std::string> db_url, bool echo) {
    auto manager = instance();
    if (!manager->is_initialized()) {
        manager->init(db_url ? *db_url : config::g_config.get_db_url(), echo);
    }
    return manager;
}

}  // namespace tovalin::storage
