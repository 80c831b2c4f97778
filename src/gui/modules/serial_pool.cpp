/*
 * Keeps named one-thread pools in a map that is not destroyed, so the exit routine can still wait
 * on them.
 */
#include "gui/modules/serial_pool.h"

#include <map>
#include <mutex>

#include <QCoreApplication>

namespace tovalin::gui {

namespace {

std::mutex g_pools_mutex;
std::map<QString, QThreadPool*>& pools() {
    static auto* const made = new std::map<QString, QThreadPool*>;
    return *made;
}

}  // namespace

QThreadPool& serial_pool(const QString& name) {
    std::lock_guard lock(g_pools_mutex);
    QThreadPool*& pool = pools()[name];
    if (!pool) {
        // The lookup above has already inserted the entry, so size 1 means the first pool: the
        // exit routine is registered once.
        if (pools().size() == 1) {
            qAddPostRoutine([] {
                std::lock_guard wait_lock(g_pools_mutex);
                for (const auto& [pool_name, each] : pools()) each->waitForDone();
            });
        }
        pool = new QThreadPool;
        pool->setObjectName(name);
        pool->setMaxThreadCount(1);
    }
    return *pool;
}

}  // namespace tovalin::gui
