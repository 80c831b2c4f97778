/*
 * Writes chat messages to the store through ChatManager and answers with small JSON objects
 * describing what was stored. A user message goes to the window's current session, which is
 * created here when missing, so that call changes window state; assistant records go to a session
 * or record the caller names and leave the window alone. Both assistant paths build their metadata
 * with assistant_meta, and the free functions for titles, times and metadata also serve the full
 * conversation controller.
 */
#include "gui/controllers/conversation_backend.h"

#include <stdexcept>

#include <QDateTime>

#include "gui/controllers/main_window.h"
#include "gui/i18n/i18n.h"
#include "gui/modules/qt_json.h"
#include "shared/chat/chat_manager.h"
#include "utils/logger.h"
#include "utils/text.h"
#include "utils/token_counter.h"

namespace tovalin::gui {

using ordered_json = nlohmann::ordered_json;

namespace {

auto backend_log() { return tovalin::get_logger("gui.modules.conversation_controller"); }

}  // namespace

std::string conversation_title(const std::string& content) { return utils::cp_truncate(content, 50); }

// The format's trailing "000" is literal text that pads milliseconds to six digits: 9:08:07 and 45
// ms ends in "09:08:07.045000". No zone is written.
std::string local_iso_now() {
    return sstr(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz000")));
}

ordered_json assistant_meta(const AssistantRecord& r) {
    ordered_json meta = ordered_json::object();
    meta["timestamp"] = local_iso_now();
    meta["steps"] = r.steps;
    meta["duration_seconds"] = r.duration_seconds;
    // A given count is kept even when it is 0; the estimate is made only when the optional is
    // empty.
    meta["tokens"] = r.tokens ? *r.tokens : static_cast<std::int64_t>(utils::count_tokens(r.content));
    meta["model_name"] = r.model_name;
    if (r.reply_to) meta["reply_to"] = *r.reply_to;
    return meta;
}

ChatStoreConversations::ChatStoreConversations(TovalinRGUIImproved& app) : app_(app) {}

ordered_json ChatStoreConversations::create_user_conversation(const std::string& content) {
    std::optional<std::string> current = app_.current_session_id;
    // The remembered id is checked against the store too, as its session may have been deleted
    // since.
    if (!current || !chat::ChatManager::session_exists(*current)) {
        const auto session = chat::ChatManager::create_session(t("sidebar.new_session"), std::nullopt,
                                                               ordered_json{{"model", app_.current_model_name()}});
        app_.current_session_id = session.id;
        backend_log()->info("[SESSION] Created and added to sidebar: {}", session.id);
    }
    const auto tokens = static_cast<std::int64_t>(utils::count_tokens(content));
    const auto record = chat::ChatManager::create_conversation(*app_.current_session_id, "user",
                                                               conversation_title(content), content,
                                                               ordered_json{{"timestamp", local_iso_now()}}, tokens);
    backend_log()->info("[CONV] Created user conversation: {} in session {}", record.id, *app_.current_session_id);
    return ordered_json{{"id", record.id}, {"role", "user"}, {"content", content}, {"tokens", tokens}};
}

ordered_json ChatStoreConversations::create_assistant_conversation(const AssistantRecord& r,
                                                                   const std::string& session_id) {
    if (session_id.empty()) throw std::invalid_argument("No active session");
    const ordered_json meta = assistant_meta(r);
    // The record's token count is taken from the metadata, so the two agree.
    const auto record = chat::ChatManager::create_conversation(session_id, "assistant", conversation_title(r.content),
                                                               r.content, meta, meta["tokens"].get<std::int64_t>());
    backend_log()->info("[CONV] Created assistant conversation: {}", record.id);
    return ordered_json{{"id", record.id}, {"role", "assistant"}, {"content", r.content}};
}

// The answer has the same shape whether or not the store updated a record; only the log line tells
// them apart.
ordered_json ChatStoreConversations::update_assistant_conversation(const std::string& conversation_id,
                                                                   const AssistantRecord& r) {
    const auto updated = chat::ChatManager::update_conversation(conversation_id, conversation_title(r.content),
                                                                r.content, assistant_meta(r));
    if (updated) backend_log()->info("[CONV] Updated assistant conversation: {}", conversation_id);
    return ordered_json{{"id", conversation_id}, {"role", "assistant"}, {"content", r.content}};
}

}  // namespace tovalin::gui
