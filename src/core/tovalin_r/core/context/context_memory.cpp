/*
 * Turns remembered text on disk into a prompt section and keeps that text from growing without
 * bound. New entries pass an optional duplicate check before being appended to MEMORY.md, and an
 * oversized file can be rewritten in shorter form by the model. Session summaries go to a note in
 * the day folder that was fixed at construction, and old day folders are removed by name. The file
 * text is not cached: each operation reads the disk again, so a section built after a write
 * reflects it.
 */
#include "core/tovalin_r/core/context/context_memory.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/tovalin_r/core/context/context_files.h"
#include "core/tovalin_r/core/context/scratchpad.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::agent {

namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

std::shared_ptr<spdlog::logger> memory_log() {
    static const auto logger = get_logger("core.tovalin_r.core.context.context_memory");
    return logger;
}

constexpr std::string_view kDedupSystem =
    "You are a deduplication checker. Given existing memory content and a new entry, determine if the new entry "
    "is semantically redundant (already covered by existing content). Respond with ONLY 'YES' if redundant, or "
    "'NO' if it contains new information.";
constexpr std::string_view kMemoryCompactSystem =
    "You are a memory compactor. Given a collection of long-term memory entries, merge and deduplicate them into "
    "a concise, well-organized summary. Preserve all unique facts, preferences, and decisions. Remove redundancy. "
    "Use bullet points grouped by topic. Keep the result in the same language as the input.";

// The file's text, "" when it does not exist; a file that exists and cannot be read throws.
std::string read_existing(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    std::string error;
    auto text = utils::read_regular_file(path, &error);
    if (!text) throw std::runtime_error("cannot read memory file: " + error);
    return std::move(*text);
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through untouched
// and the result does not depend on the locale.
std::string upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

void log_warning(const std::string& text) { SPDLOG_LOGGER_WARN(memory_log(), "{}", text); }

}  // namespace

std::string date_text(chr::year_month_day day) {
    // Sixteen bytes hold even the widest output: a negative five-digit year with three-digit month
    // and day values takes 14 characters plus the terminator.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return buffer;
}

std::optional<chr::year_month_day> parse_date_name(std::string_view name) {
    if (name.size() != 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
    // The digit check comes before the conversion, so std::stoi below sees nothing but two or four
    // digits and cannot throw.
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i == 4 || i == 7) continue;
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
    }
    const auto number = [&](std::size_t pos, std::size_t len) { return std::stoi(std::string(name.substr(pos, len))); };
    const chr::year_month_day day{chr::year(number(0, 4)), chr::month(static_cast<unsigned>(number(5, 2))),
                                  chr::day(static_cast<unsigned>(number(8, 2)))};
    // The shape alone admits impossible dates: "2026-02-30" and "2026-00-10" get this far and are
    // rejected here.
    if (!day.ok()) return std::nullopt;
    return day;
}

// Both paths are built from context_dir_, which works because it is declared, and so initialised,
// before them; keep that order in the class. An empty `llm` is replaced, so later calls need no
// check.
ContextMemory::ContextMemory(fs::path context_dir, chr::year_month_day today, MemorySettings settings,
                             OneShotCompletion llm)
    : context_dir_(std::move(context_dir)),
      today_(today),
      settings_(settings),
      llm_(llm ? std::move(llm) : default_one_shot_completion()),
      memory_path_(context_dir_ / "MEMORY.md"),
      daily_note_path_(context_dir_ / date_text(today) / "daily_note.md") {}

// Parts with nothing to show are left out with their headings, so the result is "" when there is
// no memory, note or reference.
std::string ContextMemory::get_context_section(const Scratchpad* scratchpad) const {
    std::vector<std::string> parts;
    const std::string memory = read_existing(memory_path_);
    const auto trimmed = utils::trim(memory);
    if (!trimmed.empty()) {
        // A negative setting is clamped to 0 first; cast directly, it would become a huge limit
        // and switch the cut off.
        const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(0, settings_.max_memory_prompt_chars));
        std::string text(trimmed);
        // The marker is added after the cut, so a shortened text exceeds the limit by the marker's
        // length.
        if (utils::cp_length(text) > limit) text = utils::cp_cut(text, limit) + "\n...[memory truncated]";
        parts.push_back("## Long-term Memory\n" + text);
    }

    std::vector<std::string> lines;
    // Counting in sys_days lets the subtraction cross month ends: one day back from 2026-03-01 is
    // 2026-02-28.
    const chr::sys_days today{today_};
    // With a setting of 3 and today 2026-03-17, this visits the 17th, 16th and 15th, newest first.
    // Zero or less lists nothing.
    for (std::int64_t back = 0; back < settings_.daily_notes_show_days; ++back) {
        const std::string day = date_text(chr::year_month_day{today - chr::days{back}});
        const fs::path note = context_dir_ / day / "daily_note.md";
        std::error_code ec;
        if (!fs::exists(note, ec)) continue;
        const auto size = fs::file_size(note, ec);
        if (ec) throw std::runtime_error("cannot read " + note.string() + ": " + ec.message());
        if (size == 0) continue;
        // Just the path and size enter the prompt, not the note's text. The division rounds down,
        // so a 1500-byte note shows as 1KB and one under 1024 bytes as 0KB.
        lines.push_back("- " + day + ": `" + note.string() + "` (" + std::to_string(size / 1024) + "KB)");
    }
    if (!lines.empty()) {
        std::string block = "## Recent Daily Notes (use filesystem skill to read)";
        for (const auto& line : lines) block += "\n" + line;
        parts.push_back(std::move(block));
    }

    if (scratchpad) {
        if (auto reference = scratchpad->build_reference(); !reference.empty()) parts.push_back(std::move(reference));
    }
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += "\n\n";
        out += part;
    }
    return out;
}

// Runs the cheap checks first: an empty memory cannot hold a duplicate, a verbatim match settles
// the matter, and the model is asked only when neither applies. With `dedup` false the file is not
// read at all.
boost::asio::awaitable<bool> ContextMemory::write_to_memory(std::string content, bool dedup) {
    bool duplicate = false;
    if (dedup) {
        const std::string memory = get_memory_content();
        // Trimmed for the search only, so stray outer whitespace does not hide a match; the append
        // below writes `content` as given.
        const std::string entry(utils::trim(content));
        bool ask = false;
        if (utils::trim(memory).empty()) {
            duplicate = false;
        } else if (memory.find(entry) != std::string::npos) {
            SPDLOG_LOGGER_DEBUG(memory_log(), "Skipping exact-substring duplicate memory");
            duplicate = true;
        } else {
            ask = true;
        }
        if (ask) duplicate = co_await is_semantic_duplicate(memory, content);
    }
    if (duplicate) {
        SPDLOG_LOGGER_DEBUG(memory_log(), "Skipping semantically duplicate memory: {}", utils::cp_cut(content, 50));
        co_return false;
    }
    append_memory(content);
    co_return true;
}

// Asks the model for a one-word verdict. The arguments are taken by value so that the coroutine
// owns them while it is suspended.
boost::asio::awaitable<bool> ContextMemory::is_semantic_duplicate(std::string memory, std::string content) {
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(0, settings_.max_memory_prompt_chars));
    const auto length = utils::cp_length(memory);
    // New entries are appended, so the end of the file holds the latest ones. With 5000 characters
    // and a limit of 2000, the text from position 3000 on is sent; the verbatim search in
    // write_to_memory has already covered the whole file.
    const std::string tail = length > limit ? utils::cp_substr(memory, length - limit) : memory;
    Json request = Json::array({Json{{"role", "user"},
                                     {"content", "## Existing Memory:\n" + tail + "\n\n## New Entry:\n" + content +
                                                     "\n\nIs the new entry semantically redundant with existing memory?"}}});
    std::string answer;
    bool failed = false;
    try {
        answer = co_await llm_(std::string(kDedupSystem), std::move(request), settings_.memory_dedup_max_tokens);
    } catch (const std::exception& e) {
        // An unanswered question counts as "not a duplicate", so the entry is written rather than
        // lost.
        failed = true;
        log_warning("LLM semantic dedup failed, allowing write: " + std::string(e.what()));
    }
    if (failed) co_return false;
    // Just the start of the answer is tested, so "yes." and " Yes, covered" both count as
    // redundant, while an empty answer does not.
    co_return upper(utils::trim(answer)).rfind("YES", 0) == 0;
}

void ContextMemory::append_memory(const std::string& content) {
    std::error_code ec;
    // The error code is not examined here: if the folder is still missing, the append below fails
    // and throws.
    fs::create_directories(context_dir_, ec);
    std::string error;
    // The leading newline keeps the entry on its own line even after compact_memory, which stores
    // trimmed text with no newline at its end.
    if (!append_file(memory_path_, "\n" + content + "\n", &error)) {
        throw std::runtime_error("cannot write " + memory_path_.string() + ": " + error);
    }
}

bool ContextMemory::needs_compaction() const {
    std::error_code ec;
    if (!fs::exists(memory_path_, ec)) return false;
    const auto size = fs::file_size(memory_path_);  // throws when it cannot be read
    // The limit is in bytes, not characters, and is itself allowed: at the default, 32768 bytes is
    // not yet due and 32769 is.
    return static_cast<std::int64_t>(size) > settings_.max_memory_bytes;
}

std::string ContextMemory::get_memory_content() const { return read_existing(memory_path_); }

void ContextMemory::replace_memory(std::string_view new_content) {
    std::error_code ec;
    fs::create_directories(context_dir_, ec);
    utils::write_private_atomic_or_throw(memory_path_, new_content);
    SPDLOG_LOGGER_INFO(memory_log(), "Memory compacted: {} bytes", new_content.size());
}

// The old file stays as it is unless the model returns usable text: a failed call or a blank
// answer ends in false before replace_memory is reached.
boost::asio::awaitable<bool> ContextMemory::compact_memory() {
    if (!needs_compaction()) co_return false;
    const std::string memory = get_memory_content();
    if (utils::trim(memory).empty()) co_return false;
    Json request = Json::array({Json{{"role", "user"}, {"content", memory}}});
    std::string answer;
    try {
        answer = co_await llm_(std::string(kMemoryCompactSystem), std::move(request), std::nullopt);
    } catch (const std::exception& e) {
        log_warning("Memory compaction via LLM failed: " + std::string(e.what()));
        answer.clear();
    }
    const auto condensed = utils::trim(answer);
    if (condensed.empty()) co_return false;
    replace_memory(condensed);
    co_return true;
}

void ContextMemory::flush_session(std::string_view session_id, std::string_view summary) {
    // Day folders are created on the first flush, not by the constructor. This overload throws if
    // creation fails.
    fs::create_directories(daily_note_path_.parent_path());
    const std::string entry = "\n### Session " + std::string(session_id) + " (" + local_time_text("%H:%M") + ")\n" +
                              std::string(summary) + "\n";
    std::string error;
    if (!append_file(daily_note_path_, entry, &error)) {
        throw std::runtime_error("cannot write " + daily_note_path_.string() + ": " + error);
    }
}

int ContextMemory::cleanup_old_daily_notes() {
    std::error_code ec;
    if (!fs::is_directory(context_dir_, ec)) return 0;
    // Day names are zero-padded and of fixed width, so comparing them as strings orders them by
    // date. With today 2026-03-17 and 30 days the cutoff is "2026-02-15": that folder stays and
    // "2026-02-14" goes.
    const std::string cutoff = date_text(chr::year_month_day{chr::sys_days{today_} - chr::days{settings_.daily_notes_age_days}});
    int removed = 0;
    for (fs::directory_iterator it(context_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The name must parse as a date before it is compared, which keeps MEMORY.md and other
        // entries out of the removal.
        if (!parse_date_name(name) || name >= cutoff) continue;
        // A link is never followed: only real folders of the context folder are removed.
        std::error_code kind_error;
        if (!fs::is_directory(it->symlink_status(kind_error)) || kind_error) continue;
        // Kept apart from `ec`, which ends the loop when set: one folder that cannot be removed is
        // logged, left uncounted, and the rest are still tried.
        std::error_code remove_error;
        fs::remove_all(it->path(), remove_error);
        if (remove_error) {
            SPDLOG_LOGGER_WARN(memory_log(), "Failed to remove old day folder {}: {}", name, remove_error.message());
            continue;
        }
        SPDLOG_LOGGER_DEBUG(memory_log(), "Cleaned up old daily notes: {}", name);
        ++removed;
    }
    return removed;
}

}  // namespace tovalin::agent
