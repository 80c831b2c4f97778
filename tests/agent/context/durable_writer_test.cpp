// The context stores' writer thread on real files: order, superseded replacements, failures, and a
// writer that stops with writes still queued.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/tovalin_r/core/context/block_store.h"
#include "core/tovalin_r/core/context/durable_writer.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::agent {
namespace {

namespace fs = std::filesystem;
using ::tovalin::test::read_file;
using ::tovalin::test::write_file;

class DurableWriterTest : public ::tovalin::test::TempHome {
protected:
    // Pairs the logger with the text that opens the warning if the queued write fails.
    WriteFailure failure(std::string what) { return {get_logger("test.durable_writer"), std::move(what)}; }
};

TEST_F(DurableWriterTest, WritesLandInTheOrderTheyWereQueued) {
    const fs::path log = home() / "events.jsonl";
    const fs::path meta = home() / "meta.json";
    DurableWriter writer;
    // The three kinds of order are mixed here: appends to one file, a replacement of that same
    // file between them, and two replacements in a row of another file.
    writer.replace(log, "head\n", failure("log"));
    writer.append(log, "a\n", failure("log"));
    writer.replace(meta, "1", failure("meta"));
    writer.replace(meta, "2", failure("meta"));  // supersedes "1" if it has not started yet
    writer.append(log, "b\n", failure("log"));
    writer.replace(log, "rewritten\n", failure("log"));  // must not drop the appends queued before it
    writer.append(log, "c\n", failure("log"));
    // Blocks until the queue is empty. Without it the reads below would race with the writer's
    // thread.
    writer.flush();
    EXPECT_EQ(writer.pending(), 0u);
    // The replacement discards "head", "a" and "b" on disk, and "c" lands after it. Run in another
    // order, "c" would be lost or an old line would remain.
    EXPECT_EQ(read_file(log), "rewritten\nc\n");
    EXPECT_EQ(read_file(meta), "2");
    // A replaced file ends up readable and writable by its owner and by nobody else.
    EXPECT_EQ(fs::status(meta).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DurableWriterTest, WhatWasQueuedIsOnDiskAfterTheWriterStops) {
    const fs::path log = home() / "events.jsonl";
    const fs::path artifact = home() / "artifacts" / "artifact_0001.md";
    fs::create_directories(artifact.parent_path());
    std::string expected;
    {
        DurableWriter writer;
        // The content is written here, on the calling thread, without a flush; the queued sync
        // below takes care of that part.
        ASSERT_TRUE(utils::write_private_new(artifact, "the whole result", nullptr, utils::Flush::none));
        writer.sync(artifact, failure("artifact"));
        // Appends and replacements alternate. Replacements of state.json may be skipped in favour
        // of later ones, but each of the 300 appended lines has to arrive, in order.
        for (int i = 0; i < 300; ++i) {
            const std::string line = "{\"n\": " + std::to_string(i) + "}\n";
            writer.append(log, line, failure("log"));
            writer.replace(home() / "state.json", std::to_string(i), failure("state"));
            expected += line;
        }
    }  // no flush: stopping drains the queue
    EXPECT_EQ(read_file(log), expected);
    // Whichever earlier values were skipped, the last one queued must be what remains.
    EXPECT_EQ(read_file(home() / "state.json"), "299");
    EXPECT_EQ(read_file(artifact), "the whole result");
    // A name already taken is refused as by the flushed form.
    EXPECT_FALSE(utils::write_private_new(artifact, "other", nullptr, utils::Flush::none));
    // errno is checked right after the refused call, before another library call can overwrite it.
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(DurableWriterTest, AFailedWriteIsLoggedWithItsNameAndTheNextOnesStillHappen) {
    // Since "blocked" is a regular file, nothing can be created beneath it, which makes the first
    // write fail even for a privileged user.
    write_file(home() / "blocked", "a file where a folder should be");
    ::tovalin::test::LogCapture log;
    DurableWriter writer;
    writer.replace(home() / "blocked" / "meta.json", "{}", failure("Failed to save block meta"));
    writer.sync(home() / "missing.md", failure("Failed to write artifact"));
    writer.append(home() / "ok.jsonl", "line\n", failure("Failed to append event"));
    // Failures are logged by the writer's thread, not returned by the queuing call, so the log is
    // complete once the queue has drained.
    writer.flush();
    EXPECT_TRUE(log.contains("Failed to save block meta: ", spdlog::level::warn));
    EXPECT_TRUE(log.contains("Failed to write artifact: ", spdlog::level::warn));
    EXPECT_EQ(log.count("Failed to append event"), 0u);
    EXPECT_EQ(read_file(home() / "ok.jsonl"), "line\n");
}

TEST_F(DurableWriterTest, OneWriterServesTheProcessWhileAnyoneHoldsIt) {
    auto first = DurableWriter::shared();
    auto second = DurableWriter::shared();
    // Compares pointers: both holders share one writer, which keeps the order of writes queued
    // through either of them.
    EXPECT_EQ(first, second);
    first->append(home() / "x", "y", failure("x"));
    first.reset();
    second.reset();  // the last holder: the thread drains and ends
    // No flush was called, so finding "y" shows that releasing the last holder waits for the
    // queue.
    EXPECT_EQ(read_file(home() / "x"), "y");
    auto fresh = DurableWriter::shared();  // a new one for the next holder
    fresh->append(home() / "x", "z", failure("x"));
    fresh->flush();
    // The new writer appends to the file the earlier one left behind.
    EXPECT_EQ(read_file(home() / "x"), "yz");
}

// A block log written through the writer answers from memory; once the writer is done, a reader of
// the folders (the next process) finds exactly what memory said, folded artifacts included.
TEST_F(DurableWriterTest, BlocksWrittenBehindTheLoopReadBackTheSameFromDisk) {
    const fs::path session = ensure_session_dir(home() / "context", "s1");
    auto writer = std::make_shared<DurableWriter>();
    std::vector<Json> first_events;
    std::vector<Json> second_events;
    Json first_meta;
    Json second_meta;
    {
        // The manager lives in its own scope, so its hold on the writer is gone before the reset
        // below; otherwise that reset would not be the last and would stop nothing.
        BlockManager manager("s1", session, writer);
        Block& first = manager.create_block("first input");
        // Round 3 stores 5000 characters, enough to go straight to an artifact. The other results
        // have 300, over the 120 passed to the compaction but short enough to stay inline at
        // first.
        for (int round = 0; round < 12; ++round) {
            first.append_event(make_event("assistant", {.text = "turn " + std::to_string(round)}));
            first.append_event(make_event("tool_call", {.tool_name = "execute_skill"}));
            first.persist_tool_result("c" + std::to_string(round), "execute_skill",
                                      std::string(round == 3 ? 5000 : 300, static_cast<char>('a' + round)));
        }
        ASSERT_TRUE(first.compact_old_events(8, 120));
        first.append_event(make_event("assistant", {.text = "answer"}));
        // With eight rounds kept, the first pass folds rounds 0 to 2, round 3 being an artifact
        // already. The added answer opens a thirteenth round, so this pass folds round 4, and the
        // total becomes five.
        ASSERT_TRUE(first.compact_old_events(8, 120));
        first_events = first.load_events();
        ASSERT_TRUE(manager.seal_active_block());
        // Taken after sealing, so that the snapshot has the sealed status the reader will find on
        // disk.
        first_meta = manager.get_block("block_0001")->meta.to_json();

        Block& second = manager.create_block("second input");
        second.append_event(make_event("plan", {.text = "a; b"}));
        second_events = second.load_events();
        second_meta = second.meta.to_json();
        // Answered while writes may still be queued, so the sealed block's events cannot depend on
        // the files being complete.
        EXPECT_EQ(manager.load_recent_sealed_events(1).size(), first_events.size());
    }
    writer.reset();  // stops after the last queued write

    // Built without a writer and after the first manager is gone, so what it knows comes from the
    // folders.
    BlockManager reader("s1", session);
    const auto sealed = reader.get_block("block_0001");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->meta.to_json(), first_meta);
    EXPECT_EQ(sealed->load_events(), first_events);
    EXPECT_EQ(sealed->meta.status, "sealed");
    EXPECT_EQ(sealed->meta.artifact_count, 5);  // one folded result, four long results of old rounds
    for (const auto& event : first_events) {
        if (event.value("type", "") == "tool_result_ref") {
            // A reference is stored relative to its block's folder, and the file it names must
            // exist for the event to be of use.
            EXPECT_TRUE(fs::exists(sealed->block_dir() / event["ref"].get<std::string>()));
        }
    }
    ASSERT_NE(reader.active_block(), nullptr);
    // The second block was not sealed, so a new manager takes it up again as the active one.
    EXPECT_EQ(reader.active_block()->block_id(), "block_0002");
    EXPECT_EQ(reader.active_block()->load_events(), second_events);
    EXPECT_EQ(reader.active_block()->meta.to_json(), second_meta);
}

}  // namespace
}  // namespace tovalin::agent
