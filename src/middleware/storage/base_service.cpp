/*
 * Gives a storage service its manager and session factory, and throws before any service exists
 * without an initialised manager.
 */
#include "middleware/storage/base_service.h"

#include <stdexcept>

namespace tovalin::storage {

namespace {

SessionFactory checked_factory(const std::shared_ptr<DatabaseManager>& manager) {
    if (!manager || !manager->is_initialized()) {
        throw std::runtime_error(
            "DatabaseManager is not initialized. Use 'await DatabaseManager.from_config()' to obtain an "
            "initialized instance.");
    }
    return manager->session_factory();
}

}  // namespace

// db_manager_ is declared before factory_, so checked_factory reads the member already filled.
BaseService::BaseService(std::shared_ptr<DatabaseManager> db_manager)
    : db_manager_(std::move(db_manager)), factory_(checked_factory(db_manager_)) {}

}  // namespace tovalin::storage
