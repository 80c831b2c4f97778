/*
 * Turns an IM sender's message into a stored agent turn and returns the reply text. A sender, with
 * a channel where sessions are split by channel, is led to a chat session through an in-memory
 * mapping, then the metadata of recent sessions, then a newly created one. A live message runs
 * under turn_lock_: its user row is stored, the agent runs, and the answer is stored through the
 * event pipeline. Messages left without a delivered answer are recorded or marked without a run.
 * The mapping is guarded by sessions_mutex_; the managers and the agent exist only after
 * initialize(), which the message paths call when needed.
 */
#include "im/bridge_base.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <regex>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/tovalin_r/core/protocol/pipeline.h"
#include "core/tovalin_r/tovalin_r_agent.h"
#include "shared/chat/conversation_manager.h"
#include "shared/chat/session_manager.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace asio = boost::asio;

namespace tovalin::im {

namespace {

// The error shown to an IM user keeps what went wrong but not where: the model server's address
// (and the word that led up to it) stays in the log.
std::string without_addresses(const std::string& text) {
    // The last character class leaves closing punctuation in the text: "connect to <address>:
    // refused" becomes "connect: refused". An opening or closing bracket next to the address goes
    // with it.
    static const std::regex address(R"((\s+(at|to|from|on))?\s*[(\[]?\b(https?|wss?)://[^\s)\]"']*[^\s)\]"':,.;][)\]]?)",
                                    std::regex::icase);
    // A message that was nothing but an address would leave the user an empty error, hence the
    // fallback.
    std::string out = std::regex_replace(text, address, "");
    return out.empty() ? std::string("Unknown error") : out;
}

constexpr std::size_t kTitleChars = 50;
// Bounds the search for a sender's earlier session; one that list_recent does not return within
// this limit is not found, and a new session is made.
constexpr int kSearchLimit = 100;

class TovalinBridgeAgent : public BridgeAgent {
public:
    // The arguments are taken by value, so they live in the coroutine's frame however long the
    // caller's own strings last.
    asio::awaitable<void> reply_stream(std::string session_id, std::string user_content,
                                       agent::RunEventSink sink) override {
        co_await agent_.reply_stream(std::move(session_id), std::move(user_content), std::move(sink));
    }

private:
    agent::TovalinRAgent agent_{};
};

// Gives an empty string for a non-object, a missing key and a non-string alike. Callers that must
// tell a missing field from an empty one check contains() as well.
std::string text_field(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Accepts the step as an integer, a float (2.7 gives 2) or text ("12" gives 12); a missing or
// unparsable step counts as 0, which never raises the maximum kept by process_with_agent.
std::int64_t step_of(const agent::Event& event) {
    const auto it = event.find("step");
    if (it == event.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
    if (it->is_string()) {
        try {
            return std::stoll(it->get<std::string>());
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

}  // namespace

std::shared_ptr<BridgeAgent> make_default_bridge_agent() { return std::make_shared<TovalinBridgeAgent>(); }

// ---- lock -----------------------------------------------------------------------------------------

// ---- bridge ---------------------------------------------------------------------------------------

IMBridgeBase::IMBridgeBase(std::string platform, IMBridgeOptions options)
    : logger_(get_logger("im.bridge_base." + platform)), platform_(std::move(platform)), options_(std::move(options)) {}

IMBridgeBase::~IMBridgeBase() = default;

// Repeated calls do nothing once agent_ is set.
asio::awaitable<void> IMBridgeBase::initialize() {
    if (agent_) co_return;
    logger_->info("[{}] Initializing bridge...", platform_);
    auto made = options_.agent_factory ? options_.agent_factory() : make_default_bridge_agent();
    session_manager_ = std::make_unique<chat::SessionManager>(options_.db);
    conversation_manager_ = std::make_unique<chat::ConversationManager>(options_.db);
    // agent_ marks a finished initialization, so it is set last: if a manager's constructor
    // throws, the next call runs the whole setup again.
    agent_ = std::move(made);
    logger_->info("[{}] Bridge initialized", platform_);
}

asio::awaitable<void> IMBridgeBase::start() {
    co_await initialize();
    // Set after initialize(), so a failed setup leaves the bridge not running.
    running_ = true;
    logger_->info("[{}] Bridge started", platform_);
}

// Lowers the flag only: the agent, the managers and the session mapping stay for a later start(),
// and a turn in progress is not interrupted here.
asio::awaitable<void> IMBridgeBase::stop() {
    running_ = false;
    logger_->info("[{}] Bridge stopped", platform_);
    co_return;
}

// For platform "p", sender "u1" and channel "c1" the key is "p:c1:u1"; without a channel it is
// "p:u1". The same form is used by the mapping that is loaded and dumped.
std::string IMBridgeBase::cache_key(const std::string& sender_id, const std::optional<std::string>& channel) const {
    if (channel) return platform_ + ":" + *channel + ":" + sender_id;
    return platform_ + ":" + sender_id;
}

// Looks under the key without a channel and does not check that the session still exists in the
// database.
std::optional<std::string> IMBridgeBase::get_session_id(const std::string& sender_id) const {
    std::lock_guard lock(sessions_mutex_);
    const auto it = sender_sessions_.find(platform_ + ":" + sender_id);
    if (it == sender_sessions_.end()) return std::nullopt;
    return it->second;
}

void IMBridgeBase::load_session_mapping(const std::map<std::string, std::string>& mapping) {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [key, session_id] : mapping) {
        // A bare sender id gets the platform prefix, while a key with a colon is taken as
        // complete, so the output of dump_session_mapping() can be loaded back unchanged.
        const std::string full = key.find(':') == std::string::npos ? platform_ + ":" + key : key;
        sender_sessions_[full] = session_id;
    }
    logger_->info("[{}] Loaded {} session mappings", platform_, mapping.size());
}

std::map<std::string, std::string> IMBridgeBase::dump_session_mapping() const {
    std::lock_guard lock(sessions_mutex_);
    return sender_sessions_;
}

IMBridgeBase::EventCallback IMBridgeBase::run_event_logger() const {
    // The logger and the platform name are captured by value, so the callback does not depend on
    // the bridge's lifetime.
    return [log = logger_, platform = platform_](const agent::Event& event) {
        const auto type = agent::event_type(event);
        if (type == agent::AGUIEventType::TOOL_CALL_START) {
            const auto name = event.value("toolName", std::string{});
            log->info("[{}] Tool call: {}", platform, name.empty() ? "unknown" : name);
        } else if (type == agent::AGUIEventType::RUN_ERROR) {
            log->error("[{}] Agent error: {}", platform, event.value("message", std::string{}));
        }
    };
}

// Returns the first match in the order list_recent gives. A failed read is logged and reported as
// no match, so the caller goes on to create a session.
asio::awaitable<std::optional<chat::SessionInfo>> IMBridgeBase::_find_existing_session(
    std::string sender_id, std::optional<std::string> channel) {
    try {
        for (auto& session : session_manager_->list_recent(kSearchLimit)) {
            const Json& meta = session.metadata;
            if (!meta.is_object() || meta.empty()) continue;
            // The contains() checks here and below are needed because text_field gives "" for a
            // missing field, which would otherwise match an empty platform, sender or channel.
            if (text_field(meta, "platform") != platform_ || !meta.contains("platform")) continue;
            if (!meta.contains("sender_id") || text_field(meta, "sender_id") != sender_id) continue;
            if (channel) {
                // A session of no channel or another one is never handed to this channel's sender.
                if (!meta.contains("channel") || text_field(meta, "channel") != *channel) continue;
            }
            co_return std::move(session);
        }
    } catch (const std::exception& e) {
        logger_->warn("[{}] Error finding existing session: {}", platform_, e.what());
    }
    co_return std::nullopt;
}

// Tries the mapping, then the stored sessions, then creates one; whichever succeeds is remembered
// under the key. The mutex is held just for the map accesses, never across a co_await or a session
// manager call.
asio::awaitable<std::string> IMBridgeBase::_get_or_create_session(std::string sender_id,
                                                                  std::optional<std::string> channel) {
    if (!session_manager_) co_await initialize();
    const std::string key = cache_key(sender_id, channel);
    std::optional<std::string> cached;
    {
        std::lock_guard lock(sessions_mutex_);
        if (const auto it = sender_sessions_.find(key); it != sender_sessions_.end()) cached = it->second;
    }
    if (cached) {
        // The mapping can outlast a session that was deleted, so a hit is confirmed first and a
        // stale entry is erased before searching on.
        if (session_manager_->exists(*cached)) co_return *cached;
        std::lock_guard lock(sessions_mutex_);
        sender_sessions_.erase(key);
    }
    if (auto existing = co_await _find_existing_session(sender_id, channel)) {
        {
            std::lock_guard lock(sessions_mutex_);
            sender_sessions_[key] = existing->id;
        }
        logger_->info("[{}] Reused existing session {} for {}", platform_, existing->id, sender_id);
        co_return existing->id;
    }
    // These fields are what _find_existing_session compares, so after the mapping is lost the
    // session can be found again by them. Change both places together.
    Json metadata{{"platform", platform_}, {"sender_id", sender_id}};
    if (channel) metadata["channel"] = *channel;
    auto created = session_manager_->create(platform_ + ": " + sender_id, std::nullopt, metadata);
    {
        std::lock_guard lock(sessions_mutex_);
        sender_sessions_[key] = created.id;
    }
    logger_->info("[{}] Created new session {} for {}", platform_, created.id, sender_id);
    co_return created.id;
}

asio::awaitable<std::string> IMBridgeBase::session_for(std::string sender_id, std::optional<Json> metadata) {
    std::optional<std::string> channel;
    if (sessions_per_channel_ && metadata) {
        // A missing, non-text or empty channel counts as none, which puts the message in the
        // sender's session without a channel.
        const std::string named = text_field(*metadata, "channel");
        if (!named.empty()) channel = named;
    }
    co_return co_await _get_or_create_session(std::move(sender_id), std::move(channel));
}

chat::ConversationInfo IMBridgeBase::store_user_turn(const std::string& session_id, const std::string& content,
                                                     const std::optional<Json>& metadata, bool unanswered) {
    // Metadata that is not an object is replaced by an empty one, so the mark below can be added
    // by key.
    Json user_meta = (metadata && metadata->is_object()) ? *metadata : Json::object();
    if (unanswered) user_meta["unanswered"] = true;
    return conversation_manager_->create(session_id, "user", utils::cp_truncate(content, kTitleChars), content, user_meta);
}

// Neither runs the agent nor takes turn_lock_, so it does not wait for a turn in progress.
asio::awaitable<void> IMBridgeBase::store_unanswered(std::string sender_id, std::string content,
                                                     std::optional<Json> metadata) {
    if (!session_manager_) co_await initialize();
    const std::string session_id = co_await session_for(sender_id, metadata);
    store_user_turn(session_id, content, metadata, true);
}

// Returns the indexes of the messages that got no session. Rows and marks are collected first and
// handed over in one call at the end, so nothing is written for the batch until the loop is
// through.
asio::awaitable<std::vector<std::size_t>> IMBridgeBase::store_unanswered_many(std::vector<Unanswered> messages) {
    std::vector<std::size_t> left_out;
    if (messages.empty()) co_return left_out;
    if (!session_manager_) co_await initialize();
    std::vector<storage::ConversationCreate> rows;
    rows.reserve(messages.size());
    std::vector<std::pair<std::string, Json>> marks;
    // Each sender's session is looked up once: a backlog holds many messages of few senders. One that
    // cannot be found or made leaves out its sender's messages, not the others'.
    std::map<std::string, std::optional<std::string>> sessions;
    // The latest rows of each session with a message that was run, read once.
    std::map<std::string, std::vector<storage::ConversationRead>> latest;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        auto& message = messages[i];
        // Sender and channel are joined by a line break, so "u1" in channel "c1" is looked up
        // apart from "u1" without one. If sessions are not split by channel, both lookups simply
        // lead to the same session.
        const std::string key =
            message.sender_id + '\n' + (message.metadata ? text_field(*message.metadata, "channel") : std::string());
        auto known = sessions.find(key);
        if (known == sessions.end()) {
            std::optional<std::string> found;
            std::string failure;
            try {
                found = co_await session_for(message.sender_id, message.metadata);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (!found) logger_->error("[{}] No session for {}: its messages are not stored: {}", platform_, message.sender_id, failure);
            // A failure is remembered as an empty value, so the sender's later messages skip the
            // lookup and the error is logged once.
            known = sessions.emplace(key, std::move(found)).first;
        }
        if (!known->second) {
            left_out.push_back(i);
            continue;
        }
        const std::string session_id = *known->second;
        Json meta = (message.metadata && message.metadata->is_object()) ? *message.metadata : Json::object();
        const bool unknown = message.delivery == "unknown";
        if (!message.message_id.empty()) {
            // A message that was run has its user row, and its answer its own rows: they are marked.
            auto rows_of = latest.find(session_id);
            // A message whose user row is not among these rows is treated as not yet stored and
            // gets a new row below.
            if (rows_of == latest.end())
                rows_of = latest.emplace(session_id, conversation_manager_->latest_rows(session_id, 200)).first;
            const storage::ConversationRead* user_row = nullptr;
            for (auto it = rows_of->second.rbegin(); it != rows_of->second.rend(); ++it) {
                if (it->role == "user" && it->meta_info.is_object() && it->meta_info.value("message_id", "") == message.message_id) {
                    user_row = &*it;
                    break;
                }
            }
            if (user_row) {
                Json user_meta = user_row->meta_info;
                // The message's metadata is laid over the row's own, except for channel and
                // account_id, where the stored row is left as it is.
                for (auto& [k, v] : meta.items())
                    if (k != "channel" && k != "account_id") user_meta[k] = v;
                if (unknown) user_meta["answer_delivery"] = "unknown";
                else user_meta["unanswered"] = true;
                marks.emplace_back(user_row->id, std::move(user_meta));
                // Answers are tied to their question by "reply_to", which process_with_agent
                // writes with the user row's id.
                for (const auto& row : rows_of->second) {
                    if (row.role != "assistant" || !row.meta_info.is_object() || row.meta_info.value("reply_to", "") != user_row->id) continue;
                    Json answer_meta = row.meta_info;
                    answer_meta["delivery"] = unknown ? "unknown" : "not_delivered";
                    marks.emplace_back(row.id, std::move(answer_meta));
                }
                // The message already has its row, so adding another would store the question
                // twice.
                continue;
            }
        }
        // Keeping the id in the new row lets a later call find and mark it instead of adding it
        // again.
        if (!message.message_id.empty()) meta["message_id"] = message.message_id;
        if (unknown) meta["answer_delivery"] = "unknown";
        else meta["unanswered"] = true;
        // Designated initializers are evaluated in order, so the title is cut from the content
        // before the content is moved out.
        storage::ConversationCreate row{.session_id = session_id,
                                        .role = "user",
                                        .title = utils::cp_truncate(message.content, kTitleChars),
                                        .content = std::move(message.content)};
        row.meta_info = std::move(meta);
        rows.push_back(std::move(row));
    }
    if (!rows.empty() || !marks.empty()) conversation_manager_->mark_and_create_many(marks, rows);
    co_return left_out;
}

asio::awaitable<std::string> IMBridgeBase::process_with_agent(std::string sender_id, std::string content,
                                                              EventCallback on_event, std::optional<Json> metadata) {
    // Held until the coroutine ends, so turns run one at a time. Taking it before the setup and
    // the session lookup also keeps two first messages from each initializing the bridge or
    // creating a session here.
    auto guard = co_await turn_lock_.lock();
    if (!agent_) co_await initialize();

    const std::string session_id = co_await session_for(sender_id, metadata);
    // Stored before the run, so the question is kept even if the agent fails and its id is there
    // for the answer's "reply_to".
    const auto user_turn = store_user_turn(session_id, content, metadata, false);

    std::string result;
    std::string run_id;  // the agent's run, which its record of the answer names
    const auto started = std::chrono::steady_clock::now();
    std::int64_t steps = 0;

    // Captures locals by reference, which holds because the run is awaited below, before they go
    // out of scope.
    auto persister = [&](std::string text, std::optional<Json> usage) -> asio::awaitable<void> {
        result = text;
        // An empty answer clears the result but leaves no assistant row.
        if (text.empty()) co_return;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Stays null when the usage does not report a total, so an unknown count is not mistaken
        // for zero.
        Json tokens = nullptr;
        if (usage && usage->is_object()) {
            const auto it = usage->find("total_tokens");
            if (it != usage->end()) tokens = *it;
        }
        Json meta{{"reply_to", user_turn.id}, {"steps", steps}, {"duration_seconds", seconds}, {"tokens", tokens}};
        if (!run_id.empty()) meta["run_id"] = run_id;
        // The stored text may differ from the reply: the caller still gets the agent's text in
        // result, while the row and its title come from this one.
        const std::string stored = answer_to_store(text, metadata);
        conversation_manager_->create(session_id, "assistant", utils::cp_truncate(stored, kTitleChars), stored, meta);
        co_return;
    };
    agent::AGUIEventPipeline pipeline;
    pipeline.add_sink(std::make_shared<agent::PersistenceSink>(persister));

    agent::RunEventSink sink = [&](agent::Event event) -> asio::awaitable<void> {
        // The first run id wins, and it is read before the event goes into the pipeline because
        // the persister puts it into the answer's metadata.
        if (const auto id = event.find("runId"); run_id.empty() && id != event.end() && id->is_string()) run_id = id->get<std::string>();
        co_await pipeline.emit(event);
        if (on_event) {
            // A callback that throws is logged and passed over, so an observer cannot end the
            // agent's run.
            try {
                on_event(event);
            } catch (const std::exception& e) {
                logger_->warn("[{}] Event callback error: {}", platform_, e.what());
            }
        }
        const auto type = agent::event_type(event);
        if (type == agent::AGUIEventType::STEP_STARTED) {
            // Keeps the highest step seen: steps 1, 2, 1 are stored as 2.
            steps = std::max(steps, step_of(event));
        } else if (type == agent::AGUIEventType::RUN_ERROR) {
            std::string message = "Unknown error";
            if (const auto it = event.find("message"); it != event.end() && it->is_string()) {
                message = it->get<std::string>();
            }
            logger_->error("[{}] Agent error: {}", platform_, message);
            // Replaces text the persister may already have set, as the event has been through the
            // pipeline by now. The log keeps the full message, the user sees it without addresses.
            result = "处理出错：" + without_addresses(message);
        }
    };

    // Exceptions of the run become a fixed reply with the details in the log; those thrown
    // earlier, while finding the session or storing the user row, reach the caller.
    try {
        co_await agent_->reply_stream(session_id, content, sink);
    } catch (const std::exception& e) {
        logger_->error("[{}] Agent processing error: {}", platform_, e.what());
        result = "处理出错，请稍后重试。";
    }
    co_return result;
}

}  // namespace tovalin::im
