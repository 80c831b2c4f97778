#pragma once
// The long-lived WebSocket connections of the worker endpoint (agent and tool workers): one record per
// connection, a send queue drained by one send task (the only writer of the connection's stream: the
// CONNECT_ACK, the pings and every routed frame pass through it), a heartbeat task that queues a ping
// every interval, the indexes by id, kind, source and channel account, and the session table.
//
// Everything runs on the event loop given at construction (the gateway loop); nothing here locks.
// Queuing never waits. A frame over kMaxFrameBytes is refused by itself. A connection whose queue holds
// more than kMaxQueuedBytes of unwritten frames is marked ERROR and closed, as after a failed write, so
// a stalled peer cannot grow the gateway's memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "middleware/im/gateway/protocol.h"

namespace tovalin::im {

class WebSocketStream;

struct ConnectionInfo {
    std::string connection_id;
    ConnectionType connection_type = ConnectionType::CHANNEL;
    ConnectionConfig config{};
    std::shared_ptr<WebSocketStream> websocket{};
    ConnectionState state = ConnectionState::CONNECTING;
    std::optional<std::chrono::system_clock::time_point> connected_at{};
    bool authenticated = false;
    double last_activity = 0;
    double last_ping = 0;
    double last_pong = 0;
    std::int64_t messages_sent = 0;
    std::int64_t messages_received = 0;
    std::deque<std::string> send_queue{};  // JSON frames waiting for the send task
    std::size_t send_queue_bytes = 0;
    // When the send queue last moved: a write completed, or a frame came into an empty queue.
    std::chrono::steady_clock::time_point send_progress{};
    PermissionDomain permission_domain = PermissionDomain::NODE;
    std::vector<std::string> subscribed_tools{};
    ordered_json metadata = ordered_json::object();

    bool is_live() const { return state == ConnectionState::CONNECTED || state == ConnectionState::AUTHENTICATED; }
};

using ConnectionPtr = std::shared_ptr<ConnectionInfo>;

class ConnectionPool {
public:
    void add(ConnectionPtr info);
    ConnectionPtr remove(const std::string& connection_id);
    ConnectionPtr get(const std::string& connection_id) const;
    ConnectionPtr get_by_source(const std::string& source) const;
    ConnectionPtr get_by_channel(const std::string& channel_account) const;
    std::vector<ConnectionPtr> list_by_type(ConnectionType kind) const;
    std::vector<ConnectionPtr> list_all() const;
    std::size_t count(std::optional<ConnectionType> kind = std::nullopt) const;
    void register_source(const std::string& source, const std::string& connection_id);

private:
    std::vector<std::string> order_;  // ids in order of addition
    std::map<std::string, ConnectionPtr> connections_;
    std::map<ConnectionType, std::vector<std::string>> by_type_;
    std::vector<std::pair<std::string, std::string>> by_source_;  // in order of registration
    std::map<std::string, std::string> by_channel_;
};

class SessionRouter {
public:
    void bind(const std::string& session_id, const std::string& connection_id);
    void unbind(const std::string& session_id);
    std::optional<std::string> get_connection(const std::string& session_id) const;
    std::set<std::string> get_sessions(const std::string& connection_id) const;
    void clear_connection(const std::string& connection_id);
    std::size_t size() const { return sessions_.size(); }

private:
    std::map<std::string, std::string> sessions_;
    std::map<std::string, std::set<std::string>> by_connection_;
};

class ConnectionManager {
public:
    static constexpr std::size_t kMaxQueuedBytes = 16u * 1024 * 1024;
    // The largest frame sent to a peer (a worker reads up to 16 MiB); inbound channel text is capped far
    // below it, so only a malformed frame reaches this.
    static constexpr std::size_t kMaxFrameBytes = 4u * 1024 * 1024;

    // Called for every received message that is neither a pong nor a repeated CONNECT.
    using MessageCallback = std::function<boost::asio::awaitable<void>(ConnectionPtr, GatewayMessage)>;
    using EventCallback = std::function<void(ordered_json)>;

    explicit ConnectionManager(boost::asio::any_io_executor executor);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    boost::asio::awaitable<void> start();
    boost::asio::awaitable<void> stop();
    bool is_running() const { return running_; }

    // Pools the connection and starts its send task (and heartbeat) without suspending, so a frame the
    // caller queues right after is the first one written. An id that is still pooled has its old
    // record's tasks cancelled before the new record replaces it.
    ConnectionPtr register_connection(std::shared_ptr<WebSocketStream> websocket, ConnectionConfig config);
    // Cancels the connection's tasks, unbinds its sessions and forgets it; the stream stays open (its
    // handler owns it).
    void unregister(const std::string& connection_id);
    void register_source(const std::string& source, const std::string& connection_id);

    // Marks the connection failed and closes it, as after a failed write (its end unregisters it).
    void fail(const std::string& connection_id, const std::string& reason);

    // Whether the message was queued (not delivered).
    bool send(const std::string& connection_id, const GatewayMessage& message);
    bool send_to_source(const std::string& source, const GatewayMessage& message);
    bool send_to_channel(const std::string& channel_account, const GatewayMessage& message);
    // send_to_source that tells a frame too large for any peer (the message's own fault: the connection
    // goes on) from a connection that cannot take it.
    enum class Offer { queued, too_large, not_sent };
    Offer offer_to_source(const std::string& source, const GatewayMessage& message);
    std::size_t broadcast(const GatewayMessage& message, std::optional<ConnectionType> kind = std::nullopt);

    void bind_session(const std::string& session_id, const std::string& connection_id);
    std::optional<std::string> get_connection_for_session(const std::string& session_id) const;

    void on_message(MessageCallback callback);
    void on_event(EventCallback callback);

    boost::asio::awaitable<void> handle_message(std::string connection_id, GatewayMessage message);

    ConnectionState get_state(const std::string& connection_id) const;
    ordered_json get_stats() const;

    ConnectionPool& pool() { return pool_; }
    const ConnectionPool& pool() const { return pool_; }
    SessionRouter& router() { return router_; }

    struct Task;

private:
    void cancel_tasks(const std::string& connection_id);
    bool queue(const ConnectionPtr& info, const GatewayMessage& message);
    Offer offer(const ConnectionPtr& info, const GatewayMessage& message);

    boost::asio::any_io_executor executor_;
    ConnectionPool pool_;
    SessionRouter router_;
    std::map<std::string, std::shared_ptr<Task>> send_tasks_;
    std::map<std::string, std::shared_ptr<Task>> heartbeat_tasks_;
    std::vector<MessageCallback> message_callbacks_;
    std::vector<EventCallback> event_callbacks_;
    bool running_ = false;
};

}  // namespace tovalin::im
