/*
 * Converts chat sessions and stored messages between storage rows, plain records and JSON objects.
 * Rows come in through from_orm, which moves their fields and makes sure the metadata is a JSON
 * object; records go out through to_dict and come back through from_dict. Reading JSON is strict
 * about ids, text and integers, which throw storage::ValidationError when wrong, and lenient about
 * times and metadata, which are dropped when of the wrong type. to_dict also writes values taken
 * from the metadata, such as the model name; from_dict ignores those keys, since the metadata
 * itself carries them.
 */
#include "shared/chat/chat_records.h"

namespace tovalin::chat {

namespace {

Json time_json(const std::optional<StoredTime>& t) {
    if (!t) return nullptr;
    return utils::isoformat_stored(*t);
}

std::optional<StoredTime> time_from(const Json& data, const char* key) {
    // contains() has to come first: operator[] on a const Json requires the key to exist.
    if (!data.contains(key) || !data[key].is_string()) return std::nullopt;
    return utils::parse_stored(data[key].get<std::string>());
}

// A null value counts as missing. The answer refers into `data`, so it is valid only while `data`
// lives unchanged.
const Json& require(const Json& data, const char* key) {
    if (!data.is_object() || !data.contains(key) || data[key].is_null()) {
        throw storage::ValidationError(std::string(key) + ": field required");
    }
    return data[key];
}

std::string require_text(const Json& data, const char* key) {
    const Json& value = require(data, key);
    if (!value.is_string()) throw storage::ValidationError(std::string(key) + ": expected text");
    return value.get<std::string>();
}

// Missing and null both give nullopt, while "" is kept as a present, empty text.
std::optional<std::string> optional_text(const Json& data, const char* key) {
    if (!data.contains(key) || data[key].is_null()) return std::nullopt;
    if (!data[key].is_string()) throw storage::ValidationError(std::string(key) + ": expected text");
    return data[key].get<std::string>();
}

// The fallback covers a missing or null entry only: "5" and 5.0 are errors, not 5.
std::int64_t integer_or(const Json& data, const char* key, std::int64_t fallback) {
    if (!data.contains(key) || data[key].is_null()) return fallback;
    if (!data[key].is_number_integer()) throw storage::ValidationError(std::string(key) + ": expected an integer");
    return data[key].get<std::int64_t>();
}

std::optional<Json> optional_json(const Json& data, const char* key) {
    if (!data.contains(key) || data[key].is_null()) return std::nullopt;
    return data[key];
}

// Answers a copy, and null both for a missing key and for a stored null, so callers cannot tell
// the two apart.
Json meta_value(const Json& meta, const char* key) {
    if (!meta.is_object() || !meta.contains(key)) return nullptr;
    return meta[key];
}

}  // namespace

std::string SessionInfo::model() const {
    const Json value = meta_value(metadata, "model");
    if (value.is_null()) return "";
    // An entry that is not text is given as its JSON form, so a stored 42 becomes "42".
    return value.is_string() ? value.get<std::string>() : value.dump();
}

SessionInfo SessionInfo::from_orm(storage::SessionRead row) {
    SessionInfo info;
    info.id = std::move(row.id);
    info.title = std::move(row.title);
    info.description = std::move(row.description);
    info.status = std::move(row.status);
    info.created_at = row.created_at;
    info.updated_at = row.updated_at;
    info.conversation_count = row.conversation_count;
    info.total_tokens = row.total_tokens;
    // Anything but an object is left behind, so `metadata` keeps its default {} and lookups by key
    // work.
    if (row.meta_info.is_object()) info.metadata = std::move(row.meta_info);
    return info;
}

Json SessionInfo::to_dict() const {
    Json out = Json::object();
    out["id"] = id;
    out["title"] = title;
    // Both branches are wrapped in Json because the conditional operator needs a common type.
    out["description"] = description ? Json(*description) : Json(nullptr);
    out["status"] = status;
    out["created_at"] = time_json(created_at);
    out["updated_at"] = time_json(updated_at);
    out["conversation_count"] = conversation_count;
    out["total_tokens"] = total_tokens;
    out["model"] = model();
    out["metadata"] = metadata;
    return out;
}

SessionInfo SessionInfo::from_dict(const Json& data) {
    SessionInfo info;
    // Reading a required key first also rejects `data` that is not an object, before any direct
    // lookup below.
    info.id = require_text(data, "id");
    info.title = require_text(data, "title");
    info.description = optional_text(data, "description");
    // Only a missing or null status becomes "active"; an explicit "" stays empty.
    info.status = optional_text(data, "status").value_or("active");
    info.created_at = time_from(data, "created_at");
    info.updated_at = time_from(data, "updated_at");
    info.conversation_count = integer_or(data, "conversation_count", 0);
    info.total_tokens = integer_or(data, "total_tokens", 0);
    // "metadata" wins over "meta_info", the name the storage rows use. If "metadata" is present
    // but not an object, "meta_info" is still tried; with neither usable the record keeps {}.
    if (data.contains("metadata") && data["metadata"].is_object()) {
        info.metadata = data["metadata"];
    } else if (data.contains("meta_info") && data["meta_info"].is_object()) {
        info.metadata = data["meta_info"];
    }
    return info;
}

std::string ConversationInfo::model_name() const {
    const Json value = meta_value(meta_info, "model_name");
    if (value.is_null()) return "";
    return value.is_string() ? value.get<std::string>() : value.dump();
}

std::optional<double> ConversationInfo::duration_seconds() const {
    const Json value = meta_value(meta_info, "duration_seconds");
    // Any JSON number will do, so 3 gives 3.0, but the text "3" gives nullopt.
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

std::optional<std::int64_t> ConversationInfo::steps() const {
    const Json value = meta_value(meta_info, "steps");
    // Stricter than duration_seconds: 4 gives 4, while 4.0 is stored as a floating-point number
    // and gives nullopt.
    if (!value.is_number_integer()) return std::nullopt;
    return value.get<std::int64_t>();
}

ConversationInfo ConversationInfo::from_orm(storage::ConversationRead row) {
    // Designated initializers must follow the order in which ConversationInfo declares its fields,
    // so reordering the struct means reordering this list.
    return ConversationInfo{.id = std::move(row.id),
                            .session_id = std::move(row.session_id),
                            .sequence = row.sequence,
                            .role = std::move(row.role),
                            .title = std::move(row.title),
                            .content = std::move(row.content),
                            .content_detail = std::move(row.content_detail),
                            .tool_calls = std::move(row.tool_calls),
                            .tool_call_id = std::move(row.tool_call_id),
                            .meta_info = row.meta_info.is_object() ? std::move(row.meta_info) : Json::object(),
                            .tokens = row.tokens,
                            .created_at = row.created_at,
                            .updated_at = row.updated_at};
}

Json ConversationInfo::to_dict() const {
    Json out = Json::object();
    out["id"] = id;
    out["session_id"] = session_id;
    out["sequence"] = sequence;
    out["role"] = role;
    out["title"] = title;
    out["content"] = content ? Json(*content) : Json(nullptr);
    out["content_detail"] = content_detail.value_or(Json(nullptr));
    out["tool_calls"] = tool_calls.value_or(Json(nullptr));
    out["tool_call_id"] = tool_call_id ? Json(*tool_call_id) : Json(nullptr);
    out["meta_info"] = meta_info;
    out["model_name"] = model_name();
    // The stored entry is written as it is, not through the typed accessor: a text "3" appears
    // here although duration_seconds() answers nullopt for it.
    out["duration_seconds"] = meta_value(meta_info, "duration_seconds");
    out["steps"] = meta_value(meta_info, "steps");
    out["tokens"] = tokens;
    out["created_at"] = time_json(created_at);
    out["updated_at"] = time_json(updated_at);
    return out;
}

ConversationInfo ConversationInfo::from_dict(const Json& data) {
    ConversationInfo info;
    info.id = require_text(data, "id");
    info.session_id = require_text(data, "session_id");
    const Json& sequence = require(data, "sequence");
    // Checked here rather than with integer_or, because a missing sequence must fail and not turn
    // into a default position.
    if (!sequence.is_number_integer()) throw storage::ValidationError("sequence: expected an integer");
    info.sequence = sequence.get<std::int64_t>();
    info.role = require_text(data, "role");
    info.title = require_text(data, "title");
    info.content = optional_text(data, "content");
    // A JSON null becomes nullopt, and to_dict writes nullopt as null again, so the round trip is
    // stable.
    info.content_detail = optional_json(data, "content_detail");
    info.tool_calls = optional_json(data, "tool_calls");
    info.tool_call_id = optional_text(data, "tool_call_id");
    if (data.contains("meta_info") && data["meta_info"].is_object()) info.meta_info = data["meta_info"];
    info.tokens = integer_or(data, "tokens", 0);
    info.created_at = time_from(data, "created_at");
    info.updated_at = time_from(data, "updated_at");
    return info;
}

}  // namespace tovalin::chat
