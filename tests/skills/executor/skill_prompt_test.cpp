// The request of each turn of a skill run: the prompt, the real files, the compacted history and the
// tool offer, over real folders in the test's home.
#include "core/skill/skill_prompt.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tovalin::skill {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::write_file;

// Keeps the order of the offer, so the comparisons below check the sequence of the tools as well
// as which ones are there.
std::vector<std::string> tool_names(const ordered_json& tools) {
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t["function"]["name"]);
    return names;
}

// The warning depends on the limit minus the current turn. With a limit of 30, turn 27 leaves 3
// and stays silent, turns 28 and 29 leave 2 and 1 and name that count, and turn 30 leaves 0 and
// switches to the final alert.
TEST(SkillPrompt, TurnWarningsOnTheLastThreeTurns) {
    EXPECT_EQ(turn_warning(1, 30), "");
    EXPECT_EQ(turn_warning(27, 30), "");
    EXPECT_EQ(turn_warning(28, 30),
              "- Warning: Only 2 turn(s) remaining. Prioritize stabilizing current output and finalizing.");
    EXPECT_EQ(turn_warning(29, 30),
              "- Warning: Only 1 turn(s) remaining. Prioritize stabilizing current output and finalizing.");
    EXPECT_EQ(turn_warning(30, 30),
              "- **SYSTEM ALERT: This is your FINAL turn.**\n"
              "- If the task is COMPLETE: output a final summary with key files.\n"
              "- If the task is INCOMPLETE: output what is done and what remains, so execution can resume later.");
}

TEST(SkillPrompt, HistoryBeyondEightMessagesIsCompacted) {
    const ordered_json call = {{"id", "c1"}, {"type", "function"}, {"function", {{"name", "bash"}, {"arguments", "{}"}}}};
    // One message for each way an old entry is treated: plain assistant text is dropped, an
    // assistant message with calls keeps the calls but loses its text, tool output is cut to 220
    // characters, and the system note sent as a user message is dropped.
    ordered_json older = ordered_json::array({
        {{"role", "assistant"}, {"content", "thinking aloud"}},
        {{"role", "assistant"}, {"content", "calling"}, {"tool_calls", {call}}},
        {{"role", "tool"}, {"content", std::string(300, 'x') + "尾"}, {"tool_call_id", "c1"}},
        {{"role", "user"}, {"content", "[System] PROGRESS_STALLED: ..."}},
    });
    ordered_json recent = ordered_json::array();
    // Each content is longer than the 220 cut, so finding these messages unchanged shows that the
    // last eight are exempt from it. The differing ids would reveal a swapped or lost message.
    for (int i = 0; i < 8; ++i) recent.push_back({{"role", "tool"}, {"content", std::string(300, 'r')}, {"tool_call_id", std::to_string(i)}});

    EXPECT_EQ(_get_optimized_history(recent), recent);  // eight: unchanged

    ordered_json all = older;
    // Appended one at a time, because pushing the whole array would nest it as a single element.
    for (const auto& m : recent) all.push_back(m);
    const auto compacted = _get_optimized_history(all);
    // Twelve go in: two of the four older ones survive and the eight recent ones follow, which
    // makes ten. The assertion has to stop the test on a mismatch, since the lines below index
    // into the result.
    ASSERT_EQ(compacted.size(), 10u);
    EXPECT_EQ(compacted[0], (ordered_json{{"role", "assistant"}, {"content", ""}, {"tool_calls", {call}}}));
    EXPECT_EQ(compacted[1], (ordered_json{{"role", "tool"}, {"content", std::string(220, 'x')}, {"tool_call_id", "c1"}}));
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(compacted[2 + i], recent[i]);

    // With nine, only the oldest is compacted.
    ordered_json nine = ordered_json::array({older[0]});
    // The ninth message is assistant text without calls, so compacting it leaves nothing and
    // exactly the eight recent ones remain.
    for (const auto& m : recent) nine.push_back(m);
    EXPECT_EQ(_get_optimized_history(nine), recent);
}

TEST(SkillPrompt, ToolOfferFollowsTheSkillsList) {
    // An empty list stands for no restriction and gives the full offer, in this fixed order.
    const auto all = _filter_tools({});
    EXPECT_EQ(tool_names(all), (std::vector<std::string>{"list_dir", "read_file", "grep", "fetch_webpage", "search_web",
                                                         "file_create", "edit_file_by_lines", "bash", "python_repl",
                                                         "update_scratchpad"}));
    // The named tools come in the order the skill lists them, not in that of the full offer, where
    // read_file precedes bash. The scratchpad is added at the end without being asked for.
    EXPECT_EQ(tool_names(_filter_tools({"bash", "read_file"})), (std::vector<std::string>{"bash", "read_file", "update_scratchpad"}));
    EXPECT_EQ(tool_names(_filter_tools({"read_file", "teleport"})), (std::vector<std::string>{"read_file", "update_scratchpad"}));
    // When none of the names is known, the result is the full offer rather than the scratchpad
    // alone.
    EXPECT_EQ(_filter_tools({"teleport", "fly"}), all);
    const auto& pad = all.back()["function"];
    // The braces build a one-element array, not a plain string.
    EXPECT_EQ(pad["parameters"]["required"], (ordered_json{"content"}));
    EXPECT_EQ(pad["parameters"]["properties"]["content"]["description"], "The note to save. Be concise but complete.");
    EXPECT_TRUE(pad["description"].get<std::string>().ends_with("The scratchpad is never compressed and always visible in every turn."));
}

TEST(SkillPrompt, PlatformLineLeavesOutWhatIsUnknown) {
    EXPECT_EQ(platform_info_text("Linux", "6.1.0", "x86_64"), "Linux 6.1.0 x86_64");
    // An empty part takes its separator with it, so no double space is left.
    EXPECT_EQ(platform_info_text("Linux", "", "x86_64"), "Linux x86_64");
    EXPECT_FALSE(_platform_info().empty());
}

class SkillPromptFiles : public test::TempHome {};

TEST_F(SkillPromptFiles, RealFilesLineListsUpToForty) {
    const fs::path run = home() / "run";
    EXPECT_EQ(_get_real_file_tree_limited(run), "REAL_EXISTING_FILES: <unavailable>");
    // This also creates the run folder itself, which moves the answer from unavailable to an empty
    // list. The subfolder stays out of the list because only files count.
    fs::create_directories(run / "empty_dir");
    EXPECT_EQ(_get_real_file_tree_limited(run), "REAL_EXISTING_FILES: []");
    write_file(run / "b.txt", "");
    write_file(run / "a" / "z.md", "");
    // Paths are relative to the run folder and sorted: a/z.md comes first although b.txt was
    // written earlier.
    EXPECT_EQ(_get_real_file_tree_limited(run), "REAL_EXISTING_FILES: [a/z.md, b.txt]");

    const fs::path forty = home() / "forty";
    // Names run from f100 to f139. Equal length makes the sorted order match the numeric one.
    for (int i = 0; i < 40; ++i) write_file(forty / ("f" + std::to_string(100 + i)), "");
    std::string expected = "REAL_EXISTING_FILES: [";
    for (int i = 0; i < 40; ++i) expected += (i ? ", f" : "f") + std::to_string(100 + i);
    expected += "] ...";
    EXPECT_EQ(_get_real_file_tree_limited(forty), expected);  // exactly forty also gets " ..."
    // The forty-first file sorts first and pushes f139 out, so the list runs from f099 to f138.
    write_file(forty / "f099", "");
    EXPECT_TRUE(_get_real_file_tree_limited(forty).starts_with("REAL_EXISTING_FILES: [f099, f100, "));
    EXPECT_TRUE(_get_real_file_tree_limited(forty).ends_with("f138] ..."));
}

TEST_F(SkillPromptFiles, SkillTextAndScriptsComeFromTheFolder) {
    // Without a source folder the stored body is used and there are no scripts to list.
    Skill bare;
    bare.name = "bare";
    bare.content = "stored body";
    EXPECT_EQ(_get_skill_content(bare), "stored body");
    EXPECT_EQ(_list_existing_scripts(bare), "- <none>");

    const fs::path dir = home() / "skills" / "report-maker";
    write_file(dir / "SKILL.md", "---\nname: report_maker\n---\nfresh body");
    write_file(dir / "scripts" / "run.py", "print(1)");
    // The extension is matched without regard to case. Scripts are also found outside the scripts
    // folder, as a.ts shows, while notes.txt and the nested SKILL.md are left out.
    write_file(dir / "scripts" / "Build.SH", "echo");
    write_file(dir / "notes.txt", "");
    write_file(dir / "lib" / "SKILL.md", "");
    write_file(dir / "a.ts", "");
    // The copy still holds the stored body, so the next check shows that the file in the folder
    // wins over it, front matter included.
    Skill skill = bare;
    skill.source_dir = dir.string();
    EXPECT_EQ(_get_skill_content(skill), "---\nname: report_maker\n---\nfresh body");
    EXPECT_EQ(_list_existing_scripts(skill), "- a.ts\n- scripts/Build.SH\n- scripts/run.py");
    write_file(dir / "SKILL.md", "changed");  // read anew every turn
    EXPECT_EQ(_get_skill_content(skill), "changed");
}

TEST_F(SkillPromptFiles, MessagesCarryThePromptTheRequestAndTheHistory) {
    Skill skill;
    skill.name = "pdf_tools";
    skill.description = "Works with PDF files.";
    skill.content = "Use pdftk.";
    // The non-ASCII key and value must reach the prompt as they are, not as escapes, and in the
    // order given here.
    ReActState state("merge a.pdf and b.pdf", ordered_json{{"request", "merge"}, {"名字", "合并"}});
    // Turn 29 yields the warning about one remaining turn below, which relies on the state's
    // default limit being 30.
    state.turn_count = 29;
    state.messages.push_back({{"role", "assistant"}, {"content", "done?"}});
    const fs::path run = home() / "run";
    write_file(run / "a.pdf", "");

    const auto messages = _build_messages(skill, state, run);
    // The system prompt, the user's request and the one history message, in that order.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]["role"], "system");
    const std::string prompt = messages[0]["content"];
    EXPECT_TRUE(prompt.starts_with("You are an execution specialist for the `pdf_tools` skill.\n"));
    for (const std::string& part : std::vector<std::string>{"## Skill Context", "- Description: Works with PDF files.", "- Skill source folder: <none>",
                                   "- <none>", "Use pdftk.", "## Runtime Context", run.string(), "## Current Execution Progress",
                                   "REAL_EXISTING_FILES: [a.pdf]", "Only 1 turn(s) remaining", "## User Request\nmerge a.pdf and b.pdf",
                                   "## Parameters\n```json\n{\n  \"request\": \"merge\",\n  \"名字\": \"合并\"\n}\n```",
                                   "## Hard Constraints (must follow)", "8. Verify a file", "## Rules", "\"Final Answer:\"",
                                   "## Execution Style", "DO NOT retry the same failing approach more than 2 times!"}) {
        EXPECT_NE(prompt.find(part), std::string::npos) << part;
    }
    // A leftover placeholder would mean that the request was not filled into the template.
    EXPECT_EQ(prompt.find('{' + std::string("query}")), std::string::npos);
    EXPECT_EQ(messages[1], (ordered_json{{"role", "user"}, {"content", "merge a.pdf and b.pdf"}}));
    EXPECT_EQ(messages[2], state.messages[0]);

    // A state made without parameters must print an empty object, not null.
    ReActState no_params("q");
    EXPECT_NE(_build_messages(skill, no_params, run)[0]["content"].get<std::string>().find("```json\n{}\n```"), std::string::npos);
}

}  // namespace
}  // namespace tovalin::skill
