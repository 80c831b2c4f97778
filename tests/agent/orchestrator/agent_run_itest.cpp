// Whole runs of the agent: the event sequences of a direct answer, a clarifying question, a planned
// run through a skill, the early endings, an error after the run started and a cancelled run.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "agent_run_helper.h"
#include "core/tovalin_r/phases/final_answer.h"
#include "shared/chat/chat_manager.h"
#include "support/run_async.h"
#include "utils/text.h"

namespace asio = boost::asio;
using namespace tovalin::agent;
using namespace tovalin::agent::test;
using Types = std::vector<std::string>;

// The direct path: the intent reply leads straight to the final stream, with no plan and no
// reflection, so two queued replies are enough.
TEST_F(AgentRunTest, DirectReplyStreamsTheAnswerAndStoresTheSessionDescription) {
    auto session = tovalin::chat::ChatManager::create_session("t").id;
    auto agent = make_agent();
    intent("direct", "say hello");
    final_stream({"Hel", "lo ", "world"});

    auto events = run(*agent, session, "hello there");

    // Each of the three streamed pieces becomes one TEXT_MESSAGE_CONTENT. The step is finished
    // before the text begins, with status finalize.
    EXPECT_EQ(types(events), (Types{"RUN_STARTED", "INTENT_RECOGNIZED", "STEP_STARTED", "STEP_FINISHED",
                                    "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_CONTENT",
                                    "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "RUN_FINISHED"}));
    EXPECT_EQ(events[0]["inputText"], "hello there");
    EXPECT_EQ(events[1]["mode"], "direct");
    EXPECT_EQ(events[2]["name"], "direct_reply");
    EXPECT_EQ(events[3]["status"], "finalize");
    const auto& finished = events.back();
    EXPECT_EQ(finished["outputText"], "Hello world");
    EXPECT_EQ(finished["reason"], "final_answer_generated");
    // 7 + 3 from the usage chunk that final_stream() appends.
    EXPECT_EQ(finished["usage"]["total_tokens"], 10);
    EXPECT_TRUE(finished.contains("contextTokens"));
    for (const auto& e : events) EXPECT_EQ(e["runId"], events[0]["runId"]);

    auto stored = tovalin::chat::ChatManager::get_session(session);
    ASSERT_TRUE(stored);
    // The description stored in the database must equal the summary of the context the agent holds
    // in memory for this session.
    EXPECT_EQ(stored->description.value_or(""), agent->find_session(session)->session_ctx->to_summary());
    // The answer is in the block log, so the next turn's prompt carries it.
    auto block = agent->context_manager()->active_block();
    ASSERT_NE(block, nullptr);
    EXPECT_NE(tovalin::test::read_file(block->events_path()).find("Hello world"), std::string::npos);
}

// Mode confirm ends the run after the intent reply: the question comes from that reply, or from a
// fixed text, and no model call is made to phrase it.
TEST_F(AgentRunTest, ConfirmAsksTheQuestionWithoutAnotherModelCall) {
    struct Case {
        Json intent;
        std::string question;
    };
    // The three cases walk down the fallback: clarification_question, then ambiguity, then the
    // built-in sentence when the reply has neither.
    const Case cases[] = {
        {Json{{"mode", "confirm"}, {"task", "t"}, {"clarification_question", "Which file?"}}, "Which file?"},
        {Json{{"mode", "confirm"}, {"task", "t"}, {"ambiguity", "Two files match."}}, "Two files match."},
        {Json{{"mode", "confirm"}, {"task", "t"}}, "Could you please clarify?"},
    };
    auto agent = make_agent();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        // The server keeps counting through the loop, so each case compares with its own starting
        // value.
        const auto before = server.http().request_count();
        server.reply_text(c.intent.dump());
        auto events = run(*agent, "s1", "fix it");
        EXPECT_EQ(server.http().request_count(), before + 1);
        EXPECT_EQ(types(events), (Types{"RUN_STARTED", "INTENT_RECOGNIZED", "STEP_STARTED", "TEXT_MESSAGE_START",
                                        "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "STEP_FINISHED", "RUN_FINISHED"}));
        EXPECT_EQ(events[2]["name"], "confirm_question");
        EXPECT_EQ(events[4]["delta"], c.question);
        EXPECT_EQ(events[6]["status"], "done");
        EXPECT_EQ(events.back()["outputText"], c.question);
        EXPECT_TRUE(events.back()["usage"].is_null());
    }
}

// One plan step takes two iterations: the first calls the skill, the second gives the step's
// answer. Reflection follows, then the streamed reply to the user.
TEST_F(AgentRunTest, OneStepPlanRunsTheSkillThenAnswers) {
    auto session = tovalin::chat::ChatManager::create_session("t").id;
    gateway->add_skill("pdf");
    gateway->responses.push_back(ok_response("Extracted 3 pages", "page text"));
    auto agent = make_agent();
    intent("agentic", "summarise the pdf");
    plan({step(1, "Extract the text", "pdf")});
    server.reply(tool_reply({execute_call("c1", "pdf", "extract")}));
    server.reply(tool_reply({}, "Final Answer: The pdf has 3 pages."));
    reflection("continue");
    final_stream({"It has ", "3 pages."});

    auto events = run(*agent, session, "summarise the pdf please");

    // Index map for the checks below: 2 plan, 3 to 6 the first iteration, 7 to 11 the second, 12
    // reflection, 13 the closing STEP_FINISHED. That last one repeats iteration 2, first finished
    // at index 11 with status done, now with finalize.
    EXPECT_EQ(types(events),
              (Types{"RUN_STARTED", "INTENT_RECOGNIZED", "PLAN_GENERATED", "STEP_STARTED", "TOOL_CALL_START",
                     "TOOL_CALL_RESULT", "STEP_FINISHED", "STEP_STARTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                     "TEXT_MESSAGE_END", "STEP_FINISHED", "REFLECTION_RESULT", "STEP_FINISHED", "TEXT_MESSAGE_START",
                     "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "RUN_FINISHED"}));
    // The key is absent from a first plan; a replanned one carries replan = true.
    EXPECT_FALSE(events[2].contains("replan"));
    EXPECT_EQ(events[2]["steps"][0]["skill_name"], "pdf");
    // The name joins the plan's step id and a counter of its iterations, so step_1_iter_2 is the
    // same step asked again.
    EXPECT_EQ(events[3]["name"], "step_1_iter_1");
    EXPECT_EQ(events[4]["toolName"], "pdf");
    EXPECT_EQ(events[4]["arguments"]["request"], "extract");
    EXPECT_EQ(events[5]["toolName"], "pdf");
    auto result = tovalin::utils::json_parse_or_throw(events[5]["result"].get<std::string>());
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(events[6]["status"], "continue");
    EXPECT_EQ(events[7]["name"], "step_1_iter_2");
    // The "Final Answer: " prefix marks the end of the step and is stripped from the text sent on.
    EXPECT_EQ(events[9]["delta"], "The pdf has 3 pages.");
    EXPECT_EQ(events[11]["status"], "done");
    EXPECT_EQ(events[12]["decision"], "continue");
    // `step` counts the run's iterations and not the plan's steps: the plan has one step, yet the
    // value is 2.
    EXPECT_EQ(events[13]["step"], 2);
    EXPECT_EQ(events[13]["status"], "finalize");
    EXPECT_EQ(events.back()["outputText"], "It has 3 pages.");

    ASSERT_EQ(gateway->executed.size(), 1u);
    EXPECT_EQ(gateway->executed[0].first, "pdf");
    EXPECT_EQ(gateway->executed[0].second, (Json{{"request", "extract"}}));

    // The tool transcript is stored in the session; the model saw its calls answered in the same order.
    auto records = tovalin::chat::ChatManager::list_conversations(session, 100, false);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].title, "tool_call: pdf");
    EXPECT_EQ(records[1].title, "result: pdf");
    auto bodies = server.bodies();
    // Intent, plan, two step calls, reflection and final answer make six, so index 3 is the step's
    // second call, the first whose prompt can hold the tool result.
    ASSERT_EQ(bodies.size(), 6u);
    const auto& second_step = bodies[3]["messages"];
    bool saw_call = false, saw_result = false;
    // saw_result can turn true just after saw_call, so a tool message that comes before the
    // assistant's call would fail the test. The id must be the c1 that the model gave.
    for (const auto& m : second_step) {
        if (m.value("role", std::string()) == "assistant" && m.contains("tool_calls")) saw_call = true;
        if (m.value("role", std::string()) == "tool" && saw_call) saw_result = m.value("tool_call_id", std::string()) == "c1";
    }
    EXPECT_TRUE(saw_call && saw_result);

    // The runtime state took the run's outcome.
    auto& runtime = agent->context_manager()->runtime_state();
    EXPECT_EQ(runtime.current_status, "awaiting_user");
    EXPECT_EQ(runtime.plan_version, 1);
}

// However much the installed skills describe themselves (one with a 952 KB description from before
// the limits, a hundred created ones at the limit), every request of a planned turn carries a bounded
// skill list that still names each skill.
TEST_F(AgentRunTest, APlannedTurnCarriesABoundedSkillListWhateverIsInstalled) {
    auto session = tovalin::chat::ChatManager::create_session("t").id;
    gateway->add_skill("giant", std::string(975'000, 'g'));
    // The raw descriptions come to 975,000 + 100 * 1,024 = 1,077,400 characters, while the
    // planning request has to stay below 40,000.
    for (int i = 0; i < 100; ++i) gateway->add_skill("created_" + std::to_string(i), std::string(1024, 'c'));
    gateway->responses.push_back(ok_response("done", "done"));
    auto agent = make_agent();
    intent("agentic", "do the task");
    plan({step(1, "Do it", "created_7")});
    server.reply(tool_reply({execute_call("c1", "created_7", "do it")}));
    server.reply(tool_reply({}, "Final Answer: done."));
    reflection("continue");
    final_stream({"Done."});

    auto events = run(*agent, session, "do the task");
    EXPECT_EQ(last(events, "PLAN_GENERATED")["steps"][0]["skill_name"], "created_7");
    const auto bodies = server.bodies();
    ASSERT_GE(bodies.size(), 3u);
    const std::string planning = bodies[1].dump();
    EXPECT_NE(planning.find("- **giant**"), std::string::npos);
    // The closing asterisks matter: without them created_1 would also be found in created_10.
    for (int i = 0; i < 100; ++i) EXPECT_NE(planning.find("- **created_" + std::to_string(i) + "**"), std::string::npos) << i;
    // The catalogue's bound, the prompt's own text and JSON's escapes.
    EXPECT_LT(planning.size(), 40'000u);
    for (const auto& body : bodies) EXPECT_LT(body.dump().size(), 60'000u);
}

// The session's block log and runtime state are written off the run's loop; when the run has ended
// they are on disk, and a reader of the files (the next process) finds what the agent holds in memory.
TEST_F(AgentRunTest, WhatARunWroteIsOnDiskWhenItEnds) {
    auto session = tovalin::chat::ChatManager::create_session("t").id;
    gateway->add_skill("pdf");
    gateway->responses.push_back(ok_response("Extracted", std::string(6000, 'p')));  // folded into an artifact
    auto agent = make_agent();
    intent("agentic", "summarise the pdf");
    plan({step(1, "Extract the text", "pdf")});
    server.reply(tool_reply({execute_call("c1", "pdf", "extract")}));
    server.reply(tool_reply({}, "Final Answer: The pdf has 3 pages."));
    reflection("continue");
    final_stream({"It has 3 pages."});

    // No delay or flush follows, so the files checked below must be complete when run() returns.
    run(*agent, session, "summarise the pdf please");

    auto ctx = agent->context_manager();
    const Block* block = ctx->active_block();
    ASSERT_NE(block, nullptr);
    const auto session_dir = ctx->block_manager().blocks_dir().parent_path();
    BlockManager reader(session, session_dir);  // no writer: straight from the files
    ASSERT_NE(reader.active_block(), nullptr);
    EXPECT_EQ(reader.active_block()->load_events(), block->load_events());
    EXPECT_EQ(block->meta.artifact_count, 1);
    EXPECT_TRUE(std::filesystem::exists(reader.active_block()->block_dir() / "artifacts" / "artifact_0001.md"));
    const auto stored = tovalin::utils::json_parse(tovalin::test::read_file(session_dir / "runtime_state.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, ctx->runtime_state().to_json());
}

TEST_F(AgentRunTest, AnErrorInTheStepLoopEndsWithRunErrorThenRunFinished) {
    auto agent = make_agent();
    intent("agentic");
    plan({step(1, "do")});
    // Queued third, after intent and plan, so the error meets the first step call.
    server.reply_error(400, "bad things in the request", "invalid_request_error");

    auto events = run(*agent, "s1", "go");

    // STEP_STARTED stays without a STEP_FINISHED, but RUN_FINISHED still closes the run after
    // RUN_ERROR.
    EXPECT_EQ(types(events), (Types{"RUN_STARTED", "INTENT_RECOGNIZED", "PLAN_GENERATED", "STEP_STARTED",
                                    "RUN_ERROR", "RUN_FINISHED"}));
    const std::string message = events[4]["message"].get<std::string>();
    EXPECT_NE(message.find("bad things"), std::string::npos);
    EXPECT_EQ(events[5]["outputText"], "Error: " + message);
    EXPECT_EQ(events[5]["reason"], "error");
    EXPECT_TRUE(events[5].contains("contextTokens"));
    EXPECT_FALSE(agent->running());
}

// The failure is provoked in the gateway factory, which runs when the agent initialises itself on
// its first message. It has to surface as an exception to the caller, not as a RUN_ERROR event.
TEST_F(AgentRunTest, HistoryLoadFailureRaisesBeforeAnyEvent) {
    TovalinRAgentOptions options;
    options.llm = llm;
    options.gateway_factory = []() -> asio::awaitable<std::shared_ptr<SkillGatewayPort>> {
        throw std::runtime_error("no gateway today");
        // Unreachable, but it makes the lambda a coroutine: the exception is then raised when the
        // agent awaits the result, not when it calls the factory.
        co_return nullptr;
    };
    options.context_options.context_dir = home() / "context";
    options.probe.search_path = "";
    TovalinRAgent agent(std::move(options));
    std::vector<Event> events;
    // A sink of the test's own, because run() would drop its events together with the exception.
    RunEventSink sink = [&events](Event e) -> asio::awaitable<void> {
        events.push_back(std::move(e));
        co_return;
    };
    EXPECT_THROW(tovalin::test::run_async(agent.reply_stream("s1", "hi", sink)), std::runtime_error);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(agent.initialized());
    EXPECT_FALSE(agent.running());
    EXPECT_EQ(server.http().request_count(), 0u);
}

// Starts the second run from inside the first one's sink, a point at which the first is certain to
// be unfinished, so no timing is involved.
TEST_F(AgentRunTest, ASecondRunOnABusyAgentRaisesBeforeRunStarted) {
    auto agent = make_agent();
    // Replies for a single run. Were the second run let through to the model, it would take a
    // reply that the first one needs.
    intent("direct");
    final_stream({"one"});
    asio::io_context io;
    std::vector<Event> first, second;
    std::exception_ptr second_error;
    RunEventSink first_sink = [&](Event e) -> asio::awaitable<void> {
        const bool started = e["type"] == "RUN_STARTED";
        first.push_back(std::move(e));
        if (started) {
            // The first run is under way: a second one on the same agent must be refused at once.
            RunEventSink second_sink = [&second](Event e2) -> asio::awaitable<void> {
                second.push_back(std::move(e2));
                co_return;
            };
            try {
                // The first run waits here until the second has returned or thrown, as its sink
                // hasn't completed.
                co_await agent->reply_stream("s2", "again", second_sink);
            } catch (...) {
                // Kept rather than let out of the sink, where it would break into the first run.
                second_error = std::current_exception();
            }
        }
    };
    auto done = asio::co_spawn(io, agent->reply_stream("s1", "hi", first_sink), asio::use_future);
    io.run();
    done.get();
    EXPECT_TRUE(second_error);
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(first.back()["type"], "RUN_FINISHED");
    EXPECT_EQ(first.back()["outputText"], "one");
}

// Cancels while a skill is waiting and checks three things: the skill sees the cancellation, the
// caller gets an error and no later event, and the agent accepts the next message.
TEST_F(AgentRunTest, CancellingMidToolEndsTheRunAtOnceWithNothingLeftRunning) {
    gateway->add_skill("slow");
    bool skill_ended = false;
    // Stands for a skill that doesn't end on its own within the test. Cancellation makes
    // async_wait throw, the catch notes it, and the rethrow passes it on up the chain of
    // coroutines.
    gateway->hook = [&skill_ended](std::string, Json) -> asio::awaitable<tovalin::skill::SkillExecutionResponse> {
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        try {
            co_await forever.async_wait(asio::use_awaitable);
        } catch (...) {
            skill_ended = true;
            // Without the rethrow the hook would fall through to ok_response("never") and look
            // like a finished skill.
            throw;
        }
        co_return ok_response("never");
    };
    auto agent = make_agent();
    intent("agentic");
    plan({step(1, "wait", "slow")});
    server.reply(tool_reply({execute_call("c1", "slow")}));

    asio::io_context io;
    asio::cancellation_signal stop;
    std::vector<Event> events;
    RunEventSink sink = [&](Event e) -> asio::awaitable<void> {
        // Posted and not emitted on the spot: the sink runs inside the very coroutine that is to
        // be cancelled. The handler gets its turn once the run has moved on and suspended.
        if (e["type"] == "TOOL_CALL_START") asio::post(io, [&stop] { stop.emit(asio::cancellation_type::terminal); });
        events.push_back(std::move(e));
        co_return;
    };
    // co_spawn passes the slot's signal down to the awaited operation, here the timer. By default
    // it lets terminal cancellation through, so the type emitted above matters.
    auto done = asio::co_spawn(io, agent->reply_stream("s1", "wait for it", sink),
                               asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    io.run();  // returns only when nothing is left on the loop
    // The cancelled wait surfaces as system_error through the future; there is no RUN_ERROR or
    // RUN_FINISHED, since TOOL_CALL_START remains the last event.
    EXPECT_THROW(done.get(), boost::system::system_error);
    EXPECT_TRUE(skill_ended);
    EXPECT_EQ(events.back()["type"], "TOOL_CALL_START");
    EXPECT_FALSE(agent->running());

    // The session is usable again: the next message runs normally.
    intent("direct");
    final_stream({"fine"});
    auto next = run(*agent, "s1", "hello");
    EXPECT_EQ(next.back()["outputText"], "fine");
}

// Replies in order: intent, plan, step 1, reflection asking for a replan, new plan, step 7,
// reflection, final stream. "second part" from the first plan isn't run.
TEST_F(AgentRunTest, AReplanReplacesThePlanAndFinishesTheLastIterationAgain) {
    auto agent = make_agent();
    intent("agentic");
    plan({step(1, "first try"), step(2, "second part")});
    server.reply(tool_reply({}, "Final Answer: tried"));
    reflection("replan", "the skill could not read it");
    plan({step(7, "another way")}, "the goal");
    server.reply(tool_reply({}, "Final Answer: worked"));
    reflection("continue");
    final_stream({"all done"});

    auto events = run(*agent, "s1", "do the thing");

    // Iteration 1 finishes twice, at index 7 after its answer and at index 10 after the new plan;
    // the second time its status is continue because the run goes on.
    EXPECT_EQ(types(events),
              (Types{"RUN_STARTED", "INTENT_RECOGNIZED", "PLAN_GENERATED", "STEP_STARTED", "TEXT_MESSAGE_START",
                     "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "STEP_FINISHED", "REFLECTION_RESULT", "PLAN_GENERATED",
                     "STEP_FINISHED", "STEP_STARTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END",
                     "STEP_FINISHED", "REFLECTION_RESULT", "STEP_FINISHED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                     "TEXT_MESSAGE_END", "RUN_FINISHED"}));
    EXPECT_EQ(events[9]["replan"], true);
    EXPECT_EQ(events[9]["steps"][0]["step_id"], 7);  // a replanned plan keeps the model's ids
    EXPECT_EQ(events[10]["step"], 1);
    EXPECT_EQ(events[10]["status"], "continue");
    EXPECT_EQ(events[11]["step"], 2);
    // The run's iteration count goes on to 2, while the per-step counter starts again at 1 for
    // step 7.
    EXPECT_EQ(events[11]["name"], "step_7_iter_1");
    EXPECT_EQ(events.back()["outputText"], "all done");

    // The replan prompt names what was tried; the next step call carries the skill-check hint.
    auto bodies = server.bodies();
    const std::string replan_prompt = bodies[4]["messages"].back()["content"].get<std::string>();
    EXPECT_NE(replan_prompt.find("- Step 1: first try [FAILED]"), std::string::npos);
    EXPECT_NE(replan_prompt.find("Reason for replan: the skill could not read it"), std::string::npos);
    EXPECT_NE(bodies[5]["messages"].dump().find("[Skill Check] the skill could not read it"), std::string::npos);
}

// ask_user wins over its neighbour even though the skill call stands first in the list: no
// TOOL_CALL_START appears and the gateway records nothing.
TEST_F(AgentRunTest, AnAskUserCallEndsTheRunWithoutRunningTheOtherCalls) {
    gateway->add_skill("pdf");
    auto agent = make_agent();
    intent("agentic");
    plan({step(1, "read", "pdf")});
    server.reply(tool_reply({execute_call("c1", "pdf"), call("c2", "ask_user", Json{{"question", "Which pdf?"}})}));

    auto events = run(*agent, "s1", "read my pdf");

    EXPECT_EQ(types(events), (Types{"RUN_STARTED", "INTENT_RECOGNIZED", "PLAN_GENERATED", "STEP_STARTED",
                                    "USER_INPUT_REQUESTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                                    "TEXT_MESSAGE_END", "RUN_FINISHED"}));
    EXPECT_EQ(events[4]["question"], "Which pdf?");
    EXPECT_EQ(events.back()["outputText"], "Which pdf?");
    EXPECT_EQ(events.back()["reason"], "final_answer_generated");
    EXPECT_TRUE(gateway->executed.empty());
}

TEST_F(AgentRunTest, AReflectionAskingTheUserEndsTheRunWithTheQuestion) {
    auto agent = make_agent();
    intent("agentic");
    plan({step(1, "look")});
    server.reply(tool_reply({}, "Final Answer: looked"));
    server.reply_text(Json{{"decision", "ask_user"}, {"reason", "unclear"}, {"ask_user_question", "Which year?"}}.dump());

    auto events = run(*agent, "s1", "report");

    auto t = types(events);
    ASSERT_GE(t.size(), 5u);
    EXPECT_EQ((Types(t.end() - 5, t.end())), (Types{"USER_INPUT_REQUESTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                                                    "TEXT_MESSAGE_END", "RUN_FINISHED"}));
    EXPECT_EQ(events[events.size() - 5]["question"], "Which year?");
    EXPECT_EQ(events.back()["outputText"], "Which year?");
    EXPECT_EQ(server.http().request_count(), 4u);  // no further step call
}

// No reflection or final reply is queued: the run has to stop by itself after the fifth failure,
// and its closing text must contain the last summary, "broke 5".
TEST_F(AgentRunTest, FiveFailedSkillRunsInARowEndTheRun) {
    gateway->add_skill("flaky");
    for (int i = 1; i <= 5; ++i) gateway->responses.push_back(failed_response("broke " + std::to_string(i)));
    auto agent = make_agent();
    intent("agentic");
    plan({step(1, "try", "flaky")});
    for (int i = 1; i <= 5; ++i) server.reply(tool_reply({execute_call("c" + std::to_string(i), "flaky", "attempt " + std::to_string(i))}));

    auto events = run(*agent, "s1", "go");

    const auto& finished = events.back();
    EXPECT_EQ(finished["type"], "RUN_FINISHED");
    EXPECT_EQ(finished["reason"], "execute_skill_failed_too_many");
    EXPECT_NE(finished["outputText"].get<std::string>().find("broke 5"), std::string::npos);
    EXPECT_EQ(finished["usage"]["total_tokens"], 15);
    EXPECT_EQ(last(events, "STEP_FINISHED")["status"], "finalize");
    EXPECT_EQ(last(events, "STEP_FINISHED")["step"], 5);
    EXPECT_EQ(last(events, "TEXT_MESSAGE_CONTENT")["delta"], finished["outputText"]);
    EXPECT_EQ(gateway->executed.size(), 5u);
}

// Four failures, a success, four failures: eight in all but no five in a row. Without the reset
// the sixth execution would be the fifth failure and end the run with
// execute_skill_failed_too_many.
TEST_F(AgentRunTest, ASuccessBetweenFailuresResetsTheCount) {
    gateway->add_skill("flaky");
    // The gateway answers from one queue in order, so these nine responses line up with calls a1
    // to a5 and b1 to b4.
    for (int i = 1; i <= 4; ++i) gateway->responses.push_back(failed_response("broke"));
    gateway->responses.push_back(ok_response("fine"));
    for (int i = 1; i <= 4; ++i) gateway->responses.push_back(failed_response("broke again"));
    auto agent = make_agent();
    intent("agentic");
    plan({step(1, "try", "flaky"), step(2, "again", "flaky")});
    for (int i = 1; i <= 5; ++i) server.reply(tool_reply({execute_call("a" + std::to_string(i), "flaky", std::to_string(i))}));
    reflection("continue");
    for (int i = 1; i <= 4; ++i) server.reply(tool_reply({execute_call("b" + std::to_string(i), "flaky", std::to_string(i))}));
    server.reply(tool_reply({}, "Final Answer: gave up"));
    reflection("finalize");
    final_stream({"partly done"});

    auto events = run(*agent, "s1", "go");

    EXPECT_EQ(events.back()["reason"], "final_answer_generated");
    EXPECT_EQ(events.back()["outputText"], "partly done");
    EXPECT_EQ(gateway->executed.size(), 9u);
}

// Some error types end the run on the first failure, without counting to five: internal_error maps
// to abort and input_required to prompt_user.
TEST_F(AgentRunTest, ASkillErrorThePolicyAbortsOnEndsTheRun) {
    struct Case {
        std::string error_type;
        std::string reason;
        std::string action;
    };
    const Case cases[] = {{"internal_error", "execute_skill_abort", "abort"},
                          {"input_required", "execute_skill_prompt_user", "prompt_user"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_type);
        // The gateway belongs to the fixture and lives through both cases; without clearing, pdf
        // would be listed twice in the second.
        gateway->skills.clear();
        gateway->add_skill("pdf");
        gateway->responses.push_back(failed_response("it broke", c.error_type));
        auto agent = make_agent();
        intent("agentic");
        plan({step(1, "read", "pdf")});
        // Two calls in one reply: both are announced with TOOL_CALL_START, but the first one's
        // failure ends the run, so there is a single TOOL_CALL_RESULT.
        server.reply(tool_reply({execute_call("c1", "pdf"), call("c2", "search_skill", Json{{"query", "x"}})}));

        auto events = run(*agent, "s-" + c.action, "read it");

        EXPECT_EQ(types(events), (Types{"RUN_STARTED", "INTENT_RECOGNIZED", "PLAN_GENERATED", "STEP_STARTED",
                                        "TOOL_CALL_START", "TOOL_CALL_START", "TOOL_CALL_RESULT", "STEP_FINISHED",
                                        "RUN_FINISHED"}));
        EXPECT_EQ(events[7]["status"], "finalize");
        EXPECT_EQ(events.back()["reason"], c.reason);
        // rfind with position 0 can match at the start alone, so this tests for a prefix; what
        // follows reason= is left open.
        EXPECT_EQ(events.back()["outputText"].get<std::string>().rfind("Skill execution error: action=" + c.action + ", reason=", 0), 0u);
        EXPECT_TRUE(events.back()["usage"].is_null());
    }
}

TEST_F(AgentRunTest, TheIterationCapEndsTheRunBeforeAnotherStepStarts) {
    auto agent = make_agent(3);
    intent("agentic");
    plan({step(1, "think")});
    // The text lacks the "Final Answer:" marker, so the step isn't over and no reflection is asked
    // for; the agent just iterates again until the cap of 3.
    for (int i = 0; i < 3; ++i) server.reply(tool_reply({}, "still thinking"));

    auto events = run(*agent, "s1", "ponder");

    int started = 0;
    for (const auto& e : events) started += e["type"] == "STEP_STARTED";
    EXPECT_EQ(started, 3);
    EXPECT_EQ(events[events.size() - 2]["type"], "STEP_FINISHED");
    EXPECT_EQ(events.back()["reason"], "max_iterations_reached");
    EXPECT_EQ(events.back()["outputText"], "Processing has ended but no final reply was generated.");
    // Intent, plan and three step calls. The closing text is fixed, so no sixth request is made.
    EXPECT_EQ(server.http().request_count(), 5u);
}

TEST_F(AgentRunTest, AnExceededContextWindowCutsTheMessagesAndRetries) {
    auto agent = make_agent();
    intent("agentic");
    plan({step(1, "answer")});
    // Also a 400, as in the step loop's error test, but this one is recognised as a full context
    // window and leads to a retry instead of RUN_ERROR.
    server.reply_error(400, "This model's maximum context length is 8192 tokens", "invalid_request_error",
                       std::nullopt, "context_length_exceeded");
    server.reply(tool_reply({}, "Final Answer: short"));
    reflection("finalize");
    final_stream({"ok"});

    auto events = run(*agent, "s1", "hi");

    EXPECT_EQ(events.back()["outputText"], "ok");
    auto bodies = server.bodies();
    // The failed call counts too: intent, plan, failed step call, retry, reflection, final answer.
    ASSERT_EQ(bodies.size(), 6u);
    EXPECT_EQ(bodies[3]["messages"], bodies[2]["messages"]);  // a short list survives the cut whole
}

TEST_F(AgentRunTest, TwoSessionsRunAtOnceOnTwoLoops) {
    // Replies are handed out in order of request, so two concurrent runs on one server could take
    // each other's. The second agent gets its own server, configuration and client.
    tovalin::test::FakeOpenAIServer other_server;
    Json profile{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", other_server.base_url()}, {"timeout", 5}};
    tovalin::test::write_file(home() / "cfg2" / "config.json",
                              Json{{"llm", {{"active_profile", "test"}, {"profiles", {{"test", profile}}}}}}.dump());
    tovalin::config::ConfigManager other_config(home() / "cfg2" / "config.json");
    other_config.load();
    auto other_llm = std::make_shared<tovalin::llm::LLMClient>(&other_config);

    auto first = make_agent();
    TovalinRAgentOptions options;
    options.skill_gateway = gateway;
    options.llm = other_llm;
    options.context_options.context_dir = home() / "context";
    options.probe.search_path = "";
    options.max_iterations = [] { return 100; };
    TovalinRAgent second(std::move(options));

    intent("direct");
    final_stream({"from one"});
    other_server.reply_text(Json{{"mode", "direct"}, {"task", "t"}}.dump());
    other_server.reply_stream({F::text_chunk("from two"), F::finish_chunk("stop")});

    std::vector<Event> a, b;
    // run() uses a fresh loop for its call, here on the new thread. That thread is the sole writer
    // of `b`, which is read after join(); `a` stays on the main thread.
    std::thread other([&] { b = run(second, "session-b", "hi b"); });
    a = run(*first, "session-a", "hi a");
    other.join();
    EXPECT_EQ(a.back()["outputText"], "from one");
    EXPECT_EQ(b.back()["outputText"], "from two");
    EXPECT_EQ(a.back()["threadId"], "session-a");
    EXPECT_EQ(b.back()["threadId"], "session-b");
}

TEST_F(AgentRunTest, AnAgentWithoutAGatewayBuildsOneOnItsFirstRunAndRetriesAfterAFailure) {
    int attempts = 0;
    auto shared_gateway = gateway;
    TovalinRAgentOptions options;
    options.llm = llm;
    options.gateway_factory = [&attempts, shared_gateway]() -> asio::awaitable<std::shared_ptr<SkillGatewayPort>> {
        // Fails on the first attempt, so the first run throws; the second run calls the factory
        // again, as the count of 2 shows below.
        if (++attempts == 1) throw std::runtime_error("store locked");
        co_return shared_gateway;
    };
    options.context_options.context_dir = home() / "context";
    options.probe.search_path = "";
    options.max_iterations = [] { return 100; };
    TovalinRAgent agent(std::move(options));
    EXPECT_FALSE(agent.initialized());

    EXPECT_THROW(run(agent, "s1", "hi"), std::runtime_error);
    EXPECT_FALSE(agent.initialized());

    server.reply_text(Json{{"mode", "confirm"}, {"task", "t"}}.dump());
    auto events = run(agent, "s1", "hi");
    EXPECT_TRUE(agent.initialized());
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(events.back()["type"], "RUN_FINISHED");
}

// An answer its user never got (or may not have) is marked in what the model reads next: the prompt is
// built from the session's block log, and the mark comes from the stored answer that names the run.
// A mark set after the answer reaches the very next request, and a new agent (a restart) reads it too.
TEST_F(AgentRunTest, TheModelReadsWhetherAnEarlierAnswerReachedItsUser) {
    auto session = tovalin::chat::ChatManager::create_session("t").id;
    // The history the model was sent in the last request, as "role: content" lines.
    const auto last_history = [&] {
        // Keeps the bare contents of assistant messages that have text, without their role; tool
        // calls with null content and the user's messages fall away.
        std::vector<std::string> out;
        const auto bodies = server.bodies();
        for (const auto& m : bodies.back()["messages"])
            if (m["role"] == "assistant" && m["content"].is_string()) out.push_back(m["content"].get<std::string>());
        return out;
    };
    auto agent = make_agent();
    intent("direct");
    final_stream({"first answer"});
    const auto first = run(*agent, session, "one");
    // What the IM side stores of the answer, and then its mark once its send failed.
    const auto row = tovalin::chat::ChatManager::create_conversation(
        session, "assistant", "first answer", "first answer", Json{{"run_id", first.front()["runId"]}});
    // run_id links the row to the answer in the block log; the delivery value picks the sentence
    // put in front of it.
    tovalin::chat::ChatManager::update_conversation(row.id, std::nullopt, std::nullopt,
                                                    Json{{"run_id", first.front()["runId"]}, {"delivery", "not_delivered"}});

    intent("direct");
    final_stream({"second answer"});
    run(*agent, session, "two");
    // The last request of the second run is sent before its answer exists, so just the first
    // answer is in the history.
    EXPECT_EQ(last_history(), (std::vector<std::string>{"[This answer was not delivered to the user.]\nfirst answer"}));

    // After a restart: the block log from disk, the mark from the store (now "unknown").
    tovalin::chat::ChatManager::update_conversation(row.id, std::nullopt, std::nullopt,
                                                    Json{{"run_id", first.front()["runId"]}, {"delivery", "unknown"}});
    // The mark was changed in the store alone, so the new sentence expected below can't come from
    // anything the first agent wrote to its log.
    agent.reset();
    auto restarted = make_agent();
    intent("direct");
    final_stream({"third answer"});
    run(*restarted, session, "three");
    // The test stores no delivery value for the second answer, so it goes in unmarked.
    EXPECT_EQ(last_history(), (std::vector<std::string>{"[It is not known whether this answer reached the user.]\nfirst answer",
                                                        "second answer"}));
}
