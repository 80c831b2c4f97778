#pragma once
// Text-file helpers shared by the file and search tools: reading as UTF-8 with bad bytes replaced,
// splitting lines in any convention, the numbered-line form and whole-file replacement on disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalin::skill {

// The whole file as UTF-8, undecodable bytes replaced with U+FFFD. Throws std::runtime_error naming
// the path when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// `text` with every "\r\n" and lone "\r" turned into "\n" (how a text read gets its line endings).
std::string normalize_newlines(std::string_view text);

// Lines split at "\n", "\r\n" and "\r". With `keep_ends` each line keeps its terminator. A final
// terminator does not start an empty line ("a\n" is one line; "" is none).
std::vector<std::string_view> split_lines(std::string_view text, bool keep_ends = false);

// The line number right-aligned in five characters, " | ", then the text.
std::string numbered_line(long long number, std::string_view text);

// Replaces the file's content: a temporary file in the same folder is written, flushed and renamed over
// the target, so a failure never leaves half a file. An existing file keeps its permission bits; a
// symbolic link at the target is replaced, never written through. Throws std::runtime_error.
void write_text_file(const std::filesystem::path& path, std::string_view data);

// Whether a path text holds a NUL byte (the system would silently cut the path there).
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace tovalin::skill
