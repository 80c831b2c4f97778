#pragma once
// The in-process IM gateway: the worker WebSocket endpoint, the webhook server, the connection manager,
// the router and the channel accounts, and the process-wide registry of channel adapter kinds.
//
// The worker endpoint is authenticated. At start the gateway makes a random token, keeps it for the
// local worker (auth_token()) and writes it owner-only to "gateway.token" beside config.json for the
// gateway-worker command; shutdown removes the file. A peer presents the token in its CONNECT frame's
// metadata "auth_token" or as "Authorization: Bearer <token>" on its upgrade request; without it the
// connection is closed (1008) before any CONNECT_ACK. Upgrade requests from browsers (an Origin header)
// are refused with 403, and a second live peer with a source that is already connected is refused too.
//
// Everything runs on the gateway loop given at construction. Other threads reach the gateway only by
// posting to that loop; the registry alone is guarded by its own mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "middleware/im/gateway/protocol.h"

namespace tovalin::im {

class ConnectionManager;
class MessageRouter;

// A channel message's text may hold at most this many bytes; a longer one is answered with
// kMessageTooLongReply and reaches no agent.
inline constexpr std::size_t kMaxInboundTextBytes = 64 * 1024;
inline constexpr const char* kMessageTooLongReply = "消息太长（超过 64 KB），请缩短后再发送。";
// Everything a channel message carries (its text with its JSON escaping, its items and file names, the
// platform's raw message) may fill at most this many bytes of its frame; a message over it is answered
// with kMessageTooLongReply at once and reaches no agent. Room for a text at its limit written twice
// (the text and the platform's own copy of it), escaped, and what a message carries besides.
inline constexpr std::size_t kMaxInboundFrameBytes = 512 * 1024;
// The bytes of the message's frame as it is written (everything it carries).
std::size_t inbound_frame_bytes(const GatewayMessage& message);
// Told to a sender whose message arrives, or is still unanswered, when the gateway stops taking
// messages (the program is quitting).
inline constexpr const char* kAssistantQuittingReply = "抱歉，助手正在退出，这条消息没有处理，请稍后重新发送。";
class WebhookServer;
class WebhookHandler;

// Makes an adapter from the account's named values (credentials and further values; no account id).
using AdapterFactory = std::function<std::shared_ptr<ChannelAdapterProtocol>(const ordered_json& named_values)>;

class ChannelRegistry {
public:
    // The process-wide registry.
    static ChannelRegistry& instance();

    void register_kind(ChannelType channel_type, std::string kind_name, AdapterFactory factory);
    // The new adapter, recorded under the account id; nullptr when no kind is registered or it fails.
    std::shared_ptr<ChannelAdapterProtocol> create_adapter(ChannelType channel_type, const std::string& account_id,
                                                           const ordered_json& named_values);
    std::shared_ptr<ChannelAdapterProtocol> get_adapter(const std::string& account_id) const;
    // The live adapters in the order they were made.
    std::vector<std::shared_ptr<ChannelAdapterProtocol>> list_adapters() const;
    void remove_adapter(const std::string& account_id);
    std::vector<ChannelType> list_supported() const;
    std::string kind_name(ChannelType channel_type) const;

    // Loads "<plugin_dir>/<channel value>/adapter.so" for each folder named after a channel and
    // registers its exported `Adapter` factory; answers how many kinds were registered.
    int discover_plugins(const std::filesystem::path& plugin_dir);

    // Tests: forgets every kind and adapter.
    void clear();

private:
    struct Kind {
        ChannelType channel;
        std::string name;
        AdapterFactory factory;
    };
    mutable std::mutex mutex_;
    std::vector<Kind> kinds_;  // in order of first registration
    std::map<std::string, std::shared_ptr<ChannelAdapterProtocol>> adapters_;
    std::vector<std::string> adapter_order_;  // account ids of adapters_, oldest first
    std::vector<std::filesystem::path> plugin_dirs_;
};

// Static registration of an adapter kind in the process-wide registry:
//   static const bool registered = register_channel(ChannelType::FEISHU, "FeishuAdapter", make_feishu);
bool register_channel(ChannelType channel_type, std::string kind_name, AdapterFactory factory);

// The signature of a plugin's exported factory: `extern "C" ChannelAdapterProtocol* Adapter(const char*
// named_values_json)`; the registry owns (and deletes) what it answers.
using PluginAdapterFunction = ChannelAdapterProtocol* (*)(const char* named_values_json);

struct AccountInfo {
    std::string account_id;
    ChannelType channel_type = ChannelType::WEBSOCKET;
    std::shared_ptr<ChannelAdapterProtocol> adapter;
    AccountConfig config;
    std::string state = "stopped";
    std::shared_ptr<WebhookHandler> webhook_handler;
};

using AccountPtr = std::shared_ptr<AccountInfo>;

class AccountManager {
public:
    AccountManager(ChannelRegistry& registry, std::shared_ptr<WebhookServer> webhook_server,
                   std::shared_ptr<ConnectionManager> connection_manager, std::shared_ptr<MessageRouter> router);

    // Throws std::runtime_error when the adapter cannot be made; an initialise or start failure is
    // rethrown as the adapter raised it. Either way nothing stays recorded or registered.
    boost::asio::awaitable<AccountPtr> startAccount(std::string account_id, ChannelType channel_type, ordered_json credentials,
                                                    ConnectionMode mode, PermissionDomain permission_domain,
                                                    ordered_json webhook_config, ordered_json named_values);
    boost::asio::awaitable<void> stopAccount(std::string account_id);
    boost::asio::awaitable<void> stopAll();
    AccountPtr getAccount(const std::string& account_id) const;
    std::vector<AccountPtr> listAccounts() const;
    void set_main_event_loop(boost::asio::any_io_executor loop);

    // From here on a channel message is not taken: its sender is told kAssistantQuittingReply. Any
    // thread.
    void stop_receiving() { receiving_->store(false); }
    void start_receiving() { receiving_->store(true); }
    bool receiving() const { return receiving_->load(); }

    // Webhook deliveries of a webhook-mode account: routed like the adapter's own messages.
    boost::asio::awaitable<void> handle_webhook_messages(std::string account_id, std::vector<GatewayMessage> messages);

private:
    AdapterMessageCallback message_callback(const std::string& account_id, std::weak_ptr<ChannelAdapterProtocol> adapter);
    AdapterEventCallback event_callback(const std::string& account_id);

    ChannelRegistry& registry_;
    std::shared_ptr<WebhookServer> webhook_server_;
    std::shared_ptr<ConnectionManager> connection_manager_;
    std::shared_ptr<MessageRouter> router_;
    std::optional<boost::asio::any_io_executor> loop_;
    std::vector<AccountPtr> accounts_;  // in start order
    // Read by the adapters' callbacks on their own threads.
    std::shared_ptr<std::atomic<bool>> receiving_ = std::make_shared<std::atomic<bool>>(true);
};

struct GatewayOptions {
    std::string websocket_host = "127.0.0.1";
    std::uint16_t websocket_port = 8765;  // 0: a free port, read back by websocket_port()
    std::string webhook_host = "127.0.0.1";
    std::uint16_t webhook_port = 18080;
    ChannelRegistry* registry = nullptr;  // the process-wide one when none
    // Where the worker token is written; empty: "gateway.token" beside config.json.
    std::filesystem::path token_file{};
    std::chrono::milliseconds connect_timeout{10'000};  // for the peer's first frame
    std::size_t max_frame_bytes = 1024 * 1024;
    std::int64_t heartbeat_interval_ms = 30'000;
    // How long one worker frame's routing may hold up the next frame of the same conversation; other
    // conversations never wait for it. For an answer or a notice: how long its sends, tried again on
    // passing errors, may go on from the first try before the sender is told and the message is kept
    // as unanswered.
    std::chrono::milliseconds route_timeout{30'000};
    // The pause before try `attempt` + 2 of a failed answer send; none: the router's back-off.
    std::function<std::chrono::milliseconds(int attempt)> send_backoff{};
    // How long a message whose agent connection ended waits for another agent before its sender is
    // told kAssistantUnavailableReply.
    std::chrono::milliseconds agent_hold_limit{20'000};
    // How long a message may stay in agents' hands before its sender is told it was not answered (read
    // at each hand-over: the longest run the model settings allow, and a margin); none: the router's.
    std::function<std::chrono::milliseconds()> answer_limit{};
    // Authenticated worker connections of one source type ("agent", "tool", ...) at once; one more is
    // closed (1008) before its CONNECT_ACK.
    std::size_t max_connections_per_type = 64;
};

class Gateway {
public:
    Gateway(boost::asio::any_io_executor executor, GatewayOptions options = {});
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Listens on both ports. A failure (a port that is taken) stops what had started and is rethrown.
    boost::asio::awaitable<void> start();
    // Stops taking channel messages, tells the senders of messages still unanswered, then stops
    // everything; the token file goes.
    boost::asio::awaitable<void> shutdown();
    // Channel messages that arrive from now on are not taken (their senders are told), and adapters
    // that can stop fetching them do; answers to the messages already taken still go out. On the
    // gateway loop.
    void stop_receiving();
    boost::asio::awaitable<void> wait_closed();
    bool is_running() const;

    boost::asio::awaitable<AccountPtr> startAccount(std::string account_id, ChannelType channel_type, ordered_json credentials,
                                                    ConnectionMode mode = ConnectionMode::POLLING,
                                                    PermissionDomain permission_domain = PermissionDomain::NODE,
                                                    ordered_json named_values = ordered_json::object());
    boost::asio::awaitable<void> stopAccount(std::string account_id);

    boost::asio::awaitable<bool> send_response(GatewayMessage message);
    bool send_to_connection(const std::string& connection_id, const GatewayMessage& message);

    void registerChannel(ChannelType channel_type, std::string kind_name, AdapterFactory factory);
    int discoverPlugins(const std::filesystem::path& plugin_dir);
    std::vector<std::string> listChannels() const;
    std::vector<AccountPtr> listAccounts() const;
    ordered_json getStats() const;
    std::string getWebhookUrl(ChannelType channel_type, const std::string& account_id, const std::string& base_url = "") const;

    // The token a local worker presents (empty before start).
    const std::string& auth_token() const;
    const std::filesystem::path& token_file() const;
    std::uint16_t websocket_port() const;  // bound port while running
    std::uint16_t webhook_port() const;
    const GatewayOptions& options() const;

    ConnectionManager& connection_manager();
    MessageRouter& router();
    WebhookServer& webhook_server();
    AccountManager& account_manager();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The process-wide gateway, or nullptr when none was set (a gateway needs its loop, so none is made
// here: routing to an account then finds no account).
std::shared_ptr<Gateway> get_gateway();
void set_gateway(std::shared_ptr<Gateway> gateway);

// The token file beside config.json.
std::filesystem::path default_gateway_token_file();

}  // namespace tovalin::im
