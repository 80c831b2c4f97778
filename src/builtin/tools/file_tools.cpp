#include "builtin/tools/file_tools.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>
#include <vector>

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

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct TreeEntry {
    std::string name;
    fs::path path;
    bool folder;
};

void walk_tree(const fs::path& dir, const std::string& prefix, long long depth, long long max_depth,
               std::vector<std::string>& lines) {
    if (depth > max_depth) return;
    std::vector<TreeEntry> entries;
    try {
        for (const auto& entry : fs::directory_iterator(dir)) {
            std::string name = entry.path().filename().string();
            if (is_ignored_name(name) || name.rfind("._", 0) == 0 || name == ".DS_Store") continue;
            entries.push_back({std::move(name), entry.path(), is_dir(entry.path())});
        }
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::permission_denied) {
            lines.push_back(prefix + "[Permission Denied]");
            return;
        }
        throw;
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
        if (e.folder) walk_tree(e.path, prefix + (last ? "    " : "│   "), depth + 1, max_depth, lines);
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

// Reads a large file block by block (never whole), keeping lines [first, last] (1-based; last < 0: to
// the end) without their endings, and answers the number of lines of the whole file.
long long scan_large_file(const fs::path& path, long long first, long long last, std::vector<std::string>* kept) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open '" + path.string() + "'");
    constexpr std::size_t kBlock = 1 << 20;
    std::string block(kBlock, '\0');
    std::string pending;
    bool open_line = false;  // bytes seen since the last line ending
    long long count = 0;
    bool after_cr = false;
    auto wanted = [&](long long number) { return kept && number >= first && (last < 0 || number <= last); };
    auto finish_line = [&] {
        ++count;
        if (wanted(count)) kept->push_back(utils::to_valid_utf8(pending));
        pending.clear();
        open_line = false;
    };
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(kBlock));
        const auto got = static_cast<std::size_t>(in.gcount());
        for (std::size_t i = 0; i < got; ++i) {
            const char c = block[i];
            if (after_cr) {
                after_cr = false;
                if (c == '\n') continue;
            }
            if (c == '\n' || c == '\r') {
                after_cr = c == '\r';
                finish_line();
                continue;
            }
            open_line = true;
            if (wanted(count + 1)) pending += c;
        }
    }
    if (open_line) finish_line();
    return count;
}

std::string read_file_bytes(const fs::path& path) {
    if (is_dir(path)) throw std::runtime_error("'" + path.string() + "' is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open '" + path.string() + "'");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read '" + path.string() + "'");
    return bytes;
}

std::string read_file_impl(const std::string& path, long long start_line, long long end_line) {
    const fs::path p(path);
    if (has_nul(path) || !is_regular(p)) return "ERR: File not found or is a directory: " + path;
    const bool ranged = !(start_line == 1 && end_line == -1);
    const auto size = fs::file_size(p);
    std::vector<std::string> selected;
    long long total = 0;
    long long first = std::max(1LL, start_line);
    long long shown_end = 0;
    if (size > kLargeFileBytes) {
        if (!ranged) {
            total = scan_large_file(p, 1, 0, nullptr);
            return "INFO: File '" + path + "' is large (" + format_mib(size) + " MB, " + std::to_string(total) +
                   " lines total). Use start_line/end_line to read in chunks (suggested: " +
                   std::to_string(kSuggestedChunkLines) + " lines each).\nExample: read_file(path='" + path +
                   "', start_line=1, end_line=" + std::to_string(kSuggestedChunkLines) + ")";
        }
        total = scan_large_file(p, first, end_line, &selected);
        shown_end = end_line == -1 ? total : std::min(end_line, total);
        if (end_line < -1 || (end_line >= 0 && end_line < first)) selected.clear();
    } else {
        const std::string text = read_text_file(p);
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

std::string edit_impl(const std::string& path, long long start_line, long long end_line, const std::string& new_content) {
    const fs::path p(path);
    if (has_nul(path) || !path_exists(p)) return "ERR: File not found: " + path;
    // The backup is taken before anything else, so even a refused edit leaves a fresh copy.
    // It replaces an older backup (and a link standing in its place) rather than writing through it.
    const std::string bytes = read_file_bytes(p);
    write_text_file(fs::path(path + ".bak"), bytes);
    const std::string text = normalize_newlines(utils::is_valid_utf8(bytes) ? bytes : utils::to_valid_utf8(bytes));
    const auto lines = split_lines(text, /*keep_ends=*/true);
    if (start_line < 1 || end_line < start_line)
        return "ERR: Invalid range start_line=" + std::to_string(start_line) + ", end_line=" + std::to_string(end_line) +
               ".";
    std::vector<std::string> new_lines;
    for (auto line : split_lines(new_content, /*keep_ends=*/true)) new_lines.emplace_back(line);
    if (!new_content.empty() && new_content.back() != '\n') new_lines.back() += '\n';

    const auto count = static_cast<long long>(lines.size());
    std::vector<std::string> result;
    for (long long i = 0; i < std::min(start_line - 1, count); ++i) result.emplace_back(lines[static_cast<std::size_t>(i)]);
    for (auto& l : new_lines) result.push_back(l);
    for (long long i = end_line; i < count; ++i) result.emplace_back(lines[static_cast<std::size_t>(i)]);
    std::string joined;
    for (const auto& l : result) joined += l;
    write_text_file(p, joined);

    const long long new_count = static_cast<long long>(result.size());
    const long long added = static_cast<long long>(new_lines.size());
    const long long from = std::max(1LL, start_line - 3);
    const long long to = std::min(new_count, start_line + added + 3);
    const std::string rule(35, '-');
    std::string out = "SUCCESS: Replaced lines " + std::to_string(start_line) + " to " + std::to_string(end_line) +
                      ".\nPlease verify the indentation and syntax in the resulting snippet below:\n" + rule + "\n";
    for (long long n = from; n <= to; ++n) {
        const auto& raw = result[static_cast<std::size_t>(n - 1)];
        const bool is_new = n >= start_line && n < start_line + added;
        std::string line = std::string(is_new ? ">> " : "   ") + numbered_line(n, raw);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        out += line + "\n";
    }
    out += rule;
    return out;
}

}  // namespace

std::string list_dir(const std::string& path, long long max_depth) {
    if (auto error = validate_path_arg(path)) return *error;
    try {
        if (has_nul(path) || !is_dir(fs::path(path))) return "ERR: Directory not found: " + path;
        std::vector<std::string> lines{"Directory Tree for: " + path};
        walk_tree(fs::path(path), "", 1, max_depth, lines);
        return join_lines(lines);
    } catch (const std::exception& e) {
        return std::string("ERR: list_dir failed: ") + e.what();
    }
}

std::string read_file(const std::string& path, long long start_line, long long end_line) {
    if (auto error = validate_path_arg(path)) return *error;
    try {
        return read_file_impl(path, start_line, end_line);
    } catch (const std::exception& e) {
        return std::string("ERR: read_file failed: ") + e.what();
    }
}

std::string file_create(const std::string& path, const std::string& content, bool overwrite) {
    if (auto error = validate_path_arg(path)) return *error;
    try {
        if (has_nul(path)) throw std::invalid_argument("embedded null byte");
        const fs::path p(path);
        std::error_code ec;
        const bool existed = fs::exists(fs::symlink_status(p, ec));
        if (existed && !overwrite)
            return "ERR: File already exists at " + path +
                   ". Use overwrite=true to replace it, or edit_file_by_lines to modify it.";
        if (p.has_parent_path()) fs::create_directories(p.parent_path());
        write_text_file(p, content);
        return std::string("SUCCESS: ") + (existed ? "Overwrote" : "Created") + " file " + path;
    } catch (const std::exception& e) {
        return std::string("ERR: file_create failed: ") + e.what();
    }
}

std::string edit_file_by_lines(const std::string& path, long long start_line, long long end_line,
                               const std::string& new_content) {
    if (auto error = validate_path_arg(path)) return *error;
    try {
        return edit_impl(path, start_line, end_line, new_content);
    } catch (const std::exception& e) {
        return std::string("ERR: edit_file_by_lines failed: ") + e.what();
    }
}

// The work is a named local before the co_await: g++ 12 destroys a lambda temporary inside a co_await
// expression twice.
asio::awaitable<std::string> list_dir_tool(std::string path, long long max_depth) {
    std::function<std::string()> work = [path = std::move(path), max_depth] { return list_dir(path, max_depth); };
    co_return co_await run_in_worker(std::move(work));
}

asio::awaitable<std::string> read_file_tool(std::string path, long long start_line, long long end_line) {
    std::function<std::string()> work = [path = std::move(path), start_line, end_line] {
        return read_file(path, start_line, end_line);
    };
    co_return co_await run_in_worker(std::move(work));
}

asio::awaitable<std::string> file_create_tool(std::string path, std::string content, bool overwrite) {
    std::function<std::string()> work = [path = std::move(path), content = std::move(content), overwrite] {
        return file_create(path, content, overwrite);
    };
    co_return co_await run_in_worker(std::move(work));
}

asio::awaitable<std::string> edit_file_by_lines_tool(std::string path, long long start_line, long long end_line,
                                                     std::string new_content) {
    std::function<std::string()> work = [path = std::move(path), start_line, end_line,
                                         new_content = std::move(new_content)] {
        return edit_file_by_lines(path, start_line, end_line, new_content);
    };
    co_return co_await run_in_worker(std::move(work));
}

}  // namespace tovalin::skill
