#pragma once
// The search tool: a regular expression (Python's syntax) over a folder tree or over a given text.
// Matching is bounded, so a hostile pattern ends as "no match", never as a hang.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tovalin::skill {

inline constexpr int kGrepMaxFileMatches = 100;
inline constexpr int kGrepMaxTextMatches = 50;

// With `text` (also an empty one) the text is searched line by line; otherwise the files under
// `dir_path` whose names match the glob `file_pattern`.
std::string grep(const std::string& pattern, const std::string& dir_path = ".", const std::string& file_pattern = "*",
                 const std::optional<std::string>& text = std::nullopt, bool show_line_numbers = true);

boost::asio::awaitable<std::string> grep_tool(std::string pattern, std::string dir_path = ".",
                                              std::string file_pattern = "*",
                                              std::optional<std::string> text = std::nullopt,
                                              bool show_line_numbers = true);

}  // namespace tovalin::skill
