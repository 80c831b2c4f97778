/*
 * Turns the conversation into the run's closing reply. stream_and_finalize runs the model call and
 * the sending of events as two coroutines joined by a ChunkQueue: the producer fills it from the
 * client's callback, and the consumer sanitises each delta and sends it on through EventOut. Once
 * the stream has ended, the collected text is cleaned as a whole, and an empty result leads to a
 * plain-text retry or a fixed text. The text message is closed first, then the answer and the
 * session description are stored, and RUN_FINISHED goes out last.
 */
#include "core/tovalin_r/phases/final_answer.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/tovalin_r/core/context/block_store.h"
#include "core/tovalin_r/core/context/context_manager.h"
#include "core/tovalin_r/core/context/session_context.h"
#include "core/tovalin_r/phases/cancellation.h"
#include "core/tovalin_r/phases/event_out.h"
#include "core/tovalin_r/phases/phase_log.h"
#include "core/tovalin_r/phases/run_state.h"
#include "middleware/llm/llm_client.h"
#include "middleware/llm/tool_call_cleaning.h"
#include "shared/chat/chat_manager.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The last resort when neither the stream nor the retry gave any text, so that the finished run
// still carries an answer.
const std::string_view EMPTY_REPLY_FALLBACK =
    "（模型未返回有效内容，请重试或换个方式提问。）\n(The model did not return a valid response. Please try again or rephrase.)";
// Taken without a retry when the model answered with tool calls, since no tool is executed at this
// stage.
const std::string_view TOOL_CALL_REPLY_FALLBACK = "这个问题需要访问文件系统或执行操作才能回答，请重新发送您的请求。";
const std::string_view PLAIN_TEXT_RETRY_INSTRUCTION =
    "Answer the user's question directly, using the conversation above and your own knowledge. Reply in plain "
    "text only: no tool calls, no function invocations, no XML tags and no control tokens. If you lack the "
    "information to answer, say so honestly and suggest what the user can do.";

namespace {

const auto& logger() {
    static const auto instance = get_logger("core.tovalin_r.phases.final_answer");
    return instance;
}

std::string trimmed(std::string_view text) { return std::string(utils::trim(text)); }

// The chunks of a stream handed from the client's sink (a plain callback) to the coroutine that emits
// them, so that each delta reaches the consumer while the model is still writing.
struct ChunkQueue {
    // The timer serves as a wake-up signal, not as a clock: with its expiry at the maximum it does
    // not fire by itself, and a wait on it ends when push or finish cancels it.
    explicit ChunkQueue(asio::any_io_executor executor) : ready(executor, std::chrono::steady_clock::time_point::max()) {}
    std::deque<llm::LLMStreamChunk> chunks;
    bool done = false;
    std::exception_ptr error;
    asio::steady_timer ready;

    // The chunk is stored before the cancel, so a woken consumer finds it. With nobody waiting the
    // cancel has no effect, which is fine because the consumer empties the queue before it waits.
    // There is no lock: push, finish and the consumer must not run at the same time on different
    // threads.
    void push(llm::LLMStreamChunk chunk) {
        chunks.push_back(std::move(chunk));
        ready.cancel();
    }
    // A null error means the stream ended normally. The error is kept here instead of thrown, so
    // the chunks that came before it are still delivered.
    void finish(std::exception_ptr e) {
        done = true;
        error = e;
        ready.cancel();
    }
};

// The instruction goes last, as a system message after the whole conversation, and is added to
// this function's own copy.
Json with_retry_instruction(Json messages) {
    messages.push_back(Json{{"role", "system"}, {"content", std::string(PLAIN_TEXT_RETRY_INSTRUCTION)}});
    return messages;
}

Json retry_kwargs() { return Json{{"max_tokens", 512}}; }

// Sanitises only a reply that looks like a tool call. The result may be empty, which the caller
// treats like a failed retry.
std::string retry_text(const llm::LLMResponse& reply) {
    std::string text = trimmed(reply.text());
    if (llm::looks_like_tool_call_text(text)) text = trimmed(llm::sanitize_content(text));
    return text;
}

void warn_retry_failed(const char* what) {
    log_at(logger(), spdlog::level::warn, "Finalize plain-text retry failed: {}", what);
}

// One more model call, without tools and with the plain-text instruction. An empty string means it
// gave nothing usable; a cancellation or an error that ends the run is passed on instead. The
// parameters are taken by value, so the coroutine owns them while it is suspended.
asio::awaitable<std::string> plain_text_retry(Json messages, std::shared_ptr<llm::LLMClient> llm) {
    try {
        Json request = with_retry_instruction(std::move(messages));
        Json kwargs = retry_kwargs();
        Json no_tools = nullptr;
        std::optional<std::string> no_system;
        llm::LLMResponse reply =
            co_await llm->async_chat(std::move(request), std::move(no_tools), std::move(no_system), std::move(kwargs));
        co_return retry_text(reply);
    } catch (const boost::system::system_error& e) {
        // system_error derives from std::exception, so this handler has to come first: in the
        // general one a cancellation would be logged as a failed retry and the run would go on.
        if (is_cancellation(e)) throw;
        warn_retry_failed(e.what());
    } catch (const std::exception& e) {
        if (ends_the_run(e)) throw;
        warn_retry_failed(e.what());
    }
    co_return std::string{};
}

// The final text made of what the stream delivered (step 4 of the reporter): the clean text without a
// leading "Final Answer:", else the raw text sanitised as a whole.
std::string final_text_of(const std::string& clean_text, const std::string& raw_text) {
    // Deltas were sanitised one at a time, so markup spread over several of them is seen whole
    // only here. For example " Final Answer: 42 " is trimmed and becomes "42". The raw text is
    // consulted only when the clean text is blank.
    std::string text = trimmed(clean_text);
    if (!text.empty()) {
        text = strip_final_answer_prefix(text);
        if (llm::looks_like_tool_call_text(text)) {
            log_at(logger(), spdlog::level::warn, "Final answer still carries tool-call markup; sanitising it whole");
            text = trimmed(llm::sanitize_content(text));
        }
        return text;
    }
    if (!trimmed(raw_text).empty()) {
        log_at(logger(), spdlog::level::warn, "Final answer was only markup; sanitising the raw text");
        return trimmed(llm::sanitize_content(strip_final_answer_prefix(trimmed(raw_text))));
    }
    return {};
}

std::string after_stream_error(const char* what, const std::string& final_text, const std::string& raw_text) {
    log_at(logger(), spdlog::level::err, "Final answer stream failed: {}", what);
    if (!final_text.empty()) return final_text;
    std::string raw = trimmed(raw_text);
    return raw.empty() ? std::string(EMPTY_REPLY_FALLBACK) : raw;
}

// A stream that broke after part of the answer was shown: the part is not the answer, and the run
// ends as failed (nothing stored as a reply) with the reason.
struct AnswerInterrupted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The answer names its run: what becomes of it on the way to the user is stored under that id.
void record_final_answer(ContextManager* ctx, const std::string& final_text, const std::string& run_id) {
    // Without a context manager there is nothing to record into. A failure to record is only
    // logged, because the user already has the answer and the run must still be finished.
    if (!ctx) return;
    try {
        ctx->append_block_event(make_event("assistant", {.text = final_text, .extra = Json{{"run_id", run_id}}}));
    } catch (const std::exception& e) {
        log_at(logger(), spdlog::level::warn, "Could not record the final answer in the block log: {}", e.what());
    }
}

}  // namespace

// Matches the exact spelling at the very start and removes it once: "Final Answer: \n42" becomes
// "42", while "final answer: 42" and text with leading blanks come back unchanged. Callers
// therefore trim first.
std::string strip_final_answer_prefix(std::string_view text) {
    constexpr std::string_view prefix = "Final Answer:";
    if (!text.starts_with(prefix)) return std::string(text);
    text.remove_prefix(prefix.size());
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r'))
        text.remove_prefix(1);
    return std::string(text);
}

// Leaves by exception in these cases: a cancellation, a sink that fails outside the try block, an
// error that ends the run or an oversized request before any text arrived, and AnswerInterrupted
// when the stream broke after visible text. On those paths RUN_FINISHED is not sent from here.
asio::awaitable<void> stream_and_finalize(Json messages, std::shared_ptr<llm::LLMClient> llm, RunEmitter emitter,
                                          RunEventSink sink, FinalAnswerOptions options) {
    EventOut out(std::move(sink));
    std::optional<Json> usage = options.step_usage;
    // The same id goes into the start, every delta and the end, which ties them together as one
    // message.
    const std::string message_id = emitter.new_message_id();
    out.push(emitter.step_finished(options.step, StepStatus::FINALIZE));
    out.push(emitter.text_message_start(message_id));
    co_await out.flush();

    // raw_text collects the deltas as received, clean_text the sanitised pieces that were sent to
    // the consumer. raw_text also tells the error handling below whether any text had arrived.
    std::string raw_text;
    std::string clean_text;
    std::string final_text;
    bool tool_calls_arrived = false;
    std::optional<std::string> interrupted;  // why the stream broke
    try {
        auto executor = co_await asio::this_coro::executor;
        ChunkQueue queue(executor);
        llm::StreamSink on_chunk = [&queue](llm::LLMStreamChunk chunk) { queue.push(std::move(chunk)); };
        // Catches everything, cancellation included, and hands it over through the queue. If it
        // threw, the && below would cancel the consumer while chunks could still be waiting.
        auto produce = [&]() -> asio::awaitable<void> {
            try {
                // A copy, because the conversation is needed again if the plain-text retry
                // follows.
                Json request = messages;
                Json tools = options.tools;
                std::optional<std::string> no_system;
                Json kwargs = Json::object();
                co_await llm->async_stream_chat(std::move(request), std::move(tools), std::move(no_system),
                                                std::move(kwargs), on_chunk);
                queue.finish(nullptr);
            } catch (...) {
                queue.finish(std::current_exception());
            }
        };
        auto consume = [&]() -> asio::awaitable<void> {
            auto token = asio::as_tuple(asio::use_awaitable);
            for (;;) {
                while (!queue.chunks.empty()) {
                    llm::LLMStreamChunk chunk = std::move(queue.chunks.front());
                    queue.chunks.pop_front();
                    // The latest non-empty usage replaces the earlier one, beginning with the
                    // step's own; nothing is added up.
                    if (chunk.usage && !chunk.usage->is_null() && !chunk.usage->empty()) usage = *chunk.usage;
                    if (chunk.delta_tool_call) tool_calls_arrived = true;
                    if (chunk.delta_content && !chunk.delta_content->empty()) {
                        raw_text += *chunk.delta_content;
                        std::string clean = llm::sanitize_content(*chunk.delta_content);
                        if (!clean.empty()) {
                            clean_text += clean;
                            out.push(emitter.text_delta(message_id, clean));
                            co_await out.flush();
                        }
                    }
                }
                // Checked only once the queue is empty, so a finished stream is still drained.
                // Nothing suspends between the last look at the queue and this test.
                if (queue.done) co_return;
                queue.ready.expires_at(std::chrono::steady_clock::time_point::max());
                co_await queue.ready.async_wait(token);
                // A push also ends the wait with operation_aborted; as_tuple returns that code
                // instead of throwing it. The coroutine's cancellation state is what tells a real
                // cancellation from an ordinary wake-up.
                auto state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none)
                    throw boost::system::system_error(asio::error::operation_aborted);
            }
        };
        auto both = produce() && consume();
        co_await std::move(both);
        // Both coroutines have ended and all chunks are delivered, so a stream error can now be
        // raised for the handlers below.
        if (queue.error) std::rethrow_exception(queue.error);

        // Text that accompanies tool calls is not taken as the answer. Clearing both strings
        // leaves the final text empty, which selects the tool-call fallback below rather than the
        // retry.
        if (tool_calls_arrived) {
            log_at(logger(), spdlog::level::warn, "Final answer arrived as tool calls; discarding its text");
            raw_text.clear();
            clean_text.clear();
        }
        final_text = final_text_of(clean_text, raw_text);
        if (final_text.empty() && tool_calls_arrived) {
            final_text = std::string(TOOL_CALL_REPLY_FALLBACK);
            out.push(emitter.text_delta(message_id, final_text));
            co_await out.flush();
        } else if (final_text.empty()) {
            final_text = co_await plain_text_retry(messages, llm);
            if (!final_text.empty()) {
                out.push(emitter.text_delta(message_id, final_text));
                co_await out.flush();
            }
        }
        if (final_text.empty()) {
            final_text = std::string(EMPTY_REPLY_FALLBACK);
            out.push(emitter.text_delta(message_id, final_text));
            co_await out.flush();
        }
    } catch (const boost::system::system_error& e) {
        // A cancelled run ends at once, without closing the message or storing anything.
        if (is_cancellation(e)) throw;
        interrupted = e.what();
    } catch (const std::exception& e) {
        // With nothing shown yet, a refused key, an unreachable server or a request the model's context
        // cannot hold is the run's answer (a fallback text would read as a reply).
        const bool too_long = dynamic_cast<const llm::LLMContextWindowError*>(&e) != nullptr;
        if ((ends_the_run(e) || too_long) && final_text.empty() && raw_text.empty()) throw;
        interrupted = e.what();
    }
    if (interrupted) {
        // With "The result is" received and then a broken stream, the message is closed and the
        // run fails. If an answer was already settled, or only blanks arrived, the run goes on to
        // finish normally.
        if (final_text.empty() && !trimmed(raw_text).empty()) {
            log_at(logger(), spdlog::level::err, "Final answer stream failed: {}", *interrupted);
            out.push(emitter.text_message_end(message_id));
            co_await out.flush();
            throw AnswerInterrupted("interrupted: " + *interrupted);
        }
        final_text = after_stream_error(interrupted->c_str(), final_text, raw_text);
    }

    out.push(emitter.text_message_end(message_id));
    co_await out.flush();
    // Both stores come before RUN_FINISHED, so a consumer that reacts to that event comes after
    // the attempts to write. Each logs its own failures and does not stop the event.
    record_final_answer(options.context_manager, final_text, emitter.run_id());
    persist_session_summary(options.session_ctx, options.state);
    out.push(emitter.run_finished(final_text, AgentFinishReason::FINAL_ANSWER, usage, options.context_tokens));
    co_await out.flush();
}

// Joins the parts with " | ", for example "base | Plan: 2/3 steps completed | Skills: pdf,
// search". Without a session the result is empty; without a state it is the bare summary, with no
// skills either.
std::string to_enriched_summary(const SessionContext* session_ctx, const AgentRunState* state) {
    if (!session_ctx) return {};
    std::string base = session_ctx->to_summary();
    if (!state) return base;
    std::vector<std::string> parts;
    if (state->task_plan) {
        std::size_t done = static_cast<std::size_t>(
            std::count(state->plan_step_statuses.begin(), state->plan_step_statuses.end(), PlanStepStatus::DONE));
        parts.push_back("Plan: " + std::to_string(done) + "/" + std::to_string(state->task_plan->steps.size()) +
                        " steps completed");
    }
    // The set drops repeated skills and sorts the names, so the eight that are kept are the first
    // in alphabetical order, not the latest used.
    std::set<std::string> skills;
    for (const auto& a : session_ctx->action_history)
        if (!a.skill_name.empty()) skills.insert(a.skill_name);
    if (!skills.empty()) {
        std::string joined;
        int n = 0;
        for (const auto& s : skills) {
            if (n++ == 8) break;
            joined += (joined.empty() ? "" : ", ") + s;
        }
        parts.push_back("Skills: " + joined);
    }
    std::string out = base;
    for (const auto& p : parts) out += (out.empty() ? "" : " | ") + p;
    return out;
}

// An empty description or an empty session id writes nothing, so a stored description is not
// overwritten with a blank one.
void persist_session_summary(const SessionContext* session_ctx, const AgentRunState* state) {
    if (!session_ctx) return;
    try {
        std::string description = to_enriched_summary(session_ctx, state);
        if (!description.empty() && !session_ctx->session_id.empty())
            chat::ChatManager::update_session(session_ctx->session_id, std::nullopt, description);
    } catch (const std::exception& e) {
        log_at(logger(), spdlog::level::warn, "Session summary persistence failed: {}", e.what());
    }
}

}  // namespace tovalin::agent
