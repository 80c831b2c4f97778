#pragma once
// The client of DingTalk's stream connection: an outbound WebSocket over which the platform pushes the
// robot's messages, so no public address is needed.
//
//   1. POST {clientId, clientSecret, subscriptions} to {base}/v1.0/gateway/connections/open; the answer
//      names a WebSocket endpoint and a ticket that is good for one connection.
//   2. Connect to {endpoint}?ticket={ticket} (TLS; plain ws:// only towards the loopback host).
//   3. Frames are JSON {specVersion, type, headers, data} where `data` is itself JSON text. A SYSTEM
//      "ping" is answered with the same headers and data; a SYSTEM "disconnect" asks the client to open
//      a new connection; a CALLBACK on the robot topic goes to the handler and is acknowledged with
//      code 200 and "OK" once the handler is done, whatever it did.
//
// `start` keeps the connection up until `stop`: after a disconnect, a dropped connection or a failed
// open it starts over from step 1 (a ticket is never used twice), waiting a growing delay after
// failures. Beast and TLS stay inside the .cpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tovalin::im::platform {

// The robot-message topic of the stream connection.
inline constexpr std::string_view kDingTalkBotTopic = "/v1.0/im/bot/messages/get";
inline constexpr std::string_view kDingTalkDefaultBaseUrl = "https://api.dingtalk.com";

struct DingTalkStreamOptions {
    std::string app_key{};
    std::string app_secret{};
    std::string base_url{kDingTalkDefaultBaseUrl};  // no trailing "/"
    // Waits after a failed open or connection: the first, then doubled up to the last; a connection
    // that was established resets it. A server-asked disconnect reconnects at once.
    std::chrono::milliseconds retry_initial{1'000};
    std::chrono::milliseconds retry_max{30'000};
    // A connection silent this long (no frame, no answer to our WebSocket ping) counts as dropped.
    std::chrono::milliseconds idle_timeout{60'000};
    std::chrono::milliseconds open_timeout{15'000};
    std::size_t max_frame_bytes = 4u * 1024 * 1024;
};

// What one received frame asks of the client. Kept apart from the socket so it is testable alone.
struct DingTalkStreamFrame {
    enum class Kind {
        ignore,      // not JSON, or a type or topic this client does not handle
        ping,        // answer `reply` at once
        disconnect,  // open a new connection
        callback,    // hand `data` to the handler, then acknowledge `message_id`
    };
    Kind kind = Kind::ignore;
    std::string message_id{};
    std::string topic{};
    std::string data{};   // the frame's `data` text, undecoded
    std::string reply{};  // for a ping: the answer frame
    std::string reason{};  // for ignore: why, for the debug log
};

DingTalkStreamFrame read_dingtalk_stream_frame(std::string_view text);

// The acknowledgement of a callback frame: code 200, its message id, "OK".
std::string dingtalk_stream_ack(std::string_view message_id);

// The body of the open request (no secret reaches a log line; this text is only sent).
nlohmann::ordered_json dingtalk_open_request(const DingTalkStreamOptions& options);

class DingTalkStreamClient : public std::enable_shared_from_this<DingTalkStreamClient> {
public:
    // Called once per robot message with the frame's `data` text; the acknowledgement is sent when it
    // completes. What it throws is logged and the message is acknowledged all the same.
    using Handler = std::function<boost::asio::awaitable<void>(std::string data)>;

    static std::shared_ptr<DingTalkStreamClient> create(DingTalkStreamOptions options, Handler handler);
    ~DingTalkStreamClient();
    DingTalkStreamClient(const DingTalkStreamClient&) = delete;
    DingTalkStreamClient& operator=(const DingTalkStreamClient&) = delete;

    // Runs the connection on the awaiting coroutine's executor until `stop`; then returns normally.
    // Handlers run on that executor too. A client runs once: a second `start` returns at once.
    boost::asio::awaitable<void> start();
    // Blocking form: runs `start` on an event loop of the calling thread.
    void start_forever();
    // Ends the connection and makes `start` return. Safe from any thread, before or during `start`.
    void stop();

    bool stopped() const { return stopped_.load(); }
    // Whether a connection is open right now.
    bool connected() const { return connected_.load(); }
    // Connections opened so far (each with a ticket of its own).
    std::size_t connections_opened() const { return connections_.load(); }

    struct Session;

private:
    DingTalkStreamClient(DingTalkStreamOptions options, Handler handler);

    struct RunOutcome {
        bool established = false;         // the WebSocket upgrade succeeded
        bool asked_to_reconnect = false;  // the server sent "disconnect"
    };
    boost::asio::awaitable<RunOutcome> run_once();
    boost::asio::awaitable<bool> wait_or_stop(std::chrono::milliseconds delay);
    void close_session();

    DingTalkStreamOptions options_;
    Handler handler_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> connected_{false};
    std::atomic<std::size_t> connections_{0};

    std::mutex mutex_;  // guards the fields below, which `stop` reaches from other threads
    std::optional<boost::asio::any_io_executor> executor_;
    std::shared_ptr<void> stop_timer_;  // the steady_timer that stop() cancels, on executor_
    std::shared_ptr<Session> session_;
};

}  // namespace tovalin::im::platform
