/*
 * Connects WeCom to the gateway: incoming payloads become gateway messages, and outgoing text
 * leaves by the robot's receiver or the API client. Initialising picks one of the two, and
 * starting launches the receiver if the mode and credentials allow it. Receiver messages go
 * through _on_receiver_message, which stores their reply function under a chat key for a later
 * send_message to use up. Webhook bodies take a separate path, where verify_webhook judges the raw
 * body and parse_webhook decodes it again by itself. Both incoming paths meet in convert.
 */
#include "middleware/im/gateway/channels/wecom.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <pugixml.hpp>

#include "middleware/im/gateway/channels/wecom_crypto.h"
#include "middleware/im/im_platform/platform_config.h"
#include "middleware/im/im_platform/wecom/receiver.h"
#include "middleware/im/im_platform/wecom/wecom_platform.h"
#include "utils/digest.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::im {

namespace asio = boost::asio;
using platform::IMIncomingMessage;

namespace {

auto wecom_log() {
    static auto logger = get_logger("middleware.im.gateway.channels.wecom");
    return logger;
}

// Wall-clock time rather than a steady clock, because it is compared with create_time and webhook
// timestamps that count from the Unix epoch.
double unix_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A map value as text: text as it is, numbers as decimal text, null or absent as empty, anything else
// as JSON text.
std::string text_at(const ordered_json& map, const char* key) {
    // Callers pass nested values such as payload["text"] without checking their type; one that is
    // no object simply reads as empty.
    if (!map.is_object()) return {};
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return utils::json_dumps(*it);
}

// The first of the keys present with a non-empty value.
std::string first_text(const ordered_json& map, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        // An empty string counts as missing, so a map with an empty "Encrypt" and a filled
        // "encrypt" yields the second.
        if (auto value = text_at(map, key); !value.empty()) return value;
    }
    return {};
}

// Every child element under its tag: elements with element children become maps, others their text
// (null without any). Attributes are not read.
ordered_json xml_map(const pugi::xml_node& node) {
    ordered_json out = ordered_json::object();
    for (const auto& child : node.children()) {
        // Text that stands beside child elements is skipped here, so mixed content keeps only its
        // elements.
        if (child.type() != pugi::node_element) continue;
        bool nested = false;
        for (const auto& grandchild : child.children()) nested = nested || grandchild.type() == pugi::node_element;
        if (nested) {
            // Values are assigned by tag name, so a repeated sibling replaces the one before it:
            // two Item elements holding 1 and 2 leave Item as "2".
            out[child.name()] = xml_map(child);
        } else if (child.text()) {
            out[child.name()] = child.text().get();
        } else {
            // The key stays present with null, which text_at later reads as empty text.
            out[child.name()] = nullptr;
        }
    }
    return out;
}

// The root element's children as a map; nullopt when the text is no XML document. The parser skips a
// document type declaration and never expands an entity it declares.
std::optional<ordered_json> read_xml(const std::string& text) {
    pugi::xml_document doc;
    const auto result = doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype);
    if (!result) return std::nullopt;
    const auto root = doc.document_element();
    if (!root) return std::nullopt;
    return xml_map(root);
}

// A payload as a map: text is read as XML first, then as JSON. The webhook server hands a body that is
// no JSON as {"raw": text}.
ordered_json payload_map(const ordered_json& payload) {
    std::optional<std::string> text;
    if (payload.is_string()) {
        text = payload.get<std::string>();
    } else if (payload.is_object() && payload.size() == 1 && payload.contains("raw") && payload["raw"].is_string()) {
        text = payload["raw"].get<std::string>();
    }
    // Without text to parse, the payload is already structured: an object passes unchanged, while
    // an array, a number or null becomes an empty map, from which parse_webhook makes no messages.
    if (!text) return payload.is_object() ? payload : ordered_json::object();
    if (auto xml = read_xml(*text)) return *xml;
    if (auto json = utils::json_parse(*text); json && json->is_object()) return *json;
    // verify_webhook catches this and answers false; parse_webhook lets it reach its caller.
    throw std::invalid_argument("WeCom callback body is neither XML nor a JSON object");
}

// The encrypted part of a callback body (XML <Encrypt> or JSON "encrypt"), empty when it has none.
std::string encrypted_part(const ordered_json& map) { return first_text(map, {"Encrypt", "encrypt"}); }

// Flattens an event into the same keys read_message produces, so convert can take either. The
// sender also serves as the chat, and id stays empty. A click event from u1 with EventKey menu1
// gets the content "用户 u1 点击了菜单: menu1", and an event name not listed here is reported by its name
// alone.
ordered_json read_event(const ordered_json& payload) {
    const std::string event = text_at(payload, "Event");
    const std::string key = text_at(payload, "EventKey");
    const std::string from = first_text(payload, {"FromUserName", "UserID"});
    std::string content;
    if (event == "subscribe") content = "用户 " + from + " 关注了应用";
    else if (event == "unsubscribe") content = "用户 " + from + " 取消关注了应用";
    else if (event == "enter_chat") content = "用户 " + from + " 进入应用";
    else if (event == "click") content = "用户 " + from + " 点击了菜单: " + key;
    else if (event == "view") content = "用户 " + from + " 跳转到: " + key;
    else content = "事件: " + event;
    return {{"id", ""},       {"chat_id", from},         {"sender_id", from},
            {"content", content}, {"msg_type", "event"}, {"create_time", text_at(payload, "CreateTime")},
            {"event_type", event}, {"raw", payload}};
}

// Flattens a message callback for convert, picking the content by message type. Both key spellings
// are tried because payload_map may have read XML or JSON.
ordered_json read_message(const ordered_json& payload) {
    std::string kind = first_text(payload, {"MsgType", "msgtype"});
    if (kind.empty()) kind = "text";
    std::string content;
    if (kind == "text") {
        // Content wins whenever the key is present, even if empty; otherwise text.content is read.
        // The contains checks matter because operator[] on a const map must not be given an absent
        // key.
        content = payload.contains("Content") ? text_at(payload, "Content")
                                              : (payload.contains("text") ? text_at(payload["text"], "content") : "");
    } else if (kind == "image") {
        content = text_at(payload, "PicUrl");
    } else if (kind == "video") {
        content = text_at(payload, "ThumbMediaId");
    } else if (kind == "voice") {
        content = text_at(payload, "MediaId");
    } else if (kind == "location") {
        content = "位置: " + text_at(payload, "Label");
    } else if (kind == "markdown") {
        content = payload.contains("markdown") ? text_at(payload["markdown"], "content") : "";
    } else {
        // Other types are looked up under their own name: a "file" message gets the JSON text of
        // payload["file"], or that of an empty object if the key is absent.
        const auto it = payload.find(kind);
        content = utils::json_dumps(it != payload.end() ? *it : ordered_json::object());
    }
    const std::string sender = first_text(payload, {"FromUserName", "userid"});
    std::string chat = text_at(payload, "ChatId");
    // Without a ChatId the sender stands in, so an answer sent to chat_id through the API client,
    // whose default receive type is "touser", reaches that person.
    if (chat.empty()) chat = sender;
    return {{"id", text_at(payload, "MsgId")}, {"chat_id", chat},  {"sender_id", sender},
            {"content", content},              {"msg_type", kind}, {"create_time", text_at(payload, "CreateTime")},
            {"raw", payload}};
}

// The message's time in seconds: text read as a whole number (0 when it is none), milliseconds taken
// for values past 10^10.
double wecom_message_seconds(const std::string& create_time) {
    const std::string text = utils::py_strip(create_time);
    if (text.empty()) return 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The whole text has to be digits: "12ab" or "1.5" stops early at another character and gives
    // 0, not 12 or 1.
    if (!end || *end != '\0') return 0;
    double seconds = static_cast<double>(value);
    // For example, 1700000000000 is over the limit and becomes 1700000000.0, while 1700000000 is
    // kept as it is.
    if (seconds > 10'000'000'000.0) seconds /= 1000.0;
    return seconds;
}

}  // namespace

// What the receiver's callback reaches the adapter through: cleared when the adapter goes, so a message
// that arrives during its destruction finds nobody instead of a dead object.
struct WecomAdapter::Link {
    // Held for as long as a callback uses the adapter, so the destructor waits for a running
    // callback before it clears the pointer.
    std::mutex mutex;
    // Not owned; null means the adapter is gone. Read and cleared under the mutex.
    WecomAdapter* adapter = nullptr;
};

// Only the clock and the link are set up here; settings are first read in _do_initialize.
WecomAdapter::WecomAdapter(ordered_json) : BaseChannelAdapter(ChannelType::WECOM), clock_(unix_seconds), link_(std::make_shared<Link>()) {
    link_->adapter = this;
}

WecomAdapter::~WecomAdapter() {
    {
        // The pointer is cleared before the receiver is stopped, so a message arriving between the
        // two steps is dropped. The lock is released before stop(), so a callback waiting for it
        // can finish meanwhile.
        std::lock_guard lock(link_->mutex);
        link_->adapter = nullptr;
    }
    if (_receiver) _receiver->stop();
}

std::vector<std::string> WecomAdapter::capabilities() const {
    return {"text", "rich_text", "image", "video", "audio", "file", "interactive", "reply", "location"};
}

std::vector<ConnectionMode> WecomAdapter::supported_modes() const {
    return {ConnectionMode::WEBSOCKET, ConnectionMode::WEBHOOK, ConnectionMode::HYBRID};
}

// ---- set-up, start and stop ------------------------------------------------------------------------------

asio::awaitable<void> WecomAdapter::_do_initialize(ConnectionConfig, ConnectionMode mode) {
    const auto section = platform::PlatformSection::load("wecom");
    const std::string bot_id = section.value("bot_id", "WECOM_BOT_ID");
    // Read in both set-ups, because the webhook checks compare it with the decrypted receive id
    // even when a robot is configured.
    _corp_id = section.value("corp_id", "WECOM_CORP_ID");
    // Everything from an earlier initialise is dropped before choosing, so a switch from one
    // set-up to the other leaves no old client or robot identity behind.
    _platform.reset();
    _bot_id.clear();
    _bot_secret.clear();
    // The robot wins when both ids are configured; the API client is then not created, and
    // send_to_chat throws.
    if (!bot_id.empty()) {
        _bot_id = bot_id;
        _bot_secret = platform::wecom_robot_secret(section);
        setup_ = "smart_robot";
        SPDLOG_LOGGER_INFO(wecom_log(), "Wecom adapter initialized in smart robot mode (bot_id={})", _bot_id);
    } else if (!_corp_id.empty()) {
        _platform = std::make_unique<platform::WecomPlatform>();
        setup_ = "enterprise_app";
        SPDLOG_LOGGER_INFO(wecom_log(), "Wecom adapter initialized in enterprise app mode (corp_id={})", _corp_id);
    } else {
        throw std::runtime_error("企业微信配置缺失：请在 " + section.config_file().string() +
                                 " 的 im.wecom 节填写 bot_id + bot_secret（智能机器人模式）或 corp_id + secret + agent_id（企业自建应用模式）");
    }

    // Webhook callbacks stay refused unless both the token and the key are configured.
    token = section.value("token", "");
    // Reset before the new key is looked at, so a removed or malformed key cannot leave the
    // earlier one in use.
    crypto_.reset();
    const std::string aes_key = section.value("encoding_aes_key", "");
    if (!token.empty() && !aes_key.empty()) {
        try {
            crypto_ = std::make_shared<WecomCallbackCrypto>(token, aes_key);
        } catch (const std::exception& e) {
            // A bad key costs only the webhooks: crypto_ stays empty, verify_webhook answers
            // false, and the rest of the adapter still initialises.
            SPDLOG_LOGGER_WARN(wecom_log(), "Wecom webhook verification disabled: {}", e.what());
        }
    }
    SPDLOG_LOGGER_INFO(wecom_log(), "Wecom adapter initialized: mode={}", to_string(mode));
    co_return;
}

asio::awaitable<void> WecomAdapter::_do_start() {
    // A previous _do_stop leaves this set, and while it is set _on_receiver_message drops what it
    // is given.
    _stopping = false;
    // Taken before the receiver starts, because _on_receiver_message measures the age of messages
    // against it.
    _start_time = unix_seconds();
    SPDLOG_LOGGER_INFO(wecom_log(), "[WecomAdapter] _do_start called, mode={}", to_string(_mode));
    if (_mode == ConnectionMode::WEBSOCKET || _mode == ConnectionMode::HYBRID)
        start_receiver(co_await asio::this_coro::executor);
    SPDLOG_LOGGER_INFO(wecom_log(), "[WecomAdapter] _do_start completed");
}

void WecomAdapter::start_receiver(asio::any_io_executor executor) {
    // In the enterprise-app set-up _bot_id is empty, so starting in WEBSOCKET or HYBRID mode still
    // succeeds, just without a receiver.
    if (_bot_id.empty() || _bot_secret.empty()) {
        SPDLOG_LOGGER_WARN(wecom_log(), "Wecom WebSocket requires bot_id and bot_secret, falling back to webhook mode");
        return;
    }
    platform::IncomingCallback callback;
    // The receiver's task can outlive the adapter, so its callback captures the link weakly
    // instead of capturing this.
    std::weak_ptr<Link> link = link_;
    callback.async = [link](IMIncomingMessage message) -> asio::awaitable<void> {
        if (auto l = link.lock()) {
            // _on_receiver_message is an ordinary call, so the coroutine does not suspend while it
            // holds this mutex. Making it awaitable would break that.
            std::lock_guard lock(l->mutex);
            if (l->adapter) l->adapter->_on_receiver_message(message);
        }
        co_return;
    };
    _receiver = std::make_shared<platform::WecomReceiver>(std::move(callback), _bot_id, _bot_secret);
    // The task keeps the receiver it runs; stop() ends it.
    asio::co_spawn(
        executor, [receiver = _receiver]() { return receiver->_run_forever(); },
        [](std::exception_ptr e) {
            // A null pointer means the coroutine ended normally. An exception is logged and goes
            // no further, and this handler does not start the receiver again.
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& err) {
                SPDLOG_LOGGER_ERROR(wecom_log(), "Wecom WebSocket receiver ended: {}", err.what());
            }
        });
    SPDLOG_LOGGER_INFO(wecom_log(), "Wecom WebSocket receiver started");
}

asio::awaitable<void> WecomAdapter::_do_stop() {
    // Set before the receiver is stopped, so that messages still coming in during the stop are
    // ignored.
    _stopping = true;
    SPDLOG_LOGGER_INFO(wecom_log(), "[WecomAdapter] _do_stop called, stopping receiver");
    if (_receiver) {
        _receiver->stop();
        _receiver.reset();
    }
    // A reply function belongs to the connection it came from: after a restart it could only fail.
    _reply_funcs.clear();
    SPDLOG_LOGGER_INFO(wecom_log(), "[WecomAdapter] _do_stop completed, _stopping={}", _stopping);
    co_return;
}

asio::awaitable<bool> WecomAdapter::health_check() {
    // When there is a receiver, its connection alone decides.
    if (_receiver) co_return _receiver->is_connected();
    if (_platform) {
        try {
            // The token itself is not used: the call returning without an exception is what counts
            // as healthy.
            co_await _platform->_get_token();
            co_return true;
        } catch (const std::exception&) {
            co_return false;
        }
    }
    // Reached with neither object, as before initialising or with a robot set-up run in WEBHOOK
    // mode.
    co_return false;
}

// ---- receiving ------------------------------------------------------------------------------------------------

void WecomAdapter::_on_receiver_message(const IMIncomingMessage& message) {
    if (_stopping) {
        SPDLOG_LOGGER_DEBUG(wecom_log(), "[WecomAdapter] Message ignored: adapter is stopping");
        return;
    }
    const double msg_time = wecom_message_seconds(message.text("create_time"));
    // Skips messages from before the start, with some tolerance: for a start at 1000, a time of
    // 994 is dropped and 996 passes. A missing or unreadable time is 0 and passes.
    if (msg_time > 0 && _start_time > 0 && msg_time < _start_time - kTooOldSeconds) {
        SPDLOG_LOGGER_DEBUG(wecom_log(), "[WecomAdapter] Message ignored: too old (msg_time={:.2f}, start_time={:.2f})", msg_time,
                            _start_time);
        return;
    }
    if (message.reply) {
        // send_message builds its lookup key by the same rule, the sender for one-to-one chats and
        // the chat id otherwise; change both together or stored replies are no longer found.
        const std::string key = message.text("chat_type") == "p2p" ? message.text("sender_id") : message.text("chat_id");
        // One reply is kept per key, so a newer message in the same chat replaces the older reply
        // function.
        if (!key.empty()) _reply_funcs[key] = message.reply;
    }
    // Emitted last, so a handler that answers at once already finds the reply function.
    _emit_message(convert(message.fields));
}

// Expects the flat keys that the receiver's fields, read_event and read_message share. Absent ones
// become empty text, except msg_type, which becomes "text", and raw, which becomes an empty
// object.
GatewayMessage WecomAdapter::convert(const ordered_json& map) const {
    std::string msg_type = text_at(map, "msg_type");
    if (msg_type.empty()) msg_type = "text";
    const auto raw = map.is_object() && map.contains("raw") && !map["raw"].is_null() ? map["raw"] : ordered_json::object();
    ordered_json metadata = {{"message_id", text_at(map, "id")},          {"agent_id", _bot_id},
                             {"create_time", text_at(map, "create_time")}, {"event_type", text_at(map, "event_type")},
                             {"chat_type", text_at(map, "chat_type")},     {"raw", raw}};
    return _create_gateway_message(text_at(map, "chat_id"), text_at(map, "sender_id"), text_at(map, "content"), msg_type,
                                   std::move(metadata));
}

// ---- sending --------------------------------------------------------------------------------------------------

asio::awaitable<std::string> WecomAdapter::send_message(std::string chat_id, std::string content, std::string msg_type,
                                                       ordered_json options) {
    const std::string sender_id = text_at(options, "sender_id");
    const bool p2p = text_at(options, "chat_type") == "p2p";
    if (_receiver) {
        // A local copy keeps the receiver alive across the awaits below, since _do_stop may reset
        // the member in the meantime.
        auto receiver = _receiver;
        const std::string key = p2p && !sender_id.empty() ? sender_id : chat_id;
        IMIncomingMessage::ReplyFunction reply;
        if (auto it = _reply_funcs.find(key); it != _reply_funcs.end()) {
            // Taken out of the map before the await, so another send to the same chat that runs
            // meanwhile cannot use the same reply.
            reply = std::move(it->second);
            _reply_funcs.erase(it);  // used once: a second answer goes as a new message
        }
        bool replied = false;
        if (reply) {
            try {
                co_await reply(content, true);
                replied = true;
            } catch (const std::exception& e) {
                // The message it answered is gone with its connection; the answer still goes out.
                SPDLOG_LOGGER_WARN(wecom_log(), "[WecomAdapter] Reply failed, sending as a new message: {}", e.what());
            }
        }
        if (!replied) {
            if (p2p && !sender_id.empty()) {
                // A one-to-one message names the user in the third argument and leaves the chat id
                // empty.
                co_await receiver->send_text("", content, sender_id);
            } else {
                co_await receiver->send_text(chat_id, content);
            }
        }
        // The receiver path has no message id to give, so callers get empty text here and a real
        // id only from the API client.
        co_return std::string{};
    }
    if (!_platform) throw std::runtime_error("企业微信未就绪：智能机器人未连接，也没有可用的 API 客户端");
    std::string receive_id_type = text_at(options, "receive_id_type");
    if (receive_id_type.empty()) receive_id_type = "touser";
    const auto sent = co_await _platform->send_message(chat_id, content, msg_type, receive_id_type);
    co_return sent.id;
}

asio::awaitable<std::string> WecomAdapter::send_to_chat(std::string chat_id, std::string content, std::string msg_type) {
    // Goes through the API client alone, so in the smart-robot set-up this throws even while the
    // receiver is connected.
    if (!_platform) throw std::runtime_error("企业微信未配置 API 客户端，无法发送到群聊");
    const auto sent = co_await _platform->send_message(chat_id, content, msg_type, "chatid");
    co_return sent.id;
}

asio::awaitable<std::string> WecomAdapter::reply_message(std::string message_id, std::string content, std::string chat_id,
                                                        ordered_json options) {
    std::string recipient = text_at(options, "sender_id");
    if (recipient.empty()) recipient = chat_id;
    std::string kind = text_at(options, "msg_type");
    if (kind.empty()) kind = "text";
    ordered_json rest = options.is_object() ? options : ordered_json::object();
    // The type travels as its own argument. The other options stay, because send_message reads
    // sender_id, chat_type and receive_id_type from them.
    rest.erase("msg_type");
    co_await send_message(recipient, content, kind, std::move(rest));
    // This is the id of the message being answered; the one send_message returns is not passed on.
    co_return message_id;
}

// ---- webhooks -------------------------------------------------------------------------------------------------

asio::awaitable<std::vector<GatewayMessage>> WecomAdapter::parse_webhook(ordered_json payload) {
    ordered_json map = payload_map(payload);
    if (const std::string encrypted = encrypted_part(map); !encrypted.empty()) {
        if (!crypto_) throw std::runtime_error("encrypted WeCom callback without im.wecom.encoding_aes_key");
        const auto plain = crypto_->decrypt(encrypted);
        // The receive id inside the decrypted text has to equal the configured corp id, so a
        // callback meant for another one is refused with the same error as a failed decryption.
        if (!plain || plain->receive_id != _corp_id) throw std::runtime_error("WeCom callback could not be decrypted");
        // The decrypted message is a complete body of its own, so it goes through payload_map
        // again and may be XML or JSON.
        map = payload_map(ordered_json(plain->message));
    }
    const std::string kind = first_text(map, {"MsgType", "msgtype"});
    // A payload without a message type yields no messages and no error.
    if (kind.empty()) co_return std::vector<GatewayMessage>{};
    if (kind == "event") co_return std::vector<GatewayMessage>{convert(read_event(map))};
    co_return std::vector<GatewayMessage>{convert(read_message(map))};
}

asio::awaitable<bool> WecomAdapter::verify_webhook(std::string signature, std::string body, HeaderMap headers) {
    if (token.empty() || !crypto_) co_return false;
    try {
        const auto header = [&headers](const char* name) {
            const auto it = headers.find(name);
            return it == headers.end() ? std::string{} : it->second;
        };
        const std::string timestamp = header("timestamp");
        const std::string nonce = header("nonce");
        std::string expected = header("msg_signature");
        // The signature argument counts only when the headers carry no msg_signature.
        if (expected.empty()) expected = signature;
        if (timestamp.empty() || nonce.empty() || expected.empty()) co_return false;

        const double sent_at = wecom_message_seconds(timestamp);
        // The window reaches both ways: with the clock at 10000, timestamps from 9700 to 10300
        // pass and 10301 fails. An unreadable timestamp is 0 and fails too.
        if (sent_at <= 0 || std::abs(clock_() - sent_at) > kWebhookWindowSeconds) co_return false;

        // Wrapping the body as a JSON string makes payload_map parse it as text.
        const std::string encrypted = encrypted_part(payload_map(ordered_json(body)));
        if (encrypted.empty()) co_return false;
        // The signature covers the encrypted text, so it is checked before anything is decrypted.
        // The expected value is lower-cased so the case of its hex digits makes no difference, and
        // the constant-time comparison does not reveal how much of it matched.
        if (!utils::constant_time_equals(crypto_->signature(timestamp, nonce, encrypted), utils::ascii_lower(expected)))
            co_return false;
        const auto plain = crypto_->decrypt(encrypted);
        co_return plain && plain->receive_id == _corp_id;
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_WARN(wecom_log(), "Webhook verification error: {}", e.what());
        co_return false;
    }
}

// The adapter comes back with no receiver, API client or webhook key; these appear once it is
// initialised and started.
std::shared_ptr<ChannelAdapterProtocol> make_wecom_adapter(const ordered_json& named_values) {
    return std::make_shared<WecomAdapter>(named_values);
}

}  // namespace tovalin::im
