/*
 * Pins down the data records that carry LLM messages, tool calls and responses, and the error
 * types raised when a call goes wrong. The record tests build a value, turn it into JSON and
 * compare exact text, so key order and left-out keys are part of what they hold fixed. The error
 * tests check messages, retry flags and that an error thrown through a base reference keeps its
 * own type. The remaining ones check how an HTTP status, its text and a Retry-After header are
 * read.
 */
#include "middleware/llm/llm_errors.h"
#include "middleware/llm/llm_records.h"

#include <set>

#include <gtest/gtest.h>

#include "utils/regex.h"
#include "utils/text.h"

using namespace tovalin::llm;

TEST(ToolCallId, IsTcAndTwelveHexDigitsAndFresh) {
    const tovalin::utils::Regex form("tc_[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto id = generate_tool_call_id();
        EXPECT_TRUE(form.fullmatch(id).has_value()) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so 50 entries mean that no id came up twice.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Records, JsonFormsKeepDocumentedNamesAndOrder) {
    // "q" before "n" is not alphabetical, so the text below also shows that argument keys keep
    // their input order, and that non-ASCII text is written as it is, without escapes.
    ToolCall call{"call_1", "search", Json::parse(R"({"q": "日本", "n": 2})")};
    EXPECT_EQ(tovalin::utils::json_dumps(call.to_dict()),
              R"({"id": "call_1", "name": "search", "arguments": {"q": "日本", "n": 2}})");
    EXPECT_EQ(ToolCall::from_dict(call.to_dict()), call);

    // Badly typed fields are replaced, not rejected: the numeric name becomes an empty string, the
    // array becomes an empty object, and the missing id is generated.
    const auto loose = ToolCall::from_dict(Json::parse(R"({"name": 5, "arguments": [1]})"));
    EXPECT_EQ(loose.name, "");
    EXPECT_EQ(loose.arguments, Json::object());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(loose.id.rfind("tc_", 0), 0u);

    // Null content is still written out, while the unset name and tool_call_id leave no key
    // behind.
    Message m{"assistant", nullptr, std::nullopt, {call}, std::nullopt};
    EXPECT_EQ(tovalin::utils::json_dumps(m.to_dict()),
              R"({"role": "assistant", "content": null, "tool_calls": [{"id": "call_1", "name": "search", )"
              R"("arguments": {"q": "日本", "n": 2}}]})");
    Message tool{"tool", "ok", "search", {}, "call_1"};
    EXPECT_EQ(tovalin::utils::json_dumps(tool.to_dict()),
              R"({"role": "tool", "content": "ok", "name": "search", "tool_call_id": "call_1"})");
}

TEST(Records, ResponseAndChunkHelpers) {
    LLMResponse empty;
    EXPECT_FALSE(empty.has_tool_calls());
    EXPECT_EQ(empty.text(), "");
    EXPECT_EQ(empty.usage, Json::object());
    LLMResponse r;
    r.content = "hi";
    r.tool_calls.push_back(ToolCall{"a", "b", Json::object()});
    EXPECT_TRUE(r.has_tool_calls());
    EXPECT_EQ(r.text(), "hi");
    const auto d = r.to_dict();
    EXPECT_EQ(d["content"], "hi");
    EXPECT_TRUE(d["model"].is_null());
    EXPECT_EQ(d["tool_calls"][0]["name"], "b");

    LLMStreamChunk piece;
    piece.delta_content = "x";
    EXPECT_FALSE(piece.is_finished());
    EXPECT_FALSE(piece.total_tokens().has_value());
    LLMStreamChunk last;
    last.finish_reason = std::string(FINISH_STOP);
    last.usage = Json::parse(R"({"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7})");
    EXPECT_TRUE(last.is_finished());
    EXPECT_EQ(last.total_tokens(), 7);
    // A count given as a string is not converted; it is treated like a missing one.
    last.usage = Json::parse(R"({"total_tokens": "7"})");
    EXPECT_FALSE(last.total_tokens().has_value());
}

TEST(Errors, DefaultsAndRetryableFlags) {
    struct Case {
        // A reference keeps the derived object whole; a by-value LLMException member would slice
        // it. The error objects must therefore outlive the table.
        const LLMException& error;
        const char* message;
        bool retryable;
    };
    const LLMTimeoutError timeout;
    const LLMRateLimitError rate;
    const LLMConnectionError connection;
    const LLMAuthenticationError auth;
    const LLMContentFilterError filter;
    const LLMContextWindowError window;
    const LLMException base("boom");
    const Case cases[] = {
        {timeout, "LLM request timeout", true},       {rate, "Rate limit exceeded", true},
        {connection, "Connection error", true},       {auth, "Authentication failed", false},
        {filter, "Content filtered", false},          {window, "Context window exceeded", false},
        {base, "boom", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_STREQ(c.error.what(), c.message);
        EXPECT_EQ(c.error.retryable(), c.retryable);
        EXPECT_FALSE(c.error.model().has_value());
    }
    EXPECT_FALSE(rate.retry_after().has_value());
    EXPECT_EQ(LLMRateLimitError("Rate limit exceeded", "m", 90.0).retry_after(), 90.0);
    EXPECT_TRUE(LLMException("x", "m", true).retryable());
}

TEST(Errors, RaiseKeepsTheDynamicType) {
    const LLMContextWindowError window("too long", "gpt-4");
    const LLMException& base = window;
    try {
        // `throw base;` would copy only the LLMException part and miss the handler below, so
        // raise() has to throw from the derived class.
        base.raise();
        FAIL() << "raise() returned";
    } catch (const LLMContextWindowError& e) {
        EXPECT_EQ(e.message(), "too long");
        EXPECT_EQ(e.model(), "gpt-4");
    }
    const LLMRateLimitError rate("slow down", std::nullopt, 12.5);
    try {
        static_cast<const LLMException&>(rate).raise();
    } catch (const LLMRateLimitError& e) {
        EXPECT_EQ(e.retry_after(), 12.5);
    }
}

TEST(ProviderErrors, KindForStatus) {
    struct Case {
        int status;
        const char* code;
        const char* message;
        ProviderErrorKind kind;
    };
    // Status 400 alone does not settle the kind: a code or message about filtering makes it
    // content_policy, while a context length message stays bad_request.
    const Case cases[] = {
        {401, "", "", ProviderErrorKind::authentication},
        {403, "", "", ProviderErrorKind::authentication},
        {429, "", "", ProviderErrorKind::rate_limit},
        {408, "", "", ProviderErrorKind::timeout},
        {504, "", "", ProviderErrorKind::timeout},
        {400, "", "This model's maximum context length is 8192 tokens", ProviderErrorKind::bad_request},
        {400, "content_filter", "", ProviderErrorKind::content_policy},
        {400, "", "The response was filtered due to the prompt triggering content management policy",
         ProviderErrorKind::content_policy},
        {422, "", "bad field", ProviderErrorKind::bad_request},
        {404, "", "", ProviderErrorKind::other},
        {500, "", "", ProviderErrorKind::other},
        {503, "", "", ProviderErrorKind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(provider_error_kind_for_status(c.status, c.code, c.message), c.kind);
    }
    const ProviderError e(ProviderErrorKind::rate_limit, "slow", 429, R"({"error":{}})", 3.0);
    EXPECT_STREQ(e.what(), "slow");
    EXPECT_EQ(e.status_code(), 429);
    EXPECT_EQ(e.retry_after(), 3.0);
    EXPECT_EQ(to_string(e.kind()), "rate_limit");
}

TEST(ProviderErrors, RetryAfterHeader) {
    using namespace std::chrono;
    // The clock stands at 07:27:00 UTC, so the 07:28:00 date below is 60 seconds ahead.
    const auto now = sys_days{year{2026} / October / 21} + hours{7} + minutes{27};
    EXPECT_EQ(parse_retry_after("120", now), 120.0);
    EXPECT_EQ(parse_retry_after(" 1.5 ", now), 1.5);
    EXPECT_EQ(parse_retry_after("0", now), 0.0);
    EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2026 07:28:00 GMT", now), 60.0);
    EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2026 07:00:00 GMT", now), 0.0);  // already past
    // Unusable values give no result instead of 0, which is a valid wait. Among them are a
    // negative number, trailing letters, day 32 and a number too large for a double.
    for (const char* bad : {"", "soon", "-5", "12abc", "Wed, 32 Oct 2026 07:28:00 GMT", "1e999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_retry_after(bad, now).has_value());
    }
}
