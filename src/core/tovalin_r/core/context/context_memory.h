#pragma once
// Knowledge kept across sessions: a long-term MEMORY.md in the context folder and one daily_note.md
// per day folder. The context manager shows its prompt section when memory is switched on; writing,
// condensing and clean-up are there for callers that keep memory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/tovalin_r/core/context/compaction.h"

namespace tovalin::agent {

class Scratchpad;

struct MemorySettings {
    std::int64_t max_memory_prompt_chars = 2000;  // memory text in the prompt; memory tail sent for de-duplication
    std::int64_t daily_notes_show_days = 3;       // days of notes listed, today included
    std::int64_t max_memory_bytes = 32 * 1024;    // above this MEMORY.md is due for condensing
    std::int64_t daily_notes_age_days = 30;       // day folders older than this are removed by the clean-up
    std::int64_t memory_dedup_max_tokens = 8;     // the de-duplication answer is one word
};

// "2026-03-17"
std::string date_text(std::chrono::year_month_day day);
// The date a strictly "YYYY-MM-DD" name stands for; nullopt for anything else (or an impossible date).
std::optional<std::chrono::year_month_day> parse_date_name(std::string_view name);

class ContextMemory {
public:
    // `today` names today's day folder ({context_dir}/{YYYY-MM-DD}); `llm` answers the de-duplication
    // and condensing questions (default: the process-wide one-shot completion).
    ContextMemory(std::filesystem::path context_dir, std::chrono::year_month_day today, MemorySettings settings = {},
                  OneShotCompletion llm = nullptr);

    const std::filesystem::path& memory_path() const { return memory_path_; }
    const std::filesystem::path& daily_note_path() const { return daily_note_path_; }
    const MemorySettings& settings() const { return settings_; }

    // The memory text (cut), the recent daily notes and the scratchpad reference, joined by blank
    // lines. A file that exists and cannot be read throws std::runtime_error.
    std::string get_context_section(const Scratchpad* scratchpad = nullptr) const;

    // Appends the entry unless it is a duplicate (verbatim, or as the model judges); true when written.
    boost::asio::awaitable<bool> write_to_memory(std::string content, bool dedup = true);

    bool needs_compaction() const;
    // The whole MEMORY.md; "" when missing; std::runtime_error when it cannot be read.
    std::string get_memory_content() const;
    void replace_memory(std::string_view new_content);
    // Condenses an oversized memory through the model; true when the file was replaced.
    boost::asio::awaitable<bool> compact_memory();

    // Appends "### Session {id} ({HH:MM})" and the summary to today's note.
    void flush_session(std::string_view session_id, std::string_view summary);

    // Removes the day folders (strictly "YYYY-MM-DD", directly in the context folder, never through a
    // link) older than daily_notes_age_days, with everything in them. Answers how many were removed.
    int cleanup_old_daily_notes();

private:
    boost::asio::awaitable<bool> is_semantic_duplicate(std::string memory, std::string content);
    void append_memory(const std::string& content);

    std::filesystem::path context_dir_;
    std::chrono::year_month_day today_;
    MemorySettings settings_;
    OneShotCompletion llm_;
    std::filesystem::path memory_path_;
    std::filesystem::path daily_note_path_;
};

}  // namespace tovalin::agent
