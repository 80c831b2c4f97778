#pragma once
// A channel adapter kind for gateway tests: records every send, emits scripted messages from any
// thread, and fails at initialise, start or send when its named values ask for it:
//   {"fail_at": "initialize" | "start" | "send"}
// With {"fail_sends": n} the first n sends fail as an HTTP 503 of the platform (or {"fail_status": code}, or
// with {"fail_reset": true} as a connection reset after writing);
// with {"fail_every": n} every n-th try fails so. With {"identity": true} the adapter says its sends carry
// options' "send_id".
// With {"hang_chat": id} the first send to that chat waits until release_hang() (on the gateway loop); with
// {"hang_stop": true} stopping never returns; with {"hang_prefix": p} every send to a chat whose id begins
// with p waits until its caller gives it up.
// With {"script": {content: [outcome, ...]}} the tries of a frame with that content meet the outcomes in
// turn, then succeed: a number is the platform answering that HTTP status, "reset" a connection reset
// after the request was written, "refused" a connection refused (nothing written).
// Webhook deliveries are genuine when their signature equals the named value "webhook_secret"; a body
// {"chat_id": ..., "content": ...} becomes one channel message.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "middleware/im/gateway/channels/base.h"
#include "middleware/im/gateway/gateway.h"

namespace tovalin::test {

class FakeChannelAdapter : public im::BaseChannelAdapter {
public:
    struct Sent {
        std::string chat_id;
        std::string content;
        std::string msg_type;
        im::ordered_json options;
        std::thread::id thread;
        std::chrono::steady_clock::time_point at;  // when the send completed
    };

    FakeChannelAdapter(im::ChannelType channel, im::ordered_json named_values);

    // Registers the kind for `channel` ("FakeChannelAdapter").
    static void register_kind(im::ChannelRegistry& registry, im::ChannelType channel);

    std::vector<Sent> sent() const;
    // (chat, options' "send_id") of every try, refused ones included.
    std::vector<std::pair<std::string, std::string>> tries() const;
    // Waits for `count` sends; the bound only ends a failing test (generous for a loaded machine).
    bool wait_for_sent(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    // A channel message of this adapter's account (as its receiver would build it), emitted at once on
    // the calling thread.
    void emit(std::string chat_id, std::string content, std::string sender_id = "u1", im::ordered_json metadata = nullptr);

    // On the gateway loop: lets a hanging send go on.
    void release_hang();
    bool hanging() const { return hanging_.load(); }

    const im::ordered_json named_values;
    std::atomic<int> initialize_calls{0};
    std::atomic<int> start_calls{0};
    std::atomic<int> stop_calls{0};

    boost::asio::awaitable<std::string> send_message(std::string chat_id, std::string content, std::string msg_type,
                                                     im::ordered_json options) override;
    bool sends_carry_identity() const override { return named_values.is_object() && named_values.value("identity", false); }

    boost::asio::awaitable<std::vector<im::GatewayMessage>> parse_webhook(im::ordered_json payload) override;
    boost::asio::awaitable<bool> verify_webhook(std::string signature, std::string body, im::HeaderMap headers) override;

protected:
    boost::asio::awaitable<void> _do_initialize(im::ConnectionConfig config, im::ConnectionMode mode) override;
    boost::asio::awaitable<void> _do_start() override;
    boost::asio::awaitable<void> _do_stop() override;

private:
    bool fails_at(const char* step) const;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Sent> sent_;
    std::vector<std::pair<std::string, std::string>> tries_;
    std::shared_ptr<boost::asio::steady_timer> hang_;
    std::atomic<bool> hanging_{false};
    bool released_ = false;
    std::atomic<int> send_failures_{0};
    std::atomic<int> send_tries_{0};
    std::map<std::string, std::size_t> script_tries_;  // by content, under mutex_
};

}  // namespace tovalin::test
