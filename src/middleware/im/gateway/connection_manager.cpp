/*
 * Keeps worker connections and moves frames in and out of them on one event loop. An outgoing
 * message is serialised in offer, checked against the size limits in push_frame and left in the
 * record's queue, from which send_loop writes one frame at a time. Either side can mark the record
 * failed, which closes the stream but leaves the record pooled until unregister is called.
 * Incoming messages go to handle_message, which settles pongs and CONNECTs itself and hands the
 * rest to the callbacks. The pool's indexes and the router's two maps hold ids, so each removal
 * has to clear them together.
 */
#include "middleware/im/gateway/connection_manager.h"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "middleware/im/gateway/websocket_stream.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::im {

namespace asio = boost::asio;

namespace {

auto connections_log() {
    static auto logger = get_logger("middleware.im.gateway.connection_manager");
    return logger;
}

// Python's repr of a list of texts, as the tool registration line shows it.
std::string py_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '\'';
        out += items[i];
        out += '\'';
    }
    return out + "]";
}

}  // namespace

// One task of a connection (its send task or its heartbeat). The coroutine holds the task and the
// record, never the manager, so a cancelled task that wakes after the manager is gone touches nothing
// freed.
struct ConnectionManager::Task {
    explicit Task(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    // Set once and never reset: the loops test it after a suspension, so a task whose timer or
    // write ends late still sees that it has to stop.
    bool cancelled = false;
    // True only while the send loop is parked on its timer with an empty queue. A heartbeat leaves
    // it false, so wake() cannot cut its interval short.
    bool waiting = false;

    // The flag is set before the timer is cancelled, because the woken loop decides by the flag
    // whether to go on. During a write the timer is idle, so the loop notices the flag only when
    // that write ends.
    void cancel() {
        cancelled = true;
        timer.cancel();
    }
    void wake() {
        if (waiting) timer.cancel();
    }
};

namespace {

using Task = ConnectionManager::Task;

// A failed connection is closed at once: its handler's read then ends, which unregisters it, and the
// peer sees the close (a worker reconnects) instead of a connection that silently takes nothing.
void mark_failed(const ConnectionPtr& info, Task* sender) {
    // The state changes first, so that is_live() is already false for whatever runs next. The
    // dropped queue and its byte count are reset together, since the count has to match the
    // queue's contents.
    info->state = ConnectionState::ERROR;
    info->send_queue.clear();
    info->send_queue_bytes = 0;
    // A parked send loop has no other signal: it must be woken to see that the record is no longer
    // live and end. The heartbeat is not woken and ends at its next tick.
    if (sender) sender->wake();
    if (info->websocket) info->websocket->close_now();
}

// The single way into a send queue. A false answer has two meanings: an oversize frame leaves the
// connection as it was, while an overfull queue has also failed and closed it. It does not test
// is_live(), so callers do that where it matters.
bool push_frame(const ConnectionPtr& info, Task* sender, std::string frame) {
    if (frame.size() > ConnectionManager::kMaxFrameBytes) {
        // One frame the peer could not take: refused by itself, the connection goes on.
        SPDLOG_LOGGER_WARN(connections_log(), "Frame of {} bytes for {} refused: over {} bytes", frame.size(), info->connection_id,
                           ConnectionManager::kMaxFrameBytes);
        return false;
    }
    // The sum may reach the limit but not pass it: four frames of 4 MiB make exactly 16 MiB and
    // are taken, and one more byte fails the connection. The frame being written has already left
    // the count.
    if (info->send_queue_bytes + frame.size() > ConnectionManager::kMaxQueuedBytes) {
        SPDLOG_LOGGER_WARN(connections_log(), "Send queue of {} holds over {} bytes; the peer is not reading, connection marked as failed",
                              info->connection_id, ConnectionManager::kMaxQueuedBytes);
        mark_failed(info, sender);
        return false;
    }
    // An empty queue had nothing to move, so the progress clock restarts here. Otherwise a long
    // idle time would count as a stall of the new frame.
    if (info->send_queue.empty()) info->send_progress = std::chrono::steady_clock::now();
    info->send_queue_bytes += frame.size();
    info->send_queue.push_back(std::move(frame));
    if (sender) sender->wake();
    return true;
}

// Drains one connection's queue. Both arguments are taken by value, so the record and the task
// stay alive for as long as the coroutine does, even after they have left the manager's maps.
asio::awaitable<void> send_loop(ConnectionPtr info, std::shared_ptr<Task> task) {
    try {
        while (!task->cancelled && info->is_live()) {
            if (info->send_queue.empty()) {
                // A timer that never expires serves as a signal: only wake() or cancel() ends the
                // wait. Nothing suspends between the empty test and the wait, so on the one event
                // loop no frame can slip in unnoticed.
                task->timer.expires_at(asio::steady_timer::time_point::max());
                task->waiting = true;
                boost::system::error_code ec;
                co_await task->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                task->waiting = false;
                // Back to the loop's condition rather than on to the queue: the wake may mean a
                // new frame, a failure or a cancellation.
                continue;
            }
            // The frame leaves the queue before the write suspends, because push_frame or
            // mark_failed may change the queue meanwhile, and a reference into it could then be
            // invalid.
            std::string frame = std::move(info->send_queue.front());
            info->send_queue.pop_front();
            info->send_queue_bytes -= frame.size();
            bool failed = false;
            std::string error;
            try {
                // A record without a stream takes the same path as a failed write, so it ends up
                // in state ERROR instead of holding frames for ever.
                if (!info->websocket) throw std::runtime_error("no WebSocket connection");
                co_await info->websocket->write_text(std::move(frame));
            } catch (const boost::system::system_error& e) {
                failed = true;
                error = e.code().message();
            } catch (const std::exception& e) {
                failed = true;
                error = e.what();
            }
            if (failed) {
                // A cancelled task belongs to a connection that was unregistered or replaced. Its
                // write error is expected then, and marking the record would overwrite the
                // DISCONNECTED state.
                if (task->cancelled) co_return;
                SPDLOG_LOGGER_ERROR(connections_log(), "Send error {}: {}", info->connection_id, error);
                // No task is passed to wake, since the sender is this very coroutine and ends on
                // the next line.
                mark_failed(info, nullptr);
                co_return;
            }
            ++info->messages_sent;
            info->send_progress = std::chrono::steady_clock::now();
            info->last_activity = unix_now();
        }
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(connections_log(), "Send loop error {}: {}", info->connection_id, e.what());
    }
}

// Sleeps first and pings afterwards, so with an interval of 30000 ms the first ping is queued 30
// seconds after registration. The ping goes through push_frame like any other frame, so on a
// stalled peer the pings also count towards the queue limit.
asio::awaitable<void> heartbeat_loop(ConnectionPtr info, std::shared_ptr<Task> task, std::shared_ptr<Task> sender,
                                     std::chrono::milliseconds interval) {
    try {
        while (!task->cancelled && info->is_live()) {
            task->timer.expires_after(interval);
            boost::system::error_code ec;
            co_await task->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // The connection may have failed or gone during the sleep. Without this second test a
            // ping would be queued on a dead record.
            if (task->cancelled || !info->is_live()) break;
            GatewayMessage ping;
            ping.type = MessageType::PING;
            ping.connection_id = info->connection_id;
            info->last_ping = ping.timestamp;
            push_frame(info, sender.get(), ping.to_json());
        }
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(connections_log(), "Heartbeat error {}: {}", info->connection_id, e.what());
    }
}

void log_connection_task_end(std::exception_ptr error) {
    if (error) SPDLOG_LOGGER_ERROR(connections_log(), "Connection task error: {}", utils::exception_text(error));
}

}  // namespace

// ---- ConnectionPool -------------------------------------------------------------------------------

void ConnectionPool::add(ConnectionPtr info) {
    const std::string id = info->connection_id;
    // An id is pooled once. Removing the old record first also takes its id out of the order and
    // type lists, which would otherwise hold it twice.
    if (connections_.count(id)) remove(id);
    by_type_[info->connection_type].push_back(id);
    // The latest connection of a channel account wins; an earlier one stays pooled but is no
    // longer found by that account.
    if (!info->config.channel_account.empty()) by_channel_[info->config.channel_account] = id;
    order_.push_back(id);
    SPDLOG_LOGGER_DEBUG(connections_log(), "Connection added: {} (type={}, domain={}, total={})", id, to_string(info->connection_type),
                       to_string(info->permission_domain), connections_.size() + 1);
    connections_[id] = std::move(info);
}

// Takes the id out of the indexes and hands the record back, or null for an unknown id. It finds
// the type and channel entries from the record's own fields, so connection_type and
// config.channel_account must not change while the record is pooled.
ConnectionPtr ConnectionPool::remove(const std::string& connection_id) {
    auto it = connections_.find(connection_id);
    if (it == connections_.end()) return nullptr;
    ConnectionPtr info = std::move(it->second);
    connections_.erase(it);
    order_.erase(std::remove(order_.begin(), order_.end(), connection_id), order_.end());
    auto& ids = by_type_[info->connection_type];
    ids.erase(std::remove(ids.begin(), ids.end(), connection_id), ids.end());
    auto src = std::find_if(by_source_.begin(), by_source_.end(), [&](const auto& e) { return e.second == connection_id; });
    if (src != by_source_.end()) by_source_.erase(src);
    if (!info->config.channel_account.empty()) {
        auto ch = by_channel_.find(info->config.channel_account);
        // The account may have passed to a newer connection since. Comparing the id keeps that
        // newer entry when the older connection goes.
        if (ch != by_channel_.end() && ch->second == connection_id) by_channel_.erase(ch);
    }
    return info;
}

ConnectionPtr ConnectionPool::get(const std::string& connection_id) const {
    auto it = connections_.find(connection_id);
    return it == connections_.end() ? nullptr : it->second;
}

ConnectionPtr ConnectionPool::get_by_source(const std::string& source) const {
    for (const auto& [s, id] : by_source_)
        if (s == source) return get(id);
    return nullptr;
}

ConnectionPtr ConnectionPool::get_by_channel(const std::string& channel_account) const {
    auto it = by_channel_.find(channel_account);
    return it == by_channel_.end() ? nullptr : get(it->second);
}

std::vector<ConnectionPtr> ConnectionPool::list_by_type(ConnectionType kind) const {
    std::vector<ConnectionPtr> out;
    auto it = by_type_.find(kind);
    if (it == by_type_.end()) return out;
    // The ids come in order of addition.
    for (const auto& id : it->second)
        if (auto info = get(id)) out.push_back(std::move(info));
    return out;
}

std::vector<ConnectionPtr> ConnectionPool::list_all() const {
    std::vector<ConnectionPtr> out;
    // add() and remove() change order_ and connections_ together, so each id here has a record and
    // the list holds no null pointers.
    for (const auto& id : order_) out.push_back(get(id));
    return out;
}

std::size_t ConnectionPool::count(std::optional<ConnectionType> kind) const {
    if (!kind) return connections_.size();
    return list_by_type(*kind).size();
}

// A source names one connection at a time. A known source is pointed at the new id in place and
// keeps its position. The id is not checked, and one that is not pooled makes get_by_source answer
// null.
void ConnectionPool::register_source(const std::string& source, const std::string& connection_id) {
    for (auto& entry : by_source_) {
        if (entry.first == source) {
            entry.second = connection_id;
            return;
        }
    }
    by_source_.emplace_back(source, connection_id);
}

// ---- SessionRouter --------------------------------------------------------------------------------

void SessionRouter::bind(const std::string& session_id, const std::string& connection_id) {
    // Leaves the previous connection first. Otherwise its set would keep the session, and clearing
    // that connection later would erase the new binding.
    unbind(session_id);
    sessions_[session_id] = connection_id;
    by_connection_[connection_id].insert(session_id);
    SPDLOG_LOGGER_DEBUG(connections_log(), "Session bound: {} -> {}", session_id, connection_id);
}

void SessionRouter::unbind(const std::string& session_id) {
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    auto set = by_connection_.find(it->second);
    if (set != by_connection_.end()) {
        set->second.erase(session_id);
        // Empty sets are dropped, so by_connection_ has entries only for connections with sessions
        // and does not grow with every id ever bound.
        if (set->second.empty()) by_connection_.erase(set);
    }
    sessions_.erase(it);
}

std::optional<std::string> SessionRouter::get_connection(const std::string& session_id) const {
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

std::set<std::string> SessionRouter::get_sessions(const std::string& connection_id) const {
    auto it = by_connection_.find(connection_id);
    return it == by_connection_.end() ? std::set<std::string>{} : it->second;
}

// Walks the connection's own set, so the cost follows its sessions and not the whole table. The
// set is erased last because the loop is still reading it.
void SessionRouter::clear_connection(const std::string& connection_id) {
    auto it = by_connection_.find(connection_id);
    if (it == by_connection_.end()) return;
    for (const auto& session : it->second) sessions_.erase(session);
    by_connection_.erase(it);
}

// ---- ConnectionManager ----------------------------------------------------------------------------

ConnectionManager::ConnectionManager(asio::any_io_executor executor) : executor_(std::move(executor)) {}

// Only signals the tasks. They wake on the event loop later and end there, holding their own
// record and task.
ConnectionManager::~ConnectionManager() {
    for (auto& [id, task] : send_tasks_) task->cancel();
    for (auto& [id, task] : heartbeat_tasks_) task->cancel();
}

asio::awaitable<void> ConnectionManager::start() {
    running_ = true;
    SPDLOG_LOGGER_INFO(connections_log(), "ConnectionManager started");
    co_return;
}

asio::awaitable<void> ConnectionManager::stop() {
    running_ = false;
    for (auto& [id, task] : send_tasks_) task->cancel();
    for (auto& [id, task] : heartbeat_tasks_) task->cancel();
    // list_all returns a copy that holds the records, so unregister can take them out of the pool
    // during the loop and the id passed by reference stays valid.
    for (const auto& info : pool_.list_all()) unregister(info->connection_id);
    send_tasks_.clear();
    heartbeat_tasks_.clear();
    SPDLOG_LOGGER_INFO(connections_log(), "ConnectionManager stopped");
    co_return;
}

ConnectionPtr ConnectionManager::register_connection(std::shared_ptr<WebSocketStream> websocket, ConnectionConfig config) {
    if (auto old = pool_.get(config.connection_id)) {
        // The old tasks are cancelled before the pool forgets the record. The task maps are keyed
        // by id alone, so after the new tasks are stored the old ones could no longer be reached.
        cancel_tasks(config.connection_id);
        pool_.remove(config.connection_id);
        old->state = ConnectionState::DISCONNECTED;
    }
    auto info = std::make_shared<ConnectionInfo>();
    info->connection_id = config.connection_id;
    info->connection_type = config.connection_type;
    info->permission_domain = config.permission_domain;
    info->websocket = std::move(websocket);
    info->state = ConnectionState::CONNECTED;
    info->connected_at = std::chrono::system_clock::now();
    info->last_activity = unix_now();
    // Read before config is moved into the record on the next line.
    const auto interval = std::chrono::milliseconds(config.heartbeat_interval_ms);
    info->config = std::move(config);
    pool_.add(info);

    auto sender = std::make_shared<Task>(executor_);
    send_tasks_[info->connection_id] = sender;
    asio::co_spawn(executor_, send_loop(info, sender), log_connection_task_end);
    // An interval of zero or less means no heartbeat; the connection then has only its send task.
    if (interval.count() > 0) {
        auto heartbeat = std::make_shared<Task>(executor_);
        heartbeat_tasks_[info->connection_id] = heartbeat;
        asio::co_spawn(executor_, heartbeat_loop(info, heartbeat, sender, interval), log_connection_task_end);
    }
    SPDLOG_LOGGER_INFO(connections_log(), "Connection registered: {} (type={}, domain={})", info->connection_id,
                       to_string(info->connection_type), to_string(info->permission_domain));
    return info;
}

// Erasing drops the manager's hold only; each coroutine keeps its task until it has seen the flag.
// An id without a heartbeat is simply skipped in that map.
void ConnectionManager::cancel_tasks(const std::string& connection_id) {
    for (auto* tasks : {&heartbeat_tasks_, &send_tasks_}) {
        auto it = tasks->find(connection_id);
        if (it == tasks->end()) continue;
        it->second->cancel();
        tasks->erase(it);
    }
}

// May be called for an id that is unknown or already gone: each step then finds nothing. The queue
// is cleared because others may still hold the record, and its unsent frames will not be written
// any more.
void ConnectionManager::unregister(const std::string& connection_id) {
    cancel_tasks(connection_id);
    router_.clear_connection(connection_id);
    if (auto info = pool_.remove(connection_id)) {
        info->state = ConnectionState::DISCONNECTED;
        info->send_queue.clear();
        info->send_queue_bytes = 0;
        SPDLOG_LOGGER_DEBUG(connections_log(), "Connection unregistered: {}", connection_id);
    }
}

void ConnectionManager::register_source(const std::string& source, const std::string& connection_id) {
    pool_.register_source(source, connection_id);
    SPDLOG_LOGGER_DEBUG(connections_log(), "Source registered: {} -> {}", source, connection_id);
}

bool ConnectionManager::queue(const ConnectionPtr& info, const GatewayMessage& message) {
    return offer(info, message) == Offer::queued;
}

// Serialises before anything else, so a message that cannot be written as JSON costs only itself
// and not the connection.
ConnectionManager::Offer ConnectionManager::offer(const ConnectionPtr& info, const GatewayMessage& message) {
    std::string frame;
    try {
        frame = message.to_json();
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(connections_log(), "Failed to queue message for {}: {}", info->connection_id, e.what());
        return Offer::not_sent;
    }
    // Measured before the frame is moved away. It tells the two refusals of push_frame apart
    // afterwards: too large for any peer, or a connection that failed.
    const bool too_large = frame.size() > kMaxFrameBytes;
    auto it = send_tasks_.find(info->connection_id);
    Task* sender = it == send_tasks_.end() ? nullptr : it->second.get();
    if (push_frame(info, sender, std::move(frame))) return Offer::queued;
    return too_large ? Offer::too_large : Offer::not_sent;
}

// Does what send_to_source does, but says nothing in the log when the source is missing, and
// leaves the caller to act on the answer.
ConnectionManager::Offer ConnectionManager::offer_to_source(const std::string& source, const GatewayMessage& message) {
    auto info = pool_.get_by_source(source);
    if (!info || !info->is_live()) return Offer::not_sent;
    return offer(info, message);
}

bool ConnectionManager::send(const std::string& connection_id, const GatewayMessage& message) {
    auto info = pool_.get(connection_id);
    if (!info || !info->is_live()) {
        SPDLOG_LOGGER_WARN(connections_log(), "Cannot send to {}: connection not found or not connected", connection_id);
        return false;
    }
    return queue(info, message);
}

bool ConnectionManager::send_to_source(const std::string& source, const GatewayMessage& message) {
    auto info = pool_.get_by_source(source);
    return info ? send(info->connection_id, message) : false;
}

bool ConnectionManager::send_to_channel(const std::string& channel_account, const GatewayMessage& message) {
    auto info = pool_.get_by_channel(channel_account);
    return info ? send(info->connection_id, message) : false;
}

// Counts the frames queued, not delivered. A connection that fails on this message is left out of
// the count, and the others still get theirs.
std::size_t ConnectionManager::broadcast(const GatewayMessage& message, std::optional<ConnectionType> kind) {
    std::size_t queued = 0;
    const auto targets = kind ? pool_.list_by_type(*kind) : pool_.list_all();
    for (const auto& info : targets)
        if (info->is_live() && queue(info, message)) ++queued;
    return queued;
}

void ConnectionManager::bind_session(const std::string& session_id, const std::string& connection_id) {
    router_.bind(session_id, connection_id);
}

std::optional<std::string> ConnectionManager::get_connection_for_session(const std::string& session_id) const {
    return router_.get_connection(session_id);
}

void ConnectionManager::on_message(MessageCallback callback) {
    message_callbacks_.push_back(std::move(callback));
}

void ConnectionManager::on_event(EventCallback callback) {
    event_callbacks_.push_back(std::move(callback));
}

// Does nothing for a connection that is unknown or no longer live, so repeated calls log and close
// once.
void ConnectionManager::fail(const std::string& connection_id, const std::string& reason) {
    auto info = pool_.get(connection_id);
    if (!info || !info->is_live()) return;
    SPDLOG_LOGGER_WARN(connections_log(), "Connection {} marked as failed: {}", connection_id, reason);
    auto task = send_tasks_.find(connection_id);
    mark_failed(info, task == send_tasks_.end() ? nullptr : task->second.get());
}

asio::awaitable<void> ConnectionManager::handle_message(std::string connection_id, GatewayMessage message) {
    auto info = pool_.get(connection_id);
    if (!info) co_return;
    // Pongs and CONNECTs count as received messages too, and refresh last_activity.
    ++info->messages_received;
    info->last_activity = unix_now();

    if (message.type == MessageType::PONG) {
        info->last_pong = unix_now();
        co_return;
    }
    if (message.type == MessageType::CONNECT) {
        const std::string source = message.source;
        const std::string source_type = message.source_type;
        if (!source.empty()) register_source(source, connection_id);
        if (source_type == "tool") {
            // A repeated CONNECT replaces the tool list instead of adding to it, so a worker that
            // names no tools ends with none.
            info->subscribed_tools.clear();
            // With metadata that is not an object, end() is only a placeholder; the test below
            // checks for an object first and never looks at it.
            auto tools = message.metadata.is_object() ? message.metadata.find("tools") : message.metadata.end();
            if (message.metadata.is_object() && tools != message.metadata.end() && tools->is_array())
                for (const auto& t : *tools)
                    if (t.is_string()) info->subscribed_tools.push_back(t.get<std::string>());
            SPDLOG_LOGGER_INFO(connections_log(), "Tool worker registered: {}, tools: {}", source, py_list(info->subscribed_tools));
        }
        GatewayMessage ack;
        ack.type = MessageType::CONNECT_ACK;
        ack.target = message.source;
        ack.target_type = message.source_type;
        ack.connection_id = connection_id;
        ack.metadata = ordered_json{{"status", "connected"}};
        queue(info, ack);
        info->authenticated = true;
        // A connection that already failed stays failed: its send task has ended.
        if (info->is_live()) info->state = ConnectionState::AUTHENTICATED;
        SPDLOG_LOGGER_INFO(connections_log(), "Connection authenticated: {} (source={}, type={})", connection_id, source, source_type);
        co_return;
    }
    // A copy: a callback may register further callbacks while it runs.
    const auto callbacks = message_callbacks_;
    // The callbacks run one after another in order of registration, each awaited before the next.
    // One that throws is logged and does not keep the message from those after it.
    for (const auto& callback : callbacks) {
        try {
            co_await callback(info, message);
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(connections_log(), "Message callback error: {}", e.what());
        }
    }
}

ConnectionState ConnectionManager::get_state(const std::string& connection_id) const {
    auto info = pool_.get(connection_id);
    return info ? info->state : ConnectionState::DISCONNECTED;
}

ordered_json ConnectionManager::get_stats() const {
    ordered_json by_type = ordered_json::object();
    // The four kinds are listed by hand so that each appears in the result even with a count of 0.
    for (auto kind : {ConnectionType::CHANNEL, ConnectionType::AGENT, ConnectionType::TOOL, ConnectionType::OPERATOR})
        by_type[std::string(to_string(kind))] = pool_.count(kind);
    return ordered_json{{"total", pool_.count()}, {"by_type", std::move(by_type)}, {"sessions", router_.size()}};
}

}  // namespace tovalin::im
