#pragma once
// The per-session block event log. Every user input opens a block folder
// (sessions/{session_id}/blocks/block_NNNN/) whose events.jsonl records what happened while the agent
// handled it, one JSON event per line; long tool results move into artifact files beside the log.
// The next input seals the block. A block keeps its events in memory once read or created, so prompts
// and compaction never read the log back. Given a DurableWriter, a block's writes are queued there in
// order and the caller's loop never waits on the disk; without one they are done at once. File errors
// are logged and never raised, except when a block folder cannot be created.
//
// Rounds: a round starts at an "assistant" event (the model's turn, its visible text) and holds the
// "tool_call" and "tool_result" events that follow, up to the next "assistant" event. The run records
// one such event for each model turn of the step loop that calls tools (with the turn's visible text,
// possibly empty) and one for the answer the user got (the final answer or the clarifying question);
// a turn of text alone is not recorded. So the recent-rounds window and compaction work per turn, and
// each earlier answer reaches later prompts once, through the sealed blocks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tovalin_r/core/context/durable_writer.h"

namespace tovalin::agent {

using Json = nlohmann::ordered_json;

// ---- events ---------------------------------------------------------------------------------------

// The optional keys of an event; empty texts, a zero size and empty tags are left out.
struct EventFields {
    std::string text{};
    std::string tool_name{};
    std::string args_summary{};
    std::string ref{};
    std::string preview{};
    std::string status{};
    std::int64_t size = 0;
    std::vector<std::string> tags{};
    Json extra = Json::object();  // merged last (the writers add `tool_call_id`)
};

// {event_id, type, ts, ...}: the id is "e" + the next value of the process-wide counter, at least four
// digits; `ts` is seconds since the Unix epoch.
Json make_event(std::string_view type, const EventFields& fields = {});

// The process-wide event counter (the number of the last id made).
std::int64_t event_counter();
// Raises the counter to `value` when that is larger.
void raise_event_counter(std::int64_t value);

// Creates (when missing) and answers {context_dir}/sessions/{session_id}; throws std::invalid_argument
// for an unsafe session id and std::filesystem::filesystem_error when the folder cannot be made.
std::filesystem::path ensure_session_dir(const std::filesystem::path& context_dir, std::string_view session_id);

// "block_0001"; numbers of five or more digits are written in full.
std::string block_id_for(std::int64_t number);
// The number of "block_<digits>", else nullopt.
std::optional<std::int64_t> block_number_of(std::string_view block_id);

// ---- blocks ---------------------------------------------------------------------------------------

struct BlockMeta {
    std::string block_id{};
    std::string session_id{};
    std::string user_input_text{};
    std::string created_at{};
    std::string status = "active";
    std::int64_t turn_count = 0;
    std::int64_t event_count = 0;
    std::int64_t kept_event_count = 0;
    std::int64_t folded_chunk_count = 0;
    std::int64_t artifact_count = 0;
    std::vector<std::string> tags{};
    std::vector<std::string> result_refs{};
    std::optional<std::string> superseded_by{};

    Json to_json() const;
    // Missing keys (and values of the wrong kind) take their defaults.
    static BlockMeta from_json(const Json& value);
};

struct FoldOptions {
    std::size_t fold_char_limit = 4000;
    std::size_t fold_line_limit = 120;
    std::size_t preview_max_chars = 500;
    std::size_t preview_max_lines = 5;
    std::string status{};
};

// A tool message ({role "tool", tool_call_id, content}) and, when the result was folded, the absolute
// path of its artifact file.
struct PersistedToolResult {
    Json message;
    std::optional<std::filesystem::path> artifact_path;
};

struct BlockCompactStats {
    std::int64_t old_event_count = 0;
    std::int64_t tool_results_folded = 0;
    std::vector<std::string> artifact_refs{};  // at most 10
    std::int64_t kept_recent_rounds = 0;
    std::int64_t kept_recent_events = 0;
    std::int64_t new_total = 0;
};

class Block {
public:
    // Touches no file. Without a writer every write is done (and forced to disk) before it returns.
    Block(std::filesystem::path block_dir, BlockMeta meta, std::shared_ptr<DurableWriter> writer = nullptr);

    BlockMeta meta;

    const std::filesystem::path& block_dir() const { return dir_; }
    const std::string& block_id() const { return meta.block_id; }
    std::filesystem::path events_path() const { return dir_ / "events.jsonl"; }
    std::filesystem::path meta_path() const { return dir_ / "block_meta.json"; }

    void append_event(const Json& event);

    // Short results become a "tool_result" event and stay inline; results over the character or line
    // limit are written to artifacts/artifact_NNNN.md and leave a "tool_result_ref" event and a
    // message with a preview and the artifact's path. The meta file is not rewritten here.
    PersistedToolResult persist_tool_result(std::string_view tool_call_id, std::string_view tool_name,
                                            std::string_view result, const FoldOptions& options = {});

    // All events in order; reading stops at the first line that is not a JSON object. The log is read
    // once; from then on the block answers from memory.
    std::vector<Json> load_events() const;
    // The events of the last k rounds (a round starts at an "assistant" event); all events when the
    // block has at most k rounds.
    std::vector<Json> load_recent_events(int k = 8) const;

    void save_meta();

    // Moves long inline results of the rounds before the last `keep_recent` into artifact files.
    // nullopt when there was nothing to do or the log could not be rewritten.
    std::optional<BlockCompactStats> compact_old_events(int keep_recent = 8, std::size_t slim_max_chars = 120);

    void seal();

private:
    friend class BlockManager;
    const std::vector<Json>& events() const;
    std::vector<Json> read_events_file() const;
    void save_file(const std::filesystem::path& path, std::string text, const char* failure);

    std::filesystem::path dir_;
    std::shared_ptr<DurableWriter> writer_;
    mutable std::optional<std::vector<Json>> events_;
};

class BlockManager {
public:
    // Opens {session_dir}/blocks (creating it) and takes back a block left active by an earlier process.
    // With a writer, the blocks' writes go through it (what it still holds is written before anything
    // is read here).
    BlockManager(std::string session_id, std::filesystem::path session_dir,
                 std::shared_ptr<DurableWriter> writer = nullptr);

    Block* active_block() { return active_ ? &*active_ : nullptr; }
    const Block* active_block() const { return active_ ? &*active_ : nullptr; }
    // The number of block folders.
    std::int64_t block_count() const;
    const std::filesystem::path& blocks_dir() const { return blocks_dir_; }

    // Opens the next block (the caller seals the previous one first). It is numbered after the highest
    // existing block folder and never reuses a folder that exists. The reference stays valid until the
    // next create_block or seal_active_block.
    Block& create_block(std::string_view user_input_text);

    // Seals the active block; nullopt without one or when it is already sealed.
    std::optional<Block> seal_active_block();

    std::optional<Block> get_block(std::string_view block_id) const;

    // Events of the most recent sealed blocks before the active one, oldest block first; inline results
    // longer than `slim_max_chars` are cut (marked with `_trimmed_from`).
    std::vector<Json> load_recent_sealed_events(int past_blocks_k = 2, std::size_t slim_max_chars = 120) const;

    std::vector<BlockMeta> list_block_metas() const;

private:
    // Block numbers of the existing block folders, ascending.
    std::vector<std::int64_t> block_numbers() const;

    // The sealed block of this number: from memory when this manager sealed it, else from its folder.
    std::optional<Block> sealed_block(std::int64_t number) const;

    std::string session_id_;
    std::filesystem::path blocks_dir_;
    std::shared_ptr<DurableWriter> writer_;
    std::optional<Block> active_;
    // The blocks this manager sealed most recently (their events already in memory), newest last.
    std::vector<std::pair<std::int64_t, Block>> recently_sealed_;
};

}  // namespace tovalin::agent
