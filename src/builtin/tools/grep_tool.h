#pragma once
// The search tool: a regular expression (Python's syntax) over a folder tree or over a given text.
// Matching is bounded, so a hostile pattern ends as "no match", never as a hang.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tovalin::skill {

inline constexpr int kGrepMaxFileMatches = 100;
inline constexpr int kGrepMaxTextMatches = 50;
// Files larger than this are skipped (named in a note at the end of the answer); a matched line is
// shown cut to kGrepMaxLineChars code points.
inline constexpr std::size_t kGrepMaxFileBytes = 10'485'760;
inline constexpr std::size_t kGrepMaxLineChars = 2000;

// With `text` (also an empty one) the text is searched line by line; otherwise the files under
// `dir_path` whose names match the glob `file_pattern`. `dir_path` is placed in `roots` as the file
// tools place their paths (see locate_path).
std::string grep(const std::string& pattern, const std::string& dir_path = ".", const std::string& file_pattern = "*",
                 const std::optional<std::string>& text = std::nullopt, bool show_line_numbers = true,
                 const std::vector<std::filesystem::path>& roots = {});

boost::asio::awaitable<std::string> grep_tool(std::string pattern, std::string dir_path = ".",
                                              std::string file_pattern = "*",
                                              std::optional<std::string> text = std::nullopt,
                                              bool show_line_numbers = true,
                                              std::vector<std::filesystem::path> roots = {});

}  // namespace tovalin::skill
