#include "builtin/tools/grep_tool.h"

#include <dirent.h>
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

#include "builtin/tools/file_scope.h"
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

// A matched line as shown: without surrounding white space, cut to kGrepMaxLineChars code points.
std::string shown_line(std::string_view line) {
    auto first = line.find_first_not_of(" \t\n\r\f\v");
    auto last = line.find_last_not_of(" \t\n\r\f\v");
    std::string_view stripped = first == std::string_view::npos ? std::string_view{} : line.substr(first, last - first + 1);
    if (stripped.size() <= kGrepMaxLineChars) return std::string(stripped);
    if (utils::cp_length(stripped) <= kGrepMaxLineChars) return std::string(stripped);
    return utils::cp_cut(stripped, kGrepMaxLineChars) + " ... [line truncated]";
}

struct FolderSearch {
    const utils::Regex& regex;
    std::optional<utils::Regex> prefilter;
    std::string file_pattern;
    std::vector<std::string> results;
    std::vector<std::string> skipped;  // files over the size limit
    bool truncated = false;

    void search_file(const ScopedPath& file, const std::string& rel) {
        std::string bytes;
        bool over = false;
        try {
            bytes = read_bytes(file, kGrepMaxFileBytes, &over);
        } catch (const ToolWorkStopped&) {
            throw;
        } catch (const std::exception&) {
            return;  // files that cannot be read are skipped
        }
        if (over) {
            skipped.push_back(rel);
            return;
        }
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
            if ((number & 0x3fff) == 0) check_tool_work_stopped();
            if (!regex.search(line)) continue;
            results.push_back(rel + ":" + std::to_string(number) + ": " + shown_line(line));
            if (static_cast<int>(results.size()) >= kGrepMaxFileMatches) {
                truncated = true;
                return;
            }
        }
    }

    void walk(const ScopedPath& dir, const std::string& rel_prefix) {
        check_tool_work_stopped();
        std::vector<std::string> names;
        {
            UniqueFd fd(dir.open(O_RDONLY | O_DIRECTORY));
            if (!fd) return;
            DIR* stream = ::fdopendir(fd.get());
            if (!stream) return;
            fd.release();
            while (const dirent* entry = ::readdir(stream)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(std::move(name));
            }
            ::closedir(stream);
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> folders;
        for (const auto& name : names) {
            const ScopedPath entry = dir.child(name);
            struct ::stat link {}, target {};
            if (!entry.lstat(link)) continue;
            const bool reachable = entry.stat(target);
            if (reachable && S_ISDIR(target.st_mode)) {
                // Links to folders are listed but not entered, as a top-down walk does by default.
                if (S_ISLNK(link.st_mode) || is_ignored_name(name) || name.front() == '.') continue;
                folders.push_back(name);
                continue;
            }
            if (name.front() == '.' || excluded_extension(name)) continue;
            if (::fnmatch(file_pattern.c_str(), name.c_str(), FNM_NOESCAPE) != 0) continue;
            // Only regular files are read: a named pipe or a device would block or never end.
            if (!reachable || !S_ISREG(target.st_mode)) continue;
            search_file(entry, rel_prefix + name);
            if (truncated) return;
        }
        for (const auto& name : folders) {
            walk(dir.child(name), rel_prefix + name + "/");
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

// The note on the files that were too large to search, or "".
std::string skipped_note(const std::vector<std::string>& skipped) {
    if (skipped.empty()) return "";
    std::string names;
    for (std::size_t i = 0; i < skipped.size() && i < 5; ++i) names += (i ? ", " : "") + skipped[i];
    if (skipped.size() > 5) names += ", ...";
    return "\nNote: skipped " + std::to_string(skipped.size()) + " file(s) larger than " +
           std::to_string(kGrepMaxFileBytes / (1024 * 1024)) + " MB: " + names;
}

std::string grep_folder(const std::string& pattern, const std::string& dir_path, const std::string& file_pattern,
                        const std::vector<fs::path>& roots) {
    const utils::Regex regex(pattern);
    FolderSearch search{regex, std::nullopt, file_pattern, {}, {}, false};
    if (whole_file_prefilter_safe(pattern)) search.prefilter.emplace(pattern, utils::kMultiline);
    if (!has_nul(dir_path)) {
        std::string error;
        const auto dir = locate_path(dir_path, roots, /*for_write=*/false, error);
        if (!dir) return "ERR: grep failed: " + error;
        struct ::stat st {};
        if (dir->stat(st) && S_ISDIR(st.st_mode)) search.walk(*dir, "");
    }
    if (search.results.empty()) return "No matches found for '" + pattern + "' in " + dir_path + skipped_note(search.skipped);
    if (search.truncated) search.results.push_back(truncation_line(kGrepMaxFileMatches));
    return join(search.results) + skipped_note(search.skipped);
}

}  // namespace

std::string grep(const std::string& pattern, const std::string& dir_path, const std::string& file_pattern,
                 const std::optional<std::string>& text, bool show_line_numbers, const std::vector<fs::path>& roots) {
    try {
        if (text) return grep_text(pattern, *text, show_line_numbers);
        return grep_folder(pattern, dir_path, file_pattern, roots);
    } catch (const utils::RegexError& e) {
        return std::string("ERR: Invalid regex pattern: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("ERR: grep failed: ") + e.what();
    }
}

asio::awaitable<std::string> grep_tool(std::string pattern, std::string dir_path, std::string file_pattern,
                                       std::optional<std::string> text, bool show_line_numbers,
                                       std::vector<fs::path> roots) {
    std::function<std::string()> work = [pattern = std::move(pattern), dir_path = std::move(dir_path),
                                         file_pattern = std::move(file_pattern), text = std::move(text),
                                         show_line_numbers, roots = std::move(roots)] {
        return grep(pattern, dir_path, file_pattern, text, show_line_numbers, roots);
    };
    co_return co_await run_in_worker(std::move(work));
}

}  // namespace tovalin::skill
