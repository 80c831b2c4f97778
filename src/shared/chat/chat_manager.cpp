/*
 * Forwards stored-chat operations to one session manager and one conversation manager shared by
 * the whole process, and makes random session ids. A call fetches the current manager under a
 * mutex, lets go of the mutex, and then runs the operation on that manager. Calling the
 * initializer first is optional: a manager nobody has set is built when it is first asked for, but
 * without embedding.
 */
#include "shared/chat/chat_manager.h"

#include <mutex>
#include <stdexcept>

#include "utils/digest.h"

namespace tovalin::chat {

namespace {

// The mutex guards the two pointers, not the work done through them, so a slow database operation
// does not hold up a thread that only needs to fetch a manager.
struct Managers {
    std::mutex mutex;
    std::shared_ptr<SessionManager> sessions;
    std::shared_ptr<ConversationManager> conversations;
};

Managers& managers() {
    // A function-local static is built once, on the first call, even when several threads arrive
    // together, so static initialization order does not matter.
    static Managers state;
    return state;
}

// Draws one random byte at a time and redraws on 252 to 255. Byte 251 gives 251 % 36 = 35, the
// final '9'; without the redraw, 252 to 255 would wrap to 0 to 3 and favour 'a' to 'd'. The
// modulus is 36, not the array's size, because the array also holds a terminating null.
char random_id_char() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (;;) {
        unsigned char byte = 0;
        utils::secure_random_bytes(&byte, 1);
        // 252 = 7 * 36: taking only bytes below it keeps every character equally likely.
        if (byte < 252) return kAlphabet[byte % 36];
    }
}

}  // namespace

// Uniqueness is checked against the passed set alone, not against the database; with an empty set
// the first candidate is returned. There are 36^8, about 2.8 trillion, possible ids, so a retry is
// rare.
std::string generate_session_id(const std::set<std::string>& existing_ids) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate;
        for (int i = 0; i < 8; ++i) candidate.push_back(random_id_char());
        if (!existing_ids.contains(candidate)) return candidate;
    }
    throw std::runtime_error("生成唯一 Session ID 失败，已尝试100次");
}

void ChatManager::initialize(std::shared_ptr<storage::DatabaseManager> db_manager,
                             std::shared_ptr<llm::EmbeddingClient> embedding_client,
                             std::shared_ptr<storage::VectorStorage> vector_storage,
                             std::optional<boost::asio::any_io_executor> executor) {
    // Embedding needs all three; given only some, it would stay off with no sign of why.
    const bool any = embedding_client || vector_storage || executor;
    // Runs before anything is built or replaced. With an executor alone, the message ends "needs
    // an embedding client, a vector storage": each later item adds a comma only if something
    // precedes it.
    if (any && !(embedding_client && vector_storage && executor)) {
        std::string missing;
        if (!embedding_client) missing += " an embedding client";
        if (!vector_storage) missing += std::string(missing.empty() ? "" : ",") + " a vector storage";
        if (!executor) missing += std::string(missing.empty() ? "" : ",") + " the executor of the loop that creates conversations";
        throw std::invalid_argument("ChatManager::initialize: conversation embedding needs" + missing);
    }
    // Both managers are built and configured before the lock is taken, so an exception here leaves
    // the current pair in place and no other thread can see a conversation manager whose embedding
    // is still being set.
    auto sessions = std::make_shared<SessionManager>(db_manager);
    auto conversations = std::make_shared<ConversationManager>(db_manager);
    if (embedding_client && vector_storage && executor) {
        conversations->set_embedding(std::move(embedding_client), std::move(vector_storage), std::move(*executor));
    }
    auto& state = managers();
    // One lock covers both assignments, but an operation needing both managers locks twice and may
    // get one from before the swap and one from after.
    std::lock_guard lock(state.mutex);
    state.sessions = std::move(sessions);
    state.conversations = std::move(conversations);
}

// Returns a copy of the pointer, taken under the lock. Checking and creating under that same lock
// keeps two first callers from building separate managers.
std::shared_ptr<SessionManager> ChatManager::_session_manager() {
    auto& state = managers();
    std::lock_guard lock(state.mutex);
    if (!state.sessions) state.sessions = std::make_shared<SessionManager>();
    return state.sessions;
}

std::shared_ptr<ConversationManager> ChatManager::_conversation_manager() {
    auto& state = managers();
    std::lock_guard lock(state.mutex);
    // Embedding is set only in initialize(), so a manager created here stores messages without it.
    if (!state.conversations) state.conversations = std::make_shared<ConversationManager>();
    return state.conversations;
}

SessionInfo ChatManager::create_session(const std::string& title, std::optional<std::string> description,
                                        std::optional<Json> metadata) {
    // The temporary shared pointer lives until the full expression ends, which keeps the manager
    // alive throughout the call; the other forwarding methods rely on this too.
    return _session_manager()->create(title, std::move(description), std::move(metadata));
}

std::optional<SessionInfo> ChatManager::get_session(const std::string& session_id) {
    return _session_manager()->get(session_id);
}

std::optional<SessionInfo> ChatManager::update_session(const std::string& session_id, std::optional<std::string> title,
                                                       std::optional<std::string> description,
                                                       std::optional<std::string> status,
                                                       std::optional<Json> metadata) {
    return _session_manager()->update(session_id, std::move(title), std::move(description), std::move(status),
                                      std::move(metadata));
}

bool ChatManager::delete_session(const std::string& session_id) { return _session_manager()->delete_(session_id); }

std::vector<SessionInfo> ChatManager::list_sessions(int limit) { return _session_manager()->list_recent(limit); }

bool ChatManager::session_exists(const std::string& session_id) { return _session_manager()->exists(session_id); }

std::string ChatManager::generate_session_id(const std::set<std::string>& existing_ids) {
    // The namespace qualifier is required: unqualified, the name would find this member and
    // recurse without end.
    return chat::generate_session_id(existing_ids);
}

std::string ChatManager::ensure_session(const std::optional<std::string>& session_id) {
    // An absent id skips the lookup. An unknown id is not adopted for the new session, so the
    // caller must carry on with the returned id.
    if (session_id && session_exists(*session_id)) return *session_id;
    return create_session().id;
}

ConversationInfo ChatManager::create_conversation(const std::string& session_id, const std::string& role,
                                                  const std::string& title, const std::string& content,
                                                  std::optional<Json> meta_info, std::int64_t tokens,
                                                  std::optional<Json> tool_calls,
                                                  std::optional<std::string> tool_call_id) {
    return _conversation_manager()->create(session_id, role, title, content, std::move(meta_info), tokens,
                                           std::move(tool_calls), std::move(tool_call_id));
}

std::optional<ConversationInfo> ChatManager::get_conversation(const std::string& conversation_id) {
    return _conversation_manager()->get(conversation_id);
}

std::optional<ConversationInfo> ChatManager::update_conversation(const std::string& conversation_id,
                                                                 std::optional<std::string> title,
                                                                 std::optional<std::string> content,
                                                                 std::optional<Json> meta_info) {
    return _conversation_manager()->update(conversation_id, std::move(title), std::move(content), std::move(meta_info));
}

bool ChatManager::delete_conversation(const std::string& conversation_id) {
    return _conversation_manager()->delete_(conversation_id);
}

std::vector<ConversationInfo> ChatManager::list_conversations(const std::string& session_id, int limit,
                                                              bool exclude_tool) {
    return _conversation_manager()->list_by_session(session_id, limit, exclude_tool);
}

std::vector<ConversationInfo> ChatManager::list_latest_conversations(const std::string& session_id, int limit,
                                                                     bool exclude_tool) {
    return _conversation_manager()->list_latest(session_id, limit, exclude_tool);
}

std::int64_t ChatManager::count_shown_conversations(const std::string& session_id) {
    return _conversation_manager()->count_shown(session_id);
}

std::vector<Json> ChatManager::get_conversation_history(const std::string& session_id, int limit) {
    return _conversation_manager()->get_history(session_id, limit);
}

std::map<std::string, std::string> ChatManager::answer_delivery_marks(const std::string& session_id, int limit) {
    return _conversation_manager()->answer_delivery_marks(session_id, limit);
}

}  // namespace tovalin::chat
