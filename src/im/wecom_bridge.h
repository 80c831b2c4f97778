#pragma once
// The WeCom bridge: messages from the WeCom smart-robot long connection go straight to the agent, and the
// final answer goes back through the same connection, by the reply function that comes with each message
// (into the group for a group message), else as a text frame to the chat, else not at all.
//
// The receiver and the handling share one event loop: the caller's, run by the blocking start(), or the
// loop of the bridge's thread "wecom-bridge" made by start_in_background(). The receiver's read loop never
// waits for an agent run: each message joins the bridge's queue and the connection goes on reading (and
// answering pings) while the agent works. The queue is served one message at a time, so answers leave in
// the order the messages came.
//
// stop() may be called from any other thread: later messages are ignored, messages still waiting in the
// queue are dropped, the sender-to-session file "wecom_sessions.json" in the workspace folder is written,
// the connection closes and the bridge thread is joined (a run still going is given `stop_grace` to end).
//
// Only senders in a non-empty `im.wecom.allowed_senders` reach the agent; others get a refusal.

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "im/bridge_base.h"
#include "middleware/im/im_platform/wecom/receiver.h"

namespace boost::asio {
class io_context;
}

namespace tovalin::im {

struct WecomBridgeOptions {
    IMBridgeOptions base{};
    platform::WecomReceiverOptions receiver{};
    // None: the configuration's paths.workspace_dir.
    std::optional<std::filesystem::path> workspace_dir{};
    // How long a stop waits for the agent run in progress before the bridge thread's loop is ended.
    std::chrono::milliseconds stop_grace{10'000};
};

class WecomBridge : public IMBridgeBase {
public:
    using ReplyFunction = platform::IMIncomingMessage::ReplyFunction;

    static constexpr const char* kSessionsFile = "wecom_sessions.json";
    static constexpr const char* kNoPermissionReply = "抱歉，你没有使用此机器人的权限。";

    explicit WecomBridge(WecomBridgeOptions options = {});
    ~WecomBridge() override;  // stops and joins

    // The blocking start: runs the receiver on the caller's event loop and returns when it stops (by
    // stop(), or by itself when the platform refuses the robot). Errors of initialising and of making the
    // receiver (missing robot id or secret) reach the caller.
    boost::asio::awaitable<void> start() override;
    // Starts the bridge on the thread "wecom-bridge" and returns at once. A failure before the receiver
    // runs is written to the error output and leaves is_running() false. A second call does nothing.
    void start_in_background();
    boost::asio::awaitable<void> stop() override;
    // The same as stop(), for callers without an event loop.
    void stop_now();

    // named_values: "chat_id", "message_id", "chat_type" (default "p2p").
    boost::asio::awaitable<void> on_message(std::string sender_id, std::string content, Json named_values) override;
    boost::asio::awaitable<void> on_message(std::string sender_id, std::string content, Json named_values,
                                            ReplyFunction reply_func);
    // named_values: "chat_id".
    boost::asio::awaitable<void> send_reply(std::string sender_id, std::string content, Json named_values) override;
    boost::asio::awaitable<void> send_reply(std::string sender_id, std::string content, Json named_values,
                                            ReplyFunction reply_func);

    // The receiver's callback: puts the message in the queue unless stopped and returns at once.
    boost::asio::awaitable<void> _on_raw_message_async(platform::IMIncomingMessage message);

    std::filesystem::path sessions_file() const;
    bool sender_allowed(const std::string& sender_id) const;
    // Messages waiting in the queue (not counting the one being handled).
    std::size_t queued() const;

private:
    struct Pending {
        std::string sender_id;
        std::string content;
        Json named_values;
        ReplyFunction reply_func;
    };

    void load_sessions();
    void save_sessions();
    std::shared_ptr<platform::WecomReceiver> make_receiver();
    boost::asio::awaitable<void> run_in_background();
    boost::asio::awaitable<void> serve_queue();

    WecomBridgeOptions options_;
    mutable std::mutex mutex_;  // receiver_, thread_, loop_, stopping_, queue_
    std::shared_ptr<platform::WecomReceiver> receiver_;
    std::thread thread_;
    std::future<void> thread_finished_;
    std::shared_ptr<boost::asio::io_context> loop_;  // the bridge thread's loop
    bool stopping_ = false;
    std::deque<Pending> queue_;
    bool serving_ = false;  // a coroutine serves the queue (bridge loop only)
};

// The process-wide bridge: none until a start, forgotten by stop_wecom_bridge. `options` serve only when
// a new bridge is made.
std::shared_ptr<WecomBridge> get_wecom_bridge();
boost::asio::awaitable<std::shared_ptr<WecomBridge>> start_wecom_bridge(WecomBridgeOptions options = {});
std::shared_ptr<WecomBridge> start_wecom_bridge_background(WecomBridgeOptions options = {});
boost::asio::awaitable<void> stop_wecom_bridge();
// The same, for callers without an event loop.
void stop_wecom_bridge_now();

}  // namespace tovalin::im
