#pragma once
// The lazy service holder both chat managers share: the storage service is built on first use, over the
// engine holder given at construction or, when none was given, the process's one.

#include <memory>
#include <mutex>
#include <stdexcept>

#include "middleware/storage/database.h"

namespace tovalin::chat {

template <class Service>
class ServiceManager {
public:
    explicit ServiceManager(std::shared_ptr<storage::DatabaseManager> db_manager = nullptr)
        : db_manager_(std::move(db_manager)) {}

protected:
    std::shared_ptr<Service> _get_service() {
        std::lock_guard lock(mutex_);
        if (service_) return service_;
        if (!db_manager_) {
            // Recorded even when not initialised: a later call then fails at the service's own check.
            db_manager_ = storage::get_db_manager();
            if (!db_manager_->is_initialized()) {
                throw std::runtime_error("DatabaseManager is not initialized. Call bootstrap() before using ChatManager.");
            }
        }
        service_ = std::make_shared<Service>(db_manager_);
        return service_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<storage::DatabaseManager> db_manager_;
    std::shared_ptr<Service> service_;
};

}  // namespace tovalin::chat
