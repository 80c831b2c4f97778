// Routing and request translation of the provider layer (no network).
#include "middleware/llm/providers/provider.h"

#include <gtest/gtest.h>

#include "middleware/llm/llm_errors.h"
#include "middleware/llm/providers/model_registry.h"

using tovalin::llm::ProviderError;
using tovalin::llm::ProviderErrorKind;
using tovalin::llm::providers::ApiStyle;
using tovalin::llm::providers::build_anthropic_body;
using tovalin::llm::providers::build_chat_completions_body;
using tovalin::llm::providers::Json;
using tovalin::llm::providers::resolve_route;

TEST(ProviderRoute, FollowsThePrefixTheRegistryOrTheBaseAddress) {
    // An empty base_url stands for the provider's default address. The expected url is the full
    // endpoint, including the path added for the provider's format.
    struct Case {
        const char* model;
        const char* base_url;
        const char* provider;
        const char* api_model;
        const char* url;
    };
    // Only a known prefix is removed, and only once: "openrouter/anthropic/claude-3.5-sonnet"
    // keeps "anthropic/claude-3.5-sonnet". The unknown "moonshot/" stays part of the name when a
    // base address is given. Names without a prefix, such as "gpt-4o", are found through the model
    // registry, and a slash at the end of the base address must not be doubled.
    const Case cases[] = {
        {"openai/gpt-4o", "", "openai", "gpt-4o", "https://api.openai.com/v1/chat/completions"},
        {"gpt-4o", "", "openai", "gpt-4o", "https://api.openai.com/v1/chat/completions"},
        {"my-model", "http://127.0.0.1:9/v1/", "openai", "my-model", "http://127.0.0.1:9/v1/chat/completions"},
        {"moonshot/kimi", "http://127.0.0.1:9/v1", "openai", "moonshot/kimi", "http://127.0.0.1:9/v1/chat/completions"},
        {"openrouter/anthropic/claude-3.5-sonnet", "", "openrouter", "anthropic/claude-3.5-sonnet",
         "https://openrouter.ai/api/v1/chat/completions"},
        {"deepseek/deepseek-chat", "", "deepseek", "deepseek-chat", "https://api.deepseek.com/chat/completions"},
        {"ollama/llama3", "", "ollama", "llama3", "http://localhost:11434/v1/chat/completions"},
        {"ollama_chat/llama3", "http://127.0.0.1:11434/v1", "ollama_chat", "llama3", "http://127.0.0.1:11434/v1/chat/completions"},
        {"anthropic/claude-3-opus", "", "anthropic", "claude-3-opus", "https://api.anthropic.com/v1/messages"},
        {"claude-3-5-sonnet-20241022", "", "anthropic", "claude-3-5-sonnet-20241022", "https://api.anthropic.com/v1/messages"},
        {"anthropic/claude-x", "http://127.0.0.1:9/v1", "anthropic", "claude-x", "http://127.0.0.1:9/v1/messages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto route = resolve_route(c.model, c.base_url);
        EXPECT_EQ(route.provider, c.provider);
        EXPECT_EQ(route.api_model, c.api_model);
        EXPECT_EQ(route.url, c.url);
        // Only the provider "anthropic" uses the messages format; the other rows are chat
        // completions. The std::string makes this a comparison of text, where two char pointers
        // would compare addresses.
        EXPECT_EQ(route.style == ApiStyle::anthropic_messages, std::string(c.provider) == "anthropic");
    }
}

TEST(ProviderRoute, AnUnknownProviderWithoutBaseAddressIsABadRequest) {
    // The last entry has a known prefix but no model name after it, and it is refused in the same
    // way as an unknown provider.
    for (const char* model : {"some-unknown-model", "acme/model", "openai/"}) {
        SCOPED_TRACE(model);
        try {
            // The result is dropped because only the exception matters. If the call returns, the
            // next line records the failure.
            resolve_route(model, "");
            ADD_FAILURE() << "resolved";
        } catch (const ProviderError& e) {
            EXPECT_EQ(e.kind(), ProviderErrorKind::bad_request);
            EXPECT_NE(std::string(e.what()).find("LLM Provider NOT provided"), std::string::npos);
        }
    }
}

TEST(ProviderRoute, AUserAddedProviderIsAnOpenAICompatibleEndpointGettingTheModelAsTyped) {
    // The third and fourth arguments give the profile's provider and the model as typed.
    // "Org/Model" must keep its capitals and its slash, since the endpoint may know the model
    // under exactly that name.
    auto route = resolve_route("mylab/Org/Model", "http://127.0.0.1:9/v1/", "mylab", "Org/Model");
    EXPECT_EQ(route.provider, "mylab");
    EXPECT_EQ(route.api_model, "Org/Model");
    EXPECT_EQ(route.url, "http://127.0.0.1:9/v1/chat/completions");
    EXPECT_EQ(route.style, ApiStyle::chat_completions);
    // The address came from the caller, so the route must not claim to use a provider's built-in
    // one.
    EXPECT_FALSE(route.default_address);

    // A built-in provider named by the profile keeps the model string's route.
    route = resolve_route("deepseek/x/y", "", "deepseek", "x/y");
    EXPECT_EQ(route.provider, "deepseek");
    EXPECT_EQ(route.api_model, "x/y");

    EXPECT_THROW(resolve_route("mylab/m", "", "mylab", "m"), ProviderError);  // nowhere to send it

    // Its behaviour is the plain row's: nothing asked for, nothing dropped.
    route = resolve_route("mylab/o3-mini", "http://127.0.0.1:9/v1", "mylab", "o3-mini");
    const Json request{{"model", "mylab/o3-mini"}, {"messages", Json::array()}, {"stream", true},
                       {"drop_params", true}, {"temperature", 0.2}, {"max_tokens", 10}};
    const auto body = build_chat_completions_body(request, route);
    // The request asks for streaming, yet the endpoint is not sent the extra option, since an
    // unknown server may not accept it.
    EXPECT_FALSE(body.contains("stream_options"));
    // drop_params is true in the request, and still temperature and max_tokens go through
    // unchanged under their own names.
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_tokens"], 10);
    EXPECT_EQ(body["model"], "o3-mini");
}

TEST(ChatCompletionsBody, KeepsControlFieldsOutAndDropsWhatProvidersRefuse) {
    // The request mixes three groups: fields for the client, such as timeout and api_key,
    // parameters this model refuses, and parameters that must get through.
    Json request{{"model", "openai/o3-mini"}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})},
                 {"max_tokens", 100}, {"temperature", 0.7}, {"top_p", 0.9}, {"timeout", 5}, {"api_key", "secret"},
                 {"base_url", ""}, {"extra_headers", {{"X-A", "1"}}}, {"extra_body", {{"reasoning_effort", "low"}}},
                 {"drop_params", true}, {"stream", true}, {"parallel_tool_calls", false}, {"tool_choice", "auto"}};
    auto body = build_chat_completions_body(request, resolve_route("openai/o3-mini", ""));
    EXPECT_EQ(body["model"], "o3-mini");
    // The limit is renamed, not dropped: max_tokens 100 arrives as max_completion_tokens 100, and
    // the old name must be gone from the body.
    EXPECT_EQ(body["max_completion_tokens"], 100);
    for (const char* gone : {"max_tokens", "temperature", "top_p", "timeout", "api_key", "base_url", "extra_headers",
                             "extra_body", "drop_params", "parallel_tool_calls"}) {
        EXPECT_FALSE(body.contains(gone)) << gone;
    }
    // The contents of extra_body are lifted to the top level of the body, and the wrapper itself
    // is not sent.
    EXPECT_EQ(body["reasoning_effort"], "low");
    EXPECT_EQ(body["tool_choice"], "auto");
    EXPECT_EQ(body["stream"], true);
    // Without this option an OpenAI stream carries no token counts, so it is added whenever
    // streaming is requested from that provider.
    EXPECT_EQ(body["stream_options"]["include_usage"], true);

    // An ordinary model keeps its parameters; a generic endpoint is not sent stream_options.
    request["model"] = "gpt-4o";
    // With dropping turned off, parallel_tool_calls must survive, although the first half of the
    // test removed it.
    request["drop_params"] = false;
    body = build_chat_completions_body(request, resolve_route("local", "http://127.0.0.1:1/v1"));
    EXPECT_EQ(body["max_tokens"], 100);
    EXPECT_EQ(body["temperature"], 0.7);
    EXPECT_EQ(body["parallel_tool_calls"], false);
    EXPECT_FALSE(body.contains("stream_options"));
}

TEST(AnthropicBody, TranslatesSystemToolsAndTurns) {
    // Seven messages go in and three come out: both system messages move to a field of their own,
    // and the two tool results join the user turn after them.
    Json request{
        {"model", "anthropic/claude-x"},
        {"messages",
         Json::array({{{"role", "system"}, {"content", "Be brief."}},
                      {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "look"}},
                                                                  {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAA"}}}}})}},
                      {{"role", "assistant"}, {"content", nullptr},
                       {"tool_calls", Json::array({{{"id", "c1"}, {"type", "function"},
                                                    {"function", {{"name", "search"}, {"arguments", "{\"q\": \"x\"}"}}}},
                                                   {{"id", "c2"}, {"type", "function"},
                                                    {"function", {{"name", "other"}, {"arguments", "not json"}}}}})}},
                      {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "result 1"}},
                      {{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "result 2"}},
                      {{"role", "user"}, {"content", "and now?"}},
                      {{"role", "system"}, {"content", "Late rule."}}})},
        {"tools", Json::array({{{"type", "function"},
                                {"function", {{"name", "search"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}}})},
        {"tool_choice", {{"type", "function"}, {"function", {{"name", "search"}}}}},
        {"temperature", 1.5},
        {"presence_penalty", 0.5},
        {"stop", "END"},
        {"drop_params", true}};
    auto body = build_anthropic_body(request, resolve_route("anthropic/claude-x", ""));
    EXPECT_EQ(body["model"], "claude-x");
    // System messages are collected from the whole list, including the one at the very end, and
    // joined by a blank line in their original order.
    EXPECT_EQ(body["system"], "Be brief.\n\nLate rule.");
    // The request sets no limit, but the Anthropic API requires one, so a default is filled in.
    EXPECT_EQ(body["max_tokens"], 4096);
    // The requested 1.5 is valid for OpenAI-style providers but above the Anthropic maximum, so it
    // is lowered to 1.0 and not rejected.
    EXPECT_EQ(body["temperature"], 1.0);
    EXPECT_FALSE(body.contains("presence_penalty"));
    // A single stop string becomes a list with one entry, because the target field takes only
    // lists.
    EXPECT_EQ(body["stop_sequences"], Json::array({"END"}));
    EXPECT_EQ(body["tool_choice"], (Json{{"type", "tool"}, {"name", "search"}}));
    EXPECT_EQ(body["tools"][0], (Json{{"name", "search"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}}));

    const auto& m = body["messages"];
    // The Anthropic format has just user and assistant roles, so tool messages cannot stay
    // separate turns. The ASSERT guards the indexing below.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0]["role"], "user");
    // The data address is taken apart: "data:image/png;base64,AAA" gives the media type
    // "image/png" and the data "AAA".
    EXPECT_EQ(m[0]["content"][1]["source"], (Json{{"type", "base64"}, {"media_type", "image/png"}, {"data", "AAA"}}));
    EXPECT_EQ(m[1]["role"], "assistant");
    // The arguments string is parsed into an object. Since the assistant's content is null, no
    // text block is made and the first tool call stands at position 0.
    EXPECT_EQ(m[1]["content"][0], (Json{{"type", "tool_use"}, {"id", "c1"}, {"name", "search"}, {"input", {{"q", "x"}}}}));
    EXPECT_EQ(m[1]["content"][1]["input"], Json::object());  // arguments that are not JSON
    // Both tool results and the next user turn form one user message.
    EXPECT_EQ(m[2]["role"], "user");
    ASSERT_EQ(m[2]["content"].size(), 3u);
    EXPECT_EQ(m[2]["content"][0], (Json{{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", "result 1"}}));
    // Plain string content becomes a text block so it can share a list with the tool results. It
    // comes last, after both results, as in the conversation.
    EXPECT_EQ(m[2]["content"][2], (Json{{"type", "text"}, {"text", "and now?"}}));
}

TEST(ModelRegistry, KnowsWellKnownModelsAndSurvivesAMissingTable) {
    using tovalin::llm::providers::lookup_model;
    using tovalin::llm::providers::set_model_registry_path;
    auto gpt = lookup_model("gpt-4o");
    // The ASSERT stops the test before the lines below dereference an empty result.
    ASSERT_TRUE(gpt);
    EXPECT_EQ(gpt->provider, "openai");
    EXPECT_EQ(gpt->max_input_tokens, 128000);
    // The whole string is the lookup key. This entry belongs to openrouter, although its text
    // begins with the name of another provider.
    EXPECT_EQ(lookup_model("anthropic/claude-3.5-sonnet")->provider, "openrouter");
    // Lookup is case-sensitive, so a name in capitals is unknown even though its lower-case form
    // was just found.
    EXPECT_FALSE(lookup_model("GPT-4O"));

    // The table has already been used above, so a new path must take effect at once and not be
    // answered from entries loaded earlier.
    set_model_registry_path("/nonexistent/model_registry.json");
    EXPECT_FALSE(lookup_model("gpt-4o"));
    // Without the table a bare model name needs a base address.
    EXPECT_THROW(resolve_route("gpt-4o", ""), ProviderError);
    // The path is shared by the whole process. An empty one brings the default table back, and
    // without this step, later tests in the same run could no longer route bare model names.
    set_model_registry_path({});
    EXPECT_TRUE(lookup_model("gpt-4o"));
}

TEST(AnthropicStream, ADeeplyNestedEventIsSkippedLikeAnyEventThatIsNotJson) {
    tovalin::llm::providers::AnthropicStreamTranslator translator;
    // One brace here and 6,000 from the loop match the 6,001 closing ones, so the event is
    // well-formed and is skipped for its depth alone.
    std::string deep = R"({"type": "content_block_delta", "delta": )";
    for (int i = 0; i < 6000; ++i) deep += "{\"a\":";
    deep += "1" + std::string(6001, '}');
    EXPECT_TRUE(translator.translate({.event = "content_block_delta", .data = deep, .id = ""}).empty());
    // The same translator object is used again, which shows that the skipped event left its state
    // fit for the normal start of a message.
    const auto chunks = translator.translate(
        {.event = "message_start", .data = R"({"type": "message_start", "message": {"id": "m1", "model": "c"}})", .id = ""});
    EXPECT_EQ(chunks.size(), 1u);
}
