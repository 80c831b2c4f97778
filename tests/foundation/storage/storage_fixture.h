#pragma once
// A fresh application database in the test's own home folder, tables created, with its own engine
// holder (not the process's), so tests never share state.

#include <memory>

#include "middleware/storage/database.h"
#include "middleware/storage/models.h"
#include "support/temp_home.h"

namespace tovalin::test {

class StorageTest : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        db_path_ = home() / "db" / "tovalin_r.db";
        std::filesystem::create_directories(db_path_.parent_path());
        manager_ = std::make_shared<storage::DatabaseManager>();
        manager_->init(storage::db_url_from_path(db_path_));
        storage::create_tables(manager_->engine());
    }

    const std::filesystem::path& db_path() const { return db_path_; }
    const std::shared_ptr<storage::DatabaseManager>& manager() const { return manager_; }

    // A connection of its own, prepared like the engine's, for checks behind the services' back.
    storage::Connection raw() const { return storage::open_database_connection(db_path_); }

    std::int64_t scalar(const std::string& sql) const {
        auto conn = raw();
        auto stmt = conn.prepare(sql);
        stmt.step();
        return stmt.column_int(0);
    }

private:
    std::filesystem::path db_path_;
    std::shared_ptr<storage::DatabaseManager> manager_;
};

}  // namespace tovalin::test
