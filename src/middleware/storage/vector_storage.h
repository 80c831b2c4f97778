#pragma once
// Named float32 vectors in an SQLite vec0 virtual table (sqlite-vec extension) with cosine
// nearest-neighbour search, on a connection of the store's own.
//
// One mutex guards the connection, so a store may be used from any thread (it is not bound to the
// thread that opened it). The operations are synchronous: each is one short statement.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "middleware/storage/storage_utils.h"

namespace tovalin::storage {

class Connection;

// Whether the sqlite-vec extension is present in this installation.
bool SQLITE_VEC_AVAILABLE();
// Where the extension is looked for: <resources>/ext/vec0.so, then vec0.so beside the executable.
std::optional<std::filesystem::path> sqlite_vec_path();
// Tests point the lookup elsewhere (an empty path: the extension is absent); nullopt restores it.
void override_sqlite_vec_path(std::optional<std::filesystem::path> path);

class VectorStorage {
public:
    // Records the settings; opens nothing. Table and id column must be plain SQL identifiers.
    explicit VectorStorage(std::filesystem::path db_path, std::optional<int> dimension = std::nullopt,
                           std::string table_name = "skill_embeddings", std::string id_column = "skill_name");
    virtual ~VectorStorage();
    VectorStorage(const VectorStorage&) = delete;
    VectorStorage& operator=(const VectorStorage&) = delete;

    // A ready store over `db_path` (its folder created), with the default table and id column;
    // dimension 1536 when none is configured.
    static std::unique_ptr<VectorStorage> from_config(const std::filesystem::path& db_path,
                                                      std::optional<int> embedding_dimension);

    bool is_ready() const;
    const std::filesystem::path& db_path() const { return db_path_; }
    std::optional<int> dimension() const;
    const std::string& table_name() const { return table_name_; }
    const std::string& id_column() const { return id_column_; }

    // Opens the file and loads the extension; without the extension the store stays not ready (a
    // warning, no error). Other failures are logged and rethrown.
    void init();
    void close();

    // Stores or replaces the vector of `name`. Throws std::runtime_error "VectorStorage not initialized"
    // when not ready; a vector of another length than the table's is refused by the extension.
    void save(const std::string& name, std::span<const float> vector);
    std::optional<std::vector<float>> load(const std::string& name);
    bool delete_(const std::string& name);
    std::set<std::string> list_names();
    // Up to k (name, score) pairs, nearest first; score = 1 - cosine distance, from -1 to 1. Does not
    // check for the table: before the first save of a store without dimension it fails (DbError).
    std::vector<std::pair<std::string, double>> search(std::span<const float> query_vector, int k = 10);

private:
    void create_table_locked(int dimension);
    bool table_exists_locked();
    // The dimension the stored table was made with, when the table exists.
    std::optional<int> table_dimension_locked();

    std::filesystem::path db_path_;
    std::optional<int> dimension_;
    std::string table_name_;
    std::string id_column_;
    mutable std::mutex mutex_;
    std::unique_ptr<Connection> conn_;
    bool ready_ = false;
};

}  // namespace tovalin::storage
