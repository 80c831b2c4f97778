#pragma once
// Carries one user message from the input box to a finished reply: stores it, echoes it, runs the
// agent's reply on the "agent" loop as one cancellable task, and shows each run event as it arrives.
//
// Threads: the reply runs on the agent loop. There each event first goes through the event pipeline
// (whose persistence sink stores the answer), then is handed to the GUI thread by a queued call with
// this controller as context object, where the renderer, the status line and the token meter follow
// it. A RUN_ERROR ends the stream on the agent side at once, and stop cancels the task there: the
// agent's model call, any skill run and its child processes end with it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>

#include <nlohmann/json.hpp>

#include "core/tovalin_r/core/protocol/pipeline.h"
#include "gui/modules/chat_agent.h"

namespace boost::asio {
class cancellation_signal;
}

namespace tovalin::gui {

class MessageRenderer;
class TovalinRGUIImproved;

// The width of a finished assistant message in a window W wide (1200 when unknown).
int finished_message_width(int page_width);
// The user bubble's maximum width: W - 400, or 700 when the width is unknown; never negative.
int user_message_width(int page_width);

class MessageController : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<double()>;  // seconds, for the renderer's throttle
    MessageController(TovalinRGUIImproved& app, QObject* parent = nullptr);
    ~MessageController() override;

    void send_current_message();
    void process_message(const std::string& text, const std::string& user_conv_id);
    void stop_generation();

    bool reply_running() const { return reply_ != nullptr; }
    MessageRenderer* renderer() const;
    void set_renderer_clock(Clock clock) { renderer_clock_ = std::move(clock); }
    // How long a stopped run may take to end before the window stops waiting for it.
    void set_stop_grace(std::chrono::milliseconds grace) { stop_grace_ = grace; }

    // How a reply ended, as the agent loop reports it.
    enum class Outcome { Finished, Failed, Cancelled };

    // Called on the GUI thread by the queued calls of the reply's agent side.
    void handle_event(std::uint64_t generation, const nlohmann::ordered_json& event);
    void handle_persisted(std::uint64_t generation, const nlohmann::ordered_json& record, bool created,
                          const std::string& session_id);
    void deliver_skill_step(std::uint64_t generation, SkillStep step);
    void finish(std::uint64_t generation, Outcome outcome, const std::string& error);

Q_SIGNALS:
    // The reply ended and the window is idle again.
    void replyEnded();

private:
    struct Reply;
    void fail(const std::string& error);
    void end_reply();
    void abandon_stopped_reply(std::uint64_t generation);

    TovalinRGUIImproved& app_;
    std::unique_ptr<Reply> reply_;
    std::uint64_t generation_ = 0;
    Clock renderer_clock_;
    std::chrono::milliseconds stop_grace_{2000};
};

}  // namespace tovalin::gui
