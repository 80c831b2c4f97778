// Reading stored history: slimming tool replies, the two-tier budgeted load, the digest for intent and
// planning, and "/compress", whose summary the next load uses.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "context_fixture.h"
#include "middleware/llm/embedding_client.h"
#include "middleware/storage/vector_storage.h"
#include "utils/text.h"
#include "utils/token_counter.h"

namespace tovalin::agent {
namespace {

namespace fs = std::filesystem;
using test::roles;
using tovalin::test::run_async;

// Adds a shorthand for filling the stored history, which the fixture's loader then hands to the
// manager.
class HistoryTest : public test::ContextFixture {
protected:
    int next_id = 0;
    void store(const std::string& role, const std::string& content) {
        // Ids count from m1 while most texts below count from 0, so "m4" belongs to the message
        // numbered 3. The vector tests depend on this offset.
        stored.push_back(Json{{"role", role}, {"content", content}, {"conversation_id", "m" + std::to_string(++next_id)}});
    }
};

TEST(SlimToolResults, ToolRepliesBecomeOneLine) {
    struct Case {
        std::string content;
        std::string expected;
    };
    // One character over the limit of 300, the shortest text that gets cut.
    const std::string long_text(301, 'x');
    // In order: "ok" true, false and absent give OK, FAIL and a question mark, and an absent skill
    // name reads "unknown". A batch gives one line per entry with its result cut to 80 characters.
    // Plain text is cut at 300, while an array or an object without the known keys passes as it
    // is.
    const Case cases[] = {
        {R"({"ok": true, "summary": "done", "skill_name": "pdf", "output": "..."})", "[historical] [tool: pdf] OK — done"},
        {R"({"ok": false, "summary": "broke"})", "[historical] [tool: unknown] FAIL — broke"},
        {R"({"skill_name": "x"})", "[historical] [tool: x] ? — "},
        {R"({"results": [{"tool": "grep", "result": ")" + std::string(100, 'r') + R"("}, {"error": "denied"}]})",
         "[historical] [batch results]\n  - grep: OK — " + std::string(80, 'r') + "\n  - unknown: FAIL — denied"},
        {long_text, "[historical] " + std::string(300, 'x') + "...[truncated]"},
        {"[1, 2]", "[historical] [1, 2]"},
        {R"({"other": 1})", R"([historical] {"other": 1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 60));
        const Json slim = slim_tool_results(Json::array({Json{{"role", "tool"}, {"tool_call_id", "t"}, {"content", c.content}}}));
        EXPECT_EQ(slim[0]["content"], c.expected);
        // The call id must survive, because it ties the reply to the assistant message that made
        // the call.
        EXPECT_EQ(slim[0]["tool_call_id"], "t");
    }
    // Eleven batch entries show ten; other roles and empty tool contents pass unchanged.
    Json eleven = Json::object();
    eleven["results"] = Json::array();
    for (int i = 0; i < 11; ++i) eleven["results"].push_back(Json{{"tool", "t" + std::to_string(i)}, {"result", "r"}});
    // Passes the length limit explicitly and turns off the "[historical]" prefix, so the batch
    // text starts with its own heading.
    const Json slim = slim_tool_results(Json::array({Json{{"role", "tool"}, {"content", utils::json_dumps(eleven)}},
                                                     Json{{"role", "user"}, {"content", long_text}},
                                                     Json{{"role", "tool"}, {"content", ""}}}),
                                        300, false);
    const std::string batch = slim[0]["content"];
    // One newline comes before each entry shown, so ten newlines mean a heading and ten entries,
    // with the eleventh left out.
    EXPECT_EQ(std::count(batch.begin(), batch.end(), '\n'), 10);
    EXPECT_EQ(batch.rfind("[batch results]", 0), 0u);
    // The text has 301 characters and would be cut in a tool reply; under the user role it is kept
    // whole.
    EXPECT_EQ(slim[1]["content"], long_text);
    EXPECT_EQ(slim[2]["content"], "");
}

TEST(SplitByRounds, KeepsTheLastRoundsWhole) {
    const Json messages = Json::parse(R"([{"role": "system", "content": "s"}, {"role": "user", "content": "1"},
        {"role": "assistant", "content": "a"}, {"role": "user", "content": "2"}, {"role": "tool", "content": "t"},
        {"role": "user", "content": "3"}])");
    // A round starts at a user message. Counting two of them back from the end reaches "2", so the
    // tool reply between "2" and "3" stays with its round.
    auto [earlier, recent] = split_by_rounds(messages, 2);
    EXPECT_EQ(roles(earlier), (std::vector<std::string>{"system", "user", "assistant"}));
    EXPECT_EQ(roles(recent), (std::vector<std::string>{"user", "tool", "user"}));
    // There are three user messages, so asking for three puts everything into the recent part, the
    // system message before the first round included.
    EXPECT_EQ(split_by_rounds(messages, 3).second.size(), messages.size());  // at most K user messages
    // Zero rounds leaves the recent part empty and moves everything to the earlier one.
    EXPECT_EQ(split_by_rounds(messages, 0).first.size(), messages.size());
}

TEST_F(HistoryTest, WithoutOverflowTheLoadIsTheSlimmedHistory) {
    auto cm = make();
    EXPECT_TRUE(run_async(cm->load_history("q")).empty());  // nothing stored
    // Thirty messages and the tool reply make 31. The newest 20 are the reply and messages 11 to
    // 29, which is why the history starts at "message 11".
    for (int i = 0; i < 30; ++i) store(i % 2 ? "assistant" : "user", "message " + std::to_string(i));
    stored.push_back(Json{{"role", "tool"}, {"content", R"({"ok": true, "summary": "done", "skill_name": "pdf"})"}});
    const Json history = run_async(cm->load_history("q"));
    // The limit is given to the loader, so older messages are not fetched and then thrown away.
    EXPECT_EQ(last_limit, 20);
    ASSERT_EQ(history.size(), 20u);
    EXPECT_EQ(history[0]["content"], "message 11");
    EXPECT_EQ(history.back()["content"], "[historical] [tool: pdf] OK — done");
    // The history fits its budget, so no summary is asked for.
    EXPECT_TRUE(model.calls.empty());
}

TEST_F(HistoryTest, ANewestMessageLargerThanTheBudgetLeavesTheRecentPartEmpty) {
    // Half of the input budget goes to history.
    settings.input_budget = 2000;  // history budget 1000
    auto cm = make();
    store("user", "early question");
    store("assistant", "early answer");
    store("user", "q2");
    store("user", "q3");
    std::string huge;
    // Fifteen hundred different words take at least a token each, well over the 1000 available.
    for (int w = 0; w < 1500; ++w) huge += "x" + std::to_string(w) + " ";
    store("user", huge);
    // The recent part is filled from the newest message back and stops at the first that does not
    // fit. The huge message is the newest, so "q2" and "q3" are dropped along with it, though both
    // are small.
    const Json history = run_async(cm->load_history());
    // The earlier part (two messages) fits the whole budget that remains.
    EXPECT_EQ(roles(history), (std::vector<std::string>{"user", "assistant"}));
    EXPECT_TRUE(model.calls.empty());
}

TEST_F(HistoryTest, TheEarlierPartNeedsMoreThan200TokensLeftAndIsCompactedWhenItOverflows) {
    store("user", "an early question about the budget");
    store("assistant", "an early answer");
    store("user", "r1");
    store("assistant", "a1");
    store("user", "r2");
    store("user", "r3");
    std::int64_t recent_tokens = 0;
    // Index 2 is "r1", the first of the last three user messages; from there on the messages form
    // the recent part. Counting them here lets the test set the remainder to an exact number of
    // tokens.
    for (std::size_t i = 2; i < stored.size(); ++i) recent_tokens += content_tokens(stored[i], "");

    // Exactly 200 left: the earlier part is dropped.
    settings.input_budget = 2 * (recent_tokens + 200);
    auto cm = make();
    // The four recent messages alone. The two earlier ones would fit into 200 tokens, but the
    // remainder has to be more than that before they are considered.
    EXPECT_EQ(run_async(cm->load_history()).size(), 4u);

    // 201 left and earlier messages that do not fit: one compaction into a summary message.
    for (int i = 0; i < 40; ++i) {
        std::string text;
        // The words differ from each other, and 40 messages of 20 words come to at least 800
        // tokens, far more than the 201 left.
        for (int w = 0; w < 20; ++w) text += "e" + std::to_string(i * 100 + w) + " ";
        // These go in front as assistant messages, so the number of user rounds, and with it the
        // recent part, stays as counted above.
        stored.insert(stored.begin(), Json{{"role", "assistant"}, {"content", text}});
    }
    settings.input_budget = 2 * (recent_tokens + 201);
    model.replies = {"earlier gist"};
    // The same manager is used as before the change, so it takes the budget anew for each load.
    const Json history = run_async(cm->load_history());
    ASSERT_EQ(model.calls.size(), 1u);
    EXPECT_EQ(model.calls[0].max_tokens, 201);  // min(2000 while no budget was set, what remains)
    // The summary takes the place of the whole earlier part as one system message, and the recent
    // messages follow word for word.
    EXPECT_EQ(roles(history), (std::vector<std::string>{"system", "user", "assistant", "user", "user"}));
    // The heading names the scratchpad file, so a reader of the summary can find the full messages
    // it stands for.
    EXPECT_EQ(history[0]["content"].get<std::string>().rfind("[历史摘要 — 完整记录已归档: " + cm->scratchpad_path().string() + "]\nearlier gist", 0), 0u);
}

TEST_F(HistoryTest, LoaderErrorsReachTheCaller) {
    auto o = options();
    o.history_loader = [](std::string, std::int64_t) -> boost::asio::awaitable<Json> {
        throw std::runtime_error("database is locked");
        // Not reached, but co_return is what makes this lambda a coroutine: the error is then
        // raised when the loader is awaited, as a real database error would be, and not while it
        // is being called.
        co_return Json::array();
    };
    // Built directly because make() would use the fixture's own loader.
    ContextManager cm("s1", {}, o);
    EXPECT_THROW(run_async(cm.load_history()), std::runtime_error);
}

TEST_F(HistoryTest, TheDigestTakesRecentUserAndAssistantLinesWithinItsTokens) {
    auto cm = make();
    EXPECT_EQ(cm->build_history_summary(Json::array()), "(no prior context)");
    // Tool replies and ordinary system messages do not count as context, so a history made of them
    // alone reads as an empty one.
    EXPECT_EQ(cm->build_history_summary(Json::parse(R"([{"role": "tool", "content": "x"}, {"role": "system", "content": "s"}])")),
              "(no prior context)");

    // Covers the awkward inputs: padded text, an assistant message that has tool calls and no
    // text, calls that are not objects or have no function name, a tool reply, and a blank
    // message.
    const Json history = Json::parse(R"([
        {"role": "user", "content": "very old"},
        {"role": "user", "content": "  读取 report.pdf  "},
        {"role": "assistant", "content": "", "tool_calls": [{"id": "1", "function": {"name": "execute_skill"}}, "bad", {"id": "2"}]},
        {"role": "tool", "content": "{}"},
        {"role": "assistant", "content": "   "},
        {"role": "assistant", "content": "It says hello."}])");
    // One round stands for two lines, taken after the tool reply and the blank message are left
    // out. That is why both assistant lines appear and the user line before them does not.
    EXPECT_EQ(cm->build_history_summary(history, 1),
              "assistant:  [called tools: execute_skill, unknown, unknown]\nassistant: It says hello.");
    // The default reaches back far enough for all four remaining lines; the text is trimmed, and
    // malformed calls are listed as "unknown".
    EXPECT_EQ(cm->build_history_summary(history),
              "user: very old\nuser: 读取 report.pdf\nassistant:  [called tools: execute_skill, unknown, unknown]\n"
              "assistant: It says hello.");

    // A line that does not fit: cut to three characters per remaining token when that is more than 50.
    const std::string long_line(400, 'k');
    const Json two = Json::array({Json{{"role", "user"}, {"content", long_line}}, Json{{"role", "assistant"}, {"content", "ok"}}});
    // The newest line is paid for first, so its cost is measured here and added to the limits
    // below. What is left for the long line is then exactly 20 or 16 tokens.
    const auto ok_tokens = static_cast<int>(utils::count_tokens("assistant: ok"));
    // 20 tokens x 3 = 60 characters, more than 50, so the line is cut to 60. The "user: " label is
    // not counted in them.
    EXPECT_EQ(cm->build_history_summary(two, 3, ok_tokens + 20), "user: " + std::string(60, 'k') + "...\nassistant: ok");
    EXPECT_EQ(cm->build_history_summary(two, 3, ok_tokens + 16), "assistant: ok");  // 3 x 16 = 48
}

TEST_F(HistoryTest, CompressWithTwoMessagesOrFewerDoesNothing) {
    auto cm = make();
    store("user", "a");
    store("assistant", "b");
    const auto result = run_async(cm->force_compact_now());
    // Zero on both sides and an empty preview tell the caller that nothing was compressed, which
    // differs from a compression that saved little.
    EXPECT_EQ(result.old_tokens, 0);
    EXPECT_EQ(result.new_tokens, 0);
    EXPECT_EQ(result.preview, "");
    EXPECT_TRUE(model.calls.empty());
}

TEST_F(HistoryTest, CompressKeepsItsSummaryForTheNextLoad) {
    auto cm = make();
    // The 200-letter tails make the history clearly longer than its summary, which the token
    // comparison below needs.
    for (int i = 0; i < 6; ++i) store(i % 2 ? "assistant" : "user", "turn " + std::to_string(i) + " " + std::string(200, 'a' + i));
    model.replies = {"we discussed six turns"};
    const auto result = run_async(cm->force_compact_now());
    ASSERT_EQ(model.calls.size(), 1u);
    EXPECT_EQ(model.calls[0].max_tokens, 2000);  // no budget set yet
    EXPECT_GT(result.old_tokens, result.new_tokens);
    EXPECT_EQ(result.preview, "[历史摘要]\nwe discussed six turns");
    // The running total is replaced by the new size at once, without waiting for the next load.
    EXPECT_EQ(cm->total_tokens(), result.new_tokens);
    EXPECT_TRUE(fs::exists(cm->history_summary_path()));

    // The next turn: the covered messages are replaced by the summary, newer ones follow it.
    store("user", "and now?");
    const Json history = run_async(cm->load_history("and now?"));
    // Six covered messages have become one system message, and the message stored after the
    // compression is not swallowed by it.
    EXPECT_EQ(roles(history), (std::vector<std::string>{"system", "user"}));
    EXPECT_EQ(history[0]["content"], "[历史摘要]\nwe discussed six turns");
    EXPECT_EQ(history[1]["content"], "and now?");
    // ...and the digest for intent and planning carries it.
    EXPECT_EQ(cm->build_history_summary(history), "system: [历史摘要]\nwe discussed six turns\nuser: and now?");

    // A later manager of the same session reads it too.
    auto again = make();
    // Two messages again, the summary and the new question, so the summary comes from the file and
    // not from the first manager's memory.
    EXPECT_EQ(run_async(again->load_history()).size(), 2u);

    // Compressing again folds the kept summary into the new one.
    store("assistant", "it is fine");
    model.replies = {"six turns, then a check"};
    // The kept summary, the question and this answer make three messages, one more than the two at
    // which compressing does nothing.
    const auto second = run_async(again->force_compact_now());
    EXPECT_EQ(second.preview, "[历史摘要]\nsix turns, then a check");
    // The old summary goes to the model as an assistant line of the conversation. Without it the
    // new summary would lose the first six turns, which are no longer loaded.
    EXPECT_NE(model.calls.back().messages[0]["content"].get<std::string>().find("[assistant]: [历史摘要]\nwe discussed six turns"),
              std::string::npos);
    store("user", "next");
    const Json after = run_async(again->load_history());
    // The second summary replaces the first; had both been kept, there would be two system
    // messages here.
    EXPECT_EQ(roles(after), (std::vector<std::string>{"system", "user"}));
    EXPECT_EQ(after[0]["content"], "[历史摘要]\nsix turns, then a check");
}

TEST_F(HistoryTest, ACompressThatCannotSummariseFailsAndChangesNothing) {
    auto cm = make();
    // Four messages are more than the two that would end the command early, so the model really is
    // asked.
    for (int i = 0; i < 4; ++i) store("user", "q" + std::to_string(i));
    model.error = std::make_exception_ptr(std::runtime_error("rate limited"));
    EXPECT_THROW(run_async(cm->force_compact_now()), std::runtime_error);
    // No file may be left behind, because the next load would take it as covering messages that
    // were not summarised.
    EXPECT_FALSE(fs::exists(cm->history_summary_path()));
    EXPECT_EQ(run_async(cm->load_history()).size(), 4u);

    // A kept summary that is unreadable is ignored.
    tovalin::test::write_file(cm->history_summary_path(), "{broken");
    // The file holds broken JSON; the load falls back to the stored messages and does not fail.
    EXPECT_EQ(run_async(cm->load_history()).size(), 4u);
}

}  // namespace
}  // namespace tovalin::agent

namespace tovalin::agent {
namespace {

// A query embedder that answers one fixed vector, or fails.
class FixedEmbedder : public llm::EmbeddingClient {
public:
    FixedEmbedder() : llm::EmbeddingClient(llm::EmbeddingClientConfig{}) {}
    bool fail = false;
    // Raised before the failure check, so failed queries are counted as well.
    int queries = 0;
    boost::asio::awaitable<std::vector<float>> embed_query(std::string) override {
        ++queries;
        if (fail) throw llm::EmbeddingError("embedding service down");
        // The four components must match the dimension the vector storage is opened with. A unit
        // vector along one axis makes it easy to store an exact match or an orthogonal one.
        co_return std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f};
    }
};

class SemanticHistory : public HistoryTest {
protected:
    void SetUp() override {
        HistoryTest::SetUp();
        vectors = std::make_shared<storage::VectorStorage>(home() / "tovalin.db", 4, "conversation_embeddings", "conversation_id");
        vectors->init();
        // A skip raised in SetUp also keeps the test body from running, so the tests below can
        // rely on a working storage.
        if (!vectors->is_ready()) GTEST_SKIP() << "sqlite-vec is not available";
        for (int i = 0; i < 6; ++i) store("user", "old question " + std::to_string(i));
        // Three user messages fill the recent rounds, which makes the six old questions, m1 to m6,
        // exactly the earlier part.
        for (int i = 0; i < 3; ++i) store("user", "recent " + std::to_string(i));
    }
    std::unique_ptr<ContextManager> make_semantic() {
        auto o = options();
        o.embedding_client = embedder;
        o.vector_storage = vectors;
        // Retrieval needs all three: the setting, an embedder and a storage.
        return std::make_unique<ContextManager>("s1", ContextConfig{.embedding_enabled = true}, o);
    }
    std::shared_ptr<FixedEmbedder> embedder = std::make_shared<FixedEmbedder>();
    std::shared_ptr<storage::VectorStorage> vectors;
};

TEST_F(SemanticHistory, EarlierMessagesComeFromTheVectorHitsInTheirOrder) {
    const float near_vector[] = {1.0f, 0.0f, 0.0f, 0.0f};
    const float other[] = {0.0f, 1.0f, 0.0f, 0.0f};
    // The same vector as the query, so this message is the best match; the next one is orthogonal
    // to it and scores lower.
    vectors->save("m4", near_vector);
    vectors->save("m2", other);
    auto cm = make_semantic();
    const Json history = run_async(cm->load_history("what did I ask?"));
    EXPECT_EQ(embedder->queries, 1);
    // Two hits and three recent messages. The four old questions without a vector are left out.
    ASSERT_EQ(history.size(), 5u);
    EXPECT_EQ(history[0]["content"], "old question 1");  // m2, then m4: stored order, not score order
    EXPECT_EQ(history[1]["content"], "old question 3");
    EXPECT_EQ(history[2]["content"], "recent 0");
    EXPECT_TRUE(model.calls.empty());

    // Without a current message the vectors are not asked.
    run_async(cm->load_history());
    // The count is unchanged: with no text to compare against there is nothing to embed.
    EXPECT_EQ(embedder->queries, 1);
}

TEST_F(SemanticHistory, AFailedOrEmptyRetrievalFallsBackToTheSummary) {
    auto cm = make_semantic();
    embedder->fail = true;
    model.replies = {"gist"};
    Json history = run_async(cm->load_history("q"));
    // The embedder's error does not reach the caller; the earlier part is summarised instead,
    // although six short questions would fit as they are.
    ASSERT_EQ(model.calls.size(), 1u);
    EXPECT_EQ(history[0]["role"], "system");
    // One summary and the three recent messages.
    EXPECT_EQ(history.size(), 4u);

    embedder->fail = false;  // no vector stored: nothing relevant
    history = run_async(cm->load_history("q"));
    // The model is asked a second time, so a summary made during a load is not kept for the next
    // one, unlike that of "/compress".
    EXPECT_EQ(model.calls.size(), 2u);
    EXPECT_EQ(history[0]["role"], "system");
}

}  // namespace
}  // namespace tovalin::agent
