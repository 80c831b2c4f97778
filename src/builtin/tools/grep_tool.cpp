#include "builtin/tools/grep_tool.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "builtin/tools/file_text.h"
#include "builtin/tools/tool_worker_pool.h"
#include "core/shared/tool_security.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

bool is_ignored_name(const std::string& name) {
    const auto& ignored = IGNORE_DIRS();
    return std::find(ignored.begin(), ignored.end(), name) != ignored.end();
}

constexpr std::array<std::string_view, 5> kExcludedExtensions = {".jpg", ".pdf", ".png", ".pyc", ".zip"};

bool excluded_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext(name.substr(dot));
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::find(kExcludedExtensions.begin(), kExcludedExtensions.end(), ext) != kExcludedExtensions.end();
}

// The text with every byte that does not belong to a valid UTF-8 sequence dropped.
std::string drop_invalid_utf8(std::string bytes) {
    if (utils::is_valid_utf8(bytes)) return bytes;
    const std::string replaced = utils::to_valid_utf8(bytes);
    // to_valid_utf8 marks each bad byte with U+FFFD; a U+FFFD that was in the file is kept by
    // comparing against the original bytes as we go.
    std::string out;
    out.reserve(bytes.size());
    std::size_t src = 0;
    for (std::size_t i = 0; i < replaced.size();) {
        if (replaced.compare(i, 3, "\xEF\xBF\xBD") == 0 && bytes.compare(src, 3, "\xEF\xBF\xBD") != 0) {
            i += 3;
            ++src;
            continue;
        }
        out += replaced[i];
        ++i;
        ++src;
    }
    return out;
}

// Whether "no match anywhere in the file" proves "no match in any line": true unless the pattern can
// look past a line's own text (look-around, \A, \Z, \z, \G, inline flag groups).
bool whole_file_prefilter_safe(std::string_view pattern) {
    for (std::string_view marker : {"(?", "\\A", "\\Z", "\\z", "\\G"})
        if (pattern.find(marker) != std::string_view::npos) return false;
    return true;
}

// The file's bytes; false when it cannot be read.
bool read_whole(const fs::path& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (true) {
        if (done == out.size()) out.resize(out.size() + 4096);  // the file grew, or reports no size
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            out.resize(done);
            return n == 0;
        }
        done += static_cast<std::size_t>(n);
    }
}

struct FolderSearch {
    const utils::Regex& regex;
    std::optional<utils::Regex> prefilter;
    std::string file_pattern;
    std::vector<std::string> results;
    bool truncated = false;

    void search_file(const fs::path& path, const std::string& rel) {
        std::string bytes;
        if (!read_whole(path, bytes)) return;
        // Most files are valid UTF-8 with "\n" endings: they are searched as read, without a copy.
        std::string cleaned;
        std::string_view text = bytes;
        if (!utils::is_valid_utf8(bytes) || bytes.find('\r') != std::string::npos) {
            cleaned = normalize_newlines(drop_invalid_utf8(std::move(bytes)));
            text = cleaned;
        }
        if (prefilter && !prefilter->search(text)) return;
        long long number = 0;
        // Each line is searched with its own line ending, as a line read from a text file is.
        for (auto line : split_lines(text, /*keep_ends=*/true)) {
            ++number;
            if (!regex.search(line)) continue;
            auto first = line.find_first_not_of(" \t\n\r\f\v");
            auto last = line.find_last_not_of(" \t\n\r\f\v");
            std::string_view stripped = first == std::string_view::npos ? std::string_view{}
                                                                        : line.substr(first, last - first + 1);
            results.push_back(rel + ":" + std::to_string(number) + ": " + std::string(stripped));
            if (static_cast<int>(results.size()) >= kGrepMaxFileMatches) {
                truncated = true;
                return;
            }
        }
    }

    void walk(const fs::path& dir, const std::string& rel_prefix) {
        std::vector<fs::directory_entry> entries;
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        if (ec) return;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            entries.push_back(*it);
        }
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
        std::vector<std::pair<fs::path, std::string>> folders;
        for (const auto& entry : entries) {
            const std::string name = entry.path().filename().string();
            std::error_code e;
            if (entry.is_directory(e)) {
                // Links to folders are listed but not entered, as a top-down walk does by default.
                if (entry.is_symlink(e) || is_ignored_name(name) || name.front() == '.') continue;
                folders.emplace_back(entry.path(), rel_prefix + name + "/");
                continue;
            }
            if (name.front() == '.' || excluded_extension(name)) continue;
            if (::fnmatch(file_pattern.c_str(), name.c_str(), FNM_NOESCAPE) != 0) continue;
            // Only regular files are read: a named pipe or a device would block or never end.
            if (!entry.is_regular_file(e)) continue;
            search_file(entry.path(), rel_prefix + name);
            if (truncated) return;
        }
        for (const auto& [path, rel] : folders) {
            walk(path, rel);
            if (truncated) return;
        }
    }
};

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string truncation_line(int n) { return "... (truncated at " + std::to_string(n) + " matches)"; }

std::string grep_text(const std::string& pattern, const std::string& text, bool show_line_numbers) {
    const utils::Regex regex(pattern, utils::kMultiline);
    std::vector<std::string> results;
    long long number = 0;
    for (auto line : split_lines(text)) {
        ++number;
        if (!regex.search(line)) continue;
        results.push_back(show_line_numbers ? std::to_string(number) + ": " + std::string(line) : std::string(line));
        if (static_cast<int>(results.size()) >= kGrepMaxTextMatches) {
            results.push_back(truncation_line(kGrepMaxTextMatches));
            break;
        }
    }
    if (results.empty()) return "No matches found for '" + pattern + "' in text";
    return join(results);
}

std::string grep_folder(const std::string& pattern, const std::string& dir_path, const std::string& file_pattern) {
    const utils::Regex regex(pattern);
    FolderSearch search{regex, std::nullopt, file_pattern, {}, false};
    if (whole_file_prefilter_safe(pattern)) search.prefilter.emplace(pattern, utils::kMultiline);
    std::error_code ec;
    if (!has_nul(dir_path) && fs::is_directory(dir_path, ec)) search.walk(fs::path(dir_path), "");
    if (search.results.empty()) return "No matches found for '" + pattern + "' in " + dir_path;
    if (search.truncated) search.results.push_back(truncation_line(kGrepMaxFileMatches));
    return join(search.results);
}

}  // namespace

std::string grep(const std::string& pattern, const std::string& dir_path, const std::string& file_pattern,
                 const std::optional<std::string>& text, bool show_line_numbers) {
    try {
        if (text) return grep_text(pattern, *text, show_line_numbers);
        return grep_folder(pattern, dir_path, file_pattern);
    } catch (const utils::RegexError& e) {
        return std::string("ERR: Invalid regex pattern: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("ERR: grep failed: ") + e.what();
    }
}

asio::awaitable<std::string> grep_tool(std::string pattern, std::string dir_path, std::string file_pattern,
                                       std::optional<std::string> text, bool show_line_numbers) {
    std::function<std::string()> work = [pattern = std::move(pattern), dir_path = std::move(dir_path),
                                         file_pattern = std::move(file_pattern), text = std::move(text),
                                         show_line_numbers] {
        return grep(pattern, dir_path, file_pattern, text, show_line_numbers);
    };
    co_return co_await run_in_worker(std::move(work));
}

}  // namespace tovalin::skill
