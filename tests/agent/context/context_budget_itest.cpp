// The token budget end to end: a session with thousands of messages in a real SQLite chat store and a
// block log full of long tool results gives a turn whose message list fits the profile's input budget,
// counted with the real token counter, and the user's image arrives as a content part.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "context_fixture.h"
#include "foundation/storage/storage_fixture.h"
#include "middleware/config/config_records.h"
#include "shared/chat/chat_manager.h"
#include "utils/text.h"
#include "utils/token_counter.h"

namespace tovalin::agent {
namespace {

namespace fs = std::filesystem;
using tovalin::test::run_async;

// Each test builds its managers from `options()`, whose callbacks point back at `profile` and
// `model` here, so a manager must not be used after the fixture is gone.
class ContextBudget : public tovalin::test::StorageTest {
protected:
    // The base class comes first because `manager()` belongs to its storage, and the static
    // ChatManager is then pointed at that store. The profile numbers give an input budget of 16000
    // - 2000 = 14000 tokens.
    void SetUp() override {
        StorageTest::SetUp();
        chat::ChatManager::initialize(manager());
        profile.model = "gpt-4o";
        profile.context_window = 16000;
        profile.max_tokens = 2000;
    }
    // Undoes SetUp in reverse: the static ChatManager is initialised again without this test's
    // store before the base class tears down.
    void TearDown() override {
        chat::ChatManager::initialize();
        StorageTest::TearDown();
    }

    ContextManagerOptions options() {
        ContextManagerOptions o;
        o.context_dir = home() / "context";
        // A callback, so the manager gets the numbers from `profile` when it asks and not a copy
        // taken at construction.
        o.model_settings = [this] {
            return ModelSettings{.model = profile.model, .input_budget = profile.input_budget(), .max_tokens = profile.max_tokens};
        };
        o.llm = model.completion();
        // Reads the real store through ChatManager. The session id is taken by value because a
        // coroutine keeps its parameters in its frame, while a reference could outlive the
        // caller's string.
        o.history_loader = [](std::string session_id, std::int64_t limit) -> boost::asio::awaitable<Json> {
            Json records = Json::array();
            for (auto& r : chat::ChatManager::get_conversation_history(session_id, static_cast<int>(limit))) {
                records.push_back(std::move(r));
            }
            co_return records;
        };
        return o;
    }

    // Stored turns, written in one transaction: the question, the model's call, the skill's long JSON
    // reply, the answer.
    void store_turns(const std::string& session, int turns) {
        auto conn = raw();
        // One transaction around the whole loop: outside one, SQLite commits each insert
        // separately, which is slow for thousands of rows.
        conn.exec("BEGIN");
        auto stmt = conn.prepare(
            "INSERT INTO conversations (id, session_id, sequence, role, title, content, tool_calls, tool_call_id, "
            "meta_info, tokens, created_at, updated_at) VALUES (?, ?, ?, ?, 't', ?, ?, ?, '{}', 0, "
            "'2026-12-14 10:00:00.000000', '2026-12-14 10:00:00.000000')");
        // Counts over all turns, not per turn: turn i takes numbers 4i+1 to 4i+4. Since the rows
        // share one timestamp, this number is what tells their order.
        std::int64_t sequence = 0;
        const auto add = [&](const std::string& role, const std::string& content, std::optional<std::string> tool_calls,
                             std::optional<std::string> tool_call_id) {
            ++sequence;
            // The statement is reused for each row, and SQLite refuses new bindings on a statement
            // that was stepped and not reset.
            stmt.reset();
            stmt.bind(1, "m" + std::to_string(sequence)).bind(2, session).bind(3, sequence).bind(4, role).bind(5, content);
            stmt.bind(6, tool_calls).bind(7, tool_call_id);
            stmt.step();
        };
        for (int i = 0; i < turns; ++i) {
            const std::string id = "call_" + std::to_string(i);
            add("user", "Question " + std::to_string(i) + ": summarise part " + std::to_string(i), std::nullopt, std::nullopt);
            // The call carries the same id that the tool row below stores as its `tool_call_id`;
            // that match is what pairs a call with its answer.
            add("assistant", "",
                R"([{"id": ")" + id + R"(", "type": "function", "function": {"name": "execute_skill", "arguments": "{}"}}])",
                std::nullopt);
            Json reply = Json::object();
            reply["ok"] = true;
            reply["status"] = "success";
            reply["summary"] = "part " + std::to_string(i) + " read";
            reply["skill_name"] = "pdf";
            // With 800 words a reply, 1000 turns store 800,000 words of tool output against a
            // budget of 14000 tokens, so the history can't fit unless it is cut.
            reply["output"] = long_text(i, 800);
            add("tool", utils::json_dumps(reply), std::nullopt, id);
            add("assistant", "Part " + std::to_string(i) + " is about " + long_text(i, 80), std::nullopt, std::nullopt);
        }
        conn.exec("COMMIT");
    }

    // Builds words that don't repeat between seeds: seed 1 starts at t7919 and seed 2 at t15838,
    // so texts under 7919 words never overlap. Every fifteenth word ends a line, which gives
    // previews real lines to cut.
    static std::string long_text(int seed, int words) {
        std::string text;
        for (int w = 0; w < words; ++w) text += "t" + std::to_string(seed * 7919 + w) + (w % 15 == 14 ? "\n" : " ");
        return text;
    }

    // The same turn in the block log, as the run records it.
    static void record_turn(ContextManager& cm, int i, const std::string& input) {
        cm.start_new_block(input);
        cm.append_block_event(make_event("assistant", {}));
        const std::string id = "call_" + std::to_string(i);
        EventFields call{.tool_name = "execute_skill", .args_summary = R"({"skill_name": "pdf"})"};
        call.extra["tool_call_id"] = id;
        cm.append_block_event(make_event("tool_call", call));
        // Odd turns return 3000 words and even ones 500, so the log mixes results that are moved
        // out to an artifact file with results that are not.
        cm.persist_tool_result(id, "execute_skill", long_text(i, i % 2 ? 3000 : 500), "effective");
        cm.append_block_event(make_event("assistant", {.text = "Part " + std::to_string(i) + " done."}));
    }

    config::LLMProfile profile;
    test::ScriptedModel model;
};

// Covers two separate sources: `load_history` reads the chat store, while the bounded assembly
// works from the block log that `record_turn` fills. Each has to fit the budget by itself.
TEST_F(ContextBudget, ThousandsOfStoredMessagesGiveATurnWithinTheInputBudget) {
    const std::string session = chat::ChatManager::create_session().id;
    store_turns(session, 1000);  // 4000 stored messages

    auto cm = std::make_unique<ContextManager>(session, ContextConfig{}, options());
    for (int i = 0; i < 25; ++i) record_turn(*cm, i, "Question " + std::to_string(i));
    const std::string question = "Compare the last two parts";
    chat::ChatManager::create_conversation(session, "user", "q", question);
    // Eight bytes, just the PNG signature: the test needs a file that can be attached, not a
    // picture.
    tovalin::test::write_file(home() / "chart.png", std::string("\x89PNG\r\n\x1a\n", 8));

    const Json history = run_async(cm->load_history(question));
    const auto budget = profile.input_budget();
    ASSERT_EQ(budget, 14000);
    std::int64_t history_tokens = 0;
    for (const auto& m : history) history_tokens += content_tokens(m, profile.model);
    // The loaded history may take at most half the input budget, 7000 of 14000 tokens. The check
    // after it keeps an empty history from passing as a small one.
    EXPECT_LE(history_tokens, budget / 2);
    EXPECT_FALSE(history.empty());
    EXPECT_TRUE(model.calls.empty());  // the slimmed history fits: no model call
    EXPECT_NE(cm->build_history_summary(history), "(no prior context)");

    cm->start_new_block(question);
    // The window of 16000 less the 2000 output tokens gives 14000 again, so the effective window
    // doesn't lower the budget here and `context_max` must equal it.
    const Json messages = run_async(cm->assemble_messages_bounded(
        question, std::vector<fs::path>{home() / "chart.png"}, {.mode = "agentic", .effective_context_window = 16000}));
    const auto tokens = utils::count_tokens_messages(messages, profile.model);
    EXPECT_LE(static_cast<std::int64_t>(tokens), budget);
    EXPECT_EQ(cm->total_tokens(), static_cast<std::int64_t>(tokens));
    EXPECT_EQ(cm->context_max(), budget);
    // Every call in the list is answered, and the question comes last with its image first.
    std::set<std::string> answered;
    // Gathers the answered ids in a first pass, so the second can look up each call wherever its
    // answer stands.
    for (const auto& m : messages) {
        if (m["role"] == "tool") answered.insert(m["tool_call_id"].get<std::string>());
    }
    for (const auto& m : messages) {
        if (!m.contains("tool_calls")) continue;
        for (const auto& call : m["tool_calls"]) EXPECT_TRUE(answered.count(call["id"].get<std::string>())) << call.dump();
    }
    const Json& user = messages.back();
    ASSERT_TRUE(user["content"].is_array());
    EXPECT_EQ(user["content"][0]["type"], "image_url");
    EXPECT_EQ(user["content"][1]["text"], question);
    // The previews of the session's many artifacts stay bounded.
    const std::string system = messages[0]["content"];
    // Counts '#' characters as a measure of how many previews were added, since each brings a
    // "###" heading and the "#" title of its file.
    EXPECT_LE(std::count(system.begin(), system.end(), '#'), 200);
    // Turns 0 to 24 hold twelve odd numbers, and only those wrote the 3000-word results; the
    // 500-word ones leave no reference.
    EXPECT_EQ(cm->runtime_state().recent_refs.size(), 12u);

    // History mode over the same store also fits.
    auto history_mode = std::make_unique<ContextManager>(session, ContextConfig{.bounded_prompt_enabled = false}, options());
    const Json loaded = run_async(history_mode->load_history(question));
    // In this mode the caller passes the loaded history in. No image is given, so the last
    // message's content is the plain question and not an array of parts.
    const Json plain = run_async(history_mode->assemble_messages(loaded, question, std::nullopt, {.effective_context_window = 16000}));
    EXPECT_LE(static_cast<std::int64_t>(utils::count_tokens_messages(plain, profile.model)), budget);
    EXPECT_EQ(plain.back()["content"], question);
}

}  // namespace
}  // namespace tovalin::agent
