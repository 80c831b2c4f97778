#pragma once
// The context manager's settings. The agent builds them with these defaults; no configuration-file key
// sets them. All ratios are fractions of a turn's input budget.

#include <cstdint>
#include <string>

namespace tovalin::agent {

struct ContextConfig {
    double compaction_trigger_ratio = 0.7;
    double compress_threshold_ratio = 0.5;
    double summary_ratio = 0.15;
    std::int64_t history_load_limit = 20;
    std::int64_t recent_rounds_keep = 3;
    double history_budget_ratio = 0.5;
    bool embedding_enabled = false;
    bool memory_enabled = false;
    std::int64_t max_memory_prompt_chars = 2000;
    std::int64_t daily_notes_show_days = 3;
    std::int64_t artifact_fold_char_limit = 4000;
    std::int64_t artifact_fold_line_limit = 120;
    std::int64_t artifact_preview_max_lines = 5;
    std::int64_t artifact_preview_max_chars = 500;
    bool bounded_prompt_enabled = true;
    std::int64_t bounded_recent_events_k = 8;
    std::int64_t bounded_past_blocks_k = 2;
    std::int64_t block_compact_threshold = 16;
    // How many artifact references the prompt previews (the newest ones) and how many the runtime
    // state keeps: without a bound a long session's previews would outgrow the model's window.
    std::int64_t artifact_preview_refs = 10;

    // Throws std::invalid_argument: "{name} must be in (0, 1), got {value}" for a ratio,
    // "history_load_limit must be >= 1, got {value}", "recent_rounds_keep must be >= 0, got {value}".
    void validate() const;
};

// Python's repr of a float ("0.5", "1.0", "-0.25"), for the validation messages.
std::string float_repr(double value);

}  // namespace tovalin::agent
