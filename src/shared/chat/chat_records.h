#pragma once
// The plain records the chat-history facade answers: a session and one stored message of it.

#include <cstdint>
#include <optional>
#include <string>

#include "middleware/storage/models.h"

namespace tovalin::chat {

using Json = nlohmann::ordered_json;
using StoredTime = utils::StoredTime;

struct SessionInfo {
    std::string id{};
    std::string title{};
    std::optional<std::string> description{};
    std::string status = "active";
    std::optional<StoredTime> created_at{};
    std::optional<StoredTime> updated_at{};
    std::int64_t conversation_count = 0;
    std::int64_t total_tokens = 0;
    Json metadata = Json::object();

    // The metadata's "model" entry; "" when absent.
    std::string model() const;

    static SessionInfo from_orm(storage::SessionRead row);
    // Keys: id, title, description, status, created_at, updated_at, conversation_count, total_tokens,
    // model, metadata (times as ISO text or null).
    Json to_dict() const;
    // `id` and `title` are required (storage::ValidationError otherwise).
    static SessionInfo from_dict(const Json& data);
};

struct ConversationInfo {
    std::string id{};
    std::string session_id{};
    std::int64_t sequence = 0;
    std::string role{};
    std::string title{};
    std::optional<std::string> content{};
    std::optional<Json> content_detail{};
    std::optional<Json> tool_calls{};
    std::optional<std::string> tool_call_id{};
    Json meta_info = Json::object();
    std::int64_t tokens = 0;
    std::optional<StoredTime> created_at{};
    std::optional<StoredTime> updated_at{};

    // From meta_info: "model_name" ("" when absent), "duration_seconds" and "steps" (empty when absent).
    std::string model_name() const;
    std::optional<double> duration_seconds() const;
    std::optional<std::int64_t> steps() const;

    static ConversationInfo from_orm(storage::ConversationRead row);
    // Keys: id, session_id, sequence, role, title, content, content_detail, tool_calls, tool_call_id,
    // meta_info, model_name, duration_seconds, steps, tokens, created_at, updated_at.
    Json to_dict() const;
    // `id`, `session_id`, `sequence`, `role` and `title` are required.
    static ConversationInfo from_dict(const Json& data);
};

}  // namespace tovalin::chat
