#pragma once
// The WeCom channel, in one of two set-ups chosen from `im.wecom` of config.json at every initialise:
//   - smart-robot mode (`bot_id`, with its `secret`): messages arrive over the robot's long connection
//     (WecomReceiver, run as a task on the gateway loop) and an answer goes back as the reply to the
//     message it belongs to;
//   - enterprise-app mode (`corp_id`, no robot id): answers go through the server API (WecomPlatform);
//     nothing is received except by webhook.
// Webhook callbacks are accepted only when `im.wecom.token` and `im.wecom.encoding_aes_key` are set:
// their msg_signature, freshness and encrypted message are checked before anything is read.
//
// Everything but construction runs on the gateway loop.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "middleware/im/gateway/channels/base.h"
#include "middleware/im/im_platform/types.h"

namespace tovalin::im::platform {
class WecomPlatform;
class WecomReceiver;
}  // namespace tovalin::im::platform

namespace tovalin::im {

class WecomCallbackCrypto;

class WecomAdapter : public BaseChannelAdapter {
public:
    static constexpr double kWebhookWindowSeconds = 300.0;
    static constexpr double kTooOldSeconds = 5.0;

    // The named values are ignored: the adapter reads its settings from config.json itself.
    explicit WecomAdapter(ordered_json named_values = {});
    ~WecomAdapter() override;

    std::vector<std::string> capabilities() const override;
    std::vector<ConnectionMode> supported_modes() const override;

    boost::asio::awaitable<bool> health_check() override;
    // Named values read: "sender_id", "chat_type", "receive_id_type".
    boost::asio::awaitable<std::string> send_message(std::string chat_id, std::string content, std::string msg_type,
                                                     ordered_json options) override;
    // To the application group chat `chat_id` through the API client.
    boost::asio::awaitable<std::string> send_to_chat(std::string chat_id, std::string content, std::string msg_type = "text");
    boost::asio::awaitable<std::string> reply_message(std::string message_id, std::string content, std::string chat_id,
                                                      ordered_json options) override;
    boost::asio::awaitable<std::vector<GatewayMessage>> parse_webhook(ordered_json payload) override;
    boost::asio::awaitable<bool> verify_webhook(std::string signature, std::string body, HeaderMap headers) override;

    // "smart_robot", "enterprise_app" or empty before initialise.
    const std::string& setup() const { return setup_; }
    bool has_receiver() const { return static_cast<bool>(_receiver); }
    bool has_platform() const { return static_cast<bool>(_platform); }
    std::size_t remembered_replies() const { return _reply_funcs.size(); }
    // Seconds since the Unix epoch (tests move it for the webhook window).
    void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

    // The receiver's callback: the message turned into a gateway message, its reply function kept.
    void _on_receiver_message(const platform::IMIncomingMessage& message);

    struct Link;

protected:
    boost::asio::awaitable<void> _do_initialize(ConnectionConfig config, ConnectionMode mode) override;
    boost::asio::awaitable<void> _do_start() override;
    boost::asio::awaitable<void> _do_stop() override;

private:
    void start_receiver(boost::asio::any_io_executor executor);
    GatewayMessage convert(const ordered_json& map) const;

    std::unique_ptr<platform::WecomPlatform> _platform;
    std::shared_ptr<platform::WecomReceiver> _receiver;
    std::string _bot_id;
    std::string _bot_secret;
    std::string _corp_id;
    std::map<std::string, platform::IMIncomingMessage::ReplyFunction> _reply_funcs;
    bool _stopping = false;
    double _start_time = 0;
    std::string token;  // the webhook callbacks' verification token
    std::shared_ptr<WecomCallbackCrypto> crypto_;
    std::string setup_;
    std::function<double()> clock_;
    std::shared_ptr<Link> link_;
};

// The registry's factory of the WECOM kind.
std::shared_ptr<ChannelAdapterProtocol> make_wecom_adapter(const ordered_json& named_values);

}  // namespace tovalin::im
