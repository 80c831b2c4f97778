#include "middleware/im/gateway/router.h"

#include <algorithm>
#include <exception>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "middleware/im/gateway/connection_manager.h"
#include "middleware/im/gateway/gateway.h"
#include "middleware/im/im_platform/types.h"
#include "utils/logger.h"
#include "utils/net/http_client.h"
#include "utils/net/http_status_error.h"
#include "utils/net/transport_outcome.h"
#include "utils/text.h"
#include "weixin_sdk/exceptions.h"
#include "weixin_sdk/retry.h"

namespace tovalin::im {

namespace asio = boost::asio;

namespace {

auto router_log() {
    static auto logger = get_logger("middleware.im.gateway.router");
    return logger;
}

std::string meta_text(const ordered_json& metadata, const char* key) {
    if (!metadata.is_object()) return {};
    auto it = metadata.find(key);
    if (it == metadata.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : utils::json_dumps(*it);
}

bool meta_has(const ordered_json& metadata, const char* key) {
    return metadata.is_object() && metadata.contains(key);
}

// Frames of one conversation share a send queue: the channel account and chat they go to.
std::string send_key(const GatewayMessage& message) {
    const std::string original = meta_text(message.metadata, "original_connection_id");
    if (!message.chat_id.empty() || !original.empty()) return original + "\n" + message.chat_id.str();
    if (!message.session_id.empty()) return "session\n" + message.session_id.str();
    return "message\n" + message.id.str();
}

bool passing_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

// At most this many sends work the platform at once; the other conversations wait their turn, oldest first.
constexpr std::size_t kSendsAtOnce = 32;
// A try unanswered this long stops counting among them (up to kSlowSendsAtOnce such tries): a chat
// whose sends hang holds no slot the others need.
constexpr std::chrono::milliseconds kSlowSend{500};
constexpr std::size_t kSlowSendsAtOnce = 512;
// How long the notice that an answer was not sent may take, each time it is tried.
constexpr std::chrono::milliseconds kNoticeSendLimit{5'000};
// A notice owed is given up a day after the answer failed.
constexpr std::chrono::hours kOwedNoticeKept{24};

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
    return out + "]";
}

}  // namespace

bool may_have_arrived(const std::exception& error) {
    if (const auto* weixin = dynamic_cast<const weixin::WeixinError*>(&error)) {
        // An answer with a status tells what became of the request; without one, only a request that
        // was never written is known not to have arrived.
        if (weixin->code()) return false;
        if (dynamic_cast<const weixin::WeixinTimeoutError*>(&error) || dynamic_cast<const weixin::WeixinAPIError*>(&error))
            return weixin->transport() != weixin::TransportFailure::not_written && weixin->transport() != weixin::TransportFailure::final;
        return false;
    }
    if (const auto* http = dynamic_cast<const net::HttpError*>(&error)) return !net::never_sent(*http);
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
        namespace err = asio::error;
        const auto code = system->code();
        return code == err::timed_out || code == err::connection_reset || code == err::connection_aborted ||
               code == err::broken_pipe || code == err::eof || code == err::operation_aborted;
    }
    return false;
}

bool is_passing_send_error(const std::exception& error) {
    if (dynamic_cast<const weixin::WeixinTimeoutError*>(&error)) return true;
    if (dynamic_cast<const weixin::WeixinAuthError*>(&error)) return false;
    if (const auto* api = dynamic_cast<const weixin::WeixinAPIError*>(&error)) {
        // Without a status the request did not get an answer: a refused or reset connection passes,
        // a TLS failure or a bad address does not.
        if (!api->code()) return api->transport() != weixin::TransportFailure::final;
        return passing_status(static_cast<long>(*api->code()));
    }
    if (dynamic_cast<const platform::IMRateLimitError*>(&error)) return true;
    if (const auto* im = dynamic_cast<const platform::IMError*>(&error)) return passing_status(im->code());
    if (const auto* status = dynamic_cast<const net::HttpStatusError*>(&error)) return passing_status(status->status());
    if (const auto* http = dynamic_cast<const net::HttpError*>(&error)) {
        return http->kind() == net::HttpError::Kind::timeout || http->kind() == net::HttpError::Kind::connection;
    }
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
        namespace err = asio::error;
        const auto code = system->code();
        return code == err::timed_out || code == err::connection_refused || code == err::connection_reset ||
               code == err::connection_aborted || code == err::broken_pipe || code == err::host_unreachable ||
               code == err::network_unreachable || code == err::eof || code == err::try_again;
    }
    return false;
}

// ---- RoutingTable ---------------------------------------------------------------------------------

void RoutingTable::register_target(const std::string& target, const std::string& kind,
                                   const std::vector<std::string>& capabilities) {
    auto& list = targets_[kind];
    if (std::find(list.begin(), list.end(), target) == list.end()) list.push_back(target);
    if (!capabilities.empty()) {
        auto it = std::find_if(capabilities_.begin(), capabilities_.end(), [&](const auto& e) { return e.first == target; });
        if (it == capabilities_.end()) capabilities_.emplace_back(target, capabilities);
        else it->second = capabilities;
    }
    SPDLOG_LOGGER_DEBUG(router_log(), "Target registered: {} (type={}, capabilities={})", target, kind,
                        capabilities.empty() ? std::string("None") : quoted_list(capabilities));
}

void RoutingTable::unregister(const std::string& target) {
    for (auto& [kind, list] : targets_) list.erase(std::remove(list.begin(), list.end(), target), list.end());
    capabilities_.erase(std::remove_if(capabilities_.begin(), capabilities_.end(), [&](const auto& e) { return e.first == target; }),
                        capabilities_.end());
    status_.erase(target);
}

void RoutingTable::update_status(const std::string& target, ordered_json status) {
    status_[target] = std::move(status);
}

std::vector<std::string> RoutingTable::get_targets(const std::string& kind) const {
    auto it = targets_.find(kind);
    return it == targets_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> RoutingTable::get_targets_by_capability(const std::string& capability) const {
    std::vector<std::string> out;
    for (const auto& [target, caps] : capabilities_)
        if (std::find(caps.begin(), caps.end(), capability) != caps.end()) out.push_back(target);
    return out;
}

std::vector<std::string> RoutingTable::get_capabilities(const std::string& target) const {
    for (const auto& [t, caps] : capabilities_)
        if (t == target) return caps;
    return {};
}

void RoutingTable::add_rule(RouteRule rule) {
    rules_.push_back(std::move(rule));
    std::stable_sort(rules_.begin(), rules_.end(), [](const RouteRule& a, const RouteRule& b) { return a.priority > b.priority; });
}

void RoutingTable::remove_rule(const std::string& name) {
    rules_.erase(std::remove_if(rules_.begin(), rules_.end(), [&](const RouteRule& r) { return r.name == name; }), rules_.end());
}

// ---- strategies -----------------------------------------------------------------------------------

std::optional<std::string> HashStrategy::select(const std::vector<std::string>& targets, const GatewayMessage& message) {
    if (targets.empty()) return std::nullopt;
    const std::string& key = !message.session_id.empty() ? message.session_id.str()
                             : !message.chat_id.empty()  ? message.chat_id.str()
                                                         : message.id.str();
    return targets[std::hash<std::string>{}(key) % targets.size()];
}

std::optional<std::string> RoundRobinStrategy::select(const std::vector<std::string>& targets, const GatewayMessage& message) {
    if (targets.empty()) return std::nullopt;
    const std::string key = message.target_type.empty() ? "default" : message.target_type.str();
    auto& counter = counters_[key];
    const auto& picked = targets[counter % targets.size()];
    ++counter;
    return picked;
}

std::optional<std::string> LeastConnectionsStrategy::select(const std::vector<std::string>& targets, const GatewayMessage&) {
    if (targets.empty()) return std::nullopt;
    const std::string* best = &targets.front();
    std::int64_t best_count = counts_[targets.front()];
    for (const auto& t : targets) {
        const auto c = counts_[t];
        if (c < best_count) {
            best = &t;
            best_count = c;
        }
    }
    return *best;
}

void LeastConnectionsStrategy::increment(const std::string& target) { ++counts_[target]; }
void LeastConnectionsStrategy::decrement(const std::string& target) {
    auto& c = counts_[target];
    if (c > 0) --c;
}

// ---- MessageRouter --------------------------------------------------------------------------------

// One in-process tool call waiting for its result: a one-shot completion raced against its time-out.
struct MessageRouter::PendingCall {
    explicit PendingCall(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::optional<GatewayMessage> result;
    bool ended = false;
};

MessageRouter::MessageRouter(std::shared_ptr<ConnectionManager> connection_manager, asio::any_io_executor executor)
    : connections_(std::move(connection_manager)), executor_(std::move(executor)) {
    strategies_["round_robin"] = std::make_unique<RoundRobinStrategy>();
    strategies_["least_connections"] = std::make_unique<LeastConnectionsStrategy>();
    strategies_["hash"] = std::make_unique<HashStrategy>();
    // The bot client's own back-off: 0.5 s doubling to 3 s, each pause scaled by 0.5 to 1.5.
    weixin::RetryConfig backoff;
    backoff.base_delay = 0.5;
    backoff.max_delay = 3.0;
    send_backoff_ = [backoff](int attempt) {
        return std::chrono::milliseconds(static_cast<std::int64_t>(backoff.calculate_delay(attempt) * 1000));
    };
}

MessageRouter::~MessageRouter() {
    for (auto& [id, call] : pending_) call->timer.cancel();
    if (hold_timer_) hold_timer_->cancel();
    if (flush_timer_) flush_timer_->cancel();
    if (answer_timer_) answer_timer_->cancel();
    if (sends_idle_) sends_idle_->cancel();
}

void MessageRouter::set_answer_limit(std::function<std::chrono::milliseconds()> limit) { answer_limit_ = std::move(limit); }

void MessageRouter::register_agent(const std::string& agent_id, const std::vector<std::string>& capabilities) {
    table_.register_target(agent_id, "agent", capabilities);
}

void MessageRouter::register_tool(const std::string& tool_id, const std::vector<std::string>& tools) {
    table_.register_target(tool_id, "tool", tools);
}

std::vector<MessageRouter::InHand> MessageRouter::take_in_hand(const std::function<bool(const InHand&)>& which) {
    std::vector<InHand> taken;
    for (auto it = in_hand_.begin(); it != in_hand_.end();) {
        if (which(it->second)) {
            taken.push_back(std::move(it->second));
            it = in_hand_.erase(it);
        } else {
            ++it;
        }
    }
    std::sort(taken.begin(), taken.end(), [](const InHand& a, const InHand& b) { return a.seq < b.seq; });
    return taken;
}

void MessageRouter::unregister_target(const std::string& target) {
    table_.unregister(target);
    for (auto it = session_agents_.begin(); it != session_agents_.end();) {
        if (it->second == target) it = session_agents_.erase(it);
        else ++it;
    }
    // In the order they came, so that each conversation keeps its order at its next agent.
    // A message whose answer is taken stays: it is being sent, whatever became of its agent.
    auto unanswered = take_in_hand([&](const InHand& entry) { return entry.agent == target && !entry.answer_taken; });
    if (unanswered.empty()) return;
    SPDLOG_LOGGER_WARN(router_log(), "[Router] {} left with {} message(s) unanswered; they go to the agents left", target,
                       unanswered.size());
    for (auto& entry : unanswered) {
        entry.bounced = true;
        hold(std::move(entry));
    }
    flush_held();
}

asio::awaitable<bool> MessageRouter::route(GatewayMessage message) {
    switch (message.type) {
        case MessageType::CHANNEL_MESSAGE:
            co_return co_await route_to_agent(std::move(message));
        case MessageType::TOOL_CALL:
            co_return route_tool_call(message);
        case MessageType::TOOL_RESULT:
            co_return route_tool_result(message);
        case MessageType::AGENT_RESPONSE:
        case MessageType::STREAM_CHUNK:
        case MessageType::STREAM_END:
            co_return co_await route_to_channel(std::move(message));
        default:
            SPDLOG_LOGGER_DEBUG(router_log(), "No routing for message type: {}", to_string(message.type));
            co_return false;
    }
}

std::string MessageRouter::pick_agent(const std::string& session, const GatewayMessage& message, bool steadiest) {
    // Look-up and recording without a suspension in between. Only a live connection gets a conversation:
    // one marked failed is about to be closed and would take the message without answering it.
    auto live = [this](const std::string& agent) {
        auto info = connections_->pool().get_by_source(agent);
        return info && info->is_live();
    };
    if (auto it = session_agents_.find(session); it != session_agents_.end() && live(it->second)) return it->second;
    auto agents = table_.get_targets("agent");
    agents.erase(std::remove_if(agents.begin(), agents.end(), [&](const std::string& a) { return !live(a); }), agents.end());
    std::optional<std::string> picked;
    if (steadiest && !agents.empty()) {
        // A message whose agent left goes to the agent connected longest: in a storm of agents that
        // come and go, the strategy would hand it from one leaving agent to the next.
        auto since = [&](const std::string& a) {
            auto info = connections_->pool().get_by_source(a);
            return info && info->connected_at ? *info->connected_at : std::chrono::system_clock::time_point::max();
        };
        picked = *std::min_element(agents.begin(), agents.end(),
                                   [&](const std::string& a, const std::string& b) { return since(a) < since(b); });
    } else {
        picked = strategies_.at(default_strategy_)->select(agents, message);
    }
    if (!picked) return {};
    session_agents_[session] = *picked;
    SPDLOG_LOGGER_DEBUG(router_log(), "Session routed: {} -> {}", session, *picked);
    return *picked;
}

asio::awaitable<bool> MessageRouter::route_to_agent(GatewayMessage message) {
    const std::string session = message.session_id.empty() ? new_session_id(message.channel_type, message.chat_id.str())
                                                            : message.session_id.str();
    SPDLOG_LOGGER_INFO(router_log(), "[Router] Routing to agent: session_id={}, connection_id={}, chat_id={}", session,
                       message.connection_id.str(), message.chat_id.str());
    GatewayMessage forwarded = std::move(message);
    forwarded.session_id = session;
    if (!forwarded.metadata.is_object()) forwarded.metadata = ordered_json::object();
    forwarded.metadata["original_connection_id"] = forwarded.connection_id.is_null() ? ordered_json(nullptr)
                                                                                       : ordered_json(forwarded.connection_id.str());
    if (in_hand_.size() >= max_in_hand_) {
        SPDLOG_LOGGER_WARN(router_log(), "[Router] {} messages already wait for an answer; the sender of {} is told to send again",
                           in_hand_.size(), session);
        tell_later(std::move(forwarded), kAssistantUnavailableReply);
        co_return false;
    }
    // Answers are matched to messages by id: a repeated one would let one answer stand for two.
    if (forwarded.id.empty() || in_hand_.count(forwarded.id.str())) forwarded.id = new_message_id();
    InHand entry;
    entry.message = std::move(forwarded);
    entry.seq = next_seq_++;
    // Messages already waiting go first.
    if (held_count() > 0) {
        const std::string id = entry.message.id.str();
        hold(std::move(entry));
        flush_held();
        const auto it = in_hand_.find(id);
        co_return it != in_hand_.end() && !it->second.agent.empty();
    }
    co_return hand_over(std::move(entry), /*from_hold=*/false);
}

bool MessageRouter::holds_session(const std::string& agent, const std::string& session) const {
    return std::any_of(in_hand_.begin(), in_hand_.end(), [&](const auto& e) {
        return e.second.agent == agent && !e.second.answer_taken && e.second.message.session_id.str() == session;
    });
}

bool MessageRouter::hand_over(InHand entry, bool from_hold) {
    const std::string session = entry.message.session_id.str();
    // A conversation whose agent's connection failed keeps its order: its newer messages wait until
    // that agent's end hands the older ones over, and go after them.
    if (const auto it = session_agents_.find(session); it != session_agents_.end()) {
        const auto info = connections_->pool().get_by_source(it->second);
        if (info && !info->is_live() && holds_session(it->second, session)) {
            hold(std::move(entry));
            return false;
        }
    }
    const std::string agent = pick_agent(session, entry.message, entry.bounced);
    if (agent.empty()) {
        if (!from_hold) SPDLOG_LOGGER_WARN(router_log(), "No agent available for routing");
        hold(std::move(entry));
        return false;
    }
    // Messages are given out only as fast as the agent reads: a burst past the queue's limit, each
    // message within the platform's, would cut off an agent that reads. An agent whose full queue has
    // not moved for the stall limit does not read: it is cut off, and its end hands its messages on.
    const auto info = connections_->pool().get_by_source(agent);
    const std::size_t frame_bytes = entry.message.content.str().size() + 2048;
    if (info && !info->send_queue.empty() && info->send_queue_bytes + frame_bytes > ConnectionManager::kMaxQueuedBytes / 2) {
        // An agent that reads its queue keeps the messages waiting for it from being given up.
        hold_progress_ = std::max(hold_progress_, info->send_progress);
        if (std::chrono::steady_clock::now() - info->send_progress > send_stall_limit_)
            connections_->fail(info->connection_id, "its queue has not moved for " + std::to_string(send_stall_limit_.count()) +
                                                        " ms; the peer is not reading");
        hold(std::move(entry));
        flush_soon();
        return false;
    }
    entry.held_since = {};
    entry.message.target = agent;
    entry.message.target_type = "agent";
    entry.agent = agent;
    // The limit counts from the first hand-over: a message passed from agent to agent does not start over.
    if (entry.answer_by == std::chrono::steady_clock::time_point{})
        entry.answer_by = std::chrono::steady_clock::now() + (answer_limit_ ? answer_limit_() : std::chrono::minutes(15));
    const std::string id = entry.message.id.str();
    auto& kept = in_hand_[id];
    kept = std::move(entry);
    if (answer_timer_ && answer_timer_->expiry() > kept.answer_by) {
        answer_timer_->cancel();
        answer_timer_.reset();
    }
    arm_answer_timer();
    // A send that fails leaves the message in the agent's hand: the failure closes that connection,
    // and its end hands the message on. A frame too large for any peer is the message's failure, not
    // the connection's: its sender is told at once.
    switch (connections_->offer_to_source(agent, kept.message)) {
        case ConnectionManager::Offer::queued:
            break;
        case ConnectionManager::Offer::too_large: {
            GatewayMessage original = std::move(kept.message);
            in_hand_.erase(id);
            SPDLOG_LOGGER_WARN(router_log(), "[Router] Message {} of {} is too large for a frame; its sender is told", id, session);
            tell_later(std::move(original), kMessageTooLongReply);
            break;
        }
        case ConnectionManager::Offer::not_sent:
            SPDLOG_LOGGER_WARN(router_log(), "[Router] Message {} waits in the hand of {}, whose connection failed", id, agent);
            break;
    }
    return true;
}

void MessageRouter::hold(InHand entry) {
    entry.agent.clear();
    // A message that waits again keeps its first waiting time: the limit counts from then.
    if (entry.held_since == std::chrono::steady_clock::time_point{}) entry.held_since = std::chrono::steady_clock::now();
    const std::string id = entry.message.id.str();
    in_hand_[id] = std::move(entry);
    arm_hold_timer();
}

namespace {

asio::awaitable<void> wait_for_held(std::weak_ptr<MessageRouter> weak, std::shared_ptr<asio::steady_timer> timer,
                                    std::function<void(MessageRouter&)> expire) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (auto router = weak.lock()) expire(*router);
}

void log_router_task(std::exception_ptr error) {
    if (error) SPDLOG_LOGGER_ERROR(router_log(), "Router task error: {}", utils::exception_text(error));
}

}  // namespace

void MessageRouter::arm_hold_timer() {
    if (hold_timer_) return;  // one waiter at a time; it re-arms for what is left
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (const auto& [id, entry] : in_hand_)
        if (entry.agent.empty() && (!oldest || entry.held_since < *oldest)) oldest = entry.held_since;
    if (!oldest) return;
    arm_once(&MessageRouter::hold_timer_, std::max(*oldest, hold_progress_) + hold_limit_, &MessageRouter::expire_held);
}

void MessageRouter::arm_once(std::shared_ptr<asio::steady_timer> MessageRouter::*slot,
                             std::chrono::steady_clock::time_point deadline, void (MessageRouter::*action)()) {
    auto timer = std::make_shared<asio::steady_timer>(executor_, deadline);
    this->*slot = timer;
    asio::co_spawn(executor_,
                   wait_for_held(weak_from_this(), timer,
                                 [timer, slot, action](MessageRouter& router) {
                                     // A timer replaced or dropped meanwhile (the router stopped) does nothing.
                                     if (router.*slot != timer) return;
                                     (router.*slot).reset();
                                     (router.*action)();
                                 }),
                   log_router_task);
}

void MessageRouter::expire_held() {
    const auto now = std::chrono::steady_clock::now();
    // The limit counts from when the message began to wait, or from the hold's last move if later.
    auto expired = take_in_hand([&](const InHand& entry) {
        return entry.agent.empty() && std::max(entry.held_since, hold_progress_) + hold_limit_ <= now;
    });
    for (auto& entry : expired) {
        SPDLOG_LOGGER_WARN(router_log(), "[Router] No agent took message {} of {} within {} ms; its sender is told",
                           entry.message.id.str(), entry.message.session_id.str(), hold_limit_.count());
        tell_later(std::move(entry.message), kAssistantUnavailableReply);
    }
    arm_hold_timer();
}

void MessageRouter::arm_answer_timer() {
    if (answer_timer_) return;  // one waiter at a time; it re-arms for what is left
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const auto& [id, entry] : in_hand_)
        if (!entry.agent.empty() && !entry.answer_taken && (!earliest || entry.answer_by < *earliest)) earliest = entry.answer_by;
    if (!earliest) return;
    arm_once(&MessageRouter::answer_timer_, *earliest, &MessageRouter::expire_answers);
}

void MessageRouter::expire_answers() {
    const auto now = std::chrono::steady_clock::now();
    // An answer whose first part came in time is finished, not cut: its other parts get the send limit
    // once more to come.
    for (auto& [id, entry] : in_hand_) {
        if (entry.agent.empty() || entry.answer_taken || entry.answer_by > now) continue;
        if (entry.parts_delivered > 0 && !entry.extended) {
            entry.extended = true;
            entry.answer_by = now + send_limit_;
            SPDLOG_LOGGER_INFO(router_log(), "[Router] Message {} is being answered in parts; its other parts get {} ms more", id,
                               send_limit_.count());
        }
    }
    auto expired = take_in_hand(
        [&](const InHand& entry) { return !entry.agent.empty() && !entry.answer_taken && entry.answer_by <= now; });
    for (auto& entry : expired) {
        const std::string id = entry.message.id.str();
        SPDLOG_LOGGER_WARN(router_log(), "[Router] {} did not answer message {} of {} in time; its sender is told", entry.agent, id,
                           entry.message.session_id.str());
        // The agent does not run it if it has not yet; an answer that still comes is dropped.
        GatewayMessage released;
        released.type = MessageType::EVENT;
        released.source = "gateway";
        released.target = entry.agent;
        released.target_type = "agent";
        released.correlation_id = id;
        released.session_id = entry.message.session_id;
        released.metadata = ordered_json{{"event", "message_released"}};
        connections_->send_to_source(entry.agent, released);
        tell_later(std::move(entry.message), kAnswerTimedOutReply);
    }
    arm_answer_timer();
}

void MessageRouter::tell_later(GatewayMessage original, std::string text) {
    // In its conversation's turn, behind the answers already waiting there.
    queue_send(Outgoing{notice_for(original, std::move(text)), {}});
}

GatewayMessage MessageRouter::notice_for(const GatewayMessage& original, std::string text) const {
    std::string origin = meta_text(original.metadata, "original_connection_id");
    if (origin.empty()) origin = original.connection_id.str();
    std::string sender = original.sender_id.empty() ? meta_text(original.metadata, "sender_id") : original.sender_id.str();
    GatewayMessage notice;
    notice.type = MessageType::AGENT_RESPONSE;
    notice.source = "gateway";
    notice.channel_type = original.channel_type;
    notice.channel_account = original.channel_account;
    notice.chat_id = original.chat_id;
    notice.sender_id = sender;
    notice.session_id = original.session_id;
    notice.correlation_id = original.id;
    notice.content = std::move(text);
    notice.metadata = {{"original_connection_id", origin}, {"sender_id", sender}, {"chat_type", meta_text(original.metadata, "chat_type")}};
    // A peer that sent the message over the worker endpoint is answered on its own connection.
    if (origin.rfind("ws:", 0) == 0) notice.connection_id = origin;
    return notice;
}

asio::awaitable<bool> MessageRouter::tell_sender(GatewayMessage original, std::string text) {
    auto self = shared_from_this();  // the router outlives the send
    co_return co_await route_to_channel(notice_for(original, std::move(text)));
}

asio::awaitable<void> MessageRouter::tell_unanswered(std::string text, std::chrono::milliseconds limit) {
    co_await finish_sends(std::move(text), std::chrono::steady_clock::now() + limit);
}

// ---- sending answers and notices ---------------------------------------------------------------------

// A send's deadline, which a quit may bring forward while the send is under way.
struct MessageRouter::SendDeadline {
    SendDeadline(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at) : timer(ex, at) {}
    asio::steady_timer timer;
    bool passed() const { return std::chrono::steady_clock::now() >= timer.expiry(); }
    void cut_to(std::chrono::steady_clock::time_point at) {
        if (at < timer.expiry()) timer.expires_at(at);  // a wait under way wakes and waits for the new time
    }
};

namespace {

// Ends when the deadline passes, or when it is cancelled (the send it races ended first).
asio::awaitable<void> until_passed(std::shared_ptr<MessageRouter::SendDeadline> deadline) {
    for (;;) {
        boost::system::error_code ec;
        co_await deadline->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (deadline->passed()) co_return;
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

}  // namespace

std::shared_ptr<MessageRouter::SendDeadline> MessageRouter::make_deadline(std::chrono::steady_clock::time_point at) {
    if (quit_by_ && *quit_by_ < at) at = *quit_by_;
    return std::make_shared<SendDeadline>(executor_, at);
}

std::size_t MessageRouter::sends_waiting() const {
    std::size_t n = sending_.size();
    for (const auto& [key, queue] : send_queues_) n += queue.size();
    return n;
}

void MessageRouter::queue_answer(GatewayMessage answer) {
    Outgoing out;
    out.answers = answer.correlation_id.str();
    if (auto it = in_hand_.find(out.answers); it != in_hand_.end()) ++it->second.sends_owed;
    else out.answers.clear();
    out.frame = std::move(answer);
    queue_send(std::move(out));
}

void MessageRouter::queue_send(Outgoing outgoing, bool first) {
    // Every try of the frame carries this one identity, so that a platform that took a try whose
    // response was lost can drop the next.
    if (outgoing.send_id.empty()) outgoing.send_id = utils::uuid4();
    const std::string key = send_key(outgoing.frame);
    auto& queue = send_queues_[key];
    const bool idle = queue.empty() && !sending_.count(key);
    if (first) queue.push_front(std::move(outgoing));
    else queue.push_back(std::move(outgoing));
    if (idle) send_turns_.push_back(key);
    pump_sends();
}

// A send's hold on one of the sending slots. The slots bound the sends that work the platform at
// once; a send that waits (out a back-off, or on a platform that does not answer) gives its slot up.
struct MessageRouter::SlotHold {
    bool held = false;
    bool stalled = false;  // counted among the slow sends instead
};

struct MessageRouter::SlotWaiter {
    explicit SlotWaiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
};

void MessageRouter::pump_sends() {
    while (slots_taken_ < kSendsAtOnce) {
        // A send coming back from a pause goes before conversations that have not begun.
        if (!slot_waiters_.empty()) {
            auto waiter = std::move(slot_waiters_.front());
            slot_waiters_.pop_front();
            waiter->granted = true;
            ++slots_taken_;
            waiter->timer.cancel();
            continue;
        }
        if (send_turns_.empty()) break;
        std::string key = std::move(send_turns_.front());
        send_turns_.pop_front();
        ++slots_taken_;
        sending_[key] = nullptr;
        asio::co_spawn(executor_, send_next(std::move(key)), log_router_task);
    }
}

void MessageRouter::release_slot(SlotHold& hold) {
    if (hold.stalled) {
        hold.stalled = false;
        --slow_sends_;
    }
    if (!hold.held) return;
    hold.held = false;
    --slots_taken_;
    pump_sends();
}

asio::awaitable<bool> MessageRouter::take_slot(SlotHold& hold, std::shared_ptr<SendDeadline> deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (hold.held) co_return true;
    if (slots_taken_ < kSendsAtOnce && slot_waiters_.empty()) {
        ++slots_taken_;
        hold.held = true;
        co_return true;
    }
    auto waiter = std::make_shared<SlotWaiter>(executor_);
    slot_waiters_.push_back(waiter);
    co_await (waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable)) || until_passed(deadline));
    if (waiter->granted) {
        hold.held = true;
        co_return true;
    }
    slot_waiters_.erase(std::remove(slot_waiters_.begin(), slot_waiters_.end(), waiter), slot_waiters_.end());
    co_return false;
}

asio::awaitable<void> MessageRouter::send_next(std::string key) {
    auto self = shared_from_this();
    auto hold = std::make_shared<SlotHold>();
    hold->held = true;  // pump_sends took it for this send
    try {
        co_await send_one(key, hold);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(router_log(), "[Router] A send to {} ended in error: {}", key, e.what());
    }
    // Whatever became of the send, its conversation and its slot are free again.
    release_slot(*hold);
    sending_.erase(key);
    if (auto queue = send_queues_.find(key); queue != send_queues_.end()) {
        if (queue->second.empty()) send_queues_.erase(queue);
        else send_turns_.push_back(key);  // the next frame of this conversation waits its turn behind the others
    }
    if (sending_.empty() && send_queues_.empty() && sends_idle_) sends_idle_->cancel();
    pump_sends();
}

asio::awaitable<void> MessageRouter::send_one(const std::string& key, std::shared_ptr<SlotHold> hold) {
    std::optional<Outgoing> out;
    if (auto queue = send_queues_.find(key); queue != send_queues_.end() && !queue->second.empty()) {
        out = std::move(queue->second.front());
        queue->second.pop_front();
    }
    // The later parts of an answer whose message has failed (or was finished at quit) are not sent.
    if (out && !out->answers.empty() && !in_hand_.count(out->answers)) out.reset();
    if (!out) co_return;
    auto deadline = make_deadline(std::chrono::steady_clock::now() + (out->limit ? std::min(*out->limit, send_limit_) : send_limit_));
    sending_[key] = deadline;
    std::function<void()> on_sent;
    if (!out->answers.empty()) on_sent = [this, id = out->answers] { answer_part_sent(id); };
    auto failure = co_await send_with_retry(out->frame, out->send_id, out->answers, deadline, hold, std::move(on_sent));
    if (!failure) {
        if (out->owed) forget_owed_notice(key);
        // The platform answers again: the notices owed to its other senders can go.
        resend_owed_notices(meta_text(out->frame.metadata, "original_connection_id"));
        co_return;
    }
    if (!out->answers.empty()) {
        co_await answer_failed(out->answers, std::move(*failure), key);
    } else if (out->owed && !failure->may_have_arrived) {
        SPDLOG_LOGGER_WARN(router_log(), "[Router] The notice to chat {} that its answer was not sent could not go ({}); it is kept until it can",
                           out->frame.chat_id.str(), failure->why);
        keep_owed_notice(key, std::move(*out));
    } else if (out->owed) {
        // It may have arrived: not sent again.
        SPDLOG_LOGGER_WARN(router_log(), "[Router] Whether the notice to chat {} arrived is not known: {}", out->frame.chat_id.str(),
                           failure->why);
        forget_owed_notice(key);
    } else {
        SPDLOG_LOGGER_WARN(router_log(), "[Router] Notice to chat {} not sent: {}", out->frame.chat_id.str(), failure->why);
    }
}

MessageRouter::Unsent MessageRouter::answer_outcome(const InHand& entry, const std::string& why, const std::string& not_sent) {
    // The frame that failed ends the answer: the frames queued behind it, and any the agent has yet to
    // send, are dropped. Those surely never reach the chat, so an answer missing them is not delivered
    // (the sender is told) even when the failed frame itself may have arrived.
    const std::size_t failed = entry.may_have_arrived || entry.in_flight ? 1 : 0;
    const bool parts_dropped = entry.sends_owed > failed || !entry.answer_taken;
    if (failed && !parts_dropped) return {entry.message, "delivery unknown: " + why, true};
    if (failed) return {entry.message, "answer not sent whole: " + why + "; its later parts were not sent", false};
    return {entry.message, not_sent + why, false};
}

void MessageRouter::answer_part_sent(const std::string& id) {
    auto it = in_hand_.find(id);
    if (it == in_hand_.end()) return;  // finished otherwise meanwhile
    if (it->second.sends_owed > 0) --it->second.sends_owed;
    if (it->second.answer_taken && it->second.sends_owed == 0) in_hand_.erase(it);
}

asio::awaitable<void> MessageRouter::answer_failed(std::string id, SendOutcome failure, std::string key) {
    auto it = in_hand_.find(id);
    if (it == in_hand_.end()) co_return;  // finished otherwise meanwhile (sent as its limit passed, or kept at quit)
    it->second.may_have_arrived = failure.may_have_arrived;  // of the frame that failed
    it->second.in_flight = false;
    // At quit what is not sent by the deadline is kept with the rest, in one go.
    if (quit_by_ && std::chrono::steady_clock::now() >= *quit_by_) co_return;
    InHand entry = std::move(it->second);
    in_hand_.erase(it);
    std::vector<Unsent> unsent = {answer_outcome(entry, failure.why, "answer not sent: ")};
    const bool unknown = unsent.front().may_have_arrived;
    if (unknown) {
        // The platform may hold it: its sender is not told it was not sent.
        SPDLOG_LOGGER_WARN(router_log(), "[Router] Whether the answer to message {} of {} arrived is not known ({}); it is kept as such",
                           id, entry.message.session_id.str(), failure.why);
    } else {
        SPDLOG_LOGGER_WARN(router_log(), "[Router] The answer to message {} of {} was not sent ({}); it is kept as unanswered and its sender is told",
                           id, entry.message.session_id.str(), unsent.front().reason);
    }
    // Kept first: a quit while the sender is being told loses nothing.
    co_await store_unsent(std::move(unsent));
    if (unknown) co_return;
    // First in its conversation, and like any frame cut by a quit.
    Outgoing notice{notice_for(entry.message, kAnswerNotSentReply), {}};
    notice.limit = kNoticeSendLimit;
    notice.owed = true;
    if (send_key(notice.frame) != key) SPDLOG_LOGGER_DEBUG(router_log(), "[Router] Notice for {} goes to {}", id, send_key(notice.frame));
    queue_send(std::move(notice), /*first=*/true);
}

// ---- notices owed ------------------------------------------------------------------------------------

void MessageRouter::keep_owed_notice(const std::string& key, Outgoing notice) {
    const auto now = std::chrono::system_clock::now();
    auto& owed = owed_notices_[key];
    // One per conversation, however many of its answers failed; it counts from the first.
    if (owed.since == std::chrono::system_clock::time_point{}) owed.since = now;
    // Its next tries keep its identity: a platform that took a try it answered with an error (a 5xx
    // after the send) drops the repeat.
    const std::string kept_id = !owed.notice.send_id.empty() ? owed.notice.send_id : notice.send_id;
    owed.notice = std::move(notice);
    owed.notice.send_id = kept_id;
    owed.queued = false;
    save_owed_notices();
    arm_owed_timer();
}

void MessageRouter::forget_owed_notice(const std::string& key) {
    if (owed_notices_.erase(key)) save_owed_notices();
}

void MessageRouter::resend_owed_notices(const std::string& origin) {
    if (owed_notices_.empty() || quit_by_) return;
    const auto now = std::chrono::system_clock::now();
    bool changed = false;
    for (auto it = owed_notices_.begin(); it != owed_notices_.end();) {
        auto& owed = it->second;
        if (now - owed.since > kOwedNoticeKept) {
            SPDLOG_LOGGER_WARN(router_log(), "[Router] The notice owed to chat {} is given up: a day has passed",
                               owed.notice.frame.chat_id.str());
            it = owed_notices_.erase(it);
            changed = true;
            continue;
        }
        if (!owed.queued && (origin.empty() || meta_text(owed.notice.frame.metadata, "original_connection_id") == origin)) {
            owed.queued = true;
            queue_send(owed.notice);
        }
        ++it;
    }
    if (changed) save_owed_notices();
}

void MessageRouter::arm_owed_timer() {
    if (owed_timer_ || owed_notices_.empty() || quit_by_) return;
    arm_once(&MessageRouter::owed_timer_, std::chrono::steady_clock::now() + owed_retry_, &MessageRouter::retry_owed_notices);
}

void MessageRouter::retry_owed_notices() {
    resend_owed_notices({});
    arm_owed_timer();
}

std::vector<ordered_json> MessageRouter::owed_notices() const {
    std::vector<ordered_json> out;
    for (const auto& [key, owed] : owed_notices_) {
        out.push_back(ordered_json{{"frame", ordered_json::parse(owed.notice.frame.to_json())},
                                   {"since_ms", std::chrono::duration_cast<std::chrono::milliseconds>(owed.since.time_since_epoch()).count()},
                                   {"send_id", owed.notice.send_id}});
    }
    return out;
}

void MessageRouter::set_owed_notice_store(OwedNoticeStore store) { owed_store_ = std::move(store); }

void MessageRouter::restore_owed_notices(const std::vector<ordered_json>& kept) {
    const auto now = std::chrono::system_clock::now();
    for (const auto& item : kept) {
        try {
            if (!item.is_object() || !item.contains("frame") || !item.contains("since_ms")) continue;
            const std::chrono::system_clock::time_point since{std::chrono::milliseconds(item["since_ms"].get<std::int64_t>())};
            if (now - since > kOwedNoticeKept || since > now + std::chrono::minutes(5)) continue;
            Outgoing notice{GatewayMessage::from_json(item["frame"].dump()), {}};
            notice.limit = kNoticeSendLimit;
            notice.owed = true;
            if (const auto id = item.find("send_id"); id != item.end() && id->is_string()) notice.send_id = id->get<std::string>();
            const std::string key = send_key(notice.frame);
            auto& owed = owed_notices_[key];
            owed.since = since;
            owed.notice = std::move(notice);
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_WARN(router_log(), "[Router] A kept notice could not be read: {}", e.what());
        }
    }
    if (owed_notices_.empty()) return;
    SPDLOG_LOGGER_INFO(router_log(), "[Router] {} notice(s) owed from before are sent when their platform answers", owed_notices_.size());
    resend_owed_notices({});
    arm_owed_timer();
}

void MessageRouter::save_owed_notices() {
    if (!owed_store_) return;
    try {
        owed_store_(owed_notices());
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(router_log(), "[Router] The notices owed could not be kept: {}", e.what());
    }
}

std::set<std::string> MessageRouter::unreachable_accounts() const {
    std::set<std::string> out;
    for (const auto& [key, owed] : owed_notices_) {
        std::string origin = meta_text(owed.notice.frame.metadata, "original_connection_id");
        if (origin.rfind("channel:", 0) == 0) origin = origin.substr(8);
        out.insert(origin);
    }
    return out;
}

// ---- one frame, tried until it goes -------------------------------------------------------------------

asio::awaitable<std::optional<MessageRouter::SendOutcome>> MessageRouter::send_with_retry(
    GatewayMessage frame, std::string send_id, std::string answers, std::shared_ptr<SendDeadline> deadline,
    std::shared_ptr<SlotHold> hold, std::function<void()> on_sent) {
    using namespace asio::experimental::awaitable_operators;
    std::string last;
    bool unknown = false;  // a try may have reached the platform
    // Why the deadline passed: the send limit, or the quit.
    const auto ended = [&](std::string why) {
        if (quit_by_ && deadline->timer.expiry() >= *quit_by_) why = "the program quit before the send was done" + (last.empty() ? "" : ": " + last);
        return SendOutcome{std::move(why), unknown};
    };
    // What the message in hand knows of this frame: a try under way, and whether one may have arrived.
    // Each frame starts afresh: an earlier frame's lost reply says nothing of this one.
    const auto mark = [&](bool in_flight) {
        if (answers.empty()) return;
        if (auto it = in_hand_.find(answers); it != in_hand_.end()) {
            it->second.in_flight = in_flight;
            it->second.may_have_arrived = unknown;
        }
    };
    if (!frame.metadata.is_object()) frame.metadata = ordered_json::object();
    frame.metadata["send_id"] = send_id;
    for (int attempt = 0;; ++attempt) {
        if (!co_await take_slot(*hold, deadline)) co_return ended("still failing when the send limit passed: " + last);
        auto failure = std::make_shared<SendFailure>();
        failure->on_sent = on_sent;
        // A try that the platform leaves unanswered gives its slot up after a while: it does not work
        // the platform, and the other chats' sends go on meanwhile.
        auto stall = std::make_shared<asio::steady_timer>(executor_, kSlowSend);
        stall->async_wait([weak = weak_from_this(), hold, stall](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || !hold->held || self->slow_sends_ >= kSlowSendsAtOnce) return;
            ++self->slow_sends_;
            hold->stalled = true;
            hold->held = false;
            --self->slots_taken_;
            self->pump_sends();
        });
        mark(true);
        auto sent = co_await (route_to_channel(frame, failure) || until_passed(deadline));
        stall->cancel();
        if (hold->stalled) {
            hold->stalled = false;
            --slow_sends_;
        }
        if (sent.index() == 1) {
            // Cut while under way: the request may be out.
            unknown = true;
            mark(false);
            if (last.empty()) co_return ended("no answer from the platform within the send limit");
            co_return ended("still failing when the send limit passed: " + last);
        }
        if (std::get<0>(sent)) {
            unknown = false;  // this try was taken: the frame is delivered, whatever its earlier tries left open
            mark(false);
            if (failure->on_sent) failure->on_sent();  // sent another way than through an adapter
            co_return std::nullopt;
        }
        last = failure->text.empty() ? std::string("no way to the chat") : failure->text;
        if (failure->may_have_arrived) unknown = true;
        mark(false);
        if (!failure->passing) co_return SendOutcome{"refused: " + last, unknown};
        // Without an identity of its own, a send that may be on the platform is not sent again: the
        // chat would get it twice.
        if (failure->may_have_arrived && !failure->identity)
            co_return SendOutcome{"no word whether the platform took it: " + last, true};
        const auto pause = send_backoff_ ? send_backoff_(attempt) : std::chrono::milliseconds(500);
        if (std::chrono::steady_clock::now() + pause >= deadline->timer.expiry())
            co_return ended("still failing when the send limit passed: " + last);
        SPDLOG_LOGGER_WARN(router_log(), "[Router] Send to chat {} failed ({}); trying again in {} ms", frame.chat_id.str(), last,
                           pause.count());
        // The pause holds no slot.
        release_slot(*hold);
        asio::steady_timer pause_timer(executor_, pause);
        auto paused = co_await (pause_timer.async_wait(asio::as_tuple(asio::use_awaitable)) || until_passed(deadline));
        if (paused.index() == 1) co_return ended("still failing when the send limit passed: " + last);
    }
}

asio::awaitable<void> MessageRouter::store_unsent(std::vector<Unsent> unsent) {
    if (unsent.empty()) co_return;
    if (!unsent_store_) {
        for (const auto& u : unsent)
            SPDLOG_LOGGER_WARN(router_log(), "[Router] Message {} of {} was not answered ({}); nothing keeps it", u.message.id.str(),
                               u.message.session_id.str(), u.reason);
        co_return;
    }
    const std::size_t count = unsent.size();
    try {
        co_await unsent_store_(std::move(unsent));
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(router_log(), "[Router] Cannot keep {} unsent message(s): {}", count, e.what());
    }
}

asio::awaitable<std::size_t> MessageRouter::finish_sends(std::string text, std::chrono::steady_clock::time_point deadline) {
    auto self = shared_from_this();
    // Messages not answered: their senders are told, behind the answers waiting in their conversation.
    auto left = take_in_hand([](const InHand& entry) { return !entry.answer_taken; });
    hold_timer_.reset();
    flush_timer_.reset();
    answer_timer_.reset();
    owed_timer_.reset();
    if (!left.empty())
        SPDLOG_LOGGER_WARN(router_log(), "[Router] {} message(s) were not answered; their senders are told", left.size());
    for (auto& entry : left) queue_send(Outgoing{notice_for(entry.message, text), {}});
    quit_by_ = quit_by_ ? std::min(*quit_by_, deadline) : deadline;
    for (auto& [key, under_way] : sending_)
        if (under_way) under_way->cut_to(*quit_by_);
    if (!send_queues_.empty() || !sending_.empty()) {
        SPDLOG_LOGGER_INFO(router_log(), "[Router] {} answer(s) and notice(s) still to send before the quit", sends_waiting());
        auto idle = std::make_shared<asio::steady_timer>(executor_, *quit_by_);
        sends_idle_ = idle;
        boost::system::error_code ec;
        co_await idle->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (sends_idle_ == idle) sends_idle_.reset();
    }
    // Past the deadline nothing more goes out; what is still owed is kept.
    const std::size_t not_sent = sends_waiting();
    // Notices owed and not yet sent stay owed for the next start.
    for (auto& [key, queue] : send_queues_)
        for (auto& out : queue)
            if (out.owed && !owed_notices_.count(send_key(out.frame))) {
                auto& owed = owed_notices_[send_key(out.frame)];
                owed.since = std::chrono::system_clock::now();
                owed.notice = out;
            }
    send_queues_.clear();
    send_turns_.clear();
    std::vector<Unsent> unsent;
    for (auto& entry : take_in_hand([](const InHand& entry) { return entry.answer_taken; })) {
        // A send under way when the quit cut it may have reached the platform.
        const bool under_way = entry.may_have_arrived || entry.in_flight;
        unsent.push_back(answer_outcome(entry, under_way ? "the program quit while its answer was being sent"
                                                         : "the program quit before its answer was sent",
                                      ""));
        if (unsent.back().may_have_arrived) continue;
        // Its sender is owed the notice, sent at the next start: whether it waited its turn, a back-off or
        // a reply, nothing of the answer went (or not all of it).
        Outgoing notice{notice_for(entry.message, kAnswerNotSentReply), {}};
        notice.limit = kNoticeSendLimit;
        notice.owed = true;
        notice.send_id = utils::uuid4();
        const std::string key = send_key(notice.frame);
        if (!owed_notices_.count(key)) {
            auto& owed = owed_notices_[key];
            owed.since = std::chrono::system_clock::now();
            owed.notice = std::move(notice);
        }
    }
    save_owed_notices();
    if (not_sent > 0)
        SPDLOG_LOGGER_WARN(router_log(), "[Router] {} frame(s) not sent before the quit; {} message(s) kept as unanswered", not_sent,
                           unsent.size());
    const std::size_t count = unsent.size();
    co_await store_unsent(std::move(unsent));
    co_return count;
}

void MessageRouter::agent_ready(const std::string& agent_id) {
    if (held_count() == 0) return;
    SPDLOG_LOGGER_INFO(router_log(), "[Router] Agent {} is ready: {} held message(s) go out", agent_id, held_count());
    flush_held();
}

std::size_t MessageRouter::held_count() const {
    return static_cast<std::size_t>(
        std::count_if(in_hand_.begin(), in_hand_.end(), [](const auto& e) { return e.second.agent.empty(); }));
}

void MessageRouter::flush_held() {
    std::vector<std::pair<std::uint64_t, std::string>> order;
    for (const auto& [id, entry] : in_hand_)
        if (entry.agent.empty()) order.emplace_back(entry.seq, id);
    std::sort(order.begin(), order.end());
    for (const auto& [seq, id] : order) {
        auto it = in_hand_.find(id);
        if (it == in_hand_.end() || !it->second.agent.empty()) continue;
        InHand entry = std::move(it->second);
        in_hand_.erase(it);
        // The first that cannot go keeps everything after it waiting, so no conversation is reordered.
        if (!hand_over(std::move(entry), /*from_hold=*/true)) break;
        hold_progress_ = std::chrono::steady_clock::now();
    }
    arm_hold_timer();
}

void MessageRouter::flush_soon() {
    if (flush_timer_) return;
    arm_once(&MessageRouter::flush_timer_, std::chrono::steady_clock::now() + std::chrono::milliseconds(20),
             &MessageRouter::flush_held);
}

MessageRouter::AnswerCheck MessageRouter::check_answer(const std::string& source, const std::string& source_type,
                                                       GatewayMessage& message) {
    if (source_type != "agent") {
        SPDLOG_LOGGER_WARN(router_log(), "[Router] {} from {} ({}) refused: only an agent answers a conversation",
                           to_string(message.type), source, source_type);
        return AnswerCheck::refuse_peer;
    }
    const std::string id = message.correlation_id.str();
    auto it = id.empty() ? in_hand_.end() : in_hand_.find(id);
    if (it == in_hand_.end() || it->second.agent != source || it->second.answer_taken) {
        SPDLOG_LOGGER_WARN(router_log(), "[Router] {} from {} dropped: message '{}' is not in its hand", to_string(message.type),
                           source, id);
        return AnswerCheck::drop;
    }
    // Where the answer goes is the message's business, not the answer's.
    const GatewayMessage& original = it->second.message;
    const std::string origin = meta_text(original.metadata, "original_connection_id");
    const std::string sender = original.sender_id.empty() ? meta_text(original.metadata, "sender_id") : original.sender_id.str();
    message.channel_type = original.channel_type;
    message.channel_account = original.channel_account;
    message.chat_id = original.chat_id;
    message.sender_id = sender;
    message.session_id = original.session_id;
    message.connection_id = origin.rfind("ws:", 0) == 0 ? NullableText(origin) : NullableText();
    if (!message.metadata.is_object()) message.metadata = ordered_json::object();
    message.metadata["original_connection_id"] = origin;
    message.metadata["sender_id"] = sender;
    message.metadata["chat_type"] = meta_text(original.metadata, "chat_type");
    bool last = message.type != MessageType::STREAM_CHUNK;
    if (message.type == MessageType::AGENT_RESPONSE) {
        const auto part = message.metadata.value("part", ordered_json());
        const auto parts = message.metadata.value("parts", ordered_json());
        if (part.is_number_integer() && parts.is_number_integer()) {
            // An agent that lost its connection halfway sends the whole answer again: the parts the
            // chat has are not sent twice.
            if (part.get<std::int64_t>() <= it->second.parts_delivered) {
                SPDLOG_LOGGER_DEBUG(router_log(), "[Router] Part {} of the answer to '{}' was sent already", part.dump(), id);
                return AnswerCheck::drop;
            }
            it->second.parts_delivered = part.get<std::int64_t>();
            if (part.get<std::int64_t>() < parts.get<std::int64_t>()) last = false;
        }
    }
    // The message stays until its answer is sent (queue_answer, answer_part_sent).
    if (last) it->second.answer_taken = true;
    return AnswerCheck::deliver;
}

asio::awaitable<bool> MessageRouter::send_via_account(std::string account_id, const GatewayMessage& message,
                                                     std::shared_ptr<SendFailure> failure_out) {
    SPDLOG_LOGGER_INFO(router_log(), "[Router] Routing to channel adapter: account_id={}", account_id);
    auto gateway = get_gateway();
    auto account = gateway ? gateway->account_manager().getAccount(account_id) : nullptr;
    if (!account || !account->adapter) {
        SPDLOG_LOGGER_WARN(router_log(), "[Router] Account not found: {}", account_id);
        // An account being restarted (a channel refresh) comes back.
        if (failure_out) {
            failure_out->text = "account " + account_id + " is not running";
            failure_out->passing = true;
        }
        co_return false;
    }
    if (message.chat_id.empty()) {
        SPDLOG_LOGGER_WARN(router_log(), "[Router] No chat_id in message");
        if (failure_out) {
            failure_out->text = "no chat_id";
            failure_out->passing = false;
        }
        co_return false;
    }
    std::string sender = message.sender_id.empty() ? meta_text(message.metadata, "sender_id") : message.sender_id.str();
    ordered_json options = {{"sender_id", sender}, {"chat_type", meta_text(message.metadata, "chat_type")}};
    if (const std::string id = meta_text(message.metadata, "send_id"); !id.empty()) options["send_id"] = id;
    if (failure_out) failure_out->identity = account->adapter->sends_carry_identity();
    const std::string msg_type = message.msg_type.empty() ? std::string("text") : message.msg_type.str();
    std::string failure;
    bool passing = false;
    bool arrived = false;
    try {
        auto adapter = account->adapter;  // stays alive even if the account stops meanwhile
        const std::string sent = co_await adapter->send_message(message.chat_id.str(), message.content.str(), msg_type, options);
        if (failure_out && failure_out->on_sent) std::exchange(failure_out->on_sent, nullptr)();
        SPDLOG_LOGGER_INFO(router_log(), "[Router] Sent message via adapter: {}", sent);
        co_return true;
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            // Given up from here (its send limit, or the quit's deadline, passed).
            SPDLOG_LOGGER_WARN(router_log(), "[Router] Send to channel adapter cut off: {}", e.what());
            if (failure_out) {
                failure_out->text = "cut off";
                failure_out->passing = false;
                failure_out->may_have_arrived = true;
            }
            co_return false;
        }
        failure = e.what();
        passing = is_passing_send_error(e);
        arrived = may_have_arrived(e);
    } catch (const std::exception& e) {
        failure = e.what();
        passing = is_passing_send_error(e);
        arrived = may_have_arrived(e);
    }
    SPDLOG_LOGGER_ERROR(router_log(), "[Router] Error sending to channel adapter: {}", failure);
    if (failure_out) {
        failure_out->text = failure;
        failure_out->passing = passing;
        failure_out->may_have_arrived = arrived;
    }
    co_return false;
}

asio::awaitable<bool> MessageRouter::route_to_channel(GatewayMessage message, std::shared_ptr<SendFailure> failure) {
    std::string session = message.session_id.str();
    SPDLOG_LOGGER_INFO(router_log(), "[Router] Routing to channel: session_id={}, message_type={}", session, to_string(message.type));
    if (session.empty()) {
        session = meta_text(message.metadata, "session_id");
        SPDLOG_LOGGER_WARN(router_log(), "[Router] No session_id in message, trying metadata: {}",
                           meta_has(message.metadata, "session_id") ? session : std::string("None"));
    }
    const std::string original = meta_text(message.metadata, "original_connection_id");
    if (!original.empty()) {
        SPDLOG_LOGGER_INFO(router_log(), "[Router] Using original_connection_id: {}", original);
        if (original.rfind("channel:", 0) == 0) {
            if (co_await send_via_account(original.substr(8), message, failure)) co_return true;
        }
    }
    if (!session.empty()) {
        if (auto bound = connections_->get_connection_for_session(session)) {
            SPDLOG_LOGGER_INFO(router_log(), "[Router] Found connection {} for session {}", *bound, session);
            if (bound->rfind("channel:", 0) == 0) {
                if (co_await send_via_account(bound->substr(8), message, failure)) co_return true;
            } else {
                GatewayMessage copy;
                copy.id = message.id;
                copy.type = message.type;
                copy.timestamp = message.timestamp;
                copy.source = message.source;
                copy.source_type = message.source_type;
                copy.channel_type = message.channel_type;
                copy.channel_account = message.channel_account;
                copy.chat_id = message.chat_id;
                copy.content = message.content;
                copy.msg_type = message.msg_type;
                copy.correlation_id = message.correlation_id;
                copy.metadata = message.metadata;
                copy.connection_id = *bound;
                copy.session_id = session;
                SPDLOG_LOGGER_INFO(router_log(), "[Router] Sending to WebSocket connection {}", *bound);
                co_return connections_->send(*bound, copy);
            }
        } else {
            SPDLOG_LOGGER_WARN(router_log(), "[Router] No connection found for session {}", session);
        }
    }
    if (!message.connection_id.empty()) {
        SPDLOG_LOGGER_INFO(router_log(), "[Router] Trying direct send via connection_id: {}", message.connection_id.str());
        co_return connections_->send(message.connection_id.str(), message);
    }
    SPDLOG_LOGGER_WARN(router_log(), "Cannot route to channel: no connection found");
    co_return false;
}

bool MessageRouter::route_tool_call(const GatewayMessage& message) {
    const std::string tool = meta_text(message.metadata, "tool_name");
    if (tool.empty()) {
        SPDLOG_LOGGER_WARN(router_log(), "Tool call without tool_name");
        return false;
    }
    auto candidates = table_.get_targets_by_capability(tool);
    if (candidates.empty()) candidates = table_.get_targets("tool");
    if (candidates.empty()) {
        SPDLOG_LOGGER_WARN(router_log(), "No tool worker available for: {}", tool);
        return false;
    }
    const auto worker = *strategies_.at("hash")->select(candidates, message);
    GatewayMessage forwarded;
    forwarded.id = message.id;
    forwarded.type = message.type;
    forwarded.timestamp = message.timestamp;
    forwarded.source = message.source;
    forwarded.source_type = message.source_type;
    forwarded.channel_type = message.channel_type;
    forwarded.session_id = message.session_id;
    forwarded.correlation_id = message.correlation_id;
    forwarded.content = message.content;
    forwarded.target = worker;
    forwarded.target_type = "tool";
    forwarded.metadata = message.metadata.is_object() ? message.metadata : ordered_json::object();
    forwarded.metadata["original_source"] = message.source.str();
    return connections_->send_to_source(worker, forwarded);
}

bool MessageRouter::route_tool_result(const GatewayMessage& message) {
    if (auto it = pending_.find(message.correlation_id.str()); !message.correlation_id.empty() && it != pending_.end()) {
        auto call = it->second;
        pending_.erase(it);
        if (!call->ended) {
            call->result = message;
            call->ended = true;
            call->timer.cancel();
        }
        return true;
    }
    const std::string original = meta_text(message.metadata, "original_source");
    if (!original.empty()) return connections_->send_to_source(original, message);
    if (auto it = session_agents_.find(message.session_id.str()); it != session_agents_.end())
        return connections_->send_to_source(it->second, message);
    SPDLOG_LOGGER_WARN(router_log(), "Cannot route tool result: no target found");
    return false;
}

asio::awaitable<std::optional<GatewayMessage>> MessageRouter::call_tool(std::string tool_name, ordered_json arguments,
                                                                       std::string session_id, std::int64_t timeout_ms) {
    const std::string correlation = new_message_id();
    GatewayMessage call;
    call.type = MessageType::TOOL_CALL;
    call.source = "router";
    call.source_type = "router";
    call.session_id = session_id;
    call.correlation_id = correlation;
    call.metadata = {{"tool_name", tool_name}, {"arguments", std::move(arguments)}};
    auto pending = std::make_shared<PendingCall>(executor_);
    pending->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    pending_[correlation] = pending;
    if (!route_tool_call(call)) {
        pending_.erase(correlation);
        co_return std::nullopt;
    }
    boost::system::error_code ec;
    co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (pending->result) co_return pending->result;
    pending->ended = true;
    pending_.erase(correlation);
    SPDLOG_LOGGER_WARN(router_log(), "Tool call timeout: {}", tool_name);
    co_return std::nullopt;
}

std::optional<std::string> MessageRouter::get_session_target(const std::string& session_id) const {
    auto it = session_agents_.find(session_id);
    if (it == session_agents_.end()) return std::nullopt;
    return it->second;
}

ordered_json MessageRouter::get_routing_stats() const {
    return ordered_json{{"agents", table_.get_targets("agent").size()},
                        {"tools", table_.get_targets("tool").size()},
                        {"sessions", session_agents_.size()},
                        {"pending_calls", pending_.size()}};
}

void MessageRouter::set_strategy(const std::string& name) {
    if (strategies_.count(name)) default_strategy_ = name;
}

void MessageRouter::on_route(RouteCallback callback) {
    route_callbacks_.push_back(std::move(callback));
}

}  // namespace tovalin::im
