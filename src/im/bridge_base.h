#pragma once
// The common base of the IM bridges and of the gateway's agent worker: one agent, the chat session of
// each sender, and `process_with_agent`, which stores the sender's message, runs the agent on it, lets a
// persistence sink store the final answer and answers that text.
//
// Calls of process_with_agent on one bridge are served one at a time, first come first served. All
// routines run on the caller's event loop; the sender-to-session cache may also be read and loaded from
// other threads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "core/tovalin_r/core/protocol/events.h"
#include "middleware/im/fifo_async_lock.h"
#include "shared/chat/chat_records.h"

namespace tovalin::storage {
class DatabaseManager;
}
namespace tovalin::chat {
class SessionManager;
class ConversationManager;
}

namespace tovalin::im {

using Json = nlohmann::ordered_json;

// The agent a bridge drives: one run for one message, its events handed to the sink in order.
class BridgeAgent {
public:
    virtual ~BridgeAgent() = default;
    virtual boost::asio::awaitable<void> reply_stream(std::string session_id, std::string user_content,
                                                      agent::RunEventSink sink) = 0;
};

using BridgeAgentFactory = std::function<std::shared_ptr<BridgeAgent>()>;

// The application's agent without a skill gateway (it builds its own on its first run).
std::shared_ptr<BridgeAgent> make_default_bridge_agent();

struct IMBridgeOptions {
    // None: make_default_bridge_agent.
    BridgeAgentFactory agent_factory{};
    // None: the process's chat database.
    std::shared_ptr<storage::DatabaseManager> db{};
};

class IMBridgeBase {
public:
    using EventCallback = std::function<void(const agent::Event&)>;

    explicit IMBridgeBase(std::string platform = "unknown", IMBridgeOptions options = {});
    virtual ~IMBridgeBase();
    IMBridgeBase(const IMBridgeBase&) = delete;
    IMBridgeBase& operator=(const IMBridgeBase&) = delete;

    const std::string& platform() const { return platform_; }
    bool is_running() const { return running_.load(); }
    const std::shared_ptr<BridgeAgent>& agent() const { return agent_; }

    // Makes the agent and the chat managers once.
    virtual boost::asio::awaitable<void> initialize();
    virtual boost::asio::awaitable<void> start();
    virtual boost::asio::awaitable<void> stop();

    virtual boost::asio::awaitable<void> on_message(std::string sender_id, std::string content, Json named_values) = 0;
    virtual boost::asio::awaitable<void> send_reply(std::string sender_id, std::string content, Json named_values) = 0;

    // Stores the message in the sender's session, runs the agent and answers the final text (empty when
    // the run produced none). A failed run answers "处理出错：{message}" and stores no answer; any other
    // failure of the run or of storing the answer answers "处理出错，请稍后重试。". Failures to make the
    // agent, find or create the session or store the user's message reach the caller.
    boost::asio::awaitable<std::string> process_with_agent(std::string sender_id, std::string content,
                                                           EventCallback on_event = nullptr,
                                                           std::optional<Json> metadata = std::nullopt);

    // Stores the sender's message in its session without running the agent, its metadata marked
    // "unanswered": true: a message the bridge took and will not answer (it is quitting) stays in the
    // sender's history. Failures reach the caller.
    boost::asio::awaitable<void> store_unanswered(std::string sender_id, std::string content,
                                                  std::optional<Json> metadata = std::nullopt);

    // store_unanswered for many messages: their sessions are found (or made) first, then every message
    // whose session was found is stored in one transaction, in the order given. A message that was run
    // (its user row carries its "message_id") is not stored again: its user row is marked, and its
    // answer's rows are marked "delivery" "not_delivered" or "unknown". Answers the positions of the
    // messages left out because their sender's session could not be found or made; a failed
    // transaction reaches the caller (nothing is stored or marked).
    struct Unanswered {
        std::string sender_id;
        std::string content;
        std::optional<Json> metadata;
        std::string message_id{};  // the gateway's id of the message, when it was run
        std::string delivery{};    // of its answer: "not_delivered", "unknown", or empty (not run)
    };
    boost::asio::awaitable<std::vector<std::size_t>> store_unanswered_many(std::vector<Unanswered> messages);

    // The sender's session: the cached one while it exists, else the newest matching one among the 100
    // most recent, else a new one. With a channel, the session belongs to that channel alone.
    boost::asio::awaitable<std::string> _get_or_create_session(std::string sender_id,
                                                               std::optional<std::string> channel = std::nullopt);
    boost::asio::awaitable<std::optional<chat::SessionInfo>> _find_existing_session(
        std::string sender_id, std::optional<std::string> channel = std::nullopt);

    std::optional<std::string> get_session_id(const std::string& sender_id) const;
    // Keys without a colon get "{platform}:" in front; keys with one are taken as they are.
    void load_session_mapping(const std::map<std::string, std::string>& mapping);
    std::map<std::string, std::string> dump_session_mapping() const;

protected:
    // The answer as it is stored in the history: what the chat will be shown of `answer` (a bridge
    // that cuts long answers stores the cut text, so a later turn does not carry what the user never
    // saw). `metadata` is process_with_agent's.
    virtual std::string answer_to_store(const std::string& answer, const std::optional<Json>& metadata) const {
        (void)metadata;
        return answer;
    }

    // The bridges' run-event callback: logs each tool call at info "[{platform}] Tool call: {toolName}"
    // ("unknown" without one) and each run error at error "[{platform}] Agent error: {message}".
    EventCallback run_event_logger() const;

    // On: sessions are kept per channel (metadata "channel" of process_with_agent picks it).
    bool sessions_per_channel_ = false;
    std::atomic<bool> running_{false};
    std::shared_ptr<spdlog::logger> logger_;

    chat::SessionManager& session_manager() { return *session_manager_; }
    chat::ConversationManager& conversation_manager() { return *conversation_manager_; }

private:
    // The session a message with process_with_agent's `metadata` belongs to.
    boost::asio::awaitable<std::string> session_for(std::string sender_id, std::optional<Json> metadata);
    chat::ConversationInfo store_user_turn(const std::string& session_id, const std::string& content,
                                           const std::optional<Json>& metadata, bool unanswered);
    std::string cache_key(const std::string& sender_id, const std::optional<std::string>& channel) const;

    std::string platform_;
    IMBridgeOptions options_;
    std::shared_ptr<BridgeAgent> agent_;
    std::unique_ptr<chat::SessionManager> session_manager_;
    std::unique_ptr<chat::ConversationManager> conversation_manager_;
    // Guards the cache: a bridge stopped from another thread dumps it while the bridge thread adds to it.
    mutable std::mutex sessions_mutex_;
    std::map<std::string, std::string> sender_sessions_;
    FifoAsyncLock turn_lock_;
};

}  // namespace tovalin::im
