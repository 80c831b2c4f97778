#pragma once
// The common base of the channel adapters: the lifecycle as a fixed frame around three hooks
// (_do_initialize, _do_start, _do_stop), the callback lists, and delivery of received messages and
// events from whatever thread the platform's receiver runs on.
//
// Message callbacks come in two kinds. A plain callback runs at once on the emitting thread and must be
// thread-safe (the account manager's callback only posts the routing to the gateway loop). An
// asynchronous callback's work is posted to the executor remembered at initialize (the gateway loop);
// before initialize there is none, and the message is dropped with an error line.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "middleware/im/gateway/protocol.h"

namespace tovalin::im {

// An operation the adapter's platform does not offer.
class NotImplementedError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class BaseChannelAdapter : public ChannelAdapterProtocol {
public:
    using AsyncMessageCallback = std::function<boost::asio::awaitable<void>(GatewayMessage)>;

    // `channel` is the adapter's channel type (none for the base itself). The named values are the
    // account's credentials and further values; the base ignores them.
    explicit BaseChannelAdapter(std::optional<ChannelType> channel = std::nullopt, ordered_json named_values = {});
    ~BaseChannelAdapter() override = default;

    int protocol_version() const override { return PROTOCOL_VERSION; }
    ChannelType channel_type() const override { return channel_.value_or(ChannelType::WEBSOCKET); }
    std::vector<std::string> capabilities() const override { return {}; }
    std::vector<ConnectionMode> supported_modes() const override {
        return {ConnectionMode::POLLING, ConnectionMode::WEBHOOK};
    }
    // The channel's text value, "unknown" without one.
    std::string channel_name() const;

    ConnectionMode mode() const { return _mode; }
    bool is_running() const { return _running.load(); }

    boost::asio::awaitable<void> initialize(ConnectionConfig config, ConnectionMode mode) override;
    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> stop() override;
    boost::asio::awaitable<bool> health_check() override;
    boost::asio::awaitable<std::string> send_message(std::string chat_id, std::string content, std::string msg_type,
                                                     ordered_json options) override;
    virtual boost::asio::awaitable<std::string> reply_message(std::string message_id, std::string content,
                                                              std::string chat_id, ordered_json options);
    virtual boost::asio::awaitable<bool> edit_message(std::string message_id, std::string content, std::string chat_id);
    virtual boost::asio::awaitable<bool> delete_message(std::string message_id, std::string chat_id);
    boost::asio::awaitable<std::vector<GatewayMessage>> parse_webhook(ordered_json payload) override;
    // The base has no way to check a request, so it answers false: a delivery to an adapter without
    // its own verification is refused.
    boost::asio::awaitable<bool> verify_webhook(std::string signature, std::string body, HeaderMap headers) override;

    void on_message(AdapterMessageCallback callback) override;
    void on_message_async(AsyncMessageCallback callback);
    void on_event(AdapterEventCallback callback) override;

    // Safe from any thread. Callback failures are logged and never reach the caller.
    void _emit_message(const GatewayMessage& message);
    void _emit_event(const ordered_json& event);

    // A received message of this channel and account: the named values win over metadata entries of
    // the same key.
    GatewayMessage _create_gateway_message(std::string chat_id, std::string sender_id, std::string content,
                                           std::string msg_type = "text", ordered_json metadata = nullptr,
                                           std::string reply_to = {}, std::string thread_id = {},
                                           ordered_json named_values = nullptr) const;

protected:
    virtual boost::asio::awaitable<void> _do_initialize(ConnectionConfig config, ConnectionMode mode);
    virtual boost::asio::awaitable<void> _do_start();
    virtual boost::asio::awaitable<void> _do_stop();

    std::optional<ChannelType> channel_;
    ConnectionMode _mode = ConnectionMode::POLLING;
    std::optional<ConnectionConfig> _config;
    std::atomic<bool> _running{false};

private:
    struct MessageCallbackEntry {
        AdapterMessageCallback plain;
        AsyncMessageCallback async;
    };
    mutable std::mutex mutex_;  // guards the callback lists and the remembered executor
    std::vector<MessageCallbackEntry> message_callbacks_;
    std::vector<AdapterEventCallback> event_callbacks_;
    std::optional<boost::asio::any_io_executor> event_loop_;
};

}  // namespace tovalin::im
