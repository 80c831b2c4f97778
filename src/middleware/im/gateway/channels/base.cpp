/*
 * Runs the shared part of a channel adapter's life and hands what it receives to registered
 * callbacks. initialize stores the configuration and the caller's executor, then start and stop
 * switch the running flag around the subclass hooks. A subclass turns platform data into a
 * GatewayMessage with _create_gateway_message and passes it to _emit_message, which calls plain
 * callbacks directly and spawns asynchronous ones on the stored executor. Sending, editing and
 * deleting throw until a subclass overrides them, while the webhook defaults yield no messages and
 * refuse the request.
 */
#include "middleware/im/gateway/channels/base.h"

#include <exception>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::im {

namespace asio = boost::asio;

namespace {

auto channel_log() {
    static auto logger = get_logger("middleware.im.gateway.channels.base");
    return logger;
}

// A thread id can only be turned into text through a stream, hence the detour for the log line.
std::string thread_name() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

// Completion handler of the spawned callbacks. Nobody awaits those coroutines, so an exception
// that escapes one arrives here and would otherwise go unnoticed.
void log_async_callback_end(std::exception_ptr error) {
    if (error) SPDLOG_LOGGER_ERROR(channel_log(), "[_emit_message] Message callback error: {}", utils::exception_text(error));
}

// The callback is held by value for as long as its work runs: a capturing lambda coroutine reads its
// captures through the callable, which must outlive the coroutine.
asio::awaitable<void> run_async_callback(BaseChannelAdapter::AsyncMessageCallback callback, GatewayMessage message) {
    co_await callback(std::move(message));
}

}  // namespace

BaseChannelAdapter::BaseChannelAdapter(std::optional<ChannelType> channel, ordered_json) : channel_(channel) {}

std::string BaseChannelAdapter::channel_name() const {
    return channel_ ? std::string(to_string(*channel_)) : "unknown";
}

asio::awaitable<void> BaseChannelAdapter::initialize(ConnectionConfig config, ConnectionMode mode) {
    SPDLOG_LOGGER_INFO(channel_log(), "[BaseChannelAdapter] initialize called for {} (mode={})", channel_name(), to_string(mode));
    std::string failure;
    try {
        // Configuration, mode and executor are stored before the hook runs, so _do_initialize can
        // already read them and emit messages to asynchronous callbacks. Clearing the flag means
        // start has to be called again after a repeated initialize.
        _config = config;
        _mode = mode;
        _running = false;
        {
            std::lock_guard lock(mutex_);
            event_loop_ = co_await asio::this_coro::executor;
        }
        co_await _do_initialize(std::move(config), mode);
        SPDLOG_LOGGER_INFO(channel_log(), "Channel adapter initialized: {} (mode={})", channel_name(), to_string(mode));
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
        SPDLOG_LOGGER_ERROR(channel_log(), "[BaseChannelAdapter] initialize failed: {}", failure);
        // The error is logged and passed on, so the caller still learns that the adapter is
        // unusable; the stored configuration is not rolled back.
        throw;
    }
}

// Does nothing when already running. The flag is set only after the hook returns, so a _do_start
// that throws leaves the adapter stopped and start can be tried again.
asio::awaitable<void> BaseChannelAdapter::start() {
    if (_running) co_return;
    co_await _do_start();
    _running = true;
    SPDLOG_LOGGER_INFO(channel_log(), "Channel adapter started: {} (mode={})", channel_name(), to_string(_mode));
}

asio::awaitable<void> BaseChannelAdapter::stop() {
    if (!_running) co_return;
    // The flag stays true while the hook runs, and remains true if the hook throws, so a later
    // stop call runs the hook again instead of returning early.
    co_await _do_stop();
    _running = false;
    SPDLOG_LOGGER_INFO(channel_log(), "Channel adapter stopped: {}", channel_name());
}

// The default hooks finish at once, so a subclass overrides only the phases in which it has work
// to do.
asio::awaitable<void> BaseChannelAdapter::_do_initialize(ConnectionConfig, ConnectionMode) { co_return; }
asio::awaitable<void> BaseChannelAdapter::_do_start() { co_return; }
asio::awaitable<void> BaseChannelAdapter::_do_stop() { co_return; }

// Reports only the running flag; an adapter with a connection of its own overrides this to look at
// that as well.
asio::awaitable<bool> BaseChannelAdapter::health_check() {
    co_return _running.load();
}

asio::awaitable<std::string> BaseChannelAdapter::send_message(std::string, std::string, std::string, ordered_json) {
    throw NotImplementedError("Subclass must implement send_message()");
    // Never reached, but the co_return is what makes this function a coroutine. The exception
    // therefore appears when the result is awaited, as with a real implementation, and not at the
    // call itself. edit_message and delete_message use the same form.
    co_return std::string{};
}

// Without platform support for replies, the answer goes out as an ordinary text message to the
// chat and the message id is dropped. The call is virtual, so it reaches the subclass's
// send_message.
asio::awaitable<std::string> BaseChannelAdapter::reply_message(std::string, std::string content, std::string chat_id,
                                                               ordered_json options) {
    co_return co_await send_message(std::move(chat_id), std::move(content), "text", std::move(options));
}

asio::awaitable<bool> BaseChannelAdapter::edit_message(std::string, std::string, std::string) {
    throw NotImplementedError("Message editing not supported on " + channel_name());
    co_return false;
}

asio::awaitable<bool> BaseChannelAdapter::delete_message(std::string, std::string) {
    throw NotImplementedError("Message deletion not supported on " + channel_name());
    co_return false;
}

asio::awaitable<std::vector<GatewayMessage>> BaseChannelAdapter::parse_webhook(ordered_json) {
    SPDLOG_LOGGER_DEBUG(channel_log(), "parse_webhook not implemented for {}, returning empty list", channel_name());
    co_return std::vector<GatewayMessage>{};
}

asio::awaitable<bool> BaseChannelAdapter::verify_webhook(std::string, std::string, HeaderMap) {
    SPDLOG_LOGGER_WARN(channel_log(), "Webhook verification not implemented for {}; request refused", channel_name());
    co_return false;
}

// Both kinds share one list, with exactly one of the two members filled, so callbacks are served
// in the order of registration across kinds.
void BaseChannelAdapter::on_message(AdapterMessageCallback callback) {
    std::lock_guard lock(mutex_);
    message_callbacks_.push_back({std::move(callback), {}});
}

void BaseChannelAdapter::on_message_async(AsyncMessageCallback callback) {
    std::lock_guard lock(mutex_);
    message_callbacks_.push_back({{}, std::move(callback)});
}

void BaseChannelAdapter::on_event(AdapterEventCallback callback) {
    std::lock_guard lock(mutex_);
    event_callbacks_.push_back(std::move(callback));
}

void BaseChannelAdapter::_emit_message(const GatewayMessage& message) {
    std::vector<MessageCallbackEntry> callbacks;
    std::optional<asio::any_io_executor> loop;
    {
        std::lock_guard lock(mutex_);
        // Callbacks run on a copy, outside the lock, so one of them may register another callback
        // or emit again without deadlocking. A callback added during delivery gets the next
        // message, not this one.
        callbacks = message_callbacks_;
        loop = event_loop_;
    }
    SPDLOG_LOGGER_DEBUG(channel_log(), "[_emit_message] {} callbacks, loop {}, thread {}", callbacks.size(),
                        loop ? "remembered" : "none", thread_name());
    for (const auto& callback : callbacks) {
        try {
            if (callback.plain) {
                callback.plain(message);
                continue;
            }
            if (!loop) {
                SPDLOG_LOGGER_ERROR(channel_log(), "[_emit_message] No valid event loop available, dropping message");
                // Only this callback misses the message; plain callbacks later in the list still
                // receive it.
                continue;
            }
            SPDLOG_LOGGER_DEBUG(channel_log(), "[_emit_message] Scheduling coroutine in loop");
            // The coroutine gets its own copy of callback and message, since it may run after the
            // caller's reference is gone. The surrounding try covers only the scheduling; errors
            // of the work itself go to log_async_callback_end.
            asio::co_spawn(*loop, run_async_callback(callback.async, message), log_async_callback_end);
        } catch (const std::runtime_error& e) {
            SPDLOG_LOGGER_WARN(channel_log(), "[_emit_message] RuntimeError: {}", e.what());
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(channel_log(), "[_emit_message] Message callback error: {}", e.what());
        }
    }
}

// Events have only the plain kind, so each callback runs to its end on the emitting thread. One
// that throws a standard exception is logged and the next is still called.
void BaseChannelAdapter::_emit_event(const ordered_json& event) {
    std::vector<AdapterEventCallback> callbacks;
    {
        std::lock_guard lock(mutex_);
        callbacks = event_callbacks_;
    }
    for (const auto& callback : callbacks) {
        try {
            callback(event);
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(channel_log(), "Event callback error: {}", e.what());
        }
    }
}

GatewayMessage BaseChannelAdapter::_create_gateway_message(std::string chat_id, std::string sender_id, std::string content,
                                                           std::string msg_type, ordered_json metadata,
                                                           std::string reply_to, std::string thread_id,
                                                           ordered_json named_values) const {
    GatewayMessage m;
    m.type = MessageType::CHANNEL_MESSAGE;
    m.channel_type = channel_type();
    // Empty until initialize has stored a configuration.
    m.channel_account = _config ? _config->channel_account : std::string();
    m.chat_id = std::move(chat_id);
    m.sender_id = std::move(sender_id);
    m.content = std::move(content);
    m.msg_type = std::move(msg_type);
    m.reply_to = std::move(reply_to);
    m.thread_id = std::move(thread_id);
    // Metadata is copied first and the named values second, so the latter overwrite: {a:1, b:2}
    // with {b:3} gives {a:1, b:3}. Anything that is not an object, such as the null defaults, is
    // skipped, so the result is an object in every case.
    ordered_json merged = ordered_json::object();
    if (metadata.is_object())
        for (const auto& [key, value] : metadata.items()) merged[key] = value;
    if (named_values.is_object())
        for (const auto& [key, value] : named_values.items()) merged[key] = value;
    m.metadata = std::move(merged);
    return m;
}

}  // namespace tovalin::im
