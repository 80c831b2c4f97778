#pragma once
// File access shared by the context stores (block log, runtime state, scratchpad): session ids that
// may become path parts, private appends, and the local-time texts the context files carry. Whole
// files are replaced through utils::write_private_atomic (a killed writer leaves the old file or the
// new one, never a torn one).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovalin::agent {

// A session id becomes a folder and file names only when it is [A-Za-z0-9_-]+ (which covers UUIDs
// and the chat store's ids).
bool is_safe_session_id(std::string_view session_id);
// Throws std::invalid_argument naming the id when it is not safe.
void require_safe_session_id(std::string_view session_id);

// Appends `data` with one write to a file opened for appending (created owner-only when missing).
bool append_file(const std::filesystem::path& path, std::string_view data, std::string* error = nullptr);

// The whole file; nullopt with `error` set when it cannot be read.
std::optional<std::string> read_file_text(const std::filesystem::path& path, std::string* error = nullptr);

// Local time (no zone) through strftime notation, e.g. "%Y-%m-%dT%H:%M:%S".
std::string local_time_text(std::string_view format,
                            std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
// "2026-03-17T14:05:09": the context files' time stamps.
std::string local_iso_seconds(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
// Seconds since the Unix epoch with their fraction.
double epoch_seconds(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// Text helpers of the context stores.
// "\n" count + 1.
std::size_t line_count(std::string_view text);
// The first `max_lines` lines (split at "\n") joined by "\n".
std::string first_lines(std::string_view text, std::size_t max_lines);

}  // namespace tovalin::agent
