#pragma once
// The in-process publish/subscribe bus: lower layers announce service events (IM channels started or
// failed, sign-in required) without knowing who reacts. Delivery is synchronous, on the publisher's
// thread; a subscriber that touches the window must hand its work to the UI loop itself.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::utils {

enum class EventType {
    IM_SERVICE_STARTED,
    IM_SERVICE_STOPPED,
    IM_SERVICE_START_FAILED,
    IM_SERVICE_STOP_FAILED,
    GATEWAY_STARTED,
    GATEWAY_STOPPED,
    AUTH_REQUIRED,
    CONFIG_CHANGED,
    ERROR_OCCURRED,
};

// "IM_SERVICE_STARTED" ...
std::string_view event_type_name(EventType type);

struct Event {
    EventType type;
    nlohmann::json data = nullptr;
    std::string source;
};

using EventCallback = std::function<void(const Event&)>;
// A callback's identity: std::function has none, so the bus keeps and compares these handles.
using Subscription = std::shared_ptr<const EventCallback>;

class EventBus {
public:
    // Appends the callback to the kind's list. The same handle subscribed twice is called twice.
    void subscribe(EventType type, Subscription callback);
    // Wraps the callback in a new handle, subscribes it and answers the handle (for unsubscribe).
    Subscription subscribe(EventType type, EventCallback callback);

    // Removes every occurrence of the handle from the kind's list; an unknown handle is ignored.
    void unsubscribe(EventType type, const Subscription& callback);

    // Calls the kind's callbacks in subscription order, outside the lock, on this thread. A callback
    // that throws is logged and the next one is called; nothing reaches the publisher. Changes made
    // by a callback to the subscriptions take effect from the next publish.
    void publish(EventType type, nlohmann::json data = nullptr, std::string source = {});

    // Drops every subscription (tests, between cases).
    void clear();

private:
    std::mutex mutex_;
    std::map<EventType, std::vector<Subscription>> subscribers_;
};

// The process's one bus, and shorthands that forward to it.
EventBus& event_bus();
Subscription subscribe(EventType type, EventCallback callback);
void subscribe(EventType type, Subscription callback);
void unsubscribe(EventType type, const Subscription& callback);
void publish(EventType type, nlohmann::json data = nullptr, std::string source = {});

}  // namespace tovalin::utils
