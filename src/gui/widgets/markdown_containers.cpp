#include "gui/widgets/markdown_containers.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tovalin::gui {
namespace {

bool blank_char(char c) { return c == ' ' || c == '\t'; }

// A place in a line, with its column (a tab goes on to the next multiple of four). Every character
// stepped over counts in `work`.
struct Cursor {
    std::string_view line;
    std::size_t* work = nullptr;
    std::size_t pos = 0;
    int column = 0;

    bool at_end() const { return pos >= line.size(); }
    // The first character from here on that is not a blank.
    Cursor next_nonblank() const {
        Cursor c = *this;
        while (!c.at_end() && blank_char(c.line[c.pos])) c.step();
        return c;
    }
    void step() {
        column = line[pos] == '\t' ? (column / 4 + 1) * 4 : column + 1;
        ++pos;
        ++*work;
    }
    // Over blanks up to `target` (a tab may go past it).
    void advance_to(int target) {
        while (!at_end() && column < target && blank_char(line[pos])) step();
    }
};

struct Marker {
    bool ordered = false;
    char mark = 0;
    long number = 0;
    std::size_t end = 0;  // just after the marker
};

// A list marker at `at`: "-", "+" or "*", or one to nine digits and "." or ")", followed by a blank
// or the line's end.
bool read_marker(std::string_view line, std::size_t at, Marker& out) {
    const char c = line[at];
    std::size_t end = at;
    if (c == '-' || c == '+' || c == '*') {
        out = {false, c, 0, at + 1};
        end = at + 1;
    } else {
        long number = 0;
        while (end < line.size() && end - at < 10 && line[end] >= '0' && line[end] <= '9') number = number * 10 + (line[end++] - '0');
        const std::size_t digits = end - at;
        if (digits == 0 || digits > 9 || end >= line.size() || (line[end] != '.' && line[end] != ')')) return false;
        out = {true, line[end], number, end + 1};
        end += 1;
    }
    return end == line.size() || blank_char(line[end]);
}

// Three or more of one of "-", "*" and "_", with blanks between them allowed, and nothing else.
bool thematic_break(std::string_view rest) {
    char kind = 0;
    int count = 0;
    for (const char c : rest) {
        if (blank_char(c)) continue;
        if (c != '-' && c != '*' && c != '_') return false;
        if (kind && c != kind) return false;
        kind = c;
        ++count;
    }
    return count >= 3;
}

bool heading(std::string_view rest) {
    std::size_t hashes = 0;
    while (hashes < rest.size() && rest[hashes] == '#') ++hashes;
    return hashes >= 1 && hashes <= 6 && (hashes == rest.size() || blank_char(rest[hashes]));
}

// The run of "`" or "~" a fence line starts with (0 when the line opens no fence).
std::size_t fence_run(std::string_view rest, char& kind) {
    if (rest.empty() || (rest[0] != '`' && rest[0] != '~')) return 0;
    kind = rest[0];
    std::size_t run = 0;
    while (run < rest.size() && rest[run] == kind) ++run;
    if (run < 3) return 0;
    // A backtick fence's info string holds no backtick (that would be inline code).
    if (kind == '`' && rest.find('`', run) != std::string_view::npos) return 0;
    return run;
}

}  // namespace

const MarkdownContainers::List* MarkdownContainers::outermost_list() const {
    if (open_.empty() || open_.front().kind != Container::Kind::List) return nullptr;
    return &lists_[open_.front().list];
}

std::vector<MarkdownContainers::OpenItem> MarkdownContainers::open_items() const {
    std::vector<OpenItem> items;
    for (std::size_t i = 1; i < open_.size(); ++i) {
        if (open_[i].kind != Container::Kind::Item || open_[i - 1].kind != Container::Kind::List) continue;
        const List& list = lists_[open_[i - 1].list];
        items.push_back({open_[i].content_column, list.marker, list.ordered ? list.start + list.items : 0});
    }
    return items;
}

void MarkdownContainers::close_from(std::size_t depth) {
    if (open_.size() > depth) open_.resize(depth);
    if (in_fence_ && fence_depth_ > depth) in_fence_ = false;
}

void MarkdownContainers::push(Container container) {
    container.id = next_id_++;
    open_.push_back(container);
}

void MarkdownContainers::resume_list(char marker, long next) {
    close_from(0);
    in_fence_ = false;
    paragraph_ = false;
    lists_.push_back({marker == '.' || marker == ')', marker, next, 0});
    push({Container::Kind::List, 0, 0, lists_.size() - 1});
}

MarkdownContainers::Line MarkdownContainers::feed(std::string_view text) {
    const Line line = read_line(text);
    after_blank_ = line.blank;
    return line;
}

MarkdownContainers::Line MarkdownContainers::read_line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    Line out;
    Cursor at{text, &work_};
    using Kind = Container::Kind;

    // Which open containers the line goes on in: a quote by its ">", an item by its indentation (or a
    // blank line), a list always (it ends only with its last item). The line's first character that is
    // no blank is found once, and again only past a ">": the line is read forwards only.
    std::size_t matched = 0;
    Cursor next = at.next_nonblank();
    for (; matched < open_.size(); ++matched) {
        ++work_;
        const Container& c = open_[matched];
        if (c.kind == Kind::Quote) {
            if (next.at_end() || next.column - at.column > 3 || text[next.pos] != '>') break;
            at = next;
            at.step();
            if (!at.at_end() && blank_char(text[at.pos])) at.advance_to(at.column + 1);
            next = at.next_nonblank();
        } else if (c.kind == Kind::Item) {
            if (next.at_end()) continue;
            if (next.column < c.content_column) break;
            at.advance_to(c.content_column);
        }
    }
    // A list whose item the line does not go on in goes on only with a next item of its own.
    bool list_waits = false;
    if (matched > 0 && open_[matched - 1].kind == Kind::List) {
        --matched;
        list_waits = true;
    }

    if (in_fence_) {
        if (matched >= fence_depth_ && !list_waits) {
            const Cursor next = at.next_nonblank();
            char kind = 0;
            const std::size_t run = next.column - at.column <= 3 ? fence_run(text.substr(next.pos), kind) : 0;
            if (run >= fence_length_ && kind == fence_char_ &&
                text.find_first_not_of(" \t", next.pos + run) == std::string_view::npos)
                in_fence_ = false;
            out.blank = next.at_end();
            paragraph_ = false;
            return out;
        }
        // Code ends with the container it was in.
        in_fence_ = false;
    }

    // New containers at the start of what is left; past the deepest nesting read, the rest is text.
    std::size_t nesting = static_cast<std::size_t>(
        std::count_if(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(matched), [](const Container& c) { return c.kind != Kind::List; }));
    bool opened = false;
    while (true) {
        const Cursor next = at.next_nonblank();
        if (next.at_end() || next.column - at.column >= 4) break;
        const char c = text[next.pos];
        Marker marker;
        if (nesting >= kMostNesting && (c == '>' || (!thematic_break(text.substr(next.pos)) && read_marker(text, next.pos, marker)))) {
            out.deep = true;
            out.deep_at = c == '>' || !marker.ordered ? next.pos : marker.end - 1;
            break;
        }
        if (c == '>') {
            close_from(matched);
            push({Kind::Quote});
            ++nesting;
            matched = open_.size();
            list_waits = false;
            opened = true;
            at = next;
            at.step();
            if (!at.at_end() && blank_char(text[at.pos])) at.advance_to(at.column + 1);
            continue;
        }
        if (thematic_break(text.substr(next.pos))) break;
        if (read_marker(text, next.pos, marker)) {
            Cursor after = next;
            while (after.pos < marker.end) after.step();
            const Cursor content = after.next_nonblank();
            const bool empty = content.at_end();
            const bool sibling = list_waits && lists_[open_[matched].list].marker == marker.mark;
            // Only an item that starts at 1 and holds text begins a list in the middle of a paragraph.
            const bool interrupts = paragraph_ && !opened && !list_waits && matched == open_.size();
            if (!sibling && interrupts && (empty || (marker.ordered && marker.number != 1))) break;
            if (sibling) {
                if (after_blank_) lists_[open_[matched].list].loose = true;
                close_from(matched + 1);
            } else {
                close_from(matched);
                lists_.push_back({marker.ordered, marker.mark, marker.number, 0});
                push({Kind::List, 0, 0, lists_.size() - 1});
            }
            List& list = lists_[open_.back().list];
            ++list.items;
            out.item = true;
            out.sibling = sibling;
            out.outermost_item = open_.size() == 1;
            out.ordinal = list.ordered ? list.start + list.items - 1 : 0;
            const int spaces = content.column - after.column;
            const int content_column = empty || spaces >= 5 ? after.column + 1 : content.column;
            push({Kind::Item, 0, content_column});
            ++nesting;
            matched = open_.size();
            list_waits = false;
            opened = true;
            at = after;
            at.advance_to(content_column);
            if (empty) at.pos = text.size();
            continue;
        }
        char kind = 0;
        if (const std::size_t run = fence_run(text.substr(next.pos), kind)) {
            close_from(matched);
            in_fence_ = true;
            fence_depth_ = open_.size();
            fence_char_ = kind;
            fence_length_ = run;
            fence_id_ = next_id_++;
            out.fence = true;
            out.fence_depth = fence_depth_;
            out.fence_char = kind;
            paragraph_ = false;
            return out;
        }
        break;
    }

    const Cursor rest = at.next_nonblank();
    out.blank = rest.at_end() && !opened;
    const std::string_view rest_text = text.substr(rest.pos);
    const bool interrupting = heading(rest_text) || thematic_break(rest_text);
    // A lazy line: paragraph text that goes on with the paragraph of a container it did not match.
    if (!opened && paragraph_ && !rest.at_end() && matched < open_.size() && !(rest.column - at.column < 4 && interrupting))
        return out;
    out.text_at = rest.pos;
    close_from(matched);
    if (rest.at_end()) {
        paragraph_ = false;
    } else if (rest.column - at.column >= 4) {
        // Indented code, unless it goes on with a paragraph.
        paragraph_ = paragraph_ && !opened;
    } else {
        paragraph_ = !interrupting;
    }
    return out;
}

std::vector<MarkdownContainers::List> markdown_lists(std::string_view markdown) {
    MarkdownContainers containers;
    for (std::size_t start = 0; start <= markdown.size();) {
        std::size_t end = markdown.find('\n', start);
        if (end == std::string_view::npos) end = markdown.size();
        containers.feed(markdown.substr(start, end - start));
        start = end + 1;
    }
    return containers.lists();
}

std::vector<long> ordered_list_starts(std::string_view markdown) {
    std::vector<long> starts;
    for (const auto& list : markdown_lists(markdown))
        if (list.ordered) starts.push_back(list.start);
    return starts;
}

std::string markdown_within_nesting(std::string_view markdown) {
    MarkdownContainers containers;
    std::string out;
    std::size_t copied = 0;
    for (std::size_t start = 0; start <= markdown.size();) {
        std::size_t end = markdown.find('\n', start);
        if (end == std::string_view::npos) end = markdown.size();
        const MarkdownContainers::Line line = containers.feed(markdown.substr(start, end - start));
        if (line.deep) {
            if (out.empty()) out.reserve(markdown.size() + 64);
            out.append(markdown.substr(copied, start + line.deep_at - copied));
            out += '\\';
            copied = start + line.deep_at;
        }
        start = end + 1;
    }
    if (copied == 0) return std::string(markdown);
    out.append(markdown.substr(copied));
    return out;
}

std::string with_first_item_number(std::string_view text, long number) {
    const std::size_t first = text.find_first_not_of(' ');
    const std::size_t line_end = std::min(text.find('\n'), text.size());
    if (first >= line_end || first > 3) return std::string(text);
    Marker marker;
    if (!read_marker(text.substr(0, line_end), first, marker) || !marker.ordered) return std::string(text);
    return std::string(text.substr(0, first)) + std::to_string(number) + std::string(text.substr(marker.end - 1));
}

}  // namespace tovalin::gui
