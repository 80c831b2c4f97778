#include "builtin/tools/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "builtin/tools/file_scope.h"
#include "builtin/tools/file_text.h"
#include "builtin/tools/tool_worker_pool.h"
#include "core/shared/tool_security.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

bool is_ignored_name(const std::string& name) {
    const auto& ignored = IGNORE_DIRS();
    return std::find(ignored.begin(), ignored.end(), name) != ignored.end();
}

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::runtime_error io_error(const std::string& what, const fs::path& path, int err) {
    return std::runtime_error(what + " '" + path.string() + "': " + std::strerror(err));
}

// The names in a folder (without "." and ".."); throws with errno kept in `err` when it cannot be read.
std::vector<std::string> folder_names(const ScopedPath& dir, int& err) {
    err = 0;
    UniqueFd fd(dir.open(O_RDONLY | O_DIRECTORY));
    if (!fd) {
        err = errno;
        return {};
    }
    DIR* stream = ::fdopendir(fd.get());
    if (!stream) {
        err = errno;
        return {};
    }
    fd.release();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    return names;
}

struct TreeEntry {
    std::string name;
    bool folder;
};

void walk_tree(const ScopedPath& dir, const std::string& prefix, long long depth, long long max_depth,
               std::vector<std::string>& lines) {
    if (depth > max_depth) return;
    check_tool_work_stopped();
    int err = 0;
    const auto names = folder_names(dir, err);
    if (err == EACCES || err == EPERM) {
        lines.push_back(prefix + "[Permission Denied]");
        return;
    }
    if (err) throw io_error("cannot list", dir.absolute(), err);
    std::vector<TreeEntry> entries;
    for (const auto& name : names) {
        if (is_ignored_name(name) || name.rfind("._", 0) == 0 || name == ".DS_Store") continue;
        struct ::stat st {};
        entries.push_back({name, dir.child(name).stat(st) && S_ISDIR(st.st_mode)});
    }
    std::sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) {
        if (a.folder != b.folder) return a.folder;
        const auto la = lower_ascii(a.name), lb = lower_ascii(b.name);
        return la != lb ? la < lb : a.name < b.name;
    });
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool last = i + 1 == entries.size();
        const auto& e = entries[i];
        lines.push_back(prefix + (last ? "└── " : "├── ") + e.name + (e.folder ? "/" : ""));
        if (e.folder) walk_tree(dir.child(e.name), prefix + (last ? "    " : "│   "), depth + 1, max_depth, lines);
    }
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Python's slice bound: a negative index counts from the end; the result is clamped to [0, size].
long long slice_index(long long index, long long size) {
    if (index < 0) index += size;
    return std::clamp(index, 0LL, size);
}

std::string format_mib(std::uintmax_t bytes) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buffer;
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// Reads a large file block by block (never whole), keeping lines [first, last] (1-based; last < 0: to
// the end) without their endings, each cut to kMaxKeptLineBytes, and answers the number of lines of
// the whole file. Past the range the lines are only counted.
long long scan_large_file(const ScopedPath& file, long long first, long long last, std::vector<std::string>* kept) {
    UniqueFd fd(file.open(O_RDONLY));
    if (!fd) throw io_error("cannot open", file.absolute(), errno);
    constexpr std::size_t kBlock = 1 << 20;
    std::string block(kBlock, '\0');
    std::string pending;
    bool cut = false;
    bool open_line = false;  // bytes seen since the last line ending
    bool after_cr = false;
    long long count = 0;
    auto wanted = [&](long long number) { return kept && number >= first && (last < 0 || number <= last); };
    while (true) {
        check_tool_work_stopped();
        const ssize_t got = ::read(fd.get(), block.data(), kBlock);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw io_error("cannot read", file.absolute(), errno);
        }
        if (got == 0) break;
        const char* at = block.data();
        const char* end = at + got;
        while (at < end) {
            if (after_cr) {
                after_cr = false;
                if (*at == '\n') {
                    ++at;
                    continue;
                }
            }
            const char* stop = std::find_if(at, end, is_line_end);
            if (stop > at) {
                open_line = true;
                if (wanted(count + 1)) {
                    const std::size_t room = kMaxKeptLineBytes - std::min(pending.size(), kMaxKeptLineBytes);
                    const auto length = static_cast<std::size_t>(stop - at);
                    pending.append(at, std::min(room, length));
                    if (length > room) cut = true;
                }
            }
            if (stop == end) break;
            ++count;
            if (wanted(count)) kept->push_back(utils::to_valid_utf8(pending) + (cut ? kLineCutMarker : ""));
            pending.clear();
            cut = false;
            open_line = false;
            after_cr = *stop == '\r';
            at = stop + 1;
        }
    }
    if (open_line) {
        ++count;
        if (wanted(count)) kept->push_back(utils::to_valid_utf8(pending) + (cut ? kLineCutMarker : ""));
    }
    return count;
}

std::string read_file_impl(const std::string& path, long long start_line, long long end_line,
                           const std::vector<fs::path>& roots) {
    if (has_nul(path)) return "ERR: File not found or is a directory: " + path;
    std::string error;
    const auto file = locate_path(path, roots, /*for_write=*/false, error);
    if (!file) return "ERR: read_file failed: " + error;
    struct ::stat st {};
    if (!file->stat(st) || !S_ISREG(st.st_mode)) return "ERR: File not found or is a directory: " + path;
    const bool ranged = !(start_line == 1 && end_line == -1);
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    std::vector<std::string> selected;
    long long total = 0;
    long long first = std::max(1LL, start_line);
    long long shown_end = 0;
    if (size > kLargeFileBytes) {
        if (!ranged) {
            total = scan_large_file(*file, 1, 0, nullptr);
            return "INFO: File '" + path + "' is large (" + format_mib(size) + " MB, " + std::to_string(total) +
                   " lines total). Use start_line/end_line to read in chunks (suggested: " +
                   std::to_string(kSuggestedChunkLines) + " lines each).\nExample: read_file(path='" + path +
                   "', start_line=1, end_line=" + std::to_string(kSuggestedChunkLines) + ")";
        }
        total = scan_large_file(*file, first, end_line, &selected);
        shown_end = end_line == -1 ? total : std::min(end_line, total);
        if (end_line < -1 || (end_line >= 0 && end_line < first)) selected.clear();
    } else {
        // A file that grew past the limit since its size was taken is read up to the limit.
        std::string bytes = read_bytes(*file, kLargeFileBytes);
        const std::string text = utils::is_valid_utf8(bytes) ? std::move(bytes) : utils::to_valid_utf8(bytes);
        const auto lines = split_lines(text);
        total = static_cast<long long>(lines.size());
        shown_end = end_line == -1 ? total : std::min(end_line, total);
        const long long from = slice_index(first - 1, total);
        const long long to = slice_index(shown_end, total);
        for (long long i = from; i < to; ++i) selected.emplace_back(lines[static_cast<std::size_t>(i)]);
    }
    if (first > total)
        return "ERR: start_line (" + std::to_string(start_line) + ") is beyond the file length (" +
               std::to_string(total) + ").";
    std::string out = "--- File: " + path + " (Lines " + std::to_string(first) + " to " + std::to_string(shown_end) +
                      " of " + std::to_string(total) + ") ---\n";
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (i) out += '\n';
        out += numbered_line(first + static_cast<long long>(i), selected[i]);
    }
    return out;
}

// One line of the edit's snippet, cut for the echo.
std::string snippet_line(long long number, std::string_view raw, bool is_new) {
    std::string line = std::string(is_new ? ">> " : "   ") + numbered_line(number, raw);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (utils::cp_length(line) > kEchoMaxLineChars) line = utils::cp_cut(line, kEchoMaxLineChars) + kLineCutMarker;
    return line;
}

std::string edit_impl(const std::string& path, long long start_line, long long end_line, const std::string& new_content,
                      const std::vector<fs::path>& roots) {
    if (has_nul(path)) return "ERR: File not found: " + path;
    std::string error;
    const auto file = locate_path(path, roots, /*for_write=*/true, error);
    if (!file) return "ERR: edit_file_by_lines failed: " + error;
    struct ::stat st {};
    if (!file->stat(st)) return "ERR: File not found: " + path;
    // The backup is taken before anything else, so even a refused edit leaves a fresh copy.
    // It replaces an older backup (and a link standing in its place) rather than writing through it.
    std::string bytes = read_bytes(*file, kMaxEditBytes);
    write_bytes(file->parent().child(file->rel.filename().string() + ".bak"), bytes);
    const std::string text = normalize_newlines(utils::is_valid_utf8(bytes) ? bytes : utils::to_valid_utf8(bytes));
    std::string().swap(bytes);
    const auto lines = split_lines(text, /*keep_ends=*/true);
    if (start_line < 1 || end_line < start_line)
        return "ERR: Invalid range start_line=" + std::to_string(start_line) + ", end_line=" + std::to_string(end_line) +
               ".";
    std::vector<std::string_view> new_lines = split_lines(new_content, /*keep_ends=*/true);
    std::string last_line;  // the last new line with the line break it lacked
    if (!new_content.empty() && new_content.back() != '\n') {
        last_line = std::string(new_lines.back()) + "\n";
        new_lines.back() = last_line;
    }

    const auto count = static_cast<long long>(lines.size());
    std::vector<std::string_view> result;
    for (long long i = 0; i < std::min(start_line - 1, count); ++i) result.push_back(lines[static_cast<std::size_t>(i)]);
    for (auto l : new_lines) result.push_back(l);
    for (long long i = end_line; i < count; ++i) result.push_back(lines[static_cast<std::size_t>(i)]);
    std::size_t size = 0;
    for (auto l : result) size += l.size();
    std::string joined;
    joined.reserve(size);
    for (auto l : result) joined += l;
    write_bytes(*file, joined);
    std::string().swap(joined);

    const long long new_count = static_cast<long long>(result.size());
    const long long added = static_cast<long long>(new_lines.size());
    const long long from = std::max(1LL, start_line - 3);
    const long long to = std::min(new_count, start_line + added + 3);
    const std::string rule(35, '-');
    std::string out = "SUCCESS: Replaced lines " + std::to_string(start_line) + " to " + std::to_string(end_line) +
                      ".\nPlease verify the indentation and syntax in the resulting snippet below:\n" + rule + "\n";
    // A long insertion is echoed by its head and its tail only.
    const long long shown = to - from + 1;
    const long long head_end = shown > kEchoMaxLines ? from + kEchoMaxLines - kEchoTailLines - 1 : to;
    for (long long n = from; n <= to; ++n) {
        if (n == head_end + 1 && n <= to - kEchoTailLines) {
            const long long skipped = to - kEchoTailLines - head_end;
            out += "   ... (" + std::to_string(skipped) + " more lines)\n";
            n = to - kEchoTailLines;
            continue;
        }
        const bool is_new = n >= start_line && n < start_line + added;
        out += snippet_line(n, result[static_cast<std::size_t>(n - 1)], is_new) + "\n";
    }
    out += rule;
    return out;
}

}  // namespace

std::string list_dir(const std::string& path, long long max_depth, const std::vector<fs::path>& roots) {
    if (auto error = validate_path_arg(path)) return *error;
    try {
        if (has_nul(path)) return "ERR: Directory not found: " + path;
        std::string error;
        const auto dir = locate_path(path, roots, /*for_write=*/false, error);
        if (!dir) return "ERR: list_dir failed: " + error;
        struct ::stat st {};
        if (!dir->stat(st) || !S_ISDIR(st.st_mode)) return "ERR: Directory not found: " + path;
        std::vector<std::string> lines{"Directory Tree for: " + path};
        walk_tree(*dir, "", 1, max_depth, lines);
        return join_lines(lines);
    } catch (const std::exception& e) {
        return std::string("ERR: list_dir failed: ") + e.what();
    }
}

std::string read_file(const std::string& path, long long start_line, long long end_line,
                      const std::vector<fs::path>& roots) {
    if (auto error = validate_path_arg(path)) return *error;
    try {
        return read_file_impl(path, start_line, end_line, roots);
    } catch (const std::exception& e) {
        return std::string("ERR: read_file failed: ") + e.what();
    }
}

std::string file_create(const std::string& path, const std::string& content, bool overwrite,
                        const std::vector<fs::path>& roots) {
    if (auto error = validate_path_arg(path)) return *error;
    try {
        if (has_nul(path)) throw std::invalid_argument("embedded null byte");
        std::string error;
        const auto file = locate_path(path, roots, /*for_write=*/true, error);
        if (!file) throw std::invalid_argument(error);
        struct ::stat st {};
        const bool existed = file->lstat(st);
        if (existed && !overwrite)
            return "ERR: File already exists at " + path +
                   ". Use overwrite=true to replace it, or edit_file_by_lines to modify it.";
        if (!file->rel.empty()) make_folders(file->parent());
        write_bytes(*file, content);
        return std::string("SUCCESS: ") + (existed ? "Overwrote" : "Created") + " file " + path;
    } catch (const std::exception& e) {
        return std::string("ERR: file_create failed: ") + e.what();
    }
}

std::string edit_file_by_lines(const std::string& path, long long start_line, long long end_line,
                               const std::string& new_content, const std::vector<fs::path>& roots) {
    if (auto error = validate_path_arg(path)) return *error;
    try {
        return edit_impl(path, start_line, end_line, new_content, roots);
    } catch (const std::exception& e) {
        return std::string("ERR: edit_file_by_lines failed: ") + e.what();
    }
}

// The work is a named local before the co_await: g++ 12 destroys a lambda temporary inside a co_await
// expression twice.
asio::awaitable<std::string> list_dir_tool(std::string path, long long max_depth, std::vector<fs::path> roots) {
    std::function<std::string()> work = [path = std::move(path), max_depth, roots = std::move(roots)] {
        return list_dir(path, max_depth, roots);
    };
    co_return co_await run_in_worker(std::move(work));
}

asio::awaitable<std::string> read_file_tool(std::string path, long long start_line, long long end_line,
                                            std::vector<fs::path> roots) {
    std::function<std::string()> work = [path = std::move(path), start_line, end_line, roots = std::move(roots)] {
        return read_file(path, start_line, end_line, roots);
    };
    co_return co_await run_in_worker(std::move(work));
}

asio::awaitable<std::string> file_create_tool(std::string path, std::string content, bool overwrite,
                                              std::vector<fs::path> roots) {
    std::function<std::string()> work = [path = std::move(path), content = std::move(content), overwrite,
                                         roots = std::move(roots)] { return file_create(path, content, overwrite, roots); };
    co_return co_await run_in_worker(std::move(work));
}

asio::awaitable<std::string> edit_file_by_lines_tool(std::string path, long long start_line, long long end_line,
                                                     std::string new_content, std::vector<fs::path> roots) {
    std::function<std::string()> work = [path = std::move(path), start_line, end_line,
                                         new_content = std::move(new_content), roots = std::move(roots)] {
        return edit_file_by_lines(path, start_line, end_line, new_content, roots);
    };
    co_return co_await run_in_worker(std::move(work));
}

}  // namespace tovalin::skill
