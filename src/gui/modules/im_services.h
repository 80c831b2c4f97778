#pragma once
// What the window needs of the IM gateway and the Feishu bridge, which live in their own subsystem:
// the gateway manager's running flag and channel refresh, and the Feishu bridge's start, stop and
// lookup. Until that subsystem installs its implementations, none is set: the gateway manager is
// absent and the Feishu commands answer that the bridge is not available.

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tovalin::gui {

class IMBridgeBase {
public:
    virtual ~IMBridgeBase() = default;
    // True while the bridge's receiver runs.
    virtual bool is_running() const = 0;
};

class GatewayManager {
public:
    virtual ~GatewayManager() = default;
    virtual bool is_running() const = 0;
    // Blocks the calling thread up to 30 seconds; never called on the GUI thread.
    virtual void refresh_channels_sync() = 0;
};

struct FeishuBridgeModule {
    // Starts the process-wide bridge on a thread of its own (or answers the one that exists).
    std::function<std::shared_ptr<IMBridgeBase>()> start_feishu_bridge_background;
    std::function<boost::asio::awaitable<void>()> stop_feishu_bridge;
    std::function<std::shared_ptr<IMBridgeBase>()> get_feishu_bridge;

    bool available() const {
        return start_feishu_bridge_background && stop_feishu_bridge && get_feishu_bridge;
    }
};

// The gateway subsystem's entry points; empty until it is built in.
struct IMServices {
    std::function<std::shared_ptr<GatewayManager>()> get_gateway_manager;
    FeishuBridgeModule feishu;
};

// The process's IM services (installed by the start-up when the gateway subsystem is present).
IMServices& im_services();

// Set when a Feishu bridge was started in this process (by the start-up or by /feishu start); read by
// the command-line Feishu entry on another thread.
std::atomic<bool>& feishu_bridge_started();

}  // namespace tovalin::gui
