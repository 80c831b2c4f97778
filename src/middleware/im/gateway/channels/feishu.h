#pragma once
// The gateway's Feishu channel: one Feishu app bot. Messages arrive over the platform's long connection
// (FeishuReceiver, on a thread of its own); those of an earlier run or of a replaced receiver are
// dropped, the rest become GatewayMessage records for the gateway. Answers go out through the Feishu
// API client, to the chat. For webhook use it reads event callbacks and checks their signature.
//
// The receiver's thread reads the stopping flag, the start time and which receiver is current; they are
// atomics, and a receiver is recognised by the generation number it was made with. Stopping a receiver
// blocks (the connection gets up to 3 seconds to close, its thread up to 10 to end), so it runs on a
// thread of its own while the adapter awaits it, and the gateway loop goes on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "middleware/im/gateway/channels/base.h"
#include "middleware/im/im_platform/feishu/receiver.h"
#include "middleware/im/im_platform/types.h"

namespace tovalin::im {

namespace platform {
class FeishuPlatform;
class FeishuConnectionClaim;
}  // namespace platform

struct FeishuAdapterLife;

struct FeishuAdapterOptions {
    // Seconds since the Unix epoch (start time, the too-old rule, the webhook time window).
    std::function<double()> clock{};
    // The pause after a receiver has been stopped.
    std::chrono::milliseconds restart_pause{2000};
    // Handed to each receiver (tests point it at a fake platform and shorten its waits).
    platform::FeishuReceiverOptions receiver{};
    // Called with each new receiver's message callback before the receiver starts (tests deliver
    // messages as that receiver would).
    std::function<void(const platform::IncomingCallback&)> on_receiver_callback{};
};

class FeishuAdapter : public BaseChannelAdapter {
public:
    // A message created more than this many seconds before the adapter started is from an earlier run.
    static constexpr double kMaxMessageAge = 5.0;
    // A webhook request's timestamp may be this many seconds off the current time, either way.
    static constexpr long long kWebhookWindow = 300;

    FeishuAdapter(std::string app_id, std::string app_secret, std::string encrypt_key = {},
                  std::string verification_token = {}, FeishuAdapterOptions options = {});
    ~FeishuAdapter() override;

    // The registry's factory: named values "app_id", "app_secret", "encrypt_key", "verification_token".
    static std::shared_ptr<ChannelAdapterProtocol> create(const ordered_json& named_values);

    std::vector<std::string> capabilities() const override;
    std::vector<ConnectionMode> supported_modes() const override;

    boost::asio::awaitable<bool> health_check() override;
    // Sends to the chat (receive id type "chat_id" unless options name another); answers the message id.
    boost::asio::awaitable<std::string> send_message(std::string chat_id, std::string content, std::string msg_type,
                                                     ordered_json options) override;
    // Through the API (not a webhook address) a send carries options' "send_id" as its identity.
    bool sends_carry_identity() const override;
    boost::asio::awaitable<std::string> reply_message(std::string message_id, std::string content, std::string chat_id,
                                                      ordered_json options) override;
    // The API client cannot edit a sent message: logged, false.
    boost::asio::awaitable<bool> edit_message(std::string message_id, std::string content, std::string chat_id) override;
    boost::asio::awaitable<std::vector<GatewayMessage>> parse_webhook(ordered_json payload) override;
    // The platform's signature scheme: X-Lark-Request-Timestamp within 300 seconds, X-Lark-Request-Nonce,
    // and X-Lark-Signature = SHA-256 hex of timestamp + nonce + encrypt key + body (an optional "sha256="
    // prefix), compared in constant time. Without an encrypt key every request is refused.
    boost::asio::awaitable<bool> verify_webhook(std::string signature, std::string body, HeaderMap headers) override;

    const std::string& app_id() const { return app_id_; }
    bool stopping() const { return stopping_.load(); }
    double start_time() const { return start_time_.load(); }
    bool has_receiver() const { return receiver_ != nullptr; }

protected:
    boost::asio::awaitable<void> _do_initialize(ConnectionConfig config, ConnectionMode mode) override;
    boost::asio::awaitable<void> _do_start() override;
    boost::asio::awaitable<void> _do_stop() override;

private:
    struct ReceiverSlot;
    boost::asio::awaitable<void> stop_receiver();
    void start_receiver();
    void on_incoming(const platform::IMIncomingMessage& message, const std::shared_ptr<ReceiverSlot>& slot,
                     double start_time);
    double now() const;

    std::string app_id_;
    std::string app_secret_;
    std::string encrypt_key_;
    std::string verification_token_;
    FeishuAdapterOptions options_;
    std::unique_ptr<platform::FeishuPlatform> platform_;
    std::unique_ptr<platform::FeishuReceiver> receiver_;
    std::unique_ptr<platform::FeishuConnectionClaim> claim_;
    std::atomic<bool> stopping_{false};
    std::atomic<double> start_time_{0.0};
    // The generation of the current receiver; 0 while there is none.
    std::atomic<std::uint64_t> current_generation_{0};
    std::uint64_t last_generation_ = 0;
    // Receivers' callbacks hold this, not the adapter: a late callback after the adapter is gone finds
    // it marked gone and returns.
    std::shared_ptr<FeishuAdapterLife> life_;
};

}  // namespace tovalin::im
