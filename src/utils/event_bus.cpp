/*
 * Delivers typed events synchronously to the callbacks registered for that type, on the publishing
 * thread and in subscription order. The subscriber table is guarded by a mutex, but publishing
 * works on a copy of the list, so callbacks run with the lock released. Free functions at the end
 * forward to one process-wide bus.
 */
#include "utils/event_bus.h"

#include <algorithm>
#include <exception>

#include "utils/logger.h"

namespace tovalin::utils {

namespace {

// The bus writes through the plain logger: only a failing callback's line reaches standard error.
std::shared_ptr<spdlog::logger> bus_log() { return get_plain_logger("utils.event_bus"); }

}  // namespace

std::string_view event_type_name(EventType type) {
    switch (type) {
        case EventType::IM_SERVICE_STARTED: return "IM_SERVICE_STARTED";
        case EventType::IM_SERVICE_STOPPED: return "IM_SERVICE_STOPPED";
        case EventType::IM_SERVICE_START_FAILED: return "IM_SERVICE_START_FAILED";
        case EventType::IM_SERVICE_STOP_FAILED: return "IM_SERVICE_STOP_FAILED";
        case EventType::GATEWAY_STARTED: return "GATEWAY_STARTED";
        case EventType::GATEWAY_STOPPED: return "GATEWAY_STOPPED";
        case EventType::AUTH_REQUIRED: return "AUTH_REQUIRED";
        case EventType::CONFIG_CHANGED: return "CONFIG_CHANGED";
        case EventType::ERROR_OCCURRED: return "ERROR_OCCURRED";
    }
    // Reached only by a value outside the cases above, such as an integer cast to the enum.
    return "UNKNOWN";
}

void EventBus::subscribe(EventType type, Subscription callback) {
    // An empty handle is dropped here, because publish dereferences each stored handle without
    // checking.
    if (!callback) return;
    {
        std::lock_guard lock(mutex_);
        subscribers_[type].push_back(std::move(callback));
    }
    SPDLOG_LOGGER_DEBUG(bus_log(), "[EventBus] Subscribed to {}", event_type_name(type));
}

// Wraps the callback in a shared handle and returns it; the caller must keep that handle to
// unsubscribe later, as it is what identifies the registration.
Subscription EventBus::subscribe(EventType type, EventCallback callback) {
    auto handle = std::make_shared<const EventCallback>(std::move(callback));
    subscribe(type, handle);
    return handle;
}

void EventBus::unsubscribe(EventType type, const Subscription& callback) {
    std::lock_guard lock(mutex_);
    const auto it = subscribers_.find(type);
    if (it == subscribers_.end()) return;
    auto& list = it->second;
    // Removes every registration of this handle: [A, B, A] without A leaves [B]. A publish that
    // has already copied the list may still call it afterwards.
    list.erase(std::remove(list.begin(), list.end(), callback), list.end());
}

void EventBus::publish(EventType type, nlohmann::json data, std::string source) {
    const Event event{type, std::move(data), std::move(source)};
    std::vector<Subscription> callbacks;
    {
        std::lock_guard lock(mutex_);
        // Copying the handles keeps the callbacks alive and lets them subscribe, unsubscribe or
        // publish themselves without meeting a held lock or changing the list being walked.
        if (const auto it = subscribers_.find(type); it != subscribers_.end()) callbacks = it->second;
    }
    const auto name = event_type_name(type);
    if (callbacks.empty()) {
        SPDLOG_LOGGER_DEBUG(bus_log(), "[EventBus] No subscribers for {}", name);
        return;
    }
    for (const auto& callback : callbacks) {
        // Each callback has its own try block, so one that throws is logged and the later ones
        // still receive the event.
        try {
            (*callback)(event);
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(bus_log(), "[EventBus] Error in callback for {}: {}", name, e.what());
        } catch (...) {
            SPDLOG_LOGGER_ERROR(bus_log(), "[EventBus] Error in callback for {}: {}", name, "unknown error");
        }
    }
    // The count includes callbacks that threw.
    SPDLOG_LOGGER_DEBUG(bus_log(), "[EventBus] Published {} to {} subscribers", name, callbacks.size());
}

void EventBus::clear() {
    std::lock_guard lock(mutex_);
    subscribers_.clear();
}

EventBus& event_bus() {
    // Constructed on the first call; the language makes that initialization thread-safe.
    static EventBus bus;
    return bus;
}

Subscription subscribe(EventType type, EventCallback callback) { return event_bus().subscribe(type, std::move(callback)); }
void subscribe(EventType type, Subscription callback) { event_bus().subscribe(type, std::move(callback)); }
void unsubscribe(EventType type, const Subscription& callback) { event_bus().unsubscribe(type, callback); }
void publish(EventType type, nlohmann::json data, std::string source) {
    event_bus().publish(type, std::move(data), std::move(source));
}

}  // namespace tovalin::utils
