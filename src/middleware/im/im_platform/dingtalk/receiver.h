#pragma once
// DingTalk's stream receiver: holds the robot application's stream connection and hands every robot
// message to a callback as an IMIncomingMessage. It runs blocking on the caller's thread (`start`), on
// a thread of its own named "dingtalk-stream" (`start_in_background`), or hands its ready-built client
// to a caller that runs it on its own event loop (`_build_client`, the gateway's DingTalk channel).
//
// Credentials come from the constructor, else im.dingtalk.app_key / app_secret of the user
// configuration file, else DINGTALK_APP_KEY / DINGTALK_APP_SECRET; the open address from
// im.dingtalk.base_url or DINGTALK_BASE_URL.

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "middleware/im/im_platform/dingtalk/stream_client.h"
#include "middleware/im/im_platform/types.h"

namespace tovalin::im::platform {

// The message map of one robot-message payload (the stream frame's decoded `data`).
IMIncomingMessage dingtalk_incoming_message(const ordered_json& payload);

// The receiver's message handler: decodes the payload, builds the map and delivers it (a plain callback
// is called, an asynchronous one awaited). Failures are logged, never thrown: the message is then
// acknowledged all the same, so the platform does not deliver it again.
boost::asio::awaitable<void> dingtalk_process_message(IncomingCallback callback, std::string data);

class DingTalkReceiver {
public:
    // Throws std::invalid_argument when the app key or secret is empty after the look-up.
    explicit DingTalkReceiver(IncomingCallback on_message, std::optional<std::string> app_key = std::nullopt,
                              std::optional<std::string> app_secret = std::nullopt);
    ~DingTalkReceiver();
    DingTalkReceiver(const DingTalkReceiver&) = delete;
    DingTalkReceiver& operator=(const DingTalkReceiver&) = delete;

    // Connection settings of the clients this receiver builds (tests shorten the waits).
    DingTalkStreamOptions& stream_options() { return options_; }

    // A new client with this receiver's message handler; not connected. It is also kept as the
    // receiver's client, which `stop` stops.
    std::shared_ptr<DingTalkStreamClient> _build_client();
    // Blocking: builds a client and runs it on the calling thread until it is stopped.
    void start();
    // Starts the thread "dingtalk-stream" running a new client; answers at once with the thread's id.
    std::thread::id start_in_background();
    // Stops the client and waits (at most 5 seconds) for the background thread.
    void stop();

    bool is_stopped() const;
    std::shared_ptr<DingTalkStreamClient> client() const;

private:
    IncomingCallback callback_;
    DingTalkStreamOptions options_;
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::shared_ptr<DingTalkStreamClient> client_;
    std::thread thread_;
    std::future<void> thread_done_;
};

// Builds a receiver with the callback and starts it: in the background (the receiver is given back
// running), or blocking until it ends (nothing is given back).
std::unique_ptr<DingTalkReceiver> start_dingtalk_receiver(IncomingCallback on_message, bool background = false);

}  // namespace tovalin::im::platform
