#include "middleware/im/gateway/router.h"

#include <algorithm>
#include <functional>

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
}

void MessageRouter::register_agent(const std::string& agent_id, const std::vector<std::string>& capabilities) {
    table_.register_target(agent_id, "agent", capabilities);
}

void MessageRouter::register_tool(const std::string& tool_id, const std::vector<std::string>& tools) {
    table_.register_target(tool_id, "tool", tools);
}

void MessageRouter::unregister_target(const std::string& target) {
    table_.unregister(target);
    for (auto it = session_agents_.begin(); it != session_agents_.end();) {
        if (it->second == target) it = session_agents_.erase(it);
        else ++it;
    }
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

asio::awaitable<bool> MessageRouter::route_to_agent(GatewayMessage message) {
    const std::string session = message.session_id.empty() ? new_session_id(message.channel_type, message.chat_id.str())
                                                            : message.session_id.str();
    SPDLOG_LOGGER_INFO(router_log(), "[Router] Routing to agent: session_id={}, connection_id={}, chat_id={}", session,
                       message.connection_id.str(), message.chat_id.str());
    // Look-up and recording without a suspension in between. Only a live connection gets a conversation:
    // one marked failed is about to be closed and would take the message without answering it.
    auto live = [this](const std::string& agent) {
        auto info = connections_->pool().get_by_source(agent);
        return info && info->is_live();
    };
    std::string agent;
    if (auto it = session_agents_.find(session); it != session_agents_.end() && live(it->second)) {
        agent = it->second;
    } else {
        auto agents = table_.get_targets("agent");
        agents.erase(std::remove_if(agents.begin(), agents.end(), [&](const std::string& a) { return !live(a); }), agents.end());
        if (agents.empty()) {
            SPDLOG_LOGGER_WARN(router_log(), "No agent available for routing");
            co_return false;
        }
        auto picked = strategies_.at(default_strategy_)->select(agents, message);
        if (!picked) {
            SPDLOG_LOGGER_WARN(router_log(), "No agent available for routing");
            co_return false;
        }
        agent = *picked;
        session_agents_[session] = agent;
        SPDLOG_LOGGER_DEBUG(router_log(), "Session routed: {} -> {}", session, agent);
    }
    GatewayMessage forwarded = message;
    forwarded.target = agent;
    forwarded.target_type = "agent";
    forwarded.session_id = session;
    if (!forwarded.metadata.is_object()) forwarded.metadata = ordered_json::object();
    forwarded.metadata["original_connection_id"] = message.connection_id.is_null() ? ordered_json(nullptr)
                                                                                     : ordered_json(message.connection_id.str());
    co_return connections_->send_to_source(agent, forwarded);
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
