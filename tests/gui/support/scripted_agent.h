/*
 * Plays the agent's side of a run from a prepared list of steps. A test builds the list with the
 * script builders, which make each event through one run emitter, and puts it into the agent
 * before the run starts. The reply coroutine then takes the steps in order: it waits as the step
 * asks, hands the event to the sink, and reports the step's skill steps through the callback
 * registered at that moment. Atomic counters and flags carry the outcome to the test and the
 * release signal back, so both sides may be on different threads.
 */
#pragma once
// A fake agent for the window's tests and pictures: it replays a scripted sequence of run events,
// optionally waiting before an event (on a cancellable timer of the agent loop) and reporting skill
// steps through the registered skill-step callback, as the skill loop would. It notes how the run
// ended, so tests can see that a stop or a RUN_ERROR really ended the producer.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/tovalin_r/core/protocol/adapter.h"
#include "core/tovalin_r/core/protocol/run_emitter.h"
#include "gui/modules/chat_agent.h"

namespace tovalin::test {

// The waits come in a fixed order: first for the release, then the delay, then the event is sent.
// A gated step with a delay therefore counts its delay from the release.
struct ScriptStep {
    ScriptStep(agent::Event e) : event(std::move(e)) {}  // NOLINT: scripts list bare events
    agent::Event event;
    std::chrono::milliseconds delay{0};            // waited before the event
    bool gated = false;                            // waits for release() before the event
    bool deaf = false;                             // the same, and a stop meanwhile goes unheard
    std::vector<gui::SkillStep> skill_steps_after;  // reported through the callback after the event
};

class ScriptedAgent : public gui::ChatAgent {
public:
    // Walked by reference during the run and not guarded by the mutex, so it must stay unchanged
    // from the start of a run to its end.
    std::vector<ScriptStep> script;
    std::optional<std::string> fail_before_start;  // thrown before any event

    enum class Ending { None, Completed, SinkThrew, Cancelled };
    // No run sets this back to None, so a test that uses one agent for several runs has to do so
    // itself between them.
    std::atomic<Ending> ending{Ending::None};
    std::atomic<int> events_sent{0};
    std::atomic<int> callback_sets{0};
    std::atomic<int> callback_clears{0};
    std::atomic<int> reloads{0};
    std::atomic<bool> has_callback{false};
    // Stays true once set: a single release opens every later gated or deaf step of the script
    // too.
    std::atomic<bool> released{false};

    // Lets a gated step go on.
    void release() { released = true; }

    boost::asio::awaitable<void> reply_stream(std::string session_id, std::string user_content, EventSink sink) override {
        (void)session_id;
        (void)user_content;
        // Leaves the coroutine outside the try block, so the ending stays None and no event is
        // counted.
        if (fail_before_start) throw std::runtime_error(*fail_before_start);
        auto executor = co_await boost::asio::this_coro::executor;
        try {
            for (const auto& step : script) {
                // By default an awaitable throws at its next co_await once it has been cancelled.
                // That is switched off here so the loop below outlives a stop, and it is not
                // switched on again for later steps.
                if (step.deaf) co_await boost::asio::this_coro::throw_if_cancelled(false);
                while (step.deaf && !released) {
                    boost::asio::steady_timer poll(executor, std::chrono::milliseconds(5));
                    // The empty slot keeps a stop from reaching this timer. With the coroutine's
                    // own slot the wait would be aborted and throw, and the step would no longer
                    // be deaf.
                    co_await poll.async_wait(
                        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
                }
                while (step.gated && !released) {
                    boost::asio::steady_timer poll(executor, std::chrono::milliseconds(5));
                    // Here the wait keeps the coroutine's own slot: a stop aborts the timer, the
                    // system_error reaches the outer handler, and the ending becomes Cancelled.
                    // For a step both deaf and gated this loop is passed at once, since the flag
                    // is already set.
                    co_await poll.async_wait(boost::asio::use_awaitable);
                }
                if (step.delay.count() > 0) {
                    boost::asio::steady_timer timer(executor, step.delay);
                    co_await timer.async_wait(boost::asio::use_awaitable);
                }
                // Tells apart how the sink ended the run. A system_error counts as a cancellation
                // whatever its code; any other exception means the sink itself refused the event.
                // Both are passed on, so the caller sees the failure as well.
                try {
                    // Called before awaited: g++ 12 may destroy a co_await operand's temporaries twice.
                    auto delivered = sink(step.event);
                    co_await std::move(delivered);
                } catch (const boost::system::system_error&) {
                    ending = Ending::Cancelled;
                    throw;
                } catch (...) {
                    ending = Ending::SinkThrew;
                    throw;
                }
                // Counted only after the sink has taken the event: if the third event throws, the
                // count stays at 2.
                ++events_sent;
                for (const auto& s : step.skill_steps_after) {
                    SkillStepCallback cb;
                    {
                        // The callback is copied under the lock and called after it is released.
                        // Holding the mutex across the co_await would block set_on_skill_step for
                        // as long as the report takes, and a callback cleared meanwhile stays
                        // alive through the copy.
                        std::lock_guard lock(mutex_);
                        cb = callback_;
                    }
                    if (cb) {
                        auto reported = cb(s);
                        co_await std::move(reported);
                    }
                }
            }
        } catch (const boost::system::system_error&) {
            // Reached by a stop during a wait or a system_error from the skill callback. An ending
            // already noted by the sink's handler is kept.
            if (ending == Ending::None) ending = Ending::Cancelled;
            throw;
        }
        // Only a script played to its last step gets here; an empty script does so at once.
        ending = Ending::Completed;
    }

    void set_on_skill_step(SkillStepCallback callback) override {
        std::lock_guard lock(mutex_);
        (callback ? callback_sets : callback_clears)++;
        // Has to be read before the move below, which leaves the parameter in an unspecified
        // state.
        has_callback = static_cast<bool>(callback);
        callback_ = std::move(callback);
    }

    void reload_llm_config() override { ++reloads; }

    // Set: the agent keeps its own context, whose next request carries this many tokens.
    std::atomic<std::int64_t> next_tokens{-1};
    std::atomic<int> counts_asked{0};
    // Zero already counts as keeping a context; only a negative number, as by default, means that
    // the agent keeps none.
    bool keeps_context() const override { return next_tokens.load() >= 0; }
    boost::asio::awaitable<std::optional<std::int64_t>> next_request_tokens(std::string session_id) override {
        (void)session_id;
        ++counts_asked;
        // Hands back the number as it stands, even -1, and not an empty optional, so
        // keeps_context() is what tells whether it means anything.
        co_return next_tokens.load();
    }

private:
    std::mutex mutex_;
    SkillStepCallback callback_;
};

// Event scripts of the run-event protocol's paths.
class Scripts {
public:
    // Every script of one object carries the same run id and session id; a test with several
    // sessions needs one object for each.
    explicit Scripts(std::string session_id = "s1")
        : emitter_("run-1", std::move(session_id), std::make_shared<agent::AGUIProtocolAdapter>()) {}

    const agent::RunEmitter& emit() const { return emitter_; }

    // All messages share the id "m", also when a script holds two of them, so they are told apart
    // by their start and end events. With no deltas the message is opened and closed empty.
    void text(std::vector<ScriptStep>& out, const std::vector<std::string>& deltas) const {
        out.push_back({emitter_.text_message_start("m")});
        for (const auto& d : deltas) out.push_back({emitter_.text_delta("m", d)});
        out.push_back({emitter_.text_message_end("m")});
    }

    std::vector<ScriptStep> direct(const std::string& answer = "Hello there", std::int64_t context_tokens = 1234) const {
        std::vector<ScriptStep> s;
        s.push_back({emitter_.run_started("hi")});
        s.push_back({emitter_.intent_recognized("direct", "hi")});
        s.push_back({emitter_.step_started(1, "direct_reply")});
        s.push_back({emitter_.step_finished(1, agent::StepStatus::FINALIZE)});
        // Cut in half by bytes: "Hello there" has 11, so the deltas are "Hello" and " there". Text
        // beyond ASCII may be cut inside a character here, which pieces_of avoids.
        text(s, {answer.substr(0, answer.size() / 2), answer.substr(answer.size() / 2)});
        s.push_back({emitter_.run_finished(answer, agent::AgentFinishReason::FINAL_ANSWER,
                                           agent::Json{{"total_tokens", 42}}, context_tokens)});
        return s;
    }

    // `text` cut into pieces of about `bytes` bytes, never inside a character, as a model streams it.
    static std::vector<std::string> pieces_of(const std::string& text, std::size_t bytes) {
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < text.size();) {
            // A cut that would fall before a UTF-8 continuation byte (10xxxxxx) moves on to the
            // next character's start. With bytes = 2, "né!" (four bytes) gives "né" and "!", the
            // first piece growing to three. The size must be at least 1, as with 0 the position
            // would not advance.
            std::size_t n = std::min(bytes, text.size() - at);
            while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80) ++n;
            pieces.push_back(text.substr(at, n));
            at += n;
        }
        return pieces;
    }

    // A direct answer streamed in `pieces`, `delay` before each; the run ends with `final_text`, which
    // may differ from the streamed text as an agent's trimmed answer does. The last step is the run's
    // end: a caller that gates it holds the answer streamed but unfinished.
    std::vector<ScriptStep> streamed_answer(const std::vector<std::string>& pieces, const std::string& final_text,
                                            std::chrono::milliseconds delay = std::chrono::milliseconds(0)) const {
        std::vector<ScriptStep> s;
        s.push_back({emitter_.run_started("q")});
        s.push_back({emitter_.intent_recognized("direct", "q")});
        s.push_back({emitter_.step_started(1, "direct_reply")});
        s.push_back({emitter_.step_finished(1, agent::StepStatus::FINALIZE)});
        s.push_back({emitter_.text_message_start("m")});
        for (const auto& piece : pieces) {
            ScriptStep step{emitter_.text_delta("m", piece)};
            step.delay = delay;
            s.push_back(std::move(step));
        }
        s.push_back({emitter_.text_message_end("m")});
        s.push_back({emitter_.run_finished(final_text, agent::AgentFinishReason::FINAL_ANSWER)});
        return s;
    }
    // The final text equals the joined pieces here, so the end of the run changes nothing in the
    // answer.
    std::vector<ScriptStep> streamed_answer(const std::string& answer, std::size_t piece_bytes) const {
        return streamed_answer(pieces_of(answer, piece_bytes), answer);
    }

    std::vector<ScriptStep> confirm(const std::string& question = "Which file do you mean?") const {
        std::vector<ScriptStep> s;
        s.push_back({emitter_.run_started("convert it")});
        s.push_back({emitter_.intent_recognized("confirm", "convert it")});
        s.push_back({emitter_.step_started(1, "confirm_question")});
        // The question is streamed while the step is still open, unlike the direct answer, whose
        // text follows the end of its step.
        text(s, {question});
        s.push_back({emitter_.step_finished(1, agent::StepStatus::DONE)});
        s.push_back({emitter_.run_finished(question, agent::AgentFinishReason::FINAL_ANSWER, std::nullopt, 900)});
        return s;
    }

    // One plan step: a skill call, then "Final Answer:" text, reflection "continue", the final answer.
    std::vector<ScriptStep> agentic(const std::string& skill = "pdf") const {
        std::vector<ScriptStep> s;
        const agent::Json args = {{"skill_name", skill}, {"request", "把 报告.md 转成 PDF"}};
        s.push_back({emitter_.run_started("make a pdf")});
        s.push_back({emitter_.intent_recognized("agentic", "make a pdf")});
        s.push_back({emitter_.plan_generated("PDF", agent::Json::array({agent::plan_step_map(
                                                         1, "convert", "a pdf", skill, "convert", {})}))});
        s.push_back({emitter_.step_started(1, "step_1_iter_1")});
        ScriptStep start{emitter_.tool_call_start(1, "c1", skill, args)};
        // Reported after the call's start event and before its result, so they arrive while the
        // call is still open.
        start.skill_steps_after = {{1, "read_file", "success", "strong", "读取了报告"},
                                   {2, "python_repl", "success", "medium", "wrote report.pdf"}};
        s.push_back(start);
        s.push_back({emitter_.tool_call_result(
            1, "c1", skill,
            R"({"ok": true, "skill_name": "pdf", "output": {"final_response": "report.pdf written", "execution_summary": {"turn_count": 2}}})")});
        s.push_back({emitter_.step_finished(1, agent::StepStatus::CONTINUE)});
        s.push_back({emitter_.step_started(2, "step_1_iter_2")});
        text(s, {"The PDF is ", "ready."});
        s.push_back({emitter_.step_finished(2, agent::StepStatus::DONE)});
        s.push_back({emitter_.reflection_result("continue", "done", 1)});
        // Step 2 is finished twice: as DONE before the reflection and as FINALIZE after it, ahead
        // of the final answer.
        s.push_back({emitter_.step_finished(2, agent::StepStatus::FINALIZE)});
        text(s, {"Your report is at report.pdf."});
        s.push_back({emitter_.run_finished("Your report is at report.pdf.", agent::AgentFinishReason::FINAL_ANSWER,
                                           agent::Json{{"total_tokens", 777}}, 5000)});
        return s;
    }

    std::vector<ScriptStep> run_error(const std::string& message = "boom") const {
        std::vector<ScriptStep> s;
        s.push_back({emitter_.run_started("x")});
        s.push_back({emitter_.intent_recognized("agentic", "x")});
        s.push_back({emitter_.step_started(1, "step_1_iter_1")});
        text(s, {"partial"});
        // The error is the seventh of eight events. A sink that throws on it leaves events_sent at
        // 6 and the ending SinkThrew; one that accepts it also gets the closing event, with
        // "Error: boom" for the default message.
        s.push_back({emitter_.run_error(message)});
        s.push_back({emitter_.run_finished("Error: " + message, agent::AgentFinishReason::ERROR, std::nullopt, 10)});
        return s;
    }

    std::vector<ScriptStep> iteration_cap() const {
        std::vector<ScriptStep> s;
        s.push_back({emitter_.run_started("loop")});
        s.push_back({emitter_.intent_recognized("agentic", "loop")});
        s.push_back({emitter_.step_started(1, "step_1_iter_1")});
        s.push_back({emitter_.tool_call_start(1, "t1", "search_skill", agent::Json{{"query", "x"}})});
        s.push_back({emitter_.tool_call_result(1, "t1", "search_skill", "Error: nothing found")});
        s.push_back({emitter_.step_finished(1, agent::StepStatus::CONTINUE)});
        // No text message comes before this, so the closing event is the only one that brings a
        // reply text.
        s.push_back({emitter_.run_finished("Processing has ended but no final reply was generated.",
                                           agent::AgentFinishReason::MAX_ITERATIONS)});
        return s;
    }

private:
    agent::RunEmitter emitter_;
};

}  // namespace tovalin::test
