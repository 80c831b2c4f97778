// LLM compaction with a scripted one-shot model: what it is asked, what comes back, and that a
// failure of any kind keeps the messages it was given.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "core/tovalin_r/core/context/compaction.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "utils/token_counter.h"

namespace tovalin::agent {
namespace {

using test::run_async;

// Drives compact_messages and compress_message with a scripted model in place of a provider.
// ScriptedModel hands out a completion that stores each request as a Call and then returns its
// reply or throws its error, and run_async runs the coroutine to its end. Tests then check both
// sides: the recorded request, and the messages that came back. An empty call list proves that the
// model was not asked at all.
struct Call {
    std::optional<std::string> system;
    Json messages;
    std::optional<std::int64_t> max_tokens;
};

// A scripted model: records each request and answers the next reply (or throws it).
struct ScriptedModel {
    // The empty initialisers let a test name just the member it needs, as in {.reply = "x"}; a
    // null error means that the reply is returned.
    std::vector<Call> calls{};
    std::string reply{};
    std::exception_ptr error{};

    OneShotCompletion completion() {
        // The lambda is a coroutine that reaches the model through this, so both the closure and
        // the model must live until the call has finished. The tests ensure it by running each
        // call within one expression on a local model. The arguments are taken by value, so the
        // coroutine owns its copies.
        return [this](std::optional<std::string> system, Json messages,
                      std::optional<std::int64_t> max_tokens) -> boost::asio::awaitable<std::string> {
            // Recorded before the throw, so a failing request is counted too.
            calls.push_back({system, messages, max_tokens});
            if (error) std::rethrow_exception(error);
            co_return reply;
        };
    }
};

// The three tool calls have different shapes: a nested function with its arguments as a string, a
// flat name with an object, and a bare id. The last user message mixes text parts with an image.
Json conversation() {
    return Json::parse(R"([
        {"role": "system", "content": "You are Tovalin-R."},
        {"role": "user", "content": "总结 report.pdf"},
        {"role": "assistant", "content": null, "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "execute_skill", "arguments": "{\"skill_name\": \"pdf\"}"}},
            {"id": "c2", "name": "search_skill", "arguments": {"query": "表格"}},
            {"id": "c3"}]},
        {"role": "tool", "tool_call_id": "c1", "content": "{\"ok\": true, \"output\": \"hello\"}"},
        {"role": "user", "content": [{"type": "text", "text": "and"}, {"type": "image_url", "image_url": {"url": "x"}}, {"type": "text", "text": "more"}]}
    ])");
}

TEST(CompactMessages, AsksForASummaryOfEverythingAfterTheSystemMessage) {
    ScriptedModel model{.reply = "  Step 1 done.  \n"};
    const auto [result, tokens] = run_async(compact_messages(conversation(), 900, "/ctx/2026-03-17/scratchpad_s1.md",
                                                             "Goal: g\n- Step 1: read [DONE]", "", model.completion()));
    ASSERT_EQ(model.calls.size(), 1u);
    const auto& call = model.calls[0];
    EXPECT_EQ(call.system, "You are a precise summarizer. Return only the essential information. CRITICAL: Preserve "
                           "[TOOL_RESULT] content as completely as possible.");
    EXPECT_EQ(call.max_tokens, 900);
    ASSERT_EQ(call.messages.size(), 1u);
    EXPECT_EQ(call.messages[0]["role"], "user");
    const std::string prompt = call.messages[0]["content"];
    // The assistant message has null content, so it adds just its tool calls and no line of its
    // own text. The call with a bare id becomes unknown(), and the image part is dropped while the
    // two texts are joined by a space.
    EXPECT_NE(prompt.find("[user]: 总结 report.pdf\n[TOOL_CALLS]: execute_skill({\"skill_name\": \"pdf\"}); "
                          "search_skill({\"query\": \"表格\"}); unknown()\n[TOOL_RESULT]: {\"ok\": true, \"output\": "
                          "\"hello\"}\n[user]: and more"),
              std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find("# Plan Execution Status (MUST preserve in summary)\nGoal: g\n- Step 1: read [DONE]"),
              std::string::npos);
    // The budget of 900 is used twice: as the request's max_tokens and as a length stated in the
    // prompt.
    EXPECT_NE(prompt.find("about 900 tokens"), std::string::npos);
    EXPECT_EQ(prompt.find("You are Tovalin-R."), std::string::npos);  // the system message is kept, not summarised

    // Five messages become two: the first system message unchanged, and a second system message
    // with the trimmed summary behind a hint to the archive.
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0], conversation()[0]);
    EXPECT_EQ(result[1]["role"], "system");
    EXPECT_EQ(result[1]["content"],
              "[历史摘要 \xE2\x80\x94 完整记录已归档: /ctx/2026-03-17/scratchpad_s1.md]\nStep 1 done.");
    // The count is for the new list, not for the conversation that went in.
    EXPECT_EQ(tokens, utils::count_tokens_messages(result));
}

TEST(CompactMessages, WithoutAScratchpadTheHintIsBareAndWithoutASystemMessageOnlyTheSummaryRemains) {
    ScriptedModel model{.reply = "summary"};
    Json messages = conversation();
    // Now the list starts with a user message, so nothing is kept in front and the summary is the
    // whole result.
    messages.erase(messages.begin());
    const auto [result, tokens] = run_async(compact_messages(messages, 2000, "", "", "", model.completion()));
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["content"], "[历史摘要]\nsummary");
}

TEST(CompactMessages, NothingToSummariseMakesNoCall) {
    ScriptedModel model{.reply = "x"};
    const Json only_system = Json::parse(R"([{"role": "system", "content": "s"}])");
    const auto [result, tokens] = run_async(compact_messages(only_system, 2000, "", "", "", model.completion()));
    EXPECT_EQ(result, only_system);
    EXPECT_EQ(tokens, utils::count_tokens_messages(only_system));
    EXPECT_TRUE(model.calls.empty());
    // An empty list takes the same way out: it comes back as it was, with no request.
    EXPECT_EQ(run_async(compact_messages(Json::array(), 2000, "", "", "", model.completion())).first, Json::array());
}

TEST(CompactMessages, AFailedOrEmptyAnswerKeepsTheMessages) {
    test::LogCapture log;
    ScriptedModel failing{.error = std::make_exception_ptr(std::runtime_error("provider down"))};
    auto [kept, tokens] = run_async(compact_messages(conversation(), 2000, "", "", "", failing.completion()));
    EXPECT_EQ(kept, conversation());
    // After a failure the token count still has to match the messages returned, which are the
    // original ones.
    EXPECT_EQ(tokens, utils::count_tokens_messages(conversation()));

    // An empty summary would replace the whole history with nothing.
    ScriptedModel empty{.reply = " \n "};
    EXPECT_EQ(run_async(compact_messages(conversation(), 2000, "", "", "", empty.completion())).first, conversation());
    EXPECT_TRUE(log.contains("compact_messages failed, keeping original", spdlog::level::warn));
}

TEST(CompactMessages, ACancelledCallIsNotSwallowed) {
    // Asio reports cancellation as operation_aborted. Handling it like a provider error would
    // return the old messages and let a cancelled run go on, so it must pass through both
    // functions.
    ScriptedModel cancelled{.error = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted))};
    EXPECT_THROW(run_async(compact_messages(conversation(), 2000, "", "", "", cancelled.completion())),
                 boost::system::system_error);
    // 4000 characters against a limit of 10 make sure that the model is called; a message under
    // the limit would return early and never meet the error.
    EXPECT_THROW(run_async(compress_message(Json{{"role", "user"}, {"content", std::string(4000, 'x')}}, 10, 800, "",
                                            cancelled.completion())),
                 boost::system::system_error);
}

TEST(CompressMessage, OnlyTextOverTheLimitIsSentAndTheAnswerReplacesIt) {
    ScriptedModel model{.reply = "  short version \n"};
    const Json small = {{"role", "tool"}, {"content", "tiny"}, {"tool_call_id", "c1"}};
    EXPECT_EQ(run_async(compress_message(small, 100, 800, "", model.completion())), small);
    // Content given as a list of parts is left alone however long it is: 5000 characters against a
    // limit of 10 still make no request.
    const Json parts = {{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", std::string(5000, 'p')}}})}};
    EXPECT_EQ(run_async(compress_message(parts, 10, 800, "", model.completion())), parts);
    const Json empty = {{"role", "user"}, {"content", ""}};
    EXPECT_EQ(run_async(compress_message(empty, 0, 800, "", model.completion())), empty);
    EXPECT_TRUE(model.calls.empty());

    const Json big = {{"role", "tool"}, {"content", std::string(3000, 'b')}, {"tool_call_id", "c1"}};
    const auto compressed = run_async(compress_message(big, 100, 321, "", model.completion()));
    // The label names the role of the original message, and other keys such as tool_call_id stay,
    // so a tool result still belongs to its call.
    EXPECT_EQ(compressed["content"], "[compressed from tool]\nshort version");
    EXPECT_EQ(compressed["tool_call_id"], "c1");
    ASSERT_EQ(model.calls.size(), 1u);
    EXPECT_EQ(model.calls[0].max_tokens, 321);
    EXPECT_EQ(model.calls[0].messages[0]["content"], std::string(3000, 'b'));
    EXPECT_EQ(model.calls[0].system, "You are a precise summarizer. Compress the following message while preserving "
                                     "all key facts, data and intent. Return ONLY the compressed text.");

    // Without a role the label falls back to user.
    const Json no_role = {{"content", std::string(3000, 'b')}};
    EXPECT_EQ(run_async(compress_message(no_role, 100, 800, "", model.completion()))["content"],
              "[compressed from user]\nshort version");
}

TEST(CompressMessage, AFailedOrEmptyAnswerKeepsTheMessage) {
    const Json big = {{"role", "user"}, {"content", std::string(3000, 'b')}};
    ScriptedModel failing{.error = std::make_exception_ptr(std::runtime_error("timeout"))};
    EXPECT_EQ(run_async(compress_message(big, 100, 800, "", failing.completion())), big);
    ScriptedModel empty{.reply = ""};
    EXPECT_EQ(run_async(compress_message(big, 100, 800, "", empty.completion())), big);
}

TEST(SerializeToolCalls, NamesAndArgumentsFallBackInOrder) {
    const Json calls = Json::parse(R"([
        {"function": {"name": "a", "arguments": {"k": "值"}}, "name": "ignored"},
        {"name": "b", "arguments": "raw"},
        {"function": {}},
        "not a map"])");
    // The nested function name wins over the outer one, then the outer name is used, then unknown.
    // Object arguments are written as JSON with readable non-ASCII text, string arguments go in as
    // they are, and an entry that is not a map still gives unknown() instead of an error.
    EXPECT_EQ(serialize_tool_calls(calls), R"(a({"k": "值"}); b(raw); unknown(); unknown())");
    EXPECT_EQ(serialize_tool_calls(Json::array()), "");
}

}  // namespace
}  // namespace tovalin::agent
