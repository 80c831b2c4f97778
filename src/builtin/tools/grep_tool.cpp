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
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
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

// The searching state of one thread: its read buffer, grown to the largest file it has read.
struct FileSearcher {
    FileSearcher(const utils::Regex& line_regex, const utils::Regex* whole) : regex(line_regex), prefilter(whole) {}

    const utils::Regex& regex;
    const utils::Regex* prefilter;  // the same pattern over a whole file, lines meeting at "\n"
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
};

// What one piece of the walk found, in walk order: the matched lines, and the files skipped as too
// large, each with the number of this piece's matches found before it.
struct PieceOutput {
    std::vector<std::string> results;
    std::vector<std::pair<std::size_t, std::string>> skipped;
    bool full() const { return static_cast<int>(results.size()) >= kGrepMaxFileMatches; }
};

// Reads the whole file into the searcher's buffer; false when it cannot be read (skipped silently) or
// is over the size limit (named in the note).
bool read_into_buffer(FileSearcher& s, PieceOutput& out, int fd, const struct ::stat& st, const std::string& rel,
                      std::size_t& size) {
    auto skip = [&] { out.skipped.emplace_back(out.results.size(), rel); };
    if (static_cast<std::uintmax_t>(st.st_size) > kGrepMaxFileBytes) {
        skip();
        return false;
    }
    const std::size_t want = static_cast<std::size_t>(st.st_size) + 1;  // +1 sees a file that grew
    if (want > s.capacity) {
        s.capacity = std::max(want, std::size_t{1} << 16);
        s.buffer = std::make_unique<char[]>(s.capacity);
    }
    size = 0;
    while (true) {
        if (size == s.capacity) {
            if (s.capacity > kGrepMaxFileBytes) {
                skip();
                return false;
            }
            const std::size_t grown = std::min(s.capacity * 2, kGrepMaxFileBytes + 1);
            auto bigger = std::make_unique<char[]>(grown);
            std::memcpy(bigger.get(), s.buffer.get(), size);
            s.buffer = std::move(bigger);
            s.capacity = grown;
        }
        const ssize_t n = ::read(fd, s.buffer.get() + size, s.capacity - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
        // A read that came short at the size the file had is at its end: no further call to hear so.
        if (size == static_cast<std::size_t>(st.st_size) && size < s.capacity) break;
    }
    if (size > kGrepMaxFileBytes) {
        skip();
        return false;
    }
    return true;
}

// The text is valid UTF-8 with "\n" endings. Each line is searched with its own line ending, as a
// line read from a text file is; with the prefilter only the lines where the whole-file search lands
// are tried (a match within one line is a match of the whole text at the same place, so no line
// before the next whole-text match can match).
void search_text(const FileSearcher& s, PieceOutput& out, std::string_view text, const std::string& rel) {
    long long number = 1;  // the line that starts at `counted`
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
        if (s.prefilter) {
            const std::size_t hit = s.prefilter->find_in_valid_utf8(text, pos);
            if (hit == std::string_view::npos) return;
            const auto before = hit == 0 ? std::string_view::npos : text.rfind('\n', hit - 1);
            line_start = before == std::string_view::npos ? 0 : before + 1;
            if (line_start < pos) line_start = pos;
            if (line_start >= text.size()) return;
        }
        const auto nl = text.find('\n', line_start);
        const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(line_start, line_end - line_start);
        if (s.regex.find_in_valid_utf8(line) != std::string_view::npos) {
            out.results.push_back(rel + ":" + std::to_string(line_number_at(line_start)) + ": " + shown_line(line));
            if (out.full()) return;
        }
        pos = line_end;
    }
}

void search_fd(FileSearcher& s, PieceOutput& out, int fd, const struct ::stat& st, const std::string& rel) {
    std::size_t size = 0;
    if (!read_into_buffer(s, out, fd, st, rel, size)) return;
    const std::string_view bytes(s.buffer.get(), size);
    // Most files are valid UTF-8 with "\n" endings: they are searched as read, without a copy.
    if ((all_ascii(bytes) || utils::is_valid_utf8(bytes)) && bytes.find('\r') == std::string_view::npos) {
        search_text(s, out, bytes, rel);
        return;
    }
    const std::string cleaned = normalize_newlines(drop_invalid_utf8(std::string(bytes)));
    search_text(s, out, cleaned, rel);
}

// A file reached through a link (or on a file system that does not give entry types): placed beneath
// the searched folder like any tool path.
void search_located(FileSearcher& s, PieceOutput& out, const ScopedPath& entry, const std::string& rel) {
    try {
        const UniqueFd fd = open_regular_file(entry);
        struct ::stat st {};
        if (::fstat(fd.get(), &st) == 0) search_fd(s, out, fd.get(), st, rel);
    } catch (const ToolWorkStopped&) {
        throw;
    } catch (const std::exception&) {
        // files that cannot be read are skipped
    }
}

// An open folder of the walk, shared by the pieces that search its files.
struct WalkFolder {
    UniqueFd fd;
    ScopedPath dir;
    std::string rel_prefix;
};

// The place of a piece of work in the walk's order (compared as a sequence): a folder at K lists its
// entries; its files are searched in runs at K+(0, i), then its sub-folders walked at K+(1, j). Every
// piece a folder makes sorts after the folder and before whatever follows the folder's tree.
using WalkKey = std::vector<std::uint32_t>;

WalkKey child_key(const WalkKey& parent, std::uint32_t part, std::uint32_t index) {
    WalkKey key;
    key.reserve(parent.size() + 2);
    key = parent;
    key.push_back(part);
    key.push_back(index);
    return key;
}

// A folder to list (`folder` itself, or the sub-folder `name` of it: a folder is opened only when its
// turn comes, so the descriptors held stay few however wide the tree), or a run of files to search.
struct WalkPiece {
    std::shared_ptr<const WalkFolder> folder;
    bool list = false;
    std::string name;
    std::vector<utils::FolderEntry> files;
};

// The walk of a folder tree, done by the calling thread and, once there is more than one piece of work,
// by a few helper threads. Pieces are taken earliest in walk order first, and the answer is put
// together in walk order, so it is the one a walk on one thread gives: the search ends as soon as the
// pieces before every unfinished one hold the 100 matches.
class ParallelWalk {
public:
    ParallelWalk(const utils::Regex& regex, const utils::Regex* prefilter, std::string file_pattern)
        : regex_(regex), prefilter_(prefilter), file_pattern_(std::move(file_pattern)) {}

    // Walks from the open folder `fd` (taken). Rethrows what stopped a piece (a stop of the work).
    void run(int fd, const ScopedPath& dir) {
        auto root = std::make_shared<WalkFolder>(WalkFolder{UniqueFd(fd), dir, ""});
        pending_.emplace(WalkKey{}, WalkPiece{std::move(root), true, {}, {}});
        work_or_stop();
        std::vector<std::thread> helpers;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            helpers.swap(helpers_);
        }
        for (auto& helper : helpers) helper.join();
        if (error_) std::rethrow_exception(error_);
    }

    // The matches in walk order (at most 100), whether the limit was reached, and the skipped files.
    void answer(std::vector<std::string>& results, bool& truncated, std::vector<std::string>& skipped) {
        std::size_t before = 0;
        for (auto& [key, out] : done_) {
            for (auto& [at, name] : out.skipped)
                if (before + at < static_cast<std::size_t>(kGrepMaxFileMatches)) skipped.push_back(std::move(name));
            for (auto& line : out.results) {
                if (results.size() >= static_cast<std::size_t>(kGrepMaxFileMatches)) break;
                results.push_back(std::move(line));
            }
            before += out.results.size();
            if (before >= static_cast<std::size_t>(kGrepMaxFileMatches)) break;
        }
        truncated = results.size() >= static_cast<std::size_t>(kGrepMaxFileMatches);
    }

private:
    static constexpr std::size_t kFilesPerPiece = 32;

    bool wanted_file(const std::string& name) const {
        if (name.front() == '.' || excluded_extension(name)) return false;
        return ::fnmatch(file_pattern_.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
    }

    // Lists a folder: its files become pieces of runs of files, its sub-folders pieces of their own.
    void list_folder(const WalkKey& key, const WalkPiece& piece, std::vector<std::pair<WalkKey, WalkPiece>>& made) {
        check_tool_work_stopped();
        std::shared_ptr<const WalkFolder> folder = piece.folder;
        if (!piece.name.empty()) {
            const WalkFolder& parent = *piece.folder;
            const int sub = ::openat(parent.fd.get(), piece.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) return;
            folder = std::make_shared<WalkFolder>(
                WalkFolder{UniqueFd(sub), parent.dir.child(piece.name), parent.rel_prefix + piece.name + "/"});
        }
        const int listed = ::dup(folder->fd.get());
        if (listed < 0) return;
        const auto entries = read_folder(listed);
        std::vector<utils::FolderEntry> files;
        std::uint32_t runs = 0, subs = 0;
        auto flush = [&] {
            if (files.empty()) return;
            made.emplace_back(child_key(key, 0, runs++), WalkPiece{folder, false, {}, std::move(files)});
            files.clear();
        };
        std::vector<std::string> folders;
        for (const auto& e : entries) {
            const std::string& name = e.name;
            if (e.type == DT_LNK || e.type == DT_UNKNOWN) {
                const ScopedPath entry = folder->dir.child(name);
                struct ::stat link {}, target {};
                if (!entry.lstat(link)) continue;
                if (entry.stat(target) && S_ISDIR(target.st_mode)) {
                    // Links to folders are listed but not entered, as a top-down walk does by default.
                    if (S_ISLNK(link.st_mode) || is_ignored_name(name) || name.front() == '.') continue;
                    folders.push_back(name);
                    continue;
                }
                if (wanted_file(name)) files.push_back(e);
            } else if (e.type == DT_DIR) {
                if (is_ignored_name(name) || name.front() == '.') continue;
                folders.push_back(name);
            } else if (e.type == DT_REG) {
                if (wanted_file(name)) files.push_back(e);
            }
            // Named pipes, devices and sockets are never read: they would block or never end.
            if (files.size() == kFilesPerPiece) flush();
        }
        flush();
        for (auto& name : folders) made.emplace_back(child_key(key, 1, subs++), WalkPiece{folder, true, std::move(name), {}});
    }

    void search_files(FileSearcher& searcher, const WalkPiece& piece, PieceOutput& out) {
        const WalkFolder& folder = *piece.folder;
        for (const auto& e : piece.files) {
            if (stop_.load(std::memory_order_relaxed)) return;
            check_tool_work_stopped();
            const std::string rel = folder.rel_prefix + e.name;
            if (e.type == DT_REG) {
                // The name is one entry of this folder and a final link is not followed: the open stays
                // here. O_NONBLOCK: a pipe put in the file's place since the listing never blocks.
                const UniqueFd file(::openat(folder.fd.get(), e.name.c_str(),
                                             O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
                struct ::stat st {};
                if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                search_fd(searcher, out, file.get(), st, rel);
            } else {
                search_located(searcher, out, folder.dir.child(e.name), rel);
            }
            if (out.full()) return;
        }
    }

    // Whether the finished pieces before the first unfinished one hold the match limit (under the lock).
    bool limit_reached() const {
        const WalkKey* first_open = nullptr;
        if (!pending_.empty()) first_open = &pending_.begin()->first;
        if (!running_.empty() && (!first_open || *running_.begin() < *first_open)) first_open = &*running_.begin();
        std::size_t found = 0;
        for (const auto& [key, out] : done_) {
            if (first_open && !(key < *first_open)) break;
            found += out.results.size();
            if (found >= static_cast<std::size_t>(kGrepMaxFileMatches)) return true;
        }
        return false;
    }

    // Starts helpers up to one for every piece waiting beyond the first, at most the machine's cores
    // less the caller's thread (and at most kMaxThreads in all). Under the lock.
    void start_helpers() {
        const std::size_t wanted = std::min<std::size_t>(max_helpers_, pending_.empty() ? 0 : pending_.size() - 1);
        while (!stop_ && !closing_ && helpers_.size() < wanted) {
            try {
                helpers_.emplace_back([this] {
                    const ToolWorkStopShare::Scope scope(share_);
                    work_or_stop();
                });
            } catch (const std::system_error&) {
                max_helpers_ = helpers_.size();  // no more threads to be had: those there are do the work
                return;
            }
        }
    }

    // Works until the walk is done; what stops it (a stop of the work) stops every thread's work and
    // is kept for run() to rethrow.
    void work_or_stop() {
        try {
            work();
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!error_) error_ = std::current_exception();
            stop_ = true;
            wake_.notify_all();
        }
    }

    void work() {
        FileSearcher searcher(regex_, prefilter_);
        std::unique_lock lock(mutex_);
        while (true) {
            if (stop_ || (pending_.empty() && running_.empty())) break;
            if (pending_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto node = pending_.extract(pending_.begin());
            running_.insert(node.key());
            lock.unlock();
            std::vector<std::pair<WalkKey, WalkPiece>> made;
            PieceOutput out;
            std::exception_ptr error;
            try {
                if (node.mapped().list)
                    list_folder(node.key(), node.mapped(), made);
                else
                    search_files(searcher, node.mapped(), out);
            } catch (...) {
                error = std::current_exception();
            }
            node.mapped().folder.reset();
            lock.lock();
            running_.erase(node.key());
            if (error) {
                if (!error_) error_ = error;
                stop_ = true;
                break;
            }
            for (auto& [key, piece] : made) pending_.emplace(std::move(key), std::move(piece));
            if (!out.results.empty() || !out.skipped.empty()) done_.emplace(node.key(), std::move(out));
            if (limit_reached()) stop_ = true;
            // Helpers join as pieces wait: a folder of a few files is searched by the calling thread alone.
            start_helpers();
            if (!made.empty() || stop_ || (pending_.empty() && running_.empty())) wake_.notify_all();
        }
        wake_.notify_all();
    }

    static constexpr unsigned kMaxThreads = 8;

    const utils::Regex& regex_;
    const utils::Regex* prefilter_;
    const std::string file_pattern_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<WalkKey, WalkPiece> pending_;
    std::set<WalkKey> running_;
    std::map<WalkKey, PieceOutput> done_;
    std::atomic<bool> stop_{false};
    std::exception_ptr error_;
    const ToolWorkStopShare share_;  // made on the calling thread: the helpers answer to its stop
    std::size_t max_helpers_ = std::min(std::max(1u, std::thread::hardware_concurrency()), kMaxThreads) - 1;
    bool closing_ = false;
    std::vector<std::thread> helpers_;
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
    std::optional<utils::Regex> prefilter;
    if (whole_file_prefilter_safe(pattern)) prefilter.emplace(pattern, utils::kMultiline);
    std::vector<std::string> results;
    std::vector<std::string> skipped;
    bool truncated = false;
    if (!has_nul(dir_path)) {
        std::string error;
        const auto dir = locate_path(dir_path, roots, /*for_write=*/false, error);
        if (!dir) return "ERR: grep failed: " + error;
        const int fd = dir->open(O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            ParallelWalk walk(regex, prefilter ? &*prefilter : nullptr, file_pattern);
            walk.run(fd, *dir);
            walk.answer(results, truncated, skipped);
        }
    }
    if (results.empty()) return "No matches found for '" + pattern + "' in " + dir_path + skipped_note(skipped);
    if (truncated) results.push_back(truncation_line(kGrepMaxFileMatches));
    return utils::join(results, "\n") + skipped_note(skipped);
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
