/*
 * Carries one chat message from the input line to a finished answer bubble, across two threads.
 * send_current_message stores the user's message and process_message spawns run_reply on the agent
 * loop. There each event passes through the persistence pipeline and is then posted to the GUI
 * thread, where handle_event feeds the renderer. When the run ends, its completion handler posts
 * finish, which settles the outcome, and end_reply frees the window for the next message. The GUI
 * thread keeps its state in Reply and the agent loop in AgentSide. Posts carry the reply's
 * generation, so whatever arrives late from a run left behind is dropped.
 */
#include "gui/controllers/message_controller.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>

#include <QDateTime>
#include <QMetaObject>
#include <QTimer>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "gui/controllers/conversation_backend.h"
#include "gui/controllers/main_window.h"
#include "gui/controllers/message_renderer.h"
#include "gui/controllers/ui_feedback_controller.h"
#include "gui/i18n/i18n.h"
#include "gui/modules/agent_thread.h"
#include "gui/modules/chat_agent.h"
#include "gui/modules/qt_json.h"
#include "gui/widgets/chat_list_model.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::gui {

namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;
using agent::Event;

namespace {

// SQLite's text for SQLITE_FULL and the C library's for ENOSPC: what a full disk looks like when it
// reaches the window, whichever layer failed first.
bool says_disk_full(std::string_view error) {
    // A substring search, so the text is still found after another layer has put its own words
    // around it.
    return error.find("database or disk is full") != std::string_view::npos ||
           error.find("No space left on device") != std::string_view::npos;
}

auto message_log() { return tovalin::get_logger("gui.modules.message_controller"); }

// Monotonic, so a change of the system clock cannot distort a duration. Only differences between
// two readings mean anything.
double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A missing key and a JSON null both give the fallback, but an empty string that is present is
// returned as it is. Other types come back as their JSON text: the number 3 gives "3".
std::string text_of(const ordered_json& event, const char* key, const std::string& fallback = {}) {
    const auto it = event.find(key);
    if (it == event.end() || it->is_null()) return fallback;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Accepts the forms a number may arrive in: 3 gives 3, 2.9 is cut to 2, and "7" is parsed to 7.
// Null, booleans and text that does not parse or does not fit an int give the fallback.
int int_of(const ordered_json& event, const char* key, int fallback = 0) {
    const auto it = event.find(key);
    if (it == event.end()) return fallback;
    if (it->is_number_integer()) return it->get<int>();
    if (it->is_number()) return static_cast<int>(it->get<double>());
    if (it->is_string()) {
        try {
            return std::stoi(it->get<std::string>());
        } catch (const std::exception&) {
            return fallback;
        }
    }
    return fallback;
}

// A RUN_ERROR ends the stream on the agent's side: nothing after it is read.
struct RunErrorStop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the agent loop keeps of one reply. Read and written on the agent loop only, except the
// atomic flag.
struct AgentSide {
    // Shared ownership keeps this agent alive until the run ends, even if the window is given
    // another one meanwhile.
    std::shared_ptr<ChatAgent> agent;
    ConversationBackend* backend = nullptr;
    // Lives as long as the window, which joins the agent thread before it goes.
    MessageController* controller = nullptr;
    // Copied from the Reply, so that the GUI thread can tell this run's posts from a later run's.
    std::uint64_t generation = 0;
    std::string session_id;
    std::string text;
    // The stored answer names this record as the one it replies to.
    std::string user_conv_id;
    std::string model_name;
    double start = 0;
    int steps = 0;
    // Empty until the answer is first stored. After that it holds the record's id, and later
    // stores update that record instead of creating a second one.
    std::optional<std::string> assistant_id;
    // Ids of the skill calls that have started and have no result yet. If any are left when the
    // run ends, the completion handler removes the skill callback.
    std::set<std::string> skill_calls;
    // Set on the GUI thread by a stop or a failed event handler, and tested before each event. It
    // takes effect even while the posted cancellation signal is still waiting its turn on the
    // agent loop.
    std::atomic<bool> cancel_requested{false};
};

// Queues the call on the context's thread and returns at once. Calls posted from the agent loop
// run in the order they were posted, and Qt drops those still queued when the context is
// destroyed.
template <typename F>
void post_to_gui(QObject* context, F&& fn) {
    QMetaObject::invokeMethod(context, std::forward<F>(fn), Qt::QueuedConnection);
}

// Completes without suspending, so a skill's step never waits for the window to draw it. The
// lambda is mutable because the step is moved out of it.
asio::awaitable<void> forward_skill_step(MessageController* controller, std::uint64_t generation, SkillStep step) {
    post_to_gui(controller, [controller, generation, step = std::move(step)]() mutable {
        controller->deliver_skill_step(generation, std::move(step));
    });
    co_return;
}

// One run event on the agent loop: counted, through the pipeline (which may store the answer), the
// skill callback kept in step with the skill calls, then handed to the GUI thread.
asio::awaitable<void> on_agent_event(std::shared_ptr<AgentSide> side, agent::AGUIEventPipeline* pipeline, Event event) {
    auto cs = co_await asio::this_coro::cancellation_state;
    // An event that comes after a stop is neither stored nor shown. The exception unwinds the
    // whole run, and the completion handler reads operation_aborted as Cancelled.
    if (cs.cancelled() != asio::cancellation_type::none || side->cancel_requested) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    MessageController* controller = side->controller;
    const std::uint64_t generation = side->generation;
    const std::string type = text_of(event, "type");
    // Keeps the highest step seen, so an event without a usable step number (read as 0) cannot
    // lower the count.
    if (type == "STEP_STARTED") side->steps = std::max(side->steps, int_of(event, "step"));
    // The pipeline runs before the event is posted. An answer stored during this emit therefore
    // reaches handle_persisted before the GUI thread sees the event that caused it.
    auto emitted = pipeline->emit(event);
    co_await std::move(emitted);
    if (type == "TOOL_CALL_START") {
        const std::string id = text_of(event, "toolCallId");
        const ordered_json args = event.value("arguments", ordered_json::object());
        if (is_execute_skill_call(text_of(event, "toolName"), args)) {
            side->skill_calls.insert(id);
            // Registered here, on the agent's loop, before the skill can run a step. Each step is handed
            // to the GUI thread without waiting for it there.
            side->agent->set_on_skill_step([controller, generation](SkillStep step) {
                return forward_skill_step(controller, generation, std::move(step));
            });
        }
    } else if (type == "TOOL_CALL_RESULT") {
        // The result of an ordinary tool erases nothing here and leaves the skill callback in
        // place.
        if (side->skill_calls.erase(text_of(event, "toolCallId")) > 0) side->agent->set_on_skill_step({});
    }
    post_to_gui(controller, [controller, generation, event]() { controller->handle_event(generation, event); });
    // Thrown after the post, so handle_event records the error text before finish arrives for the
    // same reply.
    if (type == "RUN_ERROR") throw RunErrorStop(text_of(event, "message"));
}

// The reply on the agent loop: the pipeline with its persistence sink, and the agent's run.
asio::awaitable<void> run_reply(std::shared_ptr<AgentSide> side) {
    MessageController* controller = side->controller;
    agent::AGUIEventPipeline pipeline;
    pipeline.add_sink(std::make_shared<agent::PersistenceSink>(agent::persist_sync(
        [side, controller](std::string content, std::optional<agent::Json> usage) {
            // An answer without text leaves no record, and assistant_id stays empty.
            if (content.empty()) return;
            AssistantRecord record;
            record.content = content;
            record.reply_to = side->user_conv_id;
            record.steps = side->steps;
            record.duration_seconds = steady_seconds() - side->start;
            // Usage is optional and its shape is not assumed: without an integer total_tokens the
            // record keeps its default token count.
            if (usage && usage->is_object() && usage->contains("total_tokens") &&
                (*usage)["total_tokens"].is_number_integer()) {
                record.tokens = (*usage)["total_tokens"].get<std::int64_t>();
            }
            record.model_name = side->model_name;
            // The same values as JSON, under the keys handle_persisted reads on the GUI thread.
            ordered_json stored = {{"content", content},
                                   {"steps", record.steps},
                                   {"duration_seconds", record.duration_seconds},
                                   {"model_name", record.model_name},
                                   {"reply_to", side->user_conv_id}};
            bool created = false;
            // The sink may store more than once in a run. The first store creates the record and
            // later ones rewrite it, so one reply has one record.
            if (side->assistant_id) {
                side->backend->update_assistant_conversation(*side->assistant_id, record);
            } else {
                const ordered_json rec = side->backend->create_assistant_conversation(record, side->session_id);
                side->assistant_id = rec.value("id", std::string());
                created = true;
            }
            stored["conversation_id"] = *side->assistant_id;
            // Captured by value because the call runs later on another thread, when this side may
            // already hold newer values.
            post_to_gui(controller, [controller, g = side->generation, stored, created, s = side->session_id]() {
                controller->handle_persisted(g, stored, created, s);
            });
        })));

    // The pipeline lives in this coroutine's frame. The plain pointer holds because the run that
    // uses the sink is awaited before the frame goes.
    agent::AGUIEventPipeline* p = &pipeline;
    // Calls are made before they are awaited: g++ 12 may destroy the temporaries of a co_await
    // operand twice.
    ChatAgent::EventSink sink = [side, p](Event event) { return on_agent_event(side, p, std::move(event)); };
    auto run = side->agent->reply_stream(side->session_id, side->text, std::move(sink));
    co_await std::move(run);
}

}  // namespace

// The page less 400, of which 95 percent is used, held between 500 and 900. A page of 1200 gives
// 760, one of 800 gives 380 and so 500, and one of 1400 gives 950 and so 900. A page not measured
// yet counts as 1200.
int finished_message_width(int page_width) {
    const int w = page_width > 0 ? page_width : 1200;
    return std::max(500, std::min(static_cast<int>((w - 400) * 0.95), 900));
}

// A page of 1000 gives 600, one of 300 gives 0 rather than a negative width, and a page not
// measured yet gives 700.
int user_message_width(int page_width) { return page_width > 0 ? std::max(page_width - 400, 0) : 700; }

// The GUI thread's state of the reply in progress.
struct MessageController::Reply {
    std::uint64_t generation = 0;
    // Becomes null by itself if the renderer is destroyed first, so it is tested before each use.
    QPointer<MessageRenderer> renderer;
    // Identifies the bubble's row. Its index is looked up when needed, since rows may have been
    // added or removed since.
    std::int64_t row_id = 0;
    double start = 0;
    int steps = 0;
    // Set by INTENT_RECOGNIZED. The values "direct" and "interrupt" turn off the grouping of
    // output into steps; empty, as at the start, leaves it on.
    std::string mode;
    std::string model_name;
    std::string session_id;
    // Made at RUN_STARTED; events before that are not accumulated.
    std::optional<agent::RunAccumulator> accumulator;
    std::string final_text;
    // The agent's own error, held back until finish so that it is shown once.
    std::optional<std::string> run_error;
    // What an exception in handle_event said. It outranks run_error and the run's outcome.
    std::optional<std::string> handler_error;
    std::optional<std::string> assistant_id;
    std::shared_ptr<asio::cancellation_signal> signal;
    std::shared_ptr<AgentSide> side;
    // Set by stop_generation. Later events are ignored from then on, while the reply itself stays
    // until finish or the grace timer ends it.
    bool stopped = false;
    bool writing = false;  // the status line says the answer is being written
};

MessageController::MessageController(TovalinRGUIImproved& app, QObject* parent) : QObject(parent), app_(app) {}

// Defaulted here, where Reply is a complete type and can be destroyed.
MessageController::~MessageController() = default;

// Null when no reply is in progress or its renderer is already gone.
MessageRenderer* MessageController::renderer() const { return reply_ ? reply_->renderer.data() : nullptr; }

// Runs to the point where the reply is spawned and does not wait for the answer. Blank input and a
// call while a reply is in progress do nothing.
void MessageController::send_current_message() {
    if (app_.is_processing) return;
    const QString text = app_.inputText().trimmed();
    if (text.isEmpty()) return;
    // The message (or the command's answer) goes after the conversation being opened.
    app_.conversations().settle_loading();
    app_.setInputText(QString());
    const std::string content = sstr(text);
    // A command is neither stored as a message here nor marks the window busy.
    if (text.startsWith(QLatin1Char('/'))) {
        app_._handle_command(content);
        return;
    }
    // Set before the message is stored, so that a second send is refused by the test at the top.
    app_.set_processing(true);
    // Tells a failure to store from one that came later. Only the first puts the text back, since
    // a stored message sent again would appear twice.
    bool stored = false;
    try {
        const ordered_json record = app_.conversations().create_user_conversation(content);
        stored = true;
        const std::string id = record.value("id", std::string());
        message_log()->info("[MSG] Created user conversation: {}", id);

        ChatListModel::Message bubble;
        bubble.text = text;
        bubble.is_user = true;
        bubble.max_width = user_message_width(app_.pageWidth());
        app_.chat()->append_message(bubble);
        app_.messages.push_back(ordered_json{{"role", "user"},
                                             {"content", content},
                                             {"conversation_id", id},
                                             {"timestamp", sstr(QDateTime::currentDateTime().toString(Qt::ISODateWithMs))}});
        Q_EMIT app_.scrollToEnd(300, /*userAction=*/true);
        // True only for the first message of a conversation, which is what the title is made from.
        if (app_.messages.size() == 1) app_.conversations().generate_conversation_title(content);
        process_message(content, id);
    } catch (const std::exception& e) {
        message_log()->error("[MSG] Error sending message: {}", e.what());
        std::string shown = t("status.send_message_failed", std::nullopt, {{"error", e.what()}});
        if (says_disk_full(e.what())) shown += "\n" + t("chat.disk_full_hint");
        // Text typed in the meantime is not overwritten.
        app_._show_error(qstr(shown));
        // The message was not stored: it goes back into the input, so that sending it again once the
        // cause is gone (space freed on a full disk) needs no retyping.
        if (!stored && app_.inputText().isEmpty()) app_.setInputText(text);
        reply_.reset();
        app_.set_processing(false);
    }
}

// Sets up both halves of the reply and spawns the run. The Reply exists before the checks below,
// because fail and end_reply work on it.
void MessageController::process_message(const std::string& text, const std::string& user_conv_id) {
    app_.set_processing(true);
    app_._set_status(qstr(t("status.ai_thinking")));

    reply_ = std::make_unique<Reply>();
    Reply& r = *reply_;
    // A new number for each reply. Anything still on its way from an earlier run stops matching
    // here.
    r.generation = ++generation_;
    r.renderer = new MessageRenderer(0.1, app_.pageWidth(), renderer_clock_, this);
    connect(r.renderer, &MessageRenderer::scrollRequested, &app_, [this]() { Q_EMIT app_.scrollToEnd(100, /*userAction=*/false); });
    connect(r.renderer, &MessageRenderer::debugNote, this,
            [](const QString& message) { message_log()->debug("{}", sstr(message)); });

    // Taken once, so the whole reply runs on one agent.
    auto agent = app_.agent();
    if (!agent || !app_.current_session_id) {
        fail("Agent or session not initialized");
        return;
    }
    r.renderer->start(text);
    r.row_id = app_.chat()->append_stream(r.renderer);
    r.start = steady_seconds();
    r.model_name = app_.current_model_name();
    r.session_id = *app_.current_session_id;
    r.signal = std::make_shared<asio::cancellation_signal>();

    // What the run needs is copied here, so the agent loop does not read the window's state while
    // the GUI thread changes it.
    auto side = std::make_shared<AgentSide>();
    side->agent = agent;
    side->backend = &app_.conversations();
    side->controller = this;
    side->generation = r.generation;
    side->session_id = r.session_id;
    side->text = text;
    side->user_conv_id = user_conv_id;
    side->model_name = r.model_name;
    side->start = r.start;
    r.side = side;

    // The completion handler holds its own reference. The slot belongs to the signal, which must
    // outlive the run even when the Reply is dropped after a stop.
    auto signal = r.signal;
    asio::co_spawn(app_.agent_thread().executor(), run_reply(side),
                   asio::bind_cancellation_slot(signal->slot(), [side, signal](std::exception_ptr error) {
                       // Whatever happened, the skill callback of this reply goes.
                       if (!side->skill_calls.empty()) {
                           try {
                               side->agent->set_on_skill_step({});
                           } catch (const std::exception&) {
                           }
                       }
                       // The specific exceptions are caught before std::exception, which would
                       // take them too. An error that follows a cancel request counts as
                       // Cancelled, since the stop itself may have caused it; a RUN_ERROR stays
                       // Failed.
                       Outcome outcome = Outcome::Finished;
                       std::string message;
                       if (error) {
                           try {
                               std::rethrow_exception(error);
                           } catch (const RunErrorStop& e) {
                               outcome = Outcome::Failed;
                               message = e.what();
                           } catch (const boost::system::system_error& e) {
                               const bool aborted = e.code() == asio::error::operation_aborted;
                               outcome = aborted || side->cancel_requested ? Outcome::Cancelled : Outcome::Failed;
                               message = e.what();
                           } catch (const std::exception& e) {
                               outcome = side->cancel_requested ? Outcome::Cancelled : Outcome::Failed;
                               message = e.what();
                           } catch (...) {
                               outcome = Outcome::Failed;
                               message = "unknown error";
                           }
                       }
                       MessageController* controller = side->controller;
                       post_to_gui(controller, [controller, g = side->generation, outcome, message]() {
                           controller->finish(g, outcome, message);
                       });
                   }));
}

void MessageController::handle_event(std::uint64_t generation, const ordered_json& event) {
    // Drops events of an earlier run, of a stopped reply and of one that has already ended.
    if (!reply_ || reply_->generation != generation || reply_->stopped) return;
    Reply& r = *reply_;
    MessageRenderer* renderer = r.renderer.data();
    if (!renderer) return;
    try {
        const std::string type = text_of(event, "type");
        if (type == "RUN_STARTED") {
            // Started afresh at each RUN_STARTED, so text from a previous run does not mix into
            // the final answer.
            r.accumulator = agent::RunAccumulator{};
            r.accumulator->run_id = text_of(event, "runId");
            r.accumulator->thread_id = text_of(event, "threadId", r.session_id);
        }
        if (r.accumulator) r.accumulator->consume(event);
        renderer->add_event(event);
        // Worked out before this event is handled, so a mode set by INTENT_RECOGNIZED counts from
        // the next event on.
        const bool grouped = r.mode != "direct" && r.mode != "interrupt";
        // The status line, and the bubble's progress notice with it: the two never disagree.
        const auto status = [&](const std::string& text) {
            app_._set_status(qstr(text));
            renderer->follow_status(text);
        };

        if (type == "RUN_STARTED") {
            renderer->add_progress_notice(t("chat.run_started"));
            app_._set_status(qstr(t("status.ai_analyzing")));
        } else if (type == "INTENT_RECOGNIZED") {
            r.mode = text_of(event, "mode");
        } else if (type == "STEP_STARTED") {
            const int step = int_of(event, "step");
            r.steps = std::max(r.steps, step);
            r.writing = false;
            if (grouped) {
                renderer->on_step_started(step);
                status(t("status.thinking_step", std::nullopt, {{"step", step}}));
            }
        } else if (type == "TEXT_MESSAGE_CONTENT") {
            renderer->on_text_delta(text_of(event, "delta"));
            renderer->flush();
            // The status is set at the first piece of text and not again for each delta. A new
            // step or a tool event clears the flag, so text that follows sets it once more.
            if (!r.writing) {
                r.writing = true;
                status(t("status.ai_writing"));
            }
        } else if (type == "TOOL_CALL_START") {
            const std::string name = text_of(event, "toolName", t("status.tool"));
            // Absent and null arguments both become an empty object, so the renderer gets a value
            // that is not null.
            const ordered_json args = event.contains("arguments") && !event["arguments"].is_null()
                                          ? event["arguments"]
                                          : ordered_json::object();
            renderer->on_tool_start(text_of(event, "toolCallId"), name, args);
            r.writing = false;
            status(t("status.using_tool", std::nullopt, {{"tool_name", name}}));
        } else if (type == "TOOL_CALL_RESULT") {
            const std::string name = text_of(event, "toolName", t("status.tool"));
            const ordered_json result = event.contains("result") && !event["result"].is_null() ? event["result"]
                                                                                               : ordered_json("");
            renderer->on_tool_result(text_of(event, "toolCallId"), name, result);
            r.writing = false;
            status(t("status.tool_completed", std::nullopt, {{"tool_name", name}}));
        } else if (type == "STEP_FINISHED") {
            if (grouped) renderer->on_step_finished(int_of(event, "step"), text_of(event, "status", "unknown"));
        } else if (type == "RUN_FINISHED") {
            const std::string reason = text_of(event, "reason");
            // The notice that followed the run says how it ended, where there is one.
            const auto ended = [renderer](const std::string& text, const std::string& kind) {
                if (!renderer->end_progress_notice(text, kind)) renderer->add_system_message(text, kind);
            };
            if (reason == "final_answer_generated") ended(t("chat.answer_complete"), "success");
            if (reason == "max_iterations_reached") ended(t("chat.max_iterations"), "warning");
            // An unlisted reason closes the notice as completed but adds no message of its own
            // when there is no notice to close.
            if (reason != "final_answer_generated" && reason != "max_iterations_reached")
                renderer->end_progress_notice(t("status.completed"), "system");
            // The accumulated text comes first and the event's outputText stands in when that is
            // empty. If both are empty, finish leaves the streamed bubble as it is.
            std::string final_text = r.accumulator ? r.accumulator->final_text : std::string();
            if (final_text.empty()) final_text = text_of(event, "outputText");
            r.final_text = final_text;
            renderer->finalize_text(final_text);
            app_._set_status(qstr(t("status.completed")));
        } else if (type == "RUN_ERROR") {
            // Shown once, when the reply ends (fail): the bubble's error box and the status line.
            std::string message = text_of(event, "message");
            if (message.empty()) message = t("status.unknown_error");
            r.run_error = message;
        }
        renderer->flush();
    } catch (const std::exception& e) {
        // The reply fails as an error raised while it streamed would: stop the agent's run.
        r.handler_error = e.what();
        // The flag and the signal are both needed: the flag stops the run at its next event, and
        // the signal interrupts what it is waiting for. The run then ends as Cancelled, but
        // handler_error makes finish report a failure.
        if (r.side) r.side->cancel_requested = true;
        if (r.signal) {
            auto signal = r.signal;
            app_.agent_thread().post([signal]() { signal->emit(asio::cancellation_type::terminal); });
        }
    }
}

// Brings the window's message list in line with what the agent loop has just stored: a created
// record is appended, an updated one is changed in place.
void MessageController::handle_persisted(std::uint64_t generation, const ordered_json& record, bool created,
                                         const std::string& session_id) {
    const std::string id = record.value("conversation_id", std::string());
    // A run the window stopped waiting for no longer reaches the window's state.
    if (!reply_ || reply_->generation != generation) return;
    // Kept even when the session has changed, because finish still logs it.
    reply_->assistant_id = id;
    app_.conversations().settle_loading();
    if (created) {
        // Another session may have been chosen meanwhile: the record belongs to the reply's own.
        if (app_.current_session_id != session_id) return;
        // Its session opened again since the record was stored: the record was read with it.
        const bool read = std::any_of(app_.messages.begin(), app_.messages.end(), [&](const ordered_json& m) {
            return m.value("conversation_id", std::string()) == id;
        });
        if (read) return;
        app_.messages.push_back(ordered_json{{"role", "assistant"},
                                             {"content", record["content"]},
                                             {"conversation_id", id},
                                             {"reply_to", record["reply_to"]},
                                             {"timestamp", sstr(QDateTime::currentDateTime().toString(Qt::ISODateWithMs))},
                                             {"steps", record["steps"]},
                                             {"duration_seconds", record["duration_seconds"]},
                                             {"model_name", record["model_name"]}});
        return;
    }
    // The entry keeps its timestamp and reply_to. If its session is no longer the one shown, no id
    // matches and nothing changes.
    for (auto& m : app_.messages) {
        if (m.value("conversation_id", std::string()) != id) continue;
        m["content"] = record["content"];
        m["steps"] = record["steps"];
        m["duration_seconds"] = record["duration_seconds"];
        m["model_name"] = record["model_name"];
        break;
    }
}

void MessageController::deliver_skill_step(std::uint64_t generation, SkillStep step) {
    if (!reply_ || reply_->generation != generation || !reply_->renderer) return;
    reply_->renderer->on_skill_step(step.step_number, step.tool_name, step.status, step.signal, step.summary);
}

namespace {

// Turns the error into what the user reads: "interrupted: timeout" gives the translated sentence
// with "timeout" as its reason. The hints are chosen from the original error, not the translation,
// and both may be added.
std::string failure_text(const std::string& error) {
    // The agent ends a run whose answer broke off mid-stream with "interrupted: <reason>".
    constexpr std::string_view interrupted = "interrupted: ";
    std::string text = error.starts_with(interrupted)
                           ? t("chat.answer_interrupted", std::nullopt, {{"reason", error.substr(interrupted.size())}})
                           : error;
    if (error.find("Context window exceeded") != std::string::npos) text += "\n" + t("chat.context_exceeded_hint");
    if (says_disk_full(error)) text += "\n" + t("chat.disk_full_hint");
    return text;
}

}  // namespace

// Called by process_message when there is nothing to run, and by finish for a failed run. The
// reply is gone when it returns, so callers must not touch it afterwards.
void MessageController::fail(const std::string& error) {
    message_log()->error("[MSG] Processing error: {}", error);
    const std::string text = failure_text(error);
    if (reply_ && reply_->renderer) reply_->renderer->show_error(text);
    // The status line elides a long text and shows all of it on hover.
    app_._set_status(qstr(t("status.error_with_message", std::nullopt, {{"message", text}})));
    end_reply();
}

void MessageController::finish(std::uint64_t generation, Outcome outcome, const std::string& error) {
    if (!reply_ || reply_->generation != generation) return;
    Reply& r = *reply_;
    std::string message = error;
    // An error recorded on the GUI thread overrides the posted outcome, the handler's own before
    // the agent's. A run cancelled because handle_event threw is thus shown as failed, not as
    // stopped.
    if (r.handler_error) {
        outcome = Outcome::Failed;
        message = *r.handler_error;
    } else if (r.run_error) {
        outcome = Outcome::Failed;
        message = *r.run_error;
    }
    if (outcome == Outcome::Cancelled) {
        if (r.renderer) r.renderer->show_stopped();
        message_log()->info("[MSG] Stream cancelled");
        message_log()->info("[MSG] Processing cancelled by user");
        end_reply();
        return;
    }
    if (outcome == Outcome::Failed) {
        fail(message);
        return;
    }
    MessageRenderer* renderer = r.renderer.data();
    if (renderer) {
        renderer->finalize_message_bubble();
        renderer->flush(/*force=*/true);
    }
    // Measured from the same start as the stored duration but taken later, so the bubble may show
    // slightly more than the record.
    const double duration = steady_seconds() - r.start;
    if (!r.final_text.empty()) {
        // Negative when the row has left the list, for instance because the chat was cleared; then
        // there is nothing to replace.
        const int index = app_.chat()->index_of(r.row_id);
        if (index >= 0) {
            ChatListModel::Message finished;
            finished.text = qstr(r.final_text);
            finished.is_user = false;
            finished.max_width = finished_message_width(app_.pageWidth());
            finished.steps = r.steps;
            finished.duration_seconds = duration;
            finished.model_name = qstr(r.model_name);
            app_.chat()->replace_with_message(index, std::move(finished));
            Q_EMIT app_.scrollToEnd(200, /*userAction=*/false);
            message_log()->info("[MSG] Replaced streaming message with ChatMessage at index {} (steps={}, duration={:.2f}s)",
                           index, r.steps, duration);
        } else {
            message_log()->info("[MSG] Could not find streaming message in controls, keeping original");
        }
    }
    message_log()->info("[MSG] Created AI conversation: {}", r.assistant_id.value_or("None"));
    end_reply();
}

// The common end of finished, failed, cancelled and abandoned replies.
void MessageController::end_reply() {
    if (reply_ && reply_->renderer) {
        // A renderer replaced in the list goes once its bubble has left the screen; one that stays
        // keeps its bubble.
        MessageRenderer* renderer = reply_->renderer.data();
        if (app_.chat()->index_of(reply_->row_id) < 0) renderer->release();
    }
    // The reply goes and the busy flag falls before replyEnded is emitted, so a listener finds the
    // window ready for the next message.
    reply_.reset();
    app_.set_processing(false);
    // What the reply added (or a stopped run left) is in what the next request carries.
    app_.conversations().count_meter();
    Q_EMIT replyEnded();
}

// Only asks the run to end. The window stays busy until finish arrives or the grace period runs
// out, and a second press does nothing.
void MessageController::stop_generation() {
    if (!reply_ || !reply_->signal || reply_->stopped) return;
    reply_->stopped = true;
    if (reply_->side) reply_->side->cancel_requested = true;
    auto signal = reply_->signal;
    // Emitted on the agent loop, since a cancellation_signal is not thread-safe. Terminal is the
    // type a spawned coroutine reacts to by default.
    app_.agent_thread().post([signal]() { signal->emit(asio::cancellation_type::terminal); });
    app_._set_status(qstr(t("status.stopped")));
    message_log()->info("[MSG] User stopped generation");
    // The user can always send again: a run that does not end soon after the stop is left behind.
    const std::uint64_t generation = reply_->generation;
    QTimer::singleShot(stop_grace_, this, [this, generation]() { abandon_stopped_reply(generation); });
}

// Frees the window without the run's consent. The run may go on with its AgentSide, which it keeps
// alive itself, but its posts no longer find a matching reply.
void MessageController::abandon_stopped_reply(std::uint64_t generation) {
    if (!reply_ || reply_->generation != generation) return;
    message_log()->warn("[MSG] The stopped run did not end within {} ms; its later events are dropped",
                   static_cast<long long>(stop_grace_.count()));
    if (reply_->renderer) reply_->renderer->show_stopped();
    end_reply();
}

}  // namespace tovalin::gui
