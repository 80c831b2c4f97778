#pragma once
// The personal WeChat channel: one bot account of the WeChat bot interface, received by long polling
// through WeixinClient. A typing indicator runs from the moment a user's message arrives until the
// answer to that user is sent (at most ten minutes when no answer comes), answers go out as text,
// image, file or video, and an expired bot session ends polling with the adapter event
// "session_expired" (the account manager turns it into the notice that asks for a new login).
//
// The polling loop never waits on a per-sender call: a sender outside `im.wechat.allowed_senders` costs
// no platform call and shows no typing, and a sender's typing ticket is fetched beside the loop (cached,
// at most kTicketFetches at once, the rest queued), the message being handed on at once; typing starts
// when the ticket arrives, if the answer has not gone yet.
//
// Everything except simulate_session_expired runs on the gateway loop that initialised the adapter;
// the ticket and keep-alive maps are touched only there. Make adapters with std::make_shared.

#include <atomic>
#include <chrono>
#include <deque>
#include <set>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "middleware/im/gateway/channels/base.h"

namespace tovalin::weixin {
class WeixinClient;
struct WeixinClientOptions;
struct WeixinMessage;
}  // namespace tovalin::weixin

namespace tovalin::im {

// Time as the adapter sees it: the polling back-off, the keep-alive's rounds and limit, and the bounded
// waits of a stop. Tests give a source of their own, so that minutes pass in milliseconds.
class WechatTimerSource {
public:
    virtual ~WechatTimerSource() = default;
    // Seconds on a monotonic clock.
    virtual double now() = 0;
    // How long `seconds` of adapter time last on the steady clock.
    virtual std::chrono::steady_clock::duration duration(double seconds) = 0;
    // Waits `seconds` of adapter time on the current executor; a cancelled wait ends with operation_aborted.
    boost::asio::awaitable<void> sleep(double seconds);
};

// Real time: steady_clock and steady_timer.
std::shared_ptr<WechatTimerSource> real_wechat_timers();

struct WechatAdapterOptions {
    std::shared_ptr<WechatTimerSource> timers{};  // none: real time
    // Makes the bot client from its options (address and token); none: a plain WeixinClient.
    std::function<std::shared_ptr<weixin::WeixinClient>(weixin::WeixinClientOptions)> client_factory{};
    // Whether a sender may use the bot; none: `im.wechat.allowed_senders` of the process configuration
    // (an empty or absent list lets everyone).
    std::function<bool(const std::string&)> sender_allowed{};
};

class WechatIlinkaiAdapter : public BaseChannelAdapter, public std::enable_shared_from_this<WechatIlinkaiAdapter> {
public:
    static constexpr double kInitialRetryDelay = 5.0;
    static constexpr double kMaxRetryDelay = 60.0;
    static constexpr double kTypingInterval = 3.0;
    // A keep-alive that sees no answer for this long ends: the user would otherwise see "typing" until
    // the adapter stops, for a message that was skipped or got an empty answer.
    static constexpr double kTypingLimit = 600.0;
    static constexpr double kStopWait = 2.0;
    // Typing tickets fetched at once, and users waiting for a fetch beyond them (past it: no typing).
    static constexpr std::size_t kTicketFetches = 4;
    static constexpr std::size_t kTicketQueue = 1024;

    // `base_url` empty: the public bot interface.
    explicit WechatIlinkaiAdapter(std::string account_id = "default", std::string base_url = {},
                                  std::optional<std::string> token = std::nullopt, WechatAdapterOptions options = {});
    ~WechatIlinkaiAdapter() override;

    ChannelType channel_type() const override { return ChannelType::WECHAT; }
    std::vector<std::string> capabilities() const override;
    std::vector<ConnectionMode> supported_modes() const override { return {ConnectionMode::POLLING}; }

    int instance_id() const { return _instance_id; }
    const std::string& account_id() const { return account_id_; }
    const std::string& base_url() const { return base_url_; }

    boost::asio::awaitable<bool> health_check() override;
    // Ends the long poll in progress, so the messages it would bring stay with the bot interface; a
    // batch already fetched is still handed on. Sending and typing go on.
    void stop_receiving() override;
    // A text carries options' "send_id" as its client id.
    bool sends_carry_identity() const override { return true; }
    // Named values read from `options`: "metadata" (its "context_token") and "file_path" (media).
    boost::asio::awaitable<std::string> send_message(std::string chat_id, std::string content, std::string msg_type,
                                                     ordered_json options) override;

    // Test hook, callable from any thread: ends the session as the bot interface would (event
    // "session_expired" with "simulated": true), then releases the client on the adapter's loop.
    void simulate_session_expired();

    // The channel message of one bot message (only the first item decides content and kind).
    GatewayMessage convert_message(const weixin::WeixinMessage& message) const;

    // On the adapter's loop: whether a typing keep-alive runs for the user, and the cached tickets.
    bool typing_active(const std::string& user_id) const { return typing_.count(user_id) > 0; }
    bool has_typing_ticket(const std::string& user_id) const { return tickets_.count(user_id) > 0; }
    bool sender_allowed(const std::string& user_id) const;

    struct Signal;
    struct Task;

protected:
    boost::asio::awaitable<void> _do_initialize(ConnectionConfig config, ConnectionMode mode) override;
    boost::asio::awaitable<void> _do_start() override;
    boost::asio::awaitable<void> _do_stop() override;

private:
    struct Typing {
        std::shared_ptr<Signal> stop;
        std::shared_ptr<Task> task;
    };

    boost::asio::awaitable<void> polling_loop(std::shared_ptr<weixin::WeixinClient> client);
    boost::asio::awaitable<void> handle_incoming(std::shared_ptr<weixin::WeixinClient> client,
                                                 weixin::WeixinMessage message);
    boost::asio::awaitable<void> _prefetch_typing_ticket(std::string user_id);
    // Fetches the user's ticket beside the loop, unless one is cached or on its way.
    void request_ticket(const std::string& user_id);
    void start_ticket_fetches();
    void cancel_ticket_fetches();
    boost::asio::awaitable<void> _typing_keepalive(std::string user_id, std::shared_ptr<Signal> stop,
                                                   std::string ticket, std::shared_ptr<weixin::WeixinClient> client);
    void start_typing(const std::string& user_id, const std::string& ticket);
    boost::asio::awaitable<void> stop_typing(std::string user_id, Typing typing);
    // After an expiry: the client is closed and forgotten, polling and every keep-alive end.
    void release_after_expiry(bool cancel_polling);
    ordered_json expired_event(bool simulated) const;
    std::string prefix() const;

    int _instance_id;
    std::string account_id_;
    std::string base_url_;
    std::optional<std::string> _token;
    WechatAdapterOptions options_;
    std::shared_ptr<WechatTimerSource> timers_;
    std::shared_ptr<weixin::WeixinClient> _client;
    std::map<std::string, std::string> tickets_;
    std::map<std::string, Typing> typing_;
    std::map<std::string, std::shared_ptr<Task>> fetches_;  // tickets being fetched, by user
    std::deque<std::string> fetch_queue_;                   // users waiting for a fetch
    std::set<std::string> queued_;                          // the same, as a set
    std::set<std::string> awaiting_answer_;                 // users whose message came and whose answer has not gone
    std::shared_ptr<Task> polling_;
    double retry_delay_ = kInitialRetryDelay;  // lives as long as the adapter
    bool long_polling_ = false;       // the polling loop waits for the bot interface (nothing fetched yet)
    bool receiving_stopped_ = false;
    std::atomic<bool> expired_{false};
    mutable std::mutex executor_mutex_;
    std::optional<boost::asio::any_io_executor> executor_;
};

// The registry's factory: the account's named values "base_url" and "token" (account id "default").
std::shared_ptr<ChannelAdapterProtocol> make_wechat_adapter(const ordered_json& named_values);

}  // namespace tovalin::im
