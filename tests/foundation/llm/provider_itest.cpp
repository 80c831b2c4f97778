// The provider layer against fake providers on 127.0.0.1.
#include "middleware/llm/providers/provider.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "middleware/llm/llm_errors.h"
#include "support/fake_llm_servers.h"
#include "support/run_async.h"

using tovalin::llm::ProviderError;
using tovalin::llm::ProviderErrorKind;
using tovalin::llm::providers::Json;
using tovalin::test::FakeAnthropicServer;
using tovalin::test::FakeOpenAIServer;
using tovalin::test::run_async;
using tovalin::test::ScriptedReply;
using tovalin::test::SseOptions;

namespace {

// Fields in extra replace whole top-level entries of the defaults and nothing is merged deeper, so
// {"timeout", 0.2} turns the limit of 5 into 0.2 and a new "base_url" hides the fake server's
// address.
Json openai_request(const FakeOpenAIServer& server, Json extra = Json::object()) {
    Json request{{"model", "fake-model"},
                 {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})},
                 {"base_url", server.base_url()},
                 {"api_key", "sk-test"},
                 {"timeout", 5}};
    for (auto& [k, v] : extra.items()) request[k] = v;
    return request;
}

// The system message is here so a test can see it leave the message list. The "anthropic/" prefix
// selects the Anthropic message format even though base_url points at a local server.
Json anthropic_request(const FakeAnthropicServer& server) {
    return Json{{"model", "anthropic/claude-x"},
                {"messages", Json::array({{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "hi"}}})},
                {"base_url", server.base_url()},
                {"api_key", "ak-test"},
                {"max_tokens", 300},
                {"timeout", 5}};
}

// Runs a stream to its end and returns the chunks in arrival order. If opening it or a later
// next() throws, the chunks gathered so far are lost and the exception goes to the caller, which
// stream_error relies on.
std::vector<Json> stream_all(Json request) {
    // The request is a parameter of the coroutine lambda, not a capture: parameters are moved into
    // the coroutine frame and live as long as it does, while captures stay in the closure object.
    return run_async([](Json request) -> boost::asio::awaitable<std::vector<Json>> {
        auto stream = co_await tovalin::llm::providers::open_completion_stream(std::move(request));
        std::vector<Json> out;
        while (auto chunk = co_await stream.next()) out.push_back(std::move(*chunk));
        co_return out;
    }(std::move(request)));
}

// Only ProviderError is caught. Another exception type leaves the helper and fails the test
// through gtest.
ProviderError completion_error(Json request) {
    try {
        run_async(tovalin::llm::providers::completion(std::move(request)));
    } catch (const ProviderError& e) {
        return e;
    }
    // A call that succeeds is recorded as a failure before the placeholder is returned. Without
    // this, a test expecting kind `other` would pass on a request that raised no error.
    ADD_FAILURE() << "no error";
    return ProviderError(ProviderErrorKind::other, "none");
}

// Drains the whole stream instead of only opening it, so an error that arrives after good chunks
// is caught too.
ProviderError stream_error(Json request) {
    try {
        stream_all(std::move(request));
    } catch (const ProviderError& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return ProviderError(ProviderErrorKind::other, "none");
}

// Reassembles the text and tool-call fragments of chat-completion chunks.
struct Assembled {
    std::string text;
    // An entry appears when its index is first used, also when a test reads it with []. Check the
    // size before indexing, or a missing call turns into three empty strings.
    std::map<int, std::array<std::string, 3>> tools;  // index -> id, name, arguments
    std::string finish;
    Json usage;
};

Assembled assemble(const std::vector<Json>& chunks) {
    Assembled a;
    for (const auto& c : chunks) {
        // Usage is read before the check on choices, because a chunk may carry usage with an empty
        // choices list and would be skipped by the next line.
        if (c.contains("usage") && !c["usage"].is_null()) a.usage = c["usage"];
        if (!c.contains("choices") || c["choices"].empty()) continue;
        const auto& choice = c["choices"][0];
        // The reason may be null while text is still arriving. The string check keeps such a chunk
        // from being converted, and the last string seen wins.
        if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) a.finish = choice["finish_reason"];
        const auto& delta = choice["delta"];
        if (delta.contains("content") && delta["content"].is_string()) a.text += delta["content"].get<std::string>();
        if (delta.contains("tool_calls")) {
            for (const auto& f : delta["tool_calls"]) {
                // The index, not the arrival order, decides which call a fragment belongs to, so
                // fragments of several calls may be interleaved. A fragment without an index
                // counts for call 0.
                auto& t = a.tools[f.value("index", 0)];
                // Id and name are assigned because they arrive whole, while arguments are
                // appended: `{"q": ` followed by `"x"}` gives `{"q": "x"}`. Later fragments
                // without an id or name leave the stored ones alone.
                if (f.contains("id")) t[0] = f["id"];
                if (f.contains("function") && f["function"].contains("name")) t[1] = f["function"]["name"];
                if (f.contains("function") && f["function"].contains("arguments")) t[2] += f["function"]["arguments"].get<std::string>();
            }
        }
    }
    return a;
}

}  // namespace

TEST(OpenAICompatible, SendsTheRequestAndPassesTheReplyThrough) {
    FakeOpenAIServer server;
    server.reply(FakeOpenAIServer::completion("hello", {{{"id", "c1"}, {"name", "f"}, {"arguments", "{}"}}}, "tool_calls"));
    // The extra fields take two different ways: the entries of extra_headers must end up as HTTP
    // headers, while temperature belongs in the JSON body.
    auto reply = run_async(tovalin::llm::providers::completion(
        openai_request(server, {{"extra_headers", {{"X-Custom", "yes"}}}, {"temperature", 0.2}})));
    EXPECT_EQ(reply["choices"][0]["message"]["content"], "hello");
    EXPECT_EQ(reply["choices"][0]["message"]["tool_calls"][0]["function"]["name"], "f");

    auto requests = server.http().requests();
    // This has to be an ASSERT, since the lines below index requests[0] and would read past the
    // end of an empty list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer sk-test");
    EXPECT_EQ(requests[0].header("X-Custom").value_or(""), "yes");
    auto body = requests[0].json();
    EXPECT_EQ(body["model"], "fake-model");
    EXPECT_EQ(body["temperature"], 0.2);
    // The key travels in the Authorization header and the timeout steers only the local call, so
    // neither may be repeated in the body sent to the provider.
    EXPECT_FALSE(body.contains("api_key"));
    EXPECT_FALSE(body.contains("timeout"));
}

TEST(OpenAICompatible, ErrorStatusesBecomeTypedProviderErrors) {
    struct Case {
        int status;
        const char* message;
        const char* code;
        std::optional<std::string> retry_after;
        ProviderErrorKind kind;
    };
    // Status alone does not settle the kind. Both 400 rows differ in code and message, and only
    // the one with "content_filter" becomes content_policy. A 404 is `other`, not bad_request.
    const Case cases[] = {
        {401, "Incorrect API key provided", "", std::nullopt, ProviderErrorKind::authentication},
        {403, "Forbidden", "", std::nullopt, ProviderErrorKind::authentication},
        {429, "Rate limit reached", "", std::string("7"), ProviderErrorKind::rate_limit},
        {400, "This model's maximum context length is 8192 tokens", "context_length_exceeded", std::nullopt,
         ProviderErrorKind::bad_request},
        {400, "The response was filtered", "content_filter", std::nullopt, ProviderErrorKind::content_policy},
        {404, "The model does not exist", "model_not_found", std::nullopt, ProviderErrorKind::other},
        {500, "Internal error", "", std::nullopt, ProviderErrorKind::other},
    };
    FakeOpenAIServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Each request needs its own scripted reply, so every case scripts one for the plain call
        // here and another for the stream call below.
        server.reply_error(c.status, c.message, "invalid_request_error", c.retry_after, c.code);
        auto e = completion_error(openai_request(server));
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.status_code(), c.status);
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        // Comparing presence on both sides also catches a retry delay that is made up for a reply
        // that gave none.
        EXPECT_EQ(e.retry_after().has_value(), c.retry_after.has_value());
        if (c.retry_after) {
            // The expected value is fixed because a single row sets a delay, "7". A row with
            // another delay needs the number taken from the table.
            EXPECT_DOUBLE_EQ(e.retry_after().value_or(0), 7.0);
        }

        // The same error for a stream request.
        server.reply_error(c.status, c.message, "invalid_request_error", c.retry_after, c.code);
        EXPECT_EQ(stream_error(openai_request(server)).kind(), c.kind);
    }
}

TEST(OpenAICompatible, TransportFailuresAndBadRepliesHaveTheirKinds) {
    FakeOpenAIServer server;
    // Nothing listens there.
    auto refused = openai_request(server, {{"base_url", "http://127.0.0.1:1/v1"}});
    // A refused connection must be told apart from a server that accepts and then stays quiet,
    // which is the timeout case below.
    EXPECT_EQ(completion_error(refused).kind(), ProviderErrorKind::connection);

    ScriptedReply silent;
    silent.silent = true;
    server.enqueue(silent);
    // The short limit replaces the default of 5, so the test waits a fraction of a second for the
    // silent server.
    EXPECT_EQ(completion_error(openai_request(server, {{"timeout", 0.2}})).kind(), ProviderErrorKind::timeout);

    // Status 200 is not enough for success: a body that is not JSON must raise an error instead of
    // reaching the caller as an empty reply.
    server.enqueue(ScriptedReply::text("<html>gateway</html>", 200, "text/html"));
    EXPECT_EQ(completion_error(openai_request(server)).kind(), ProviderErrorKind::other);

    // An error object in a 200 reply (some gateways report late failures so).
    server.enqueue(ScriptedReply::json({{"error", {{"message", "upstream overloaded"}, {"code", 502}}}}));
    auto e = completion_error(openai_request(server));
    EXPECT_EQ(e.kind(), ProviderErrorKind::other);
    EXPECT_NE(std::string(e.what()).find("upstream overloaded"), std::string::npos);
}

TEST(OpenAICompatibleStream, ReassemblesTextAndToolCallsCutAnywhere) {
    using F = FakeOpenAIServer;
    // The two tool calls are interleaved on purpose: call 0 gets its last piece after call 1 has
    // begun. The check mark takes three bytes in UTF-8, so small pieces can cut a character as
    // well as a line.
    const std::vector<Json> chunks = {
        F::text_chunk("Hel"), F::text_chunk("lo ✓"),
        F::tool_chunk(0, "call_a", "search", ""), F::tool_chunk(0, std::nullopt, std::nullopt, "{\"q\": "),
        F::tool_chunk(1, "call_b", "read", "{\"path\""), F::tool_chunk(0, std::nullopt, std::nullopt, "\"x\"}"),
        F::tool_chunk(1, std::nullopt, std::nullopt, ": \"a.txt\"}"), F::finish_chunk("tool_calls"),
        F::usage_chunk(F::usage(30, 8))};
    // Four piece sizes with two line endings give eight runs over the same chunks, and the result
    // must not depend on either.
    for (std::size_t split : {0u, 1u, 5u, 13u}) {
        for (bool crlf : {false, true}) {
            SCOPED_TRACE(testing::Message() << "split=" << split << " crlf=" << crlf);
            // A fresh server for each run makes bodies().at(0) the request of this run and not of
            // an earlier one.
            FakeOpenAIServer server;
            server.reply_stream(chunks, SseOptions{.crlf = crlf, .keep_alive = true, .split = split});
            auto got = stream_all(openai_request(server));
            // Nine chunks go in and nine must come out, so neither keep-alive traffic nor the end
            // marker may surface as a chunk.
            ASSERT_EQ(got.size(), chunks.size());
            auto a = assemble(got);
            EXPECT_EQ(a.text, "Hello ✓");
            ASSERT_EQ(a.tools.size(), 2u);
            EXPECT_EQ(a.tools[0], (std::array<std::string, 3>{"call_a", "search", "{\"q\": \"x\"}"}));
            EXPECT_EQ(a.tools[1], (std::array<std::string, 3>{"call_b", "read", "{\"path\": \"a.txt\"}"}));
            EXPECT_EQ(a.finish, "tool_calls");
            // The total is 30 prompt tokens plus 8 completion tokens.
            EXPECT_EQ(a.usage["total_tokens"], 38);
            EXPECT_EQ(server.bodies().at(0)["stream"], true);
        }
    }
}

TEST(OpenAICompatibleStream, BadInputIsSkippedOrReportedNeverHangs) {
    FakeOpenAIServer server;
    // A chunk that is not JSON and one with unknown fields: the first is skipped, the second passes.
    server.reply_raw_stream({R"({"choices":[{"index":0,"delta":{"content":"a"}}]})", "{not json",
                             R"({"choices":[{"index":0,"delta":{"content":"b","reasoning":"x"},"finish_reason":"stop"}],"extra":1})"});
    // The text "ab" proves both halves: "a" came before the broken chunk and "b" after it, so the
    // stream went on past the bad data.
    auto a = assemble(stream_all(openai_request(server)));
    EXPECT_EQ(a.text, "ab");
    EXPECT_EQ(a.finish, "stop");

    // Events after [DONE] are ignored; a stream without [DONE] simply ends.
    server.reply_raw_stream({R"({"choices":[{"index":0,"delta":{"content":"x"}}]})"}, SseOptions{.done = false});
    EXPECT_EQ(assemble(stream_all(openai_request(server))).text, "x");

    // An error object mid-stream.
    server.reply_raw_stream({R"({"choices":[{"index":0,"delta":{"content":"a"}}]})",
                             R"({"error":{"message":"Rate limit exceeded upstream","type":"rate_limit_error"}})"});
    // The error follows a good chunk, when the reply has already started, so the kind has to come
    // from the error object itself.
    auto e = stream_error(openai_request(server));
    EXPECT_EQ(e.kind(), ProviderErrorKind::rate_limit);

    // An error object with null fields (OpenAI sends "code": null) is still reported as an error.
    server.reply_raw_stream({R"({"error":{"message":"Upstream failed","code":null,"type":null,"param":null}})"});
    e = stream_error(openai_request(server));
    // With type and code both null there is nothing to classify by, so the kind falls back to
    // `other` while the message is kept.
    EXPECT_EQ(e.kind(), ProviderErrorKind::other);
    EXPECT_NE(std::string(e.what()).find("Upstream failed"), std::string::npos) << e.what();

    // An error event.
    server.enqueue(tovalin::test::sse_reply({{"error", R"({"message":"Internal stream failure"})"}}, SseOptions{}));
    e = stream_error(openai_request(server));
    EXPECT_NE(std::string(e.what()).find("Internal stream failure"), std::string::npos);

    // Cut mid-way, and stalled.
    server.reply_stream({FakeOpenAIServer::text_chunk("a")}, SseOptions{.done = false, .end = ScriptedReply::End::cut});
    // A broken connection must not look like the quiet end of a stream without [DONE], or the
    // caller would take a truncated answer for a complete one.
    EXPECT_EQ(stream_error(openai_request(server)).kind(), ProviderErrorKind::connection);
    server.reply_stream({FakeOpenAIServer::text_chunk("a")}, SseOptions{.done = false, .end = ScriptedReply::End::stall});
    EXPECT_EQ(stream_error(openai_request(server, {{"timeout", 0.2}})).kind(), ProviderErrorKind::timeout);

    // A reply that trickles without end, each piece well within the silence limit, ends at the call's
    // total limit: five times the silence limit, or the request's own.
    for (const Json& limits : {Json{{"timeout", 0.2}}, Json{{"timeout", 5}, {"total_timeout", 0.3}}}) {
        SCOPED_TRACE(limits.dump());
        auto trickle = tovalin::test::sse_reply({{"", FakeOpenAIServer::text_chunk("a").dump()}}, SseOptions{.done = false});
        trickle.end = ScriptedReply::End::trickle;
        // Each piece is a complete event closed by a blank line, so the client keeps receiving
        // valid chunks and the failure cannot be blamed on bad data.
        trickle.trickle_piece = "data: " + FakeOpenAIServer::text_chunk("b").dump() + "\n\n";
        // 40 ms is well below the 0.2 second silence limit, so each piece arrives before that
        // limit expires and only the total can run out.
        trickle.trickle_every = std::chrono::milliseconds(40);
        server.enqueue(std::move(trickle));
        EXPECT_EQ(stream_error(openai_request(server, limits)).kind(), ProviderErrorKind::timeout);
    }
    // back() is the request of the second case, the one that set total_timeout. Like timeout, the
    // field is for the client and must not reach the provider.
    EXPECT_FALSE(server.bodies().back().contains("total_timeout"));

    // A server that ignores "stream" and answers whole.
    server.reply(FakeOpenAIServer::completion("whole"));
    // The whole reply has to be turned into chunks with deltas, since assemble reads only those.
    // Callers of the stream thus need no second path for such servers.
    a = assemble(stream_all(openai_request(server)));
    EXPECT_EQ(a.text, "whole");
    EXPECT_EQ(a.finish, "stop");
}

TEST(OpenAICompatible, DeeplyNestedRepliesAreOrdinaryBadReplies) {
    // A reply nested 6,000 deep: building or copying its tree would exhaust the stack.
    std::string deep = "{\"choices\": ";
    // With the opening brace of the outer object this makes 6,001 open braces, matched by 6,001
    // closing ones. The text is valid JSON, so depth is the only reason to reject it.
    for (int i = 0; i < 6000; ++i) deep += "{\"a\":";
    deep += "1" + std::string(6001, '}');
    FakeOpenAIServer server;

    server.enqueue(ScriptedReply::text(deep, 200, "application/json"));
    EXPECT_EQ(completion_error(openai_request(server)).kind(), ProviderErrorKind::other);

    // As an error body, the status still decides the kind; the text is the body itself.
    server.enqueue(ScriptedReply::text(deep, 429, "application/json"));
    EXPECT_EQ(completion_error(openai_request(server)).kind(), ProviderErrorKind::rate_limit);

    // As a stream chunk it is skipped like any chunk that is not JSON.
    server.reply_raw_stream({deep, R"({"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]})"});
    // The good chunk after the deep one shows that skipping it leaves the stream usable.
    EXPECT_EQ(assemble(stream_all(openai_request(server))).text, "ok");
}

TEST(Anthropic, TranslatesAWholeReply) {
    FakeAnthropicServer server;
    server.reply(FakeAnthropicServer::message(
        Json::array({{{"type", "text"}, {"text", "Let me look."}},
                     {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "search"}, {"input", {{"q", "café"}}}}}),
        "tool_use", 20, 9));
    // The caller sees the chat-completion shape whichever provider answered: text blocks become
    // content and tool_use blocks become tool_calls.
    auto reply = run_async(tovalin::llm::providers::completion(anthropic_request(server)));
    const auto& message = reply["choices"][0]["message"];
    EXPECT_EQ(message["content"], "Let me look.");
    EXPECT_EQ(message["tool_calls"][0]["id"], "toolu_1");
    EXPECT_EQ(message["tool_calls"][0]["function"]["name"], "search");
    // Arguments are a JSON string in this shape but an object in the Anthropic reply. Parsing
    // before comparing keeps the check independent of spacing, and "café" covers text outside
    // ASCII.
    EXPECT_EQ(Json::parse(message["tool_calls"][0]["function"]["arguments"].get<std::string>()), (Json{{"q", "café"}}));
    EXPECT_EQ(reply["choices"][0]["finish_reason"], "tool_calls");
    // The reply gives only the input and output counts, 20 and 9. The total of 29 is what the
    // chat-completion shape expects beside them.
    EXPECT_EQ(reply["usage"], (Json{{"prompt_tokens", 20}, {"completion_tokens", 9}, {"total_tokens", 29}}));
    EXPECT_EQ(reply["original_response"]["content"][1]["type"], "tool_use");

    auto requests = server.http().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("x-api-key").value_or(""), "ak-test");
    EXPECT_EQ(requests[0].header("anthropic-version").value_or(""), "2023-06-01");
    // This provider takes the key in x-api-key, so the bearer header used for OpenAI-style
    // providers must be absent.
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
    EXPECT_EQ(requests[0].json()["system"], "sys");
    EXPECT_EQ(requests[0].json()["max_tokens"], 300);
}

TEST(Anthropic, ARedirectToAnotherServerIsRefusedAndTheKeyStaysHome) {
    // A provider address that redirects elsewhere (a hijacked or misconfigured proxy) must not hand
    // the x-api-key header, or a profile's own authentication header, to the server it names.
    FakeAnthropicServer server;
    tovalin::test::FakeHttpServer elsewhere;
    ScriptedReply moved;
    // A 307 tells the client to repeat the same method and body at the new address, so following
    // it would resend the entire request.
    moved.status = 307;
    moved.headers = {{"Location", elsewhere.url("/v1/messages")}};
    server.http().enqueue(FakeAnthropicServer::kPath, moved);
    auto request = anthropic_request(server);
    // Custom headers may carry credentials under a name the client cannot recognise, so refusing
    // the redirect protects more than stripping known key headers would.
    request["extra_headers"] = Json{{"X-Gateway-Auth", "gw-secret"}};
    const auto error = completion_error(request);
    EXPECT_EQ(error.kind(), ProviderErrorKind::bad_request);
    EXPECT_NE(std::string(error.what()).find("Redirect to another server refused: " + elsewhere.url("/v1/messages")),
              std::string::npos)
        << error.what();
    // The error alone would not prove that nothing was sent. The count shows the refusal comes
    // before any request reaches the second server.
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(Anthropic, TranslatesAStreamAndItsErrors) {
    FakeAnthropicServer server;
    // The tool input is cut inside a key: `{"pa` and `th": "a"}` join to `{"path": "a"}`. The
    // fragments are not JSON by themselves and have to be passed on as plain text.
    server.reply_events(FakeAnthropicServer::stream_events({"Hi", " there"}, {{"toolu_9", "read", {"{\"pa", "th\": \"a\"}"}}},
                                                           "tool_use"),
                        SseOptions{.crlf = true, .split = 11});
    auto a = assemble(stream_all(anthropic_request(server)));
    EXPECT_EQ(a.text, "Hi there");
    ASSERT_EQ(a.tools.size(), 1u);
    // The first tool call must come out under index 0 although text came before it in the reply.
    EXPECT_EQ(a.tools[0], (std::array<std::string, 3>{"toolu_9", "read", "{\"path\": \"a\"}"}));
    EXPECT_EQ(a.finish, "tool_calls");
    EXPECT_EQ(a.usage, (Json{{"prompt_tokens", 12}, {"completion_tokens", 7}, {"total_tokens", 19}}));

    // The stream starts normally and then reports an overload. That is kind `other`, not
    // rate_limit, with the provider's message kept in the error text.
    server.reply_events({{"message_start", {{"type", "message_start"}, {"message", {{"id", "m"}, {"usage", {{"input_tokens", 1}}}}}}},
                         {"error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}}});
    auto e = stream_error(anthropic_request(server));
    EXPECT_EQ(e.kind(), ProviderErrorKind::other);
    EXPECT_NE(std::string(e.what()).find("Overloaded"), std::string::npos);

    server.reply_error(429, "rate_limit_error", "Number of requests has exceeded your rate limit", "3");
    e = completion_error(anthropic_request(server));
    EXPECT_EQ(e.kind(), ProviderErrorKind::rate_limit);
    // value_or(0) makes a missing delay fail the comparison instead of throwing.
    EXPECT_EQ(e.retry_after().value_or(0), 3.0);

    server.reply_error(400, "invalid_request_error", "prompt is too long: 210000 tokens > 200000 maximum");
    e = completion_error(anthropic_request(server));
    EXPECT_EQ(e.kind(), ProviderErrorKind::bad_request);
    EXPECT_NE(std::string(e.what()).find("prompt is too long"), std::string::npos);
}
