/*
 * Connects DingTalk conversations to the gateway in both directions. Messages come in over a
 * stream connection, opened by _do_start in websocket and hybrid mode, or as HTTP callbacks that
 * verify_webhook checks and parse_webhook converts. Both routes meet in to_gateway_message; the
 * stream route then emits the result, while the webhook route returns it to the caller. Sending
 * goes through the platform object, which exists only after initialize. A shared, mutex-guarded
 * link ties the stream callback to the adapter and is cut before the receiver is stopped.
 */
#include "middleware/im/gateway/channels/dingtalk.h"

#include <charconv>
#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "middleware/im/im_platform/dingtalk/dingtalk_platform.h"
#include "middleware/im/im_platform/dingtalk/receiver.h"
#include "middleware/im/im_platform/dingtalk/settings.h"
#include "utils/digest.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::im {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using platform::DingTalkPlatform;
using platform::DingTalkReceiver;
using platform::IMIncomingMessage;

namespace {

auto dingtalk_log() {
    static auto logger = get_logger("middleware.im.gateway.channels.dingtalk");
    return logger;
}

// Seconds with a fraction, the same unit as message_seconds, so the two can be compared directly.
double system_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads a field without ever throwing on its type. Strings come back unquoted, numbers and
// booleans as their JSON text (17 becomes "17"), and a missing key, null, array, object or
// non-object parent gives an empty string. Callers can thus treat empty as absent.
std::string field_text(const ordered_json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number() || it->is_boolean()) return it->dump();
    return {};
}

// A creation time as seconds: decimal text read as an integer (anything else 0); milliseconds, as
// the platform sends them, are recognised by their size.
double message_seconds(const std::string& text) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be a number: "12a", an empty string and a value too large for long
    // long all give 0, which on_stream_message treats as an unknown time.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    double seconds = static_cast<double>(value);
    // For example, 1700000000000 is above the limit and becomes 1700000000 seconds, while
    // 1700000000 is below it and stays as it is.
    if (seconds > 10'000'000'000.0) seconds /= 1000.0;
    return seconds;
}

}  // namespace

// The receiver's callback holds this, not the adapter: the adapter cuts it when it stops, so a message
// that is still on its way afterwards finds nobody.
struct DingTalkAdapter::Link {
    // Guards the pointer and is held for the whole handling of a message, so whoever cuts the link
    // first waits for a message that is being processed.
    std::mutex mutex;
    DingTalkAdapter* adapter = nullptr;
};

// The named values are not read here; the app secret is loaded from the platform settings during
// initialize. The clock is a member, used for both the start time and the webhook time window.
DingTalkAdapter::DingTalkAdapter(ordered_json) : BaseChannelAdapter(ChannelType::DINGTALK), clock_(system_seconds) {}

DingTalkAdapter::~DingTalkAdapter() {
    // Covers destruction without a preceding stop. The link is cut before the receiver is stopped,
    // so a message arriving in between cannot call into an object that is being destroyed. After a
    // completed _do_stop both pointers are null and nothing is left to do.
    if (link_) {
        std::lock_guard lock(link_->mutex);
        link_->adapter = nullptr;
    }
    if (receiver_) receiver_->stop();
}

std::vector<std::string> DingTalkAdapter::capabilities() const {
    std::vector<std::string> out;
    for (auto c : {ChannelCapability::TEXT, ChannelCapability::RICH_TEXT, ChannelCapability::IMAGE, ChannelCapability::FILE,
                   ChannelCapability::INTERACTIVE, ChannelCapability::REPLY})
        out.emplace_back(to_string(c));
    return out;
}

// Replaces the base's list, which offers polling; this adapter has no polling path.
std::vector<ConnectionMode> DingTalkAdapter::supported_modes() const {
    return {ConnectionMode::WEBSOCKET, ConnectionMode::WEBHOOK, ConnectionMode::HYBRID};
}

// Null until a stream has been started and again after stop, so callers have to check.
std::shared_ptr<platform::DingTalkStreamClient> DingTalkAdapter::stream_client() const { return client_; }

// ---- lifecycle -------------------------------------------------------------------------------------------

asio::awaitable<void> DingTalkAdapter::_do_initialize(ConnectionConfig, ConnectionMode mode) {
    platform_ = std::make_unique<DingTalkPlatform>();
    // Kept for verify_webhook, which refuses every request while the secret is empty.
    app_secret_ = platform::load_dingtalk_settings().app_secret;
    SPDLOG_LOGGER_INFO(dingtalk_log(), "DingTalk adapter initialized: mode={}", to_string(mode));
    co_return;
}

asio::awaitable<void> DingTalkAdapter::_do_start() {
    // The stopping flag and the start time are set before the stream opens, because
    // on_stream_message reads both for the first message that arrives. In pure webhook mode no
    // connection is opened and start is complete at this point.
    stopping_ = false;
    start_time_ = clock_();
    SPDLOG_LOGGER_INFO(dingtalk_log(), "[DingTalkAdapter] _do_start called, mode={}", to_string(_mode));
    if (_mode == ConnectionMode::WEBSOCKET || _mode == ConnectionMode::HYBRID) co_await start_stream();
    SPDLOG_LOGGER_INFO(dingtalk_log(), "[DingTalkAdapter] _do_start completed");
}

asio::awaitable<void> DingTalkAdapter::start_stream() {
    // Each start gets a fresh link. One that was cut by an earlier stop stays cut, so late
    // callbacks from the old receiver cannot reach the adapter through the new one.
    link_ = std::make_shared<Link>();
    link_->adapter = this;
    platform::IncomingCallback callback;
    // The callback owns a share of the link, so the mutex and pointer remain valid even when the
    // adapter is already gone. It then finds a null pointer and drops the message.
    callback.plain = [link = link_](const IMIncomingMessage& message) {
        std::lock_guard lock(link->mutex);
        if (link->adapter) link->adapter->on_stream_message(message);
    };
    receiver_ = std::make_unique<DingTalkReceiver>(std::move(callback));
    // Adjustments have to be made before _build_client, which creates the client from this
    // receiver.
    if (tune_) tune_(*receiver_);
    client_ = receiver_->_build_client();

    // The client keeps its connection up (a new ticket for every connection) until it is stopped, so
    // the task ends only at stop; what it throws is logged.
    auto ex = co_await asio::this_coro::executor;
    // Serves as an event, not as a clock: with the latest possible expiry it does not fire by
    // itself, and cancelling it wakes the wait in _do_stop. The completion handler holds its own
    // share, so the timer outlives the adapter's reference.
    auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    stream_done_ = done;
    asio::co_spawn(ex, client_->start(), [done](std::exception_ptr error) {
        // Signals the end first, for a normal return and for an error alike. The exception is then
        // rethrown only inside the try, because one escaping this handler would surface in the
        // thread that runs the executor.
        done->cancel();
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(dingtalk_log(), "Stream client error: {}", e.what());
        } catch (...) {
            SPDLOG_LOGGER_ERROR(dingtalk_log(), "Stream client error: unknown");
        }
    });
    SPDLOG_LOGGER_INFO(dingtalk_log(), "DingTalk Stream receiver started");
}

asio::awaitable<void> DingTalkAdapter::_do_stop() {
    // Set before anything else, so that a message which still gets through the link is ignored by
    // on_stream_message.
    stopping_ = true;
    SPDLOG_LOGGER_INFO(dingtalk_log(), "[DingTalkAdapter] _do_stop called, stopping receiver");
    // Taking the mutex waits for a message in progress; after this block the old callback no
    // longer reaches the adapter.
    if (link_) {
        std::lock_guard lock(link_->mutex);
        link_->adapter = nullptr;
    }
    if (receiver_) {
        // A standard exception from the receiver is only logged, so that the wait and the cleanup
        // below still take place.
        try {
            receiver_->stop();
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_DEBUG(dingtalk_log(), "[DingTalkAdapter] stopping the receiver: {}", e.what());
        }
    }
    // Wait (bounded) for the stream task to end, so nothing of it runs after the stop.
    if (auto done = std::static_pointer_cast<asio::steady_timer>(stream_done_)) {
        asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
        // Cancelling a timer ends its wait with an error. Redirecting it into a code makes that
        // count as a normal finish; as an exception it would not satisfy the || operator, which
        // waits for the first branch to succeed and then cancels the other. The second timer
        // limits the wait to five seconds.
        boost::system::error_code ec1, ec2;
        auto task_end = done->async_wait(asio::redirect_error(asio::use_awaitable, ec1));
        auto give_up = limit.async_wait(asio::redirect_error(asio::use_awaitable, ec2));
        co_await (std::move(task_end) || std::move(give_up));
    }
    // Dropped only after the wait, since the stream task uses the client until it ends. With all
    // four empty, the next _do_start builds everything anew.
    stream_done_.reset();
    receiver_.reset();
    client_.reset();
    link_.reset();
    SPDLOG_LOGGER_INFO(dingtalk_log(), "[DingTalkAdapter] _do_stop completed, _stopping={}", stopping_.load() ? "True" : "False");
}

// Healthy means that an access token can be obtained and, for a running stream mode, that the
// client is connected. Before initialize the answer is false. The connection counts only while
// running, so an initialized adapter that has not been started is judged by the token alone.
asio::awaitable<bool> DingTalkAdapter::health_check() {
    if (!platform_) co_return false;
    if ((_mode == ConnectionMode::WEBSOCKET || _mode == ConnectionMode::HYBRID) && _running &&
        (!client_ || !client_->connected()))
        co_return false;
    try {
        co_await platform_->_get_token();
        co_return true;
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_DEBUG(dingtalk_log(), "[DingTalkAdapter] health check: {}", e.what());
        co_return false;
    }
}

// ---- receiving -------------------------------------------------------------------------------------------

void DingTalkAdapter::on_stream_message(const IMIncomingMessage& message) {
    // Runs on the receiver's side with the link mutex held, so plain message callbacks are also
    // executed under it and should return quickly.
    if (stopping_) {
        SPDLOG_LOGGER_DEBUG(dingtalk_log(), "[DingTalkAdapter] Message ignored: adapter is stopping");
        return;
    }
    const double msg_time = message_seconds(message.text("create_time"));
    const double start = start_time_;
    // Drops messages created more than kTooOldSeconds before this start, such as old ones
    // delivered again after a reconnect. A message whose time is missing or unreadable has
    // msg_time 0 and is let through.
    if (msg_time > 0 && start > 0 && msg_time < start - kTooOldSeconds) {
        SPDLOG_LOGGER_DEBUG(dingtalk_log(), "[DingTalkAdapter] Message ignored: too old (msg_time={:.2f}, start_time={:.2f})", msg_time,
                            start);
        return;
    }
    _emit_message(to_gateway_message(message.fields));
}

// Common last step of both routes. It expects the neutral keys produced by robot_callback_map,
// stream_body_map or the receiver; absent text fields become empty strings, and the fields without
// a place of their own in GatewayMessage go into metadata.
GatewayMessage DingTalkAdapter::to_gateway_message(const ordered_json& map) const {
    // The contains check must come first: on a const JSON object, operator[] with a missing key is
    // undefined behaviour. Absent and null both become an empty array here and an empty object for
    // raw, so readers of the metadata can rely on the type.
    const auto& at_users = map.contains("at_users") && !map["at_users"].is_null() ? map["at_users"] : ordered_json::array();
    const auto& raw = map.contains("raw") && !map["raw"].is_null() ? map["raw"] : ordered_json::object();
    ordered_json metadata = {{"message_id", field_text(map, "id")},
                             {"create_time", field_text(map, "create_time")},
                             {"sender_nick", field_text(map, "sender_nick")},
                             {"chat_type", field_text(map, "chat_type")},
                             {"at_users", at_users},
                             {"raw", raw}};
    std::string msg_type = field_text(map, "msg_type");
    if (msg_type.empty()) msg_type = "text";
    return _create_gateway_message(field_text(map, "chat_id"), field_text(map, "sender_id"), field_text(map, "content"),
                                   std::move(msg_type), std::move(metadata));
}

// Translates the robot callback format into the neutral keys. The payload must be a JSON object,
// which parse_webhook checks, because value() throws on other types.
ordered_json DingTalkAdapter::robot_callback_map(const ordered_json& payload) {
    std::string kind = field_text(payload, "msgtype");
    if (kind.empty()) kind = "text";
    std::string content;
    if (kind == "text") {
        // The empty object as default makes a missing section yield empty content instead of an
        // exception.
        content = field_text(payload.value("text", ordered_json::object()), "content");
    } else if (kind == "markdown") {
        content = field_text(payload.value("markdown", ordered_json::object()), "text");
    } else {
        // Other kinds keep their data in a member named after the kind, so a msgtype of "picture"
        // takes payload["picture"]. That member is passed on as JSON text, or as an empty object
        // when it is absent.
        const auto it = payload.find(kind);
        content = utils::json_dumps(it != payload.end() ? *it : ordered_json::object());
    }
    // The staff id is preferred because send_message addresses direct chats by staff id; senderId
    // is the fallback when the callback has none.
    std::string sender = field_text(payload, "senderStaffId");
    if (sender.empty()) sender = field_text(payload, "senderId");
    return {{"id", field_text(payload, "msgId")},
            {"chat_id", field_text(payload, "conversationId")},
            {"sender_id", sender},
            {"content", content},
            {"msg_type", kind},
            {"create_time", field_text(payload, "createAt")},
            {"sender_nick", field_text(payload, "senderNick")},
            // The platform's own value ("1" or "2"), as the callback gives it.
            {"chat_type", field_text(payload, "conversationType")},
            {"at_users", payload.contains("atUsers") && payload["atUsers"].is_array() ? payload["atUsers"] : ordered_json::array()},
            {"raw", payload}};
}

// Translates the second payload form, which has a content member and createTime in place of
// createAt. It sets no sender name, chat type or mentioned users; to_gateway_message fills those
// with empty values.
ordered_json DingTalkAdapter::stream_body_map(const ordered_json& payload) {
    std::string content;
    // Accepts content in several shapes: {"content": "hi"} and "hi" both give hi, null or a
    // missing key gives empty text, and an array, number or boolean is kept as its JSON text.
    if (const auto it = payload.find("content"); it != payload.end()) {
        if (it->is_object()) content = field_text(*it, "content");
        else if (it->is_string()) content = it->get<std::string>();
        else if (!it->is_null()) content = it->dump();
    }
    std::string msg_type = field_text(payload, "msgtype");
    if (!payload.contains("msgtype")) msg_type = "text";
    return {{"id", field_text(payload, "msgId")},
            {"chat_id", field_text(payload, "conversationId")},
            {"sender_id", field_text(payload, "senderId")},
            {"content", content},
            {"msg_type", msg_type},
            {"create_time", field_text(payload, "createTime")},
            {"raw", payload}};
}

// The caller is expected to have run verify_webhook first, as nothing is checked here. Returns one
// message or none: a payload that is not an object or matches neither form gives an empty list,
// not an error.
asio::awaitable<std::vector<GatewayMessage>> DingTalkAdapter::parse_webhook(ordered_json payload) {
    std::vector<GatewayMessage> out;
    if (!payload.is_object()) co_return out;
    // The robot form is recognised by a filled msgtype. It has to be tested first, because robot
    // callbacks carry a conversationId as well and would otherwise be read as the other form.
    if (!field_text(payload, "msgtype").empty()) {
        out.push_back(to_gateway_message(robot_callback_map(payload)));
    } else if (payload.contains("conversationId")) {
        out.push_back(to_gateway_message(stream_body_map(payload)));
    }
    co_return out;
}

asio::awaitable<bool> DingTalkAdapter::verify_webhook(std::string, std::string, HeaderMap headers) {
    // Only a channel configured for HTTP callbacks takes them, and only signed with its app secret.
    if (_mode != ConnectionMode::WEBHOOK && _mode != ConnectionMode::HYBRID) co_return false;
    // Without a configured secret no signature can be checked, so the request is refused.
    if (app_secret_.empty()) co_return false;
    // Timestamp and signature are both taken from the headers; the separate signature and body
    // arguments are not used.
    const auto timestamp = headers.find("timestamp");
    const auto sign = headers.find("sign");
    if (timestamp == headers.end() || sign == headers.end() || timestamp->second.empty() || sign->second.empty())
        co_return false;
    long long ts = 0;
    const std::string& text = timestamp->second;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ts);
    // The complete header value must be a decimal number, so trailing characters or an overflow
    // lead to refusal.
    if (ec != std::errc() || end != text.data() + text.size()) {
        SPDLOG_LOGGER_WARN(dingtalk_log(), "Webhook verification error: timestamp is not a number");
        co_return false;
    }
    const long long now_ms = static_cast<long long>(clock_() * 1000.0);
    // The clock gives seconds and the header milliseconds, hence the factor 1000 above. The window
    // is open to both sides to tolerate clock differences, and a timestamp exactly on its edge is
    // still accepted.
    if (ts > now_ms + kWebhookWindowMs || ts < now_ms - kWebhookWindowMs) co_return false;
    // The signed text is the timestamp exactly as received, a newline and the secret. Using the
    // original text and not the parsed number matters, as reformatting it could change the
    // signature.
    const std::string expected = utils::base64_encode(utils::hmac_sha256(app_secret_, text + "\n" + app_secret_));
    co_return utils::constant_time_equals(sign->second, expected);
}

// ---- sending ---------------------------------------------------------------------------------------------

asio::awaitable<std::string> DingTalkAdapter::send_message(std::string chat_id, std::string content, std::string msg_type,
                                                           ordered_json options) {
    // The platform object is created by _do_initialize, so sending works before start but not
    // before initialize.
    if (!platform_) throw std::runtime_error("DingTalk adapter is not initialized");
    const std::string sender = field_text(options, "sender_id");
    const std::string chat_type = field_text(options, "chat_type");
    platform::IMMessage sent;
    // A direct chat is addressed by the sender's staff id from the options, everything else by
    // conversation id. A p2p message without a sender_id therefore also falls back to the chat id.
    if (chat_type == "p2p" && !sender.empty()) {
        sent = co_await platform_->send_message(sender, std::move(content), std::move(msg_type), "staffId");
    } else {
        sent = co_await platform_->send_message(std::move(chat_id), std::move(content), std::move(msg_type), "openConversationId");
    }
    co_return sent.id;
}

// Takes no options, so it addresses the conversation in every case, even for a direct chat.
asio::awaitable<std::string> DingTalkAdapter::send_to_chat(std::string chat_id, std::string content, std::string msg_type) {
    if (!platform_) throw std::runtime_error("DingTalk adapter is not initialized");
    const auto sent = co_await platform_->send_message(std::move(chat_id), std::move(content), std::move(msg_type), "openConversationId");
    co_return sent.id;
}

asio::awaitable<std::string> DingTalkAdapter::reply_message(std::string, std::string content, std::string chat_id,
                                                            ordered_json options) {
    // The options may arrive as null, and erase by key below throws on anything that is not an
    // object.
    if (!options.is_object()) options = ordered_json::object();
    std::string recipient = field_text(options, "sender_id");
    if (recipient.empty()) recipient = std::move(chat_id);
    std::string kind = field_text(options, "msg_type");
    if (kind.empty()) kind = "text";
    // The kind is taken out of the options because send_message receives it as an argument of its
    // own; the other options travel on.
    options.erase("msg_type");
    co_return co_await send_message(std::move(recipient), std::move(content), std::move(kind), std::move(options));
}

// Has the signature of an adapter factory, so it can be registered for the channel; the adapter it
// returns still needs initialize and start.
std::shared_ptr<ChannelAdapterProtocol> make_dingtalk_adapter(const ordered_json& named_values) {
    return std::make_shared<DingTalkAdapter>(named_values);
}

}  // namespace tovalin::im
