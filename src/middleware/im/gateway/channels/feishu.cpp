/*
 * Connects one Feishu app to the gateway by turning what a receiver thread delivers into
 * GatewayMessage records and sending answers through the platform's API client. _do_initialize
 * makes that client, and _do_start then makes a receiver in the websocket and hybrid modes. Each
 * receiver's callback goes through the shared FeishuAdapterLife into on_incoming, which filters by
 * stopping flag, generation and age before it emits. Stopping marks the receiver as no longer
 * current first, and only then does the blocking work on another thread. The webhook methods stand
 * apart from this path: they use no receiver, and parse_webhook returns its records to the caller
 * instead of emitting them.
 */
#include "middleware/im/im_platform/record_fields.h"
#include "middleware/im/gateway/channels/feishu.h"

#include <cmath>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "middleware/im/gateway/gateway.h"
#include "middleware/im/im_platform/feishu/connection_claims.h"
#include "middleware/im/im_platform/feishu/feishu_platform.h"
#include "middleware/im/off_loop.h"
#include "utils/digest.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::im {

namespace asio = boost::asio;
using platform::IMIncomingMessage;

namespace {

auto feishu_log() {
    static auto logger = get_logger("middleware.im.gateway.channels.feishu");
    return logger;
}

// Wall-clock time, because it is compared with creation times and webhook timestamps made on other
// machines; a steady clock has no common epoch with those.
double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using platform::member;
using platform::text_of;

// A message's creation time in seconds: the platform's text read as a whole number, milliseconds when
// it is above 10^10; 0 when empty or unreadable.
double feishu_message_seconds(const std::string& text) {
    // For example, "1700000000" is below the limit and stays 1700000000 s, while "1700000000123"
    // is above it and becomes 1700000000.123 s. The result 0 means unknown, and on_incoming then
    // skips its age check instead of dropping the message.
    if (text.empty()) return 0;
    long long value = 0;
    try {
        std::size_t used = 0;
        value = std::stoll(text, &used);
        // stoll stops at the first character that is no digit, so "12ab" would read as 12;
        // comparing the used length with the whole text turns it into 0. A number too large for 64
        // bits throws and ends in the handler below.
        if (used != text.size()) return 0;
    } catch (const std::exception&) {
        return 0;
    }
    double seconds = static_cast<double>(value);
    if (value > 10'000'000'000LL) seconds /= 1000.0;
    return seconds;
}

}  // namespace

// What a receiver's callback reaches the adapter through. The adapter clears it when it goes, under the
// lock, so a callback still running on a receiver thread never sees a destroyed adapter.
struct FeishuAdapterLife {
    // Held by a callback for the whole of on_incoming, not just while the pointer is read. The
    // destructor therefore waits for a message in progress before the adapter's members go.
    std::mutex mutex;
    FeishuAdapter* adapter = nullptr;
};

// One per receiver, shared with its callback, so that a message can be matched to the receiver it
// came from even after a newer one has taken over.
struct FeishuAdapter::ReceiverSlot {
    // Counted up from 1 by start_receiver, so it never equals the 0 that stands for "no current
    // receiver".
    std::uint64_t generation = 0;
    std::atomic<bool> filled{false};  // the receiver has been made and recorded
};

FeishuAdapter::FeishuAdapter(std::string app_id, std::string app_secret, std::string encrypt_key,
                             std::string verification_token, FeishuAdapterOptions options)
    : BaseChannelAdapter(ChannelType::FEISHU),
      app_id_(std::move(app_id)),
      app_secret_(std::move(app_secret)),
      encrypt_key_(std::move(encrypt_key)),
      verification_token_(std::move(verification_token)),
      options_(std::move(options)),
      life_(std::make_shared<FeishuAdapterLife>()) {
    // A plain pointer, not an owning one: a callback held by a receiver does not keep the adapter
    // alive.
    life_->adapter = this;
}

FeishuAdapter::~FeishuAdapter() {
    {
        // The lock is given up before the receiver is destroyed. A callback waiting for it can
        // then go on, find the null pointer and return, so a receiver that waits for its thread to
        // end is not held up by this destructor.
        std::lock_guard lock(life_->mutex);
        life_->adapter = nullptr;
    }
    // A receiver still held (the adapter was dropped without a stop) ends here.
    receiver_.reset();
}

std::shared_ptr<ChannelAdapterProtocol> FeishuAdapter::create(const ordered_json& named_values) {
    return std::make_shared<FeishuAdapter>(text_of(named_values, "app_id"), text_of(named_values, "app_secret"),
                                           text_of(named_values, "encrypt_key"),
                                           text_of(named_values, "verification_token"));
}

std::vector<std::string> FeishuAdapter::capabilities() const {
    std::vector<std::string> out;
    for (auto c : {ChannelCapability::TEXT, ChannelCapability::RICH_TEXT, ChannelCapability::IMAGE,
                   ChannelCapability::VIDEO, ChannelCapability::AUDIO, ChannelCapability::FILE,
                   ChannelCapability::INTERACTIVE, ChannelCapability::REPLY, ChannelCapability::EDIT,
                   ChannelCapability::DELETE})
        out.emplace_back(to_string(c));
    return out;
}

std::vector<ConnectionMode> FeishuAdapter::supported_modes() const {
    return {ConnectionMode::WEBSOCKET, ConnectionMode::WEBHOOK, ConnectionMode::HYBRID};
}

// The one source of time for the start time, the message age and the webhook window, so an
// injected clock moves all three together.
double FeishuAdapter::now() const { return options_.clock ? options_.clock() : wall_seconds(); }

// ---- lifecycle -------------------------------------------------------------------------------------------

asio::awaitable<void> FeishuAdapter::_do_initialize(ConnectionConfig config, ConnectionMode mode) {
    feishu_log()->info("[FeishuAdapter] _do_initialize called, app_id={}, mode={}", app_id_, to_string(mode));
    // The API client is made without the adapter's app id and secret; those two go to the receiver
    // in start_receiver. Until this has run, sending throws and health_check answers false.
    platform_ = std::make_unique<platform::FeishuPlatform>();
    feishu_log()->info("[FeishuAdapter] ✓ _do_initialize completed: app_id={}, mode={}", app_id_, to_string(mode));
    co_return;
}

// The flag and the start time are set before start_receiver, which captures the time for its
// callback, and on_incoming would drop everything while the flag is still up. In webhook mode no
// receiver is made. On a restart the start time is taken before the old receiver is stopped, so
// messages created during the pause still count as new.
asio::awaitable<void> FeishuAdapter::_do_start() {
    stopping_ = false;
    start_time_ = now();
    feishu_log()->info("[FeishuAdapter] _do_start called, mode={}", to_string(_mode));
    if (_mode == ConnectionMode::WEBSOCKET || _mode == ConnectionMode::HYBRID) {
        if (receiver_) {
            feishu_log()->warn("[FeishuAdapter] Stopping existing receiver before restart");
            co_await stop_receiver();
        }
        start_receiver();
    }
    feishu_log()->info("[FeishuAdapter] _do_start completed");
}

asio::awaitable<void> FeishuAdapter::_do_stop() {
    // Raised before the stop is awaited: the receiver can go on delivering while it shuts down,
    // and on_incoming drops those messages.
    stopping_ = true;
    feishu_log()->info("[FeishuAdapter] _do_stop called, stopping receiver");
    if (receiver_) co_await stop_receiver();
    feishu_log()->info("[FeishuAdapter] _do_stop completed, _stopping={}", stopping_.load() ? "True" : "False");
}

asio::awaitable<void> FeishuAdapter::stop_receiver() {
    // With generation 0 no slot matches any more, so late messages from the old receiver are
    // dropped as a mismatch even on a restart, where the stopping flag is down.
    current_generation_ = 0;
    // Moved out of the member at once, so has_receiver() answers false while the stop is still
    // running. It becomes a shared_ptr because std::function needs a callable that can be copied,
    // which a captured unique_ptr would prevent.
    std::shared_ptr<platform::FeishuReceiver> receiver(std::move(receiver_));
    claim_.reset();
    // The receiver's stop blocks: on a thread of its own, which also destroys it.
    std::function<void()> stop = [receiver = std::move(receiver)]() mutable {
        try {
            receiver->stop();
        } catch (const std::exception& e) {
            feishu_log()->warn("[FeishuAdapter] Stopping the receiver failed: {}", e.what());
        }
        receiver.reset();
    };
    co_await run_off_loop(std::move(stop));
    asio::steady_timer pause(co_await asio::this_coro::executor, options_.restart_pause);
    boost::system::error_code ec;
    // An error of the wait goes into ec and is not thrown; the pause is a courtesy between two
    // connections, and a failed one is no failure of the stop.
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Builds a receiver in a fixed order: slot, callback, receiver, current generation, filled flag,
// claim, start. The generation is stored before the flag is raised, so a callback that sees the
// flag also finds the right generation. Expects that an earlier receiver has been stopped, as
// _do_start does.
void FeishuAdapter::start_receiver() {
    const double captured_start = start_time_.load();
    auto slot = std::make_shared<ReceiverSlot>();
    slot->generation = ++last_generation_;

    platform::IncomingCallback callback;
    // The callback captures the slot and start time by value and the life record by shared_ptr,
    // never the adapter itself, so it stays valid after a restart or after the adapter is gone.
    callback.plain = [life = life_, slot, captured_start](const IMIncomingMessage& message) {
        std::lock_guard lock(life->mutex);
        if (life->adapter) life->adapter->on_incoming(message, slot, captured_start);
    };
    // The slot is not filled yet, so a message delivered from inside this hook is ignored with "no
    // receiver"; one delivered after start_receiver has returned goes through.
    if (options_.on_receiver_callback) options_.on_receiver_callback(callback);

    receiver_ = std::make_unique<platform::FeishuReceiver>(callback, app_id_, app_secret_, options_.receiver);
    current_generation_ = slot->generation;
    slot->filled = true;

    // Taken before the connection starts, so that another owner is known and logged first. A
    // second connection is only warned about; the receiver starts all the same.
    claim_ = std::make_unique<platform::FeishuConnectionClaim>(app_id_, "gateway channel");
    if (!claim_->other_owner().empty()) {
        feishu_log()->warn(
            "[FeishuAdapter] Another Feishu long connection for app_id={} is already running ({}): the platform "
            "hands each message to one of them only, so messages will be split between the two",
            app_id_, claim_->other_owner());
    }
    receiver_->start_in_background();
    feishu_log()->info("[FeishuAdapter] WebSocket receiver started: app_id={}, adapter_instance={}, receiver_id={}, start_time={:.2f}",
                app_id_, reinterpret_cast<std::uintptr_t>(this), slot->generation, captured_start);
}

// ---- receiving -------------------------------------------------------------------------------------------

void FeishuAdapter::on_incoming(const IMIncomingMessage& message, const std::shared_ptr<ReceiverSlot>& slot,
                                double captured_start) {
    // Called on the receiver's thread with the life lock held. The checks run from the cheapest to
    // the age test, and any standard exception ends here: one leaving the callback would reach the
    // receiver, and the message could be delivered again.
    try {
        std::string msg_id = message.text("id");
        if (msg_id.empty()) msg_id = "unknown";
        feishu_log()->info("[FeishuAdapter] on_message called: adapter_instance={}, msg_id={}",
                    reinterpret_cast<std::uintptr_t>(this), msg_id);
        if (stopping_.load()) {
            feishu_log()->info("[FeishuAdapter] Message ignored (adapter stopping): msg_id={}", msg_id);
            return;
        }
        if (!slot || !slot->filled.load()) {
            feishu_log()->info("[FeishuAdapter] Message ignored (no receiver): msg_id={}", msg_id);
            return;
        }
        if (current_generation_.load() != slot->generation) {
            feishu_log()->info("[FeishuAdapter] Message ignored (receiver mismatch): msg_id={}", msg_id);
            return;
        }
        const double msg_time = feishu_message_seconds(message.text("create_time"));
        const double current = now();
        const double diff = msg_time > 0 ? current - msg_time : 0.0;
        feishu_log()->info("[FeishuAdapter] Message timing: msg_time={:.2f}, start_time={:.2f}, diff={:.2f}", msg_time,
                    captured_start, diff);
        // The age is measured against the adapter's start, not the present, so a message delayed
        // on its way during this run is kept. With a start at 1700000000, one created at
        // 1699999990 is 10 s older and dropped, and one at 1699999996 is 4 s older and kept. The
        // diff logged above decides nothing.
        if (msg_time > 0 && captured_start > 0 && captured_start - msg_time > kMaxMessageAge) {
            feishu_log()->info("[FeishuAdapter] Message ignored (too old): msg_time={:.2f}, start_time={:.2f}", msg_time,
                        captured_start);
            return;
        }

        std::string msg_type = message.contains("msg_type") ? message.text("msg_type") : "text";
        ordered_json raw = message.fields.contains("raw") ? message.fields["raw"] : ordered_json::object();
        ordered_json metadata = {{"message_id", message.text("id")}, {"create_time", message.text("create_time")}, {"raw", raw}};
        auto gateway_message = _create_gateway_message(message.text("chat_id"), message.text("sender_id"),
                                                       message.text("content"), msg_type, std::move(metadata),
                                                       message.text("parent_id"), message.text("root_id"));
        feishu_log()->info("[FeishuAdapter] Emitting message: sender_id={}, chat_id={}", message.text("sender_id"),
                    message.text("chat_id"));
        _emit_message(gateway_message);
    } catch (const std::exception& e) {
        feishu_log()->error("[FeishuAdapter] Error processing message (not re-raising to avoid retry): {}", e.what());
    }
}

// ---- sending ---------------------------------------------------------------------------------------------

asio::awaitable<bool> FeishuAdapter::health_check() {
    // Healthy means that an access token could be had just now; the state of the long connection
    // plays no part in the answer.
    if (!platform_) co_return false;
    try {
        co_await platform_->_get_token();
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

asio::awaitable<std::string> FeishuAdapter::send_message(std::string chat_id, std::string content,
                                                         std::string msg_type, ordered_json options) {
    if (!platform_) throw platform::IMError("Feishu API client not initialized", 0, "feishu");
    // The options may name another kind of receiver id, in which case chat_id holds an id of that
    // kind. The send_id is passed on so that the send carries the caller's identity for it.
    std::string receive_id_type = text_of(options, "receive_id_type");
    if (receive_id_type.empty()) receive_id_type = "chat_id";
    const auto sent = co_await platform_->send_message_once(std::move(chat_id), std::move(content), std::move(msg_type),
                                                            std::move(receive_id_type), text_of(options, "send_id"));
    co_return sent.id;
}

// False before _do_initialize as well, since there is no API client yet to carry an identity.
bool FeishuAdapter::sends_carry_identity() const { return platform_ && !platform_->webhook_only(); }

asio::awaitable<std::string> FeishuAdapter::reply_message(std::string message_id, std::string content,
                                                          std::string /*chat_id*/, ordered_json options) {
    if (!platform_) throw platform::IMError("Feishu API client not initialized", 0, "feishu");
    std::string msg_type = text_of(options, "msg_type");
    if (msg_type.empty()) msg_type = "text";
    const auto sent = co_await platform_->reply_message(std::move(message_id), std::move(content), std::move(msg_type));
    co_return sent.id;
}

asio::awaitable<bool> FeishuAdapter::edit_message(std::string /*message_id*/, std::string /*content*/,
                                                  std::string /*chat_id*/) {
    feishu_log()->error("Edit message error: the Feishu API client offers no way to edit a sent message");
    co_return false;
}

// ---- webhook ---------------------------------------------------------------------------------------------

asio::awaitable<std::vector<GatewayMessage>> FeishuAdapter::parse_webhook(ordered_json payload) {
    std::vector<GatewayMessage> out;
    // An address check carries no message. It gives an empty list, as does a payload without an
    // event or without a message in it, so the caller cannot tell these cases apart by the result.
    if (text_of(payload, "type") == "url_verification") co_return out;
    const auto& event = member(payload, "event");
    if (!event.is_object() || event.empty()) co_return out;
    const auto& message = member(event, "message");
    if (!message.is_object() || message.empty()) co_return out;
    const auto& sender = member(event, "sender");

    std::string msg_type = text_of(message, "message_type");
    if (msg_type.empty()) msg_type = "text";
    // The same three keys as in on_incoming, so the gateway sees one shape of metadata whichever
    // way a message came. Here "raw" is the whole event object.
    ordered_json metadata = {{"message_id", text_of(message, "message_id")},
                             {"create_time", text_of(message, "create_time")},
                             {"raw", event}};
    out.push_back(_create_gateway_message(text_of(message, "chat_id"), text_of(member(sender, "sender_id"), "open_id"),
                                          text_of(message, "content"), msg_type, std::move(metadata),
                                          text_of(message, "parent_id"), text_of(message, "root_id")));
    co_return out;
}

// The signature argument is ignored, since the header is read directly. Failures take two ways to
// the same refusal: plain ones return false quietly, malformed input throws and is logged. The
// body must be the bytes as received, because the digest covers it unchanged.
asio::awaitable<bool> FeishuAdapter::verify_webhook(std::string /*signature*/, std::string body, HeaderMap headers) {
    if (encrypt_key_.empty()) co_return false;
    try {
        const auto timestamp = headers.find("X-Lark-Request-Timestamp");
        const auto nonce = headers.find("X-Lark-Request-Nonce");
        if (timestamp == headers.end() || nonce == headers.end() || timestamp->second.empty() || nonce->second.empty())
            co_return false;
        std::size_t used = 0;
        const long long seconds = std::stoll(timestamp->second, &used);
        if (used != timestamp->second.size()) throw std::invalid_argument("timestamp is not a whole number");
        // Rounded down to whole seconds: at 1000.9 the current time is 1000, and timestamps from
        // 700 to 1300 pass, both ends included.
        const long long current = static_cast<long long>(std::floor(now()));
        // Compared without subtracting the presented value: any 64-bit number may arrive.
        if (seconds < current - kWebhookWindow || seconds > current + kWebhookWindow) co_return false;
        if (!utils::is_valid_utf8(body)) throw std::invalid_argument("body is not UTF-8 text");

        const std::string expected = utils::sha256_hex(timestamp->second + nonce->second + encrypt_key_ + body);
        // Without the header this stays empty, which cannot equal a digest of 64 hex digits, so
        // the request is refused by the ordinary comparison.
        std::string presented;
        if (const auto it = headers.find("X-Lark-Signature"); it != headers.end()) presented = it->second;
        if (presented.rfind("sha256=", 0) == 0) presented.erase(0, 7);
        co_return utils::constant_time_equals(expected, presented);
    } catch (const std::exception& e) {
        feishu_log()->error("Webhook verification error: {}", e.what());
        co_return false;
    }
}

}  // namespace tovalin::im
