// The stream assembler on its own: provider chunks in, the caller's stream out, no socket.
#include "middleware/llm/stream_assembler.h"

#include <gtest/gtest.h>

namespace tovalin::llm {
namespace {

using Fallback = StreamAssembler::Fallback;

// The text sits in the delta of choice 0, as in a streamed chat completion.
Json text_chunk(std::string text) {
    return Json{{"choices", Json::array({{{"index", 0}, {"delta", {{"content", std::move(text)}}}}})}};
}
// A call's first fragment brings its id and name; later ones pass std::nullopt and carry only more
// argument text. The index is what ties them together.
Json tool_chunk(int index, std::optional<std::string> id, std::optional<std::string> name, std::string args) {
    Json fn{{"arguments", std::move(args)}};
    if (name) fn["name"] = *name;
    Json call{{"index", index}, {"function", fn}};
    if (id) call["id"] = *id;
    return Json{{"choices", Json::array({{{"index", 0}, {"delta", {{"tool_calls", Json::array({call})}}}}})}};
}
Json finish_chunk(std::string reason) {
    return Json{{"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", std::move(reason)}}})}};
}

// Collects the chunks of all steps in order. A step may ask for no fallback or for the one named
// in expect; anything else fails the test.
std::vector<LLMStreamChunk> feed_all(StreamAssembler& a, const std::vector<Json>& chunks, Fallback expect = Fallback::none) {
    std::vector<LLMStreamChunk> out;
    for (const auto& c : chunks) {
        auto step = a.feed(c);
        EXPECT_TRUE(step.fallback == Fallback::none || step.fallback == expect);
        for (auto& x : step.chunks) out.push_back(std::move(x));
    }
    return out;
}

TEST(StreamAssembler, PassesTextAndJoinsToolCallFragmentsAtTheFinish) {
    StreamAssembler a;
    const Json usage{{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}};
    // Fragments of the two calls are interleaved, and none is valid JSON alone. Joined by index, 0
    // gives {"q": "x"} and 1 gives {"path": "a.txt"}. The usage chunk has no choices and yields no
    // output of its own.
    auto out = feed_all(a, {text_chunk("Hel"), text_chunk("lo"), tool_chunk(1, "c2", "read", "{\"path\": "),
                            tool_chunk(0, "c1", "search", "{\"q\""), tool_chunk(0, std::nullopt, std::nullopt, ": \"x\"}"),
                            tool_chunk(1, std::nullopt, std::nullopt, "\"a.txt\"}"), Json{{"usage", usage}},
                            finish_chunk("tool_calls"), finish_chunk("tool_calls")});
    ASSERT_EQ(out.size(), 5u);  // two texts, two calls, and the second finish as a plain end
    EXPECT_EQ(out[0].delta_content, "Hel");
    EXPECT_EQ(out[1].delta_content, "lo");
    ASSERT_TRUE(out[2].delta_tool_call);
    EXPECT_EQ(out[2].delta_tool_call->id, "c1");  // in index order, not arrival order
    EXPECT_EQ(out[2].delta_tool_call->arguments, (Json{{"q", "x"}}));
    // Usage goes with the first call and the finish reason with the last, so a caller that adds up
    // usage counts it once and sees the end only after every call.
    EXPECT_EQ(out[2].usage, usage);
    EXPECT_EQ(out[3].delta_tool_call->name, "read");
    EXPECT_EQ(out[3].delta_tool_call->arguments, (Json{{"path", "a.txt"}}));
    EXPECT_FALSE(out[3].usage);
    EXPECT_EQ(out[3].finish_reason, "tool_calls");
    EXPECT_FALSE(out[4].delta_tool_call);  // calls are given once, however many finishes come
    EXPECT_EQ(a.text(), "Hello");
    EXPECT_EQ(a.calls_assembled(), 2u);
    EXPECT_EQ(a.last_usage(), usage);
}

TEST(StreamAssembler, RawToolTextIsHeldBackAndTheWholeAnswerClosesTheStream) {
    LLMResponse whole;
    whole.tool_calls.push_back(ToolCall{"w1", "search", Json{{"q", "x"}}});
    const struct {
        const char* label;
        std::optional<LLMResponse> whole;
        // Number of chunks expected from finish_fallback: one call or one plain end.
        std::size_t closing;
    } cases[] = {{"whole answer with calls", whole, 1}, {"whole answer failed", std::nullopt, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        StreamAssembler a;
        auto out = feed_all(a, {text_chunk("Sure. "), text_chunk("<tool_call>{\"name\": \"search\", "),
                                text_chunk("\"arguments\": {\"q\": \"x\"}}</tool_call>")});
        ASSERT_EQ(out.size(), 1u);  // only the text before the markup
        EXPECT_EQ(out[0].delta_content, "Sure. ");
        // The provider finishes with "stop" although the text held a call. The assembler doesn't
        // end the stream here; it asks for the whole answer, and finish_fallback then supplies the
        // closing chunks.
        auto step = a.feed(finish_chunk("stop"));
        EXPECT_EQ(step.fallback, Fallback::raw_tool_text);
        EXPECT_TRUE(step.chunks.empty());
        auto closing = a.finish_fallback(c.whole);
        ASSERT_EQ(closing.size(), c.closing);
        EXPECT_FALSE(closing[0].delta_content);  // the markup never reaches the caller
        if (c.whole) {
            EXPECT_EQ(closing[0].delta_tool_call->id, "w1");
            // The reason follows what is really delivered: calls from the whole answer turn the
            // provider's "stop" into "tool_calls", while without an answer it stays "stop".
            EXPECT_EQ(closing[0].finish_reason, "tool_calls");
        } else {
            EXPECT_FALSE(closing[0].delta_tool_call);
            EXPECT_EQ(closing[0].finish_reason, "stop");
        }
        // Asked once per stream: a second finish ends plainly.
        EXPECT_EQ(a.feed(finish_chunk("stop")).fallback, Fallback::none);
    }
}

TEST(StreamAssembler, ArgumentsNoRepairParsesAskForTheWholeAnswer) {
    LLMResponse whole;
    // The first call's argument is "b" here but "a" in the stream, and the ids differ too, so the
    // checks can tell which source was used.
    whole.tool_calls = {ToolCall{"w1", "search", Json{{"q", "b"}}}, ToolCall{"w2", "read", Json{{"path", "x"}}}};
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        StreamAssembler a;
        feed_all(a, {text_chunk("Looking."), tool_chunk(0, "s1", "search", "{\"q\": \"a\"}"),
                     tool_chunk(1, "s2", "read", "{{{ broken")});
        auto step = a.feed(finish_chunk("tool_calls"));
        EXPECT_EQ(step.fallback, Fallback::broken_tool_arguments);
        EXPECT_TRUE(step.chunks.empty());  // not even the call that did parse: the whole answer replaces all
        auto closing = a.finish_fallback(answered ? std::optional<LLMResponse>(whole) : std::nullopt);
        if (answered) {
            ASSERT_EQ(closing.size(), 2u);
            EXPECT_EQ(closing[0].delta_tool_call->id, "w1");
            EXPECT_EQ(closing[1].delta_tool_call->id, "w2");
            EXPECT_EQ(closing[1].finish_reason, "tool_calls");
            EXPECT_EQ(a.calls_assembled(), 2u);
        } else {
            // A failed whole answer still gives one chunk with the finish reason, so the caller
            // sees the stream end.
            ASSERT_EQ(closing.size(), 1u);
            EXPECT_FALSE(closing[0].delta_tool_call);
            EXPECT_EQ(closing[0].finish_reason, "tool_calls");
            // Only calls handed to the caller are counted. The streamed call s1 had readable
            // arguments but was held back with its broken neighbour, so the count is 0.
            EXPECT_EQ(a.calls_assembled(), 0u);
        }
    }
}

}  // namespace
}  // namespace tovalin::llm
