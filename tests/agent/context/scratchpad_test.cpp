// The session scratchpad on real files: its header and sections, folded tool results, archived
// messages and the prompt reference that points to it.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/tovalin_r/core/context/scratchpad.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "utils/text.h"

namespace tovalin::agent {
namespace {

namespace fs = std::filesystem;
using tovalin::test::read_file;
using tovalin::test::write_file;

// The tests write through a Scratchpad into a dated folder and read the Markdown back as plain
// text. A pad takes text in two ways: as numbered sections appended to one file per session, or,
// for long tool results, as separate numbered artifact files of which the conversation keeps a
// short preview. Both counters are picked up from what is on disk when a pad is constructed, so
// tests that need existing content write it first. The prompt reference is then built from the
// size of that file and the number of artifacts.
class ScratchpadFile : public tovalin::test::TempHome {
protected:
    fs::path day() { return home() / "context" / "2026-03-17"; }
};

TEST_F(ScratchpadFile, ANewFileGetsItsHeaderAndSectionsAreNumbered) {
    Scratchpad pad("s1", day());
    EXPECT_EQ(pad.path(), day() / "scratchpad_s1.md");
    EXPECT_EQ(pad.artifacts_dir(), day() / "artifacts_s1");
    const std::string header = read_file(pad.path());
    EXPECT_TRUE(header.starts_with("# Session Scratchpad\n> session_id: s1\n> created: "));
    EXPECT_TRUE(header.ends_with("\n\n"));
    // The creation time differs on each run, so the length is compared with that of a sample
    // header: both times have the form "2026-03-17 14:05", 16 characters.
    EXPECT_EQ(header.size(), std::string("# Session Scratchpad\n> session_id: s1\n> created: 2026-03-17 14:05\n\n").size());
    // The header alone does not count as archived content; the first section does.
    EXPECT_FALSE(pad.has_archived_content());

    EXPECT_EQ(pad.write("user", "first"), "[详见 scratchpad#section-1]");
    EXPECT_EQ(pad.write("tool", "second"), "[详见 scratchpad#section-2]");
    // A section starts with an empty line and ends with a newline, so plain appending keeps the
    // sections apart.
    EXPECT_EQ(read_file(pad.path()), header + "\n## [section-1] user\nfirst\n\n## [section-2] tool\nsecond\n");
    EXPECT_TRUE(pad.has_archived_content());
}

TEST_F(ScratchpadFile, AnExistingFileContinuesItsNumberingAndKeepsItsContent) {
    const std::string existing = "# Session Scratchpad\n> session_id: s1\n> created: 2026-03-17 09:00\n\n"
                                 "\n## [section-1] a\nx\n\n## [section-2] b\ny\n\n## [section-3] c\nz\n";
    write_file(day() / "scratchpad_s1.md", existing);
    write_file(day() / "artifacts_s1" / "artifact_0001.md", "old");
    // The folder may hold other files; a name that does not look like an artifact must not raise
    // the count.
    write_file(day() / "artifacts_s1" / "notes.txt", "not counted");
    Scratchpad pad("s1", day());
    EXPECT_EQ(pad.section_count(), 3u);
    EXPECT_EQ(pad.artifact_count(), 1u);
    // Three headings were found in the file, so the next section is number 4 and the markers
    // already handed out stay unambiguous.
    EXPECT_EQ(pad.write("d", "w"), "[详见 scratchpad#section-4]");
    EXPECT_TRUE(read_file(pad.path()).starts_with(existing));
}

TEST_F(ScratchpadFile, AFailedWriteIsReportedInTheMarker) {
    fs::create_directories(day() / "scratchpad_s1.md");  // a folder where the file should be
    tovalin::test::LogCapture log;
    // Construction succeeds even though the file cannot be opened for writing. The failure comes
    // out at write(), as a marker in place of a section link and without an exception.
    Scratchpad pad("s1", day());
    EXPECT_EQ(pad.write("user", "text"), "[scratchpad write failed]");
    EXPECT_TRUE(log.contains("Failed to write to scratchpad", spdlog::level::warn));
}

TEST_F(ScratchpadFile, LongToolResultsGoToNumberedArtifacts) {
    Scratchpad pad("s1", day());
    const auto inline_result = pad.persist_tool_result("c1", "execute_skill", "short");
    EXPECT_EQ(inline_result.message["content"], "short");
    EXPECT_FALSE(inline_result.artifact_path);

    std::string result;
    // The text has 10 lines of 7 characters, 90 of 8 and 30 of 9, together 70 + 720 + 270 = 1060
    // characters, long enough to be folded.
    for (int i = 0; i < 130; ++i) result += "line " + std::to_string(i) + "\n";
    const auto folded = pad.persist_tool_result("c2", "execute_skill", result);
    const fs::path artifact = day() / "artifacts_s1" / "artifact_0001.md";
    ASSERT_TRUE(folded.artifact_path);
    EXPECT_EQ(*folded.artifact_path, fs::absolute(artifact));
    // The message keeps the first five lines, the full length and the absolute path, so the model
    // can decide whether to fetch the rest. The reference at the top is relative to the day's
    // folder.
    EXPECT_EQ(folded.message["content"],
              "[artifact_ref: artifacts_s1/artifact_0001.md]\nline 0\nline 1\nline 2\nline 3\nline 4\n[" +
                  std::to_string(result.size()) + " chars, full content archived \xE2\x80\x94 use read_file(path=\"" +
                  fs::absolute(artifact).string() + "\") to retrieve full text]");
    EXPECT_TRUE(read_file(artifact).starts_with("# Artifact: execute_skill\n> created: "));
    EXPECT_TRUE(read_file(artifact).ends_with(" chars\n\n" + result));

    // A name taken since the count was made is skipped, never overwritten.
    write_file(day() / "artifacts_s1" / "artifact_0002.md", "someone else's");
    // The pad has counted one artifact and would take 0002 next; that name exists, so it moves on
    // to 0003. Content this short is its own preview.
    const auto [ref, preview] = pad.save_artifact("t", "content");
    EXPECT_EQ(ref, "artifacts_s1/artifact_0003.md");
    EXPECT_EQ(preview, "content");
    EXPECT_EQ(read_file(day() / "artifacts_s1" / "artifact_0002.md"), "someone else's");
}

TEST_F(ScratchpadFile, ArchivedMessagesBecomeSectionsTitledByRole) {
    Scratchpad pad("s1", day());
    pad.archive_messages(Json::parse(R"([
        {"role": "system", "content": "never archived"},
        {"role": "user", "content": "请总结"},
        {"role": "assistant", "content": null, "tool_calls": [
            {"id": "c1", "function": {"name": "execute_skill", "arguments": "{\"skill_name\": \"pdf\"}"}},
            {"name": "search_skill", "arguments": {"query": "q"}},
            {}]},
        {"role": "tool", "tool_call_id": "c1",
         "content": "{\"ok\": true, \"skill_name\": \"pdf\", \"summary\": \"read 3 pages\", \"output\": \"text\", \"diagnostics\": {\"pages\": 3}}"},
        {"role": "tool", "tool_call_id": "c2",
         "content": "{\"results\": [{\"tool\": \"read_file\", \"args\": {\"path\": \"a.txt\"}, \"result\": \"A\"}, {\"tool\": \"bash\", \"args\": {\"command\": \"ls\"}, \"error\": \"denied\"}, {\"result\": 5}]}"},
        {"role": "assistant", "content": ""}
    ])"));
    // Six messages give four sections: the system message is left out, and so is the last
    // assistant message, which has neither text nor tool calls.
    EXPECT_EQ(pad.section_count(), 4u);
    const std::string text = read_file(pad.path());
    EXPECT_EQ(text.find("never archived"), std::string::npos);
    EXPECT_NE(text.find("\n## [section-1] user\n请总结\n"), std::string::npos);
    // Both shapes of a tool call are accepted, nested under "function" with its arguments as a
    // string, or flat with an object. A call without a name or arguments still leaves a line, as
    // ?().
    EXPECT_NE(text.find("\n## [section-2] assistant\n**tool_calls:**\n  - execute_skill({\"skill_name\": \"pdf\"})\n"
                        "  - search_skill({\"query\": \"q\"})\n  - ?()\n"),
              std::string::npos);
    // A single reply is unpacked from its JSON into name, outcome and summary, then the output,
    // then the diagnostics, so the archive can be read and searched as text.
    EXPECT_NE(text.find("\n## [section-3] tool\n**tool_call_id:** c1\n**pdf** OK: read 3 pages\n\ntext\n\n"
                        "diagnostics: {\"pages\": 3}\n"),
              std::string::npos);
    // In a batch the heading shows the path or the command of each call, and an error stands in
    // for the result. The last entry has no tool and a number as its result: it becomes "unknown"
    // and the 5 is printed as JSON.
    EXPECT_NE(text.find("\n## [section-4] tool\n**tool_call_id:** c2\n### read_file: a.txt\nA\n\n### bash: ls\n"
                        "**ERROR**: denied\n\n### unknown: \n5\n"),
              std::string::npos);
}

TEST(ScratchpadFormat, ToolResultsThatAreNotAgentRepliesStayAsTheyAre) {
    struct Case {
        const char* content;
        const char* expected;
    };
    // The first four texts come back unchanged, an empty result list included. The last two show
    // that one known key is enough for formatting: without "ok" the outcome is neither OK nor
    // FAIL, which leaves the blank after the name.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"[1, 2]", "[1, 2]"},
        {R"({"other": 1})", R"({"other": 1})"},
        {R"({"results": []})", R"({"results": []})"},
        {R"({"ok": false, "skill_name": "x"})", "**x** FAIL"},
        {R"({"output": "o"})", "**unknown** \n\no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(format_tool_result_for_scratchpad(c.content), c.expected);
    }
}

TEST_F(ScratchpadFile, TheReferenceNamesTheRealFileOnceItHoldsEnough) {
    // 3 sections but a file of 99 bytes: nothing worth pointing to yet.
    const std::string small = "# S\n\n## [a] 1\n\n## [b] 2\n\n## [c] 3\n";
    write_file(day() / "scratchpad_s1.md", small + std::string(99 - small.size(), 'x'));
    EXPECT_EQ(Scratchpad("s1", day()).build_reference(), "");
    // One more byte of padding and the same headings: the limit is 100 bytes, and a file of
    // exactly that size already gets its reference.
    write_file(day() / "scratchpad_s1.md", small + std::string(100 - small.size(), 'x'));
    const std::string path = fs::absolute(day() / "scratchpad_s1.md").string();
    EXPECT_EQ(Scratchpad("s1", day()).build_reference(),
              "## Scratchpad (archived context)\nPath: `" + path +
                  "`  (0KB)\nEarlier conversation was compacted; full original data archived here.\n"
                  "To access: `execute_skill(skill_name=\"filesystem\", request=\"read the file " + path + "\")`\n"
                  "To search: `execute_skill(skill_name=\"filesystem\", request=\"search the file " + path +
                  " for <keyword>\")`");

    Scratchpad fresh("s2", day());
    // The header comes to 67 bytes here, below the limit as well as without sections.
    EXPECT_EQ(fresh.build_reference(), "");  // a header only
    fresh.write("user", std::string(2500, 'u'));  // about 2.5 KiB with the header: whole KiB, rounded down
    fresh.save_artifact("t", "x");
    const std::string reference = fresh.build_reference();
    // 67 bytes of header, 21 for the section heading, 2500 of text and a final newline make 2589
    // bytes, and 2589 / 1024 rounds down to 2.
    EXPECT_NE(reference.find("(2KB)"), std::string::npos);
    EXPECT_NE(reference.find("\nArtifacts dir: `" + fs::absolute(day() / "artifacts_s2").string() + "`  (1 files)\n"),
              std::string::npos);
    // The reference has to work as it stands, with the real path and through execute_skill, so it
    // may hold no placeholder and none of these other tool names. The preview of a folded result
    // differs: it does name read_file.
    for (const char* absent : {"$SCRATCHPAD", "search_grep", "read_file("}) EXPECT_EQ(reference.find(absent), std::string::npos) << absent;
}

TEST_F(ScratchpadFile, UnsafeSessionIdsAreRefused) {
    EXPECT_THROW(Scratchpad("../s1", day()), std::invalid_argument);
    EXPECT_THROW(Scratchpad("a/b", day()), std::invalid_argument);
    // The id becomes part of file and folder names, so it is checked before anything is created;
    // even the day's folder must not exist afterwards.
    EXPECT_FALSE(fs::exists(day()));
}

}  // namespace
}  // namespace tovalin::agent
