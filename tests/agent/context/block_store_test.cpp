// The block event log on real folders: folding long results, reading a damaged log, recovering an
// active block, numbering, sealing and compacting.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tovalin_r/core/context/block_store.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "utils/text.h"

namespace tovalin::agent {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Runs the block event log against a temporary home folder in which one session folder holds
// numbered blocks. Opening a BlockManager on that folder takes back a block left active;
// create_block starts a new one with a user event, and events and tool results are appended until
// the block is sealed. The Block in memory and its files can differ: get_block shows what was
// saved, while the reference from create_block shows counts not saved yet. Tests play a restart by
// destroying one manager and opening another on the same folder, and none uses a Block reference
// after its block was sealed.
class BlockStore : public test::TempHome {
protected:
    // Called more than once in several tests, so it has to give the same folder each time: files
    // are written through one call and the manager is opened through another.
    fs::path session_dir() { return ensure_session_dir(home() / "context", "s1"); }

    // The count is in copies of the unit, not in bytes: 4000 copies of a three-byte character give
    // 12000 bytes. The limit tests depend on that difference.
    static std::string repeat(std::string_view unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    }
    // Keeps the order of the log, so comparing the result with a list checks sequence as well as
    // content.
    static std::vector<std::string> types(const std::vector<Json>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e["type"]);
        return out;
    }
    // Appends an "assistant" event, a tool call and its result: one round.
    static void add_round(Block& block, const std::string& result) {
        // The assistant event opens the round. Round windows are counted by these events, so a
        // block without them has no rounds at all.
        block.append_event(make_event("assistant", {.text = "working"}));
        EventFields call{.tool_name = "execute_skill", .args_summary = R"({"skill_name": "pdf"})"};
        call.extra["tool_call_id"] = "c";
        block.append_event(make_event("tool_call", call));
        // persist_tool_result appends the result event itself, so nothing is appended here. A
        // round is three events whether the result stays inline or is folded, and the totals below
        // (7, 31) rest on that.
        block.persist_tool_result("c", "execute_skill", result, {.status = "effective"});
    }
};

TEST_F(BlockStore, MakeEventWritesOnlyTheKeysThatHoldSomething) {
    const auto bare = make_event("plan");
    // The three keys are event_id, type and ts; unset fields leave no empty or null entries
    // behind.
    EXPECT_EQ(bare.size(), 3u);
    EXPECT_TRUE(bare["ts"].is_number_float());
    const std::string id = bare["event_id"];
    EXPECT_EQ(id.size(), 5u);
    EXPECT_EQ(id[0], 'e');

    EventFields fields{.text = "t", .size = 3, .tags = {"x"}};
    fields.extra["tool_call_id"] = "c1";
    const auto full = make_event("tool_result_ref", fields);
    std::vector<std::string> keys;
    for (const auto& [k, v] : full.items()) keys.push_back(k);
    // The order matters too: fixed keys come first in record order and those from extra come last.
    // A JSON type that sorts its keys would put size and tags before text and fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "type", "ts", "text", "size", "tags", "tool_call_id"}));
}

TEST_F(BlockStore, ResultsOverTheCharacterOrLineLimitAreFolded) {
    struct Case {
        const char* name;
        std::string result;
        bool folded;
    };
    // Lines are counted as newlines plus one: 119 newlines and a last "x" make 120 lines. Adding
    // one more newline makes 121, although nothing follows it, and that is enough to fold a text
    // of only 240 characters.
    const std::string lines120 = repeat("x\n", 119) + "x";  // 120 lines
    const Case cases[] = {
        {"4000 characters", repeat("a", 4000), false},
        {"4001 characters", repeat("a", 4001), true},
        {"4000 CJK characters (12000 bytes)", repeat("汉", 4000), false},
        {"4001 CJK characters", repeat("汉", 4001), true},
        {"120 lines", lines120, false},
        {"121 lines", lines120 + "\n", true},
    };
    BlockManager manager("s1", session_dir());
    // All cases share one block, so its log grows with each case and back() picks the event just
    // written.
    Block& block = manager.create_block("hello");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto persisted = block.persist_tool_result("c1", "execute_skill", c.result);
        EXPECT_EQ(persisted.artifact_path.has_value(), c.folded);
        EXPECT_EQ(persisted.message["role"], "tool");
        EXPECT_EQ(persisted.message["tool_call_id"], "c1");
        // The content equals the result exactly when nothing was folded; a folded one carries the
        // reference, the preview and the path instead.
        EXPECT_EQ(persisted.message["content"] == c.result, !c.folded);
        EXPECT_EQ(block.load_events().back()["type"], c.folded ? "tool_result_ref" : "tool_result");
    }
}

TEST_F(BlockStore, AFoldedResultLeavesAnArtifactAPreviewAndThePath) {
    BlockManager manager("s1", session_dir());
    Block& block = manager.create_block("read the report");
    // Five long lines of three-byte characters: the preview is cut at 500 characters, never inside one.
    std::string result;
    // 200 lines of 150 characters plus a newline give 30200 characters, or 90200 bytes. Both the
    // character limit and the line limit are exceeded.
    for (int i = 0; i < 200; ++i) result += repeat("报", 150) + "\n";
    const auto persisted = block.persist_tool_result("c7", "execute_skill", result, {.status = "effective"});

    ASSERT_TRUE(persisted.artifact_path);
    const fs::path artifact = block.block_dir() / "artifacts" / "artifact_0001.md";
    EXPECT_EQ(*persisted.artifact_path, fs::absolute(artifact));
    const std::string stored = read_file(artifact);
    EXPECT_TRUE(stored.starts_with("# Artifact: execute_skill\n> created: "));
    // The size line counts characters, so it reads 30200 and not 90200, and the full text follows
    // after one blank line.
    EXPECT_NE(stored.find("\n> size: " + std::to_string(utils::cp_length(result)) + " chars\n\n" + result), std::string::npos);

    // Four lines joined by newlines have 603 characters, so the cut falls inside the fourth: three
    // lines with their newlines take 453, and 47 characters of the next remain.
    const std::string preview = utils::cp_cut(repeat("报", 150) + "\n" + repeat("报", 150) + "\n" + repeat("报", 150) + "\n" +
                                                  repeat("报", 150),
                                              500);
    EXPECT_EQ(utils::cp_length(preview), 500u);
    EXPECT_EQ(persisted.message["content"],
              "[artifact_ref: artifacts/artifact_0001.md]\n" + preview + "\n[" + std::to_string(utils::cp_length(result)) +
                  " chars, full content archived \xE2\x80\x94 use read_file(path=\"" + fs::absolute(artifact).string() +
                  "\") to retrieve full text]");

    const auto event = block.load_events().back();
    EXPECT_EQ(event["type"], "tool_result_ref");
    EXPECT_EQ(event["ref"], "artifacts/artifact_0001.md");
    // The event keeps a shorter preview than the message does: 200 characters against 500. Here
    // that is the first line, its newline and 49 characters of the second.
    EXPECT_EQ(utils::cp_length(event["preview"].get<std::string>()), 200u);
    EXPECT_TRUE(utils::is_valid_utf8(event["preview"].get<std::string>()));
    EXPECT_EQ(event["size"], utils::cp_length(result));
    EXPECT_EQ(event["status"], "effective");
    EXPECT_EQ(event["tool_call_id"], "c7");
    // The counts reach block_meta.json only with the next save.
    EXPECT_EQ(block.meta.artifact_count, 1);
    // get_block gives a block with the saved meta, which still says 0, while the live block
    // already counts 1.
    EXPECT_EQ(manager.get_block(block.block_id())->meta.artifact_count, 0);
}

TEST_F(BlockStore, ArtifactsLeftByAnEarlierProcessAreNeverOverwritten) {
    const fs::path dir = session_dir();
    fs::path first_artifact;
    {
        BlockManager manager("s1", dir);
        Block& block = manager.create_block("q");
        first_artifact = *block.persist_tool_result("c1", "t", repeat("a", 5000)).artifact_path;
    }  // the process ends before the meta was saved again: it still says artifact_count 0
    BlockManager recovered("s1", dir);
    ASSERT_NE(recovered.active_block(), nullptr);
    // Numbering from the saved count of 0 would give artifact_0001.md again and destroy the first
    // result. The next number therefore has to respect the files already in the folder.
    const auto second = recovered.active_block()->persist_tool_result("c2", "t", repeat("b", 5000));
    EXPECT_EQ(second.artifact_path->filename(), "artifact_0002.md");
    EXPECT_NE(read_file(first_artifact).find(repeat("a", 5000)), std::string::npos);
}

TEST_F(BlockStore, CountsReadFromAFileStayInRange) {
    // A stored count that is out of range falls back to 0: the largest 64-bit value would overflow
    // at the next increment, and a negative one makes no sense as a count. The tag 1 is dropped
    // because it is not a string, and the missing status reads as active.
    const auto meta = BlockMeta::from_json(Json::parse(
        R"({"artifact_count": 9223372036854775807, "event_count": -4, "folded_chunk_count": 2, "tags": ["a", 1]})"));
    EXPECT_EQ(meta.artifact_count, 0);
    EXPECT_EQ(meta.event_count, 0);
    EXPECT_EQ(meta.folded_chunk_count, 2);
    EXPECT_EQ(meta.tags, (std::vector<std::string>{"a"}));
    EXPECT_EQ(meta.status, "active");
    EXPECT_FALSE(meta.superseded_by);
}

TEST_F(BlockStore, AnArtifactThatCannotBeWrittenKeepsTheResultInline) {
    BlockManager manager("s1", session_dir());
    Block& block = manager.create_block("q");
    // A plain file under the folder's name makes creating the folder fail, which works the same
    // for any user, unlike permission bits.
    write_file(block.block_dir() / "artifacts", "a file where the folder should be");
    test::LogCapture log;
    // 4500 characters are over the limit of 4000, so folding is really tried and then given up.
    // The result must reach both the message and the log in full, since no artifact holds it.
    const std::string result = repeat("z", 4500);
    const auto persisted = block.persist_tool_result("c1", "t", result);
    EXPECT_FALSE(persisted.artifact_path);
    EXPECT_EQ(persisted.message["content"], result);
    EXPECT_EQ(block.load_events().back()["text"], result);
    EXPECT_TRUE(log.contains("Failed to write artifact", spdlog::level::warn));
}

TEST_F(BlockStore, ReadingStopsAtTheFirstCorruptLine) {
    {
        BlockManager manager("s1", session_dir());
        Block& block = manager.create_block("first");
        block.append_event(make_event("plan", {.text = "a; b"}));
        {
            // Written past append_event, as a process that died in the middle of a line would
            // leave it. The newline after the torn text puts the next event on its own line.
            std::ofstream out(block.events_path(), std::ios::app);
            out << "{\"event_id\": \"e9\", \"type\": \"tool_ca\n\n";  // a torn line, then a blank one
        }
        // This event is valid JSON on its own line and still must not come back: after the damage,
        // reading ends instead of skipping ahead. The expected types therefore stop at plan.
        block.append_event(make_event("tool_call", {.tool_name = "x"}));
    }
    // The next process reads the log back.
    test::LogCapture log;
    BlockManager manager("s1", session_dir());
    ASSERT_NE(manager.active_block(), nullptr);
    EXPECT_EQ(types(manager.active_block()->load_events()), (std::vector<std::string>{"user", "plan"}));
    EXPECT_TRUE(log.contains("Failed to load events", spdlog::level::warn));
}

TEST_F(BlockStore, AnActiveBlockIsTakenBackAndTheEventCounterRaised) {
    const fs::path blocks = session_dir() / "blocks";
    // Two sealed blocks come first, so recovery has to pass over them and settle on block_0003,
    // the last and active one.
    for (int n = 1; n <= 2; ++n) {
        const std::string id = block_id_for(n);
        write_file(blocks / id / "block_meta.json", R"({"block_id": ")" + id + R"(", "status": "sealed"})");
    }
    write_file(blocks / "block_0003" / "block_meta.json",
               R"({"block_id": "block_0003", "session_id": "s1", "status": "active", "event_count": 1})");
    write_file(blocks / "block_0003" / "events.jsonl",
               "{\"event_id\": \"e0041\", \"type\": \"user\", \"ts\": 1.0, \"text\": \"hi\"}\n"
               "{\"event_id\": \"e0042\", \"type\": \"plan\", \"ts\": 2.0}\n");

    BlockManager manager("s1", session_dir());
    ASSERT_NE(manager.active_block(), nullptr);
    EXPECT_EQ(manager.active_block()->block_id(), "block_0003");
    EXPECT_EQ(manager.active_block()->meta.event_count, 2);  // the log's own count, not the stale meta's
    // The highest id in the log is e0042, so the next event gets 43. make_event is a free function
    // and takes its number from outside the block; without raising that counter on recovery, new
    // events could repeat ids already in the log.
    EXPECT_EQ(make_event("user")["event_id"], "e0043");
}

TEST_F(BlockStore, ABrokenMetaOfTheLastBlockLeavesNoActiveBlock) {
    write_file(session_dir() / "blocks" / "block_0001" / "block_meta.json", "{not json");
    test::LogCapture log;
    BlockManager manager("s1", session_dir());
    EXPECT_EQ(manager.active_block(), nullptr);
    EXPECT_TRUE(log.contains("Failed to recover active block", spdlog::level::warn));
    // A block whose meta cannot be parsed is treated as absent by the lookup and the listing too,
    // and none of these calls throws.
    EXPECT_EQ(manager.get_block("block_0001"), std::nullopt);
    EXPECT_TRUE(manager.list_block_metas().empty());
}

TEST_F(BlockStore, NewBlocksFollowTheHighestNumberAndNeverReuseAFolder) {
    const fs::path blocks = session_dir() / "blocks";
    // Block 2 was removed by hand: counting folders would name block_0003 again.
    write_file(blocks / "block_0001" / "block_meta.json", R"({"block_id": "block_0001", "status": "sealed"})");
    write_file(blocks / "block_0003" / "block_meta.json", R"({"block_id": "block_0003", "status": "sealed"})");
    write_file(blocks / "block_0003" / "events.jsonl", "{\"event_id\": \"e1\", \"type\": \"user\", \"text\": \"old\"}\n");
    const std::string old_meta = read_file(blocks / "block_0003" / "block_meta.json");

    BlockManager manager("s1", session_dir());
    // The count is of existing blocks, here 2, while the highest number is 3. New names have to
    // come from the highest number: 3 + 1 gives block_0004.
    EXPECT_EQ(manager.block_count(), 2);
    Block& block = manager.create_block("new input");
    EXPECT_EQ(block.block_id(), "block_0004");
    // Both files of the old block must be byte for byte the same, because create_block writes a
    // meta and a user event of its own and would damage them if it reused the folder.
    EXPECT_EQ(read_file(blocks / "block_0003" / "block_meta.json"), old_meta);
    EXPECT_EQ(read_file(blocks / "block_0003" / "events.jsonl"), "{\"event_id\": \"e1\", \"type\": \"user\", \"text\": \"old\"}\n");

    const auto meta = manager.get_block("block_0004")->meta;
    EXPECT_EQ(meta.session_id, "s1");
    EXPECT_EQ(meta.status, "active");
    EXPECT_EQ(meta.event_count, 1);
    EXPECT_EQ(meta.user_input_text, "new input");
    EXPECT_EQ(meta.created_at.size(), 19u);  // 2026-03-17T14:05:09, local time without zone
    EXPECT_EQ(meta.created_at[10], 'T');
    // Four digits are a minimum width; larger numbers are written in full.
    EXPECT_EQ(block_id_for(12345), "block_12345");
    EXPECT_EQ(manager.get_block("../block_0001"), std::nullopt);
}

TEST_F(BlockStore, TheUserInputIsCutTo500CharactersInTheMetaButKeptWholeInTheLog) {
    BlockManager manager("s1", session_dir());
    const std::string text = repeat("字", 600);
    Block& block = manager.create_block(text);
    // The cut counts characters: 500 of the 600 are kept, which is 1500 of 1800 bytes, so no
    // character is split.
    EXPECT_EQ(manager.get_block(block.block_id())->meta.user_input_text, repeat("字", 500));
    EXPECT_EQ(block.load_events()[0]["text"], text);
}

TEST_F(BlockStore, SealingRecordsToolsAndReferencesAndHappensOnce) {
    BlockManager manager("s1", session_dir());
    Block& block = manager.create_block("q");
    add_round(block, "short");
    add_round(block, repeat("y", 5000));
    // Sealing clears the active block, so the second call finds none and returns nullopt rather
    // than sealing again.
    EXPECT_NE(manager.seal_active_block(), std::nullopt);
    EXPECT_EQ(manager.active_block(), nullptr);
    EXPECT_EQ(manager.seal_active_block(), std::nullopt);

    const auto meta = manager.get_block("block_0001")->meta;
    EXPECT_EQ(meta.status, "sealed");
    // One user event and two rounds of three events make 7, and sealing counts them all as kept.
    // Only the 5000-character result was folded, hence one artifact and one reference.
    EXPECT_EQ(meta.kept_event_count, 7);
    EXPECT_EQ(meta.event_count, 7);
    EXPECT_EQ(meta.artifact_count, 1);
    EXPECT_EQ(meta.result_refs, (std::vector<std::string>{"artifacts/artifact_0001.md"}));

    // The meta file is the documented record, in its order, indented by two spaces.
    const auto stored = utils::json_parse(read_file(manager.blocks_dir() / "block_0001" / "block_meta.json"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : stored->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"block_id", "session_id", "user_input_text", "created_at", "status",
                                              "turn_count", "event_count", "kept_event_count", "folded_chunk_count",
                                              "artifact_count", "tags", "result_refs", "superseded_by"}));
}

TEST_F(BlockStore, RecentSealedEventsComeFromEarlierBlocksOldestFirstWithLongResultsCut) {
    BlockManager manager("s1", session_dir());
    manager.create_block("first");
    EXPECT_TRUE(manager.load_recent_sealed_events().empty());  // only one block
    manager.active_block()->persist_tool_result("c1", "t", repeat("r", 130));
    manager.seal_active_block();
    manager.create_block("second");
    manager.seal_active_block();
    manager.create_block("third");

    const auto events = manager.load_recent_sealed_events();
    // The first block gives its user event and the tool result, the second its user event. The
    // third is active, so its own input is not among the past events.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["text"], "first");
    // The result of 130 characters is over 120, so it is cut to 120 plus an ellipsis and its old
    // length is noted. This happens on the loaded copy.
    EXPECT_EQ(events[1]["text"], repeat("r", 120) + "\xE2\x80\xA6");
    EXPECT_EQ(events[1]["_trimmed_from"], 130);
    EXPECT_EQ(events[2]["text"], "second");
    EXPECT_EQ(manager.load_recent_sealed_events(1).size(), 1u);
    EXPECT_TRUE(manager.load_recent_sealed_events(0).empty());
    // The stored log itself is untouched.
    EXPECT_EQ(manager.get_block("block_0001")->load_events()[1]["text"], repeat("r", 130));
}

// The run records an "assistant" event per model turn and one for its final answer: the next input's
// past events then carry the earlier answer, and the recent-rounds window works per turn.
TEST_F(BlockStore, AnswersRecordedAsAssistantEventsReachTheNextInputsPastEvents) {
    BlockManager manager("s1", session_dir());
    Block& first = manager.create_block("read report.pdf");
    add_round(first, "page text");
    first.append_event(make_event("assistant", {.text = "The report says hello."}));
    // The window starts at the last assistant event. That is the final answer, which counts as a
    // round of its own, so asking for one round leaves out the tool call and its result.
    EXPECT_EQ(types(first.load_recent_events(1)), (std::vector<std::string>{"assistant"}));
    EXPECT_EQ(first.load_recent_events(2).size(), 5u);  // no more rounds than asked for: the whole block
    manager.seal_active_block();
    manager.create_block("and the second page?");

    const auto past = manager.load_recent_sealed_events();
    EXPECT_EQ(types(past), (std::vector<std::string>{"user", "assistant", "tool_call", "tool_result", "assistant"}));
    EXPECT_EQ(past.back()["text"], "The report says hello.");
}

TEST_F(BlockStore, ABlockWithoutAssistantEventsHasNoRoundsToCompact) {
    BlockManager manager("s1", session_dir());
    Block& block = manager.create_block("q");
    for (int i = 0; i < 30; ++i) block.persist_tool_result("c", "t", repeat("v", 300));
    // With no assistant event to count back to, the whole block is returned: the user event and 30
    // results. For the same reason compaction has no old part and returns nullopt, although each
    // result has 300 characters.
    EXPECT_EQ(block.load_recent_events(8).size(), 31u);
    EXPECT_EQ(block.compact_old_events(), std::nullopt);
}

TEST_F(BlockStore, CompactionFoldsLongInlineResultsOfOldRoundsOnly) {
    BlockManager manager("s1", session_dir());
    Block& block = manager.create_block("q");
    // The lengths differ by round so that a mix-up would show: round 0 is too short to fold and
    // round 1 has 201 characters. With the user event at index 0, their results sit at indexes 3
    // and 6.
    for (int round = 0; round < 10; ++round) add_round(block, round == 0 ? "tiny" : repeat("w", 200 + round));
    const auto before = block.load_events();
    ASSERT_EQ(before.size(), 31u);
    // Ten rounds exist and eight are asked for, so the window is 8 * 3 = 24 events and leaves out
    // the user event. That leaves 31 - 24 = 7 old events for compaction.
    EXPECT_EQ(block.load_recent_events(8).size(), 24u);

    const auto stats = block.compact_old_events(8, 120);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->old_event_count, 7);  // the user event and rounds 1 and 2
    EXPECT_EQ(stats->tool_results_folded, 1);
    EXPECT_EQ(stats->kept_recent_rounds, 8);
    EXPECT_EQ(stats->kept_recent_events, 24);
    // Folding replaces an event in its place, so the total stays 31 and later indexes do not move.
    EXPECT_EQ(stats->new_total, 31);

    const auto after = block.load_events();
    ASSERT_EQ(after.size(), 31u);
    EXPECT_EQ(after[3], before[3]);  // "tiny" stays inline
    const Json& folded = after[6];
    const std::string id = before[6]["event_id"];
    EXPECT_EQ(folded["event_id"], id);
    EXPECT_EQ(folded["type"], "tool_result_ref");
    EXPECT_EQ(folded["ts"], before[6]["ts"]);
    // Artifacts made by compaction are named after the event id, not numbered like those of
    // persist_tool_result. The event also keeps its id, time, status and tool_call_id, so the call
    // still finds its result.
    EXPECT_EQ(folded["ref"], "artifacts/" + id + ".txt");
    EXPECT_EQ(folded["preview"], repeat("w", 120) + "\xE2\x80\xA6");
    EXPECT_EQ(folded["size"], 201);
    EXPECT_EQ(folded["status"], "effective");
    EXPECT_EQ(folded["tool_call_id"], "c");
    EXPECT_EQ(read_file(block.block_dir() / "artifacts" / (id + ".txt")),
              "# Artifact: execute_skill\n> event_id: " + id + "\n> size: 201 chars\n\n" + repeat("w", 201));
    for (std::size_t i = 7; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;

    const auto meta = manager.get_block(block.block_id())->meta;
    EXPECT_EQ(meta.kept_event_count, 24);
    EXPECT_EQ(meta.folded_chunk_count, 1);
    EXPECT_EQ(meta.event_count, 31);
    // Compacting again finds nothing left to fold in the old part.
    EXPECT_EQ(block.compact_old_events(8, 120)->tool_results_folded, 0);
}

TEST_F(BlockStore, CompactionWithoutAnArtifactFolderTrimsInPlace) {
    BlockManager manager("s1", session_dir());
    Block& block = manager.create_block("q");
    for (int round = 0; round < 3; ++round) add_round(block, repeat("k", 150));
    // The results of 150 characters stayed inline, so the name is still free for a plain file that
    // blocks the folder.
    write_file(block.block_dir() / "artifacts", "not a folder");
    test::LogCapture log;
    ASSERT_TRUE(block.compact_old_events(2, 120));
    const auto events = block.load_events();
    EXPECT_EQ(events[3]["type"], "tool_result");
    // Keeping two of three rounds makes index 3 the one old result. It stays a tool_result but is
    // cut from 150 to 120 characters, so the log no longer holds the rest; persist_tool_result, in
    // contrast, keeps the full text when its artifact fails.
    EXPECT_EQ(events[3]["text"], repeat("k", 120) + "\xE2\x80\xA6");
    EXPECT_EQ(events[3]["_trimmed_from"], 150);
    EXPECT_TRUE(log.contains("Failed to write artifact", spdlog::level::warn));
}

TEST_F(BlockStore, UnsafeSessionIdsNeverBecomeFolders) {
    for (const char* id : {"", "..", "../other", "a/b", "a b", "s1\n", "名字"}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(ensure_session_dir(home() / "context", id), std::invalid_argument);
    }
    // Joined to the context folder, "../other" would land here, so this shows that the check came
    // before any folder was made.
    EXPECT_FALSE(fs::exists(home() / "other"));
    EXPECT_NO_THROW(ensure_session_dir(home() / "context", "3f2b9c1e-8d7a-4c6b-9e5f-0a1b2c3d4e5f"));
    EXPECT_NO_THROW(ensure_session_dir(home() / "context", "ab12_x-Y"));
}

}  // namespace
}  // namespace tovalin::agent
