#pragma once
// What the window needs of the IM gateway and the Feishu bridge, which live in their own subsystem:
// the gateway manager's running flag, start-up error and channel refresh, the WeChat expiry simulation,
// the sender allow-list query, and the Feishu bridge's start, stop and lookup. install_im_services()
// connects the real gateway; until something is installed, the gateway manager is absent and the
// Feishu commands answer that the bridge is not available.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tovalin::config {
class ConfigManager;
}
namespace tovalin::im {
struct FeishuBridgeOptions;
}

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
    // The message of a failed start, none while there is none.
    virtual std::optional<std::string> get_startup_error() const { return std::nullopt; }
    // The platforms ("wechat", ...) that did not take a notice owed to one of their senders.
    virtual std::set<std::string> unreachable_platforms() const { return {}; }
    // Why the notices owed to senders cannot be kept on disk, none while they can.
    virtual std::optional<std::string> owed_notices_problem() const { return std::nullopt; }
    // Blocks the calling thread up to 30 seconds; never called on the GUI thread.
    virtual void refresh_channels_sync() = 0;
    // The first step of quitting: channel messages that arrive from now on are not taken (their
    // senders are told to send again). Returns at once.
    virtual void stop_receiving() {}
    // The last step of quitting: tells the senders of unanswered messages, stops the channels, the
    // worker and the gateway, and removes the worker token file, within `bound` (past it only the file
    // is removed and the rest ends with the process).
    virtual void shutdown(std::chrono::milliseconds /*bound*/) {}
};

struct FeishuBridgeModule {
    // Starts the process-wide bridge on a thread of its own (or answers the one that exists).
    std::function<std::shared_ptr<IMBridgeBase>()> start_feishu_bridge_background;
    std::function<boost::asio::awaitable<void>()> stop_feishu_bridge;
    std::function<std::shared_ptr<IMBridgeBase>()> get_feishu_bridge;
    // The Feishu app id when another long connection of the configured app already runs in this
    // process (the gateway's Feishu channel), else empty. Optional.
    std::function<std::string()> other_connection_app_id;

    bool available() const {
        return start_feishu_bridge_background && stop_feishu_bridge && get_feishu_bridge;
    }
};

// The gateway subsystem's entry points; empty until it is built in.
struct IMServices {
    std::function<std::shared_ptr<GatewayManager>()> get_gateway_manager;
    // Makes a running WeChat channel report an expired session (none: any WeChat channel); true when
    // one was found.
    std::function<bool(std::optional<std::string> account_id)> simulate_wechat_session_expired;
    // True when `im.<platform>.allowed_senders` is empty, so that anyone who can message the bot
    // drives the agent. `config` none: the process's configuration.
    std::function<bool(const std::string& platform, config::ConfigManager* config)> sender_allow_list_empty;
    FeishuBridgeModule feishu;
};

// The process's IM services (installed by the start-up when the gateway subsystem is present).
IMServices& im_services();

// Connects im_services() to the process's gateway manager (gateway_starter) and to the process-wide
// Feishu bridge.
void install_im_services();
// Connects only the Feishu bridge's functions; `options` makes the options of a new bridge (none: the
// defaults, the application's agent and chat database).
void install_feishu_bridge_module(std::function<im::FeishuBridgeOptions()> options);

// A gateway error as the user reads it: the error text without the source locations an error code may
// carry ("[system:98 at /usr/include/boost/...]").
std::string readable_gateway_error(std::string_view error);

// The WeChat channel's restart after a new login, shared by the window and the settings dialog: the
// flag `im.wechat.enabled` off (saved), a refresh, a pause, the flag on, a refresh. It blocks, so it runs
// on a worker thread. `write_flag` saves the flag and answers false when its owner went away, which
// ends the restart; `stopping` ends the pause early and skips the second refresh. Once the flag was
// switched off it is always written back on, also after a stop or a failed first refresh. Answers
// whether both halves ran; a failure to save or refresh is raised.
bool restart_wechat_channel(GatewayManager& manager, const std::function<bool(bool enabled)>& write_flag,
                            std::chrono::milliseconds pause, const std::atomic<bool>& stopping);

}  // namespace tovalin::gui
