#pragma once
// Text helpers shared by the file and search tools: line endings, splitting lines in any convention
// and the numbered-line form. (Files are read and written through file_scope.h.)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalin::skill {

// `text` with every "\r\n" and lone "\r" turned into "\n" (how a text read gets its line endings).
std::string normalize_newlines(std::string_view text);

// Lines split at "\n", "\r\n" and "\r". With `keep_ends` each line keeps its terminator. A final
// terminator does not start an empty line ("a\n" is one line; "" is none).
std::vector<std::string_view> split_lines(std::string_view text, bool keep_ends = false);

// The line number right-aligned in five characters, " | ", then the text.
std::string numbered_line(long long number, std::string_view text);

// Whether a path text holds a NUL byte (the system would silently cut the path there).
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace tovalin::skill
