#pragma once
// The agent's side of the IM gateway: a WebSocket client of the gateway's worker endpoint that
// registers as an agent (presenting the gateway's token), runs each channel message through
// process_with_agent and answers it with an agent_response.
//
// The connection, the frames and the order of the messages live on the event loop that started the
// worker; the agent runs go one at a time to a loop of their own
// ("gateway-agent"), so that a long run, or one that blocks its thread, never holds up the gateway's
// loop (its pings, its answers, its stop at quitting). Frames are written one at a time (pongs and
// answers come from different tasks).
//
// Every conversation gets its share: the next run is the oldest waiting message of the next
// conversation in turn (round robin over the conversations with messages waiting, each conversation's
// own in the order they came), so one sender's flood delays another sender by at most one run per
// turn. One sender holds at most kMaxWaitingPerSender messages here; the next gets kTooManyWaitingReply.
//
// Every message taken ends in a reply: its answer, or a notice (not supported, channel off, not
// allowed, no answer, a failure). The gateway may take a message back once it has waited past its
// limit (an EVENT "message_released"): a waiting one is stored unanswered and not run, a running one
// (or one handed to the agent's loop and not yet begun) is cancelled. A stop cancels the run in progress
// and does not run the messages still waiting: they are stored in their senders' histories marked
// "unanswered", in one transaction (the gateway tells their senders). A message leaves the worker's
// books only once stored: one whose store failed stays, is tried again at the stop, and the stop says
// how many could not be stored. Sessions are kept per channel and sender
// ("gateway:{channel}:{sender_id}"), so one platform's user never sees another platform's history. A
// sender missing from a non-empty `im.<platform>.allowed_senders` gets no agent run, only a refusal.
//
// Make workers with std::make_shared: the message loop and each message's handling keep the worker
// alive until they end. When the gateway closes the connection (a restart, a connection it marked as
// failed) the worker reconnects until stopped: after 1 s, doubling to 30 s between tries, presenting
// the token again (read anew from `token_source` when one is given).
//
// An answer goes out on the connection open when it is ready, not necessarily the one its message
// came on. The gateway hands a message whose answer it did not get back to the worker when it
// reconnects: a message still being answered here is not run again, and one already answered has its
// answer sent again from the recent answers kept (kAnswersKept).
//
// An answer is cut into pieces of the channel's own text limit (channel_text_limit), each sent as an
// agent_response of its own with metadata "part" and "parts", so that no frame nears the gateway's
// frame limit; past kMaxAnswerParts pieces the rest is left out and the last piece says so.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "im/bridge_base.h"
#include "middleware/im/run_loop.h"
#include "utils/text.h"

namespace tovalin::config {
class ConfigManager;
}

namespace tovalin::im {

inline constexpr const char* kNoPermissionReply = "抱歉，你没有使用此机器人的权限。";
// The notices a message gets when it is taken and not run: every message taken ends in a reply.
inline constexpr const char* kUnsupportedMessageReply = "暂不支持这种消息类型，请发送文字消息。";
inline constexpr const char* kChannelDisabledReply = "该渠道的助手已停用，这条消息没有处理。";
inline constexpr const char* kHandlingFailedReply = "处理出错，请稍后重试。";
inline constexpr const char* kEmptyAnswerReply = "抱歉，这次没有得到回答，请换个说法再试。";
inline constexpr const char* kTooManyWaitingReply = "你的消息太多，前面的还没有处理完，这条消息没有处理，请稍后重新发送。";
inline constexpr std::size_t kMaxWaitingPerSender = 100;
// The metadata "event" of the gateway's EVENT frame that takes a message back from the worker (it
// waited past its bound, and its sender has been told): the worker does not run it.
inline constexpr const char* kReleasedEvent = "message_released";
inline constexpr std::size_t kMaxAnswerParts = 10;
inline constexpr std::size_t kAnswersKept = 256;
inline constexpr const char* kAnswerCutNote = "\n……（回答过长，后面的部分没有发出）";

// The most one text message of a channel carries, in what its platform counts.
struct TextLimit {
    std::size_t amount;
    utils::TextUnit unit;
};
// The limit of "wechat", "wecom", ...
TextLimit channel_text_limit(const std::string& channel);
// The answer as the pieces it is sent in: at most kMaxAnswerParts, each within the channel's limit and
// cut between grapheme clusters.
std::vector<std::string> answer_parts(const std::string& channel, const std::string& answer);

struct GatewayAgentWorkerOptions {
    IMBridgeOptions bridge{};
    // Presented in the CONNECT frame's metadata "auth_token".
    std::string auth_token{};
    // Where a reconnect takes the token from (a gateway that restarted has a new one); none: auth_token.
    std::function<std::string()> token_source{};
    // How long the TCP connection and the WebSocket handshake may take, each.
    std::chrono::milliseconds connect_timeout{10'000};
    // How long to wait for the CONNECT_ACK once the CONNECT is written.
    std::chrono::milliseconds ack_timeout{10'000};
    // The pause before the first reconnect, doubled after each failed try up to the longest.
    std::chrono::milliseconds reconnect_first{1'000};
    std::chrono::milliseconds reconnect_longest{30'000};
    // The configuration the channel check reloads; none: g_config.
    config::ConfigManager* config = nullptr;
    // How long a stop waits for the agent's loop to end once its run is cancelled.
    std::chrono::milliseconds agent_stop_limit{1'000};
};

class GatewayAgentWorker : public IMBridgeBase, public std::enable_shared_from_this<GatewayAgentWorker> {
public:
    explicit GatewayAgentWorker(std::string gateway_url = "ws://127.0.0.1:8765", std::string agent_id = "agent_main",
                                GatewayAgentWorkerOptions options = {});
    ~GatewayAgentWorker() override;

    const std::string& gateway_url() const { return gateway_url_; }
    const std::string& agent_id() const { return agent_id_; }

    // Connects and registers; fails with the connection's error (a refusal names the gateway's reason).
    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> stop() override;
    // Stores every message not yet run in its sender's history, marked unanswered, in one transaction,
    // and forgets those stored: a quit calls it before the gateway tells their senders. Answers how many
    // were stored; those that could not be stay (unstored() counts them).
    boost::asio::awaitable<std::size_t> store_waiting();
    // Messages taken and waiting for their run (not the one running).
    std::size_t waiting() const { return waiting_count_; }
    // Messages given back or not run whose store failed: still only in memory.
    std::size_t unstored() const { return unstored_.size(); }

    boost::asio::awaitable<void> on_message(std::string sender_id, std::string content, Json named_values) override;
    boost::asio::awaitable<void> send_reply(std::string sender_id, std::string content, Json named_values) override;

    // Whether the configuration lets messages of `channel` through (reloads it from disk).
    bool _is_channel_enabled(const std::string& channel);
    // Whether `sender_id` may use the bot on `channel` (an empty or absent list lets everyone).
    bool _is_sender_allowed(const std::string& channel, const std::string& sender_id);

    struct Connection;
    struct Turn;

protected:
    // The parts the chat is sent, joined: a cut answer is stored as it was cut.
    std::string answer_to_store(const std::string& answer, const std::optional<Json>& metadata) const override;

private:
    boost::asio::awaitable<void> connect_and_register();
    boost::asio::awaitable<void> reconnect();
    boost::asio::awaitable<void> message_loop(std::shared_ptr<Connection> conn);
    boost::asio::awaitable<void> handle_channel_message(std::string frame_json);
    // The gateway took the message back: a waiting one is stored unanswered and not run.
    boost::asio::awaitable<void> release_message(std::string message_id);
    // Runs the waiting messages through the agent, one after another, until none is left or a stop.
    boost::asio::awaitable<void> run_turns();
    boost::asio::awaitable<void> send_answer(std::shared_ptr<Turn> turn, std::string answer);
    // Writes the answer's frames on the connection open now; false when there is none or it failed.
    boost::asio::awaitable<bool> deliver(std::vector<std::string> frames, std::string sender_id);
    boost::asio::awaitable<void> write_frame(std::shared_ptr<Connection> conn, std::string text);
    boost::asio::awaitable<void> write_frames(std::shared_ptr<Connection> conn, std::vector<std::string> frames);
    const std::vector<std::string>* answered(const std::string& message_id) const;
    config::ConfigManager& config();

    std::string gateway_url_;
    std::string agent_id_;
    GatewayAgentWorkerOptions options_;
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<boost::asio::steady_timer> retry_timer_;  // while a reconnect waits
    bool reconnecting_ = false;
    std::set<std::string> in_hand_;  // ids of the messages waiting for or in their agent run
    // Waiting for their agent run: each conversation's in the order they came, and the conversations
    // with messages waiting in the order they take turns.
    std::map<std::string, std::deque<std::shared_ptr<Turn>>> conversations_;
    std::deque<std::string> rotation_;
    std::size_t waiting_count_ = 0;
    std::map<std::string, std::size_t> per_sender_;  // messages waiting or running, by sender
    std::vector<std::shared_ptr<Turn>> unstored_;    // not run, not stored: their store failed
    std::uint64_t next_seq_ = 0;                     // the order the messages came in, across conversations
    // The next waiting message (none when nothing waits), leaving the worker's waiting books.
    std::shared_ptr<Turn> next_turn();
    void forget_sender(const std::shared_ptr<Turn>& turn);
    bool turns_running_ = false;               // run_turns is at work
    std::shared_ptr<Turn> running_turn_;       // the message whose run is under way
    std::unique_ptr<RunLoop> agent_loop_;
    std::deque<std::pair<std::string, std::vector<std::string>>> answers_;  // recent answers' frames, oldest first
};

// The process-wide worker, or none.
std::shared_ptr<GatewayAgentWorker> get_gateway_worker();
// Makes, stores and starts the process-wide worker when there is none; answers it.
boost::asio::awaitable<std::shared_ptr<GatewayAgentWorker>> start_gateway_worker(
    std::string gateway_url = "ws://127.0.0.1:8765", std::string agent_id = "agent_main",
    GatewayAgentWorkerOptions options = {});
boost::asio::awaitable<void> stop_gateway_worker();

}  // namespace tovalin::im
