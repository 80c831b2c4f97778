#pragma once
// The Feishu long connection: an outbound WebSocket over which the platform pushes events, so the
// application needs no public address. Every received chat message reaches the callback as an
// IMIncomingMessage with the keys "id", "chat_id", "sender_id", "content", "msg_type", "create_time",
// "root_id", "parent_id", "chat_type" and "mentions".
//
// The connection runs on an event loop of its own: on the caller's thread with start(), or on a thread
// the receiver owns with start_in_background(). stop() works from any thread and is bounded: the
// connection gets `disconnect_timeout` to close, the background thread `thread_end_timeout` to end.
//
//   FeishuReceiver receiver(IncomingCallback{.plain = [](const IMIncomingMessage& m) { ... }, .async = {}});
//   receiver.start_in_background();
//   ...
//   receiver.stop();

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "middleware/im/im_platform/types.h"

namespace tovalin::im::platform {

struct FeishuReceiverOptions {
    // The open platform's address; the long connection is looked up under it. Empty: the configuration's
    // im.feishu.base_url, else FEISHU_BASE_URL, else "https://open.feishu.cn".
    std::string base_url{};
    // Trust store for the TLS connection; empty: the process default.
    std::string ca_bundle{};
    // How long stop() waits for the connection to close, then for the background thread to end.
    std::chrono::milliseconds disconnect_timeout{3'000};
    std::chrono::milliseconds thread_end_timeout{10'000};
    // How long asynchronous callbacks still running at a stop (an answer being written) are given to
    // finish before they are cancelled. The background thread's wait grows by the same amount.
    std::chrono::milliseconds callback_grace{10'000};
    // How long the parts of a split event wait for the rest.
    std::chrono::milliseconds fragment_expiry{10'000};
    // The platform states the ping interval and the reconnection waits; these replace its values when
    // set (tests, which must not wait for minutes).
    std::optional<std::chrono::milliseconds> ping_interval{};
    std::optional<std::chrono::milliseconds> reconnect_interval{};
    std::optional<std::chrono::milliseconds> reconnect_nonce{};
    // Workers that run plain callbacks in the background mode.
    int callback_threads = 4;
};

class FeishuReceiver {
public:
    // Credentials not given fall back to the im.feishu section of the user configuration file, then to
    // FEISHU_APP_ID and FEISHU_APP_SECRET. Throws std::invalid_argument when either is still empty.
    explicit FeishuReceiver(IncomingCallback on_message, std::optional<std::string> app_id = std::nullopt,
                            std::optional<std::string> app_secret = std::nullopt, FeishuReceiverOptions options = {});
    ~FeishuReceiver();  // stops
    FeishuReceiver(const FeishuReceiver&) = delete;
    FeishuReceiver& operator=(const FeishuReceiver&) = delete;

    // Connects and holds the connection on the calling thread, reconnecting after losses, until stop().
    // A plain callback runs on this thread and holds further events back while it runs; an
    // asynchronous one is started on this thread's loop and not awaited.
    void start();
    // The same on a thread of the receiver's own; returns at once. Plain callbacks run on a small pool
    // of workers, asynchronous ones on the thread's loop, both concurrently with further events.
    void start_in_background();
    // Ends the connection and any reconnection, whichever start was used; harmless when not started or
    // already stopped. The receiver may be started again afterwards.
    void stop();
    // Whether a start is running (connected or waiting to reconnect).
    bool is_running() const;

    const std::string& app_id() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// The message map of one "message received" event body ({"sender": ..., "message": ...}).
IMIncomingMessage feishu_message_map(const ordered_json& event);

// A receiver for `on_message` with the configured credentials. With `background` it is started in the
// background and handed back running; otherwise start() runs here and the stopped receiver is handed back.
std::unique_ptr<FeishuReceiver> start_feishu_receiver(IncomingCallback on_message, bool background = false);

}  // namespace tovalin::im::platform
