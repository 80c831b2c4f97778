#pragma once
// The four file tools: a folder as a tree, a file as numbered lines, creating a file and replacing a
// range of lines. Each answers text; every failure is a text beginning with "ERR:". The synchronous
// forms do the disk work; the `_tool` forms run them on the tool worker pool.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tovalin::skill {

// A file larger than this is read only in ranges.
inline constexpr std::uintmax_t kLargeFileBytes = 10'485'760;
inline constexpr int kSuggestedChunkLines = 300;

std::string list_dir(const std::string& path = ".", long long max_depth = 2);
std::string read_file(const std::string& path, long long start_line = 1, long long end_line = -1);
std::string file_create(const std::string& path, const std::string& content = "", bool overwrite = false);
std::string edit_file_by_lines(const std::string& path, long long start_line, long long end_line,
                               const std::string& new_content);

boost::asio::awaitable<std::string> list_dir_tool(std::string path = ".", long long max_depth = 2);
boost::asio::awaitable<std::string> read_file_tool(std::string path, long long start_line = 1, long long end_line = -1);
boost::asio::awaitable<std::string> file_create_tool(std::string path, std::string content = "", bool overwrite = false);
boost::asio::awaitable<std::string> edit_file_by_lines_tool(std::string path, long long start_line, long long end_line,
                                                            std::string new_content);

}  // namespace tovalin::skill
