#pragma once
// The DingTalk channel: one robot application connected to the gateway. It receives over DingTalk's
// stream connection (the receiver's client, run as a task on the gateway loop, which keeps the
// connection up by itself until the channel stops), drops messages from before its start, and hands
// the others to the gateway. Answers go through the DingTalk API client: one-to-one to the sender in a
// private chat, as a group message otherwise.
//
// Robot callbacks over HTTP (webhook and hybrid modes) are accepted only with DingTalk's own signature:
// the headers "timestamp" (milliseconds) and "sign" = Base64(HMAC-SHA256(app secret, timestamp + "\n" +
// app secret)), at most 300 seconds from now. In the websocket mode, or without an app secret, every
// webhook request is refused.
//
// The adapter takes no credentials of its own: the receiver and the API client read im.dingtalk.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "middleware/im/gateway/channels/base.h"

namespace tovalin::im {

namespace platform {
class DingTalkPlatform;
class DingTalkReceiver;
class DingTalkStreamClient;
struct IMIncomingMessage;
}  // namespace platform

class DingTalkAdapter : public BaseChannelAdapter {
public:
    // Seconds since the Unix epoch, with fraction (tests inject their own).
    using Clock = std::function<double()>;

    static constexpr double kTooOldSeconds = 5.0;
    static constexpr long long kWebhookWindowMs = 300'000;

    // Ignores every named value.
    explicit DingTalkAdapter(ordered_json named_values = {});
    ~DingTalkAdapter() override;

    std::vector<std::string> capabilities() const override;
    std::vector<ConnectionMode> supported_modes() const override;

    // False without an API client, or while the stream connection (in the websocket and hybrid modes)
    // is down; otherwise whether the client can get an access token.
    boost::asio::awaitable<bool> health_check() override;
    // `options`: "sender_id" and "chat_type" (the router's).
    boost::asio::awaitable<std::string> send_message(std::string chat_id, std::string content, std::string msg_type,
                                                     ordered_json options) override;
    boost::asio::awaitable<std::string> send_to_chat(std::string chat_id, std::string content, std::string msg_type = "text");
    boost::asio::awaitable<std::string> reply_message(std::string message_id, std::string content, std::string chat_id,
                                                      ordered_json options) override;
    boost::asio::awaitable<std::vector<GatewayMessage>> parse_webhook(ordered_json payload) override;
    boost::asio::awaitable<bool> verify_webhook(std::string signature, std::string body, HeaderMap headers) override;

    // The receiver's message callback (a plain call on the gateway loop): too old or stopping → dropped.
    void on_stream_message(const platform::IMIncomingMessage& message);

    void set_clock(Clock clock) { clock_ = std::move(clock); }
    // Connection settings for the stream clients the next start builds (tests shorten the waits).
    void set_stream_tuning(std::function<void(platform::DingTalkReceiver&)> tune) { tune_ = std::move(tune); }
    platform::DingTalkPlatform* platform() const { return platform_.get(); }
    std::shared_ptr<platform::DingTalkStreamClient> stream_client() const;

    // A parsed webhook body or a receiver's map as the channel's message.
    GatewayMessage to_gateway_message(const ordered_json& map) const;
    static ordered_json robot_callback_map(const ordered_json& payload);
    static ordered_json stream_body_map(const ordered_json& payload);

protected:
    boost::asio::awaitable<void> _do_initialize(ConnectionConfig config, ConnectionMode mode) override;
    boost::asio::awaitable<void> _do_start() override;
    boost::asio::awaitable<void> _do_stop() override;

private:
    struct Link;  // what the receiver's callback reaches the adapter through; cut at stop

    boost::asio::awaitable<void> start_stream();

    std::unique_ptr<platform::DingTalkPlatform> platform_;
    std::unique_ptr<platform::DingTalkReceiver> receiver_;
    std::shared_ptr<platform::DingTalkStreamClient> client_;
    std::shared_ptr<Link> link_;
    std::shared_ptr<void> stream_done_;  // a timer the stream task cancels when it ends
    std::atomic<bool> stopping_{false};
    std::atomic<double> start_time_{0};
    Clock clock_;
    std::function<void(platform::DingTalkReceiver&)> tune_;
    std::string app_secret_;
};

// The registry's factory.
std::shared_ptr<ChannelAdapterProtocol> make_dingtalk_adapter(const ordered_json& named_values);

}  // namespace tovalin::im
