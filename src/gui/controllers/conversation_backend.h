#pragma once
// What the message controller and the start-up need of the conversation side of the window: storing
// the user's message in the shown session (made lazily), storing and updating the assistant's answer,
// titling a new session and loading the most recent one.
//
// Threads: create_user_conversation, generate_conversation_title, load_most_recent_session and
// settle_loading run on the GUI thread; create_assistant_conversation and update_assistant_conversation are called from the
// reply's persistence on the "agent" loop and must be safe there (the chat store is).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tovalin::gui {

class TovalinRGUIImproved;

struct AssistantRecord {
    std::string content;
    std::optional<std::string> reply_to;
    int steps = 0;
    double duration_seconds = 0;
    std::optional<std::int64_t> tokens;  // estimated from the content when none
    std::string model_name;
};

class ConversationBackend {
public:
    virtual ~ConversationBackend() = default;
    // {id, role "user", content, tokens}; makes the session when the window has none.
    virtual nlohmann::ordered_json create_user_conversation(const std::string& content) = 0;
    // {id, role "assistant", content}, stored in `session_id`; std::invalid_argument "No active session"
    // without one.
    virtual nlohmann::ordered_json create_assistant_conversation(const AssistantRecord& record,
                                                                 const std::string& session_id) = 0;
    virtual nlohmann::ordered_json update_assistant_conversation(const std::string& conversation_id,
                                                                 const AssistantRecord& record) = 0;
    virtual void generate_conversation_title(const std::string& content) = 0;
    // True when a session was found: its records are read off the GUI thread and shown a moment later.
    virtual bool load_most_recent_session() = 0;
    // A session still being read is shown now, read on this thread: called before anything reads or
    // changes the shown messages (a send, a command, a clear, a notice), which the records would
    // otherwise replace when they come.
    virtual void settle_loading() {}
    // Counts again what the token meter shows (a reply has ended).
    virtual void count_meter() {}
};

// Over the chat store: the records and their metadata as the session list and the agent read them.
// Title generation and the start-up load are left to the full conversation controller; here they do
// nothing.
class ChatStoreConversations : public ConversationBackend {
public:
    explicit ChatStoreConversations(TovalinRGUIImproved& app);
    nlohmann::ordered_json create_user_conversation(const std::string& content) override;
    nlohmann::ordered_json create_assistant_conversation(const AssistantRecord& record,
                                                         const std::string& session_id) override;
    nlohmann::ordered_json update_assistant_conversation(const std::string& conversation_id,
                                                         const AssistantRecord& record) override;
    void generate_conversation_title(const std::string&) override {}
    bool load_most_recent_session() override { return false; }

private:
    TovalinRGUIImproved& app_;
};

// A record's title: at most 50 characters, else the first 50 and "...".
std::string conversation_title(const std::string& content);
// The local time as stored records carry it ("yyyy-MM-ddTHH:mm:ss.zzz000").
std::string local_iso_now();
// The metadata stored with an assistant record.
nlohmann::ordered_json assistant_meta(const AssistantRecord& r);

}  // namespace tovalin::gui
