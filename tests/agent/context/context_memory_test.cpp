// Long-term memory and daily notes over a real context folder, with a scripted model for the
// de-duplication and condensing questions; and the content parts of a user message with images.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "context_fixture.h"
#include "core/tovalin_r/core/context/context_memory.h"
#include "core/tovalin_r/core/context/media_content.h"
#include "utils/text.h"

namespace tovalin::agent {
namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using tovalin::test::read_file;
using tovalin::test::run_async;
using tovalin::test::write_file;

// Note ages and dated folder names are counted from this fixed day instead of the clock, so the
// results do not depend on when the tests run.
constexpr chr::year_month_day kToday{chr::year(2026), chr::month(3), chr::day(17)};

class MemoryTest : public test::ContextFixture {
protected:
    // Each call builds a new object over the same folder, so whatever one call should see must
    // already be in the files. Tests that write and then check through one object keep it in a
    // local instead.
    ContextMemory memory(MemorySettings settings = {}) { return ContextMemory(context_dir(), kToday, settings, model.completion()); }
};

TEST_F(MemoryTest, PromptSectionCutsTheMemoryAndListsRecentNotesTodayFirst) {
    // With no memory file and no notes the section is an empty string, not a set of bare headings.
    EXPECT_EQ(memory().get_context_section(), "");
    // The outer newlines are trimmed before the cut. If they counted, the 2000 characters kept
    // would begin with a newline and hold 1999 m's.
    write_file(context_dir() / "MEMORY.md", "\n" + std::string(2500, 'm') + "\n");
    write_file(context_dir() / "2026-03-16" / "daily_note.md", std::string(3000, 'n'));
    // The listing reaches back two days from today: the 15th is the last day shown and the 14th
    // falls outside.
    write_file(context_dir() / "2026-03-15" / "daily_note.md", "short");
    write_file(context_dir() / "2026-03-14" / "daily_note.md", "too old to show");
    write_file(context_dir() / "2026-03-17" / "daily_note.md", "");  // empty: not listed

    Scratchpad scratchpad("s1", context_dir() / "2026-03-17");
    scratchpad.write("archived", std::string(200, 'a'));
    const std::string section = memory().get_context_section(&scratchpad);
    // Sizes are whole kilobytes rounded down: 3000 bytes / 1024 gives 2KB, and the five bytes of
    // "short" give 0KB.
    const std::string expected_start =
        "## Long-term Memory\n" + std::string(2000, 'm') + "\n...[memory truncated]\n\n"
        "## Recent Daily Notes (use filesystem skill to read)\n"
        "- 2026-03-16: `" + (context_dir() / "2026-03-16" / "daily_note.md").string() + "` (2KB)\n"
        "- 2026-03-15: `" + (context_dir() / "2026-03-15" / "daily_note.md").string() + "` (0KB)\n\n"
        "## Scratchpad (archived context)";
    // Compares the start alone, so the entries under the scratchpad heading can change their
    // layout without breaking this test.
    EXPECT_EQ(section.substr(0, expected_start.size()), expected_start);
}

TEST_F(MemoryTest, AnUnreadableMemoryFailsTheSection) {
    fs::create_directories(context_dir() / "MEMORY.md");  // a folder where the file should be
    // A missing memory file gives an empty section, but one that exists and cannot be read is an
    // error for the caller.
    EXPECT_THROW(memory().get_context_section(), std::runtime_error);
}

TEST_F(MemoryTest, EntriesAreDeduplicatedVerbatimOrByTheModel) {
    // One object serves the whole test, and each accepted entry becomes part of the memory that
    // the next one is checked against.
    auto mem = memory();
    EXPECT_TRUE(run_async(mem.write_to_memory("User prefers tea.")));  // empty memory: no question
    EXPECT_TRUE(model.calls.empty());
    // Trimmed, the entry is a substring of "User prefers tea.", which settles it without asking
    // the model.
    EXPECT_FALSE(run_async(mem.write_to_memory("  prefers tea. ")));  // verbatim in the memory
    EXPECT_TRUE(model.calls.empty());

    struct Case {
        const char* answer;
        bool written;
    };
    // An answer that begins with "yes" in either case refuses the entry. Anything else, even an
    // unclear "maybe", lets it in, so doubt costs a duplicate and not a lost fact.
    for (const Case c : {Case{"yes, redundant", false}, Case{" No", true}, Case{"YES", false}, Case{"maybe", true}}) {
        SCOPED_TRACE(c.answer);
        model.replies = {c.answer};
        model.calls.clear();
        // The answer is part of the entry, which makes the four texts differ. A repeated text
        // would be caught by the verbatim check and the model would not be asked.
        EXPECT_EQ(run_async(mem.write_to_memory(std::string("Fact ") + c.answer)), c.written);
        // Stops the test here on a wrong count, since the next lines index the first call.
        ASSERT_EQ(model.calls.size(), 1u);
        EXPECT_EQ(model.calls[0].max_tokens, 8);
        EXPECT_NE(model.calls[0].messages[0]["content"].get<std::string>().find("## Existing Memory:\n"), std::string::npos);
    }
    model.error = std::make_exception_ptr(std::runtime_error("offline"));
    EXPECT_TRUE(run_async(mem.write_to_memory("Works late")));  // a failed question lets the entry in
    // An entry is appended as newline, text, newline, which leaves a blank line between
    // neighbours. The two entries answered with "yes" are absent.
    EXPECT_EQ(read_file(mem.memory_path()), "\nUser prefers tea.\n\nFact  No\n\nFact maybe\n\nWorks late\n");
    // This text is already in the memory word for word, so it would be refused if the flag were
    // left out.
    EXPECT_TRUE(run_async(mem.write_to_memory("prefers tea", false)));  // no de-duplication asked
}

TEST_F(MemoryTest, OversizedMemoryIsCondensedAndNotesAreAppended) {
    auto mem = memory({.max_memory_bytes = 10});
    // There is no memory file yet, so there is nothing to condense.
    EXPECT_FALSE(run_async(mem.compact_memory()));
    write_file(mem.memory_path(), "- a\n- a again\n- b\n");
    // The file holds 4 + 10 + 4 = 18 bytes against a limit of 10.
    EXPECT_TRUE(mem.needs_compaction());
    model.replies = {"  - a\n- b  "};
    EXPECT_TRUE(run_async(mem.compact_memory()));
    // The model's answer replaces the whole file after trimming; at 7 bytes it is under the limit
    // again.
    EXPECT_EQ(read_file(mem.memory_path()), "- a\n- b");
    model.replies = {"   "};
    EXPECT_FALSE(run_async(mem.compact_memory()));  // an empty answer keeps the file
    EXPECT_EQ(read_file(mem.memory_path()), "- a\n- b");

    mem.flush_session("s1", "Goal | Actions: 1/1 succeeded");
    const std::string note = read_file(context_dir() / "2026-03-17" / "daily_note.md");
    // rfind with position 0 tests for a prefix. The note opens with a newline, so it stays apart
    // from text already in the file, and the part in parentheses is left unchecked.
    EXPECT_EQ(note.rfind("\n### Session s1 (", 0), 0u);
    EXPECT_NE(note.find(")\nGoal | Actions: 1/1 succeeded\n"), std::string::npos);
}

TEST_F(MemoryTest, CleanupRemovesOnlyOldDateFoldersAndFollowsNoLink) {
    // Thirty days before 17 March 2026 is 15 February. A folder goes when its date is earlier than
    // that, so the 14th is removed and the 15th stays.
    auto mem = memory({.daily_notes_age_days = 30});
    const fs::path outside = home() / "outside";
    write_file(outside / "keep.txt", "precious");
    for (const char* name : {"2026-02-14", "2025-12-31"}) write_file(context_dir() / name / "daily_note.md", "old");
    write_file(context_dir() / "2026-02-15" / "daily_note.md", "at the cutoff");
    write_file(context_dir() / "sessions" / "s1" / "runtime_state.json", "{}");
    write_file(context_dir() / "2026-13-40" / "x", "not a date");
    write_file(context_dir() / "2020-01-01-backup" / "x", "not strictly a date");
    write_file(context_dir() / "2020-01-02", "a file, not a folder");
    // The link has the name of an old date folder. Deleting through it would destroy keep.txt
    // outside the context folder.
    fs::create_directory_symlink(outside, context_dir() / "2020-01-03");

    // The count covers removed folders; the entries passed over do not add to it.
    EXPECT_EQ(mem.cleanup_old_daily_notes(), 2);
    EXPECT_FALSE(fs::exists(context_dir() / "2026-02-14"));
    EXPECT_FALSE(fs::exists(context_dir() / "2025-12-31"));
    for (const char* kept : {"2026-02-15", "sessions", "2026-13-40", "2020-01-01-backup", "2020-01-02"}) {
        EXPECT_TRUE(fs::exists(context_dir() / kept)) << kept;
    }
    // Asks about the link itself, as fs::exists would look at its target. The link must be left in
    // place too.
    EXPECT_TRUE(fs::is_symlink(context_dir() / "2020-01-03"));
    EXPECT_EQ(read_file(outside / "keep.txt"), "precious");
    // A context folder that does not exist counts as nothing to clean, not as an error.
    EXPECT_EQ(ContextMemory(home() / "missing", kToday).cleanup_old_daily_notes(), 0);
}

TEST_F(MemoryTest, TheManagerShowsTheMemorySectionOnlyWhenSwitchedOn) {
    write_file(context_dir() / "MEMORY.md", "User is called Ada.");
    // The memory file is there, so its absence from the prompt comes from the setting, which is
    // off by default.
    EXPECT_EQ(run_async(make()->assemble_system_prompt({})).find("## Long-term Memory"), std::string::npos);
    const std::string prompt = run_async(make({.memory_enabled = true})->assemble_system_prompt({}));
    EXPECT_NE(prompt.find("## Long-term Memory\nUser is called Ada."), std::string::npos);
}

class MediaContent : public tovalin::test::TempHome {};

TEST_F(MediaContent, ImagesBecomeDataPartsBeforeTheText) {
    // The length is given because the data ends in two NUL bytes, and a string built from the bare
    // literal would stop at the first.
    const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
    write_file(home() / "a.png", png);
    write_file(home() / "notes.txt", "not an image");
    write_file(home() / "photo.JPG", "jpg");
    // Of five paths two become images. The text file, the missing file and the folder are skipped
    // without an error.
    const Json parts = run_async(format_user_content("hi", std::vector<fs::path>{home() / "a.png", home() / "notes.txt",
                                                                                  home() / "missing.jpg", home(),
                                                                                  home() / "photo.JPG"}));
    ASSERT_TRUE(parts.is_array());
    ASSERT_EQ(parts.size(), 3u);
    // Comparing the dumped text also fixes the order of the keys, which comparing parsed values
    // might not.
    EXPECT_EQ(utils::json_dumps(parts[0]),
              R"({"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0KGgoAAA=="}})");
    // The type comes from the extension, matched without regard to case; the three bytes "jpg" are
    // no real JPEG. Three bytes encode to four characters with no padding.
    EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/jpeg;base64,anBn");
    EXPECT_EQ(utils::json_dumps(parts[2]), R"({"type": "text", "text": "hi"})");

    // When no image is left the content is a plain string, not a list with a single text part.
    EXPECT_EQ(run_async(format_user_content("hi", std::vector<fs::path>{home() / "notes.txt"})), Json("hi"));
    EXPECT_EQ(run_async(format_user_content("hi", std::nullopt)), Json("hi"));
    EXPECT_EQ(run_async(format_user_content("hi", std::vector<fs::path>{})), Json("hi"));
}

TEST(MediaTypes, AgreeWithTheSystemTable) {
    std::ifstream table("/etc/mime.types");
    if (!table) GTEST_SKIP() << "no /etc/mime.types";
    // An extension listed twice takes the later type, as Python's mimetypes reads the table.
    std::map<std::string, std::string> expected;
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string type, ext;
        // The first word is the type and the rest are its extensions; a type without extensions
        // adds nothing to the map.
        words >> type;
        while (words >> ext) expected[ext] = type;
    }
    int checked = 0;
    for (const auto& [ext, type] : expected) {
        if (type.rfind("image/", 0) != 0) continue;
        EXPECT_EQ(guess_mime_type("x." + ext), type) << ext;
        ++checked;
    }
    // Guards against a table with few or no image types, where the loop would pass while checking
    // next to nothing.
    EXPECT_GT(checked, 20);
    EXPECT_EQ(guess_mime_type("a.PNG"), "image/png");
    EXPECT_EQ(guess_mime_type("noext"), std::nullopt);
    EXPECT_EQ(base64_encode("Ma"), "TWE=");
    EXPECT_EQ(base64_encode(""), "");
}

}  // namespace
}  // namespace tovalin::agent
