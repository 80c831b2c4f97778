/*
 * Converts gateway messages to and from their JSON frames, and derives replies, agent input and
 * connection settings from messages and accounts. Enumerations go through constant name tables
 * that reading and writing share. Reading runs from text to a parsed object to a GatewayMessage,
 * giving absent fields a default and throwing ProtocolError where a value cannot be accepted.
 * Writing has two routes: to_object builds a JSON value, and to_json appends the same fields in
 * the same order straight to a string. A new frame field therefore has to go into both writers and
 * into from_object. The functions keep no state between calls.
 */
#include "middleware/im/gateway/protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>

#include "utils/text.h"

namespace tovalin::im {

namespace {

// One table per enumeration: member order, text value. Reading and writing both walk it.
template <typename E, std::size_t N>
using Names = std::array<std::pair<E, std::string_view>, N>;

// The length in each table's type is counted by hand. Too small does not compile; too large
// compiles, but leaves trailing pairs of member value zero and empty text, which parse_name would
// match for an empty string.
constexpr Names<ChannelType, 10> kChannelTypes{{
    {ChannelType::TELEGRAM, "telegram"}, {ChannelType::DISCORD, "discord"}, {ChannelType::WHATSAPP, "whatsapp"},
    {ChannelType::FEISHU, "feishu"}, {ChannelType::DINGTALK, "dingtalk"}, {ChannelType::WECOM, "wecom"},
    {ChannelType::WECHAT, "wechat"}, {ChannelType::SLACK, "slack"}, {ChannelType::WEBSOCKET, "websocket"},
    {ChannelType::HTTP_API, "http_api"},
}};
constexpr Names<ConnectionMode, 4> kModes{{
    {ConnectionMode::POLLING, "polling"}, {ConnectionMode::WEBHOOK, "webhook"},
    {ConnectionMode::WEBSOCKET, "websocket"}, {ConnectionMode::HYBRID, "hybrid"},
}};
// Entries must stay lower case: connection_type_from_source lowers its input before it looks here.
constexpr Names<ConnectionType, 4> kConnectionTypes{{
    {ConnectionType::CHANNEL, "channel"}, {ConnectionType::AGENT, "agent"}, {ConnectionType::TOOL, "tool"},
    {ConnectionType::OPERATOR, "operator"},
}};
// Upper case, unlike the other tables, and only written out: no parser below reads it back.
constexpr Names<ConnectionState, 10> kStates{{
    {ConnectionState::CONNECTING, "CONNECTING"}, {ConnectionState::CONNECTED, "CONNECTED"},
    {ConnectionState::AUTHENTICATING, "AUTHENTICATING"}, {ConnectionState::AUTHENTICATED, "AUTHENTICATED"},
    {ConnectionState::READY, "READY"}, {ConnectionState::IDLE, "IDLE"}, {ConnectionState::BUSY, "BUSY"},
    {ConnectionState::DISCONNECTING, "DISCONNECTING"}, {ConnectionState::DISCONNECTED, "DISCONNECTED"},
    {ConnectionState::ERROR, "ERROR"},
}};
constexpr Names<PermissionDomain, 3> kDomains{{
    {PermissionDomain::OPERATOR, "operator"}, {PermissionDomain::NODE, "node"}, {PermissionDomain::VIEWER, "viewer"},
}};
// These texts are the frame's "type" value, so changing one changes what peers must send and
// expect.
constexpr Names<MessageType, 15> kMessageTypes{{
    {MessageType::CONNECT, "connect"}, {MessageType::CONNECT_ACK, "connect_ack"},
    {MessageType::DISCONNECT, "disconnect"}, {MessageType::PING, "ping"}, {MessageType::PONG, "pong"},
    {MessageType::CHANNEL_MESSAGE, "channel_message"}, {MessageType::CHANNEL_EVENT, "channel_event"},
    {MessageType::AGENT_RESPONSE, "agent_response"}, {MessageType::STREAM_CHUNK, "stream_chunk"},
    {MessageType::STREAM_END, "stream_end"}, {MessageType::TOOL_CALL, "tool_call"},
    {MessageType::TOOL_RESULT, "tool_result"}, {MessageType::EVENT, "event"}, {MessageType::ERROR, "error"},
    {MessageType::ACK, "ack"},
}};
constexpr Names<ChannelCapability, 16> kCapabilities{{
    {ChannelCapability::TEXT, "text"}, {ChannelCapability::RICH_TEXT, "rich_text"},
    {ChannelCapability::IMAGE, "image"}, {ChannelCapability::VIDEO, "video"}, {ChannelCapability::AUDIO, "audio"},
    {ChannelCapability::FILE, "file"}, {ChannelCapability::INTERACTIVE, "interactive"},
    {ChannelCapability::LOCATION, "location"}, {ChannelCapability::CONTACT, "contact"},
    {ChannelCapability::REPLY, "reply"}, {ChannelCapability::EDIT, "edit"}, {ChannelCapability::DELETE, "delete"},
    {ChannelCapability::REACTION, "reaction"}, {ChannelCapability::THREAD, "thread"},
    {ChannelCapability::TYPING, "typing"}, {ChannelCapability::STREAMING, "streaming"},
}};

// Walks the table for the first entry with this member. The view points at a string literal, so it
// stays valid after the call. A member left out of its table comes out as "unknown", which no
// table contains, so read_enum would refuse a frame written with it.
template <typename E, std::size_t N>
std::string_view name_of(const Names<E, N>& names, E value) {
    for (const auto& [member, text] : names)
        if (member == value) return text;
    return "unknown";
}

// The match is exact and case-sensitive: "feishu" is found, "Feishu" gives nullopt. Callers that
// accept other spellings lower the text first.
template <typename E, std::size_t N>
std::optional<E> parse_name(const Names<E, N>& names, std::string_view text) {
    for (const auto& [member, text_value] : names)
        if (text_value == text) return member;
    return std::nullopt;
}

// Keeps null apart from an empty text, so a null field is written as null and not as "".
ordered_json text_value(const NullableText& text) {
    if (text.is_null()) return nullptr;
    return text.str();
}

// A text field of a frame: absent gives the default, null stays null. Other scalars are taken as their
// JSON text, since peers are not validated beyond the two enumerations.
NullableText read_text(const ordered_json& data, const char* key, NullableText fallback) {
    auto it = data.find(key);
    if (it == data.end()) return fallback;
    if (it->is_null()) return nullptr;
    if (it->is_string()) return it->get<std::string>();
    // Arrays and objects land here as well as numbers and booleans, so a chat_id sent as the
    // number 42 becomes the text "42" and is not refused.
    return utils::json_dumps(*it);
}

// Stricter than read_text: only an absent key gives the fallback. A present null, a number or an
// unlisted name throws, so a frame without "type" is a channel message while one with "type": null
// is refused.
template <typename E, std::size_t N>
E read_enum(const Names<E, N>& names, const ordered_json& data, const char* key, E fallback) {
    auto it = data.find(key);
    if (it == data.end()) return fallback;
    if (!it->is_string()) throw ProtocolError(std::string("'") + key + "' is not a valid value: " + utils::json_dumps(*it));
    auto parsed = parse_name(names, it->get_ref<const std::string&>());
    if (!parsed) throw ProtocolError(std::string("'") + key + "' is not a valid value: " + utils::json_dumps(*it));
    return *parsed;
}

// Absent and null both give an empty list, and any other value that is not an array throws. Items
// are converted one by one, so ["a", 5] becomes "a" and "5".
std::vector<std::string> read_text_list(const ordered_json& data, const char* key) {
    std::vector<std::string> out;
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return out;
    if (!it->is_array()) throw ProtocolError(std::string("'") + key + "' is not a list");
    for (const auto& item : *it) out.push_back(item.is_string() ? item.get<std::string>() : utils::json_dumps(item));
    return out;
}

}  // namespace

std::string_view to_string(ChannelType value) { return name_of(kChannelTypes, value); }
std::string_view to_string(ConnectionMode value) { return name_of(kModes, value); }
std::string_view to_string(ConnectionType value) { return name_of(kConnectionTypes, value); }
std::string_view to_string(ConnectionState value) { return name_of(kStates, value); }
std::string_view to_string(PermissionDomain value) { return name_of(kDomains, value); }
std::string_view to_string(MessageType value) { return name_of(kMessageTypes, value); }
std::string_view to_string(ChannelCapability value) { return name_of(kCapabilities, value); }

std::optional<ChannelType> parse_channel_type(std::string_view text) { return parse_name(kChannelTypes, text); }
std::optional<ConnectionMode> parse_connection_mode(std::string_view text) { return parse_name(kModes, text); }
std::optional<ConnectionType> parse_connection_type(std::string_view text) { return parse_name(kConnectionTypes, text); }
std::optional<PermissionDomain> parse_permission_domain(std::string_view text) { return parse_name(kDomains, text); }
std::optional<MessageType> parse_message_type(std::string_view text) { return parse_name(kMessageTypes, text); }

// Does not fail: after lowering, a text outside the table counts as CHANNEL. "AGENT" gives AGENT,
// while "gateway", the source type create_response sets, gives CHANNEL.
ConnectionType connection_type_from_source(std::string_view source_type) {
    return parse_connection_type(utils::ascii_lower(source_type)).value_or(ConnectionType::CHANNEL);
}

// Keeps the first eight characters, in the usual UUID text the hex digits before the first dash.
// That is 32 random bits, so ids are short labels and not guaranteed to be unique.
std::string new_message_id() {
    return utils::uuid4().substr(0, 8);
}

std::string new_session_id(ChannelType channel_type, std::string_view chat_id) {
    return new_session_id(to_string(channel_type), chat_id);
}

// "feishu" and "42" give "feishu:42". Nothing is escaped, so a chat id may bring colons of its
// own; the channel names in the table have none, which makes the first colon the separator for
// them.
std::string new_session_id(std::string_view channel_type, std::string_view chat_id) {
    std::string out(channel_type);
    out += ':';
    out += chat_id;
    return out;
}

// Seconds since the epoch with a fraction. It reads the wall clock, which can be set back, so it
// suits timestamps and not the measuring of durations.
double unix_now() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Present-day counts are near 1.7e15, below 2^53, so the conversion to double loses nothing
    // before the division.
    return static_cast<double>(us.count()) / 1e6;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the frame, and to_json repeats it by hand.
ordered_json GatewayMessage::to_object() const {
    ordered_json out = ordered_json::object();
    out["id"] = text_value(id);
    out["type"] = to_string(type);
    out["timestamp"] = timestamp;
    out["source"] = text_value(source);
    out["source_type"] = text_value(source_type);
    out["target"] = text_value(target);
    out["target_type"] = text_value(target_type);
    out["channel_type"] = to_string(channel_type);
    out["channel_account"] = text_value(channel_account);
    out["connection_id"] = text_value(connection_id);
    out["chat_id"] = text_value(chat_id);
    out["sender_id"] = text_value(sender_id);
    out["content"] = text_value(content);
    out["msg_type"] = text_value(msg_type);
    out["session_id"] = text_value(session_id);
    out["correlation_id"] = text_value(correlation_id);
    out["reply_to"] = text_value(reply_to);
    out["thread_id"] = text_value(thread_id);
    out["media_urls"] = media_urls;
    // Readers get an object even when no metadata was set. Other non-object values pass through
    // unchanged, and from_object would refuse them.
    out["metadata"] = metadata.is_null() ? ordered_json::object() : metadata;
    return out;
}

namespace {

// A JSON string as json_dumps writes it (non-ASCII kept), without building a JSON value: frames are
// written once per routed message, and the content is most of each frame. Text that is not valid
// UTF-8 goes to the shared writer, which replaces what cannot be decoded.
void append_string(std::string& out, std::string_view text) {
    // This check has to come first: the loop below copies bytes from 0x80 up without looking at
    // them, so invalid sequences would reach the frame.
    if (!utils::is_valid_utf8(text)) {
        out += utils::json_dumps(ordered_json(std::string(text)));
        return;
    }
    out += '"';
    // Bytes from run up to i need no escape and are not written yet; they are copied in one append
    // when an escape or the end is reached. For a"b, the quote at index 1 flushes a, sets run to 2
    // and writes the escape, and the append after the loop adds b.
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Where char is signed, bytes from 0x80 up would be negative, fall below 0x20 and be taken
        // for control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {  // non-ASCII bytes are kept as they are
            ++i;
            continue;
        }
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            // Only control characters below 0x20 are left here, so two hex digits after the fixed
            // zeros are enough: 0x1f contributes 1 and f.
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
        ++i;
    }
    // When the text ends in an escaped character, run equals the size; append accepts that
    // position and adds nothing.
    out.append(text, run, text.size() - run);
    out += '"';
}

// A float as Python's repr writes it. In the range where repr uses fixed notation, the shortest fixed
// form that reads back the same value is repr's digits; elsewhere the shared writer decides.
void append_float(std::string& out, double v) {
    const double magnitude = std::fabs(v);
    // Zero is named separately because it lies below the 1e-4 bound. NaN and the infinities fail
    // isfinite and go to the shared writer.
    if (std::isfinite(v) && (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16))) {
        // In this range the longest output is 23 characters: a sign, "0.000" and 17 significant
        // digits. The buffer cannot run out, which is why the result's error code is not looked
        // at.
        char buf[64];
        const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        const std::string_view digits(buf, static_cast<std::size_t>(res.ptr - buf));
        out += digits;
        // The shortest form of a whole number has no point: 5.0 gives "5". Adding ".0" keeps it a
        // float for whoever reads it back, and turns "-0" into "-0.0".
        if (digits.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    out += utils::json_dumps(ordered_json(v));
}

// Any JSON value as json_dumps writes it, without its temporary copies. Values read from peers are
// bounded in depth by the parser, so the recursion is too.
void append_value(std::string& out, const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
        case ordered_json::value_t::number_float: append_float(out, value.get<double>()); return;
        case ordered_json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        // Kept apart from the signed case because values above the int64 maximum would come out
        // negative if read as signed.
        case ordered_json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case ordered_json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case ordered_json::value_t::null: out += "null"; return;
        case ordered_json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                // The space after the comma, and after the colon in objects, belongs to the
                // json_dumps format that this output has to match.
                if (!first) out += ", ";
                first = false;
                append_value(out, item);
            }
            out += ']';
            return;
        }
        case ordered_json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                append_string(out, key);
                out += ": ";
                append_value(out, item);
            }
            out += '}';
            return;
        }
        // Left for the library's binary and discarded kinds, which have no case above.
        default: out += utils::json_dumps(value); return;
    }
}

// Starts with the comma, so it cannot write the first field of an object; to_json writes "id" by
// hand for that reason. The key goes out unescaped and must therefore be a plain literal.
void append_field(std::string& out, std::string_view key, const NullableText& value) {
    out += ", \"";
    out += key;
    out += "\": ";
    if (value.is_null()) out += "null";
    else append_string(out, value.str());
}

}  // namespace

std::string GatewayMessage::to_json() const {
    std::string out;
    // Only an estimate to spare reallocations: room for the keys and short fields, plus the
    // content, which usually dominates. A longer frame still grows the string as needed.
    out.reserve(256 + content.str().size() + (metadata.is_object() && !metadata.empty() ? 128 : 0));
    out += "{\"id\": ";
    if (id.is_null()) out += "null";
    else append_string(out, id.str());
    out += ", \"type\": ";
    // The names need no escaping; the call is here for the surrounding quotes.
    append_string(out, to_string(type));
    out += ", \"timestamp\": ";
    append_float(out, timestamp);
    append_field(out, "source", source);
    append_field(out, "source_type", source_type);
    append_field(out, "target", target);
    append_field(out, "target_type", target_type);
    out += ", \"channel_type\": ";
    append_string(out, to_string(channel_type));
    append_field(out, "channel_account", channel_account);
    append_field(out, "connection_id", connection_id);
    append_field(out, "chat_id", chat_id);
    append_field(out, "sender_id", sender_id);
    append_field(out, "content", content);
    append_field(out, "msg_type", msg_type);
    append_field(out, "session_id", session_id);
    append_field(out, "correlation_id", correlation_id);
    append_field(out, "reply_to", reply_to);
    append_field(out, "thread_id", thread_id);
    out += ", \"media_urls\": [";
    for (std::size_t i = 0; i < media_urls.size(); ++i) {
        if (i) out += ", ";
        append_string(out, media_urls[i]);
    }
    out += "], \"metadata\": ";
    if (metadata.is_null()) out += "{}";
    else append_value(out, metadata);
    out += '}';
    return out;
}

// Bad JSON and a wrong shape both surface as ProtocolError, so a caller has one exception type to
// handle for a bad frame.
GatewayMessage GatewayMessage::from_json(std::string_view text) {
    std::string error;
    auto parsed = utils::json_parse(text, &error);
    if (!parsed) throw ProtocolError("message is not JSON: " + error);
    return from_object(*parsed);
}

// Starts from a default-constructed message and overwrites it field by field. Keys it does not
// know are ignored.
GatewayMessage GatewayMessage::from_object(const ordered_json& data) {
    if (!data.is_object()) throw ProtocolError("message is not a JSON object");
    GatewayMessage m;
    // Passing the message's own id as the fallback keeps the default when the key is absent. An
    // explicit null still replaces it with null.
    m.id = read_text(data, "id", m.id);
    m.type = read_enum(kMessageTypes, data, "type", MessageType::CHANNEL_MESSAGE);
    if (auto it = data.find("timestamp"); it != data.end()) {
        // Unlike the text fields, null and numeric strings are refused here. Whole numbers are
        // accepted and widened to double.
        if (!it->is_number()) throw ProtocolError("'timestamp' is not a number: " + utils::json_dumps(*it));
        m.timestamp = it->get<double>();
    }
    m.source = read_text(data, "source", {});
    m.source_type = read_text(data, "source_type", {});
    m.target = read_text(data, "target", {});
    m.target_type = read_text(data, "target_type", {});
    m.channel_type = read_enum(kChannelTypes, data, "channel_type", ChannelType::WEBSOCKET);
    m.channel_account = read_text(data, "channel_account", {});
    m.connection_id = read_text(data, "connection_id", {});
    m.chat_id = read_text(data, "chat_id", {});
    m.sender_id = read_text(data, "sender_id", {});
    m.content = read_text(data, "content", {});
    m.msg_type = read_text(data, "msg_type", "text");
    m.session_id = read_text(data, "session_id", {});
    m.correlation_id = read_text(data, "correlation_id", {});
    m.reply_to = read_text(data, "reply_to", {});
    m.thread_id = read_text(data, "thread_id", {});
    m.media_urls = read_text_list(data, "media_urls");
    // A null counts as absent and leaves the member's default in place, while a list or a scalar
    // is refused.
    if (auto it = data.find("metadata"); it != data.end() && !it->is_null()) {
        if (!it->is_object()) throw ProtocolError("'metadata' is not an object");
        m.metadata = *it;
    }
    return m;
}

// Puts the message into the shape handed to an agent: session id, user content and one metadata
// object that joins the routing fields with the message's own metadata.
ordered_json GatewayMessage::to_agent_input() const {
    ordered_json meta = ordered_json::object();
    meta["channel_type"] = to_string(channel_type);
    meta["channel_account"] = text_value(channel_account);
    meta["chat_id"] = text_value(chat_id);
    meta["sender_id"] = text_value(sender_id);
    meta["message_id"] = text_value(id);
    meta["connection_id"] = text_value(connection_id);
    meta["reply_to"] = text_value(reply_to);
    // Copied after the routing fields, so on an equal key the message's metadata wins: a "chat_id"
    // in it replaces the one set above.
    if (metadata.is_object())
        for (const auto& [key, value] : metadata.items()) meta[key] = value;
    ordered_json out = ordered_json::object();
    // Without a session id, one is derived from the channel and the chat, so messages of the same
    // chat share a session: feishu with chat 42 gives "feishu:42".
    out["session_id"] = session_id.empty() ? new_session_id(channel_type, chat_id.str()) : session_id.str();
    out["user_content"] = text_value(content);
    out["metadata"] = std::move(meta);
    return out;
}

// Addresses the reply back along the path the message came by: its source becomes the target,
// while channel, account, connection, chat and session are copied. Sender, thread, reply_to, media
// and metadata are not carried over, so a caller that needs them sets them on the result.
GatewayMessage GatewayMessage::create_response(std::string response_content, MessageType response_type) const {
    GatewayMessage out;
    out.type = response_type;
    out.source = "gateway";
    out.source_type = "gateway";
    out.target = source;
    out.target_type = source_type;
    out.channel_type = channel_type;
    out.channel_account = channel_account;
    out.connection_id = connection_id;
    out.chat_id = chat_id;
    out.session_id = session_id;
    out.content = std::move(response_content);
    // Ties the reply to the message it answers; the reply's own id is whatever a new message gets
    // by default.
    out.correlation_id = id;
    return out;
}

// Derives the connection settings from the account alone, so the same account gives the same
// connection id and webhook path each time.
ConnectionConfig AccountConfig::to_connection_config() const {
    ConnectionConfig config;
    config.connection_id = "channel:" + account_id;
    config.connection_type = ConnectionType::CHANNEL;
    config.channel_type = channel_type;
    config.channel_account = account_id;
    config.mode = mode;
    // Account "bot1" on feishu gives "/webhook/feishu/bot1". The account id is inserted as it is,
    // without URL escaping.
    config.webhook_path = "/webhook/" + std::string(to_string(channel_type)) + "/" + account_id;
    if (webhook_config.is_object()) {
        // More lenient than the frame reader: an "events" value that is not a list is skipped
        // without an error and adds no events.
        if (auto it = webhook_config.find("events"); it != webhook_config.end() && it->is_array())
            for (const auto& e : *it) config.webhook_events.push_back(e.is_string() ? e.get<std::string>() : utils::json_dumps(e));
    }
    config.permission_domain = permission_domain;
    config.allowed_tools = allowed_tools;
    // Credentials go in first and metadata second, so metadata wins on an equal key. The result
    // holds the credentials too, so code that logs or forwards config.metadata is handling
    // secrets.
    ordered_json merged = ordered_json::object();
    if (credentials.is_object())
        for (const auto& [key, value] : credentials.items()) merged[key] = value;
    if (metadata.is_object())
        for (const auto& [key, value] : metadata.items()) merged[key] = value;
    config.metadata = std::move(merged);
    return config;
}

// Orders texts as if A to Z were lower case, so "Content-Type" and "content-type" are equivalent
// keys in a map using it. Only ASCII letters are folded, independent of the locale; other bytes
// compare as they are, and a prefix sorts before the longer text.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) < lower(y);
    });
}

}  // namespace tovalin::im
