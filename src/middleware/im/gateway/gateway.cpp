/*
 * Runs the gateway: it starts channel accounts, accepts workers over WebSocket and passes messages
 * between the two through the router. A channel message arrives by an adapter callback or a
 * webhook, is refused if it is too large or the gateway is stopping, and is otherwise routed as
 * its own task. A worker must present the token in its first frame; afterwards its answers go to
 * the router's answer queue and its other frames to one queue per conversation. Gateway::State
 * holds all of this and is shared by the running coroutines, so they can outlive the Gateway
 * object. Accounts can be started only after the constructor has built the parts they use.
 */
#include "middleware/im/gateway/gateway.h"

#include <openssl/crypto.h>

#include <exception>
#include <limits>
#include <deque>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "middleware/im/gateway/accept_guard.h"
#include "middleware/im/gateway/connection_manager.h"
#include "middleware/im/gateway/router.h"
#include "middleware/im/gateway/webhook_server.h"
#include "middleware/im/gateway/websocket_stream.h"
#include "utils/digest.h"
#include "utils/event_bus.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace tovalin::im {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

auto gateway_log() {
    static auto logger = get_logger("middleware.im.gateway.gateway");
    return logger;
}

void log_task_end(std::exception_ptr error) {
    if (error) SPDLOG_LOGGER_ERROR(gateway_log(), "Gateway task error: {}", utils::exception_text(error));
}

// Gives callbacks that have finished their work at once an awaitable to return.
asio::awaitable<void> done() { co_return; }

// A peer that answers what it was never given is cut off: its handler's read ends with the close.
asio::awaitable<void> close_refused(std::shared_ptr<WebSocketStream> stream) {
    if (stream) co_await stream->close(1008, "only the agent given a conversation answers it");
}

// Routing as a task of its own; the router is held for as long as the routing runs.
asio::awaitable<void> route_task(std::shared_ptr<MessageRouter> router, GatewayMessage message) {
    co_await router->route(std::move(message));
}

// 32 random bytes written in hexadecimal, which makes a token of 64 characters.
std::string random_token() {
    unsigned char bytes[32];
    utils::secure_random_bytes(bytes, sizeof bytes);
    return utils::to_hex(bytes, sizeof bytes);
}

bool token_matches(const std::string& presented, const std::string& expected) {
    // An empty expected token matches nothing. That is the state before start() and after
    // shutdown(), so a peer that presents no token cannot get in then.
    if (expected.empty() || presented.size() != expected.size()) return false;
    // CRYPTO_memcmp takes the same time wherever the first difference lies. The sizes have to be
    // equal by now, since it reads expected.size() bytes from both.
    return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

std::string bearer_token(const HeaderMap& headers) {
    auto it = headers.find("Authorization");
    if (it == headers.end()) return {};
    std::string_view value = utils::trim(it->second);
    // The value is trimmed first, so "Bearer " with nothing behind it shrinks to 6 characters and
    // gives no token. "bearer abc" passes, as case does not matter, and gives "abc".
    if (value.size() < 7 || !utils::ascii_iequals(value.substr(0, 7), "Bearer ")) return {};
    return std::string(utils::trim(value.substr(7)));
}

// An absent key, a value that is not a string and metadata that is not an object all give an empty
// text, so callers need only one test.
std::string meta_string(const ordered_json& metadata, const char* key) {
    if (!metadata.is_object()) return {};
    auto it = metadata.find(key);
    return it != metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Finds the size by writing the whole message as JSON, so it costs as much as sending it. A
// message that cannot be written counts as the largest possible size, which puts it over any
// smaller limit.
std::size_t inbound_frame_bytes(const GatewayMessage& message) {
    try {
        return message.to_json().size();
    } catch (const std::exception&) {
        return std::numeric_limits<std::size_t>::max();  // a message that cannot be written cannot be sent on
    }
}

std::filesystem::path default_gateway_token_file() {
    return utils::PathManager::get_config_file().parent_path() / "gateway.token";
}

// ---- AccountManager -------------------------------------------------------------------------------

AccountManager::AccountManager(ChannelRegistry& registry, std::shared_ptr<WebhookServer> webhook_server,
                               std::shared_ptr<ConnectionManager> connection_manager, std::shared_ptr<MessageRouter> router)
    : registry_(registry), webhook_server_(std::move(webhook_server)), connection_manager_(std::move(connection_manager)),
      router_(std::move(router)) {}

void AccountManager::set_main_event_loop(asio::any_io_executor loop) {
    loop_ = std::move(loop);
    SPDLOG_LOGGER_INFO(gateway_log(), "[AccountManager] Main event loop set: gateway loop");
}

AccountPtr AccountManager::getAccount(const std::string& account_id) const {
    for (const auto& a : accounts_)
        if (a->account_id == account_id) return a;
    return nullptr;
}

// Returns a copy of the list, so a caller can go through it while accounts are started or stopped.
std::vector<AccountPtr> AccountManager::listAccounts() const {
    return accounts_;
}

namespace {

// Sends the refusal through the adapter itself and not through the router. The adapter is held by
// the coroutine, so the account may be stopped while the reply is under way.
asio::awaitable<void> answer_too_long(std::shared_ptr<ChannelAdapterProtocol> adapter, GatewayMessage message) {
    std::string sender = message.sender_id.str();
    // Some messages carry the sender only in their metadata.
    if (sender.empty()) sender = meta_string(message.metadata, "sender_id");
    ordered_json options = {{"sender_id", sender}, {"chat_type", meta_string(message.metadata, "chat_type")}};
    // A failed reply is logged here with the sender's id; thrown on, it would reach only the
    // general task log.
    try {
        co_await adapter->send_message(message.chat_id.str(), kMessageTooLongReply, "text", std::move(options));
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(gateway_log(), "Could not tell {} that the message was too long: {}", sender, e.what());
    }
}

// A channel message whose text is over the limit never reaches an agent: the sender is told instead
// (on the gateway loop). Answers whether the message was refused.
bool refuse_oversize(const GatewayMessage& message, const std::weak_ptr<ChannelAdapterProtocol>& weak_adapter,
                     const asio::any_io_executor& loop) {
    if (message.type != MessageType::CHANNEL_MESSAGE) return false;
    // The text is measured first because that is cheap. Only a message whose text fits is written
    // out as a frame to measure the rest.
    if (message.content.str().size() > kMaxInboundTextBytes) {
        SPDLOG_LOGGER_WARN(gateway_log(), "Channel message of {} bytes from chat {} refused: over {} bytes",
                           message.content.str().size(), message.chat_id.str(), kMaxInboundTextBytes);
    } else if (const std::size_t frame = inbound_frame_bytes(message); frame > kMaxInboundFrameBytes) {
        // Its items, file names or raw platform message: what the agent would be sent, not only the text.
        SPDLOG_LOGGER_WARN(gateway_log(), "Channel message from chat {} refused: its frame of {} bytes is over {} bytes",
                           message.chat_id.str(), frame, kMaxInboundFrameBytes);
    } else {
        return false;
    }
    // A small message with just the fields the reply needs, so that the refused one, large by
    // definition, is not copied into the task.
    GatewayMessage answer_to;
    answer_to.chat_id = message.chat_id;
    answer_to.sender_id = message.sender_id;
    answer_to.metadata = ordered_json::object();
    for (const char* key : {"sender_id", "chat_type"})
        if (message.metadata.is_object() && message.metadata.contains(key)) answer_to.metadata[key] = message.metadata[key];
    // If the adapter is gone there is nobody to reply through, but the message still counts as
    // refused.
    if (auto adapter = weak_adapter.lock())
        asio::co_spawn(loop, answer_too_long(std::move(adapter), std::move(answer_to)), log_task_end);
    return true;
}

// A channel message that arrives once the gateway has stopped taking messages: its sender is told to
// send it again (on the gateway loop), and no agent sees it.
void refuse_quitting(const std::shared_ptr<MessageRouter>& router, GatewayMessage message, const asio::any_io_executor& loop) {
    // Other kinds of message are dropped without a reply, since they have no sender in a chat to
    // tell.
    if (message.type != MessageType::CHANNEL_MESSAGE) return;
    SPDLOG_LOGGER_WARN(gateway_log(), "Channel message from chat {} not taken: the gateway is stopping", message.chat_id.str());
    // The lambda holds the router and the message until tell_sender has finished. The handler
    // takes a bool because tell_sender yields one, which is not needed here.
    asio::co_spawn(loop, [router, message = std::move(message)]() mutable {
        return router->tell_sender(std::move(message), kAssistantQuittingReply);
    }, [](std::exception_ptr error, bool) { log_task_end(error); });
}

// Webhook deliveries are routed like the adapter's own messages.
asio::awaitable<void> route_webhook_messages(std::shared_ptr<MessageRouter> router, std::shared_ptr<std::atomic<bool>> receiving,
                                             std::string account_id, std::weak_ptr<ChannelAdapterProtocol> adapter,
                                             std::vector<GatewayMessage> messages) {
    // The webhook handler holds the router weakly, so null means that the gateway has gone; the
    // whole batch is dropped.
    if (!router) co_return;
    const auto executor = co_await asio::this_coro::executor;
    for (auto& m : messages) {
        // Replaces whatever connection id the adapter set. For the account "acc1" it becomes
        // "channel:acc1", the same form as for messages from the adapter's callback.
        m.connection_id = "channel:" + account_id;
        // Read for each message, as the flag can change while a batch is being handled.
        if (!receiving->load()) {
            refuse_quitting(router, std::move(m), executor);
            continue;
        }
        if (refuse_oversize(m, adapter, executor)) continue;
        // Each message gets its own task, so the delivery ends without waiting for the routing,
        // and one slow message does not hold up the rest of the batch.
        asio::co_spawn(executor, route_task(router, std::move(m)), log_task_end);
    }
}

}  // namespace

AdapterMessageCallback AccountManager::message_callback(const std::string& account_id,
                                                        std::weak_ptr<ChannelAdapterProtocol> adapter) {
    // Runs on whatever thread the adapter receives on: it only hands the routing to the gateway loop.
    std::weak_ptr<MessageRouter> weak_router = router_;
    // The loop is copied when the callback is made, so loop_ has to be set before this call. A
    // callback made earlier would drop its messages with an error even if a loop were set later.
    std::optional<asio::any_io_executor> loop = loop_;
    // The receiving flag is shared by all callbacks and webhook handlers, so changing it once
    // reaches them all. The router and the adapter are held weakly, because the adapter stores
    // this callback and would otherwise keep itself alive.
    return [weak_router, loop, account_id, adapter, receiving = receiving_](GatewayMessage message) {
        try {
            auto router = weak_router.lock();
            if (!router) {
                SPDLOG_LOGGER_WARN(gateway_log(), "[_on_adapter_message] No router available, message dropped");
                return;
            }
            message.connection_id = "channel:" + account_id;
            if (!loop) {
                SPDLOG_LOGGER_ERROR(gateway_log(), "[_on_adapter_message] Cannot schedule task: no event loop");
                return;
            }
            if (!receiving->load()) {
                refuse_quitting(router, std::move(message), *loop);
                return;
            }
            if (refuse_oversize(message, adapter, *loop)) return;
            // The task takes over the locked router, so the router lives until the message has
            // been routed even if the gateway is dropped meanwhile.
            asio::co_spawn(*loop, route_task(std::move(router), std::move(message)), log_task_end);
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(gateway_log(), "[_on_adapter_message] Error: {}", e.what());
        }
    };
}

// An expired session is published on the event bus as a failed start that needs a new login; any
// other event is only logged.
AdapterEventCallback AccountManager::event_callback(const std::string& account_id) {
    return [account_id](ordered_json event) {
        const std::string type = meta_string(event, "type");
        if (type == "session_expired") {
            SPDLOG_LOGGER_WARN(gateway_log(), "[AccountManager] Session expired for {}, emitting event", account_id);
            std::string platform_id = meta_string(event, "account_id");
            // Only an event without the key is reported as "unknown". An account_id that is
            // present but not a string leaves the id empty.
            if (!event.is_object() || !event.contains("account_id")) platform_id = "unknown";
            utils::publish(utils::EventType::IM_SERVICE_START_FAILED,
                           nlohmann::json{{"platform", "微信"},
                                          {"platform_id", platform_id},
                                          {"error", "微信会话已过期，请重新登录"},
                                          {"event_type", "session_expired"},
                                          {"requires_relogin", true}},
                           "");
            return;
        }
        SPDLOG_LOGGER_DEBUG(gateway_log(), "[AccountManager] Adapter event: {}", utils::json_dumps(event));
    };
}

// Creates, initialises and starts an adapter, and lists the account only once all of that has
// worked. A failure on the way removes the adapter again and is thrown to the caller. An id that
// is already listed gives back the existing account, and the new arguments are ignored.
asio::awaitable<AccountPtr> AccountManager::startAccount(std::string account_id, ChannelType channel_type,
                                                         ordered_json credentials, ConnectionMode mode,
                                                         PermissionDomain permission_domain, ordered_json webhook_config,
                                                         ordered_json named_values) {
    if (auto existing = getAccount(account_id)) {
        SPDLOG_LOGGER_INFO(gateway_log(), "[AccountManager] Account {} already exists, state={}", account_id, existing->state);
        SPDLOG_LOGGER_WARN(gateway_log(), "[AccountManager] Account {} already running - skipping initialization, returning existing",
                           account_id);
        co_return existing;
    }
    // Has to come before message_callback below, which copies the loop. Without a loop set
    // earlier, messages run on the one this coroutine runs on.
    if (!loop_) loop_ = co_await asio::this_coro::executor;
    SPDLOG_LOGGER_INFO(gateway_log(), "Starting account: {} (channel={}, mode={}, domain={})", account_id, to_string(channel_type),
                       to_string(mode), to_string(permission_domain));

    // The named values are laid over the credentials, so with the same key in both the named one
    // wins: {"k": 1} under {"k": 2} gives 2.
    ordered_json values = ordered_json::object();
    if (credentials.is_object())
        for (const auto& [k, v] : credentials.items()) values[k] = v;
    if (named_values.is_object())
        for (const auto& [k, v] : named_values.items()) values[k] = v;
    auto adapter = registry_.create_adapter(channel_type, account_id, values);
    if (!adapter) throw std::runtime_error("Failed to create adapter for channel: " + std::string(to_string(channel_type)));

    // A newer adapter is used all the same; the difference is only logged.
    if (adapter->protocol_version() > PROTOCOL_VERSION)
        SPDLOG_LOGGER_WARN(gateway_log(), "Adapter version ({}) > Gateway version ({}), some features may not work",
                           adapter->protocol_version(), PROTOCOL_VERSION);

    AccountConfig account{.account_id = account_id,
                          .channel_type = channel_type,
                          .credentials = credentials.is_object() ? credentials : ordered_json::object(),
                          .mode = mode,
                          .webhook_config = webhook_config.is_object() ? webhook_config : ordered_json::object(),
                          .polling_config = ordered_json::object(),
                          .permission_domain = permission_domain,
                          .allowed_tools = {},
                          .metadata = named_values.is_object() ? named_values : ordered_json::object()};
    // Derived here because account is moved into the account record at the end.
    ConnectionConfig connection = account.to_connection_config();

    SPDLOG_LOGGER_INFO(gateway_log(), "[AccountManager] About to initialize adapter for {} (type={})", account_id,
                       registry_.kind_name(channel_type));
    // Errors are kept and thrown on after the handler, so the clean-up runs in one place outside
    // the catch block.
    std::exception_ptr failure;
    try {
        co_await adapter->initialize(connection, mode);
        SPDLOG_LOGGER_INFO(gateway_log(), "[AccountManager] ✓ Adapter initialized successfully for {}", account_id);
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(gateway_log(), "[AccountManager] ✗ Adapter initialization FAILED for {}: {}", account_id, e.what());
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing of a failed start stays reachable (the WeChat expiry simulation looks adapters up).
        registry_.remove_adapter(account_id);
        std::rethrow_exception(failure);
    }

    adapter->on_message(message_callback(account_id, adapter));
    adapter->on_event(event_callback(account_id));

    std::shared_ptr<WebhookHandler> handler;
    // In HYBRID mode the account gets both a webhook handler here and a started adapter below; in
    // WEBHOOK mode the handler is its only source of messages.
    if ((mode == ConnectionMode::WEBHOOK || mode == ConnectionMode::HYBRID) && webhook_server_) {
        handler = webhook_server_->register_handler(channel_type, account_id, adapter);
        // The handler may outlive this manager (a delivery under way when the gateway goes): it holds
        // only what routing needs, weakly where the gateway owns it.
        handler->on_message([router = std::weak_ptr<MessageRouter>(router_), receiving = receiving_, account_id,
                             weak_adapter = std::weak_ptr<ChannelAdapterProtocol>(adapter)](std::vector<GatewayMessage> messages) {
            // The coroutine takes its arguments by value, so it no longer needs the lambda's
            // captures once it is running. A router that has gone arrives as null and ends it at
            // once.
            return route_webhook_messages(router.lock(), receiving, account_id, weak_adapter, std::move(messages));
        });
    }
    if (mode != ConnectionMode::WEBHOOK) {
        try {
            co_await adapter->start();
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(gateway_log(), "[AccountManager] Adapter start failed for {}: {}", account_id, e.what());
            failure = std::current_exception();
        }
        if (failure) {
            // Undoes the registration above. Otherwise deliveries would go on reaching an account
            // whose start has failed.
            if (handler) webhook_server_->unregister(channel_type, account_id);
            registry_.remove_adapter(account_id);
            std::rethrow_exception(failure);
        }
    }
    auto info = std::make_shared<AccountInfo>();
    info->account_id = account_id;
    info->channel_type = channel_type;
    info->adapter = adapter;
    info->config = std::move(account);
    info->state = "running";
    info->webhook_handler = handler;
    // From here on getAccount finds the account, so stopAccount can stop it.
    accounts_.push_back(info);
    SPDLOG_LOGGER_INFO(gateway_log(), "Account started: {}", account_id);
    co_return info;
}

// The same path for a caller that has only the id. Messages of an unknown account are still
// routed; only an oversize one then goes without a reply, for want of an adapter.
asio::awaitable<void> AccountManager::handle_webhook_messages(std::string account_id, std::vector<GatewayMessage> messages) {
    auto account = getAccount(account_id);
    std::weak_ptr<ChannelAdapterProtocol> adapter = account ? account->adapter : nullptr;
    co_await route_webhook_messages(router_, receiving_, std::move(account_id), std::move(adapter), std::move(messages));
}

asio::awaitable<void> AccountManager::stopAccount(std::string account_id) {
    auto info = getAccount(account_id);
    // An unknown or already stopped account is not an error.
    if (!info) co_return;
    SPDLOG_LOGGER_INFO(gateway_log(), "Stopping account: {}", account_id);
    // An adapter that fails to stop is logged and removed like the others, so it cannot block
    // shutdown or a new start under the same id.
    try {
        co_await info->adapter->stop();
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(gateway_log(), "Error stopping adapter {}: {}", account_id, e.what());
    }
    if (info->webhook_handler && webhook_server_) webhook_server_->unregister(info->channel_type, account_id);
    registry_.remove_adapter(account_id);
    info->state = "stopped";
    // Removed by pointer, and last: during the wait for the adapter's stop the account was still
    // listed.
    accounts_.erase(std::remove(accounts_.begin(), accounts_.end(), info), accounts_.end());
    SPDLOG_LOGGER_INFO(gateway_log(), "Account stopped: {}", account_id);
}

asio::awaitable<void> AccountManager::stopAll() {
    // The ids are copied because stopAccount erases from accounts_, which would break a loop over
    // the list itself.
    std::vector<std::string> ids;
    for (const auto& a : accounts_) ids.push_back(a->account_id);
    for (const auto& id : ids) co_await stopAccount(id);
}

// ---- Gateway --------------------------------------------------------------------------------------

namespace {
// Peers that connected but have not yet presented the token; past this the oldest is dropped.
constexpr std::size_t kMaxPendingWorkerConnections = 64;
}  // namespace

struct Gateway::State {
    State(asio::any_io_executor ex, GatewayOptions opts)
        : executor(ex), options(std::move(opts)), idle(ex), closed_timer(ex) {}

    asio::any_io_executor executor;
    GatewayOptions options;
    ChannelRegistry* registry = nullptr;
    std::shared_ptr<ConnectionManager> connections;
    std::shared_ptr<MessageRouter> router;
    std::shared_ptr<WebhookServer> webhook;
    std::unique_ptr<AccountManager> accounts;

    std::shared_ptr<tcp::acceptor> acceptor;
    // The port the system really bound, which differs from the configured one when that is 0.
    std::uint16_t bound_port = 0;
    bool running = false;
    // Not simply the opposite of running: both are false before the first start and while a
    // shutdown is under way.
    bool closed = false;
    std::string token;
    std::filesystem::path token_file;
    // The accepted streams being served. Shutdown closes them so that the pending reads end and
    // the handlers return.
    std::set<std::shared_ptr<WebSocketStream>> streams;
    int active_handlers = 0;
    asio::steady_timer idle;          // woken when the last handler ends
    asio::steady_timer closed_timer;  // woken at the end of shutdown
    AcceptBackoff backoff{"a worker connection"};
    PendingConnections pending{kMaxPendingWorkerConnections};

    // The answers and other frames of workers, one queue per conversation: a conversation's frames are
    // routed in order, different conversations' independently, so one slow platform send holds up only
    // its own conversation.
    struct Conversation {
        std::deque<GatewayMessage> waiting;
    };
    // An entry exists exactly as long as a drain task serves it, including while its queue is
    // empty and its last frame is being routed.
    std::map<std::string, Conversation> conversations;

    void enqueue_route(std::shared_ptr<State> self, GatewayMessage message);
    static asio::awaitable<void> drain_conversation(std::shared_ptr<State> self, std::string key);
    static asio::awaitable<void> route_within_limit(std::shared_ptr<State> self, GatewayMessage message);

    // Both hold the state for as long as they run.
    static asio::awaitable<void> accept_loop(std::shared_ptr<State> self, std::shared_ptr<tcp::acceptor> acceptor);
    static asio::awaitable<void> handle_connection(std::shared_ptr<State> self, tcp::socket socket);
    // `pending_entry` is forgotten once the peer has authenticated.
    asio::awaitable<void> serve_peer(std::shared_ptr<WebSocketStream> stream, PendingConnections::Entry pending_entry);
    // A CONNECT after the first: may repeat the connection's source and type, never change them, and
    // must carry the token too. Answers false when the connection is to be closed.
    bool repeated_connect_allowed(const WebSocketStream& stream, const GatewayMessage& connect, const std::string& source,
                                  const std::string& source_type) const;
};

namespace {

// Frames of one conversation share a key: the channel account and chat they answer.
std::string conversation_key(const GatewayMessage& message) {
    // The account and chat are joined by a line break: "channel:acc1" and "c7" give
    // "channel:acc1\nc7". A frame without either falls back to its session, and without that to
    // its own id, which gives it a queue to itself.
    const std::string original = meta_string(message.metadata, "original_connection_id");
    if (!message.chat_id.empty() || !original.empty()) return original + "\n" + message.chat_id.str();
    if (!message.session_id.empty()) return "session\n" + message.session_id.str();
    return "message\n" + message.id.str();
}

}  // namespace

void Gateway::State::enqueue_route(std::shared_ptr<State> self, GatewayMessage message) {
    std::string key = conversation_key(message);
    // Only the frame that creates the entry starts a drain task; later ones join its queue. Two
    // tasks for one key would route its frames side by side and lose their order.
    auto [it, fresh] = conversations.try_emplace(key);
    // Queued before the task is started, because a drain task that finds an empty queue ends at
    // once.
    it->second.waiting.push_back(std::move(message));
    if (fresh) asio::co_spawn(executor, drain_conversation(std::move(self), std::move(key)), log_task_end);
}

asio::awaitable<void> Gateway::State::drain_conversation(std::shared_ptr<State> self, std::string key) {
    for (;;) {
        auto it = self->conversations.find(key);
        if (it == self->conversations.end()) co_return;
        // Nothing suspends between this test and the erase, so no frame can be added to an entry
        // about to go. The next frame makes a new entry and a new task.
        if (it->second.waiting.empty()) {
            self->conversations.erase(it);
            co_return;
        }
        GatewayMessage message = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
        // The entry stays in the map during this wait, so frames arriving meanwhile queue behind
        // the current one.
        co_await route_within_limit(self, std::move(message));
    }
}

asio::awaitable<void> Gateway::State::route_within_limit(std::shared_ptr<State> self, GatewayMessage message) {
    // The routing runs as a task of its own; past the limit the conversation goes on without it (the
    // late send still completes or fails by itself and is logged then).
    struct Wait {
        explicit Wait(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        bool done = false;
    };
    // Shared because the routing may outlast this coroutine: its completion handler still sets
    // done and cancels the timer long after the conversation has moved on.
    auto wait = std::make_shared<Wait>(self->executor);
    // With a limit of 30 seconds and a send that takes 45, the next frame of the conversation
    // starts at 30, and the two overlap for 15.
    wait->timer.expires_after(self->options.route_timeout);
    // Copied for the warning below, as the message is moved into the routing task.
    const std::string id = message.id.str();
    asio::co_spawn(self->executor, route_task(self->router, std::move(message)), [wait](std::exception_ptr error) {
        wait->done = true;
        wait->timer.cancel();
        log_task_end(error);
    });
    boost::system::error_code ec;
    co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Decided by the flag, since the routing and the timer can end at almost the same moment and a
    // finished routing should not be reported as late.
    if (!wait->done)
        SPDLOG_LOGGER_WARN(gateway_log(), "Routing message {} took longer than {} ms; its conversation goes on without it", id,
                           self->options.route_timeout.count());
}

bool Gateway::State::repeated_connect_allowed(const WebSocketStream& stream, const GatewayMessage& connect,
                                              const std::string& source, const std::string& source_type) const {
    // The token may come in the metadata or in the header of the original upgrade request, so a
    // worker that used the header passes without sending it again.
    std::string presented = meta_string(connect.metadata, "auth_token");
    if (presented.empty()) presented = bearer_token(stream.request_headers());
    if (!token_matches(presented, token)) {
        SPDLOG_LOGGER_WARN(gateway_log(), "Repeated CONNECT of '{}' without the token refused", source);
        return false;
    }
    // A missing type becomes "unknown", as in the first CONNECT. A worker that first said "agent"
    // and now gives no type therefore asks for a change and is refused.
    const std::string again_type = connect.source_type.empty() ? std::string("unknown") : connect.source_type.str();
    if (connect.source.str() != source || again_type != source_type) {
        SPDLOG_LOGGER_WARN(gateway_log(), "Repeated CONNECT of '{}' ({}) asked to become '{}' ({}); refused", source, source_type,
                           connect.source.str(), again_type);
        return false;
    }
    return true;
}

// Takes its own hold on the acceptor, since shutdown resets the one in the state while this loop
// may still be waiting on it.
asio::awaitable<void> Gateway::State::accept_loop(std::shared_ptr<State> self, std::shared_ptr<tcp::acceptor> listening) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await listening->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // A closed listener is the normal end. Other errors, such as running out of
            // descriptors, pass, so the loop goes on.
            if (!listening->is_open() || ec == asio::error::operation_aborted) co_return;
            co_await self->backoff.failed(ec);
            // Asked again because shutdown may have closed the listener during the wait above.
            if (!listening->is_open()) co_return;
            continue;
        }
        self->backoff.succeeded();
        // One task per connection, so a slow handshake does not keep others from being accepted.
        asio::co_spawn(self->executor, handle_connection(self, std::move(socket)), log_task_end);
    }
}

asio::awaitable<void> Gateway::State::handle_connection(std::shared_ptr<State> self, tcp::socket socket) {
    // Counted before the first suspension, so shutdown also waits for connections still in their
    // handshake.
    ++self->active_handlers;
    // Taken before the handshake, while the socket is still here to give its descriptor. Peers
    // that never finish the upgrade then count as pending as well.
    const auto pending_entry = self->pending.add(socket.native_handle());
    WebSocketAcceptOptions accept_options;
    accept_options.max_message_bytes = self->options.max_frame_bytes;
    accept_options.check = [](const HeaderMap& headers) {
        // Browsers always send an Origin header; a local worker never does.
        if (headers.count("Origin")) {
            SPDLOG_LOGGER_WARN(gateway_log(), "WebSocket upgrade with an Origin header refused: {}", headers.at("Origin"));
            return 403;
        }
        return 0;
    };
    auto stream = co_await WebSocketStream::accept(std::move(socket), accept_options);
    // Shutdown may have begun during the handshake. Such a stream came too late to be in the set
    // that shutdown closes, so it is not served at all.
    if (stream && self->running) {
        self->streams.insert(stream);
        try {
            co_await self->serve_peer(stream, pending_entry);
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(gateway_log(), "WebSocket handler error: {}", e.what());
        }
        // Reached after an exception too, because the handler above catches it; the set keeps no
        // streams that are finished.
        self->streams.erase(stream);
        // Forgotten before the close, since the system may give the descriptor's number to a new
        // connection right after it.
        self->pending.remove(pending_entry);
        stream->close_now();
    }
    self->pending.remove(pending_entry);
    // Wakes a shutdown that waits for the last handler; at other times there is no wait to cancel.
    if (--self->active_handlers == 0) self->idle.cancel();
}

// One worker's whole life: check its first frame, register it with the connection manager and the
// router, acknowledge, then read until the stream ends and undo the registration. Each refusal
// returns before anything has been registered, so it has nothing to undo.
asio::awaitable<void> Gateway::State::serve_peer(std::shared_ptr<WebSocketStream> stream,
                                                 PendingConnections::Entry pending_entry) {
    // The first frame must come within the connect time-out; a silent peer is dropped.
    auto first_seen = std::make_shared<bool>(false);
    // Both flags are shared with the timer's handler, which can still run after this coroutine has
    // ended.
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer deadline(executor);
    deadline.expires_after(options.connect_timeout);
    deadline.async_wait([stream, first_seen, timed_out](boost::system::error_code ec) {
        // Cancelling does not call back a handler whose timer has already expired. first_seen
        // stops such a late one from closing a peer that has just sent its frame.
        if (ec || *first_seen) return;
        *timed_out = true;
        SPDLOG_LOGGER_WARN(gateway_log(), "Connection timeout: no CONNECT message");
        stream->close_now();
    });
    WebSocketRead first = co_await stream->read();
    *first_seen = true;
    deadline.cancel();
    // The timer has already logged the reason and closed the stream, so the read error that
    // followed is not reported a second time.
    if (*timed_out) co_return;
    if (first.error) {
        SPDLOG_LOGGER_ERROR(gateway_log(), "WebSocket handler error: {}", first.error.message());
        co_return;
    }
    GatewayMessage connect;
    // The error text is carried out of the handler because co_await is not allowed inside a catch
    // block and the close below has to be awaited.
    std::string read_error;
    try {
        connect = GatewayMessage::from_json(first.text);
    } catch (const std::exception& e) {
        read_error = e.what();
    }
    if (!read_error.empty()) {
        SPDLOG_LOGGER_ERROR(gateway_log(), "WebSocket handler error: {}", read_error);
        co_await stream->close(1002, "unreadable frame");
        co_return;
    }
    if (connect.type != MessageType::CONNECT) {
        SPDLOG_LOGGER_WARN(gateway_log(), "First message must be CONNECT");
        co_await stream->close(1008, "first message must be CONNECT");
        co_return;
    }
    std::string presented = meta_string(connect.metadata, "auth_token");
    if (presented.empty()) presented = bearer_token(stream->request_headers());
    if (!token_matches(presented, token)) {
        SPDLOG_LOGGER_WARN(gateway_log(), "Unauthorized worker connection refused");
        co_await stream->close(1008, "unauthorized");
        co_return;
    }
    const std::string source = connect.source.str();
    const std::string source_type = connect.source_type.empty() ? std::string("unknown") : connect.source_type.str();
    // The id follows from the source, so the source "worker1" has at most one connection,
    // "ws:worker1".
    const std::string connection_id = "ws:" + source;
    // From this test to register_connection the accepted path never suspends, so two peers with
    // the same source cannot both pass. A co_await added between them would break that.
    if (connections->pool().get(connection_id)) {
        SPDLOG_LOGGER_WARN(gateway_log(), "Worker connection refused: source '{}' is already connected", source);
        co_await stream->close(1008, "duplicate source");
        co_return;
    }
    // A token holder cannot fill the descriptor table with authenticated connections.
    const auto kind = connection_type_from_source(source_type);
    // With a limit of 8, the eighth connection of a kind is still taken and the ninth refused.
    // Each kind has its own count, so many tool workers do not keep an agent out.
    if (connections->pool().count(kind) >= options.max_connections_per_type) {
        SPDLOG_LOGGER_WARN(gateway_log(), "Worker connection of '{}' refused: {} {} connections are open already", source,
                           connections->pool().count(kind), source_type);
        co_await stream->close(1008, "too many connections");
        co_return;
    }
    // An authenticated peer must leave the pending list, or a flood of new connections could drop
    // it as the oldest.
    pending.remove(pending_entry);

    ConnectionConfig config;
    config.connection_id = connection_id;
    config.connection_type = kind;
    config.heartbeat_interval_ms = options.heartbeat_interval_ms;
    // The source and type recorded here are what the constructor's callback later checks answers
    // against, so a worker is judged by how it connected and not by what a frame says.
    config.metadata = ordered_json{{"source", source}, {"source_type", source_type}};
    connections->register_connection(stream, config);
    connections->register_source(source, connection_id);
    if (source_type == "agent") {
        // Registered before the acknowledgement, but told ready only after it, so that the router
        // does not send held messages ahead of the acknowledgement.
        router->register_agent(source);
    } else if (source_type == "tool") {
        std::vector<std::string> tools;
        if (connect.metadata.is_object() && connect.metadata.contains("tools") && connect.metadata["tools"].is_array())
            for (const auto& t : connect.metadata["tools"])
                if (t.is_string()) tools.push_back(t.get<std::string>());
        router->register_tool(source, tools);
    }
    GatewayMessage ack;
    ack.type = MessageType::CONNECT_ACK;
    ack.target = source;
    ack.target_type = source_type;
    ack.connection_id = connection_id;
    ack.metadata = ordered_json{{"status", "connected"}};
    // Goes into a queue that is still empty, since nothing has suspended since the registration.
    connections->send(connection_id, ack);
    // After the acknowledgement, which must be the first frame: held messages may follow it at once.
    if (source_type == "agent") router->agent_ready(source);

    std::string failure;
    for (;;) {
        WebSocketRead read = co_await stream->read();
        if (read.error) {
            // An orderly close is the usual end and is not logged as an error.
            if (!read.closed) failure = read.error.message();
            break;
        }
        GatewayMessage message;
        std::string error;
        try {
            message = GatewayMessage::from_json(read.text);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!error.empty()) {
            SPDLOG_LOGGER_ERROR(gateway_log(), "Error handling message: {}", error);
            // Unlike a bad first frame, a later one is skipped and the connection goes on.
            continue;
        }
        if (message.type == MessageType::CONNECT && !repeated_connect_allowed(*stream, message, source, source_type)) {
            co_await stream->close(1008, "a connection keeps its source");
            break;
        }
        // Awaited, so one connection's frames are handed over in the order they were read. The
        // message callback only queues its work, which keeps this short.
        co_await connections->handle_message(connection_id, std::move(message));
    }
    if (!failure.empty()) SPDLOG_LOGGER_ERROR(gateway_log(), "WebSocket handler error: {}", failure);
    // The connection goes first, so that when the router hears of the loss the source no longer
    // leads to a pooled connection.
    connections->unregister(connection_id);
    if (!source.empty()) router->unregister_target(source);
}

Gateway::Gateway(asio::any_io_executor executor, GatewayOptions options)
    : state_(std::make_shared<State>(executor, std::move(options))) {
    // The order matters: the router is built on the connections, and the account manager on both
    // and the webhook server.
    auto& s = *state_;
    s.registry = s.options.registry ? s.options.registry : &ChannelRegistry::instance();
    s.token_file = s.options.token_file.empty() ? default_gateway_token_file() : s.options.token_file;
    s.connections = std::make_shared<ConnectionManager>(executor);
    s.router = std::make_shared<MessageRouter>(s.connections, executor);
    s.webhook = std::make_shared<WebhookServer>(s.options.webhook_host, s.options.webhook_port);
    s.accounts = std::make_unique<AccountManager>(*s.registry, s.webhook, s.connections, s.router);
    // The state owns the connection manager, which stores the callback below. A shared pointer in
    // it would be a cycle that never frees the state.
    std::weak_ptr<State> weak_state = state_;
    s.router->set_hold_limit(s.options.agent_hold_limit);
    // An unset limit or back-off leaves the router's own default in place.
    if (s.options.answer_limit) s.router->set_answer_limit(s.options.answer_limit);
    s.router->set_send_limit(s.options.route_timeout);
    if (s.options.send_backoff) s.router->set_send_backoff(s.options.send_backoff);
    // Not a coroutine itself: the checks and the queuing happen during the call, and the awaitable
    // it returns is either already done or the closing of a refused peer.
    s.connections->on_message([weak_state](ConnectionPtr info, GatewayMessage message) -> asio::awaitable<void> {
        auto state = weak_state.lock();
        if (!state) return done();
        if (message.type == MessageType::AGENT_RESPONSE || message.type == MessageType::STREAM_CHUNK ||
            message.type == MessageType::STREAM_END) {
            const auto check = state->router->check_answer(meta_string(info->config.metadata, "source"),
                                                           meta_string(info->config.metadata, "source_type"), message);
            if (check == MessageRouter::AnswerCheck::refuse_peer) return close_refused(info->websocket);
            // A dropped answer costs only itself; the worker stays connected.
            if (check == MessageRouter::AnswerCheck::drop) return done();
            // An answer is sent in its conversation's turn and tried again until it goes or is given up.
            state->router->queue_answer(std::move(message));
            return done();
        }
        // Queued, not awaited: the connection's read loop goes on with its next frame at once.
        state->enqueue_route(state, std::move(message));
        return done();
    });
}

// Covers a gateway dropped without shutdown(). Coroutines may still hold the state, and closing
// the acceptor and the streams makes their pending operations end. It does not wait for them.
Gateway::~Gateway() {
    boost::system::error_code ec;
    if (state_->acceptor) state_->acceptor->close(ec);
    for (const auto& stream : state_->streams) stream->close_now();
    // After a proper shutdown the file is already gone and running is false, so a file written
    // since by another gateway is left alone.
    if (!state_->token_file.empty() && state_->running) std::filesystem::remove(state_->token_file, ec);
}

asio::awaitable<void> Gateway::start() {
    // The coroutine holds the state itself, so it does not depend on the Gateway object while it
    // is suspended.
    auto s = state_;
    if (s->running) co_return;
    s->accounts->set_main_event_loop(s->executor);
    s->accounts->start_receiving();
    SPDLOG_LOGGER_INFO(gateway_log(), "Starting Gateway...");
    raise_descriptor_limit();
    // A new token for each start, so workers that still hold the token of an earlier run are
    // refused.
    s->token = random_token();
    // Tells the clean-up below whether there is a webhook server to stop.
    bool webhook_started = false;
    std::exception_ptr failure;
    try {
        co_await s->connections->start();
        co_await s->webhook->start();
        webhook_started = true;
        tcp::resolver resolver(s->executor);
        const std::string service = std::to_string(s->options.websocket_port);
        boost::system::error_code resolve_error;
        const auto endpoints = co_await resolver.async_resolve(s->options.websocket_host, service, tcp::resolver::passive,
                                                               asio::redirect_error(asio::use_awaitable, resolve_error));
        if (resolve_error || endpoints.empty())
            throw std::runtime_error("cannot resolve the gateway host " + s->options.websocket_host + ": " +
                                     (resolve_error ? resolve_error.message() : std::string("no address")));
        // Only the first address is used. A host name that resolves to several is bound on that
        // one alone.
        const tcp::endpoint endpoint = endpoints.begin()->endpoint();
        auto acceptor = std::make_shared<tcp::acceptor>(s->executor);
        boost::system::error_code ec;
        acceptor->open(endpoint.protocol(), ec);
        // Each step runs only if those before it worked, so ec keeps the first failure for the
        // error text. Setting reuse_address lets a restart bind on POSIX systems while old
        // connections are still in TIME_WAIT.
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            throw std::runtime_error(
                listen_error_text(s->options.websocket_host, s->options.websocket_port, "gateway.websocket_port", ec));
        s->acceptor = acceptor;
        s->bound_port = acceptor->local_endpoint().port();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // Outside the catch block because the clean-up has to be awaited.
    if (failure) {
        // Leave nothing listening behind a failed start.
        if (webhook_started) co_await s->webhook->stop();
        co_await s->connections->stop();
        s->token.clear();
        std::rethrow_exception(failure);
    }
    std::string write_error;
    std::error_code dir_error;
    std::filesystem::create_directories(s->token_file.parent_path(), dir_error);
    // Not fatal: the gateway runs on, but workers that read the token from the file cannot
    // connect. A failure to create the directory shows up here too, as the write then fails.
    if (!utils::write_private_atomic(s->token_file, s->token, &write_error))
        SPDLOG_LOGGER_WARN(gateway_log(), "Could not write the worker token file {}: {}", s->token_file.string(), write_error);
    // Set before the accept loop starts, since handle_connection serves no peer while running is
    // false.
    s->running = true;
    s->closed = false;
    asio::co_spawn(s->executor, State::accept_loop(s, s->acceptor), log_task_end);
    SPDLOG_LOGGER_INFO(gateway_log(), "Gateway started:\n  - WebSocket: ws://{}:{}\n  - Webhook: http://{}:{}/webhook/{{channel}}/{{account}}",
                       s->options.websocket_host, s->bound_port, s->options.webhook_host, s->webhook->port());
}

asio::awaitable<void> Gateway::shutdown() {
    auto s = state_;
    if (!s->running) co_return;
    SPDLOG_LOGGER_INFO(gateway_log(), "Shutting down Gateway...");
    // Cleared before the first wait, so a second call returns at once and connections still in
    // their handshake are not served.
    s->running = false;
    // What was taken and not answered is said to its senders while the channels can still send.
    s->accounts->stop_receiving();
    std::string quitting = kAssistantQuittingReply;
    const std::chrono::milliseconds tell_limit = std::chrono::seconds(2);
    // Waited for while the adapters still run, with a limit of 2 seconds for the whole call, so a
    // dead platform cannot hold up the end.
    co_await s->router->tell_unanswered(std::move(quitting), tell_limit);
    co_await s->accounts->stopAll();
    boost::system::error_code ec;
    // After the accounts, so workers can still connect and answer while the accounts are being
    // stopped. Closing it ends the accept loop.
    if (s->acceptor) s->acceptor->close(ec);
    s->acceptor.reset();
    s->pending.clear();
    for (const auto& stream : s->streams) stream->close_now();
    // At most 50 waits of 100 ms, so 5 seconds in all. The last handler cancels the timer and ends
    // the wait early; handlers still running after that are left behind.
    for (int i = 0; i < 50 && s->active_handlers > 0; ++i) {
        s->idle.expires_after(std::chrono::milliseconds(100));
        co_await s->idle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await s->webhook->stop();
    // After the handlers, which normally unregister their own connections; this takes care of what
    // is left.
    co_await s->connections->stop();
    std::filesystem::remove(s->token_file, ec);
    // An empty token matches nothing, so a handler that outlived the wait cannot let a peer in any
    // more.
    s->token.clear();
    s->bound_port = 0;
    // Set before the timer is cancelled, because a woken wait_closed tests it and would otherwise
    // go back to sleep.
    s->closed = true;
    s->closed_timer.cancel();
    SPDLOG_LOGGER_INFO(gateway_log(), "Gateway shutdown complete");
}

// Returns at once after a finished shutdown. Before the first start it waits, since closed is
// still false then.
asio::awaitable<void> Gateway::wait_closed() {
    auto s = state_;
    while (!s->closed) {
        s->closed_timer.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await s->closed_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

bool Gateway::is_running() const { return state_->running; }

// Clears the shared flag first, so a message that an adapter delivers while it is being stopped
// already gets the reply that the gateway is quitting. The accounts stay up and can still send.
void Gateway::stop_receiving() {
    if (state_->accounts->receiving()) SPDLOG_LOGGER_INFO(gateway_log(), "Gateway stops taking channel messages");
    state_->accounts->stop_receiving();
    for (const auto& account : state_->accounts->listAccounts())
        if (account->adapter) account->adapter->stop_receiving();
}

asio::awaitable<AccountPtr> Gateway::startAccount(std::string account_id, ChannelType channel_type, ordered_json credentials,
                                                  ConnectionMode mode, PermissionDomain permission_domain,
                                                  ordered_json named_values) {
    ordered_json webhook_config = ordered_json::object();
    if (named_values.is_object() && named_values.contains("webhook_config")) {
        // Taken out of the named values, which otherwise all go to the adapter as its settings.
        // Only the local copy changes, as the argument is passed by value.
        webhook_config = named_values["webhook_config"];
        named_values.erase("webhook_config");
    }
    co_return co_await state_->accounts->startAccount(std::move(account_id), channel_type, std::move(credentials), mode,
                                                      permission_domain, std::move(webhook_config), std::move(named_values));
}

asio::awaitable<void> Gateway::stopAccount(std::string account_id) {
    co_await state_->accounts->stopAccount(std::move(account_id));
}

asio::awaitable<bool> Gateway::send_response(GatewayMessage message) {
    // Held locally so that the router lives until the routing is done, whatever happens to the
    // gateway meanwhile.
    auto router = state_->router;
    co_return co_await router->route(std::move(message));
}

bool Gateway::send_to_connection(const std::string& connection_id, const GatewayMessage& message) {
    return state_->connections->send(connection_id, message);
}

void Gateway::registerChannel(ChannelType channel_type, std::string kind_name, AdapterFactory factory) {
    state_->registry->register_kind(channel_type, std::move(kind_name), std::move(factory));
}

int Gateway::discoverPlugins(const std::filesystem::path& plugin_dir) {
    return state_->registry->discover_plugins(plugin_dir);
}

std::vector<std::string> Gateway::listChannels() const {
    std::vector<std::string> out;
    for (auto c : state_->registry->list_supported()) out.emplace_back(to_string(c));
    return out;
}

std::vector<AccountPtr> Gateway::listAccounts() const { return state_->accounts->listAccounts(); }

ordered_json Gateway::getStats() const {
    return ordered_json{{"running", state_->running},
                        {"accounts", state_->accounts->listAccounts().size()},
                        {"connections", state_->connections->get_stats()},
                        {"open_handlers", state_->active_handlers},
                        {"routing", state_->router->get_routing_stats()},
                        {"channels", listChannels()}};
}

std::string Gateway::getWebhookUrl(ChannelType channel_type, const std::string& account_id, const std::string& base_url) const {
    return state_->webhook->get_webhook_url(channel_type, account_id, base_url);
}

const std::string& Gateway::auth_token() const { return state_->token; }
const std::filesystem::path& Gateway::token_file() const { return state_->token_file; }
// While running this is the port really bound, so with a configured port of 0 the usable number
// appears only after start().
std::uint16_t Gateway::websocket_port() const { return state_->running ? state_->bound_port : state_->options.websocket_port; }
std::uint16_t Gateway::webhook_port() const { return state_->webhook->port(); }
const GatewayOptions& Gateway::options() const { return state_->options; }
ConnectionManager& Gateway::connection_manager() { return *state_->connections; }
MessageRouter& Gateway::router() { return *state_->router; }
WebhookServer& Gateway::webhook_server() { return *state_->webhook; }
AccountManager& Gateway::account_manager() { return *state_->accounts; }

// ---- process-wide handle --------------------------------------------------------------------------

namespace {
// Guards only the pointer below. The returned shared pointer keeps the gateway alive for its
// caller even if it is replaced right after.
std::mutex g_gateway_mutex;
std::shared_ptr<Gateway> g_gateway;
}  // namespace

std::shared_ptr<Gateway> get_gateway() {
    std::lock_guard lock(g_gateway_mutex);
    return g_gateway;
}

void set_gateway(std::shared_ptr<Gateway> gateway) {
    // Declared before the lock, so it is destroyed after it. If this was the last hold on the old
    // gateway, its destructor runs with the mutex released and cannot block or deadlock a call to
    // get_gateway.
    std::shared_ptr<Gateway> old;
    std::lock_guard lock(g_gateway_mutex);
    old = std::move(g_gateway);
    g_gateway = std::move(gateway);
}

}  // namespace tovalin::im
