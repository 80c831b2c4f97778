#pragma once
// The records of the bot HTTP interface and their JSON forms.
//
// Every field may be null. Scalar fields hold the reply's JSON value as it came (whole numbers stay
// 64-bit integers, never doubles), so a value of an unexpected type is handed on rather than refused.
// `media` and `thumb_media` hold either the raw object of a reply or a CDNMedia built for sending.
// When a record is sent, every field is written in the order declared here, null where unset.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovalin::weixin {

using Value = nlohmann::ordered_json;

// Direction of a message.
enum class MessageType : int { NONE = 0, USER = 1, BOT = 2 };
enum class MessageItemType : int { NONE = 0, TEXT = 1, IMAGE = 2, VOICE = 3, FILE = 4, VIDEO = 5 };
enum class MessageState : int { NEW = 0, GENERATING = 1, FINISH = 2 };
enum class UploadMediaType : int { IMAGE = 1, VIDEO = 2, FILE = 3, VOICE = 4 };
enum class TypingStatus : int { TYPING = 1, CANCEL = 2 };

template <typename E>
Value enum_value(E e) { return static_cast<int>(e); }

// A reply that cannot be turned into records. It is a processing failure, not a WeixinError.
class RecordConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct BaseInfo {
    Value channel_version;
};

struct TextItem {
    Value text;
};

struct CDNMedia {
    Value encrypt_query_param;  // address parameter of the encrypted file on the media CDN
    Value aes_key;              // the file's 16-byte key in standard Base64
    Value encrypt_type;
};

// Null, a raw object from a reply, or a CDNMedia built for sending.
using Media = std::variant<Value, CDNMedia>;

struct ImageItem {
    Media media;
    Media thumb_media;
    Value aeskey, url, mid_size, thumb_size, thumb_height, thumb_width, hd_size;
};

struct VoiceItem {
    Media media;
    Value encode_type, bits_per_sample, sample_rate, playtime, text;
};

struct FileItem {
    Media media;
    Value file_name, md5;
    Value len;  // the plain size as a string of decimal digits, never a JSON number
};

struct VideoItem {
    Media media;
    Value video_size, play_length, video_md5;
    Media thumb_media;
    Value thumb_size, thumb_height, thumb_width;
};

struct RefMessage {
    Value message_item;  // the quoted item, kept as the raw object of the reply
    Value title;
};

struct MessageItem {
    Value type;  // a MessageItemType number
    Value create_time_ms, update_time_ms, is_completed, msg_id;
    std::optional<RefMessage> ref_msg;
    std::optional<TextItem> text_item;
    std::optional<ImageItem> image_item;
    std::optional<VoiceItem> voice_item;
    std::optional<FileItem> file_item;
    std::optional<VideoItem> video_item;
};

struct WeixinMessage {
    Value seq, message_id, from_user_id, to_user_id, client_id;
    Value create_time_ms, update_time_ms, delete_time_ms;
    Value session_id, group_id;
    Value message_type, message_state;
    std::vector<MessageItem> item_list;
    Value context_token;
};

struct GetUpdatesReq {
    Value sync_buf, get_updates_buf;
};

struct GetUpdatesResp {
    Value ret, errcode, errmsg;
    std::vector<WeixinMessage> msgs;
    Value sync_buf;
    Value get_updates_buf;         // the next cursor
    Value longpolling_timeout_ms;  // the long-poll time-out the server asks for
};

struct SendMessageReq {
    std::optional<WeixinMessage> msg;
};

struct SendMessageResp {};

struct SendTypingReq {
    Value ilink_user_id, typing_ticket, status;
};

struct SendTypingResp {
    Value ret, errmsg;
};

struct GetConfigResp {
    Value ret, errmsg, typing_ticket;
};

struct GetUploadUrlReq {
    Value filekey, media_type, to_user_id, rawsize, rawfilemd5, filesize, thumb_rawsize, thumb_rawfilemd5,
        thumb_filesize, no_need_thumb, aeskey;
};

struct GetUploadUrlResp {
    Value upload_param, thumb_upload_param;
};

// ---- JSON forms (every field, in order, null where unset) -----------------------------------------

Value to_json(const BaseInfo& r);
Value to_json(const TextItem& r);
Value to_json(const CDNMedia& r);
Value to_json(const ImageItem& r);
Value to_json(const VoiceItem& r);
Value to_json(const FileItem& r);
Value to_json(const VideoItem& r);
Value to_json(const RefMessage& r);
Value to_json(const MessageItem& r);
Value to_json(const WeixinMessage& r);
Value to_json(const GetUpdatesReq& r);
Value to_json(const GetUpdatesResp& r);
Value to_json(const SendMessageReq& r);
Value to_json(const SendTypingReq& r);
Value to_json(const SendTypingResp& r);
Value to_json(const GetConfigResp& r);
Value to_json(const GetUploadUrlReq& r);
Value to_json(const GetUploadUrlResp& r);

// ---- readable one-line forms: the record's name and its fields as name=value pairs ----------------

std::string to_string(const TextItem& r);
std::string to_string(const CDNMedia& r);
std::string to_string(const ImageItem& r);
std::string to_string(const VoiceItem& r);
std::string to_string(const FileItem& r);
std::string to_string(const VideoItem& r);
std::string to_string(const RefMessage& r);
std::string to_string(const MessageItem& r);
std::string to_string(const WeixinMessage& r);
std::string to_string(const GetUpdatesResp& r);

// ---- converters of received objects (throw RecordConversionError) ----------------------------------

MessageItem dict_to_message_item(const Value& data);
WeixinMessage dict_to_weixin_message(const Value& data);
GetUpdatesResp dict_to_get_updates_resp(const Value& data);

// A reply's whole number as int64 (nullopt for null, text or a fraction).
std::optional<std::int64_t> as_int64(const Value& value);
// A reply's text (nullopt when the value is not a string).
std::optional<std::string> as_string(const Value& value);

}  // namespace tovalin::weixin
