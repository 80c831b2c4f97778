// Every run ends: a model that repeats one skill call for ever is stopped by the run's own limits, and a
// stop at any point of such a run (the model call, a tool call with a real child process, between
// steps, a step whose calls were all refused) ends it at once with nothing left running.
#include <csignal>
#include <filesystem>
#include <fstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "agent_run_helper.h"
#include "middleware/config/config_manager.h"
#include "middleware/storage/vector_storage.h"
#include "middleware/utils/process_runner.h"
#include "shared/chat/chat_manager.h"
#include "support/fake_embeddings.h"
#include "support/log_capture.h"

namespace asio = boost::asio;
using namespace tovalin::agent;
using namespace tovalin::agent::test;
using tovalin::test::RecordedRequest;
using tovalin::test::ScriptedReply;

namespace {

// The model of the fault: each step-loop call (the one offered tools) asks for the same execute_skill
// call; reflection keeps saying "in_progress"; the final answer is one streamed piece. `silent_steps`
// makes the step-loop calls hang instead.
struct RepeatingModel {
    bool silent_steps = false;

    ScriptedReply operator()(const RecordedRequest& request) const {
        const auto body = request.json();
        if (body.contains("tools") && !body["tools"].empty()) {
            if (silent_steps) {
                ScriptedReply hang;
                hang.silent = true;
                return hang;
            }
            return ScriptedReply::json(tool_reply({execute_call("c1", "loop", "the same again")}));
        }
        if (body.value("stream", false)) {
            const std::vector<tovalin::test::SseEventText> events{{"", F::text_chunk("gave up").dump()},
                                                                 {"", F::finish_chunk("stop").dump()},
                                                                 {"", "[DONE]"}};
            return tovalin::test::sse_reply(events, {});
        }
        const Json reflection{{"decision", "in_progress"}, {"reason", "keep going"}, {"completed_step_id", 1}};
        return ScriptedReply::json(F::completion(reflection.dump()));
    }
};

bool is(const Event& e, const char* type) { return e.value("type", std::string()) == type; }

// The last event ends a model turn in which no tool ran: every call of it was refused.
bool all_calls_refused(const std::vector<Event>& events) {
    if (events.empty() || !is(events.back(), "STEP_FINISHED")) return false;
    for (auto it = events.rbegin() + 1; it != events.rend(); ++it) {
        if (is(*it, "TOOL_CALL_START")) return false;
        if (is(*it, "STEP_STARTED")) return std::string(it->value("name", std::string())).find("_iter_") != std::string::npos;
    }
    return false;
}

struct Outcome {
    std::vector<Event> events;
    std::exception_ptr error;
    bool ended = false;
    std::chrono::steady_clock::duration after_stop{};
};

}  // namespace

class RunEndTest : public AgentRunTest {
protected:
    // Runs one message on a fresh loop; once `stop_when` holds for the events so far (and `ready`
    // answers true, polled), the run is cancelled as the window's stop does.
    Outcome run_with_stop(TovalinRAgent& agent, std::function<bool(const std::vector<Event>&)> stop_when,
                          std::function<bool()> ready = [] { return true; }) {
        asio::io_context io;
        asio::cancellation_signal stop;
        Outcome out;
        bool stopping = false;
        std::chrono::steady_clock::time_point stopped_at{};
        RunEventSink sink = [&](Event e) -> asio::awaitable<void> {
            out.events.push_back(std::move(e));
            if (!stopping && stop_when && stop_when(out.events)) {
                stopping = true;
                asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                    while (!ready()) {
                        asio::steady_timer poll(io, std::chrono::milliseconds(5));
                        co_await poll.async_wait(asio::use_awaitable);
                    }
                    stopped_at = std::chrono::steady_clock::now();
                    stop.emit(asio::cancellation_type::terminal);
                }, asio::detached);
            }
            co_return;
        };
        auto done = asio::co_spawn(io, agent.reply_stream("s1", "loop it", sink),
                                   asio::bind_cancellation_slot(stop.slot(), asio::use_future));
        io.run();  // returns when nothing is left to wait for: a run that is still suspended here hangs
        out.ended = done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (stopping) out.after_stop = std::chrono::steady_clock::now() - stopped_at;
        if (out.ended) {
            try {
                done.get();
            } catch (...) {
                out.error = std::current_exception();
            }
        }
        return out;
    }
};

TEST_F(RunEndTest, AModelRepeatingOneSkillCallEndsByTheRunsLimits) {
    gateway->add_skill("loop");
    auto agent = make_agent();
    intent("agentic");
    plan({step(1, "loop", "loop")});
    server.http().route(F::kPath, RepeatingModel{});

    auto out = run_with_stop(*agent, nullptr);

    ASSERT_TRUE(out.ended) << "the run hung";
    EXPECT_FALSE(out.error);
    ASSERT_FALSE(out.events.empty());
    EXPECT_TRUE(is(out.events.back(), "RUN_FINISHED"));
    // The duplicate rule let the call run only a few times; the later turns had every call refused,
    // and the run went on with those refusals instead of waiting on nothing.
    EXPECT_LE(gateway->executed.size(), 3u);
    int refused_turns = 0;
    for (std::size_t n = 1; n <= out.events.size(); ++n)
        refused_turns += all_calls_refused(std::vector<Event>(out.events.begin(), out.events.begin() + n));
    EXPECT_GE(refused_turns, 1);
    bool refusal_seen = false;
    for (const auto& body : server.bodies())
        for (const auto& m : body.value("messages", Json::array()))
            refusal_seen = refusal_seen || m.value("content", Json("")).dump().find("Blocked: identical tool call") != std::string::npos;
    EXPECT_TRUE(refusal_seen);
    EXPECT_FALSE(agent->running());
}

TEST_F(RunEndTest, AStopAtAnyPointEndsTheRunAtOnceWithNothingLeftRunning) {
    const auto pid_file = home() / "child.pid";
    struct Case {
        const char* point;
        bool silent_model;
        bool child_skill;  // the skill runs a real child process until it is ended
        std::function<bool(const std::vector<Event>&)> when;
    };
    const Case cases[] = {
        {"during the model call", true, false, [](const auto& ev) { return is(ev.back(), "STEP_STARTED"); }},
        {"during a tool call", false, true, [](const auto& ev) { return is(ev.back(), "TOOL_CALL_START"); }},
        {"between steps", false, false, [](const auto& ev) { return is(ev.back(), "STEP_FINISHED"); }},
        {"with all calls refused", false, false, all_calls_refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        std::filesystem::remove(pid_file);
        gateway = std::make_shared<ScriptedGateway>();
        gateway->add_skill("loop");
        if (c.child_skill) {
            gateway->hook = [pid_file](std::string, Json) -> asio::awaitable<tovalin::skill::SkillExecutionResponse> {
                tovalin::skill::ProcessSpec spec;
                spec.argv = tovalin::skill::shell_argv("echo $$ > '" + pid_file.string() + "'; exec sleep 60");
                co_await tovalin::skill::run_process(std::move(spec));
                co_return ok_response("the child ended by itself");
            };
        }
        auto agent = make_agent();
        intent("agentic");
        plan({step(1, "loop", "loop"), step(2, "loop more", "loop")});
        server.http().route(F::kPath, RepeatingModel{c.silent_model});

        // The shell creates the file before it writes the number: wait for the whole line.
        auto ready = [&]() {
            if (!c.child_skill) return true;
            std::ifstream in(pid_file);
            std::string line;
            return in && std::getline(in, line) && !in.eof() && !line.empty();
        };
        auto out = run_with_stop(*agent, c.when, ready);

        ASSERT_TRUE(out.ended) << "the run hung";
        EXPECT_LT(out.after_stop, std::chrono::seconds(2));
        ASSERT_TRUE(out.error);
        EXPECT_THROW(std::rethrow_exception(out.error), boost::system::system_error);
        EXPECT_FALSE(agent->running());
        if (c.child_skill) {
            std::ifstream in(pid_file);
            pid_t pid = 0;
            in >> pid;
            ASSERT_GT(pid, 0);
            EXPECT_EQ(::kill(pid, 0), -1) << "the skill's child process is still there";
        }
    }
}

TEST_F(RunEndTest, AnAnswerReachesTheNextTurnsPromptOnce) {
    // A plain model: it answers "Hello!" to everything, whatever the phase asked for (the intent falls
    // back to a planned run, whose step turns are text alone and nudged until the step gives up).
    server.http().route(F::kPath, [](const RecordedRequest& request) {
        if (request.json().value("stream", false)) {
            const std::vector<tovalin::test::SseEventText> events{
                {"", F::text_chunk("Hello!").dump()}, {"", F::finish_chunk("stop").dump()}, {"", "[DONE]"}};
            return tovalin::test::sse_reply(events, {});
        }
        return ScriptedReply::json(F::completion("Hello!"));
    });
    auto agent = make_agent();
    run(*agent, "s1", "hi");
    const std::size_t first_run = server.bodies().size();
    run(*agent, "s1", "hi again");

    const auto bodies = server.bodies();
    ASSERT_GT(bodies.size(), first_run);
    // The second run's first assembled prompt (the phase prompts before it hold one message each).
    std::optional<Json> prompt;
    for (std::size_t i = first_run; i < bodies.size() && !prompt; ++i)
        if (bodies[i].value("messages", Json::array()).size() > 2) prompt = bodies[i]["messages"];
    ASSERT_TRUE(prompt);
    int answers = 0;
    for (const auto& m : *prompt)
        answers += m.value("role", std::string()) == "assistant" && m.value("content", Json("")) == Json("Hello!");
    EXPECT_EQ(answers, 1) << prompt->dump(1);
}

TEST_F(RunEndTest, ARefusedKeyOrAnUnreachableServerEndsTheRunAtThatCallWithWhatToFix) {
    set_env("OPENAI_API_KEY", std::nullopt);
    const std::string dead = "http://127.0.0.1:9/v1";  // nothing listens on the discard port
    struct Case {
        const char* what;
        Json profile;
        std::function<void()> script;
        std::vector<std::string> said;  // pieces of the run's error text
        std::size_t requests;           // model calls the fake server saw
    };
    const Case cases[] = {
        {"401", Json{{"model", "fake-model"}, {"api_key", "sk-test-secret"}, {"base_url", server.base_url()}},
         [&] { server.reply_error(401, "Incorrect API key provided: sk-test-secret"); },
         {"profile \"mine\"", server.base_url(), "Authentication failed", "Incorrect API key provided", "API key"}, 1},
        {"403", Json{{"model", "fake-model"}, {"api_key", "sk-test-secret"}, {"base_url", server.base_url()}},
         [&] { server.reply_error(403, "This key may not use this model"); },
         {"profile \"mine\"", "This key may not use this model"}, 1},
        {"unreachable", Json{{"model", "fake-model"}, {"api_key", "sk-test-secret"}, {"base_url", dead}}, [] {},
         {"profile \"mine\"", dead, "Connection error", "base URL"}, 0},
        {"no key for a provider that needs one", Json{{"model", "gpt-4o"}, {"api_key", ""}}, [] {},
         {"profile \"mine\"", "default address", "No API key", "OPENAI_API_KEY"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = server.http().request_count();
        tovalin::test::write_file(home() / "cfg" / "config.json",
                                  Json{{"llm", {{"active_profile", "mine"}, {"profiles", {{"mine", c.profile}}}}}}.dump(2));
        config->load();
        tovalin::llm::LLMClientClock no_waiting;
        no_waiting.sleep = [](std::chrono::duration<double>) -> asio::awaitable<void> { co_return; };
        llm = std::make_shared<tovalin::llm::LLMClient>(config.get(), tovalin::llm::RetryConfig{},
                                                        tovalin::llm::CircuitBreakerConfig{}, tovalin::llm::RawTokenConfig{},
                                                        no_waiting);
        c.script();
        auto agent = make_agent();

        auto events = run(*agent, "s1", "hello");

        EXPECT_EQ(server.http().request_count() - before, c.requests);  // no phase called again
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events[events.size() - 2]["type"], "RUN_ERROR");
        EXPECT_EQ(events.back()["type"], "RUN_FINISHED");
        const std::string message = events[events.size() - 2]["message"].get<std::string>();
        for (const auto& piece : c.said) EXPECT_NE(message.find(piece), std::string::npos) << message;
        EXPECT_EQ(message.find("sk-test-secret"), std::string::npos) << message;
    }
}

TEST(PlanningContext, PathPolicyProjectTypeAndTheLastThreeMessages) {
    SessionContext ctx;
    ctx.environment.project_type = "python";
    const Json history = Json::array({Json{{"role", "user"}, {"content", "first"}},
                                      Json{{"role", "assistant"}, {"content", "second"}},
                                      Json{{"role", "user"}, {"content", std::string(150, 'x')}},
                                      Json{{"role", "assistant"}, {"content", "fourth"}}});
    const auto lines = planning_context_lines(ctx, history);
    const std::vector<std::string> expected{
        "Path policy: avoid absolute paths in planning; prefer session-root relative paths or aliases.",
        "Project type: python", "Recent conversation:", "assistant: second", "user: " + std::string(100, 'x'),
        "assistant: fourth"};
    EXPECT_EQ(lines, expected);

    ctx.environment.project_type = "";
    EXPECT_EQ(planning_context_lines(ctx, Json::array()).size(), 1u);  // the path policy alone
}

TEST_F(RunEndTest, ConversationEmbeddingTurnsOnOnlyWhenItCanRun) {
    tovalin::test::FakeHttpServer embeddings;
    tovalin::test::serve_embeddings(embeddings, 8);
    AgentConfig limits;
    limits.context.embedding_enabled = true;
    struct Case {
        const char* what;
        bool vec;
        bool service;
        const char* warning;  // none: on
    };
    const Case cases[] = {
        {"no vector extension", false, true, "sqlite-vec not available, embedding disabled"},
        {"no embedding service", true, false, "Embedding service not configured, embedding disabled"},
        {"everything there", true, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json user = tovalin::config::ConfigManager::minimal_user_config();
        if (c.service) user["skills"]["retrieval"]["embedding_base_url"] = embeddings.url("/v1");
        tovalin::test::write_file(tovalin::config::g_config.user_config_path(), user.dump());
        tovalin::config::g_config.load();
        if (!c.vec) tovalin::storage::override_sqlite_vec_path(std::filesystem::path{});
        tovalin::test::LogCapture log;
        TovalinRAgentOptions options;
        options.skill_gateway = gateway;
        options.llm = llm;
        options.context_options.context_dir = home() / "context";
        options.probe.search_path = "";
        options.max_iterations = [] { return 100; };
        options.limits = limits;
        TovalinRAgent agent(std::move(options));
        const std::string session = tovalin::chat::ChatManager::create_session("e").id;
        intent("direct");
        final_stream({"ok"});
        const std::size_t before = embeddings.request_count();
        // The agent's loop lives on after the run, as the window's agent loop does: the chat store
        // embeds on it.
        asio::io_context loop;
        RunEventSink sink = [](Event) -> asio::awaitable<void> { co_return; };
        auto done = asio::co_spawn(loop, agent.reply_stream(session, "hello", sink), asio::use_future);
        loop.run();
        done.get();
        tovalin::storage::override_sqlite_vec_path(std::nullopt);

        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning, spdlog::level::warn));
        } else {
            EXPECT_FALSE(log.contains("embedding disabled"));
            // New messages of the chat store are embedded from now on.
            tovalin::chat::ChatManager::create_conversation(session, "user", "q", "embed me");
            loop.restart();
            loop.run();
            EXPECT_TRUE(embeddings.wait_for_requests(before + 1, tovalin::test::kEmbeddingsPath));
        }
        tovalin::chat::ChatManager::initialize(db);  // the store's embedding goes with the loop
    }
}
