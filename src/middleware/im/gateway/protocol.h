#pragma once
// The gateway's shared vocabulary: the one message record that travels between channel adapters, the
// router, the connection manager and the agent workers, its JSON text form, the enumerations, the
// connection and account configurations and the contract every channel adapter fulfils.
//
// Every frame on the worker endpoint is one GatewayMessage as JSON text, written exactly as the
// Python peers write it (", " and ": " separators, non-ASCII kept, the twenty keys in table order).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tovalin::im {

using ordered_json = nlohmann::ordered_json;

inline constexpr int PROTOCOL_VERSION = 3;

struct ProtocolVersionEntry {
    int version;
    std::string_view text;
};
inline constexpr ProtocolVersionEntry PROTOCOL_VERSION_HISTORY[] = {
    {1, "基础消息收发"},
    {2, "流式响应、消息编辑"},
    {3, "生命周期钩子、权限域、连接模式配置、Webhook 支持、分布式部署"},
};

enum class ChannelType { TELEGRAM, DISCORD, WHATSAPP, FEISHU, DINGTALK, WECOM, WECHAT, SLACK, WEBSOCKET, HTTP_API };
enum class ConnectionMode { POLLING, WEBHOOK, WEBSOCKET, HYBRID };
enum class ConnectionType { CHANNEL, AGENT, TOOL, OPERATOR };
enum class ConnectionState {
    CONNECTING, CONNECTED, AUTHENTICATING, AUTHENTICATED, READY, IDLE, BUSY, DISCONNECTING, DISCONNECTED, ERROR
};
enum class PermissionDomain { OPERATOR, NODE, VIEWER };
enum class MessageType {
    CONNECT, CONNECT_ACK, DISCONNECT, PING, PONG, CHANNEL_MESSAGE, CHANNEL_EVENT, AGENT_RESPONSE,
    STREAM_CHUNK, STREAM_END, TOOL_CALL, TOOL_RESULT, EVENT, ERROR, ACK
};
enum class ChannelCapability {
    TEXT, RICH_TEXT, IMAGE, VIDEO, AUDIO, FILE, INTERACTIVE, LOCATION, CONTACT, REPLY, EDIT, DELETE, REACTION,
    THREAD, TYPING, STREAMING
};

inline constexpr std::string_view MSG_TYPE_TEXT = "text";
inline constexpr std::string_view MSG_TYPE_IMAGE = "image";
inline constexpr std::string_view MSG_TYPE_VIDEO = "video";
inline constexpr std::string_view MSG_TYPE_AUDIO = "audio";
inline constexpr std::string_view MSG_TYPE_FILE = "file";
inline constexpr std::string_view MSG_TYPE_INTERACTIVE = "interactive";
inline constexpr std::string_view MSG_TYPE_LOCATION = "location";
inline constexpr std::string_view MSG_TYPE_CONTACT = "contact";

// Text values as they travel in JSON; the state names (which never travel) as their member names.
std::string_view to_string(ChannelType value);
std::string_view to_string(ConnectionMode value);
std::string_view to_string(ConnectionType value);
std::string_view to_string(ConnectionState value);
std::string_view to_string(PermissionDomain value);
std::string_view to_string(MessageType value);
std::string_view to_string(ChannelCapability value);

// nullopt for a text that is no value of the enumeration (case matters).
std::optional<ChannelType> parse_channel_type(std::string_view text);
std::optional<ConnectionMode> parse_connection_mode(std::string_view text);
std::optional<ConnectionType> parse_connection_type(std::string_view text);
std::optional<PermissionDomain> parse_permission_domain(std::string_view text);
std::optional<MessageType> parse_message_type(std::string_view text);

// A peer's kind from its CONNECT frame's source type: lower-cased, CHANNEL for anything unknown.
ConnectionType connection_type_from_source(std::string_view source_type);

// A text field of a message: empty by default, and null when a frame said so ("content": null), so
// that a message read from a peer is written back as it came.
class NullableText {
public:
    NullableText() = default;
    NullableText(std::string text) : text_(std::move(text)) {}
    NullableText(const char* text) : text_(text) {}
    NullableText(std::string_view text) : text_(text) {}
    NullableText(std::nullptr_t) : null_(true) {}

    bool is_null() const { return null_; }
    bool empty() const { return text_.empty(); }  // null counts as empty
    const std::string& str() const { return text_; }
    operator const std::string&() const { return text_; }
    operator std::string_view() const { return text_; }

    friend bool operator==(const NullableText& a, const NullableText& b) {
        return a.null_ == b.null_ && a.text_ == b.text_;
    }
    friend bool operator==(const NullableText& a, std::string_view b) { return !a.null_ && a.text_ == b; }
    friend bool operator==(const NullableText& a, const char* b) { return a == std::string_view(b); }

private:
    std::string text_;
    bool null_ = false;
};

// A message that cannot be read: not JSON, not an object, or a "type"/"channel_type" that is no value
// of its enumeration.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The first 8 hexadecimal digits of a new random UUID.
std::string new_message_id();
// "{channel value}:{chat_id}".
std::string new_session_id(ChannelType channel_type, std::string_view chat_id);
std::string new_session_id(std::string_view channel_type, std::string_view chat_id);

// Seconds since the Unix epoch, with microseconds, as Python's time.time().
double unix_now();

struct GatewayMessage {
    NullableText id = new_message_id();
    MessageType type = MessageType::CHANNEL_MESSAGE;
    double timestamp = unix_now();
    NullableText source{};
    NullableText source_type{};
    NullableText target{};
    NullableText target_type{};
    ChannelType channel_type = ChannelType::WEBSOCKET;
    NullableText channel_account{};
    NullableText connection_id{};
    NullableText chat_id{};
    NullableText sender_id{};
    NullableText content{};
    NullableText msg_type = "text";
    NullableText session_id{};
    NullableText correlation_id{};
    NullableText reply_to{};
    NullableText thread_id{};
    std::vector<std::string> media_urls{};
    ordered_json metadata = ordered_json::object();

    // One line of JSON, the twenty keys in this record's order.
    std::string to_json() const;
    ordered_json to_object() const;

    // Absent keys take their defaults; a present null text stays null; keys outside the twenty are
    // ignored. Throws ProtocolError for text that is not JSON (read through the bounded parser), for a
    // value that is not an object, and for an unknown or null "type" or "channel_type".
    static GatewayMessage from_json(std::string_view text);
    static GatewayMessage from_object(const ordered_json& data);

    ordered_json to_agent_input() const;
    GatewayMessage create_response(std::string content, MessageType type = MessageType::AGENT_RESPONSE) const;

    friend bool operator==(const GatewayMessage&, const GatewayMessage&) = default;
};

struct ConnectionConfig {
    std::string connection_id;
    ConnectionType connection_type = ConnectionType::CHANNEL;
    std::optional<ChannelType> channel_type{};
    std::string channel_account{};
    ConnectionMode mode = ConnectionMode::POLLING;
    std::string webhook_path{};
    std::vector<std::string> webhook_events{};
    PermissionDomain permission_domain = PermissionDomain::NODE;
    std::vector<std::string> allowed_tools{};
    std::int64_t heartbeat_interval_ms = 30000;  // 0 or less: no heartbeat
    std::int64_t heartbeat_timeout_ms = 10000;
    bool auto_reconnect = true;
    std::int64_t reconnect_delay_ms = 1000;
    int max_reconnect_attempts = 5;
    ordered_json metadata = ordered_json::object();
};

struct AccountConfig {
    std::string account_id;
    ChannelType channel_type = ChannelType::WEBSOCKET;
    ordered_json credentials = ordered_json::object();
    ConnectionMode mode = ConnectionMode::POLLING;
    ordered_json webhook_config = ordered_json::object();
    ordered_json polling_config = ordered_json::object();
    PermissionDomain permission_domain = PermissionDomain::NODE;
    std::vector<std::string> allowed_tools{};
    ordered_json metadata = ordered_json::object();

    // "channel:{account}", the webhook path "/webhook/{channel}/{account}", the credentials overlaid by
    // the metadata (the metadata wins), "events" of the webhook configuration.
    ConnectionConfig to_connection_config() const;
};

// HTTP header names compare without regard to case.
struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};
using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;

// Plain functions, callable from any thread (receivers call them from their own threads).
using AdapterMessageCallback = std::function<void(GatewayMessage)>;
using AdapterEventCallback = std::function<void(ordered_json)>;

// What every channel adapter offers the gateway. `options` of send_message holds the further named
// values (the router passes "sender_id", "chat_type" and "send_id": the one identity of the frame,
// the same at each of its tries).
class ChannelAdapterProtocol {
public:
    virtual ~ChannelAdapterProtocol() = default;

    virtual int protocol_version() const = 0;
    virtual ChannelType channel_type() const = 0;
    virtual std::vector<std::string> capabilities() const = 0;
    virtual std::vector<ConnectionMode> supported_modes() const = 0;

    virtual boost::asio::awaitable<void> initialize(ConnectionConfig config, ConnectionMode mode) = 0;
    virtual boost::asio::awaitable<void> start() = 0;
    virtual boost::asio::awaitable<void> stop() = 0;
    virtual boost::asio::awaitable<bool> health_check() = 0;
    // The platform's id of the sent message.
    virtual boost::asio::awaitable<std::string> send_message(std::string chat_id, std::string content,
                                                             std::string msg_type, ordered_json options) = 0;
    virtual boost::asio::awaitable<std::vector<GatewayMessage>> parse_webhook(ordered_json payload) = 0;
    virtual boost::asio::awaitable<bool> verify_webhook(std::string signature, std::string body,
                                                        HeaderMap headers) = 0;
    virtual void on_message(AdapterMessageCallback callback) = 0;
    virtual void on_event(AdapterEventCallback callback) = 0;
    // On the gateway loop, when the program begins to quit: an adapter that can leave the platform's
    // messages where they are (a long poll not yet answered) stops fetching them; sending goes on. The
    // gateway takes no message after this in any case.
    virtual void stop_receiving() {}
    // Whether send_message gives the platform options' "send_id" as the message's own identity, so
    // that a platform which took a send whose response was lost drops the same send tried again.
    // Without it, a send that may have arrived is not tried again.
    virtual bool sends_carry_identity() const { return false; }
};

}  // namespace tovalin::im
