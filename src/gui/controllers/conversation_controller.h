#pragma once
// Keeps the window's view of chat history in step with the chat store: the session of a new chat is
// made with its first message, user messages and final answers are stored with their metadata, the
// most recent session is shown at start, sessions are switched, paged into the sidebar, renamed and
// deleted behind confirmation dialogs, and a new session is named by asking the model for a title.
//
// Threads: everything runs on the GUI thread except create_assistant_conversation and
// update_assistant_conversation, which the reply's persistence calls on the agent loop; what they
// change on the window is handed to the GUI thread. The title request runs on the agent loop. The
// records of a session being opened are read and made into rows on a reader thread of the
// controller's own: a long conversation's read took a frame and more on the GUI thread.

#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/awaitable.hpp>

#include "gui/controllers/conversation_backend.h"
#include "gui/modules/blocking_worker.h"
#include "shared/chat/chat_records.h"

namespace tovalin::gui {

class SessionSidebar;

// Asks the model for a completion of one user message with at most 50 reply tokens and temperature
// 0.3; answers the reply's text, or none when the reply had none.
using TitleModel = std::function<boost::asio::awaitable<std::optional<std::string>>(std::string prompt)>;
// The window's active profile through the model client.
TitleModel default_title_model(class TovalinRGUIImproved& app);

// The prompt sent for a session title.
std::string title_prompt(const std::string& content);
// The model's reply made into a title, or none when it is unusable (empty or longer than 50).
std::optional<std::string> clean_title(const std::optional<std::string>& reply);
// The title used when the model gives none: at most 30 characters, else the first 30 and "...".
std::string fallback_title(const std::string& content);
// Width of a drawn chat bubble for a page `page_width` wide (0 when unknown).
int bubble_width(int page_width);
// One message entry of the window's list, made from a stored record.
nlohmann::ordered_json message_entry(const chat::ConversationInfo& record);

class ConversationController : public QObject, public ConversationBackend {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the window")
    // The confirmation dialog on screen: its kind ("" when none), title, text and field value.
    Q_PROPERTY(QString dialogKind READ dialogKind NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogTitle READ dialogTitle NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogText READ dialogText NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogValue READ dialogValue NOTIFY dialogChanged)

public:
    ConversationController(TovalinRGUIImproved& app, SessionSidebar& sidebar, TitleModel title_model = {},
                           QObject* parent = nullptr);

    // ---- ConversationBackend --------------------------------------------------------------------------
    nlohmann::ordered_json create_user_conversation(const std::string& content) override;
    nlohmann::ordered_json create_assistant_conversation(const AssistantRecord& record,
                                                         const std::string& session_id) override;
    nlohmann::ordered_json update_assistant_conversation(const std::string& conversation_id,
                                                         const AssistantRecord& record) override;
    void generate_conversation_title(const std::string& content) override;
    bool load_most_recent_session() override { return load_most_recent_session(20); }
    void settle_loading() override;
    // The token meter: the tokens the next request of the session shown would carry, as the agent
    // assembles and counts them (an agent that keeps no context of its own sends the messages shown:
    // those, counted the same way). Counted again after whatever changes it: an open, a reply's end,
    // a compaction, a deleted message. A later count supersedes one still under way.
    void count_meter() override;

    std::string ensure_session();
    bool load_most_recent_session(int page_size);
    void load_more_sessions(int page_size = 20);
    void on_new_chat();
    // Selects the session at once (sidebar, title); its records are shown when read (sessionShown).
    void on_select_session(const std::string& session_id);
    // These open a confirmation dialog; its buttons call confirmDialog / closeDialog.
    void on_delete_session(const std::string& session_id);
    void on_rename_session(const std::string& session_id);
    void on_delete_conversation(const std::string& conversation_id);
    void on_rename_conversation(const std::string& conversation_id);
    // Renames a session without asking (the `/rename` command names the title itself); false, with
    // the failure shown, when the store could not.
    bool rename_session(const std::string& session_id, const std::string& title);
    std::vector<chat::ConversationInfo> list_conversations_for_sidebar();

    // The dialog's confirm button with the field's value; answers false when the dialog stays open.
    Q_INVOKABLE bool confirmDialog(const QString& value = {});
    Q_INVOKABLE void closeDialog();

    QString dialogKind() const { return dialog_.kind; }
    QString dialogTitle() const { return dialog_.title; }
    QString dialogText() const { return dialog_.text; }
    QString dialogValue() const { return dialog_.value; }

    void _sync_session_stats(const std::string& session_id);
    // Draws the window's message entries into the chat list.
    void render_messages();

Q_SIGNALS:
    void dialogChanged();
    // A title request ended (for tests and the toolbar); `session_id` is the session it named.
    void titleFinished(const QString& session_id, const QString& title);
    // The counts of `session_id` (its messages and their tokens) reached the sidebar.
    void statsSynced(const QString& session_id);
    // The token meter shows the count of `session_id` (count_meter).
    void meterCounted(const QString& session_id);
    // The records of `session_id`, opened from the sidebar or at start-up, are in the chat list.
    void sessionShown(const QString& session_id);

private:
    struct Dialog {
        QString kind;
        QString target;  // session or record id
        QString title;
        QString text;
        QString value;
    };
    std::string _create_new_session();
    struct ReadRecords;
    // Reads the records of `session_id` on the reader thread and shows them, then runs `shown`, while
    // that open is still `opening_`: a later open, a settle or a new chat drops what is being read.
    void open_records(const std::string& session_id, std::function<void()> shown);
    void show_records(ReadRecords read);
    // Counts the shown messages and the tokens of `list` (the window's messages) off the GUI thread.
    void count_session_stats(const std::string& session_id, nlohmann::ordered_json list);
    // The meter's count in progress; an older one's answer is dropped.
    std::uint64_t meter_generation_ = 0;
    // The status line that names an opened session ("Loaded ..."), so that a rename renames it there too.
    struct LoadedStatus {
        std::string session_id;
        std::size_t count = 0;
        QString text;
    };
    LoadedStatus loaded_status_;
    void retitle_status(const std::string& session_id, const std::string& title);
    void show_meter(const std::string& session_id, std::uint64_t generation, std::int64_t tokens);
    void open_dialog(Dialog dialog);
    void apply_title(const std::string& session_id, const std::string& title, bool generated);
    void do_delete_session(const std::string& id);
    bool do_rename_session(const std::string& id, const std::string& title);
    void do_delete_conversation(const std::string& id);
    void do_rename_conversation(const std::string& id, const std::string& title);

    TovalinRGUIImproved& app_;
    SessionSidebar& sidebar_;
    TitleModel title_model_;
    // The session being opened, what follows once it shows, and which open it is.
    struct Opening {
        std::string session_id;
        std::function<void()> shown;
        std::uint64_t generation = 0;
    };
    std::optional<Opening> opening_;
    std::uint64_t opened_ = 0;  // opens so far
    Dialog dialog_;
    // Last: joined (a read is short) before the rest goes.
    BlockingWorker reader_{"conv-reader"};
};

}  // namespace tovalin::gui
