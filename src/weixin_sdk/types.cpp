/*
 * Turns the messaging records into JSON and readable text, and builds the received ones from JSON.
 * Each record has one compile-time list of key names and member pointers, and generic walkers
 * expand that list, so a record needs no writer or printer of its own. Reading goes from reply to
 * messages to items to sub-records; a value of the wrong shape throws RecordConversionError, while
 * most plain values stay raw JSON, unchecked. Nothing is shared between calls, and callers narrow
 * raw values with as_int64 and as_string.
 */
#include "weixin_sdk/types.h"

#include <tuple>
#include <type_traits>

#include "utils/text.h"
#include "weixin_sdk/log.h"

namespace tovalin::weixin {

namespace {

// Ties a JSON key to the member that holds it. The member type M is part of the type, so the lists
// are tuples rather than arrays, and a walker can choose its handling of each member at compile
// time.
template <typename R, typename M>
struct Field {
    const char* name;
    M R::*member;
};

// Deduces both types from the member pointer, so the lists below need not spell them out.
template <typename R, typename M>
constexpr Field<R, M> field(const char* name, M R::*member) {
    return {name, member};
}

// Each record's fields, listed once; the writer, the reader and the readable form all walk this list.
template <typename R>
struct Fields;

// The strings are the keys used in the JSON, so changing one changes the exchanged format, and a
// member left out of its list is silently neither written nor printed. The list order is the order
// of the readable form. The name is marked maybe_unused because some records, BaseInfo for one,
// are never printed.
#define TOVALIN_WX_FIELDS(Record, Name, ...)                          \
    template <>                                                       \
    struct Fields<Record> {                                           \
        [[maybe_unused]] static constexpr const char* name = Name;    \
        static constexpr auto list() { return std::make_tuple(__VA_ARGS__); } \
    };

using B = BaseInfo;
// A record held in another through an optional or a vector needs a list of its own: Fields has no
// general definition, so a forgotten one stops the build.
TOVALIN_WX_FIELDS(BaseInfo, "BaseInfo", field("channel_version", &B::channel_version))
TOVALIN_WX_FIELDS(TextItem, "TextItem", field("text", &TextItem::text))
TOVALIN_WX_FIELDS(CDNMedia, "CDNMedia", field("encrypt_query_param", &CDNMedia::encrypt_query_param),
                  field("aes_key", &CDNMedia::aes_key), field("encrypt_type", &CDNMedia::encrypt_type))
TOVALIN_WX_FIELDS(ImageItem, "ImageItem", field("media", &ImageItem::media),
                  field("thumb_media", &ImageItem::thumb_media), field("aeskey", &ImageItem::aeskey),
                  field("url", &ImageItem::url), field("mid_size", &ImageItem::mid_size),
                  field("thumb_size", &ImageItem::thumb_size), field("thumb_height", &ImageItem::thumb_height),
                  field("thumb_width", &ImageItem::thumb_width), field("hd_size", &ImageItem::hd_size))
TOVALIN_WX_FIELDS(VoiceItem, "VoiceItem", field("media", &VoiceItem::media),
                  field("encode_type", &VoiceItem::encode_type),
                  field("bits_per_sample", &VoiceItem::bits_per_sample),
                  field("sample_rate", &VoiceItem::sample_rate), field("playtime", &VoiceItem::playtime),
                  field("text", &VoiceItem::text))
TOVALIN_WX_FIELDS(FileItem, "FileItem", field("media", &FileItem::media), field("file_name", &FileItem::file_name),
                  field("md5", &FileItem::md5), field("len", &FileItem::len))
TOVALIN_WX_FIELDS(VideoItem, "VideoItem", field("media", &VideoItem::media),
                  field("video_size", &VideoItem::video_size), field("play_length", &VideoItem::play_length),
                  field("video_md5", &VideoItem::video_md5), field("thumb_media", &VideoItem::thumb_media),
                  field("thumb_size", &VideoItem::thumb_size), field("thumb_height", &VideoItem::thumb_height),
                  field("thumb_width", &VideoItem::thumb_width))
TOVALIN_WX_FIELDS(RefMessage, "RefMessage", field("message_item", &RefMessage::message_item),
                  field("title", &RefMessage::title))
TOVALIN_WX_FIELDS(MessageItem, "MessageItem", field("type", &MessageItem::type),
                  field("create_time_ms", &MessageItem::create_time_ms),
                  field("update_time_ms", &MessageItem::update_time_ms),
                  field("is_completed", &MessageItem::is_completed), field("msg_id", &MessageItem::msg_id),
                  field("ref_msg", &MessageItem::ref_msg), field("text_item", &MessageItem::text_item),
                  field("image_item", &MessageItem::image_item), field("voice_item", &MessageItem::voice_item),
                  field("file_item", &MessageItem::file_item), field("video_item", &MessageItem::video_item))
using W = WeixinMessage;
// This list also steers reading: dict_to_weixin_message copies the raw members by it and treats a
// key outside it as unknown. A new raw field therefore needs only the member and an entry here.
TOVALIN_WX_FIELDS(WeixinMessage, "WeixinMessage", field("seq", &W::seq), field("message_id", &W::message_id),
                  field("from_user_id", &W::from_user_id), field("to_user_id", &W::to_user_id),
                  field("client_id", &W::client_id), field("create_time_ms", &W::create_time_ms),
                  field("update_time_ms", &W::update_time_ms), field("delete_time_ms", &W::delete_time_ms),
                  field("session_id", &W::session_id), field("group_id", &W::group_id),
                  field("message_type", &W::message_type), field("message_state", &W::message_state),
                  field("item_list", &W::item_list), field("context_token", &W::context_token))
TOVALIN_WX_FIELDS(GetUpdatesReq, "GetUpdatesReq", field("sync_buf", &GetUpdatesReq::sync_buf),
                  field("get_updates_buf", &GetUpdatesReq::get_updates_buf))
using G = GetUpdatesResp;
// Used for writing and printing only. dict_to_get_updates_resp names its keys by hand, so a new
// field must be added there too; the same holds for MessageItem and dict_to_message_item.
TOVALIN_WX_FIELDS(GetUpdatesResp, "GetUpdatesResp", field("ret", &G::ret), field("errcode", &G::errcode),
                  field("errmsg", &G::errmsg), field("msgs", &G::msgs), field("sync_buf", &G::sync_buf),
                  field("get_updates_buf", &G::get_updates_buf),
                  field("longpolling_timeout_ms", &G::longpolling_timeout_ms))
TOVALIN_WX_FIELDS(SendMessageReq, "SendMessageReq", field("msg", &SendMessageReq::msg))
TOVALIN_WX_FIELDS(SendTypingReq, "SendTypingReq", field("ilink_user_id", &SendTypingReq::ilink_user_id),
                  field("typing_ticket", &SendTypingReq::typing_ticket), field("status", &SendTypingReq::status))
TOVALIN_WX_FIELDS(SendTypingResp, "SendTypingResp", field("ret", &SendTypingResp::ret),
                  field("errmsg", &SendTypingResp::errmsg))
TOVALIN_WX_FIELDS(GetConfigResp, "GetConfigResp", field("ret", &GetConfigResp::ret),
                  field("errmsg", &GetConfigResp::errmsg), field("typing_ticket", &GetConfigResp::typing_ticket))
using U = GetUploadUrlReq;
// Unset members are not left out of the JSON: a null member is sent as its key with null.
TOVALIN_WX_FIELDS(GetUploadUrlReq, "GetUploadUrlReq", field("filekey", &U::filekey),
                  field("media_type", &U::media_type), field("to_user_id", &U::to_user_id),
                  field("rawsize", &U::rawsize), field("rawfilemd5", &U::rawfilemd5), field("filesize", &U::filesize),
                  field("thumb_rawsize", &U::thumb_rawsize), field("thumb_rawfilemd5", &U::thumb_rawfilemd5),
                  field("thumb_filesize", &U::thumb_filesize), field("no_need_thumb", &U::no_need_thumb),
                  field("aeskey", &U::aeskey))
TOVALIN_WX_FIELDS(GetUploadUrlResp, "GetUploadUrlResp", field("upload_param", &GetUploadUrlResp::upload_param),
                  field("thumb_upload_param", &GetUploadUrlResp::thumb_upload_param))
#undef TOVALIN_WX_FIELDS

template <typename T>
struct is_optional : std::false_type {};
// Lets the walkers below pick a branch by member type with if constexpr, so that each type
// compiles only the code that suits it.
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

// Declared ahead because this and member_to_json call each other: a record writes its members, and
// a member may hold further records.
template <typename R>
Value record_to_json(const R& record);

// Chooses the JSON form from the member's type: raw values pass through, nested records are
// written field by field, and vectors become arrays. The recursion follows the types and ends at
// raw values.
template <typename M>
Value member_to_json(const M& value) {
    if constexpr (std::is_same_v<M, Value>) {
        return value;
    } else if constexpr (std::is_same_v<M, Media>) {
        // A Media holds either a typed CDNMedia, as a sender may build, or the raw value kept from
        // a received message. The raw one goes out unchanged, including keys that CDNMedia does
        // not list.
        if (const auto* media = std::get_if<CDNMedia>(&value)) return record_to_json(*media);
        return std::get<Value>(value);
    } else if constexpr (is_optional<M>::value) {
        // An absent sub-record becomes null, and its key stays in the object.
        if (!value) return nullptr;
        return record_to_json(*value);
    } else {
        // A member type that no branch covers, such as a plain int, stops the build here instead
        // of being written wrongly.
        static_assert(is_vector<M>::value);
        // Starting from an explicit array makes an empty vector come out as [] and not as null.
        Value list = Value::array();
        for (const auto& element : value) list.push_back(record_to_json(element));
        return list;
    }
}

template <typename R>
Value record_to_json(const R& record) {
    Value object = Value::object();
    // Expands to one assignment per listed field. A TextItem whose text is "hi" gives
    // {"text":"hi"}, and one never filled in gives {"text":null}.
    std::apply([&](const auto&... f) { ((object[f.name] = member_to_json(record.*(f.member))), ...); },
               Fields<R>::list());
    return object;
}

std::string value_text(const Value& value) {
    // Going through JSON keeps the quotes on strings, so the text "null" and a null value look
    // different.
    return utils::json_dumps(value);
}

template <typename R>
std::string record_to_string(const R& record);

// The readable counterpart of member_to_json with the same branches; a new kind of member needs a
// branch in both.
template <typename M>
std::string member_to_string(const M& value) {
    if constexpr (std::is_same_v<M, Value>) {
        return value_text(value);
    } else if constexpr (std::is_same_v<M, Media>) {
        if (const auto* media = std::get_if<CDNMedia>(&value)) return record_to_string(*media);
        return value_text(std::get<Value>(value));
    } else if constexpr (is_optional<M>::value) {
        return value ? record_to_string(*value) : std::string("null");
    } else {
        std::string text = "[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            // The separator goes before each element but the first, so an empty vector prints as
            // "[]".
            if (i) text += ", ";
            text += record_to_string(value[i]);
        }
        return text + "]";
    }
}

template <typename R>
std::string record_to_string(const R& record) {
    // A RefMessage with just a title prints as RefMessage(message_item=null, title="t").
    std::string text = std::string(Fields<R>::name) + "(";
    bool first = true;
    // The fold runs from left to right, and first is cleared after the first field is appended;
    // hence ", " stands between fields and not in front of them.
    std::apply(
        [&](const auto&... f) {
            ((text += (first ? "" : ", ") + std::string(f.name) + "=" + member_to_string(record.*(f.member)),
              first = false),
             ...);
        },
        Fields<R>::list());
    return text + ")";
}

// Python's truth value of a JSON value: null, false, 0, "", [] and {} are empty.
bool is_empty_value(const Value& value) {
    // The JSON library keeps signed, unsigned and floating numbers as separate types, and a parsed
    // 0 is unsigned, so each needs its own zero test.
    switch (value.type()) {
        case Value::value_t::null: return true;
        case Value::value_t::boolean: return !value.get<bool>();
        case Value::value_t::number_integer: return value.get<std::int64_t>() == 0;
        case Value::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
        case Value::value_t::number_float: return value.get<double>() == 0.0;
        case Value::value_t::string: return value.get_ref<const std::string&>().empty();
        case Value::value_t::array:
        case Value::value_t::object: return value.empty();
        // Binary and discarded values have no empty form here and count as present.
        default: return false;
    }
}

// A sub-record of an item, built from the members of its object. Nested values stay raw. A member the
// record does not know (a field the platform added later) is skipped, so one new field cannot stop a
// bot from receiving.
template <typename R>
std::optional<R> sub_record(const Value& data, const char* key) {
    auto it = data.find(key);
    // Absent, null and empty values all mean "no such part": "text_item": {} gives nullopt, and so
    // does 0 or "". Only a value that is both non-empty and not an object, such as 5, reaches the
    // throw below.
    if (it == data.end() || is_empty_value(*it)) return std::nullopt;
    if (!it->is_object()) {
        throw RecordConversionError(std::string("'") + key + "' must be an object, got " + std::string(it->type_name()));
    }
    // Members whose keys are missing from the object keep the defaults set here.
    R record{};
    for (const auto& item : it->items()) {
        const auto& name = item.key();
        const auto& value = item.value();
        bool known = false;
        // The key is known only at run time and the members only at compile time, so the fold
        // compares the key with every listed name and assigns on a match. It compiles only while
        // each member of R can be assigned from a Value, which is why MessageItem and
        // WeixinMessage are built by functions of their own.
        std::apply(
            [&](const auto&... f) {
                ((name == f.name ? (record.*(f.member) = value, known = true) : false), ...);
            },
            Fields<R>::list());
        // key names the part being read, for example text_item, and name the field inside it.
        if (!known) {
            SPDLOG_LOGGER_DEBUG(sdk_logger("types"), "Ignoring unknown field '{}' in {}", name, key);
        }
    }
    return record;
}

Value get_or_null(const Value& data, const char* key) {
    // A missing key and an explicit null give the same result, so later code cannot tell them
    // apart.
    auto it = data.find(key);
    return it == data.end() ? Value(nullptr) : *it;
}

void require_object(const Value& data, const char* what) {
    // Run before any lookup, so that a list or a string in the wrong place fails with a message
    // such as "message must be an object, got array".
    if (!data.is_object()) {
        throw RecordConversionError(std::string(what) + " must be an object, got " + std::string(data.type_name()));
    }
}

}  // namespace

// The templates above are private to this source, so these overloads are what other code can call.
// A new record needs its field list and one line here.
Value to_json(const BaseInfo& r) { return record_to_json(r); }
Value to_json(const TextItem& r) { return record_to_json(r); }
Value to_json(const CDNMedia& r) { return record_to_json(r); }
Value to_json(const ImageItem& r) { return record_to_json(r); }
Value to_json(const VoiceItem& r) { return record_to_json(r); }
Value to_json(const FileItem& r) { return record_to_json(r); }
Value to_json(const VideoItem& r) { return record_to_json(r); }
Value to_json(const RefMessage& r) { return record_to_json(r); }
Value to_json(const MessageItem& r) { return record_to_json(r); }
Value to_json(const WeixinMessage& r) { return record_to_json(r); }
Value to_json(const GetUpdatesReq& r) { return record_to_json(r); }
Value to_json(const GetUpdatesResp& r) { return record_to_json(r); }
Value to_json(const SendMessageReq& r) { return record_to_json(r); }
Value to_json(const SendTypingReq& r) { return record_to_json(r); }
Value to_json(const SendTypingResp& r) { return record_to_json(r); }
Value to_json(const GetConfigResp& r) { return record_to_json(r); }
Value to_json(const GetUploadUrlReq& r) { return record_to_json(r); }
Value to_json(const GetUploadUrlResp& r) { return record_to_json(r); }

// Only the received message records have a readable form; requests and the smaller replies have
// none.
std::string to_string(const TextItem& r) { return record_to_string(r); }
std::string to_string(const CDNMedia& r) { return record_to_string(r); }
std::string to_string(const ImageItem& r) { return record_to_string(r); }
std::string to_string(const VoiceItem& r) { return record_to_string(r); }
std::string to_string(const FileItem& r) { return record_to_string(r); }
std::string to_string(const VideoItem& r) { return record_to_string(r); }
std::string to_string(const RefMessage& r) { return record_to_string(r); }
std::string to_string(const MessageItem& r) { return record_to_string(r); }
std::string to_string(const WeixinMessage& r) { return record_to_string(r); }
std::string to_string(const GetUpdatesResp& r) { return record_to_string(r); }

MessageItem dict_to_message_item(const Value& data) {
    // Throws for a non-object, so one malformed element makes the whole message, and any reply
    // holding it, fail to convert.
    require_object(data, "message item");
    MessageItem item;
    // The simple members are copied as they come, whatever their JSON type. The type value is not
    // compared with the parts present below.
    item.type = get_or_null(data, "type");
    item.create_time_ms = get_or_null(data, "create_time_ms");
    item.update_time_ms = get_or_null(data, "update_time_ms");
    item.is_completed = get_or_null(data, "is_completed");
    item.msg_id = get_or_null(data, "msg_id");
    // The quoted message's own message_item stays raw JSON inside the RefMessage, so a chain of
    // quotes is not followed any deeper. Code that needs it can pass that value to
    // dict_to_message_item.
    item.ref_msg = sub_record<RefMessage>(data, "ref_msg");
    // Each part is read independently, so an item may end up with several of them or with none.
    item.text_item = sub_record<TextItem>(data, "text_item");
    item.image_item = sub_record<ImageItem>(data, "image_item");
    item.voice_item = sub_record<VoiceItem>(data, "voice_item");
    item.file_item = sub_record<FileItem>(data, "file_item");
    item.video_item = sub_record<VideoItem>(data, "video_item");
    return item;
}

WeixinMessage dict_to_weixin_message(const Value& data) {
    require_object(data, "message");
    WeixinMessage message;
    std::apply(
        [&](const auto&... f) {
            // A fold takes expressions, not statements, so this inner lambda gives each field a
            // body in which if constexpr can be used.
            auto copy = [&](const auto& one) {
                using M = std::remove_cvref_t<decltype(message.*(one.member))>;
                // item_list, being a vector, is skipped at compile time and filled below.
                if constexpr (std::is_same_v<M, Value>) message.*(one.member) = get_or_null(data, one.name);
            };
            (copy(f), ...);
        },
        Fields<WeixinMessage>::list());
    // A missing list leaves the message without items, but an explicit null is not an array and
    // throws.
    if (auto it = data.find("item_list"); it != data.end()) {
        if (!it->is_array()) {
            throw RecordConversionError("'item_list' must be a list, got " + std::string(it->type_name()));
        }
        for (const auto& element : *it) message.item_list.push_back(dict_to_message_item(element));
    }
    // The copy above walks the fields and never sees surplus keys, so this second pass over the
    // data exists just to log them.
    for (const auto& item : data.items()) {
        const auto& key = item.key();
        bool known = false;
        // Keeping the earlier result in the "or" stops later fields from undoing a match.
        std::apply([&](const auto&... f) { ((known = known || key == f.name), ...); }, Fields<WeixinMessage>::list());
        if (!known) SPDLOG_LOGGER_DEBUG(sdk_logger("types"), "Ignoring unknown message field '{}'", key);
    }
    return message;
}

GetUpdatesResp dict_to_get_updates_resp(const Value& data) {
    require_object(data, "getupdates reply");
    GetUpdatesResp resp;
    // A missing ret or errcode becomes null, not 0, so a reply that leaves it out can be told from
    // one that states success.
    resp.ret = get_or_null(data, "ret");
    resp.errcode = get_or_null(data, "errcode");
    resp.errmsg = get_or_null(data, "errmsg");
    resp.sync_buf = get_or_null(data, "sync_buf");
    resp.get_updates_buf = get_or_null(data, "get_updates_buf");
    resp.longpolling_timeout_ms = get_or_null(data, "longpolling_timeout_ms");
    if (auto it = data.find("msgs"); it != data.end()) {
        if (!it->is_array()) throw RecordConversionError("'msgs' must be a list, got " + std::string(it->type_name()));
        // Messages keep the order of the reply. A message that cannot be converted throws, and the
        // caller gets no partial result.
        for (const auto& element : *it) resp.msgs.push_back(dict_to_weixin_message(element));
    }
    return resp;
}

std::optional<std::int64_t> as_int64(const Value& value) {
    // is_number_integer is also true for unsigned values, so these are excluded here and pass
    // through the range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // The comparison is made before the cast: 9223372036854775807 is accepted, while
        // 9223372036854775808 would not fit and gives nullopt. Floats such as 3.0 and strings such
        // as "5" give nullopt as well.
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

std::optional<std::string> as_string(const Value& value) {
    // Nothing is converted: the number 5 gives nullopt, while an empty string is returned as an
    // empty string, so callers must treat the two cases separately.
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

}  // namespace tovalin::weixin
