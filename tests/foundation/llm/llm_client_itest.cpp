// The LLM client end to end: a real configuration file, the provider layer and fake providers on
// 127.0.0.1. Time is injected: retries record their waits instead of waiting.
#include "middleware/llm/llm_client.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "middleware/config/config_manager.h"
#include "middleware/llm/llm_errors.h"
#include "support/fake_llm_servers.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/token_counter.h"

namespace asio = boost::asio;
using namespace tovalin::llm;
using tovalin::config::ConfigManager;
using tovalin::test::FakeAnthropicServer;
using tovalin::test::FakeOpenAIServer;
using tovalin::test::run_async;
using tovalin::test::ScriptedReply;
using tovalin::test::SseOptions;
using F = FakeOpenAIServer;

namespace {

Json user(std::string text) { return Json{{"role", "user"}, {"content", std::move(text)}}; }

// Holds what a case shares: the fake provider, the list of recorded waits and a clock value.
// Configuration managers and clients are made per test by the helpers below. A client captures
// this fixture in its clock and gets a plain pointer to the manager, so neither may go away while
// the client is in use.
class LLMClientTest : public tovalin::test::TempHome {
protected:
    // A configuration whose active profile talks to the fake server.
    std::unique_ptr<ConfigManager> config(Json profile, std::string active = "test") {
        // The defaults come first and the caller's fields are written over them, so passing
        // base_url as null removes the fake server's address. The profile is stored under "test"
        // whatever name is made active. Each call rewrites the same file, which the reload test
        // uses to change the settings beneath an existing manager.
        Json base{{"model", "fake-model"}, {"api_key", "sk-test"}, {"base_url", server.base_url()}, {"timeout", 5}};
        for (auto& [k, v] : profile.items()) base[k] = v;
        Json user_file{{"llm", {{"active_profile", active}, {"profiles", {{"test", base}}}}}};
        tovalin::test::write_file(home() / "cfg" / "config.json", user_file.dump(2));
        auto cm = std::make_unique<ConfigManager>(home() / "cfg" / "config.json");
        cm->load();
        return cm;
    }

    std::unique_ptr<LLMClient> client(ConfigManager& cm) {
        LLMClientClock clock;
        // Records the requested wait and finishes at once, so a test can assert the exact back-off
        // in seconds without spending it. An empty list after a failure therefore proves that no
        // retry was waited for.
        clock.sleep = [this](std::chrono::duration<double> d) -> asio::awaitable<void> {
            waits.push_back(d.count());
            co_return;
        };
        // Reads the member on every call. No test here moves it, so for the client wall time
        // stands still at 1000.
        clock.wall_time = [this] { return now; };
        return std::make_unique<LLMClient>(&cm, RetryConfig{}, CircuitBreakerConfig{}, RawTokenConfig{}, clock);
    }

    LLMResponse chat(LLMClient& c, Json messages, Json tools = nullptr, Json kwargs = Json::object()) {
        return run_async(c.async_chat(std::move(messages), std::move(tools), std::nullopt, std::move(kwargs)));
    }

    // Collects the chunks and returns them only when the stream ends normally. If the call throws,
    // the local list is lost with it; tests that need the chunks delivered before a failure pass
    // their own callback to async_stream_chat instead.
    std::vector<LLMStreamChunk> stream(LLMClient& c, Json messages, Json tools = nullptr) {
        std::vector<LLMStreamChunk> chunks;
        run_async(c.async_stream_chat(std::move(messages), std::move(tools), std::nullopt, Json::object(),
                                      [&](LLMStreamChunk chunk) { chunks.push_back(std::move(chunk)); }));
        return chunks;
    }

    FakeOpenAIServer server;
    std::vector<double> waits;
    double now = 1000.0;
};

// Returns the caught error by value so that the test can inspect it afterwards. Types derived from
// E are accepted too, but are cut down to E in the copy. An unexpected error, or none, is recorded
// and then thrown on, since there is no E to return; the rest of the test does not run.
template <class E>
E expect_error(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other error: " << e.what();
        throw;
    }
    ADD_FAILURE() << "no error";
    throw std::runtime_error("no error");
}

const Json kTools = Json::array({{{"type", "function"},
                                  {"function", {{"name", "search"}, {"parameters", {{"type", "object"}}}}}}});

}  // namespace

// ---- model strings and message preparation (no network) ------------------------------------------

TEST(ModelString, FollowsTheFirstRuleThatApplies) {
    // One row per rule. A bare unknown name gains "openai/" only when an address is given;
    // "gpt-4o" stays bare even then. An explicit prefix is added in front of a name that has a
    // slash, as in "deepseek/x/y", but never twice. The OpenRouter host is matched without regard
    // to case.
    struct Case {
        const char* model;
        const char* prefix;
        const char* base_url;
        const char* expected;
    };
    const Case cases[] = {
        {"gpt-4o", "", "", "gpt-4o"},
        {"my-model", "", "http://127.0.0.1:9/v1", "openai/my-model"},
        {"x/y", "deepseek", "", "deepseek/x/y"},
        {"deepseek/chat", "deepseek", "", "deepseek/chat"},
        {"gpt-4o", "", "http://127.0.0.1:9/v1", "gpt-4o"},
        {"anthropic/claude-3.5-sonnet", "", "https://OpenRouter.ai/api/v1", "openrouter/anthropic/claude-3.5-sonnet"},
        {"openrouter/x", "", "https://openrouter.ai/api/v1", "openrouter/x"},
        {"vendor/model", "", "http://127.0.0.1:9/v1", "vendor/model"},
        {"unknown", "", "", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(model_string(c.model, c.prefix, c.base_url), c.expected);
    }
}

TEST(PrepareMessages, NormalisesContentsSystemNotesAndToolCallArguments) {
    // Six entries go in and five come out, because the plain string at the end is no message.
    // Seven tool calls go in and six come out for the same reason. The two system notes differ
    // only in position, which is what decides how they are treated.
    Json messages = Json::array(
        {{{"role", "system"}, {"content", "rules"}},
         {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "a"}},
                                                     {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}},
                                                     {{"type", "text"}, {"text", "b"}}})}},
         {{"role", "system"}, {"content", "late"}, {"name", "dropped"}},
         {{"role", "assistant"}, {"content", nullptr},
          {"tool_calls", Json::array({{{"id", "1"}, {"function", {{"name", "f"}, {"arguments", {{"k", "é"}}}}}},
                                      {{"id", "2"}, {"function", {{"name", "g"}, {"arguments", "not json"}}}},
                                      {{"id", "3"}, {"function", {{"name", "h"}, {"arguments", "[1]"}}}},
                                      {{"id", "4"}, {"function", {{"name", "i"}, {"arguments", "{\"a\":1}"}}}},
                                      {{"id", "5"}, {"function", {{"name", "j"}, {"arguments", "  "}}}},
                                      "not a call",
                                      {{"id", "6"}, {"type", "custom"}}})}},
         {{"role", "tool"}, {"tool_call_id", "1"}, {"content", "r"}},
         "not a message"});
    auto out = _prepare_messages(messages, /*has_tools=*/true);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], (Json{{"role", "system"}, {"content", "rules"}}));
    EXPECT_EQ(out[1]["content"], "a  b");  // the image part leaves an empty text between blanks
    // A system note after the start of the conversation becomes a user message with a marker in
    // front, so its text survives although its role does not. The extra "name" field is gone as
    // well.
    EXPECT_EQ(out[2], (Json{{"role", "user"}, {"content", "[System]: late"}}));
    EXPECT_TRUE(out[3]["content"].is_null());
    const auto& calls = out[3]["tool_calls"];
    ASSERT_EQ(calls.size(), 6u);
    // Arguments always leave as the text of a JSON object. A map is serialised with "é" kept
    // readable, and valid text is written anew, so {"a":1} gains a blank after the colon. Broken
    // text, a list and blanks all become "{}". The last call has no function and passes through
    // untouched.
    EXPECT_EQ(calls[0]["function"]["arguments"], "{\"k\": \"é\"}");
    EXPECT_EQ(calls[1]["function"]["arguments"], "{}");
    EXPECT_EQ(calls[2]["function"]["arguments"], "{}");
    EXPECT_EQ(calls[3]["function"]["arguments"], "{\"a\": 1}");
    EXPECT_EQ(calls[4]["function"]["arguments"], "{}");
    EXPECT_EQ(calls[5], (Json{{"id", "6"}, {"type", "custom"}}));
}

TEST(PrepareMessages, RepairsEmptyAssistantTurnsAndStripsToolsWhenNoneAreOffered) {
    // 600 characters, to be longer than the 500 that are kept of a tool result when it is folded
    // into a user message.
    const std::string long_result(600, 'x');
    Json messages = Json::array({user("q"),
                                 {{"role", "assistant"}, {"content", ""}},
                                 {{"role", "tool"}, {"tool_call_id", "a"}, {"content", long_result}},
                                 {{"role", "tool"}, {"tool_call_id", "b"}, {"content", "two"}},
                                 {{"role", "assistant"}, {"content", ""}},
                                 {{"role", "assistant"}, {"content", "calling"},
                                  {"tool_calls", Json::array({{{"id", "c"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}})}},
                                 {{"role", "tool"}, {"tool_call_id", "c"}, {"content", "done"}},
                                 {{"role", "tool"}, {"tool_call_id", "d"}, {"content", ""}},
                                 {{"role", "assistant"}, {"content", nullptr},
                                  {"tool_calls", Json::array({{{"id", "e"}, {"function", {{"name", "f"}}}}})}}});
    auto with_tools = _prepare_messages(messages, true);
    // Nine messages become six. The first empty assistant turn and its two tool results merge into
    // one user message, which saves two; the second empty turn has no results after it and is
    // dropped. The last turn has no text either, but its tool call keeps it alive.
    ASSERT_EQ(with_tools.size(), 6u);
    EXPECT_EQ(with_tools[1], (Json{{"role", "user"}, {"content", "[Tool Result]\n" + long_result.substr(0, 500) + "\n---\ntwo"}}));
    EXPECT_EQ(with_tools[2]["content"], "calling");

    auto plain = _prepare_messages(messages, false);
    // Without tools, four remain. The turn with text loses its calls, its result "done" becomes a
    // user message, the empty result disappears, and so does the last turn, which had nothing but
    // a call. No tool role or tool call is left over.
    ASSERT_EQ(plain.size(), 4u);
    EXPECT_EQ(plain[1]["content"].get<std::string>().substr(0, 14), "[Tool Result]\n");
    EXPECT_EQ(plain[2], (Json{{"role", "assistant"}, {"content", "calling"}}));
    EXPECT_EQ(plain[3], (Json{{"role", "user"}, {"content", "[Tool Result]: done"}}));
}

// ---- profile loading and request building ---------------------------------------------------------

TEST_F(LLMClientTest, CapsTheWindowAtTheModelsLimitUntilTheNextLoad) {
    auto cm = config({{"model", "gpt-4o"}, {"context_window", 200000}});
    auto c = client(*cm);
    // Building the client has the side effect checked on the next two lines: the cap is written
    // into the manager's current profile, so the input budget is 128000 - 4096 = 123904. Loading
    // the file again brings back the configured 200000, as the cap lives only in memory.
    EXPECT_EQ(c->context_window(), 128000);
    EXPECT_EQ(cm->llm().current()->effective_context_window(), 128000);
    EXPECT_EQ(cm->llm().current()->input_budget(), 128000 - 4096);
    cm->load();
    EXPECT_EQ(cm->llm().current()->effective_context_window(), 200000);

    // A smaller configured window is respected.
    auto small = config({{"model", "openai/gpt-4o"}, {"context_window", 50000}});
    EXPECT_EQ(client(*small)->context_window(), 50000);
}

TEST_F(LLMClientTest, ReloadTakesTheNewProfileForTheNextRequest) {
    auto cm = config({{"model", "first-model"}});
    auto c = client(*cm);
    auto kept = c->profile();
    // Called only to rewrite the file; the manager it returns is thrown away. The first manager
    // then has to load the file and the client has to reload, in that order, because the client
    // takes its profile from the manager.
    config({{"model", "second-model"}, {"context_window", 9000}});
    cm->load();
    c->reload_config();
    EXPECT_EQ(c->model(), "second-model");
    EXPECT_EQ(c->context_window(), 9000);
    EXPECT_EQ(kept->model, "first-model");  // a request under way keeps what it started with
    server.reply_text("ok");
    chat(*c, Json::array({user("x")}));
    EXPECT_EQ(server.bodies().at(0)["model"], "second-model");
}

// The file holds a valid profile but names none as active. The client must not pick the only one
// available; it refuses to be built and lists the names that could have been chosen.
TEST_F(LLMClientTest, WithoutAnActiveProfileConstructionFails) {
    auto cm = config(Json::object(), "");
    try {
        client(*cm);
        FAIL() << "constructed";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No active LLM profile found. Active profile: ''. Available profiles: ['test']");
    }
}

// Whatever a turn carries (a skill's 900 KB instructions), the request sent fits the window: the
// longest text is cut with a note the model reads, the rest is sent as it was; and when nothing can be
// cut enough (the tool schemas alone are past the window) the turn fails before anything is sent.
TEST_F(LLMClientTest, ARequestNeverExceedsTheWindow) {
    // The text is made of numbered steps, not of one repeated letter, so it is ordinary prose to
    // the token counter and each part of it can be told from the others.
    std::string huge;
    for (int i = 0; huge.size() < 900'000; ++i) huge += "step " + std::to_string(i) + " of the skill. ";
    const Json messages = Json::array({Json{{"role", "system"}, {"content", huge}}, user("convert the file"),
                                       Json{{"role", "assistant"}, {"content", "On it."}}, user("and be brief")});
    // The three windows shrink far below the text, and the last, 1200, is smaller even than the
    // configured reply limit of 4096. There both the message and max_tokens have to give way.
    for (const std::int64_t window : {64'000, 8'000, 1'200}) {
        SCOPED_TRACE(window);
        auto cm = config({{"context_window", window}, {"max_tokens", 4096}});
        auto c = client(*cm);
        server.reply(F::completion("done"));
        EXPECT_EQ(chat(*c, messages).content, "done");
        const Json sent = server.bodies().back();
        // Counts the messages that reached the server, not those passed in, and adds the reply
        // limit sent with them. The sum must stay within the window, while the reply keeps at
        // least MIN_OUTPUT_TOKENS; cutting the reply to almost nothing would meet the first check
        // but not the second.
        const auto input = static_cast<std::int64_t>(tovalin::utils::count_tokens_messages(sent["messages"], "fake-model"));
        EXPECT_LE(input + sent["max_tokens"].get<std::int64_t>(), window);
        EXPECT_GE(sent["max_tokens"].get<std::int64_t>(), MIN_OUTPUT_TOKENS);
        const std::string system = sent["messages"][0]["content"].get<std::string>();
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix.
        EXPECT_EQ(system.rfind(huge.substr(0, 200), 0), 0u);  // the head is kept
        EXPECT_NE(system.find("characters of this message were cut here: the request must fit the model's context window of " +
                              std::to_string(window) + " tokens]"),
                  std::string::npos);
        // The other three messages must arrive unchanged, which shows that the cut was taken from
        // the longest text alone and not spread over the conversation.
        for (int i = 1; i < 4; ++i) EXPECT_EQ(sent["messages"][i], messages[i]) << i;
    }
    // The streamed route is the same request.
    auto cm = config({{"context_window", 8'000}, {"max_tokens", 4096}});
    auto c = client(*cm);
    server.reply_stream({F::text_chunk("ok"), F::finish_chunk("stop")});
    stream(*c, messages);
    EXPECT_LE(static_cast<std::int64_t>(tovalin::utils::count_tokens_messages(server.bodies().back()["messages"], "fake-model")),
              8'000 - MIN_OUTPUT_TOKENS);

    // A prompt with a hundred skills in its catalogue loses skills, never the sections after it.
    std::string catalogue;
    // Builds a hundred entries of one line each, with varied numbers as filler so that the
    // catalogue far outweighs the rest of the prompt. Every entry ends in the same phrase, which
    // the check on whole entries looks for later.
    for (int i = 0; i < 100; ++i) {
        catalogue += "- created_skill_" + std::to_string(i) + ":";
        for (int j = 0; j < 40; ++j) catalogue += " " + std::to_string(i * 7919 + j * 104729);
        catalogue += " (call execute_skill)\n";
    }
    const std::string prompt = "You are the agent.\n\n## Available Skills (Local)\nUse them.\n\n### Local Skill Catalog:\n" + catalogue +
                               "\n## Session State\n- goal: keep-the-goal\n\n## runtime_state (session-level control state)\n"
                               "```json\n{\"turn\": \"keep-the-runtime\"}\n```";
    const Json with_catalogue = Json::array({Json{{"role", "system"}, {"content", prompt}}, user("go on")});
    for (const std::int64_t window : {6'000, 2'500}) {
        SCOPED_TRACE(window);
        auto cm = config({{"context_window", window}, {"max_tokens", 1024}});
        auto c = client(*cm);
        server.reply(F::completion("done"));
        chat(*c, with_catalogue);
        const Json sent = server.bodies().back();
        EXPECT_LE(static_cast<std::int64_t>(tovalin::utils::count_tokens_messages(sent["messages"], "fake-model")) + MIN_OUTPUT_TOKENS,
                  window);
        const std::string system = sent["messages"][0]["content"].get<std::string>();
        // These pieces lie before, at the start of and after the catalogue. Finding them all means
        // that the cut was made inside the catalogue, from its end: skill 0 stays and skill 99
        // goes, while the goal and the runtime state behind it survive. A plain cut of the tail
        // would lose those sections.
        for (const char* kept : {"You are the agent.", "### Local Skill Catalog:\n- created_skill_0: ", "## Session State\n- goal: keep-the-goal",
                                 "keep-the-runtime\"}\n```"})
            EXPECT_NE(system.find(kept), std::string::npos) << kept << "\n" << system;
        EXPECT_EQ(system.find("created_skill_99"), std::string::npos);
        EXPECT_NE(system.find("characters of this message were cut here"), std::string::npos);
        // Whole entries only: the note stands on a line of its own.
        EXPECT_NE(system.find("(call execute_skill)\n[" ), std::string::npos) << system;
    }

    // Tool schemas past the window cannot be cut: a clear error, and no request.
    Json tools = Json::array();
    // Forty schemas with 400 characters of description each are 16,000 characters before any
    // names, far past a window of 1000 tokens. Shortening messages cannot help here.
    for (int i = 0; i < 40; ++i)
        tools.push_back({{"type", "function"},
                         {"function", {{"name", "tool_" + std::to_string(i)}, {"description", std::string(400, 'd')},
                                       {"parameters", {{"type", "object"}, {"properties", Json::object()}}}}}});
    // The server has already served the earlier parts of this test, so the count is taken now and
    // compared at the end. Both routes, whole and streamed, must fail without adding to it.
    const std::size_t before = server.bodies().size();
    auto small = config({{"context_window", 1'000}, {"max_tokens", 100}});
    auto sc = client(*small);
    const auto e = expect_error<LLMContextWindowError>([&] { chat(*sc, messages, tools); });
    EXPECT_NE(e.message().find("nothing was sent"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("context window of 1000 tokens"), std::string::npos) << e.message();
    expect_error<LLMContextWindowError>([&] { stream(*sc, messages, tools); });
    EXPECT_EQ(server.bodies().size(), before);
}

TEST_F(LLMClientTest, FitsTheReplyLimitIntoTheWindow) {
    const Json messages = Json::array({user(std::string(3000, 'w') + " words")});
    // 3 (reply priming) + 3 (message) + "user" 1 + 1501 for the text (js-tiktoken's cl100k_base count).
    const std::int64_t input = 1508;

    // The window leaves exactly 1000 tokens beside the input: 2508 - 1508. The configured 4096 and
    // the caller's 8192 are both lowered to that, so the figure comes from the room left and not
    // from the limit asked for.
    auto cm = config({{"context_window", input + 1000}, {"max_tokens", 4096}});
    auto c = client(*cm);
    EXPECT_EQ(c->build_request(messages, nullptr, Json::object(), false)["max_tokens"], 1000);
    // A caller's larger limit is lowered; a smaller one, even under the floor, stays.
    EXPECT_EQ(c->build_request(messages, nullptr, Json{{"max_tokens", 8192}}, false)["max_tokens"], 1000);
    EXPECT_EQ(c->build_request(messages, nullptr, Json{{"max_tokens", 50}}, false)["max_tokens"], 50);

    // A window the input does not fit: the text is cut to leave the smallest reply its room.
    auto tight = config({{"context_window", input / 2}, {"max_tokens", 4096}});
    const Json cut = client(*tight)->build_request(messages, nullptr, Json::object(), false);
    EXPECT_GE(cut["max_tokens"].get<std::int64_t>(), MIN_OUTPUT_TOKENS);
    EXPECT_LE(static_cast<std::int64_t>(tovalin::utils::count_tokens_messages(cut["messages"], "fake-model")) +
                  cut["max_tokens"].get<std::int64_t>(),
              input / 2);

    auto roomy = config({{"context_window", 100000}, {"max_tokens", 4096}, {"temperature", 0.3},
                         {"extra_headers", {{"X-A", "1"}}}, {"extra_body", {{"seed", 7}}}});
    // With ample room the profile's 4096 stands. The caller's temperature of 0.9 wins over the
    // profile's 0.3. The model has its provider prefix here because this is the request before the
    // provider layer handles it; the name that goes over the wire is "fake-model".
    auto request = client(*roomy)->build_request(messages, kTools, Json{{"temperature", 0.9}, {"tool_choice", "auto"}}, true);
    EXPECT_EQ(request["max_tokens"], 4096);
    EXPECT_EQ(request["temperature"], 0.9);
    EXPECT_EQ(request["model"], "openai/fake-model");
    EXPECT_EQ(request["stream"], true);
    EXPECT_EQ(request["drop_params"], true);
    EXPECT_EQ(request["tools"], kTools);
    EXPECT_EQ(request["extra_body"], (Json{{"seed", 7}}));
}

// ---- async_chat -------------------------------------------------------------------------------------

TEST_F(LLMClientTest, ChatSendsThePreparedRequestAndAnswersTheReply) {
    auto cm = config({{"extra_headers", {{"X-Team", "blue"}}}});
    auto c = client(*cm);
    server.reply(F::completion("Hello!", {}, "stop", F::usage(12, 3)));
    // The system prompt is passed apart from the messages and must come out as the first of them,
    // ahead of the user's text.
    auto response = run_async(c->async_chat(Json::array({user("hi")}), nullptr, "be nice", Json{{"temperature", 0.1}}));
    EXPECT_EQ(response.text(), "Hello!");
    EXPECT_EQ(response.model, "fake-model");
    EXPECT_EQ(response.finish_reason, "stop");
    EXPECT_EQ(response.usage["total_tokens"], 15);

    auto requests = server.http().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer sk-test");
    EXPECT_EQ(requests[0].header("X-Team").value_or(""), "blue");
    auto body = requests[0].json();
    EXPECT_EQ(body["model"], "fake-model");
    EXPECT_EQ(body["temperature"], 0.1);
    EXPECT_EQ(body["messages"][0], (nlohmann::json{{"role", "system"}, {"content", "be nice"}}));
    EXPECT_EQ(body["messages"][1], (nlohmann::json{{"role", "user"}, {"content", "hi"}}));
    // These fields steer the call inside the process. The key belongs in the Authorization header
    // alone, and the others mean nothing to the provider, so none may appear in the body.
    for (const char* secret : {"api_key", "base_url", "timeout", "drop_params"}) EXPECT_FALSE(body.contains(secret)) << secret;
}

TEST_F(LLMClientTest, AProfileNamingItsProviderSendsTheModelAsTyped) {
    // The wire model follows the profile's fields: a provider the user added gets the model exactly as
    // typed at the profile's address; without a provider the model string is sent as before.
    const struct { const char* provider; const char* model; const char* wire; } cases[] = {
        {"mylab", "Org/Model-7B", "Org/Model-7B"},
        {"mylab", "mylab/tiny", "mylab/tiny"},
        {"mylab", "plain", "plain"},
        {"", "Org/Model-7B", "Org/Model-7B"},
        {"openai", "gpt-x", "gpt-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.model);
        auto cm = config({{"model", c.model}, {"provider_prefix", c.provider}});
        server.reply(F::completion("ok"));
        EXPECT_EQ(run_async(client(*cm)->async_chat(Json::array({user("hi")}))).text(), "ok");
        const auto body = server.http().requests().back().json();
        EXPECT_EQ(body["model"], c.wire);
        // Both fields are checked for absence because they would otherwise tell the provider how
        // this program chose the route.
        EXPECT_FALSE(body.contains("provider"));
        EXPECT_FALSE(body.contains("provider_model"));
    }
}

TEST_F(LLMClientTest, ProviderFailuresReachTheCallerAsTypedErrors) {
    auto cm = config(Json::object());
    auto c = client(*cm);

    // A rejected key would be rejected again, so there is one request, no wait and nothing counted
    // against the provider by the breaker.
    server.reply_error(401, "Incorrect API key provided: sk-t***");
    expect_error<LLMAuthenticationError>([&] { chat(*c, Json::array({user("x")})); });
    EXPECT_EQ(server.http().request_count(), 1u);  // not retried
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(c->circuit_breaker().failures(), 0);  // not counted

    server.reply_error(400, "This model's maximum context length is 8192 tokens. However, you requested 9000 tokens.",
                       "invalid_request_error", std::nullopt, "context_length_exceeded");
    auto ctx = expect_error<LLMContextWindowError>([&] { chat(*c, Json::array({user("x")})); });
    EXPECT_EQ(ctx.message(), "Context window exceeded");
    EXPECT_EQ(ctx.model(), "fake-model");

    // Rate limited three times, then answered: the waits honour Retry-After.
    for (int i = 0; i < 3; ++i) server.reply_error(429, "Rate limit reached", "requests", "3");
    server.reply_text("finally");
    EXPECT_EQ(chat(*c, Json::array({user("x")})).text(), "finally");
    EXPECT_EQ(waits, (std::vector<double>{3, 3, 4}));

    // Four server errors: a retryable error after waits of 1, 2 and 4 seconds, counted once.
    waits.clear();
    // Four replies are needed because a call makes one attempt and three retries. The breaker
    // counts the failed call once and not each attempt, so its count is 1.
    for (int i = 0; i < 4; ++i) server.reply_error(500, "The server had an error", "server_error");
    auto e = expect_error<LLMException>([&] { chat(*c, Json::array({user("x")})); });
    EXPECT_TRUE(e.retryable());
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4}));
    EXPECT_EQ(c->circuit_breaker().failures(), 1);
}

// The agent shortens its conversation only on LLMContextWindowError, so every provider's wording of an
// overflowing request must arrive as that error, whole or streamed, at once and not retried.
TEST_F(LLMClientTest, EachProvidersWindowOverflowIsAContextWindowError) {
    auto cm = config(Json::object());
    auto c = client(*cm);
    server.reply_error(400, "Input tokens exceed the configured limit of 272000 tokens.", "invalid_request_error",
                       std::nullopt, "context_length_exceeded");
    expect_error<LLMContextWindowError>([&] { chat(*c, Json::array({user("x")})); });
    server.reply_error(400, "Input tokens exceed the configured limit of 272000 tokens.", "invalid_request_error",
                       std::nullopt, "context_length_exceeded");
    expect_error<LLMContextWindowError>([&] { stream(*c, Json::array({user("x")})); });
    // Here the error comes as an event inside the stream and not as an error status, so it has to
    // be recognised while chunks are being read.
    server.reply_raw_stream({R"({"error":{"message":"Input tokens exceed the configured limit of 272000 tokens.",)"
                             R"("type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})"});
    expect_error<LLMContextWindowError>([&] { stream(*c, Json::array({user("x")})); });
    // Three calls made three requests, which is the proof that none of them was retried.
    EXPECT_EQ(server.http().request_count(), 3u);

    FakeAnthropicServer anthropic;
    auto acm = config({{"model", "anthropic/claude-x"}, {"base_url", anthropic.base_url()}});
    auto ac = client(*acm);
    // There is no error code to go by: this reply and the one about alternating roles below share
    // the type "invalid_request_error". Only the wording tells them apart, so a match that is too
    // broad would make the agent shorten a conversation for the wrong reason.
    anthropic.reply_error(400, "invalid_request_error", "prompt is too long: 210000 tokens > 200000 maximum");
    auto e = expect_error<LLMContextWindowError>([&] { chat(*ac, Json::array({user("x")})); });
    EXPECT_EQ(e.message(), "Context window exceeded");
    anthropic.reply_error(400, "invalid_request_error", "prompt is too long: 210000 tokens > 200000 maximum");
    expect_error<LLMContextWindowError>([&] { stream(*ac, Json::array({user("x")})); });
    EXPECT_EQ(anthropic.http().request_count(), 2u);
    EXPECT_TRUE(waits.empty());

    // Other bad requests stay what they were.
    anthropic.reply_error(400, "invalid_request_error", "messages: roles must alternate");
    auto other = expect_error<LLMException>([&] { chat(*ac, Json::array({user("x")})); });
    EXPECT_FALSE(other.retryable());
    EXPECT_NE(other.message().find("roles must alternate"), std::string::npos);
}

TEST_F(LLMClientTest, UnreachableProvidersOpenTheBreaker) {
    auto cm = config({{"base_url", "http://127.0.0.1:1/v1"}});
    auto c = client(*cm);
    // Each call is tried four times with three waits between, and counts as one failure. Five
    // calls give 15 waits and open the breaker.
    for (int i = 0; i < 5; ++i) expect_error<LLMConnectionError>([&] { chat(*c, Json::array({user("x")})); });
    EXPECT_EQ(waits.size(), 15u);
    EXPECT_EQ(c->circuit_breaker().state(), CircuitBreakerState::OPEN);
    // The sixth call fails with the same error type, but its message differs and the number of
    // waits stays at 15: it was turned away before any attempt.
    auto refused = expect_error<LLMConnectionError>([&] { chat(*c, Json::array({user("x")})); });
    EXPECT_EQ(refused.message(), "Circuit breaker is open");
    EXPECT_EQ(waits.size(), 15u);
}

TEST_F(LLMClientTest, AModelWithoutProviderGivesTheConfigurationMessage) {
    // The null address replaces the fake server's, so neither the name nor the address tells which
    // provider to use. This is a mistake in the settings, hence not retryable, and the message
    // shows the user the accepted forms.
    auto cm = config({{"model", "no-such-model"}, {"base_url", nullptr}});
    auto c = client(*cm);
    auto e = expect_error<LLMException>([&] { chat(*c, Json::array({user("x")})); });
    EXPECT_FALSE(e.retryable());
    EXPECT_EQ(e.message(),
              "模型配置错误: no-such-model\n\n请使用正确的 provider/model 格式，例如:\n- openai/gpt-4\n- anthropic/claude-3-opus\n"
              "- openrouter/claude-3.5-sonnet\n- ollama_chat/llama3");
}

TEST_F(LLMClientTest, AsksOnceMoreWhenToolCallsWereAnnouncedButNotSent) {
    auto cm = config(Json::object());
    auto c = client(*cm);
    // The finish reason promises calls, yet the reply holds none. The client asks again once; the
    // second reply is just as empty and is returned as it is. The count of two shows that there is
    // no third request, so a provider stuck in this state cannot cause a loop.
    server.reply(F::completion(std::nullopt, {}, "tool_calls"));
    server.reply(F::completion(std::nullopt, {}, "tool_calls"));
    auto response = chat(*c, Json::array({user("x")}), kTools);
    EXPECT_EQ(server.http().request_count(), 2u);
    EXPECT_FALSE(response.has_tool_calls());
    EXPECT_FALSE(response.content.has_value());

    // The second answer carries the calls.
    server.reply(F::completion(std::nullopt, {}, "tool_calls"));
    server.reply(F::completion(std::nullopt, {{{"id", "c1"}, {"name", "search"}, {"arguments", "{\"q\": \"x\"}"}}}, "tool_calls"));
    response = chat(*c, Json::array({user("x")}), kTools);
    ASSERT_EQ(response.tool_calls.size(), 1u);
    EXPECT_EQ(response.tool_calls[0].arguments, (Json{{"q", "x"}}));

    // A failing re-ask keeps the answer in hand.
    server.reply(F::completion(std::nullopt, {}, "tool_calls"));
    server.reply_error(401, "bad key");
    response = chat(*c, Json::array({user("x")}), kTools);
    EXPECT_EQ(response.finish_reason, "tool_calls");
}

TEST_F(LLMClientTest, RecoversToolCallsWrittenIntoTextAndRepairsBrokenArguments) {
    auto cm = config(Json::object());
    auto c = client(*cm);
    // The call is written into the text, in tags, and not sent as a structured call. It is parsed
    // from there, so one request is enough.
    server.reply(F::completion("<tool_call>{\"name\": \"search\", \"arguments\": {\"q\": \"x\"}}</tool_call>"));
    auto response = chat(*c, Json::array({user("x")}), kTools);
    ASSERT_EQ(response.tool_calls.size(), 1u);
    EXPECT_EQ(response.tool_calls[0].name, "search");
    EXPECT_EQ(server.http().request_count(), 1u);

    // The first call lacks only its closing brace and can be repaired to {"path": "x"}. The second
    // cannot, and it is left out instead of being run with empty arguments, so one call of two
    // remains.
    server.reply(F::completion(std::nullopt, {{{"id", "a"}, {"name", "f"}, {"arguments", "{\"path\": \"x\""}},
                                              {{"id", "b"}, {"name", "g"}, {"arguments", "{{{ broken"}}},
                               "tool_calls"));
    response = chat(*c, Json::array({user("x")}), kTools);
    ASSERT_EQ(response.tool_calls.size(), 1u);
    EXPECT_EQ(response.tool_calls[0].arguments, (Json{{"path", "x"}}));

    // An empty reply is an empty answer, not a failure.
    server.reply(Json{{"id", "x"}, {"choices", Json::array()}});
    response = chat(*c, Json::array({user("x")}));
    EXPECT_FALSE(response.content.has_value());
    EXPECT_FALSE(response.has_tool_calls());
}

// ---- async_stream_chat ------------------------------------------------------------------------------

TEST_F(LLMClientTest, StreamYieldsTextThenWholeToolCallsOnce) {
    auto cm = config(Json::object());
    auto c = client(*cm);
    // The first call arrives in two pieces: the first has no index and the second says index 0,
    // yet they must join into {"q": "weather"}. The second call has no id and arguments with
    // single quotes and a trailing comma. The third sends a list where a map is due.
    server.reply_stream({F::text_chunk("Let me "), F::text_chunk("check."),
                         F::tool_chunk(std::nullopt, "call_1", "search", "{\"q\":"),
                         F::tool_chunk(0, std::nullopt, std::nullopt, " \"weather\"}"),
                         F::tool_chunk(1, std::nullopt, "read", "{'path': 'a.txt',}"),
                         F::tool_chunk(2, "call_3", "count", "[1, 2]"),
                         F::finish_chunk("tool_calls"),
                         F::finish_chunk("tool_calls"),  // a provider repeating its finish
                         F::usage_chunk(F::usage(40, 9))},
                        SseOptions{.crlf = true, .keep_alive = true, .split = 9});
    auto chunks = stream(*c, Json::array({user("weather?")}), kTools);
    // Two texts, three calls and one chunk for the repeated finish make six. The usage event at
    // the end yields no chunk of its own.
    ASSERT_EQ(chunks.size(), 6u);
    EXPECT_EQ(chunks[0].delta_content, "Let me ");
    EXPECT_EQ(chunks[1].delta_content, "check.");
    for (int i = 2; i < 5; ++i) {
        ASSERT_TRUE(chunks[i].delta_tool_call) << i;
        EXPECT_EQ(chunks[i].finish_reason, "tool_calls");
    }
    EXPECT_EQ(chunks[2].delta_tool_call->id, "call_1");
    EXPECT_EQ(chunks[2].delta_tool_call->arguments, (Json{{"q", "weather"}}));
    EXPECT_EQ(chunks[3].delta_tool_call->name, "read");
    // An id is made up when the provider sends none, since the result of the call has to refer to
    // one later.
    EXPECT_TRUE(chunks[3].delta_tool_call->id.starts_with("tc_"));
    EXPECT_EQ(chunks[3].delta_tool_call->arguments, (Json{{"path", "a.txt"}}));
    EXPECT_EQ(chunks[4].delta_tool_call->arguments, Json::object());  // a list is not an argument map
    // The repeated finish yields a plain finishing chunk, not the calls again.
    EXPECT_FALSE(chunks[5].delta_tool_call);
    EXPECT_EQ(chunks[5].finish_reason, "tool_calls");
    // All the arguments could be used or repaired, so no second request was needed; the next test
    // shows when one is.
    EXPECT_EQ(server.http().request_count(), 1u);
}

TEST_F(LLMClientTest, StreamCallsWhoseArgumentsCannotBeRepairedAreAskedForWhole) {
    auto cm = config(Json::object());
    auto c = client(*cm);
    // Call s1 is fine and s2 is beyond repair. Mixing the good one with calls from a second reply
    // could run the same call twice, so the client discards both and asks for the whole answer.
    const std::vector<Json> broken{F::tool_chunk(0, "s1", "search", "{\"q\": \"a\"}"),
                                   F::tool_chunk(1, "s2", "read", "{{{ broken"), F::finish_chunk("tool_calls", F::usage(5, 2))};
    server.reply_stream(broken);
    server.reply(F::completion(std::nullopt, {{{"id", "w1"}, {"name", "search"}, {"arguments", "{\"q\": \"b\"}"}},
                                              {{"id", "w2"}, {"name", "read"}, {"arguments", "{\"path\": \"x\"}"}}},
                               "tool_calls"));
    auto chunks = stream(*c, Json::array({user("x")}), kTools);
    ASSERT_EQ(chunks.size(), 2u);  // all calls come from the whole reply, none from the stream
    EXPECT_EQ(chunks[0].delta_tool_call->id, "w1");
    EXPECT_EQ(chunks[0].delta_tool_call->arguments, (Json{{"q", "b"}}));
    // The usage sits on the first chunk only and is absent on the second, so a caller that adds up
    // the chunks does not count it twice.
    EXPECT_EQ(chunks[0].total_tokens(), 7);
    EXPECT_EQ(chunks[1].delta_tool_call->id, "w2");
    EXPECT_EQ(chunks[1].finish_reason, "tool_calls");
    EXPECT_FALSE(chunks[1].usage);
    ASSERT_EQ(server.bodies().size(), 2u);
    // The default covers a body that leaves the field out: missing and false both mean a request
    // that is not streamed.
    EXPECT_EQ(server.bodies()[1].value("stream", false), false);

    // When the whole request fails too, the stream ends with one finishing chunk and no calls.
    server.reply_stream(broken);
    server.reply_error(401, "bad key");
    chunks = stream(*c, Json::array({user("x")}), kTools);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_FALSE(chunks[0].delta_tool_call);
    EXPECT_EQ(chunks[0].finish_reason, "tool_calls");
    // The second request failed, so these 7 tokens can only be the 5 + 2 reported by the stream's
    // finish chunk. They are kept although its calls were dropped.
    EXPECT_EQ(chunks[0].total_tokens(), 7);
}

TEST_F(LLMClientTest, StreamCarriesUsageAndSurvivesBadChunks) {
    auto cm = config(Json::object());
    auto c = client(*cm);
    // Five events give three chunks. The broken JSON is skipped without ending the stream, the
    // unknown fields in the third are ignored, and the empty list of choices produces nothing. The
    // usage of 3 + 2 arrives with the finish.
    server.reply_raw_stream({F::text_chunk("a").dump(), "{broken", R"({"choices":[{"delta":{"content":"b","new_field":1}}],"x":{}})",
                             R"({"choices":[]})", F::finish_chunk("stop", F::usage(3, 2)).dump()});
    auto chunks = stream(*c, Json::array({user("x")}));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].delta_content, "a");
    EXPECT_EQ(chunks[1].delta_content, "b");
    EXPECT_EQ(chunks[2].finish_reason, "stop");
    EXPECT_EQ(chunks[2].total_tokens(), 5);

    // An empty stream yields nothing and does not hang.
    server.reply_raw_stream({});
    EXPECT_TRUE(stream(*c, Json::array({user("x")})).empty());
}

TEST_F(LLMClientTest, StreamOfRawToolTextFallsBackToOneWholeRequest) {
    auto cm = config(Json::object());
    auto c = client(*cm);
    // The tag shows that the model is writing a call as text. "Sure. " has been delivered by then,
    // but the piece with the tag and all that follows must not reach the caller, who gets the call
    // from a second, whole request instead.
    server.reply_stream({F::text_chunk("Sure. "), F::text_chunk("<tool_call>"),
                         F::text_chunk("{\"name\": \"search\", \"arguments\": {}}</tool_call>"), F::finish_chunk("stop")});
    server.reply(F::completion(std::nullopt, {{{"id", "w1"}, {"name", "search"}, {"arguments", "{\"q\": \"1\"}"}}}, "tool_calls"));
    auto chunks = stream(*c, Json::array({user("x")}), kTools);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].delta_content, "Sure. ");
    ASSERT_TRUE(chunks[1].delta_tool_call);
    EXPECT_EQ(chunks[1].delta_tool_call->id, "w1");
    EXPECT_EQ(chunks[1].finish_reason, "tool_calls");
    ASSERT_EQ(server.bodies().size(), 2u);
    EXPECT_EQ(server.bodies()[1].value("stream", false), false);
}

TEST_F(LLMClientTest, StreamNoticesToolTextThatStraddlesTwoPieces) {
    auto cm = config(Json::object());
    auto c = client(*cm);
    // Each marker is cut in two so that neither half looks suspicious alone; it is recognised only
    // when the new piece is read together with the end of the earlier text. In the middle row the
    // literal is split after the escape because an F is a hex digit and would be taken into it.
    const std::pair<const char*, const char*> cases[] = {
        {"functi", "ons.search:0 {\"q\": 1}"},
        {"\xE2\x9C\xBF" "FUNC", "TION\xE2\x9C\xBF: search"},
        {"<|im_", "end|>"},
    };
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(second);
        server.reply_stream({F::text_chunk("Intro "), F::text_chunk(first), F::text_chunk(second), F::finish_chunk("stop")});
        server.reply(F::completion(std::nullopt, {{{"id", "w"}, {"name", "search"}, {"arguments", "{}"}}}, "tool_calls"));
        auto chunks = stream(*c, Json::array({user("x")}), kTools);
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(chunks[0].delta_content, "Intro ");
        // The first half was harmless when it came and had already been passed on, so it stays in
        // the output. Only the second half is held back.
        EXPECT_EQ(chunks[1].delta_content, first);
        ASSERT_TRUE(chunks[2].delta_tool_call);
        EXPECT_EQ(chunks[2].delta_tool_call->id, "w");
    }
}

TEST_F(LLMClientTest, StreamFailuresAreMappedAtOnce) {
    auto cm = config(Json::object());
    auto c = client(*cm);
    // Unlike a whole request, a stream that is refused is not retried: one request, no waits. The
    // 30 seconds are handed to the caller in the error, who can then decide when to try again.
    server.reply_error(429, "Rate limit reached", "requests", "30");
    auto limited = expect_error<LLMRateLimitError>([&] { stream(*c, Json::array({user("x")})); });
    EXPECT_EQ(limited.retry_after(), 30.0);
    EXPECT_EQ(server.http().request_count(), 1u);
    EXPECT_TRUE(waits.empty());

    server.reply_stream({F::text_chunk("partial")}, SseOptions{.done = false, .end = ScriptedReply::End::cut});
    std::vector<LLMStreamChunk> got;
    // Uses its own callback because the stream helper would lose its list when the call throws,
    // and the chunk before the cut is the point of this check.
    expect_error<LLMConnectionError>([&] {
        run_async(c->async_stream_chat(Json::array({user("x")}), nullptr, std::nullopt, Json::object(),
                                       [&](LLMStreamChunk chunk) { got.push_back(std::move(chunk)); }));
    });
    ASSERT_EQ(got.size(), 1u);  // what came before the cut was delivered

    // A caller's time-out (seconds) replaces the profile's.
    server.reply_stream({F::text_chunk("a")}, SseOptions{.done = false, .end = ScriptedReply::End::stall});
    // The stream sends one piece and then stays silent. The caller's 0.2 seconds end it, where the
    // profile alone would have allowed 5.
    expect_error<LLMTimeoutError>([&] {
        run_async(c->async_stream_chat(Json::array({user("x")}), nullptr, std::nullopt, Json{{"timeout", 0.2}},
                                       [](LLMStreamChunk) {}));
    });
}

TEST_F(LLMClientTest, CancellingAStreamClosesTheConnectionAtOnce) {
    auto cm = config({{"timeout", 3600}});  // no time-out can end this stream
    auto c = client(*cm);
    server.reply_stream({F::text_chunk("first")}, SseOptions{.done = false, .end = ScriptedReply::End::stall});

    asio::io_context io;
    asio::cancellation_signal cancel;
    std::vector<LLMStreamChunk> got;
    std::exception_ptr outcome;
    bool finished = false;
    asio::co_spawn(io,
                   c->async_stream_chat(Json::array({user("x")}), nullptr, std::nullopt, Json::object(),
                                        [&](LLMStreamChunk chunk) {
                                            got.push_back(std::move(chunk));
                                            // Posting lets the callback return first; the
                                            // cancellation is then emitted on a later turn of the
                                            // loop, not from within the coroutine that is
                                            // delivering the chunk.
                                            asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
                                        }),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       outcome = e;
                       finished = true;
                   }));
    // Returns once the coroutine is done. As the server stalls and the time-out is an hour, a
    // cancellation that did not get through would show as a test that hangs here.
    io.run();
    ASSERT_TRUE(finished);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(outcome);
    try {
        std::rethrow_exception(outcome);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // An aborted coroutine is not enough; the server must also see its client hang up, or the
    // provider could go on producing a reply that nobody reads.
    EXPECT_TRUE(server.http().wait_for_client_closes(1));
}

TEST_F(LLMClientTest, AnthropicProfilesStreamToolUseThroughTheSameChunks) {
    FakeAnthropicServer anthropic;
    auto cm = config({{"model", "anthropic/claude-x"}, {"base_url", anthropic.base_url()}});
    auto c = client(*cm);
    // The tool's input is sent in two pieces that are valid JSON only when joined, and the stop
    // reason is "tool_use". The caller sees neither: it gets one chunk with parsed arguments and
    // the reason "tool_calls", the same as from an OpenAI stream.
    anthropic.reply_events(FakeAnthropicServer::stream_events({"Looking"}, {{"toolu_1", "search", {"{\"q\": ", "\"z\"}"}}}, "tool_use"));
    auto chunks = stream(*c, Json::array({user("x")}), kTools);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].delta_content, "Looking");
    ASSERT_TRUE(chunks[1].delta_tool_call);
    EXPECT_EQ(chunks[1].delta_tool_call->arguments, (Json{{"q", "z"}}));
    EXPECT_EQ(chunks[1].finish_reason, "tool_calls");
    EXPECT_EQ(chunks[1].total_tokens(), 19);

    anthropic.reply(FakeAnthropicServer::message(Json::array({{{"type", "text"}, {"text", "Hi."}}})));
    EXPECT_EQ(chat(*c, Json::array({user("x")})).text(), "Hi.");
    // Only the part after the provider prefix goes over the wire.
    EXPECT_EQ(anthropic.bodies().back()["model"], "claude-x");
}

TEST_F(LLMClientTest, TheProcessWideClientServesOneShotCompletions) {
    auto& g = tovalin::config::g_config;
    Json profile{{"model", "fake-model"}, {"base_url", server.base_url()}};
    Json llm{{"active_profile", "p"}, {"profiles", {{"p", profile}}}};
    Json user_file{{"llm", llm}};
    // The order counts: write the file, load it into the process configuration, then drop any
    // client left from before. The next use then builds a client from this profile, which points
    // at the fixture's server.
    tovalin::test::write_file(g.user_config_path(), user_file.dump(2));
    g.load();
    reset_global_llm_client();
    reload_llm_config();  // nothing to reload yet

    server.reply_text("summary");
    EXPECT_EQ(run_async(chat_completions_async("summarise", Json::array({user("long text")}), 100)), "summary");
    EXPECT_EQ(server.bodies().at(0)["max_tokens"], 100);
    // Two calls must give the same instance, so the breaker's count and other state are shared
    // across the process.
    EXPECT_EQ(global_llm_client().get(), global_llm_client().get());

    // A reply without content becomes an empty string here, whereas async_chat leaves it unset.
    // This call is also the blocking form, with neither a system prompt nor a limit.
    server.reply(F::completion(std::nullopt));
    EXPECT_EQ(chat_completions(std::nullopt, Json::array({user("x")})), "");
    // The shared client would outlive this test and keep the address of a server that goes away
    // with the fixture, so it is dropped before the case ends.
    reset_global_llm_client();
}
