#pragma once
// Where each gateway message goes: channel messages to an agent worker chosen per conversation and
// then kept for it, agent answers back to the channel adapter of the account they came from, tool calls
// to a tool worker that announced the tool, tool results back to whoever asked.
//
// Everything runs on the gateway loop; picking a conversation's agent and recording it happen without
// a suspension in between, so two messages of a new conversation cannot pick different agents.
//
// Every channel message handed to an agent stays "in hand" until that agent answers it. When the
// agent's connection ends first, its messages go, in the order they came, to another live agent (or to
// the same agent once it connects again); when no agent is live they are held, and a message held past
// the hold limit is answered with kAssistantUnavailableReply. A conversation is answered only by the
// agent that holds it: an answer frame from a peer is checked against the message it answers
// (check_answer) and delivered to that message's chat, whatever chat the frame names.
//
// Nothing stays in hand for good: past the answer limit a message's sender is told and its agent hears
// (an EVENT "message_released") that it need not run it. Messages go to an agent only as fast as its
// send queue drains; one whose full queue stands still past the stall limit is cut off. A conversation
// whose agent's connection failed waits for that agent's messages to be handed over before its newer ones go.
//
// A message stays the router's until its answer is sent, not only until the answer is taken. Answers
// and notices go out through one send queue per conversation (the channel account and chat), in order
// within it, a few sends working the platform at a time and the other conversations in turn (a send
// that waits out a back-off, or that the platform leaves unanswered, gives its slot up). Every try of
// a frame carries the frame's one identity ("send_id"). A send that fails with a passing error (a
// 5xx, a time-out, a refused or reset connection, a rate limit) is tried again with back-off within
// the send limit, counted from its first try, except one that may have reached the platform (cut
// after its request was written) through an adapter without identities. When the limit passes or the
// error is final, the message's later parts are not sent and the message goes to the unsent store
// with the reason. Each frame has its own outcome (a frame whose retry was taken is delivered,
// whatever its earlier tries left open); the answer's is its worst frame's: "delivery unknown" only
// when the frame that failed may have arrived and no part was dropped behind it (its sender is not
// told), else not sent, and then its sender is told kAnswerNotSentReply. A notice that cannot go is
// owed: one per conversation, under one identity however often it is tried, kept (and handed to the
// owed-notice store) until its platform answers again, for a day. At quit (finish_sends) the queues
// go on until the quit's deadline, oldest first; what is still unsent then goes to the unsent store,
// all in one call, and every sender whose answer was not sent is owed the notice.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "middleware/im/gateway/protocol.h"

namespace tovalin::im {

class ConnectionManager;

// Told to a sender whose message no agent could take within the hold limit.
inline constexpr const char* kAssistantUnavailableReply = "抱歉，助手暂时不可用，这条消息没有处理，请稍后重新发送。";
// Told to a sender whose message an agent took and did not answer within the answer limit.
inline constexpr const char* kAnswerTimedOutReply = "抱歉，这条消息等了太久没有得到回答，请稍后重新发送。";
// Told to a sender whose answer the platform did not take (a final refusal, or failures past the send limit).
inline constexpr const char* kAnswerNotSentReply = "抱歉，这条消息的回答没能发出，请稍后重新发送。";

// Whether a failed platform send may succeed when tried again: a time-out, a refused or reset
// connection, a server error (5xx) or a rate limit (429, or the platform's own rate-limit error). A
// refusal (any other 4xx), a login that is no longer valid and anything unknown are final.
bool is_passing_send_error(const std::exception& error);
// Whether a failed platform send may have reached the platform all the same: it failed after its
// request may have been written (a time-out, a reset or broken reply). A refusal with a status, and
// a connection never made, did not arrive.
bool may_have_arrived(const std::exception& error);

struct RouteRule {
    std::vector<MessageType> message_types{};
    std::vector<std::string> source_types{};
    std::function<std::optional<std::string>(const GatewayMessage&)> target_selector{};
    int priority = 0;
    std::string name{};
    bool enabled = true;
};

class RoutingTable {
public:
    void register_target(const std::string& target, const std::string& kind, const std::vector<std::string>& capabilities = {});
    void unregister(const std::string& target);
    void update_status(const std::string& target, ordered_json status);
    std::vector<std::string> get_targets(const std::string& kind) const;
    std::vector<std::string> get_targets_by_capability(const std::string& capability) const;
    std::vector<std::string> get_capabilities(const std::string& target) const;
    void add_rule(RouteRule rule);
    void remove_rule(const std::string& name);
    const std::vector<RouteRule>& rules() const { return rules_; }

private:
    std::map<std::string, std::vector<std::string>> targets_;
    std::vector<std::pair<std::string, std::vector<std::string>>> capabilities_;  // in order of first registration
    std::map<std::string, ordered_json> status_;
    std::vector<RouteRule> rules_;
};

class LoadBalanceStrategy {
public:
    virtual ~LoadBalanceStrategy() = default;
    virtual std::optional<std::string> select(const std::vector<std::string>& targets, const GatewayMessage& message) = 0;
};

// Key: the message's session_id, else its chat_id, else its id.
class HashStrategy : public LoadBalanceStrategy {
public:
    std::optional<std::string> select(const std::vector<std::string>& targets, const GatewayMessage& message) override;
};

class RoundRobinStrategy : public LoadBalanceStrategy {
public:
    std::optional<std::string> select(const std::vector<std::string>& targets, const GatewayMessage& message) override;

private:
    std::map<std::string, std::size_t> counters_;
};

class LeastConnectionsStrategy : public LoadBalanceStrategy {
public:
    std::optional<std::string> select(const std::vector<std::string>& targets, const GatewayMessage& message) override;
    void increment(const std::string& target);
    void decrement(const std::string& target);

private:
    std::map<std::string, std::int64_t> counts_;
};

class MessageRouter : public std::enable_shared_from_this<MessageRouter> {
public:
    using RouteCallback = std::function<void(const GatewayMessage&)>;
    // The most channel messages in hand (given to an agent or held for one) at once; past it a new
    // message is answered with kAssistantUnavailableReply at once.
    static constexpr std::size_t kMaxInHand = 4096;
    // Tests: another cap than kMaxInHand.
    void set_max_in_hand(std::size_t cap) { max_in_hand_ = cap; }

    // What check_answer decided about an answer frame from a peer.
    enum class AnswerCheck { deliver, drop, refuse_peer };

    MessageRouter(std::shared_ptr<ConnectionManager> connection_manager, boost::asio::any_io_executor executor);
    ~MessageRouter();

    void register_agent(const std::string& agent_id, const std::vector<std::string>& capabilities = {});
    void register_tool(const std::string& tool_id, const std::vector<std::string>& tools);
    // Forgets the target and every conversation whose agent it was; the messages it had not answered
    // go to the agents left (or are held for the next one).
    void unregister_target(const std::string& target);
    // An agent's connection is ready to take messages (its CONNECT_ACK is queued): the held messages go
    // to the live agents now.
    void agent_ready(const std::string& agent_id);

    // An answer frame (agent_response, stream_chunk, stream_end) that arrived on the connection of
    // `source`: delivered only when that source is an agent that holds the message named by the frame's
    // correlation_id; the frame's chat, account and original connection are then taken from that
    // message. The final frame (an agent_response whose metadata "part" is not below its "parts")
    // takes the message out of hand. A peer that is not an agent is to be closed (refuse_peer).
    AnswerCheck check_answer(const std::string& source, const std::string& source_type, GatewayMessage& message);

    // How long a held message waits without the hold moving (no held message taken by an agent, no
    // agent reading a full queue) before its sender is told: a burst that waits behind an agent that
    // reads is not given up.
    void set_hold_limit(std::chrono::milliseconds limit) { hold_limit_ = limit; }
    // How long an agent's send queue may stand still, full, before the agent counts as not reading and
    // is cut off (its messages go to the others).
    void set_send_stall_limit(std::chrono::milliseconds limit) { send_stall_limit_ = limit; }
    // How long a message stays in agents' hands, counted from when it was first given to one: past it
    // the sender is told kAnswerTimedOutReply, the agent is told (an EVENT "message_released") and a
    // late answer is dropped. Read at each hand-over.
    void set_answer_limit(std::function<std::chrono::milliseconds()> limit);
    // Messages given to an agent or held for one, not yet answered.
    std::size_t in_hand() const { return in_hand_.size(); }
    // Tells the sender of every message in hand `text` and forgets them (the gateway is ending); waits
    // for those sends at most `limit`.
    boost::asio::awaitable<void> tell_unanswered(std::string text, std::chrono::milliseconds limit);
    // Answers `original`'s sender with `text` through the channel it came from.
    boost::asio::awaitable<bool> tell_sender(GatewayMessage original, std::string text);

    // Whether the message was handed on (queued on a connection, sent through an adapter, or delivered
    // to a waiting call).
    boost::asio::awaitable<bool> route(GatewayMessage message);

    // A message that was taken and whose answer did not reach its sender, and why.
    struct Unsent {
        GatewayMessage message;  // as forwarded to its agent
        std::string reason;
        bool may_have_arrived = false;  // a try of its answer may have reached the platform: delivery unknown
    };
    // Keeps unsent messages (the sender's history, marked unanswered); failures are logged. None: they
    // are only logged.
    using UnsentStore = std::function<boost::asio::awaitable<void>(std::vector<Unsent>)>;
    void set_unsent_store(UnsentStore store) { unsent_store_ = std::move(store); }
    // An answer frame that check_answer let through: sent in its conversation's turn, tried again on
    // passing errors; its message is finished once its last part is sent.
    void queue_answer(GatewayMessage answer);
    // How long a frame's sends may go on, counted from its first try.
    void set_send_limit(std::chrono::milliseconds limit) { send_limit_ = limit; }
    // The pause before try `attempt` + 2 (tests shorten it); by default 0.5 s doubling to 3 s, with jitter.
    void set_send_backoff(std::function<std::chrono::milliseconds(int attempt)> backoff) { send_backoff_ = std::move(backoff); }
    // At quit: the senders of messages not answered are told `text` (queued behind the answers of their
    // conversation); the queues go on until `deadline`, then what is not sent is cut off and every
    // message whose answer did not go out is handed to the unsent store in one call. Answers how many.
    boost::asio::awaitable<std::size_t> finish_sends(std::string text, std::chrono::steady_clock::time_point deadline);
    // Frames waiting in the send queues or being sent.
    std::size_t sends_waiting() const;
    // Keeps the notices owed (each {"frame", "since_ms"}) whenever they change; failures are logged.
    using OwedNoticeStore = std::function<void(const std::vector<ordered_json>&)>;
    void set_owed_notice_store(OwedNoticeStore store);
    // The notices owed kept from before (as the store had them): those younger than a day are owed
    // again, and tried now and whenever their platform answers.
    void restore_owed_notices(const std::vector<ordered_json>& kept);
    std::vector<ordered_json> owed_notices() const;
    // How often the notices owed are tried when nothing else goes to their platform (tests shorten it).
    void set_owed_retry(std::chrono::milliseconds every) { owed_retry_ = every; }
    // The accounts with a notice owed: their platform did not take it.
    std::set<std::string> unreachable_accounts() const;

    // Calls a tool worker from inside the process; the tool_result message, or nullopt when no worker
    // takes the call or none answers within the time-out.
    boost::asio::awaitable<std::optional<GatewayMessage>> call_tool(std::string tool_name, ordered_json arguments,
                                                                   std::string session_id, std::int64_t timeout_ms);

    std::optional<std::string> get_session_target(const std::string& session_id) const;
    ordered_json get_routing_stats() const;
    // "hash", "round_robin" or "least_connections"; any other name is ignored.
    void set_strategy(const std::string& name);
    const std::string& strategy() const { return default_strategy_; }
    void on_route(RouteCallback callback);

    RoutingTable& routing_table() { return table_; }

    struct PendingCall;
    struct InHand {
        GatewayMessage message;  // as forwarded to the agent
        std::string agent;       // empty while held for one
        std::uint64_t seq = 0;
        std::chrono::steady_clock::time_point held_since{};
        std::chrono::steady_clock::time_point answer_by{};  // set when first given to an agent
        std::int64_t parts_delivered = 0;  // of an answer sent in parts: a part sent again is dropped
        bool bounced = false;              // an agent left with it unanswered
        bool answer_taken = false;         // its last part came: it stays only until that is sent
        std::size_t sends_owed = 0;        // its answer frames queued and not yet sent
        bool extended = false;             // its answer limit was extended once for parts still to come
        bool in_flight = false;            // a try of the frame being sent is under way
        bool may_have_arrived = false;     // a try of the frame being sent (or failed) ended without word whether the platform took it
    };
    struct Outgoing {
        GatewayMessage frame;
        std::string answers;  // the id of the message in hand it answers; empty for a notice
        std::string send_id{};                              // the one identity of all its tries
        std::optional<std::chrono::milliseconds> limit{};   // a shorter send limit
        bool owed = false;                                  // a notice that stays owed until it goes
    };
    struct SendDeadline;
    struct SlotHold;
    struct SlotWaiter;
    // Why a frame was not sent, and whether a try may have reached the platform all the same.
    struct SendOutcome {
        std::string why;
        bool may_have_arrived = false;
    };

private:
    boost::asio::awaitable<bool> route_to_agent(GatewayMessage message);
    // Picks the conversation's agent among the live ones (recording it); empty when none is live. With
    // `steadiest`, the agent connected longest instead of the strategy's pick.
    std::string pick_agent(const std::string& session, const GatewayMessage& message, bool steadiest);
    // Gives a forwarded message to its conversation's agent, or holds it; whether it was queued.
    // Gives the message to its conversation's agent, or holds it (no live agent, or the agent's queue
    // has no room); whether it was given (queued, or left in the hand of an agent whose connection has
    // just failed, whose end hands it on).
    bool hand_over(InHand entry, bool from_hold);
    void hold(InHand entry);
    std::size_t held_count() const;
    // Takes the messages in hand that `which` picks out, in the order they came.
    std::vector<InHand> take_in_hand(const std::function<bool(const InHand&)>& which);
    // Gives the held messages out in the order they came, as far as agents and their queues allow.
    void flush_held();
    void flush_soon();
    void arm_hold_timer();
    // Starts `deadline`'s timer in `slot`; when it fires while still in `slot`, empties the slot and runs `action`.
    void arm_once(std::shared_ptr<boost::asio::steady_timer> MessageRouter::*slot,
                  std::chrono::steady_clock::time_point deadline, void (MessageRouter::*action)());
    void expire_held();
    void arm_answer_timer();
    void expire_answers();
    // Whether `agent` holds a message of `session` (an agent whose connection failed, not yet gone).
    bool holds_session(const std::string& agent, const std::string& session) const;
    void tell_later(GatewayMessage original, std::string text);
    struct SendFailure {
        std::string text;
        bool passing = false;
        // Called as soon as the platform took the frame (in the same turn of the loop).
        std::function<void()> on_sent{};
        bool may_have_arrived = false;  // the try may have reached the platform
        bool identity = false;          // the adapter gave the platform the frame's identity
    };
    boost::asio::awaitable<bool> route_to_channel(GatewayMessage message, std::shared_ptr<SendFailure> failure = nullptr);
    boost::asio::awaitable<bool> send_via_account(std::string account_id, const GatewayMessage& message,
                                                  std::shared_ptr<SendFailure> failure);
    // A notice to the sender of `original` as a frame of its conversation.
    GatewayMessage notice_for(const GatewayMessage& original, std::string text) const;
    // `first`: before the others waiting in its conversation.
    void queue_send(Outgoing outgoing, bool first = false);
    void pump_sends();
    void release_slot(SlotHold& hold);
    // Waits for a sending slot; false when `deadline` passes first.
    boost::asio::awaitable<bool> take_slot(SlotHold& hold, std::shared_ptr<SendDeadline> deadline);
    boost::asio::awaitable<void> send_next(std::string key);
    boost::asio::awaitable<void> send_one(const std::string& key, std::shared_ptr<SlotHold> hold);
    // Sends until it succeeds, the error is final or `deadline` passes; empty when sent, else why not.
    // `on_sent` runs the moment the platform takes it; `answers` names the message in hand it answers.
    boost::asio::awaitable<std::optional<SendOutcome>> send_with_retry(GatewayMessage frame, std::string send_id, std::string answers,
                                                                       std::shared_ptr<SendDeadline> deadline,
                                                                       std::shared_ptr<SlotHold> hold, std::function<void()> on_sent);
    // One frame of the answer to message `id` was sent: the message is finished once its last part is.
    void answer_part_sent(const std::string& id);
    std::shared_ptr<SendDeadline> make_deadline(std::chrono::steady_clock::time_point at);
    boost::asio::awaitable<void> store_unsent(std::vector<Unsent> unsent);
    // What is kept of an answer that did not go whole: delivery unknown when only its failed frame (or
    // the one under way) may have arrived and nothing after it was dropped, else not sent (the reason
    // `not_sent` + `why`).
    static Unsent answer_outcome(const InHand& entry, const std::string& why, const std::string& not_sent);
    // A send of the answer to message `id` (conversation `key`) failed for good: it is kept (as not
    // sent, or delivery unknown), and then a sender whose answer was not sent is told.
    boost::asio::awaitable<void> answer_failed(std::string id, SendOutcome failure, std::string key);
    void keep_owed_notice(const std::string& key, Outgoing notice);
    void forget_owed_notice(const std::string& key);
    // Queues the notices owed through `origin` (every one when empty).
    void resend_owed_notices(const std::string& origin);
    void arm_owed_timer();
    void retry_owed_notices();
    void save_owed_notices();
    bool route_tool_call(const GatewayMessage& message);
    bool route_tool_result(const GatewayMessage& message);

    std::shared_ptr<ConnectionManager> connections_;
    boost::asio::any_io_executor executor_;
    RoutingTable table_;
    std::map<std::string, std::unique_ptr<LoadBalanceStrategy>> strategies_;
    std::string default_strategy_ = "hash";
    std::map<std::string, std::string> session_agents_;
    std::map<std::string, std::shared_ptr<PendingCall>> pending_;
    std::vector<RouteCallback> route_callbacks_;
    std::map<std::string, InHand> in_hand_;  // by message id
    std::size_t max_in_hand_ = kMaxInHand;
    std::uint64_t next_seq_ = 0;
    std::chrono::milliseconds hold_limit_{20'000};
    // When the hold last moved: a held message was taken, or an agent read from its full queue.
    std::chrono::steady_clock::time_point hold_progress_{};
    std::chrono::milliseconds send_stall_limit_{5'000};
    std::shared_ptr<boost::asio::steady_timer> hold_timer_;  // the timer of the oldest held message, while one is held
    std::shared_ptr<boost::asio::steady_timer> flush_timer_;  // a retry of the held messages, while one is due
    std::function<std::chrono::milliseconds()> answer_limit_;
    std::shared_ptr<boost::asio::steady_timer> answer_timer_;  // the earliest answer limit of a message given out

    UnsentStore unsent_store_;
    std::chrono::milliseconds send_limit_{30'000};
    std::function<std::chrono::milliseconds(int)> send_backoff_;
    std::map<std::string, std::deque<Outgoing>> send_queues_;  // by conversation
    std::deque<std::string> send_turns_;                       // conversations waiting for a send slot, in turn
    std::map<std::string, std::shared_ptr<SendDeadline>> sending_;  // conversations with a frame being sent
    std::size_t slots_taken_ = 0;                                   // sends working the platform
    std::size_t slow_sends_ = 0;                                    // tries left unanswered past kSlowSend
    std::deque<std::shared_ptr<SlotWaiter>> slot_waiters_;          // sends back from a pause, waiting for a slot
    struct OwedNotice {
        Outgoing notice;
        std::chrono::system_clock::time_point since{};
        bool queued = false;
    };
    std::map<std::string, OwedNotice> owed_notices_;  // by conversation
    OwedNoticeStore owed_store_;
    std::chrono::milliseconds owed_retry_{60'000};
    std::shared_ptr<boost::asio::steady_timer> owed_timer_;
    std::optional<std::chrono::steady_clock::time_point> quit_by_;  // at quit: no send goes past it
    std::shared_ptr<boost::asio::steady_timer> sends_idle_;         // woken when the last send ends
};

}  // namespace tovalin::im
