#include "builtin/tools/grep_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <algorithm>
#include <array>
#include <memory>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "builtin/tools/file_scope.h"
#include "builtin/tools/file_text.h"
#include "builtin/tools/tool_worker_pool.h"
#include "builtin/tools/tool_security.h"
#include "utils/file_io.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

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

// Whether every byte is ASCII, eight at a time: most source files are, and then need no UTF-8 check.
bool all_ascii(std::string_view text) {
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        seen |= word;
    }
    for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
    return (seen & 0x8080808080808080ULL) == 0;
}

using utils::FolderEntry;

// The entries of an open folder, sorted by name (none when it cannot be read); takes the descriptor.
std::vector<FolderEntry> read_folder(int fd) {
    auto entries = utils::read_folder_entries(fd).value_or(std::vector<FolderEntry>{});
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

struct FolderSearch {
    FolderSearch(const utils::Regex& line_regex, std::string files) : regex(line_regex), file_pattern(std::move(files)) {}

    const utils::Regex& regex;
    std::optional<utils::Regex> prefilter;  // the same pattern over a whole file, lines meeting at "\n"
    std::string file_pattern;
    std::vector<std::string> results;
    std::vector<std::string> skipped;  // files over the size limit
    bool truncated = false;
    // One read buffer for every file, grown to the largest file read.
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;

    bool wanted_file(const std::string& name) const {
        if (name.front() == '.' || excluded_extension(name)) return false;
        return ::fnmatch(file_pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
    }

    // Reads the whole file into `buffer`; false when it cannot be read (skipped silently) or is over
    // the size limit (named in the note).
    bool read_into_buffer(int fd, const struct ::stat& st, const std::string& rel, std::size_t& size) {
        if (static_cast<std::uintmax_t>(st.st_size) > kGrepMaxFileBytes) {
            skipped.push_back(rel);
            return false;
        }
        const std::size_t want = static_cast<std::size_t>(st.st_size) + 1;  // +1 sees a file that grew
        if (want > capacity) {
            capacity = std::max(want, std::size_t{1} << 16);
            buffer = std::make_unique<char[]>(capacity);
        }
        size = 0;
        while (true) {
            if (size == capacity) {
                if (capacity > kGrepMaxFileBytes) {
                    skipped.push_back(rel);
                    return false;
                }
                const std::size_t grown = std::min(capacity * 2, kGrepMaxFileBytes + 1);
                auto bigger = std::make_unique<char[]>(grown);
                std::memcpy(bigger.get(), buffer.get(), size);
                buffer = std::move(bigger);
                capacity = grown;
            }
            const ssize_t n = ::read(fd, buffer.get() + size, capacity - size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) break;
            size += static_cast<std::size_t>(n);
        }
        if (size > kGrepMaxFileBytes) {
            skipped.push_back(rel);
            return false;
        }
        return true;
    }

    void add_result(const std::string& rel, long long number, std::string_view line) {
        results.push_back(rel + ":" + std::to_string(number) + ": " + shown_line(line));
        if (static_cast<int>(results.size()) >= kGrepMaxFileMatches) truncated = true;
    }

    // The text is valid UTF-8 with "\n" endings. Each line is searched with its own line ending, as a
    // line read from a text file is; with the prefilter only the lines where the whole-file search
    // lands are tried (a match within one line is a match of the whole text at the same place, so no
    // line before the next whole-text match can match).
    void search_text(std::string_view text, const std::string& rel) {
        long long number = 1;         // the line that starts at `counted`
        std::size_t counted = 0;
        auto line_number_at = [&](std::size_t line_start) {
            number += std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                                 text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
            counted = line_start;
            return number;
        };
        std::size_t pos = 0;
        long long tried = 0;
        while (pos < text.size()) {
            if ((++tried & 0x3fff) == 0) check_tool_work_stopped();
            std::size_t line_start = pos;
            if (prefilter) {
                const std::size_t hit = prefilter->find_in_valid_utf8(text, pos);
                if (hit == std::string_view::npos) return;
                const auto before = hit == 0 ? std::string_view::npos : text.rfind('\n', hit - 1);
                line_start = before == std::string_view::npos ? 0 : before + 1;
                if (line_start < pos) line_start = pos;
                if (line_start >= text.size()) return;
            }
            const auto nl = text.find('\n', line_start);
            const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl + 1;
            const std::string_view line = text.substr(line_start, line_end - line_start);
            if (regex.find_in_valid_utf8(line) != std::string_view::npos) {
                add_result(rel, line_number_at(line_start), line);
                if (truncated) return;
            }
            pos = line_end;
        }
    }

    void search_fd(int fd, const struct ::stat& st, const std::string& rel) {
        std::size_t size = 0;
        if (!read_into_buffer(fd, st, rel, size)) return;
        const std::string_view bytes(buffer.get(), size);
        // Most files are valid UTF-8 with "\n" endings: they are searched as read, without a copy.
        if ((all_ascii(bytes) || utils::is_valid_utf8(bytes)) && bytes.find('\r') == std::string_view::npos) {
            search_text(bytes, rel);
            return;
        }
        const std::string cleaned = normalize_newlines(drop_invalid_utf8(std::string(bytes)));
        search_text(cleaned, rel);
    }

    // A file reached through a link (or on a file system that does not give entry types): placed
    // beneath the searched folder like any tool path.
    void search_located(const ScopedPath& entry, const std::string& rel) {
        try {
            const UniqueFd fd = open_regular_file(entry);
            struct ::stat st {};
            if (::fstat(fd.get(), &st) == 0) search_fd(fd.get(), st, rel);
        } catch (const ToolWorkStopped&) {
            throw;
        } catch (const std::exception&) {
            // files that cannot be read are skipped
        }
    }

    // `fd` is the open folder (taken); `dir` the same folder as a located path.
    void walk(int fd, const ScopedPath& dir, const std::string& rel_prefix) {
        check_tool_work_stopped();
        const int dir_fd = ::dup(fd);
        const UniqueFd held(dir_fd);
        const auto entries = read_folder(fd);
        if (!held) return;
        std::vector<std::string> folders;
        for (const auto& e : entries) {
            const std::string& name = e.name;
            unsigned char type = e.type;
            if (type == DT_LNK || type == DT_UNKNOWN) {
                const ScopedPath entry = dir.child(name);
                struct ::stat link {}, target {};
                if (!entry.lstat(link)) continue;
                if (entry.stat(target) && S_ISDIR(target.st_mode)) {
                    // Links to folders are listed but not entered, as a top-down walk does by default.
                    if (S_ISLNK(link.st_mode) || is_ignored_name(name) || name.front() == '.') continue;
                    folders.push_back(name);
                    continue;
                }
                if (wanted_file(name)) search_located(entry, rel_prefix + name);
            } else if (type == DT_DIR) {
                if (is_ignored_name(name) || name.front() == '.') continue;
                folders.push_back(name);
                continue;
            } else if (type == DT_REG) {
                if (!wanted_file(name)) continue;
                // The name is one entry of this folder and a final link is not followed: the open stays
                // here. O_NONBLOCK: a pipe put in the file's place since the listing never blocks.
                const UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
                struct ::stat st {};
                if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                search_fd(file.get(), st, rel_prefix + name);
            }
            // Named pipes, devices and sockets are never read: they would block or never end.
            if (truncated) return;
        }
        for (const auto& name : folders) {
            const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            walk(sub, dir.child(name), rel_prefix + name + "/");
            if (truncated) return;
        }
    }
};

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
    return utils::join(results, "\n");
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
    FolderSearch search(regex, file_pattern);
    if (whole_file_prefilter_safe(pattern)) search.prefilter.emplace(pattern, utils::kMultiline);
    if (!has_nul(dir_path)) {
        std::string error;
        const auto dir = locate_path(dir_path, roots, /*for_write=*/false, error);
        if (!dir) return "ERR: grep failed: " + error;
        const int fd = dir->open(O_RDONLY | O_DIRECTORY);
        if (fd >= 0) search.walk(fd, *dir, "");
    }
    if (search.results.empty()) return "No matches found for '" + pattern + "' in " + dir_path + skipped_note(search.skipped);
    if (search.truncated) search.results.push_back(truncation_line(kGrepMaxFileMatches));
    return utils::join(search.results, "\n") + skipped_note(search.skipped);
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
