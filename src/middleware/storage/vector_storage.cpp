/*
 * Stores named float vectors in a sqlite-vec virtual table and finds the nearest ones by cosine
 * distance. Construction only checks its arguments; init finds the extension, opens a connection
 * of its own, loads the extension into it and settles the dimension. Until that succeeds, save
 * throws while lookups, deletes and searches answer as if nothing were stored. The connection,
 * dimension and ready flag are guarded by one mutex, which the helpers ending in _locked expect
 * their caller to hold. Vectors travel as the bytes made by serialize_f32 and come back through
 * deserialize_f32.
 */
#include "middleware/storage/vector_storage.h"

#include <sqlite3.h>

#include <cctype>
#include <stdexcept>

#include "middleware/storage/database.h"
#include "middleware/storage/sqlite_db.h"
#include "utils/logger.h"
#include "utils/resources.h"

namespace tovalin::storage {

namespace {

std::shared_ptr<spdlog::logger> vector_storage_log() { return get_logger("middleware.storage.vector_storage"); }

// Guards the override below, which is shared by the whole process.
std::mutex g_path_mutex;
std::optional<std::filesystem::path> g_path_override;

// Accepts 1 to 128 letters, digits and underscores with no leading digit: "vec_2" passes, "2vec"
// and "a-b" do not. The casts matter because the ctype functions are undefined for negative char
// values.
bool is_identifier(const std::string& name) {
    if (name.empty() || name.size() > 128) return false;
    if (std::isdigit(static_cast<unsigned char>(name.front())) != 0) return false;
    for (const char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
    }
    return true;
}

void load_extension(Connection& conn, const std::filesystem::path& path) {
    sqlite3* db = conn.handle();
    // Loading is switched on for the C call only, and off again at once; SQL's load_extension() never is.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    char* message = nullptr;
    const int rc = sqlite3_load_extension(db, path.c_str(), "sqlite3_vec_init", &message);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // Checked only after loading is switched off, so the failure path leaves it off too. The
    // message is copied before SQLite's buffer is freed.
    if (rc != SQLITE_OK) {
        const std::string what = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw DbError(rc & 0xff, rc, "cannot load " + path.string() + ": " + what, conn.path());
    }
}

}  // namespace

// An override, when set, decides alone: an empty path or one that is not a regular file means no
// extension, with no fallback to the usual places. Otherwise the resources directory is tried
// before the executable's own.
std::optional<std::filesystem::path> sqlite_vec_path() {
    {
        std::lock_guard lock(g_path_mutex);
        if (g_path_override) {
            if (g_path_override->empty() || !std::filesystem::is_regular_file(*g_path_override)) return std::nullopt;
            return g_path_override;
        }
    }
    for (const auto& candidate : {utils::resources_dir() / "ext" / "vec0.so", utils::executable_dir() / "vec0.so"}) {
        std::error_code ec;
        // The error_code overload makes a path that cannot be examined count as absent instead of
        // throwing.
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

bool SQLITE_VEC_AVAILABLE() { return sqlite_vec_path().has_value(); }

// Passing nullopt restores the normal search. A store that is already open keeps its loaded
// extension, since the path is looked up only during init.
void override_sqlite_vec_path(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(g_path_mutex);
    g_path_override = std::move(path);
}

VectorStorage::VectorStorage(std::filesystem::path db_path, std::optional<int> dimension, std::string table_name,
                             std::string id_column)
    : db_path_(std::move(db_path)),
      dimension_(dimension),
      table_name_(std::move(table_name)),
      id_column_(std::move(id_column)) {
    // The names are spliced into SQL (they cannot be bound), so only plain identifiers pass.
    if (!is_identifier(table_name_)) throw std::invalid_argument("Invalid vector table name: " + table_name_);
    if (!is_identifier(id_column_)) throw std::invalid_argument("Invalid vector id column: " + id_column_);
    // An absent dimension is allowed: it is then taken from an existing table or from the first
    // saved vector.
    if (dimension_ && *dimension_ <= 0) throw std::invalid_argument("Vector dimension must be positive");
}

VectorStorage::~VectorStorage() = default;

// The result can be a store that is not ready, because init returns quietly when the extension is
// missing; callers tell by is_ready(). Failures to create the directory or open the database are
// thrown.
std::unique_ptr<VectorStorage> VectorStorage::from_config(const std::filesystem::path& db_path,
                                                          std::optional<int> embedding_dimension) {
    if (db_path.has_parent_path()) std::filesystem::create_directories(db_path.parent_path());
    const int dimension = embedding_dimension.value_or(1536);
    auto store = std::make_unique<VectorStorage>(db_path, dimension);
    store->init();
    SPDLOG_LOGGER_INFO(vector_storage_log(), "VectorStorage created from config: {} (shared with main DB, dimension={})",
                       db_path.string(), dimension);
    return store;
}

bool VectorStorage::is_ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

// Empty until a dimension is configured, read from an existing table or set by the first save;
// after init it can differ from the configured one.
std::optional<int> VectorStorage::dimension() const {
    std::lock_guard lock(mutex_);
    return dimension_;
}

void VectorStorage::init() {
    const auto extension = sqlite_vec_path();
    if (!extension) {
        SPDLOG_LOGGER_WARN(vector_storage_log(), "sqlite-vec not installed, vector storage disabled");
        // Leaves before any state is touched, so a store that was already open stays as it was.
        return;
    }
    std::lock_guard lock(mutex_);
    // Calling init again starts afresh: the old connection is dropped first, and the store counts
    // as ready only once every step below has succeeded.
    ready_ = false;
    conn_.reset();
    try {
        auto conn = std::make_unique<Connection>(Connection::open(db_path_));
        conn->set_busy_timeout(kBusyTimeoutMs);
        // A search reads every stored vector; mapping the file spares a read call and a copy per page.
        conn->exec("PRAGMA mmap_size = 268435456;");
        load_extension(*conn, *extension);
        // Has to precede the calls below, because the _locked helpers work on conn_.
        conn_ = std::move(conn);
        // A table made earlier keeps the dimension it was made with: the store reports and uses that
        // one, so vectors of another length are refused on save rather than mixed into searches.
        if (const auto existing = table_dimension_locked()) {
            if (dimension_ && *dimension_ != *existing) {
                SPDLOG_LOGGER_WARN(vector_storage_log(),
                                   "Vector table '{}' has dimension {}, not the configured {}; vectors of another "
                                   "length will be refused",
                                   table_name_, *existing, *dimension_);
            }
            // With 1536 configured and a table made for 768, the store carries on with 768.
            dimension_ = *existing;
        } else if (dimension_) {
            // With neither a table nor a dimension, creation is left to the first save, which
            // knows the length.
            create_table_locked(*dimension_);
        }
        ready_ = true;
    } catch (const std::exception& e) {
        conn_.reset();
        SPDLOG_LOGGER_ERROR(vector_storage_log(), "VectorStorage init failed: {}", e.what());
        throw;
    }
    SPDLOG_LOGGER_INFO(vector_storage_log(), "VectorStorage initialized: {}", db_path_.string());
}

// Afterwards load and search find nothing and save throws, until init opens the store again.
void VectorStorage::close() {
    std::lock_guard lock(mutex_);
    conn_.reset();
    ready_ = false;
}

// The dimension becomes part of the column type, so it is fixed for the life of the table. The
// cosine metric chosen here is what search relies on when it turns distances into similarities.
void VectorStorage::create_table_locked(int dimension) {
    conn_->exec("CREATE VIRTUAL TABLE IF NOT EXISTS " + table_name_ + " USING vec0(" + id_column_ +
                " TEXT PRIMARY KEY, embedding float[" + std::to_string(dimension) + "] distance_metric=cosine)");
}

// Recovers the dimension from the CREATE statement SQLite keeps in sqlite_master. For "embedding
// float[1536]" reading starts 6 characters after the match, and the digits build 1, 15, 153, 1536.
// No table, no "float[" or no digits gives nullopt.
std::optional<int> VectorStorage::table_dimension_locked() {
    auto stmt = conn_->prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
    stmt.bind(1, table_name_);
    if (!stmt.step()) return std::nullopt;
    const std::string sql = stmt.column_text(0);
    const auto open = sql.find("float[");
    if (open == std::string::npos) return std::nullopt;
    int dimension = 0;
    for (std::size_t i = open + 6; i < sql.size() && sql[i] >= '0' && sql[i] <= '9'; ++i) {
        dimension = dimension * 10 + (sql[i] - '0');
        // This bound also keeps the multiplication from overflowing int on a long run of digits.
        if (dimension > 1'000'000) return std::nullopt;
    }
    return dimension > 0 ? std::optional<int>(dimension) : std::nullopt;
}

bool VectorStorage::table_exists_locked() {
    if (!conn_) return false;
    try {
        auto stmt = conn_->prepare("SELECT 1 FROM " + table_name_ + " LIMIT 1");
        // The row itself does not matter, so an empty table counts as existing. Stepping is still
        // needed: a statement from the cache would not notice a dropped table until it runs.
        stmt.step();
        return true;
    } catch (const DbError& e) {
        // Other codes, such as busy or corrupt, say nothing about whether the table exists, so
        // they are passed on.
        if (e.code() == SQLITE_ERROR) return false;  // no such table
        throw;
    }
}

// Replaces any vector stored under the name by deleting and inserting in one transaction; for a
// new name the delete matches nothing.
void VectorStorage::save(const std::string& name, std::span<const float> vector) {
    std::lock_guard lock(mutex_);
    if (!ready_ || !conn_) throw std::runtime_error("VectorStorage not initialized");
    if (!dimension_) {
        if (vector.empty()) throw std::invalid_argument("Cannot create a vector table from an empty vector");
        create_table_locked(static_cast<int>(vector.size()));
        // Set only after the table was created, so a failed creation leaves the next save free to
        // try again. Creation runs before the transaction, so the table stays even if the insert
        // fails.
        dimension_ = static_cast<int>(vector.size());
    }
    const auto bytes = serialize_f32(vector);
    // A failed delete or insert rolls back at once, so the shared file's write lock is never kept and no
    // later commit applies half of this save.
    Transaction tx(*conn_, TxMode::Immediate);
    // Both statements are declared after tx and so are destroyed before it: when one throws, they
    // are reset before the rollback runs.
    auto remove = conn_->prepare("DELETE FROM " + table_name_ + " WHERE " + id_column_ + " = ?");
    remove.bind(1, name).run();
    auto insert = conn_->prepare("INSERT INTO " + table_name_ + " (" + id_column_ + ", embedding) VALUES (?, ?)");
    insert.bind(1, name).bind_blob(2, bytes.data(), bytes.size()).run();
    tx.commit();
    SPDLOG_LOGGER_DEBUG(vector_storage_log(), "Saved vector for '{}' in table '{}'", name, table_name_);
}

std::optional<std::vector<float>> VectorStorage::load(const std::string& name) {
    std::lock_guard lock(mutex_);
    // A store that is not ready, a missing table and an unknown name all give nullopt.
    if (!ready_ || !table_exists_locked()) return std::nullopt;
    auto stmt = conn_->prepare("SELECT embedding FROM " + table_name_ + " WHERE " + id_column_ + " = ?");
    stmt.bind(1, name);
    if (!stmt.step()) return std::nullopt;
    const auto bytes = stmt.column_blob(0);
    return deserialize_f32(bytes);
}

bool VectorStorage::delete_(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (!ready_ || !table_exists_locked()) return false;
    Transaction tx(*conn_, TxMode::Immediate);
    auto stmt = conn_->prepare("DELETE FROM " + table_name_ + " WHERE " + id_column_ + " = ?");
    stmt.bind(1, name).run();
    // Read straight after the DELETE, because the count belongs to the most recent write on this
    // connection; false means the name was not stored.
    const bool removed = conn_->changes() > 0;
    tx.commit();
    return removed;
}

std::set<std::string> VectorStorage::list_names() {
    std::lock_guard lock(mutex_);
    std::set<std::string> names;
    if (!ready_ || !table_exists_locked()) return names;
    auto stmt = conn_->prepare("SELECT " + id_column_ + " FROM " + table_name_);
    while (stmt.step()) names.insert(stmt.column_text(0));
    return names;
}

// Returns at most k pairs of name and similarity, best match first. Similarity is 1 minus the
// cosine distance: a distance of 0.25 becomes 0.75, vectors of the same direction score 1 and
// opposite ones -1.
std::vector<std::pair<std::string, double>> VectorStorage::search(std::span<const float> query_vector, int k) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, double>> hits;
    if (!ready_ || !conn_) return hits;
    if (k <= 0) return hits;
    const auto bytes = serialize_f32(query_vector);
    // sqlite-vec on this SQLite needs the k constraint in WHERE; a LIMIT alone is refused.
    auto stmt = conn_->prepare("SELECT " + id_column_ + ", distance FROM " + table_name_ +
                               " WHERE embedding MATCH ? AND k = ? ORDER BY distance");
    // The query goes in the same byte form as the stored vectors, so the two can be compared
    // directly.
    stmt.bind_blob(1, bytes.data(), bytes.size()).bind(2, k);
    while (stmt.step()) hits.emplace_back(stmt.column_text(0), 1.0 - stmt.column_double(1));
    return hits;
}

}  // namespace tovalin::storage
