// The context manager: budget numbers, system-prompt sections by mode, bounded assembly from the block
// log (pairs of calls and answers kept whole, bounded artifact previews), history mode, appending and
// tool-result persistence.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "context_fixture.h"
#include "core/tovalin_r/core/context/session_context.h"
#include "utils/text.h"
#include "utils/token_counter.h"

namespace tovalin::agent {
namespace {

namespace fs = std::filesystem;
using test::roles;
using tovalin::test::run_async;

class ContextManagerTest : public test::ContextFixture {};

// The call id travels in `extra`; it must equal the id later given to `persist_tool_result`, or
// assembly leaves the call out as unanswered.
Json call_event(const std::string& id, const std::string& tool, const std::string& args) {
    EventFields fields{.tool_name = tool, .args_summary = args};
    fields.extra["tool_call_id"] = id;
    return make_event("tool_call", fields);
}

// One turn as the run records it: the input, a model turn that calls a tool, the result, the answer.
void record_turn(ContextManager& cm, const std::string& input, const std::string& call_id, const std::string& result,
                 const std::string& answer) {
    cm.start_new_block(input);
    // An assistant event without text stands for a model turn that only called a tool. Assembly
    // joins it with the call event that follows into a single assistant message.
    cm.append_block_event(make_event("assistant", {}));
    cm.append_block_event(call_event(call_id, "execute_skill", R"({"skill_name": "pdf"})"));
    cm.persist_tool_result(call_id, "execute_skill", result, "effective");
    cm.append_block_event(make_event("assistant", {.text = answer}));
}

TEST_F(ContextManagerTest, InvalidSettingsAndSessionIdsAreRefused) {
    struct Case {
        ContextConfig config;
        const char* message;
    };
    // The ratios lie in an open interval, so both ends, 1.0 and 0.0, are refused.
    // `recent_rounds_keep` allows zero and needs -1 to fail, while `history_load_limit` already
    // fails at zero.
    const Case cases[] = {
        {{.compaction_trigger_ratio = 1.0}, "compaction_trigger_ratio must be in (0, 1), got 1.0"},
        {{.compress_threshold_ratio = 0.0}, "compress_threshold_ratio must be in (0, 1), got 0.0"},
        {{.summary_ratio = -0.5}, "summary_ratio must be in (0, 1), got -0.5"},
        {{.history_budget_ratio = 1.5}, "history_budget_ratio must be in (0, 1), got 1.5"},
        {{.history_load_limit = 0}, "history_load_limit must be >= 1, got 0"},
        {{.recent_rounds_keep = -1}, "recent_rounds_keep must be >= 0, got -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            make(c.config);
            // Reached only when the constructor accepted the bad value. ADD_FAILURE doesn't end
            // the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The session id becomes a folder name under `sessions`, so "../other" would climb to `other`
    // directly in the context folder. The next check makes sure nothing was created there before
    // the throw.
    EXPECT_THROW(make({}, "../other"), std::invalid_argument);
    EXPECT_FALSE(fs::exists(context_dir() / "other"));
}

TEST_F(ContextManagerTest, ConstructionCreatesTheSessionFilesAndBudgetsStartAtZero) {
    auto cm = make();
    EXPECT_TRUE(fs::exists(cm->scratchpad_path()));
    EXPECT_TRUE(fs::is_directory(context_dir() / "sessions" / "s1" / "blocks"));
    EXPECT_EQ(cm->context_max(), 0);
    EXPECT_EQ(cm->compact_trigger(), 0);
    EXPECT_EQ(cm->total_tokens(), 0);

    // A budget of zero falls back to 4096. The other numbers are shares of it, rounded down: 0.5
    // gives 2048, 0.7 gives 2867 (from 2867.2) and 0.15 gives 614 (from 614.4).
    cm->init_budget(0);
    EXPECT_EQ(cm->context_max(), 4096);
    EXPECT_EQ(cm->compress_threshold(), 2048);
    EXPECT_EQ(cm->compact_trigger(), 2867);
    EXPECT_EQ(cm->summary_tokens(), 614);
    // Small budgets run into lower limits: the same shares of 1000 would be 500, 700 and 150, but
    // the values are held at 512, 1024 and 200.
    cm->init_budget(1000);
    EXPECT_EQ(cm->compress_threshold(), 512);
    EXPECT_EQ(cm->compact_trigger(), 1024);
    EXPECT_EQ(cm->summary_tokens(), 200);
}

TEST_F(ContextManagerTest, SystemPromptSectionsFollowTheMode) {
    // Listed out of order, with padding and one character too long, to show what the summary does:
    // it sorts by name, trims the description, and cuts 401 characters to 397 plus "...", which is
    // 400.
    gateway->installed = {test::manifest("zeta", "local", "  last  "), test::manifest("pdf", "local", std::string(401, 'd'))};
    auto cm = make();
    SessionContext session{.session_id = "s1"};
    session.session_goal = "summarise";

    // The session context is passed as a pointer, so it has to live until `run_async` has finished
    // the assembly.
    const std::string agentic = run_async(cm->assemble_system_prompt(
        {.mode = "agentic", .matched_skills_context = "MATCHED", .agent_profile_section = "## Agent Soul", .session_context = &session}));
    EXPECT_NE(agentic.find("## Core Tools (Always Available)"), std::string::npos);
    const auto pdf_line = "- **pdf**: " + std::string(397, 'd') + "... (call via `execute_skill`)\n- **zeta**: last (call via `execute_skill`)";
    EXPECT_NE(agentic.find(pdf_line + "\n\nMATCHED"), std::string::npos) << agentic;
    EXPECT_NE(agentic.find("Python 3.11"), std::string::npos);
    EXPECT_NE(agentic.find("## Agent Soul"), std::string::npos);
    EXPECT_NE(agentic.find("Current goal: summarise"), std::string::npos);
    EXPECT_EQ(agentic.find("reference only"), std::string::npos);
    EXPECT_LT(agentic.find("## runtime_behavior"), agentic.find("## Core Tools"));

    // Direct mode swaps the callable skill catalogue for a reference-only list and drops the core
    // tools. The note on the shifted intent must come right before the line that names the mode.
    const std::string direct = run_async(cm->assemble_system_prompt({.mode = "direct", .intent_shifted = true}));
    EXPECT_EQ(direct.find("## Core Tools"), std::string::npos);
    EXPECT_NE(direct.find("## Available Skills (reference only)\n\nYou have the following skills installed."), std::string::npos);
    EXPECT_NE(direct.find("- Current user intent has shifted from previous turns; prioritize latest user message.\n"
                          "- This turn is classified as direct."),
              std::string::npos);
    EXPECT_EQ(gateway->discover_calls, 1);  // the summary is cached between assemblies

    // With no skill installed neither list appears; a matched context then stands alone.
    gateway->installed.clear();
    // Without this the cached summary would still list pdf and zeta, although the gateway no
    // longer has them.
    cm->invalidate_skills_cache();
    const std::string bare = run_async(cm->assemble_system_prompt({.matched_skills_context = "ONLY MATCHED"}));
    EXPECT_EQ(bare.find("Local Skill Catalog"), std::string::npos);
    EXPECT_NE(bare.find("ONLY MATCHED"), std::string::npos);
    EXPECT_EQ(run_async(cm->assemble_system_prompt({.mode = "interrupt"})).find("reference only"), std::string::npos);

    // A failing skill listing reaches the caller (the run reports it).
    gateway->discover_error = std::make_exception_ptr(std::runtime_error("db locked"));
    // The cache is not cleared before this call, so the throw also shows that an empty listing is
    // fetched again and not served from the cache.
    EXPECT_THROW(run_async(cm->assemble_system_prompt({})), std::runtime_error);
}

// The skill list of every system prompt stays within its bound however many skills are installed;
// each keeps its name while the names fit, and those past them are counted.
TEST_F(ContextManagerTest, TheSkillListStaysWithinItsBound) {
    struct Case {
        std::size_t skills;
        bool every_name;
    };
    // 120 skills with 1024-character descriptions make over 120,000 characters, so descriptions
    // must shrink while the names still fit. With 1500 skills the bare name lines alone pass
    // 24,000 characters, so some names must go.
    for (const Case c : {Case{120, true}, Case{1500, false}}) {
        SCOPED_TRACE(c.skills);
        gateway->installed.clear();
        for (std::size_t i = 0; i < c.skills; ++i)
            gateway->installed.push_back(test::manifest("created_" + std::to_string(i), "local", std::string(1024, 'c')));
        auto cm = make();
        const std::string summary = run_async(cm->build_skills_summary());
        EXPECT_LE(utils::cp_length(summary), 24'000u);
        std::size_t named = 0;
        // Adds one for each name found. The closing asterisks are part of the search, so
        // "created_1" doesn't match inside "created_10".
        for (std::size_t i = 0; i < c.skills; ++i) named += summary.find("- **created_" + std::to_string(i) + "**") != std::string::npos;
        if (c.every_name) {
            EXPECT_EQ(named, c.skills);
        } else {
            EXPECT_GT(named, 100u);
            // The number left out must agree with the names really present: if 600 of 1500 are
            // listed, the closing line has to say 900 more.
            EXPECT_NE(summary.find("- (" + std::to_string(c.skills - named) + " more installed skills not listed"), std::string::npos);
        }
    }
}

TEST_F(ContextManagerTest, FirstTurnIsTheSystemMessageAndTheUserMessage) {
    auto cm = make();
    // The input goes both into the block log and into the assembly call below, yet it must show up
    // once, as the single user message.
    cm->start_new_block("hello");
    const Json messages = run_async(cm->assemble_messages_bounded("hello", std::nullopt, {}));
    EXPECT_EQ(roles(messages), (std::vector<std::string>{"system", "user"}));
    EXPECT_EQ(messages[1]["content"], "hello");
    const std::string system = messages[0]["content"];
    // The state block opens with the active block's id. The session id stays out of the prompt,
    // and the artifact section is left out altogether while there is nothing to preview.
    EXPECT_NE(system.find("## runtime_state (session-level control state)\n```json\n{\n  \"active_block_id\": \"block_0001\""),
              std::string::npos)
        << system;
    EXPECT_EQ(system.find("\"session_id\""), std::string::npos);
    EXPECT_EQ(system.find("recent_artifacts"), std::string::npos);
    EXPECT_EQ(cm->total_tokens(), static_cast<std::int64_t>(utils::count_tokens_messages(messages)));
    EXPECT_EQ(cm->context_max(), 100000);
}

TEST_F(ContextManagerTest, EarlierTurnsComeBackAsWholeCallAnswerPairsWithTheirAnswers) {
    auto cm = make();
    record_turn(*cm, "read a.pdf", "c1", "first result", "A says hi.");
    record_turn(*cm, "read b.pdf", "c2", std::string(500, 'r'), "B says bye.");
    cm->start_new_block("compare them");
    const Json messages = run_async(cm->assemble_messages_bounded("compare them", std::nullopt, {}));
    // Ten messages: the system prompt, four for each of the two earlier turns (input, call,
    // result, answer), and the current question.
    EXPECT_EQ(roles(messages), (std::vector<std::string>{"system", "user", "assistant", "tool", "assistant", "user",
                                                         "assistant", "tool", "assistant", "user"}));
    // The model turn that only called a tool is one assistant message carrying the call.
    EXPECT_TRUE(messages[2]["content"].is_null());
    EXPECT_EQ(messages[2]["tool_calls"][0]["id"], "c1");
    EXPECT_EQ(messages[2]["tool_calls"][0]["function"]["arguments"], R"({"skill_name": "pdf"})");
    EXPECT_EQ(messages[3]["tool_call_id"], "c1");
    EXPECT_EQ(messages[4]["content"], "A says hi.");
    // Results of past blocks are cut to 120 characters.
    EXPECT_EQ(messages[7]["content"], std::string(120, 'r') + "\xE2\x80\xA6");
    EXPECT_EQ(messages.back()["content"], "compare them");
}

// The OpenAI chat format wants a tool message for each tool call and a call for each tool message,
// so an interrupted run must not leave half a pair in the list.
TEST_F(ContextManagerTest, AToolCallWithoutItsAnswerIsLeftOut) {
    auto cm = make();
    cm->start_new_block("do two things");
    // This model turn has text and two calls. Only c1 gets its answer, so the message stays with
    // its text and that one call, and c2 is taken out of it.
    cm->append_block_event(make_event("assistant", {.text = "Working on it."}));
    cm->append_block_event(call_event("c1", "execute_skill", "{}"));
    cm->append_block_event(call_event("c2", "search_skill", "{}"));
    cm->persist_tool_result("c1", "execute_skill", "ok", "effective");
    // The run stopped during c2; a stray answer whose call is missing is left out too.
    cm->persist_tool_result("c9", "execute_skill", "late", "effective");
    // Here the turn has no text and its only call is unanswered. Once c3 is removed nothing
    // remains, so the whole assistant message disappears.
    cm->append_block_event(make_event("assistant", {}));
    cm->append_block_event(call_event("c3", "execute_skill", "{}"));
    cm->start_new_block("next");

    const Json messages = run_async(cm->assemble_messages_bounded("next", std::nullopt, {}));
    EXPECT_EQ(roles(messages), (std::vector<std::string>{"system", "user", "assistant", "tool", "user"}));
    EXPECT_EQ(messages[2]["content"], "Working on it.");
    ASSERT_EQ(messages[2]["tool_calls"].size(), 1u);
    EXPECT_EQ(messages[2]["tool_calls"][0]["id"], "c1");
    EXPECT_EQ(messages[3]["tool_call_id"], "c1");
}

TEST_F(ContextManagerTest, ArtifactPreviewsShowOnlyTheNewestAndTheStateKeepsABoundedList) {
    auto cm = make();
    cm->start_new_block("fetch pages");
    for (int i = 1; i <= 60; ++i) {
        const std::string id = "c" + std::to_string(i);
        cm->append_block_event(call_event(id, "execute_skill", "{}"));
        // Over 5000 characters is too long to keep inline: the text goes to an artifact file, and
        // the message starts with a reference to it.
        const Json message = cm->persist_tool_result(id, "execute_skill", "page " + std::to_string(i) + std::string(5000, 'x'));
        EXPECT_EQ(message["content"].get<std::string>().rfind("[artifact_ref: artifacts/artifact_", 0), 0u);
    }
    const auto refs = cm->runtime_state().recent_refs;
    // Sixty references were added and the oldest dropped, which leaves numbers 11 to 60 with the
    // oldest first.
    ASSERT_EQ(refs.size(), RECENT_REFS_KEEP);
    EXPECT_NE(refs.front().find("artifact_0011.md"), std::string::npos);
    EXPECT_NE(refs.back().find("artifact_0060.md"), std::string::npos);

    // Deletes the newest artifact behind the manager's back. Its preview must turn into a "file
    // not found" heading and not fail the section.
    fs::remove(refs.back());
    const std::string previews = cm->build_ref_previews_section();
    EXPECT_EQ(previews.rfind("## recent_artifacts (read-only previews)\n", 0), 0u);
    std::size_t blocks = 0;
    // Counts the preview headings by their line start. Ten are expected, artifacts 51 to 60, and
    // the deleted one still takes its place among them.
    for (auto pos = previews.find("\n### "); pos != std::string::npos; pos = previews.find("\n### ", pos + 1)) ++blocks;
    EXPECT_EQ(blocks, 10u);
    EXPECT_EQ(previews.find("artifact_0050.md"), std::string::npos);
    // `refs` begins at artifact 11, so index 40 is artifact 51, the oldest one still previewed.
    EXPECT_NE(previews.find("### artifact_0051.md\nref: `" + refs[40] + "`\n```\n# Artifact: execute_skill\n"), std::string::npos);
    EXPECT_NE(previews.find("### " + refs.back() + " (file not found)"), std::string::npos);
    // Five lines of the file, the last one cut at the character limit.
    const auto start = previews.find("### artifact_0059.md");
    // Cuts out one preview: finds the opening fence after the heading, steps over its four
    // characters, and ends at the next closing fence. Artifact 59 is used because the file of
    // number 60 is gone.
    const auto block = previews.substr(start, previews.find("\n```\n", previews.find("```\n", start) + 4) - start);
    EXPECT_NE(block.find("\xE2\x80\xA6"), std::string::npos);
}

TEST_F(ContextManagerTest, ABoundedListThatWouldOutgrowTheBudgetDropsItsOldestMessages) {
    // Small enough that the pasted input can't stay in the list beside the system prompt and the
    // later turns.
    settings.input_budget = 3000;
    auto cm = make();
    cm->start_new_block(std::string(20000, 'p') + " please");  // a pasted document
    cm->append_block_event(make_event("assistant", {.text = "Read it."}));
    record_turn(*cm, "and then?", "c1", "short", "Done.");
    cm->start_new_block("last");
    const Json messages = run_async(cm->assemble_messages_bounded("last", std::nullopt, {}));
    EXPECT_LE(utils::count_tokens_messages(messages), 3000u);
    EXPECT_EQ(messages[0]["role"], "system");
    // Dropping starts right after the system message and goes by single messages, not whole turns:
    // the pasted input is gone while its answer "Read it." stays. The system prompt and the
    // current question are kept.
    EXPECT_EQ(messages[1]["role"], "assistant");  // the pasted input went
    EXPECT_EQ(messages.back()["content"], "last");
}

TEST_F(ContextManagerTest, TheEffectiveWindowLowersTheBudgetOnlyWhenItLeavesRoom) {
    auto cm = make();
    EXPECT_EQ(cm->input_budget(std::nullopt), 100000);
    EXPECT_EQ(cm->input_budget(4096), 100000);  // not larger than max_tokens
    // The window must also hold the model's output, so 32000 leaves 27904 for input. The larger
    // window below would leave 195904, and there the configured 100000 stays the limit.
    EXPECT_EQ(cm->input_budget(32000), 32000 - 4096);
    EXPECT_EQ(cm->input_budget(200000), 100000);
}

TEST_F(ContextManagerTest, HistoryModeSelectsByIntentAndCompactsAnOversizedHistory) {
    auto cm = make({.bounded_prompt_enabled = false});
    // The history already ends with the current question "now". It is also passed as an argument,
    // and both results below must contain it once, at the end.
    Json history = Json::parse(R"([
        {"role": "user", "content": "one"}, {"role": "assistant", "content": null, "tool_calls": [{"id": "t", "type": "function", "function": {"name": "x", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "t", "content": "r"}, {"role": "assistant", "content": "two"},
        {"role": "user", "content": "now"}])");
    const Json direct = run_async(cm->assemble_messages(history, "now", std::nullopt, {.mode = "direct"}));
    // Direct mode drops the oldest user message but keeps the call, its answer and the reply
    // together.
    EXPECT_EQ(roles(direct), (std::vector<std::string>{"system", "assistant", "tool", "assistant", "user"}));
    const Json shifted = run_async(cm->assemble_messages(history, "now", std::nullopt, {.intent_shifted = true}));
    // After a shift of intent the earlier user message and the tool result are gone, and just the
    // two assistant messages remain before the question.
    EXPECT_EQ(roles(shifted), (std::vector<std::string>{"system", "assistant", "assistant", "user"}));
    EXPECT_TRUE(model.calls.empty());
    EXPECT_EQ(cm->context_max(), 100000);

    // A history larger than what the budget leaves is compacted to one summary message.
    settings.input_budget = 6000;
    Json long_history = Json::array();
    for (int i = 0; i < 20; ++i) long_history.push_back(Json{{"role", "user"}, {"content", std::string(2000, 'a' + i % 26)}});
    model.replies = {"the gist"};
    const Json compacted = run_async(cm->assemble_messages(long_history, "q", std::nullopt, {}));
    ASSERT_EQ(model.calls.size(), 1u);
    EXPECT_EQ(model.calls[0].max_tokens, 900);  // 6000 x 0.15
    // Two system messages are right here: the first is the system prompt, the second the summary
    // that stands in for the 20 messages.
    EXPECT_EQ(roles(compacted), (std::vector<std::string>{"system", "system", "user"}));
    EXPECT_EQ(compacted[1]["content"], "[历史摘要]\nthe gist");
}

TEST_F(ContextManagerTest, AppendInHistoryModeCompactsOnlyWhenItShortensTheList) {
    auto cm = make({.bounded_prompt_enabled = false});
    const Json big = Json::array({Json{{"role", "user"}, {"content", std::string(8000, 'z')}}});
    // Before any assembly there is no budget: nothing is compressed or compacted.
    Json messages = run_async(cm->append(Json::array(), big));
    EXPECT_TRUE(model.calls.empty());
    EXPECT_FALSE(cm->consume_compacted_flag());

    // So small a budget sets the compress threshold to its minimum of 512 and the compaction
    // trigger to 1024; the messages below are sized to fall between the two.
    cm->init_budget(1000);
    model.replies = {"summary of all"};
    Json base = Json::array({Json{{"role", "system"}, {"content", "sys"}}, Json{{"role", "user"}, {"content", "hi"}}});
    // The manager keeps a running token total, and the large message appended above is not part of
    // this list, so the total is brought in line with `base` first.
    cm->sync_tokens(base);
    Json three = Json::array();
    for (int m = 0; m < 3; ++m) {
        // 150 different words per message. The two ASSERTs check that the sizes really fall around
        // the limits, so a change in token counting fails here and not in the compaction checks.
        std::string text;
        for (int w = 0; w < 150; ++w) text += "w" + std::to_string(m * 1000 + w) + " ";
        ASSERT_LT(utils::count_tokens(text), 512u);
        three.push_back(Json{{"role", "assistant"}, {"content", text}});
    }
    ASSERT_GT(utils::count_tokens_messages(three), 1024u);
    messages = run_async(cm->append(base, three, "Goal: g"));
    // Each message is under the compress threshold (512), together they pass the trigger (1024): the
    // list is compacted once and the originals archived.
    ASSERT_EQ(model.calls.size(), 1u);
    // The goal given as the third argument to `append` must reach the prompt of the summary
    // request.
    EXPECT_NE(model.calls[0].messages[0]["content"].get<std::string>().find("Goal: g"), std::string::npos);
    EXPECT_EQ(utils::json_dumps(messages[1]), R"({"role": "system", "content": "[历史摘要 — 完整记录已归档: )" +
                                                  cm->scratchpad_path().string() + R"(]\nsummary of all"})");
    // Five messages went in: the system message stays, and the other four are replaced by one
    // summary that names the archive file.
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_TRUE(cm->consume_compacted_flag());
    // Reading the flag clears it, so one compaction is reported once.
    EXPECT_FALSE(cm->consume_compacted_flag());
    const std::string archive = tovalin::test::read_file(cm->scratchpad_path());
    // Section numbers skip the system message, so "hi" is section 1; the system text must not be
    // in the archive at all.
    EXPECT_NE(archive.find("## [section-1] user\nhi"), std::string::npos) << archive;
    EXPECT_EQ(archive.find("sys"), std::string::npos);

    // A compaction that fails keeps the list, archives nothing and leaves the flag clear.
    model.error = std::make_exception_ptr(std::runtime_error("model down"));
    const auto sections_before = archive.size();
    const Json big2 = Json::array({Json{{"role", "user"}, {"content", std::string(900, 'q') + " " + std::string(900, 'w')}}});
    // `append` has to return normally although the model throws: the two messages from before plus
    // the new one make three. Comparing the scratchpad's size shows that nothing was written to
    // it.
    messages = run_async(cm->append(messages, big2));
    EXPECT_EQ(messages.size(), 3u);
    EXPECT_FALSE(cm->consume_compacted_flag());
    EXPECT_EQ(tovalin::test::read_file(cm->scratchpad_path()).size(), sections_before);
}

TEST_F(ContextManagerTest, BoundedAppendOnlyCountsTheNewMessages) {
    auto cm = make();
    const Json added = Json::array({Json{{"role", "assistant"}, {"content", "ok"}}});
    // No budget was set and the list starts empty, so the running total must equal the count of
    // the one added message.
    run_async(cm->append(Json::array(), added));
    EXPECT_EQ(cm->total_tokens(), static_cast<std::int64_t>(utils::count_tokens_messages(added)));
    EXPECT_TRUE(model.calls.empty());
}

TEST_F(ContextManagerTest, ToolResultsWithoutABlockUseTheScratchpad) {
    auto cm = make();
    // No block was started, so the artifact goes to a folder named after the session, with its
    // numbers starting at 0001. The runtime state's list of recent references stays empty.
    const Json message = cm->persist_tool_result("c1", "bash", std::string(5000, 'y'));
    EXPECT_EQ(message["content"].get<std::string>().rfind("[artifact_ref: artifacts_s1/artifact_0001.md]", 0), 0u);
    EXPECT_TRUE(cm->runtime_state().recent_refs.empty());
}

TEST_F(ContextManagerTest, BlockLifecycleSealsCompactsAndSavesTheState) {
    auto cm = make();
    cm->start_new_block("one");
    // Set while the first block is active, so that the check below can show that starting the
    // second block clears it.
    cm->runtime_state().blocked_actions = {"pdf"};
    Block& second = cm->start_new_block("two");
    EXPECT_EQ(second.block_id(), "block_0002");
    EXPECT_EQ(cm->runtime_state().active_block_id, "block_0002");
    EXPECT_TRUE(cm->runtime_state().blocked_actions.empty());  // cleared when the first was sealed
    EXPECT_EQ(cm->block_manager().get_block("block_0001")->meta.status, "sealed");

    // Ten rounds of a call and a 300-character answer make the active block long enough for the
    // compaction to report that it did something.
    for (int round = 0; round < 10; ++round) {
        cm->append_block_event(make_event("assistant", {}));
        const std::string id = "r" + std::to_string(round);
        cm->append_block_event(call_event(id, "bash", "{}"));
        cm->persist_tool_result(id, "bash", std::string(300, 'o'));
    }
    EXPECT_TRUE(cm->compact_active_block_if_needed());

    SessionContext session{.session_id = "s1"};
    session.session_goal = "g";
    session.turn_count = 2;
    // The goal and the turn count come from the session context and are saved as
    // `current_goal_text` and `turn_count`.
    cm->sync_and_save_runtime_state(nullptr, &session);
    cm->flush_files();  // the file is written off the caller's thread
    const auto saved = utils::json_parse(tovalin::test::read_file(context_dir() / "sessions" / "s1" / "runtime_state.json"));
    // Stops the test if the file didn't parse, because the checks after it dereference the result.
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["current_goal_text"], "g");
    EXPECT_EQ((*saved)["turn_count"], 2);
}

}  // namespace
}  // namespace tovalin::agent
