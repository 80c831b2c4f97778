#pragma once
// Where each gateway message goes: channel messages to an agent worker chosen per conversation and
// then kept for it, agent answers back to the channel adapter of the account they came from, tool calls
// to a tool worker that announced the tool, tool results back to whoever asked.
//
// Everything runs on the gateway loop; picking a conversation's agent and recording it happen without
// a suspension in between, so two messages of a new conversation cannot pick different agents.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "middleware/im/gateway/protocol.h"

namespace tovalin::im {

class ConnectionManager;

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

class MessageRouter {
public:
    using RouteCallback = std::function<void(const GatewayMessage&)>;

    MessageRouter(std::shared_ptr<ConnectionManager> connection_manager, boost::asio::any_io_executor executor);
    ~MessageRouter();

    void register_agent(const std::string& agent_id, const std::vector<std::string>& capabilities = {});
    void register_tool(const std::string& tool_id, const std::vector<std::string>& tools);
    // Forgets the target and every conversation whose agent it was.
    void unregister_target(const std::string& target);

    // Whether the message was handed on (queued on a connection, sent through an adapter, or delivered
    // to a waiting call).
    boost::asio::awaitable<bool> route(GatewayMessage message);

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

private:
    boost::asio::awaitable<bool> route_to_agent(GatewayMessage message);
    boost::asio::awaitable<bool> route_to_channel(GatewayMessage message);
    boost::asio::awaitable<bool> send_via_account(std::string account_id, const GatewayMessage& message);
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
};

}  // namespace tovalin::im
