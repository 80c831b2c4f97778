/*
 * Connects the chat window with the conversation store: it creates sessions and records, opens and
 * pages sessions, runs the rename and delete dialogs, and has a model name new sessions. Slow work
 * leaves the GUI thread (record reading on a reader, token counts on a serial pool, model and
 * agent calls on the agent loop) and its results are posted back. As the user may have moved on by
 * then, results are checked against a generation number, the current session or the pending open
 * before they are shown. The window's session id, message list and token total are shared state
 * that belongs to the GUI thread.
 */
#include "gui/controllers/conversation_controller.h"

#include <algorithm>
#include <stdexcept>

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gui/controllers/main_window.h"
#include "gui/i18n/i18n.h"
#include "gui/modules/agent_thread.h"
#include "gui/modules/blocking_worker.h"
#include "gui/modules/qt_json.h"
#include "gui/modules/serial_pool.h"
#include "gui/widgets/chat_list_model.h"
#include "gui/widgets/session_sidebar.h"
#include "middleware/llm/llm_client.h"
#include "shared/chat/chat_manager.h"
#include "utils/logger.h"
#include "utils/text.h"
#include "utils/token_counter.h"

namespace tovalin::gui {

namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;

namespace {

auto conversation_log() { return tovalin::get_logger("gui.modules.conversation_controller"); }

QString tq(std::string_view key, const ordered_json& values = ordered_json::object()) {
    return qstr(t(key, std::nullopt, values));
}

// A text that names a number of things, in the plural form the number takes.
QString tqp(std::string_view key, long long count, const ordered_json& values) {
    return qstr(tp(key, count, values));
}

// An ISO date-time read as wall-clock time: a zone, when present, is dropped without conversion.
QDateTime naive_time(const ordered_json& value) {
    if (!value.is_string()) return {};
    // Worked through: "2024-05-01T09:08:07.045000+08:00" loses "+08:00" and, if the 26 characters
    // left do not parse, is cut to the 23 of "2024-05-01T09:08:07.045". Text that no attempt can
    // parse gives an invalid QDateTime.
    std::string text = value.get<std::string>();
    const auto tpos = text.find('T');
    if (tpos != std::string::npos) {
        // The search starts at the "T" so that the hyphens of the date are not taken for a
        // negative zone offset.
        const auto zone = text.find_first_of("+-Z", tpos);
        if (zone != std::string::npos) text.resize(zone);
    }
    QDateTime parsed = QDateTime::fromString(qstr(text), Qt::ISODateWithMs);
    if (!parsed.isValid()) parsed = QDateTime::fromString(qstr(text), Qt::ISODate);
    if (!parsed.isValid() && text.size() > 23) {
        // Microseconds: Qt reads at most milliseconds.
        parsed = QDateTime::fromString(qstr(text.substr(0, 23)), Qt::ISODateWithMs);
    }
    return parsed;
}

// Reads an optional member without throwing: a missing key, a null and a value of the wrong type
// all give nullopt. The contains() test has to come first, because operator[] on a const object
// must not be used with an absent key.
template <typename T>
std::optional<T> opt_member(const ordered_json& entry, const char* key) {
    if (!entry.contains(key) || entry[key].is_null()) return std::nullopt;
    try {
        return entry[key].get<T>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// The message is cut to 500 before it goes into the prompt, so a very long first message does not
// make the title request just as long.
std::string title_prompt(const std::string& content) {
    return "Based on the following user message, generate a concise session title (10-20 characters in the same "
           "language as the message). Return ONLY the title text without quotes or explanation.\n\nUser message: " +
           utils::cp_cut(content, 500);
}

// Turns the model's reply into a usable title, or nullopt when nothing usable is left, and the
// caller then takes fallback_title. Quotes inside the title stay; only those at its ends go.
std::optional<std::string> clean_title(const std::optional<std::string>& reply) {
    if (!reply) return std::nullopt;
    auto strip = [](std::string s, std::string_view chars) {
        const auto b = s.find_first_not_of(chars);
        if (b == std::string::npos) return std::string();
        const auto e = s.find_last_not_of(chars);
        return s.substr(b, e - b + 1);
    };
    static constexpr std::string_view kSpace = " \t\r\n\f\v";
    // Whitespace is stripped again after the quotes because it may have stood inside them: a reply
    // of `" Trip plan "` becomes ` Trip plan ` and then `Trip plan`.
    std::string title = strip(strip(strip(*reply, kSpace), "\"'"), kSpace);
    if (title.empty() || utils::cp_length(title) > 50) return std::nullopt;
    return title;
}

std::string fallback_title(const std::string& content) { return utils::cp_truncate(content, 30); }

// The most records of one session the chat loads: a longer conversation shows its latest ones.
constexpr int kMostRecordsLoaded = 1000;

// Computes the widest a message may be drawn for a page width. A page of 1200 gives 0.95 * 800 =
// 760; one of 700 gives 285, raised to 500; one of 1400 gives 950, lowered to 900. A width of zero
// or less, as before the page is laid out, counts as 1200.
int bubble_width(int page_width) {
    const int w = page_width > 0 ? page_width : 1200;
    return std::clamp(static_cast<int>(0.95 * (w - 280 - 120)), 500, 900);
}

// Goes through UTC milliseconds to reach local time, so digits finer than a millisecond are lost
// and the last three are written as zeros. The text has the same form as local_iso_now, which lets
// stored and fresh messages be read by the same parser.
std::string local_iso(const utils::StoredTime& stored) {
    const auto utc = std::chrono::time_point_cast<std::chrono::milliseconds>(utils::from_stored(stored));
    return sstr(QDateTime::fromMSecsSinceEpoch(utc.time_since_epoch().count())
                    .toLocalTime()
                    .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz000")));
}

// Flattens a stored record into the JSON entry kept in the window's message list. Absent values
// are written as null rather than left out, so the keys are the same for each record, and readers
// such as opt_member treat null as absent. Four metadata members are lifted to the top level,
// where shown_messages looks for them.
ordered_json message_entry(const chat::ConversationInfo& c) {
    auto iso = [](const std::optional<chat::StoredTime>& t) -> ordered_json {
        return t ? ordered_json(utils::isoformat_stored(*t)) : ordered_json(nullptr);
    };
    auto meta_member = [&](const char* key) -> ordered_json {
        return c.meta_info.contains(key) ? c.meta_info[key] : ordered_json(nullptr);
    };
    ordered_json e = ordered_json::object();
    e["role"] = c.role;
    e["content"] = c.content ? ordered_json(*c.content) : ordered_json(nullptr);
    e["conversation_id"] = c.id;
    e["session_id"] = c.session_id;
    e["sequence"] = c.sequence;
    e["title"] = c.title;
    e["content_detail"] = c.content_detail ? *c.content_detail : ordered_json(nullptr);
    e["tool_calls"] = c.tool_calls ? *c.tool_calls : ordered_json(nullptr);
    e["tool_call_id"] = c.tool_call_id ? ordered_json(*c.tool_call_id) : ordered_json(nullptr);
    e["meta_info"] = c.meta_info;
    e["tokens"] = c.tokens;
    // Records are stored in UTC+8; the window shows every time of day in local time, as it does for
    // the messages of the running chat, so a message keeps its time when the session is loaded again.
    e["timestamp"] = c.created_at ? ordered_json(local_iso(*c.created_at)) : ordered_json(nullptr);
    // Unlike the timestamp above, this keeps the stored clock time and is not converted to local
    // time.
    e["updated_at"] = iso(c.updated_at);
    e["steps"] = meta_member("steps");
    e["duration_seconds"] = meta_member("duration_seconds");
    e["model_name"] = meta_member("model_name");
    e["delivery"] = meta_member("delivery");
    return e;
}

namespace {

llm::Json title_messages(const std::string& prompt) {
    llm::Json message = llm::Json::object();
    message["role"] = "user";
    message["content"] = prompt;
    llm::Json messages = llm::Json::array();
    messages.push_back(std::move(message));
    return messages;
}

llm::Json title_options() {
    llm::Json options = llm::Json::object();
    options["max_tokens"] = 50;
    options["temperature"] = 0.3;
    return options;
}

// A coroutine that makes one model request. The client is owned by the coroutine's frame and so
// lives until the reply has come; the prompt is taken by value because the body may start after
// the caller has returned. The config pointer is not owned and must stay valid until then.
asio::awaitable<std::optional<std::string>> ask_for_title(config::ConfigManager* config, std::string prompt) {
    auto client = std::make_unique<llm::LLMClient>(config);
    llm::Json messages = title_messages(prompt);
    llm::Json options = title_options();
    const llm::LLMResponse reply = co_await client->async_chat(std::move(messages), nullptr, std::nullopt,
                                                              std::move(options));
    co_return reply.content;
}

// The model object lives in this frame while its coroutine runs (a lambda's captures would not).
asio::awaitable<std::optional<std::string>> run_title_model(TitleModel model, std::string prompt) {
    co_return co_await model(std::move(prompt));
}

}  // namespace

TitleModel default_title_model(TovalinRGUIImproved& app) {
    config::ConfigManager* config = &app.config();
    // The lambda is a plain function that calls the coroutine, so its capture is copied into the
    // coroutine's parameters and the lambda itself need not outlive the request.
    return [config](std::string prompt) { return ask_for_title(config, std::move(prompt)); };
}

ConversationController::ConversationController(TovalinRGUIImproved& app, SessionSidebar& sidebar,
                                               TitleModel title_model, QObject* parent)
    : QObject(parent), app_(app), sidebar_(sidebar), title_model_(std::move(title_model)) {
    // An empty function means the caller has no model of its own, so title_model_ can be called
    // later without a test.
    if (!title_model_) title_model_ = default_title_model(app_);
}

// ---- sessions and records ----------------------------------------------------------------------------

std::string ConversationController::_create_new_session() {
    // The store comes first: the window and the sidebar learn of a session only once it exists. A
    // failure is logged and thrown on, so that the caller does not go on to store a message
    // without a session.
    try {
        const auto session = chat::ChatManager::create_session(t("sidebar.new_session"), std::nullopt,
                                                               ordered_json{{"model", app_._get_current_model()}});
        app_.current_session_id = session.id;
        sidebar_.add_session(session);
        sidebar_.set_active(session.id);
        conversation_log()->info("[SESSION] Created and added to sidebar: {}", session.id);
        return session.id;
    } catch (const std::exception& e) {
        conversation_log()->error("[SESSION] Failed to create: {}", e.what());
        throw;
    }
}

// Answers the id a new message is stored under. A remembered id whose session is gone from the
// store is replaced by a new session, just like no id at all.
std::string ConversationController::ensure_session() {
    if (app_.current_session_id && chat::ChatManager::session_exists(*app_.current_session_id)) {
        return *app_.current_session_id;
    }
    return _create_new_session();
}

// Runs on the GUI thread, since ensure_session may change the current session and the sidebar. The
// token count is made here, stored with the record and returned to the caller.
ordered_json ConversationController::create_user_conversation(const std::string& content) {
    const std::string session_id = ensure_session();
    const auto tokens = static_cast<std::int64_t>(utils::count_tokens(content));
    conversation_log()->info("[DEBUG] Creating conversation in session: {}", session_id);
    const auto record = chat::ChatManager::create_conversation(session_id, "user", conversation_title(content), content,
                                                               ordered_json{{"timestamp", local_iso_now()}}, tokens);
    _sync_session_stats(session_id);
    conversation_log()->info("[CONV] Created user conversation: {} in session {}", record.id, session_id);
    return ordered_json{{"id", record.id}, {"role", "user"}, {"content", content}, {"tokens", tokens}};
}

// May run on the agent loop, so it touches no window state itself: the session comes from the
// caller, which also keeps the answer with its own session if the user has switched, and the stats
// call below moves to the GUI thread by itself.
ordered_json ConversationController::create_assistant_conversation(const AssistantRecord& r,
                                                                   const std::string& session_id) {
    if (session_id.empty()) throw std::invalid_argument("No active session");
    const ordered_json meta = assistant_meta(r);
    const auto record = chat::ChatManager::create_conversation(session_id, "assistant", conversation_title(r.content),
                                                               r.content, meta, meta["tokens"].get<std::int64_t>());
    _sync_session_stats(session_id);
    conversation_log()->info("[CONV] Created assistant conversation: {}", record.id);
    return ordered_json{{"id", record.id}, {"role", "assistant"}, {"content", r.content}};
}

// The returned object does not tell whether the store found the record; only the log line does.
// The sidebar's stats are not counted again here.
ordered_json ConversationController::update_assistant_conversation(const std::string& conversation_id,
                                                                   const AssistantRecord& r) {
    const auto updated = chat::ChatManager::update_conversation(conversation_id, conversation_title(r.content),
                                                                r.content, assistant_meta(r));
    if (updated) conversation_log()->info("[CONV] Updated assistant conversation: {}", conversation_id);
    return ordered_json{{"id", conversation_id}, {"role", "assistant"}, {"content", r.content}};
}

namespace {

// One thread counts the tokens of the conversations shown, in the order asked: a long conversation's
// count took a frame and more on the GUI thread as it opened.
QThreadPool& token_count_pool() {
    static QThreadPool& pool = serial_pool(QStringLiteral("token-counter"));
    return pool;
}

}  // namespace

void ConversationController::_sync_session_stats(const std::string& session_id) {
    if (session_id.empty()) return;
    if (QThread::currentThread() != thread()) {
        // The reply's persistence stores on the agent loop; the window's state belongs to the GUI thread.
        QPointer<ConversationController> self(this);
        // The call is posted to this same method, which then passes the thread test and goes on.
        // Nothing waits for it, so the caller's record is stored before the sidebar shows it.
        QMetaObject::invokeMethod(this, [self, session_id]() { if (self) self->_sync_session_stats(session_id); },
                                  Qt::QueuedConnection);
        return;
    }
    // The list is copied here, on the GUI thread, so that the pool never reads app_.messages while
    // the window changes it.
    ordered_json list = ordered_json::array();
    for (const auto& m : app_.messages) list.push_back(m);
    count_session_stats(session_id, std::move(list));
}

void ConversationController::count_session_stats(const std::string& session_id, ordered_json list) {
    // The records are read and their tokens counted off the GUI thread (the store may be used from
    // any thread); the counts reach the sidebar when they come, in the order they were asked for.
    QPointer<ConversationController> self(this);
    // The worker gets its own list and only passes `self` along; the pointer is tested and used
    // back on the GUI thread, where the controller lives.
    token_count_pool().start([self, session_id, list = std::move(list)]() {
        std::int64_t shown = 0;
        try {
            // The session may have been deleted while this waited in the queue; there is then no
            // sidebar entry to update.
            if (!chat::ChatManager::get_session(session_id)) return;
            // The count the sidebar shows is of the messages the chat shows: the agent's tool-call
            // records and empty assistant records are stored beside them but never drawn.
            // Counted by the store over the whole conversation, not over the part the chat loads.
            shown = chat::ChatManager::count_shown_conversations(session_id);
        } catch (const std::exception& e) {
            conversation_log()->error("[STATS] Error: {}", e.what());
            return;
        }
        // The two numbers have different sources: `shown` covers the whole stored conversation,
        // while the tokens are those of the list handed in. For a session of 1500 messages that
        // has just been opened, the tokens are those of the loaded part.
        const auto tokens = static_cast<std::int64_t>(utils::count_tokens_messages(list));
        // Through the application, which outlives the pool's work: the controller may be gone by now.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, session_id, shown, tokens]() {
                if (!self) return;
                self->sidebar_.update_session_stats(session_id, shown, tokens);
                Q_EMIT self->statsSynced(qstr(session_id));
            },
            Qt::QueuedConnection);
    });
}

// Counts what the meter shows in one of three ways: zero at once when there is neither a session
// nor an agent that keeps context, the agent's own count of its next request when it keeps one, or
// else a count over the shown messages on the pool. The last two answer later, through show_meter.
void ConversationController::count_meter() {
    // Each call makes the counts still under way stale, even a call that returns early below. If
    // call 4 is still counting when call 5 starts, the answer of 4 no longer matches and is
    // dropped.
    const std::uint64_t generation = ++meter_generation_;
    auto agent = app_.agent();
    const bool agent_counts = agent && agent->keeps_context();
    // A new chat has no messages, but its first request carries the agent's prompt: the agent counts
    // it under no session ("").
    if (!app_.current_session_id && !agent_counts) {
        app_.total_tokens = 0;
        app_._update_token_display();
        return;
    }
    // An empty string stands for the new chat without a session, here and in show_meter's
    // comparison.
    const std::string session_id = app_.current_session_id.value_or(std::string());
    QPointer<ConversationController> self(this);
    if (agent_counts) {
        // A run assembles its own request; the meter is counted again when it has ended.
        if (app_.is_processing) return;
        asio::co_spawn(
            app_.agent_thread().executor(),
            [agent, session_id]() -> asio::awaitable<std::optional<std::int64_t>> {
                auto counting = agent->next_request_tokens(session_id);
                co_return co_await std::move(counting);
            },
            [self, session_id, generation](std::exception_ptr error, std::optional<std::int64_t> tokens) {
                // This handler runs on the agent side, so the exception is turned into text before
                // it is passed on; an empty text means there was none.
                const std::string failure = utils::exception_text(error);
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [self, session_id, generation, tokens, failure]() {
                        if (!self) return;
                        if (!failure.empty()) conversation_log()->warn("[METER] Not counted: {}", failure);
                        // When the agent gives no number, after an error or by its own answer, the
                        // meter keeps what it showed.
                        if (tokens) self->show_meter(session_id, generation, *tokens);
                    },
                    Qt::QueuedConnection);
            });
        return;
    }
    // Without an agent context the shown messages are the best measure; they are copied on the GUI
    // thread before the pool takes over.
    ordered_json list = ordered_json::array();
    for (const auto& m : app_.messages) list.push_back(m);
    token_count_pool().start([self, session_id, generation, list = std::move(list)]() {
        const auto tokens = static_cast<std::int64_t>(utils::count_tokens_messages(list));
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, session_id, generation, tokens]() {
                if (self) self->show_meter(session_id, generation, tokens);
            },
            Qt::QueuedConnection);
    });
}

void ConversationController::show_meter(const std::string& session_id, std::uint64_t generation, std::int64_t tokens) {
    // Both tests are needed. on_select_session changes the current session at once, but
    // count_meter runs only when the records are shown; in between, a count for the previous
    // session still has the latest generation and only the session test stops it.
    if (generation != meter_generation_ || app_.current_session_id.value_or(std::string()) != session_id) return;
    app_.total_tokens = tokens;
    app_._update_token_display();
    Q_EMIT meterCounted(qstr(session_id));
}

namespace {

// The rows the chat shows of the window's message entries: the agent's tool records and empty
// assistant records are stored beside them but never drawn. Any thread.
std::vector<ChatListModel::Message> shown_messages(const std::vector<ordered_json>& entries, int width) {
    std::vector<ChatListModel::Message> shown;
    shown.reserve(entries.size());
    for (const auto& m : entries) {
        // Any role other than "tool" and "user" is handled as the other side of the chat: is_user
        // stays false for it.
        const std::string role = m.value("role", std::string());
        if (role == "tool") continue;
        // Content may be null in an entry, which is read as empty text.
        const std::string content = m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>()
                                                                                      : std::string();
        // The test covers whitespace as well as empty text and applies to the assistant alone, so
        // an empty user message is still drawn.
        if (role == "assistant" && content.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
        ChatListModel::Message msg;
        msg.text = qstr(content);
        msg.is_user = role == "user";
        msg.max_width = width;
        msg.timestamp = m.contains("timestamp") ? naive_time(m["timestamp"]) : QDateTime();
        if (auto steps = opt_member<int>(m, "steps")) msg.steps = steps;
        if (auto d = opt_member<double>(m, "duration_seconds")) msg.duration_seconds = d;
        // The model name and the delivery are set only on messages that are not the user's; on the
        // user's they keep the row's defaults.
        if (!msg.is_user) {
            if (auto name = opt_member<std::string>(m, "model_name")) msg.model_name = qstr(*name);
            if (auto delivery = opt_member<std::string>(m, "delivery")) msg.delivery = qstr(*delivery);
        }
        shown.push_back(std::move(msg));
    }
    return shown;
}

}  // namespace

// Carries one finished read from the thread that made it to the GUI thread. It holds the records
// in three forms so that the GUI thread has only to move them into place: entries for the window,
// rows for the chat list and JSON for the count. When `error` is set, the other results are not
// used.
struct ConversationController::ReadRecords {
    std::string session_id;
    std::vector<ordered_json> entries;
    std::vector<ChatListModel::Message> shown;
    ordered_json counted;  // a copy of the entries, for the token count
    std::string error;     // the store's, when the read failed
    bool earlier = false;  // the conversation has older records than those read

    // Reads the latest records of `session_id` as the chat list shows them `width` wide. Any thread.
    static ReadRecords of(const std::string& session_id, int width) {
        ReadRecords read;
        read.session_id = session_id;
        // Failures are kept as text, because an exception thrown on the reader could not reach the
        // GUI thread that has to report it.
        try {
            // One more than is kept tells whether older records were left out, at no extra query.
            auto records = chat::ChatManager::list_latest_conversations(session_id, kMostRecordsLoaded + 1,
                                                                        /*exclude_tool=*/false);
            if (records.size() > static_cast<std::size_t>(kMostRecordsLoaded)) {
                // The records come oldest first, so the extra one is at the front. With 1001 read,
                // the first is dropped, 1000 remain and `earlier` is set; with exactly 1000,
                // nothing is dropped and the conversation counts as complete.
                records.erase(records.begin());
                read.earlier = true;
            }
            read.entries.reserve(records.size());
            for (const auto& r : records) read.entries.push_back(message_entry(r));
            read.shown = shown_messages(read.entries, width);
            read.counted = ordered_json(read.entries);
        } catch (const std::exception& e) {
            read.error = e.what();
            if (read.error.empty()) read.error = "error";
        }
        return read;
    }
};

// Rebuilds the whole chat list from app_.messages, so a change made to that list must be complete
// before this is called.
void ConversationController::render_messages() {
    app_.chat()->set_messages(shown_messages(app_.messages, bubble_width(app_.pageWidth())));
    // A conversation opens at its latest message.
    Q_EMIT app_.scrollToEnd(0, /*userAction=*/true);
}

// Starts reading a session and returns at once; `shown` runs after its messages are in the window.
// opening_ holds the one pending open, so a second call replaces the first, whose callback then
// never runs.
void ConversationController::open_records(const std::string& session_id, std::function<void()> shown) {
    // The number tells two opens apart even when they are for the same session, which the session
    // id alone could not.
    const std::uint64_t generation = ++opened_;
    opening_ = Opening{session_id, std::move(shown), generation};
    // Taken here because the reader must not ask the window for its width.
    const int width = bubble_width(app_.pageWidth());
    QPointer<ConversationController> self(this);
    reader_.post([self, session_id, width, generation]() {
        // Held by a shared pointer so that handing the result between threads copies a pointer and
        // not up to 1000 records.
        auto read = std::make_shared<ReadRecords>(ReadRecords::of(session_id, width));
        to_gui_thread(self, [read, generation](ConversationController& c) {
            // Superseded (another session opened), settled or cancelled meanwhile: dropped.
            if (c.opening_ && c.opening_->generation == generation) c.show_records(std::move(*read));
        });
    });
}

// Puts a finished read into the window. opening_ must be set when this is called, as both callers
// check, and it must run on the GUI thread. After a failed read the callback is not run and
// sessionShown is not emitted.
void ConversationController::show_records(ReadRecords read) {
    // The open is taken out of the member before anything else happens, so code reached from the
    // callback or the signals below finds no open pending and may start another.
    const Opening opening = std::move(*opening_);
    opening_.reset();
    if (!read.error.empty()) {
        conversation_log()->error("[SELECT] Error reading session {}: {}", read.session_id, read.error);
        app_._show_error(tq("status.load_sessions_failed", {{"error", read.error}}));
        return;
    }
    // The entries are moved out here, which is why the token count further down uses the separate
    // copy in `counted`.
    app_.messages = std::move(read.entries);
    if (read.earlier) {
        // Said above the first message shown, so a cut conversation never looks whole.
        ChatListModel::Message notice;
        notice.text = tq("chat.earlier_not_shown", {{"count", kMostRecordsLoaded}});
        notice.max_width = bubble_width(app_.pageWidth());
        // The notice takes the time of the first message shown, so it does not appear later than
        // the messages below it. When no record is drawn, for example when all are tool records,
        // it takes the present time.
        notice.timestamp = read.shown.empty() ? QDateTime::currentDateTime() : read.shown.front().timestamp;
        // Only the chat list gets the notice; it is not put into app_.messages and so is not
        // counted as a message.
        read.shown.insert(read.shown.begin(), std::move(notice));
        conversation_log()->info("[SELECT] Session {} has more than {} records: the latest are shown",
                                 read.session_id, kMostRecordsLoaded);
    }
    app_.chat()->set_messages(std::move(read.shown));
    // A conversation opens at its latest message.
    Q_EMIT app_.scrollToEnd(0, /*userAction=*/true);
    count_session_stats(opening.session_id, std::move(read.counted));
    count_meter();
    // Called after the messages are in place because the callbacks read app_.messages.size() for
    // the status line and the log.
    if (opening.shown) opening.shown();
    Q_EMIT sessionShown(qstr(opening.session_id));
}

// Does nothing when no open is pending. Otherwise it reads the records again on the calling thread
// instead of waiting for the reader, so the GUI is held up for as long as the read takes.
void ConversationController::settle_loading() {
    // Shown here, the open is over: what the reader still sends is dropped.
    if (opening_) show_records(ReadRecords::of(opening_->session_id, bubble_width(app_.pageWidth())));
}

// Goes back to an empty chat without creating a session: with the id cleared, ensure_session makes
// one when the first message is sent, and unused chats leave no entry behind.
void ConversationController::on_new_chat() {
    opening_.reset();  // a session still being read is not shown
    app_.chat()->clear();
    app_.messages.clear();
    app_.total_tokens = 0;
    app_.current_session_id.reset();
    app_._update_token_display();
    sidebar_.set_active(std::nullopt);
    app_._update_toolbar_title(tq("sidebar.new_session"));
    app_._set_status(tq("status.new_session"));
    // This has to follow the reset of the session id, which count_meter reads. The zero set above
    // shows at once, and an agent that keeps context replaces it later with the size of its first
    // request.
    count_meter();
    conversation_log()->info("[NEW_CHAT] Cleared UI and reset active session");
}

// Selects a session in two steps: the id, the sidebar mark and the toolbar title change at once,
// while messages and status follow when the records are read. Selecting the session already shown
// or being loaded does nothing.
void ConversationController::on_select_session(const std::string& session_id) {
    if (opening_ && opening_->session_id == session_id) {
        conversation_log()->info("[SELECT] Already loading session: {}, skipping", session_id);
        return;
    }
    if (app_.current_session_id && *app_.current_session_id == session_id) {
        conversation_log()->info("[SELECT] Session {} already selected, skipping refresh", session_id);
        return;
    }
    conversation_log()->info("[SELECT] Loading session: {}", session_id);
    try {
        const auto session = chat::ChatManager::get_session(session_id);
        if (!session) {
            app_._show_error(tq("error.session_not_exist", {{"id", session_id}}));
            return;
        }
        // Set before the records arrive, so a message sent meanwhile belongs to the new session;
        // settle_loading exists to bring the records in before such a send.
        app_.current_session_id = session_id;
        sidebar_.set_active(session_id);
        app_._update_toolbar_title(session->title.empty() ? tq("sidebar.new_session") : qstr(session->title));
        const std::string title = session->title.empty() ? std::string("Untitled") : session->title;
        // Capturing `this` is enough here: the callback is kept in opening_, a member of this
        // controller, and is called only from its own show_records.
        open_records(session_id, [this, title, session_id]() {
            const auto count = app_.messages.size();
            app_._set_status(tqp("status.session_loaded", static_cast<long long>(count), {{"title", title}, {"count", count}}));
            // The status text is read back just as displayed, so that retitle_status can later
            // tell whether this line is still the one showing.
            loaded_status_ = {session_id, count, app_.feedback()->statusText()};
            conversation_log()->info("[SELECT] Loaded session with {} messages", count);
        });
    } catch (const std::exception& e) {
        conversation_log()->error("[SELECT] Error: {}", e.what());
        app_._show_error(tq("status.load_sessions_failed", {{"error", e.what()}}));
    }
}

// Fills the sidebar with the first page of sessions and opens the first one, which the store lists
// as the most recent. True is returned while its records are still being read; false means that
// there are no sessions or that listing them failed.
bool ConversationController::load_most_recent_session(int page_size) {
    try {
        const auto sessions = chat::ChatManager::list_sessions(100);
        if (sessions.empty()) {
            conversation_log()->info("[INIT] No existing sessions found");
            return false;
        }
        const int total = static_cast<int>(sessions.size());
        // With 37 sessions and a page of 20, loaded is 20 and the loop below adds indexes 19 down
        // to 0, which leaves session 0 on top.
        const int loaded = std::min(page_size, total);
        sidebar_.set_counters(total, loaded);
        // Added oldest of the page first: the sidebar puts each new one in front.
        for (int i = loaded - 1; i >= 0; --i) sidebar_.add_session(sessions[static_cast<std::size_t>(i)]);
        const auto& first = sessions.front();
        app_.current_session_id = first.id;
        conversation_log()->info("[INIT] Auto-selected recent session: {}", first.id);
        sidebar_.set_active(first.id);
        app_._update_toolbar_title(first.title.empty() ? tq("sidebar.new_session") : qstr(first.title));
        if (total > loaded) {
            app_._set_status(tqp("status.sessions_partial", total, {{"loaded", loaded}, {"total", total}}));
        } else {
            app_._set_status(tqp("status.sessions_loaded", loaded, {{"loaded", loaded}}));
        }
        open_records(first.id, [this, loaded]() {
            conversation_log()->info("[INIT] Loaded {} sessions and {} messages", loaded, app_.messages.size());
        });
        return true;
    } catch (const std::exception& e) {
        conversation_log()->error("[INIT] Error loading sessions: {}", e.what());
        return false;
    }
}

// Adds the next page of sessions to the sidebar. The list is read anew each time and the sidebar's
// own counter says where to go on.
void ConversationController::load_more_sessions(int page_size) {
    try {
        const auto sessions = chat::ChatManager::list_sessions(100);
        const int total = static_cast<int>(sessions.size());
        // With 37 sessions, 20 loaded and a page of 20, start is 20, end is 37 and 17 are added.
        // If sessions were deleted and the list is now shorter than the counter, start is held at
        // its end and the range is empty.
        const int start = std::min(sidebar_.loaded_sessions(), total);
        const int end = std::min(start + page_size, total);
        if (end <= start) {
            app_._show_snackbar(tq("status.no_more_sessions"));
            return;
        }
        // The sidebar keeps its own display order by creation time; insertion order does not matter.
        for (int i = start; i < end; ++i) sidebar_.add_session(sessions[static_cast<std::size_t>(i)]);
        // The counter becomes the end position in the list, which is the start of the next page.
        const int loaded = end;
        sidebar_.set_counters(total, loaded);
        if (loaded < total) {
            app_._set_status(tqp("status.sessions_partial", total, {{"loaded", loaded}, {"total", total}}));
        } else {
            app_._set_status(tqp("status.all_loaded", total, {{"total", total}}));
        }
        conversation_log()->info("[PAGINATION] Loaded {} more sessions ({}/{})", end - start, loaded, total);
    } catch (const std::exception& e) {
        conversation_log()->error("[PAGINATION] Error loading more sessions: {}", e.what());
        app_._show_snackbar(tq("status.load_sessions_failed", {{"error", e.what()}}));
    }
}

// Reads from the store and not from app_.messages, up to the same number of records as the chat
// loads. Without a session, or when the store fails, the answer is an empty list.
std::vector<chat::ConversationInfo> ConversationController::list_conversations_for_sidebar() {
    if (!app_.current_session_id) return {};
    try {
        return chat::ChatManager::list_latest_conversations(*app_.current_session_id, kMostRecordsLoaded);
    } catch (const std::exception& e) {
        conversation_log()->error("[LIST] Error: {}", e.what());
        return {};
    }
}

// ---- dialogs -----------------------------------------------------------------------------------------

void ConversationController::open_dialog(Dialog dialog) {
    // There is one dialog at a time: a new one replaces what was there. The dialog carries the id
    // it acts on, so confirming works on that record even if another session has been selected.
    dialog_ = std::move(dialog);
    Q_EMIT dialogChanged();
}

void ConversationController::closeDialog() {
    // An empty kind means that no dialog is open, and closing then sends no signal.
    if (dialog_.kind.isEmpty()) return;
    dialog_ = {};
    Q_EMIT dialogChanged();
}

namespace {

// The title a delete confirmation names, on one line: a user who deletes from the sidebar's menu must
// see which conversation goes. A record that cannot be read leaves the question with `fallback` rather
// than unasked; the delete itself then reports the store's error.
template <typename Read>
QString title_to_confirm(const char* what, const std::string& id, Read read, const QString& fallback) {
    try {
        if (const auto record = read(id)) {
            // simplified() folds line breaks and runs of spaces into single spaces. A title that
            // holds nothing else becomes empty, and the fallback is used.
            const QString title = qstr(record->title).simplified();
            if (!title.isEmpty()) return title;
        }
    } catch (const std::exception& e) {
        conversation_log()->warn("[DELETE] Cannot read the {} {}: {}", what, id, e.what());
    }
    return fallback;
}

}  // namespace

// Only asks the question; the deletion happens in do_delete_session once confirmDialog is called.
void ConversationController::on_delete_session(const std::string& session_id) {
    conversation_log()->info("[DELETE SESSION] Dialog for: {}", session_id);
    const QString title = title_to_confirm("session", session_id, chat::ChatManager::get_session, tq("sidebar.new_session"));
    open_dialog({QStringLiteral("delete_session"), qstr(session_id), tq("dialog.delete_session_title"),
                 tq("dialog.delete_session_confirm", {{"title", sstr(title)}}), {}});
}

void ConversationController::on_delete_conversation(const std::string& conversation_id) {
    conversation_log()->info("[DELETE] Dialog for: {}", conversation_id);
    const QString title = title_to_confirm("message", conversation_id, chat::ChatManager::get_conversation, qstr(conversation_id));
    open_dialog({QStringLiteral("delete_conversation"), qstr(conversation_id), tq("dialog.delete_conversation_title"),
                 tq("dialog.delete_conversation_confirm", {{"title", sstr(title)}}), {}});
}

// The present title fills the dialog's input, so the record must be readable: unlike the delete
// question, a missing or failing record shows a notice and opens no dialog.
void ConversationController::on_rename_session(const std::string& session_id) {
    conversation_log()->info("[RENAME SESSION] Dialog for: {}", session_id);
    try {
        const auto session = chat::ChatManager::get_session(session_id);
        if (!session) {
            app_._show_snackbar(tq("dialog.not_found", {{"type", t("sidebar.title")}}));
            return;
        }
        open_dialog({QStringLiteral("rename_session"), qstr(session_id), tq("dialog.rename_session_title"),
                     tq("dialog.new_title_label"), qstr(session->title)});
    } catch (const std::exception& e) {
        conversation_log()->error("[RENAME SESSION] Error: {}", e.what());
        app_._show_snackbar(tq("dialog.load_failed", {{"type", t("sidebar.title")}, {"error", e.what()}}));
    }
}

void ConversationController::on_rename_conversation(const std::string& conversation_id) {
    conversation_log()->info("[RENAME] Dialog for: {}", conversation_id);
    try {
        const auto record = chat::ChatManager::get_conversation(conversation_id);
        if (!record) {
            app_._show_snackbar(tq("dialog.not_found", {{"type", t("sidebar.conversations")}}));
            return;
        }
        open_dialog({QStringLiteral("rename_conversation"), qstr(conversation_id),
                     tq("dialog.rename_conversation_title"), tq("dialog.new_title_label"), qstr(record->title)});
    } catch (const std::exception& e) {
        conversation_log()->error("[RENAME] Error: {}", e.what());
        app_._show_snackbar(tq("dialog.load_failed", {{"type", t("sidebar.conversations")}, {"error", e.what()}}));
    }
}

// Renames without a dialog. The trimming and the empty-title test belong to confirmDialog and are
// not applied on this way in.
bool ConversationController::rename_session(const std::string& session_id, const std::string& title) {
    return do_rename_session(session_id, title);
}

// Carries out the open dialog with the text from its input; the delete kinds ignore that text.
// True means that the dialog is done with, not that the store succeeded, since failures are
// reported by the do_ methods. With no dialog open, nothing happens and the answer is true.
bool ConversationController::confirmDialog(const QString& value) {
    // A copy is needed because closeDialog resets dialog_ before the kind and the target are used.
    const Dialog d = dialog_;
    const std::string target = sstr(d.target);
    if (d.kind == QLatin1String("rename_session") || d.kind == QLatin1String("rename_conversation")) {
        const QString title = value.trimmed();
        // A title of only spaces is refused, and the dialog stays open so that the user can type
        // another.
        if (title.isEmpty()) {
            app_._show_snackbar(tq("dialog.title_empty"));
            return false;
        }
        closeDialog();
        if (d.kind == QLatin1String("rename_session")) {
            do_rename_session(target, sstr(title));
        } else {
            do_rename_conversation(target, sstr(title));
        }
        return true;
    }
    closeDialog();
    if (d.kind == QLatin1String("delete_session")) do_delete_session(target);
    if (d.kind == QLatin1String("delete_conversation")) do_delete_conversation(target);
    return true;
}

// Deletes from the store first and changes the window only when that worked, so after a failure
// the session is still listed.
void ConversationController::do_delete_session(const std::string& id) {
    try {
        if (!chat::ChatManager::delete_session(id)) {
            app_._show_snackbar(tq("status.session_delete_failed"));
            return;
        }
        conversation_log()->info("[DELETE SESSION] Deleted: {}", id);
        sidebar_.remove_session(id);
        app_._show_snackbar(tq("status.session_deleted"));
        // The status line may still name the deleted session ("Loaded ..."): it says what happened now.
        app_._set_status(tq("status.session_deleted"));
        // Without this, the records read for the deleted session would still be shown when the
        // reader delivers them.
        if (opening_ && opening_->session_id == id) opening_.reset();
        // Deleting a session that is not the current one leaves the chat, the toolbar and the
        // meter alone.
        if (app_.current_session_id && *app_.current_session_id == id) {
            app_.chat()->clear();
            app_.messages.clear();
            app_.current_session_id.reset();
            app_._update_toolbar_title(tq("sidebar.new_session"));
            // The chat shown is a new one now: the meter counts what its first request carries (the
            // agent's prompt), as after Ctrl+N.
            app_.total_tokens = 0;
            app_._update_token_display();
            count_meter();
        }
    } catch (const std::exception& e) {
        conversation_log()->error("[DELETE SESSION] Error: {}", e.what());
        app_._show_snackbar(tq("status.delete_failed_error", {{"error", e.what()}}), QStringLiteral("error"));
    }
}

// Shared by the rename dialog and by rename_session. The sidebar is given the session as the store
// returned it, so it shows what was saved.
bool ConversationController::do_rename_session(const std::string& id, const std::string& title) {
    try {
        const auto updated = chat::ChatManager::update_session(id, title);
        if (!updated) {
            app_._show_snackbar(tq("status.conversation_rename_failed"));
            return false;
        }
        conversation_log()->info("[RENAME SESSION] Updated to '{}'", title);
        sidebar_.update_session(*updated);
        if (app_.current_session_id && *app_.current_session_id == id) app_._update_toolbar_title(qstr(title));
        retitle_status(id, title);
        app_._show_snackbar(tq("status.session_renamed"));
        return true;
    } catch (const std::exception& e) {
        conversation_log()->error("[RENAME SESSION] Error: {}", e.what());
        app_._show_snackbar(tq("status.rename_failed_error", {{"error", e.what()}}));
        return false;
    }
}

void ConversationController::retitle_status(const std::string& session_id, const std::string& title) {
    // Only the status that still names the session as it was opened: a later status says something else.
    if (loaded_status_.session_id != session_id || app_.feedback()->statusText() != loaded_status_.text) return;
    // The number from the time of loading is used again, because the line tells how many messages
    // were loaded and the chat may have grown since.
    const auto count = loaded_status_.count;
    app_._set_status(tqp("status.session_loaded", static_cast<long long>(count),
                         {{"title", title.empty() ? std::string("Untitled") : title}, {"count", count}}));
    // The new text is remembered; otherwise a second rename would not recognise the line and would
    // leave the old title in it.
    loaded_status_.text = app_.feedback()->statusText();
}

void ConversationController::do_delete_conversation(const std::string& id) {
    // A pending open has to finish first: its records may have been read before the deletion, and
    // showing them later would bring the deleted message back.
    settle_loading();
    try {
        if (!chat::ChatManager::delete_conversation(id)) {
            // A failure (an unknown id, for one) reads as one, not with the info icon.
            app_._show_snackbar(tq("status.conversation_delete_failed"), QStringLiteral("error"));
            return;
        }
        conversation_log()->info("[DELETE] Deleted: {}", id);
        // Entries without a conversation id compare as an empty text and therefore stay.
        std::erase_if(app_.messages, [&](const ordered_json& m) { return m.value("conversation_id", "") == id; });
        render_messages();
        // The stats and the meter are counted after the message has left the list, as both may
        // work from a copy of it.
        if (app_.current_session_id) _sync_session_stats(*app_.current_session_id);
        count_meter();
        app_._show_snackbar(tq("status.conversation_deleted"));
    } catch (const std::exception& e) {
        conversation_log()->error("[DELETE] Error: {}", e.what());
        app_._show_snackbar(tq("status.delete_failed_error", {{"error", e.what()}}), QStringLiteral("error"));
    }
}

// The chat is not drawn again, because shown_messages does not use a record's title.
void ConversationController::do_rename_conversation(const std::string& id, const std::string& title) {
    try {
        if (!chat::ChatManager::update_conversation(id, title)) {
            app_._show_snackbar(tq("status.conversation_rename_failed"));
            return;
        }
        conversation_log()->info("[RENAME] Updated to '{}'", title);
        app_._set_status(tq("status.title_updated"));
        app_._show_snackbar(tq("status.conversation_renamed"));
    } catch (const std::exception& e) {
        conversation_log()->error("[RENAME] Error: {}", e.what());
        app_._show_snackbar(tq("status.rename_failed_error", {{"error", e.what()}}));
    }
}

// ---- session title -------------------------------------------------------------------------------------

void ConversationController::apply_title(const std::string& session_id, const std::string& title, bool generated) {
    // The session may have been deleted while the model was working. The store then returns
    // nothing and the title is dropped without a message.
    const auto updated = chat::ChatManager::update_session(session_id, title);
    if (!updated) return;
    // The sidebar shows what is stored, the fallback too: a send that failed with the model (the
    // title fails with it) keeps the user's message in a session named by it, not a "New session"
    // entry that reads as empty.
    sidebar_.update_session(*updated);
    // The user may be in another session by now, and the toolbar names the one being shown.
    if (app_.current_session_id && *app_.current_session_id == session_id) app_._update_toolbar_title(qstr(title));
    retitle_status(session_id, title);
    if (generated) conversation_log()->info("[TITLE] Generated session title: '{}'", title);
}

// Asks the model for a title on the agent loop and returns at once; the answer is applied on the
// GUI thread. Any failure leads to a title cut from the user's message, so a session is not left
// unnamed just because the model could not be reached.
void ConversationController::generate_conversation_title(const std::string& content) {
    if (content.empty()) return;
    // The title belongs to the session the message went to, even if the user switches meanwhile.
    const std::optional<std::string> session_id = app_.current_session_id;
    QPointer<ConversationController> self(this);
    // The coroutine gets its own copy of the function, so it does not reach into the controller
    // from the agent loop.
    auto model = title_model_;
    // Called on the agent side with either a reply or an error text; it only posts to the GUI
    // thread, where the store update, the sidebar and the signal are handled.
    auto deliver = [self, session_id, content](std::optional<std::string> reply, std::string error) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, session_id, content, reply, error]() {
                // A message sent with no current session has nothing to name, and titleFinished is
                // not emitted for it.
                if (!self || !session_id) return;
                std::string title;
                try {
                    // Throwing the text again sends a failed model request down the same path as a
                    // failed store update: the catch below logs it and tries the fallback title.
                    if (!error.empty()) throw std::runtime_error(error);
                    // A reply that is missing, empty after cleaning or longer than 50 characters
                    // gives the fallback title without counting as an error.
                    title = clean_title(reply).value_or(fallback_title(content));
                    self->apply_title(*session_id, title, true);
                } catch (const std::exception& e) {
                    conversation_log()->warn("[TITLE] Failed to generate title: {}", e.what());
                    title = fallback_title(content);
                    // This second attempt may fail too, for instance when the store was the cause.
                    // The failure is swallowed so that the signal below is still sent.
                    try {
                        self->apply_title(*session_id, title, false);
                    } catch (const std::exception&) {
                    }
                }
                // Sent after success and failure alike, with the title that was tried last, so a
                // listener learns that the work is over but not whether the title was stored.
                Q_EMIT self->titleFinished(qstr(*session_id), qstr(title));
            },
            Qt::QueuedConnection);
    };
    asio::co_spawn(
        app_.agent_thread().executor(),
        run_title_model(std::move(model), title_prompt(content)),
        [deliver](std::exception_ptr error, std::optional<std::string> reply) {
            std::string message;
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    message = e.what();
                    // deliver takes an empty text for success, so an exception without a message
                    // must be given one.
                    if (message.empty()) message = "error";
                } catch (...) {
                    message = "unknown error";
                }
            }
            deliver(std::move(reply), std::move(message));
        });
}

}  // namespace tovalin::gui
