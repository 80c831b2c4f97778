/*
 * Stores and reads the messages of a session through the storage service, turning most rows into
 * ConversationInfo records. After storing a user or assistant message, create hands its text to a
 * detached coroutine that embeds it and saves the vector under the message's id. The embedding
 * client, vector store and executor are shared state guarded by embedding_mutex_; until
 * set_embedding has supplied them, messages are stored without embedding. Delivery marks in the
 * metadata serve two readers: get_history turns them into a note before the answer, and
 * answer_delivery_marks maps them to the runs that wrote the answers.
 */
#include "shared/chat/conversation_manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "middleware/llm/embedding_client.h"
#include "middleware/storage/vector_storage.h"
#include "utils/logger.h"

namespace tovalin::chat {

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("shared.chat.conversation_manager"); }

}  // namespace

void ConversationManager::set_embedding(std::shared_ptr<llm::EmbeddingClient> client,
                                        std::shared_ptr<storage::VectorStorage> vector_storage,
                                        boost::asio::any_io_executor executor) {
    // All three change under one lock, so embed_in_background cannot pair a new client with an old
    // store. Passing a null client or store switches embedding off for later messages; tasks
    // already started keep the objects they captured.
    std::lock_guard lock(embedding_mutex_);
    embedding_client_ = std::move(client);
    vector_storage_ = std::move(vector_storage);
    executor_ = std::move(executor);
}

void ConversationManager::embed_in_background(const std::string& conversation_id, const std::string& content) {
    std::shared_ptr<llm::EmbeddingClient> client;
    std::shared_ptr<storage::VectorStorage> store;
    std::optional<boost::asio::any_io_executor> executor;
    {
        // The lock covers only the copying. The copied shared pointers keep the client and store
        // alive even if set_embedding replaces them right afterwards.
        std::lock_guard lock(embedding_mutex_);
        client = embedding_client_;
        store = vector_storage_;
        executor = executor_;
    }
    if (!client || !store || !executor) return;
    // The task owns what it uses, so it may outlive this manager (a later initialize replaces it).
    boost::asio::co_spawn(
        *executor,
        [client, store, id = conversation_id, text = content]() -> boost::asio::awaitable<void> {
            // boost::asio::detached discards the coroutine's outcome, exceptions included, so
            // without this catch a failed embedding would leave no trace.
            try {
                const auto vector = co_await client->embed_query(text);
                // Not awaited, unlike the embedding call: the save runs to its end on the executor
                // before the coroutine goes on.
                store->save(id, vector);
                SPDLOG_LOGGER_DEBUG(logger(), "Embedded conversation: {}", id);
            } catch (const std::exception& e) {
                SPDLOG_LOGGER_WARN(logger(), "Failed to embed conversation {}: {}", id, e.what());
            }
        },
        boost::asio::detached);
}

ConversationInfo ConversationManager::create(const std::string& session_id, const std::string& role,
                                             const std::string& title, const std::string& content,
                                             std::optional<Json> meta_info, std::int64_t tokens,
                                             std::optional<Json> tool_calls, std::optional<std::string> tool_call_id) {
    storage::ConversationCreate data{.session_id = session_id, .role = role, .title = title, .content = content};
    // A missing or null meta_info goes to the service as {}, so the two mean the same.
    data.meta_info = meta_info && !meta_info->is_null() ? *meta_info : Json::object();
    data.tokens = tokens;
    data.tool_calls = std::move(tool_calls);
    data.tool_call_id = std::move(tool_call_id);
    auto info = ConversationInfo::from_orm(_get_service()->create(data));
    SPDLOG_LOGGER_DEBUG(logger(), "Created conversation: {} (role={})", info.id, info.role);
    // Comes after the service call because the vector is saved under the id that call gave; if
    // storing throws, no embedding is started.
    if ((role == "user" || role == "assistant") && !content.empty()) embed_in_background(info.id, content);
    return info;
}

std::vector<std::string> ConversationManager::create_many(const std::vector<storage::ConversationCreate>& rows) {
    // Answered before the service is asked for, so an empty batch works even while the database is
    // not initialized.
    if (rows.empty()) return {};
    auto ids = _get_service()->create_many(rows);
    SPDLOG_LOGGER_DEBUG(logger(), "Created {} conversations in one transaction", ids.size());
    return ids;
}

std::vector<std::string> ConversationManager::mark_and_create_many(const std::vector<std::pair<std::string, Json>>& marks,
                                                                   const std::vector<storage::ConversationCreate>& rows) {
    // Either list alone is enough to go on: one mark with no rows still updates that row's
    // metadata.
    if (marks.empty() && rows.empty()) return {};
    return _get_service()->mark_and_create_many(marks, rows);
}

std::optional<ConversationInfo> ConversationManager::get(const std::string& conversation_id) {
    auto row = _get_service()->get(conversation_id);
    if (!row) return std::nullopt;
    return ConversationInfo::from_orm(std::move(*row));
}

std::optional<ConversationInfo> ConversationManager::update(const std::string& conversation_id,
                                                            std::optional<std::string> title,
                                                            std::optional<std::string> content,
                                                            std::optional<Json> meta_info) {
    storage::ConversationUpdate data{.title = std::move(title), .content = std::move(content), .meta_info = std::nullopt};
    // A JSON null counts as not given and leaves data.meta_info empty. To clear the stored
    // metadata, pass {} instead.
    if (meta_info && !meta_info->is_null()) data.meta_info = std::move(meta_info);
    auto row = _get_service()->update(conversation_id, data);
    if (!row) return std::nullopt;
    return ConversationInfo::from_orm(std::move(*row));
}

bool ConversationManager::delete_(const std::string& conversation_id) {
    return _get_service()->delete_(conversation_id);
}

std::vector<ConversationInfo> ConversationManager::list_by_session(const std::string& session_id, int limit,
                                                                   bool exclude_tool) {
    // Each row becomes a record as it is read: no second list of the whole history is made and dropped.
    std::vector<ConversationInfo> out;
    // The first callback takes the row count to reserve space, the second takes each row. Both
    // write to the local `out` by reference, so they must run before each_by_session returns. The
    // count only saves reallocations; a wrong one would not change the result.
    _get_service()->each_by_session(
        session_id, limit, exclude_tool, [&](std::size_t count) { out.reserve(count); },
        [&](storage::ConversationRead&& row) { out.push_back(ConversationInfo::from_orm(std::move(row))); });
    return out;
}

std::vector<ConversationInfo> ConversationManager::list_latest(const std::string& session_id, int limit,
                                                               bool exclude_tool) {
    auto rows = _get_service()->list_latest_by_session(session_id, limit, exclude_tool);
    std::vector<ConversationInfo> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(ConversationInfo::from_orm(std::move(row)));
    return out;
}

std::int64_t ConversationManager::count_shown(const std::string& session_id) {
    return _get_service()->count_shown_by_session(session_id);
}

std::vector<storage::ConversationRead> ConversationManager::latest_rows(const std::string& session_id, int limit) {
    // Leaves out the exclude_tool argument and so relies on the service's default to include tool
    // rows.
    return _get_service()->list_latest_by_session(session_id, limit);
}

// Each note ends in a newline, so the answer begins on its own line. An empty result also tells
// answer_delivery_marks to ignore a mark, so a new mark added here takes effect there too.
std::string delivery_note(std::string_view delivery) {
    if (delivery == "not_delivered") return "[This answer was not delivered to the user.]\n";
    if (delivery == "unknown") return "[It is not known whether this answer reached the user.]\n";
    return {};
}

std::map<std::string, std::string> ConversationManager::answer_delivery_marks(const std::string& session_id, int limit) {
    std::map<std::string, std::string> marks;
    for (const auto& row : _get_service()->list_latest_by_session(session_id, limit)) {
        if (row.role != "assistant" || !row.meta_info.is_object()) continue;
        const auto delivery = row.meta_info.find("delivery");
        const auto run = row.meta_info.find("run_id");
        // Both entries must be text: without a run id there is no key to file the mark under.
        if (delivery == row.meta_info.end() || !delivery->is_string() || run == row.meta_info.end() || !run->is_string()) continue;
        if (delivery_note(delivery->get<std::string>()).empty()) continue;
        // Rows come oldest first, so when several marked answers name one run the newest mark
        // wins: "unknown" followed by "not_delivered" leaves "not_delivered". A later row whose
        // mark has no note is skipped above and leaves the entry as it was.
        marks[run->get<std::string>()] = delivery->get<std::string>();
    }
    return marks;
}

std::vector<Json> ConversationManager::get_history(const std::string& session_id, int limit) {
    std::vector<Json> history;
    for (const auto& row : _get_service()->list_latest_by_session(session_id, limit)) {
        Json message = Json::object();
        message["role"] = row.role;
        // Null and "" stay distinct: a row without content gives null.
        message["content"] = row.content ? Json(*row.content) : Json(nullptr);
        // An answer that never reached the user (or may not have) is marked for the model, which
        // otherwise takes it for said.
        if (row.role == "assistant" && row.content && row.meta_info.is_object()) {
            const auto delivery = row.meta_info.find("delivery");
            if (delivery != row.meta_info.end() && delivery->is_string())
                message["content"] = delivery_note(delivery->get<std::string>()) + *row.content;
        }
        message["conversation_id"] = row.id;
        message["tokens"] = row.tokens;
        // An empty id leaves the key out altogether instead of sending "", and an empty or
        // non-array tool_calls is treated the same way below.
        if (row.tool_call_id && !row.tool_call_id->empty()) message["tool_call_id"] = *row.tool_call_id;
        if (row.tool_calls && row.tool_calls->is_array() && !row.tool_calls->empty()) {
            message["tool_calls"] = *row.tool_calls;
        }
        history.push_back(std::move(message));
    }
    return history;
}

}  // namespace tovalin::chat
