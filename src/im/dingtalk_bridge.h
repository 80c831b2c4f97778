#pragma once
// The DingTalk bridge: robot messages from DingTalk's stream connection go straight to the agent, and
// the final answer goes back through the open API, into the group conversation for a group message and
// to the sender's staff id otherwise (also for a group message that carries no conversation id).
//
// The stream connection and the handling share one event loop: the caller's, in the blocking start(),
// or the bridge thread's ("dingtalk-bridge") in start_in_background(). The receiver's callback only
// queues the message and returns, so the platform gets its acknowledgement at once: DingTalk delivers an
// unacknowledged message again, which would run the agent twice. Queued messages are run through the
// agent one at a time, in arrival order.
//
// stop() may be called from any other thread: it ends the connection, drops the messages still waiting
// (a run in progress finishes), joins the bridge thread and writes the sender-to-session file
// "dingtalk_sessions.json" in the workspace folder, which the next start reads back.
//
// Only senders in a non-empty `im.dingtalk.allowed_senders` reach the agent; others get a refusal.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "im/bridge_base.h"
#include "middleware/im/im_platform/types.h"

namespace tovalin::im {

namespace platform {
class DingTalkPlatform;
class DingTalkReceiver;
}  // namespace platform

struct DingtalkBridgeOptions {
    IMBridgeOptions base{};
    // None: the configuration's paths.workspace_dir.
    std::optional<std::filesystem::path> workspace_dir{};
    // Waits of the stream connection after a failure: the first, doubled up to the last.
    std::chrono::milliseconds reconnect_initial{1'000};
    std::chrono::milliseconds reconnect_max{30'000};
};

class DingtalkBridge : public IMBridgeBase {
public:
    static constexpr const char* kSessionsFile = "dingtalk_sessions.json";
    static constexpr const char* kNoPermissionReply = "抱歉，你没有使用此机器人的权限。";

    explicit DingtalkBridge(DingtalkBridgeOptions options = {});
    ~DingtalkBridge() override;  // stops and joins

    // The blocking start: runs the stream connection on the awaiting coroutine's executor and returns
    // when it stops. Errors of initialising, of making the platform client or the receiver (missing
    // credentials) reach the caller.
    boost::asio::awaitable<void> start() override;
    // Starts the bridge on the thread "dingtalk-bridge" and returns at once; a second call does nothing.
    // A failure before the receiver runs is logged (or written to the error output) and leaves
    // is_running() false.
    void start_in_background();
    boost::asio::awaitable<void> stop() override;
    // The same as stop(), for callers without an event loop.
    void stop_now();

    // Named values read: chat_id, message_id, chat_type (default "p2p").
    boost::asio::awaitable<void> on_message(std::string sender_id, std::string content, Json named_values) override;
    // Named values read: chat_id, chat_type (default "p2p").
    boost::asio::awaitable<void> send_reply(std::string sender_id, std::string content, Json named_values) override;

    // The receiver's callback: queues the message for on_message on the bridge loop, unless stopped,
    // and returns without waiting for its handling.
    boost::asio::awaitable<void> _on_raw_message_async(platform::IMIncomingMessage message);

    std::filesystem::path sessions_file() const;
    bool sender_allowed(const std::string& sender_id) const;

private:
    void load_sessions();
    void save_sessions();
    // Makes the receiver and runs its stream client on the current executor until it stops.
    boost::asio::awaitable<void> run_receiver();
    boost::asio::awaitable<void> handle_queued(std::string sender_id, std::string content, Json named_values);

    DingtalkBridgeOptions options_;
    std::mutex mutex_;  // receiver_, thread_, stopping_
    std::shared_ptr<platform::DingTalkReceiver> receiver_;
    std::thread thread_;
    bool stopping_ = false;
    std::shared_ptr<platform::DingTalkPlatform> platform_;  // used on the bridge loop only
    FifoAsyncLock handling_lock_;                           // used on the bridge loop only
};

// The process-wide bridge: none until a start, forgotten by stop_dingtalk_bridge. `options` serve only
// when a new bridge is made.
std::shared_ptr<DingtalkBridge> get_dingtalk_bridge();
boost::asio::awaitable<std::shared_ptr<DingtalkBridge>> start_dingtalk_bridge(DingtalkBridgeOptions options = {});
std::shared_ptr<DingtalkBridge> start_dingtalk_bridge_background(DingtalkBridgeOptions options = {});
boost::asio::awaitable<void> stop_dingtalk_bridge();
// The same, for callers without an event loop.
void stop_dingtalk_bridge_now();

}  // namespace tovalin::im
