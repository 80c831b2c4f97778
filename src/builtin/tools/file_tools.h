#pragma once
// The four file tools: a folder as a tree, a file as numbered lines, creating a file and replacing a
// range of lines. Each answers text; every failure is a text beginning with "ERR:". The synchronous
// forms do the disk work; the `_tool` forms run them on the tool worker pool.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tovalin::skill {

// A file larger than this is read only in ranges.
inline constexpr std::uintmax_t kLargeFileBytes = 10'485'760;
inline constexpr int kSuggestedChunkLines = 300;
// A line of a large file shown by a range read is cut to this many bytes.
inline constexpr std::size_t kMaxKeptLineBytes = 65'536;
inline constexpr const char* kLineCutMarker = " ... [line truncated]";
// The edit's snippet shows at most this many lines (the head and the last kEchoTailLines), each cut
// to kEchoMaxLineChars code points.
inline constexpr long long kEchoMaxLines = 60;
inline constexpr long long kEchoTailLines = 6;
inline constexpr std::size_t kEchoMaxLineChars = 1000;

// `roots` are the run's allowed folders (see locate_path): every path is placed in them, writes in the
// first one only. Without roots a path is taken as it stands.

std::string list_dir(const std::string& path = ".", long long max_depth = 2,
                      const std::vector<std::filesystem::path>& roots = {});
std::string read_file(const std::string& path, long long start_line = 1, long long end_line = -1,
                      const std::vector<std::filesystem::path>& roots = {});
std::string file_create(const std::string& path, const std::string& content = "", bool overwrite = false,
                      const std::vector<std::filesystem::path>& roots = {});
std::string edit_file_by_lines(const std::string& path, long long start_line, long long end_line,
                               const std::string& new_content, const std::vector<std::filesystem::path>& roots = {});

boost::asio::awaitable<std::string> list_dir_tool(std::string path = ".", long long max_depth = 2,
                                                  std::vector<std::filesystem::path> roots = {});
boost::asio::awaitable<std::string> read_file_tool(std::string path, long long start_line = 1, long long end_line = -1,
                                                   std::vector<std::filesystem::path> roots = {});
boost::asio::awaitable<std::string> file_create_tool(std::string path, std::string content = "", bool overwrite = false,
                                                     std::vector<std::filesystem::path> roots = {});
boost::asio::awaitable<std::string> edit_file_by_lines_tool(std::string path, long long start_line, long long end_line,
                                                            std::string new_content,
                                                            std::vector<std::filesystem::path> roots = {});

}  // namespace tovalin::skill
