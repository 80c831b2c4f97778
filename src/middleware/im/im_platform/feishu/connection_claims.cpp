/*
 * Keeps one process-wide multimap of app ids under a mutex. Constructing a claim looks for an
 * existing entry and then adds its own; destroying it removes that one entry, and the counting
 * function reads how many are left.
 */
#include "middleware/im/im_platform/feishu/connection_claims.h"

#include <map>
#include <mutex>

namespace tovalin::im::platform {

namespace {

struct Claims {
    std::mutex mutex;
    unsigned long long next_serial = 1;
    std::multimap<std::string, std::pair<unsigned long long, std::string>> held;  // app id -> (serial, owner)
};

Claims& claims() {
    static Claims instance;
    return instance;
}

}  // namespace

FeishuConnectionClaim::FeishuConnectionClaim(std::string app_id, std::string owner)
    : app_id_(std::move(app_id)), owner_(std::move(owner)) {
    auto& c = claims();
    std::lock_guard lock(c.mutex);
    // Looked up before the insert below, or a claim would find itself and report its own owner.
    if (auto it = c.held.find(app_id_); it != c.held.end()) other_owner_ = it->second.second;
    serial_ = c.next_serial++;
    c.held.emplace(app_id_, std::make_pair(serial_, owner_));
}

FeishuConnectionClaim::~FeishuConnectionClaim() {
    auto& c = claims();
    std::lock_guard lock(c.mutex);
    auto [first, last] = c.held.equal_range(app_id_);
    for (auto it = first; it != last; ++it) {
        // Claims may share app id and owner, so the serial alone identifies this one.
        if (it->second.first == serial_) {
            c.held.erase(it);
            return;
        }
    }
}

int feishu_connection_claims(const std::string& app_id) {
    auto& c = claims();
    std::lock_guard lock(c.mutex);
    return static_cast<int>(c.held.count(app_id));
}

}  // namespace tovalin::im::platform
