#pragma once
// The common base of the storage services: one unit of work (DbSession) per public operation.
//
// The services are synchronous: each operation is a few short SQLite statements on the caller's thread,
// so every caller (a coroutine on any loop, a plain thread) can use them directly. The public name opens
// a session; the private-named variant of the same operation (_create, _get, ...) does the work on an
// open session, so a caller may run several of them in one unit of work.

#include <memory>
#include <utility>

#include "middleware/storage/database.h"

namespace tovalin::storage {

class BaseService {
public:
    // Refuses a manager that is not initialised.
    explicit BaseService(std::shared_ptr<DatabaseManager> db_manager);

    const std::shared_ptr<DatabaseManager>& db_manager() const { return db_manager_; }

    // A fresh unit of work; what is not committed when it ends is rolled back.
    DbSession session() const { return factory_(); }

    template <class Operation>
    auto _with_session(Operation&& operation) const {
        DbSession db = session();
        return std::forward<Operation>(operation)(db);
    }

    static void commit(DbSession& db) { db.commit(); }
    static void rollback(DbSession& db) { db.rollback(); }

private:
    std::shared_ptr<DatabaseManager> db_manager_;
    SessionFactory factory_;
};

}  // namespace tovalin::storage
