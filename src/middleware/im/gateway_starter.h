#pragma once
// The desktop application's gateway manager: on the thread "gateway-manager" with an event loop of its
// own it starts the gateway, the local agent worker and one channel account per enabled platform,
// reconciles the accounts with the configuration on a refresh, and reports every channel start, stop and
// failure as an IM service event (source "gateway_starter").
//
// Other threads act on the manager only through refresh_channels_sync (which waits at most 30 seconds)
// and shutdown (which stops it with a bounded wait and joins its thread). The running flag and the
// start-up error may be read from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

// The manager starts the desktop's own agent worker, so this layer reaches up to it here (and only
// here): the manager is where the gateway and its local worker are brought up together.
#include "im/gateway/agent_worker.h"
#include "middleware/im/fifo_async_lock.h"
#include "middleware/im/gateway/router.h"

namespace tovalin::utils {
class EventBus;
}

namespace tovalin::im {

class ChannelRegistry;
class Gateway;

struct GatewayManagerOptions {
    std::string websocket_host = "127.0.0.1";
    std::uint16_t websocket_port = 8765;  // 0: a free port
    std::string webhook_host = "127.0.0.1";
    std::uint16_t webhook_port = 18080;
    ChannelRegistry* registry = nullptr;  // none: the process-wide one
    std::filesystem::path token_file{};   // none: "gateway.token" beside config.json
    // The local worker's agent, database and ack limit (its token comes from the gateway).
    GatewayAgentWorkerOptions worker{};
    config::ConfigManager* config = nullptr;  // none: g_config
    utils::EventBus* bus = nullptr;           // none: the process's bus
    // The limit of each step of a release (channels, worker, gateway) at shutdown.
    std::chrono::milliseconds release_step_limit{5000};
    // How long an answer's sends may go on, tried again on passing errors, and the pause between tries
    // (none: the router's back-off).
    std::chrono::milliseconds send_limit{30'000};
    std::function<std::chrono::milliseconds(int attempt)> send_backoff{};
};

// Registers the built-in channel adapter kinds in the process-wide registry, once per process (the
// manager's constructor calls it). Each kind is tried by itself; a failure is logged and the others go on.
void register_channel_adapters();

// The display name of a platform key ("dingtalk" -> "钉钉"); other keys unchanged.
std::string platform_display_name(const std::string& platform);

// Beside the gateway's token file: the notices owed to senders whose answer was not sent.
inline constexpr const char* kOwedNoticesFile = "im_notices_owed.json";

class GatewayManager : public std::enable_shared_from_this<GatewayManager> {
public:
    using RefreshResult = std::map<std::string, nlohmann::ordered_json>;

    explicit GatewayManager(GatewayManagerOptions options = {});
    ~GatewayManager();
    GatewayManager(const GatewayManager&) = delete;
    GatewayManager& operator=(const GatewayManager&) = delete;

    bool is_running() const { return running_.load(); }
    std::shared_ptr<Gateway> gateway() const;
    std::optional<std::string> get_startup_error() const;
    // The id of the manager's thread (default when none runs).
    std::thread::id thread_id() const;

    // Starts the thread "gateway-manager", which runs start() on its own loop and then keeps the loop
    // until a stop is asked for.
    void start_in_background();
    // Asks the manager's loop to stop (returns at once).
    void request_stop();
    // The first step of quitting: channel messages that arrive from now on are not taken (their senders
    // are told); answers to those already taken still go out. Any thread; returns at once.
    void stop_receiving();
    // Removes the gateway's token file now (a quit that cannot wait for the release).
    void remove_token_file();
    // A manager whose start cannot even be tried (a setting out of range): not running, with `error` as
    // its start-up error, published as the gateway's start failure.
    void fail_start(const std::string& error);
    // The platforms ("wechat", ...) that did not take a notice owed to one of their senders: not
    // reachable now. Any thread.
    std::set<std::string> unreachable_platforms() const;
    // Why the notices owed cannot be kept on disk (the file cannot be read or written: a folder in its
    // place, no room), none while they can. They are then kept in memory only, until the next start.
    std::optional<std::string> owed_notices_problem() const;
    // Asks for the stop, waits for the release (each step within its limit) and joins the thread.
    void shutdown();
    // The same for a quit that ends within `bound`: the answers still waiting are sent for most of it,
    // and what is not sent by then is stored as unanswered before the bound.
    void shutdown(std::chrono::milliseconds bound);

    boost::asio::awaitable<void> start();
    boost::asio::awaitable<void> stop();
    boost::asio::awaitable<RefreshResult> refresh_channels();
    // From another thread: runs the refresh on the manager's loop and waits at most 30 seconds. On the
    // manager's own thread it hands the refresh to the loop and returns at once (waiting there would
    // wait on itself).
    void refresh_channels_sync();

private:
    boost::asio::awaitable<void> main_routine();
    boost::asio::awaitable<void> release();
    boost::asio::awaitable<void> start_channels();
    void publish(int event, const std::string& platform, const std::string& error);
    // Restores the notices owed from before the last quit and keeps them in their file as they change.
    void keep_owed_notices(Gateway& gateway);
    config::ConfigManager& config();
    utils::EventBus& bus();

    GatewayManagerOptions options_;
    // Declared before everything that lives on it, so it is destroyed after them.
    std::shared_ptr<boost::asio::io_context> io_;
    std::shared_ptr<boost::asio::steady_timer> stop_signal_;  // the main routine waits on it until a stop
    std::atomic<bool> running_{false};
    std::atomic<bool> thread_alive_{false};
    std::atomic<bool> stop_requested_{false};
    // How long a release may keep sending what is waiting (a quit's bound shortens it).
    std::atomic<std::int64_t> quit_drain_ms_{std::numeric_limits<std::int64_t>::max()};
    std::shared_ptr<Gateway> gateway_;
    std::shared_ptr<GatewayAgentWorker> worker_;
    // A refresh and the release take turns: neither starts or stops accounts while the other runs.
    FifoAsyncLock lifecycle_lock_;
    mutable std::mutex mutex_;  // the error, the handles other threads read, the loop
    std::set<std::string> unreachable_;  // under mutex_
    std::optional<std::string> owed_notices_problem_;  // under mutex_
    std::optional<std::string> startup_error_;
    std::thread thread_;
    std::thread::id thread_id_{};
};

// The start-up's entry: when `gateway.enabled`, makes the process-wide manager with the configured
// hosts and ports and starts it in the background. A configuration that cannot be loaded is raised.
void start_gateway_if_configured(GatewayManagerOptions options = {});
std::shared_ptr<GatewayManager> get_gateway_manager();
// Stops the process-wide manager (bounded, thread joined) and forgets it; with `bound`, within that
// bound (GatewayManager::shutdown(bound)).
void stop_gateway(std::optional<std::chrono::milliseconds> bound = std::nullopt);

// Keeps the messages whose answers were not sent in their senders' histories through `worker`, marked
// unanswered with the reason, in one transaction; senders outside the allow-list are not stored.
MessageRouter::UnsentStore unsent_store(std::weak_ptr<GatewayAgentWorker> worker);

// True when `im.<platform>.allowed_senders` is empty or absent, so that anyone who can message the
// platform's bot drives the agent. `platform` is a configuration key ("feishu", "dingtalk", "wecom",
// "wechat"); the configuration is loaded when it has not been.
bool sender_allow_list_empty(const std::string& platform, config::ConfigManager* config = nullptr);

// Logs the warning that `platform`'s allow-list is empty, when it is: `who` names the caller in the
// line ("GatewayManager" for a channel that has started, "GatewayWorker" for a worker).
void warn_if_sender_allow_list_empty(const std::string& who, const std::string& platform,
                                     config::ConfigManager* config = nullptr);

// Marks the personal WeChat channel of `account_id` as expired, as when the bot service ends the
// session: the channel stops and an IM service start failure asks for a new login. Without a live
// WeChat adapter under that id it tries "wechat_main", "default", then the first WeChat adapter made;
// false when there is none. Callable from any thread (the settings dialog's test button).
bool simulate_wechat_session_expired(const std::string& account_id);

}  // namespace tovalin::im
