#pragma once
// The application database's tables (sessions, conversations, skills), their text enumerations, the
// records the storage services take and answer, and the creation of missing tables.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/text.h"

namespace tovalin::storage {

class Engine;
class Connection;

using Json = nlohmann::ordered_json;
using StoredTime = utils::StoredTime;
using Blob = std::vector<unsigned char>;

// A record field of the wrong type (metadata that is not an object, tool calls that are not a list of
// objects, ...). Nothing is stored.
class ValidationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Text enumerations: a column compares equal to the plain text, and no value is checked on write.
struct SessionStatus {
    static constexpr const char* ACTIVE = "active";
    static constexpr const char* PAUSED = "paused";
    static constexpr const char* COMPLETED = "completed";
    static constexpr const char* ARCHIVED = "archived";
};

struct ConversationRole {
    static constexpr const char* USER = "user";
    static constexpr const char* ASSISTANT = "assistant";
    static constexpr const char* SYSTEM = "system";
};

struct SkillStatus {
    static constexpr const char* ACTIVE = "active";
    static constexpr const char* DISABLED = "disabled";
    static constexpr const char* DEPRECATED = "deprecated";
};

struct SkillSourceType {
    static constexpr const char* BUILTIN = "builtin";
    static constexpr const char* LOCAL = "local";
    static constexpr const char* GITHUB = "github";
    static constexpr const char* MARKETPLACE = "marketplace";
    static constexpr const char* CUSTOM = "custom";
};

// ---- sessions -------------------------------------------------------------------------------------

struct SessionCreate {
    std::string title{};
    std::optional<std::string> description{};
    Json meta_info = Json::object();
};

// A field left empty leaves its column unchanged.
struct SessionUpdate {
    std::optional<std::string> title{};
    std::optional<std::string> description{};
    std::optional<std::string> status{};
    std::optional<Json> meta_info{};
};

struct SessionRead {
    std::string id{};
    std::string title{};
    std::optional<std::string> description{};
    std::string status{};
    Json meta_info = Json::object();
    std::int64_t conversation_count = 0;
    std::int64_t total_tokens = 0;
    StoredTime created_at{};
    StoredTime updated_at{};
};

// ---- conversations --------------------------------------------------------------------------------

struct ConversationCreate {
    std::string session_id{};
    std::string role{};
    std::string title{};
    std::string content{};
    std::optional<std::int64_t> sequence{};  // empty: the session's next free position
    std::optional<Json> content_detail{};    // an object
    std::optional<Json> tool_calls{};        // a list of objects
    std::optional<std::string> tool_call_id{};
    Json meta_info = Json::object();
    std::int64_t tokens = 0;
};

struct ConversationUpdate {
    std::optional<std::string> title{};
    std::optional<std::string> content{};
    std::optional<Json> meta_info{};
};

struct ConversationRead {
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
    StoredTime created_at{};
    StoredTime updated_at{};
};

// ---- skills ---------------------------------------------------------------------------------------

struct SkillCreate {
    std::string name{};
    std::optional<std::string> display_name{};
    std::optional<std::string> description{};
    std::string version = "0.2.0";
    std::optional<std::string> author{};
    std::string source_type{};
    std::optional<std::string> source_url{};
    std::optional<std::string> local_path{};
    std::optional<Blob> embedding{};
    std::vector<std::string> tags{};
    std::optional<std::string> category{};
    Json meta_info = Json::object();
};

struct SkillUpdate {
    std::optional<std::string> display_name{};
    std::optional<std::string> description{};
    std::optional<std::string> version{};
    std::optional<std::string> status{};
    std::optional<std::vector<std::string>> tags{};
    std::optional<std::string> category{};
    std::optional<Json> meta_info{};
};

struct SkillRead {
    std::string id{};
    std::string name{};
    std::optional<std::string> display_name{};
    std::optional<std::string> description{};
    std::string version{};
    std::optional<std::string> author{};
    std::string status{};
    std::string source_type{};
    std::optional<std::string> source_url{};
    std::optional<std::string> local_path{};
    std::vector<std::string> tags{};
    std::optional<std::string> category{};
    Json meta_info = Json::object();
    StoredTime created_at{};
    StoredTime updated_at{};
};

struct SkillWithEmbedding : SkillRead {
    std::optional<Blob> embedding{};
    std::optional<std::string> embedding_model{};  // no column holds it: always empty
};

// ---- tables ---------------------------------------------------------------------------------------

// Creates, in one transaction, each of the three tables (with its indexes and keys) that does not exist
// yet. An existing table is left as it is: changing one is the schema upgrade's job.
void create_tables(Engine& engine);
void create_tables(Connection& conn);

// JSON column text as the application has always written it (Python's json.dumps form).
std::string json_column_text(const Json& value);
// An update's optional JSON field: nullopt (the column is kept) or its column text.
std::optional<std::string> json_column_text(const std::optional<Json>& value);
// A JSON column's value; SQL NULL, the text "null" and text that is not JSON all read as empty.
std::optional<Json> parse_json_column(const std::optional<std::string>& text);
std::optional<Json> parse_json_text(std::string_view text);  // the text of a column that is not NULL

}  // namespace tovalin::storage
