#include "builtin/tools/file_tools.h"

#include <fcntl.h>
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

// Where the last line of text[0, end) starts, and where its ending starts (`end` when it has none): a
// line ends at "\n", "\r\n" or "\r". The last "\n" and "\r" below a point are looked for with memrchr
// and kept in `lf` and `cr` until passed (-1: none), so a pass from the last line to the first scans
// each byte once.
struct LineBounds {
    std::size_t start, stop;
};
LineBounds line_before(const char* text, std::size_t end, bool has_ending, std::ptrdiff_t& lf, std::ptrdiff_t& cr) {
    std::size_t stop = end;
    if (has_ending) {
        stop = end - 1;
        if (text[stop] == '\n' && stop > 0 && text[stop - 1] == '\r') --stop;
    }
    auto last_below = [text, stop](std::ptrdiff_t& cached, char c) {
        if (cached >= static_cast<std::ptrdiff_t>(stop)) {
            const void* hit = ::memrchr(text, c, stop);
            cached = hit ? static_cast<const char*>(hit) - text : -1;
        }
        return cached;
    };
    const std::ptrdiff_t before = std::max(last_below(lf, '\n'), last_below(cr, '\r'));
    return {static_cast<std::size_t>(before + 1), stop};
}

// How many bytes of `text` are `c`: counted in blocks of byte-wide counters, which the compiler turns
// into wide compares (std::count widens every match to a 64-bit sum).
std::size_t count_byte(std::string_view text, char c) {
    constexpr std::size_t kLanes = 32;
    std::size_t total = 0;
    const char* at = text.data();
    std::size_t left = text.size();
    while (left >= kLanes) {
        // At most 255 rounds, so that no lane's count wraps.
        const std::size_t rounds = std::min<std::size_t>(left / kLanes, 255);
        unsigned char lanes[kLanes] = {};
        for (std::size_t r = 0; r < rounds; ++r, at += kLanes)
            for (std::size_t i = 0; i < kLanes; ++i) lanes[i] = static_cast<unsigned char>(lanes[i] + (at[i] == c));
        for (const unsigned char lane : lanes) total += lane;
        left -= rounds * kLanes;
    }
    for (; left > 0; --left, ++at) total += *at == c;
    return total;
}

// The bytes the numbers of lines 1 to `total` and their " | " take.
std::size_t number_bytes(long long total) {
    std::size_t bytes = 0;
    for (long long low = 1, places = 1; low <= total; low *= 10, ++places) {
        const long long high = std::min(total, low * 10 - 1);
        bytes += static_cast<std::size_t>(high - low + 1) * (std::max<std::size_t>(5, static_cast<std::size_t>(places)) + 3);
    }
    return bytes;
}

// The answer to a read of a whole file (at most kLargeFileBytes): the header, then the lines numbered
// from 1 as numbered_line writes them and joined by "\n". The file is read once, straight into the
// answer's own buffer, and numbered there in place from the last line to the first: a line moves only
// towards the end, onto bytes already moved, so nothing is copied anywhere else and no memory but the
// answer's is touched. Answers nullopt (with `total`) when `first` lies past the file's lines.
std::optional<std::string> read_whole(const ScopedPath& file, const std::string& path, std::uintmax_t size,
                                      long long first, long long& total) {
    UniqueFd fd = open_regular_file(file);
    std::string out;
    const auto expected = static_cast<std::size_t>(std::min<std::uintmax_t>(size, kLargeFileBytes));
    // Room for the numbers too, enough for lines of 32 bytes or more (room the answer does not use is
    // never touched); a file of shorter lines moves once when the answer grows past it.
    out.reserve(expected + expected / 4 + path.size() + 128);
    out.resize(expected);
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::size_t got = 0;
    for (;;) {
        check_tool_work_stopped();
        if (got == out.size()) {
            // All that was expected is in; a file that grew since its size was taken is read on up to
            // the limit of a whole read.
            if (got >= kLargeFileBytes) break;
            out.resize(std::min<std::size_t>(kLargeFileBytes, got + 4096));
        }
        const ssize_t n = ::read(fd.get(), out.data() + got, std::min(kChunk, out.size() - got));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw io_error("cannot read", file.absolute(), errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    fd = UniqueFd();
    out.resize(got);

    // Every "\n" and "\r" belongs to a line's ending; a "\r\n" is one ending.
    const std::string_view text(out);
    const std::size_t lfs = count_byte(text, '\n');
    std::size_t crs = 0;
    std::size_t pairs = 0;
    if (std::memchr(text.data(), '\r', text.size())) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\r') continue;
            ++crs;
            if (i + 1 < text.size() && text[i + 1] == '\n') ++pairs;
        }
    }
    const bool open_end = !text.empty() && text.back() != '\n' && text.back() != '\r';
    total = static_cast<long long>(lfs + crs - pairs) + (open_end ? 1 : 0);
    if (first > total) return std::nullopt;
    const std::string header = read_header(path, 1, total, total);

    if (!utils::is_valid_utf8(text)) {
        // Undecodable bytes are replaced, which makes their lines longer: numbered into a new answer.
        std::string fixed = header;
        fixed.reserve(header.size() + got + number_bytes(total) + got / 8);
        auto lf = static_cast<std::ptrdiff_t>(got), cr = static_cast<std::ptrdiff_t>(got);
        std::vector<LineBounds> lines(static_cast<std::size_t>(total));
        std::size_t end = got;
        for (long long number = total; number >= 1; --number) {
            lines[static_cast<std::size_t>(number - 1)] = line_before(text.data(), end, number < total || !open_end, lf, cr);
            end = lines[static_cast<std::size_t>(number - 1)].start;
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) fixed += '\n';
            const auto line = text.substr(lines[i].start, lines[i].stop - lines[i].start);
            if (utils::is_valid_utf8(line))
                append_numbered(fixed, static_cast<long long>(i) + 1, line);
            else
                append_numbered(fixed, static_cast<long long>(i) + 1, utils::to_valid_utf8(line));
        }
        return fixed;
    }

    // The answer's size: each line gains its number and " | " and loses its ending, and the lines are
    // joined by "\n".
    const std::size_t answer =
        header.size() + number_bytes(total) + (got - lfs - crs) + static_cast<std::size_t>(total > 0 ? total - 1 : 0);
    out.resize(answer);
    char* const base = out.data();
    std::size_t in_end = got;   // the end of the lines not numbered yet (their endings included)
    std::size_t out_end = answer;
    std::ptrdiff_t lf = static_cast<std::ptrdiff_t>(got), cr = static_cast<std::ptrdiff_t>(got);
    // The line's number as text, counted down from the last line's: right-aligned in `digits`.
    char digits[24];
    char* const digits_end = digits + sizeof digits;
    char* digits_start = digits_end;
    {
        char text[24];
        const auto end = std::to_chars(text, text + sizeof text, total).ptr;
        digits_start -= end - text;
        std::memcpy(digits_start, text, static_cast<std::size_t>(end - text));
    }
    auto count_down = [&digits_start, digits_end] {
        char* at = digits_end - 1;
        while (*at == '0') *at-- = '9';
        --*at;
        if (*at == '0' && at == digits_start && digits_end - digits_start > 1) ++digits_start;
    };
    for (long long number = total; number >= 1; --number) {
        const auto [start, stop] = line_before(base, in_end, number < total || !open_end, lf, cr);
        if (number < total) base[--out_end] = '\n';
        const auto width = static_cast<std::size_t>(digits_end - digits_start);
        const std::size_t places = std::max<std::size_t>(5, width);
        const std::size_t length = stop - start;
        out_end -= places + 3 + length;
        // The text first: the number goes where the text may still lie.
        std::memmove(base + out_end + places + 3, base + start, length);
        std::memset(base + out_end, ' ', places - width);
        std::memcpy(base + out_end + places - width, digits_start, width);
        std::memcpy(base + out_end + places, " | ", 3);
        in_end = start;
        if (number > 1) count_down();
    }
    std::memcpy(base, header.data(), header.size());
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
