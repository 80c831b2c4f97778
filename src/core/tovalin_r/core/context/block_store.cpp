/*
 * Stores a session's conversation as numbered block folders, each with an event log, a
 * block_meta.json and artifact files for tool results too long to keep inline. BlockManager finds,
 * creates and seals blocks, while a Block appends events, folds old ones and keeps its log in
 * memory once it has been read. With a DurableWriter, log and meta writes are queued, so memory
 * runs ahead of the disk and code that reads other blocks' files flushes first. An artifact is
 * written before the event that refers to it. Event ids come from one counter shared by the whole
 * process, which is raised when an active block is recovered.
 */
#include "core/tovalin_r/core/context/block_store.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>

#include "core/tovalin_r/core/context/context_files.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::agent {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> block_log() {
    static const auto logger = get_logger("core.tovalin_r.core.context.block_manager");
    return logger;
}

// Counted up before use, so the first id of a fresh process is "e0001". Blocks of different
// sessions draw from the same sequence, so ids within one log may have gaps.
std::atomic<std::int64_t> g_event_counter{0};

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"

// The width is a minimum: 42 at width 4 gives "0042", while 12345 stays "12345" and is not cut.
// Code that orders ids must therefore compare numbers, not text.
std::string padded(std::int64_t number, int width) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*lld", width, static_cast<long long>(number));
    return buffer;
}

// Reads a field without throwing: a non-object, a missing key and null all give "", and a value
// that is not a string comes back as its JSON text, so 7 reads as "7".
std::string event_text(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : utils::json_dumps(*it);
}

// Counters read from a file stay in a range where counting on cannot overflow.
constexpr std::int64_t kMaxStoredCount = 1'000'000'000'000;

// Anything but an integer from 0 to kMaxStoredCount gives the fallback. An unsigned number too
// large for int64 turns negative in the conversion and is caught by the same range test.
std::int64_t int_value(const Json& object, const char* key, std::int64_t fallback) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return fallback;
    const auto value = it->get<std::int64_t>();
    return value >= 0 && value <= kMaxStoredCount ? value : fallback;
}

// Items that are not strings are dropped and the rest keep their order; a missing key or a value
// that is not an array gives an empty list.
std::vector<std::string> text_list(const Json& object, const char* key) {
    std::vector<std::string> out;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return out;
    for (const auto& item : *it) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

// Empty text is refused because the callers pass the digits to std::stoll, which throws when there
// is nothing to convert.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of an event id such as "e0042"; nullopt when it is not one.
std::optional<std::int64_t> event_number(std::string_view event_id) {
    if (event_id.empty() || event_id.front() != 'e') return std::nullopt;
    const auto digits = event_id.substr(1);
    // Eighteen digits fit an int64 (at most 999999999999999999), so std::stoll cannot throw
    // out_of_range.
    if (!all_digits(digits) || digits.size() > 18) return std::nullopt;
    return std::stoll(std::string(digits));
}

// A round begins at an "assistant" event and runs up to the next one. For user, assistant,
// tool_result, assistant the result is {1, 3}; events ahead of the first start, such as the user's
// input, belong to no round.
std::vector<std::size_t> round_starts(const std::vector<Json>& events) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (event_text(events[i], "type") == "assistant") starts.push_back(i);
    }
    return starts;
}

// Loads only the meta; the event log is read when events() is first called. A missing meta file
// gives nullopt without a log line even when warn is set, while an unreadable or malformed one is
// logged if warn asks for it.
std::optional<Block> read_block(const fs::path& dir, bool warn, const std::shared_ptr<DurableWriter>& writer) {
    const auto meta_path = dir / "block_meta.json";
    std::error_code ec;
    if (!fs::exists(meta_path, ec)) return std::nullopt;
    std::string error;
    const auto text = read_file_text(meta_path, &error);
    std::optional<Json> parsed;
    if (text) {
        parsed = utils::json_parse(*text);
        if (!parsed || !parsed->is_object()) error = meta_path.string() + " is not a JSON object";
    }
    if (!text || !parsed || !parsed->is_object()) {
        if (warn) SPDLOG_LOGGER_WARN(block_log(), "Failed to load block: {}", error);
        return std::nullopt;
    }
    return Block(dir, BlockMeta::from_json(*parsed), writer);
}

}  // namespace

// ---- events ---------------------------------------------------------------------------------------

Json make_event(std::string_view type, const EventFields& f) {
    Json event = Json::object();
    // The increment is atomic, so two threads making events at once still get different ids.
    event["event_id"] = "e" + padded(++g_event_counter, 4);
    event["type"] = std::string(type);
    event["ts"] = epoch_seconds();
    // Empty fields are left out of the event; event_text reads a missing key as "", so readers see
    // no difference.
    if (!f.text.empty()) event["text"] = f.text;
    if (!f.tool_name.empty()) event["tool_name"] = f.tool_name;
    if (!f.args_summary.empty()) event["args_summary"] = f.args_summary;
    if (!f.ref.empty()) event["ref"] = f.ref;
    if (!f.preview.empty()) event["preview"] = f.preview;
    if (!f.status.empty()) event["status"] = f.status;
    if (f.size != 0) event["size"] = f.size;
    if (!f.tags.empty()) event["tags"] = f.tags;
    // Extra keys are written last, so one that matches a key set above replaces its value.
    if (f.extra.is_object()) {
        for (const auto& [key, value] : f.extra.items()) event[key] = value;
    }
    return event;
}

std::int64_t event_counter() { return g_event_counter.load(); }

void raise_event_counter(std::int64_t value) {
    auto current = g_event_counter.load();
    // A failed exchange reloads current, so the loop ends when this value is stored or when
    // another thread has already moved the counter as far or further. The counter is never
    // lowered, which would hand out used ids again.
    while (value > current && !g_event_counter.compare_exchange_weak(current, value)) {
    }
}

fs::path ensure_session_dir(const fs::path& context_dir, std::string_view session_id) {
    // The id becomes a folder name, so it has to be checked before the path is built from it.
    require_safe_session_id(session_id);
    const fs::path dir = context_dir / "sessions" / std::string(session_id);
    // Creates missing parents as well and accepts a folder that already exists; a real failure
    // throws filesystem_error.
    fs::create_directories(dir);
    return dir;
}

std::string block_id_for(std::int64_t number) { return "block_" + padded(number, 4); }

// Reverses block_id_for but does not insist on the padding: "block_0007" and "block_7" both give
// 7. Other names give nullopt, which keeps foreign folders out of the numbering.
std::optional<std::int64_t> block_number_of(std::string_view block_id) {
    constexpr std::string_view prefix = "block_";
    if (!block_id.starts_with(prefix)) return std::nullopt;
    const auto digits = block_id.substr(prefix.size());
    if (!all_digits(digits) || digits.size() > 18) return std::nullopt;
    return std::stoll(std::string(digits));
}

// ---- BlockMeta ------------------------------------------------------------------------------------

Json BlockMeta::to_json() const {
    Json j = Json::object();
    j["block_id"] = block_id;
    j["session_id"] = session_id;
    j["user_input_text"] = user_input_text;
    j["created_at"] = created_at;
    j["status"] = status;
    j["turn_count"] = turn_count;
    j["event_count"] = event_count;
    j["kept_event_count"] = kept_event_count;
    j["folded_chunk_count"] = folded_chunk_count;
    j["artifact_count"] = artifact_count;
    j["tags"] = tags;
    j["result_refs"] = result_refs;
    // Stored as null when no other block supersedes this one; from_json takes only a string, so
    // null reads back as unset.
    j["superseded_by"] = superseded_by ? Json(*superseded_by) : Json(nullptr);
    return j;
}

// Each field falls back on its own, so one damaged value does not cost the others. A missing
// status reads as "active", which makes the block eligible for recovery when it is the newest one.
BlockMeta BlockMeta::from_json(const Json& value) {
    BlockMeta meta;
    if (!value.is_object()) return meta;
    const auto text_or = [&](const char* key, std::string fallback) {
        const auto it = value.find(key);
        return it != value.end() && it->is_string() ? it->get<std::string>() : fallback;
    };
    meta.block_id = text_or("block_id", "");
    meta.session_id = text_or("session_id", "");
    meta.user_input_text = text_or("user_input_text", "");
    meta.created_at = text_or("created_at", "");
    meta.status = text_or("status", "active");
    meta.turn_count = int_value(value, "turn_count", 0);
    meta.event_count = int_value(value, "event_count", 0);
    meta.kept_event_count = int_value(value, "kept_event_count", 0);
    meta.folded_chunk_count = int_value(value, "folded_chunk_count", 0);
    meta.artifact_count = int_value(value, "artifact_count", 0);
    meta.tags = text_list(value, "tags");
    meta.result_refs = text_list(value, "result_refs");
    if (const auto it = value.find("superseded_by"); it != value.end() && it->is_string()) {
        meta.superseded_by = it->get<std::string>();
    }
    return meta;
}

// ---- Block ----------------------------------------------------------------------------------------

Block::Block(fs::path block_dir, BlockMeta block_meta, std::shared_ptr<DurableWriter> writer)
    : meta(std::move(block_meta)), dir_(std::move(block_dir)), writer_(std::move(writer)) {}

// A failure ends in the log and is not returned, so callers go on either way. With a writer the
// write has merely been queued when this returns.
void Block::save_file(const fs::path& path, std::string text, const char* failure) {
    if (writer_) {
        writer_->replace(path, std::move(text), {block_log(), failure});
        return;
    }
    std::string error;
    if (!utils::write_private_atomic(path, text, &error)) SPDLOG_LOGGER_WARN(block_log(), "{}: {}", failure, error);
}

namespace {

// A new artifact file. With a writer the file is forced to disk on its thread, ahead of the log line
// that will name it.
bool write_artifact(const std::shared_ptr<DurableWriter>& writer, const fs::path& path, std::string_view body,
                    std::string* error) {
    if (!writer) return utils::write_private_new(path, body, error);
    // The file is created right here, so the caller learns at once whether the name is taken; only
    // the forcing to disk is left to the writer.
    if (!utils::write_private_new(path, body, error, utils::Flush::none)) return false;
    writer->sync(path, {block_log(), "Failed to write artifact"});
    return true;
}

}  // namespace

// Without a writer, a failed append leaves the memory copy and the count as they were, matching
// the file. With one, both move on at once while the line is still queued.
void Block::append_event(const Json& event) {
    std::string line = utils::json_dumps(event) + "\n";
    if (writer_) {
        // Loading after the line is queued could find it already in the file, and the push below
        // would then add it a second time.
        events();  // the log as it stands joins memory before this line does
        writer_->append(events_path(), std::move(line), {block_log(), "Failed to append event"});
    } else {
        std::string error;
        if (!append_file(events_path(), line, &error)) {
            SPDLOG_LOGGER_WARN(block_log(), "Failed to append event: {}", error);
            return;
        }
    }
    // Without a writer the log may not have been read yet. The new line is already in the file
    // then, and the first events() call picks it up.
    if (events_) events_->push_back(event);
    // Only the count in memory changes here; block_meta.json follows at the next save_meta, which
    // is why recovery counts the log again.
    ++meta.event_count;
}

// Records one tool result in the log and builds the "tool" message that answers the call. A short
// result goes into both in full; a long one goes to an artifact file, with a preview and a
// reference in its place. The returned path is set only in the second case.
PersistedToolResult Block::persist_tool_result(std::string_view tool_call_id, std::string_view tool_name,
                                               std::string_view result, const FoldOptions& options) {
    Json message = Json::object();
    message["role"] = "tool";
    message["tool_call_id"] = std::string(tool_call_id);

    const auto size = utils::cp_length(result);
    // Either limit alone is enough to fold, and a result exactly at a limit stays inline. With a
    // limit of 4000 characters, 4000 is kept and 4001 is archived.
    const bool fold = size > options.fold_char_limit || line_count(result) > options.fold_line_limit;

    // Serves both the short result and the long one whose artifact could not be written, so a disk
    // error does not hide the result from the conversation.
    const auto keep_inline = [&] {
        EventFields fields{.text = std::string(result), .tool_name = std::string(tool_name), .status = options.status};
        fields.extra["tool_call_id"] = std::string(tool_call_id);
        append_event(make_event("tool_result", fields));
        message["content"] = std::string(result);
        return PersistedToolResult{message, std::nullopt};
    };
    if (!fold) return keep_inline();

    const fs::path artifacts = dir_ / "artifacts";
    std::error_code ec;
    // The error code is ignored because a missing folder shows up as a failed write below, which
    // is handled there.
    fs::create_directories(artifacts, ec);
    const std::string body = "# Artifact: " + std::string(tool_name) + "\n> created: " +
                             local_time_text("%Y-%m-%d %H:%M:%S") + "\n> size: " + std::to_string(size) +
                             " chars\n\n" + std::string(result);
    // The count reaches block_meta.json only at the next save, so after a crash it may lag behind the
    // files; an existing artifact is never overwritten, the next free number is taken instead.
    std::string name;
    std::string error;
    bool written = false;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        // The count also moves past names already taken. If the stored count is 2 but
        // artifact_0003.md exists, the first try collides, artifact_0004.md is written and the
        // count ends at 4.
        ++meta.artifact_count;
        name = "artifact_" + padded(meta.artifact_count, 4) + ".md";
        if (write_artifact(writer_, artifacts / name, body, &error)) {
            written = true;
            break;
        }
        // Only a taken name is worth another try; a full disk or a missing folder would fail the
        // same way under the next number. This relies on errno still holding the result of the
        // write.
        if (errno != EEXIST) break;
    }
    if (!written) {
        SPDLOG_LOGGER_WARN(block_log(), "Failed to write artifact: {}", error);
        return keep_inline();
    }

    const std::string ref = "artifacts/" + name;
    // Lines are limited first and characters second, so a single very long line is still cut.
    const std::string preview = utils::cp_cut(first_lines(result, options.preview_max_lines), options.preview_max_chars);
    // The log keeps at most 200 characters of the preview, while the message below carries the
    // whole of it.
    EventFields fields{.tool_name = std::string(tool_name),
                       .ref = ref,
                       .preview = utils::cp_cut(preview, 200),
                       .status = options.status,
                       .size = static_cast<std::int64_t>(size)};
    fields.extra["tool_call_id"] = std::string(tool_call_id);
    append_event(make_event("tool_result_ref", fields));

    // The event stores a path relative to the block folder; the message and the return value carry
    // the absolute one, which can be opened from any working directory.
    const fs::path absolute = fs::absolute(artifacts / name, ec);
    message["content"] = "[artifact_ref: " + ref + "]\n" + preview + "\n[" + std::to_string(size) +
                         " chars, full content archived \xE2\x80\x94 use read_file(path=\"" + absolute.string() +
                         "\") to retrieve full text]";
    return PersistedToolResult{message, absolute};
}

std::vector<Json> Block::load_events() const { return events(); }

// Reads the file on the first call and answers from memory afterwards. Don't hold on to single
// elements across append_event or compact_old_events, which may move or replace them.
const std::vector<Json>& Block::events() const {
    if (!events_) events_ = read_events_file();
    return *events_;
}

std::vector<Json> Block::read_events_file() const {
    std::vector<Json> events;
    std::error_code ec;
    if (!fs::exists(events_path(), ec)) return events;
    std::string error;
    const auto text = read_file_text(events_path(), &error);
    if (!text) {
        SPDLOG_LOGGER_WARN(block_log(), "Failed to load events: {}", error);
        return events;
    }
    std::size_t start = 0;
    std::size_t line_number = 0;
    while (start < text->size()) {
        auto end = text->find('\n', start);
        // A last line without its newline is still parsed. If it was torn while being written it
        // fails to parse, and the events before it are kept.
        if (end == std::string::npos) end = text->size();
        const std::string_view line = utils::trim(std::string_view(*text).substr(start, end - start));
        start = end + 1;
        ++line_number;
        // Blank lines are skipped after being counted, so the line number in the warning matches
        // the file.
        if (line.empty()) continue;
        auto event = utils::json_parse(line);
        if (!event || !event->is_object()) {
            SPDLOG_LOGGER_WARN(block_log(), "Failed to load events: {} line {} is not a JSON object",
                               events_path().string(), line_number);
            // Loading stops at the first bad line and returns the events read up to there.
            break;
        }
        events.push_back(std::move(*event));
    }
    return events;
}

std::vector<Json> Block::load_recent_events(int k) const {
    if (k <= 0) return {};
    const auto& events = this->events();
    const auto starts = round_starts(events);
    // With k rounds or fewer the whole log is returned, including the events ahead of the first
    // round. With starts {1, 3, 6} and k = 2 the result begins at event 3 and the user event at 0
    // is left out.
    if (starts.size() <= static_cast<std::size_t>(k)) return events;
    const auto from = starts[starts.size() - static_cast<std::size_t>(k)];
    return std::vector<Json>(events.begin() + static_cast<std::ptrdiff_t>(from), events.end());
}

void Block::save_meta() { save_file(meta_path(), utils::json_file_text(meta.to_json()), "Failed to save block meta"); }

// Moves long tool results of the older rounds into artifact files and rewrites the log with
// references in their place. No event is removed and the order stays, so the count is the same
// afterwards. Returns nullopt when no round is older than the kept ones or when the direct rewrite
// fails.
std::optional<BlockCompactStats> Block::compact_old_events(int keep_recent, std::size_t slim_max_chars) {
    // Works on a copy, so the log in memory stays as it is until the rewrite has succeeded or been
    // queued.
    auto events = this->events();
    const auto starts = round_starts(events);
    if (keep_recent < 0 || starts.size() <= static_cast<std::size_t>(keep_recent)) return std::nullopt;

    // With starts {1, 4, 7} and keep_recent = 1, split is 7: events 0 to 6 are old and the rest is
    // kept. Zero treats the whole log as old. The check above guarantees that the index into
    // starts is valid.
    const std::size_t split =
        keep_recent == 0 ? events.size() : starts[starts.size() - static_cast<std::size_t>(keep_recent)];
    const fs::path artifacts = dir_ / "artifacts";

    std::int64_t folded = 0;
    std::vector<std::string> refs;
    for (std::size_t i = 0; i < split; ++i) {
        Json& event = events[i];
        // Results folded earlier are already of type "tool_result_ref", so a second compact does
        // not archive them again.
        if (event_text(event, "type") == "tool_result") {
            const std::string text = event_text(event, "text");
            const auto size = utils::cp_length(text);
            if (size > slim_max_chars) {
                // Ids come from our own log, but the log is a file on disk: only a plain id names a file.
                std::string id = event_text(event, "event_id");
                if (!is_safe_session_id(id)) id = "unknown";
                std::string tool = event_text(event, "tool_name");
                if (tool.empty()) tool = "unknown";
                const std::string body = "# Artifact: " + tool + "\n> event_id: " + id + "\n> size: " +
                                         std::to_string(size) + " chars\n\n" + text;
                std::error_code ec;
                fs::create_directories(artifacts, ec);
                std::string name = id + ".txt";
                std::string error;
                bool written = false;
                // A taken name moves on to the next suffix: e0042.txt, then e0042_2.txt, then
                // e0042_3.txt.
                for (int n = 2; n < 10000; ++n) {
                    if (write_artifact(writer_, artifacts / name, body, &error)) {
                        written = true;
                        break;
                    }
                    if (errno != EEXIST) break;
                    name = id + "_" + std::to_string(n) + ".txt";  // never overwrite archived text
                }
                const std::string cut = utils::cp_cut(text, 120) + std::string(kEllipsis);
                if (written) {
                    Json ref_event = Json::object();
                    // The reference takes over the id and time of the event it replaces, so it
                    // keeps its identity and its place in the log.
                    if (event.contains("event_id")) ref_event["event_id"] = event["event_id"];
                    ref_event["type"] = "tool_result_ref";
                    ref_event["ts"] = event.contains("ts") ? event["ts"] : Json(0);
                    ref_event["tool_name"] = tool;
                    ref_event["ref"] = "artifacts/" + name;
                    ref_event["preview"] = cut;
                    ref_event["size"] = static_cast<std::int64_t>(size);
                    for (const char* key : {"status", "tags", "args_summary", "tool_call_id"}) {
                        if (event.contains(key)) ref_event[key] = event[key];
                    }
                    // This is the counter that numbers the files of persist_tool_result, so their
                    // names skip a number for each result archived here.
                    ++meta.artifact_count;
                    event = std::move(ref_event);
                } else {
                    SPDLOG_LOGGER_WARN(block_log(), "Failed to write artifact: {}", error);
                    event["text"] = cut;
                    event["_trimmed_from"] = static_cast<std::int64_t>(size);
                }
                ++folded;
            }
        }
        // Tested after the fold, when event may have just become a reference, so new and earlier
        // references are both collected in log order.
        if (event_text(event, "type") == "tool_result_ref") refs.push_back(event_text(event, "ref"));
    }

    std::string lines;
    for (const auto& event : events) lines += utils::json_dumps(event) + "\n";
    if (writer_) {
        writer_->replace(events_path(), std::move(lines), {block_log(), "Failed to rewrite events after compact"});
    } else {
        std::string error;
        if (!utils::write_private_atomic(events_path(), lines, &error)) {
            SPDLOG_LOGGER_WARN(block_log(), "Failed to rewrite events after compact: {}", error);
            // Leaves before events_ and the event counts are touched, so memory still matches the
            // log on disk.
            return std::nullopt;
        }
    }

    const auto kept = static_cast<std::int64_t>(events.size() - split);
    meta.kept_event_count = kept;
    // Counts compact runs, not folded results.
    meta.folded_chunk_count += 1;
    meta.event_count = static_cast<std::int64_t>(events.size());
    // Taken before the move below, which leaves the vector in an unspecified state.
    const auto total = events.size();
    events_ = std::move(events);
    save_meta();

    SPDLOG_LOGGER_INFO(block_log(), "Block compact: {} \xE2\x80\x94 folded {} tool results in {} old events, kept {} recent rounds ({} events)",
                       meta.block_id, folded, split, keep_recent, kept);
    BlockCompactStats stats;
    stats.old_event_count = static_cast<std::int64_t>(split);
    stats.tool_results_folded = folded;
    // At most the first ten references are reported, and they may include older ones, so this list
    // need not agree with tool_results_folded.
    stats.artifact_refs.assign(refs.begin(), refs.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(refs.size(), 10)));
    stats.kept_recent_rounds = keep_recent;
    stats.kept_recent_events = kept;
    stats.new_total = static_cast<std::int64_t>(total);
    return stats;
}

// Closes the block by rewriting its meta alone; the event log is left untouched. The distinct tool
// names are gathered just for the log line, while the first 20 artifact references are stored in
// result_refs.
void Block::seal() {
    const auto& events = this->events();
    std::vector<std::string> tools;
    std::vector<std::string> refs;
    for (const auto& event : events) {
        const auto type = event_text(event, "type");
        if (type == "tool_call") {
            const auto name = event_text(event, "tool_name");
            if (std::find(tools.begin(), tools.end(), name) == tools.end()) tools.push_back(name);
        } else if (type == "tool_result_ref") {
            refs.push_back(event_text(event, "ref"));
        }
    }
    meta.status = "sealed";
    meta.kept_event_count = static_cast<std::int64_t>(events.size());
    meta.result_refs.assign(refs.begin(), refs.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(refs.size(), 20)));
    save_meta();
    SPDLOG_LOGGER_INFO(block_log(), "Block sealed: {} ({} events, {} tools, {} artifacts)", meta.block_id, events.size(),
                       tools.size(), refs.size());
}

// ---- BlockManager ---------------------------------------------------------------------------------

BlockManager::BlockManager(std::string session_id, fs::path session_dir, std::shared_ptr<DurableWriter> writer)
    : session_id_(std::move(session_id)), blocks_dir_(std::move(session_dir) / "blocks"), writer_(std::move(writer)) {
    // An earlier manager of this session (one the agent let go) may still have writes on their way.
    if (writer_) writer_->flush();
    fs::create_directories(blocks_dir_);
    // Only the block with the highest number can be taken up again. If it has no readable meta or
    // is not active, active_ stays empty and the next create_block starts a fresh one.
    const auto numbers = block_numbers();
    if (numbers.empty()) return;

    const fs::path dir = blocks_dir_ / block_id_for(numbers.back());
    std::error_code ec;
    if (!fs::exists(dir / "block_meta.json", ec)) return;
    std::string error;
    const auto text = read_file_text(dir / "block_meta.json", &error);
    std::optional<Json> parsed = text ? utils::json_parse(*text) : std::nullopt;
    if (!parsed || !parsed->is_object()) {
        SPDLOG_LOGGER_WARN(block_log(), "Failed to recover active block: {}",
                           text ? (dir / "block_meta.json").string() + " is not a JSON object" : error);
        return;
    }
    auto meta = BlockMeta::from_json(*parsed);
    if (meta.status != "active") return;
    Block block(dir, std::move(meta), writer_);
    const auto& events = block.events();
    // The stored count dates from the last meta save; the log itself says how many events there are.
    block.meta.event_count = static_cast<std::int64_t>(events.size());
    if (!events.empty()) {
        const std::string last_id = events.back().contains("event_id") ? event_text(events.back(), "event_id") : "e0000";
        // Makes new ids continue after the recovered log: a last id of "e0042" makes the next one
        // at least "e0043". Without this a restarted process would begin again at "e0001" and
        // repeat ids within the block. An id of another form leaves the counter alone.
        if (const auto n = event_number(last_id)) raise_event_counter(*n);
    }
    active_ = std::move(block);
}

// Directory order is unspecified, so the numbers are sorted by value and back() is the newest
// block. An error while listing ends the loop and the numbers found so far are returned.
std::vector<std::int64_t> BlockManager::block_numbers() const {
    std::vector<std::int64_t> numbers;
    std::error_code ec;
    for (fs::directory_iterator it(blocks_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        if (const auto n = block_number_of(it->path().filename().string())) numbers.push_back(*n);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

std::int64_t BlockManager::block_count() const {
    std::int64_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(blocks_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // Looks only at the prefix, so a folder "block_x" is counted here although block_numbers
        // leaves it out.
        if (it->is_directory(type_ec) && it->path().filename().string().starts_with("block_")) ++count;
    }
    return count;
}

// Seal the active block first: one still in place is replaced in memory without being marked
// sealed. The returned reference points into active_ and goes stale when that block is sealed or
// replaced.
Block& BlockManager::create_block(std::string_view user_input_text) {
    const auto numbers = block_numbers();
    // Numbering goes on from the highest folder and does not fill gaps: after blocks 1 and 4 comes
    // 5. A failure other than a taken name throws from create_directory, so the loop below cannot
    // spin on it.
    std::int64_t number = numbers.empty() ? 1 : numbers.back() + 1;
    fs::path dir = blocks_dir_ / block_id_for(number);
    // create_directory answers false for a name that exists: such a folder belongs to another block.
    while (!fs::create_directory(dir)) dir = blocks_dir_ / block_id_for(++number);

    BlockMeta meta;
    meta.block_id = block_id_for(number);
    meta.session_id = session_id_;
    // The meta holds at most 500 characters of the input; the user event below keeps the full
    // text.
    meta.user_input_text = utils::cp_cut(user_input_text, 500);
    meta.created_at = local_iso_seconds();
    meta.status = "active";

    Block block(dir, std::move(meta), writer_);
    block.events_.emplace();  // a new log: nothing to read back
    // Appended before the first meta save, so the stored event_count already includes this event.
    block.append_event(make_event("user", {.text = std::string(user_input_text)}));
    block.save_meta();
    active_ = std::move(block);
    SPDLOG_LOGGER_INFO(block_log(), "Block created: {} for session {}", active_->block_id(), session_id_);
    return *active_;
}

// Returns the sealed block, or nullopt when there is none to seal. Afterwards the manager has no
// active block until create_block runs.
std::optional<Block> BlockManager::seal_active_block() {
    if (!active_ || active_->meta.status == "sealed") return std::nullopt;
    active_->seal();
    std::optional<Block> sealed = std::move(active_);
    // Moving from an optional leaves it engaged with a moved-from block, so it has to be emptied
    // explicitly.
    active_.reset();
    if (const auto number = block_number_of(sealed->block_id())) {
        // The next prompts read the latest sealed blocks: they stay in memory, a few more than a
        // prompt takes.
        constexpr std::size_t kKeptSealed = 4;
        // Stored as a copy, events included if loaded, so later changes to the returned block do
        // not reach this one. New entries go to the back, so the one erased below is the block
        // sealed longest ago.
        recently_sealed_.emplace_back(*number, *sealed);
        if (recently_sealed_.size() > kKeptSealed) recently_sealed_.erase(recently_sealed_.begin());
    }
    return sealed;
}

std::optional<Block> BlockManager::get_block(std::string_view block_id) const {
    const auto number = block_number_of(block_id);
    if (!number) return std::nullopt;
    return sealed_block(*number);
}

// Answers from the recently sealed blocks when it can, as a copy, and otherwise from disk. The
// status is not checked here, so a caller that needs a sealed block has to test it, as
// load_recent_sealed_events does.
std::optional<Block> BlockManager::sealed_block(std::int64_t number) const {
    for (const auto& [n, block] : recently_sealed_) {
        if (n == number) return block;
    }
    // A queued meta or log write is not in the file yet, and reading now would give an older state
    // of the block.
    if (writer_ && writer_->pending() > 0) writer_->flush();
    return read_block(blocks_dir_ / block_id_for(number), true, writer_);
}

std::vector<Json> BlockManager::load_recent_sealed_events(int past_blocks_k, std::size_t slim_max_chars) const {
    std::vector<Json> out;
    if (past_blocks_k <= 0 || block_count() <= 1) return out;

    const auto numbers = block_numbers();
    const std::string active_id = active_ ? active_->block_id() : std::string();
    std::vector<std::int64_t> chosen;
    // Walks from the newest block back and passes over the active one, which does not use up a
    // place.
    for (auto it = numbers.rbegin(); it != numbers.rend() && chosen.size() < static_cast<std::size_t>(past_blocks_k); ++it) {
        if (block_id_for(*it) == active_id) continue;
        chosen.push_back(*it);
    }
    // Chosen newest first, but the events have to come out in the order they happened.
    std::reverse(chosen.begin(), chosen.end());

    for (const auto number : chosen) {
        const auto block = sealed_block(number);
        // A block that is unreadable or not sealed has used one of the places all the same; no
        // older block is taken instead.
        if (!block || block->meta.status != "sealed") continue;
        // Each event is copied, so the cut below changes only what is returned and not the cached
        // block or its file.
        for (auto event : block->events()) {
            if (event_text(event, "type") == "tool_result") {
                const std::string text = event_text(event, "text");
                const auto size = utils::cp_length(text);
                // With slim_max_chars = 500, a text of 1200 characters becomes its first 500 plus
                // the ellipsis, and _trimmed_from is 1200. Shorter texts pass unchanged.
                if (size > slim_max_chars) {
                    event["text"] = utils::cp_cut(text, slim_max_chars) + std::string(kEllipsis);
                    event["_trimmed_from"] = static_cast<std::int64_t>(size);
                }
            }
            out.push_back(std::move(event));
        }
    }
    return out;
}

// Lists the metas in block order as last saved, so the active block's counts may lag behind
// memory. Blocks whose meta is missing or malformed are left out without a warning.
std::vector<BlockMeta> BlockManager::list_block_metas() const {
    if (writer_ && writer_->pending() > 0) writer_->flush();
    std::vector<BlockMeta> metas;
    for (const auto number : block_numbers()) {
        if (auto block = read_block(blocks_dir_ / block_id_for(number), false, writer_)) metas.push_back(std::move(block->meta));
    }
    return metas;
}

}  // namespace tovalin::agent
