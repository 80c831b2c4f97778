#pragma once
// The Feishu bridge: messages from the Feishu long connection go straight to the agent, and the final
// answer goes back to the sender as a private text message (also for a message from a group chat).
//
// The receiver and the handling share one event loop: the receiver's own, run on the calling thread by
// the blocking start() or on the bridge's thread by start_in_background(). Messages are handled one at a
// time in arrival order. stop() may be called from any other thread: it ends the connection, lets the
// answer being written finish (within the receiver's `callback_grace`; messages waiting behind it are
// dropped), joins the bridge thread and writes the sender-to-session file "feishu_sessions.json" in the
// workspace folder, which the next start reads back. A stopped bridge does not start again: a stop that
// comes before the start has reached its receiver ends that start. The awaitable stop() waits on a
// thread of its own, so the caller's event loop goes on meanwhile.
//
// Only senders in a non-empty `im.feishu.allowed_senders` reach the agent; others get a refusal.

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "im/bridge_base.h"
#include "middleware/im/im_platform/feishu/connection_claims.h"
#include "middleware/im/im_platform/feishu/receiver.h"

namespace tovalin::im {

struct FeishuBridgeOptions {
    IMBridgeOptions base{};
    platform::FeishuReceiverOptions receiver{};
    // None: the configuration's paths.workspace_dir.
    std::optional<std::filesystem::path> workspace_dir{};
};

class FeishuBridge : public IMBridgeBase {
public:
    static constexpr const char* kSessionsFile = "feishu_sessions.json";
    static constexpr const char* kNoPermissionReply = "抱歉，你没有使用此机器人的权限。";

    explicit FeishuBridge(FeishuBridgeOptions options = {});
    ~FeishuBridge() override;  // stops and joins

    // The blocking start: returns when the receiver stops. Errors of initialising, of making the receiver
    // (missing credentials) and of the receiver's start reach the caller.
    boost::asio::awaitable<void> start() override;
    // Starts the bridge on a thread of its own and returns at once. A failure before the receiver runs is
    // written to the error output and leaves is_running() false.
    void start_in_background();
    boost::asio::awaitable<void> stop() override;
    // The same as stop(), for callers without an event loop; blocks until the bridge thread has ended.
    void stop_now();

    boost::asio::awaitable<void> on_message(std::string sender_id, std::string content, Json named_values) override;
    boost::asio::awaitable<void> send_reply(std::string sender_id, std::string content, Json named_values) override;

    // The receiver's callback: hands the message to on_message on the bridge loop unless stopped.
    boost::asio::awaitable<void> _on_raw_message(platform::IMIncomingMessage message);

    std::filesystem::path sessions_file() const;
    bool sender_allowed(const std::string& sender_id) const;

private:
    void load_sessions();
    void save_sessions();
    std::shared_ptr<platform::FeishuReceiver> make_receiver();
    // Stores the receiver and makes the connection's claim, unless a stop came first; runs the receiver
    // on this thread until it stops.
    void run_receiver(const std::shared_ptr<platform::FeishuReceiver>& receiver);

    FeishuBridgeOptions options_;
    std::mutex mutex_;  // receiver_, thread_, thread_finished_, stopping_, claim_
    std::shared_ptr<platform::FeishuReceiver> receiver_;
    std::thread thread_;
    std::future<void> thread_finished_;
    bool stopping_ = false;  // set by the first stop, for good
    // Between storing the receiver and the return of its start: a stop in that span is repeated until
    // the receiver's run has seen it.
    std::atomic<bool> receiver_starting_{false};
    std::atomic<std::thread::id> receiver_thread_{};  // the thread that runs the receiver's loop
    FifoAsyncLock handling_lock_;  // used on the bridge loop only
    std::unique_ptr<platform::FeishuConnectionClaim> claim_;
};

// The process-wide bridge: none until a start, forgotten by stop_feishu_bridge. `options` serve only
// when a new bridge is made.
std::shared_ptr<FeishuBridge> get_feishu_bridge();
boost::asio::awaitable<std::shared_ptr<FeishuBridge>> start_feishu_bridge(FeishuBridgeOptions options = {});
std::shared_ptr<FeishuBridge> start_feishu_bridge_background(FeishuBridgeOptions options = {});
// Waits for the stop on a thread of its own, so the caller's loop (the agent's) goes on meanwhile.
boost::asio::awaitable<void> stop_feishu_bridge();
// The same, for callers without an event loop (the window).
void stop_feishu_bridge_now();

}  // namespace tovalin::im
