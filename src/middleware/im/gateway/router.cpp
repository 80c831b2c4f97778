#include "middleware/im/gateway/router.h"

#include <algorithm>
#include <exception>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "middleware/im/gateway/connection_manager.h"
#include "middleware/im/gateway/gateway.h"
#include "utils/logger.h"
#include "utils/text.h"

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

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
    return out + "]";
}

}  // namespace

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
}

MessageRouter::~MessageRouter() {
    for (auto& [id, call] : pending_) call->timer.cancel();
    if (hold_timer_) hold_timer_->cancel();
    if (flush_timer_) flush_timer_->cancel();
    if (answer_timer_) answer_timer_->cancel();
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
    auto unanswered = take_in_hand([&](const InHand& entry) { return entry.agent == target; });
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
    if (in_hand_.size() >= kMaxInHand) {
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
        return e.second.agent == agent && e.second.message.session_id.str() == session;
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
    // and its end hands the message on.
    if (!connections_->send_to_source(agent, kept.message))
        SPDLOG_LOGGER_WARN(router_log(), "[Router] Message {} waits in the hand of {}, whose connection failed", id, agent);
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
    arm_once(&MessageRouter::hold_timer_, *oldest + hold_limit_, &MessageRouter::expire_held);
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
    auto expired = take_in_hand([&](const InHand& entry) { return entry.agent.empty() && entry.held_since + hold_limit_ <= now; });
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
        if (!entry.agent.empty() && (!earliest || entry.answer_by < *earliest)) earliest = entry.answer_by;
    if (!earliest) return;
    arm_once(&MessageRouter::answer_timer_, *earliest, &MessageRouter::expire_answers);
}

void MessageRouter::expire_answers() {
    const auto now = std::chrono::steady_clock::now();
    auto expired = take_in_hand([&](const InHand& entry) { return !entry.agent.empty() && entry.answer_by <= now; });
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
    asio::co_spawn(executor_,
                   [self = shared_from_this(), original = std::move(original), text = std::move(text)]() mutable {
                       return self->tell_sender(std::move(original), std::move(text));
                   },
                   [](std::exception_ptr error, bool) { log_router_task(error); });
}

asio::awaitable<bool> MessageRouter::tell_sender(GatewayMessage original, std::string text) {
    auto self = shared_from_this();  // the router outlives the send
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
    co_return co_await route_to_channel(std::move(notice));
}

asio::awaitable<void> MessageRouter::tell_unanswered(std::string text, std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    auto left = take_in_hand([](const InHand&) { return true; });
    hold_timer_.reset();
    flush_timer_.reset();
    answer_timer_.reset();
    if (left.empty()) co_return;
    SPDLOG_LOGGER_WARN(router_log(), "[Router] {} message(s) were not answered; their senders are told", left.size());
    // Oldest first, a few at a time: thousands of sends started at once would each wait for the others
    // and few would be done within the limit. What is not sent by then is left (it was stored).
    struct Sends {
        explicit Sends(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        std::vector<InHand> left;
        std::size_t next = 0;
        std::size_t open = 0;
        std::string text;
        bool over = false;
    };
    auto sends = std::make_shared<Sends>(executor_);
    sends->timer.expires_after(limit);
    sends->left = std::move(left);
    sends->text = std::move(text);
    constexpr std::size_t kAtOnce = 16;
    struct Teller {
        static void next(std::shared_ptr<MessageRouter> router, std::shared_ptr<Sends> sends) {
            if (sends->over || sends->next >= sends->left.size()) {
                if (sends->open == 0) sends->timer.cancel();
                return;
            }
            auto original = std::move(sends->left[sends->next++].message);
            ++sends->open;
            asio::co_spawn(router->executor_, router->tell_sender(std::move(original), sends->text),
                           [router, sends](std::exception_ptr error, bool) {
                               log_router_task(error);
                               --sends->open;
                               next(router, sends);
                           });
        }
    };
    for (std::size_t i = 0; i < kAtOnce; ++i) Teller::next(self, sends);
    boost::system::error_code ec;
    co_await sends->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    sends->over = true;
    if (sends->next < sends->left.size())
        SPDLOG_LOGGER_WARN(router_log(), "[Router] {} sender(s) not told within {} ms", sends->left.size() - sends->next,
                           limit.count());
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
    if (it == in_hand_.end() || it->second.agent != source) {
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
    if (last) in_hand_.erase(it);
    return AnswerCheck::deliver;
}

asio::awaitable<bool> MessageRouter::send_via_account(std::string account_id, const GatewayMessage& message) {
    SPDLOG_LOGGER_INFO(router_log(), "[Router] Routing to channel adapter: account_id={}", account_id);
    auto gateway = get_gateway();
    auto account = gateway ? gateway->account_manager().getAccount(account_id) : nullptr;
    if (!account || !account->adapter) {
        SPDLOG_LOGGER_WARN(router_log(), "[Router] Account not found: {}", account_id);
        co_return false;
    }
    if (message.chat_id.empty()) {
        SPDLOG_LOGGER_WARN(router_log(), "[Router] No chat_id in message");
        co_return false;
    }
    std::string sender = message.sender_id.empty() ? meta_text(message.metadata, "sender_id") : message.sender_id.str();
    ordered_json options = {{"sender_id", sender}, {"chat_type", meta_text(message.metadata, "chat_type")}};
    const std::string msg_type = message.msg_type.empty() ? std::string("text") : message.msg_type.str();
    std::string failure;
    try {
        auto adapter = account->adapter;  // stays alive even if the account stops meanwhile
        const std::string sent = co_await adapter->send_message(message.chat_id.str(), message.content.str(), msg_type, options);
        SPDLOG_LOGGER_INFO(router_log(), "[Router] Sent message via adapter: {}", sent);
        co_return true;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    SPDLOG_LOGGER_ERROR(router_log(), "[Router] Error sending to channel adapter: {}", failure);
    co_return false;
}

asio::awaitable<bool> MessageRouter::route_to_channel(GatewayMessage message) {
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
            if (co_await send_via_account(original.substr(8), message)) co_return true;
        }
    }
    if (!session.empty()) {
        if (auto bound = connections_->get_connection_for_session(session)) {
            SPDLOG_LOGGER_INFO(router_log(), "[Router] Found connection {} for session {}", *bound, session);
            if (bound->rfind("channel:", 0) == 0) {
                if (co_await send_via_account(bound->substr(8), message)) co_return true;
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
