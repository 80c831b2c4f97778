#include "builtin/tools/file_tools.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "builtin/tools/file_scope.h"
#include "builtin/tools/file_text.h"
#include "builtin/tools/tool_worker_pool.h"
#include "builtin/tools/tool_security.h"
#include "utils/file_io.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The names in a folder (without "." and ".."); throws with errno kept in `err` when it cannot be read.
std::vector<std::string> folder_names(const ScopedPath& dir, int& err) {
    err = 0;
    UniqueFd fd(dir.open(O_RDONLY | O_DIRECTORY));
    if (!fd) {
        err = errno;
        return {};
    }
    const auto entries = utils::read_folder_entries(fd.release());
    if (!entries) {
        err = errno;
        return {};
    }
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (const auto& entry : *entries) names.push_back(entry.name);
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

std::string format_mib(std::uintmax_t bytes) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buffer;
}

// The block the streaming reads of this thread read into, kept for its life: reading a file then
// touches no fresh memory (on a busy machine a page fault costs more than copying the page).
constexpr std::size_t kStreamBlock = 256 << 10;

char* stream_block() {
    thread_local const std::unique_ptr<char[]> block(new char[kStreamBlock]);
    return block.get();
}

// Streams the file's first `byte_limit` bytes block by block (never whole) and hands its lines on as
// they are found: `part(text, ends)` with the bytes of a line that lie in one block, `ends` where the
// line ends there. A line split between blocks comes in several parts; a last line without an ending
// comes with `ends` at the end of the file. Lines end at "\n", "\r\n" or "\r".
template <class Part>
void for_each_line_part(const ScopedPath& file, std::uintmax_t byte_limit, Part&& part) {
    UniqueFd fd = open_regular_file(file);
    char* const block = stream_block();
    std::uintmax_t left = byte_limit;
    bool open_line = false;  // bytes seen since the last line ending
    bool after_cr = false;
    while (left > 0) {
        check_tool_work_stopped();
        const ssize_t got = ::read(fd.get(), block, static_cast<std::size_t>(std::min<std::uintmax_t>(kStreamBlock, left)));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw io_error("cannot read", file.absolute(), errno);
        }
        if (got == 0) break;
        left -= static_cast<std::uintmax_t>(got);
        const char* at = block;
        const char* const end = at + got;
        // The next "\n" and the next "\r", each found with memchr and looked for again only once passed.
        auto find = [end](const char* from, char c) {
            const void* hit = std::memchr(from, c, static_cast<std::size_t>(end - from));
            return hit ? static_cast<const char*>(hit) : end;
        };
        const char* next_lf = find(at, '\n');
        const char* next_cr = find(at, '\r');
        while (at < end) {
            if (after_cr) {
                after_cr = false;
                if (*at == '\n') {
                    ++at;
                    continue;
                }
            }
            if (next_lf < at) next_lf = find(at, '\n');
            if (next_cr < at) next_cr = find(at, '\r');
            const char* stop = std::min(next_lf, next_cr);
            if (stop == end) {
                part(std::string_view(at, static_cast<std::size_t>(end - at)), false);
                open_line = true;
                break;
            }
            part(std::string_view(at, static_cast<std::size_t>(stop - at)), true);
            open_line = false;
            after_cr = *stop == '\r';
            at = stop + 1;
        }
    }
    if (open_line) part(std::string_view(), true);
}

// Reads a file block by block, keeping lines [first, last] (1-based; last < 0: to the end) without
// their endings, each cut to `line_cap` bytes, and answers the number of lines of the file's first
// `byte_limit` bytes. Lines outside the range are only counted.
long long scan_lines(const ScopedPath& file, long long first, long long last, std::vector<std::string>* kept,
                     std::size_t line_cap = kMaxKeptLineBytes, std::uintmax_t byte_limit = UINTMAX_MAX) {
    std::string pending;
    bool cut = false;
    long long count = 0;
    auto wanted = [&](long long number) { return kept && number >= first && (last < 0 || number <= last); };
    for_each_line_part(file, byte_limit, [&](std::string_view text, bool ends) {
        if (!text.empty() && wanted(count + 1)) {
            const std::size_t room = line_cap - std::min(pending.size(), line_cap);
            pending.append(text.data(), std::min(room, text.size()));
            if (text.size() > room) cut = true;
        }
        if (!ends) return;
        ++count;
        if (wanted(count)) kept->push_back(utils::to_valid_utf8(pending) + (cut ? kLineCutMarker : ""));
        pending.clear();
        cut = false;
    });
    return count;
}

// Appends one numbered line (as numbered_line writes it) without building it apart first.
void append_numbered(std::string& out, long long number, std::string_view text) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    const auto width = static_cast<std::size_t>(end - digits);
    if (width < 5) out.append(5 - width, ' ');
    out.append(digits, width);
    out.append(" | ", 3);
    out.append(text);
}

std::string read_header(const std::string& path, long long first, long long end, long long total) {
    return "--- File: " + path + " (Lines " + std::to_string(first) + " to " + std::to_string(end) + " of " +
           std::to_string(total) + ") ---\n";
}

// Asks for the whole 2 MiB pages of a large buffer to be backed by huge pages where the kernel does so
// on request: a first write then takes one page fault per 2 MiB instead of one per 4 KiB (a 12 MB
// answer took some 3,000 faults, a third of a whole read's time on a virtual machine). Only a hint.
void advise_huge_pages(char* data, std::size_t size) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (size < 2 * kHuge) return;
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// About how many lines `text` holds (its "\n", or its "\r" when it has none): a prediction only.
std::size_t count_lines_in(std::string_view text) {
    const auto lfs = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return lfs ? lfs : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\r'));
}

// The answer to a read of a whole file (at most kLargeFileBytes): the header, then the lines numbered
// from 1 as numbered_line writes them and joined by "\n". The file is read in blocks into one buffer that
// is never cleared first (each read overwrites it) and stays in the cache, and each block's whole lines
// are numbered straight into the answer, whose memory is reserved once and written once. The header goes
// first but names the number of lines, known only at the end: room is left for it as the first block's
// lines predict, and the answer moves only when the prediction was wrong. Answers nullopt (with `total`)
// when `first` lies past the file's lines.
std::optional<std::string> read_whole(const ScopedPath& file, const std::string& path, std::uintmax_t size,
                                      long long first, long long& total) {
    UniqueFd fd = open_regular_file(file);
    const auto expected = static_cast<std::size_t>(std::min<std::uintmax_t>(size, kLargeFileBytes));
    // Below the allocator's threshold for a mapping of its own: the block is taken from the heap, whose
    // pages a later read finds already mapped.
    constexpr std::size_t kBlock = std::size_t{64} << 10;
    std::size_t capacity = std::min(kBlock, std::max<std::size_t>(expected, 1) + 1);
    std::unique_ptr<char[]> block(new char[capacity]);
    std::size_t held = 0;  // bytes of block[] not numbered yet: the start of an unfinished line
    std::size_t got = 0;   // bytes read from the file
    bool at_end = false;
    std::string out;
    // Room for the numbers too, enough for lines of 32 bytes or more (room the answer does not use is
    // never touched); a file of shorter lines moves once when the answer grows past it.
    out.reserve(expected + expected / 4 + path.size() + 128);
    advise_huge_pages(out.data(), out.capacity());
    std::size_t header_room = 0;
    long long number = 0;
    char digits[24];
    auto start_line = [&] {
        ++number;
        if (number > 1) out.push_back('\n');
        const auto stop = std::to_chars(digits, digits + sizeof digits, number).ptr;
        const auto width = static_cast<std::size_t>(stop - digits);
        if (width < 5) out.append(5 - width, ' ');
        out.append(digits, width);
        out.append(" | ", 3);
    };
    // Numbers the whole lines of block[0, n) (each ends with "\n", "\r\n" or "\r", the last one too
    // unless the file ended), `valid` when those bytes are known to be UTF-8.
    auto number_lines = [&](const char* text, std::size_t n, bool valid) {
        const char* at = text;
        const char* const stop = text + n;
        const bool crs = std::memchr(text, '\r', n) != nullptr;
        while (at < stop) {
            const char* cut = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)));
            if (crs) {
                const void* cr = std::memchr(at, '\r', static_cast<std::size_t>((cut ? cut : stop) - at));
                if (cr) cut = static_cast<const char*>(cr);
            }
            const char* line_end = cut ? cut : stop;
            start_line();
            const std::string_view line(at, static_cast<std::size_t>(line_end - at));
            if (valid || utils::is_valid_utf8(line))
                out.append(line);
            else
                out.append(utils::to_valid_utf8(line));
            if (!cut) break;
            at = cut + 1;
            if (*cut == '\r' && at < stop && *at == '\n') ++at;
        }
    };
    while (!at_end) {
        check_tool_work_stopped();
        if (held == capacity) {
            // One line longer than the block: the block grows to hold it.
            const std::size_t grown = std::min(capacity * 2, kLargeFileBytes + 1);
            std::unique_ptr<char[]> larger(new char[grown]);
            std::memcpy(larger.get(), block.get(), held);
            block = std::move(larger);
            capacity = grown;
        }
        // A file that grew since its size was taken is read on up to the limit of a whole read.
        const std::size_t room = std::min(capacity - held, kLargeFileBytes - got);
        ssize_t n = 0;
        if (room > 0) {
            n = ::read(fd.get(), block.get() + held, room);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw io_error("cannot read", file.absolute(), errno);
            }
        }
        got += static_cast<std::size_t>(n);
        held += static_cast<std::size_t>(n);
        at_end = n == 0;
        // The lines that are whole: up to the last line ending, unless that is a "\r" that a "\n" may
        // still follow.
        std::size_t whole = held;
        if (!at_end) {
            whole = 0;
            for (std::size_t i = held; i > 0; --i) {
                const char c = block[i - 1];
                if (c == '\n' || (c == '\r' && i < held)) {
                    whole = i;
                    break;
                }
            }
            if (whole == 0) continue;
        }
        if (number == 0 && whole > 0) {
            // Room for the header as this first block predicts the number of lines.
            const std::size_t lines = std::max<std::size_t>(1, count_lines_in(std::string_view(block.get(), whole)));
            const double predicted = static_cast<double>(lines) * static_cast<double>(std::max(expected, got)) /
                                     static_cast<double>(std::max<std::size_t>(whole, 1));
            header_room = read_header(path, 1, static_cast<long long>(std::max(predicted, 1.0)),
                                      static_cast<long long>(std::max(predicted, 1.0))).size();
            out.append(header_room, ' ');
        }
        const std::string_view lines(block.get(), whole);
        number_lines(lines.data(), lines.size(), utils::is_valid_utf8(lines));
        held -= whole;
        std::memmove(block.get(), block.get() + whole, held);
    }
    fd = UniqueFd();
    block.reset();
    total = number;
    if (first > total) return std::nullopt;
    const std::string header = read_header(path, 1, total, total);
    if (header.size() == header_room)
        std::memcpy(out.data(), header.data(), header.size());
    else
        out.replace(0, header_room, header);
    return out;
}

std::string read_file_impl(const std::string& path, long long start_line, long long end_line,
                           const std::vector<fs::path>& roots) {
    if (has_nul(path)) return "ERR: File not found or is a directory: " + path;
    std::string error;
    const auto file = locate_path(path, roots, /*for_write=*/false, error);
    if (!file) return "ERR: read_file failed: " + error;
    struct ::stat st {};
    if (!file->stat(st) || S_ISDIR(st.st_mode)) return "ERR: File not found or is a directory: " + path;
    if (!S_ISREG(st.st_mode))
        return "ERR: read_file failed: '" + path + "' is " + describe_file_type(st.st_mode) + ", not a regular file";
    const bool ranged = !(start_line == 1 && end_line == -1);
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    std::vector<std::string> selected;
    long long total = 0;
    long long first = std::max(1LL, start_line);
    long long shown_end = 0;
    if (!ranged && size > kLargeFileBytes) {
        total = scan_lines(*file, 1, 0, nullptr);
        return "INFO: File '" + path + "' is large (" + format_mib(size) + " MB, " + std::to_string(total) +
               " lines total). Use start_line/end_line to read in chunks (suggested: " +
               std::to_string(kSuggestedChunkLines) + " lines each).\nExample: read_file(path='" + path +
               "', start_line=1, end_line=" + std::to_string(kSuggestedChunkLines) + ")";
    }
    if (ranged) {
        // A range streams whatever the file's size: only its lines are kept, the rest is counted. Within
        // the limit of a whole read a line is kept whole and the file is read no further than the limit
        // (as a whole read would, should the file have grown since its size was taken); past it a line
        // is cut.
        const bool large = size > kLargeFileBytes;
        const std::size_t cap = large ? kMaxKeptLineBytes : static_cast<std::size_t>(kLargeFileBytes);
        const std::uintmax_t limit = large ? UINTMAX_MAX : kLargeFileBytes;
        long long last = end_line;  // -1: to the end
        bool none = end_line >= 0 && end_line < first;
        if (end_line < -1) {
            // An end below -1 counts from the file's end, as a slice does: the lines are counted first.
            total = scan_lines(*file, 1, 0, nullptr, cap, limit);
            last = total + end_line;
            none = last < first;
        }
        if (!none)
            total = scan_lines(*file, first, last, &selected, cap, limit);
        else if (end_line >= -1)
            total = scan_lines(*file, 1, 0, nullptr, cap, limit);
        shown_end = end_line == -1 ? total : std::min(end_line, total);
    } else {
        auto whole = read_whole(*file, path, size, first, total);
        if (whole) return std::move(*whole);
    }
    if (first > total)
        return "ERR: start_line (" + std::to_string(start_line) + ") is beyond the file length (" +
               std::to_string(total) + ").";
    std::string out = read_header(path, first, shown_end, total);
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (i) out += '\n';
        append_numbered(out, first + static_cast<long long>(i), selected[i]);
    }
    return out;
}

// Hands a file's text on in pieces that can be decoded and have their line endings normalized one by
// one: a piece ends after a line ending (never between "\r" and "\n"), or, in a very long line, before
// an unfinished UTF-8 sequence. The result equals decoding and normalizing the whole file at once.
class TextPieces {
public:
    explicit TextPieces(int fd, fs::path path) : fd_(fd), path_(std::move(path)) { block_.resize(kBlock); }

    // The next piece as valid UTF-8 with "\n" endings and as raw bytes (for the backup); false at the end.
    bool next(std::string& text, std::string_view& raw) {
        while (true) {
            check_tool_work_stopped();
            carry_.erase(0, taken_);
            taken_ = 0;
            if (!eof_) {
                const ssize_t got = ::read(fd_, block_.data(), kBlock);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    throw io_error("cannot read", path_, errno);
                }
                if (got == 0) eof_ = true;
                carry_.append(block_.data(), static_cast<std::size_t>(got));
            }
            const std::size_t cut = eof_ ? carry_.size() : safe_cut(carry_);
            if (cut == 0) {
                if (eof_) return false;
                continue;
            }
            raw = std::string_view(carry_).substr(0, cut);
            taken_ = cut;
            text = normalize_newlines(utils::is_valid_utf8(raw) ? std::string(raw) : utils::to_valid_utf8(raw));
            return true;
        }
    }

private:
    static constexpr std::size_t kBlock = 1 << 20;
    static constexpr std::size_t kLongLine = 1 << 16;

    static std::size_t safe_cut(std::string_view bytes) {
        const auto last = bytes.find_last_of("\r\n");
        if (last != std::string_view::npos) {
            // A "\r" at the very end may be the first half of "\r\n": it waits for the next block.
            if (bytes[last] == '\r' && last + 1 == bytes.size()) return last;
            return last + 1;
        }
        if (bytes.size() < kLongLine) return 0;
        // Inside a long line: stop before a lead byte whose sequence has not fully arrived.
        for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
            const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
            if ((c & 0xC0) == 0x80) continue;
            const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return need > back ? bytes.size() - back : bytes.size();
        }
        return bytes.size();
    }

    int fd_;
    fs::path path_;
    std::string block_;
    std::string carry_;
    std::size_t taken_ = 0;
    bool eof_ = false;
};

// The lines of the edited file kept for the echo, by their number in the result; each holds at most
// enough of its line to show it.
struct EchoLines {
    long long from = 0, to = 0;
    std::vector<std::string> lines;
    std::vector<bool> cut;

    void add(long long number, std::string_view piece, bool line_start) {
        if (number < from || number > to) return;
        const auto at = static_cast<std::size_t>(number - from);
        if (line_start && at >= lines.size()) {
            lines.resize(at + 1);
            cut.resize(at + 1);
        }
        if (at >= lines.size()) return;
        constexpr std::size_t kKeep = kEchoMaxLineChars * 4 + 16;
        std::string& line = lines[at];
        const std::size_t room = kKeep - std::min(kKeep, line.size());
        if (piece.size() > room) {
            cut[at] = true;
            // Keep whole code points only.
            std::size_t keep = room;
            while (keep > 0 && (static_cast<unsigned char>(piece[keep]) & 0xC0) == 0x80) --keep;
            piece = piece.substr(0, keep);
        }
        line.append(piece);
    }
};

// One line of the edit's snippet, cut for the echo; `cut` when only the start of the line was kept.
std::string snippet_line(long long number, std::string_view raw, bool is_new, bool cut) {
    std::string line = std::string(is_new ? ">> " : "   ") + numbered_line(number, raw);
    if (cut) return utils::cp_cut(line, kEchoMaxLineChars) + kLineCutMarker;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (utils::cp_length(line) > kEchoMaxLineChars) line = utils::cp_cut(line, kEchoMaxLineChars) + kLineCutMarker;
    return line;
}

// The edit streams: the file passes through in pieces to its backup and to the staging file of its new
// content, so memory stays a small multiple of a block and the replaced lines, whatever the file's size.
std::string edit_impl(const std::string& path, long long start_line, long long end_line, const std::string& new_content,
                      const std::vector<fs::path>& roots) {
    if (has_nul(path)) return "ERR: File not found: " + path;
    std::string error;
    const auto file = locate_path(path, roots, /*for_write=*/true, error);
    if (!file) return "ERR: edit_file_by_lines failed: " + error;
    struct ::stat st {};
    if (!file->stat(st)) return "ERR: File not found: " + path;
    UniqueFd fd = open_regular_file(*file);
    const bool valid_range = start_line >= 1 && end_line >= start_line;

    std::vector<std::string_view> new_lines = split_lines(new_content, /*keep_ends=*/true);
    std::string last_line;  // the last new line with the line break it lacked
    if (!new_content.empty() && new_content.back() != '\n') {
        last_line = std::string(new_lines.back()) + "\n";
        new_lines.back() = last_line;
    }
    const long long added = static_cast<long long>(new_lines.size());

    // The backup is taken before anything else, so even a refused edit leaves a fresh copy. It
    // replaces an older backup (and a link standing in its place) rather than writing through it.
    StagedFile backup(file->parent().child(file->rel.filename().string() + ".bak"));
    std::optional<StagedFile> result;
    if (valid_range) result.emplace(*file);
    EchoLines echo;
    echo.from = std::max(1LL, start_line - 3);
    echo.to = start_line + added + 3;

    long long line = 1;       // the original line the next byte belongs to
    long long out_line = 1;   // its number in the result
    bool at_line_start = true;
    bool inserted = false;
    auto insert_new = [&] {
        inserted = true;
        for (auto l : new_lines) {
            result->write(l);
            echo.add(out_line++, l, true);
        }
    };
    TextPieces pieces(fd.get(), file->absolute());
    std::string text;
    std::string_view raw;
    while (pieces.next(text, raw)) {
        backup.write(raw);
        if (!result) continue;
        std::string_view rest = text;
        while (!rest.empty()) {
            if (at_line_start && line == start_line && !inserted) insert_new();
            const auto nl = rest.find('\n');
            const std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
            const std::string_view piece = rest.substr(0, len);
            if (line < start_line || line > end_line) {
                result->write(piece);
                echo.add(out_line, piece, at_line_start);
            }
            rest.remove_prefix(len);
            at_line_start = nl != std::string_view::npos;
            if (at_line_start) {
                if (line < start_line || line > end_line) ++out_line;
                ++line;
            }
        }
    }
    backup.commit();
    if (!valid_range)
        return "ERR: Invalid range start_line=" + std::to_string(start_line) + ", end_line=" + std::to_string(end_line) +
               ".";
    // A final line without an ending still counts as a line of the result.
    if (!at_line_start && (line < start_line || line > end_line)) ++out_line;
    if (!inserted) insert_new();
    result->commit();

    const long long new_count = out_line - 1;
    const long long from = echo.from;
    const long long to = std::min(new_count, echo.to);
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
        const auto at = static_cast<std::size_t>(n - from);
        const std::string_view kept = at < echo.lines.size() ? std::string_view(echo.lines[at]) : std::string_view();
        out += snippet_line(n, kept, is_new, at < echo.cut.size() && echo.cut[at]) + "\n";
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
        return utils::join(lines, "\n");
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
        // A link is replaced by the new file; a pipe, device, socket or folder is not overwritten.
        if (existed && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            return "ERR: file_create failed: '" + path + "' is " + describe_file_type(st.st_mode) +
                   ", not a regular file";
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
