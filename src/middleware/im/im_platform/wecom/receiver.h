#pragma once
// The client of WeCom's smart-robot long connection: one WebSocket to the platform's smart-robot
// endpoint, subscribed with the robot's id and secret. Users' messages arrive as JSON frames and are
// answered over the same connection, so neither a public address nor a corp id is needed. The
// connection loop reconnects by itself with a growing delay until the receiver stops.
//
// Everything of one connection (reading, dispatch, heartbeat, sending) runs on the event loop that runs
// _run_forever. send_text, reply and _respond_msg must be awaited on that loop; stop() and
// is_connected() may be called from any thread.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "middleware/im/im_platform/types.h"

namespace tovalin::im::platform {

// The platform's smart-robot endpoint. The setting `im.wecom.ws_url` or the variable WECOM_WS_URL
// replaces it (a local test server); plain ws:// is accepted only for a loopback host.
inline constexpr const char* kWecomWsUrl = "wss://openws.work.weixin.qq.com";

struct WecomReceiverOptions {
    std::string endpoint{};  // empty: the setting, else the variable, else kWecomWsUrl
    std::chrono::milliseconds heartbeat_interval{30'000};
    // A connection silent this long is dropped; unset: three heartbeat intervals.
    std::optional<std::chrono::milliseconds> idle_timeout{};
    std::chrono::milliseconds connect_timeout{30'000};
    // How long stop() waits for the background thread to end by itself (a connection still being made,
    // a peer that never answers the close) before its loop is ended under it.
    std::chrono::milliseconds stop_timeout{5'000};
    // A connection that ends by itself sooner than this after it opened counts as a failed run for the
    // back-off: a server that closes at once, or two clients of one robot pushing each other off, would
    // otherwise make a tight reconnect loop.
    std::chrono::milliseconds min_clean_run{5'000};
    // How long a delivered msgid is remembered; the server pushes a message again when its reply is late.
    std::chrono::milliseconds dedupe_window{600'000};
    // The back-off wait (default: a timer) and the clock the run length and the dedupe window are
    // measured with; tests replace both.
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep{};
    std::function<std::chrono::steady_clock::time_point()> now{};
};

class PlatformSection;

// The smart robot's secret: `given` when not empty, else the section's `bot_secret` (the field the
// configuration template and the settings page fill), else its `secret` (where earlier configurations
// keep it), else WECOM_SECRET.
std::string wecom_robot_secret(const PlatformSection& section, std::string_view given = {});

class WecomReceiver {
public:
    static constexpr std::chrono::seconds kInitialDelay{5};
    static constexpr std::chrono::seconds kMaxDelay{60};

    // The robot id and secret: the arguments when given and not empty, else `im.wecom.bot_id` /
    // `im.wecom.secret` of the user configuration file, else WECOM_BOT_ID / WECOM_SECRET. Throws
    // std::invalid_argument when either is still empty.
    explicit WecomReceiver(IncomingCallback on_message, std::optional<std::string> bot_id = std::nullopt,
                           std::optional<std::string> secret = std::nullopt, WecomReceiverOptions options = {});
    ~WecomReceiver();
    WecomReceiver(const WecomReceiver&) = delete;
    WecomReceiver& operator=(const WecomReceiver&) = delete;

    // The connection loop, on the caller's event loop, until the receiver stops, its subscription is
    // refused or the awaiting coroutine is cancelled.
    boost::asio::awaitable<void> _run_forever();
    // Runs _run_forever on a new event loop of the calling thread until stop() or Ctrl+C.
    void start();
    // Runs _run_forever on the thread "wecom-receiver"; waits at most 5 seconds for its loop to exist.
    void start_in_background();
    // Ends the receiver: no reconnection follows, the live connection is closed on its loop, a
    // background thread is joined (its loop is ended after `stop_timeout`). Safe from any thread.
    void stop();

    // An "aibot_send_msg" text frame: to the chat when `chat_id` is not empty, else to `to_user_id`.
    boost::asio::awaitable<void> send_text(std::string chat_id, std::string text, std::string to_user_id = {});
    // A stream reply addressed by the callback's request id.
    boost::asio::awaitable<void> _respond_msg(std::string req_id, std::string chat_id, std::string text,
                                              bool finish = true);

    // Whether a live connection exists and is open (the channel's health).
    bool is_connected() const;
    bool is_stopped() const;
    const std::string& bot_id() const;
    const std::string& endpoint() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
    std::future<void> thread_done_;
};

}  // namespace tovalin::im::platform
